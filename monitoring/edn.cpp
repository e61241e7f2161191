/*
 * Reads the first value of EDN text into the value variant, and defines a total order and equality
 * over values. read_first starts a cursor at offset 0. read_next skips blanks, comments and #_
 * discards, then read_element dispatches on the first character to the readers for collections,
 * strings, characters, tagged and symbolic values, and plain tokens. Collections recurse through
 * read_items, with depth rising by one per level up to max_depth. Every error goes through fail,
 * which throws syntax_error with a line and column. compare orders values by kind and then within
 * the kind; the map and set readers use it to reject duplicates, and find and operator== are built
 * on it.
 */
#include "monitoring/edn.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

namespace velquor::monitoring::edn {

namespace {

// The position shared by all the readers, which advance it past what they consume. peek is only
// valid when at_end is false.
struct cursor {
    std::string_view text;
    std::size_t pos = 0;
    bool at_end() const { return pos >= text.size(); }
    char peek() const { return text[pos]; }
};

// An element read from the text, with the offsets where it starts and ends.
struct located {
    value v;
    std::size_t start;
    // start is taken after leading blanks, and end is the cursor just past the element, so
    // text.substr(start, end - start) is the element as written.
    std::size_t end;
};

// The number of bytes of a value kept in an error message before "..." is added.
constexpr std::size_t quoted_limit = 40;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_whitespace(char c) {
    // A comma counts as whitespace, so it separates elements anywhere.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',';
}
bool is_closing(char c) { return c == ')' || c == ']' || c == '}'; }
bool is_delimiter(char c) {
    // This ends a token. '#' and ':' are not delimiters, so they can appear inside a token.
    return is_whitespace(c) || is_closing(c) || c == '(' || c == '[' || c == '{' || c == '"' || c == ';';
}
bool is_symbol_constituent(char c) {
    // Any byte from 0x80 up is accepted, so UTF-8 letters pass in names without being checked
    // here.
    return static_cast<unsigned char>(c) >= 0x80 || is_alpha(c) || is_digit(c) ||
           std::string_view(".*+!-_?$%&=<>:#/").find(c) != std::string_view::npos;
}

// "line 3, column 7" for the byte at `offset`; a column counts characters, not bytes.
std::string position_of(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

[[noreturn]] void fail(std::string_view text, std::size_t offset, const std::string& what,
                       const std::string& note = "") {
    throw syntax_error(what + " at " + position_of(text, offset) + (note.empty() ? "" : " (" + note + ")"));
}

// `s` in single quotes, cut after quoted_limit bytes on a character boundary.
std::string quoted(std::string_view s) {
    std::size_t cut = s.size();
    if (cut > quoted_limit) {
        // If byte 40 is a continuation byte, the cut moves back to that character's lead byte so
        // that no character is split.
        cut = quoted_limit;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    }
    std::string out(1, '\'');
    out.append(s.substr(0, cut));
    if (cut < s.size()) out.append("...");
    out.push_back('\'');
    return out;
}

// The number of bytes of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(char lead) {
    const auto c = static_cast<unsigned char>(lead);
    // Only the lead byte is looked at. A continuation byte or any other byte below 0xC0 counts as
    // one byte, and the rest of the sequence is not checked.
    if (c < 0xC0) return 1;
    if (c < 0xE0) return 2;
    if (c < 0xF0) return 3;
    return 4;
}

// The code point of the one UTF-8 sequence `s`; U+FFFD when it is not one.
char32_t decode_code_point(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    if (s.size() == 1) return lead < 0x80 ? lead : U'\uFFFD';
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. "é" (C3
    // A9) gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t code = lead & (0x7F >> s.size());
    for (const char c : s.substr(1)) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) return U'\uFFFD';
        code = (code << 6) | (static_cast<unsigned char>(c) & 0x3F);
    }
    return code;
}

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The number spelled by all of `digits` in `base`, or no value when a character is not a digit.
std::optional<char32_t> parse_digits(std::string_view digits, int base) {
    std::uint32_t code = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
    // from_chars takes no sign or prefix, and a value too large for 32 bits gives an error. Any of
    // these, or leftover characters, gives no value.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return code;
}

bool is_surrogate(char32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// ---- Numbers -------------------------------------------------------------------------------

// The power of ten of the leading digit of the unsigned decimal `text` (1.5e3 gives 3); only its
// sign matters, so a huge exponent saturates.
std::int64_t leading_power(std::string_view text) {
    // "1.5e3" gives 0 + 3 = 3, "0.001" gives -(4 - 1) = -3, and "120" gives 2. The exponent is
    // capped at 10^12 so that value * 10 cannot overflow.
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    std::int64_t power = first < point ? static_cast<std::int64_t>(point - first - 1)
                                       : -static_cast<std::int64_t>(first - point);
    if (e == std::string_view::npos) return power;
    std::string_view exponent = text.substr(e + 1);
    const bool negative = exponent[0] == '-';
    if (exponent[0] == '+' || exponent[0] == '-') exponent.remove_prefix(1);
    std::int64_t value = 0;
    for (const char c : exponent) value = std::min<std::int64_t>(value * 10 + (c - '0'), 1'000'000'000'000);
    return power + (negative ? -value : value);
}

// The double nearest to the unsigned decimal `text`, negated when `negative`: an infinity above
// the largest double, zero below the smallest.
double nearest_double(std::string_view text, bool negative) {
    double magnitude = 0;
    // The text has no sign and no M, because the callers strip both. On result_out_of_range,
    // from_chars leaves magnitude unchanged, so the branch below sets it: "1e400" becomes infinity
    // and "1e-400" becomes zero.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error == std::errc::result_out_of_range)
        magnitude = leading_power(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

std::size_t skip_digits(std::string_view t, std::size_t i) {
    while (i < t.size() && is_digit(t[i])) ++i;
    return i;
}

// The integer or float that the token `t` spells, or no value when it is not a valid number.
std::optional<value> parse_number(std::string_view t) {
    // "-0" gives a non-negative integer, and "7N" gives an integer with its last field true. "01",
    // "1." and "1e" are rejected. "1.5e-3M" gives a floating value marked exact.
    const bool negative = t[0] == '-';
    const std::size_t int_start = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    std::size_t i = skip_digits(t, int_start);
    const std::string_view int_digits = t.substr(int_start, i - int_start);
    // A leading zero is only allowed as the whole integer part.
    if (int_digits.empty() || (int_digits.size() > 1 && int_digits[0] == '0')) return std::nullopt;
    // The N suffix is only taken right after integer digits, so "1.5N" is not a number.
    if (i == t.size() || (t[i] == 'N' && i + 1 == t.size())) {
        const bool zero = int_digits == "0";
        return value{integer{negative && !zero, std::string(int_digits), i < t.size()}};
    }
    if (t[i] == '.') {
        const std::size_t fraction = i + 1;
        i = skip_digits(t, fraction);
        if (i == fraction) return std::nullopt;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        const std::size_t exponent = i;
        i = skip_digits(t, exponent);
        if (i == exponent) return std::nullopt;
    }
    const std::size_t digits_end = i;
    // The M suffix only sets the flag; the number is still the nearest double.
    const bool exact = i < t.size() && t[i] == 'M';
    if (exact) ++i;
    if (i != t.size()) return std::nullopt;
    return value{floating{nearest_double(t.substr(int_start, digits_end - int_start), negative), exact}};
}

bool starts_number(std::string_view t) {
    // "+" or "-x" is not a number, so it goes on to be read as a symbol.
    return is_digit(t[0]) || ((t[0] == '+' || t[0] == '-') && t.size() > 1 && is_digit(t[1]));
}

// ---- Symbols and keywords ------------------------------------------------------------------

// True when `s` may be the namespace or the name of a symbol: not empty, no "/", and starting
// as a symbol starts (not with a digit, ":" or "#", nor with "+", "-" or "." before a digit).
bool is_name_part(std::string_view s) {
    // For example, "-x" and "a.b" pass, while "1a", "-1", ":a" and "a/b" fail.
    if (s.empty() || is_digit(s[0]) || s[0] == ':' || s[0] == '#') return false;
    if ((s[0] == '+' || s[0] == '-' || s[0] == '.') && s.size() > 1 && is_digit(s[1])) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c != '/' && is_symbol_constituent(c); });
}

// The namespace and the name of the symbol text `s`, or no value when it is not valid.
std::optional<std::pair<std::string, std::string>> parse_name(std::string_view s) {
    // Only the first slash splits, so "a/b/c" fails because its name "b/c" holds a slash. "a/" and
    // "/b" fail on an empty part.
    const std::size_t slash = s.find('/');
    if (slash == std::string_view::npos) {
        if (!is_name_part(s)) return std::nullopt;
        return std::pair{std::string(), std::string(s)};
    }
    const std::string_view prefix = s.substr(0, slash);
    const std::string_view name = s.substr(slash + 1);
    if (!is_name_part(prefix) || !is_name_part(name)) return std::nullopt;
    return std::pair{std::string(prefix), std::string(name)};
}

// The value of a token that is not a string, character, collection or dispatch.
value token_value(std::string_view text, std::size_t start, std::string_view token) {
    // nil, true and false are checked before symbols, so they are never read as symbols. A token
    // that starts like a number but is not one, such as "1a", fails rather than becoming a symbol.
    // ":" alone and "::a" fail as keywords.
    if (token == "nil") return value{nil{}};
    if (token == "true") return value{true};
    if (token == "false") return value{false};
    if (starts_number(token)) {
        if (auto number = parse_number(token)) return std::move(*number);
    } else if (token[0] == ':') {
        if (auto name = parse_name(token.substr(1))) return value{keyword{name->first, name->second}};
    } else if (token == "/") {
        return value{symbol{"", "/"}};
    } else if (auto name = parse_name(token)) {
        return value{symbol{name->first, name->second}};
    }
    fail(text, start, "invalid token " + quoted(token));
}

// ---- Tags ----------------------------------------------------------------------------------

// The digits of t[at, at + length) as a number, or -1 when they are not all digits.
int fixed_digits(std::string_view t, std::size_t at, std::size_t length) {
    int n = 0;
    // Callers check the length of t first, so the indices stay in range.
    for (std::size_t i = at; i < at + length; ++i) {
        if (!is_digit(t[i])) return -1;
        n = n * 10 + (t[i] - '0');
    }
    return n;
}

// The UTC offset in seconds of an RFC 3339 offset ("Z", "+01:00"), or no value.
std::optional<std::int64_t> parse_offset(std::string_view t) {
    if (t == "Z" || t == "z") return 0;
    // "+05:30" gives 19800 and "-08:00" gives -28800. The hours must be 00–23.
    if (t.size() != 6 || (t[0] != '+' && t[0] != '-') || t[3] != ':') return std::nullopt;
    const int hours = fixed_digits(t, 1, 2);
    const int minutes = fixed_digits(t, 4, 2);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
    const std::int64_t seconds = hours * 3600 + minutes * 60;
    return t[0] == '-' ? -seconds : seconds;
}

// The instant named by an RFC 3339 date-time ("1985-04-12T23:20:50.52Z"), or no value.
std::optional<instant> parse_instant(std::string_view t) {
    // The length of at least 20 keeps every fixed index up to 19 in range. The shortest accepted
    // form is "YYYY-MM-DDTHH:MM:SSZ".
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
        t[16] != ':')
        return std::nullopt;
    const int year = fixed_digits(t, 0, 4);
    const int month = fixed_digits(t, 5, 2);
    const int day = fixed_digits(t, 8, 2);
    const int hour = fixed_digits(t, 11, 2);
    const int minute = fixed_digits(t, 14, 2);
    const int second = fixed_digits(t, 17, 2);
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // date.ok() rejects dates such as February 30. A second of 60 is allowed.
    if (year < 0 || month < 0 || day < 0 || !date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60)
        return std::nullopt;
    std::size_t i = 19;
    std::string fraction;
    if (t[i] == '.') {
        const std::size_t end = skip_digits(t, i + 1);
        if (end == i + 1) return std::nullopt;
        fraction = t.substr(i + 1, end - i - 1);
        // Trailing zeros are dropped, so ".50" and ".5" give equal instants.
        fraction.erase(fraction.find_last_not_of('0') + 1);
        i = end;
    }
    const auto offset = parse_offset(t.substr(i));
    if (!offset) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    // The offset is subtracted to get UTC: "1970-01-01T01:00:00+01:00" gives 3600 - 3600 = 0.
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - *offset;
    return instant{std::string(t), seconds, fraction};
}

// True for the 8-4-4-4-12 hexadecimal form of a UUID.
bool is_uuid_text(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // The dashes must be at 8, 13, 18 and 23, and every other position must be a hexadecimal
        // digit of either case.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = t[i];
        const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return false;
    }
    return true;
}

