// Compiled once per vector target through Highway's foreach_target; the
// portable part (maximal subparts, the probe, the dispatch) is compiled once.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "stream/utf8_simd.cpp"
// Only SSSE3, SSE4 and AVX2 get a variant; the wider targets bring nothing
// to byte scanning at 4 KiB chunks and would only grow the binary.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_AVX3 | HWY_AVX3_DL)
#endif
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#ifndef REZEDED_STREAM_UTF8_SIMD_ONCE
#define REZEDED_STREAM_UTF8_SIMD_ONCE

#include "stream/utf8_simd.h"

#include <cstring>

namespace rezeded::utf8 {

size_t maximalSubpart(const uint8_t *s, size_t n) {
    if (n == 0) return 0;
    uint8_t lead = s[0];
    if (lead < 0xC2 || lead > 0xF4) return 1;
    if (n < 2) return 1;
    uint8_t lo = 0x80, hi = 0xBF;
    if (lead == 0xE0)
        lo = 0xA0;
    else if (lead == 0xED)
        hi = 0x9F;
    else if (lead == 0xF0)
        lo = 0x90;
    else if (lead == 0xF4)
        hi = 0x8F;
    if (s[1] < lo || s[1] > hi) return 1;
    if (lead < 0xE0 || n < 3 || (s[2] & 0xC0) != 0x80) return 2;
    if (lead < 0xF0 || n < 4 || (s[3] & 0xC0) != 0x80) return 3;
    return 4;
}

namespace {
inline size_t sequenceLength(uint8_t lead);
} // namespace

bool isValid(const uint8_t *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        size_t need = sequenceLength(s[i]);
        if (need == 0 || maximalSubpart(s + i, n - i) != need) return false;
        i += need;
    }
    return true;
}

namespace {

// Bytes a lead needs, 0 for a byte that cannot start a sequence.
inline size_t sequenceLength(uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF5) return 4;
    return 0;
}

// Bytes at the end of s[start..n) that are a valid but unfinished character,
// left to the caller's scalar decoder.
inline size_t unfinishedTail(const uint8_t *s, size_t start, size_t n) {
    size_t lowest = n - start > 4 ? n - 4 : start;
    size_t i = n;
    while (i > lowest) {
        --i;
        if ((s[i] & 0xC0) != 0x80) {
            size_t have = n - i;
            size_t need = sequenceLength(s[i]);
            if (s[i] >= 0xC2 && s[i] <= 0xF4 && have < need && maximalSubpart(s + i, have) == have)
                return have;
            return 0;
        }
    }
    return 0;
}

// Mixed-length blocks: up to four characters of one to three bytes within
// the first twelve bytes of a 16-byte window, chosen by the positions where
// characters end. For each pattern of lengths, a byte shuffle puts every
// character in its own 32-bit lane as [last, middle, lead, 0] (a 2-byte one
// as [last, lead, 0, 0], ASCII as [byte, 0, 0, 0]), and per-lane masks check
// the lead and continuation bits and the smallest code point allowed.
struct BlockPattern {
    alignas(16) uint8_t shuffle[16];
    alignas(16) uint32_t bit_mask[4];
    alignas(16) uint32_t bit_want[4];
    alignas(16) uint32_t range[4];
    alignas(16) uint32_t ascii[4];
};

struct BlockKey {
    uint8_t pattern; // 0: no usable pattern
    uint8_t consumed;
    uint8_t chars;
};

inline constexpr size_t kBlockPatterns = 1 + 3 + 9 + 27 + 81;

constexpr unsigned patternIndex(const unsigned *lens, unsigned count) {
    // Count-major, then the lengths as base-3 digits.
    unsigned base = 1;
    for (unsigned c = 1; c < count; ++c) {
        unsigned p = 1;
        for (unsigned k = 0; k < c; ++k)
            p *= 3;
        base += p;
    }
    unsigned digits = 0;
    for (unsigned k = 0; k < count; ++k)
        digits = digits * 3 + (lens[k] - 1);
    return base + digits;
}

struct BlockTables {
    BlockPattern patterns[kBlockPatterns];
    BlockKey keys[4096];
};

constexpr BlockTables buildBlockTables() {
    BlockTables t{};
    for (unsigned count = 1; count <= 4; ++count) {
        unsigned total = 1;
        for (unsigned k = 0; k < count; ++k)
            total *= 3;
        for (unsigned code = 0; code < total; ++code) {
            unsigned lens[4] = {0, 0, 0, 0};
            unsigned c = code;
            for (unsigned k = count; k-- > 0;) {
                lens[k] = c % 3 + 1;
                c /= 3;
            }
            BlockPattern &p = t.patterns[patternIndex(lens, count)];
            for (unsigned b = 0; b < 16; ++b)
                p.shuffle[b] = 0x80;
            unsigned at = 0;
            for (unsigned k = 0; k < 4; ++k) {
                if (k >= count) {
                    p.bit_mask[k] = p.bit_want[k] = p.range[k] = p.ascii[k] = 0;
                    continue;
                }
                unsigned len = lens[k];
                if (len == 1) {
                    p.shuffle[4 * k] = uint8_t(at);
                    p.bit_mask[k] = 0xFFFFFF80u;
                    p.bit_want[k] = 0;
                    p.range[k] = 0;
                    p.ascii[k] = 0x40;
                } else if (len == 2) {
                    p.shuffle[4 * k] = uint8_t(at + 1);
                    p.shuffle[4 * k + 1] = uint8_t(at);
                    p.bit_mask[k] = 0xFFFFE0C0u;
                    p.bit_want[k] = 0x0000C080u;
                    p.range[k] = ~0x7Fu;
                    p.ascii[k] = 0;
                } else {
                    p.shuffle[4 * k] = uint8_t(at + 2);
                    p.shuffle[4 * k + 1] = uint8_t(at + 1);
                    p.shuffle[4 * k + 2] = uint8_t(at);
                    p.bit_mask[k] = 0xFFF0C0C0u;
                    p.bit_want[k] = 0x00E08080u;
                    p.range[k] = ~0x7FFu;
                    p.ascii[k] = 0;
                }
                at += len;
            }
        }
    }
    // Key bit k: a character ends at byte k (byte k + 1 starts one).
    for (unsigned key = 0; key < 4096; ++key) {
        unsigned lens[4] = {0, 0, 0, 0};
        unsigned count = 0;
        unsigned prev_end = 0; // one past the previous end
        bool ok = true;
        for (unsigned b = 0; b < 12 && count < 4; ++b) {
            if (!((key >> b) & 1u)) continue;
            unsigned len = b + 1 - prev_end;
            if (len > 3) {
                ok = false;
                break;
            }
            lens[count++] = len;
            prev_end = b + 1;
        }
        if (!ok || count == 0) {
            t.keys[key] = {0, 0, 0};
            continue;
        }
        t.keys[key] = {uint8_t(patternIndex(lens, count)), uint8_t(prev_end), uint8_t(count)};
    }
    return t;
}

inline constexpr BlockTables kBlockTables = buildBlockTables();

