// Compiled once per vector target through Highway's foreach_target; the
// choice of variant is compiled once.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pty/escape_scan.cpp"
// As in the engine's byte scans: SSSE3, SSE4 and AVX2 only; the wider
// targets bring nothing at chunk sizes of a few KiB.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_AVX3 | HWY_AVX3_DL)
#endif
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#ifndef DORVANE_ESCAPE_SCAN_ONCE
#define DORVANE_ESCAPE_SCAN_ONCE

#include "pty/escape_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace escape_scan::detail {

constexpr uint8_t kEsc = 0x1b;
constexpr size_t kBlock = 64;

// Positions of the lowest and the highest set bit of a non-zero mask.
inline unsigned lowest(uint64_t bits) { return unsigned(__builtin_ctzll(bits)); }
inline unsigned highest(uint64_t bits) { return 63u - unsigned(__builtin_clzll(bits)); }

// What the byte after an ESC other than "[" means to the mode scan: passed
// over (a final byte the tracker keeps nothing of, ESC, CAN, SUB), an
// event (an escape or a string the tracker keeps, or a byte that keeps the
// escape going: C0 controls, bytes from 0x7F up), or an intermediate,
// passed over only when a final byte follows at once (ESC ( B).
enum class AfterEsc : uint8_t { Inert, Event, Intermediate };

constexpr std::array<AfterEsc, 256> kAfterEsc = [] {
    std::array<AfterEsc, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        if (b < 0x20 || b >= 0x7f)
            t[b] = AfterEsc::Event;
        else if (b < 0x30)
            t[b] = AfterEsc::Intermediate;
    }
    t[kEsc] = t[0x18] = t[0x1a] = AfterEsc::Inert;
    for (const unsigned char c : {'=', '>', 'c', ']', 'P', 'X', '^', '_'})
        t[c] = AfterEsc::Event;
    return t;
}();

// A byte that ends an escape sequence's intermediates.
inline bool escape_final(uint8_t b) { return b >= 0x30 && b <= 0x7e; }

} // namespace escape_scan::detail

#endif // DORVANE_ESCAPE_SCAN_ONCE

HWY_BEFORE_NAMESPACE();
namespace escape_scan {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using detail::kBlock;
using detail::kEsc;

// One bit per lane of a byte mask, lane 0 lowest.
template <class D, class M> HWY_INLINE uint64_t MaskBits(D d, M m) {
    constexpr size_t kBytes = (hn::MaxLanes(D()) + 7) / 8;
    uint8_t bytes[kBytes];
    hn::StoreMaskBits(d, m, bytes);
    uint64_t bits = 0;
    std::memcpy(&bits, bytes, kBytes);
    return bits;
}

// What the mode tracker needs to know of 64 bytes, bit i for byte i.
struct ModeMasks {
    uint64_t esc = 0;    // ESC
    uint64_t open = 0;   // "[": after ESC, opens a control sequence
    // Ending a control sequence, one the tracker acts on ("h", "l", "u",
    // "p"), or one it follows itself: DEL, or a byte from 0x80 up (C1 bytes
    // end it, restart it or open a string).
    uint64_t acting = 0;
    uint64_t below = 0; // below 0x40: continues a control sequence, but ESC
};

// What the byte after an ESC other than "[" says, bit i for byte i.
struct IntroMasks {
    uint64_t event = 0;        // the mode scan stops at the ESC (`kAfterEsc`)
    uint64_t intermediate = 0; // 0x20 to 0x2F
    uint64_t final = 0;        // 0x30 to 0x7E: ends an escape sequence
};

#if HWY_TARGET == HWY_SCALAR

struct ModeClassifier {
    HWY_INLINE ModeClassifier() {}

    HWY_INLINE uint64_t Escapes(const uint8_t *p) const {
        uint64_t bits = 0;
        for (size_t i = 0; i < kBlock; ++i)
            if (p[i] == kEsc) bits |= uint64_t(1) << i;
        return bits;
    }

