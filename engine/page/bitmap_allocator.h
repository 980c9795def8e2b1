// Chunk allocator inside a page block: a bitmap of u64 words (1 = in use)
// followed by the chunks. The header lives in the page descriptor; the bitmap
// and chunks live in the block, so an all-zero block is an empty allocator.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "lib/error.h"
#include "page/size.h"

namespace terminal::bitmap_allocator {

// Finds n free chunks in words[0..count), marks them used and returns the
// index of the first. A run of at most 64 never crosses a word boundary.
std::optional<uint32_t> findFreeChunks(uint64_t *words, uint32_t count, uint32_t n);

template <uint32_t ChunkSize> struct BitmapAllocator {
    static constexpr uint32_t kChunkSize = ChunkSize;

    size::Offset bitmap = 0; // absolute offset of the bitmap words
    size::Offset chunks = 0; // absolute offset of chunk 0
    uint32_t word_count = 0;
    uint32_t free_word_hint = 0;

    uint64_t *words(uint8_t *base) const { return reinterpret_cast<uint64_t *>(base + bitmap); }
    const uint64_t *words(const uint8_t *base) const {
        return reinterpret_cast<const uint64_t *>(base + bitmap);
    }
    uint32_t chunkCount() const { return word_count * 64; }
    static uint32_t chunksFor(uint64_t bytes) {
        return static_cast<uint32_t>((bytes + ChunkSize - 1) / ChunkSize);
    }

    // Returns the absolute offset of the first of ceil(bytes / chunk size)
    // contiguous chunks.
    [[nodiscard]] lib::Result<size::Offset> alloc(uint8_t *base, uint64_t bytes) {
        const uint64_t n = (bytes + ChunkSize - 1) / ChunkSize;
        if (n == 0) return chunks;
        if (n > chunkCount()) return lib::Error::OutOfMemory;
        uint64_t *w = words(base);
        const uint32_t start = free_word_hint < word_count ? free_word_hint : word_count;
        auto found = findFreeChunks(w + start, word_count - start, static_cast<uint32_t>(n));
        if (!found) return lib::Error::OutOfMemory;
        uint32_t h = start;
        while (h < word_count && w[h] == ~uint64_t{0})
            ++h;
        free_word_hint = h;
        return static_cast<size::Offset>(chunks + (uint64_t{start} * 64 + *found) * ChunkSize);
    }

    void free(uint8_t *base, size::Offset off, uint64_t bytes) {
        const uint64_t n = (bytes + ChunkSize - 1) / ChunkSize;
        if (n == 0) return;
        uint64_t *w = words(base);
        uint64_t idx = (off - chunks) / ChunkSize;
        const uint32_t first_word = static_cast<uint32_t>(idx / 64);
        uint64_t left = n;
        while (left > 0) {
            const uint32_t bit = idx % 64;
            const uint64_t take = left < 64 - bit ? left : 64 - bit;
            const uint64_t mask = take == 64 ? ~uint64_t{0} : ((uint64_t{1} << take) - 1) << bit;
            w[idx / 64] &= ~mask;
            idx += take;
            left -= take;
        }
        if (first_word < free_word_hint) free_word_hint = first_word;
    }

    uint64_t usedChunks(const uint8_t *base) const {
        uint64_t c = 0;
        const uint64_t *w = words(base);
        for (uint32_t i = 0; i < word_count; ++i)
            c += std::popcount(w[i]);
        return c;
    }
    bool isUsed(const uint8_t *base, uint32_t chunk) const {
        return (words(base)[chunk / 64] >> (chunk % 64)) & 1;
    }
};

} // namespace terminal::bitmap_allocator