// Blocks of 3-byte characters: two 12-byte groups of four, one per 16-byte
// half (the 128-bit paths use the first). Per byte, the bits that make a
// lead (1110) or a continuation (10) and what they must be; and the shuffle
// that puts each character in its own 32-bit lane as [last, middle, lead,
// 0].
struct alignas(32) ThreeByteTables {
    uint8_t mask[32];
    uint8_t want[32];
    uint8_t shuffle[32];
};

inline constexpr ThreeByteTables kThreeByte = {
    {0xF0, 0xC0, 0xC0, 0xF0, 0xC0, 0xC0, 0xF0, 0xC0, 0xC0, 0xF0, 0xC0, 0xC0, 0, 0, 0, 0,
     0xF0, 0xC0, 0xC0, 0xF0, 0xC0, 0xC0, 0xF0, 0xC0, 0xC0, 0xF0, 0xC0, 0xC0, 0, 0, 0, 0},
    {0xE0, 0x80, 0x80, 0xE0, 0x80, 0x80, 0xE0, 0x80, 0x80, 0xE0, 0x80, 0x80, 0, 0, 0, 0,
     0xE0, 0x80, 0x80, 0xE0, 0x80, 0x80, 0xE0, 0x80, 0x80, 0xE0, 0x80, 0x80, 0, 0, 0, 0},
    {2, 1, 0, 0x80, 5, 4, 3, 0x80, 8, 7, 6, 0x80, 11, 10, 9, 0x80,
     2, 1, 0, 0x80, 5, 4, 3, 0x80, 8, 7, 6, 0x80, 11, 10, 9, 0x80}};

} // namespace
} // namespace rezeded::utf8

#endif // REZEDED_STREAM_UTF8_SIMD_ONCE