// ---- Comparison ----------------------------------------------------------------------------

std::weak_ordering compare_items(const std::vector<const value*>& a, const std::vector<const value*>& b);

std::weak_ordering compare_doubles(double a, double b) {
    const bool a_nan = std::isnan(a);
    const bool b_nan = std::isnan(b);
    // Every NaN is equal to every other NaN and comes after every number. -0.0 and 0.0 are
    // equivalent.
    if (a_nan || b_nan) return a_nan <=> b_nan;  // NaN after every number, and equal to itself
    return a < b ? std::weak_ordering::less : b < a ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

std::weak_ordering compare_integers(const integer& a, const integer& b) {
    // Length, then text, orders magnitudes only because parse_number keeps digits free of leading
    // zeros and never marks zero negative. For -12 against -3, the magnitude is greater and the
    // sign reverses it, so the result is less.
    if (a.negative != b.negative) return b.negative <=> a.negative;
    std::weak_ordering magnitude = a.digits.size() <=> b.digits.size();
    if (magnitude == 0) magnitude = a.digits <=> b.digits;
    return a.negative ? 0 <=> magnitude : magnitude;
}

std::string lower(std::string_view s) {
    // Lowers ASCII letters only, which is enough for uuid text.
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<const value*> pointers(const std::vector<value>& items) {
    // The pointers are valid only while items lives and is not resized.
    std::vector<const value*> out;
    for (const value& v : items) out.push_back(&v);
    return out;
}

std::vector<const value*> sorted(std::vector<const value*> items) {
    std::sort(items.begin(), items.end(), [](const value* a, const value* b) { return compare(*a, *b) < 0; });
    return items;
}

// The keys and values of a map, as one sequence ordered by key.
std::vector<const value*> sorted_entries(const map& m) {
    // Entries are sorted by key, so maps with the same entries written in a different order
    // compare as equivalent.
    std::vector<const std::pair<value, value>*> entries;
    for (const auto& entry : m.entries) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return compare(a->first, b->first) < 0; });
    std::vector<const value*> out;
    for (const auto* entry : entries) {
        out.push_back(&entry->first);
        out.push_back(&entry->second);
    }
    return out;
}

