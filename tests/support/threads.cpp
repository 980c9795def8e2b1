#include "support/threads.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
    // "<ns on a processor> <ns waiting for one> <timeslices>".
    auto waited = [](const std::string &tid) {
        const std::string schedstat = read_small("/proc/self/task/" + tid + "/schedstat");
        char *end = nullptr;
        std::strtoull(schedstat.c_str(), &end, 10);
        return std::chrono::nanoseconds(std::strtoull(end, nullptr, 10));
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

} // namespace test_support
