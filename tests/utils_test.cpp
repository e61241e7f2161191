/*
 * Tests the monitoring utilities: change_to_float's number grammar and rounding, and the readers
 * of a process table's stat lines, exe links and directory listing. The readers are pointed at
 * small trees built under the fixture's temporary `root` with stat files and symlinks, and only
 * the final test uses their defaults on the host. Float results are compared by bit pattern, and
 * the random sweeps use fixed seeds so any failing text repeats on every run. Failure messages are
 * checked whole through message_of, which catches one exception type and returns its text.
 */
#include "monitoring/utils.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <clocale>
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir_test.hpp"

namespace {

using namespace velquor::monitoring::utils;
using namespace std::string_literals;

constexpr float inf = std::numeric_limits<float>::infinity();
// 2^-149, the float whose bit pattern is 1; values at or below half of it round to zero in the
// tests below.
constexpr float smallest_subnormal = std::numeric_limits<float>::denorm_min();

// Comparing bit patterns rather than values keeps 0.0f and -0.0f apart, which == on floats would
// treat as equal, so the sign of zero results is checked too.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Each byte from 0x80 up, decoded.
std::string fffd(int count) {
    std::string text;
    // One replacement character per count, matching one high input byte each.
    for (int i = 0; i < count; ++i) text += replacement_character;
    return text;
}

// The ids of the listing of `root`, as strings.
std::vector<std::string> listed_ids(std::string_view root) {
    // The EXPECT inside compares the counts of both lists, so a helper failure shows in whichever
    // test called it.
    const process_id_list ids = get_processes_list(root);
    std::vector<std::string> names(ids.begin(), ids.end());
    EXPECT_EQ(names.size(), ids.size());
    return names;
}

// The message of the `Error` that `call` throws, or "" when it throws none.
template <typename Error, typename Call>
std::string message_of(Call call) {
    // Only `Error` is caught: any other exception leaves the lambda and fails the test. Returning
    // "" when nothing is thrown makes a comparison with an expected message fail rather than pass.
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

// ---- change_to_float ----

struct float_row {
    std::string text;
    float expected;
};

void expect_values(const std::vector<float_row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // SCOPED_TRACE above puts the input text in each failure report.
        EXPECT_EQ(bits(change_to_float(row.text)), bits(row.expected));
    }
}

TEST(change_to_float, gives_the_nearest_float_of_stat_and_percentage_texts) {
    // 16777217 is 2^24 + 1, and floats above 2^24 are 2 apart, so it ties between 16777216 and
    // 16777218. 123456789 lies between multiples of 8, 123456784 and 123456792, and is nearer the
    // upper one.
    expect_values({
        {"0", 0.0f},
        {"16777216", 16777216.0f},
        {"16777217", 16777216.0f},   // halfway: the even one below wins
        {"16777219", 16777220.0f},   // halfway: the even one above wins
        {"123456789", 123456792.0f},
        {"97.53", 97.53f},
        {"100.00", 100.0f},
        {"-0.00", -0.0f},            // the sign is applied last
        {"-0", -0.0f},
    });
}

TEST(change_to_float, accepts_every_form_of_the_grammar) {
    // The `s` suffix makes a std::string that keeps the trailing NUL byte, which a plain literal
    // turned into a string would drop. Hexadecimal forms need the `p` exponent; `0X1.8P1` is 1.5 *
    // 2 = 3, and at most one f, F, d or D suffix may end any form.
    expect_values({
        {" \t42\n\r", 42.0f},         // every character up to U+0020 goes from both ends
        {"\x01\x1f" "7\x00"s, 7.0f},
        {"+5", 5.0f},
        {"5.", 5.0f},
        {".5", 0.5f},
        {"007", 7.0f},
        {"1e3", 1000.0f},
        {"1E+3", 1000.0f},
        {"25e-1", 2.5f},
        {"5f", 5.0f},
        {"5F", 5.0f},
        {"5.d", 5.0f},
        {"-1.5e1D", -15.0f},
        {"0x1p3", 8.0f},
        {"0X1.8P1", 3.0f},
        {"0x.8p1", 1.0f},
        {"0x1.p-1", 0.5f},
        {"-0xAbp0f", -171.0f},
        {"0x1p+3d", 8.0f},
        {"Infinity", inf},
        {"+Infinity", inf},
        {"-Infinity", -inf},
    });
    // NaN never compares equal, even bit for bit its sign is not pinned down here, so only
    // NaN-ness is checked.
    for (const char* text : {"NaN", "+NaN", "-NaN", " NaN\t"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(std::isnan(change_to_float(text)));
    }
}

// The exact decimal value of 2^-150, half the smallest subnormal.
const std::string half_smallest_subnormal =
    "7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015625e-46";
// The exact decimal value of 3 * 2^-150, halfway between 2^-149 and 2^-148.
const std::string three_half_smallest_subnormals =
    "2.101947696487225606385594374934874196920392912814773657635602425834686624028790902229957282543182373046875e-45";

TEST(change_to_float, rounds_once_from_the_exact_value) {
    // A thousand zeros make each text far longer than any double's exact digits, so rounding
    // through an intermediate type would lose the digit after them.
    // 340282356779733661637539395458142568448 is (2 - 2^-24) * 2^127, halfway from the float
    // maximum to 2^128. `0x1.ffffffp127` is that same tie. `0x1.000003p0` is 1 + 3 * 2^-24,
    // halfway between 1 + 2^-23 and 1 + 2^-22; the second has the even significand and is the
    // expected 1.0000002384185791.
    const std::string zeros(1000, '0');
    expect_values({
        {"16777217." + zeros + "1", 16777218.0f},  // just above the tie: through double it would be the tie
        {"16777217." + zeros, 16777216.0f},
        {"1" + zeros + "e-1000", 1.0f},
        {"0." + zeros + "1e1001", 1.0f},
        {"3.4028235e38", std::numeric_limits<float>::max()},
        {"340282356779733661637539395458142568447", std::numeric_limits<float>::max()},
        {"340282356779733661637539395458142568448", inf},   // halfway to 2^128: the even side overflows
        {"3.4028236e38", inf},
        {"1e-45", smallest_subnormal},
        {"1e-40", 1e-40f},                                  // subnormal
        {half_smallest_subnormal, 0.0f},                    // at most half the smallest subnormal: zero
        {"-" + half_smallest_subnormal, -0.0f},
        {half_smallest_subnormal.substr(0, 104) + "26e-46", smallest_subnormal},
        {three_half_smallest_subnormals, 2 * smallest_subnormal},  // a subnormal tie goes to even
        {"7e-46", 0.0f},
        {"0x1p-150", 0.0f},
        {"0x1.000001p-150", smallest_subnormal},
        {"0x1.fffffe8p127", std::numeric_limits<float>::max()},
        {"0x1.ffffffp127", inf},
        {"0x1.000001p0", 1.0f},                              // hexadecimal tie, to even
        {"0x1.000003p0", 1.0000002384185791f},
        {"0x1.000001" + zeros + "1p0", 1.0000001192092896f},
    });
}

TEST(change_to_float, takes_exponents_and_digit_runs_of_any_length) {
    // Texts such as 10^2000 or 10^40 written as "1" + 2000 zeros + "e-1960" must come out as inf,
    // and 10^-46 as zero, so the digit count has to be folded into an exponent that itself never
    // overflows. Leading hexadecimal zeros after the point shift the exponent by 4 bits each;
    // leading zeros before the digits do not.
    const std::string zeros(2000, '0');
    expect_values({
        {"1e999999999999999999", inf},
        {"-1e99999999999999999999999999999", -inf},
        {"1e-99999999999999999999", 0.0f},
        {"-1e-99999999999999999999", -0.0f},
        {"0e99999999999999999999", 0.0f},
        {"1" + zeros, inf},
        {"0." + zeros + "1", 0.0f},
        {"1" + zeros + "e-1960", inf},
        {"1" + zeros + "e-2046", 0.0f},
        {"0x1p99999999999999999999", inf},
        {"0x1p-99999999999999999999", 0.0f},
        {"0x0p99999999999999999999", 0.0f},
        {"0x0." + zeros + "1p99999999999999", inf},
        {"0x" + zeros + "1p-200", 0.0f},
    });
}

TEST(change_to_float, rejects_text_outside_the_grammar) {
    // Lowercase nan and inf, doubled suffixes, hexadecimal without `p`, DEL (above U+0020, so not
    // trimmed) and any character outside ASCII are all rejected.
    const std::vector<std::string> rows = {
        "", " ", "\t\n\r\x01", "1 2", "12a", "1,000", "1_000", "1.2.3", "..5", ".", "-", "+", "--1", "+-1",
        "1ff", "1fd", "1e", "1e+", "1e-", "e5", "1e1.5", "1e5e5", "1.5x", "0b101",
        "nan", "NAN", "inf", "Inf", "infinity", "INFINITY", "NaNf", "Infinityd", "NaN1", "- 1",
        "0x", "0x1", "0x1.8", "0x1p", "0xp1", "0x.p1", "0x1.2.3p1", "0x1p1.5", "0x1g", "0x1p3ff", "00x1p1",
        "\x7f" "1", "1\x7f", "1" + std::string(replacement_character), std::string(replacement_character) + "1",
        "1\xEF\xBC\x90",  // a fullwidth digit
    };
    for (const auto& text : rows) {
        SCOPED_TRACE(text);
        EXPECT_THROW(change_to_float(text), number_format_error);
    }
}

TEST(change_to_float, names_the_missing_value_and_the_offending_text) {
    // The message escapes line feeds as \n, control bytes as \x01, and quotes and backslashes with
    // a backslash, so the offending text stays on one printable line.
    EXPECT_THROW(change_to_float(std::nullopt), missing_value_error);
    EXPECT_EQ(message_of<number_format_error>([] { change_to_float("12a"); }), R"(not a number: "12a")");
    EXPECT_EQ(message_of<number_format_error>([] { change_to_float("1\n2\x01\"\\"); }),
              R"(not a number: "1\n2\x01\"\\")");
}

// A float of every class (subnormal, normal, huge) from random bits.
float random_finite_float(std::mt19937_64& random) {
    for (;;) {
        // Draws with an all-ones exponent field are inf or NaN, about one in 256, and are drawn
        // again.
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        if (std::isfinite(value)) return value;
    }
}

std::string printed(const char* format, auto value) {
    // 512 bytes hold the longest format used, "%.200e", which prints about 207 characters.
    char text[512];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

TEST(change_to_float, reads_back_every_printed_float) {
    std::mt19937_64 random(1);
    for (int i = 0; i < 100000; ++i) {
        const float value = random_finite_float(random);
        char shortest[64];
        const auto end = std::to_chars(shortest, shortest + sizeof shortest, value).ptr;
        // Three texts per float: the shortest text that reads back to it, nine significant digits
        // (always enough for a float), and "%a", an exact hexadecimal text of the value promoted
        // to double.
        for (const std::string& text : {std::string(shortest, end), printed("%.9g", value), printed("%a", value)}) {
            ASSERT_EQ(bits(change_to_float(text)), bits(value)) << text;
        }
    }
}

TEST(change_to_float, rounds_texts_near_a_tie_to_the_right_side) {
    // Halfway between two neighbouring floats, and one double step either side of it, written exactly.
    std::mt19937_64 random(2);
    for (int i = 0; i < 20000; ++i) {
        // fabs keeps the tie below the positive next float; the maximum is skipped because its
        // next float is inf.
        const float low = std::fabs(random_finite_float(random));
        if (low == std::numeric_limits<float>::max()) continue;
        const float high = std::nextafter(low, inf);
        // The sum of two neighbouring floats needs at most 25 significant bits, so the double
        // midpoint is exact. For low = 0, high is 2^-149 and the midpoint 2^-150, whose even
        // neighbour is 0.
        const double middle = (static_cast<double>(low) + high) / 2;
        // The float whose last significand bit is 0 is the one a tie rounds to.
        const float even = bits(low) % 2 == 0 ? low : high;
        // One double step below and above the midpoint lie strictly inside each half, so they must
        // round down and up; 200 digits print these doubles without loss.
        const std::string texts[] = {printed("%.200e", middle), printed("%.200e", std::nextafter(middle, 0.0)),
                                     printed("%.200e", std::nextafter(middle, 1e300))};
        ASSERT_EQ(bits(change_to_float(texts[0])), bits(even)) << texts[0];
        ASSERT_EQ(bits(change_to_float(texts[1])), bits(low)) << texts[1];
        ASSERT_EQ(bits(change_to_float(texts[2])), bits(high)) << texts[2];
    }
}

TEST(change_to_float, agrees_with_strtof_on_random_decimal_texts) {
    // strtof_l with the C locale always reads '.' as the decimal point, whatever locale the
    // process has.
    const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    ASSERT_NE(c_locale, nullptr);
    std::mt19937_64 random(3);
    for (int i = 0; i < 100000; ++i) {
        std::string digits;
        // 1 to 30 digits, with an optional point at any place including either end, an optional
        // minus sign, and an exponent from -70 to 39.
        const auto count = 1 + random() % 30;
        for (std::size_t d = 0; d < count; ++d) digits += static_cast<char>('0' + random() % 10);
        if (random() % 2) digits.insert(digits.begin() + static_cast<std::ptrdiff_t>(random() % (digits.size() + 1)), '.');
        if (digits == ".") continue;
        const std::string text = (random() % 2 ? "-" : "") + digits + "e" + std::to_string(int(random() % 110) - 70);
        const float expected = strtof_l(text.c_str(), nullptr, c_locale);
        ASSERT_EQ(bits(change_to_float(text)), bits(expected)) << text;
    }
    freelocale(c_locale);
}

// The float nearest to m * 2^exponent, ties to even, worked out bit by bit.
float nearest_binary(std::uint64_t m, int exponent) {
    // Example: m = 3, exponent -150 is 3 * 2^-150. length 2, leading -149, kept 1, shift 1;
    // kept_bits 1, rest 1 equals half, and kept_bits is odd, so it becomes 2, giving 2^-148.
    if (m == 0) return 0.0f;
    const int length = std::bit_width(m);
    const int leading = length - 1 + exponent;      // the weight of the leading bit
    // A leading bit at 2^-149 leaves one bit; kept below zero means the value is under 2^-150,
    // half the smallest subnormal, so it becomes zero.
    const int kept = std::min(24, leading + 150);   // bits a float holds down to 2^-149
    if (kept < 0) return 0.0f;
    const int shift = length - kept;
    // No bits are dropped here, so ldexp is exact, apart from overflow, where it gives inf.
    if (shift <= 0) return std::ldexp(static_cast<float>(m), exponent);
    std::uint64_t kept_bits = m >> shift;
    const std::uint64_t rest = m & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && kept_bits % 2 == 1)) ++kept_bits;
    return std::ldexp(static_cast<float>(kept_bits), exponent + shift);
}

TEST(change_to_float, rounds_random_hexadecimal_texts) {
    std::mt19937_64 random(4);
    for (int i = 0; i < 100000; ++i) {
        // The shift of 2 to 63 leaves m between 1 and 62 bits, or zero, so it always fits the
        // uint64_t arithmetic in nearest_binary.
        const std::uint64_t m = random() >> (2 + random() % 62);
        const int exponent = int(random() % 360) - 220;
        std::string digits = printed("%llx", static_cast<unsigned long long>(m));
        const std::size_t point = random() % (digits.size() + 1);
        const int fraction_bits = 4 * static_cast<int>(digits.size() - point);
        digits.insert(digits.begin() + static_cast<std::ptrdiff_t>(point), '.');
        // Each hexadecimal digit after the point divides by 16, so `p` is raised by fraction_bits
        // to keep the value m * 2^exponent. For m = 0x1a, point 1, exponent 0: "0x1.ap4" is 26.
        const std::string text = "0x" + digits + "p" + std::to_string(exponent + fraction_bits);
        ASSERT_EQ(bits(change_to_float(text)), bits(nearest_binary(m, exponent))) << text;
    }
}

// ---- fixture trees ----

class temp_tree : public temp_dir_test {
protected:
    // Writes `content` to `relative` under the root, making its directories.
    void write(const std::string& relative, std::string_view content) const {
        const auto path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        // Binary mode writes \r\n and NUL bytes as given. Each write replaces the previous file,
        // so a loop can reuse one pid.
        std::ofstream(path, std::ios::binary) << content;
    }
    void write_stat(const std::string& pid, std::string_view content) const { write(pid + "/stat", content); }
    void link(const std::string& relative, const std::string& target) const {
        const auto path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        // The target need not exist. ASSERT needs a void function, and a failure ends only this
        // helper while the calling test goes on.
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << std::strerror(errno);
    }
};

// A stat line as Linux writes it (52 fields), with the three times at fields 14, 15 and 22.
std::string linux_stat_line(std::string_view name, std::string_view user, std::string_view system,
                            std::string_view start) {
    // Counted from one: the pid is field 1, the parenthesised name field 2 and the state field 3.
    std::string line = "4242 (" + std::string(name) + ") S";
    for (int field = 4; field <= 52; ++field) {
        line += ' ';
        if (field == 14) line += user;
        else if (field == 15) line += system;
        else if (field == 22) line += start;
        else line += std::to_string(field * 1000 + field);
    }
    return line;
}

// The line of `fields` joined by single spaces.
std::string joined(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? " " : "") + fields[i];
    return line;
}

