/*
 * Keeps an image's animation frames in a growable array that is moved about by plain byte copy, so
 * ownership of a frame's pixel buffer travels with its bytes and no step may free the copy left
 * behind.
 */
#include "kitty/graphics_animation.h"

#include <cstring>

namespace terminal::kitty::graphics_animation {

lib::Status Animation::appendFrame(const lib::allocator::Allocator &alloc, Frame frame) {
    if (frame_count == frame_cap) {
        if (frame_cap == UINT32_MAX) return lib::Error::OutOfMemory;
        // Capacity runs 0, 4, 8, 16 and so on, and stops at UINT32_MAX where doubling would wrap.
        const uint32_t cap =
            frame_cap == 0 ? 4 : (frame_cap > UINT32_MAX / 2 ? UINT32_MAX : frame_cap * 2);
        auto *fresh = alloc.allocArray<Frame>(cap);
        if (!fresh) return lib::Error::OutOfMemory;
        if (frame_count)
            std::memcpy(static_cast<void *>(fresh), frames, frame_count * sizeof(Frame));
        // Only the old array goes; the pixel buffers now belong to the copies in `fresh`.
        alloc.freeArray(frames, frame_cap);
        frames = fresh;
        frame_cap = cap;
    }
    frames[frame_count++] = frame;
    return {};
}

Animation::Frame Animation::takeFrame(uint32_t index) {
    Frame out = frames[index];
    // `index` must be below frame_count, or the unsigned count of later frames wraps.
    std::memmove(static_cast<void *>(frames + index), frames + index + 1,
                 (frame_count - index - 1) * sizeof(Frame));
    --frame_count;
    return out;
}

uint64_t Animation::charge() const {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < frame_count; ++i) {
        const uint64_t c = frames[i].charge();
        sum = c > UINT64_MAX - sum ? UINT64_MAX : sum + c;
    }
    return sum;
}

void Animation::deinit(const lib::allocator::Allocator &alloc) {
    for (uint32_t i = 0; i < frame_count; ++i)
        frames[i].data.deinit(alloc);
    alloc.freeArray(frames, frame_cap);
    frames = nullptr;
    frame_count = frame_cap = 0;
}

} // namespace terminal::kitty::graphics_animation