HWY_BEFORE_NAMESPACE();
namespace rezeded {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Widens one whole byte vector of ASCII into code points.
HWY_INLINE void WidenVector(const uint8_t *s, uint32_t *out) {
    const hn::ScalableTag<uint32_t> d32;
    const hn::Rebind<uint8_t, decltype(d32)> d8q;
    const size_t L = hn::Lanes(d32);
    const size_t N = hn::Lanes(hn::ScalableTag<uint8_t>());
    for (size_t i = 0; i < N; i += L)
        hn::StoreU(hn::PromoteTo(d32, hn::LoadU(d8q, s + i)), d32, out + i);
}

// Widens n ASCII bytes into code points.
HWY_INLINE void WidenAscii(const uint8_t *s, size_t n, uint32_t *out) {
    const hn::ScalableTag<uint32_t> d32;
    const hn::Rebind<uint8_t, decltype(d32)> d8q;
    const size_t L = hn::Lanes(d32);
    size_t i = 0;
    for (; n - i >= L; i += L)
        hn::StoreU(hn::PromoteTo(d32, hn::LoadU(d8q, s + i)), d32, out + i);
    for (size_t j = i; j < n; ++j)
        out[j] = s[j];
}

// The block paths need 128-bit byte shuffles; the one-lane portable fallback
// (chosen by some compilers) decodes character by character instead.
#if HWY_TARGET != HWY_SCALAR
#define REZEDED_UTF8_BLOCKS 1
// Blocks of 3-byte characters laid out as in kThreeByte, in vectors of one
// or two 16-byte halves: which bytes have the lead/continuation shape, the
// code points (whatever the shape), and which of those are overlong (below
// U+0800) or surrogates (D800-DFFF).
template <class D8, class V> HWY_INLINE auto ThreeByteShape(D8 d8, V v) {
    return hn::Eq(hn::And(v, hn::Load(d8, utf8::kThreeByte.mask)),
                  hn::Load(d8, utf8::kThreeByte.want));
}

template <class D8, class D32, class V> HWY_INLINE auto ThreeByteCodePoints(D8 d8, D32 d32, V v) {
    const auto x =
        hn::BitCast(d32, hn::TableLookupBytesOr0(v, hn::Load(d8, utf8::kThreeByte.shuffle)));
    return hn::Or(hn::Or(hn::And(hn::ShiftRight<4>(x), hn::Set(d32, 0xF000)),
                         hn::And(hn::ShiftRight<2>(x), hn::Set(d32, 0x0FC0))),
                  hn::And(x, hn::Set(d32, 0x3F)));
}

template <class D32, class V32> HWY_INLINE auto OverlongOrSurrogate(D32 d32, V32 cp) {
    return hn::Or(hn::Eq(hn::ShiftRight<11>(cp), hn::Zero(d32)),
                  hn::Eq(hn::And(cp, hn::Set(d32, 0xF800)), hn::Set(d32, 0xD800)));
}

// A whole block of 3-byte characters, all or nothing: false (nothing
// written) unless every character is well-formed.
template <class D8, class D32, class V>
HWY_INLINE bool WholeThreeByteBlock(D8 d8, D32 d32, V v, uint32_t *out) {
    if (!hn::AllTrue(d8, ThreeByteShape(d8, v))) return false;
    const auto cp = ThreeByteCodePoints(d8, d32, v);
    if (!hn::AllFalse(d32, OverlongOrSurrogate(d32, cp))) return false;
    hn::StoreU(cp, d32, out);
    return true;
}

// Four 3-byte characters from 16 readable bytes; false (nothing written)
// unless s[0..12) holds exactly four well-formed 3-byte sequences.
HWY_INLINE bool ThreeByteBlock(const uint8_t *s, uint32_t *out) {
    const hn::Full128<uint8_t> d8;
    return WholeThreeByteBlock(d8, hn::Full128<uint32_t>(), hn::LoadU(d8, s), out);
}

#if HWY_TARGET == HWY_AVX2
// Eight 3-byte characters from 28 readable bytes (two 12-byte groups, one
// per 128-bit half), all or nothing.
HWY_INLINE bool ThreeByteBlock8(const uint8_t *s, uint32_t *out) {
    const hn::Full256<uint8_t> d8;
    const hn::Full128<uint8_t> h8;
    return WholeThreeByteBlock(d8, hn::Full256<uint32_t>(),
                               hn::Combine(d8, hn::LoadU(h8, s + 12), hn::LoadU(h8, s)), out);
}
#endif

// Eight 2-byte characters from 16 bytes, all or nothing.
HWY_INLINE bool TwoByteBlock(const uint8_t *s, uint32_t *out) {
    const hn::Full128<uint8_t> d8;
    const hn::Full128<uint32_t> d32;
    alignas(16) static constexpr uint8_t kMask[16] = {0xE0, 0xC0, 0xE0, 0xC0, 0xE0, 0xC0,
                                                      0xE0, 0xC0, 0xE0, 0xC0, 0xE0, 0xC0,
                                                      0xE0, 0xC0, 0xE0, 0xC0};
    alignas(16) static constexpr uint8_t kWant[16] = {0xC0, 0x80, 0xC0, 0x80, 0xC0, 0x80,
                                                      0xC0, 0x80, 0xC0, 0x80, 0xC0, 0x80,
                                                      0xC0, 0x80, 0xC0, 0x80};
    alignas(16) static constexpr uint8_t kLo[16] = {1, 0, 0x80, 0x80, 3, 2, 0x80, 0x80,
                                                    5, 4, 0x80, 0x80, 7, 6, 0x80, 0x80};
    alignas(16) static constexpr uint8_t kHi[16] = {9,  8,  0x80, 0x80, 11, 10, 0x80, 0x80,
                                                    13, 12, 0x80, 0x80, 15, 14, 0x80, 0x80};
    const auto v = hn::LoadU(d8, s);
    if (!hn::AllTrue(d8, hn::Eq(hn::And(v, hn::Load(d8, kMask)), hn::Load(d8, kWant))))
        return false;
    const auto lo = hn::BitCast(d32, hn::TableLookupBytesOr0(v, hn::Load(d8, kLo)));
    const auto hi = hn::BitCast(d32, hn::TableLookupBytesOr0(v, hn::Load(d8, kHi)));
    const auto cplo = hn::Or(hn::ShiftRight<2>(hn::And(lo, hn::Set(d32, 0x1F00))),
                             hn::And(lo, hn::Set(d32, 0x3F)));
    const auto cphi = hn::Or(hn::ShiftRight<2>(hn::And(hi, hn::Set(d32, 0x1F00))),
                             hn::And(hi, hn::Set(d32, 0x3F)));
    // C0 and C1 leads are overlong.
    const auto bad = hn::Or(hn::Eq(hn::ShiftRight<7>(cplo), hn::Zero(d32)),
                            hn::Eq(hn::ShiftRight<7>(cphi), hn::Zero(d32)));
    if (!hn::AllFalse(d32, bad)) return false;
    hn::StoreU(cplo, d32, out);
    hn::StoreU(cphi, d32, out + 4);
    return true;
}

// Up to four characters of one to three bytes from 16 readable bytes; false
// (nothing written) unless they are well-formed. Sets the bytes and code
// points taken.
HWY_INLINE bool MixedBlock(const uint8_t *s, uint32_t *out, size_t *used, size_t *chars) {
    const hn::Full128<uint8_t> d8;
    const hn::Full128<uint32_t> d32;
    const auto v = hn::LoadU(d8, s);
    // Starts are the bytes that are not 10xxxxxx.
    const auto cont = hn::Eq(hn::And(v, hn::Set(d8, 0xC0)), hn::Set(d8, 0x80));
    uint8_t cont_bits[8] = {};
    hn::StoreMaskBits(d8, cont, cont_bits);
    const unsigned starts = ~(unsigned(cont_bits[0]) | (unsigned(cont_bits[1]) << 8)) & 0xFFFFu;
    if (!(starts & 1u)) return false;
    const utf8::BlockKey key = utf8::kBlockTables.keys[(starts >> 1) & 0xFFFu];
    if (key.pattern == 0) return false;
    const utf8::BlockPattern &p = utf8::kBlockTables.patterns[key.pattern];
    const auto x = hn::BitCast(d32, hn::TableLookupBytesOr0(v, hn::Load(d8, p.shuffle)));
    const auto bits_ok = hn::Eq(hn::And(x, hn::Load(d32, p.bit_mask)), hn::Load(d32, p.bit_want));
    const auto cp =
        hn::Or(hn::Or(hn::And(hn::ShiftRight<4>(x), hn::Set(d32, 0xF000)),
                      hn::And(hn::ShiftRight<2>(x), hn::Set(d32, 0x0FC0))),
               hn::Or(hn::And(x, hn::Set(d32, 0x3F)), hn::And(x, hn::Load(d32, p.ascii))));
    const auto range = hn::Load(d32, p.range);
    const auto too_small =
        hn::AndNot(hn::Eq(range, hn::Zero(d32)), hn::Eq(hn::And(cp, range), hn::Zero(d32)));
    const auto surrogate = hn::Eq(hn::And(cp, hn::Set(d32, 0xF800)), hn::Set(d32, 0xD800));
    if (!hn::AllTrue(d32, bits_ok) || !hn::AllFalse(d32, hn::Or(too_small, surrogate)))
        return false;
    hn::StoreU(cp, d32, out);
    *used = key.consumed;
    *chars = key.chars;
    return true;
}

// Leading well-formed 3-byte characters in a block, as a count: block()
// decodes the characters of one 12-byte group per 128-bit half and reports
// which bytes have the lead/continuation shape and which code points are
// overlong or surrogates; the count stops at the first failure of either.
// All lanes are stored, so the caller needs room for the whole block.
#if HWY_TARGET == HWY_AVX2
inline constexpr size_t kThreeRunChars = 8;
#else
inline constexpr size_t kThreeRunChars = 4;
#endif

HWY_INLINE size_t ThreeByteRun(const uint8_t *s, uint32_t *out) {
#if HWY_TARGET == HWY_AVX2
    const hn::Full256<uint8_t> d8;
    const hn::Full128<uint8_t> h8;
    const hn::Full256<uint32_t> d32;
    const auto v = hn::Combine(d8, hn::LoadU(h8, s + 12), hn::LoadU(h8, s));
#else
    const hn::Full128<uint8_t> d8;
    const hn::Full128<uint32_t> d32;
    const auto v = hn::LoadU(d8, s);
#endif
    const auto shape = ThreeByteShape(d8, v);
    const auto cp = ThreeByteCodePoints(d8, d32, v);
    const auto bad = OverlongOrSurrogate(d32, cp);
    hn::StoreU(cp, d32, out);
    // A whole block is decided from the two vector tests alone: the byte
    // shape resolves a few cycles after the load, so a run's end is
    // mispredicted early; the counts below are only for that last block.
    if (hn::AllTrue(d8, shape) && hn::AllFalse(d32, bad)) return kThreeRunChars;
    uint8_t shape_bits[8] = {};
    uint8_t bad_bits[8] = {};
    hn::StoreMaskBits(d8, shape, shape_bits);
    hn::StoreMaskBits(d32, bad, bad_bits);
    uint32_t shaped;
    std::memcpy(&shaped, shape_bits, 4);
    // The byte bits of the one or two 12-byte groups, side by side.
    shaped = (shaped & 0xFFFu) | ((shaped >> 4) & 0xFFF000u);
    const unsigned first_bad_byte = unsigned(__builtin_ctz(~shaped | (1u << (3 * kThreeRunChars))));
    // floor(b / 3) for b <= 24.
    const size_t shaped_chars = size_t((first_bad_byte * 11) >> 5);
    const size_t good_chars = size_t(__builtin_ctz(unsigned(bad_bits[0]) | (1u << kThreeRunChars)));
    return shaped_chars < good_chars ? shaped_chars : good_chars;
}

// Leading ASCII bytes of 16 readable ones, as a count; all 16 are widened,
// so the caller needs room for 16 code points.
// With kMark, the positions of C0 controls among them are noted in
// *controls (bit k for byte k).
template <bool kMark>
HWY_INLINE size_t AsciiRun16(const uint8_t *s, uint32_t *out, unsigned *controls) {
    const hn::Full128<uint8_t> d8;
    const hn::Full128<int8_t> di8;
    const auto v = hn::LoadU(d8, s);
    uint8_t high_bits[8] = {};
    hn::StoreMaskBits(di8, hn::Lt(hn::BitCast(di8, v), hn::Zero(di8)), high_bits);
    const unsigned high = unsigned(high_bits[0]) | (unsigned(high_bits[1]) << 8);
    const size_t a = size_t(__builtin_ctz(high | 0x10000u));
    if constexpr (kMark) {
        // Signed: bytes 0x80 and above test below 0x20 too, but none lies
        // before `a`.
        uint8_t low_bits[8] = {};
        hn::StoreMaskBits(di8, hn::Lt(hn::BitCast(di8, v), hn::Set(di8, 0x20)), low_bits);
        const unsigned low = unsigned(low_bits[0]) | (unsigned(low_bits[1]) << 8);
        *controls = low & ((1u << a) - 1u);
    }
    if (a != 0) {
#if HWY_TARGET == HWY_AVX2
        const hn::Full256<uint32_t> d32;
        const hn::Full64<uint8_t> q8;
        hn::StoreU(hn::PromoteTo(d32, hn::LoadU(q8, s)), d32, out);
        hn::StoreU(hn::PromoteTo(d32, hn::LoadU(q8, s + 8)), d32, out + 8);
#else
        const hn::Full128<uint32_t> d32;
        const hn::Full32<uint8_t> w8;
        for (size_t k = 0; k < 16; k += 4)
            hn::StoreU(hn::PromoteTo(d32, hn::LoadU(w8, s + k)), d32, out + k);
#endif
    }
    return a;
}

#else
#define REZEDED_UTF8_BLOCKS 0
#endif

// Replacement decoding: one U+FFFD per maximal ill-formed subpart, an
// unfinished character at the end included.
struct Cursor {
    const uint8_t *s;
    size_t i, n;
    uint32_t *out;
    size_t o;
};

// Bytes decoded character by character once no vector path applies.
inline constexpr size_t kScalarStretch = 16;

// The characters of the next kScalarStretch bytes (and of a character begun
// there) one at a time. Kept out of line: the step's vector paths, which
// valid text takes, stay as compact as before.
HWY_NOINLINE void Stretch(Cursor &c) {
    const uint8_t *s = c.s;
    const size_t n = c.n;
    size_t i = c.i;
    size_t o = c.o;
    uint32_t *out = c.out;
    const size_t stop = n - i > kScalarStretch ? i + kScalarStretch : n;
    do {
        const uint8_t b = s[i];
        if (b < 0x80) {
            out[o++] = b;
            ++i;
            continue;
        }
        // A byte that starts no sequence is a subpart of its own.
        if (b < 0xC2 || b > 0xF4) {
            out[o++] = 0xFFFD;
            ++i;
            continue;
        }
        // The lead, then each byte that fits, as far as they go: the bytes
        // taken are the maximal subpart when they end short. The second
        // byte's range leaves out overlong forms and surrogates.
        const size_t left = n - i;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F;
        else if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F;
        if (left < 2 || s[i + 1] < lo || s[i + 1] > hi) {
            out[o++] = 0xFFFD;
            ++i;
            continue;
        }
        const uint32_t c1 = s[i + 1] & 0x3Fu;
        if (b < 0xE0) {
            out[o++] = (uint32_t(b & 0x1F) << 6) | c1;
            i += 2;
            continue;
        }
        if (left < 3 || (s[i + 2] & 0xC0) != 0x80) {
            out[o++] = 0xFFFD;
            i += 2;
            continue;
        }
        const uint32_t c2 = s[i + 2] & 0x3Fu;
        if (b < 0xF0) {
            out[o++] = (uint32_t(b & 0x0F) << 12) | (c1 << 6) | c2;
            i += 3;
            continue;
        }
        if (left < 4 || (s[i + 3] & 0xC0) != 0x80) {
            out[o++] = 0xFFFD;
            i += 3;
            continue;
        }
        out[o++] = (uint32_t(b & 0x07) << 18) | (c1 << 12) | (c2 << 6) | (s[i + 3] & 0x3Fu);
        i += 4;
    } while (i < stop);
    c.i = i;
    c.o = o;
}

// One step of replacement decoding: an ASCII run, a block, or the
// characters of a stretch of bytes.
HWY_INLINE void Step(Cursor &c) {
    const hn::ScalableTag<uint8_t> d8;
    const hn::RebindToSigned<decltype(d8)> di8;
    const size_t N = hn::Lanes(d8);
    const uint8_t *s = c.s;
    const size_t n = c.n;
    size_t &i = c.i;
    size_t &o = c.o;
    uint32_t *out = c.out;
    (void)di8;
    (void)N;
    uint8_t b = s[i];
    if (b < 0x80 && (n - i < 2 || s[i + 1] < 0x80 || n - i < 16)) {
        // An ASCII run: whole vectors while they are pure ASCII.
        while (i + N <= n) {
            const auto v = hn::LoadU(d8, s + i);
            const auto high = hn::Lt(hn::BitCast(di8, v), hn::Zero(di8));
            const intptr_t first = hn::FindFirstTrue(di8, high);
            if (first < 0) {
                WidenVector(s + i, out + o);
                i += N;
                o += N;
                continue;
            }
            WidenAscii(s + i, size_t(first), out + o);
            i += size_t(first);
            o += size_t(first);
            break;
        }
        while (i < n && s[i] < 0x80)
            out[o++] = s[i++];
        return;
    }
    if (REZEDED_UTF8_BLOCKS && i + 16 <= n) {
#if REZEDED_UTF8_BLOCKS
        if (b >= 0xE0 && b < 0xF0 && ThreeByteBlock(s + i, out + o)) {
            // A run of 3-byte characters: every step is twelve bytes, so the
            // next one does not wait for this one's result.
            i += 12;
            o += 4;
#if HWY_TARGET == HWY_AVX2
            while (n - i >= 28 && ThreeByteBlock8(s + i, out + o)) {
                i += 24;
                o += 8;
            }
#endif
            while (n - i >= 16 && (s[i] & 0xF0) == 0xE0 && ThreeByteBlock(s + i, out + o)) {
                i += 12;
                o += 4;
            }
            return;
        }
        if (b >= 0xC2 && b < 0xE0 && TwoByteBlock(s + i, out + o)) {
            i += 16;
            o += 8;
            return;
        }
        size_t used, chars;
        if (MixedBlock(s + i, out + o, &used, &chars)) {
            i += used;
            o += chars;
            return;
        }
#endif
    }
    // No vector path takes what is here: ill-formed bytes, or characters
    // mixed in a way no block covers. Where that happens more of it tends to
    // follow (a binary file's bytes: a third of them ill-formed, the rest in
    // short pieces), and trying every vector path again at each character
    // costs many times decoding it, so the next 16 bytes go character by
    // character. A character begun there is finished whatever its length.
    Stretch(c);
}

// Replacement decoding: one U+FFFD per maximal ill-formed subpart, an
// unfinished character at the end included.
// Where the decoded text holds controls, for the stream to split its runs
// there without searching the code points again: indexes into the whole
// output, ascending.
struct Marks {
    uint16_t *at;
    size_t count;
    size_t base; // index of this call's first code point in the output
};

HWY_INLINE void MarkControls(const uint32_t *out, size_t from, size_t to, Marks &m) {
    for (size_t k = from; k < to; ++k)
        if ((out[k] & ~0x80u) < 0x20) m.at[m.count++] = uint16_t(m.base + k);
}

#if REZEDED_UTF8_BLOCKS && HWY_TARGET == HWY_AVX2
// For each 8-bit set of character starts among eight 16-bit lanes, the
// byte shuffle that moves those lanes to the front in order (the rest
// zero).
struct PackTable {
    alignas(16) uint8_t bytes[256][16];
};

constexpr PackTable buildPackTable() {
    PackTable t{};
    for (unsigned bits = 0; bits < 256; ++bits) {
        unsigned k = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if (!((bits >> lane) & 1u)) continue;
            t.bytes[bits][2 * k] = uint8_t(2 * lane);
            t.bytes[bits][2 * k + 1] = uint8_t(2 * lane + 1);
            ++k;
        }
        for (; k < 8; ++k)
            t.bytes[bits][2 * k] = t.bytes[bits][2 * k + 1] = 0x80;
    }
    return t;
}

