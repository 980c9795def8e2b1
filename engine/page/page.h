// A page: one zero-initialised, 4096-aligned block holding a run of rows of
// one width and every per-page store, all addressed by 32-bit offsets from
// the block start. The descriptor below lives outside the block (in the page
// list node) and records where each region lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "lib/error.h"
#include "page/bitmap_allocator.h"
#include "page/cell.h"
#include "page/hash_map.h"
#include "page/hyperlink.h"
#include "page/ref_counted_set.h"
#include "page/size.h"
#include "page/style.h"

namespace terminal::page {

struct Capacity {
    uint32_t grapheme_bytes = 8192;
    uint32_t string_bytes = 2048;
    uint16_t cols = 215;
    uint16_t rows = 215;
    uint16_t styles = 128;
    uint16_t hyperlink_bytes = 192;
    uint16_t hyperlink_cells = 64;

    // A capacity of the same block size (or less) with `cols` columns and the
    // most rows that fit; unchanged without a column count.
    [[nodiscard]] static lib::Result<Capacity> adjust(const Capacity &c,
                                                      std::optional<uint16_t> cols);
    friend bool operator==(const Capacity &, const Capacity &) = default;
};

inline constexpr Capacity std_capacity{};
// Block size of a page built from the standard capacity; every standard page
// of a page list is one such pooled block whatever its width.
inline constexpr size_t kStandardPageBytes = 397'312;

// A cell keeps at most this many extra codepoints; later ones are dropped.
inline constexpr uint32_t kMaxGraphemeCodepoints = 64;

// A cell's extra codepoints: count and block offset of the first one.
struct GraphemeSlice {
    uint64_t len = 0;
    size::Offset offset = 0;
    uint32_t reserved_ = 0;
};
static_assert(sizeof(GraphemeSlice) == 16);

// Styles are looked up once per SGR sequence, most often in vain when every
// cell has a colour of its own: their table keeps hash bits beside each id.
using StyleSetSlot = uint32_t;
inline constexpr uint32_t kStyleItemBytes = 24;
using StyleSet = ref_counted_set::RefCountedSet<style::Style, kStyleItemBytes, StyleSetSlot>;
using HyperlinkSet = ref_counted_set::RefCountedSet<hyperlink::PageEntry, 48>;
using GraphemeAlloc = bitmap_allocator::BitmapAllocator<16>;
using StringAlloc = bitmap_allocator::BitmapAllocator<32>;
using GraphemeMap = hash_map::HashMapUnmanaged<GraphemeSlice>;
using HyperlinkMap = hash_map::HashMapUnmanaged<uint16_t>;

// Set contexts: how values are hashed, compared and released.
struct StyleCtx {
    uint64_t hash(const style::Style &s) const { return s.hash(); }
    bool eql(const style::Style &a, const style::Style &b) const { return a == b; }
    void deleted(style::Style &) const {}
};

struct Page;

struct HyperlinkCtx {
    Page *page;              // the page holding the set (and stored strings)
    const Page *src_strings; // where a candidate's strings live; null = page
    uint64_t hash(const hyperlink::PageEntry &e) const;
    bool eql(const hyperlink::PageEntry &candidate, const hyperlink::PageEntry &stored) const;
    void deleted(hyperlink::PageEntry &e) const;
};

struct Page {
    struct MetaLayout {
        struct SetRegion {
            uint64_t start = 0, size = 0;
            uint32_t table_cap = 0, item_cap = 0, mask = 0;
            uint64_t table_start = 0, items_start = 0;
        };
        struct AllocRegion {
            uint64_t start = 0, size = 0;
            uint32_t chunk_count = 0, word_count = 0;
            uint64_t bitmap_start = 0, chunks_start = 0;
        };
        struct MapRegion {
            uint64_t start = 0, size = 0;
            uint32_t capacity = 0;
            uint64_t meta_start = 0, keys_start = 0, values_start = 0;
        };
        uint64_t total_size = 0;
        SetRegion styles;
        AllocRegion grapheme_alloc;
        MapRegion grapheme_map;
        AllocRegion string_alloc;
        SetRegion hyperlink_set;
        MapRegion hyperlink_map;

        static MetaLayout init(const Capacity &cap);
    };

    struct Layout {
        uint64_t rows_start = 0, rows_size = 0;
        uint64_t cells_start = 0, cells_size = 0;
        uint64_t extra_start = 0;
        uint64_t total_size = 0; // block size, a multiple of 4096
        MetaLayout meta;
        static Layout init(const Capacity &cap);
    };

