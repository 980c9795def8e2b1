// Cells between page records and pages: id remapping of the style and
// hyperlink tables, the per-cell store of the wide encodings, the repair of
// broken wide-character pairs, and the bulk conversions of the narrow
// encodings (one or two bytes of code point per cell).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/allocator.h"
#include "lib/error.h"
#include "page/page.h"

namespace terminal::snapshot::grid {

// Record id → page id over u16 ids, with the set of record ids seen. Only ids
// marked seen are ever looked up through the map, so the map itself needs no
// clearing.
class Remap {
  public:
    static constexpr size_t kIds = 65536;

    Remap() = default;
    Remap(const Remap &) = delete;
    Remap &operator=(const Remap &) = delete;
    ~Remap() { deinit(); }

    [[nodiscard]] lib::Status init(const lib::allocator::Allocator &alloc);
    void deinit();
    bool present() const { return map_ != nullptr; }

    bool seen(uint16_t id) const { return (seen_[id >> 6] >> (id & 63)) & 1; }
    void set(uint16_t id, uint16_t page_id) {
        map_[id] = page_id;
        seen_[id >> 6] |= uint64_t{1} << (id & 63);
    }
    // The page id of a record id; 0 for an id without an entry, or from an
    // absent Remap.
    uint16_t get(uint16_t id) const { return map_ && seen(id) ? map_[id] : 0; }

    // Calls f(page_id) for every seen id with a non-zero page id.
    template <typename F> void forEachMapped(F &&f) const {
        if (!map_) return;
        for (size_t w = 0; w < kIds / 64; ++w)
            for (uint64_t bits = seen_[w]; bits; bits &= bits - 1) {
                const size_t id = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
                if (map_[id]) f(map_[id]);
            }
    }

  private:
    lib::allocator::Allocator alloc_;
    uint16_t *map_ = nullptr;
    uint64_t *seen_ = nullptr;
};

// Stores one record cell word of encoding 2 or 3 at column x of a row:
// contents sanitised, style and hyperlink ids remapped (taking one reference
// on each), the row's marks set.
void applyCell(::terminal::page::Page &page, ::terminal::page::Row *row,
               ::terminal::page::Cell *cells, uint16_t x, uint64_t v, const Remap *styles,
               const Remap *links);

// applyCell over n record words of `width` bytes (4 or 8) stored from column
// x on, with the same result as one call per cell.
void applyCells(::terminal::page::Page &page, ::terminal::page::Row *row,
                ::terminal::page::Cell *cells, uint16_t x, const uint8_t *words, unsigned width,
                size_t n, const Remap *styles, const Remap *links);

// Narrows wide cells and spacers of cells [0, n) that do not form valid
// pairs in a row of `cols` columns.
void repairWide(::terminal::page::Cell *cells, uint16_t n, uint16_t cols, bool wraps);

// Bulk conversions of the narrow encodings; `bytes` is the record's little-
// endian data. widenU16 turns surrogate values into U+FFFD.
void widenBytes(const uint8_t *bytes, ::terminal::page::Cell *cells, size_t n);
void widenU16(const uint8_t *bytes, ::terminal::page::Cell *cells, size_t n);
// Cells whose words use no bit outside 2-9 (narrowToBytes) or 2-17
// (narrowToU16).
void narrowToBytes(const ::terminal::page::Cell *cells, uint8_t *bytes, size_t n);
void narrowToU16(const ::terminal::page::Cell *cells, uint8_t *bytes, size_t n);

} // namespace terminal::snapshot::grid
