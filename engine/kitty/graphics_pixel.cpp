#include "kitty/graphics_pixel.h"

#include <algorithm>
#include <cstring>

namespace terminal::kitty::graphics_pixel {

using graphics_command::Format;

namespace {

// Source-over with straight alpha, in units of 1/255 squared so every term
// is an integer: the destination keeps da·(255 − sa) of its weight, the
// result's alpha is sa·255 + that, and each channel is the weighted mean,
// rounded to nearest.
inline void blendPixel(uint8_t *d, const uint8_t *s) {
    const uint32_t sa = s[3];
    if (sa == 0) return;
    if (sa == 255) {
        std::memcpy(d, s, 4);
        return;
    }
    const uint32_t dw = uint32_t{d[3]} * (255 - sa);
    const uint32_t sw = sa * 255;
    const uint32_t a = sw + dw; // > 0: sa > 0
    const uint32_t a2 = 2 * a;
    for (int c = 0; c < 3; ++c) {
        const uint32_t num = s[c] * sw + d[c] * dw;
        d[c] = static_cast<uint8_t>((2 * num + a) / a2);
    }
    d[3] = static_cast<uint8_t>((a + 127) / 255);
}

// `rows` rows of `stride` bytes lie within `bytes`; no product is formed, so
// sizes from a command cannot wrap.
bool rowsFit(size_t bytes, uint64_t stride, uint64_t rows) {
    return stride == 0 || rows <= bytes / stride;
}

} // namespace

void blendRow(uint8_t *dst, const uint8_t *src, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i)
        blendPixel(dst + 4 * i, src + 4 * i);
}

lib::Result<ByteList> rgbaFromFormat(const lib::allocator::Allocator &alloc, Format format,
                                     std::span<const uint8_t> bytes) {
    const uint32_t bpp = graphics_command::bytesPerPixel(format);
    if (bpp == 0) return lib::Error::UnsupportedFormat;
    const size_t pixels = bytes.size() / bpp;
    ByteList out;
    if (pixels != 0) {
        if (pixels > SIZE_MAX / 4) return lib::Error::OutOfMemory;
        if (auto st = out.setCapacity(alloc, pixels * 4); !st) return st.error();
    }
    out.len = pixels * 4;
    const uint8_t *in = bytes.data();
    uint8_t *o = out.ptr;
    switch (format) {
    case Format::rgba:
        if (pixels) std::memcpy(o, in, pixels * 4);
        break;
    case Format::rgb: {
        size_t i = 0;
        // Four bytes at a time while a fourth input byte exists to load
        // past the pixel; that byte's place takes the opaque alpha.
        for (; i + 1 < pixels; ++i) {
            uint32_t v;
            std::memcpy(&v, in + 3 * i, 4);
            v |= 0xFF000000u;
            std::memcpy(o + 4 * i, &v, 4);
        }
        for (; i < pixels; ++i) {
            o[4 * i] = in[3 * i];
            o[4 * i + 1] = in[3 * i + 1];
            o[4 * i + 2] = in[3 * i + 2];
            o[4 * i + 3] = 255;
        }
        break;
    }
    case Format::gray:
        for (size_t i = 0; i < pixels; ++i) {
            const uint32_t g = in[i];
            const uint32_t v = g | g << 8 | g << 16 | 0xFF000000u;
            std::memcpy(o + 4 * i, &v, 4);
        }
        break;
    case Format::gray_alpha:
        for (size_t i = 0; i < pixels; ++i) {
            const uint32_t g = in[2 * i];
            const uint32_t v = g | g << 8 | g << 16 | uint32_t{in[2 * i + 1]} << 24;
            std::memcpy(o + 4 * i, &v, 4);
        }
        break;
    case Format::png:
        break;
    }
    return out;
}

lib::Status composeRect(std::span<uint8_t> dst, uint32_t dst_width, uint32_t dst_height,
                        std::span<const uint8_t> src, uint32_t src_width, uint32_t src_rows,
                        uint32_t x, uint32_t y, bool replace) {
    const uint64_t dst_stride = uint64_t{dst_width} * 4;
    const uint64_t src_stride = uint64_t{src_width} * 4;
    if (!rowsFit(dst.size(), dst_stride, dst_height) || !rowsFit(src.size(), src_stride, src_rows))
        return lib::Error::InvalidValue;
    if (x >= dst_width || y >= dst_height || src_width == 0) return {};
    const uint64_t rows = std::min<uint64_t>(src_rows, uint64_t{dst_height} - y);
    const uint64_t cols = std::min<uint64_t>(src_width, uint64_t{dst_width} - x);
    for (uint64_t r = 0; r < rows; ++r) {
        uint8_t *d = dst.data() + (y + r) * dst_stride + uint64_t{x} * 4;
        const uint8_t *s = src.data() + r * src_stride;
        if (replace)
            std::memmove(d, s, cols * 4);
        else
            blendRow(d, s, cols);
    }
    return {};
}

lib::Status composeCanvasRect(std::span<uint8_t> dst, std::span<const uint8_t> src,
                              uint32_t image_width, uint32_t w, uint32_t h, uint32_t src_x,
                              uint32_t src_y, uint32_t dst_x, uint32_t dst_y, bool replace) {
    const uint64_t stride = uint64_t{image_width} * 4;
    if (uint64_t{src_x} + w > image_width || uint64_t{dst_x} + w > image_width ||
        !rowsFit(src.size(), stride, uint64_t{src_y} + h) ||
        !rowsFit(dst.size(), stride, uint64_t{dst_y} + h))
        return lib::Error::InvalidValue;
    if (w == 0 || h == 0) return {};
    // Within one frame a rectangle moved down is copied from its last row up,
    // so no source row is overwritten before it is read.
    const bool bottom_up = dst.data() == src.data() && dst_y > src_y;
    for (uint64_t i = 0; i < h; ++i) {
        const uint64_t r = bottom_up ? h - 1 - i : i;
        uint8_t *d = dst.data() + (dst_y + r) * stride + uint64_t{dst_x} * 4;
        const uint8_t *s = src.data() + (src_y + r) * stride + uint64_t{src_x} * 4;
        if (replace)
            std::memmove(d, s, uint64_t{w} * 4);
        else
            blendRow(d, s, w);
    }
    return {};
}

} // namespace terminal::kitty::graphics_pixel