    struct Size {
        uint16_t cols = 0;
        uint16_t rows = 0;
    };

    uint8_t *memory = nullptr;
    size_t memory_len = 0; // the layout's size; a pooled block may be longer
    size::Offset rows = 0;
    size::Offset cells = 0;
    StyleSet styles;
    // Ids of styles recently added: programs switch among a few hundred
    // colours, and a hit skips the set's hash and probe. An entry is only a
    // hint, checked against the live item it names; a set holds one live
    // item per value, so a hit gives the id the set's own lookup would.
    // Each entry keeps beside the id (low half) 16 check bits of the value
    // (high half), so a miss, the rule where every cell has a colour of its
    // own, does not read an unrelated item.
    static constexpr uint32_t kStyleHintBits = 8;
    uint32_t style_hints[1u << kStyleHintBits] = {};
    GraphemeAlloc grapheme_alloc;
    GraphemeMap grapheme_map;
    StringAlloc string_alloc;
    HyperlinkSet hyperlink_set;
    HyperlinkMap hyperlink_map;
    Size size;
    Capacity capacity;
    // Rows of the page moved (were rotated) since it was last drawn; set by
    // the scroll operations, never cleared by the engine.
    bool dirty = false;
    // Rows [size.rows, stale_rows) still hold the cells of the page that used
    // the block before: a block recycled at the history limit keeps its old
    // cells until growth brings each row into use and clears it there, while
    // the row is about to be written anyway. A stale cell row is named only
    // by its stale row's word. 0 when no row is stale; always above
    // size.rows otherwise. Only the last page of a list has stale rows.
    uint16_t stale_rows = 0;

    static uint64_t layoutSize(const Capacity &cap) { return Layout::init(cap).total_size; }

    // Lays a page out in `mem`, which must be all zeros and at least
    // layoutSize(cap) bytes. Only the row words are written. Row count 0.
    static Page initBuf(uint8_t *mem, const Capacity &cap);
    // Zeroes the page's bytes and lays it out again with the same capacity.
    void reinit();
    // Zeroes every byte the page may have written, leaving the block as a
    // fresh one for the next page laid out in it.
    void zeroForReuse();
    // The same for everything but the row and cell arrays: what a page laid
    // out again with the same rows and columns needs zeroed up front (its
    // row words are all rewritten, its cells are cleared row by row).
    void zeroStoresForReuse();

    // Rows and cells.
    Row *getRow(uint32_t y) const { return reinterpret_cast<Row *>(memory + rows) + y; }
    Cell *getCells(const Row *row) const { return reinterpret_cast<Cell *>(memory + row->cells()); }
    Cell *getCell(uint32_t x, uint32_t y) const { return getCells(getRow(y)) + x; }
    size::Offset offsetOf(const void *p) const {
        return static_cast<size::Offset>(static_cast<const uint8_t *>(p) - memory);
    }

    // Styles.
    [[gnu::always_inline]] const style::Style &style(uint16_t id) const {
        return styles.get(memory, id);
    }
    // Adds a style with one reference taken on its id.
    [[nodiscard, gnu::always_inline]] lib::Result<uint16_t> addStyle(const style::Style &s) {
        const StyleHintKey k = styleHintKey(s);
        const uint32_t e = style_hints[k.slot];
        // A dead item keeps its value until its id is reused, and ids past
        // next_id may be stale: only a live item below next_id counts.
        if ((e >> 16) == k.check) {
            const auto id = static_cast<uint16_t>(e);
            if (id != 0 && id < styles.next_id && styles.refCount(memory, id) != 0 &&
                style(id) == s) {
                styles.use(memory, id);
                return id;
            }
        }
        return addStyleToSet(s, k);
    }
    // True when item `id` holds the style whose two eight-byte words are
    // (lo, hi).
    [[gnu::always_inline]] bool styleIs(uint16_t id, uint64_t lo, uint64_t hi) const {
        const auto *v = reinterpret_cast<const uint8_t *>(styles.value(memory, id));
        uint64_t a, b;
        std::memcpy(&a, v, 8);
        std::memcpy(&b, v + 8, 8);
        return ((a ^ lo) | (b ^ hi)) == 0;
    }
    [[gnu::always_inline]] void useStyle(uint16_t id) { styles.use(memory, id); }
    [[gnu::always_inline]] void releaseStyle(uint16_t id) { styles.release(memory, id); }

    // Graphemes.
    std::optional<std::span<const uint32_t>> lookupGrapheme(const Cell *cell) const;
    [[nodiscard]] lib::Status appendGrapheme(Row *row, Cell *cell, uint32_t cp);
    void clearGrapheme(Cell *cell);

