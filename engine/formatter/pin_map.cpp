/*
 * Keeps two growing arrays: one coordinate per output byte, and a table of node runs that each
 * store only the index where they begin. Appending registers the node first, so a run's start
 * equals the coordinate count at that moment. Lookup then finds the run by binary search and reads
 * the coordinate directly by index.
 */
#include "formatter/pin_map.h"

#include <algorithm>
#include <cstring>

namespace terminal::formatter {

namespace {

// Grows a trivially copyable array geometrically to hold `need` items.
template <typename T>
bool growArray(const lib::allocator::Allocator &alloc, T *&items, uint64_t len, uint64_t &cap,
               uint64_t need) {
    // On failure the array, its length and capacity stay as they were. Growth at least doubles:
    // capacity 64 with need 65 gives 128, with need 200 gives 200.
    if (need <= cap) return true;
    if (need > SIZE_MAX / sizeof(T)) return false;
    uint64_t new_cap = std::max<uint64_t>(need, 64);
    if (cap <= SIZE_MAX / sizeof(T) / 2) new_cap = std::max(new_cap, cap * 2);
    T *mem = alloc.allocArray<T>(static_cast<size_t>(new_cap));
    if (!mem) return false;
    if (len != 0)
        std::memcpy(static_cast<void *>(mem), items, static_cast<size_t>(len) * sizeof(T));
    if (items) alloc.freeArray(items, static_cast<size_t>(cap));
    items = mem;
    cap = new_cap;
    return true;
}

} // namespace

lib::Status PinMap::Map::setNode(const lib::allocator::Allocator &alloc, PageList::Node *node) {
    if (nodes_len_ != 0 && nodes_[nodes_len_ - 1].node == node) return {};
    if (!growArray(alloc, nodes_, nodes_len_, nodes_cap_, nodes_len_ + 1))
        return lib::Error::OutOfMemory;
    nodes_[nodes_len_++] = {coords_len_, node};
    return {};
}

lib::Status PinMap::Map::reserve(const lib::allocator::Allocator &alloc, uint64_t n) {
    // A wrapped sum would look small enough to pass the capacity check.
    if (n > UINT64_MAX - coords_len_) return lib::Error::OutOfMemory;
    if (!growArray(alloc, coords_, coords_len_, coords_cap_, coords_len_ + n))
        return lib::Error::OutOfMemory;
    return {};
}

lib::Status PinMap::Map::appendCoordinate(const lib::allocator::Allocator &alloc,
                                          point::Coordinate c, uint64_t n) {
    if (n == 0) return {};
    if (auto st = reserve(alloc, n); !st.ok()) return st;
    std::fill(coords_ + coords_len_, coords_ + coords_len_ + n, c);
    coords_len_ += n;
    return {};
}

lib::Status PinMap::Map::append(const lib::allocator::Allocator &alloc, const PageList::Pin &pin,
                                uint64_t n) {
    if (n == 0) return {};
    if (auto st = setNode(alloc, pin.node); !st.ok()) return st;
    return appendCoordinate(alloc, {pin.x, pin.y}, n);
}

std::optional<PinMap::Map::Location> PinMap::Map::lookup(uint64_t i) const {
    if (i >= coords_len_) return std::nullopt;
    // The last entry whose first index is at most i.
    const NodeEntry *begin = nodes_;
    const NodeEntry *end = nodes_ + nodes_len_;
    // With runs starting at 0, 5 and 5, index 4 gives the first run and index 5 the third; the
    // second, which got no coordinates, is never returned.
    const NodeEntry *it = std::upper_bound(
        begin, end, i, [](uint64_t v, const NodeEntry &e) { return v < e.first_index; });
    if (it == begin) return std::nullopt;
    return Location{(it - 1)->node, coords_[i]};
}

void PinMap::Map::deinit(const lib::allocator::Allocator &alloc) {
    // Freeing takes the capacity, the size allocated, not the length. The reset leaves an empty
    // map that can be filled again.
    if (coords_) alloc.freeArray(coords_, static_cast<size_t>(coords_cap_));
    if (nodes_) alloc.freeArray(nodes_, static_cast<size_t>(nodes_cap_));
    coords_ = nullptr;
    nodes_ = nullptr;
    coords_len_ = coords_cap_ = nodes_len_ = nodes_cap_ = 0;
}

} // namespace terminal::formatter
