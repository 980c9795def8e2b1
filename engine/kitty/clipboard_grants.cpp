/*
 * Keeps a short list of owned passwords with read and write flags, searched from the oldest on. A
 * grant either raises a flag on the matching entry or appends a copy of the key. The pointer find
 * returns leads into the array, so a later grant or deinit can change what it points at.
 */
#include "kitty/clipboard_grants.h"

#include <algorithm>
#include <cstring>

namespace terminal::kitty::clipboard_grants {

namespace {
bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
} // namespace

const Grants::Entry *Grants::find(std::span<const uint8_t> key) const {
    for (size_t i = 0; i < len; ++i)
        if (equal(entries[i].keyBytes(), key)) return &entries[i];
    return nullptr;
}

lib::Status Grants::grant(const lib::allocator::Allocator &alloc, std::span<const uint8_t> key,
                          bool write) {
    if (key.empty() || key.size() > kMaxKeyBytes) return {};
    for (size_t i = 0; i < len; ++i) {
        if (equal(entries[i].keyBytes(), key)) {
            (write ? entries[i].write : entries[i].read) = true;
            return {};
        }
    }
    // Copy first, so a refusal leaves every entry in place.
    auto *copy = static_cast<uint8_t *>(alloc.alloc(key.size(), 0));
    if (copy == nullptr) return lib::Error::OutOfMemory;
    std::memcpy(copy, key.data(), key.size());
    if (len == kMaxEntries) {
        alloc.free(entries[0].key, entries[0].key_len, 0);
        // Slots 1 to 31 move down by one. The last slot then repeats its neighbour's key pointer
        // until the append below overwrites it, so no key has two owners.
        std::move(entries.begin() + 1, entries.end(), entries.begin());
        --len;
    }
    entries[len++] = Entry{copy, key.size(), !write, write};
    return {};
}

void Grants::deinit(const lib::allocator::Allocator &alloc) {
    for (size_t i = 0; i < len; ++i)
        alloc.free(entries[i].key, entries[i].key_len, 0);
    entries = {};
    len = 0;
}

} // namespace terminal::kitty::clipboard_grants