inline constexpr PackTable kPackTable = buildPackTable();

#endif

#if REZEDED_UTF8_BLOCKS && HWY_TARGET == HWY_AVX2
#define REZEDED_UTF8_BLOCKS_AVX2 1
// Text of ASCII and 3-byte characters (CJK prose, its spaces, words and
// line ends) from s[*pi..n) with all constants held in registers:
// - runs of 3-byte characters go eight at a time under one test;
// - where a run ends in an ASCII piece (a word, a space, a line end), the
//   good characters before it and the piece itself are taken in the same
//   step without a branch per byte: where runs end is random, so that test
//   mispredicts once per piece, and the step does little more;
// - any other mix of the two goes through a 32-byte window that decodes
//   without a branch per character: every byte position gets the code
//   point it would have as a character start, and the starts are packed to
//   the front eight lanes at a time.
// Stops, with *pi and *po at a character boundary, where none applies
// (other widths, ill-formed input) or fewer than 56 bytes remain. Output
// never outruns input (o <= i), so the room of n code points covers the
// whole lanes these store; marks likewise have room for one per byte.
// With kStopAtEsc, an ESC ends the text: *stopped is set with *pi on it.
template <bool kMark, bool kStopAtEsc = false>
HWY_INLINE void AsciiThreeByteText(const uint8_t *s, size_t n, uint32_t *out, Marks *m, size_t *pi,
                                   size_t *po, bool *stopped = nullptr) {
    const __m256i eight_mask =
        _mm256_load_si256(reinterpret_cast<const __m256i *>(utf8::kThreeByte.mask));
    const __m256i eight_want =
        _mm256_load_si256(reinterpret_cast<const __m256i *>(utf8::kThreeByte.want));
    const __m256i eight_shuffle =
        _mm256_load_si256(reinterpret_cast<const __m256i *>(utf8::kThreeByte.shuffle));
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    // last + 64 * middle in the low half of each lane, the lead in the
    // high half; then low + 4096 * high; then the marker bits off.
    const __m256i weigh_bytes = _mm256_set1_epi32(0x00014001);
    const __m256i weigh_halves = _mm256_set1_epi32(0x10000001);
    const __m256i markers32 = _mm256_set1_epi32(0xE2080);
    const __m256i smallest = _mm256_set1_epi32(0x800);
    const __m256i surrogate_mask = _mm256_set1_epi32(0xF800);
    const __m256i surrogate_want = _mm256_set1_epi32(0xD800);
    const __m256i ones = _mm256_set1_epi32(-1);
    const __m256i byte_e0 = _mm256_set1_epi8(char(0xE0));
    const __m256i byte_ed = _mm256_set1_epi8(char(0xED));
    const __m256i byte_space = _mm256_set1_epi8(0x20);
    const __m256i byte_esc = _mm256_set1_epi8(0x1B);
    const __m256i markers16 = _mm256_set1_epi16(0x2080);
    const __m256i ascii_top16 = _mm256_set1_epi16(0x80);
    // Each character's three shape bytes gathered into its lane, with a
    // fourth that always passes (the unchecked bytes 12-15 of each half).
    const __m256i shape_gather =
        _mm256_setr_epi8(2, 1, 0, 12, 5, 4, 3, 12, 8, 7, 6, 12, 11, 10, 9, 12, 2, 1, 0, 12, 5, 4, 3,
                         12, 8, 7, 6, 12, 11, 10, 9, 12);
    size_t i = *pi;
    size_t o = *po;
    // The next 32 bytes, loaded one step ahead on a run: the test at the
    // top of the loop, which mispredicts where a run ends, then resolves as
    // soon as it is reached.
    __m256i raw_ahead = n - i >= 56 ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i))
                                    : _mm256_setzero_si256();
    while (n - i >= 56) {
        {
            // Where the first ASCII byte of the next 32 is (p, 32 for none)
            // and where the first non-ASCII one after it is (q): known early
            // and off the path of the common case, so that the end of a
            // run finds them ready.
            const __m256i raw = raw_ahead;
            const uint32_t high = uint32_t(_mm256_movemask_epi8(raw));
            const unsigned p = unsigned(__builtin_ctzll(~uint64_t(high)));
            unsigned q = unsigned(
                __builtin_ctzll((uint64_t(high) | (uint64_t(1) << 32)) & (~uint64_t(0) << p)));
            // Eight 3-byte characters from 24 bytes: the two 12-byte groups
            // one per 128-bit half, each character in its own 32-bit lane
            // as [last, middle, lead, 0].
            const __m256i v = _mm256_permutevar8x32_epi32(raw, spread);
            const __m256i shape = _mm256_cmpeq_epi8(_mm256_and_si256(v, eight_mask), eight_want);
            const __m256i x = _mm256_shuffle_epi8(v, eight_shuffle);
            const __m256i cp = _mm256_sub_epi32(
                _mm256_madd_epi16(_mm256_maddubs_epi16(x, weigh_bytes), weigh_halves), markers32);
            // Overlong forms decode below U+0800; surrogates land in
            // D800-DFFF.
            const __m256i bad = _mm256_or_si256(
                _mm256_cmpgt_epi32(smallest, cp),
                _mm256_cmpeq_epi32(_mm256_and_si256(cp, surrogate_mask), surrogate_want));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), cp);
            if ((high & 0xFFFFFFu) == 0xFFFFFFu) [[likely]] {
                // No ASCII in the eight characters' bytes.
                raw_ahead = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + 24));
                if (!_mm256_testc_si256(_mm256_andnot_si256(bad, shape), ones)) [[unlikely]]
                    break;
                i += 24;
                o += 8;
                continue;
            }
            // ASCII from p on: the characters before it must be good
            // 3-byte ones, then the ASCII bytes up to q are widened as they
            // are (a word, a space, a line end).
            const unsigned char_ok =
                unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(
                    bad, _mm256_cmpeq_epi32(_mm256_shuffle_epi8(shape, shape_gather), ones)))));
            const unsigned lead_chars = p / 3;
            if (lead_chars * 3 == p && unsigned(__builtin_ctz(~char_ok)) >= lead_chars) {
                bool at_esc = false;
                if constexpr (kStopAtEsc) {
                    const uint32_t esc =
                        uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(raw, byte_esc))) &
                        uint32_t((uint64_t(1) << q) - 1u);
                    if (esc != 0) {
                        q = unsigned(__builtin_ctz(esc));
                        at_esc = true;
                    }
                }
                const uint8_t *a = s + i + p;
                uint32_t *dst = out + o + lead_chars;
                const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_cvtepu8_epi32(a0));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 8),
                                    _mm256_cvtepu8_epi32(_mm_srli_si128(a0, 8)));
                if (q - p > 16) {
                    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 16));
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 16),
                                        _mm256_cvtepu8_epi32(a1));
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 24),
                                        _mm256_cvtepu8_epi32(_mm_srli_si128(a1, 8)));
                }
                if constexpr (kMark) {
                    // Line ends come one or two at a time: the first two
                    // marks are written whether or not they exist (the room
                    // holds one per byte), so their number costs no branch.
                    uint32_t controls =
                        uint32_t(_mm256_movemask_epi8(_mm256_cmpgt_epi8(byte_space, raw))) & ~high &
                        uint32_t((uint64_t(1) << q) - 1u);
                    const size_t base = m->base + o + lead_chars - p;
                    uint16_t *at = m->at + m->count;
                    m->count += size_t(__builtin_popcount(controls));
                    at[0] =
                        uint16_t(base + size_t(__builtin_ctzll(controls | (uint64_t(1) << 32))));
                    controls &= controls - 1;
                    at[1] =
                        uint16_t(base + size_t(__builtin_ctzll(controls | (uint64_t(1) << 32))));
                    controls &= controls - 1;
                    at += 2;
                    while (controls != 0) {
                        *at++ = uint16_t(base + size_t(__builtin_ctz(controls)));
                        controls &= controls - 1;
                    }
                }
                i += q;
                o += lead_chars + (q - p);
                if (at_esc) {
                    *stopped = true;
                    break;
                }
                if (n - i < 56) break;
                raw_ahead = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
                continue;
            }
        }
        // The window: byte classes from bit planes. Top bits 0 make ASCII,
        // 10 a continuation, 1110 a 3-byte lead; anything else ends it.
        const uint8_t *w = s + i;
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + 1));
        const uint32_t b7 = uint32_t(_mm256_movemask_epi8(v0));
        const uint32_t b6 = uint32_t(_mm256_movemask_epi8(_mm256_add_epi8(v0, v0)));
        const uint32_t b5 = uint32_t(_mm256_movemask_epi8(_mm256_slli_epi16(v0, 2)));
        const uint32_t b4 = uint32_t(_mm256_movemask_epi8(_mm256_slli_epi16(v0, 3)));
        // Bit 5 of the byte after each: on a continuation it tells 80-9F
        // from A0-BF, which is what E0 (overlong below A0) and ED
        // (surrogate from A0) care about.
        const uint32_t next5 = uint32_t(_mm256_movemask_epi8(_mm256_slli_epi16(v1, 2)));
        const uint32_t e0 = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, byte_e0)));
        const uint32_t ed = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, byte_ed)));
        const uint32_t cont = b7 & ~b6;
        const uint32_t lead = b7 & b6 & b5 & ~b4;
        // A character begun in the last two bytes is left to the next
        // window; its bytes inside this one are still checked.
        const uint32_t cut = lead & 0xC0000000u;
        const uint32_t follows = (lead << 1) | (lead << 2);
        const uint32_t bad =
            ((b7 & ~cont & ~lead) | (cont ^ follows) | (((e0 & ~next5) | (ed & next5)) & ~cut));
        if constexpr (kStopAtEsc) {
            if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, byte_esc)) != 0) break;
        }
        if (bad != 0) break;
        // The bits below the cut lead; all of them when there is none.
        const uint32_t keep = (cut & (0u - cut)) - 1u;
        const uint32_t starts = (~b7 | lead) & keep;
        uint32_t *dst = out + o;
        for (size_t g = 0; g < 32; g += 16) {
            const __m256i c0 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + g)));
            const __m256i c1 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + g + 1)));
            const __m256i c2 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + g + 2)));
            // 1110aaaa 10bbbbbb 10cccccc: the lead's shift drops its marker
            // bits, the continuation markers come off as one constant; the
            // sum wraps on the way but not in the end.
            const __m256i three = _mm256_sub_epi16(
                _mm256_add_epi16(
                    _mm256_add_epi16(_mm256_slli_epi16(c0, 12), _mm256_slli_epi16(c1, 6)), c2),
                markers16);
            const __m256i is_ascii = _mm256_cmpgt_epi16(ascii_top16, c0);
            const __m256i cp = _mm256_blendv_epi8(three, c0, is_ascii);
            const unsigned lo_bits = (starts >> g) & 0xFFu;
            const unsigned hi_bits = (starts >> (g + 8)) & 0xFFu;
            const __m256i shuffle = _mm256_inserti128_si256(
                _mm256_castsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i *>(kPackTable.bytes[lo_bits]))),
                _mm_load_si128(reinterpret_cast<const __m128i *>(kPackTable.bytes[hi_bits])), 1);
            const __m256i packed = _mm256_shuffle_epi8(cp, shuffle);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst),
                                _mm256_cvtepu16_epi32(_mm256_castsi256_si128(packed)));
            dst += __builtin_popcount(lo_bits);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst),
                                _mm256_cvtepu16_epi32(_mm256_extracti128_si256(packed, 1)));
            dst += __builtin_popcount(hi_bits);
        }
        if constexpr (kMark) {
            // Line ends come one or two to a window: the first two marks
            // are written whether or not they exist (the room holds one per
            // byte) so that their number costs no branch.
            uint32_t controls =
                ~b7 & uint32_t(_mm256_movemask_epi8(_mm256_cmpgt_epi8(byte_space, v0)));
            const size_t base = m->base + o;
            const size_t found = size_t(__builtin_popcount(controls));
            uint16_t *at = m->at + m->count;
            at[0] = uint16_t(
                base + size_t(__builtin_popcount(starts & ((controls & (0u - controls)) - 1u))));
            controls &= controls - 1;
            at[1] = uint16_t(
                base + size_t(__builtin_popcount(starts & ((controls & (0u - controls)) - 1u))));
            controls &= controls - 1;
            m->count += found;
            at += 2;
            while (controls != 0) {
                *at++ = uint16_t(base + size_t(__builtin_popcount(
                                            starts & ((controls & (0u - controls)) - 1u))));
                controls &= controls - 1;
            }
        }
        o = size_t(dst - out);
        i += size_t(__builtin_ctzll(uint64_t(cut) | (uint64_t(1) << 32)));
        if (n - i < 56) break;
        raw_ahead = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
    }
    *pi = i;
    *po = o;
}
#endif

