#pragma once
// This test process's own threads, as /proc lists them: found by name, and
// what one is blocked in.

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

} // namespace test_support
