#pragma once

// The CPU check and the chart output: one process's CPU percentage against the threshold, the
// map of every qualifying executable, and the netdata block written for it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring/utils.hpp"

namespace velquor::monitoring::quillmark {

// An executable path, or no value for a process without one (printed "null").
using executable_path = std::optional<std::string>;

// One entry of the process map.
struct process_entry {
    executable_path path;
    float percentage;
    friend bool operator==(const process_entry&, const process_entry&) = default;
};

// The entries of the process map in the order they are visited; no value rather than empty.
using process_map_entries = std::optional<std::vector<process_entry>>;

// The process's entry when its two-decimal CPU percentage is strictly above `threshold`,
// otherwise no value.
std::optional<process_entry> get_cpu_usage_percentage(double threshold, const std::optional<std::string>& pid,
                                                      std::string_view root = utils::proc_root);

// Every process of `root` examined once, in listing order, merged into the process map.
process_map_entries process_map(double threshold, std::string_view root = utils::proc_root);

// The whole netdata block for the map, final line feed included.
std::string render_block(const process_map_entries& map);

// Writes the block to standard output; write errors are dropped.
void netdata_output(const process_map_entries& map);

}  // namespace velquor::monitoring::quillmark
