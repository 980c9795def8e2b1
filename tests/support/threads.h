#pragma once
// This test process's own threads, as /proc lists them: found by name, and
// what one is blocked in; and, for a test that waited in vain, where every
// thread of a process waits and what a process and its group show.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

// Follows every thread of this process from its construction on, reading
// every few milliseconds what each has had of a processor: time on one and
// time waiting, runnable, for one. A thread that ends meanwhile is counted
// up to its last reading, a few milliseconds before its end; the thread
// that follows them is left out. What is left of a stretch of time once
// this is taken off is time this process's threads slept: the waits its
// code chose, which a loaded machine or a slow build does not stretch.
class ProcessorUse {
  public:
    ProcessorUse();
    ~ProcessorUse();
    ProcessorUse(const ProcessorUse &) = delete;
    ProcessorUse &operator=(const ProcessorUse &) = delete;

    // What the threads have had of a processor since the construction.
    std::chrono::nanoseconds taken();

  private:
    struct Seen {
        std::chrono::nanoseconds first{0}; // at the construction, 0 for a thread started since
        std::chrono::nanoseconds last{0};
    };
    void read_all();

    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::map<std::string, Seen> seen_;
    // What threads whose number has been given to a newer one had taken.
    std::chrono::nanoseconds gone_{0};
    std::string own_;
    std::thread thread_;
};

// The id of a thread of process `pid` (0: this process) that waits for
// its standard error to take a line: blocked in a write to descriptor 2, or
// in a bounded poll of one descriptor (how a line waits for room within its
// budget). Empty when none does.
std::string thread_waiting_for_stderr(int32_t pid);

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
