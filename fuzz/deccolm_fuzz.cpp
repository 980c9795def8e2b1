// Feeds arbitrary bytes through the DECCOLM guard, split into writes at
// points taken from the input itself, into the engine's own stream, and
// checks the guard's invariants: the fast skip makes the same calls as the
// byte rules; no DECCOLM ever meets column switching allowed and mode 40 is
// off after every write, without the backstop's help; and the terminal does
// what the original bytes would have done, but for modes 40 and 3.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/screen_model/guard_sinks.h"

namespace {

std::vector<std::string> without_column_modes(std::vector<std::string> trace) {
    std::erase_if(trace, [](const std::string &line) {
        return line == "set_mode dec 40" || line == "set_mode dec 3";
    });
    return trace;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the write size, so splits vary with the input.
    const size_t step = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);

    screen_model::deccolm::DeccolmGuard fast_guard, byte_guard;
    guard_test::EngineSink fast, bytewise;
    terminal::stream::Stream<guard_test::ColumnModeHandler> original;
    for (size_t at = 0; at < bytes.size(); at += step) {
        const std::string_view chunk = bytes.substr(at, step);
        fast_guard.write(chunk, fast);
        byte_guard.write_bytewise(chunk, bytewise);
        original.consumeInput(chunk);
        if (fast.stream.handler.allowed) std::abort();
    }
    if (fast.events != bytewise.events) std::abort();
    if (fast.switched() != 0 || fast.left_allowed != 0 || fast.backstop != 0) std::abort();
    if (fast.empty_writes != 0) std::abort();
    if (without_column_modes(fast.stream.handler.trace) !=
        without_column_modes(original.handler.trace))
        std::abort();
    return 0;
}