// Fields 0..count-1 where field k holds the number k, as a plain split would number them.
std::vector<std::string> numbered_fields(int count) {
    std::vector<std::string> fields;
    // Read as stat fields 14, 15 and 22 counted from one, positions 13, 14 and 21 give the
    // expected {13, 14, 21}.
    for (int k = 0; k < count; ++k) fields.push_back(std::to_string(k));
    return fields;
}

using stat_line_reader = temp_tree;

TEST_F(stat_line_reader, gives_the_first_line_split_at_each_line_break) {
    // Only \n and \r\n end a line; a lone \r stays in the text. An empty file gives "", but a file
    // of line breaks alone gives no value. Each high byte becomes one replacement character and
    // NUL is kept.
    const struct { std::string content; std::optional<std::string> line; } rows[] = {
        {"42 (a) S 1\n", "42 (a) S 1"},
        {"first\r\nsecond\n", "first"},
        {"first\nsecond\r\n", "first"},
        {"no break", "no break"},
        {"", ""},                       // the empty text is the empty line
        {"\n", std::nullopt},           // line breaks only: no lines
        {"\r\n\n\r\n", std::nullopt},
        {"\nsecond", ""},
        {"\n\r", ""},                   // a carriage return alone belongs to a line
        {"\r", "\r"},
        {"a\rb\n", "a\rb"},
        {"\r\r\n", "\r"},
        {"a\r", "a\r"},
        {"a\x80z\xFF\n", "a" + fffd(1) + "z" + fffd(1)},
        {"a\0b\n"s, "a\0b"s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.content));
        write_stat("1", row.content);
        EXPECT_EQ(read_proc_pid_stat("1", root.string()), row.line);
    }
}

