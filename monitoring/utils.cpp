#include "monitoring/utils.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace velquor::monitoring::utils {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_high_byte(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Appends the text of `bytes` read as US-ASCII to `text`: each byte from 0x80 up becomes U+FFFD.
void append_decoded(std::string& text, std::string_view bytes) {
    if (std::none_of(bytes.begin(), bytes.end(), is_high_byte)) {
        text.append(bytes);
        return;
    }
    for (const char c : bytes) {
        if (is_high_byte(c)) {
            text += replacement_character;
        } else {
            text += c;
        }
    }
}

// The text of `bytes` read as US-ASCII.
std::string decode(std::string_view bytes) {
    if (std::none_of(bytes.begin(), bytes.end(), is_high_byte)) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size() + 2 * static_cast<std::size_t>(std::count_if(bytes.begin(), bytes.end(), is_high_byte)));
    append_decoded(text, bytes);
    return text;
}

// `text` in double quotes, fit for a diagnostic: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + '"';
}

std::string not_a_number_message(std::string_view text) { return "not a number: " + quoted(text); }

// ---- numbers ----

// `text` without the characters up to U+0020 at either end.
std::string_view trim(std::string_view text) {
    const auto is_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The number of characters at the start of `text` that `accept` takes.
std::size_t run_length(std::string_view text, bool (*accept)(char)) {
    return static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), accept) - text.begin());
}

// A number without its sign, hexadecimal prefix and type letter, cut into its parts.
struct number_parts {
    std::string_view integer;   // the digits before the point
    std::string_view fraction;  // the digits after it
    std::string_view exponent;  // the exponent's digits, its sign included ("-45"); empty when there is none
    std::string_view number;    // everything above, as it stands in the text
};

// The exponent at the start of `text` ("e-45", "p+3"), its marker included: its length, 0 when there is
// none, or no value when a marker stands without digits.
std::optional<std::size_t> exponent_length(std::string_view text, char marker) {
    if (text.empty() || (text[0] | 0x20) != marker) return 0;
    const std::size_t sign = text.size() > 1 && (text[1] == '+' || text[1] == '-') ? 1 : 0;
    const std::size_t digits = run_length(text.substr(1 + sign), is_digit);
    if (digits == 0) return std::nullopt;
    return 1 + sign + digits;
}

// The parts of a decimal ("1.5e3") or hexadecimal ("1.8p3") number that fills `text`, an optional type
// letter after it; or no value when `text` is not one.
std::optional<number_parts> split_number(std::string_view text, bool hex) {
    const auto digit = hex ? is_hex_digit : is_digit;
    number_parts parts;
    parts.integer = text.substr(0, run_length(text, digit));
    std::size_t at = parts.integer.size();
    if (at < text.size() && text[at] == '.') {
        parts.fraction = text.substr(at + 1, run_length(text.substr(at + 1), digit));
        at += 1 + parts.fraction.size();
    }
    if (parts.integer.empty() && parts.fraction.empty()) return std::nullopt;
    const auto exponent = exponent_length(text.substr(at), hex ? 'p' : 'e');
    if (!exponent || (hex && *exponent == 0)) return std::nullopt;
    if (*exponent > 0) parts.exponent = text.substr(at + 1, *exponent - 1);
    at += *exponent;
    parts.number = text.substr(0, at);
    const std::string_view rest = text.substr(at);
    if (!rest.empty() && (rest.size() > 1 || std::string_view("fFdD").find(rest[0]) == std::string_view::npos)) {
        return std::nullopt;
    }
    return parts;
}

// The value of an exponent's digits ("-45"), held at a bound far beyond any float's range.
std::int64_t saturated_exponent(std::string_view exponent) {
    constexpr std::int64_t bound = std::int64_t{1} << 48;
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
    std::int64_t value = 0;
    for (const char c : exponent) value = std::min(bound, value * 10 + (c - '0'));
    return negative ? -value : value;
}

// Whether a non-zero number that no finite, non-zero float is nearest to is too large rather than too
// small: the weight of its leading digit is at least one. Such a number lies beyond 3.4e38 or below
// 7.1e-46, far from one on either side, so the leading digit's place decides. `digit_weight` is what one
// place of a digit is worth in units of the exponent: 1 for decimal digits, 4 bits for hexadecimal ones.
bool is_too_large(const number_parts& parts, std::int64_t digit_weight) {
    const auto nonzero = [](char c) { return c != '0'; };
    std::int64_t place;
    if (const auto lead = std::find_if(parts.integer.begin(), parts.integer.end(), nonzero);
        lead != parts.integer.end()) {
        place = parts.integer.end() - lead - 1;
    } else {
        place = -(std::find_if(parts.fraction.begin(), parts.fraction.end(), nonzero) - parts.fraction.begin()) - 1;
    }
    return place * digit_weight + saturated_exponent(parts.exponent) >= 0;
}

