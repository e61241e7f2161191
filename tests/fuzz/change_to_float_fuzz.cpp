// change_to_float on arbitrary bytes, judged by a table-driven automaton for the grammar, by glibc's
// strtof (correctly rounded) for the value of every accepted decimal text and by rounding in base 2
// for every hexadecimal one.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// The decimal exponent digits ("-45", "+7", "3"), held at a bound far beyond any float's range.
long long saturated(std::string_view digits) {
    const bool negative = digits.front() == '-';
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    long long value = 0;
    for (const char c : digits) value = std::min(value * 10 + (c - '0'), 1LL << 40);
    return negative ? -value : value;
}

// The float nearest to a hexadecimal number ("1.8p-3", without "0x" and type letter), rounded from
// its exact binary value, ties to even. glibc's strtof misrounds some subnormal ones with many digits
// (0x1096011p-154 gives 0x1.096p-130, not 0x1.09602p-130), so the judge rounds them itself.
float hex_value(std::string_view body) {
    const std::size_t p = body.find_first_of("pP");
    const std::string_view digits = body.substr(0, p);
    const std::size_t point = std::min(digits.find('.'), digits.size());
    // The significant bits, from the leading 1: the first 32 of them, and whether any later one is set.
    std::vector<int> bits;
    bool sticky = false;
    long long weight = 4 * static_cast<long long>(point);  // of the bit before the first one
    long long lead = 0;
    for (const char c : digits) {
        if (c == '.') continue;
        for (int b = 3; b >= 0; --b) {
            --weight;
            const int bit = hex_digit_value(c) >> b & 1;
            if (bits.empty() && bit == 0) continue;
            if (bits.empty()) lead = weight;
            if (bits.size() < 32) bits.push_back(bit);
            else sticky = sticky || bit;
        }
    }
    if (bits.empty()) return 0.0f;
    bits.resize(32, 0);  // the bits after the last digit
    const long long top = lead + saturated(body.substr(p + 1));  // 2^top <= value < 2^(top + 1)
    if (top > 127) return HUGE_VALF;
    if (top < -151) return 0.0f;
    const long long unit = std::max(top - 23, -149LL);  // the weight of the last bit a float keeps here
    const long long kept = top - unit + 1;              // from 24 down to -1
    std::uint32_t q = 0;
    for (long long i = 0; i < kept; ++i) q = q << 1 | static_cast<std::uint32_t>(bits[static_cast<std::size_t>(i)]);
    const bool half = kept >= 0 && bits[static_cast<std::size_t>(kept)] == 1;
    for (std::size_t i = static_cast<std::size_t>(std::max(kept + 1, 0LL)); i < bits.size(); ++i) sticky = sticky || bits[i];
    if (half && (sticky || (q & 1))) ++q;
    if (q == (1u << 24) && unit == 104) return HUGE_VALF;
    return std::ldexp(static_cast<float>(q), static_cast<int>(unit));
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
    if (const std::size_t x = number.find_first_of("xX"); x != std::string::npos) {
        const float magnitude = hex_value(std::string_view(number).substr(x + 1));
        return negative ? -magnitude : magnitude;
    }
    char* end = nullptr;
    const float value = std::strtof(number.c_str(), &end);
    if (end != number.c_str() + number.size()) disagree("judge: strtof stopped early", text);
    return value;
}

bool same_float(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// ---- texts near the hard cases ----
// An input that starts with 0xFF (a text that is never a number) instead picks a float and writes a
// number at or just beside the midpoint between it and the next float up, or the float itself,
// exactly, in decimal or hexadecimal: the texts where rounding goes wrong.

// The decimal digits of `digits` * `factor`, for a factor of 2 or 5.
std::string times(const std::string& digits, int factor) {
    std::string out(digits.size(), '0');
    int carry = 0;
    for (std::size_t i = digits.size(); i-- > 0;) {
        const int d = (digits[i] - '0') * factor + carry;
        out[i] = static_cast<char>('0' + d % 10);
        carry = d / 10;
    }
    return carry ? static_cast<char>('0' + carry) + out : out;
}

// `digits` minus one, for digits above zero.
std::string minus_one(std::string digits) {
    std::size_t i = digits.size();
    while (digits[--i] == '0') digits[i] = '9';
    --digits[i];
    return digits;
}

std::string hex_digits(std::uint64_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), hex[n % 16]);
        n /= 16;
    } while (n);
    return out;
}

// k * 2^q: a float (k its significand) or the midpoint above it (k = 2 * significand + 1).
struct binary_number {
    std::uint64_t k;
    int q;
};

binary_number pick(std::uint32_t bits, bool midpoint) {
    const std::uint32_t field = bits >> 23 & 0xFF, fraction = bits & 0x7FFFFF;
    std::uint64_t significand = field == 0 ? fraction : fraction | 0x800000u;
    int exponent = field == 0 ? -149 : static_cast<int>(field) - 150;
    if (!midpoint) return {significand, exponent};
    return {2 * significand + 1, exponent - 1};
}

// The text of k * 2^q, or of a number a little above (+1) or below (-1) it.
std::string decimal_text(binary_number n, int side, unsigned point_shift) {
    std::string digits = std::to_string(n.k);
    for (int i = 0; i < std::abs(n.q); ++i) digits = times(digits, n.q < 0 ? 5 : 2);
    int exponent = n.q < 0 ? n.q : 0;  // value = digits * 10^exponent
    if (side > 0) {
        digits += "0001";
        exponent -= 4;
    } else if (side < 0 && digits != "0") {
        digits = minus_one(digits) + "999";
        exponent -= 3;
    }
    const std::size_t point = digits.size() - std::min<std::size_t>(point_shift % 64, digits.size());
    const int written = exponent + static_cast<int>(digits.size() - point);
    return digits.substr(0, point) + "." + digits.substr(point) + "e" + std::to_string(written);
}

std::string hex_text(binary_number n, int side) {
    std::string digits = hex_digits(n.k);
    int exponent = n.q;
    if (side > 0) {
        digits += "1";
        exponent -= 4;
    } else if (side < 0 && n.k > 0) {
        digits = hex_digits(n.k - 1) + "f";
        exponent -= 4;
    }
    return "0x" + digits + "p" + std::to_string(exponent);
}

std::string hard_text(const std::uint8_t* data, std::size_t size) {
    std::uint8_t bytes[6] = {};
    std::copy(data, data + std::min<std::size_t>(size, 6), bytes);
    const std::uint32_t bits = (std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                                std::uint32_t{bytes[3]} << 24) & 0x7FFFFFFF;
    if (bits >= 0x7F800000) return "Infinity";
    const unsigned choice = bytes[4];
    const binary_number n = pick(bits, choice & 1);
    const int side = static_cast<int>(choice >> 1 & 3) % 3 - 1;
    std::string text = choice & 8 ? hex_text(n, side) : decimal_text(n, side, bytes[5]);
    if (choice & 16) text.insert(choice & 8 ? 2 : 0, "000");
    if (choice & 32) text.insert(0, bits & 1 ? "-" : "+");
    if (choice & 64) text += "fFdD"[bytes[5] & 3];
    if (choice & 128) text = " \t" + text + "\n";
    return text;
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
    std::string hard;
    if (size > 0 && data[0] == 0xFF) hard = hard_text(data + 1, size - 1);
    const std::string_view text = size > 0 && data[0] == 0xFF ? std::string_view(hard) : quillmark_fuzz::as_text(data, size);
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