TEST_F(stat_line_reader, reads_files_longer_than_one_buffer) {
    // Sizes around 4096 put the line break on either side of a whole buffer. Letters every 7 bytes
    // make a repeated or dropped chunk change the text.
    for (const std::size_t size : {4095, 4096, 4097, 8192, 100000}) {
        SCOPED_TRACE(size);
        std::string line(size, 'x');
        for (std::size_t i = 0; i < size; i += 7) line[i] = static_cast<char>('a' + i % 26);
        write_stat("1", line + "\nrest");
        EXPECT_EQ(read_proc_pid_stat("1", root.string()), line);
        write_stat("1", std::string(size, '\n'));
        EXPECT_EQ(read_proc_pid_stat("1", root.string()), std::nullopt);
    }
}

TEST_F(stat_line_reader, gives_no_value_when_the_file_cannot_be_read) {
    // `7/stat` runs through a plain file, and `8/stat` is a directory. With no id and the missing
    // `1`, all four cases must give no value from both readers.
    write("7", "a plain file named like a process");
    std::filesystem::create_directories(root / "8" / "stat");  // opens, but reading it fails
    for (const std::optional<std::string>& pid : {std::optional<std::string>(), {"1"}, {"7"}, {"8"}}) {
        SCOPED_TRACE(pid.value_or("no value"));
        EXPECT_EQ(read_proc_pid_stat(pid, root.string()), std::nullopt);
        EXPECT_EQ(read_stat_fields(pid, root.string()), std::nullopt);
    }
}

