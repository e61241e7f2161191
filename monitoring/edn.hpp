#pragma once

// A reader for one EDN value: the first value of a text, or no value when the text holds none.
//
// Choices where the format leaves room:
// - Whitespace is space, tab, line feed, carriage return and comma; anything else starts a token.
// - Integers and floats follow the format's grammar: no leading zeros except a lone 0, so "01"
//   and "01.5" are invalid tokens; "1M" is a float, as the grammar has it.
// - Any character from U+0080 up may appear in a symbol or keyword, as a letter would; U+FEFF is
//   such a character, so a text that begins with a byte-order mark reads a symbol first.
// - The namespace and the name of a symbol or keyword each follow the rules for the start of a
//   symbol: "a/1" and ":a/:b" are invalid tokens.
// - Map keys and set elements compare as values: a list equals a vector with equal elements,
//   integers compare by value whatever their suffix, floats compare as doubles (so ##NaN equals
//   ##NaN, 0.0 equals -0.0, and M decimals equal when their doubles are), an integer never equals
//   a float, maps and sets compare regardless of order, #inst by the instant it names and #uuid
//   regardless of letter case.
// - A string escape \uXXXX that names half of a surrogate pair must be followed by the other
//   half; a lone half is invalid.
// - Nesting stops at max_depth levels with a syntax_error.

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velquor::monitoring::edn {

// The text is not valid EDN; the message says what was found and where (line and column).
struct syntax_error : std::runtime_error { using std::runtime_error::runtime_error; };

// Collections nested deeper than this fail instead of exhausting the stack.
inline constexpr int max_depth = 2048;

struct nil {};
struct integer {
    bool negative;       // never set for zero
    std::string digits;  // decimal digits without leading zeros; "0" for zero
    bool big;            // written with the N suffix
};
struct floating {
    double number;  // the double nearest to the value written; an infinity when it is out of range
    bool exact;     // written with the M suffix
};
struct string { std::string text; };
struct character { char32_t code; };
struct symbol {
    std::string prefix;  // the namespace, empty when there is none
    std::string name;
};
struct keyword {
    std::string prefix;
    std::string name;
};
struct instant {
    std::string text;      // as written
    std::int64_t seconds;  // since 1970-01-01T00:00:00Z
    std::string fraction;  // digits of the fraction of a second, trailing zeros removed
};
struct uuid { std::string text; };  // as written

struct value;
struct list { std::vector<value> items; };
struct vector { std::vector<value> items; };
struct map { std::vector<std::pair<value, value>> entries; };  // in the order written
struct set { std::vector<value> items; };                      // in the order written

struct value {
    std::variant<nil, bool, integer, floating, string, character, symbol, keyword, instant, uuid, list, vector,
                 map, set>
        data;
};

// The order of two values; equivalent exactly when they are equal as map keys or set elements.
std::weak_ordering compare(const value& a, const value& b);
bool operator==(const value& a, const value& b);

// The first value of `text` (UTF-8), or no value when the text ends before one begins. Nothing
// after the first value is looked at. Throws syntax_error for malformed text up to its end.
std::optional<value> read_first(std::string_view text);

// The value under `key` in `m`, or no value.
const value* find(const map& m, const value& key);

// The double nearest to a number's exact value.
double to_double(const integer& n);

// What kind of value `v` is, with its article: "a string", "nil", "an #inst".
std::string_view kind_name(const value& v);

}  // namespace velquor::monitoring::edn
