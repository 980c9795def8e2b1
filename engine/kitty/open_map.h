// A hash map of plain records for the kitty image store: the entries lie
// densely in one array, found through an open-addressing index (linear
// probing over a power-of-two table of entry numbers).
//
// Dense entries make the store's whole-map walks (eviction, number lookup,
// the delete selectors, orphan passes) one sequential pass over memory,
// which is what keeps them fast at thousands of images and placements.
//
// Removal moves the last entry into the removed one's place. Walks go from
// the last entry to the first (`occupiedSlots`), so a walk may remove the
// entry it stands on: what moves into its place was visited already. A walk
// must not remove any other entry of the same map, nor insert. Entry
// numbers and addresses are stale after any insertion or removal.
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
// bits that pick a table slot are as good as the high ones.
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
    // Entries are numbered 0 .. slots() - 1.
    size_t slots() const { return len_; }
    bool occupied(size_t slot) const { return slot < len_; }
    Entry &at(size_t slot) { return entries_[slot]; }
    const Entry &at(size_t slot) const { return entries_[slot]; }

    // Every entry, last to first: for (size_t s : map.occupiedSlots()).
    struct SlotRange {
        struct It {
            size_t left;
            size_t operator*() const { return left - 1; }
            It &operator++() {
                --left;
                return *this;
            }
            bool operator!=(const It &o) const { return left != o.left; }
        };
        size_t n;
        It begin() const { return {n}; }
        It end() const { return {0}; }
    };
    SlotRange occupiedSlots() const { return {len_}; }

    std::optional<size_t> find(const K &key) const {
        if (len_ == 0) return std::nullopt;
        const size_t t = tableSlotOf(key);
        if (table_[t] == kEmpty) return std::nullopt;
        return table_[t];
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

    // Room for `n` more keys without reallocating. OutOfMemory leaves the
    // map as it was.
    [[nodiscard]] lib::Status ensureUnusedCapacity(const lib::allocator::Allocator &alloc,
                                                   size_t n) {
        if (n > kMaxEntries - len_) return lib::Error::OutOfMemory;
        const size_t need = len_ + n;
        const bool grow_entries = need > entries_cap_;
        const bool rebuild = (need + tombstones_) * 5 > table_cap_ * 4;
        if (!grow_entries && !rebuild) return {};

        size_t entries_cap = entries_cap_;
        Entry *entries = entries_;
        if (grow_entries) {
            entries_cap = entries_cap_ < kMinEntries ? kMinEntries : entries_cap_;
            while (entries_cap < need)
                entries_cap = entries_cap > kMaxEntries / 2 ? kMaxEntries : entries_cap * 2;
            entries = alloc.allocArray<Entry>(entries_cap);
            if (!entries) return lib::Error::OutOfMemory;
        }
        size_t table_cap = table_cap_;
        uint32_t *table = table_;
        if (rebuild) {
            // A rebuilt table starts at most half full, so a run of
            // insertions rebuilds only now and then.
            table_cap = kMinTable;
            while (table_cap < need * 2)
                table_cap *= 2;
            table = alloc.allocArray<uint32_t>(table_cap);
            if (!table) {
                if (grow_entries) alloc.freeArray(entries, entries_cap);
                return lib::Error::OutOfMemory;
            }
        }

        if (grow_entries) {
            if (len_) std::memcpy(static_cast<void *>(entries), entries_, len_ * sizeof(Entry));
            alloc.freeArray(entries_, entries_cap_);
            entries_ = entries;
            entries_cap_ = entries_cap;
        }
        if (rebuild) {
            alloc.freeArray(table_, table_cap_);
            table_ = table;
            table_cap_ = table_cap;
            tombstones_ = 0;
            std::memset(table_, 0xFF, table_cap_ * sizeof(uint32_t));
            for (size_t i = 0; i < len_; ++i)
                table_[freeSlotFor(entries_[i].key)] = static_cast<uint32_t>(i);
        }
        return {};
    }

    struct Put {
        size_t slot;
        bool found;
    };
    // The entry of `key`, appended with a zero value when absent. Needs room
    // for one more key (ensureUnusedCapacity).
    Put getOrPutAssumeCapacity(const K &key) {
        if (len_ != 0) {
            const size_t t = tableSlotOf(key);
            if (table_[t] != kEmpty) return {table_[t], true};
        }
        const size_t t = freeSlotFor(key);
        if (table_[t] == kTombstone) --tombstones_;
        table_[t] = static_cast<uint32_t>(len_);
        entries_[len_] = Entry{key, V{}};
        return {len_++, false};
    }

    void removeAt(size_t slot) {
        table_[tableSlotOfEntry(slot)] = kTombstone;
        ++tombstones_;
        const size_t last = len_ - 1;
        if (slot != last) {
            table_[tableSlotOfEntry(last)] = static_cast<uint32_t>(slot);
            std::memcpy(static_cast<void *>(&entries_[slot]), &entries_[last], sizeof(Entry));
        }
        if (--len_ == 0) clearRetainingCapacity();
    }
    bool remove(const K &key) {
        auto s = find(key);
        if (!s) return false;
        removeAt(*s);
        return true;
    }

    void clearRetainingCapacity() {
        if (table_cap_) std::memset(table_, 0xFF, table_cap_ * sizeof(uint32_t));
        len_ = 0;
        tombstones_ = 0;
    }
    void deinit(const lib::allocator::Allocator &alloc) {
        alloc.freeArray(entries_, entries_cap_);
        alloc.freeArray(table_, table_cap_);
        *this = OpenMap{};
    }

  private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    static constexpr uint32_t kTombstone = UINT32_MAX - 1;
    static constexpr size_t kMaxEntries = UINT32_MAX - 2;
    static constexpr size_t kMinEntries = 8;
    static constexpr size_t kMinTable = 16;

    // The table slot holding `key`'s entry, or the empty slot ending its
    // probe run. The table always has an empty slot.
    size_t tableSlotOf(const K &key) const {
        const size_t mask = table_cap_ - 1;
        for (size_t i = Traits::hash(key) & mask;; i = (i + 1) & mask) {
            const uint32_t e = table_[i];
            if (e == kEmpty) return i;
            if (e != kTombstone && Traits::eq(entries_[e].key, key)) return i;
        }
    }
    // The table slot that points at entry `slot`.
    size_t tableSlotOfEntry(size_t slot) const {
        const size_t mask = table_cap_ - 1;
        for (size_t i = Traits::hash(entries_[slot].key) & mask;; i = (i + 1) & mask)
            if (table_[i] == slot) return i;
    }
    // Where a key known to be absent goes: the first tombstone or empty
    // slot of its probe run.
    size_t freeSlotFor(const K &key) const {
        const size_t mask = table_cap_ - 1;
        for (size_t i = Traits::hash(key) & mask;; i = (i + 1) & mask)
            if (table_[i] >= kTombstone) return i;
    }

    Entry *entries_ = nullptr;
    uint32_t *table_ = nullptr;
    size_t entries_cap_ = 0;
    size_t table_cap_ = 0;
    size_t len_ = 0;
    size_t tombstones_ = 0;
};

} // namespace terminal::kitty
