// change_to_float on arbitrary bytes, judged by a table-driven automaton for the grammar and by
// glibc's strtof (correctly rounded, hexadecimal included) for the value of every accepted text.

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "monitoring/utils.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace utils = velquor::monitoring::utils;
using quillmark_fuzz::disagree;

enum char_class : std::uint8_t { c_sign, c_zero, c_digit, c_point, c_x, c_e, c_p, c_type, c_hex, c_other, class_count };

// "e" and the four type letters are hexadecimal digits as well; the states decide which they are.
constexpr char_class classify(unsigned char c) {
    switch (c) {
    case '+': case '-': return c_sign;
    case '0': return c_zero;
    case '.': return c_point;
    case 'x': case 'X': return c_x;
    case 'e': case 'E': return c_e;
    case 'p': case 'P': return c_p;
    case 'f': case 'F': case 'd': case 'D': return c_type;
    case 'a': case 'b': case 'c': case 'A': case 'B': case 'C': return c_hex;
    default: return c >= '1' && c <= '9' ? c_digit : c_other;
    }
}

enum state : std::uint8_t {
    start, signed_, zero, whole, lone_point, fraction, exponent_mark, exponent_sign, exponent, type_letter,
    hex_mark, hex_whole, hex_lone_point, hex_fraction, binary_mark, binary_sign, binary_exponent, rejected,
    state_count
};

using table = std::array<std::array<state, class_count>, state_count>;

constexpr table transitions() {
    table t{};
    for (auto& row : t) row.fill(rejected);
    constexpr char_class hex_digits[] = {c_zero, c_digit, c_e, c_type, c_hex};
    auto decimal_digits = [&](state from, state to) { t[from][c_zero] = t[from][c_digit] = to; };

    t[start][c_sign] = signed_;
    for (const state s : {start, signed_}) {
        t[s][c_zero] = zero;
        t[s][c_digit] = whole;
        t[s][c_point] = lone_point;
    }
    t[zero][c_x] = hex_mark;
    for (const state s : {zero, whole}) {
        decimal_digits(s, whole);
        t[s][c_point] = fraction;
    }
    decimal_digits(lone_point, fraction);
    decimal_digits(fraction, fraction);
    for (const state s : {zero, whole, fraction}) {
        t[s][c_e] = exponent_mark;
        t[s][c_type] = type_letter;
    }
    t[exponent_mark][c_sign] = exponent_sign;
    decimal_digits(exponent_mark, exponent);
    decimal_digits(exponent_sign, exponent);
    decimal_digits(exponent, exponent);
    t[exponent][c_type] = type_letter;

    for (const char_class c : hex_digits) {
        t[hex_mark][c] = hex_whole;
        t[hex_whole][c] = hex_whole;
        t[hex_lone_point][c] = hex_fraction;
        t[hex_fraction][c] = hex_fraction;
    }
    t[hex_mark][c_point] = hex_lone_point;
    t[hex_whole][c_point] = hex_fraction;
    t[hex_whole][c_p] = t[hex_fraction][c_p] = binary_mark;
    t[binary_mark][c_sign] = binary_sign;
    decimal_digits(binary_mark, binary_exponent);
    decimal_digits(binary_sign, binary_exponent);
    decimal_digits(binary_exponent, binary_exponent);
    t[binary_exponent][c_type] = type_letter;
    return t;
}

constexpr table automaton = transitions();

constexpr bool is_accepting(state s) {
    return s == zero || s == whole || s == fraction || s == exponent || s == type_letter || s == binary_exponent;
}

std::string_view trimmed(std::string_view text) {
    auto is_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool is_number_text(std::string_view text) {
    state s = start;
    for (const char c : text) s = automaton[s][classify(static_cast<unsigned char>(c))];
    return is_accepting(s);
}

// The value the text must convert to, or no value when the text must be rejected.
std::optional<float> judge(std::string_view text) {
    text = trimmed(text);
    const bool negative = !text.empty() && text.front() == '-';
    std::string_view unsigned_part = text;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) unsigned_part.remove_prefix(1);
    if (unsigned_part == "NaN") return std::nanf("");
    if (unsigned_part == "Infinity") return negative ? -HUGE_VALF : HUGE_VALF;
    if (!is_number_text(text)) return std::nullopt;

    std::string number(text);
    if (std::string_view("fFdD").find(number.back()) != std::string_view::npos) number.pop_back();
    char* end = nullptr;
    const float value = std::strtof(number.c_str(), &end);
    if (end != number.c_str() + number.size()) disagree("judge: strtof stopped early", text);
    return value;
}

bool same_float(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    try {
        (void)utils::change_to_float(std::nullopt);
        disagree("no text was converted", "");
    } catch (const utils::missing_value_error&) {
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quillmark_fuzz::as_text(data, size);
    const std::optional<float> expected = judge(text);
    try {
        const float actual = utils::change_to_float(text);
        if (!expected) disagree("accepted a text outside the grammar", text);
        if (!same_float(actual, *expected)) disagree("value is not the correctly rounded one", text);
    } catch (const utils::number_format_error&) {
        if (expected) disagree("rejected a number", text);
    }
    return 0;
}
