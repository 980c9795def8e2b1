// Conversion to RGBA, source-over blending, and the two compose helpers'
// clipping and refusals.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kitty/graphics_pixel.h"

namespace graphics_pixel_test {

namespace {

namespace gc = terminal::kitty::graphics_command;
namespace gp = terminal::kitty::graphics_pixel;
using Bytes = std::vector<uint8_t>;

// The conversion tests allocate from this and must free with it too: each successful result is
// passed back through deinit(kHeap). The blend and compose tests work in place on vectors and
// never need it.
const lib::allocator::Allocator kHeap;

TEST(KittyPixel, RgbaFromFormat) {
    using F = gc::Format;
    struct Case {
        F format;
        Bytes in;
        Bytes out;
    };
    // Only whole source pixels count. Five rgb bytes hold one pixel and two spare bytes, so the
    // output is 4 bytes, and the lone 200 after one gray_alpha pair yields nothing. Formats
    // without alpha get 255, and a gray value is repeated in red, green and blue.
    const Case cases[] = {
        {F::rgb, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
        {F::rgb, {1, 2, 3, 4, 5}, {1, 2, 3, 255}}, // a partial pixel is dropped
        {F::rgb, {9, 8, 7}, {9, 8, 7, 255}},
        {F::gray, {0, 7, 255}, {0, 0, 0, 255, 7, 7, 7, 255, 255, 255, 255, 255}},
        {F::gray_alpha, {7, 9, 200, 0}, {7, 7, 7, 9, 200, 200, 200, 0}},
        {F::gray_alpha, {7, 9, 200}, {7, 7, 7, 9}},
        {F::rgba, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {F::rgba, {1, 2, 3, 4, 5}, {1, 2, 3, 4}},
        {F::rgb, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.format) << " " << testing::PrintToString(c.in));
        auto r = gp::rgbaFromFormat(kHeap, c.format, c.in);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(Bytes(r->ptr, r->ptr + r->len), c.out);
        // The buffer must have no slack, even when a partial pixel was dropped: rgb input of 5
        // bytes gives len 4 and cap 4, not room for a second pixel.
        EXPECT_EQ(r->cap, r->len);
        r->deinit(kHeap);
    }
    // PNG bytes are refused with an error rather than read as raw pixels. No buffer comes back on
    // this path, so there is nothing to deinit.
    auto png = gp::rgbaFromFormat(kHeap, F::png, Bytes{1, 2, 3, 4});
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error(), lib::Error::UnsupportedFormat);
}

// The word-at-a-time rgb path against a plain one, at every short length
// (the last pixel has no byte past it to load).
TEST(KittyPixel, RgbConversionMatchesPlainLoop) {
    // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 rng(3);
    for (size_t pixels = 0; pixels < 40; ++pixels) {
        // The input is sized to exactly three bytes per pixel, with no padding. A four-byte load
        // at the last pixel would reach one byte past the end, so that pixel needs separate
        // handling. Length 0 checks the empty input.
        Bytes in(pixels * 3);
        for (auto &b : in)
            b = uint8_t(rng());
        Bytes want;
        for (size_t i = 0; i < pixels; ++i)
            want.insert(want.end(), {in[3 * i], in[3 * i + 1], in[3 * i + 2], 255});
        auto r = gp::rgbaFromFormat(kHeap, gc::Format::rgb, in);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(Bytes(r->ptr, r->ptr + r->len), want) << pixels;
        r->deinit(kHeap);
    }
}

TEST(KittyPixel, BlendSourceOver) {
    // Colours are straight, not premultiplied: over a destination with alpha 0, red 200 at alpha
    // 77 stays 200, where a premultiplied result would be about 60.
    struct Case {
        Bytes dst, src, out;
    };
    const Case cases[] = {
        // Alpha 0 leaves the destination exactly, whatever it holds.
        {{10, 20, 30, 40}, {200, 100, 50, 0}, {10, 20, 30, 40}},
        {{10, 20, 30, 0}, {200, 100, 50, 0}, {10, 20, 30, 0}},
        {{10, 20, 30, 255}, {200, 100, 50, 0}, {10, 20, 30, 255}},
        // Alpha 255 replaces exactly.
        {{10, 20, 30, 40}, {200, 100, 50, 255}, {200, 100, 50, 255}},
        {{10, 20, 30, 0}, {1, 2, 3, 255}, {1, 2, 3, 255}},
        // Onto a transparent destination the source colour stays exact.
        {{10, 20, 30, 0}, {200, 100, 50, 77}, {200, 100, 50, 77}},
        // Onto an opaque one the result is opaque: 255·128/255 and 255·127/255.
        {{0, 0, 255, 255}, {255, 0, 0, 128}, {128, 0, 127, 255}},
    };
    for (const auto &c : cases) {
        Bytes d = c.dst;
        // The last argument counts pixels, not bytes, so 1 covers the four bytes of each case. The
        // row is blended in place, hence the copy of the const case.
        gp::blendRow(d.data(), c.src.data(), 1);
        EXPECT_EQ(d, c.out) << testing::PrintToString(c.dst) << " under "
                            << testing::PrintToString(c.src);
    }
}

// A 4 × 3 canvas of distinct opaque pixels, and a frame of pixel values
// that cannot be confused with it.
Bytes canvas(uint32_t w, uint32_t h) {
    Bytes b(size_t{w} * h * 4);
    for (size_t i = 0; i < b.size() / 4; ++i)
        b[4 * i] = uint8_t(i), b[4 * i + 1] = b[4 * i + 2] = 0, b[4 * i + 3] = 255;
    return b;
}

// Red starts at 100 while the 4 × 3 canvas uses 0 to 11, so a red value shows which buffer a pixel
// came from and its index there. Values stay distinct only while 100 + i fits in a byte.
Bytes frame(uint32_t w, uint32_t h, uint8_t alpha) {
    Bytes b(size_t{w} * h * 4);
    for (size_t i = 0; i < b.size() / 4; ++i)
        b[4 * i] = uint8_t(100 + i), b[4 * i + 1] = 1, b[4 * i + 2] = 2, b[4 * i + 3] = alpha;
    return b;
}

// Red channel of each canvas pixel, row by row.
std::vector<int> reds(const Bytes &b) {
    std::vector<int> r;
    for (size_t i = 0; i < b.size(); i += 4)
        r.push_back(b[i]);
    return r;
}

TEST(KittyPixel, ComposeRectClipsAtTheCanvasEdges) {
    struct Case {
        std::string name;
        uint32_t fw, fh, x, y;
        uint8_t alpha;
        bool replace;
        std::vector<int> reds;
    };
    // Canvas pixel (x, y) is entry 4 * y + x of the expected reds. For "inside", (1, 1) is entry
    // 5, so the frame's rows land at 5, 6 and 9, 10. For "wider than canvas", only 100 and 101 fit
    // at entries 6 and 7; the other four must not spill into the next row.
    const std::vector<Case> cases = {
        {"inside", 2, 2, 1, 1, 255, true, {0, 1, 2, 3, 4, 100, 101, 7, 8, 102, 103, 11}},
        {"clipped right and bottom",
         2,
         2,
         3,
         2,
         255,
         true,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100}},
        {"x outside", 2, 2, 4, 0, 255, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"y outside", 2, 2, 0, 3, 255, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"blend alpha 0", 2, 2, 1, 1, 0, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"blend alpha 255", 2, 2, 0, 0, 255, false, {100, 101, 2, 3, 102, 103, 6, 7, 8, 9, 10, 11}},
        {"replace alpha 0", 1, 1, 0, 0, 0, true, {100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"wider than canvas", 6, 1, 2, 1, 255, true, {0, 1, 2, 3, 4, 5, 100, 101, 8, 9, 10, 11}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes dst = canvas(4, 3);
        const Bytes src = frame(c.fw, c.fh, c.alpha);
        // Clipping is not an error: a frame wholly outside the canvas still returns success and
        // writes nothing.
        ASSERT_TRUE(gp::composeRect(dst, 4, 3, src, c.fw, c.fh, c.x, c.y, c.replace));
        EXPECT_EQ(reds(dst), c.reds);
    }
}

TEST(KittyPixel, ComposeRectRefusesBuffersShorterThanTheirSize) {
    const Bytes src = frame(2, 2, 255);
    struct Case {
        std::string name;
        size_t dst_bytes;
        uint32_t dw, dh, sw, sh, x, y;
    };
    // A 32-bit product would let some of these through: 0x40000000 * 4 wraps to 0, and 0x40000001
    // * 4 wraps to 4. With 0x40000000 rows as well, the byte count is 2^62 * 4 = 2^64, which wraps
    // to 0 even in 64 bits.
    const std::vector<Case> cases = {
        {"canvas short", 4 * 3 * 4 - 1, 4, 3, 2, 2, 0, 0},
        {"frame short", 4 * 3 * 4, 4, 3, 2, 3, 0, 0},
        // Sizes whose byte counts wrap in 32 bits, or even 64.
        {"canvas width wraps", 4 * 3 * 4, 0x40000000, 3, 2, 2, 0, 0},
        {"canvas rows wrap", 4 * 3 * 4, 0x40000000, 0x40000000, 2, 2, 0, 0},
        {"frame width wraps", 4 * 3 * 4, 4, 3, 0x40000001, 1, 0, 0},
        {"frame rows wrap", 4 * 3 * 4, 4, 3, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes dst = canvas(4, 3);
        const Bytes before = dst;
        // Only the span is shortened; the vector behind it keeps all 48 bytes, so the later
        // comparison also covers the byte outside the span.
        auto st = gp::composeRect(std::span<uint8_t>(dst.data(), c.dst_bytes), c.dw, c.dh, src,
                                  c.sw, c.sh, c.x, c.y, true);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), lib::Error::InvalidValue);
        EXPECT_EQ(dst, before);
    }
}

TEST(KittyPixel, ComposeCanvasRect) {
    // Between two frames of a 4 × 3 image.
    {
        Bytes dst = canvas(4, 3);
        const Bytes src = frame(4, 3, 255);
        // After the row width 4 come w, h, source x, y and destination x, y. Source pixels 1, 2,
        // 5, 6 go to entries 6, 7, 10, 11.
        ASSERT_TRUE(gp::composeCanvasRect(dst, src, 4, 2, 2, 1, 0, 2, 1, true));
        EXPECT_EQ(reds(dst), (std::vector<int>{0, 1, 2, 3, 4, 5, 101, 102, 8, 9, 105, 106}));
    }
    // Blending with alpha 0 changes nothing; w or h 0 changes nothing.
    {
        Bytes dst = canvas(4, 3);
        const Bytes src = frame(4, 3, 0);
        ASSERT_TRUE(gp::composeCanvasRect(dst, src, 4, 4, 3, 0, 0, 0, 0, false));
        ASSERT_TRUE(gp::composeCanvasRect(dst, src, 4, 0, 3, 0, 0, 0, 0, true));
        ASSERT_TRUE(gp::composeCanvasRect(dst, src, 4, 3, 0, 0, 0, 0, 0, true));
        EXPECT_EQ(dst, canvas(4, 3));
    }
    // Within one frame, moved down over itself: as if copied from the
    // original rows.
    {
        Bytes f = canvas(4, 3);
        // Source and destination share pixel 5. Copying the top row first would overwrite it with
        // 0 before the second row is read, and the last row would then show 4, 0 instead of 4, 5.
        ASSERT_TRUE(gp::composeCanvasRect(f, f, 4, 2, 2, 0, 0, 1, 1, true));
        EXPECT_EQ(reds(f), (std::vector<int>{0, 1, 2, 3, 4, 0, 1, 7, 8, 4, 5, 11}));
    }
}

TEST(KittyPixel, ComposeCanvasRectRefusesRectanglesOutsideEitherFrame) {
    struct Case {
        std::string name;
        uint32_t w, h, sx, sy, dx, dy;
        size_t src_bytes = 48;
    };
    // Unlike composeRect, this helper refuses instead of clipping. x 3 plus width 2 is 5, past the
    // row of 4, although those bytes exist in the buffer as the next row's start. In 32 bits
    // 0xFFFFFFFF + 2 wraps to 1, which would pass a plain sum check.
    const std::vector<Case> cases = {
        {"source past the row", 2, 1, 3, 0, 0, 0},
        {"destination past the row", 2, 1, 0, 0, 3, 0},
        {"source past the last row", 1, 2, 0, 2, 0, 0},
        {"destination past the last row", 1, 2, 0, 0, 0, 2},
        // x + w and y + h that wrap in 32 bits.
        {"source x wraps", 2, 1, 0xFFFFFFFF, 0, 0, 0},
        {"destination x wraps", 2, 1, 0, 0, 0xFFFFFFFF, 0},
        {"source y wraps", 1, 2, 0, 0xFFFFFFFF, 0, 0},
        {"destination y wraps", 1, 2, 0, 0, 0, 0xFFFFFFFF},
        {"huge height", 1, 0xFFFFFFFF, 0, 0, 0, 0},
        {"source frame short", 4, 3, 0, 0, 0, 0, 47},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes dst = canvas(4, 3);
        const Bytes src = frame(4, 3, 255);
        // No height is passed, so the number of rows can only come from the span lengths: 48 bytes
        // at 16 per row make 3, and 47 cannot hold the third.
        auto st = gp::composeCanvasRect(dst, std::span<const uint8_t>(src.data(), c.src_bytes), 4,
                                        c.w, c.h, c.sx, c.sy, c.dx, c.dy, true);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), lib::Error::InvalidValue);
        EXPECT_EQ(dst, canvas(4, 3));
    }
}

} // namespace

} // namespace graphics_pixel_test
