/*
 * Resizes and fills a raw byte buffer whose length and capacity are tracked apart. Growth runs
 * from append through ensureUnused into setCapacity, which tries to change the block without
 * copying before it allocates a new one. The calls must be given the allocator that supplied the
 * buffer, since resizes and frees go back to it.
 */
#include "kitty/byte_list.h"

#include <cstring>

namespace terminal::kitty {

lib::Status ByteList::setCapacity(const lib::allocator::Allocator &alloc, size_t new_cap) {
    // A request below the length is raised to it, so no held byte is cut off; zero therefore
    // reaches deinit only for an empty list.
    if (new_cap < len) new_cap = len;
    if (new_cap == cap) return {};
    if (new_cap == 0) {
        deinit(alloc);
        return {};
    }
    if (ptr == nullptr) {
        auto *p = static_cast<uint8_t *>(alloc.alloc(new_cap, 0));
        if (!p) return lib::Error::OutOfMemory;
        ptr = p;
        cap = new_cap;
        return {};
    }
    if (alloc.resize(ptr, cap, 0, new_cap)) {
        cap = new_cap;
        return {};
    }
    if (void *p = alloc.remap(ptr, cap, 0, new_cap)) {
        ptr = static_cast<uint8_t *>(p);
        cap = new_cap;
        return {};
    }
    auto *p = static_cast<uint8_t *>(alloc.alloc(new_cap, 0));
    if (!p) return lib::Error::OutOfMemory;
    if (len) std::memcpy(p, ptr, len);
    alloc.free(ptr, cap, 0);
    ptr = p;
    cap = new_cap;
    return {};
}

lib::Status ByteList::ensureUnused(const lib::allocator::Allocator &alloc, size_t n) {
    if (cap - len >= n) return {};
    if (n > SIZE_MAX - len) return lib::Error::OutOfMemory;
    const size_t need = len + n;
    // With 100 bytes held and 60 more wanted beyond the capacity, need is 160, grown is 240 and
    // the capacity becomes 368. A sum that wraps falls below need and selects the exact size
    // instead.
    size_t grown = need + need / 2;
    if (grown < need || grown > SIZE_MAX - 128) return setCapacity(alloc, need);
    return setCapacity(alloc, grown + 128);
}

lib::Status ByteList::append(const lib::allocator::Allocator &alloc,
                             std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (auto st = ensureUnused(alloc, bytes.size()); !st) return st;
    std::memcpy(ptr + len, bytes.data(), bytes.size());
    len += bytes.size();
    return {};
}

void ByteList::shrinkToFit(const lib::allocator::Allocator &alloc) {
    if (cap == len || ptr == nullptr) return;
    if (len == 0) {
        deinit(alloc);
        return;
    }
    if (alloc.resize(ptr, cap, 0, len)) {
        cap = len;
        return;
    }
    if (void *p = alloc.remap(ptr, cap, 0, len)) {
        ptr = static_cast<uint8_t *>(p);
        cap = len;
    }
}

void ByteList::deinit(const lib::allocator::Allocator &alloc) {
    if (ptr) alloc.free(ptr, cap, 0);
    *this = {};
}

} // namespace terminal::kitty
