// Checks that a file holds one well-formed chart block and prints its keys, one per line.
//
//   churn_check_block FILE
//
// Well-formed: the CHART line; one DIMENSION line per key, with the key's id twice; the BEGIN line;
// one SET line per key, in the same order, each with a value text that parses back as a float;
// END; one empty line. Keys are unique and hold no quote; the bytes are ASCII, lines end in LF.
// Exits 1 with the reason on standard error when the block is not well-formed.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view chart_line =
    "CHART velquor-excessive-cpu.utilization '' 'Excessive CPU utilization' 'Metrics' "
    "'Excessive CPU utilization' 'velquor-excessive-cpu.utlization' line 60004 60 '' '' 'cpu'";
constexpr std::string_view begin_line = "BEGIN velquor-excessive-cpu.utilization 0";
constexpr std::string_view suffix = "_excessive_cpu_utilization'";

[[noreturn]] void malformed(const std::string& why, std::size_t line) {
    std::fprintf(stderr, "churn_check_block: line %zu: %s\n", line + 1, why.c_str());
    std::exit(1);
}

std::vector<std::string> lines_of(const std::string& block) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t lf = block.find('\n'); lf != std::string::npos; lf = block.find('\n', begin)) {
        lines.push_back(block.substr(begin, lf - begin));
        begin = lf + 1;
    }
    if (begin != block.size()) malformed("the last line has no line feed", lines.size());
    return lines;
}

// The key of a quoted id "'<key>_excessive_cpu_utilization'" at the start of `text`, and what follows it.
std::optional<std::pair<std::string, std::string_view>> quoted_id(std::string_view text) {
    if (!text.starts_with('\'')) return std::nullopt;
    const std::size_t close = text.find('\'', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view id = text.substr(0, close + 1);
    if (!id.ends_with(suffix) || id.size() < suffix.size() + 1) return std::nullopt;
    return std::pair{std::string(id.substr(1, id.size() - 1 - suffix.size())), text.substr(close + 1)};
}

// A value text: digits with a point and an optional exponent, or Infinity, either with a sign.
bool is_value_text(std::string_view text) {
    std::string_view magnitude = text.starts_with('-') ? text.substr(1) : text;
    if (magnitude == "Infinity") return true;
    const std::size_t point = magnitude.find('.');
    if (point == std::string_view::npos || point == 0 || point + 1 == magnitude.size()) return false;
    const std::string copy(text);
    char* end = nullptr;
    std::strtof(copy.c_str(), &end);
    return end == copy.c_str() + copy.size() && copy.find_first_not_of("-0123456789.E") == std::string::npos;
}

std::vector<std::string> check(const std::string& block) {
    for (const char c : block) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\r' || c == '\0') malformed("a byte outside ASCII, a carriage return or a NUL", 0);
    }
    const std::vector<std::string> lines = lines_of(block);
    std::size_t at = 0;
    auto next = [&]() -> std::string_view {
        if (at == lines.size()) malformed("the block ends early", at);
        return lines[at++];
    };
    if (next() != chart_line) malformed("not the CHART line", at - 1);

    std::vector<std::string> keys;
    std::set<std::string> unique;
    std::string_view line = next();
    if (line.empty() && next() != begin_line) malformed("not the BEGIN line", at - 1);  // no DIMENSION lines
    for (; !line.empty() && line != begin_line; line = next()) {
        const std::string_view head = "DIMENSION ";
        const auto first = line.starts_with(head) ? quoted_id(line.substr(head.size())) : std::nullopt;
        const auto second = first && first->second.starts_with(' ') ? quoted_id(first->second.substr(1)) : std::nullopt;
        if (!first || !second || first->first != second->first || second->second != " absolute 1 1") {
            malformed("not a DIMENSION line", at - 1);
        }
        if (!unique.insert(first->first).second) malformed("a key met twice", at - 1);
        keys.push_back(first->first);
    }
    if (keys.empty() && !next().empty()) malformed("the empty SET part is missing", at - 1);
    for (const std::string& key : keys) {
        const std::string_view line = next();
        const auto id = line.starts_with("SET ") ? quoted_id(line.substr(4)) : std::nullopt;
        if (!id || id->first != key || !id->second.starts_with(" = ") || !is_value_text(id->second.substr(3))) {
            malformed("not the SET line of '" + key + "'", at - 1);
        }
    }
    if (next() != "END") malformed("not END", at - 1);
    if (!next().empty()) malformed("no empty line after END", at - 1);
    if (at != lines.size()) malformed("lines after the block", at);
    return keys;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: churn_check_block FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "churn_check_block: cannot open %s\n", argv[1]);
        return 2;
    }
    const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& key : check(block)) std::printf("%s\n", key.c_str());
    return 0;
}
