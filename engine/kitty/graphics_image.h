// A stored kitty image and the image being received.
//
// An image's charge is what it costs in its store's byte quota: the root
// frame's bytes (or, while a snapshot still owes them, their length) plus
// every animation frame's. The store keeps the sum of its images' charges.
#pragma once

#include <cstdint>

#include "kitty/byte_list.h"
#include "kitty/graphics_animation.h"
#include "kitty/graphics_command.h"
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
    // Frees the pixel data, every frame and the animation record.
    void deinit(const lib::allocator::Allocator &alloc);
};

// The image of a chunked transmission between its chunks: the image under
// construction and the bytes received so far. The image-commands layer
// extends it with its request state.
struct LoadingImage {
    Image image;
    ByteList data;

    void deinit(const lib::allocator::Allocator &alloc) {
        image.deinit(alloc);
        data.deinit(alloc);
    }
};

} // namespace terminal::kitty::graphics_image