std::weak_ordering compare_items(const std::vector<const value*>& a, const std::vector<const value*>& b) {
    // The comparison is lexicographic, and a prefix sorts first: [1 2] comes before [1 2 0].
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (const auto order = compare(*a[i], *b[i]); order != 0) return order;
    return a.size() <=> b.size();
}

// Only pairs of the same alternative reach this, because compare checks kinds first. Instants
// compare by seconds and then by fraction string. That string order is right because the fraction
// digits align at the point and carry no trailing zeros: "5" < "52" < "6".
struct same_kind_order {
    std::weak_ordering operator()(const nil&, const nil&) const { return std::weak_ordering::equivalent; }
    std::weak_ordering operator()(bool a, bool b) const { return a <=> b; }
    std::weak_ordering operator()(const integer& a, const integer& b) const { return compare_integers(a, b); }
    std::weak_ordering operator()(const floating& a, const floating& b) const {
        return compare_doubles(a.number, b.number);
    }
    std::weak_ordering operator()(const string& a, const string& b) const { return a.text <=> b.text; }
    std::weak_ordering operator()(const character& a, const character& b) const { return a.code <=> b.code; }
    std::weak_ordering operator()(const symbol& a, const symbol& b) const {
        return std::tie(a.prefix, a.name) <=> std::tie(b.prefix, b.name);
    }
    std::weak_ordering operator()(const keyword& a, const keyword& b) const {
        return std::tie(a.prefix, a.name) <=> std::tie(b.prefix, b.name);
    }
    std::weak_ordering operator()(const instant& a, const instant& b) const {
        return std::tie(a.seconds, a.fraction) <=> std::tie(b.seconds, b.fraction);
    }
    // A uuid compares without regard to case.
    std::weak_ordering operator()(const uuid& a, const uuid& b) const { return lower(a.text) <=> lower(b.text); }
    std::weak_ordering operator()(const map& a, const map& b) const {
        return compare_items(sorted_entries(a), sorted_entries(b));
    }
    std::weak_ordering operator()(const set& a, const set& b) const {
        return compare_items(sorted(pointers(a.items)), sorted(pointers(b.items)));
    }
    template <typename A, typename B>
    std::weak_ordering operator()(const A&, const B&) const {
        return std::weak_ordering::equivalent;  // unreached: kinds are compared first
    }
};

