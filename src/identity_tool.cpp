#include "identity_tool.h"

#include <cstdio>

namespace identity_tool {

int run_identity(std::span<const std::string>) {
    std::fputs("--identity is not available in this build\n", stderr);
    return 1;
}

int run_reap(std::span<const std::string>) {
    std::fputs("--reap is not available in this build\n", stderr);
    return 1;
}

} // namespace identity_tool
