/*
 * Reads the configuration file into the threshold that starts one monitoring pass, and turns a
 * failed run into a diagnostic. read_threshold calls read_file, then passes the bytes through
 * decode_utf8 to threshold_from_text, which parses the first EDN value and looks up :threshold. A
 * file that cannot be opened yields default_threshold, while a file that opens but is unusable
 * throws. run then hands the threshold to quillmark::process_map and the result to
 * quillmark::netdata_output. describe_failure follows the chain of nested exceptions these steps
 * throw and writes one line per exception.
 */
#include "monitoring/core.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "monitoring/edn.hpp"
#include "monitoring/quillmark.hpp"
#include "monitoring/utils.hpp"

namespace velquor::monitoring::core {

namespace {

// Kept by decode_utf8, and used here only to add a hint when the first value is not a map.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
// Size of the stack buffer that each read() call fills.
constexpr std::size_t read_chunk_bytes = 65536;

// How many bytes from bytes[at] belong to one UTF-8 sequence, and whether they make a whole
// character; an invalid sequence counts as far as it stays a valid beginning (at least one byte).
struct sequence_span {
    std::size_t length;
    bool whole;
};

// The first continuation byte must fall in a range narrowed for the leads E0, ED, F0 and F4; later
// bytes must fall in 80–BF. For example, "\xE2\x82A" gives {2, false}: two bytes become one U+FFFD
// and 'A' is scanned again. C0, C1, F5–FF and a stray continuation byte give {1, false}.
sequence_span scan_sequence(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;   // no overlong forms
    else if (lead == 0xED) length = 3, high = 0x9F;  // no surrogates
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;   // no overlong forms
    else if (lead == 0xF4) length = 4, high = 0x8F;  // nothing above U+10FFFF
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else return {1, false};
    for (std::size_t k = 1; k < length; ++k) {
        // A sequence cut off by the end of the input is invalid and spans the bytes it has.
        if (at + k >= bytes.size()) return {k, false};
        const auto c = static_cast<unsigned char>(bytes[at + k]);
        if (c < low || c > high) return {k, false};
        // Only the first continuation byte has the narrowed range.
        low = 0x80;
        high = 0xBF;
    }
    return {length, true};
}

// Closes the descriptor when the read is over, whichever way it ends.
struct file_descriptor {
    // This is the open() result as is; a negative value means there is nothing to close.
    int fd;
    ~file_descriptor() {
        if (fd >= 0) close(fd);
    }
};

// Must be called right after the failing system call, while errno still holds its error.
utils::io_error read_failure(std::string_view path) {
    return utils::io_error("cannot read " + std::string(path) + ": " + std::strerror(errno));
}

// The first value of the configuration text, a syntax error nested in a configuration_error.
std::optional<edn::value> read_first_value(std::string_view text, std::string_view path) {
    // Only a syntax_error is wrapped; any other exception from the reader passes through
    // unchanged.
    try {
        return edn::read_first(text);
    } catch (const edn::syntax_error&) {
        std::throw_with_nested(configuration_error(std::string(path) + ": malformed EDN"));
    }
}

// The number `v` holds as a double, or no value when it is not a number.
std::optional<double> number_of(const edn::value& v) {
    // An integer goes through to_double, so :threshold 90 gives 90.0 and an enormous integer gives
    // infinity.
    if (const auto* n = std::get_if<edn::integer>(&v.data)) return edn::to_double(*n);
    if (const auto* f = std::get_if<edn::floating>(&v.data)) return f->number;
    return std::nullopt;
}

// A failure as one line of the diagnostic, with the failure nested in it, if any.
struct failure_line {
    std::string_view kind;
    std::string message;
    std::exception_ptr cause;
};

std::exception_ptr nested_cause(const std::exception& e) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    return nested ? nested->nested_ptr() : nullptr;
}

// The handlers are tried top down, and std::exception comes last so that it only labels standard
// exceptions not matched above. bad_alloc gets an empty message, so only its kind is printed.
failure_line describe_one(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const configuration_error& e) {
        return {"configuration error", e.what(), nested_cause(e)};
    } catch (const edn::syntax_error& e) {
        return {"EDN syntax error", e.what(), nested_cause(e)};
    } catch (const utils::io_error& e) {
        return {"I/O error", e.what(), nested_cause(e)};
    } catch (const utils::number_format_error& e) {
        return {"number format error", e.what(), nested_cause(e)};
    } catch (const utils::missing_value_error& e) {
        return {"missing value", e.what(), nested_cause(e)};
    } catch (const std::bad_alloc& e) {
        return {"out of memory", "", nested_cause(e)};
    } catch (const std::exception& e) {
        return {"failure", e.what(), nested_cause(e)};
    } catch (...) {
        return {"failure", "an exception of unknown type", nullptr};
    }
}

}  // namespace