// The items of a list or a vector, which compare alike; null for any other value.
const std::vector<value>* sequence_items(const value& v) {
    if (const auto* l = std::get_if<list>(&v.data)) return &l->items;
    if (const auto* w = std::get_if<vector>(&v.data)) return &w->items;
    return nullptr;
}

// The kind of a value for ordering, lists and vectors being one kind.
std::size_t order_kind(const value& v) {
    // Adding one to a list's index gives it the vector's ordering kind, so (1 2) equals [1 2].
    // Integers and floats stay separate kinds, so 1 and 1.0 differ, and every integer sorts before
    // every float.
    return std::holds_alternative<list>(v.data) ? v.data.index() + 1 : v.data.index();
}

// ---- The reader ----------------------------------------------------------------------------

std::optional<located> read_next(cursor& c, int depth);

// Skips whitespace, commas and comments.
void skip_blank(cursor& c) {
    while (!c.at_end()) {
        if (is_whitespace(c.peek())) {
            ++c.pos;
        } else if (c.peek() == ';') {
            // A comment runs to its newline, or to the end of the text when none follows.
            const std::size_t line_end = c.text.find('\n', c.pos);
            c.pos = line_end == std::string_view::npos ? c.text.size() : line_end + 1;
        } else {
            return;
        }
    }
}

