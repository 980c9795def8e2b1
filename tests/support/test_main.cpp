// The entry of every test program. A test program is also the PTY launcher
// that the runtime tests start on their terminals, so that role comes first.
#include "containment/pty_launch_role.h"
#include "support/process_group.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--pty-launch") == 0)
        return pty_launch::run(std::span<char *const>(argv, static_cast<size_t>(argc)));
    test_support::mark_lineage();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
