#include "monitoring/quillmark.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <unistd.h>

namespace velquor::monitoring::quillmark {

namespace {

// The clock is not read: the uptime and the tick rate are fixed.
constexpr float ticks_per_second = 100.0f;
constexpr float seconds_since_boot = 14520227.0f;
constexpr int percentage_factor = 100;

// The text set aside per expected key of the process map, more than most executable paths take.
constexpr std::size_t reserved_path_bytes = 64;

// --- Decimal digits ---

// |v| = 0.d1d2...dn x 10^exponent, digits without trailing zeros: 97.5 is {"975", 2}.
struct decimal_digits {
    std::string digits;
    int exponent;
};

// The shortest digits that read back as `magnitude` (a positive finite value), as to_chars
// chooses them: the nearest to the value, and the even one of two equally near.
template <typename T>
decimal_digits shortest_digits(T magnitude) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific).ptr;
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    decimal_digits result{{}, 0};
    for (const char c : text.substr(0, e))
        if (c != '.') result.digits += c;
    const std::string_view power = text.substr(e + 1);
    std::from_chars(power.data() + (power.front() == '+' ? 1 : 0), power.data() + power.size(), result.exponent);
    result.exponent += 1;
    while (result.digits.size() > 1 && result.digits.back() == '0') result.digits.pop_back();
    return result;
}

// The digit of `d` at index `k` of its digits, 0 outside them.
char digit_at(const decimal_digits& d, int k) {
    return k >= 0 && k < static_cast<int>(d.digits.size()) ? d.digits[static_cast<std::size_t>(k)] : '0';
}

// `d` rounded half up at the second decimal, as text after the sign: {"2675", 1} gives "2.68",
// {"995", 0} gives "1.00".
std::string hundredths_text(bool negative, const decimal_digits& d) {
    const int whole = d.exponent;  // digits before the point; none below 1
    char out[400];                 // a carry, up to 309 integer digits and two decimals
    char* const first = out + 1;
    char* end = first;
    if (whole <= 0) *end++ = '0';
    for (int k = std::min(whole, 0); k < whole + 2; ++k) *end++ = digit_at(d, k);
    char* begin = first;
    if (digit_at(d, whole + 2) >= '5') {
        char* p = end - 1;
        while (p >= first && *p == '9') *p-- = '0';
        if (p >= first) ++*p;
        else *--begin = '1';
    }
    std::string text(negative ? "-" : "");
    text.append(begin, end - 2);
    text += '.';
    text.append(end - 2, end);
    return text;
}

// --- Value text ---

// The last whole number a float keeps every digit of, as an exponent of two.
constexpr int exact_whole_exponent = 25;

// floor(power * log10(2)) for 0 <= power < 1650.
constexpr int floor_log10_pow2(int power) { return (power * 78913) >> 18; }

// True when the magnitude is written from the digits of its whole number.
bool is_whole_below_2_63(float magnitude) {
    return magnitude >= 1.0f && magnitude < 9223372036854775808.0f && magnitude == std::floor(magnitude);
}

// The digits of a whole magnitude below 2^63: all of them up to 2^29, and from there up the
// last floor((e - 25) log10 2) rounded off half up, 2^e being the magnitude's leading bit.
// 536870976 gives {"53687098", 9}.
decimal_digits whole_number_digits(float magnitude) {
    const auto whole = static_cast<std::uint64_t>(magnitude);
    const int e = std::ilogb(magnitude);
    const int dropped = e >= exact_whole_exponent ? floor_log10_pow2(e - exact_whole_exponent) : 0;
    std::uint64_t unit = 1;
    for (int i = 0; i < dropped; ++i) unit *= 10;
    const std::uint64_t kept = whole / unit + (2 * (whole % unit) >= unit ? 1 : 0);
    decimal_digits result{std::to_string(kept), 0};
    result.exponent = static_cast<int>(result.digits.size()) + dropped;
    while (result.digits.size() > 1 && result.digits.back() == '0') result.digits.pop_back();
    return result;
}

// True when a value of decimal exponent x (|v| = 0.d... x 10^x) is written without "E":
// from 0.001 up to, but not including, 10^7.
constexpr bool is_plain_range(int x) { return x >= -2 && x <= 7; }

