/*
 * Tests for the CPU-usage reporting code, covering each stage a process goes through. Stat fields
 * become a percentage. The percentage is rounded to two decimals and checked against a threshold.
 * Each result is merged under its executable path into a process_map_builder, whose built map
 * becomes a chart block of text, and that text is sent through a buffered fd_writer. Number
 * formatting, key escaping and the path hash are checked row by row and against independent
 * integer or strtof computations. The process-table tests build stat and exe files under the
 * temp_dir_test root and read them back through the real listing.
 */
#include "monitoring/quillmark.hpp"

#include <gtest/gtest.h>

#include "temp_dir_test.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velquor::monitoring::quillmark {
namespace {

namespace fs = std::filesystem;

// The shortest round-trip text of a double, to compare computed percentages digit for digit.
std::string shortest(double value) {
    // to_chars without a format writes the shortest text that reads back to the same double, at
    // most 24 characters, so 64 bytes always suffice; its ptr marks where the text ends.
    char buffer[64];
    return {buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr};
}

// The significant digits of a value text: "0.00125" gives "125", "1.0E7" gives "1".
std::string significant_digits(std::string_view text) {
    std::string digits;
    // Only the text before any exponent counts, so the "7" of "1.0E7" is never taken as a digit.
    for (const char c : text.substr(0, text.find('E')))
        if (c >= '0' && c <= '9') digits += c;
    // Leading zeros go: "0.00125" first yields "000125", then "125". An all-zero text has no
    // non-zero digit, the min turns npos into the size, and the whole string is erased.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

// The paths /usr/bin/p0 and up, whose hash bits are pinned below and whose order the map tests
// rely on.
std::string usr_bin(int i) { return "/usr/bin/p" + std::to_string(i); }

// Keeps only the paths in map order, so the order can be compared without the percentages. Calls
// value(), so the map must hold a value.
std::vector<executable_path> paths_of(const process_map_entries& map) {
    std::vector<executable_path> paths;
    for (const auto& entry : map.value()) paths.push_back(entry.path);
    return paths;
}

// ---------------------------------------------------------------- CPU percentage

TEST(cpu_percentage, follows_the_fixed_uptime_and_tick_rate) {
    // Comparing shortest texts instead of doubles checks every bit, including the sign of zero
    // that tells the "-0" row from the "0" row.
    const struct { utils::stat_fields fields; std::string_view expected; } rows[] = {
        {{1211111168.0f, 23456788.0f, 4321000.0f}, "85.27778588641569"},
        {{1234236580.0f, 0.0f, 0.0f}, "85.00118792908677"},
        {{1000.0f, 500.0f, 1500000000.0f}, "-0.003126478563820807"},  // started after the fixed boot time
        {{1000000.0f, 0.0f, 1452022700.0f}, "2272727.275421181"},     // elapsed is 0.44 s
        {{0.0f, 0.0f, 1500000000.0f}, "-0"},
        {{0.0f, 0.0f, 0.0f}, "0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        // SCOPED_TRACE labels any failure with the row's expected text, since the rows carry no
        // other name.
        EXPECT_EQ(shortest(cpu_percentage(row.fields)), row.expected);
    }
}

// ---------------------------------------------------------------- two-decimal text

TEST(two_decimal_text, rounds_half_up_on_the_shortest_digits) {
    // Rounding works on the shortest decimal text, not on the binary value. 2.675 reads as
    // "2.675", and the dropped 5 carries to 2.68. 99.995 carries into the whole part as "100.00".
    // A negative value that rounds to zero keeps its sign, as in "-0.00".
    const struct { double value; std::string_view expected; } rows[] = {
        {85.27778588641569, "85.28"},
        {85.00118792908677, "85.00"},
        {0.125, "0.13"},   // a tie goes up, not to even
        {2.675, "2.68"},   // the double lies below 2.675; its shortest text does not
        {1.005, "1.01"},
        {99.995, "100.00"},
        {0.995, "1.00"},
        {0.004, "0.00"},
        {0.005, "0.01"},
        {0.0049999, "0.00"},  // only the third decimal counts
        {2272727.275421181, "2272727.28"},
        {-0.003126478563820807, "-0.00"},
        {-0.0, "-0.00"},
        {0.0, "0.00"},
        {-12.345, "-12.35"},
        {5e-324, "0.00"},
        {1e20, "100000000000000000000.00"},
        {123456789012345680.0, "123456789012345680.00"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(two_decimal_text(row.value), row.expected);
    }
    // The largest double has 309 digits before the point, 17 significant ones and then 292 zeros,
    // so fixed notation holds even at the top of the range.
    EXPECT_EQ(two_decimal_text(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0') + ".00");
}

// Half-up rounding of the shortest fixed-notation text, done in integer arithmetic.
std::string rounded_by_integers(double magnitude) {
    // The longest fixed shortest text of a double is the smallest subnormal: "0." followed by 323
    // zeros and a 5, 326 characters in all, which fits in 400.
    char buffer[400];
    const std::string text(buffer, std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::fixed).ptr);
    // With no decimal point in the text, point becomes its size, and the fraction is empty.
    const std::size_t point = std::min(text.find('.'), text.size());
    std::string thousandths = point < text.size() ? text.substr(point + 1) : "";
    // Padding to three places and then cutting to three keeps exactly the thousandths. "2.675"
    // gives 675, and "0.0049999" gives "004".
    thousandths.resize(3, '0');
    thousandths.resize(3);
    // Worked example: "2.675" gives 2 × 1000 + 675 = 2675, then 267 plus 1 for the 5, so 268
    // hundredths, which is "2.68". The callers' values stay below 10^14, so multiplying by 1000
    // fits in 64 bits.
    const std::uint64_t scaled = std::stoull(text.substr(0, point)) * 1000 + std::stoull(thousandths);
    const std::uint64_t hundredths = scaled / 10 + (scaled % 10 >= 5 ? 1 : 0);
    char cents[3];
    // The %02u pads single digits, so 5 hundredths prints as "05". The three-byte buffer holds the
    // two digits and the terminator.
    std::snprintf(cents, sizeof cents, "%02u", static_cast<unsigned>(hundredths % 100));
    return std::to_string(hundredths / 100) + "." + cents;
}

TEST(two_decimal_text, agrees_with_integer_rounding_of_the_shortest_text) {
    // A fixed seed makes every run draw the same values, so a failure can be reproduced.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 200000; ++i) {
        double value;
        if (i % 2 == 0) {
            // The shortest text of k/1000 is that three-decimal number itself, so values ending in
            // 5 are exact ties in the text. Magnitudes stay below 10^10.
            value = static_cast<double>(random() % 10000000000000ull) / 1000.0;  // three decimals, many ending in 5
        } else {
            const double mantissa = std::uniform_real_distribution<double>(1.0, 10.0)(random);
            // A mantissa from 1 to 10 times a power from 10^-5 to 10^13 spreads the checks over
            // eighteen decades.
            value = mantissa * std::pow(10.0, static_cast<int>(random() % 19) - 5);
        }
        // Every third value is negated. Since the two kinds alternate, both kinds get negative
        // cases.
        if (i % 3 == 0) value = -value;
        SCOPED_TRACE(shortest(value));
        // The sign comes from signbit, so a negative value that rounds to zero must still print
        // its minus sign.
        const std::string sign = std::signbit(value) ? "-" : "";
        ASSERT_EQ(two_decimal_text(value), sign + rounded_by_integers(std::fabs(value)));
    }
}

// ---------------------------------------------------------------- value text

TEST(value_text, writes_the_examples) {
    // Across these rows the plain form is used from 10^-3 up to below 10^7, and E notation is used
    // outside that range. Both forms always show at least one digit after the point.
    const struct { float value; std::string_view expected; } rows[] = {
        {97.5f, "97.5"},
        {100.0f, "100.0"},
        {-12.5f, "-12.5"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {0.1f, "0.1"},
        {85.01f, "85.01"},
        {85.28f, "85.28"},
        {0.001f, "0.001"},
        {0.00125f, "0.00125"},
        {0.0001f, "1.0E-4"},
        {9999999.0f, "9999999.0"},
        {10000000.0f, "1.0E7"},
        {12345678.0f, "1.2345678E7"},
        {131072.01f, "131072.02"},
        {262144.13f, "262144.12"},
        {2097152.37f, "2097152.2"},  // 2097152.25: .2 and .3 are equally near, .2 is even
        {4000000.10f, "4000000.0"},
        {2272727.25f, "2272727.2"},
        {33554448.0f, "3.3554448E7"},  // all digits, though 3.355445E7 would do
        {536870976.0f, "5.3687098E8"},  // the dropped 6 rounds up
        {30000001024.0f, "3.0000001E10"},
        {9223371487098961920.0f, "9.2233715E18"},  // the largest float below 2^63
        {std::numeric_limits<float>::infinity(), "Infinity"},
        {-std::numeric_limits<float>::infinity(), "-Infinity"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(value_text(row.value), row.expected);
    }
}

// Steps of 53 cents run from 0.01 to 131071.99. Below 2^17, neighbouring floats are at most 2^-7
// apart, finer than a cent, so each two-decimal text must come back as its float's own digits.
TEST(value_text, gives_two_decimal_texts_below_131072_their_own_digits) {
    for (std::uint32_t cents = 1; cents < 13107200; cents += 53) {
        char text[16];
        std::snprintf(text, sizeof text, "%u.%02u", cents / 100, cents % 100);
        std::string expected = text;
        while (expected.back() == '0' && expected[expected.size() - 2] != '.') expected.pop_back();
        SCOPED_TRACE(text);
        // strtof gives the float nearest the text, which is the float value_text is asked to
        // write.
        const float value = std::strtof(text, nullptr);
        ASSERT_EQ(value_text(value), expected);
        // Negating only flips the sign bit, so the digits must match with a leading minus.
        ASSERT_EQ(value_text(-value), "-" + expected);
    }
}

TEST(value_text, reads_back_and_has_no_shorter_form_below_2_to_the_25) {
    std::mt19937 random(7);
    // Positive float bit patterns grow with their values, so patterns from 1 up to that of 2^25
    // cover every positive float below it. Subnormals are included, and each exponent gets the
    // same share.
    const std::uint32_t limit = std::bit_cast<std::uint32_t>(33554432.0f);
    for (int i = 0; i < 150000; ++i) {
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(1 + random() % (limit - 1)));
        const std::string text = value_text(value);
        SCOPED_TRACE(text);
        ASSERT_EQ(std::strtof(text.c_str(), nullptr), value);
        // A one-digit text has no shorter form to rule out.
        const std::size_t n = significant_digits(text).size();
        if (n < 2) continue;
        // The nearest decimals of n - 1 digits on both sides of the value are among these three.
        char nearest[64];
        // The double holds the float exactly. Precision n - 2 prints the decimal of n - 1
        // significant digits nearest to it.
        std::snprintf(nearest, sizeof nearest, "%.*e", static_cast<int>(n) - 2, static_cast<double>(value));
        const char* e = std::strchr(nearest, 'e');
        std::string digits;
        for (const char* c = nearest; c != e; ++c)
            if (*c != '.') digits += *c;
        const long long whole = std::stoll(digits);
        // Worked example: for "0.00125" n is 3, %.1e prints "1.3e-03", whole is 13, and the power
        // is -3 - 3 + 2 = -4. The candidates are therefore 12e-4, 13e-4 and 14e-4.
        const std::string power = "e" + std::to_string(std::atoi(e + 1) - static_cast<int>(n) + 2);
        for (const long long candidate : {whole - 1, whole, whole + 1}) {
            const std::string shorter = std::to_string(candidate) + power;
            // No candidate may read back to the value. If one did, value_text would have used more
            // digits than needed.
            ASSERT_NE(std::strtof(shorter.c_str(), nullptr), value) << shorter;
        }
    }
}

TEST(value_text, reads_back_over_the_whole_range) {
    std::mt19937 random(11);
    const std::uint32_t infinity = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::infinity());
    for (int i = 0; i < 150000; ++i) {
        // Patterns below that of infinity are every finite float, zero included, and NaN patterns
        // are left out. Odd rounds set the sign bit, so negatives are covered as well.
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random() % infinity | (i % 2 ? 0x80000000u : 0)));
        const std::string text = value_text(value);
        SCOPED_TRACE(text);
        // Comparing bit patterns rather than floats makes -0.0 fail unless it reads back as -0.0.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr)), std::bit_cast<std::uint32_t>(value));
    }
}

TEST(value_text, settles_exact_ties_on_the_even_digit) {
    // From 2^21 to 2^22 floats are a quarter apart: n.25 lies halfway between n.2 and n.3.
    for (std::uint32_t whole = 2097152; whole < 4194304; whole += 997) {
        SCOPED_TRACE(whole);
        // Adding 0.25f is exact in this range, so the value lies exactly on the tie.
        EXPECT_EQ(value_text(static_cast<float>(whole) + 0.25f), std::to_string(whole) + ".2");
        // n.75 lies halfway between n.7 and n.8, and the even 8 must win.
        EXPECT_EQ(value_text(static_cast<float>(whole) + 0.75f), std::to_string(whole) + ".8");
    }
}

// ---------------------------------------------------------------- key text

TEST(key_text, replaces_what_could_break_a_field_or_leave_ascii) {
    // The rows show that a single quote, a CR and an LF each become '?'. Each non-ASCII code
    // point, of whatever byte length, becomes one '?'. Spaces and '%' pass through. An absent path
    // and the literal path "null" give the same text.
    const struct { executable_path path; std::string_view expected; } rows[] = {
        {std::nullopt, "null"},
        {"/usr/bin/a", "/usr/bin/a"},
        {"", ""},
        {"/opt/it's", "/opt/it?s"},
        {"/a\nb\rc\r\n", "/a?b?c??"},
        {"/tmp/x (deleted)", "/tmp/x (deleted)"},
        {"/bin/100%s%d", "/bin/100%s%d"},
        {"/caf\xEF\xBF\xBD\xEF\xBF\xBD", "/caf??"},  // one replacement character per byte of the target
        {"/caf\xC3\xA9/\xF0\x9F\x98\x80", "/caf?/?"},
        {"null", "null"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(key_text(row.path), row.expected);
    }
}

// ---------------------------------------------------------------- hashes

TEST(path_hash, low_bits_of_the_example_paths) {
    // These five low bits set the order of the nine example paths once the map switches to hash
    // order. Sorted, they give p9 (3), p4 (11), p2 (12), p1 (13), p8 (14), p3 (15), p6 (19), p7
    // (28) and p5 (31).
    const std::uint32_t low_bits[] = {13, 12, 15, 11, 31, 19, 28, 14, 3};
    for (int i = 1; i <= 9; ++i) {
        SCOPED_TRACE(usr_bin(i));
        EXPECT_EQ(path_hash(usr_bin(i)) & 0x1F, low_bits[i - 1]);
    }
}

// The hash runs h = 31 × h + unit over UTF-16 code units, so é is one unit, 0xE9, and a four-byte
// character counts as its two surrogates.
TEST(path_hash, counts_utf16_code_units) {
    EXPECT_EQ(polynomial_hash(""), 0u);
    EXPECT_EQ(path_hash(""), 0u);
    EXPECT_EQ(polynomial_hash("ab"), 31u * 'a' + 'b');
    EXPECT_EQ(polynomial_hash("a\xEF\xBF\xBD"), 31u * 'a' + 0xFFFD);
    EXPECT_EQ(polynomial_hash("\xC3\xA9"), 0xE9u);
    EXPECT_EQ(polynomial_hash("\xF0\x9F\x98\x80"), 31u * 0xD83D + 0xDE00);  // a surrogate pair
    // 31 × 'A' + 'a' = 2015 + 97 = 2112, and 31 × 'B' + 'B' = 2046 + 66 = 2112. This ready-made
    // collision serves the equal-hash ordering test.
    EXPECT_EQ(polynomial_hash("Aa"), polynomial_hash("BB"));
    EXPECT_EQ(path_hash("Aa"), path_hash("BB"));
}

// ---------------------------------------------------------------- process map

process_map_entries built(const std::vector<process_entry>& merged) {
    process_map_builder map;
    for (const auto& entry : merged) map.merge(entry.path, entry.percentage);
    // build is called on an rvalue, so the builder is spent. entries_of turns the built map, or
    // its absence, into the entry list the tests compare.
    return entries_of(std::move(map).build());
}

TEST(process_map_builder, is_no_value_when_nothing_merged) {
    // A builder with no merges builds no value at all, rather than an empty map.
    EXPECT_EQ(entries_of(process_map_builder().build()), std::nullopt);
    EXPECT_EQ(process_map_builder().build(), std::nullopt);
}

TEST(process_map_builder, keeps_first_met_order_up_to_eight_keys) {
    // A repeated key takes the newer percentage but keeps the place where it was first met. The
    // absent path is a key of its own, and "/A" is distinct from "/a".
    const process_map_entries map = built({{"/b", 60.0f}, {std::nullopt, 1.0f}, {"/a", 70.0f}, {"/b", 50.0f},
                                           {std::nullopt, 2.0f}, {"/A", 3.0f}});
    EXPECT_EQ(map, (std::vector<process_entry>{{"/b", 50.0f}, {std::nullopt, 2.0f}, {"/a", 70.0f}, {"/A", 3.0f}}));
}

TEST(process_map_builder, eight_keys_and_a_repeat_stay_first_met) {
    std::vector<process_entry> merged;
    for (int i = 1; i <= 8; ++i) merged.push_back({usr_bin(i), static_cast<float>(i)});
    merged.push_back({usr_bin(5), 50.0f});
    // Dropping the repeat and updating the fifth entry in place gives exactly eight entries in
    // first-met order, since the repeat of p5 added no key.
    std::vector<process_entry> expected(merged.begin(), merged.end() - 1);
    expected[4].percentage = 50.0f;
    EXPECT_EQ(built(merged), expected);
}

TEST(process_map_builder, goes_over_to_hash_order_at_the_ninth_key) {
    std::vector<process_entry> nine;
    for (int i = 1; i <= 9; ++i) nine.push_back({usr_bin(i), static_cast<float>(i)});
    const std::vector<executable_path> hash_order = {usr_bin(9), usr_bin(4), usr_bin(2), usr_bin(1), usr_bin(8),
                                                     usr_bin(3), usr_bin(6), usr_bin(7), usr_bin(5)};
    // With nine keys the order follows the low-bit table of the path_hash test: 3, 11, 12, 13, 14,
    // 15, 19, 28, 31.
    EXPECT_EQ(paths_of(built(nine)), hash_order);

    std::vector<process_entry> with_absent(nine.begin(), nine.end() - 1);
    with_absent.push_back({std::nullopt, 1.0f});
    std::vector<executable_path> absent_first = {std::nullopt};
    for (const auto& path : hash_order)
        if (path != usr_bin(9)) absent_first.push_back(path);
    // The absent path is placed ahead of every hashed path once the map is in hash order.
    EXPECT_EQ(paths_of(built(with_absent)), absent_first);

    nine.push_back({usr_bin(3), 33.0f});  // a later value in hash order moves nothing
    const process_map_entries map = built(nine);
    EXPECT_EQ(paths_of(map), hash_order);
    // Index 5 in hash order is p3, after p9, p4, p2, p1 and p8. Its percentage is the later 33, in
    // the same slot.
    EXPECT_EQ(map->at(5), (process_entry{usr_bin(3), 33.0f}));
}

TEST(process_map_builder, equal_hashes_stay_in_first_met_order) {
    std::vector<process_entry> merged;
    for (int i = 1; i <= 8; ++i) merged.push_back({usr_bin(i), 1.0f});
    // The shared "/x/" prefix plus "BB" or "Aa" gives equal polynomial hashes, since the two
    // endings contribute 2112 each.
    merged.push_back({"/x/BB", 1.0f});
    merged.push_back({"/x/Aa", 1.0f});
    const std::vector<executable_path> paths = paths_of(built(merged));
    const auto bb = std::find(paths.begin(), paths.end(), executable_path("/x/BB"));
    ASSERT_NE(bb, paths.end());
    ASSERT_NE(bb + 1, paths.end());
    // Equal hashes keep first-met order, so "/x/Aa" must directly follow "/x/BB".
    EXPECT_EQ(*(bb + 1), executable_path("/x/Aa"));
}

TEST(process_map_builder, keeps_the_empty_path_apart_from_the_absent_one) {
    // The second "" replaces the first value and keeps first place, while the absent path stays a
    // separate entry.
    EXPECT_EQ(built({{"", 1.0f}, {std::nullopt, 2.0f}, {"", 3.0f}}),
              (std::vector<process_entry>{{"", 3.0f}, {std::nullopt, 2.0f}}));

    std::vector<process_entry> merged;
    for (int i = 1; i <= 8; ++i) merged.push_back({usr_bin(i), 1.0f});
    merged.push_back({"", 4.0f});
    merged.push_back({std::nullopt, 5.0f});
    const process_map_entries map = built(merged);
    ASSERT_EQ(map->size(), 10u);
    EXPECT_EQ(map->at(0), (process_entry{std::nullopt, 5.0f}));  // the absent path first
    EXPECT_EQ(map->at(1), (process_entry{"", 4.0f}));             // then hash 0
}

// Twelve paths plus the absent path plus the odd path make fourteen keys. The late repeat of p3
// adds none, and its -0.0 replaces 3.25.
TEST(path_map, renders_the_bytes_of_its_entries) {
    process_map_builder builder;
    for (int i = 0; i < 12; ++i) builder.merge(usr_bin(i), static_cast<float>(i) + 0.25f);
    builder.merge(std::nullopt, 90.0f);
    builder.merge("/opt/caf\xEF\xBF\xBD/it's", 1e7f);
    builder.merge(usr_bin(3), -0.0f);
    const std::optional<path_map> map = std::move(builder).build();
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->size(), 14u);
    const std::string block = render_block(map);
    // Rendering from the built map and from its entry list must give identical bytes.
    EXPECT_EQ(block, render_block(entries_of(map)));
    EXPECT_NE(block.find("DIMENSION 'null_excessive_cpu_utilization'"), std::string::npos);
    EXPECT_NE(block.find("SET '/opt/caf?/it?s_excessive_cpu_utilization' = 1.0E7\n"), std::string::npos);
    EXPECT_NE(block.find("SET '/usr/bin/p3_excessive_cpu_utilization' = -0.0\n"), std::string::npos);
}

// True when hash a stands before hash b: five bits at a time from the low end, then the top two.
bool comes_before(std::uint32_t a, std::uint32_t b) {
    // Shifts run 0, 5, up to 30, which makes seven groups. At shift 30 only bits 30 and 31 remain,
    // hence the two-bit mask. Equal hashes come out false, so ties are allowed in either order.
    for (int shift = 0; shift < 32; shift += 5) {
        const std::uint32_t mask = shift == 30 ? 0x3 : 0x1F;
        if (((a >> shift) & mask) != ((b >> shift) & mask)) return ((a >> shift) & mask) < ((b >> shift) & mask);
    }
    return false;
}

TEST(process_map_builder, orders_a_large_map_by_hash_groups) {
    constexpr int count = 100000;
    process_map_builder builder;  // no size given: the index grows as it fills
    for (int i = 0; i < count; ++i) builder.merge("/opt/fleet/bin/worker-" + std::to_string(i), static_cast<float>(i));
    // Merging worker-17 again must change only its value and leave the count at 100000.
    builder.merge("/opt/fleet/bin/worker-17", -1.0f);
    const process_map_entries map = entries_of(std::move(builder).build());
    ASSERT_EQ(map->size(), static_cast<std::size_t>(count));
    std::vector<bool> seen(count);
    for (std::size_t i = 0; i < map->size(); ++i) {
        const auto& entry = (*map)[i];
        const int number = std::stoi(entry.path->substr(entry.path->rfind('-') + 1));
        // The seen flags catch any path that appears twice, and together with the count they show
        // that every path appears once.
        ASSERT_FALSE(seen[static_cast<std::size_t>(number)]);
        seen[static_cast<std::size_t>(number)] = true;
        ASSERT_EQ(entry.percentage, number == 17 ? -1.0f : static_cast<float>(number));
        if (i > 0) {
            // No entry may come before its predecessor in group order, which checks the whole
            // map's order pairwise.
            ASSERT_FALSE(comes_before(path_hash(*entry.path), path_hash(*(*map)[i - 1].path)));
        }
    }
    const std::string block = render_block(map);
    // Each entry gives one DIMENSION and one SET line. The other four newlines end the CHART,
    // BEGIN and END lines and the closing blank line.
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 2 * count + 4);
}

// ---------------------------------------------------------------- chart block

constexpr std::string_view chart_line =
    "CHART velquor-excessive-cpu.utilization '' 'Excessive CPU utilization' 'Metrics' "
    "'Excessive CPU utilization' 'velquor-excessive-cpu.utlization' line 60004 60 '' '' 'cpu'\n";

TEST(render_block, without_entries_is_219_bytes) {
    // An empty block has a blank line where the DIMENSION lines and the SET lines would go. That
    // makes 170 + 1 + 42 + 1 + 4 + 1 = 219 bytes.
    const std::string expected = std::string(chart_line) + "\nBEGIN velquor-excessive-cpu.utilization 0\n\nEND\n\n";
    ASSERT_EQ(chart_line.size(), 170u);
    EXPECT_EQ(expected.size(), 219u);
    // Each of the three empty input forms must render the same block.
    EXPECT_EQ(render_block(process_map_entries{}), expected);
    EXPECT_EQ(render_block(std::vector<process_entry>{}), expected);
    EXPECT_EQ(render_block(std::optional<path_map>{}), expected);
}

TEST(render_block, writes_dimensions_and_sets_in_map_order) {
    // All DIMENSION lines come before BEGIN and all SET lines after it, both in map order. Each
    // key is written twice in its DIMENSION line, and values use value_text.
    const struct { process_map_entries map; std::string_view lines; } rows[] = {
        {std::vector<process_entry>{{"/usr/bin/a", 97.5f}, {"/opt/b", 100.0f}},
         "DIMENSION '/usr/bin/a_excessive_cpu_utilization' '/usr/bin/a_excessive_cpu_utilization' absolute 1 1\n"
         "DIMENSION '/opt/b_excessive_cpu_utilization' '/opt/b_excessive_cpu_utilization' absolute 1 1\n"
         "BEGIN velquor-excessive-cpu.utilization 0\n"
         "SET '/usr/bin/a_excessive_cpu_utilization' = 97.5\n"
         "SET '/opt/b_excessive_cpu_utilization' = 100.0\n"},
        {std::vector<process_entry>{{std::nullopt, 85.01f}},
         "DIMENSION 'null_excessive_cpu_utilization' 'null_excessive_cpu_utilization' absolute 1 1\n"
         "BEGIN velquor-excessive-cpu.utilization 0\n"
         "SET 'null_excessive_cpu_utilization' = 85.01\n"},
        {std::vector<process_entry>{{"/o'k\n%s", -0.0f}},
         "DIMENSION '/o?k?%s_excessive_cpu_utilization' '/o?k?%s_excessive_cpu_utilization' absolute 1 1\n"
         "BEGIN velquor-excessive-cpu.utilization 0\n"
         "SET '/o?k?%s_excessive_cpu_utilization' = -0.0\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lines);
        EXPECT_EQ(render_block(row.map), std::string(chart_line) + std::string(row.lines) + "END\n\n");
    }
}

// ---------------------------------------------------------------- writing

// A socket pair that keeps each write apart as one message.
struct message_pair {
    // SOCK_SEQPACKET keeps message boundaries, so each write call arrives as one message and the
    // tests can count writes.
    message_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds.data()), 0); }
    ~message_pair() {
        for (const int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    // The messages written so far; the writing end is closed first.
    std::vector<std::string> messages() {
        // Closing the writing end lets read return 0 once the queue is drained, instead of
        // blocking. The 64 KiB buffer is larger than any message these tests send.
        close(fds[0]);
        fds[0] = -1;
        std::vector<std::string> result;
        std::string buffer(1 << 16, '\0');
        for (ssize_t n; (n = read(fds[1], buffer.data(), buffer.size())) > 0;) result.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        return result;
    }
    std::array<int, 2> fds{-1, -1};
};

TEST(fd_writer, writes_each_full_buffer_and_the_rest_at_flush) {
    // Text is appended 1000 bytes at a time. A write happens each time 8192 bytes fill the buffer,
    // and flush sends the remainder: 20000 = 8192 + 8192 + 3616. The second flush must add no
    // message.
    const struct { std::size_t total; std::vector<std::size_t> writes; } rows[] = {
        {1, {1}},
        {8192, {8192}},
        {8193, {8192, 1}},
        {16384, {8192, 8192}},
        {20000, {8192, 8192, 3616}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.total);
        message_pair pair;
        std::string text;
        for (std::size_t i = 0; i < row.total; ++i) text += static_cast<char>('a' + i % 26);
        {
            // The writer lives in its own scope, so it is gone before the messages are read.
            fd_writer out(pair.fds[0]);
            for (std::size_t at = 0; at < text.size(); at += 1000) out.append(std::string_view(text).substr(at, 1000));
            out.flush();
            out.flush();
        }
        const std::vector<std::string> messages = pair.messages();
        std::vector<std::size_t> sizes;
        std::string joined;
        for (const auto& message : messages) {
            sizes.push_back(message.size());
            joined += message;
        }
        EXPECT_EQ(sizes, row.writes);
        EXPECT_EQ(joined, text);
    }
}

TEST(write_block, sends_the_rendered_bytes_in_buffer_sized_writes) {
    process_map_builder builder;
    for (int i = 0; i < 150; ++i) builder.merge("/srv/app/bin/service-" + std::to_string(i), 90.5f);
    const std::optional<path_map> map = std::move(builder).build();
    const std::string expected = render_block(map);
    // A block longer than two buffers forces at least three writes, so the full-buffer rule is
    // checked more than once.
    ASSERT_GT(expected.size(), 2 * fd_writer::buffer_bytes);
    message_pair pair;
    write_block(pair.fds[0], map);
    std::string joined;
    const std::vector<std::string> messages = pair.messages();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i + 1 < messages.size()) {
            EXPECT_EQ(messages[i].size(), fd_writer::buffer_bytes);
        }
        joined += messages[i];
    }
    // The number of messages is the block size divided by buffer_bytes, rounded up. Every message
    // but the last is full.
    EXPECT_EQ(messages.size(), (expected.size() + fd_writer::buffer_bytes - 1) / fd_writer::buffer_bytes);
    EXPECT_EQ(joined, expected);
}

