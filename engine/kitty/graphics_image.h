// A stored kitty image and the image being received.
//
// An image's charge is what it costs in its store's byte quota: the root
// frame's bytes (or, while a snapshot still owes them, their length) plus
// every animation frame's. The store keeps the sum of its images' charges.
#pragma once

#include <cstdint>
#include <span>

#include "kitty/byte_list.h"
#include "kitty/graphics_animation.h"
#include "kitty/graphics_command.h"
#include "kitty/graphics_load.h"
#include "kitty/graphics_response.h"
#include "lib/allocator.h"

namespace terminal::kitty::graphics_image {

struct Image {
    // Bits of `flags`.
    static constexpr uint32_t kFlagEvictFirst = 1u << 0;      // bit 0 of the "N" value
    static constexpr uint32_t kFlagImplicitId = 1u << 1;      // the terminal chose the id
    static constexpr uint32_t kPlacementUnit = 1u << 2;       // bits 2-31 count placements
    static constexpr uint32_t kMaxPlacements = 1'073'741'823; // what bits 2-31 hold

    // The root frame's pixels; holds no buffer while `pending`.
    ByteList data;
    // While `pending`: the bytes a snapshot record will still supply.
    uint64_t pending_len = 0;
    bool pending = false;
    // Renewed whenever what the root frame shows changes.
    uint64_t generation = 0;
    // The store's generation when the image was stored: orders by age.
    uint64_t transmit_time = 0;
    graphics_animation::Animation *animation = nullptr;
    uint32_t id = 0;
    uint32_t number = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    graphics_command::Format format = graphics_command::Format::rgba;
    graphics_command::Compression compression = graphics_command::Compression::none;
    uint32_t flags = 0;

    uint32_t placementCount() const { return flags >> 2; }
    // The root frame alone.
    uint64_t ownCharge() const { return pending ? pending_len : data.len; }
    // Root frame plus animation frames, saturating.
    uint64_t charge() const {
        const uint64_t own = ownCharge();
        if (!animation) return own;
        const uint64_t frames = animation->charge();
        return frames > UINT64_MAX - own ? UINT64_MAX : own + frames;
    }
    // The pixels of frame `frame` as the wire numbers it: 1 is the root
    // frame, n >= 2 animation frame n - 2. Empty when there is no such
    // frame or its pixels are still owed by a snapshot.
    std::span<uint8_t> frameData(uint32_t frame);
    // Frees the pixel data, every frame and the animation record.
    void deinit(const lib::allocator::Allocator &alloc);
};

// An image on its way in: the image under construction (ids, size,
// format, compression and the eviction bit, all from the transmission that
// started it), the bytes received so far, and what the command layer needs
// to finish it later: the quiet level, the display part of a
// transmit-and-display, the frame request of an animation frame with the
// generation its image had when the frame began, and the response template
// of the first command.
//
// While a chunked direct transmission is open the store owns one of these
// between chunks; a single-chunk command owns it only while it runs.
struct LoadingImage {
    Image image;
    ByteList data;
    uint8_t quiet = 0;
    bool has_display = false;
    graphics_command::DisplayRequest display;
    bool animation_frame = false;
    graphics_command::FrameLoadRequest frame;
    // The generation of the image a frame is for, when the frame began: a
    // frame is dropped if its image changed meanwhile.
    uint64_t image_generation = 0;
    graphics_command::GraphicsResponse response;

    // Starts a load from a transmission. The direct medium takes `payload`
    // as the first chunk (its buffer is taken over, not copied, when it is
    // the load's first data); every other medium reads it as a path or a
    // shared-memory object name and leaves it alone. Errors: those of
    // readMedium. On failure nothing is held.
    [[nodiscard]] static lib::Result<LoadingImage> init(const lib::allocator::Allocator &alloc,
                                                        const graphics_command::Transmission &t,
                                                        ByteList &payload,
                                                        const MediaOptions &options);

    // Appends a chunk of direct data; an empty chunk changes nothing. More
    // than kMaxDataBytes in all fails InvalidData, keeping what was held.
    [[nodiscard]] lib::Status addData(const lib::allocator::Allocator &alloc,
                                      std::span<const uint8_t> chunk);

    // Finishes the load: inflation, the dimension and length checks (an
    // animation frame's extra data is cut). The load is consumed either way:
    // on success the image owns the data, on failure everything is freed.
    // Errors: those of completeData.
    [[nodiscard]] lib::Result<Image> complete(const lib::allocator::Allocator &alloc);

    // Frees the image under construction and the data received.
    void deinit(const lib::allocator::Allocator &alloc) {
        image.deinit(alloc);
        data.deinit(alloc);
    }

    // The bytes of a shared-memory object a transmission reads.
    [[nodiscard]] static lib::Result<ByteRange>
    sharedMemoryRange(const graphics_command::Transmission &t, uint64_t object_size) {
        return graphics_image::sharedMemoryRange(t, object_size);
    }
};

} // namespace terminal::kitty::graphics_image