// For example, "a\xFFb" becomes "a", U+FFFD, "b". The reserve is only a first guess, since each
// replacement is longer than the byte it replaces.
std::string decode_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto [length, whole] = scan_sequence(bytes, at);
        if (whole) text += bytes.substr(at, length);
        else text += utils::replacement_character;
        at += length;
    }
    return text;
}

std::optional<std::string> read_file(std::string_view path) {
    const std::string name(path);
    const file_descriptor file{open(name.c_str(), O_RDONLY | O_CLOEXEC)};
    // Any open() failure (missing, no permission, and so on) gives no value, so read_threshold
    // falls back to the default.
    if (file.fd < 0) return std::nullopt;
    // open() accepts a directory for reading, and only read() fails on it (EISDIR).
    struct stat info {};
    if (fstat(file.fd, &info) != 0) throw read_failure(path);
    if (S_ISDIR(info.st_mode)) return std::nullopt;
    std::string bytes;
    char chunk[read_chunk_bytes];
    for (;;) {
        const ssize_t length = read(file.fd, chunk, sizeof chunk);
        // A read of zero bytes marks end of file. An empty file gives an empty string, which
        // threshold_from_text rejects as an empty configuration.
        if (length == 0) return bytes;
        if (length < 0) {
            // Interrupted by a signal before any data arrived, so the read is retried.
            if (errno == EINTR) continue;
            throw read_failure(path);
        }
        bytes.append(chunk, static_cast<std::size_t>(length));
    }
}

// Only the first value is examined, and text after it is not read. For example, "[1 2]" fails with
// "path: the first value is a vector, not a map".
double threshold_from_text(std::string_view text, std::string_view path) {
    const std::string file(path);
    const auto first = read_first_value(text, path);
    if (!first) throw configuration_error(file + ": empty configuration (no value)");
    const auto* settings = std::get_if<edn::map>(&first->data);
    if (!settings) {
        const bool bom = text.starts_with(byte_order_mark);
        throw configuration_error(file + ": the first value is " + std::string(edn::kind_name(*first)) +
                                  ", not a map" + (bom ? " (the text begins with a byte-order mark, U+FEFF)" : ""));
    }
    // A keyword with an empty prefix, so only :threshold matches and a namespaced :x/threshold
    // does not. The lookup uses edn equality.
    const edn::value* found = edn::find(*settings, edn::value{edn::keyword{"", "threshold"}});
    if (!found) throw configuration_error(file + ": no number under :threshold (found no :threshold key)");
    const auto number = number_of(*found);
    // For example, :threshold "90" fails with "... (found a string)".
    if (!number)
        throw configuration_error(file + ": no number under :threshold (found " +
                                  std::string(edn::kind_name(*found)) + ")");
    return *number;
}

double read_threshold(std::string_view path) {
    const auto bytes = read_file(path);
    // A missing file means the default threshold; a file that is present but unusable throws
    // instead.
    if (!bytes) return default_threshold;
    return threshold_from_text(decode_utf8(*bytes), path);
}

void run(std::span<const std::string_view>) {
    // The threshold is read before the pass starts, so a configuration failure ends the run before
    // process_map is called.
    const double threshold = read_threshold();
    quillmark::netdata_output(quillmark::process_map(threshold));
}

std::string describe_failure(std::exception_ptr failure) {
    std::string text;
    // Follows nested causes until one has none. A malformed file gives "quillmark: configuration
    // error: path: malformed EDN" followed by "quillmark:   caused by EDN syntax error: ...".
    for (bool outermost = true; failure; outermost = false) {
        const failure_line line = describe_one(failure);
        text += outermost ? "quillmark: " : "quillmark:   caused by ";
        text += line.kind;
        if (!line.message.empty()) text += ": " + line.message;
        text += '\n';
        failure = line.cause;
    }
    return text;
}

}  // namespace velquor::monitoring::core