void ignore_signal(int) {}

TEST(write_all, continues_partial_and_interrupted_writes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A 4096-byte pipe fills long before the 20000 bytes are written, so write_all must block and
    // go on with partial writes.
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // without SA_RESTART, so a blocked write returns early
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::string text;
    for (int i = 0; i < 20000; ++i) text += static_cast<char>('a' + i % 26);
    std::string received;
    // The writing thread's handle is taken before the reader starts, so the signals hit the thread
    // inside write_all.
    const pthread_t writer = pthread_self();
    std::thread reader([&] {
        // The first signal cuts the write short after the 4096 bytes the pipe holds; the second
        // finds the next write blocked before it took a byte.
        for (int i = 0; i < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pthread_kill(writer, SIGUSR1);
        }
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    });
    write_all(fds[1], text);
    // Closing the write end gives the reader end of file, so its read loop stops and join returns.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    // The previous SIGUSR1 handler is put back so later tests see the process as before.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(received, text);
}

TEST(write_block, drops_failed_writes_silently) {
    // With SIGPIPE ignored, writing to a pipe whose read end is closed fails with an error instead
    // of ending the process.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    std::vector<process_entry> entries;
    for (int i = 0; i < 300; ++i) entries.push_back({"/bin/p" + std::to_string(i), 99.0f});
    write_block(fds[1], std::move(entries));  // every write fails with a broken pipe
    close(fds[1]);
    // A descriptor of -1 makes every write fail. The test passes as long as these calls return
    // without throwing.
    write_block(-1, process_map_entries{});
    write_block(-1, process_map_builder().build());
    std::signal(SIGPIPE, previous);
}

