// Compiled once per vector target through Highway's foreach_target; the
// dispatch below is compiled once.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "handler/print_window.cpp"
// The same targets as the stream's decoder: eight cells are two vectors on
// the 256-bit target, and the wider ones bring nothing but size.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_AVX3 | HWY_AVX3_DL)
#endif
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>

#include "handler/print_window.h"

HWY_BEFORE_NAMESPACE();
namespace terminal::stream_terminal::print_window {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

bool Write(uint64_t *cells, uint32_t lanes, uint64_t bytes, uint64_t mask, uint64_t pattern,
           uint64_t base) {
    const hn::CappedTag<uint64_t, 4> d;
    // Bytes widen to 32 bits first: there is no direct widening to 64.
    const hn::Rebind<uint32_t, decltype(d)> d32;
    const hn::Rebind<uint8_t, decltype(d)> d8;
    constexpr size_t kLanes = hn::MaxLanes(d);
    constexpr size_t kVectors = kCells / kLanes;
    static_assert(kVectors * kLanes == kCells);
    uint8_t text[kCells];
    std::memcpy(text, &bytes, sizeof text);
    using V = hn::Vec<decltype(d)>;
    using M = hn::Mask<decltype(d)>;
    V old[kVectors];
    M in[kVectors];
    const auto vmask = hn::Set(d, mask);
    const auto vpattern = hn::Set(d, pattern);
    auto differ = hn::Zero(d);
    for (size_t v = 0; v < kVectors; ++v) {
        const uint8_t bits = static_cast<uint8_t>(lanes >> (v * kLanes));
        in[v] = hn::LoadMaskBits(d, &bits);
        old[v] = hn::LoadU(d, cells + v * kLanes);
        differ =
            hn::Or(differ, hn::IfThenElseZero(in[v], hn::And(hn::Xor(old[v], vpattern), vmask)));
    }
    if (!hn::AllTrue(d, hn::Eq(differ, hn::Zero(d)))) return false;
    const auto vbase = hn::Set(d, base);
    for (size_t v = 0; v < kVectors; ++v) {
        const auto wide = hn::PromoteTo(d, hn::PromoteTo(d32, hn::LoadU(d8, text + v * kLanes)));
        hn::StoreU(hn::IfThenElse(in[v], hn::Or(vbase, hn::ShiftLeft<2>(wide)), old[v]), d,
                   cells + v * kLanes);
    }
    return true;
}

} // namespace HWY_NAMESPACE
} // namespace terminal::stream_terminal::print_window
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <atomic>

#include "stream/utf8_simd.h"

namespace terminal::stream_terminal::print_window {

HWY_EXPORT(Write);

namespace {

// The decoder's choice, made once from the same processor probe.
size_t chosenIndex() { return rezeded::utf8::dispatchIndex(); }

} // namespace

bool write(uint64_t *cells, uint32_t lanes, uint64_t bytes, uint64_t mask, uint64_t pattern,
           uint64_t base) {
    return HWY_DISPATCH_TABLE(Write)[chosenIndex()](cells, lanes, bytes, mask, pattern, base);
}

const char *targetName() {
    const int64_t targets = rezeded_hwy_detect_targets() & HWY_TARGETS;
    if (targets == 0) return hwy::TargetName(HWY_STATIC_TARGET);
    return hwy::TargetName(targets & -targets);
}

} // namespace terminal::stream_terminal::print_window

#endif // HWY_ONCE