TEST_F(stat_line_reader, an_id_with_replacement_characters_finds_no_files) {
    // Listing replaces each high byte, so the listed id names no directory under root and both
    // readers find nothing.
    write_stat("\xC3\xA9" "1", linux_stat_line("a", "1", "2", "3"));
    const auto ids = get_processes_list(root.string());
    ASSERT_EQ(listed_ids(root.string()), std::vector<std::string>{fffd(2) + "1"});
    EXPECT_EQ(read_stat_fields(ids[0], root.string()), std::nullopt);
    EXPECT_EQ(read_exe_file(ids[0], root.string()), std::nullopt);
}

using stat_fields_reader = temp_tree;

TEST_F(stat_fields_reader, takes_fields_14_15_and_22_of_linux_lines) {
    // Fields are converted to floats, so start times 16777217 and 123456789 round as in the
    // change_to_float tests. The double space after "2" adds an empty field at position 3, so
    // position k then holds k - 1 from there on.
    const struct { std::string content; stat_fields expected; } rows[] = {
        {linux_stat_line("bash", "150", "75", "98765") + "\n", {150, 75, 98765}},
        {linux_stat_line("bash", "150", "75", "98765") + "\r\nnext line\n", {150, 75, 98765}},
        {linux_stat_line("bash", "150", "75", "98765"), {150, 75, 98765}},
        {linux_stat_line("b\xE2\x82\xAC" "sh\xFF", "150", "75", "98765") + "\n", {150, 75, 98765}},
        {linux_stat_line("kworker/0:1-events", "0", "0", "16777217") + "\n", {0, 0, 16777216}},
        {linux_stat_line("x", "1", "2", "123456789") + "\n", {1, 2, 123456792}},
        {joined(numbered_fields(22)), {13, 14, 21}},                   // exactly 22 fields
        {joined(numbered_fields(22)) + "   \n", {13, 14, 21}},         // trailing empty fields dropped
        {"0 1 2  " + joined(numbered_fields(22)).substr(6), {12, 13, 20}},  // an empty field keeps its place
        {" " + joined(numbered_fields(22)), {12, 13, 20}},             // a leading space: empty position 0
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.content));
        write_stat("1", row.content);
        EXPECT_EQ(read_stat_fields("1", root.string()), row.expected);
    }
}