// ---------------------------------------------------------------- over a process table

// The stat line of a process: 52 fields, user, system and start time at positions 13, 14 and 21.
std::string stat_line(std::string_view user, std::string_view system, std::string_view start) {
    // Fields are counted from 0: the id is 0, the name in parentheses is 1 and the state is 2. The
    // loop adds positions 3 to 51, which makes 52 fields.
    std::string line = "4242 (burn) R";
    for (int position = 3; position < 52; ++position) {
        line += ' ';
        line += position == 13 ? user : position == 14 ? system : position == 21 ? start : "0";
    }
    return line + "\n";
}

class process_table_pass : public temp_dir_test {
protected:
    enum class exe { link, missing, not_a_link };

    // Process `id`: its stat file when `stat` has a line, and its exe as `kind` says.
    void add(const std::string& id, std::optional<std::string> stat, exe kind = exe::link,
             const std::string& target = "/usr/bin/burn") {
        // With exe::missing no exe entry is made at all, while exe::not_a_link makes an empty
        // regular file.
        fs::create_directories(root / id);
        if (stat) std::ofstream(root / id / "stat") << *stat;
        if (kind == exe::link) fs::create_symlink(target, root / id / "exe");
        if (kind == exe::not_a_link) std::ofstream(root / id / "exe") << "";
    }