// The float nearest to the number, rounded once from its exact value, ties to even; no value when the
// conversion does not take the whole number.
std::optional<float> nearest_float(const number_parts& parts, bool hex) {
    const char* const end = parts.number.data() + parts.number.size();
    float value = 0.0f;
    const auto [stop, error] = std::from_chars(parts.number.data(), end, value,
                                               hex ? std::chars_format::hex : std::chars_format::general);
    // Out of range leaves `value` unset: the number rounds to infinity or to zero.
    if (error == std::errc::result_out_of_range) {
        return is_too_large(parts, hex ? 4 : 1) ? std::numeric_limits<float>::infinity() : 0.0f;
    }
    if (error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

// The float nearest to a plain run of up to 19 decimal digits, the counts of a stat line; no value
// for any other text.
std::optional<float> plain_integer(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return static_cast<float>(value);  // rounds to nearest, ties to even
}

// The value of a number text, or no value when `text` is not one.
std::optional<float> parse_float(std::string_view text) {
    if (const auto value = plain_integer(text)) return value;
    text = trim(text);
    if (text.empty()) return std::nullopt;
    const bool negative = text[0] == '-';
    if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
    if (text == "NaN") return std::numeric_limits<float>::quiet_NaN();
    if (text == "Infinity") return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) text.remove_prefix(2);
    const auto parts = split_number(text, hex);
    if (!parts) return std::nullopt;
    const auto value = nearest_float(*parts, hex);
    if (!value) return std::nullopt;
    return negative ? -*value : *value;
}

// ---- files ----

// `root`/`pid`/`leaf`: the id goes in as it stands, a U+FFFD as its UTF-8 bytes.
std::string process_path(std::string_view root, std::string_view pid, std::string_view leaf) {
    std::string path;
    path.reserve(root.size() + pid.size() + leaf.size() + 2);
    path.append(root).append("/").append(pid).append("/").append(leaf);
    return path;
}

// Room for a file's content: a stat file fits on the stack; a longer one moves to the heap.
struct read_buffer {
    std::array<char, 4096> stack;
    std::string heap;
};

// The rest of the open file `fd`, read until a read gives nothing, or no value when a read fails.
std::optional<std::string_view> read_to_end(int fd, read_buffer& buffer) {
    char* data = buffer.stack.data();
    std::size_t capacity = buffer.stack.size();
    std::size_t size = 0;
    for (;;) {
        if (size == capacity) {
            if (data == buffer.stack.data()) buffer.heap.assign(data, size);
            buffer.heap.resize(2 * capacity);
            data = buffer.heap.data();
            capacity = buffer.heap.size();
        }
        const ssize_t count = read(fd, data + size, capacity - size);
        if (count == 0) return std::string_view(data, size);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        size += static_cast<std::size_t>(count);
    }
}

// The whole content of the file at `path`, or no value when it cannot be opened or read: Linux fails
// the read of a stat file whose process was reaped after the opening.
std::optional<std::string_view> read_file(const std::string& path, read_buffer& buffer) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const auto text = read_to_end(fd, buffer);
    close(fd);
    return text;
}

// The line of `text` that starts at `start`, up to its line break ("\n" or "\r\n") or the text's end.
std::string_view line_at(std::string_view text, std::size_t start) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    if (end < text.size() && end > start && text[end - 1] == '\r') --end;
    return text.substr(start, end - start);
}

// Whether `text` is made of line breaks ("\n" and "\r\n") and nothing else.
bool is_only_line_breaks(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
        else if (text[at] != '\n') return false;
    }
    return true;
}

// The first line of `text`, or no value when the text is made of line breaks only. A text without a
// line break is one line, the empty text the empty line.
std::optional<std::string_view> first_line(std::string_view text) {
    const std::string_view line = line_at(text, 0);
    if (line.empty() && !text.empty() && is_only_line_breaks(text)) return std::nullopt;
    return line;
}

// A stat file's whole text, kept for a command name that holds a line break, and its first line.
struct stat_text {
    std::string_view text;
    std::string_view line;
};

// The text of the stat file at `path` and its first line, or no value when the file cannot be
// read or holds line breaks only.
std::optional<stat_text> read_stat_text(const std::string& path, read_buffer& buffer) {
    const auto text = read_file(path, buffer);
    if (!text) return std::nullopt;
    const auto line = first_line(*text);
    if (!line) return std::nullopt;
    return stat_text{*text, *line};
}

// The fields of a stat line up to the start time, cut at single spaces.
struct stat_line_fields {
    std::array<std::string_view, 22> fields;
    std::size_t count = 0;  // positions present, empty fields at the end of the line not counted
};

// The fields of `line` cut at each single space, the first of them at position `first`; an empty field
// between two spaces keeps its position. Stops once the start time's position is known to be present.
stat_line_fields split_fields(std::string_view line, std::size_t first) {
    stat_line_fields split;
    std::size_t position = first;
    std::size_t start = 0;
    while (split.count < split.fields.size()) {
        const std::size_t space = std::min(line.find(' ', start), line.size());
        const std::string_view field = line.substr(start, space - start);
        if (position < split.fields.size()) split.fields[position] = field;
        if (!field.empty()) split.count = position + 1;
        if (space == line.size()) break;
        start = space + 1;
        ++position;
    }
    return split;
}

