// render_block on arbitrary keys and float values. The block is parsed back line by line: its
// structure holds, every key is written by the key text rules, and every value text is the one
// the layout rules give, parsing back to its float.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "monitoring/quillmark.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace quillmark = velquor::monitoring::quillmark;
namespace utils = velquor::monitoring::utils;

// The rendered block must start with exactly this text, compared whole and byte for byte.
constexpr std::string_view chart_line =
    "CHART velquor-excessive-cpu.utilization '' 'Excessive CPU utilization' 'Metrics' "
    "'Excessive CPU utilization' 'velquor-excessive-cpu.utlization' line 60004 60 '' '' 'cpu'";
constexpr std::string_view begin_line = "BEGIN velquor-excessive-cpu.utilization 0";
constexpr std::string_view suffix = "_excessive_cpu_utilization";
// Caps the entries per input, so a block has at most 2 * 24 + 5 = 53 pieces once split on line
// feeds.
constexpr std::size_t max_entries = 24;

// One bool picks an absent map. Otherwise entries are read until the bytes run out or the cap is
// reached, so the map may also be present but empty. Both cases give n = 0 in check_block.
quillmark::process_map_entries entries_from(FuzzedDataProvider& input) {
    if (input.ConsumeBool()) return std::nullopt;
    std::vector<quillmark::process_entry> entries;
    while (input.remaining_bytes() > 0 && entries.size() < max_entries) {
        quillmark::executable_path path;
        // A false bool gives a path passed through proc_text; a true one leaves the path
        // default-constructed.
        if (!input.ConsumeBool()) path = quillmark_fuzz::proc_text(input.ConsumeRandomLengthString(80));
        // Raw 32-bit patterns reach every float, including subnormals, negative zero and
        // infinities.
        const float value = std::bit_cast<float>(input.ConsumeIntegral<std::uint32_t>());
        if (std::isnan(value)) continue;  // a NaN percentage never qualifies, so it never reaches the chart
        entries.push_back({path, value});
    }
    return entries;
}

std::string key_text(const quillmark::executable_path& path) {
    if (!path) return "null";
    std::string out;
    const std::string_view text = *path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i).starts_with(utils::replacement_character)) {
            out += '?';
            // Skips the rest of the replacement character's bytes; the loop's own increment covers
            // the last one.
            i += utils::replacement_character.size() - 1;
        } else if (text[i] == '\'' || text[i] == '\n' || text[i] == '\r') {
            out += '?';
        } else {
            out += text[i];
        }
    }
    return out;
}

// Significant digits without trailing zeros and x with |v| = 0.digits * 10^x.
struct decimal {
    std::string digits;
    int x;
};

// The fewest digits that identify v, the nearest of them, ties to even: what std::to_chars gives.
decimal shortest(float magnitude) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    if (error != std::errc{}) std::abort();
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    return {digits, std::atoi(std::string(text.substr(e + 1)).c_str()) + 1};
}

// A whole number below 2^63: its digits, the last k of them rounded off half up, k growing from 2^29.
decimal whole_number(float magnitude) {
    std::string digits = std::to_string(static_cast<std::uint64_t>(magnitude));
    const int e = std::ilogb(magnitude);
    // Below 2^25 no digit is dropped.
    const int k = e >= 25 ? static_cast<int>(std::floor((e - 25) * std::log10(2.0))) : 0;
    int x = static_cast<int>(digits.size());
    if (k > 0) {
        const bool round_up = digits[digits.size() - static_cast<std::size_t>(k)] >= '5';
        digits.resize(digits.size() - static_cast<std::size_t>(k));
        for (std::size_t i = digits.size(); round_up; --i) {
            // A carry through all nines ("999" becomes "1000") makes the digits one longer, so x
            // grows with them.
            if (i == 0) {
                digits.insert(digits.begin(), '1');
                ++x;
                break;
            }
            if (digits[i - 1] != '9') {
                ++digits[i - 1];
                break;
            }
            digits[i - 1] = '0';
        }
    }
    return {digits, x};
}

// Trailing zeros are stripped first, keeping at least one digit. When x is 1 to 7 the text is
// plain: "125", x = 1 gives "1.25", and "5", x = 3 gives "500.0". When x is -2 to 0, leading zeros
// are written: "125", x = -2 gives "0.00125". Any other x gives exponent form with x - 1 as the
// exponent: "125", x = 8 gives "1.25E7".
std::string laid_out(decimal d) {
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    const auto n = static_cast<int>(d.digits.size());
    if (d.x >= 1 && d.x <= 7) {
        std::string whole = d.digits.substr(0, static_cast<std::size_t>(std::min(n, d.x)));
        whole.append(static_cast<std::size_t>(std::max(0, d.x - n)), '0');
        const std::string rest = n > d.x ? d.digits.substr(static_cast<std::size_t>(d.x)) : "0";
        return whole + "." + rest;
    }
    if (d.x >= -2 && d.x <= 0) return "0." + std::string(static_cast<std::size_t>(-d.x), '0') + d.digits;
    const std::string rest = n > 1 ? d.digits.substr(1) : "0";
    return d.digits.substr(0, 1) + "." + rest + "E" + std::to_string(d.x - 1);
}

