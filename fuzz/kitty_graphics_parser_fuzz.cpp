// Feeds any bytes to the kitty graphics command parser, once byte by byte
// and once in runs cut where the input says, and checks that both agree;
// then finishes the parser as the command completion does and builds every
// record and a reply from its key table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "kitty/graphics_command.h"
#include "kitty/graphics_response.h"

namespace gc = terminal::kitty::graphics_command;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // First byte: the payload limit (small, so the limit is reached); second:
    // the seed of the cut points.
    const uint64_t limit = data[0] < 200 ? data[0] : gc::kDefaultPayloadLimitBytes;
    uint32_t seed = data[1];
    data += 2;
    size -= 2;

    gc::Parser one = gc::Parser::init({}, limit);
    lib::Error one_err{};
    bool one_failed = false;
    for (size_t i = 0; i < size && !one_failed; ++i) {
        if (auto st = one.feed(data[i]); !st) {
            one_failed = true;
            one_err = st.error();
        }
    }

    gc::Parser runs = gc::Parser::init({}, limit);
    lib::Error runs_err{};
    bool runs_failed = false;
    for (size_t at = 0; at < size && !runs_failed;) {
        seed = seed * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(size - at, 1 + (seed >> 16) % 64);
        if (auto st = runs.feedSlice(std::span<const uint8_t>(data + at, n)); !st) {
            runs_failed = true;
            runs_err = st.error();
        }
        at += n;
    }
    if (one_failed != runs_failed || (one_failed && one_err != runs_err) ||
        one.state != runs.state || one.present != runs.present || one.values != runs.values ||
        one.payload.len != runs.payload.len ||
        (one.payload.len && std::memcmp(one.payload.ptr, runs.payload.ptr, one.payload.len)))
        std::abort();
    runs.deinit();

    if (!one_failed && one.state != gc::Parser::State::key &&
        one.state != gc::Parser::State::skip_key) {
        bool ok = true;
        if (one.state == gc::Parser::State::value)
            ok = one.finishValue(gc::Parser::State::payload).ok();
        if (ok) {
            auto action = gc::parseAction(one);
            auto t = gc::Transmission::parse(one);
            auto del = gc::DeleteRequest::parse(one);
            const auto display = gc::DisplayRequest::parse(one);
            const auto frame = gc::FrameLoadRequest::parse(one);
            const auto control = gc::AnimationControlRequest::parse(one);
            const auto compose = gc::FrameComposeRequest::parse(one);
            if (control.state > 3 || (t.ok() && t->more_chunks && t->medium != gc::Medium::direct))
                std::abort();
            (void)action;
            (void)del;
            (void)frame;
            (void)compose;
            gc::GraphicsResponse r{gc::parseQuiet(one) == 2 ? gc::kIdRequired : gc::kOk,
                                   display.image_id, display.image_number, display.placement_id,
                                   control.frame};
            char buf[gc::kReplyBufferBytes];
            const size_t n = r.encode(buf);
            if (n > sizeof buf || (n == 0) != !r.identifiesImage()) std::abort();
        }
    }
    one.deinit();
    return 0;
}
