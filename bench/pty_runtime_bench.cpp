// The PTY runtime end to end, with real agents on real pseudo-terminals and
// the real launcher, against bare peers measured in the same run:
//   - output: `cat` of the 100 MB mixed stream through the runtime (counting
//     sink, null screen model), with default termios and after `stty raw`,
//     against a bare reader of the same `cat` on a pseudo-terminal; MB/s,
//     the ratio, and the daemon's CPU per MB;
//   - input: 64 KiB `submit_input`s, each waited for, into `cat > /dev/null`
//     against a bare write loop on the master; and the round trip of a
//     one-byte input;
//   - `start` to ready against a bare spawn on a pseudo-terminal, `stop` of
//     an agent that obeys SIGTERM, and the context switches of an idle
//     runtime's threads.
#include "bench_util.h"
#include "containment/pty_launch.h"
#include "pty/runtime.h"
#include "pty_stream.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench_util::median;
using bench_util::seconds_since;
using pty_stream::bare_finish;
using pty_stream::bare_spawn;
using pty_stream::BarePty;
using pty_stream::kStreamBytes;
using pty_stream::scratch;
using pty_stream::stream_file;

// User plus system time of this whole process, all its threads included. `RUSAGE_SELF` leaves
// child processes out, so the agent's own processor time is not charged to either side. The
// microsecond parts may add up to more than a second: 1 s with 600,000 + 700,000 us gives 2.3.
double cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The real containment with this project's executable as the launcher.
class ExecutableContainment final : public pty::PtyContainment {
  public:
    // `inner` must not be null: `launcher_args` and `adopt_and_release` go straight through it.
    explicit ExecutableContainment(std::unique_ptr<pty::PtyContainment> inner)
        : inner_(std::move(inner)) {}
    // The one override that does not forward to `inner_`. The reference points into this object,
    // so it holds only as long as the object does.
    const std::string &launcher_path() const override { return path_; }
    std::vector<std::string> launcher_args(uint32_t parent) const override {
        return inner_->launcher_args(parent);
    }
    error::Result<int32_t> adopt_and_release(int32_t pid) override {
        return inner_->adopt_and_release(pid);
    }

  private:
    std::unique_ptr<pty::PtyContainment> inner_;
    std::string path_ = VD_EXECUTABLE;
};

// Shared between the runtime's sinks, which fill it, and the bench thread, which waits on it. The
// two totals are atomic so the output path can count without `mu`; `exited` is set and waited for
// under `mu`.
struct Counting {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> chunks{0};
    std::mutex mu;
    std::condition_variable cv;
    std::string seen; // the first bytes, to find a start marker
    bool exited = false;
};

// One agent under the runtime, with the counters its sinks write to. `rt` is empty until `start`
// has returned true, so nothing may be called through it before that.
struct Runtime {
    std::shared_ptr<Counting> counts = std::make_shared<Counting>();
    std::unique_ptr<pty::PtyRuntime> rt;

