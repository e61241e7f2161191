// Churns the process table for the churn test: starts and ends short-lived processes in a tight
// loop until SIGTERM or a deadline, then kills and reaps every child it still has.
//
//   churn_spawner DIR SECONDS
//
// DIR (existing, empty) receives copies of and links to sleep whose names hold spaces, parentheses,
// a quote, a line feed and non-ASCII bytes; "DIR/ready" appears once the loop runs. Children rename
// themselves with prctl, exit at once, after a moment, or after exec, and are reaped lazily, so the
// table always holds processes that are running, exiting and exited but not reaped.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) { stop_requested = 1; }

constexpr std::size_t max_live_children = 48;

// Process names (at most 15 bytes each) that a naive split of a stat line trips over.
const char* const names[] = {
    "a b) (c\nd", "x) S 1 2 3\n4 5", ") (", "(", "\n", "sp ace", "caf\xc3\xa9 (1)", ") R 0 0 0 0 0",
};

// File names for the copies of sleep; the exe links of their processes hold them.
const char* const copy_names[] = {"a b) (c\nd", "it's (x)", "caf\xc3\xa9 ) 1", "x) S 1 2 3"};

std::string sleep_binary() {
    for (const char* candidate : {"/usr/bin/sleep", "/bin/sleep"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    std::fprintf(stderr, "churn_spawner: no sleep binary\n");
    std::exit(1);
}

std::vector<std::string> prepare_programs(const std::filesystem::path& dir) {
    const std::string sleep = sleep_binary();
    std::vector<std::string> programs;
    for (const char* name : copy_names) {
        const std::filesystem::path copy = dir / name;
        std::filesystem::copy_file(sleep, copy);
        std::filesystem::permissions(copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
        programs.push_back(copy);
    }
    const std::filesystem::path link = dir / "linked ) (sleep";
    std::filesystem::create_symlink(sleep, link);
    programs.push_back(link);
    return programs;
}

// The child's side: never returns.
[[noreturn]] void be_child(unsigned kind, const std::vector<std::string>& programs) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* name = names[kind / 4 % std::size(names)];
    switch (kind % 4) {
    case 0:  // exit at once, usually before anyone reads it
        prctl(PR_SET_NAME, name);
        _exit(0);
    case 1:  // linger a little
        prctl(PR_SET_NAME, name);
        usleep(200 + kind % 1800);
        _exit(0);
    case 2: {  // burn some CPU, then exit
        prctl(PR_SET_NAME, name);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300 + kind % 700);
        while (std::chrono::steady_clock::now() < until) {
        }
        _exit(0);
    }
    default: {  // become sleep under an odd name for a few milliseconds
        const std::string& program = programs[kind / 4 % programs.size()];
        const std::string seconds = "0.00" + std::to_string(1 + kind % 9);
        execl(program.c_str(), program.c_str(), seconds.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    }
}

// Reaps the children that have ended; with `all`, waits for every one.
void reap(std::vector<pid_t>& live, bool all) {
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, all ? 0 : WNOHANG);
        if (pid <= 0) {
            if (pid < 0 && errno == EINTR) continue;
            return;
        }
        live.erase(std::remove(live.begin(), live.end(), pid), live.end());
    }
}

void touch(const std::filesystem::path& path) { std::ofstream(path).put('\n'); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: churn_spawner DIR SECONDS\n");
        return 2;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::signal(SIGTERM, request_stop);
    std::signal(SIGINT, request_stop);
    const std::filesystem::path dir = argv[1];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    const std::vector<std::string> programs = prepare_programs(dir);
    touch(dir / "ready");

    std::vector<pid_t> live;
    unsigned long started = 0;
    while (!stop_requested && std::chrono::steady_clock::now() < deadline) {
        // Reap only when the table is full, so exited children stay unreaped for a while.
        if (live.size() >= max_live_children) reap(live, false);
        if (live.size() >= max_live_children) {
            usleep(100);
            continue;
        }
        const pid_t pid = fork();
        if (pid < 0) {
            usleep(1000);
            continue;
        }
        if (pid == 0) be_child(static_cast<unsigned>(started), programs);
        live.push_back(pid);
        ++started;
    }

    for (const pid_t pid : live) kill(pid, SIGKILL);
    reap(live, true);
    std::printf("%lu\n", started);
    return live.empty() ? 0 : 1;
}
