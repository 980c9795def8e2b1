// Throughput of the oversized record scanner on 100 MB records, fed in the
// 64 KiB pieces a pipe read gives, against validating the same bytes with a
// streaming JSON parser that stores nothing.
#include "child/record_scan.h"

#include <benchmark/benchmark.h>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <string>

namespace {

constexpr std::size_t kRecordBytes = 100'000'000;
// Cuts ignore the JSON: 100,000,000 / 65,536 is about 1,526 pieces, and one can end inside a
// string or number, so both consumers carry state across calls.
constexpr std::size_t kReadBytes = 65'536;

// `text` goes in verbatim and must already be escaped for a JSON string: a bare quote or line
// break would make the record invalid.
std::string wrap_tool_update(const std::string &text) {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"tool_call_update","toolCallId":"t-1","status":"completed","content":[{"type":"content","content":{"type":"text","text":")" +
           text + R"("}}]}}})";
}

// Tool output: plain text with a line break escape every 80 bytes or so.
const std::string &text_record() {
    static const std::string record = [] {
        // 78 letters and the two-character escape make 80 bytes, so 1,250,000 lines fill the text
        // exactly.
        std::string line(78, 'a');
        for (std::size_t i = 0; i < line.size(); ++i)
            line[i] = char('a' + i % 26);
        line += "\\n";
        std::string text;
        text.reserve(kRecordBytes);
        while (text.size() < kRecordBytes)
            text += line;
        return wrap_tool_update(text);
    }();
    return record;
}

// JSON inside JSON: an escape every few bytes.
const std::string &escaped_record() {
    static const std::string record = [] {
        // A raw literal, so the backslashes stay in the record: 12 escapes in 50 bytes. The four
        // in a row decode to two, which the inner JSON reads as one.
        const std::string piece = R"({\"k\":\"value\",\"n\":[1,2,3],\"t\":\"a\\\\b\"}, )";
        std::string text;
        text.reserve(kRecordBytes);
        while (text.size() < kRecordBytes)
            text += piece;
        return wrap_tool_update(text);
    }();
    return record;
}

// A response carrying a huge array of numbers and small objects.
const std::string &numbers_record() {
    static const std::string record = [] {
        std::string s = R"({"jsonrpc":"2.0","id":77,"result":{"rows":[)";
        // The loop can overshoot by one row of at most 38 bytes, and the closing brackets add 3,
        // so 64 spare bytes avoid a reallocation.
        s.reserve(kRecordBytes + 64);
        for (int i = 0; s.size() < kRecordBytes; ++i) {
            if (i) s += ',';
            // Row 978 gives {"x":978,"y":-1.25e-3,"z":true}, as 978 % 977 is 1.
            s += R"({"x":)" + std::to_string(i) + R"(,"y":-)" + std::to_string(i % 977) +
                 R"(.25e-3,"z":true})";
        }
        s += "]}}";
        return s;
    }();
    return record;
}

void run_scan(benchmark::State &state, const std::string &record) {
    for (auto _ : state) {
        // A new scanner for each pass, since outcome() below is called on an rvalue and ends its
        // use.
        child::RecordScan scan;
        std::string_view rest = record;
        while (!rest.empty()) {
            std::size_t n = std::min(rest.size(), kReadBytes);
            scan.feed(rest.substr(0, n));
            rest.remove_prefix(n);
        }
        auto outcome = std::move(scan).outcome();
        if (outcome.kind == child::RecordScan::OutcomeKind::Unrelayable) {
            state.SkipWithError("record judged unrelayable");
        }
        benchmark::DoNotOptimize(outcome);
    }
    // Widened before multiplying: 22 passes over 100 MB already exceed a 32-bit int.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(record.size()));
}

struct NullHandler {
    using ec = boost::json::error_code;
    using sv = boost::json::string_view;
    // The largest size_t switches the parser's limits off in effect; one string here is about 100
    // MB long.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    // Returning true lets parsing go on; false would stop it.
    bool on_document_begin(ec &) { return true; }
    bool on_document_end(ec &) { return true; }
    bool on_array_begin(ec &) { return true; }
    bool on_array_end(std::size_t, ec &) { return true; }
    bool on_object_begin(ec &) { return true; }
    bool on_object_end(std::size_t, ec &) { return true; }
    bool on_string_part(sv, std::size_t, ec &) { return true; }
    bool on_string(sv, std::size_t, ec &) { return true; }
    bool on_key_part(sv, std::size_t, ec &) { return true; }
    bool on_key(sv, std::size_t, ec &) { return true; }
    bool on_number_part(sv, ec &) { return true; }
    bool on_int64(int64_t, sv, ec &) { return true; }
    bool on_uint64(uint64_t, sv, ec &) { return true; }
    bool on_double(double, sv, ec &) { return true; }
    bool on_bool(bool, ec &) { return true; }
    bool on_null(ec &) { return true; }
    bool on_comment_part(sv, ec &) { return true; }
    bool on_comment(sv, ec &) { return true; }
};

void run_peer(benchmark::State &state, const std::string &record) {
    boost::json::parse_options opt;
    opt.max_depth = 128;
    for (auto _ : state) {
        boost::json::basic_parser<NullHandler> p(opt);
        boost::json::error_code ec;
        std::string_view rest = record;
        while (!rest.empty() && !ec) {
            std::size_t n = std::min(rest.size(), kReadBytes);
            // The first argument says whether more input follows. It is false for the last piece,
            // so a record left incomplete there is an error.
            p.write_some(n < rest.size(), rest.data(), n, ec);
            rest.remove_prefix(n);
        }
        if (ec) state.SkipWithError("peer rejected the record");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(record.size()));
}

void BM_ScanText100MB(benchmark::State &s) { run_scan(s, text_record()); }
void BM_PeerText100MB(benchmark::State &s) { run_peer(s, text_record()); }
void BM_ScanEscaped100MB(benchmark::State &s) { run_scan(s, escaped_record()); }
void BM_PeerEscaped100MB(benchmark::State &s) { run_peer(s, escaped_record()); }
void BM_ScanNumbers100MB(benchmark::State &s) { run_scan(s, numbers_record()); }
void BM_PeerNumbers100MB(benchmark::State &s) { run_peer(s, numbers_record()); }

BENCHMARK(BM_ScanText100MB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PeerText100MB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScanEscaped100MB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PeerEscaped100MB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScanNumbers100MB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PeerNumbers100MB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
