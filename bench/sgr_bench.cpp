// The SGR parser in attributes per second over the SGR sequences of the
// stream workloads, and the stream with a handler that reads every SGR
// sequence against one that only counts them, on the same bytes in the same
// run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bench_report.h"
#include "stream/sgr.h"
#include "stream/stream.h"
#include "workload_vt.h"

namespace {

// Input reaches the stream in slices of this size, so a 1 MiB workload takes 64 calls.
constexpr size_t kWriteBytes = 16 * 1024;
// Hot in cache, as bytes just read from a PTY are.
constexpr size_t kWorkloadBytes = 1024 * 1024;

// The name serves as benchmark suffix, cache key and table label, so it must be unique. Two
// entries sharing one would also share the bytes generated for the first.
struct Workload {
    const char *name;
    std::string (*make)(size_t);
};

// Registered benchmarks keep pointers to these entries until they run, so the array needs static
// lifetime.
const Workload kWorkloads[] = {
    {"sgr_256", workload_vt::sgr256},
    {"sgr_truecolor", workload_vt::sgrTruecolor},
    {"editor_session", workload_vt::editorSession},
};

// Every SGR parameter list of a workload, as the stream hands them over.
struct Lists {
    // A list is found by position, not by pointer, because params may reallocate while it grows. A
    // list of three parameters followed by a list of one gives offsets 0 and 3 with counts 3 and
    // 1.
    struct Entry {
        uint32_t offset;
        uint32_t count;
        uint32_t colon_mask;
    };
    std::vector<uint16_t> params;
    std::vector<Entry> entries;
    // Attributes the parser yields over all entries, counted once by listsOf and used as the items
    // per iteration.
    uint64_t attributes = 0;
};

struct Collector {
    Lists *lists;
    void vt(const terminal::stream::Action &a) {
        if (a.tag != terminal::stream::Tag::set_attributes) return;
        // The entry goes in before its parameters, since the current size of params is the offset
        // at which they will start.
        lists->entries.push_back(
            {uint32_t(lists->params.size()), uint32_t(a.params.size()), a.colon_mask});
        lists->params.insert(lists->params.end(), a.params.begin(), a.params.end());
    }
    void vtPrintAscii(std::span<const uint8_t>) {}
};

// Generates a workload's bytes on first use and returns the cached copy later. References stay
// valid because std::map does not move its elements when others are added.
const std::string &bytesOf(const Workload &w) {
    static std::map<std::string, std::string> cache;
    auto it = cache.find(w.name);
    if (it == cache.end()) it = cache.emplace(w.name, w.make(kWorkloadBytes)).first;
    return it->second;
}

// Runs the workload through a stream once per name, then parses the collected lists once to count
// their attributes. Callers should ask before their timed loop, as the first call does all this
// work.
const Lists &listsOf(const Workload &w) {
    static std::map<std::string, Lists> cache;
    auto it = cache.find(w.name);
    if (it != cache.end()) return it->second;
    Lists &l = cache[w.name];
    terminal::stream::Stream<Collector> s(&l);
    s.consumeInput(bytesOf(w));
    for (const auto &e : l.entries) {
        terminal::sgr::Parser p({l.params.data() + e.offset, e.count}, e.colon_mask);
        while (p.next())
            ++l.attributes;
    }
    return l;
}

// Folds each attribute into a value the loop cannot drop.
inline uint64_t fold(const terminal::sgr::Attribute &a) {
    // The shifted fields may overlap. That does no harm, as the result needs to depend on every
    // field, not to be unique.
    return uint64_t(a.kind) ^ (uint64_t(a.value) << 8) ^ (uint64_t(a.rgb.r) << 16) ^
           (uint64_t(a.rgb.g) << 24) ^ (uint64_t(a.rgb.b) << 32);
}

// Replays the stored lists through the parser alone, so the rate is free of the cost of finding
// sequences in the byte stream.
void parserBench(benchmark::State &state, const Workload *w) {
    const Lists &l = listsOf(*w);
    uint64_t sink = 0;
    for (auto _ : state) {
        for (const auto &e : l.entries) {
            terminal::sgr::Parser p({l.params.data() + e.offset, e.count}, e.colon_mask);
            while (auto a = p.next())
                sink += fold(*a);
        }
        benchmark::DoNotOptimize(sink);
    }
    // One iteration parses all lists, so the item rate comes out as attributes per second.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(l.attributes));
    state.counters["sequences"] = double(l.entries.size());
}

// Both handlers take each action out of line, as a terminal's handler does
// (an inlined empty one lets the compiler drop building the action), so the
// two differ only in reading the SGR lists.
struct CountingHandler {
    uint64_t sink = 0;
    [[gnu::noinline]] void vt(const terminal::stream::Action &a) {
        // Summing the counts makes the handler use the action without parsing it.
        if (a.tag == terminal::stream::Tag::set_attributes) sink += a.params.size();
    }
    void vtPrintAscii(std::span<const uint8_t>) {}
};

struct ReadingHandler {
    uint64_t sink = 0;
    [[gnu::noinline]] void vt(const terminal::stream::Action &a) {
        if (a.tag != terminal::stream::Tag::set_attributes) return;
        terminal::sgr::Parser p(a.params, a.colon_mask);
        while (auto attr = p.next())
            sink += fold(*attr);
    }
    void vtPrintAscii(std::span<const uint8_t>) {}
};

template <class Handler> void streamBench(benchmark::State &state, const Workload *w) {
    const std::string &data = bytesOf(*w);
    // One stream serves all iterations, so parser state left at the end of the data carries into
    // the next round.
    terminal::stream::Stream<Handler> stream;
    const auto *p = reinterpret_cast<const uint8_t *>(data.data());
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += kWriteBytes) {
            // The last slice may be shorter: 40,000 bytes go in as 16,384, 16,384 and 7,232.
            size_t n = std::min(kWriteBytes, data.size() - at);
            stream.consumeInput(std::span<const uint8_t>(p + at, n));
        }
        // Exposing the handler keeps its sink, and with it the work that feeds the sink, from
        // being optimised away.
        benchmark::DoNotOptimize(stream.handler);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

} // namespace