std::string_view read_token(cursor& c) {
    const std::size_t start = c.pos;
    while (!c.at_end() && !is_delimiter(c.peek())) ++c.pos;
    return c.text.substr(start, c.pos - start);
}

// The index of the first of `items` that equals an earlier one, or no value when all differ.
std::optional<std::size_t> first_duplicate(const std::vector<const located*>& items) {
    // Indices are sorted stably by value, so within a group of equal values each later index
    // follows the earlier ones. For items [a, b, a, b], the candidates are 2 and 3, and 2 is
    // returned.
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return compare(items[a]->v, items[b]->v) < 0; });
    std::optional<std::size_t> later;
    for (std::size_t i = 1; i < order.size(); ++i)
        if (items[order[i - 1]]->v == items[order[i]]->v && (!later || order[i] < *later)) later = order[i];
    return later;
}

// Fails when two of `items` are equal, naming the later one as it is written.
void check_distinct(const cursor& c, const std::vector<const located*>& items, std::string_view what) {
    const auto duplicate = first_duplicate(items);
    if (!duplicate) return;
    const located& item = *items[*duplicate];
    // Quotes the duplicate as it is written in the text, not as a normalized value.
    fail(c.text, item.start,
         "duplicate " + std::string(what) + " " + quoted(c.text.substr(item.start, item.end - item.start)));
}

