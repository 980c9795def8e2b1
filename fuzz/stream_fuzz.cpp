// Feeds arbitrary bytes to a stream with a recording handler, split into
// writes at points taken from the input itself, and checks the trace (and the
// SGR attributes the handler reads from every CSI ... m) against the plain
// table-driven step on the same bytes. The same bytes, read as a parameter
// list and a colon mask, also drive the SGR parser directly, with masks the
// stream never produces.
//
// Seeds are in seeds/stream_fuzz/, the dictionary in stream_fuzz.dict:
//   build-fuzz/fuzz/stream_fuzz -dict=fuzz/stream_fuzz.dict CORPUS fuzz/seeds/stream_fuzz
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "../tests/support/recording_handler.h"
#include "stream/sgr.h"
#include "stream/stream.h"

namespace {

// Every step moves the index on, the iteration ends within one call per
// parameter plus one, and what an unrecognized attribute covers lies inside
// the list and starts at the parameter the step read.
void checkSgrParser(const uint8_t *data, size_t size) {
    if (size < 4) return;
    uint32_t mask;
    std::memcpy(&mask, data, 4);
    uint16_t params[24];
    const size_t n = std::min<size_t>((size - 4) / 2, 24);
    std::memcpy(params, data + 4, n * 2);
    // Small codes reach the interesting paths far more often.
    for (size_t i = 0; i < n; ++i)
        if (params[i] & 0x8000) params[i] &= 0x7F;

    terminal::sgr::Parser p(std::span<const uint16_t>(params, n), mask);
    size_t calls = 0;
    while (true) {
        const uint32_t before = p.idx();
        auto a = p.next();
        if (p.idx() <= before) std::abort();
        if (!a) break;
        if (++calls > n + 1) std::abort();
        if (a->kind == terminal::sgr::Attribute::Kind::unrecognized &&
            (a->from != before || a->length == 0 || a->from + a->length > n || a->count != n))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    checkSgrParser(data, size);
    // The first byte chooses the write size, so splits vary with the input.
    const size_t step = 1 + data[0] % 64;
    std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);

    terminal::stream::Stream<test_support::RecordingHandler> split;
    for (size_t at = 0; at < bytes.size(); at += step)
        split.consumeInput(bytes.substr(at, step));

    terminal::stream::Stream<test_support::RecordingHandler> whole;
    whole.consumeInput(bytes);

    terminal::stream::Stream<test_support::RecordingHandler> reference;
    for (unsigned char c : bytes)
        reference.stepReference(c);

    if (split.handler.trace != reference.handler.trace ||
        whole.handler.trace != reference.handler.trace ||
        split.handler.attributes != reference.handler.attributes ||
        whole.handler.attributes != reference.handler.attributes)
        std::abort();
    return 0;
}
