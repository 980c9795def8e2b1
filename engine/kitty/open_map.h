// An open-addressing hash map of plain records for the kitty image store:
// linear probing over a power-of-two table, one control byte per slot.
//
// Removal leaves a tombstone and never moves another entry, so a walk over
// the slots may remove the entry it stands on (or any other) and carries on
// correctly. Only an insertion that needs room rebuilds the table; that is
// the one operation after which slot numbers and entry addresses are stale.
// Like the store's byte lists, the map does not remember its allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "lib/allocator.h"
#include "lib/error.h"

namespace terminal::kitty {

// A 64-bit finaliser: every input bit moves every output bit, so the low
// bits that pick a slot are as good as the high ones.
constexpr uint64_t mixHash(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Traits: static uint64_t hash(const K &); static bool eq(const K &, const K &).
template <class K, class V, class Traits> class OpenMap {
  public:
    struct Entry {
        K key;
        V value;
    };
    static_assert(std::is_trivially_copyable_v<Entry>);

    OpenMap() = default;

    size_t count() const { return len_; }
    // Slots to walk: 0 .. slots() - 1, each either occupied or not.
    size_t slots() const { return cap_; }
    bool occupied(size_t slot) const { return ctrl_[slot] == kFull; }
    Entry &at(size_t slot) { return entries_[slot]; }
    const Entry &at(size_t slot) const { return entries_[slot]; }

    std::optional<size_t> find(const K &key) const {
        if (len_ == 0) return std::nullopt;
        const size_t mask = cap_ - 1;
        for (size_t i = Traits::hash(key) & mask;; i = (i + 1) & mask) {
            const uint8_t c = ctrl_[i];
            if (c == kEmpty) return std::nullopt;
            if (c == kFull && Traits::eq(entries_[i].key, key)) return i;
        }
    }
    V *get(const K &key) {
        auto s = find(key);
        return s ? &entries_[*s].value : nullptr;
    }
    const V *get(const K &key) const {
        auto s = find(key);
        return s ? &entries_[*s].value : nullptr;
    }
    bool contains(const K &key) const { return find(key).has_value(); }

    // Room for `n` more keys without rebuilding. OutOfMemory leaves the map
    // as it was.
    [[nodiscard]] lib::Status ensureUnusedCapacity(const lib::allocator::Allocator &alloc,
                                                   size_t n) {
        if (n <= SIZE_MAX / 8 - len_ - tombstones_ && (len_ + tombstones_ + n) * 5 <= cap_ * 4)
            return {};
        if (n > SIZE_MAX / 8 - len_) return lib::Error::OutOfMemory;
        // Rebuilt tables start half full at most, so a run of insertions
        // rebuilds only now and then.
        size_t cap = kMinSlots;
        while (cap < (len_ + n) * 2)
            cap *= 2;
        return rebuild(alloc, cap);
    }

    struct Put {
        size_t slot;
        bool found;
    };
    // The slot of `key`, inserted with a zero value when absent. Needs room
    // for one more key (ensureUnusedCapacity).
    Put getOrPutAssumeCapacity(const K &key) {
        const size_t mask = cap_ - 1;
        std::optional<size_t> grave;
        for (size_t i = Traits::hash(key) & mask;; i = (i + 1) & mask) {
            const uint8_t c = ctrl_[i];
            if (c == kFull) {
                if (Traits::eq(entries_[i].key, key)) return {i, true};
                continue;
            }
            if (c == kTombstone) {
                if (!grave) grave = i;
                continue;
            }
            size_t slot = i;
            if (grave) {
                slot = *grave;
                --tombstones_;
            }
            ctrl_[slot] = kFull;
            entries_[slot] = Entry{key, V{}};
            ++len_;
            return {slot, false};
        }
    }

    void removeAt(size_t slot) {
        ctrl_[slot] = kTombstone;
        ++tombstones_;
        if (--len_ == 0) clearRetainingCapacity();
    }
    bool remove(const K &key) {
        auto s = find(key);
        if (!s) return false;
        removeAt(*s);
        return true;
    }

    void clearRetainingCapacity() {
        if (cap_) std::memset(ctrl_, kEmpty, cap_);
        len_ = 0;
        tombstones_ = 0;
    }
    void deinit(const lib::allocator::Allocator &alloc) {
        if (block_) alloc.free(block_, blockBytes(cap_), kAlignLog);
        *this = OpenMap{};
    }

  private:
    static constexpr uint8_t kEmpty = 0, kFull = 1, kTombstone = 2;
    static constexpr size_t kMinSlots = 8;
    static constexpr uint8_t kAlignLog = lib::allocator::Allocator::alignLog(alignof(Entry));

    static size_t blockBytes(size_t cap) { return cap * sizeof(Entry) + cap; }

    lib::Status rebuild(const lib::allocator::Allocator &alloc, size_t cap) {
        if (cap > SIZE_MAX / (sizeof(Entry) + 1)) return lib::Error::OutOfMemory;
        void *block = alloc.alloc(blockBytes(cap), kAlignLog);
        if (!block) return lib::Error::OutOfMemory;
        auto *entries = static_cast<Entry *>(block);
        auto *ctrl = reinterpret_cast<uint8_t *>(entries + cap);
        std::memset(ctrl, kEmpty, cap);
        const size_t mask = cap - 1;
        for (size_t s = 0; s < cap_; ++s) {
            if (ctrl_[s] != kFull) continue;
            size_t i = Traits::hash(entries_[s].key) & mask;
            while (ctrl[i] != kEmpty)
                i = (i + 1) & mask;
            ctrl[i] = kFull;
            std::memcpy(static_cast<void *>(&entries[i]), &entries_[s], sizeof(Entry));
        }
        if (block_) alloc.free(block_, blockBytes(cap_), kAlignLog);
        block_ = block;
        entries_ = entries;
        ctrl_ = ctrl;
        cap_ = cap;
        tombstones_ = 0;
        return {};
    }

    void *block_ = nullptr;
    Entry *entries_ = nullptr;
    uint8_t *ctrl_ = nullptr;
    size_t cap_ = 0;
    size_t len_ = 0;
    size_t tombstones_ = 0;
};

} // namespace terminal::kitty
