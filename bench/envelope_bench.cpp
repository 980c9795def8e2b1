// Classification of agent records: the streaming classifier against parsing
// the whole line into a document and looking the members up.
#include "protocol/envelope.h"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <string>

namespace {

// A 4 KiB "session/update" notification with a text chunk, the common case.
std::string notification_4k() {
    std::string head =
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-0123456789","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
    // Closes the text string, then content, update, params and the outer object, so the line stays
    // valid JSON.
    std::string tail = R"("}}}})";
    std::string text;
    // Each repeat holds four JSON escapes (two quoted pairs' quotes twice over and a line feed),
    // so string scanning can't run straight through.
    const std::string word = "lorem ipsum \\\"dolor\\\" sit amet, consectetur\\n ";
    while (head.size() + text.size() + word.size() + tail.size() <= 4096)
        text += word;
    // The loop stops before passing 4096, so this count can't go negative; plain letters fill what
    // is less than one more word.
    text.append(4096 - head.size() - text.size() - tail.size(), 'x');
    return head + text + tail;
}

// A 4 KiB response whose result is structured (many small members).
std::string response_4k() {
    std::string s = R"({"jsonrpc":"2.0","id":12345,"result":{"items":[)";
    int i = 0;
    while (s.size() < 4000) {
        // No comma before the first member.
        if (i) s += ',';
        s += R"({"n":)" + std::to_string(i++) + R"(,"ok":true,"v":1.5})";
    }
    s += "]}";
    // Spaces go between the result's closing brace and the outer one, where JSON allows them. The
    // loop ends at 4024 bytes after 146 items, "]}" makes 4026, so 69 spaces and the last brace
    // give 4096.
    s.append(4096 - s.size() - 1, ' ');
    s += '}';
    return s;
}

void run_classify(benchmark::State &state, const std::string &line) {
    for (auto _ : state) {
        auto env = envelope::classify(line);
        // Keeps the otherwise unused result, and so the call, from being optimised away.
        benchmark::DoNotOptimize(env);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The peer: a full document, then three lookups.
void run_document(benchmark::State &state, const std::string &line) {
    boost::json::parse_options opt;
    opt.max_depth = 127;
    for (auto _ : state) {
        // With an error code, a malformed line or one nested beyond max_depth sets ec instead of
        // throwing.
        boost::json::error_code ec;
        auto v = boost::json::parse(line, ec, {}, opt);
        bool request = false;
        if (!ec && v.is_object()) {
            auto &o = v.get_object();
            auto *m = o.if_contains("method");
            auto *id = o.if_contains("id");
            // A missing member is a null pointer, hence the tests before each use. Both lines end
            // up false: the notification has no id, the response no method.
            request = m && m->is_string() && id && (id->is_int64() || id->is_string());
        }
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The line is built once, before the timed loop starts.
void BM_ClassifyNotification4K(benchmark::State &state) { run_classify(state, notification_4k()); }
void BM_ClassifyResponse4K(benchmark::State &state) { run_classify(state, response_4k()); }
void BM_DocumentNotification4K(benchmark::State &state) { run_document(state, notification_4k()); }
void BM_DocumentResponse4K(benchmark::State &state) { run_document(state, response_4k()); }

BENCHMARK(BM_ClassifyNotification4K);
BENCHMARK(BM_DocumentNotification4K);
BENCHMARK(BM_ClassifyResponse4K);
BENCHMARK(BM_DocumentResponse4K);

} // namespace

BENCHMARK_MAIN();
