#pragma once

// The entry: the threshold from the configuration file, then the one pass.

#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velquor::monitoring::core {

// The configuration file opened but does not give a usable threshold.
struct configuration_error : std::runtime_error { using std::runtime_error::runtime_error; };

inline constexpr std::string_view config_path = "/etc/velquor/monitoring/quillmark.edn";
inline constexpr double default_threshold = 85;

// `bytes` as UTF-8 text, each invalid sequence (each maximal subpart of one) replaced by U+FFFD;
// a byte-order mark is kept.
std::string decode_utf8(std::string_view bytes);

// The bytes of the file at `path`, or no value when it cannot be opened as a file (missing, a
// directory on the way missing, not readable, a directory). Throws utils::io_error when a read
// of the opened file fails.
std::optional<std::string> read_file(std::string_view path);

// The number under :threshold in the first EDN value of `text`. Throws configuration_error,
// naming `path` and what was found, when there is none, with an edn::syntax_error nested when
// the text is malformed.
double threshold_from_text(std::string_view text, std::string_view path);

// The number under :threshold in the file at `path`, or 85 when the file cannot be opened.
double read_threshold(std::string_view path = config_path);

// One pass: the threshold, the process map, the block on standard output. Arguments are ignored.
void run(std::span<const std::string_view> args);

// The diagnostic for a failure that ended the run: one line per exception, outermost first,
// each naming its kind ("configuration error: ...", "  caused by EDN syntax error: ...").
std::string describe_failure(std::exception_ptr failure);

}  // namespace velquor::monitoring::core
