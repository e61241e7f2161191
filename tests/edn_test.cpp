/*
 * Tests the EDN reader by checking the values it builds, the errors it throws and how it compares
 * values. read_first parses the first value in a text into a value whose data is a variant. It
 * gives an empty optional when the text holds no value, and throws syntax_error with a line and
 * column on malformed text. Most tests feed tables of texts through the helpers below, so
 * SCOPED_TRACE names the failing text. Later tests cover compare, find and to_double, and the
 * nesting limit shared by reading and comparing.
 */
#include "monitoring/edn.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace velquor::monitoring::edn;

// Unwraps read_first's optional. An empty result records a non-fatal failure and yields nil, so
// the calling test carries on instead of dereferencing an empty optional.
value read(std::string_view text) {
    auto v = read_first(text);
    if (!v) ADD_FAILURE() << "no value in " << text;
    return v ? std::move(*v) : value{nil{}};
}

// The message of the syntax_error that reading `text` throws, or "" when it throws none.
std::string failure_of(std::string_view text) {
    // Only syntax_error is caught, so any other exception escapes and fails the test outright.
    try {
        read_first(text);
    } catch (const syntax_error& e) {
        return e.what();
    }
    return "";
}

// Requires the same variant alternative as well as equality, so a row cannot pass when the reader
// builds a different kind of value that still compares equal.
bool same(const value& a, const value& b) { return a.data.index() == b.data.index() && a == b; }

// Digits are given without a sign, and big marks the N suffix. For example, "-12" is ("12", true,
// false).
value integer_value(std::string digits, bool negative = false, bool big = false) {
    return value{integer{negative, std::move(digits), big}};
}
// exact marks the M suffix, so 1M becomes float_value(1, true).
value float_value(double number, bool exact = false) { return value{floating{number, exact}}; }

