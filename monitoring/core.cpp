#include "monitoring/core.hpp"

#include "monitoring/quillmark.hpp"

namespace velquor::monitoring::core {

double read_threshold(std::string_view) { return default_threshold; }

void run(std::span<const std::string_view>) {
    quillmark::netdata_output(quillmark::process_map(read_threshold()));
}

}  // namespace velquor::monitoring::core
