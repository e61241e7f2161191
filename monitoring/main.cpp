#include <string_view>
#include <vector>

#include "monitoring/core.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    velquor::monitoring::core::run(args);
    return 0;
}
