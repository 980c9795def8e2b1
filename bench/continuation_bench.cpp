// The cost of continuation tracking: the stream with a handler that does
// nothing, fed in 16 KiB writes with tracking off and with the screen
// model's maximum of 65,536 bytes, in the same run; and writes of one byte
// of plain text, the worst case for a step that runs after every write.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "stream/stream.h"
#include "stream_workloads.h"

namespace {

constexpr size_t kWriteBytes = 16 * 1024;
constexpr uint64_t kTrackingMaxBytes = 65'536;

using stream_workloads::bytesOf;
using stream_workloads::kWorkloads;
using stream_workloads::NullHandler;
using stream_workloads::Workload;

// One write as the terminal handle makes it: the loop, then the tracker.
double writeAll(terminal::stream::Stream<NullHandler> &stream, const std::string &data,
                size_t write_bytes, bool tracking) {
    const auto *p = reinterpret_cast<const uint8_t *>(data.data());
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < data.size(); at += write_bytes) {
        const std::span<const uint8_t> bytes(p + at, std::min(write_bytes, data.size() - at));
        stream.consumeInput(bytes);
        if (tracking) stream.trackContinuation(bytes);
    }
    benchmark::DoNotOptimize(stream.parser);
    benchmark::DoNotOptimize(stream.continuation);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The two streams take turns on the same bytes in every iteration, in
// alternating order, so that a neighbour's load on a shared machine falls on
// both alike; the figure is the median of the per-iteration ratios.
void paired(benchmark::State &state, const Workload *w, size_t write_bytes) {
    const std::string &data = bytesOf(*w);
    terminal::stream::Stream<NullHandler> off, on;
    on.setContinuationMaxBytes(lib::allocator::Allocator::cHeap(), kTrackingMaxBytes);
    std::vector<double> ratios;
    double off_s = 0, on_s = 0;
    bool flip = false;
    for (auto _ : state) {
        double a, b;
        if (flip) {
            b = writeAll(on, data, write_bytes, true);
            a = writeAll(off, data, write_bytes, false);
        } else {
            a = writeAll(off, data, write_bytes, false);
            b = writeAll(on, data, write_bytes, true);
        }
        flip = !flip;
        off_s += a;
        on_s += b;
        ratios.push_back(b / a);
    }
    std::sort(ratios.begin(), ratios.end());
    const double bytes = double(state.iterations()) * double(data.size());
    state.counters["off_MBps"] = bytes / off_s / 1e6;
    state.counters["tracking_MBps"] = bytes / on_s / 1e6;
    state.counters["slower_pct"] = (ratios[ratios.size() / 2] - 1) * 100;
    state.SetBytesProcessed(int64_t(bytes) * 2);
}

class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                rows[r.run_name.function_name] = {r.counters.at("off_MBps").value,
                                                  r.counters.at("tracking_MBps").value,
                                                  r.counters.at("slower_pct").value};
        ConsoleReporter::ReportRuns(runs);
    }
    struct Row {
        double off, on, slower;
    };
    std::map<std::string, Row> rows;
};

} // namespace

int main(int argc, char **argv) {
    auto add = [](const std::string &name, const Workload *w, size_t write_bytes) {
        benchmark::RegisterBenchmark(name.c_str(), paired, w, write_bytes)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    };
    for (const auto &w : kWorkloads)
        add(std::string("16k/") + w.name, &w, kWriteBytes);
    add("1byte/plain_ascii", &kWorkloads[0], 1);
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-22s %12s %14s %9s\n", "workload", "off MB/s", "tracking MB/s", "slower");
    for (const auto &[name, r] : reporter.rows)
        std::printf("%-22s %12.0f %14.0f %8.1f%%\n", name.c_str(), r.off, r.on, r.slower);
    benchmark::Shutdown();
    return 0;
}
