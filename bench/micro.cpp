// Micro-benchmarks of the number texts and of the process map at its largest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "monitoring/quillmark.hpp"
#include "monitoring/utils.hpp"

namespace {

namespace quillmark = velquor::monitoring::quillmark;
namespace utils = velquor::monitoring::utils;

// One map size for both large-map benchmarks; sample_path puts the index into every path, so all
// 100,000 paths are distinct keys.
constexpr std::size_t large_map_paths = 100000;

// Field texts of a stat line and two-decimal texts, as the pass meets them.
constexpr std::array<std::string_view, 8> number_texts = {
    "0", "150", "98765", "4321000", "1211111111", "1452022656", "85.28", "100.00"};

// Percentages spread like those of a busy host: most small, some above 100 (several threads).
std::vector<double> sample_percentages() {
    std::vector<double> values;
    // A fixed seed for this linear congruential step, so every run times the same 1024 values.
    std::uint32_t state = 12345;
    for (int i = 0; i < 1024; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits over 2^24 give a fraction in [0, 1), scaled to [0, 300); for example
        // state 0x80000000 gives 0x800000 / 0x1000000 = 0.5, so 150.
        values.push_back(static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 300.0);
    }
    return values;
}

// The path of the executable number `index`, about as long as those of a real host.
std::string sample_path(std::size_t index) {
    static constexpr std::array<std::string_view, 4> directories = {"/usr/bin/", "/usr/lib/systemd/",
                                                                     "/opt/velquor/agent/bin/", "/usr/libexec/"};
    return std::string(directories[index % directories.size()]) + "worker-" + std::to_string(index);
}

std::vector<quillmark::process_entry> sample_entries(std::size_t count) {
    std::vector<quillmark::process_entry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back({sample_path(i), 85.0f + static_cast<float>(i % 1000) / 100.0f});
    return entries;
}

void change_to_float(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::change_to_float(number_texts[i]));
        // Cycling through all eight texts keeps the timing from resting on one input length.
        i = (i + 1) % number_texts.size();
    }
}
BENCHMARK(change_to_float);

void two_decimal_text(benchmark::State& state) {
    const std::vector<double> values = sample_percentages();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillmark::two_decimal_text(values[i]));
        i = (i + 1) % values.size();
    }
}
BENCHMARK(two_decimal_text);

void value_text(benchmark::State& state) {
    std::vector<float> values;
    // Each value goes through two_decimal_text and back through change_to_float first, so
    // value_text is timed on floats made from two-decimal texts.
    for (const double v : sample_percentages()) values.push_back(utils::change_to_float(quillmark::two_decimal_text(v)));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillmark::value_text(values[i]));
        i = (i + 1) % values.size();
    }
}
BENCHMARK(value_text);

// Merging 100,000 distinct paths and putting them in hash order, as the pass does.
void build_large_map(benchmark::State& state) {
    const std::vector<quillmark::process_entry> entries = sample_entries(large_map_paths);
    for (auto _ : state) {
        // A new builder in each iteration, so every round of merges starts from an empty map.
        quillmark::process_map_builder builder(entries.size());
        for (const auto& entry : entries) builder.merge(entry.path, entry.percentage);
        benchmark::DoNotOptimize(std::move(builder).build());
    }
    // One item per merged path, so the reported rate is in paths per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries.size()));
}
BENCHMARK(build_large_map)->Unit(benchmark::kMillisecond);

void render_large_map(benchmark::State& state) {
    quillmark::process_map_builder builder(large_map_paths);
    for (const auto& entry : sample_entries(large_map_paths)) builder.merge(entry.path, entry.percentage);
    // The map is built once, outside the timed loop, so only render_block is measured.
    const std::optional<quillmark::path_map> map = std::move(builder).build();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string block = quillmark::render_block(map);
        bytes = block.size();
        benchmark::DoNotOptimize(block.data());
    }
    // The byte rate takes the size of the last rendered block for every iteration.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(render_large_map)->Unit(benchmark::kMillisecond);

}  // namespace
