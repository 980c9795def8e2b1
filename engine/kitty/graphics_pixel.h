// Pixel helpers of animation frames: conversion to RGBA and composition of
// rectangles, copied or blended source-over with straight (not
// premultiplied) alpha.
//
// The compose helpers are handed sizes from a program's command, so they
// check every rectangle against both buffers in 64-bit arithmetic and
// refuse one that does not fit, whoever calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kitty/byte_list.h"
#include "kitty/graphics_command.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace terminal::kitty::graphics_pixel {

// New RGBA bytes, 4 per pixel, for len ÷ bytes-per-pixel pixels of `bytes`
// (a partial pixel at the end is dropped): rgb and gray get alpha 255, gray
// with alpha becomes (g, g, g, a), rgba is copied. The block is exactly as
// long as the pixels. Errors: OutOfMemory; UnsupportedFormat for png, which
// has no pixels to convert.
[[nodiscard]] lib::Result<ByteList> rgbaFromFormat(const lib::allocator::Allocator &alloc,
                                                   graphics_command::Format format,
                                                   std::span<const uint8_t> bytes);

// Blends `pixels` RGBA pixels of `src` onto `dst`, source-over, straight
// alpha, each channel rounded to the nearest value. A source alpha of 0
// leaves the destination as it is; 255 replaces it.
void blendRow(uint8_t *dst, const uint8_t *src, size_t pixels);

// Puts a frame of src_width × src_rows RGBA pixels onto a canvas of
// dst_width × dst_height at (x, y), clipped at the canvas's right and bottom
// edges; replacing, or blending source-over. A position outside the canvas
// changes nothing. Fails InvalidValue, changing nothing, when either buffer
// is shorter than its stated size.
[[nodiscard]] lib::Status composeRect(std::span<uint8_t> dst, uint32_t dst_width,
                                      uint32_t dst_height, std::span<const uint8_t> src,
                                      uint32_t src_width, uint32_t src_rows, uint32_t x, uint32_t y,
                                      bool replace);

// Puts the w × h rectangle at (src_x, src_y) of one frame onto (dst_x,
// dst_y) of another (or the same) frame; both are RGBA rows of
// `image_width` pixels. Fails InvalidValue, changing nothing, when either
// rectangle crosses its row's end or its frame's last row.
[[nodiscard]] lib::Status composeCanvasRect(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                            uint32_t image_width, uint32_t w, uint32_t h,
                                            uint32_t src_x, uint32_t src_y, uint32_t dst_x,
                                            uint32_t dst_y, bool replace);

} // namespace terminal::kitty::graphics_pixel
