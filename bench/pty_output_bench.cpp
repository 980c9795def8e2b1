// The PTY output path without a terminal: the output pump with a scripted
// reader, a counting sink and the null screen model, over the mixed stream
// (80-column lines, SGR in about one line in four) and an SGR-per-cell
// stream, in 16,384-, 4,095- and 80-byte reads; MB/s, chunks/s, the p99 hold
// of the PTY state lock, and the ratio against a bare reader of a raw
// pseudo-terminal fed the same bytes in the same run. Also a copy of a full
// retention, the lean cover of 1 MiB, and the scanners of evicted output
// over curses, OSC, image and binary output.
#include "pty/output.h"
#include "pty/resync_controls.h"
#include "screen_model/live_model.h"
#include "screen_model/null_model.h"
#include "pty/status_report.h"
#include "pty/term_modes.h"
#include "workload_vt.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t kStreamBytes = 100'000'000;

const std::string &stream(int which) {
    static const std::string mixed = workload_vt::mixedLines(kStreamBytes);
    static const std::string sgr = workload_vt::sgr256(kStreamBytes);
    return which == 0 ? mixed : sgr;
}

// Hands out the stream in reads of a fixed size.
class MemoryReader final : public pty::PtyReader {
  public:
    MemoryReader(std::string_view data, size_t read_size) : data_(data), read_size_(read_size) {}
    error::Result<size_t> read(std::span<char> buf) override {
        const size_t n = std::min({read_size_, buf.size(), data_.size() - at_});
        std::memcpy(buf.data(), data_.data() + at_, n);
        at_ += n;
        return n;
    }
    void interrupt() override {}

  private:
    std::string_view data_;
    size_t read_size_;
    size_t at_ = 0;
};

