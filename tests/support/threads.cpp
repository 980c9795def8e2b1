#include "support/threads.h"

#include "platform/proc.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace test_support {

namespace {

// Empty when the file cannot be read. A thread can end between the listing
// and the read, which the stream reports by throwing.
std::string read_small(const std::filesystem::path &p) {
    try {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception &) {
        return {};
    }
}

// "(<name>) <state>" of a stat file's text; the name sits between the
// first "(" and the last ")" and may hold anything. Empty when unreadable.
std::string name_and_state(const std::string &stat) {
    const size_t start = stat.find('(');
    const size_t end = stat.rfind(')');
    if (start == std::string::npos || end == std::string::npos || end < start ||
        end + 2 >= stat.size())
        return {};
    return stat.substr(start, end - start + 1) + " " + stat[end + 2];
}

// "<ns on a processor> <ns waiting for one> <timeslices>" of a thread of
// this process; nothing once it has ended.
std::optional<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>>
schedstat(const std::string &tid) {
    const std::string text = read_small("/proc/self/task/" + tid + "/schedstat");
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    const auto ran = std::strtoull(text.c_str(), &end, 10);
    const auto waited = std::strtoull(end, nullptr, 10);
    return std::pair{std::chrono::nanoseconds(ran), std::chrono::nanoseconds(waited)};
}

std::string proc_dir(int32_t pid) {
    return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
}

} // namespace

std::vector<std::string> threads_named(std::string_view prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const std::string comm = read_small(e.path() / "comm");
        if (std::string_view(comm).starts_with(prefix.substr(0, 15)))
            out.push_back(e.path().filename().string());
    }
    return out;
}

bool thread_waits_in_poll(std::string_view prefix) {
    for (const auto &tid : threads_named(prefix)) {
        const std::string sys = read_small("/proc/self/task/" + tid + "/syscall");
        const long nr = std::strtol(sys.c_str(), nullptr, 10);
        if (nr == 7 /* poll */ || nr == 271 /* ppoll */) return true;
    }
    return false;
}

ProcessorWaits processor_waits(std::string_view prefix) {
    auto waited = [](const std::string &tid) {
        const auto times = schedstat(tid);
        return times ? times->second : std::chrono::nanoseconds{0};
    };
    ProcessorWaits out;
    const std::string self = std::to_string(::gettid());
    out[self] = waited(self);
    for (const auto &tid : threads_named(prefix))
        out[tid] = waited(tid);
    return out;
}

std::chrono::nanoseconds waited_since(const ProcessorWaits &before, const ProcessorWaits &now) {
    std::chrono::nanoseconds total{0};
    for (const auto &[tid, waited] : now) {
        const auto then = before.find(tid);
        total += then == before.end() ? waited : waited - then->second;
    }
    return total;
}

ProcessorUse::ProcessorUse() {
    {
        std::scoped_lock lock(mu_);
        read_all();
        for (auto &[tid, seen] : seen_)
            seen.first = seen.last;
    }
    thread_ = std::thread([this] {
        std::unique_lock lock(mu_);
        own_ = std::to_string(::gettid());
        while (!cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return done_; }))
            read_all();
    });
}

ProcessorUse::~ProcessorUse() {
    {
        std::scoped_lock lock(mu_);
        done_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void ProcessorUse::read_all() {
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const std::string tid = task.path().filename().string();
        if (tid == own_) continue;
        const auto times = schedstat(tid);
        if (!times) continue; // ended meanwhile
        const auto now = times->first + times->second;
        auto [at, added] = seen_.try_emplace(tid);
        Seen &seen = at->second;
        if (!added && now < seen.last) {
            // The number belongs to a newer thread now.
            gone_ += seen.last - seen.first;
            seen.first = std::chrono::nanoseconds{0};
        }
        seen.last = now;
    }
}

std::chrono::nanoseconds ProcessorUse::taken() {
    std::scoped_lock lock(mu_);
    read_all();
    auto total = gone_;
    for (const auto &[tid, seen] : seen_)
        if (tid != own_) total += seen.last - seen.first;
    return total;
}

std::string thread_waiting_for_stderr(int32_t pid) {
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(proc_dir(pid) + "/task", ec)) {
        // "<number> <argument> ..." in hexadecimal; "running" or "-1 ..."
        // outside a call.
        const std::string text = read_small(task.path() / "syscall");
        std::istringstream call(text);
        long nr = -1;
        unsigned long long a0 = 0, a1 = 0, a2 = 0;
        if (!(call >> nr >> std::hex >> a0 >> a1 >> a2)) continue;
        // Blocked writing to standard error, or waiting, within a bound,
        // for one descriptor to take more: how a line waits for room. (The
        // daemon's other waits in poll watch more descriptors, or none, or
        // wait without a bound.)
        const bool writes = (nr == SYS_write || nr == SYS_writev) && a0 == 2;
        const bool polls = nr == SYS_poll && a1 == 1 && static_cast<int>(a2) > 0;
        if (!writes && !polls) continue;
        // A write that takes what it is given at once is seen in the call
        // only while it runs, on a processor or waiting for one; one that
        // waits for room sleeps in it, the same call seen after the state.
        const std::string shown = name_and_state(read_small(task.path() / "stat"));
        if ((shown.ends_with(" S") || shown.ends_with(" D")) &&
            read_small(task.path() / "syscall") == text)
            return task.path().filename().string();
    }
    return {};
}

std::string thread_waits(int32_t pid) {
    std::string out;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(proc_dir(pid) + "/task", ec)) {
        const std::string shown = name_and_state(read_small(task.path() / "stat"));
        if (shown.empty()) continue; // ended meanwhile
        const std::string call = read_small(task.path() / "syscall");
        out += task.path().filename().string() + " " + shown + " in " +
               read_small(task.path() / "wchan") + ", call " + call.substr(0, call.find(' ')) +
               "\n";
    }
    if (out.empty()) out = "(no threads to be seen)\n";
    return out;
}

std::string process_report(int32_t pid) {
    auto line_of = [](const platform::proc::Stat &st, const std::string &text) {
        return std::to_string(st.pid) + " " + name_and_state(text) + ", parent " +
               std::to_string(st.ppid) + ", group " + std::to_string(st.pgrp) + ", " +
               std::to_string(st.threads) + (st.threads == 1 ? " thread" : " threads") + "\n";
    };
    const std::string dir = proc_dir(pid);
    const std::string text = read_small(dir + "/stat");
    auto st = platform::proc::parse_stat(text);
    if (!st) return std::to_string(pid) + ": gone from /proc\n";
    std::string out = line_of(*st, text);
    const std::string waits = thread_waits(pid);
    for (size_t at = 0; at < waits.size();) {
        const size_t end = waits.find('\n', at);
        out += "  thread " + waits.substr(at, end - at) + "\n";
        at = end == std::string::npos ? waits.size() : end + 1;
    }
    std::string others;
    if (auto pids = platform::proc::list_pids()) {
        for (int32_t other : *pids) {
            if (other == st->pid) continue;
            const std::string other_text = read_small("/proc/" + std::to_string(other) + "/stat");
            auto other_st = platform::proc::parse_stat(other_text);
            if (other_st && (other_st->pgrp == st->pid || other_st->ppid == st->pid))
                others += "  " + line_of(*other_st, other_text);
        }
    }
    out += others.empty() ? "  nothing else in its group, no children\n"
                          : "  its group and children:\n" + others;
    return out;
}

} // namespace test_support
