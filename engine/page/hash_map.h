// Open-addressing map from a cell's block offset to a value, laid out inside
// the page block: u32 entry count, M metadata bytes (0 free, 0x80 | 7-bit
// fingerprint used), M u32 keys, M values. Linear probing with backward-shift
// removal, so there are no tombstones and a probe stops at the first free slot.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/error.h"
#include "page/hash.h"
#include "page/size.h"

namespace terminal::hash_map {

template <typename V> struct HashMapUnmanaged {
    size::Offset base_off = 0; // the u32 count
    size::Offset meta_off = 0;
    size::Offset keys_off = 0;
    size::Offset values_off = 0;
    uint32_t capacity = 0; // M, a power of two or 0
    uint32_t max_load = 0; // entries at which the map is full

    uint32_t count(const uint8_t *b) const {
        uint32_t c;
        std::memcpy(&c, b + base_off, 4);
        return c;
    }
    void setCount(uint8_t *b, uint32_t c) const { std::memcpy(b + base_off, &c, 4); }
    uint8_t *meta(uint8_t *b) const { return b + meta_off; }
    const uint8_t *meta(const uint8_t *b) const { return b + meta_off; }
    uint32_t *keys(uint8_t *b) const { return reinterpret_cast<uint32_t *>(b + keys_off); }
    const uint32_t *keys(const uint8_t *b) const {
        return reinterpret_cast<const uint32_t *>(b + keys_off);
    }
    V *values(uint8_t *b) const { return reinterpret_cast<V *>(b + values_off); }
    const V *values(const uint8_t *b) const { return reinterpret_cast<const V *>(b + values_off); }
    bool full(const uint8_t *b) const { return count(b) >= max_load; }

    // Where the probe for `key` ends: the slot holding it, else the first
    // free slot on its path (found false), else -1 when every slot was
    // passed. Sixteen metadata bytes are matched at once: at the map's
    // 80 % load a probe runs past a dozen slots, and a byte loop pays a
    // mispredicted exit on every lookup.
    struct Probe {
        int64_t slot;
        bool found;
        uint8_t fp; // the metadata byte of `key`
    };
    Probe probe(const uint8_t *b, uint32_t key) const {
        if (capacity == 0) return {-1, false, 0};
        const uint64_t h = hash::offsetHash(key);
        const uint8_t fp = static_cast<uint8_t>(0x80 | (h >> 57));
        const uint32_t mask = capacity - 1;
        const uint8_t *m = meta(b);
        const uint32_t *k = keys(b);
        uint32_t i = static_cast<uint32_t>(h) & mask;
#if defined(__SSE2__)
        // The keys follow the metadata, so a 16-byte read from any slot of a
        // map of 16 or more slots stays inside the map; bytes past the last
        // slot are masked off.
        if (capacity >= 16) {
            const __m128i zero = _mm_setzero_si128();
            const __m128i want = _mm_set1_epi8(static_cast<char>(fp));
            for (uint32_t seen = 0; seen < capacity;) {
                const uint32_t span = std::min({16u, capacity - i, capacity - seen});
                const uint32_t valid = span == 16 ? 0xFFFFu : (1u << span) - 1;
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m + i));
                const uint32_t free_bits =
                    static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & valid;
                // Slots before the first free one, in probe order.
                const uint32_t before = free_bits ? (free_bits & (0u - free_bits)) - 1 : valid;
                uint32_t hits =
                    static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want))) & before;
                while (hits) {
                    const uint32_t at = i + static_cast<uint32_t>(__builtin_ctz(hits));
                    if (k[at] == key) return {at, true, fp};
                    hits &= hits - 1;
                }
                if (free_bits)
                    return {i + static_cast<uint32_t>(__builtin_ctz(free_bits)), false, fp};
                seen += span;
                i = (i + span) & mask;
            }
            return {-1, false, fp};
        }
#endif
        for (uint32_t n = 0; n < capacity; ++n, i = (i + 1) & mask) {
            if (m[i] == 0) return {i, false, fp};
            if (m[i] == fp && k[i] == key) return {i, true, fp};
        }
        return {-1, false, fp};
    }

    // Slot holding key, or -1.
    int64_t find(const uint8_t *b, uint32_t key) const {
        const Probe p = probe(b, key);
        return p.found ? p.slot : -1;
    }

    V *get(uint8_t *b, uint32_t key) const {
        int64_t s = find(b, key);
        return s < 0 ? nullptr : &values(b)[s];
    }
    const V *get(const uint8_t *b, uint32_t key) const {
        int64_t s = find(b, key);
        return s < 0 ? nullptr : &values(b)[s];
    }

    struct GetOrPut {
        V *value;
        bool found_existing;
    };
    // A present key is found even when the map is full; a new one then fails.
    [[nodiscard]] lib::Result<GetOrPut> getOrPut(uint8_t *b, uint32_t key) const {
        if (capacity == 0) return lib::Error::OutOfMemory;
        const Probe p = probe(b, key);
        if (p.found) return GetOrPut{&values(b)[p.slot], true};
        if (full(b) || p.slot < 0) return lib::Error::OutOfMemory;
        meta(b)[p.slot] = p.fp;
        keys(b)[p.slot] = key;
        setCount(b, count(b) + 1);
        return GetOrPut{&values(b)[p.slot], false};
    }

    bool remove(uint8_t *b, uint32_t key) const {
        int64_t s = find(b, key);
        if (s < 0) return false;
        removeSlot(b, static_cast<uint32_t>(s));
        return true;
    }

    void removeSlot(uint8_t *b, uint32_t hole) const {
        const uint32_t mask = capacity - 1;
        uint8_t *m = meta(b);
        uint32_t *k = keys(b);
        V *v = values(b);
        uint32_t i = hole;
        for (uint32_t n = 0; n + 1 < capacity; ++n) {
            i = (i + 1) & mask;
            if (m[i] == 0) break;
            const uint32_t home = static_cast<uint32_t>(hash::offsetHash(k[i])) & mask;
            const uint32_t to_hole = (hole - home) & mask;
            const uint32_t to_self = (i - home) & mask;
            if (to_hole < to_self) {
                m[hole] = m[i];
                k[hole] = k[i];
                v[hole] = v[i];
                hole = i;
            }
        }
        m[hole] = 0;
        k[hole] = 0;
        std::memset(static_cast<void *>(&v[hole]), 0, sizeof(V));
        setCount(b, count(b) - 1);
    }
};

} // namespace terminal::hash_map
