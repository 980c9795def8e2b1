/*
 * Gathers an image's bytes and turns them into pixel data whose length agrees with its dimensions.
 * Chunks collect through addData in a ByteList the caller owns; completeData then runs once the
 * data is whole, calling inflate for compressed input and makeExact last. Steps that grow, replace
 * or free the block take the allocator as an argument, so one load must use the same allocator
 * throughout. Refusals of size or content are logged here before the error is returned.
 */
#include "kitty/graphics_load.h"

#include <algorithm>
#include <cstring>
#include <libdeflate.h>

#include "kitty/graphics_response.h"
#include "lib/log.h"

namespace terminal::kitty::graphics_image {

namespace {

using graphics_command::Compression;
using graphics_command::Format;

namespace warning = graphics_command::warning;
constexpr std::string_view kLoadScope = graphics_command::kLogScope;

// Gives `data` a block of exactly its length, copying when the allocator
// cannot shrink in place, so the stored image frees what it was charged.
lib::Status makeExact(const lib::allocator::Allocator &alloc, ByteList &data) {
    // When shrinking fails to close the gap, cap is still the old block's size, which the free
    // below needs. If the new block cannot be had, `data` is left intact for its owner.
    data.shrinkToFit(alloc);
    if (data.cap == data.len) return {};
    auto *p = static_cast<uint8_t *>(alloc.alloc(data.len, 0));
    if (!p) return lib::Error::OutOfMemory;
    std::memcpy(p, data.ptr, data.len);
    alloc.free(data.ptr, data.cap, 0);
    data.ptr = p;
    data.cap = data.len;
    return {};
}

lib::Status tooLarge() {
    terminal::log::emit(terminal::log::Level::warn, kLoadScope, [&](terminal::log::Message &m) {
        m.text(warning::kDataTooLarge).number(kMaxDataBytes);
    });
    return lib::Error::InvalidData;
}

struct Decompressor {
    // Null when allocation fails, which inflate checks before use; the destructor covers each of
    // its returns.
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    ~Decompressor() {
        if (d) libdeflate_free_decompressor(d);
    }
};

} // namespace

lib::Status checkDataLength(uint64_t total) {
    return total > kMaxDataBytes ? tooLarge() : lib::Status{};
}

lib::Status addData(const lib::allocator::Allocator &alloc, ByteList &data,
                    std::span<const uint8_t> chunk) {
    if (chunk.empty()) return {};
    // The first test keeps the subtraction in the second from wrapping below zero. With 419430300
    // bytes held, a chunk of 100 just fits and one of 101 is refused.
    if (chunk.size() > kMaxDataBytes || data.len > kMaxDataBytes - chunk.size()) return tooLarge();
    return data.append(alloc, chunk);
}

lib::Status inflate(const lib::allocator::Allocator &alloc, ByteList &data, Format format,
                    uint32_t width, uint32_t height) {
    const auto failed = [](std::string_view why) {
        terminal::log::emit(
            terminal::log::Level::warn, warning::kInflateScope,
            [&](terminal::log::Message &m) { m.text(warning::kInflate).text(why); });
        return lib::Error::DecompressionFailed;
    };
    Decompressor dec;
    if (!dec.d) return lib::Error::OutOfMemory;

    uint64_t cap;
    const uint32_t bpp = graphics_command::bytesPerPixel(format);
    // Dimensions are not yet checked here, so zero or oversized ones fall back to the guess from
    // the input length, as does png, whose encoded size they do not tell. A 100 by 50 rgb image
    // starts at 15000 bytes.
    if (format != Format::png && width >= 1 && width <= kMaxDimension && height >= 1 &&
        height <= kMaxDimension)
        cap = uint64_t{width} * height * bpp;
    else
        cap = uint64_t{data.len} * 2;
    // The lower bound matters for empty input: a capacity of 0 would stay 0 when doubled.
    cap = std::clamp<uint64_t>(cap, 1, kMaxDataBytes);

    ByteList out;
    for (;;) {
        if (auto st = out.setCapacity(alloc, static_cast<size_t>(cap)); !st) {
            out.deinit(alloc);
            return st;
        }
        size_t produced = 0;
        const libdeflate_result r =
            libdeflate_zlib_decompress(dec.d, data.ptr, data.len, out.ptr, out.cap, &produced);
        if (r == LIBDEFLATE_SUCCESS) {
            out.len = produced;
            break;
        }
        // Bad data fails at once, since more room cannot help. Lack of space fails only after a
        // try at the full limit: 300 MiB is followed by 400, not 600. The literal in the message
        // repeats kMaxDataBytes and must change with it.
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE || cap >= kMaxDataBytes) {
            out.deinit(alloc);
            return failed(r == LIBDEFLATE_INSUFFICIENT_SPACE ? "output larger than 419430400 bytes"
                                                             : "invalid zlib data");
        }
        // The old output is worthless: drop it before the larger block is
        // taken, so two blocks are never held at once.
        out.deinit(alloc);
        cap = std::min<uint64_t>(cap * 2, kMaxDataBytes);
    }
    data.deinit(alloc);
    // Ownership of the block moves to `data`, so `out` is not freed on this path. Until here
    // `data` still held the compressed input, which a failure leaves untouched.
    data = out;
    return {};
}

lib::Status completeData(const lib::allocator::Allocator &alloc, ByteList &data, Format format,
                         Compression &compression, uint32_t width, uint32_t height,
                         uint32_t image_id, bool animation_frame) {
    if (compression == Compression::zlib_deflate) {
        if (auto st = inflate(alloc, data, format, width, height); !st) return st;
        // Cleared at once, so that a failure further down does not leave inflated bytes marked as
        // compressed.
        compression = Compression::none;
    }
    if (format == Format::png) return lib::Error::UnsupportedFormat;
    if (width == 0 || height == 0) return lib::Error::DimensionsRequired;
    if (width > kMaxDimension || height > kMaxDimension) return lib::Error::DimensionsTooLarge;

    const uint32_t bpp = graphics_command::bytesPerPixel(format);
    const uint64_t expected = uint64_t{width} * height * bpp;
    // For a 2 by 2 rgb image 12 bytes are expected: a frame with 14 is cut to 12 and one with 11
    // fails, while any other load fails with either.
    if (animation_frame) {
        if (data.len < expected) {
            terminal::log::emit(terminal::log::Level::warn, kLoadScope,
                                [&](terminal::log::Message &m) {
                                    m.text(warning::kInsufficientFrameData)
                                        .number(image_id)
                                        .text(" expected_len=")
                                        .number(expected)
                                        .text(" actual_len=")
                                        .number(data.len);
                                });
            return lib::Error::InsufficientData;
        }
        // Only the length drops; makeExact then gives back the surplus capacity.
        data.len = static_cast<size_t>(expected);
    } else if (data.len != expected) {
        terminal::log::emit(terminal::log::Level::warn, kLoadScope, [&](terminal::log::Message &m) {
            m.text(warning::kUnexpectedLength)
                .number(image_id)
                .text(" width=")
                .number(width)
                .text(" height=")
                .number(height)
                .text(" bpp=")
                .number(bpp)
                .text(" expected_len=")
                .number(expected)
                .text(" actual_len=")
                .number(data.len);
        });
        return lib::Error::InvalidData;
    }
    return makeExact(alloc, data);
}

} // namespace terminal::kitty::graphics_image
