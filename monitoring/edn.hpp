#pragma once

// A reader for one EDN value.

namespace velquor::monitoring::edn {
}  // namespace velquor::monitoring::edn
