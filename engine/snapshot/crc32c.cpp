#include "snapshot/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace terminal::snapshot::crc32c {

namespace {

constexpr uint32_t kPoly = 0x82F63B78;

using Table = std::array<uint32_t, 256>;

constexpr Table makeByteTable() {
    Table t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (kPoly & (0u - (c & 1)));
        t[i] = c;
    }
    return t;
}

// slicing[k][b]: the register contribution of byte value b followed by k
// zero bytes.
constexpr std::array<Table, 16> makeSlicingTables() {
    std::array<Table, 16> t{};
    t[0] = makeByteTable();
    for (size_t k = 1; k < 16; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr std::array<Table, 16> kSlicing = makeSlicingTables();

inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The register after `len` zero bytes, as four byte-indexed tables: a linear
// map over GF(2), so shift(x) is the XOR of the images of x's four bytes.
struct Shift {
    std::array<Table, 4> t{};
    uint32_t apply(uint32_t x) const {
        return t[0][x & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[2][(x >> 16) & 0xFF] ^ t[3][x >> 24];
    }
};

constexpr Shift makeShift(size_t len) {
    const Table &byte = kSlicing[0];
    std::array<uint32_t, 32> basis{};
    for (int bit = 0; bit < 32; ++bit) {
        uint32_t x = uint32_t{1} << bit;
        for (size_t i = 0; i < len; ++i)
            x = (x >> 8) ^ byte[x & 0xFF];
        basis[bit] = x;
    }
    Shift s;
    for (int k = 0; k < 4; ++k)
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t v = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (b >> bit & 1) v ^= basis[8 * k + bit];
            s.t[k][b] = v;
        }
    return s;
}

// Stream lengths of the interleaved path: long rounds while 3 × kLong bytes
// remain, then short rounds.
constexpr size_t kLong = 1024;
constexpr size_t kShort = 128;
constexpr size_t kInterleaveFrom = 4096;
constexpr Shift kShiftLong = makeShift(kLong);
constexpr Shift kShiftShort = makeShift(kShort);

#if defined(__x86_64__)

__attribute__((target("sse4.2"))) inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Three streams of `block` bytes each, so three crc32 chains are in flight
// (the instruction's latency is three times its issue interval), joined by
// shifting the earlier registers over the later streams' lengths.
template <size_t block>
__attribute__((target("sse4.2"))) inline uint32_t threeWay(uint32_t crc, const uint8_t *&p,
                                                           size_t &n, const Shift &shift) {
    while (n >= 3 * block) {
        uint64_t a = crc, b = 0, c = 0;
        for (size_t i = 0; i < block; i += 8) {
            a = _mm_crc32_u64(a, load64(p + i));
            b = _mm_crc32_u64(b, load64(p + block + i));
            c = _mm_crc32_u64(c, load64(p + 2 * block + i));
        }
        crc = shift.apply(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b);
        crc = shift.apply(crc) ^ static_cast<uint32_t>(c);
        p += 3 * block;
        n -= 3 * block;
    }
    return crc;
}

#endif

} // namespace

uint32_t updateTable(uint32_t crc, const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    const auto &t = kSlicing;
    while (len >= 16) {
        const uint32_t a = crc ^ load32(p);
        const uint32_t b = load32(p + 4), c = load32(p + 8), d = load32(p + 12);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        p += 16;
        len -= 16;
    }
    while (len--)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__)

__attribute__((target("sse4.2"))) uint32_t updateHardware(uint32_t crc, const void *data,
                                                          size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        crc = _mm_crc32_u8(crc, *p++);
        --len;
    }
    if (len >= kInterleaveFrom) {
        crc = threeWay<kLong>(crc, p, len, kShiftLong);
        crc = threeWay<kShort>(crc, p, len, kShiftShort);
    }
    uint64_t c = crc;
    while (len >= 8) {
        c = _mm_crc32_u64(c, load64(p));
        p += 8;
        len -= 8;
    }
    crc = static_cast<uint32_t>(c);
    while (len--)
        crc = _mm_crc32_u8(crc, *p++);
    return crc;
}

bool hardwareAvailable() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_SSE4_2) != 0;
}

#else

uint32_t updateHardware(uint32_t crc, const void *data, size_t len) {
    return updateTable(crc, data, len);
}
bool hardwareAvailable() { return false; }

#endif

uint32_t update(uint32_t crc, const void *data, size_t len) {
    // Chosen once; the guard of a function-local static is one load per call.
    static const auto path = hardwareAvailable() ? &updateHardware : &updateTable;
    return path(crc, data, len);
}

} // namespace terminal::snapshot::crc32c