    HWY_INLINE ModeMasks Classify(const uint8_t *p) const {
        ModeMasks m;
        for (size_t i = 0; i < kBlock; ++i) {
            const uint8_t b = p[i];
            const uint64_t bit = uint64_t(1) << i;
            if (b == kEsc) m.esc |= bit;
            if (b == '[') m.open |= bit;
            if (b == 'h' || b == 'l' || b == 'u' || b == 'p' || b >= 0x7f) m.acting |= bit;
            if (b < 0x40) m.below |= bit;
        }
        return m;
    }

    HWY_INLINE IntroMasks Intro(const uint8_t *p) const {
        IntroMasks m;
        for (size_t i = 0; i < kBlock; ++i) {
            const uint64_t bit = uint64_t(1) << i;
            const detail::AfterEsc after = detail::kAfterEsc[p[i]];
            if (after == detail::AfterEsc::Event) m.event |= bit;
            if (after == detail::AfterEsc::Intermediate) m.intermediate |= bit;
            if (detail::escape_final(p[i])) m.final |= bit;
        }
        return m;
    }
};

struct ReportClassifier {
    HWY_INLINE ReportClassifier() {}

    HWY_INLINE void Classify(const uint8_t *p, uint64_t &esc, uint64_t &intro) const {
        esc = intro = 0;
        for (size_t i = 0; i < kBlock; ++i) {
            if (p[i] == kEsc) esc |= uint64_t(1) << i;
            if (p[i] == 'c' || p[i] == ']') intro |= uint64_t(1) << i;
        }
    }
};

#else

using D8 = hn::ScalableTag<uint8_t>;
using V8 = hn::Vec<D8>;
constexpr size_t kLanes = hn::MaxLanes(D8());

// The bytes that end a control sequence the tracker must look at, by their
// two nibbles: a byte is one when the entries of its low and its high
// nibble share a bit. Bit 0: "h" and "l"; bit 1: "p", "u" and DEL; bit 2:
// every byte from 0x80 up.
alignas(16) constexpr uint8_t kActingLow[16] = {6, 4, 4, 4, 4, 6, 4, 4, 5, 4, 4, 4, 5, 4, 4, 6};
alignas(16) constexpr uint8_t kActingHigh[16] = {0, 0, 0, 0, 0, 0, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4};
// `kAfterEsc` the same way. Bits 0 to 5 are events, each for its own high
// nibbles: 0 for C0 controls from 0x00 and every byte from 0x80, 1 for the
// C0 controls from 0x10 but ESC, CAN and SUB, 2 for "=" and ">", 3 for "P",
// "X", "]", "^" and "_", 4 for "c", 5 for DEL. Bit 6: intermediates.
alignas(16) constexpr uint8_t kIntroLow[16] = {75, 67, 67, 83, 67, 67, 67, 67,
                                               73, 67, 65, 65, 67, 79, 79, 107};
alignas(16) constexpr uint8_t kIntroHigh[16] = {1, 2, 64, 4, 0, 8, 16, 32, 1, 1, 1, 1, 1, 1, 1, 1};

// The constants live in the classifier; its constructor is written out so
// that it is compiled for the target like every other function here.
struct ModeClassifier {
    HWY_INLINE ModeClassifier() {}

    D8 d;
    V8 esc = hn::Set(d, kEsc), open = hn::Set(d, '['), nibble = hn::Set(d, 0x0f),
       below40 = hn::Set(d, 0x3f), zero = hn::Zero(d), acting_low = hn::LoadDup128(d, kActingLow),
       acting_high = hn::LoadDup128(d, kActingHigh);

    // The ESC bits alone: most blocks of text hold none.
    HWY_INLINE uint64_t Escapes(const uint8_t *p) const {
        uint64_t bits = 0;
        for (size_t i = 0; i < kBlock; i += kLanes)
            bits |= MaskBits(d, hn::Eq(hn::LoadU(d, p + i), esc)) << i;
        return bits;
    }