    // Hyperlinks.
    // Stores a hyperlink given by outside strings (duplicated into the page)
    // and returns its id with one reference taken.
    [[nodiscard]] lib::Result<uint16_t> insertHyperlink(const hyperlink::Hyperlink &link);
    // Hands one reference the caller holds on `id` to the cell's map entry.
    [[nodiscard]] lib::Status setHyperlink(Row *row, Cell *cell, uint16_t id);
    std::optional<uint16_t> lookupHyperlink(const Cell *cell) const;
    void clearHyperlink(Cell *cell);
    std::string_view hyperlinkUri(uint16_t id) const;
    std::string_view hyperlinkExplicitId(uint16_t id) const;

    // Releases every store reference of cells [x0, x1) of a row and zeroes
    // them, keeping the row's marks conservative.
    void clearCells(Row *row, uint16_t x0, uint16_t x1);

    // The style part of clearCells on a styled row: gives back the style
    // references of cells [x0, x1) and sets the row's styled mark as
    // clearCells leaves it; the cells themselves are left for the caller to
    // zero.
    void releaseRowStyles(Row *row, uint16_t x0, uint16_t x1);

    // Copies columns [x0, min(x1, widths)) of src_row of `src` into dst_row of
    // this page, recreating every store reference here.
    [[nodiscard]] lib::Status clonePartialRowFrom(const Page &src, Row *dst_row, const Row *src_row,
                                                  uint16_t x0, uint16_t x1);
    // Moves `count` cells between two different rows of this page.
    void moveCells(Row *src_row, uint16_t src_x, Row *dst_row, uint16_t dst_x, uint16_t count);

    // The capacity holding exactly rows [y0, y1) and nothing more.
    Capacity exactRowCapacity(uint16_t y0, uint16_t y1) const;

    // Where a style's hint lives and the check bits kept with its id. The
    // slot is every byte of the value folded together (the underline
    // colour and flags turned by 21 bits first), so values that differ in
    // one field alone, as the 256 colours of one ground do, never share a
    // slot; the check bits come from a multiply, unrelated to the slot.
    struct StyleHintKey {
        uint32_t slot;
        uint32_t check;
    };
    [[gnu::always_inline]] static StyleHintKey styleHintKey(const style::Style &s) {
        uint64_t lo, hi;
        std::memcpy(&lo, &s, 8);
        std::memcpy(&hi, reinterpret_cast<const uint8_t *>(&s) + 8, 8);
        uint64_t x = lo ^ ((hi << 21) | (hi >> 43));
        const auto check = static_cast<uint32_t>((x * 0x9E3779B97F4A7C15ull) >> 48);
        x ^= x >> 32;
        x ^= x >> 16;
        x ^= x >> 8;
        return {static_cast<uint32_t>(x) & ((1u << kStyleHintBits) - 1), check};
    }

    // Give back the style references of cells [x0, x1), one run of equal
    // ids at a time, and leave the cells as they are; true when any of them
    // had a style. The walk exists twice, with 128-bit vectors and for
    // processors with AVX-512, with the same counts; erasing uses the second
    // where lib::cpu::kAvx512 says it runs.
    bool releaseStyleRuns128(const Cell *cells, uint16_t x0, uint16_t x1);
#if defined(__x86_64__) && defined(__GNUC__)
#define REZEDED_STYLE_RUNS_AVX3 1
    bool releaseStyleRunsAvx3(const Cell *cells, uint16_t x0, uint16_t x1);
#endif

  private:
    [[nodiscard]] lib::Result<uint16_t> addStyleToSet(const style::Style &s, StyleHintKey k);
    void clearRange(Row *row, uint16_t x0, uint16_t x1, bool always_zero);
};

// Duplicates an entry's strings from `src` into `dst` (same page: unchanged).
[[nodiscard]] lib::Result<hyperlink::PageEntry> dupeEntry(const hyperlink::PageEntry &e,
                                                          const Page &src, Page &dst);
void freeEntry(const hyperlink::PageEntry &e, Page &page);

// Copies a row's cells without any store reference: text, colours, widths and
// row bits survive; styles, hyperlinks and extra codepoints are dropped.
void clonePlain(Page &dst, Row *drow, const Page &src, const Row *srow);

} // namespace terminal::page

namespace terminal::style {
using Set = page::StyleSet;
}
namespace terminal::hyperlink {
using Set = page::HyperlinkSet;
}
