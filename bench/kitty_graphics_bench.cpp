// Kitty image data: inflating a 40 MB RGBA image through the load's
// completion (and through a whole loading image) against the inflater called directly, and the
// pixel helpers of animation frames (rgb to RGBA, source-over blending) against a memcpy of their
// output. Throughput is counted in output bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <random>
#include <vector>

#include "kitty/graphics_image.h"
#include "kitty/graphics_load.h"
#include "kitty/graphics_pixel.h"

namespace {

namespace gc = terminal::kitty::graphics_command;
namespace gi = terminal::kitty::graphics_image;
namespace gp = terminal::kitty::graphics_pixel;
using terminal::kitty::ByteList;

constexpr uint32_t kWidth = 4000, kHeight = 2500; // 40,000,000 RGBA bytes
const lib::allocator::Allocator kHeap;

// Smooth gradients with a little noise, as a rendered picture compresses.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t bpp) {
    std::mt19937 rng(11);
    std::vector<uint8_t> px(size_t{w} * h * bpp);
    size_t i = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < bpp; ++c)
                px[i++] = c == 3 ? 255 : uint8_t((x * (c + 1) + y * (3 - c)) / 16 + rng() % 4);
    return px;
}

const std::vector<uint8_t> &compressedPicture() {
    static const std::vector<uint8_t> z = [] {
        const auto px = picture(kWidth, kHeight, 4);
        libdeflate_compressor *c = libdeflate_alloc_compressor(6);
        std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, px.size()));
        out.resize(libdeflate_zlib_compress(c, px.data(), px.size(), out.data(), out.size()));
        libdeflate_free_compressor(c);
        return out;
    }();
    return z;
}

void BM_InflateThroughCompletion(benchmark::State &state) {
    const auto &z = compressedPicture();
    for (auto _ : state) {
        state.PauseTiming();
        ByteList data;
        if (!data.append(kHeap, z)) state.SkipWithError("no memory");
        state.ResumeTiming();
        auto comp = gc::Compression::zlib_deflate;
        if (!gi::completeData(kHeap, data, gc::Format::rgba, comp, kWidth, kHeight, 1, false))
            state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(data.ptr);
        state.PauseTiming();
        data.deinit(kHeap);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
    state.counters["compressed_MB"] = double(z.size()) / 1e6;
}

// The same through the loading image a transmission makes: started from
// the direct payload (whose buffer it takes) and completed.
void BM_InflateThroughLoadingImage(benchmark::State &state) {
    const auto &z = compressedPicture();
    gc::Transmission t;
    t.width = kWidth;
    t.height = kHeight;
    t.image_id = 1;
    t.compression = gc::Compression::zlib_deflate;
    for (auto _ : state) {
        state.PauseTiming();
        ByteList payload;
        if (!payload.append(kHeap, z)) state.SkipWithError("no memory");
        state.ResumeTiming();
        auto load = gi::LoadingImage::init(kHeap, t, payload, {});
        if (!load) state.SkipWithError("start failed");
        auto image = load->complete(kHeap);
        if (!image) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(image->data.ptr);
        state.PauseTiming();
        image->deinit(kHeap);
        payload.deinit(kHeap);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}

// The inflater alone into a buffer of exactly the output's size, allocated
// for each image as any consumer must.
void BM_InflaterIntoExactBuffer(benchmark::State &state) {
    const auto &z = compressedPicture();
    const size_t n = size_t{kWidth} * kHeight * 4;
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        auto *out = static_cast<uint8_t *>(std::malloc(n));
        size_t produced = 0;
        if (libdeflate_zlib_decompress(d, z.data(), z.size(), out, n, &produced) !=
            LIBDEFLATE_SUCCESS)
            state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// The same into one buffer kept across images: the inflater's own ceiling.
void BM_InflaterIntoKeptBuffer(benchmark::State &state) {
    const auto &z = compressedPicture();
    std::vector<uint8_t> out(size_t{kWidth} * kHeight * 4);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        size_t produced = 0;
        if (libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &produced) !=
            LIBDEFLATE_SUCCESS)
            state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

constexpr uint32_t kFrameW = 1000, kFrameH = 1000;

void BM_RgbToRgba(benchmark::State &state) {
    const auto rgb = picture(kFrameW, kFrameH, 3);
    for (auto _ : state) {
        auto r = gp::rgbaFromFormat(kHeap, gc::Format::rgb, rgb);
        benchmark::DoNotOptimize(r->ptr);
        r->deinit(kHeap);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrameW * kFrameH * 4);
}

// Source-over of a whole frame onto a canvas; the argument is the source
// alpha, 256 meaning a random alpha per pixel.
void BM_BlendSourceOver(benchmark::State &state) {
    auto src = picture(kFrameW, kFrameH, 4);
    std::mt19937 rng(5);
    for (size_t i = 3; i < src.size(); i += 4)
        src[i] = state.range(0) == 256 ? uint8_t(rng()) : uint8_t(state.range(0));
    const auto base = picture(kFrameW, kFrameH, 4);
    auto canvas = base;
    for (auto _ : state) {
        if (!gp::composeRect(canvas, kFrameW, kFrameH, src, kFrameW, kFrameH, 0, 0, false))
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(canvas.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrameW * kFrameH * 4);
}

// The peer of both pixel helpers: copying their output's bytes.
void BM_MemcpyFrame(benchmark::State &state) {
    const auto src = picture(kFrameW, kFrameH, 4);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}

BENCHMARK(BM_InflateThroughCompletion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateThroughLoadingImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflaterIntoExactBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflaterIntoKeptBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgbToRgba)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlendSourceOver)->Arg(0)->Arg(255)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
