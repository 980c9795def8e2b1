// A growable byte buffer owned through an engine allocator: the kitty
// parser's payload, the data of an image being loaded, converted pixels.
// The list does not remember its allocator; every call that allocates or
// frees takes it, so a record holding lists stays plain data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"

namespace terminal::kitty {

struct ByteList {
    uint8_t *ptr = nullptr;
    size_t len = 0;
    size_t cap = 0;

    std::span<uint8_t> items() { return {ptr, len}; }
    std::span<const uint8_t> items() const { return {ptr, len}; }
    bool empty() const { return len == 0; }

    // Capacity of exactly `new_cap` bytes (at least `len`); the bytes held
    // stay. Fails with OutOfMemory and leaves the list unchanged.
    [[nodiscard]] lib::Status setCapacity(const lib::allocator::Allocator &alloc, size_t new_cap);
    // Room for `n` more bytes; a list that must grow takes n' + n'/2 + 128
    // bytes, n' being the length it must hold, so appends cost amortised
    // constant time.
    [[nodiscard]] lib::Status ensureUnused(const lib::allocator::Allocator &alloc, size_t n);
    [[nodiscard]] lib::Status append(const lib::allocator::Allocator &alloc,
                                     std::span<const uint8_t> bytes);
    // Gives back the capacity beyond the length (best effort: a list the
    // allocator cannot shrink keeps it).
    void shrinkToFit(const lib::allocator::Allocator &alloc);
    void deinit(const lib::allocator::Allocator &alloc);
    // Hands the buffer to the caller; the list is empty afterwards.
    ByteList take() {
        ByteList out = *this;
        *this = {};
        return out;
    }
};

} // namespace terminal::kitty
