/*
 * Builds fixture process tables and runs the plugin as a child process in a mount namespace of its
 * own. run_plugin creates a scratch temp_dir and capture files, then forks. The child redirects
 * standard error, unshares and privatises its mounts, overlays /etc on a tmpfs, lays the
 * configuration, binds the fixture over /proc, resets signal state and execs the plugin. The
 * parent waits with a time limit, reads the captures, and turns a child's setup failure into an
 * exception. The proc_entry makers and build_proc lay out the fixture directory beforehand.
 */
#include "plugin_run.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quillmark_e2e {

namespace {

// The exit status of a child whose namespace could not be set up; the plugin itself only
// ends with 0 or 1.
constexpr int setup_failed_status = 125;
// run_plugin requires both this prefix and setup_failed_status, so a plugin that itself ends with
// 125 is still returned as an ordinary result.
constexpr const char* setup_failed_marker = "e2e setup failed: ";
// The timeout message in wait_bounded spells out this value, so the two must change together.
constexpr auto run_time_limit = std::chrono::seconds(30);

// Reads errno while being built, so it must be called before anything else can change errno.
std::runtime_error os_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void build_entry(const fs::path& dir, const proc_entry& entry) {
    const fs::path path = dir / entry.name;
    switch (entry.type) {
    case proc_entry::kind::plain_file:
        write_file(path, "0\n");
        return;
    case proc_entry::kind::symlink:
        fs::create_symlink(entry.link_target, path);
        return;
    case proc_entry::kind::directory:
        break;
    }
    // Only the directory kind reaches here, through the break above.
    fs::create_directory(path);
    if (entry.stat) write_file(path / "stat", *entry.stat);
    // Setting both exe_is_plain_file and exe makes symlink fail because the path already exists,
    // and that throws.
    if (entry.exe_is_plain_file) write_file(path / "exe", "");
    // The target is raw bytes and need not exist: symlink() takes any text without a zero byte.
    if (entry.exe && symlink(entry.exe->c_str(), (path / "exe").c_str()) != 0)
        throw os_error("cannot create the exe link of " + entry.name);
}

// Everything the child does between fork and exec; on failure the reason goes to standard
// error and the child ends with setup_failed_status.
[[noreturn]] void fail_setup(const std::string& what) {
    // errno is read here, straight after the failed call, so the message gives that call's reason.
    const std::string message = setup_failed_marker + what + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message.data(), message.size());
    _exit(setup_failed_status);
}

// An overlay over /etc whose upper layer is a tmpfs of this namespace alone, so that files
// laid into /etc here are never seen by the host, not even in the scratch directory.
void overlay_etc(const fs::path& scratch) {
    // The parent created etc-layer before the fork; the tmpfs mounted on it exists only in this
    // namespace, so on the host the directory stays empty.
    const fs::path layer = scratch / "etc-layer";
    // Overlayfs needs upperdir and workdir on one filesystem; both live on this tmpfs.
    if (mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0755") != 0) fail_setup("mount tmpfs");
    if (mkdir((layer / "upper").c_str(), 0755) != 0 || mkdir((layer / "work").c_str(), 0755) != 0)
        fail_setup("mkdir overlay layers");
    const std::string options = "lowerdir=/etc,upperdir=" + (layer / "upper").string() +
                                ",workdir=" + (layer / "work").string();
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) fail_setup("mount overlay on /etc");
}

void lay_config(const run_request& request) {
    std::error_code error;
    // Inside the overlay the removal is recorded only in the tmpfs upper layer; the host's files
    // stay.
    fs::remove_all("/etc/velquor", error);  // hides whatever the host may hold there
    if (error) fail_setup("remove /etc/velquor in the overlay");
    // With neither set, the configuration path does not exist at all.
    if (!request.config && !request.config_is_directory) return;
    fs::create_directories(config_dir, error);
    if (error) fail_setup("create " + std::string(config_dir));
    if (request.config_is_directory) {
        // config_is_directory wins over any configuration bytes.
        if (mkdir(config_file, 0755) != 0) fail_setup("mkdir config path");
        return;
    }
    const int fd = open(config_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail_setup("create config file");
    const std::string& bytes = *request.config;
    // A short write counts as a failure.
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail_setup("write config");
    close(fd);
}

[[noreturn]] void exec_in_namespace(const fs::path& plugin, const run_request& request, const fs::path& scratch,
                                    int out_fd, int err_fd) {
    // Standard error is redirected first so every later fail_setup message lands in the err
    // capture; if this fails there is nowhere to report, so the child only exits.
    if (dup2(err_fd, STDERR_FILENO) < 0) _exit(setup_failed_status);
    if (unshare(CLONE_NEWNS) != 0) fail_setup("unshare the mount namespace");
    // Without private propagation the overlay and bind mounts below could reach the host's mount
    // table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail_setup("make mounts private");
    overlay_etc(scratch);
    lay_config(request);
    if (request.proc && mount(request.proc->c_str(), "/proc", nullptr, MS_BIND | MS_REC, nullptr) != 0)
        fail_setup("bind the fixture over /proc");

    // The test runner may ignore SIGPIPE; the plugin must get the default disposition to show
    // that it ignores the signal itself.
    std::signal(SIGPIPE, SIG_DFL);
    // The mask survives both fork and exec, so it is cleared for the plugin to start like a normal
    // process.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (request.sink == output_sink::closed) {
        close(STDOUT_FILENO);
    } else if (dup2(out_fd, STDOUT_FILENO) < 0) {
        fail_setup("dup2 standard output");
    }
    // argv points into words, which must stay alive until execv.
    std::vector<std::string> words{plugin.string()};
    words.insert(words.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // execv returns only on failure.
    fail_setup("exec " + plugin.string());
}

int open_capture(const fs::path& path) {
    // The descriptor from dup2 does not carry O_CLOEXEC, so standard output and error survive exec
    // while these originals close.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw os_error("cannot create " + path.string());
    return fd;
}

// A pipe whose reading end is closed before the plugin starts; returns the writing end.
int open_broken_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw os_error("pipe");
    // Writes to the remaining end fail with EPIPE or raise SIGPIPE.
    close(ends[0]);
    return ends[1];
}

