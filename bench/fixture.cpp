// Writes a fake process table to bind-mount over /proc: process directories with a 52-field stat
// line and an exe link, kernel threads without exe link, and a few entries that are not processes.
//
//   bench_fixture DIR PROCESSES PATHS [SEED [QUALIFYING_PERCENT]]
//
// The same arguments give the same tree, byte for byte. PATHS is the number of distinct exe
// targets; when it is at least PROCESSES, every process with an exe link has a target of its own.
// About QUALIFYING_PERCENT (default 20) of the processes use more than 87% of a CPU since their
// start, measured against the fixed uptime of 14520227 s at 100 ticks per second that the plugin
// uses; the others use at most 80%, so none lies near the threshold of 85.

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct setup_error : std::runtime_error { using std::runtime_error::runtime_error; };

constexpr std::uint64_t uptime_ticks = 1452022700;  // 14520227 s at 100 ticks per second
constexpr int kernel_thread_percent = 10;

// SplitMix64: small, fast and the same on every platform and library.
struct random_source {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

std::uint64_t mix(std::uint64_t x) { return random_source{x}.next(); }

std::string error_text(const std::string& what) { return what + ": " + std::strerror(errno); }

void make_directory(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0) throw setup_error(error_text("cannot create " + path));
}

void write_file(const std::string& path, std::string_view content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) throw setup_error(error_text("cannot create " + path));
    const ssize_t written = write(fd, content.data(), content.size());
    close(fd);
    if (written != static_cast<ssize_t>(content.size())) throw setup_error(error_text("cannot write " + path));
}

void make_link(const std::string& target, const std::string& path) {
    if (symlink(target.c_str(), path.c_str()) != 0) throw setup_error(error_text("cannot link " + path));
}

// The exe target with number `index`: the same index gives the same path in every fixture.
std::string executable_path(std::uint64_t index) {
    static constexpr std::array<std::string_view, 8> directories = {
        "/usr/bin/", "/usr/sbin/", "/usr/lib/systemd/", "/usr/libexec/",
        "/opt/velquor/agent/bin/", "/usr/local/bin/", "/usr/lib/jvm/java-17-openjdk-amd64/bin/", "/snap/core22/current/usr/bin/"};
    static constexpr std::array<std::string_view, 12> syllables = {"ka", "ro", "ven", "dis", "mel", "tor",
                                                                   "qu", "il", "sam", "bex", "nor", "ul"};
    const std::uint64_t h = mix(index);
    std::string path(directories[h % directories.size()]);
    const int length = 2 + static_cast<int>((h >> 8) % 3);
    for (int k = 0; k < length; ++k) path += syllables[(h >> (16 + 4 * k)) % syllables.size()];
    path += '-';
    path += std::to_string(index);
    // About one target in a hundred belongs to an executable removed after the process started.
    if ((h >> 48) % 100 == 0) path += " (deleted)";
    return path;
}

struct cpu_times {
    std::uint64_t user;
    std::uint64_t system;
    std::uint64_t start;
};

// Times for a process that has run for between 100 s and the whole uptime (log-uniform) and used
// `share` of a CPU over that time.
cpu_times times_for(random_source& random, double share) {
    const double elapsed = 100.0 * std::pow(14520227.0 * 0.99 / 100.0, random.unit());
    const auto elapsed_ticks = static_cast<std::uint64_t>(elapsed * 100.0);
    const auto busy = static_cast<std::uint64_t>(share * static_cast<double>(elapsed_ticks));
    const std::uint64_t user = busy * (50 + random.below(50)) / 100;
    return {user, busy - user, uptime_ticks - elapsed_ticks};
}

// The CPU share of one process: above 0.87 for the qualifying ones (threads may add up to more
// than one CPU), at most 0.8 and mostly close to zero for the others.
double cpu_share(random_source& random, int qualifying_percent) {
    if (random.below(100) < static_cast<std::uint64_t>(qualifying_percent)) return 0.87 + 2.0 * random.unit();
    const double u = random.unit();
    return 0.8 * u * u * u;
}