// The digits laid out: 975 x 10^2 as "97.5", 1 x 10^8 as "1.0E7", 1 x 10^-3 as "1.0E-4".
std::string layout_digits(const decimal_digits& d) {
    const std::string& s = d.digits;
    const int x = d.exponent;
    if (!is_plain_range(x)) {
        std::string result(1, s[0]);
        result += '.';
        result += s.size() > 1 ? s.substr(1) : "0";
        result += 'E';
        result += std::to_string(x - 1);
        return result;
    }
    if (x <= 0) return "0." + std::string(static_cast<std::size_t>(-x), '0') + s;
    const auto whole = static_cast<std::size_t>(x);
    std::string result = s.substr(0, whole);
    result.resize(whole, '0');
    result += '.';
    result += s.size() > whole ? s.substr(whole) : "0";
    return result;
}

// --- Process map order ---

// Rearranges the hash so that plain comparison orders it five bits at a time from the low
// end: bits 0-4 become the top five bits, bits 30-31 the lowest two.
std::uint32_t trie_order_key(std::uint32_t hash) {
    std::uint32_t key = 0;
    for (int group = 0; group < 6; ++group) key = (key << 5) | ((hash >> (5 * group)) & 0x1F);
    return (key << 2) | (hash >> 30);
}

// Whether record a comes before record b in a large map: the absent path first, then by the
// order key, equal keys in first-met order. The text is appended in first-met order, so offset
// and length order the records as they were met: an empty path shares its offset only with the
// path met after it.
template <typename Record>
bool comes_first(const Record& a, const Record& b) {
    if (a.absent != b.absent) return a.absent;
    if (a.order_key != b.order_key) return a.order_key < b.order_key;
    if (a.offset != b.offset) return a.offset < b.offset;
    return a.length < b.length;
}

// --- Chart block ---

constexpr std::string_view chart_text =
    "CHART velquor-excessive-cpu.utilization '' 'Excessive CPU utilization' 'Metrics' "
    "'Excessive CPU utilization' 'velquor-excessive-cpu.utlization' line 60004 60 '' '' 'cpu'\n";
constexpr std::string_view begin_text = "\nBEGIN velquor-excessive-cpu.utilization 0\n";
constexpr std::string_view end_text = "\nEND\n";
constexpr std::string_view id_suffix = "_excessive_cpu_utilization'";

// Appends the block of `entries` to `out`, anything with append(std::string_view); `entries`
// is anything with visit(f), calling f(std::optional<std::string_view> path, float percentage)
// for each entry in the map's order.
template <typename Sink, typename Entries>
void render_into(Sink& out, const Entries& entries) {
    out.append(chart_text);
    bool first = true;
    entries.visit([&](std::optional<std::string_view> path, float) {
        const std::string key = key_text(path);
        if (!first) out.append("\n");
        first = false;
        out.append("DIMENSION '");
        out.append(key);
        out.append(id_suffix);
        out.append(" '");
        out.append(key);
        out.append(id_suffix);
        out.append(" absolute 1 1");
    });
    out.append(begin_text);
    first = true;
    entries.visit([&](std::optional<std::string_view> path, float percentage) {
        if (!first) out.append("\n");
        first = false;
        out.append("SET '");
        out.append(key_text(path));
        out.append(id_suffix);
        out.append(" = ");
        out.append(value_text(percentage));
    });
    out.append(end_text);
    out.append("\n");
}

// The entries of a map that may be no value, visited as render_into wants them: those of the
// compact map the pass builds, and those of a list of entries.
struct maybe_path_map {
    const std::optional<path_map>& map;
    template <typename Visit>
    void visit(Visit&& each) const {
        if (map) map->visit(each);
    }
};

struct maybe_entry_list {
    const process_map_entries& map;
    template <typename Visit>
    void visit(Visit&& each) const {
        if (!map) return;
        for (const process_entry& entry : *map) each(std::optional<std::string_view>(entry.path), entry.percentage);
    }
};

