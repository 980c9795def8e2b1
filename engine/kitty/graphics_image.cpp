/*
 * Looks up and frees the pixels of stored images, and carries an incoming image from its first
 * bytes to a finished record. init copies the transmission's fields and obtains the first data,
 * addData appends further chunks, and complete has the bytes checked and moves them into the
 * returned image. Until then the pixels sit in the load's own `data`, not in `image.data`.
 */
#include "kitty/graphics_image.h"

namespace terminal::kitty::graphics_image {

void Image::deinit(const lib::allocator::Allocator &alloc) {
    if (!pending) data.deinit(alloc);
    data = {};
    if (animation) {
        animation->deinit(alloc);
        // The frames go first, since the record holds the only pointer to them.
        alloc.destroy(animation);
        animation = nullptr;
    }
}

std::span<uint8_t> Image::frameData(uint32_t frame) {
    if (frame == 1) return pending ? std::span<uint8_t>() : data.items();
    // Testing for numbers below 2 first keeps `frame - 2` from wrapping when the frame is 0.
    if (frame < 2 || !animation || frame - 2 >= animation->frame_count) return {};
    graphics_animation::Animation::Frame &f = animation->frames[frame - 2];
    return f.pending_len != 0 ? std::span<uint8_t>() : f.data.items();
}

lib::Result<LoadingImage> LoadingImage::init(const lib::allocator::Allocator &alloc,
                                             const graphics_command::Transmission &t,
                                             ByteList &payload, const MediaOptions &options) {
    LoadingImage load;
    load.image.id = t.image_id;
    load.image.number = t.image_number;
    load.image.width = t.width;
    load.image.height = t.height;
    load.image.format = t.format;
    load.image.compression = t.compression;
    // The mask keeps other "N" bits out of the placement count: 5 leaves 1.
    load.image.flags = t.n_value & Image::kFlagEvictFirst;
    // The common single-chunk image arrives decoded in the command's own
    // buffer: keep that buffer rather than copy megabytes of pixels.
    if (t.medium == graphics_command::Medium::direct && !t.unrecognised_format &&
        payload.len <= kMaxDataBytes) {
        load.data = payload.take();
        return load;
    }
    // Direct data with an unrecognised format or too many bytes also comes this way.
    if (auto st = readMedium(alloc, t, payload.items(), options, load.data); !st) {
        load.data.deinit(alloc);
        return st.error();
    }
    return load;
}

lib::Status LoadingImage::addData(const lib::allocator::Allocator &alloc,
                                  std::span<const uint8_t> chunk) {
    return graphics_image::addData(alloc, data, chunk);
}

lib::Result<Image> LoadingImage::complete(const lib::allocator::Allocator &alloc) {
    graphics_command::Compression compression = image.compression;
    if (auto st = completeData(alloc, data, image.format, compression, image.width, image.height,
                               image.id, animation_frame);
        !st) {
        deinit(alloc);
        return st.error();
    }
    Image out = image;
    out.compression = compression;
    out.data = data.take();
    // Resetting the record leaves the returned image as sole owner, so a later deinit of the load
    // cannot free what it holds.
    image = Image{};
    return out;
}

} // namespace terminal::kitty::graphics_image
