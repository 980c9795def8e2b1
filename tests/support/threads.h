#pragma once
// This test process's own threads, as /proc lists them: found by name, and
// what one is blocked in.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Ids of this process's threads whose name starts with `prefix` (the
// kernel cuts names to 15 bytes, and so is the prefix).
std::vector<std::string> threads_named(std::string_view prefix);

// Whether a thread named so is blocked in poll: a writer waiting for its
// pipe or terminal to have room.
bool thread_waits_in_poll(std::string_view prefix);

// How long the calling thread and the threads named `prefix` have waited,
// runnable, for a processor so far: time the scheduler took from them, not
// time they slept. A difference of two readings tells a stall the machine
// caused from a wait the code caused.
std::chrono::nanoseconds waited_for_a_processor(std::string_view prefix);

} // namespace test_support
