// The built plugin run as a whole process: against fixture process tables mounted over /proc, and
// against the host's own /proc. Every expected block is spelled out from the protocol's line
// formats here, never produced by the plugin's own code.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "plugin_run.hpp"

namespace fs = std::filesystem;
using namespace quillmark_e2e;

namespace {

const fs::path plugin = QUILLMARK_PLUGIN_PATH;

const std::string chart_line =
    "CHART velquor-excessive-cpu.utilization '' 'Excessive CPU utilization' 'Metrics' "
    "'Excessive CPU utilization' 'velquor-excessive-cpu.utlization' line 60004 60 '' '' 'cpu'\n";
const std::string begin_line = "BEGIN velquor-excessive-cpu.utilization 0";
const std::string id_suffix = "_excessive_cpu_utilization";

// A line of the chart as the agent sees it: the key text of an executable and its value text.
struct dimension {
    std::string key;
    std::string value;
};

std::string dimension_line(const std::string& key) {
    return "DIMENSION '" + key + id_suffix + "' '" + key + id_suffix + "' absolute 1 1";
}

std::string set_line(const dimension& d) { return "SET '" + d.key + id_suffix + "' = " + d.value; }

std::string expected_block(const std::vector<dimension>& dims) {
    std::string dimension_part, set_part;
    for (const auto& d : dims) {
        if (!dimension_part.empty()) dimension_part += '\n';
        dimension_part += dimension_line(d.key);
        if (!set_part.empty()) set_part += '\n';
        set_part += set_line(d);
    }
    return chart_line + dimension_part + "\n" + begin_line + "\n" + set_part + "\nEND\n" + "\n";
}

// --- Stat lines. The uptime is fixed at 14520227 s and the tick rate at 100 per second, so a
// process that started at tick 1451020800 has run 10019 s, and U ticks of CPU are U / 10019 %.
const std::string started_10019_s_ago = "1451020800";
std::string busy(const std::string& user_ticks) { return stat_line(user_ticks, "0", started_10019_s_ago); }
// A process that started at tick 1452022700 (1452022656 as a float) has run 0.44 s.
const std::string started_044_s_ago = "1452022700";

// `line` with its final line feed as a carriage return and a line feed.
std::string with_crlf(std::string line) { return line.insert(line.size() - 1, "\r"); }

// One fixture entry and the line it brings to the chart, if any.
struct listed {
    proc_entry entry;
    std::optional<dimension> shows;
};

// The lines the listed entries bring, in the order the fixture directory lists them: a key met
// again keeps its first place and takes the later value. Holds for up to eight keys.
std::vector<dimension> in_listing_order(const fs::path& dir, const std::vector<listed>& entries) {
    std::vector<dimension> dims;
    for (const auto& name : listing_order(dir)) {
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const listed& l) { return l.entry.name == name; });
        if (it == entries.end() || !it->shows) continue;
        const auto same_key = std::find_if(dims.begin(), dims.end(),
                                           [&](const dimension& d) { return d.key == it->shows->key; });
        if (same_key != dims.end()) {
            same_key->value = it->shows->value;
        } else {
            dims.push_back(*it->shows);
        }
    }
    EXPECT_LE(dims.size(), 8U) << "the listing-order rule holds for at most eight keys";
    return dims;
}

std::vector<proc_entry> entries_of(const std::vector<listed>& table) {
    std::vector<proc_entry> entries;
    for (const auto& l : table) entries.push_back(l.entry);
    return entries;
}

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs of the plugin must leave the host's mounts and its /etc as they were.
class host_unchanged : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0U) << "these tests mount fixtures in a private mount namespace and need root";
        mounts_before = read_text("/proc/self/mountinfo");
        velquor_existed = fs::exists("/etc/velquor");
    }
    void TearDown() override {
        EXPECT_EQ(read_text("/proc/self/mountinfo"), mounts_before) << "the host's mounts changed";
        EXPECT_EQ(fs::exists("/etc/velquor"), velquor_existed) << "the host's /etc changed";
    }

    // The plugin run on a fixture /proc made of `entries`.
    run_result run_on(const std::vector<proc_entry>& entries, std::optional<std::string> config) {
        fs::create_directories(proc_dir());
        build_proc(proc_dir(), entries);
        return run_plugin(plugin, {.proc = proc_dir(), .config = std::move(config)});
    }
    fs::path proc_dir() const { return scratch.path() / "proc"; }

    temp_dir scratch;
    std::string mounts_before;
    bool velquor_existed = false;
};

