// The loading-image section of a kitty storage record: an open chunked
// transmission, with the state its next chunk needs (quiet level, the
// pending reply's ids, a pending display or animation-frame request) and
// the bytes received so far.
//
// A loading record that keeps no request state carries none: it is written
// as a load without requests and quiet 0, and what a section says of
// requests is read, checked and left. A record that keeps it (quiet,
// has_display, display, animation_frame, frame, image_generation, response)
// round-trips all of it.
#pragma once

#include <cstdint>
#include <span>

#include "kitty/graphics_command.h"
#include "kitty/graphics_image.h"
#include "kitty/graphics_response.h"
#include "lib/error.h"
#include "snapshot/io.h"
#include "snapshot/record.h"

namespace terminal::snapshot::kitty::loading {

namespace gc = ::terminal::kitty::graphics_command;

template <class L>
concept WithRequests = requires(L &l) {
    l.quiet;
    l.has_display;
    l.display;
    l.animation_frame;
    l.frame;
    l.image_generation;
    l.response;
};

// The section as it stands on the wire, read and checked.
struct Section {
    uint32_t id = 0, number = 0, width = 0, height = 0;
    uint8_t format = 0, compressed = 0, flags = 0, quiet = 0;
    uint32_t reply[4] = {};
    bool has_display = false;
    gc::DisplayRequest display;
    bool has_frame = false;
    gc::FrameLoadRequest frame;
    // The received bytes' length; the bytes follow in the reader.
    uint32_t data_len = 0;
    // Every value lies in its range.
    bool valid = false;
};

// Reads the section up to its data, which the caller reads next.
// "EndOfStream" when the data length exceeds what the record holds.
[[nodiscard]] lib::Status read(io::Reader &r, Section &s);

namespace detail {

template <typename T> lib::Status put(record::Payload &out, T v) {
    if constexpr (std::is_signed_v<T>)
        return out.appendInt(static_cast<std::make_unsigned_t<T>>(v));
    else
        return out.appendInt(v);
}

} // namespace detail

template <class L> [[nodiscard]] lib::Status write(record::Payload &out, const L &l) {
    using detail::put;
    const auto &img = l.image;
    lib::Status st;
    const auto u32 = [&](uint32_t v) {
        if (st) st = put(out, v);
    };
    const auto u8 = [&](uint32_t v) {
        if (st) st = put(out, static_cast<uint8_t>(v));
    };
    const auto i32 = [&](int32_t v) {
        if (st) st = put(out, v);
    };
    for (uint32_t v : {img.id, img.number, img.width, img.height})
        u32(v);
    u8(static_cast<uint8_t>(img.format));
    u8(img.compression == gc::Compression::zlib_deflate ? 1 : 0);
    u8(img.flags & 3);
    if constexpr (WithRequests<L>) {
        u8(l.quiet);
        for (uint32_t v : {l.response.image_id, l.response.image_number, l.response.placement_id,
                           l.response.frame_number})
            u32(v);
        u8(l.has_display ? 1 : 0);
        if (l.has_display) {
            const gc::DisplayRequest &d = l.display;
            for (uint32_t v : {d.image_id, d.image_number, d.placement_id, d.x, d.y, d.width,
                               d.height, d.x_offset, d.y_offset, d.columns, d.rows})
                u32(v);
            u8(d.cursor_movement == gc::CursorMovement::none ? 1 : 0);
            u8(d.is_virtual ? 1 : 0);
            u32(d.parent_id);
            u32(d.parent_placement_id);
            i32(d.horizontal_offset);
            i32(d.vertical_offset);
            i32(d.z);
        }
        u8(l.animation_frame ? 1 : 0);
        if (l.animation_frame) {
            // A parked load is always a direct transmission between chunks.
            u8(static_cast<uint8_t>(img.format));
            u8(static_cast<uint8_t>(gc::Medium::direct));
            for (uint32_t v : {img.width, img.height, uint32_t{0}, uint32_t{0}, img.id, img.number,
                               l.response.placement_id})
                u32(v);
            u8(img.compression == gc::Compression::zlib_deflate ? 1 : 0);
            u8(1);
            u32(img.flags & 1);
            const gc::FrameLoadRequest &f = l.frame;
            u32(f.x);
            u32(f.y);
            u32(f.base_frame);
            u32(f.edit_frame);
            i32(f.gap_ms);
            u8(f.replace ? 1 : 0);
            u32(f.background);
        }
    } else {
        u8(0);
        for (uint32_t v : {img.id, img.number, uint32_t{0}, uint32_t{0}})
            u32(v);
        u8(0);
        u8(0);
    }
    if (!st) return st;
    if (l.data.len > UINT32_MAX) return lib::Error::Overflow;
    if (auto s = put(out, static_cast<uint32_t>(l.data.len)); !s) return s;
    return out.append(l.data.ptr, l.data.len);
}

// Fills a new loading record from a valid section (its data not included).
// `frame_image_generation` is the generation of the stored image a frame
// request is for, 0 when there is none.
template <class L> void apply(const Section &s, uint64_t frame_image_generation, L &l) {
    l.image.id = s.id;
    l.image.number = s.number;
    l.image.width = s.width;
    l.image.height = s.height;
    l.image.format = static_cast<gc::Format>(s.format);
    l.image.compression = s.compressed ? gc::Compression::zlib_deflate : gc::Compression::none;
    l.image.flags = s.flags & 3;
    if constexpr (WithRequests<L>) {
        l.quiet = s.quiet;
        l.response = {};
        l.response.message = gc::kOk;
        l.response.image_id = s.reply[0];
        l.response.image_number = s.reply[1];
        l.response.placement_id = s.reply[2];
        l.response.frame_number = s.reply[3];
        l.has_display = s.has_display;
        if (s.has_display) l.display = s.display;
        l.animation_frame = s.has_frame;
        if (s.has_frame) l.frame = s.frame;
        l.image_generation = s.has_frame ? frame_image_generation : 0;
    } else {
        (void)frame_image_generation;
    }
}

} // namespace terminal::snapshot::kitty::loading
