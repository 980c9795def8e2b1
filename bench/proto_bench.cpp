// Control protocol codec throughput: the largest client line (an 8 MiB
// "send"), a small "ack", and the hot server frame ("frame" relaying an
// agent record of 1 MiB, and a typical 200-byte record).

#include "protocol/json_read.h"
#include "protocol/json_write.h"
#include "protocol/proto.h"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <string>

namespace {

// A JSON-RPC-looking payload: mostly plain text, with the quotes and
// backslashes a JSON record carries escaped once more inside "line".
std::string record_text(size_t bytes) {
    std::string s;
    s.reserve(bytes + 64);
    size_t i = 0;
    while (s.size() < bytes) {
        s += R"({"jsonrpc":"2.0","id":)";
        s += std::to_string(i++);
        s +=
            R"(,"method":"session/update","params":{"text":"lorem ipsum dolor sit amet, consectetur adipiscing elit \u00e9"}})";
    }
    s.resize(bytes);
    return s;
}

std::string send_line(size_t payload_bytes) {
    std::string line = R"({"t":"send","line":")";
    json_write::escape_into(line, record_text(payload_bytes));
    line += "\"}";
    return line;
}

// The largest "send" a client may write: the line itself is at most 8 MiB,
// so the payload shrinks until its escaped form fits. Ours and the peer
// parse this same line.
std::string largest_send_line() {
    std::string line = send_line(7 * 1024 * 1024);
    while (line.size() > 8 * 1024 * 1024)
        line = send_line(line.size() * 7 / 8);
    return line;
}

void BM_DecodeSend8MiB(benchmark::State &state) {
    const std::string line = largest_send_line();
    for (auto _ : state) {
        auto f = proto::ClientFrame::deserialize(line);
        if (!f) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
    state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_DecodeSend8MiB)->Unit(benchmark::kMillisecond);

void BM_DecodeSendPlain8MiB(benchmark::State &state) {
    // No escapes at all: the reader's best case.
    std::string line = R"({"t":"send","line":")" + std::string(8 * 1024 * 1024 - 24, 'x') + "\"}";
    for (auto _ : state) {
        auto f = proto::ClientFrame::deserialize(line);
        if (!f) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeSendPlain8MiB)->Unit(benchmark::kMillisecond);

// Peer: Boost.JSON's own DOM parse of the same line (which cannot tell
// duplicate keys or number spellings apart, hence our own reader).
void BM_PeerBoostDomSend8MiB(benchmark::State &state) {
    const std::string line = largest_send_line();
    for (auto _ : state) {
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (ec) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PeerBoostDomSend8MiB)->Unit(benchmark::kMillisecond);

constexpr const char *kAckLine =
    R"({"t":"ack","rx":18446744073709551,"tx":42424242,"stderr":77,"clientId":"0f8fad5b-d9cb-469f-a165-70867728950e","note":"ignored by this daemon","pad":[1,2,3,4,5,6,7,8,9,10,11,12]})";

void BM_PeerBoostDomAck(benchmark::State &state) {
    std::string line = kAckLine;
    for (auto _ : state) {
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (ec) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PeerBoostDomAck);

void BM_DecodeAck(benchmark::State &state) {
    // About 200 bytes: an ack with its optional field and some keys a newer
    // client might add, which the decoder skips.
    std::string line = kAckLine;
    for (auto _ : state) {
        auto f = proto::ClientFrame::deserialize(line);
        if (!f) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
    state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_DecodeAck);

void encode_frame(benchmark::State &state, size_t record_bytes) {
    proto::ServerFrame f{
        proto::server_frames::Frame{proto::Dir::Rx, 123456, record_text(record_bytes)}};
    std::string out;
    for (auto _ : state) {
        out.clear();
        out.reserve(128); // the line writer's starting size
        f.serialize(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record_bytes));
}

void BM_EncodeFrame1MiB(benchmark::State &state) {
    // A fresh buffer per frame, as the line writer does.
    std::string line = record_text(1024 * 1024);
    proto::ServerFrame f{proto::server_frames::Frame{proto::Dir::Rx, 123456, line}};
    for (auto _ : state) {
        std::string out;
        out.reserve(128);
        f.serialize(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_EncodeFrame1MiB)->Unit(benchmark::kMicrosecond);

void BM_EncodeFrame1MiBReusedBuffer(benchmark::State &state) { encode_frame(state, 1024 * 1024); }
BENCHMARK(BM_EncodeFrame1MiBReusedBuffer)->Unit(benchmark::kMicrosecond);

void BM_EncodeFrame200B(benchmark::State &state) { encode_frame(state, 200); }
BENCHMARK(BM_EncodeFrame200B);

// A "pty_output" frame: base64 text never needs an escape.
void BM_EncodePtyOutput16KiB(benchmark::State &state) {
    std::string b64;
    for (size_t i = 0; b64.size() < 21848; ++i)
        b64 += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODk"
               "rLw=="[i % 88];
    proto::ServerFrame f{proto::server_frames::PtyOutput{proto::PtyOutputFrame{77, b64}}};
    for (auto _ : state) {
        std::string out;
        out.reserve(128);
        f.serialize(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b64.size()));
}
BENCHMARK(BM_EncodePtyOutput16KiB);

// The bare escaping scan over the same 1 MiB record: the floor for
// encoding a "frame".
void BM_EscapeOnly1MiB(benchmark::State &state) {
    std::string line = record_text(1024 * 1024);
    std::string out;
    for (auto _ : state) {
        out.clear();
        json_write::escape_into(out, line);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_EscapeOnly1MiB)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