    // The ids as the listing gives them, after making directories for `count` of them.
    std::vector<std::string> listed_ids(int count) {
        // Ids start at 100, and the tests use the order the listing returns, not the creation
        // order.
        for (int i = 0; i < count; ++i) fs::create_directories(root / std::to_string(100 + i));
        const utils::process_id_list ids = utils::get_processes_list(root.string());
        return {ids.begin(), ids.end()};
    }
};

TEST_F(process_table_pass, percentage_against_the_threshold) {
    // Every comparison with a NaN threshold is false, so no row with it may give a value.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct { std::string_view user, system, start; double threshold; std::optional<float> expected; } rows[] = {
        {"1211111111", "23456789", "4321000", 85, 85.28f},
        {"1234236580", "0", "0", 85, std::nullopt},  // 85.00 is not above 85
        {"1234364544", "0", "0", 85.01, 85.01f},     // 85.01f widens to 85.01000213623047
        {"1234654952", "0", "0", 85.03, std::nullopt},  // 85.03f widens to 85.02999877929688
        {"1000", "500", "1500000000", -1, -0.0f},
        {"1000", "500", "1500000000", 0, std::nullopt},
        {"0", "0", "1500000000", -0.5, -0.0f},
        {"0", "0", "0", -1, 0.0f},
        {"1000000", "0", "1452022700", 85, 2272727.25f},
        {"1211111111", "23456789", "4321000", nan, std::nullopt},
        {"Infinity", "0", "0", 85, std::numeric_limits<float>::infinity()},  // no tick count, yet a number
        {"Infinity", "-Infinity", "0", -1, std::nullopt},  // NaN never qualifies
    };
    int id = 10;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.user) + " " + std::string(row.start));
        const std::string pid = std::to_string(id++);
        add(pid, stat_line(row.user, row.system, row.start));
        const std::optional<process_entry> result = get_cpu_usage_percentage(row.threshold, pid, root.string());
        // The rows expect the percentage rounded to two decimals and stored as a float. It is kept
        // only when that float, widened to a double, is strictly above the threshold.
        ASSERT_EQ(result.has_value(), row.expected.has_value());
        if (!result) continue;
        EXPECT_EQ(result->path, "/usr/bin/burn");
        EXPECT_EQ(result->percentage, *row.expected);
        // EXPECT_EQ on floats treats -0.0 as equal to 0.0, so the sign is checked on its own.
        EXPECT_EQ(std::signbit(result->percentage), std::signbit(*row.expected));
    }
}

