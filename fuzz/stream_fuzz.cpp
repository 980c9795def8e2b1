// Feeds arbitrary bytes to a stream with a recording handler, split into
// writes at points taken from the input itself, and checks the trace against
// the plain table-driven step on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stream/stream.h"
#include "../tests/support/recording_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses the write size, so splits vary with the input.
    const size_t step = 1 + data[0] % 64;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    terminal::stream::Stream<test_support::RecordingHandler> split;
    for (size_t at = 0; at < bytes.size(); at += step)
        split.consumeInput(bytes.substr(at, step));

    terminal::stream::Stream<test_support::RecordingHandler> whole;
    whole.consumeInput(bytes);

    terminal::stream::Stream<test_support::RecordingHandler> reference;
    for (unsigned char c : bytes)
        reference.stepReference(c);

    if (split.handler.trace != reference.handler.trace ||
        whole.handler.trace != reference.handler.trace)
        std::abort();
    return 0;
}
