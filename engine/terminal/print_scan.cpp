// Compiled once per vector target through Highway's foreach_target; the
// dispatch below is compiled once.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "terminal/print_scan.cpp"
// The same targets as the stream's decoder: rows are at most a few hundred
// cells, where the wider targets bring nothing but size.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_AVX3 | HWY_AVX3_DL)
#endif
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "terminal/print_scan.h"

HWY_BEFORE_NAMESPACE();
namespace terminal::print_scan {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

size_t MatchingPrefix(const uint64_t *cells, size_t n, uint64_t mask, uint64_t pattern) {
    const hn::ScalableTag<uint64_t> d;
    const size_t lanes = hn::Lanes(d);
    const auto vmask = hn::Set(d, mask);
    const auto vpattern = hn::Set(d, pattern);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto ne = hn::Ne(hn::And(hn::LoadU(d, cells + i), vmask), vpattern);
        const intptr_t first = hn::FindFirstTrue(d, ne);
        if (first >= 0) return i + size_t(first);
    }
    return i + scalar::matchingPrefix(cells + i, n - i, mask, pattern);
}

size_t LatinPrefix(const uint32_t *cps, size_t n) {
    const hn::ScalableTag<uint32_t> d;
    const size_t lanes = hn::Lanes(d);
    // cp - 0x10 <= 0xEF, unsigned: one subtract and one compare per lane.
    const auto lo = hn::Set(d, 0x10u);
    const auto span = hn::Set(d, 0xEFu);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto outside = hn::Gt(hn::Sub(hn::LoadU(d, cps + i), lo), span);
        const intptr_t first = hn::FindFirstTrue(d, outside);
        if (first >= 0) return i + size_t(first);
    }
    return i + scalar::latinPrefix(cps + i, n - i);
}

void FillFromCodepoints(uint64_t *cells, const uint32_t *cps, size_t n, uint64_t base) {
    const hn::ScalableTag<uint64_t> d;
    const hn::Rebind<uint32_t, decltype(d)> d32;
    const size_t lanes = hn::Lanes(d);
    const auto vbase = hn::Set(d, base);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto wide = hn::PromoteTo(d, hn::LoadU(d32, cps + i));
        hn::StoreU(hn::Or(vbase, hn::ShiftLeft<2>(wide)), d, cells + i);
    }
    scalar::fillFromCodepoints(cells + i, cps + i, n - i, base);
}

void FillFromBytes(uint64_t *cells, const uint8_t *bytes, size_t n, uint64_t base) {
    const hn::ScalableTag<uint64_t> d;
    // Bytes widen to 32 bits first: there is no direct widening to 64.
    const hn::Rebind<uint32_t, decltype(d)> d32;
    const hn::Rebind<uint8_t, decltype(d)> d8;
    const size_t lanes = hn::Lanes(d);
    const auto vbase = hn::Set(d, base);
    size_t i = 0;
    // Four vectors of cells per step: 16 bytes of input on the 256-bit
    // target.
    for (; i + 4 * lanes <= n; i += 4 * lanes) {
        for (size_t k = 0; k < 4; ++k) {
            const auto wide =
                hn::PromoteTo(d, hn::PromoteTo(d32, hn::LoadU(d8, bytes + i + k * lanes)));
            hn::StoreU(hn::Or(vbase, hn::ShiftLeft<2>(wide)), d, cells + i + k * lanes);
        }
    }
    for (; i + lanes <= n; i += lanes) {
        const auto wide = hn::PromoteTo(d, hn::PromoteTo(d32, hn::LoadU(d8, bytes + i)));
        hn::StoreU(hn::Or(vbase, hn::ShiftLeft<2>(wide)), d, cells + i);
    }
    scalar::fillFromBytes(cells + i, bytes + i, n - i, base);
}

} // namespace HWY_NAMESPACE
} // namespace terminal::print_scan
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <atomic>

#include "stream/utf8_simd.h"

namespace terminal::print_scan {

HWY_EXPORT(MatchingPrefix);
HWY_EXPORT(LatinPrefix);
HWY_EXPORT(FillFromCodepoints);
HWY_EXPORT(FillFromBytes);

namespace {

// The decoder's choice, made once from the same processor probe.
size_t chosenIndex() { return rezeded::utf8::dispatchIndex(); }

} // namespace

size_t matchingPrefix(const uint64_t *cells, size_t n, uint64_t mask, uint64_t pattern) {
    return HWY_DISPATCH_TABLE(MatchingPrefix)[chosenIndex()](cells, n, mask, pattern);
}

size_t latinPrefix(const uint32_t *cps, size_t n) {
    return HWY_DISPATCH_TABLE(LatinPrefix)[chosenIndex()](cps, n);
}

void fillFromCodepoints(uint64_t *cells, const uint32_t *cps, size_t n, uint64_t base) {
    HWY_DISPATCH_TABLE(FillFromCodepoints)[chosenIndex()](cells, cps, n, base);
}

void fillFromBytes(uint64_t *cells, const uint8_t *bytes, size_t n, uint64_t base) {
    HWY_DISPATCH_TABLE(FillFromBytes)[chosenIndex()](cells, bytes, n, base);
}

const char *targetName() {
    const int64_t targets = rezeded_hwy_detect_targets() & HWY_TARGETS;
    if (targets == 0) return hwy::TargetName(HWY_STATIC_TARGET);
    return hwy::TargetName(targets & -targets);
}

} // namespace terminal::print_scan

#endif // HWY_ONCE
