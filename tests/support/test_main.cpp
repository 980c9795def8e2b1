// The entry of every test program. A test program is also the PTY launcher
// that the runtime tests start on their terminals, so that role comes first.
#include "containment/pty_launch_role.h"
#include "support/process_group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <span>

namespace {

// How long what a test started may take to end once the test is over: a
// daemon finishing its stop (its agent's group has two seconds), a
// sanitizer's report at a program's exit, on a loaded machine.
constexpr auto kLeftoverGrace = std::chrono::seconds(10);

// A process a test started that still runs once the test is over holds
// what it inherited, the output ctest reads to its end among them, so
// ctest would wait for it until the test's own limit and say nothing of
// it. So the test program ends every such process itself and fails,
// naming each.
class LeftoversEnded : public ::testing::Environment {
  public:
    void TearDown() override {
        for (const auto &l : test_support::end_lineage_leftovers(kLeftoverGrace))
            ADD_FAILURE()
                << "a process this test started still ran "
                << std::chrono::duration_cast<std::chrono::seconds>(kLeftoverGrace).count()
                << " s after the test, and was killed: pid " << l.pid << ", command \"" << l.command
                << "\", " << (l.mark.empty() ? "no mark" : l.mark) << ", parent " << l.ppid
                << ", group " << l.pgrp;
    }
};

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--pty-launch") == 0)
        return pty_launch::run(std::span<char *const>(argv, static_cast<size_t>(argc)));
    test_support::mark_lineage();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new LeftoversEnded);
    return RUN_ALL_TESTS();
}
