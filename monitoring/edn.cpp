#include "monitoring/edn.hpp"

namespace velquor::monitoring::edn {
}  // namespace velquor::monitoring::edn
