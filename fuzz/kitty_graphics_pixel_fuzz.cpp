// Any sizes and positions into the compose helpers, over buffers of any
// length: what they accept stays inside both buffers (the sanitizers watch
// every byte), what they refuse leaves the destination untouched; then
// converts the input to RGBA from every format.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kitty/graphics_pixel.h"

namespace gc = terminal::kitty::graphics_command;
namespace gp = terminal::kitty::graphics_pixel;

namespace {

uint32_t take32(const uint8_t *&p, size_t &n) {
    uint32_t v = 0;
    const size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    // Mostly small values, sometimes any: sizes near the wrap points matter.
    return (v & 0x80000000u) ? v : v % 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const uint8_t *p = data + 1;
    size_t n = size - 1;
    uint32_t v[10];
    for (auto &x : v)
        x = take32(p, n);
    const size_t dst_len = v[8] % 2048, src_len = v[9] % 2048;
    std::vector<uint8_t> dst(dst_len, 0x5A), src(src_len);
    for (size_t i = 0; i < src_len; ++i)
        src[i] = n ? p[i % n] : uint8_t(i);
    const std::vector<uint8_t> before = dst;
    const bool replace = mode & 1;
    lib::Status st;
    if (mode & 2) {
        st = gp::composeRect(dst, v[0], v[1], src, v[2], v[3], v[4], v[5], replace);
    } else if (mode & 4) {
        // Both rectangles within one frame.
        st = gp::composeCanvasRect(dst, dst, v[0], v[1], v[2], v[3], v[4], v[5], v[6], replace);
    } else {
        st = gp::composeCanvasRect(dst, src, v[0], v[1], v[2], v[3], v[4], v[5], v[6], replace);
    }
    if (!st && dst != before) std::abort();

    const lib::allocator::Allocator heap;
    for (auto f : {gc::Format::rgb, gc::Format::rgba, gc::Format::gray, gc::Format::gray_alpha}) {
        auto r = gp::rgbaFromFormat(heap, f, std::span<const uint8_t>(p, n));
        if (!r.ok()) continue;
        if (r->len != n / gc::bytesPerPixel(f) * 4) std::abort();
        r->deinit(heap);
    }
    return 0;
}