TEST(read_first, reads_scalars) {
    const struct { std::string_view text; value expected; } rows[] = {
        {"nil", value{nil{}}},
        {"true", value{true}},
        {"false", value{false}},
        {"42", integer_value("42")},
        {"+7", integer_value("7")},
        {"-0", integer_value("0")},  // zero has no sign
        {"-12", integer_value("12", true)},
        {"123456789012345678901234567890N", integer_value("123456789012345678901234567890", false, true)},
        {"1.5", float_value(1.5)},
        {"-2.5e3", float_value(-2500)},
        {"1E-2", float_value(0.01)},
        {"0.0", float_value(0)},
        {"1M", float_value(1, true)},  // an integer with M is a decimal
        {"1.25e+1M", float_value(12.5, true)},
        {"1e400", float_value(std::numeric_limits<double>::infinity())},
        {"-1e400", float_value(-std::numeric_limits<double>::infinity())},
        {"1e-400", float_value(0)},
        {"##Inf", float_value(std::numeric_limits<double>::infinity())},
        {"##-Inf", float_value(-std::numeric_limits<double>::infinity())},
        {R"("a\tb\r\n\"\\\b\f")", value{string{"a\tb\r\n\"\\\b\f"}}},
        {R"("\u00e9\uD83D\uDE00")", value{string{"\xC3\xA9\xF0\x9F\x98\x80"}}},
        {"\"two\nlines \xEF\xBF\xBD\"", value{string{"two\nlines \xEF\xBF\xBD"}}},
        {"\\a", value{character{U'a'}}},
        {"\\newline", value{character{U'\n'}}},
        {"\\space", value{character{U' '}}},
        {"\\tab", value{character{U'\t'}}},
        {"\\return", value{character{U'\r'}}},
        {"\\formfeed", value{character{U'\f'}}},
        {"\\backspace", value{character{U'\b'}}},
        {"\\u00E9", value{character{0xE9}}},
        {"\\o101", value{character{U'A'}}},
        {"\\u", value{character{U'u'}}},
        {"\\(", value{character{U'('}}},  // the first character is taken even when it is a delimiter
        {"\\\xC3\xA9", value{character{0xE9}}},
        {":a", value{keyword{"", "a"}}},
        {":ns.x/name?", value{keyword{"ns.x", "name?"}}},
        {":a:b#", value{keyword{"", "a:b#"}}},
        {"a/b", value{symbol{"a", "b"}}},
        {"/", value{symbol{"", "/"}}},
        {"+a", value{symbol{"", "+a"}}},
        {"-", value{symbol{"", "-"}}},
        {".a*!_?$%&=<>", value{symbol{"", ".a*!_?$%&=<>"}}},
        {"nil/x", value{symbol{"nil", "x"}}},
        {"nil?", value{symbol{"", "nil?"}}},
        {"\xC3\xA9t\xC3\xA9", value{symbol{"", "\xC3\xA9t\xC3\xA9"}}},
        {"#uuid \"F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6\"", value{uuid{"F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const value v = read(row.text);
        EXPECT_TRUE(same(v, row.expected));
        // The set tests count 1 and 1N as equal. Each integer field is therefore checked on its
        // own, so a lost N flag, sign or digit string still fails the row.
        if (const auto* n = std::get_if<integer>(&v.data)) {
            const auto& e = std::get<integer>(row.expected.data);
            EXPECT_EQ(n->negative, e.negative);
            EXPECT_EQ(n->digits, e.digits);
            EXPECT_EQ(n->big, e.big);
        }
        // 0.0 and -0.0 count as equal, as do 1.5M and 1.5. signbit and exact are therefore
        // compared directly, catching a wrongly signed zero such as from "1e-400" or a dropped M.
        if (const auto* f = std::get_if<floating>(&v.data)) {
            EXPECT_EQ(f->exact, std::get<floating>(row.expected.data).exact);
            EXPECT_EQ(std::signbit(f->number), std::signbit(std::get<floating>(row.expected.data).number));
        }
    }
}

// NaN is checked with isnan instead of against an expected value from the table.
TEST(read_first, reads_nan) {
    const value v = read("##NaN");
    ASSERT_TRUE(std::holds_alternative<floating>(v.data));
    EXPECT_TRUE(std::isnan(std::get<floating>(v.data).number));
}

// seconds counts from the Unix epoch in UTC, and fraction keeps the digits after the point with
// trailing zeros dropped, so ".520" gives "52".
TEST(read_first, reads_instants_in_utc) {
    const value v = read("#inst \"1985-04-12T23:20:50.520Z\"");
    ASSERT_TRUE(std::holds_alternative<instant>(v.data));
    const auto& moment = std::get<instant>(v.data);
    EXPECT_EQ(moment.text, "1985-04-12T23:20:50.520Z");
    EXPECT_EQ(moment.seconds, 482196050);
    EXPECT_EQ(moment.fraction, "52");
    // 19:20:50 at offset -04:00 is 23:20:50 UTC, the same second as above; a lowercase 't' is also
    // accepted.
    EXPECT_EQ(std::get<instant>(read("#inst \"1985-04-12t19:20:50-04:00\"").data).seconds, 482196050);
    // 951868800 is 2000-03-01T00:00:00Z: 946684800 for 2000-01-01 plus 60 days of 86400 seconds.
    // Second 60 thus rolls into the next day.
    EXPECT_EQ(std::get<instant>(read("#inst \"2000-02-29T23:59:60Z\"").data).seconds, 951868800);  // leap second
}

// Map entries keep source order as key and value pairs, and any value, nil included, can be a key.
TEST(read_first, reads_collections_in_order) {
    const value v = read("{:a [1 (2 \"x\")], \"k\" #{}, nil {}}");
    ASSERT_TRUE(std::holds_alternative<map>(v.data));
    const auto& entries = std::get<map>(v.data).entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(same(entries[0].first, value{keyword{"", "a"}}));
    const auto& items = std::get<vector>(entries[0].second.data).items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(same(items[0], integer_value("1")));
    const auto& inner = std::get<list>(items[1].data).items;
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_TRUE(same(inner[1], value{string{"x"}}));
    EXPECT_TRUE(same(entries[1].first, value{string{"k"}}));
    EXPECT_TRUE(std::get<set>(entries[1].second.data).items.empty());
    EXPECT_TRUE(std::holds_alternative<nil>(entries[2].first.data));
    EXPECT_TRUE(std::get<map>(entries[2].second.data).entries.empty());
}

TEST(read_first, skips_blanks_comments_and_discards) {
    const struct { std::string_view text; std::string_view expected; } rows[] = {
        {" ,\t\r\n; comment [\n 7", "7"},
        {"#_ 1 2", "2"},
        {"#_#_ 1 2 3", "3"},          // a discard inside a discard takes the next element too
        {"#_ [1 #_ 2] ; c\n 5", "5"},
        {"[1 #_ 2 3]", "[1 3]"},
        {"{:a #_ :b 1}", "{:a 1}"},
        {"#inst #_ 1 \"2020-01-01T00:00:00Z\"", "#inst \"2020-01-01T00:00:00Z\""},
        {"(1;x\n2)", "[1 2]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The last row expects a list to equal a vector with the same items.
        EXPECT_EQ(read(row.text), read(row.expected));
    }
}

TEST(read_first, gives_no_value_for_text_without_one) {
    // Commas count as blanks, and a text holding only blanks, comments or discarded elements gives
    // nullopt rather than an error.
    for (const std::string_view text : {"", "  ,,, \n", "; only a comment", "#_ 1", "#_ {:a 1} ; c\n #_ x"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_first(text), std::nullopt);
    }
}

// Reading stops once the first complete value ends, so a stray closer, unknown tag, bad number or
// unclosed string after it raises nothing.
TEST(read_first, stops_after_the_first_value) {
    EXPECT_EQ(read("1 )"), read("1"));
    EXPECT_EQ(read("{:a 1}} {"), read("{:a 1}"));
    EXPECT_EQ(read("x #foo 01 \"open"), read("x"));
    EXPECT_EQ(read("abc(1"), read("abc"));  // a bracket ends a token
}

// Each row checks that the message contains the given text, so some rows check only its start.
// Columns are 1-based and point at the start of the faulty construct, such as the second :a at
// column 12.
TEST(read_first, fails_on_malformed_text) {
    const struct { std::string_view text; std::string_view message; } rows[] = {
        {"(1 2", "unclosed '(' at line 1, column 1"},
        {" #{1", "unclosed '#{' at line 1, column 2"},
        {"[1 2)", "unmatched ')' at line 1, column 5 (the '[' at line 1, column 1 is still open)"},
        {"}", "unmatched '}' at line 1, column 1"},
        {"{:a}", "map with an odd number of elements at line 1, column 1"},
        {"{:a 1 :b 2 :a 3}", "duplicate map key ':a' at line 1, column 12"},
        {"#{1 2 1}", "duplicate set element '1' at line 1, column 7"},
        {"#foo 1", "unknown tag '#foo' at line 1, column 1"},
        {"#my/inst \"x\"", "unknown tag '#my/inst'"},
        {"#_", "#_ with no element after it"},
        {"[#_]", "#_ with no element after it at line 1, column 2"},
        {"#_ #foo 1 2", "unknown tag"},        // a discarded element is read like any other
        {"#_ {:a 1 :a 2} 3", "duplicate map key"},
        {"#_ (", "unclosed '('"},
        {"01", "invalid token '01'"},
        {"-01.5", "invalid token '-01.5'"},
        {"1.", "invalid token '1.'"},
        {".5", "invalid token '.5'"},
        {"1.5N", "invalid token '1.5N'"},
        {"1e", "invalid token '1e'"},
        {"1a", "invalid token '1a'"},
        {"+1a", "invalid token '+1a'"},
        {"0x10", "invalid token '0x10'"},
        {"1/2", "invalid token '1/2'"},
        {":", "invalid token ':'"},
        {":/", "invalid token ':/'"},
        {"::a", "invalid token '::a'"},
        {":1", "invalid token ':1'"},
        {"a/", "invalid token 'a/'"},
        {"/a", "invalid token '/a'"},
        {"a/b/c", "invalid token 'a/b/c'"},
        {"a/1b", "invalid token 'a/1b'"},
        {"#1", "invalid token '#1'"},
        {"@a", "invalid token '@a'"},
        {"a\\b", "invalid token 'a\\b'"},
        {"#:a", "invalid token '#:a'"},
        {"##Foo", "invalid symbolic value '##Foo'"},
        {"\\", "backslash with no character after it"},
        {"\\ a", "backslash with no character after it"},
        {"\\abc", "invalid character '\\abc'"},
        {"\\uD800", "invalid character '\\uD800'"},
        {"\\u12", "invalid character '\\u12'"},
        {"\\o400", "invalid character '\\o400'"},
        {"\"abc", "unclosed string at line 1, column 1"},
        {"\"abc\\", "unclosed string"},
        {"\"\\q\"", "invalid escape '\\q' at line 1, column 2"},
        {"\"\\u12\"", "invalid \\u escape"},
        {"\"\\uDE00\"", "unpaired surrogate"},
        {"\"\\uD800x\"", "unpaired surrogate"},
        {"\"\\uDE00\\uDC00\"", "unpaired surrogate"},  // a low half cannot start a pair
        {"#inst \"2020-02-30T00:00:00Z\"", "invalid #inst text"},
        {"#inst \"2020-01-01\"", "invalid #inst text"},
        {"#inst \"2020-01-01T24:00:00Z\"", "invalid #inst text"},
        {"#inst \"2020-01-01T00:00:00+1:00\"", "invalid #inst text"},
        {"#inst \"2020-01-01T00:00:00.Z\"", "invalid #inst text"},
        {"#inst 1", "#inst needs a string, not an integer"},
        {"#inst", "#inst with no element after it"},
        {"#uuid \"f81d4fae-7dec-11d0-a765-00a0c91e6bf\"", "invalid #uuid text"},
        {"#uuid \"f81d4fae-7dec-11d0-a765_00a0c91e6bf6\"", "invalid #uuid text"},
        {"#uuid \"g81d4fae-7dec-11d0-a765-00a0c91e6bf6\"", "invalid #uuid text"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // A text that throws nothing gives "", where find returns npos, so the row fails and the
        // streamed message shows what was thrown.
        EXPECT_NE(failure_of(row.text).find(row.message), std::string::npos) << failure_of(row.text);
    }
}

// Columns count characters, not bytes. In the second case the two-byte é is column 3, the closing
// quote 4, the space 5 and 01 column 6.
TEST(read_first, places_failures_by_line_and_character) {
    EXPECT_EQ(failure_of("{:a 1\n :b [1 2}"),
              "unmatched '}' at line 2, column 9 (the '[' at line 2, column 5 is still open)");
    EXPECT_EQ(failure_of("[\"\xC3\xA9\" 01]"), "invalid token '01' at line 1, column 6");
    EXPECT_EQ(failure_of("; one\r\n;two\n\n  {:threshold 1 :threshold 2}"),
              "duplicate map key ':threshold' at line 4, column 17");
}

// A set throws on any element that compares equal to an earlier one. Each row records whether
// reading the set reports a duplicate.
TEST(compare, treats_values_as_equal_keys) {
    // Equal here means: lists and vectors match by items; 1 equals 1N and -0 equals 0; NaN equals
    // NaN; a decimal equals the same float. Maps and sets ignore order, instants compare by moment
    // and fraction value, and uuids ignore case. Only [1] and (1) collide in the row with six
    // elements.
    const struct { std::string_view set; bool duplicate; } rows[] = {
        {"#{[1 2] (1 2)}", true},  // a list equals a vector with equal elements
        {"#{[1 [2]] (1 (2))}", true},
        {"#{[1 2] [2 1]}", false},
        {"#{[1] [1 1]}", false},
        {"#{1 1N}", true},
        {"#{-0 0}", true},
        {"#{1 1.0}", false},  // an integer never equals a float
        {"#{0.0 -0.0}", true},
        {"#{##NaN ##NaN}", true},
        {"#{1.5M 1.5}", true},
        {"#{100000000000000000000 100000000000000000001}", false},
        {"#{-2 -10 2 10}", false},
        {"#{3 -10 [1] 2 -2 (1)}", true},
        {"#{{:a 1 :b 2} {:b 2 :a 1}}", true},
        {"#{{:a 1} {:a 2}}", false},
        {"#{#{1 2} #{2 1}}", true},
        {"#{\"a\" a :a \\a}", false},
        {"#{a/b a b}", false},
        {"#{:a :A}", false},
        {"#{nil false}", false},
        {"#{#inst \"2020-01-01T00:00:00Z\" #inst \"2020-01-01T01:00:00+01:00\"}", true},
        {"#{#inst \"2020-01-01T00:00:00.5Z\" #inst \"2020-01-01T00:00:00.50Z\"}", true},
        {"#{#inst \"2020-01-01T00:00:00.5Z\" #inst \"2020-01-01T00:00:00.25Z\"}", false},
        {"#{#uuid \"f81d4fae-7dec-11d0-a765-00a0c91e6bf6\" #uuid \"F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6\"}", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.set);
        EXPECT_EQ(failure_of(row.set).find("duplicate set element") != std::string::npos, row.duplicate)
            << failure_of(row.set);
    }
}

// Checks over 33 distinct values, every pair and triple, that compare is antisymmetric, that
// distinct values never compare equal, and that it is transitive. The list's own order is never
// asserted.
TEST(compare, is_a_consistent_order) {
    const std::string_view texts[] = {
        "nil", "false", "true", "-100", "-20", "-3", "0", "3", "20", "100000000000000000000", "-1.5", "0.5",
        "##Inf", "##NaN", "\"\"", "\"a\"", "\"b\"", "\\a", "a", "x/a", ":a", "[]", "[1]", "(1 2)", "[2]", "{}",
        "{:a 1}", "{:a 2}", "{:b 1}", "#{}", "#{1}", "#{2}", "#{1 2}",
    };
    std::vector<value> values;
    for (const auto text : texts) values.push_back(read(text));
    for (const value& a : values)
        for (const value& b : values) {
            // 0 <=> compare(b, a) flips the reversed result, so it matches compare(a, b) exactly
            // when the order is antisymmetric.
            EXPECT_EQ(compare(a, b), 0 <=> compare(b, a));
            // Every text in the list differs, so only a value against itself may compare equal.
            EXPECT_EQ(compare(a, b) == 0, &a == &b);
            for (const value& c : values) {
                if (compare(a, b) < 0 && compare(b, c) < 0) {
                    EXPECT_TRUE(compare(a, c) < 0);
                }
            }
        }
}

// find matches keys by value, not by name. :threshold, :a/threshold, "threshold" and the symbol
// threshold are four different keys. The list (1) finds the vector key [1], keywords are
// case-sensitive, and a missing key gives nullptr.
TEST(find, looks_a_key_up_by_value) {
    const value v = read("{:threshold 1 :a/threshold 2 \"threshold\" 3 threshold 4 [1] 5}");
    const auto& m = std::get<map>(v.data);
    EXPECT_TRUE(same(*find(m, value{keyword{"", "threshold"}}), integer_value("1")));
    EXPECT_TRUE(same(*find(m, value{keyword{"a", "threshold"}}), integer_value("2")));
    EXPECT_TRUE(same(*find(m, read("(1)")), integer_value("5")));
    EXPECT_EQ(find(m, value{keyword{"", "Threshold"}}), nullptr);
}

// to_double rounds an integer's decimal digits to the nearest double and overflows to infinity.
TEST(to_double, gives_the_nearest_double) {
    const struct { std::string text; double expected; } rows[] = {
        {"90", 90},
        {"-90N", -90},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"9007199254740993", 9007199254740992.0},  // halfway between two doubles: the even one
        {"9007199254740995", 9007199254740996.0},
        {"1" + std::string(400, '0'), std::numeric_limits<double>::infinity()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(to_double(std::get<integer>(read(row.text).data)), row.expected);
    }
}

// Nesting `depth` levels deep with `open`, closed again when `close` is given.
std::string nested(std::size_t depth, std::string_view open, std::string_view close = "") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// Each opener repeated 100000 times must end in the depth error rather than exhausting the stack.
// This covers collections, map values, chained #_ discards and chained #inst tags.
TEST(read_first, stops_deep_nesting_cleanly) {
    for (const std::string_view open : {"[", "(", "{", "#{", "#_", "{:a ", "#inst "}) {
        SCOPED_TRACE(open);
        EXPECT_NE(failure_of(nested(100000, open)).find("nesting deeper than 2048 levels"), std::string::npos);
    }
    // max_depth levels still read, and one level more is refused.
    EXPECT_NO_THROW(read_first(nested(max_depth, "[", "]")));
    EXPECT_NE(failure_of(nested(max_depth + 1, "[", "]")).find("nesting deeper"), std::string::npos);
    // Equal elements this deep are compared all the way down.
    const std::string deep = nested(max_depth - 1, "[", "]");
    // The set adds one level, so the whole text sits exactly at max_depth and is accepted up to
    // the duplicate check.
    EXPECT_NE(failure_of("#{" + deep + " " + deep + "}").find("duplicate set element"), std::string::npos);
}

}  // namespace