// Where the command name of a stat line starts: the index of its "(" when it is the first character of
// position 1 of a line that does not begin with a space.
std::optional<std::size_t> command_name_start(std::string_view line) {
    if (line.empty() || line[0] == ' ') return std::nullopt;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 >= line.size() || line[space + 1] != '(') return std::nullopt;
    return space + 1;
}

// The index of the last ")" followed by a space in `text` after `name`, the name's "(".
std::optional<std::size_t> last_name_end(std::string_view text, std::size_t name) {
    // memrchr looks for ")" many bytes at a time; in a line written by Linux none follows the name.
    std::size_t size = text.empty() ? 0 : text.size() - 1;
    while (const void* found = memrchr(text.data(), ')', size)) {
        const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        if (end <= name) return std::nullopt;
        if (text[end + 1] == ' ') return end;
        size = end;
    }
    return std::nullopt;
}

// The fields of the stat text, whose first line is `line`. A command name in parentheses may hold
// spaces, ") " and line feeds ("42 (a) b\nc) S ..."): it ends at the last ") " of the first line when
// the fields after it there reach the start time, or else at the last ") " of the whole text; the
// fields after it, to the end of its line, are positions 2 onwards. Without a name, the line's own split.
stat_line_fields stat_fields_of(std::string_view text, std::string_view line) {
    const auto name = command_name_start(line);
    if (!name) return split_fields(line, 0);
    if (const auto end = last_name_end(line, *name)) {
        const stat_line_fields split = split_fields(line_at(text, *end + 2), 2);
        if (split.count > 21) return split;
    }
    if (const auto end = last_name_end(text, *name)) return split_fields(line_at(text, *end + 2), 2);
    return split_fields(line, 0);
}

// What went wrong with the field at `position` of the stat file at `path`, Linux's field `position` + 1.
std::string field_failure(const std::string& path, std::size_t position, const char* name, std::string_view what) {
    return path + ": field " + std::to_string(position + 1) + " (" + name + "): " + std::string(what);
}

// The value of the field at `position` of the stat file at `path`.
float field_value(const stat_line_fields& split, std::size_t position, const char* name, const std::string& path) {
    if (position >= split.count) throw missing_value_error(field_failure(path, position, name, "missing"));
    const std::string_view field = split.fields[position];
    const auto value = parse_float(field);
    if (!value) throw number_format_error(field_failure(path, position, name, not_a_number_message(decode(field))));
    return *value;
}

}  // namespace

void process_id_list::add_decoded(std::string_view name) {
    append_decoded(text_, name);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

process_id_list get_processes_list(std::string_view root) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(std::string(root).c_str()), closedir);
    if (!dir) return {};
    process_id_list ids;
    // readdir64 gives no entry both at the end and on a failed read; either ends the listing.
    while (const dirent64* entry = readdir64(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (std::any_of(name.begin(), name.end(), is_digit)) ids.add_decoded(name);
    }
    return ids;
}

std::optional<std::string> read_proc_pid_stat(std::optional<std::string_view> pid, std::string_view root) {
    if (!pid) return std::nullopt;
    read_buffer buffer;
    const auto stat = read_stat_text(process_path(root, *pid, "stat"), buffer);
    if (!stat) return std::nullopt;
    return decode(stat->line);
}

std::optional<stat_fields> read_stat_fields(std::optional<std::string_view> pid, std::string_view root) {
    if (!pid) return std::nullopt;
    const std::string path = process_path(root, *pid, "stat");
    read_buffer buffer;
    const auto stat = read_stat_text(path, buffer);
    if (!stat) return std::nullopt;
    const stat_line_fields split = stat_fields_of(stat->text, stat->line);
    const float user_time = field_value(split, 13, "utime", path);
    const float system_time = field_value(split, 14, "stime", path);
    const float start_time = field_value(split, 21, "starttime", path);
    return stat_fields{user_time, system_time, start_time};
}

std::optional<std::string> read_exe_file(std::optional<std::string_view> pid, std::string_view root) {
    if (!pid) return std::nullopt;
    const std::string path = process_path(root, *pid, "exe");
    std::array<char, 4097> buffer;
    // readlink does not terminate its buffer; the length it returns marks the end.
    const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) {
        const int error = errno;
        // ESRCH: the process ended while its link was being read. EACCES and EPERM: another
        // user's process, seen without the privilege to inspect it.
        if (error == ENOENT || error == ESRCH || error == EACCES || error == EPERM) return std::nullopt;
        throw io_error("cannot read link " + path + ": " + std::strerror(error));
    }
    return decode(std::string_view(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(length), 4096)));
}

float change_to_float(std::optional<std::string_view> text) {
    if (!text) throw missing_value_error("no text to convert to a number");
    const auto value = parse_float(*text);
    if (!value) throw number_format_error(not_a_number_message(*text));
    return *value;
}

}  // namespace velquor::monitoring::utils