// With text_tried, the caller has just run the text loop at s and it took
// nothing more, so the first round goes straight to the other paths.
template <bool kMark>
HWY_INLINE size_t DecodeImpl(const uint8_t *s, size_t n, uint32_t *out, Marks *m,
                             bool text_tried = false) {
    Cursor c{s, 0, n, out, 0};
    (void)text_tried; // only the AVX2 variant has the text loop
    while (c.i < c.n) {
#if REZEDED_UTF8_BLOCKS && HWY_TARGET == HWY_AVX2
        if (!text_tried) AsciiThreeByteText<kMark>(s, c.n, out, m, &c.i, &c.o);
        text_tried = false;
#endif
#if REZEDED_UTF8_BLOCKS
        // Text of 3-byte characters with short ASCII stretches (CJK prose,
        // its spaces and line ends): partial blocks take what they can, so
        // the end of a run costs no failed all-or-nothing attempt. Output
        // never outruns input (o <= i), so the room of n code points covers
        // the whole lanes these store. A whole block is tested as a branch
        // rather than added as a count, so the next block's load does not
        // wait for this one's result; only a run's last block pays that
        // latency.
        while (c.n - c.i >= 32) {
            const size_t k = ThreeByteRun(s + c.i, out + c.o);
            if (k == kThreeRunChars) {
                c.i += 3 * kThreeRunChars;
                c.o += kThreeRunChars;
                continue;
            }
            c.i += 3 * k;
            c.o += k;
            if (c.n - c.i < 16) break;
            unsigned controls = 0;
            const size_t a = AsciiRun16<kMark>(s + c.i, out + c.o, &controls);
            if (a == 0) break;
            if constexpr (kMark) {
                while (controls != 0) {
                    m->at[m->count++] = uint16_t(m->base + c.o + size_t(__builtin_ctz(controls)));
                    controls &= controls - 1;
                }
            }
            c.i += a;
            c.o += a;
        }
        if (c.i >= c.n) break;
#endif
        const size_t before = c.o;
        Step(c);
        if constexpr (kMark) MarkControls(out, before, c.o, *m);
    }
    return c.o;
}

