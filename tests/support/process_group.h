#pragma once
// Looking at real processes from a test: who is left in a process group,
// who a process's children are, and waiting for such a condition.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

// Live processes whose process group is `pgid`: not zombies, unless a
// zombie's other threads run on (its first thread alone has ended).
std::vector<int32_t> group_members(int32_t pgid);

// Live children of `pid`, as group_members counts them.
std::vector<int32_t> children_of(int32_t pid);

// Live processes (as group_members counts them) whose environment holds the entry `entry`
// ("NAME=value"): what is left of an agent started with it, whatever group
// or parent its processes have by now.
std::vector<int32_t> processes_with_env(std::string_view entry);

// Whether `pid` lives with no signal waiting for it. A process that a kill
// reached is either gone or has the signal pending, so this tells that no
// kill reached it without waiting for one to take effect.
bool untouched(int32_t pid);

// The signals `pid` ignores (its "SigIgn"), bit n - 1 for signal n; 0,
// with a test failure, when its status cannot be read.
uint64_t ignored_signals(int32_t pid);

// Whether `pid`'s disposition of `sig` is to ignore it (its "SigIgn").
// False, with a test failure, when its status cannot be read.
bool ignores_signal(int32_t pid, int sig);

// Has the kernel hand out the pid number `next` to the next process
// started, unless another process forks first (needs privilege). Whether
// the kernel took the setting.
bool hand_out_next(int32_t next);

// Polls `pred` until it holds; false when it still does not after `timeout`.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads `fd` to its end (retrying interrupted reads).
std::string read_all(int fd);

// Reads what `fd` holds for its reader now, without waiting for more.
std::string read_waiting(int fd);

} // namespace test_support
