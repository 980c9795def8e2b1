#pragma once
// Running one test alone in a pid namespace of its own, where the numbers
// handed out are the test's own whatever other programs start meanwhile:
// a test can then arrange which number a process gets, or see a number it
// freed taken by another process, without a stranger taking it first.

#include <optional>
#include <string>

namespace test_support {

// Where a test runs: in a namespace of its own (it goes on), or not (its
// run there has been reported, or it is skipped, saying why).
struct OwnNamespaceRun {
    bool here = false;
    std::optional<std::string> skipped;
};

// Runs the test under way again, alone, in this program started anew as
// the first process of a pid namespace of its own with its own /proc. In
// that run the test goes on; elsewhere that run's outcome is reported as
// this test's. Without `own_proc` the namespace keeps the /proc of this
// one, which shows it as an ancestor's. Called first thing in the test:
// the run it starts is waited for by its number, which no reaper of this
// program may collect first.
OwnNamespaceRun in_own_pid_namespace(bool own_proc = true);

} // namespace test_support
