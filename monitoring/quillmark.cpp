#include "monitoring/quillmark.hpp"

namespace velquor::monitoring::quillmark {

std::optional<process_entry> get_cpu_usage_percentage(double, const std::optional<std::string>&, std::string_view) { return std::nullopt; }
process_map_entries process_map(double, std::string_view) { return std::nullopt; }
std::string render_block(const process_map_entries&) { return {}; }
void netdata_output(const process_map_entries&) {}

}  // namespace velquor::monitoring::quillmark
