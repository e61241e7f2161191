/*
 * Tests the core functions through their results. decode_utf8 is checked against a table of byte
 * strings and their replaced forms. read_threshold is checked on files written by the config_dir
 * fixture: unopenable paths give 85, valid EDN gives its number, and other text throws
 * configuration_error whose message starts with the path. Malformed EDN carries the
 * edn::syntax_error as a nested exception. describe_failure is checked for the text it makes from
 * each exception kind, including a nested cause.
 */
#include "monitoring/core.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir_test.hpp"

#include "monitoring/edn.hpp"
#include "monitoring/utils.hpp"

namespace {

using namespace velquor::monitoring;

// How many replacements a row expects shows the grouping rule: a valid but truncated prefix
// collapses into one replacement, while each byte that cannot start or continue the sequence gets
// its own.
TEST(decode_utf8, replaces_each_maximal_invalid_subpart) {
    const std::string r(utils::replacement_character);
    const struct { std::string_view bytes; std::string expected; } rows[] = {
        {"abc", "abc"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},  // a byte-order mark stays
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                      // a truncated sequence is one replacement
        {"\xE2\x82" "A", r + "A"},
        {"\xF0\x9F\x98", r},
        {"\xC0\xAF", r + r},                  // overlong: C0 never starts a sequence
        {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\x80\xBF", r + r},
        {"\xF1\x80\x80\xE1\x80\xC2", r + r + r},
    };
    for (const auto& row : rows) {
        // Copying the bytes into a std::string makes the trace name a failing row by its bytes.
        SCOPED_TRACE(testing::PrintToString(std::string(row.bytes)));
        EXPECT_EQ(core::decode_utf8(row.bytes), row.expected);
    }
}

// Every write uses the same file name under root, so each row of a loop overwrites the file of the
// row before.
class config_dir : public temp_dir_test {
protected:
    // The path of a configuration file holding `text`.
    std::string write(std::string_view text) const {
        const auto path = root / "quillmark.edn";
        // Binary mode keeps carriage returns and invalid bytes as given; the temporary stream is
        // closed at the end of this full expression, before any reader opens the path.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
};

// The four paths fail to open in different ways: a missing file, a missing parent directory, a
// directory where the file should be, and a regular file used as a directory.
TEST_F(config_dir, gives_85_when_the_file_cannot_be_opened) {
    std::filesystem::create_directory(root / "quillmark.edn");
    std::ofstream(root / "file") << "{:threshold 1}";
    for (const auto& path : {root / "missing.edn", root / "missing" / "quillmark.edn",
                             root / "quillmark.edn", root / "file" / "quillmark.edn"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(core::read_threshold(path.string()), 85);
    }
}

TEST_F(config_dir, reads_the_number_under_threshold) {
    // Suffixed numbers (N, M) lose their suffix, an integer too large for exact storage rounds to
    // the nearest double, and 1e400 overflows to infinity instead of failing.
    const struct { std::string_view text; double expected; } rows[] = {
        {"{:threshold 90}", 90},
        {"{:threshold 90.5}", 90.5},
        {"; settings\n\n,, \n{:threshold 90}", 90},
        {"#_ {:threshold 1} {:threshold 2}", 2},
        {"{:name \"x\" :threshold 70, :tags [1 2]}", 70},
        {"{:threshold 90} {:threshold 10}", 90},  // only the first value counts
        {"{:threshold 90}}", 90},                 // nor is a stray brace after it read
        {"{:threshold 90} #foo 01 {", 90},
        {"{:name \"\xFF\xC0\" :threshold 90}", 90},  // invalid UTF-8 inside another value
        {"{:threshold -5}", -5},
        {"{:threshold 0}", 0},
        {"{:threshold 250N}", 250},
        {"{:threshold 90.25M}", 90.25},
        {"{:threshold 123456789012345678901234567890}", 1.2345678901234568e29},
        {"{:threshold 1e400}", std::numeric_limits<double>::infinity()},
        {"{:threshold ##-Inf}", -std::numeric_limits<double>::infinity()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(core::read_threshold(write(row.text)), row.expected);
    }
    // NaN is checked apart from the table because NaN never compares equal, so EXPECT_EQ would
    // fail.
    EXPECT_TRUE(std::isnan(core::read_threshold(write("{:threshold ##NaN}"))));
}

// The message of the configuration_error that reading `path` throws, or "" when none is thrown.
std::string configuration_failure(const std::string& path) {
    // Any exception other than configuration_error escapes this helper and fails the calling test.
    try {
        core::read_threshold(path);
    } catch (const core::configuration_error& e) {
        return e.what();
    }
    return "";
}

// Each expected message is the path, ": ", then text naming either the type of the first value or
// what was found under :threshold.
TEST_F(config_dir, fails_when_the_file_gives_no_number) {
    const struct { std::string_view text; std::string_view found; } rows[] = {
        {"", "empty configuration (no value)"},
        {" ; only a comment\n,\n#_ {:threshold 90}", "empty configuration (no value)"},
        {"[90]", "the first value is a vector, not a map"},
        {"90 {:threshold 90}", "the first value is an integer, not a map"},
        {"\xEF\xBB\xBF{:threshold 90}",
         "the first value is a symbol, not a map (the text begins with a byte-order mark, U+FEFF)"},
        {"{}", "no number under :threshold (found no :threshold key)"},
        {"{:a/threshold 90 \"threshold\" 90 threshold 90 :Threshold 90}",
         "no number under :threshold (found no :threshold key)"},
        {"{:threshold \"90\"}", "no number under :threshold (found a string)"},
        {"{:threshold nil}", "no number under :threshold (found nil)"},
        {"{:threshold [90]}", "no number under :threshold (found a vector)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const std::string path = write(row.text);
        EXPECT_EQ(configuration_failure(path), path + ": " + std::string(row.found));
    }
}

// The outer message stays the same for every syntax fault; the position and kind live only in the
// nested cause, matched here as a substring.
TEST_F(config_dir, fails_on_malformed_text_with_the_syntax_error_inside) {
    const struct { std::string_view text; std::string_view cause; } rows[] = {
        {"{:threshold 90 :threshold 90}", "duplicate map key ':threshold' at line 1, column 16"},
        {"{:threshold 90", "unclosed '{' at line 1, column 1"},
        {"{:threshold 90 :x #foo 1}", "unknown tag '#foo' at line 1, column 19"},
        {"{:threshold 90 :x}", "map with an odd number of elements"},
        {"] {:threshold 90}", "unmatched ']' at line 1, column 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const std::string path = write(row.text);
        try {
            core::read_threshold(path);
            ADD_FAILURE() << "no failure";
        } catch (const core::configuration_error& e) {
            EXPECT_EQ(std::string(e.what()), path + ": malformed EDN");
            try {
                // Rethrows the nested exception if e carries one; returning normally means none
                // was attached.
                std::rethrow_if_nested(e);
                ADD_FAILURE() << "no cause";
            } catch (const edn::syntax_error& cause) {
                EXPECT_NE(std::string(cause.what()).find(row.cause), std::string::npos) << cause.what();
            }
        }
    }
}

// A read failure on an opened file throws io_error, unlike a file that cannot be opened, which
// falls back to 85.
TEST(read_threshold, fails_when_an_opened_file_cannot_be_read) {
    // Our own memory file opens, but its first page is not mapped, so reading it fails.
    EXPECT_THROW(core::read_threshold("/proc/self/mem"), utils::io_error);
}

// Runs raise and hands whatever it throws to describe_failure; "" means raise threw nothing.
std::string description_of(auto&& raise) {
    try {
        raise();
    } catch (...) {
        return core::describe_failure(std::current_exception());
    }
    return "";
}

TEST(describe_failure, names_the_kind_and_each_cause) {
    // Every line starts with the program's prefix and ends in a line feed; a nested cause adds an
    // indented "caused by" line.
    EXPECT_EQ(description_of([] { throw utils::number_format_error("x"); }), "quillmark: number format error: x\n");
    EXPECT_EQ(description_of([] { throw utils::missing_value_error("x"); }), "quillmark: missing value: x\n");
    EXPECT_EQ(description_of([] { throw utils::io_error("cannot read /proc/1/stat: Input/output error"); }),
              "quillmark: I/O error: cannot read /proc/1/stat: Input/output error\n");
    EXPECT_EQ(description_of([] { throw std::bad_alloc(); }), "quillmark: out of memory\n");
    EXPECT_EQ(description_of([] { throw std::logic_error("x"); }), "quillmark: failure: x\n");
    // A thrown value that is not a std::exception still gets a generic description.
    EXPECT_EQ(description_of([] { throw 7; }), "quillmark: failure: an exception of unknown type\n");
    EXPECT_EQ(description_of([] {
                  try {
                      throw edn::syntax_error("unclosed '{' at line 1, column 1");
                  } catch (...) {
                      std::throw_with_nested(core::configuration_error("q.edn: malformed EDN"));
                  }
              }),
              "quillmark: configuration error: q.edn: malformed EDN\n"
              "quillmark:   caused by EDN syntax error: unclosed '{' at line 1, column 1\n");
}

}  // namespace