// The elements up to the closing bracket, the cursor just past the opening one at `open`.
std::vector<located> read_items(cursor& c, int depth, std::size_t open, char closing) {
    // opener is "{", "(", "[" or "#{", for use in messages.
    const std::string opener(c.text.substr(open, c.pos - open));
    std::vector<located> items;
    for (;;) {
        auto next = read_next(c, depth + 1);
        if (next) {
            items.push_back(std::move(*next));
            continue;
        }
        if (c.at_end()) fail(c.text, open, "unclosed '" + opener + "'");
        if (c.peek() != closing)
            fail(c.text, c.pos, std::string("unmatched '") + c.peek() + "'",
                 "the '" + opener + "' at " + position_of(c.text, open) + " is still open");
        ++c.pos;
        return items;
    }
}

value read_map(cursor& c, int depth) {
    const std::size_t open = c.pos++;
    std::vector<located> items = read_items(c, depth, open, '}');
    // An odd count is reported at the opening brace, before any key is checked.
    if (items.size() % 2 != 0) fail(c.text, open, "map with an odd number of elements");
    std::vector<const located*> keys;
    // Keys are the even-indexed elements. They are checked for duplicates while the located start
    // and end are still there for the message.
    for (std::size_t i = 0; i < items.size(); i += 2) keys.push_back(&items[i]);
    check_distinct(c, keys, "map key");
    map m;
    for (std::size_t i = 0; i < items.size(); i += 2)
        m.entries.emplace_back(std::move(items[i].v), std::move(items[i + 1].v));
    return value{std::move(m)};
}

std::vector<value> values_of(std::vector<located> items) {
    std::vector<value> out;
    for (located& item : items) out.push_back(std::move(item.v));
    return out;
}

value read_sequence(cursor& c, int depth, char closing) {
    const std::size_t open = c.pos++;
    std::vector<value> items = values_of(read_items(c, depth, open, closing));
    if (closing == ')') return value{list{std::move(items)}};
    return value{vector{std::move(items)}};
}

value read_set(cursor& c, int depth) {
    const std::size_t open = c.pos;
    // Skips both characters of "#{".
    c.pos += 2;
    std::vector<located> items = read_items(c, depth, open, '}');
    std::vector<const located*> elements;
    for (const located& item : items) elements.push_back(&item);
    check_distinct(c, elements, "set element");
    return value{set{values_of(std::move(items))}};
}

// The four hexadecimal digits of a \u escape whose "u" is at c.pos - 1.
char32_t read_hex4(cursor& c, std::size_t escape) {
    // Near the end of the text, substr returns fewer than four characters, and the escape fails.
    // Errors point at the backslash.
    const std::string_view digits = c.text.substr(c.pos, 4);
    const auto code = digits.size() == 4 ? parse_digits(digits, 16) : std::nullopt;
    if (!code) fail(c.text, escape, "invalid \\u escape");
    c.pos += 4;
    return *code;
}

// The code point of a \u escape in a string, joining the two halves of a surrogate pair.
char32_t read_unicode_escape(cursor& c, std::size_t escape) {
    const char32_t code = read_hex4(c, escape);
    if (!is_surrogate(code)) return code;
    if (code >= 0xDC00 || c.text.substr(c.pos, 2) != "\\u") fail(c.text, escape, "unpaired surrogate in \\u escape");
    c.pos += 2;
    const char32_t low = read_hex4(c, escape);
    if (low < 0xDC00 || low > 0xDFFF) fail(c.text, escape, "unpaired surrogate in \\u escape");
    return 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
}

value read_string(cursor& c) {
    const std::size_t open = c.pos++;
    std::string out;
    for (;;) {
        // Text between escapes is copied as is, including raw newlines.
        const std::size_t stop = c.text.find_first_of("\"\\", c.pos);
        if (stop == std::string_view::npos) fail(c.text, open, "unclosed string");
        out += c.text.substr(c.pos, stop - c.pos);
        c.pos = stop + 1;
        if (c.text[stop] == '"') return value{string{std::move(out)}};
        if (c.at_end()) fail(c.text, open, "unclosed string");
        const char escaped = c.text[c.pos++];
        switch (escaped) {
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'u': append_utf8(out, read_unicode_escape(c, stop)); break;
            // Quotes the backslash plus the whole UTF-8 sequence that follows it, so a multibyte
            // character is not split.
            default: fail(c.text, stop, "invalid escape " + quoted(c.text.substr(stop, sequence_length(escaped) + 1)));
        }
    }
}

