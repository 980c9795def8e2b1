// Permissions a host asked the terminal to remember for a program's
// password, so that later clipboard requests with the same password carry
// a granted flag. At most 32 passwords; the oldest gives way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"

namespace terminal::kitty::clipboard_grants {

struct Grants {
    static constexpr size_t kMaxEntries = 32;
    static constexpr size_t kMaxKeyBytes = 128;

    struct Entry {
        // An owned copy of the password.
        uint8_t *key = nullptr;
        size_t key_len = 0;
        bool read = false;
        bool write = false;

        std::span<const uint8_t> keyBytes() const { return {key, key_len}; }
    };

    // In insertion order: the first is the oldest.
    std::array<Entry, kMaxEntries> entries{};
    size_t len = 0;

    // Sets the read or write permission for `key`. An entry with an equal
    // key keeps its place; a new one is appended after dropping the oldest
    // when 32 exist. A key of 0 or more than 128 bytes changes nothing.
    // OutOfMemory leaves the grants as they were.
    [[nodiscard]] lib::Status grant(const lib::allocator::Allocator &alloc,
                                    std::span<const uint8_t> key, bool write);
    const Entry *find(std::span<const uint8_t> key) const;
    // Frees every entry; the grants are empty afterwards.
    void deinit(const lib::allocator::Allocator &alloc);
};

} // namespace terminal::kitty::clipboard_grants