// A sink that collects the block in memory.
struct string_sink {
    std::string text;
    void append(std::string_view part) { text.append(part); }
};

}  // namespace

// --- CPU check ---

double cpu_percentage(const utils::stat_fields& fields) {
    const double total = static_cast<double>(fields.user_time) + static_cast<double>(fields.system_time);
    const double start = static_cast<double>(fields.start_time) / static_cast<double>(ticks_per_second);
    const double elapsed = static_cast<double>(seconds_since_boot) - start;
    const double busy = total / static_cast<double>(ticks_per_second);
    const double ratio = busy / elapsed;
    return percentage_factor * ratio;
}

std::string two_decimal_text(double value) {
    if (std::isnan(value)) return "NaN";
    const bool negative = std::signbit(value);
    if (std::isinf(value)) return negative ? "-Infinity" : "Infinity";
    if (value == 0.0) return negative ? "-0.00" : "0.00";
    return hundredths_text(negative, shortest_digits(std::fabs(value)));
}

std::string value_text(float value) {
    if (std::isnan(value)) return "NaN";
    const std::string sign = std::signbit(value) ? "-" : "";
    if (std::isinf(value)) return sign + "Infinity";
    if (value == 0.0f) return sign + "0.0";
    const float magnitude = std::fabs(value);
    return sign + layout_digits(is_whole_below_2_63(magnitude) ? whole_number_digits(magnitude)
                                                              : shortest_digits(magnitude));
}

std::optional<process_entry> get_cpu_usage_percentage(double threshold, std::optional<std::string_view> pid,
                                                      std::string_view root) {
    const std::optional<utils::stat_fields> fields = utils::read_stat_fields(pid, root);
    if (!fields) return std::nullopt;
    executable_path path = utils::read_exe_file(pid, root);
    const float percentage = utils::change_to_float(two_decimal_text(cpu_percentage(*fields)));
    if (!(static_cast<double>(percentage) > threshold)) return std::nullopt;
    return process_entry{std::move(path), percentage};
}

// --- Process map ---

std::uint32_t polynomial_hash(std::string_view text) {
    std::uint32_t t = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        std::uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t j = 1; j < length && i + j < text.size(); ++j)
            code = (code << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3Fu);
        i += length;
        if (code >= 0x10000) {
            t = 31 * t + (0xD800 + ((code - 0x10000) >> 10));
            t = 31 * t + (0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            t = 31 * t + code;
        }
    }
    return t;
}

std::uint32_t path_hash(std::string_view path) {
    const std::uint32_t t = polynomial_hash(path);
    if (t == 0) return 0;
    // MurmurHash3 x86_32, seed 0, over the single four-byte block t.
    std::uint32_t k = t * 0xCC9E2D51u;
    k = std::rotl(k, 15) * 0x1B873593u;
    std::uint32_t h = std::rotl(k, 13) * 5 + 0xE6546B64u;
    h ^= 4;
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

process_map_builder::process_map_builder(std::size_t expected_keys) {
    // Room set aside is address space only until it is written, so the text's room is generous:
    // growing it later would hold the old and the new copy at once.
    map_.text_.reserve(expected_keys * reserved_path_bytes);
    map_.records_.reserve(expected_keys);
    // The index is written through, so it starts small and grows with the keys actually met.
    slots_.assign(16, 0);
}

std::string_view process_map_builder::path_at(std::size_t index) const { return *map_.path_of(map_.records_[index]); }

std::optional<std::size_t> process_map_builder::find(std::string_view path, std::uint32_t key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = key & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t index = slots_[slot] - 1;
        if (map_.records_[index].order_key == key && path_at(index) == path) return index;
    }
    return std::nullopt;
}

void process_map_builder::insert_slot(std::size_t index, std::uint32_t key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = key & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(index + 1);
}

void process_map_builder::grow_slots() {
    // The records hold every key, so the old index goes before the new one is made.
    const std::size_t size = 2 * slots_.size();
    slots_ = std::vector<std::uint32_t>();
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < map_.records_.size(); ++i)
        if (!map_.records_[i].absent) insert_slot(i, map_.records_[i].order_key);
}

