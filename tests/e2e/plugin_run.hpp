#pragma once

// Runs the built plugin as a whole process in a private mount namespace: a fixture process table
// bind-mounted over /proc, and the configuration file laid into an overlay of /etc that only
// that namespace sees. The host's /proc and /etc never change.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmark_e2e {

// A fresh directory under the system's temporary directory, removed with everything below it.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One entry of a fixture process table: only what the case needs is there.
struct proc_entry {
    enum class kind { directory, plain_file, symlink };
    std::string name{};
    kind type = kind::directory;
    std::optional<std::string> stat{};       // bytes of <name>/stat; no value: no stat file
    std::optional<std::string> exe{};       // target of the link <name>/exe; no value: no link
    bool exe_is_plain_file = false;          // <name>/exe is a regular file instead of a link
    std::string link_target{};               // for a symlink entry
};

// A process with a stat file and an exe link.
proc_entry process(std::string name, std::string stat, std::string exe);
// A process without an exe link, as a kernel thread shows.
proc_entry kernel_thread(std::string name, std::string stat);
// A process directory that lost its files: no stat, but an exe link.
proc_entry vanished(std::string name);
// A regular file of /proc.
proc_entry plain_file(std::string name);
// A symbolic link of /proc, like "self".
proc_entry symlink_entry(std::string name, std::string target);

// A stat line as Linux writes it, with the given texts at user time, system time and start time
// (fields 13, 14 and 21, counted from 0), and a line feed.
std::string stat_line(const std::string& user, const std::string& system, const std::string& start,
                      const std::string& command = "(worker)");

// Lays the entries out in `dir`, which must exist.
void build_proc(const std::filesystem::path& dir, const std::vector<proc_entry>& entries);

// The names of `dir` in the order readdir gives them, "." and ".." left out.
std::vector<std::string> listing_order(const std::filesystem::path& dir);

enum class output_sink {
    capture,       // standard output goes to a file that the result returns
    closed,        // standard output is closed
    broken_pipe,   // standard output is a pipe whose reading end is already closed
};

struct run_request {
    std::optional<std::filesystem::path> proc{}; // mounted over /proc; no value: the host's /proc
    std::optional<std::string> config{};          // bytes of the configuration file; no value: none
    bool config_is_directory = false;             // the configuration path names a directory
    std::vector<std::string> args{};
    output_sink sink = output_sink::capture;
};

struct run_result {
    int status = -1;         // the exit status, or 128 + the signal number that ended the process
    std::string out;
    std::string err;
};

// The plugin run once under `request`; throws std::runtime_error when the namespace cannot be
// set up, with the reason.
run_result run_plugin(const std::filesystem::path& plugin, const run_request& request);

// Where a run looks for its configuration.
inline constexpr const char* config_dir = "/etc/velquor/monitoring";
inline constexpr const char* config_file = "/etc/velquor/monitoring/quillmark.edn";

}  // namespace quillmark_e2e
