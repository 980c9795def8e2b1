#pragma once
// This test process's own threads, as /proc lists them: found by name, and
// what one is blocked in; and, for a test that waited in vain, where every
// thread of a process waits and what a process and its group show.

#include <chrono>
#include <cstdint>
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

// For a test that waited in vain: where every thread of process `pid` (0:
// this process) waits, one line each, "<tid> (<name>) <state> in <kernel
// function>, call <system call number>" (a thread on a processor waits in
// nothing: "0"; outside a system call the number is -1).
std::string thread_waits(int32_t pid = 0);

// For a test that waited in vain for a process to end: what /proc shows of
// `pid` (its state, parent, group and thread count, and where its threads
// wait) and of every other process of its group and every child of it,
// ended ones included, one line each.
std::string process_report(int32_t pid);

} // namespace test_support