    HWY_INLINE ModeMasks Classify(const uint8_t *p) const {
        ModeMasks m;
        uint64_t not_acting = 0;
        for (size_t i = 0; i < kBlock; i += kLanes) {
            const V8 v = hn::LoadU(d, p + i);
            m.esc |= MaskBits(d, hn::Eq(v, esc)) << i;
            m.open |= MaskBits(d, hn::Eq(v, open)) << i;
            const V8 classes = hn::And(hn::TableLookupBytes(acting_low, hn::And(v, nibble)),
                                       hn::TableLookupBytes(acting_high, hn::ShiftRight<4>(v)));
            not_acting |= MaskBits(d, hn::Eq(classes, zero)) << i;
            m.below |= MaskBits(d, hn::Eq(hn::Min(v, below40), v)) << i;
        }
        m.acting = ~not_acting;
        return m;
    }

    // Asked only of blocks with an ESC not followed by "[", or an
    // intermediate carried in.
    HWY_INLINE IntroMasks Intro(const uint8_t *p) const {
        const V8 intro_low = hn::LoadDup128(d, kIntroLow),
                 intro_high = hn::LoadDup128(d, kIntroHigh);
        const V8 events = hn::Set(d, 0x3f), intermediates = hn::Set(d, 0x40),
                 from30 = hn::Set(d, 0x30), finals = hn::Set(d, 0x4e);
        IntroMasks m;
        uint64_t no_event = 0, no_intermediate = 0;
        for (size_t i = 0; i < kBlock; i += kLanes) {
            const V8 v = hn::LoadU(d, p + i);
            const V8 classes = hn::And(hn::TableLookupBytes(intro_low, hn::And(v, nibble)),
                                       hn::TableLookupBytes(intro_high, hn::ShiftRight<4>(v)));
            no_event |= MaskBits(d, hn::Eq(hn::And(classes, events), zero)) << i;
            no_intermediate |= MaskBits(d, hn::Eq(hn::And(classes, intermediates), zero)) << i;
            const V8 moved = hn::Sub(v, from30);
            m.final |= MaskBits(d, hn::Eq(hn::Min(moved, finals), moved)) << i;
        }
        m.event = ~no_event;
        m.intermediate = ~no_intermediate;
        return m;
    }
};

struct ReportClassifier {
    HWY_INLINE ReportClassifier() {}

    D8 d;
    V8 esc = hn::Set(d, kEsc), reset = hn::Set(d, 'c'), osc = hn::Set(d, ']');

    HWY_INLINE void Classify(const uint8_t *p, uint64_t &esc_bits, uint64_t &intro) const {
        esc_bits = intro = 0;
        for (size_t i = 0; i < kBlock; i += kLanes) {
            const V8 v = hn::LoadU(d, p + i);
            esc_bits |= MaskBits(d, hn::Eq(v, esc)) << i;
            intro |= MaskBits(d, hn::Or(hn::Eq(v, reset), hn::Eq(v, osc))) << i;
        }
    }
};

#endif

// Feeds every 64-byte block of [p, p + n) to `scan.Block(block, base)`, the
// last one padded with zeros (a zero byte is no ESC and starts or ends
// nothing; inside a control sequence it continues it, and after an ESC or
// an intermediate it makes the mode scan report that ESC, which is then the
// last one or next to last, and is the answer anyway). Stops when a block
// returns true; returns whether one did.
template <class Scan> HWY_INLINE bool EachBlock(const uint8_t *p, size_t n, Scan &scan) {
    size_t base = 0;
    for (; n - base >= kBlock; base += kBlock)
        if (scan.Block(p + base, base)) return true;
    if (base == n) return false;
    alignas(64) uint8_t tail[kBlock] = {};
    std::memcpy(tail, p + base, n - base);
    return scan.Block(tail, base);
}

struct ModeScan {
    HWY_INLINE explicit ModeScan(size_t n) : last_esc(n), event(n) {}

    const ModeClassifier classifier;
    // Carried from one block to the next: an ESC in the last byte, a "["
    // opening a control sequence in the last byte, the carry of the
    // addition that runs through parameter bytes, and an intermediate after
    // ESC in the last byte (its final byte is the next block's first).
    uint64_t esc_in = 0, start_in = 0, run_in = 0, intermediate_in = 0;
    size_t last_esc; // offset of the last ESC seen
    size_t event;    // offset of the ESC found, once found

