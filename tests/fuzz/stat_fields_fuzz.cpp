// read_stat_fields on arbitrary stat file contents. The outcome is a triple, no value, or one of the
// two named failures, and it is the one a separate, plainer selection of the fields predicts.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "monitoring/utils.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace utils = velquor::monitoring::utils;
using quillmark_fuzz::disagree;

constexpr std::size_t user_position = 13, system_position = 14, start_position = 21;

// True for a text that is one or more line breaks and nothing else: only CR and LF, each CR
// directly before an LF.
bool is_line_breaks_only(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') continue;
        if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') return false;
    }
    return true;
}

// The line that holds offset `from`, from there up to its line break.
std::string_view rest_of_line(std::string_view text, std::size_t from) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) return text.substr(from);
    if (end > from && text[end - 1] == '\r') --end;
    return text.substr(from, end - from);
}

// Pieces between single spaces; trailing empty pieces dropped, a text without a space one piece.
std::vector<std::string_view> pieces(std::string_view line) {
    if (line.find(' ') == std::string_view::npos) return {line};
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ' ') {
            out.push_back(line.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// The fields by position, where positions before `first` are not needed.
struct fields {
    std::vector<std::string_view> items;
    std::size_t first;
    std::optional<std::string_view> at(std::size_t position) const {
        if (position < first || position - first >= items.size()) return std::nullopt;
        return items[position - first];
    }
};

// Offsets of every ")" followed by a space, after offset `after`.
std::vector<std::size_t> name_ends(std::string_view text, std::size_t after) {
    std::vector<std::size_t> out;
    for (std::size_t i = after + 1; i + 1 < text.size(); ++i) {
        if (text[i] == ')' && text[i + 1] == ' ') out.push_back(i);
    }
    return out;
}

fields select_fields(std::string_view text, std::string_view line) {
    const std::vector<std::string_view> plain = pieces(line);
    // A name in parentheses is looked for only at position 1 of a line that starts with its id.
    if (line.starts_with(' ') || plain.size() < 2 || !plain[1].starts_with('(')) return {plain, 0};
    const std::size_t open = plain[0].size() + 1;
    const std::vector<std::size_t> ends = name_ends(text, open);
    if (ends.empty()) return {plain, 0};
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
        if (*it + 1 >= line.size()) continue;  // beyond the first line
        fields after{pieces(line.substr(*it + 2)), 2};
        if (after.at(start_position)) return after;
        break;
    }
    return {pieces(rest_of_line(text, ends.back() + 2)), 2};
}

enum class failure { missing_value, number_format };
using outcome = std::variant<std::monostate, utils::stat_fields, failure>;  // monostate: no value

outcome convert(const fields& f) {
    float values[3];
    const std::size_t positions[] = {user_position, system_position, start_position};
    for (int i = 0; i < 3; ++i) {
        try {
            values[i] = utils::change_to_float(f.at(positions[i]));
        } catch (const utils::missing_value_error&) {
            return failure::missing_value;
        } catch (const utils::number_format_error&) {
            return failure::number_format;
        }
    }
    return utils::stat_fields{values[0], values[1], values[2]};
}

outcome judge(std::string_view bytes) {
    const std::string text = quillmark_fuzz::proc_text(bytes);
    if (is_line_breaks_only(text)) return std::monostate{};
    const std::string_view line = rest_of_line(text, 0);
    return convert(select_fields(text, line));
}

outcome observe(const quillmark_fuzz::scratch_tree& tree) {
    try {
        const std::optional<utils::stat_fields> got = utils::read_stat_fields(std::string("1"), tree.root().string());
        if (!got) return std::monostate{};
        return *got;
    } catch (const utils::missing_value_error&) {
        return failure::missing_value;
    } catch (const utils::number_format_error&) {
        return failure::number_format;
    }
}

bool same_float(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

bool same_outcome(const outcome& a, const outcome& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<utils::stat_fields>(&a)) {
        const auto& y = std::get<utils::stat_fields>(b);
        return same_float(x->user_time, y.user_time) && same_float(x->system_time, y.system_time) &&
               same_float(x->start_time, y.start_time);
    }
    if (const auto* x = std::get_if<failure>(&a)) return *x == std::get<failure>(b);
    return true;
}

std::string describe(const outcome& o) {
    if (std::holds_alternative<std::monostate>(o)) return "no value";
    if (const auto* f = std::get_if<failure>(&o)) {
        return *f == failure::missing_value ? "missing_value_error" : "number_format_error";
    }
    const auto& t = std::get<utils::stat_fields>(o);
    return "(" + std::to_string(t.user_time) + ", " + std::to_string(t.system_time) + ", " +
           std::to_string(t.start_time) + ")";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const quillmark_fuzz::scratch_tree tree;
    const std::string_view bytes = quillmark_fuzz::as_text(data, size);
    tree.write("1/stat", bytes);
    const outcome expected = judge(bytes);
    const outcome actual = observe(tree);
    if (!same_outcome(expected, actual)) {
        disagree("read_stat_fields gave " + describe(actual) + ", expected " + describe(expected), bytes);
    }
    return 0;
}