TEST_F(process_table_pass, exe_is_read_only_for_a_process_with_stat_fields) {
    add("1", std::nullopt, exe::not_a_link);  // reading this exe would fail
    // A process without stat fields, or with no id at all, gives no value before its exe is ever
    // touched.
    EXPECT_EQ(get_cpu_usage_percentage(85, std::string("1"), root.string()), std::nullopt);
    EXPECT_EQ(get_cpu_usage_percentage(85, std::nullopt, root.string()), std::nullopt);

    add("2", stat_line("1211111111", "23456789", "4321000"), exe::missing);
    // A missing exe still yields the percentage, under the absent path.
    EXPECT_EQ(get_cpu_usage_percentage(85, std::string("2"), root.string()), (process_entry{std::nullopt, 85.28f}));

    add("3", stat_line("1211111111", "23456789", "4321000"), exe::not_a_link);
    // An exe that exists but is not a link throws io_error instead of being treated as missing.
    EXPECT_THROW(get_cpu_usage_percentage(85, std::string("3"), root.string()), utils::io_error);
}

TEST_F(process_table_pass, map_merges_in_listing_order) {
    const std::vector<std::string> ids = listed_ids(7);
    ASSERT_EQ(ids.size(), 7u);
    // 14520227 ticks of CPU time since boot is 1.00 percent.
    add(ids[0], stat_line("14520227", "0", "0"), exe::link, "/bin/a");
    add(ids[1], std::nullopt, exe::not_a_link);
    add(ids[2], stat_line("29040454", "0", "0"), exe::link, "/bin/b");
    add(ids[3], stat_line("0", "0", "0"), exe::link, "/bin/a");  // below the threshold: /bin/a keeps 1.0
    add(ids[4], stat_line("72601135", "0", "0"), exe::missing);
    add(ids[5], stat_line("14520227", "0", "0"), exe::link, "/bin/b");
    add(ids[6], stat_line("14520227", "14520227", "0"), exe::missing);
    // 72601135 ticks is five times 14520227, so 5.00 percent, which the later 2.00 of the last
    // absent-path process replaces. /bin/b's 2.00 likewise becomes 1.00, and the order stays first
    // met.
    EXPECT_EQ(entries_of(process_map(0.5, root.string())),
              (std::vector<process_entry>{{"/bin/a", 1.0f}, {"/bin/b", 1.0f}, {std::nullopt, 2.0f}}));
    // No percentage here is above 5.0, since 5.00 is not, so the map is no value rather than
    // empty.
    EXPECT_EQ(process_map(5.0, root.string()), std::nullopt);
}

TEST_F(process_table_pass, map_of_an_empty_or_missing_table_is_no_value) {
    EXPECT_EQ(process_map(85, root.string()), std::nullopt);
    // A missing table root also gives no value instead of an error.
    EXPECT_EQ(process_map(85, (root / "absent").string()), std::nullopt);
}

TEST_F(process_table_pass, failure_ends_the_pass_at_the_failing_process) {
    const std::vector<std::string> ids = listed_ids(5);
    ASSERT_EQ(ids.size(), 5u);
    add(ids[0], stat_line("1211111111", "23456789", "4321000"));
    add(ids[1], std::nullopt);
    add(ids[2], "1 (short) S 0 0 0 0 0 0 0\n");  // too few fields
    add(ids[3], stat_line("1211111111", "23456789", "4321000"), exe::not_a_link);  // would fail otherwise
    // The short stat file throws missing_value_error. The next process would throw io_error if
    // reached, so this exception shows that the pass stops at the short one.
    EXPECT_THROW(process_map(85, root.string()), utils::missing_value_error);
}

}  // namespace
}  // namespace velquor::monitoring::quillmark