    HWY_INLINE bool Block(const uint8_t *block, size_t base) {
        // A block without ESC, entered with nothing carried in, opens
        // nothing, ends nothing and carries nothing out: only the ESC
        // compare is paid for it.
        if ((esc_in | start_in | run_in | intermediate_in) == 0 && classifier.Escapes(block) == 0)
            return false;
        const ModeMasks m = classifier.Classify(block);
        const uint64_t after_esc = (m.esc << 1) | esc_in;
        const uint64_t opened = after_esc & m.open;
        // Every other ESC either starts something the tracker keeps or is
        // passed over; the first is rare, so only then is it looked at. ESC,
        // an intermediate and a final byte (a character set chosen) is
        // passed over whole; an intermediate followed by anything else keeps
        // the escape going.
        const uint64_t other = after_esc & ~m.open;
        uint64_t intro = 0, intermediate_out = 0;
        bool late_intermediate = false;
        if ((other | intermediate_in) != 0) {
            const IntroMasks im = classifier.Intro(block);
            const uint64_t intermediates = other & im.intermediate;
            const uint64_t finished = (im.final >> 1) | (uint64_t(1) << 63);
            intro = (other & im.event) | (intermediates & ~finished);
            late_intermediate = intermediate_in != 0 && (im.final & 1) == 0;
            intermediate_out = intermediates >> 63;
        }
        // The first byte of each control sequence's parameters; adding it
        // to the run of continuing bytes starting there carries to the
        // first byte after the run: the final byte, an ESC that abandons
        // the sequence, or DEL or a byte from 0x80 up, which the tracker
        // follows itself. A byte continuing nothing stays unchanged by the
        // addition and is masked away.
        const uint64_t start = (opened << 1) | start_in;
        const uint64_t cont = m.below & ~m.esc;
        uint64_t sum = 0;
        const bool c1 = __builtin_add_overflow(start, cont, &sum);
        const bool c2 = __builtin_add_overflow(sum, run_in, &sum);
        const uint64_t finals = sum & ~cont;
        const uint64_t acting = finals & m.acting;

        if ((intro | acting) != 0 || late_intermediate) [[unlikely]] {
            // The ESC before an intermediate in the last block's last byte
            // comes first.
            size_t first = late_intermediate ? base - 2 : SIZE_MAX;
            if (intro != 0 && !late_intermediate) first = base + detail::lowest(intro) - 1;
            if (acting != 0) {
                // No ESC lies inside a control sequence, so its own ESC is
                // the last one before the byte that ends it.
                const unsigned f = detail::lowest(acting);
                const uint64_t before = m.esc & ((uint64_t(1) << f) - 1);
                const size_t esc = before != 0 ? base + detail::highest(before) : last_esc;
                if (esc < first) first = esc;
            }
            event = first;
            return true;
        }
        esc_in = m.esc >> 63;
        start_in = opened >> 63;
        run_in = uint64_t(c1 || c2);
        intermediate_in = intermediate_out;
        if (m.esc != 0) last_esc = base + detail::highest(m.esc);
        return false;
    }
};

size_t ModeEvent(const char *text, size_t n) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    ModeScan scan(n);
    if (EachBlock(p, n, scan)) return scan.event;
    // Ground at the end unless the last byte is an ESC, a control sequence
    // is still open (its run reaches the padding or the last block's end),
    // or the last byte is an intermediate after ESC; each begins at the
    // last ESC. (A last block with padding ends any of these inside it.)
    if (n > 0 && p[n - 1] == kEsc) return n - 1;
    if (scan.start_in != 0 || scan.run_in != 0 || scan.intermediate_in != 0) return scan.last_esc;
    return n;
}

struct ReportScan {
    HWY_INLINE explicit ReportScan(size_t n) : event(n) {}

    const ReportClassifier classifier;
    uint64_t esc_in = 0; // an ESC in the last byte of the block before
    size_t event;

    HWY_INLINE bool Block(const uint8_t *block, size_t base) {
        uint64_t esc = 0, intro = 0;
        classifier.Classify(block, esc, intro);
        const uint64_t hit = ((esc << 1) | esc_in) & intro;
        if (hit != 0) [[unlikely]] {
            event = base + detail::lowest(hit) - 1;
            return true;
        }
        esc_in = esc >> 63;
        return false;
    }
};

