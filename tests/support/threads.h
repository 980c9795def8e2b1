#pragma once
// This test process's own threads, as /proc lists them: found by name, and
// what one is blocked in.

#include <chrono>
#include <map>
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

// By thread id, how long the calling thread and the threads named `prefix`
// have waited, runnable, for a processor so far: time the scheduler took
// from them, not time they slept.
using ProcessorWaits = std::map<std::string, std::chrono::nanoseconds>;
ProcessorWaits processor_waits(std::string_view prefix);

// How much longer the threads of `now` have waited than they had in
// `before` (all of it for a thread not there then). The difference tells
// a stall the machine caused from a wait the code caused.
std::chrono::nanoseconds waited_since(const ProcessorWaits &before, const ProcessorWaits &now);

} // namespace test_support