TEST_F(stat_fields_reader, fails_on_a_missing_or_malformed_field) {
    // 21 fields fill positions 0 to 20, leaving field 22 at position 21 absent. Trailing spaces
    // alone are dropped as no fields, but "  21" adds an empty field 22 before the 21, which then
    // fails to convert.
    const std::string line21 = joined(numbered_fields(21));
    const struct { std::string content; bool missing; std::string message; } rows[] = {
        {"", true, "field 14 (utime): missing"},                      // the empty line
        {"   \n", true, "field 14 (utime): missing"},                 // spaces only: no fields
        {"\n" + linux_stat_line("a", "1", "2", "3"), true, "field 14 (utime): missing"},
        {line21, true, "field 22 (starttime): missing"},
        {line21 + "   ", true, "field 22 (starttime): missing"},
        {line21 + "  21", false, R"(field 22 (starttime): not a number: "")"},
        {linux_stat_line("a", "150", "x", "3"), false, R"(field 15 (stime): not a number: "x")"},
        {linux_stat_line("a", "1\xFF", "2", "3"), false, "field 14 (utime): not a number: \"1" + fffd(1) + "\""},
        {"0 1 2 3 4 5 6 7 8 9 10 11 12 x", false, R"(field 14 (utime): not a number: "x")"},  // converted in order
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.content));
        write_stat("42", row.content);
        // Each message starts with the stat file's path and ": ".
        const std::string expected = (root / "42" / "stat").string() + ": " + row.message;
        const auto read = [&] { read_stat_fields("42", root.string()); };
        if (row.missing) {
            EXPECT_EQ(message_of<missing_value_error>(read), expected);
        } else {
            EXPECT_EQ(message_of<number_format_error>(read), expected);
        }
    }
}

