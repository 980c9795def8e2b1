/*
 * Encodes and decodes raw LZ4 blocks. compress walks the input once, looks up the four bytes at
 * each position it tries in a table of recent positions, and writes a sequence per match: token,
 * literals since the last match, two-byte offset. The bytes after the last match go out as a
 * closing sequence of literals alone. decompress replays the sequences against its own earlier
 * output. The block stores no lengths, so the caller must keep the original size and pass
 * decompress an output span of exactly that size.
 */
#include "page/lz4.h"

#include <cstring>

namespace terminal::compress::lz4 {

namespace {

constexpr size_t kMinMatch = 4;
constexpr size_t kLastLiterals = 5;
constexpr size_t kMatchSearchEnd = 12; // no match starts within the last 12 bytes
constexpr uint32_t kHashEntries = 4096;
// Marks an empty half of a table entry; filling the table with 0xFF bytes sets both halves to it.
constexpr uint16_t kNoPos = 0xFFFF;
constexpr size_t kSkipStart = 1024;

inline uint32_t read32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t read64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
// The shift leaves the top 12 bits, an index from 0 to 4095 that fits kHashEntries.
inline uint32_t hashAt(const uint8_t *p) { return (read32(p) * 0x9E3779B1u) >> 20; }

// Length bytes needed beyond the token's four bits: 14 needs none, 269 one, 270 two.
inline size_t extBytes(size_t v) { return v >= 15 ? (v - 15) / 255 + 1 : 0; }

// Needs v of at least 15. A byte below 255 ends the run, so 270 is written as 255, 0.
inline uint8_t *writeExt(uint8_t *op, size_t v) {
    v -= 15;
    while (v >= 255) {
        *op++ = 255;
        v -= 255;
    }
    *op++ = static_cast<uint8_t>(v);
    return op;
}

// Records position pos as the latest for its hash, keeping the previous
// latest as the older candidate.
inline void remember(uint32_t *table, const uint8_t *in, size_t pos) {
    const uint16_t lo = static_cast<uint16_t>(pos);
    if (lo == kNoPos) return;
    uint32_t &e = table[hashAt(in + pos)];
    e = (e << 16) | lo;
}

// The nearest position before i whose low 16 bits are lo, or SIZE_MAX.
inline size_t rebuild(size_t i, uint16_t lo) {
    if (lo == kNoPos || lo == static_cast<uint16_t>(i)) return SIZE_MAX;
    // With i = 0x12345 and lo = 0x3000 the first guess 0x13000 lies ahead of i, so the result is
    // 0x3000. Distances stay within 1 to 65535, which the two-byte offset can hold.
    size_t cand = (i & ~size_t{0xFFFF}) | lo;
    if (cand >= i) {
        if (cand < 0x10000) return SIZE_MAX;
        cand -= 0x10000;
    }
    return cand;
}

} // namespace

std::optional<size_t> compress(std::span<const uint8_t> input, std::span<uint8_t> output) {
    const uint8_t *in = input.data();
    const size_t n = input.size();
    if (n > kMaxInputBytes) return std::nullopt;
    uint8_t *op = output.data();
    uint8_t *const oend = output.data() + output.size();

    uint32_t table[kHashEntries];
    std::memset(table, 0xFF, sizeof(table));

    size_t anchor = 0;
    size_t i = 0;
    uint32_t misses = 0; // 0 until 1,024 bytes pass without a match
    // The test on n comes first because n - kMatchSearchEnd would wrap for shorter inputs.
    while (n >= kMatchSearchEnd && i <= n - kMatchSearchEnd) {
        const uint32_t entry = table[hashAt(in + i)];
        remember(table, in, i);
        const uint32_t seq = read32(in + i);
        size_t cand = SIZE_MAX;
        const size_t latest = rebuild(i, static_cast<uint16_t>(entry));
        const size_t older = rebuild(i, static_cast<uint16_t>(entry >> 16));
        // A rebuilt position may differ from the one recorded, since the upper bits are lost;
        // comparing the four bytes is what proves a match.
        if (latest != SIZE_MAX) {
            if (read32(in + latest) == seq) {
                cand = latest;
            } else if (older != SIZE_MAX && read32(in + older) == seq &&
                       in[older + 4] == in[i + 4]) {
                cand = older;
            }
        } else if (older != SIZE_MAX && read32(in + older) == seq) {
            cand = older;
        }
        if (cand == SIZE_MAX) {
            if (misses == 0) {
                ++i;
                if (i - anchor == kSkipStart) misses = 1;
            } else {
                ++misses;
                // The step grows with the misses: 1 up to 63, 2 from 64, 3 from 128.
                i += 1 + misses / 64;
            }
            continue;
        }

        // Extend backwards over bytes not yet emitted, then forwards.
        size_t s = i, c = cand;
        while (c > 0 && s > anchor && in[c - 1] == in[s - 1]) {
            --c;
            --s;
        }
        size_t e = i + kMinMatch, q = cand + kMinMatch;
        while (e + 8 <= n - kMatchSearchEnd && read64(in + e) == read64(in + q)) {
            e += 8;
            q += 8;
        }
        while (e < n - kLastLiterals && in[e] == in[q]) {
            ++e;
            ++q;
        }

        const size_t lit = s - anchor;
        const size_t ml = e - s - kMinMatch;
        const size_t need = 1 + extBytes(lit) + lit + 2 + extBytes(ml);
        // On a refusal the output may already hold earlier sequences; its content is then
        // meaningless.
        if (need > static_cast<size_t>(oend - op)) return std::nullopt;
        uint8_t *token = op++;
        *token = static_cast<uint8_t>((lit >= 15 ? 15 : lit) << 4 | (ml >= 15 ? 15 : ml));
        if (lit >= 15) op = writeExt(op, lit);
        std::memcpy(op, in + anchor, lit);
        op += lit;
        const uint16_t off = static_cast<uint16_t>(s - c);
        *op++ = static_cast<uint8_t>(off);
        *op++ = static_cast<uint8_t>(off >> 8);
        if (ml >= 15) op = writeExt(op, ml);

        // The positions inside the match were skipped; recording one near its end lets later data
        // refer to it.
        remember(table, in, e - 2);
        anchor = e;
        i = e;
        misses = 0;
    }

    // Empty input still produces one byte, a zero token.
    const size_t lit = n - anchor;
    const size_t need = 1 + extBytes(lit) + lit;
    if (need > static_cast<size_t>(oend - op)) return std::nullopt;
    *op++ = static_cast<uint8_t>((lit >= 15 ? 15 : lit) << 4);
    if (lit >= 15) op = writeExt(op, lit);
    if (lit > 0) std::memcpy(op, in + anchor, lit);
    op += lit;
    return static_cast<size_t>(op - output.data());
}

lib::Result<size_t> decompress(std::span<const uint8_t> input, std::span<uint8_t> output) {
    const uint8_t *ip = input.data();
    const uint8_t *const iend = ip + input.size();
    uint8_t *const ostart = output.data();
    uint8_t *op = ostart;
    uint8_t *const oend = ostart + output.size();

    while (ip < iend) {
        const uint8_t token = *ip++;
        size_t lit = token >> 4;
        if (lit == 15) {
            uint8_t b;
            do {
                if (ip >= iend) return lib::Error::TruncatedInput;
                b = *ip++;
                lit += b;
            } while (b == 255);
        }
        if (lit > static_cast<size_t>(iend - ip)) return lib::Error::TruncatedInput;
        if (lit > static_cast<size_t>(oend - op)) return lib::Error::OutputTooSmall;
        if (lit > 0) std::memcpy(op, ip, lit);
        ip += lit;
        op += lit;
        // The closing sequence has no offset, so input that ends right after literals is a
        // complete block.
        if (ip == iend) break;

        if (iend - ip < 2) return lib::Error::TruncatedInput;
        const size_t off = size_t{ip[0]} | size_t{ip[1]} << 8;
        ip += 2;
        if (off == 0 || off > static_cast<size_t>(op - ostart)) return lib::Error::InvalidOffset;
        size_t ml = token & 15;
        if (ml == 15) {
            uint8_t b;
            do {
                if (ip >= iend) return lib::Error::TruncatedInput;
                b = *ip++;
                ml += b;
            } while (b == 255);
        }
        ml += kMinMatch;
        if (ml > static_cast<size_t>(oend - op)) return lib::Error::OutputTooSmall;
        const uint8_t *src = op - off;
        if (off >= ml) {
            std::memcpy(op, src, ml);
            op += ml;
        } else if (off == 1) {
            std::memset(op, *src, ml);
            op += ml;
        } else {
            // The copied prefix repeats with period `off`, so each pass can
            // copy everything between src and the write position.
            size_t left = ml;
            // For offset 3 and length 10 the passes copy 3, 6 and 1 bytes; src stays put while the
            // gap grows.
            while (left > 0) {
                const size_t k = std::min(left, static_cast<size_t>(op - src));
                std::memcpy(op, src, k);
                op += k;
                left -= k;
            }
        }
    }
    if (op != oend) return lib::Error::OutputSizeMismatch;
    return static_cast<size_t>(op - ostart);
}

} // namespace terminal::compress::lz4