// Replacement decoding: one U+FFFD per maximal ill-formed subpart, an
// unfinished character at the end included.
size_t DecodeUTF8(const uint8_t *s, size_t n, uint32_t *out) {
    return DecodeImpl<false>(s, n, out, nullptr);
}

#undef REZEDED_UTF8_BLOCKS

size_t MaximalSubpart(const uint8_t *s, size_t n) { return utf8::maximalSubpart(s, n); }

HWY_INLINE size_t FindEsc(const uint8_t *s, size_t start, size_t n) {
    const hn::ScalableTag<uint8_t> d8;
    const size_t N = hn::Lanes(d8);
    const auto esc = hn::Set(d8, 0x1B);
    size_t i = start;
    for (; i + N <= n; i += N) {
        const intptr_t first = hn::FindFirstTrue(d8, hn::Eq(hn::LoadU(d8, s + i), esc));
        if (first >= 0) return i + size_t(first);
    }
    for (; i < n; ++i)
        if (s[i] == 0x1B) return i;
    return n;
}

template <bool kMark>
HWY_INLINE uint64_t DecodeUntilEsc(const uint8_t *s, uint64_t n, uint32_t *out, uint64_t *count,
                                   bool *ascii_only, Marks *m) {
    const hn::ScalableTag<uint8_t> d8;
    const hn::RebindToSigned<decltype(d8)> di8;
    const size_t N = hn::Lanes(d8);
    const auto esc = hn::Set(d8, 0x1B);
    size_t i = 0;
    size_t marked = n;
    for (; i + N <= n; i += N) {
        const auto v = hn::LoadU(d8, s + i);
        const auto hit =
            hn::Or(hn::Eq(v, esc), hn::RebindMask(d8, hn::Lt(hn::BitCast(di8, v), hn::Zero(di8))));
        const intptr_t first = hn::FindFirstTrue(d8, hit);
        if (first >= 0) {
            marked = i + size_t(first);
            break;
        }
    }
    if (marked == n) {
        for (; i < n; ++i) {
            if (s[i] == 0x1B || s[i] >= 0x80) {
                marked = i;
                break;
            }
        }
    }
    if (marked == n || s[marked] == 0x1B) {
        *ascii_only = true;
        *count = marked;
        return marked;
    }
    *ascii_only = false;
    // The ASCII prefix is widened as it is.
    WidenAscii(s, marked, out);
    if constexpr (kMark) {
        m->count = 0;
        m->base = 0;
        for (size_t k = 0; k < marked; ++k)
            if (s[k] < 0x20) m->at[m->count++] = uint16_t(k);
        m->base = marked;
    }
    size_t start = marked;
    size_t done = marked;
    bool text_tried = false;
#if REZEDED_UTF8_BLOCKS_AVX2
    // Text of ASCII and 3-byte characters is decoded while looking for the
    // ESC, without a separate pass over it.
    if constexpr (kMark) m->base = 0;
    bool stopped = false;
    AsciiThreeByteText<kMark, true>(s, n, out, m, &start, &done, &stopped);
    if (stopped) {
        *count = done;
        return start;
    }
    if constexpr (kMark) m->base = done;
    text_tried = true;
#endif
    const size_t e = FindEsc(s, start, n);
    size_t end = e;
    if (e == n) end = n - utf8::unfinishedTail(s, start, n);
    *count = done + DecodeImpl<kMark>(s + start, end - start, out + done, m, text_tried);
    return end;
}