void expect_success(const run_result& result, const std::string& expected) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expected);
}

void expect_failure(const run_result& result) {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "") << "a failed run names its failure";
}

// --- Fixtures shared by several cases.

// The road of one run: processes on both sides of the default threshold 85, a kernel thread, a
// vanished process and entries that are not processes.
std::vector<listed> road_of_one_run() {
    return {
        // 1211111111 + 23456789 ticks since tick 4321000: 85.28 %.
        {process("1", stat_line("1211111111", "23456789", "4321000"), "/usr/bin/busy"),
         dimension{"/usr/bin/busy", "85.28"}},
        // 85.00 % is not above 85.
        {process("2", stat_line("1234236580", "0", "0"), "/usr/bin/level"), std::nullopt},
        {process("3", busy("850000"), "/usr/bin/idle"), std::nullopt},  // 84.84 %
        // User and system time both count: 500000 + 400000 ticks, 89.83 %.
        {process("4", stat_line("500000", "400000", started_10019_s_ago), "/usr/sbin/sum"),
         dimension{"/usr/sbin/sum", "89.83"}},
        {kernel_thread("5", busy("976850")), dimension{"null", "97.5"}},
        {vanished("6"), std::nullopt},
        // A name with a digit is a process id whatever else it holds.
        {process("a1b", busy("1001900"), "/opt/odd name"), dimension{"/opt/odd name", "100.0"}},
        {vanished("x86"), std::nullopt},
        {plain_file("1234"), std::nullopt},
        // Names without a digit are never looked at, even when they hold a busy process.
        {process("self", busy("1001900"), "/usr/bin/not-a-process"), std::nullopt},
        {symlink_entry("thread-self", "a1b"), std::nullopt},
        {plain_file("uptime"), std::nullopt},
    };
}

// Processes at 89.99 %, 90.00 %, 90.01 %, 90.50 % and 90.51 %, each under its own path; those
// whose value text is in `kept` are above the threshold.
std::vector<listed> around_90(const std::set<std::string>& kept) {
    const struct { const char* name; const char* ticks; const char* value; } rows[] = {
        {"11", "901610", "89.99"}, {"12", "901710", "90.0"}, {"13", "901810", "90.01"},
        {"14", "906720", "90.5"},  {"15", "906810", "90.51"},
    };
    std::vector<listed> table;
    for (const auto& row : rows) {
        const std::string path = std::string("/usr/bin/at-") + row.value;
        std::optional<dimension> shows;
        if (kept.contains(row.value)) shows = dimension{path, row.value};
        table.push_back({process(row.name, busy(row.ticks), path), shows});
    }
    return table;
}

const std::set<std::string> above_85 = {"89.99", "90.0", "90.01", "90.5", "90.51"};
const std::set<std::string> above_90 = {"90.01", "90.5", "90.51"};

// --- Cases whose block follows the listing order of the fixture.

struct listing_case {
    const char* name;
    std::vector<listed> table;
    std::optional<std::string> config;
    bool config_is_directory = false;
};

void PrintTo(const listing_case& c, std::ostream* os) { *os << c.name; }

class listing : public host_unchanged, public testing::WithParamInterface<listing_case> {};

TEST_P(listing, writes_the_block_of_the_qualifying_processes) {
    const auto& c = GetParam();
    fs::create_directories(proc_dir());
    build_proc(proc_dir(), entries_of(c.table));
    const run_result result = run_plugin(
        plugin, {.proc = proc_dir(), .config = c.config, .config_is_directory = c.config_is_directory});
    expect_success(result, expected_block(in_listing_order(proc_dir(), c.table)));
}

