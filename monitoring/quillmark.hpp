#pragma once

// The CPU check and the chart output: one process's CPU percentage against the threshold, the
// map of every qualifying executable, and the netdata block written for it.

#include <cstddef>
#include <cstdint>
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

// The process map as the pass builds it: the paths' text back to back in one string and one
// small fixed-size record per key, in the map's order. A hundred thousand paths take two
// allocations instead of one each.
class path_map {
public:
    // Calls visit(std::optional<std::string_view> path, float percentage) for each entry in the
    // map's order; the views last as long as the map.
    template <typename Visit>
    void visit(Visit&& each) const {
        for (const record& r : records_) each(path_of(r), r.percentage);
    }

    std::size_t size() const { return records_.size(); }

private:
    friend class process_map_builder;

    struct record {
        std::uint32_t offset;       // where the path's text starts in text_
        std::uint32_t length : 31;  // its length
        std::uint32_t absent : 1;   // the record of the absent path, which has no text
        float percentage;
        std::uint32_t order_key;    // the path's hash rearranged so that it sorts in hash order
    };

    std::optional<std::string_view> path_of(const record& r) const {
        if (r.absent) return std::nullopt;
        return std::string_view(text_).substr(r.offset, r.length);
    }

    std::string text_;
    std::vector<record> records_;
};

// The process's entry when its two-decimal CPU percentage is strictly above `threshold`,
// otherwise no value.
std::optional<process_entry> get_cpu_usage_percentage(double threshold, std::optional<std::string_view> pid,
                                                      std::string_view root = utils::proc_root);

// Every process of `root` examined once, in listing order, merged into the process map; no
// value rather than an empty map.
std::optional<path_map> process_map(double threshold, std::string_view root = utils::proc_root);

// The entries of the map, in its order.
process_map_entries entries_of(const std::optional<path_map>& map);

// The whole netdata block for the map, final line feed included.
std::string render_block(const std::optional<path_map>& map);
std::string render_block(const process_map_entries& map);

// Writes the block to standard output; write errors are dropped.
void netdata_output(const std::optional<path_map>& map);

// --- The steps behind the four above. ---

// The share of one CPU, in percent, that the process has used since it started; the uptime
// (14520227 s) and the tick rate (100 per second) are fixed.
double cpu_percentage(const utils::stat_fields& fields);

// `value` with two decimals, rounded half up on its shortest round-trip digits: 2.675 gives
// "2.68", 1e20 gives "100000000000000000000.00", -0.001 gives "-0.00"; "NaN", "Infinity" and
// "-Infinity" for the values that are no numbers.
std::string two_decimal_text(double value);

// The text of a percentage in a SET line: 97.5, 100.0, -0.0, 1.0E7, 3.3554448E7, 1.0E-4.
std::string value_text(float value);

// The text that stands for the path inside the quoted ids: "null" for no path, and "?" for
// each single quote, line break and character outside US-ASCII.
std::string key_text(std::optional<std::string_view> path);

// 31 * t + c over the UTF-16 code units c of `text`, modulo 2^32.
std::uint32_t polynomial_hash(std::string_view text);

// The hash that fixes the order of a large map: 0 when the polynomial hash is 0, otherwise
// MurmurHash3 x86_32 (seed 0) of its four little-endian bytes.
std::uint32_t path_hash(std::string_view path);

// Collects the results of the pass: a key met again takes the later percentage and keeps its
// place. Up to eight keys the map is in first-met order; with more it is in hash order, the
// absent path first.
class process_map_builder {
public:
    // `expected_keys` only sizes the storage of paths and records up front; more keys still fit.
    explicit process_map_builder(std::size_t expected_keys = 0);

    void merge(std::optional<std::string_view> path, float percentage);

    // The map, or no value when nothing was merged.
    std::optional<path_map> build() &&;

private:
    std::string_view path_at(std::size_t index) const;
    std::optional<std::size_t> find(std::string_view path, std::uint32_t key) const;
    void insert_slot(std::size_t index, std::uint32_t key);
    void grow_slots();
    void append_record(std::optional<std::string_view> path, float percentage, std::uint32_t key);

    path_map map_;                        // records in first-met order
    std::vector<std::uint32_t> slots_;    // open addressing by order key: record index + 1, 0 when free
    std::optional<std::size_t> absent_;   // the record of the absent path
};

// Writes all of `bytes` to `fd`: partial writes are continued and interrupted ones restarted;
// any other failure drops the rest silently.
void write_all(int fd, std::string_view bytes);

// An output buffer in front of `fd`: a write each time it fills, and one at flush.
class fd_writer {
public:
    static constexpr std::size_t buffer_bytes = 8192;

    explicit fd_writer(int fd);
    void append(std::string_view text);
    void flush();

private:
    int fd_;
    std::string buffer_;
};

// Writes the block of `map` to `fd` through an fd_writer and flushes it once.
void write_block(int fd, const std::optional<path_map>& map);
void write_block(int fd, const process_map_entries& map);

}  // namespace velquor::monitoring::quillmark