void process_map_builder::append_record(std::optional<std::string_view> path, float percentage, std::uint32_t key) {
    std::string& text = map_.text_;
    const std::size_t length = path ? path->size() : 0;
    // Offsets and lengths are kept in 32 bits.
    if (length >= (std::size_t{1} << 31) || text.size() + length > UINT32_MAX)
        throw std::length_error("the paths of the process map exceed 4 GiB");
    map_.records_.push_back({static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(length),
                             path ? 0u : 1u, percentage, key});
    if (path) text.append(*path);
}

void process_map_builder::merge(std::optional<std::string_view> path, float percentage) {
    if (!path) {
        if (absent_) {
            map_.records_[*absent_].percentage = percentage;
            return;
        }
        absent_ = map_.records_.size();
        append_record(std::nullopt, percentage, 0);
        return;
    }
    const std::uint32_t key = trie_order_key(path_hash(*path));
    if (const auto index = find(*path, key)) {
        map_.records_[*index].percentage = percentage;
        return;
    }
    if (2 * (map_.records_.size() + 1) > slots_.size()) grow_slots();
    append_record(path, percentage, key);
    insert_slot(map_.records_.size() - 1, key);
}

std::optional<path_map> process_map_builder::build() && {
    slots_ = std::vector<std::uint32_t>();  // frees the index; assigning {} would keep its storage
    auto& records = map_.records_;
    if (records.empty()) return std::nullopt;
    if (records.size() > 8)
        std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return comes_first(a, b); });
    return std::move(map_);
}

process_map_entries entries_of(const std::optional<path_map>& map) {
    if (!map) return std::nullopt;
    std::vector<process_entry> entries;
    entries.reserve(map->size());
    map->visit([&](std::optional<std::string_view> path, float percentage) {
        entries.push_back({path ? executable_path(*path) : std::nullopt, percentage});
    });
    return entries;
}

namespace {

// The pass over the listing; the ids are freed when it returns.
process_map_builder merged_processes(double threshold, std::string_view root) {
    const utils::process_id_list ids = utils::get_processes_list(root);
    process_map_builder map(ids.size());
    for (const std::string_view id : ids)
        if (const auto entry = get_cpu_usage_percentage(threshold, id, root)) map.merge(entry->path, entry->percentage);
    return map;
}

}  // namespace

std::optional<path_map> process_map(double threshold, std::string_view root) {
    return merged_processes(threshold, root).build();
}

// --- Chart output ---

std::string key_text(std::optional<std::string_view> path) {
    if (!path) return "null";
    std::string text;
    text.reserve(path->size());
    for (const char c : *path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            text += c == '\'' || c == '\n' || c == '\r' ? '?' : c;
        else if ((byte & 0xC0) != 0x80)  // the first byte of a character outside US-ASCII
            text += '?';
    }
    return text;
}

std::string render_block(const std::optional<path_map>& map) {
    string_sink sink;
    render_into(sink, maybe_path_map{map});
    return std::move(sink.text);
}

std::string render_block(const process_map_entries& map) {
    string_sink sink;
    render_into(sink, maybe_entry_list{map});
    return std::move(sink.text);
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

fd_writer::fd_writer(int fd) : fd_(fd) { buffer_.reserve(buffer_bytes); }

void fd_writer::append(std::string_view text) {
    while (!text.empty()) {
        const std::size_t taken = std::min(text.size(), buffer_bytes - buffer_.size());
        buffer_.append(text.substr(0, taken));
        text.remove_prefix(taken);
        if (buffer_.size() == buffer_bytes) flush();
    }
}

void fd_writer::flush() {
    if (buffer_.empty()) return;
    write_all(fd_, buffer_);
    buffer_.clear();
}

void write_block(int fd, const std::optional<path_map>& map) {
    fd_writer out(fd);
    render_into(out, maybe_path_map{map});
    out.flush();
}

void write_block(int fd, const process_map_entries& map) {
    fd_writer out(fd);
    render_into(out, maybe_entry_list{map});
    out.flush();
}

void netdata_output(const std::optional<path_map>& map) { write_block(STDOUT_FILENO, map); }

}  // namespace velquor::monitoring::quillmark