// Polls every 2 ms with WNOHANG so the deadline can be enforced; on timeout it kills and reaps the
// child before throwing.
int wait_bounded(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + run_time_limit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) throw os_error("waitpid");
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            throw std::runtime_error("the plugin did not end within 30 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A death by signal maps past 128: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

temp_dir::temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "quillmark-e2e-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so the pattern must be a mutable
    // buffer.
    if (mkdtemp(pattern.data()) == nullptr) throw os_error("mkdtemp");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // Errors are ignored so the destructor never throws.
    fs::remove_all(path_, ignored);
}

proc_entry process(std::string name, std::string stat, std::string exe) {
    // Unnamed members keep their defaults: a directory entry with no plain-file exe.
    return {.name = std::move(name), .stat = std::move(stat), .exe = std::move(exe)};
}

proc_entry kernel_thread(std::string name, std::string stat) {
    return {.name = std::move(name), .stat = std::move(stat)};
}

// The exe target need not exist on the host; only the link is made.
proc_entry vanished(std::string name) {
    return {.name = std::move(name), .exe = "/usr/bin/vanished"};
}

proc_entry plain_file(std::string name) {
    return {.name = std::move(name), .type = proc_entry::kind::plain_file};
}

proc_entry symlink_entry(std::string name, std::string target) {
    return {.name = std::move(name), .type = proc_entry::kind::symlink, .link_target = std::move(target)};
}

// The command is inserted as given, so one containing spaces shifts the later fields when the line
// is split on spaces.
std::string stat_line(const std::string& user, const std::string& system, const std::string& start,
                      const std::string& command) {
    // Fields 0-2 are pid, command and state; 3-12 and 15-20 are other counters.
    return "4242 " + command + " S 1 4242 4242 0 -1 4194560 1043 0 0 0 " + user + " " + system +
           " 0 0 20 0 1 0 " + start + " 23232512 1024 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
}

void build_proc(const fs::path& dir, const std::vector<proc_entry>& entries) {
    for (const auto& entry : entries) build_entry(dir, entry);
}

// The plugin's output follows readdir order, so expectations are derived from this same order.
std::vector<std::string> listing_order(const fs::path& dir) {
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr) throw os_error("cannot open " + dir.string());
    std::vector<std::string> names;
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(stream);
    return names;
}

run_result run_plugin(const fs::path& plugin, const run_request& request) {
    // The scratch directory is removed when run_plugin returns or throws, after the child has been
    // reaped.
    temp_dir scratch;
    fs::create_directory(scratch.path() / "etc-layer");
    const int err_fd = open_capture(scratch.path() / "err");
    // For a broken pipe no out file exists and result.out stays empty.
    const int out_fd = request.sink == output_sink::broken_pipe ? open_broken_pipe()
                                                                 : open_capture(scratch.path() / "out");
    const pid_t child = fork();
    if (child < 0) throw os_error("fork");
    if (child == 0) exec_in_namespace(plugin, request, scratch.path(), out_fd, err_fd);
    // The parent closes its copies so the child holds the only writers; for the pipe this leaves
    // no reader and no other writer.
    close(out_fd);
    close(err_fd);

    run_result result;
    result.status = wait_bounded(child);
    result.err = read_file(scratch.path() / "err");
    if (request.sink == output_sink::capture) result.out = read_file(scratch.path() / "out");
    if (result.status == setup_failed_status && result.err.starts_with(setup_failed_marker))
        throw std::runtime_error(result.err);
    return result;
}

}  // namespace quillmark_e2e