TEST_F(stat_fields_reader, finds_the_fields_after_any_command_name) {
    // Each name sits between "(" and ") " in a full stat line. Names holding ") ", parentheses or
    // line breaks must still give the three times, so the end of the name is found beyond a naive
    // first ") " or first line.
    const struct { std::string name; std::string after; } rows[] = {
        {"a b", "\n"},
        {"a) b", "\n"},              // ") " inside the name
        {") ) )", "\n"},
        {"(x) (y)", "\n"},
        {"x\ny", "\n"},              // a line feed cuts the first line short
        {"x\r\ny", "\n"},
        {"\n", "\n"},
        {"a) \nb", "\n"},            // the first line's ") " does not reach the start time
        {"a)\n) b", "\n"},
        {"x\n", "\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.name + row.after));
        write_stat("1", linux_stat_line(row.name, "150", "75", "98765") + row.after);
        EXPECT_EQ(read_stat_fields("1", root.string()), (stat_fields{150, 75, 98765}));
    }
}

// Numbers `from`, `from` + 1, ... standing at positions 2 to `last`, joined by single spaces.
std::string fields_after_name(int from, int last) {
    std::vector<std::string> fields;
    // After "1 (a b) ", positions 2 to `last` hold from + position, so from 0 gives {13, 14, 21}
    // and from 100 gives {113, 114, 121}.
    for (int position = 2; position <= last; ++position) fields.push_back(std::to_string(from + position));
    return joined(fields);
}

TEST_F(stat_fields_reader, ends_the_name_on_the_first_line_only_when_the_start_time_follows_there) {
    // The first line's ") " ends the name only when at least position 21 follows it on that line.
    // Otherwise the last ") " of the whole text is taken, and if fewer than 22 positions follow
    // that, a missing_value_error is thrown.
    const struct { std::string content; std::optional<stat_fields> expected; } rows[] = {
        // Positions up to 21 after the first line's ") ": a later ") " does not count.
        {"1 (a b) " + fields_after_name(0, 21) + "\nz) " + fields_after_name(100, 21), stat_fields{13, 14, 21}},
        // One position short: the name ran on to the last ") " of the text.
        {"1 (a b) " + fields_after_name(0, 20) + "\nz) " + fields_after_name(100, 21), stat_fields{113, 114, 121}},
        // However few fields follow that one.
        {"1 (a b) " + fields_after_name(0, 20) + "\nz) " + fields_after_name(100, 20), std::nullopt},
        {"1 (x\ny) " + fields_after_name(0, 21) + "\nz) 1\n", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.content));
        write_stat("1", row.content);
        if (row.expected) {
            EXPECT_EQ(read_stat_fields("1", root.string()), row.expected);
        } else {
            EXPECT_THROW(read_stat_fields("1", root.string()), missing_value_error);
        }
    }
}