    // Returns false when either the containment or the runtime cannot be set up, and leaves `rt`
    // empty in both cases.
    bool start(std::vector<std::string> argv) {
        auto parts = containment::pty_containment(scratch().string(), "bench.sock");
        if (!parts) return false;
        pty::PtySpawnSpec spec;
        spec.argv = std::move(argv);
        spec.cwd = scratch().string();
        spec.containment = std::make_unique<ExecutableContainment>(std::move(parts->containment));
        spec.env = {{"PATH", "/usr/bin:/bin"}};
        spec.size = {24, 80, 0, 0};
        // The sinks hold their own share of the counters instead of `this`, so a late callback
        // still has a live object to write to.
        auto c = counts;
        pty::OutputSink sink = [c](pty::PtyOutput out) -> error::Status {
            // Relaxed order is enough for plain totals: no other data is published through them.
            c->bytes.fetch_add(out.bytes.size(), std::memory_order_relaxed);
            c->chunks.fetch_add(1, std::memory_order_relaxed);
            // Past 4,096 bytes the sink neither locks nor copies, so a long stream costs two
            // atomic additions a chunk. The last chunk kept is taken whole: with 4,000 bytes held,
            // one of 1,000 makes 5,000, and the next is only counted.
            if (c->seen.size() < 4096) {
                std::scoped_lock lock(c->mu);
                c->seen += out.bytes;
                c->cv.notify_all();
            }
            return {};
        };
        pty::PtyExitSink exit_sink;
        exit_sink.exited = [c](pty::PtyExit) {
            // Setting the flag under the lock keeps a waiter from missing the wakeup between its
            // check and its sleep.
            std::scoped_lock lock(c->mu);
            c->exited = true;
            c->cv.notify_all();
        };
        auto ch = pty::ordered_pty_announcements();
        auto started = pty::PtyRuntime::start(std::move(spec), sink, std::move(exit_sink),
                                              std::move(ch.announcer));
        if (!started) return false;
        rt = std::move(*started);
        return true;
    }
    // Returns at once if the exit has already been reported. There is no time limit, so it suits
    // only agents that end by themselves, such as `cat` of a file.
    void wait_exit() {
        std::unique_lock lock(counts->mu);
        counts->cv.wait(lock, [&] { return counts->exited; });
    }
    // Searches everything kept so far, so a marker split over two chunks is still found. It must
    // come early in the output, since `seen` stops growing, and the wait has no time limit.
    void wait_seen(const std::string &marker) {
        std::unique_lock lock(counts->mu);
        counts->cv.wait(lock, [&] { return counts->seen.find(marker) != std::string::npos; });
    }
};

// ---- the bare peers ----

std::vector<std::string> cat_argv(bool raw) {
    // The shell takes the argument after the script as `$0`, which passes the path without quoting
    // it into the script. `exec` puts `cat` in the shell's place, so no shell stays behind as its
    // parent.
    if (raw) return {"/bin/sh", "-c", "stty raw; exec cat \"$0\"", stream_file()};
    return {"/bin/cat", stream_file()};
}

