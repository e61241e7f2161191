// The EDN reader and read_threshold on arbitrary configuration bytes. Only the named failures may
// come out, a value read compares equal to itself, and read_threshold decides as the first value of
// the decoded text says: the number under :threshold, or a failure for anything else.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "monitoring/core.hpp"
#include "monitoring/edn.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace core = velquor::monitoring::core;
namespace edn = velquor::monitoring::edn;
using quillmark_fuzz::disagree;

// The UTF-8 sequence at the start of `text`: its length and whether it is valid (no overlong
// form, no surrogate, nothing above U+10FFFF). An invalid one is its maximal subpart, the longest
// start of a valid sequence there, and at least one byte.
struct sequence {
    std::size_t length;
    bool valid;
};

sequence next_sequence(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) return {1, true};
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= text.size()) return {k, false};
        const auto c = static_cast<unsigned char>(text[k]);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return {k, false};
    }
    return {length, true};
}

// The bytes as UTF-8 text, each invalid sequence replaced by one U+FFFD.
std::string decoded(std::string_view bytes) {
    std::string text;
    while (!bytes.empty()) {
        const sequence s = next_sequence(bytes);
        text += s.valid ? bytes.substr(0, s.length) : std::string_view("\xEF\xBF\xBD");
        bytes.remove_prefix(s.length);
    }
    return text;
}

// What read_threshold must do with a text: give this number, or fail (no value here).
enum class verdict { number, configuration, syntax };
struct expectation {
    verdict kind;
    double number = 0;
};

expectation decide(const std::optional<edn::value>& first) {
    if (!first) return {verdict::configuration};
    const auto* m = std::get_if<edn::map>(&first->data);
    if (m == nullptr) return {verdict::configuration};
    const edn::value key{edn::keyword{"", "threshold"}};
    const edn::value* value = edn::find(*m, key);
    if (value == nullptr) return {verdict::configuration};
    if (const auto* n = std::get_if<edn::integer>(&value->data)) return {verdict::number, edn::to_double(*n)};
    if (const auto* f = std::get_if<edn::floating>(&value->data)) return {verdict::number, f->number};
    return {verdict::configuration};
}

// Reads the first value, which must compare equal to itself; a syntax failure is the only one allowed.
expectation read_and_decide(std::string_view text) {
    std::optional<edn::value> first;
    try {
        first = edn::read_first(text);
    } catch (const edn::syntax_error&) {
        return {verdict::syntax};
    }
    if (first && (edn::compare(*first, *first) != 0 || !(*first == *first))) {
        disagree("a value read does not equal itself", text);
    }
    return decide(first);
}

bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The threshold read from the file, or the failure it ended in.
std::optional<double> threshold_of(const quillmark_fuzz::scratch_tree& tree, verdict& failed) {
    const std::string path = (tree.root() / "quillmark.edn").string();
    try {
        return core::read_threshold(path);
    } catch (const core::configuration_error&) {
        failed = verdict::configuration;
    } catch (const edn::syntax_error&) {
        failed = verdict::syntax;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const quillmark_fuzz::scratch_tree tree;
    const std::string_view bytes = quillmark_fuzz::as_text(data, size);
    tree.write("quillmark.edn", bytes);

    const std::string text = decoded(bytes);
    const expectation expected = read_and_decide(text);

    verdict failed = verdict::number;
    const std::optional<double> got = threshold_of(tree, failed);
    if (expected.kind == verdict::number) {
        if (!got) disagree("read_threshold failed on a numeric threshold", bytes);
        if (!same_double(*got, expected.number)) disagree("read_threshold changed the number", bytes);
    } else if (got) {
        disagree("read_threshold gave a number where the text holds none", bytes);
    } else if (expected.kind == verdict::configuration && failed != verdict::configuration) {
        disagree("read_threshold failed on syntax where the reader did not", bytes);
    }
    return 0;
}