int main(int argc, char **argv) {
    for (const auto &w : kWorkloads) {
        // The group prefix plus the workload name is the key under which the table below looks up
        // the rate, so the prefixes here and there must agree.
        benchmark::RegisterBenchmark((std::string("sgr_parser/") + w.name).c_str(), parserBench, &w)
            ->Unit(benchmark::kMicrosecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark((std::string("stream_counting_sgr/") + w.name).c_str(),
                                     streamBench<CountingHandler>, &w)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark((std::string("stream_reading_sgr/") + w.name).c_str(),
                                     streamBench<ReadingHandler>, &w)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }
    // Takes the library's own flags, such as the benchmark filter, out of the arguments before the
    // run.
    benchmark::Initialize(&argc, argv);
    bench_report::RateReporter reporter({{"items_per_second", "bytes_per_second"}, false, true});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-16s %14s %12s %14s %14s\n", "workload", "Mattributes/s", "sequences",
                "counting MB/s", "reading MB/s");
    for (const auto &w : kWorkloads) {
        auto rate = [&](const char *group) {
            auto it = reporter.rates.find(std::string(group) + w.name);
            // A benchmark left out by a filter has no rate and shows as 0 in the table.
            return it == reporter.rates.end() ? 0.0 : it->second;
        };
        // Rates are divided by 1e6 for the table. listsOf normally answers from its cache here,
        // and builds the lists now if the parser benchmark did not run.
        std::printf("%-16s %14.0f %12zu %14.0f %14.0f\n", w.name, rate("sgr_parser/") / 1e6,
                    listsOf(w).entries.size(), rate("stream_counting_sgr/") / 1e6,
                    rate("stream_reading_sgr/") / 1e6);
    }
    benchmark::Shutdown();
    return 0;
}
