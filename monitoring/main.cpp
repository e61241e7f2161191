#include <csignal>
#include <exception>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "monitoring/core.hpp"
#include "monitoring/quillmark.hpp"

namespace {

// Writes `text` to standard error; a diagnostic that cannot be written is dropped.
void write_diagnostic(std::string_view text) { velquor::monitoring::quillmark::write_all(STDERR_FILENO, text); }

void report(std::exception_ptr failure) {
    try {
        write_diagnostic(velquor::monitoring::core::describe_failure(failure));
    } catch (...) {
        write_diagnostic("quillmark: failure (no memory left to describe it)\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output must not end the run; its write errors are dropped instead.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        velquor::monitoring::core::run(args);
        return 0;
    } catch (...) {
        report(std::current_exception());
        return 1;
    }
}
