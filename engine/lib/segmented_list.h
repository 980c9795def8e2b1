// An append-only list whose elements never move: the first N live inside the
// list itself, the rest in blocks that double in size (2N, 4N, 8N, ...
// elements). A pointer to an element stays valid until the list is freed,
// and the common short list costs no allocation at all.
//
// The list is a plain aggregate so that it can sit inside a tagged union;
// a zeroed list is empty. Its blocks come from the allocator passed to each
// call, which must be the same one every time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lib/allocator.h"
#include "lib/error.h"

namespace datastruct::segmented_list {

template <class T, size_t N> struct SegmentedList {
    static_assert(N > 0 && std::has_single_bit(N), "inline count must be a power of two");
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr unsigned kInlineLog = unsigned(std::countr_zero(N));

    T inline_elems[N];
    T **blocks;
    uint32_t block_count;
    uint32_t len;

    size_t size() const { return len; }
    bool empty() const { return len == 0; }

    // Elements a block holds: block k has 2^(k+1) times the inline count.
    static constexpr size_t blockElems(unsigned k) { return N << (k + 1); }
    size_t capacity() const {
        return N + (block_count == 0 ? 0 : (N << (block_count + 1)) - 2 * N);
    }

    T &at(size_t i) {
        if (i < N) return inline_elems[i];
        const size_t j = i + N;
        const unsigned top = unsigned(std::bit_width(j)) - 1;
        const unsigned block = top - kInlineLog - 1;
        return blocks[block][j - (size_t{1} << top)];
    }
    const T &at(size_t i) const { return const_cast<SegmentedList *>(this)->at(i); }

    // The address of a new last element (zeroed), or OutOfMemory with the
    // list unchanged.
    [[nodiscard]] lib::Result<T *> addOne(const lib::allocator::Allocator &alloc) {
        if (len == UINT32_MAX) return lib::Error::OutOfMemory;
        if (len >= capacity()) {
            // Exactly one block is missing: a full list has used every block.
            const uint32_t count = block_count + 1;
            constexpr uint8_t kTableAlign = lib::allocator::Allocator::alignLog(alignof(T *));
            constexpr uint8_t kBlockAlign = lib::allocator::Allocator::alignLog(alignof(T));
            auto **table = static_cast<T **>(alloc.alloc(sizeof(T *) * count, kTableAlign));
            if (table == nullptr) return lib::Error::OutOfMemory;
            const size_t elems = blockElems(block_count);
            if (elems > SIZE_MAX / sizeof(T)) {
                alloc.free(table, sizeof(T *) * count, kTableAlign);
                return lib::Error::OutOfMemory;
            }
            auto *block = static_cast<T *>(alloc.alloc(sizeof(T) * elems, kBlockAlign));
            if (block == nullptr) {
                alloc.free(table, sizeof(T *) * count, kTableAlign);
                return lib::Error::OutOfMemory;
            }
            if (block_count > 0) {
                std::memcpy(table, blocks, sizeof(T *) * block_count);
                alloc.free(blocks, sizeof(T *) * block_count, kTableAlign);
            }
            table[block_count] = block;
            blocks = table;
            block_count = count;
        }
        T *slot = &at(len);
        std::memset(static_cast<void *>(slot), 0, sizeof(T));
        ++len;
        return slot;
    }

    // Frees the blocks, last first, then the table; the list is empty after.
    void deinit(const lib::allocator::Allocator &alloc) {
        constexpr uint8_t kTableAlign = lib::allocator::Allocator::alignLog(alignof(T *));
        constexpr uint8_t kBlockAlign = lib::allocator::Allocator::alignLog(alignof(T));
        for (uint32_t k = block_count; k-- > 0;)
            alloc.free(blocks[k], sizeof(T) * blockElems(k), kBlockAlign);
        if (block_count > 0) alloc.free(blocks, sizeof(T *) * block_count, kTableAlign);
        blocks = nullptr;
        block_count = 0;
        len = 0;
    }
};

} // namespace datastruct::segmented_list
