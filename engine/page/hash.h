// 64-bit Wyhash, used to place page store entries. Hash values never leave a
// page, so only determinism within the process matters.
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

inline uint64_t wyhash(uint64_t seed, const void *data, size_t len) {
    using namespace detail;
    const uint8_t *in = static_cast<const uint8_t *>(data);
    uint64_t state[3];
    state[0] = seed ^ mix(seed ^ kSecret[0], kSecret[1]);
    state[1] = state[2] = state[0];
    uint64_t a = 0, b = 0;
    if (len <= 16) {
        if (len >= 4) {
            const size_t end = len - 4;
            const size_t quarter = (len >> 3) << 2;
            a = (read4(in) << 32) | read4(in + quarter);
            b = (read4(in + end) << 32) | read4(in + end - quarter);
        } else if (len > 0) {
            a = (uint64_t{in[0]} << 16) | (uint64_t{in[len >> 1]} << 8) | in[len - 1];
            b = 0;
        }
    } else {
        size_t i = 0;
        if (len >= 48) {
            while (i + 48 < len) {
                for (int k = 0; k < 3; ++k) {
                    const uint64_t x = read8(in + i + 16 * k);
                    const uint64_t y = read8(in + i + 16 * k + 8);
                    state[k] = mix(x ^ kSecret[k + 1], y ^ state[k]);
                }
                i += 48;
            }
            state[0] ^= state[1] ^ state[2];
        }
        const uint8_t *rest = in + i;
        const size_t rest_len = len - i;
        size_t j = 0;
        while (j + 16 < rest_len) {
            state[0] = mix(read8(rest + j) ^ kSecret[1], read8(rest + j + 8) ^ state[0]);
            j += 16;
        }
        a = read8(in + len - 16);
        b = read8(in + len - 8);
    }
    a ^= kSecret[1];
    b ^= state[0];
    mum(a, b);
    return mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}

// Hash of a cell's block offset, the key of the page's cell maps.
inline uint64_t offsetHash(uint32_t key) { return wyhash(0, &key, sizeof(key)); }

} // namespace terminal::hash
