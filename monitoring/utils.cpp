#include "monitoring/utils.hpp"

namespace velquor::monitoring::utils {

std::vector<std::string> get_processes_list(std::string_view) { return {}; }
std::optional<std::string> read_proc_pid_stat(const std::optional<std::string>&, std::string_view) { return std::nullopt; }
std::optional<stat_fields> read_stat_fields(const std::optional<std::string>&, std::string_view) { return std::nullopt; }
std::optional<std::string> read_exe_file(const std::optional<std::string>&, std::string_view) { return std::nullopt; }
float change_to_float(std::optional<std::string_view>) { throw number_format_error("not built yet"); }

}  // namespace velquor::monitoring::utils