// A bare reader of a raw pseudo-terminal: a writer thread writes the bytes
// to the slave, the reader takes them off the master in 16 KiB reads.
double bare_pty_mb_per_s(std::string_view data) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 0;
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return 0;
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (size_t at = 0; at < data.size();) {
            const ssize_t n =
                ::write(slave, data.data() + at, std::min<size_t>(16'384, data.size() - at));
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    });
    std::vector<char> buf(16'384);
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(master, buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    writer.join();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(slave);
    ::close(master);
    return static_cast<double>(got) / 1e6 / secs;
}

// Median of three bare runs, measured once per process.
double pty_floor_mb_per_s() {
    static const double mbps = [] {
        std::vector<double> runs;
        for (int i = 0; i < 3; ++i)
            runs.push_back(bare_pty_mb_per_s(stream(0)));
        std::sort(runs.begin(), runs.end());
        return runs[1];
    }();
    return mbps;
}

void BM_BarePty(benchmark::State &st) {
    const std::string &data = stream(0);
    double mbps = 0;
    for (auto _ : st)
        mbps = bare_pty_mb_per_s(data);
    st.SetBytesProcessed(static_cast<int64_t>(data.size()) * st.iterations());
    st.counters["MB_per_s"] = mbps;
}
BENCHMARK(BM_BarePty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// args: stream (0 mixed, 1 SGR per cell), read size, screen model (0 the
// null model, 1 the live model on its thread: the pump then also copies
// every chunk for it and may wait for room, which the pump's CPU time per
// chunk leaves out).
void BM_Pump(benchmark::State &st) {
    const std::string &data = stream(static_cast<int>(st.range(0)));
    const auto read_size = static_cast<size_t>(st.range(1));
    const bool live = st.range(2) != 0;
    double cpu = 0;
    const double floor = pty_floor_mb_per_s();
    std::vector<uint32_t> holds;
    holds.reserve(data.size() / read_size + 16);
    uint64_t chunks = 0;
    double secs = 0;
    for (auto _ : st) {
        holds.clear();
        auto null = screen_model::start_null(24, 80);
        std::optional<screen_model::LiveStarted> model;
        if (live) model.emplace(screen_model::start_live(screen_model::pack_geometry(24, 80)));
        auto shared = std::make_shared<pty::SharedPty>(24, 80);
        uint64_t sunk = 0, n = 0;
        pty::OutputSink sink = [&](pty::PtyOutput out) -> error::Status {
            sunk += out.bytes.size();
            ++n;
            return {};
        };
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_seconds();
        pty::pump_output_timed(std::make_shared<MemoryReader>(data, read_size), sink, shared,
                               std::make_shared<pty::PumpControl>(),
                               model ? model->feed : null.feed, holds);
        cpu += thread_cpu_seconds() - cpu_start;
        secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (sunk != data.size()) st.SkipWithError("bytes lost");
        chunks += n;
    }
    st.SetBytesProcessed(static_cast<int64_t>(data.size()) * st.iterations());
    const double mbps =
        static_cast<double>(data.size()) * static_cast<double>(st.iterations()) / 1e6 / secs;
    st.counters["MB_per_s"] = mbps;
    st.counters["chunks_per_s"] = static_cast<double>(chunks) / secs;
    // The pump's own work per chunk (reading from memory included).
    st.counters["cpu_us_per_chunk"] = chunks ? cpu * 1e6 / static_cast<double>(chunks) : 0;
    // Holds of the last iteration; on a loaded machine the tail is where a
    // preempted holder shows, so the median is reported beside it.
    auto percentile_us = [&holds](size_t pct) {
        if (holds.empty()) return 0.0;
        const auto at = holds.begin() + static_cast<std::ptrdiff_t>(holds.size() * pct / 100);
        std::nth_element(holds.begin(), at, holds.end());
        return *at / 1000.0;
    };
    st.counters["lock_p50_us"] = percentile_us(50);
    st.counters["lock_p99_us"] = percentile_us(99);
    st.counters["pty_MB_per_s"] = floor;
    st.counters["x_pty"] = floor > 0 ? mbps / floor : 0;
}
BENCHMARK(BM_Pump)
    ->ArgsProduct({{0, 1}, {16'384, 4'095, 80}, {0}})
    ->Args({0, 16'384, 1})
    ->Args({1, 16'384, 1})
    ->ArgNames({"sgr", "read", "live"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The pump's own work per chunk with the live model: 16 MB of a stream in
// 16,384-byte reads from memory, no peer. Small enough to run under an
// instruction counter (callgrind with --toggle-collect on the pump). args:
// stream (0 mixed, 1 SGR per cell).
void BM_PumpWork(benchmark::State &st) {
    static const std::string mixed = workload_vt::mixedLines(16'000'000);
    static const std::string sgr = workload_vt::sgr256(16'000'000);
    const std::string &data = st.range(0) == 0 ? mixed : sgr;
    std::vector<uint32_t> holds;
    uint64_t chunks = 0;
    double cpu = 0;
    for (auto _ : st) {
        auto model = screen_model::start_live(screen_model::pack_geometry(24, 80));
        auto shared = std::make_shared<pty::SharedPty>(24, 80);
        pty::OutputSink sink = [&](const pty::PtyOutput &) -> error::Status {
            ++chunks;
            return {};
        };
        const double cpu_start = thread_cpu_seconds();
        pty::pump_output_timed(std::make_shared<MemoryReader>(data, 16'384), sink, shared,
                               std::make_shared<pty::PumpControl>(), model.feed, holds);
        cpu += thread_cpu_seconds() - cpu_start;
    }
    st.SetBytesProcessed(static_cast<int64_t>(data.size()) * st.iterations());
    st.counters["cpu_us_per_chunk"] = chunks ? cpu * 1e6 / static_cast<double>(chunks) : 0;
}
BENCHMARK(BM_PumpWork)->ArgName("sgr")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The scanners of evicted output alone, as eviction runs them: over 1 MiB
// of the stream (a full retention, warm in the cache as evicted bytes are)
// in chunks of the given size, the mode tracker, the status-report tracker
// or both, and both through their byte-at-a-time references for the
// comparison. args: stream, chunk size, scanners (1 modes, 2 report, 3
// both, 0 both references, 4 both through the eviction's one pass).
void BM_EvictScan(benchmark::State &st) {
    const std::string_view data =
        std::string_view(stream(static_cast<int>(st.range(0)))).substr(0, pty::kMaxRetainedBytes);
    const auto chunk = static_cast<size_t>(st.range(1));
    const auto which = st.range(2);
    term_modes::TerminalModeTracker modes;
    status_report::EvictedStatusReport report;
    uint64_t seq = 0;
    for (auto _ : st) {
        for (size_t at = 0; at < data.size(); at += chunk) {
            const std::string_view part = data.substr(at, chunk);
            if (which == 0) {
                modes.consume_bytewise(part);
                report.consume_bytewise(++seq, part);
            }
            if (which == 4) {
                pty::scan_evicted(modes, report, ++seq, part);
                continue;
            }
            if (which & 1) modes.consume(part);
            if (which & 2) report.consume(++seq, part);
        }
        benchmark::DoNotOptimize(modes);
        benchmark::DoNotOptimize(report);
    }
    st.SetBytesProcessed(static_cast<int64_t>(data.size()) * st.iterations());
}
BENCHMARK(BM_EvictScan)
    ->ArgsProduct({{0, 1}, {16'384, 4'095}, {1, 2, 3, 4, 0}})
    ->ArgNames({"sgr", "chunk", "scanners"})
    ->Unit(benchmark::kMicrosecond);

// 1 MiB of output that takes the scanners' rarer paths: 0 a full-screen
// editor whose attribute resets go through ESC ( B first (as a curses
// library's "sgr0" writes them), 1 a shell session's OSC traffic, 2 image
// transfers (APC strings of 4 KiB of base64, ended by ST), 3 random bytes
// (a binary file printed: C1 bytes everywhere).
const std::string &scan_workload(int64_t which) {
    static const std::string curses = [] {
        std::string editor = workload_vt::editorSession(pty::kMaxRetainedBytes);
        std::string out;
        for (size_t at = 0;;) {
            const size_t reset = editor.find("\x1b[0m", at);
            if (reset == std::string::npos) {
                out.append(editor, at);
                break;
            }
            out.append(editor, at, reset - at);
            out += "\x1b(B\x1b[m";
            at = reset + 4;
        }
        return out.substr(0, pty::kMaxRetainedBytes);
    }();
    static const std::string osc = workload_vt::oscMix(pty::kMaxRetainedBytes);
    static const std::string images = [] {
        std::string out;
        for (unsigned id = 1; out.size() < pty::kMaxRetainedBytes; ++id) {
            out += "\x1b_Gf=100,a=T,i=" + std::to_string(id) + ";";
            for (size_t k = 0; k < 4'096; ++k)
                out +=
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[k * 7 % 64];
            out += "\x1b\\\r\n";
        }
        return out.substr(0, pty::kMaxRetainedBytes);
    }();
    static const std::string random = workload_vt::randomBytes(pty::kMaxRetainedBytes);
    switch (which) {
    case 0:
        return curses;
    case 1:
        return osc;
    case 2:
        return images;
    default:
        return random;
    }
}

// The scanners of evicted output over those workloads in 16 KiB chunks.
// args: workload, scanners (1 modes, 4 both through the eviction's one
// pass).
void BM_EvictScanWorkloads(benchmark::State &st) {
    const std::string_view data = scan_workload(st.range(0));
    const auto which = st.range(1);
    term_modes::TerminalModeTracker modes;
    status_report::EvictedStatusReport report;
    uint64_t seq = 0;
    for (auto _ : st) {
        for (size_t at = 0; at < data.size(); at += 16'384) {
            const std::string_view part = data.substr(at, 16'384);
            if (which == 4)
                pty::scan_evicted(modes, report, ++seq, part);
            else
                modes.consume(part);
        }
        benchmark::DoNotOptimize(modes);
        benchmark::DoNotOptimize(report);
    }
    st.SetBytesProcessed(static_cast<int64_t>(data.size()) * st.iterations());
}
BENCHMARK(BM_EvictScanWorkloads)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 4}})
    ->ArgNames({"workload", "scanners"})
    ->Unit(benchmark::kMicrosecond);

// A full retention: 8,192 chunks of 128 bytes (1 MiB).
void BM_CopyFullRetention(benchmark::State &st) {
    auto shared = std::make_shared<pty::SharedPty>(24, 80);
    const std::string &data = stream(0);
    const auto chunk = static_cast<size_t>(st.range(0));
    for (uint64_t seq = 1; seq * chunk <= pty::kMaxRetainedBytes; ++seq)
        shared->state.retain({data.substr((seq - 1) * chunk, chunk), seq});
    pty::RetainedOutput retained(screen_model::start_null(24, 80).model, shared);
    for (auto _ : st) {
        auto copy = retained.copy();
        benchmark::DoNotOptimize(copy);
    }
    st.counters["chunks"] = static_cast<double>(shared->state.chunks.size());
    st.SetBytesProcessed(static_cast<int64_t>(shared->state.retained_bytes) * st.iterations());
}
BENCHMARK(BM_CopyFullRetention)->Arg(128)->Arg(16'384)->Unit(benchmark::kMicrosecond);

// The lean cover of 1 MiB of retained output in 16 KiB chunks.
void BM_LeanCover1MiB(benchmark::State &st) {
    const std::string &data = stream(static_cast<int>(st.range(0)));
    pty::PtySnapshot snap;
    uint64_t seq = 0;
    for (size_t at = 0; at < pty::kMaxRetainedBytes; at += 16'384)
        snap.chunks.push_back({data.substr(at, 16'384), ++seq});
    proto::PtyScreenFrame repaint;
    repaint.through_seq = seq;
    for (auto _ : st) {
        auto cover = resync_controls::lean_cover(snap, repaint);
        benchmark::DoNotOptimize(cover);
    }
    st.SetBytesProcessed(static_cast<int64_t>(pty::kMaxRetainedBytes) * st.iterations());
}
BENCHMARK(BM_LeanCover1MiB)->ArgName("sgr")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