// One stat line as Linux writes it: 52 fields, the command name in parentheses, a line feed.
std::string stat_line(std::uint64_t pid, std::string_view command, bool kernel_thread, const cpu_times& t,
                      random_source& random) {
    const std::uint64_t ppid = kernel_thread ? 2 : 1 + random.below(pid);
    const unsigned flags = kernel_thread ? 0x208040u : 0x400100u;
    const std::uint64_t vsize = kernel_thread ? 0 : (4 + random.below(4000)) * 1048576;
    const std::uint64_t rss = kernel_thread ? 0 : 100 + random.below(200000);
    const std::uint64_t code = kernel_thread ? 0 : 0x55d4a0000000ull + random.below(1u << 30) * 4096;
    const std::uint64_t stack = kernel_thread ? 0 : 0x7ffc00000000ull + random.below(1u << 30) * 16;
    char line[640];
    const int length = std::snprintf(
        line, sizeof line,
        "%llu (%.*s) %c %llu %llu %llu 0 -1 %u %llu 0 %llu 0 %llu %llu 0 0 20 0 %llu 0 %llu %llu %llu "
        "18446744073709551615 %llu %llu %llu 0 0 0 0 %s %s 0 0 0 17 %llu 0 0 %llu 0 0 %llu %llu %llu %llu %llu "
        "%llu %llu 0\n",
        static_cast<unsigned long long>(pid), static_cast<int>(command.size()), command.data(),
        "SSSSRSDI"[random.below(8)], static_cast<unsigned long long>(ppid), static_cast<unsigned long long>(pid),
        static_cast<unsigned long long>(pid), flags, static_cast<unsigned long long>(random.below(5000000)),
        static_cast<unsigned long long>(random.below(2000)), static_cast<unsigned long long>(t.user),
        static_cast<unsigned long long>(t.system), static_cast<unsigned long long>(1 + random.below(64)),
        static_cast<unsigned long long>(t.start), static_cast<unsigned long long>(vsize),
        static_cast<unsigned long long>(rss), static_cast<unsigned long long>(code),
        static_cast<unsigned long long>(code + 0x2a000), static_cast<unsigned long long>(stack),
        kernel_thread ? "2147483647" : "0", kernel_thread ? "0" : "16387",
        static_cast<unsigned long long>(random.below(8)), static_cast<unsigned long long>(random.below(300)),
        static_cast<unsigned long long>(code + 0x2c000), static_cast<unsigned long long>(code + 0x2d100),
        static_cast<unsigned long long>(code + 0x3f000), static_cast<unsigned long long>(stack + 0x1e00),
        static_cast<unsigned long long>(stack + 0x1e20), static_cast<unsigned long long>(stack + 0x1e20),
        static_cast<unsigned long long>(stack + 0x1fe8));
    return std::string(line, static_cast<std::size_t>(length));
}

// A command name without spaces, as the kernel keeps it (at most 15 characters).
std::string command_name(bool kernel_thread, std::uint64_t pid, std::uint64_t path_index) {
    if (kernel_thread) return "kworker/" + std::to_string(pid % 8) + ":" + std::to_string(pid % 3);
    std::string name = executable_path(path_index);
    name = name.substr(name.rfind('/') + 1);
    return name.substr(0, std::min<std::size_t>(name.find(' '), 15));
}

struct counts {
    std::uint64_t processes = 0;
    std::uint64_t kernel_threads = 0;
    std::uint64_t qualifying = 0;
};

void write_process(const std::string& root, std::uint64_t pid, std::uint64_t index, std::uint64_t paths,
                   std::uint64_t processes, int qualifying_percent, random_source& random, counts& tally) {
    const bool kernel_thread = random.below(100) < kernel_thread_percent;
    const std::uint64_t path_index = paths >= processes ? index : random.below(paths);
    const double share = cpu_share(random, qualifying_percent);
    const cpu_times times = times_for(random, share);
    const std::string dir = root + "/" + std::to_string(pid);
    make_directory(dir);
    write_file(dir + "/stat", stat_line(pid, command_name(kernel_thread, pid, path_index), kernel_thread, times, random));
    if (!kernel_thread) make_link(executable_path(path_index), dir + "/exe");
    ++tally.processes;
    tally.kernel_threads += kernel_thread;
    tally.qualifying += share > 0.85;
}

// Entries of a real /proc that are not processes; "x86" holds a digit, so it is listed as one.
void write_other_entries(const std::string& root, std::uint64_t first_pid) {
    make_link(std::to_string(first_pid), root + "/self");
    make_link(std::to_string(first_pid) + "/task/" + std::to_string(first_pid), root + "/thread-self");
    make_link("self/net", root + "/net");
    make_directory(root + "/sys");
    write_file(root + "/stat", "cpu  1 2 3 4 5 6 7 0 0 0\n");
    write_file(root + "/uptime", "14520227.00 110000000.00\n");
    write_file(root + "/meminfo", "MemTotal:       24000000 kB\n");
    write_file(root + "/x86", "");
}

std::uint64_t parse_count(const char* text, const char* what) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') throw setup_error(std::string("bad ") + what + ": " + text);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: %s DIR PROCESSES PATHS [SEED [QUALIFYING_PERCENT]]\n", argv[0]);
        return 2;
    }
    try {
        const std::string root = argv[1];
        const std::uint64_t processes = parse_count(argv[2], "process count");
        const std::uint64_t paths = parse_count(argv[3], "path count");
        const std::uint64_t seed = argc > 4 ? parse_count(argv[4], "seed") : 1;
        const int qualifying = argc > 5 ? static_cast<int>(parse_count(argv[5], "percentage")) : 20;
        if (paths == 0 || qualifying > 100) throw setup_error("need at least one path and a percentage up to 100");
        random_source random{seed};
        make_directory(root);
        counts tally;
        std::uint64_t pid = 1;
        for (std::uint64_t index = 0; index < processes; ++index) {
            write_process(root, pid, index, paths, processes, qualifying, random, tally);
            pid += 1 + random.below(4);
        }
        write_other_entries(root, 1);
        std::printf("processes=%llu kernel_threads=%llu qualifying=%llu\n",
                    static_cast<unsigned long long>(tally.processes),
                    static_cast<unsigned long long>(tally.kernel_threads),
                    static_cast<unsigned long long>(tally.qualifying));
        return 0;
    } catch (const setup_error& e) {
        std::fprintf(stderr, "bench_fixture: %s\n", e.what());
        return 1;
    }
}
