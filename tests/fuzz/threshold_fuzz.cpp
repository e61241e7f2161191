// The EDN reader and read_threshold on arbitrary configuration bytes. Only the named failures may
// come out, a value read compares equal to itself, and for UTF-8 text read_threshold decides as
// the first value says: the number under :threshold, or a failure for anything else.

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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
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
            return false;
        }
        if (i + static_cast<std::size_t>(length) > text.size()) return false;
        for (int k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (c < lo || c > hi) return false;
        }
        i += static_cast<std::size_t>(length);
    }
    return true;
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

    const bool utf8 = is_utf8(bytes);
    std::optional<expectation> expected;
    if (utf8) expected = read_and_decide(bytes);

    verdict failed = verdict::number;
    const std::optional<double> got = threshold_of(tree, failed);
    if (!expected) return 0;  // not UTF-8: any named outcome will do
    if (expected->kind == verdict::number) {
        if (!got) disagree("read_threshold failed on a numeric threshold", bytes);
        if (!same_double(*got, expected->number)) disagree("read_threshold changed the number", bytes);
    } else if (got) {
        disagree("read_threshold gave a number where the text holds none", bytes);
    } else if (expected->kind == verdict::configuration && failed != verdict::configuration) {
        disagree("read_threshold failed on syntax where the reader did not", bytes);
    }
    return 0;
}
