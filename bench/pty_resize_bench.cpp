// A pager on the alternate screen resized through the extremes, end to end
// through the executable: `less` of 70,000 short lines as the PTY agent,
// its owner attached and reading, and the cycle 80x24 -> 4x65,535 ->
// 65,535x3 -> 80x24 sent as "pty_resize", three times over. At 4x65,535
// the pager fills 65,535 rows; made 65,535 columns wide and 3 rows tall,
// they all leave the screen.
//
// Reported per step (the median over the cycles): the daemon's processor
// time from the resize until the pager's redraw is on the model's screen
// and the output has been quiet for a moment, the screen model thread's
// share of it, and whether a "pty_screen" sent right after the resize was
// answered with a screen (1) or declined (0). Per cycle: the daemon's
// resident memory after it, against what it held before the first. The
// goals: at most half a second of processor time a step, every read
// answered, and the memory back within 16 MiB. VD_BENCH_DAEMON runs another
// build of the executable for a before and after in the same minutes.
#include "bench_util.h"
#include "workload_daemon.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The owner's connection: a reader thread takes every line, counts the
// output and keeps the other frames for the bench to wait on.
class Owner {
  public:
    explicit Owner(const std::string &socket) : fd_(workload_daemon::connect_to(socket)) {
        reader_ = std::thread([this] { read(); });
    }
    ~Owner() {
        ::shutdown(fd_, SHUT_RDWR);
        reader_.join();
        ::close(fd_);
    }
    void send(std::string line) {
        line.push_back('\n');
        workload_daemon::send_all(fd_, line);
    }
    // The next frame starting with `prefix`, frames before it dropped; none
    // when `limit` passes first.
    std::optional<std::string> until(std::string_view prefix,
                                     std::chrono::milliseconds limit = 60s) {
        std::unique_lock lock(mu_);
        const auto deadline = Clock::now() + limit;
        for (;;) {
            while (!frames_.empty()) {
                std::string f = std::move(frames_.front());
                frames_.pop_front();
                if (f.starts_with(prefix)) return f;
            }
            if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (frames_.empty()) return std::nullopt;
            }
        }
    }
    // Waits until no output has come for `quiet`.
    void settle(std::chrono::milliseconds quiet = 300ms) {
        for (;;) {
            const uint64_t seen = outputs();
            std::this_thread::sleep_for(quiet);
            if (outputs() == seen) return;
        }
    }
    uint64_t outputs() {
        std::scoped_lock lock(mu_);
        return outputs_;
    }

  private:
    void read() {
        std::string buf;
        char tmp[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd_, tmp, sizeof tmp);
            if (n <= 0) break;
            buf.append(tmp, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
                std::string_view line(buf.data() + start, nl - start);
                std::scoped_lock lock(mu_);
                if (line.starts_with(R"({"t":"pty_output")")) {
                    ++outputs_;
                } else {
                    frames_.emplace_back(line);
                    cv_.notify_all();
                }
            }
            buf.erase(0, start);
        }
        std::scoped_lock lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    int fd_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;
    uint64_t outputs_ = 0;
    bool ended_ = false;
};

constexpr std::string_view kHello = R"({"t":"hello","proto":1,"token":"bench"})";

const std::string &text_file() {
    static const std::string path = [] {
        const std::string p = workload_daemon::make_temp_dir() + "/lines.txt";
        std::ofstream out(p);
        for (int i = 1; i <= 70'000; ++i)
            out << "line " << i << "\n";
        return p;
    }();
    return path;
}

struct Step {
    uint16_t cols, rows;
    const char *name;
};

// Asks for the screen until one at (cols, rows) comes back: the model has
// taken the resize. Returns whether the first read, sent right after the
// resize, was answered with a screen.
bool read_after_resize(Owner &o, uint64_t &id, uint16_t cols, uint16_t rows) {
    bool first_answered = false;
    for (int attempt = 0;; ++attempt) {
        const uint64_t mine = ++id;
        o.send(R"({"t":"pty_screen","id":)" + std::to_string(mine) + "}");
        const std::string prefix = R"({"t":"pty_screen_result","id":)" + std::to_string(mine);
        const auto r = o.until(prefix);
        if (!r) return false;
        const bool answered = r->find(R"("screen":{)") != std::string::npos;
        if (attempt == 0) first_answered = answered;
        const std::string size =
            R"("cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows);
        if (answered && r->find(size) != std::string::npos) return first_answered;
        if (attempt > 200) return false;
        std::this_thread::sleep_for(20ms);
    }
}

void BM_LessResizeCycle(benchmark::State &st) {
    const Step steps[] = {
        {4, 65'535, "to_4x65535"}, {65'535, 3, "to_65535x3"}, {80, 24, "to_80x24"}};
    constexpr int kCycles = 3;
    std::vector<double> cpu[3], model[3], answered[3];
    std::vector<double> rss_after;
    double rss_start = 0;
    for (auto _ : st) {
        workload_daemon::RunningDaemon daemon;
        Owner o(daemon.socket);
        o.send(std::string(kHello));
        if (!o.until(R"({"t":"welcome")")) {
            st.SkipWithError("no welcome");
            return;
        }
        o.send(R"({"t":"spawn","spec":{"argv":["/usr/bin/less",")" + text_file() +
               R"("],"env":{"PATH":"/usr/bin:/bin","TERM":"xterm","LESSHISTFILE":"-"},)"
               R"("cwd":"/","mode":"pty","cols":80,"rows":24}})");
        if (!o.until(R"({"t":"spawned")")) {
            st.SkipWithError("the pager did not start");
            return;
        }
        o.send(R"({"t":"pty_attach"})");
        o.until(R"({"t":"live")");
        uint64_t id = 0;
        read_after_resize(o, id, 80, 24);
        o.settle();
        rss_start = bench_util::rss_mib(daemon.pid);
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            for (size_t i = 0; i < 3; ++i) {
                const Step &s = steps[i];
                const double cpu0 = bench_util::process_cpu(daemon.pid);
                const double model0 = bench_util::threads_cpu(daemon.pid, "dorvane-screen");
                o.send(R"({"t":"pty_resize","cols":)" + std::to_string(s.cols) + R"(,"rows":)" +
                       std::to_string(s.rows) + "}");
                answered[i].push_back(read_after_resize(o, id, s.cols, s.rows) ? 1 : 0);
                // The pager's redraw at the new size, whatever it takes.
                o.settle();
                cpu[i].push_back(bench_util::process_cpu(daemon.pid) - cpu0);
                model[i].push_back(bench_util::threads_cpu(daemon.pid, "dorvane-screen") - model0);
            }
            rss_after.push_back(bench_util::rss_mib(daemon.pid));
        }
        o.send(R"({"t":"fence"})");
        o.until(R"({"t":"fenced")", 10s);
    }
    for (size_t i = 0; i < 3; ++i) {
        const std::string n = steps[i].name;
        st.counters[n + "_cpu_s"] = bench_util::median(cpu[i]);
        st.counters[n + "_model_cpu_s"] = bench_util::median(model[i]);
        st.counters[n + "_read_answered"] =
            *std::min_element(answered[i].begin(), answered[i].end());
    }
    st.counters["rss_start_MiB"] = rss_start;
    for (size_t c = 0; c < rss_after.size() && c < kCycles; ++c)
        st.counters["rss_after_cycle" + std::to_string(c + 1) + "_MiB"] = rss_after[c];
}
BENCHMARK(BM_LessResizeCycle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
