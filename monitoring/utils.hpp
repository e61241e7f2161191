#pragma once

// The process table reader: the ids under /proc, a process's CPU times from its stat file,
// the target of its exe link, and the conversion of decimal text to a float.
//
// Text read from the process file system is decoded one byte at a time: bytes below 0x80 stay
// as they are, and every byte from 0x80 up becomes U+FFFD, held in a std::string as its UTF-8
// bytes "\xEF\xBF\xBD". So "?" and U+FFFD stay different characters, and a string is always
// valid UTF-8. An id holding U+FFFD goes into its paths as those bytes, so its files are not found.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velquor::monitoring::utils {

// A value that a step needs is not there (a conversion given no text, a stat line too short).
struct missing_value_error : std::runtime_error { using std::runtime_error::runtime_error; };
// Text that should hold a number does not.
struct number_format_error : std::runtime_error { using std::runtime_error::runtime_error; };
// A read of the process file system failed in a way that is not the process having vanished.
struct io_error : std::runtime_error { using std::runtime_error::runtime_error; };

// The process file system the program reads; tests pass a fixture directory instead.
inline constexpr std::string_view proc_root = "/proc";

// U+FFFD, the character that stands for each byte from 0x80 up, as UTF-8.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// A process's user time, system time and start time, in clock ticks.
struct stat_fields {
    float user_time;
    float system_time;
    float start_time;
    friend bool operator==(const stat_fields&, const stat_fields&) = default;
};

// The ids of a listing in the order they were added: their text back to back in one string,
// each id seen as a view into it. A host's hundred thousand ids take one allocation of text and
// one of ends instead of a string each.
class process_id_list {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        iterator() = default;
        std::string_view operator*() const { return (*list_)[index_]; }
        iterator& operator++() {
            ++index_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++index_;
            return before;
        }
        friend bool operator==(const iterator&, const iterator&) = default;

    private:
        friend class process_id_list;
        iterator(const process_id_list* list, std::size_t index) : list_(list), index_(index) {}
        const process_id_list* list_ = nullptr;
        std::size_t index_ = 0;
    };

    // Adds the decoded text of `name`, a name read from the file system, after the ids held.
    void add_decoded(std::string_view name);

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](std::size_t index) const {
        const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
        return std::string_view(text_).substr(begin, ends_[index] - begin);
    }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

private:
    std::string text_;
    std::vector<std::uint32_t> ends_;  // where each id's text ends in text_
};

// The names of the entries of `root` that hold a decimal digit, in directory order, decoded;
// empty when `root` cannot be opened.
process_id_list get_processes_list(std::string_view root = proc_root);

// The first line of `root`/`pid`/stat, decoded, without its line break; no value for no id,
// for a file that cannot be opened or read, and for a text made of line breaks only.
std::optional<std::string> read_proc_pid_stat(std::optional<std::string_view> pid, std::string_view root = proc_root);

// The user time, system time and start time of the process (Linux's stat fields 14, 15 and 22),
// or no value when read_proc_pid_stat gives none. The fields are cut at single spaces; a command
// name in parentheses may hold spaces, ") " and line feeds. Throws missing_value_error or
// number_format_error, naming the file and the field, for a line without those numbers.
std::optional<stat_fields> read_stat_fields(std::optional<std::string_view> pid, std::string_view root = proc_root);

// The target of `root`/`pid`/exe, decoded and cut to 4096 bytes, or no value for no id, for a
// link that does not exist, for a process that ended during the read and for a link the platform
// refuses to read. Throws io_error otherwise.
std::optional<std::string> read_exe_file(std::optional<std::string_view> pid, std::string_view root = proc_root);

// The float nearest to the number that `text` spells. Throws missing_value_error for no text
// and number_format_error for text that is not a number.
float change_to_float(std::optional<std::string_view> text);

}  // namespace velquor::monitoring::utils
