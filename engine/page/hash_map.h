// Open-addressing map from a cell's block offset to a value, laid out inside
// the page block: u32 entry count, M metadata bytes (0 free, 0x80 | 7-bit
// fingerprint used), M u32 keys, M values. Linear probing with backward-shift
// removal, so there are no tombstones and a probe stops at the first free slot.
#pragma once

#include <cstdint>
#include <cstring>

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

    // Slot holding key, or -1.
    int64_t find(const uint8_t *b, uint32_t key) const {
        if (capacity == 0) return -1;
        const uint64_t h = hash::offsetHash(key);
        const uint8_t fp = static_cast<uint8_t>(0x80 | (h >> 57));
        const uint32_t mask = capacity - 1;
        const uint8_t *m = meta(b);
        const uint32_t *k = keys(b);
        uint32_t i = static_cast<uint32_t>(h) & mask;
        for (uint32_t n = 0; n < capacity; ++n, i = (i + 1) & mask) {
            if (m[i] == 0) return -1;
            if (m[i] == fp && k[i] == key) return i;
        }
        return -1;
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
        const uint64_t h = hash::offsetHash(key);
        const uint8_t fp = static_cast<uint8_t>(0x80 | (h >> 57));
        const uint32_t mask = capacity - 1;
        uint8_t *m = meta(b);
        uint32_t *k = keys(b);
        uint32_t i = static_cast<uint32_t>(h) & mask;
        int64_t free_slot = -1;
        for (uint32_t n = 0; n < capacity; ++n, i = (i + 1) & mask) {
            if (m[i] == 0) {
                free_slot = i;
                break;
            }
            if (m[i] == fp && k[i] == key) return GetOrPut{&values(b)[i], true};
        }
        if (full(b) || free_slot < 0) return lib::Error::OutOfMemory;
        m[free_slot] = fp;
        k[free_slot] = key;
        setCount(b, count(b) + 1);
        return GetOrPut{&values(b)[free_slot], false};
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