size_t ReportEvent(const char *text, size_t n) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    ReportScan scan(n);
    if (EachBlock(p, n, scan)) return scan.event;
    if (n > 0 && p[n - 1] == kEsc) return n - 1;
    return n;
}

size_t FindAny(const char *text, size_t n, uint32_t set) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    const uint8_t a = uint8_t(set), b = uint8_t(set >> 8), c = uint8_t(set >> 16),
                  e = uint8_t(set >> 24);
    size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint8_t> d;
    constexpr size_t L = hn::MaxLanes(decltype(d)());
    const auto va = hn::Set(d, a), vb = hn::Set(d, b), vc = hn::Set(d, c), ve = hn::Set(d, e);
    for (; n - i >= L; i += L) {
        const auto v = hn::LoadU(d, p + i);
        const auto hit =
            hn::Or(hn::Or(hn::Eq(v, va), hn::Eq(v, vb)), hn::Or(hn::Eq(v, vc), hn::Eq(v, ve)));
        const intptr_t first = hn::FindFirstTrue(d, hit);
        if (first >= 0) return i + size_t(first);
    }
#endif
    for (; i < n; ++i)
        if (p[i] == a || p[i] == b || p[i] == c || p[i] == e) return i;
    return n;
}

size_t ApcStop(const char *text, size_t n) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint8_t> d;
    constexpr size_t L = hn::MaxLanes(decltype(d)());
    const auto esc = hn::Set(d, kEsc), no_bit1 = hn::Set(d, 0xfd), can = hn::Set(d, 0x18),
               c1_base = hn::Set(d, 0x80), c1_last = hn::Set(d, 0x1f);
    for (; n - i >= L; i += L) {
        const auto v = hn::LoadU(d, p + i);
        // CAN (0x18) and SUB (0x1A) are 0x18 without bit 1; C1 bytes are
        // 0x80 to 0x9F, moved down to 0x00 to 0x1F.
        const auto from80 = hn::Sub(v, c1_base);
        const auto hit = hn::Or(hn::Or(hn::Eq(v, esc), hn::Eq(hn::And(v, no_bit1), can)),
                                hn::Eq(hn::Min(from80, c1_last), from80));
        const intptr_t first = hn::FindFirstTrue(d, hit);
        if (first >= 0) return i + size_t(first);
    }
#endif
    for (; i < n; ++i)
        if (p[i] == kEsc || p[i] == 0x18 || p[i] == 0x1a || (p[i] >= 0x80 && p[i] <= 0x9f))
            return i;
    return n;
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace escape_scan
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include "stream/utf8_simd.h"

#include <atomic>

namespace escape_scan {

HWY_EXPORT(ModeEvent);
HWY_EXPORT(ReportEvent);
HWY_EXPORT(FindAny);
HWY_EXPORT(ApcStop);

namespace {

size_t index_for(int64_t targets) {
    hwy::ChosenTarget chosen;
    chosen.Update(targets);
    return chosen.GetIndex();
}

} // namespace

Variant variant_for(int64_t targets) {
    const size_t index = index_for(targets);
    return Variant{HWY_DISPATCH_TABLE(ModeEvent)[index], HWY_DISPATCH_TABLE(ReportEvent)[index],
                   HWY_DISPATCH_TABLE(FindAny)[index], HWY_DISPATCH_TABLE(ApcStop)[index]};
}

const Variant &chosen() {
    // A function-local static: initialised once, thread-safe, and read
    // without a lock afterwards.
    static const Variant variant = variant_for(rezeded_hwy_detect_targets());
    return variant;
}

int64_t compiled_targets() { return HWY_TARGETS; }

const char *target_name(int64_t targets) {
    targets &= HWY_TARGETS;
    if (targets == 0) return hwy::TargetName(HWY_STATIC_TARGET);
    return hwy::TargetName(targets & -targets);
}

} // namespace escape_scan

#endif // HWY_ONCE
