// The output-to-cell map: for every byte a formatter writes, the cell of the
// page list that byte stands for, so a byte offset in rendered text (a match,
// a click) can be turned back into a screen position. Optional: a formatter
// records into it only when the caller attaches one.
//
// Invariants for a map that started empty: one coordinate per byte written;
// the node table is ordered by first index, never names the same node twice
// in a row, and its first entry starts at 0 because every page is registered
// before its first coordinate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"
#include "page/page_list.h"
#include "page/point.h"

namespace terminal::formatter {

struct PinMap {
    struct NodeEntry {
        uint64_t first_index = 0;
        PageList::Node *node = nullptr;
    };

    // Owned by the caller, who creates it empty and frees it with deinit and
    // the allocator its lists grew through.
    class Map {
      public:
        Map() = default;
        Map(const Map &) = delete;
        Map &operator=(const Map &) = delete;

        std::span<const point::Coordinate> coordinates() const { return {coords_, coords_len_}; }
        std::span<const NodeEntry> nodes() const { return {nodes_, nodes_len_}; }
        uint64_t size() const { return coords_len_; }

        // Registers the page the next coordinates lie in; nothing when it is
        // already the last one registered. OutOfMemory when the table cannot
        // grow.
        [[nodiscard]] lib::Status setNode(const lib::allocator::Allocator &alloc,
                                          PageList::Node *node);
        // n copies of the pin's cell, in the pin's page; nothing for n = 0.
        [[nodiscard]] lib::Status append(const lib::allocator::Allocator &alloc,
                                         const PageList::Pin &pin, uint64_t n);
        // n copies of one coordinate in the page registered last.
        [[nodiscard]] lib::Status appendCoordinate(const lib::allocator::Allocator &alloc,
                                                   point::Coordinate c, uint64_t n);
        // Room for n more coordinates in one growth.
        [[nodiscard]] lib::Status reserve(const lib::allocator::Allocator &alloc, uint64_t n);
        // Appends within reserved room.
        void push(point::Coordinate c) { coords_[coords_len_++] = c; }

        struct Location {
            PageList::Node *node;
            point::Coordinate coord;
        };
        // The page and cell of output byte i: the last node entry whose first
        // index is at most i. None when i is past the end or no page covers it.
        std::optional<Location> lookup(uint64_t i) const;

        void deinit(const lib::allocator::Allocator &alloc);

      private:
        point::Coordinate *coords_ = nullptr;
        uint64_t coords_len_ = 0;
        uint64_t coords_cap_ = 0;
        NodeEntry *nodes_ = nullptr;
        uint64_t nodes_len_ = 0;
        uint64_t nodes_cap_ = 0;
    };

    // What the screen and terminal formatters carry.
    struct Ref {
        lib::allocator::Allocator alloc;
        Map *map = nullptr;
    };
};

} // namespace terminal::formatter