TEST_F(stat_fields_reader, keeps_the_plain_split_where_no_name_ends) {
    // Where no ")" followed by a space closes the name, or the line begins with a space or a line
    // break, the fields are numbered from the start of the line.
    auto fields = numbered_fields(23);
    // "(1" with no ")" opens a name that no ") " closes.
    fields[1] = "(1";
    const struct { std::string content; stat_fields expected; } rows[] = {
        {joined(fields) + "\n", {13, 14, 21}},
        {joined(fields) + ")\n", {13, 14, 21}},
        {"0) " + joined(fields).substr(2), {13, 14, 21}},  // a ") " before the name's "(" ends nothing
        {" (a b) 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21", {12, 13, 20}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.content));
        write_stat("1", row.content);
        EXPECT_EQ(read_stat_fields("1", root.string()), row.expected);
    }
}

TEST_F(stat_fields_reader, names_without_spaces_give_the_plain_split) {
    // Names of every byte but the space and the line feed, as Linux writes them in one line.
    std::mt19937_64 random(5);
    for (int i = 0; i < 300; ++i) {
        std::string name;
        for (auto length = random() % 16; length > 0; --length) {
            char c;
            // Space, line feed and NUL are drawn again. One character in three is instead "(", ")"
            // or "\r", so names often hold parentheses that must not disturb the split.
            do c = static_cast<char>(random() % 256); while (c == ' ' || c == '\n' || c == '\0');
            name += random() % 3 ? c : "()\r"[random() % 3];
        }
        const std::string line = linux_stat_line(name, "11", "22", "33");
        write_stat("1", line + "\n");
        // A name without spaces is a single field, so the plain split and the name-aware one
        // agree.
        ASSERT_EQ(read_stat_fields("1", root.string()), (stat_fields{11, 22, 33})) << testing::PrintToString(line);
    }
}

// ---- read_exe_file ----

using exe_reader = temp_tree;

TEST_F(exe_reader, gives_the_target_of_the_link) {
    // The text of the link is returned as stored: a " (deleted)" suffix and relative parts stay,
    // and nothing is resolved.
    link("1/exe", "/usr/bin/some tool (deleted)");
    EXPECT_EQ(read_exe_file("1", root.string()), "/usr/bin/some tool (deleted)");
    link("2/exe", "relative/../x");
    EXPECT_EQ(read_exe_file("2", root.string()), "relative/../x");  // taken as it stands, not resolved
}

TEST_F(exe_reader, turns_each_high_byte_into_a_replacement_character) {
    link("1/exe", "/opt/caf\xC3\xA9/run");
    link("2/exe", "/opt/caf\xE2\x82/run");
    // Two different byte runs of the same length give the same result, so the original bytes
    // cannot be recovered from it.
    EXPECT_EQ(read_exe_file("1", root.string()), "/opt/caf" + fffd(2) + "/run");
    EXPECT_EQ(read_exe_file("1", root.string()), read_exe_file("2", root.string()));
}

TEST_F(exe_reader, takes_the_longest_target_whole) {
    // Linux keeps link targets below 4096 bytes, so the cut at 4096 cannot be made here.
    std::string target(4095, 'a');
    for (std::size_t i = 100; i < target.size(); i += 100) target[i] = '/';
    link("1/exe", target);
    // 4095 bytes, read back in full without a cut.
    EXPECT_EQ(read_exe_file("1", root.string()), target);
}

TEST_F(exe_reader, gives_no_value_for_no_id_and_a_missing_link) {
    std::filesystem::create_directories(root / "1");
    // No id, a process directory without `exe` and a missing directory each give no value rather
    // than an error.
    EXPECT_EQ(read_exe_file(std::nullopt, root.string()), std::nullopt);
    EXPECT_EQ(read_exe_file("1", root.string()), std::nullopt);
    EXPECT_EQ(read_exe_file("2", root.string()), std::nullopt);
}