// The value text of v, or no value where its digits are left open (2^63 and up).
std::optional<std::string> value_text(float v) {
    // signbit makes negative zero "-0.0".
    const std::string sign = std::signbit(v) ? "-" : "";
    const float magnitude = std::fabs(v);
    if (magnitude == 0) return sign + "0.0";
    if (std::isinf(magnitude)) return sign + "Infinity";
    // Values with a fraction use the shortest digits. Every float from 2^23 up is whole, so those
    // values take the later branches.
    if (std::trunc(magnitude) != magnitude) return sign + laid_out(shortest(magnitude));
    // From 2^63 up only the shape and the parse-back are checked.
    if (magnitude >= 0x1p63f) return std::nullopt;
    return sign + laid_out(whole_number(magnitude));
}

bool parses_back(std::string_view text, float v) {
    const std::string copy(text);
    char* end = nullptr;
    const float back = std::strtof(copy.c_str(), &end);
    return end == copy.c_str() + copy.size() && std::bit_cast<std::uint32_t>(back) == std::bit_cast<std::uint32_t>(v);
}

// An exponent-form value text: a digit, ".", digits, "E", an optional "-" and digits without a leading zero.
bool is_exponent_form(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    const std::size_t e = text.find('E');
    if (e == std::string_view::npos || e < 3 || text[1] != '.') return false;
    std::string_view exponent = text.substr(e + 1);
    if (exponent.starts_with('-')) exponent.remove_prefix(1);
    auto all_digits = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == s.npos; };
    return all_digits(text.substr(0, 1)) && all_digits(text.substr(2, e - 2)) && all_digits(exponent) &&
           exponent.front() != '0';
}

// A block ending in "END\n\n" yields "END", "" and a final "" after the last line feed.
std::vector<std::string_view> lines_of(std::string_view block) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    for (std::size_t lf = block.find('\n'); lf != std::string_view::npos; lf = block.find('\n', begin)) {
        lines.push_back(block.substr(begin, lf - begin));
        begin = lf + 1;
    }
    lines.push_back(block.substr(begin));  // after the last line feed: must be empty
    return lines;
}

void check_block(const quillmark::process_map_entries& map, std::string_view block, std::string_view input) {
    // fail never returns, since disagree aborts. So after the count check passes, every
    // lines[at++] below is in range.
    auto fail = [&](const std::string& what) {
        quillmark_fuzz::disagree(what + "\n*** block: \"" + quillmark_fuzz::escaped(block) + "\"", input);
    };
    for (const char c : block) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') fail("a byte outside ASCII or a carriage return");
    }
    const std::size_t n = map ? map->size() : 0;
    const std::vector<std::string_view> lines = lines_of(block);
    // With n entries the pieces are CHART, n DIMENSION lines, BEGIN, n SET lines, END, an empty
    // line and the trailing piece, giving 2n + 5. With no entries, two empty parts replace the
    // lists, giving 7.
    const std::size_t expected_lines = n == 0 ? 7 : 2 * n + 5;  // counting the piece after the final line feed
    if (lines.size() != expected_lines) fail("wrong number of lines");
    std::size_t at = 0;
    if (lines[at++] != chart_line) fail("CHART line");
    if (n == 0 && !lines[at++].empty()) fail("the empty DIMENSION part");
    for (std::size_t i = 0; i < n; ++i) {
        const std::string id = "'" + key_text((*map)[i].path) + std::string(suffix) + "'";
        if (lines[at++] != "DIMENSION " + id + " " + id + " absolute 1 1") fail("DIMENSION line " + std::to_string(i));
    }
    if (lines[at++] != begin_line) fail("BEGIN line");
    if (n == 0 && !lines[at++].empty()) fail("the empty SET part");
    for (std::size_t i = 0; i < n; ++i) {
        const std::string head = "SET '" + key_text((*map)[i].path) + std::string(suffix) + "' = ";
        const std::string_view line = lines[at++];
        if (!line.starts_with(head)) fail("SET line " + std::to_string(i));
        const std::string_view value = line.substr(head.size());
        const float v = (*map)[i].percentage;
        if (!parses_back(value, v)) fail("value text does not parse back to its float");
        const std::optional<std::string> expected = value_text(v);
        // With a known text the value must match it exactly; without one, only its exponent shape
        // is checked.
        if (expected ? value != *expected : !is_exponent_form(value)) {
            fail("value text, expected " + expected.value_or("the exponent form"));
        }
    }
    if (lines[at++] != "END") fail("END line");
    // lines[at] is the piece after the last line feed, so "END\n\n" is the only accepted ending.
    if (!lines[at++].empty() || !lines[at].empty()) fail("the block does not end in END and two line feeds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const quillmark::process_map_entries map = entries_from(input);
    // The raw input, not the map, is what disagree reports.
    check_block(map, quillmark::render_block(map), quillmark_fuzz::as_text(data, size));
    return 0;
}
