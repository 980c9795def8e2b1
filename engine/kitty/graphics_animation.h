// The animation record of a stored image: the frames beyond the root frame
// (the image's own data), which frame is shown, and how the animation runs.
//
// Frame numbers on the wire count the root frame as 1 and the frames of this
// list from 2. A frame's data is RGBA at the image's size; while a snapshot
// still owes a frame's pixels the frame holds only their length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kitty/byte_list.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace terminal::kitty::graphics_animation {

enum class State : uint8_t { stopped = 0, loading = 1, running = 2 };

struct Animation {
    struct Frame {
        ByteList data;
        // Non-zero while the frame's pixels are still to come from a
        // snapshot record; no buffer is held meanwhile.
        uint64_t pending_len = 0;
        // Milliseconds the frame is shown.
        uint32_t gap_ms = 0;

        // The bytes the frame costs in its store's quota.
        uint64_t charge() const { return pending_len != 0 ? pending_len : data.len; }
    };

    Frame *frames = nullptr;
    uint32_t frame_count = 0;
    uint32_t frame_cap = 0;
    uint32_t root_gap_ms = 0;
    // 0 shows the root frame, k shows frames[k - 1].
    uint32_t current_frame = 0;
    uint32_t loop_count = 0;
    uint32_t loops_done = 0;
    State state = State::stopped;
    // Where the shown frame stands in its gap; cleared whenever that frame
    // must start its gap again. Nothing in this system advances them.
    uint64_t frame_started = 0;
    uint64_t frame_elapsed = 0;

    // Appends a frame, taking over its data. OutOfMemory leaves the list
    // and the frame as they were.
    [[nodiscard]] lib::Status appendFrame(const lib::allocator::Allocator &alloc, Frame frame);
    // Takes frame `index` out of the list (the later ones move down) and
    // hands it to the caller, who frees its data.
    Frame takeFrame(uint32_t index);
    void clearTiming() {
        frame_started = 0;
        frame_elapsed = 0;
    }
    // The sum of the frames' charges, saturating.
    uint64_t charge() const;
    // Frees every frame's data and the list; the record itself stays.
    void deinit(const lib::allocator::Allocator &alloc);
};

} // namespace terminal::kitty::graphics_animation
