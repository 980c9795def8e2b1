// Small helpers the benchmark programs share for figures they take by hand:
// medians and percentiles of samples, elapsed seconds, thread CPU time, the
// processor time of a daemon and of its named threads, its resident memory.
#pragma once

#include "platform/proc.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace bench_util {

// The upper median of the samples; 0 when there are none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The sample at fraction `p` (0 to 1) of the sorted samples, clamped to the
// last; 0 when there are none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The calling thread's CPU time in nanoseconds: on a shared machine the wall
// time of one process also measures its neighbours.
inline double threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// User plus system time, in seconds, of one /proc stat line's process or
// thread.
inline double stat_cpu(const std::filesystem::path &stat) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User plus system time, in seconds, of process `pid`.
inline double process_cpu(pid_t pid) { return stat_cpu("/proc/" + std::to_string(pid) + "/stat"); }

// User plus system time, in seconds, of the threads of `pid` whose name
// starts with `prefix`: where a daemon's processor time goes.
inline double threads_cpu(pid_t pid, std::string_view prefix) {
    double secs = 0;
    std::error_code ec;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with(prefix)) secs += stat_cpu(task.path() / "stat");
    }
    return secs;
}

// The resident memory of process `pid` in MiB, now and the most it ever
// held; 0 when it cannot be read.
inline double rss_mib(pid_t pid) {
    auto mem = platform::proc::read_memory(pid);
    return mem ? static_cast<double>(mem->rss_bytes) / 1048576.0 : 0;
}
inline double peak_rss_mib(pid_t pid) {
    auto mem = platform::proc::read_memory(pid);
    return mem ? static_cast<double>(mem->peak_rss_bytes) / 1048576.0 : 0;
}

} // namespace bench_util