#undef REZEDED_UTF8_BLOCKS_AVX2

uint64_t DecodeUTF8UntilControlSeq(const uint8_t *s, uint64_t n, uint32_t *out, uint64_t *count,
                                   bool *ascii_only) {
    return DecodeUntilEsc<false>(s, n, out, count, ascii_only, nullptr);
}

uint64_t DecodeUTF8UntilControlSeqMarked(const uint8_t *s, uint64_t n, uint32_t *out,
                                         uint64_t *count, bool *ascii_only, uint16_t *controls,
                                         uint64_t *control_count) {
    Marks m{controls, 0, 0};
    const uint64_t used = DecodeUntilEsc<true>(s, n, out, count, ascii_only, &m);
    *control_count = *ascii_only ? 0 : m.count;
    return used;
}

// First code point that is a C0 or C1 control, or n.
size_t FindControlCodepoint(const uint32_t *cps, size_t n) {
    const hn::ScalableTag<int32_t> d;
    const size_t L = hn::Lanes(d);
    // Clearing bit 7 folds C1 (0x80-0x9F) onto C0; every other code point
    // stays at 0x20 or above. Code points fit in 21 bits, so signed compares
    // are exact.
    const auto fold = hn::Set(d, ~int32_t(0x80));
    const auto below = hn::Set(d, 0x20);
    size_t i = 0;
    for (; n - i >= 2 * L; i += 2 * L) {
        const auto a = hn::LoadU(d, reinterpret_cast<const int32_t *>(cps + i));
        const auto b = hn::LoadU(d, reinterpret_cast<const int32_t *>(cps + i + L));
        const auto ha = hn::Lt(hn::And(a, fold), below);
        const auto hb = hn::Lt(hn::And(b, fold), below);
        if (!hn::AllFalse(d, hn::Or(ha, hb))) {
            const intptr_t first = hn::FindFirstTrue(d, ha);
            if (first >= 0) return i + size_t(first);
            return i + L + size_t(hn::FindFirstTrue(d, hb));
        }
    }
    for (; n - i >= L; i += L) {
        const auto v = hn::LoadU(d, reinterpret_cast<const int32_t *>(cps + i));
        const intptr_t first = hn::FindFirstTrue(d, hn::Lt(hn::And(v, fold), below));
        if (first >= 0) return i + size_t(first);
    }
    for (; i < n; ++i)
        if ((cps[i] & ~0x80u) < 0x20) return i;
    return n;
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace rezeded
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <atomic>

#include <cpuid.h>

namespace rezeded {

HWY_EXPORT(DecodeUTF8UntilControlSeq);
HWY_EXPORT(DecodeUTF8UntilControlSeqMarked);
HWY_EXPORT(DecodeUTF8);
HWY_EXPORT(FindControlCodepoint);

namespace {

size_t indexFor(int64_t targets) {
    hwy::ChosenTarget chosen;
    chosen.Update(targets);
    return chosen.GetIndex();
}

size_t chosenIndex() { return utf8::dispatchIndex(); }

struct CpuidRegs {
    uint32_t a = 0, b = 0, c = 0, d = 0;
};

CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidRegs r;
    __cpuid_count(leaf, subleaf, r.a, r.b, r.c, r.d);
    return r;
}

inline bool bits(uint32_t reg, std::initializer_list<int> positions) {
    for (int p : positions)
        if (!((reg >> p) & 1u)) return false;
    return true;
}

} // namespace

namespace utf8 {

size_t decodeUtf8(const uint8_t *s, size_t n, uint32_t *out) {
    return HWY_DISPATCH_TABLE(DecodeUTF8)[chosenIndex()](s, n, out);
}

int64_t compiledTargets() { return HWY_TARGETS; }

size_t findControlCodepoint(const uint32_t *cps, size_t n) {
    return HWY_DISPATCH_TABLE(FindControlCodepoint)[chosenIndex()](cps, n);
}

uint64_t decodeUntilControlSeqFor(int64_t targets, const uint8_t *input, uint64_t length,
                                  uint32_t *output, uint64_t *count, bool *ascii_only) {
    return HWY_DISPATCH_TABLE(DecodeUTF8UntilControlSeq)[indexFor(targets)](input, length, output,
                                                                            count, ascii_only);
}

uint64_t decodeUntilControlSeqMarked(const uint8_t *input, uint64_t length, uint32_t *output,
                                     uint64_t *count, bool *ascii_only, uint16_t *controls,
                                     uint64_t *control_count) {
    return HWY_DISPATCH_TABLE(DecodeUTF8UntilControlSeqMarked)[chosenIndex()](
        input, length, output, count, ascii_only, controls, control_count);
}

uint64_t decodeUntilControlSeqMarkedFor(int64_t targets, const uint8_t *input, uint64_t length,
                                        uint32_t *output, uint64_t *count, bool *ascii_only,
                                        uint16_t *controls, uint64_t *control_count) {
    return HWY_DISPATCH_TABLE(DecodeUTF8UntilControlSeqMarked)[indexFor(targets)](
        input, length, output, count, ascii_only, controls, control_count);
}

size_t decodeUtf8For(int64_t targets, const uint8_t *s, size_t n, uint32_t *out) {
    return HWY_DISPATCH_TABLE(DecodeUTF8)[indexFor(targets)](s, n, out);
}

std::atomic<size_t> g_dispatch_index{kUnchosenIndex};

size_t chooseDispatchIndex() {
    const size_t index = indexFor(rezeded_hwy_detect_targets());
    g_dispatch_index.store(index, std::memory_order_relaxed);
    return index;
}

const char *chosenTargetName() {
    int64_t targets = rezeded_hwy_detect_targets() & HWY_TARGETS;
    if (targets == 0) return hwy::TargetName(HWY_STATIC_TARGET);
    return hwy::TargetName(targets & -targets);
}

} // namespace utf8
} // namespace rezeded