// The character named by the text after a backslash ("a", "newline", "u00e9", "o101").
std::optional<char32_t> character_code(std::string_view body) {
    if (body.size() == sequence_length(body[0])) return decode_code_point(body);
    const struct { std::string_view name; char32_t code; } names[] = {
        {"newline", U'\n'}, {"return", U'\r'},   {"space", U' '},
        {"tab", U'\t'},     {"formfeed", U'\f'}, {"backspace", U'\b'},
    };
    for (const auto& n : names)
        if (body == n.name) return n.code;
    // Needs exactly four hexadecimal digits; a surrogate code is rejected.
    if (body[0] == 'u' && body.size() == 5) {
        const auto code = parse_digits(body.substr(1), 16);
        if (code && !is_surrogate(*code)) return code;
    }
    // Takes one to three octal digits up to 0377: "o101" gives 65.
    if (body[0] == 'o' && body.size() >= 2 && body.size() <= 4) {
        const auto code = parse_digits(body.substr(1), 8);
        if (code && *code <= 0377) return code;
    }
    return std::nullopt;
}

value read_character(cursor& c) {
    const std::size_t start = c.pos++;
    if (c.at_end() || is_whitespace(c.peek())) fail(c.text, start, "backslash with no character after it");
    // The first character is taken whatever it is, so \( and \; are characters too.
    c.pos = std::min(c.pos + sequence_length(c.peek()), c.text.size());
    while (!c.at_end() && !is_delimiter(c.peek())) ++c.pos;
    const std::string_view body = c.text.substr(start + 1, c.pos - start - 1);
    const auto code = character_code(body);
    if (!code) fail(c.text, start, "invalid character " + quoted(c.text.substr(start, c.pos - start)));
    return value{character{*code}};
}

value read_tagged(cursor& c, int depth, std::size_t start, std::string_view tag) {
    const std::string name = "#" + std::string(tag);
    // Only these two tags are known; any other fails before its element is read.
    if (tag != "inst" && tag != "uuid") fail(c.text, start, "unknown tag " + quoted(name));
    // Blanks and discards may come before the element. An element that is not a string fails at
    // the element's position.
    auto element = read_next(c, depth + 1);
    if (!element) fail(c.text, start, name + " with no element after it");
    const auto* text = std::get_if<string>(&element->v.data);
    if (!text) fail(c.text, element->start, name + " needs a string, not " + std::string(kind_name(element->v)));
    if (tag == "uuid") {
        if (!is_uuid_text(text->text)) fail(c.text, element->start, "invalid #uuid text " + quoted(text->text));
        return value{uuid{text->text}};
    }
    auto moment = parse_instant(text->text);
    if (!moment) fail(c.text, element->start, "invalid #inst text " + quoted(text->text));
    return value{std::move(*moment)};
}

value read_dispatch(cursor& c, int depth) {
    const std::size_t start = c.pos;
    // At the end of the text, '\0' matches no branch, so a lone '#' fails as an invalid token.
    const char next = start + 1 < c.text.size() ? c.text[start + 1] : '\0';
    if (next == '{') return read_set(c, depth);
    if (next == '#') {
        c.pos += 2;
        const std::string_view name = read_token(c);
        // These are the symbolic values ##Inf, ##-Inf and ##NaN, none of which is marked exact.
        if (name == "Inf") return value{floating{std::numeric_limits<double>::infinity(), false}};
        if (name == "-Inf") return value{floating{-std::numeric_limits<double>::infinity(), false}};
        if (name == "NaN") return value{floating{std::numeric_limits<double>::quiet_NaN(), false}};
        fail(c.text, start, "invalid symbolic value " + quoted("##" + std::string(name)));
    }
    // A tag must begin with a letter, so "#1" is an invalid token.
    if (is_alpha(next)) {
        ++c.pos;
        return read_tagged(c, depth, start, read_token(c));
    }
    ++c.pos;
    fail(c.text, start, "invalid token " + quoted("#" + std::string(read_token(c))));
}