TEST_F(exe_reader, passes_other_failures_on) {
    write("1/exe", "not a link");
    write("2", "not a directory");
    // A plain file at `exe` fails with EINVAL and a path through a plain file with ENOTDIR; both
    // pass on as io_error holding the path and the system's error text.
    EXPECT_EQ(message_of<io_error>([&] { read_exe_file("1", root.string()); }),
              "cannot read link " + (root / "1" / "exe").string() + ": Invalid argument");
    EXPECT_EQ(message_of<io_error>([&] { read_exe_file("2", root.string()); }),
              "cannot read link " + (root / "2" / "exe").string() + ": Not a directory");
}

TEST_F(exe_reader, gives_no_value_where_access_is_refused) {
    // Root reads everything: a child process drops to an unprivileged user to meet the refusal.
    link("1/exe", "/usr/bin/tool");
    write_stat("1", linux_stat_line("tool", "1", "2", "3"));
    // Other users must be able to pass through root to reach `1`.
    std::filesystem::permissions(root, std::filesystem::perms::all, std::filesystem::perm_options::add);
    // For root, owner_all leaves no rights to others, so the child refuses once it changes user;
    // for anyone else, no rights at all refuses even the owner.
    const auto locked = geteuid() == 0 ? std::filesystem::perms::owner_all : std::filesystem::perms::none;
    std::filesystem::permissions(root / "1", locked, std::filesystem::perm_options::replace);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Status 2 marks a failed setuid, apart from status 1, a failed check.
        if (getuid() == 0 && setuid(65534) != 0) _exit(2);
        // Confirms the refusal is EACCES, so the readers are checked against a denied path rather
        // than an absent one.
        const bool refused = access((root / "1" / "exe").c_str(), F_OK) != 0 && errno == EACCES;
        const bool absent = read_exe_file("1", root.string()) == std::nullopt &&
                            read_proc_pid_stat("1", root.string()) == std::nullopt &&
                            read_stat_fields("1", root.string()) == std::nullopt;
        // _exit ends the child at once, so it never runs the rest of the test or the fixture's
        // TearDown, which would remove the shared directory while the parent still needs it.
        _exit(refused && absent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- get_processes_list ----

using process_listing = temp_tree;

TEST_F(process_listing, gives_the_names_holding_a_digit_in_directory_order) {
    // Only names with a digit pass, whatever the entry is: a plain file `77` and a dangling link
    // `88` pass. `self`, `stat` and a name of high bytes alone have none. Each high byte is
    // replaced before the check.
    for (const char* dir : {"1234", "10", "9", "x86", "ab5cd", "self", "stat", "\xC3\xA9" "1", "\xC3\xA9"}) {
        std::filesystem::create_directories(root / dir);
    }
    write("77", "a plain file");
    link("88", "/nowhere");
    const std::set<std::string> passing = {"1234", "10", "9", "x86", "ab5cd", fffd(2) + "1", "77", "88"};
    std::vector<std::string> expected;
    // Directory order depends on the file system, so the expected order comes from listing the
    // same directory.
    for (const auto& entry : std::filesystem::directory_iterator(root)) {  // the directory's own order
        std::string name = entry.path().filename().string();
        if (name == "\xC3\xA9" "1") name = fffd(2) + "1";
        if (passing.count(name)) expected.push_back(name);
    }
    // All eight passing names must be seen, which checks that the replaced name matched as well.
    ASSERT_EQ(expected.size(), passing.size());
    EXPECT_EQ(listed_ids(root.string()), expected);
}

TEST_F(process_listing, is_empty_without_names_or_a_directory) {
    for (const char* dir : {"self", "stat", "\xC3\xA9\xFF"}) std::filesystem::create_directories(root / dir);
    write("file", "");
    EXPECT_EQ(listed_ids(root.string()), std::vector<std::string>{});
    // A missing path or a plain file gives an empty listing rather than an error.
    EXPECT_EQ(listed_ids((root / "missing").string()), std::vector<std::string>{});
    EXPECT_EQ(listed_ids((root / "file").string()), std::vector<std::string>{});
}

// ---- the host's own process table ----

TEST(host_process_table, reads_this_process) {
    // With default arguments the readers use the host's table; their results are checked against
    // this process's own entries.
    const std::string self = std::to_string(getpid());
    const auto ids = get_processes_list();
    EXPECT_NE(std::find(ids.begin(), ids.end(), self), ids.end());
    const auto fields = read_stat_fields(self);
    ASSERT_TRUE(fields.has_value());
    EXPECT_GT(fields->start_time, 0.0f);
    char target[4097];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", target, sizeof target);
    ASSERT_GT(length, 0);
    EXPECT_EQ(read_exe_file(self), std::string(target, static_cast<std::size_t>(length)));
}

}  // namespace
