// 64-bit Wyhash with seed 0, the hash that places page store entries: cell
// offsets in the cell maps and hyperlink entries in their set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace terminal::hash {

namespace detail {
constexpr uint64_t kSecret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull,
                                 0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull};

inline void mum(uint64_t &a, uint64_t &b) {
    unsigned __int128 x = static_cast<unsigned __int128>(a) * b;
    a = static_cast<uint64_t>(x);
    b = static_cast<uint64_t>(x >> 64);
}
inline uint64_t mix(uint64_t a, uint64_t b) {
    mum(a, b);
    return a ^ b;
}
inline uint64_t read8(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint64_t read4(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
} // namespace detail

// The input of a hash as one contiguous range.
struct Contiguous {
    const uint8_t *data;
    size_t len;
    size_t size() const { return len; }
    void copy(size_t pos, size_t n, uint8_t *out) const { std::memcpy(out, data + pos, n); }
};

// The input of a hash as the concatenation of a few byte ranges, read in
// place: hashing a value made of several stored parts needs no staging copy
// and gives exactly the hash of the parts laid end to end.
template <size_t N> struct Pieces {
    const uint8_t *data[N] = {};
    size_t len[N] = {};
    size_t count = 0;
    size_t total = 0;

    void add(const void *p, size_t n) {
        data[count] = static_cast<const uint8_t *>(p);
        len[count++] = n;
        total += n;
    }
    size_t size() const { return total; }
    void copy(size_t pos, size_t n, uint8_t *out) const {
        size_t i = 0;
        while (pos >= len[i]) {
            pos -= len[i];
            ++i;
        }
        while (n > 0) {
            const size_t take = len[i] - pos < n ? len[i] - pos : n;
            std::memcpy(out, data[i] + pos, take);
            out += take;
            n -= take;
            pos = 0;
            ++i;
        }
    }
};

namespace detail {
template <typename In> inline uint64_t read8(const In &in, size_t pos) {
    uint8_t b[8];
    in.copy(pos, 8, b);
    return read8(b);
}
template <typename In> inline uint64_t read4(const In &in, size_t pos) {
    uint8_t b[4];
    in.copy(pos, 4, b);
    return read4(b);
}
template <typename In> inline uint8_t byteAt(const In &in, size_t pos) {
    uint8_t b;
    in.copy(pos, 1, &b);
    return b;
}
} // namespace detail

template <typename In> inline uint64_t wyhashOf(uint64_t seed, const In &in) {
    using namespace detail;
    const size_t len = in.size();
    uint64_t state[3];
    state[0] = seed ^ mix(seed ^ kSecret[0], kSecret[1]);
    state[1] = state[2] = state[0];
    uint64_t a = 0, b = 0;
    if (len <= 16) {
        if (len >= 4) {
            const size_t end = len - 4;
            const size_t quarter = (len >> 3) << 2;
            a = (read4(in, 0) << 32) | read4(in, quarter);
            b = (read4(in, end) << 32) | read4(in, end - quarter);
        } else if (len > 0) {
            a = (uint64_t{byteAt(in, 0)} << 16) | (uint64_t{byteAt(in, len >> 1)} << 8) |
                byteAt(in, len - 1);
            b = 0;
        }
    } else {
        size_t i = 0;
        if (len >= 48) {
            while (i + 48 < len) {
                for (size_t k = 0; k < 3; ++k) {
                    const uint64_t x = read8(in, i + 16 * k);
                    const uint64_t y = read8(in, i + 16 * k + 8);
                    state[k] = mix(x ^ kSecret[k + 1], y ^ state[k]);
                }
                i += 48;
            }
            state[0] ^= state[1] ^ state[2];
        }
        while (i + 16 < len) {
            state[0] = mix(read8(in, i) ^ kSecret[1], read8(in, i + 8) ^ state[0]);
            i += 16;
        }
        a = read8(in, len - 16);
        b = read8(in, len - 8);
    }
    a ^= kSecret[1];
    b ^= state[0];
    mum(a, b);
    return mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}

inline uint64_t wyhash(uint64_t seed, const void *data, size_t len) {
    return wyhashOf(seed, Contiguous{static_cast<const uint8_t *>(data), len});
}

// Hash of a cell's block offset, the key of the page's cell maps.
inline uint64_t offsetHash(uint32_t key) { return wyhash(0, &key, sizeof(key)); }

} // namespace terminal::hash
