#pragma once

// The entry: the threshold from the configuration file, then the one pass.

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velquor::monitoring::core {

// The configuration file opened but does not give a usable threshold.
struct configuration_error : std::runtime_error { using std::runtime_error::runtime_error; };

inline constexpr std::string_view config_path = "/etc/velquor/monitoring/quillmark.edn";
inline constexpr double default_threshold = 85;

// The number under :threshold in the file at `path`, or 85 when the file cannot be opened.
double read_threshold(std::string_view path = config_path);

// One pass: the threshold, the process map, the block on standard output. Arguments are ignored.
void run(std::span<const std::string_view> args);

}  // namespace velquor::monitoring::core