extern "C" {

uint64_t rezeded_simd_decode_utf8_until_control_seq(const uint8_t *input, uint64_t length,
                                                    uint32_t *output, uint64_t *count,
                                                    bool *ascii_only) {
    return HWY_DISPATCH_TABLE(rezeded::DecodeUTF8UntilControlSeq)[rezeded::chosenIndex()](
        input, length, output, count, ascii_only);
}

int64_t rezeded_hwy_detect_targets(void) {
    using rezeded::bits;
    using rezeded::cpuid;
    constexpr int64_t kSse2 = 0x4000, kSsse3 = 0x1000, kSse4 = 0x800, kAvx2 = 0x200, kAvx3 = 0x100,
                      kAvx3Dl = 0x80, kAvx3Zen4 = 0x40, kAvx3Spr = 0x10;
    const uint32_t max_leaf = cpuid(0, 0).a;
    int64_t targets = kSse2;
    if (max_leaf == 0) return targets;
    const auto l1 = cpuid(1, 0);
    if (bits(l1.c, {0, 9})) targets |= kSsse3;
    if (bits(l1.c, {1, 19, 20, 25})) targets |= kSse4;
    if (!bits(l1.c, {27, 28}) || max_leaf < 7) return targets;
    uint32_t xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if (!bits(xcr0_lo, {1, 2})) return targets;
    const auto l7 = cpuid(7, 0);
    const auto ext = cpuid(0x80000000u, 0);
    const auto e1 = ext.a >= 0x80000001u ? cpuid(0x80000001u, 0) : rezeded::CpuidRegs{};
    if (bits(l7.b, {5, 3, 8}) && bits(l1.c, {12, 29}) && bits(e1.c, {5})) targets |= kAvx2;
    if (bits(l7.b, {16, 17, 28, 30, 31})) targets |= kAvx3;
    if (bits(l7.c, {1, 6, 8, 9, 10, 11, 12, 14})) targets |= kAvx3Dl;
    const bool has_subleaves = l7.a >= 1;
    if ((targets & kAvx3Dl) && has_subleaves) {
        const auto l71 = cpuid(7, 1);
        if (bits(l71.a, {5})) {
            const auto vendor = cpuid(0, 0);
            // "AuthenticAMD" in EBX, EDX, ECX.
            if (vendor.b == 0x68747541u && vendor.d == 0x69746e65u && vendor.c == 0x444d4163u)
                targets |= kAvx3Zen4;
            if (bits(l7.d, {23})) targets |= kAvx3Spr;
        }
    }
    if (has_subleaves && bits(cpuid(7, 1).d, {19}) && max_leaf >= 0x24 &&
        bits(cpuid(0x24, 0).b, {18}))
        targets |= kAvx3 | kAvx3Dl | kAvx3Spr;
    return targets;
}

} // extern "C"

#endif // HWY_ONCE