// The element that starts at the cursor, which is not blank, a discard or a closing bracket.
value read_element(cursor& c, int depth) {
    switch (c.peek()) {
        case '(': return read_sequence(c, depth, ')');
        case '[': return read_sequence(c, depth, ']');
        case '{': return read_map(c, depth);
        case '"': return read_string(c);
        case '\\': return read_character(c);
        case '#': return read_dispatch(c, depth);
        default: {
            // read_next has already handled blanks, comments, closing brackets and discards, so
            // the token here is never empty and token_value can read its first character.
            const std::size_t start = c.pos;
            return token_value(c.text, start, read_token(c));
        }
    }
}

// The next element after blanks and discarded elements; no value at the end of the text or
// before a closing bracket, which is left unread.
std::optional<located> read_next(cursor& c, int depth) {
    // The top level is depth 0. Each collection, tagged element or discard reads its inner
    // elements at one level deeper.
    if (depth > max_depth) fail(c.text, c.pos, "nesting deeper than " + std::to_string(max_depth) + " levels");
    for (;;) {
        skip_blank(c);
        if (c.at_end() || is_closing(c.peek())) return std::nullopt;
        const std::size_t start = c.pos;
        if (c.text.substr(start, 2) == "#_") {
            c.pos += 2;
            // The discarded element is read in full and then dropped. Because this recurses, "#_
            // #_ a b c" drops a and b and returns c.
            if (!read_next(c, depth + 1)) fail(c.text, start, "#_ with no element after it");
            continue;
        }
        value v = read_element(c, depth);
        return located{std::move(v), start, c.pos};
    }
}

}  // namespace

std::weak_ordering compare(const value& a, const value& b) {
    // Kinds come first, so values of different kinds are never equivalent.
    if (const auto kinds = order_kind(a) <=> order_kind(b); kinds != 0) return kinds;
    const auto* a_items = sequence_items(a);
    const auto* b_items = sequence_items(b);
    // A list and a vector compare item by item, as the same kind.
    if (a_items && b_items) return compare_items(pointers(*a_items), pointers(*b_items));
    return std::visit(same_kind_order{}, a.data, b.data);
}

// Equality is equivalence under compare, so NaN equals NaN, 0.0 equals -0.0, and uuids equal
// regardless of case.
bool operator==(const value& a, const value& b) { return compare(a, b) == 0; }

std::optional<value> read_first(std::string_view text) {
    cursor c{text};
    // Only the first value is read; text after it is not examined.
    auto first = read_next(c, 0);
    if (first) return std::move(first->v);
    // With no value and not at the end, the cursor stopped at a stray closing bracket.
    if (!c.at_end()) fail(text, c.pos, std::string("unmatched '") + c.peek() + "'");
    return std::nullopt;
}

const value* find(const map& m, const value& key) {
    // A linear scan returning the first match. Maps from read_map have distinct keys, so there is
    // only one match.
    for (const auto& [k, v] : m.entries)
        if (k == key) return &v;
    return nullptr;
}

// Huge integers become infinity, as in nearest_double.
double to_double(const integer& n) { return nearest_double(n.digits, n.negative); }

std::string_view kind_name(const value& v) {
    static constexpr std::string_view names[] = {
        "nil",      "a boolean", "an integer", "a floating-point number", "a string", "a character", "a symbol",
        "a keyword", "an #inst", "a #uuid",  "a list",     "a vector",                "a map",    "a set",
    };
    static_assert(std::size(names) == std::variant_size_v<decltype(value::data)>);
    // The names follow the order of the value alternatives, and the static_assert keeps their
    // count equal to the number of alternatives.
    return names[v.data.index()];
}

}  // namespace velquor::monitoring::edn