std::vector<listing_case> listing_cases() {
    return {
        {"road_of_one_run", road_of_one_run(), std::nullopt},
        {"no_configuration_means_85", around_90(above_85), std::nullopt},
        {"configuration_path_is_a_directory_means_85", around_90(above_85), std::nullopt, true},
        {"integer_threshold", around_90(above_90), "{:threshold 90}"},
        {"decimal_threshold", around_90({"90.51"}), "{:threshold 90.5}"},
        {"comments_blank_lines_and_commas_before_the_map", around_90(above_90),
         "; the CPU threshold\n\n,, ;; in percent\n  {:threshold 90}\n"},
        {"other_keys_are_ignored", around_90(above_90), "{:name \"quillmark\" :threshold 90 :hosts [a b]}"},
        {"only_the_first_value_counts", around_90(above_90), "{:threshold 90}\n{:threshold 10}"},
        {"text_after_the_first_value_is_not_parsed", around_90(above_90), "{:threshold 90}}\n)(("},
        {"invalid_utf8_elsewhere_in_the_map", around_90(above_90), "{:note \"\xff\xfe\xc3\" :threshold 90}"},
        {"a_threshold_below_zero_keeps_idle_and_late_processes",
         {
             {process("21", busy("0"), "/bin/idle"), dimension{"/bin/idle", "0.0"}},
             {process("22", busy("10000"), "/bin/one"), dimension{"/bin/one", "1.0"}},
             // Started after the fixed uptime: elapsed time below zero, -0.00 %.
             {process("23", stat_line("1000", "500", "1500000000"), "/bin/late"), dimension{"/bin/late", "-0.0"}},
             // 2272727.28 % as a float is 2272727.25, whose two nearest 8-digit texts tie: the even wins.
             {process("24", stat_line("1000000", "0", started_044_s_ago), "/bin/big"),
              dimension{"/bin/big", "2272727.2"}},
             // 12345681.83 % is the float 12345682: ten million and up take the exponent form.
             {process("25", stat_line("5432100", "0", started_044_s_ago), "/bin/exp"),
              dimension{"/bin/exp", "1.2345682E7"}},
             // The float 2272727296 keeps nine digits, its last one rounded up.
             {process("26", stat_line("1000000000", "0", started_044_s_ago), "/bin/huge"),
              dimension{"/bin/huge", "2.2727273E9"}},
         },
         "{:threshold -1}"},
        {"zero_threshold_keeps_only_nonzero_percentages",
         {
             {process("21", busy("0"), "/bin/idle"), std::nullopt},
             {process("22", busy("10000"), "/bin/one"), dimension{"/bin/one", "1.0"}},
             {process("23", stat_line("1000", "500", "1500000000"), "/bin/late"), std::nullopt},
         },
         "{:threshold 0}"},
        {"a_path_met_again_keeps_its_place_and_takes_the_later_value",
         {
             {process("31", busy("906810"), "/usr/bin/dup"), dimension{"/usr/bin/dup", "90.51"}},
             {process("32", busy("976850"), "/usr/bin/other"), dimension{"/usr/bin/other", "97.5"}},
             {process("33", busy("901810"), "/usr/bin/dup"), dimension{"/usr/bin/dup", "90.01"}},
             {kernel_thread("34", busy("1001900")), dimension{"null", "100.0"}},
             {kernel_thread("35", busy("906720")), dimension{"null", "90.5"}},
             // Below the threshold: the value of the earlier one stays.
             {process("36", busy("850000"), "/usr/bin/dup"), std::nullopt},
         },
         std::nullopt},
        {"key_text_of_odd_paths",
         {
             {process("41", busy("0"), "/opt/it's"), dimension{"/opt/it?s", "0.0"}},
             {process("42", busy("0"), "/opt/line\nfeed"), dimension{"/opt/line?feed", "0.0"}},
             {process("43", busy("0"), "/opt/cr\rhere"), dimension{"/opt/cr?here", "0.0"}},
             {process("44", busy("0"), "/opt/caf\xc3\xa9"), dimension{"/opt/caf??", "0.0"}},
             {process("45", busy("0"), "/opt/100%s%d"), dimension{"/opt/100%s%d", "0.0"}},
             {process("46", busy("0"), "/usr/bin/tool (deleted)"), dimension{"/usr/bin/tool (deleted)", "0.0"}},
             {process("47", busy("0"), "/opt/tab\there"), dimension{"/opt/tab\there", "0.0"}},
             {process("48", busy("0"), "relative/Path"), dimension{"relative/Path", "0.0"}},
         },
         "{:threshold -1}"},
        {"stat_files_of_every_shape",
         {
             // Only the first line counts, and its carriage return is not part of it.
             {process("51", with_crlf(busy("976850")) + "noise\n", "/usr/bin/crlf"),
              dimension{"/usr/bin/crlf", "97.5"}},
             {process("52", "\n", "/usr/bin/blank-line"), std::nullopt},          // line breaks only:
             {process("53", "\r\n\n\r\n", "/usr/bin/line-breaks"), std::nullopt}, // like a vanished process
             {process("54", stat_line("976850", "0", started_10019_s_ago, "(caf\xc3\xa9)"), "/usr/bin/accented"),
              dimension{"/usr/bin/accented", "97.5"}},
             {process("55", "4242 (eof) S 1 1 1 1 1 1 1 1 1 1 1001900 0 1 1 1 1 1 1 1451020800 1 1", "/usr/bin/eof"),
              dimension{"/usr/bin/eof", "100.0"}},
             // Two adjacent spaces make an empty field at 12, which moves the rest one place on.
             {process("57", "4242 (gap) S 1 1 1 1 1 1 1 1 1  906810 0 1 1 1 1 1 1 1451020800\n", "/usr/bin/gap"),
              dimension{"/usr/bin/gap", "90.51"}},
             // Exactly 22 fields.
             {process("56", "4242 (short) S 1 1 1 1 1 1 1 1 1 1 906810 0 1 1 1 1 1 1 1451020800\n", "/usr/bin/22"),
              dimension{"/usr/bin/22", "90.51"}},
         },
         std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(fixture_proc, listing, testing::ValuesIn(listing_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Cases with a fixed block.

class fixture_proc : public host_unchanged {};

TEST_F(fixture_proc, empty_process_table_writes_the_219_byte_block) {
    const std::string empty = chart_line + "\n" + begin_line + "\n\nEND\n\n";
    ASSERT_EQ(chart_line.size(), 170U);
    ASSERT_EQ(empty.size(), 219U);
    ASSERT_EQ(expected_block({}), empty);
    expect_success(run_on({}, std::nullopt), empty);
}

TEST_F(fixture_proc, no_qualifying_process_writes_the_block_without_dimensions) {
    expect_success(run_on(entries_of(around_90({})), "{:threshold 91}"), expected_block({}));
}

TEST_F(fixture_proc, nine_paths_are_written_in_hash_order) {
    std::vector<proc_entry> entries;
    for (int i = 1; i <= 9; ++i)
        entries.push_back(process(std::to_string(100 + i), busy("976850"), "/usr/bin/p" + std::to_string(i)));
    std::vector<dimension> dims;
    for (const int i : {9, 4, 2, 1, 8, 3, 6, 7, 5}) dims.push_back({"/usr/bin/p" + std::to_string(i), "97.5"});
    expect_success(run_on(entries, std::nullopt), expected_block(dims));
}

TEST_F(fixture_proc, in_hash_order_the_absent_path_comes_first) {
    std::vector<proc_entry> entries;
    for (int i = 1; i <= 8; ++i)
        entries.push_back(process(std::to_string(100 + i), busy("976850"), "/usr/bin/p" + std::to_string(i)));
    entries.push_back(kernel_thread("109", busy("1001900")));
    std::vector<dimension> dims{{"null", "100.0"}};
    for (const int i : {4, 2, 1, 8, 3, 6, 7, 5}) dims.push_back({"/usr/bin/p" + std::to_string(i), "97.5"});
    expect_success(run_on(entries, std::nullopt), expected_block(dims));
}

// Eight long paths: the block is larger than one 8192-byte write.
std::vector<listed> long_paths() {
    std::vector<listed> table;
    for (int i = 0; i < 8; ++i) {
        std::string path = "/opt/";
        while (path.size() < 1500) path += std::string("segment-") + static_cast<char>('a' + i) + "/";
        path += "tool";
        table.push_back({process(std::to_string(200 + i), busy("976850"), path), dimension{path, "97.5"}});
    }
    return table;
}

TEST_F(fixture_proc, block_larger_than_one_write_arrives_whole) {
    const auto table = long_paths();
    const run_result result = run_on(entries_of(table), std::nullopt);
    const std::string expected = expected_block(in_listing_order(proc_dir(), table));
    ASSERT_GT(expected.size(), 3U * 8192U);
    expect_success(result, expected);
}

TEST_F(fixture_proc, arguments_are_ignored) {
    const auto table = road_of_one_run();
    fs::create_directories(proc_dir());
    build_proc(proc_dir(), entries_of(table));
    const std::string expected = expected_block(in_listing_order(proc_dir(), table));
    const std::vector<std::string> arg_sets[] = {
        {"60"}, {"--help"}, {"-h", "-v", "--version"}, {""}, {"--threshold", "0", "/etc/passwd"},
    };
    for (const auto& args : arg_sets) {
        SCOPED_TRACE(args.front());
        expect_success(run_plugin(plugin, {.proc = proc_dir(), .args = args}), expected);
    }
}

TEST_F(fixture_proc, unwritable_standard_output_still_ends_with_status_0) {
    const auto table = long_paths();
    fs::create_directories(proc_dir());
    build_proc(proc_dir(), entries_of(table));
    for (const auto sink : {output_sink::closed, output_sink::broken_pipe}) {
        SCOPED_TRACE(sink == output_sink::closed ? "closed" : "broken pipe");
        const run_result result = run_plugin(plugin, {.proc = proc_dir(), .sink = sink});
        EXPECT_EQ(result.status, 0) << "128 + n is death by signal n";
        EXPECT_EQ(result.err, "");
    }
}

struct failure_case {
    const char* name;
    std::vector<proc_entry> entries;
    std::optional<std::string> config = std::nullopt;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class failing : public host_unchanged, public testing::WithParamInterface<failure_case> {};

TEST_P(failing, leaves_standard_output_empty_and_names_the_failure) {
    const auto& c = GetParam();
    expect_failure(run_on(c.entries, c.config));
}

std::vector<failure_case> failure_cases() {
    // A qualifying process in every table: the block it would bring must not appear.
    const auto with_busy = [](std::vector<proc_entry> more) {
        more.insert(more.begin(), process("1", busy("976850"), "/usr/bin/busy"));
        return more;
    };
    const std::vector<proc_entry> good = with_busy({});
    return {
        {"stat_line_of_21_fields",
         with_busy({process("2", "4242 (short) S 1 1 1 1 1 1 1 1 1 1 906810 0 1 1 1 1 1 1\n", "/usr/bin/x")})},
        {"empty_stat_file", with_busy({process("2", "", "/usr/bin/x")})},
        {"stat_field_that_is_no_number", with_busy({process("2", stat_line("12a", "0", "0"), "/usr/bin/x")})},
        {"adjacent_spaces_leave_field_13_empty",
         with_busy({process("2", "4242 (gap) S 1 1 1 1 1 1 1 1 1 1  906810 0 1 1 1 1 1 1 1451020800\n",
                            "/usr/bin/x")})},
        {"exe_that_is_not_a_link",
         with_busy({proc_entry{.name = "2", .stat = busy("976850"), .exe_is_plain_file = true}})},
        {"threshold_given_twice", good, "{:threshold 90 :threshold 91}"},
        {"map_never_closed", good, "{:threshold 90"},
        {"map_of_odd_length", good, "{:threshold 90 :other}"},
        {"closing_bracket_without_opening", good, "]{:threshold 90}"},
        {"unknown_tag", good, "#velquor/point {:threshold 90}"},
        {"invalid_token", good, "{:threshold 9x0}"},
    };
}

INSTANTIATE_TEST_SUITE_P(fixture_proc, failing, testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The host's own /proc.

// The text that stands for a path in the chart: "?" for each single quote, line break and byte
// outside US-ASCII.
std::string key_text(const std::optional<std::string>& path) {
    if (!path) return "null";
    std::string text = *path;
    for (char& c : text)
        if (c == '\'' || c == '\n' || c == '\r' || static_cast<unsigned char>(c) >= 0x80) c = '?';
    return text;
}

bool holds_digit(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The key text of every process of the host's /proc, by process id.
std::map<std::string, std::string> host_processes() {
    std::map<std::string, std::string> keys;
    for (const auto& name : listing_order("/proc")) {
        if (!holds_digit(name)) continue;
        const fs::path dir = fs::path("/proc") / name;
        if (!std::ifstream(dir / "stat")) continue;
        std::error_code error;
        const fs::path target = fs::read_symlink(dir / "exe", error);
        if (error && error != std::errc::no_such_file_or_directory) continue;  // gone meanwhile
        keys[name] = key_text(error ? std::nullopt : std::optional<std::string>(target.string()));
    }
    return keys;
}

// The dimensions of a block, checked line by line against the protocol's formats.
std::vector<dimension> parse_block(const std::string& block) {
    std::vector<std::string> lines;
    std::string::size_type from = 0;
    for (auto end = block.find('\n'); end != std::string::npos; end = block.find('\n', from)) {
        lines.push_back(block.substr(from, end - from));
        from = end + 1;
    }
    EXPECT_EQ(from, block.size()) << "the block ends in a line feed";
    if (lines.size() < 6 || (lines.size() - 4) % 2 != 0) {
        ADD_FAILURE() << "not a block:\n" << block;
        return {};
    }
    const std::size_t n = (lines.size() - 4) / 2;
    EXPECT_EQ(lines[0] + "\n", chart_line);
    EXPECT_EQ(lines[n + 1], begin_line);
    EXPECT_EQ(lines[2 * n + 2], "END");
    EXPECT_EQ(lines[2 * n + 3], "");
    std::vector<dimension> dims;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& line = lines[1 + i];
        const std::string head = "DIMENSION '";
        const auto key_end = line.find(id_suffix + "' '");
        if (!line.starts_with(head) || key_end == std::string::npos) {
            ADD_FAILURE() << "not a DIMENSION line: " << line;
            continue;
        }
        const std::string key = line.substr(head.size(), key_end - head.size());
        EXPECT_EQ(line, dimension_line(key));
        const std::string& set = lines[n + 2 + i];
        const std::string set_head = "SET '" + key + id_suffix + "' = ";
        EXPECT_TRUE(set.starts_with(set_head)) << set << " does not follow " << line;
        const std::string value = set.substr(std::min(set.size(), set_head.size()));
        char* end = nullptr;
        errno = 0;
        std::strtod(value.c_str(), &end);
        EXPECT_TRUE(!value.empty() && *end == '\0' && errno == 0) << "value text " << value;
        dims.push_back({key, value});
    }
    return dims;
}

class host_proc : public host_unchanged {};

TEST_F(host_proc, reports_every_executable_of_the_host) {
    const auto before = host_processes();
    const run_result result = run_plugin(plugin, {.config = "{:threshold -1}"});
    const auto after = host_processes();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    std::set<std::string> reported;
    for (const auto& d : parse_block(result.out))
        EXPECT_TRUE(reported.insert(d.key).second) << d.key << " is written twice";

    // Every process that lived through the run was seen, the plugin itself among them.
    std::set<std::string> required{key_text(fs::canonical(plugin).string())};
    std::set<std::string> seen = required;
    for (const auto& [pid, key] : before) {
        seen.insert(key);
        const auto later = after.find(pid);
        if (later != after.end() && later->second == key) required.insert(key);
    }
    for (const auto& [pid, key] : after) seen.insert(key);
    for (const auto& key : required) EXPECT_TRUE(reported.contains(key)) << key << " is missing";

    // Anything else belongs to a process that started and ended during the run.
    for (const auto& key : reported) {
        if (seen.contains(key)) continue;
        std::error_code error;
        EXPECT_TRUE(key == "null" || fs::is_regular_file(key, error)) << key << " names no executable";
        std::cout << "short-lived process seen: " << key << "\n";
    }
}

}  // namespace