// Reads the master until EIO; returns the file MB/s and the CPU per MB.
std::pair<double, double> bare_output(bool raw) {
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    BarePty b = bare_spawn(cat_argv(raw));
    std::vector<char> buf(16'384);
    for (;;) {
        const ssize_t n = ::read(b.master, buf.data(), buf.size());
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // Taken before `bare_finish`, so cleaning up the child does not lower the rate.
    const double secs = seconds_since(t0);
    bare_finish(b);
    // Both figures are per megabyte of the file, not of what was read, because default termios
    // adds a carriage return to each newline. For 100 MB, 0.2 s of processor time comes to 2 ms
    // per MB.
    const double mb = static_cast<double>(kStreamBytes) / 1e6;
    return {mb / secs, (cpu_seconds() - cpu0) * 1e3 / mb};
}

// args: raw (0 default termios, 1 after stty raw).
void BM_Output(benchmark::State &st) {
    const bool raw = st.range(0) != 0;
    (void)stream_file();
    std::vector<double> ours, bare, ours_cpu, bare_cpu, chunk_bytes;
    for (auto _ : st) {
        auto [bmbps, bcpu] = bare_output(raw);
        bare.push_back(bmbps);
        bare_cpu.push_back(bcpu);

        Runtime r;
        // Both clocks start before the agent does, as in `bare_output`, so each side's figures
        // include its own spawn.
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        if (!r.start(cat_argv(raw))) {
            st.SkipWithError("start failed");
            return;
        }
        r.wait_exit();
        const double secs = seconds_since(t0);
        const double mb = static_cast<double>(kStreamBytes) / 1e6;
        ours.push_back(mb / secs);
        ours_cpu.push_back((cpu_seconds() - cpu0) * 1e3 / mb);
        // Only a shortfall is an error: with default termios the added carriage returns make the
        // count larger than the file.
        if (r.counts->bytes.load() < kStreamBytes) st.SkipWithError("bytes lost");
        chunk_bytes.push_back(static_cast<double>(r.counts->bytes.load()) /
                              static_cast<double>(std::max<uint64_t>(r.counts->chunks.load(), 1)));
        (void)r.rt->stop();
    }
    st.counters["MB_per_s"] = median(ours);
    st.counters["bare_MB_per_s"] = median(bare);
    // Below 1 the runtime is slower than the bare reader: 450 against 500 MB/s gives 0.9.
    st.counters["x_bare"] = median(bare) > 0 ? median(ours) / median(bare) : 0;
    st.counters["cpu_ms_per_MB"] = median(ours_cpu);
    st.counters["bytes_per_chunk"] = median(chunk_bytes);
    st.counters["bare_cpu_ms_per_MB"] = median(bare_cpu);
}
// Real time is needed because the work happens in other threads and processes while the bench
// thread mostly waits. Each of the five iterations adds one sample to the medians.
BENCHMARK(BM_Output)
    ->ArgName("raw")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// Without `raw` the terminal would hold input back until a newline, and the chunks contain none;
// without `-echo` it would send the input back as output. "ready" is printed after `stty`, so
// whoever has seen it knows the settings are in place.
const std::vector<std::string> kSink = {"/bin/sh", "-c",
                                        "stty raw -echo; echo ready; exec cat >/dev/null"};
constexpr size_t kInputChunks = 800; // 52 MB in 64 KiB inputs

void BM_Input(benchmark::State &st) {
    const std::string chunk(pty::kMaxInputBytes, 'x');
    std::vector<double> ours, bare;
    for (auto _ : st) {
        {
            // The bare peer lives in its own block and is finished before the runtime starts, so
            // the two never compete for the processor.
            BarePty b = bare_spawn(kSink);
            // Wait for the agent's "ready" (after stty) before writing.
            std::string seen;
            char buf[256];
            while (seen.find("ready") == std::string::npos) {
                const ssize_t n = ::read(b.master, buf, sizeof buf);
                if (n <= 0) break;
                seen.append(buf, static_cast<size_t>(n));
            }
            const auto t0 = Clock::now();
            for (size_t i = 0; i < kInputChunks; ++i)
                for (size_t at = 0; at < chunk.size();) {
                    // A write to the master may take only part of what is offered. If 4,096 of
                    // 65,536 bytes are taken, the next call offers the remaining 61,440.
                    const ssize_t n = ::write(b.master, chunk.data() + at, chunk.size() - at);
                    if (n <= 0) break;
                    at += static_cast<size_t>(n);
                }
            bare.push_back(static_cast<double>(kInputChunks * chunk.size()) / 1e6 /
                           seconds_since(t0));
            ::kill(b.pid, SIGKILL);
            bare_finish(b);
        }
        Runtime r;
        if (!r.start(kSink)) {
            st.SkipWithError("start failed");
            return;
        }
        r.wait_seen("ready");
        const auto t0 = Clock::now();
        for (size_t i = 0; i < kInputChunks; ++i) {
            // The next input goes out only after this one's wait has succeeded, so at most one is
            // outstanding. A refused input and one not done within 30 seconds both end the
            // benchmark.
            auto p = r.rt->submit_input(chunk);
            if (!p || !p->wait(std::chrono::seconds(30))) {
                st.SkipWithError("input failed");
                return;
            }
        }
        ours.push_back(static_cast<double>(kInputChunks * chunk.size()) / 1e6 / seconds_since(t0));
        (void)r.rt->stop();
    }
    st.counters["MB_per_s"] = median(ours);
    st.counters["bare_MB_per_s"] = median(bare);
    st.counters["x_bare"] = median(bare) > 0 ? median(ours) / median(bare) : 0;
}
BENCHMARK(BM_Input)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_InputRoundTrip(benchmark::State &st) {
    // One agent serves all the iterations, so its start is in none of the samples.
    Runtime r;
    if (!r.start(kSink)) {
        st.SkipWithError("start failed");
        return;
    }
    r.wait_seen("ready");
    std::vector<double> us;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        auto p = r.rt->submit_input("x");
        if (!p || !p->wait(std::chrono::seconds(30))) {
            st.SkipWithError("input failed");
            // Leaves the loop instead of returning, so the agent is still stopped below.
            break;
        }
        us.push_back(seconds_since(t0) * 1e6);
    }
    std::sort(us.begin(), us.end());
    st.counters["p50_us"] = us.empty() ? 0 : us[us.size() / 2];
    // Multiplying first matters, as 99 / 100 alone is 0 in integers. With 20,000 sorted samples
    // this picks index 19,800, and the index stays below the size.
    st.counters["p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
    (void)r.rt->stop();
}
BENCHMARK(BM_InputRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(20'000);

// `start` until the agent is released, against a bare spawn on a
// pseudo-terminal; then `stop` of the agent (which obeys SIGTERM).
void BM_StartAndStop(benchmark::State &st) {
    std::vector<double> start_ms, bare_ms, stop_ms;
    // Sleeps far longer than one iteration takes, so it is `stop` that ends the agent and not its
    // own exit.
    const std::vector<std::string> agent = {"/bin/sleep", "60"};
    for (auto _ : st) {
        const auto b0 = Clock::now();
        BarePty b = bare_spawn(agent);
        bare_ms.push_back(seconds_since(b0) * 1e3);
        ::kill(b.pid, SIGKILL);
        bare_finish(b);

        Runtime r;
        const auto t0 = Clock::now();
        if (!r.start(agent)) {
            st.SkipWithError("start failed");
            return;
        }
        start_ms.push_back(seconds_since(t0) * 1e3);
        const auto s0 = Clock::now();
        (void)r.rt->stop();
        stop_ms.push_back(seconds_since(s0) * 1e3);
    }
    st.counters["start_ms"] = median(start_ms);
    st.counters["bare_spawn_ms"] = median(bare_ms);
    // The difference of the two medians, not the median of the differences: 6 ms against 2 ms
    // gives 4.
    st.counters["start_over_bare_ms"] = median(start_ms) - median(bare_ms);
    st.counters["stop_ms"] = median(stop_ms);
}
BENCHMARK(BM_StartAndStop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// Voluntary context switches of the runtime's three threads over one idle
// second.
void BM_IdleWakeups(benchmark::State &st) {
    // Adds up the kernel's running totals for the threads whose name has the prefix. The totals
    // count from each thread's start, so only the difference of two calls means anything.
    auto switches = [] {
        uint64_t total = 0;
        for (const auto &e : fs::directory_iterator("/proc/self/task")) {
            std::ifstream comm(e.path() / "comm");
            std::string name;
            std::getline(comm, name);
            // Leaves out the bench's own thread, whose one-second sleep is itself a voluntary
            // switch.
            if (!name.starts_with("dorvane-pty-")) continue;
            std::ifstream status(e.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("voluntary_ctxt_switches:"))
                    total += std::stoull(line.substr(line.find(':') + 1));
        }
        return total;
    };
    uint64_t woken = 0;
    for (auto _ : st) {
        Runtime r;
        if (!r.start({"/bin/sh", "-c", "echo ready; exec sleep 60"})) {
            st.SkipWithError("start failed");
            return;
        }
        r.wait_seen("ready");
        // Lets the activity of the start die down before the first count.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint64_t before = switches();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Counted before `stop`, while the threads are still listed: a thread that had ended would
        // take its total with it, and the unsigned difference could wrap.
        woken += switches() - before;
        (void)r.rt->stop();
    }
    // `woken` is the sum over the iterations, each watching one second: 12 switches over 3
    // iterations give 4.
    st.counters["wakeups_per_idle_s"] =
        static_cast<double>(woken) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_IdleWakeups)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
