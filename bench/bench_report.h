// Console reporters that keep each benchmark's median for the closing tables
// the benchmark programs print after their runs. The machine may be shared:
// the median of the repetitions resists a noisy run.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace bench_report {

// Keeps a rate counter per benchmark: the median of its repetitions, or
// (with `first_iteration`) the first iteration run of a benchmark that is
// not repeated. Where several counters are named, each found one is taken
// in order, so a later one replaces an earlier median. With `with_args` the
// key is "function/args", else the function name alone.
class RateReporter : public benchmark::ConsoleReporter {
  public:
    struct Options {
        std::vector<std::string> counters;
        bool with_args = false;
        bool first_iteration = false;
    };

    explicit RateReporter(Options options) : options_(std::move(options)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            const std::string name = options_.with_args
                                         ? r.run_name.function_name + "/" + r.run_name.args
                                         : r.run_name.function_name;
            for (const auto &key : options_.counters) {
                auto it = r.counters.find(key);
                if (it == r.counters.end()) continue;
                if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                    rates[name] = it->second.value;
                else if (options_.first_iteration && r.run_type == Run::RT_Iteration &&
                         !rates.count(name))
                    rates[name] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> rates;

  private:
    Options options_;
};

// Keeps the median time per operation of each repeated benchmark, in
// nanoseconds, by its full run name.
class TimeReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
            const double per_op_ns =
                r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond   ? 1e3
                                           : r.time_unit == benchmark::kMillisecond ? 1e6
                                                                                    : 1.0);
            medians[r.run_name.str()] = per_op_ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians; // ns per operation
};

} // namespace bench_report
