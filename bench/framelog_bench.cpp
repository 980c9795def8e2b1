// Frame log costs that land on the daemon's state lock: appends (with the
// sync thread running), the sync rate under steady load, compaction of a
// full log and opening one.
//
// Runs on real files in a temporary directory (set TMPDIR to measure
// another device); the quota and delays are the daemon's.

#include "server/framelog.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using framelog::Dir;
using framelog::FrameLog;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr uint64_t kDaemonQuota = 33'554'432;

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (stdfs::temp_directory_path() / "framelog-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    const stdfs::path &path() const { return path_; }

  private:
    stdfs::path path_;
};

FrameLog open_or_die(const stdfs::path &dir, uint64_t quota = kDaemonQuota) {
    auto log = FrameLog::open(dir, quota, 100ms, 1s);
    if (!log) {
        std::fprintf(stderr, "open: %s\n", log.error().text().c_str());
        std::abort();
    }
    return std::move(*log);
}

// A JSON-RPC-looking line of about `size` bytes with a few escapes.
std::string agent_line(size_t size) {
    std::string line = R"({"jsonrpc":"2.0","method":"session/update","params":{"text":")";
    while (line.size() + 3 < size)
        line += (line.size() % 61 == 0) ? '\t' : 'a';
    line += "\"}}";
    line.resize(size, ' ');
    return line;
}

// Appends as the record relay does, with the client acknowledging every
// 64 records: compaction runs whenever a quarter of the quota is
// reclaimable, as in a long session.
void BM_AppendWithSyncThread(benchmark::State &state) {
    TempDir dir;
    FrameLog log = open_or_die(dir.path());
    const std::string line = agent_line(static_cast<size_t>(state.range(0)));
    const auto start = std::chrono::steady_clock::now();
    const uint64_t passes_before = log.coalescer()->passes();
    uint64_t n = 0;
    for (auto _ : state) {
        auto out = log.append_bounded(Dir::Rx, line);
        if (!out || !out->appended) {
            state.SkipWithError("append failed");
            break;
        }
        if (++n % 64 == 0) {
            if (!log.truncate_upto(log.hwm(Dir::Rx), 0)) {
                state.SkipWithError("ack failed");
                break;
            }
        }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.SetBytesProcessed(static_cast<int64_t>(n * line.size()));
    state.counters["syncs_per_s"] =
        static_cast<double>(log.coalescer()->passes() - passes_before) / secs;
}
BENCHMARK(BM_AppendWithSyncThread)->Arg(200)->Arg(65536)->UseRealTime()->MinTime(2.0);

// Records arriving steadily (5 every millisecond, never pausing for the
// idle delay): the sync thread should sync about once a second.
void BM_SyncsUnderSteadyLoad(benchmark::State &state) {
    TempDir dir;
    FrameLog log = open_or_die(dir.path());
    const std::string line = agent_line(200);
    for (auto _ : state) {
        const uint64_t before = log.coalescer()->passes();
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + 5s;
        uint64_t n = 0;
        while (std::chrono::steady_clock::now() < until) {
            for (int i = 0; i < 5; ++i) {
                if (!log.append(Dir::Rx, line)) {
                    state.SkipWithError("append failed");
                    return;
                }
                ++n;
            }
            if (n % 320 == 0) (void)log.truncate_upto(log.hwm(Dir::Rx), 0);
            std::this_thread::sleep_for(1ms);
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["syncs_per_s"] =
            static_cast<double>(log.coalescer()->passes() - before) / secs;
        state.counters["records_per_s"] = static_cast<double>(n) / secs;
    }
}
BENCHMARK(BM_SyncsUnderSteadyLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Fills a log with about 32 MiB of small records.
void fill(FrameLog &log, size_t line_size) {
    const std::string line = agent_line(line_size);
    for (;;) {
        auto out = log.append_bounded(Dir::Rx, line);
        if (!out || !out->appended) break;
    }
    if (!log.flush()) std::abort();
}

// Worst case under the state lock: a full log with nothing acknowledged is
// rewritten whole (what an append into a full log does before reporting no
// room).
void BM_CompactFullLog(benchmark::State &state) {
    TempDir dir;
    FrameLog log = open_or_die(dir.path());
    fill(log, 200);
    for (auto _ : state) {
        if (!log.reclaim()) {
            state.SkipWithError("reclaim failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.used()));
    state.counters["frames"] = static_cast<double>(log.frames().size());
    state.counters["file_MiB"] = static_cast<double>(log.used()) / (1 << 20);
}
BENCHMARK(BM_CompactFullLog)->UseRealTime()->Unit(benchmark::kMillisecond);

// A full log whose client acknowledges three quarters of it at once: the
// acknowledgement itself compacts, keeping the last quarter.
void BM_AckCompactsFullLog(benchmark::State &state) {
    TempDir dir;
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::error_code ec;
            stdfs::remove(dir.path() / framelog::kFileName, ec);
            FrameLog log = open_or_die(dir.path());
            fill(log, 200);
            const uint64_t before = log.used();
            state.ResumeTiming();
            const bool ok = log.truncate_upto(log.hwm(Dir::Rx) / 4 * 3, 0) && log.used() < before;
            state.PauseTiming();
            if (!ok) {
                state.SkipWithError("acknowledgement did not compact");
                break;
            }
            state.counters["file_MiB_after"] = static_cast<double>(log.used()) / (1 << 20);
            // Closing the log is not part of the measured stall.
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AckCompactsFullLog)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpenFullLog(benchmark::State &state) {
    TempDir dir;
    uint64_t bytes = 0;
    size_t frames = 0;
    {
        FrameLog log = open_or_die(dir.path());
        fill(log, static_cast<size_t>(state.range(0)));
        bytes = log.used();
        frames = log.frames().size();
    }
    for (auto _ : state) {
        FrameLog log = open_or_die(dir.path());
        if (log.frames().size() != frames) {
            state.SkipWithError("frames lost");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
    state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_OpenFullLog)->Arg(200)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
