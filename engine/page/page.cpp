/*
 * Builds and edits a page: one memory block with row words, cells and the side stores for styles,
 * graphemes, strings and hyperlinks, all addressed by offsets from the block's start. The layout
 * code turns a capacity into byte regions, and initBuf turns those into the offsets the other
 * methods use. A cell holds just marks and a style id; its grapheme or hyperlink is found in a map
 * keyed by the cell's own offset, so copying or moving a cell also means updating the maps and
 * reference counts. Row flags tell which stores a row may use, and must not be clear while a cell
 * still uses one. clearRange gives everything back, and the row copies and moves call it on their
 * target first.
 */
#include "page/page.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(REZEDED_STYLE_RUNS_AVX3)
#include <immintrin.h>

#include "lib/cpu.h"
#endif

namespace terminal::page {

namespace {

// Works for any nonzero n, not just powers of two; 17 aligned to 16 gives 32, and 32 stays 32.
constexpr uint64_t alignUp(uint64_t x, uint64_t n) { return (x + n - 1) / n * n; }

// Zero gives 1, so callers that want an empty table for a zero capacity must test for it
// themselves.
uint64_t nextPow2(uint64_t v) {
    uint64_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

// Copies and moves look for this code point so that the target row gets its placeholder mark.
constexpr uint32_t kKittyPlaceholder = 0x10EEEE;

} // namespace

// ---------------------------------------------------------------------------
// Layout

Page::MetaLayout Page::MetaLayout::init(const Capacity &cap) {
    // Offsets here count from the start of the side stores, not of the block; initBuf adds
    // extra_start. Nothing here depends on the rows or columns, which Capacity::adjust relies on.
    MetaLayout m;
    uint64_t off = 0;

    // Style set.
    m.styles.start = off;
    if (cap.styles > 0) {
        // The table is a power of two so that a hash can be reduced with the mask, and 81.25 % of
        // its slots may have items. 100 styles give 128 slots, 104 items and a region of 256 +
        // 3328 bytes.
        const uint64_t t = nextPow2(cap.styles);
        m.styles.table_cap = static_cast<uint32_t>(t);
        m.styles.item_cap = static_cast<uint32_t>(static_cast<double>(t) * 0.8125);
        m.styles.mask = static_cast<uint32_t>(t - 1);
        // The region keeps the size of a table of 16-bit ids and 32-byte
        // items, so block sizes and rows per page stay as they were; the
        // set inside uses 32-bit tagged slots and 24-byte items, which fit.
        m.styles.table_start = off;
        m.styles.items_start = off + alignUp(sizeof(StyleSetSlot) * t, 16);
        m.styles.size = alignUp(2 * t, 16) + 32ull * m.styles.item_cap;
    }
    off = m.styles.start + m.styles.size;

    // Grapheme allocator.
    off = alignUp(off, 8);
    {
        auto &a = m.grapheme_alloc;
        // One bitmap bit stands for a 16-byte chunk, and the count is rounded up to whole 64-bit
        // words. 1,000 bytes need 63 chunks, so 64 are laid out behind an 8-byte bitmap.
        const uint64_t k = alignUp((uint64_t{cap.grapheme_bytes} + 15) / 16, 64);
        a.start = off;
        a.chunk_count = static_cast<uint32_t>(k);
        a.word_count = static_cast<uint32_t>(k / 64);
        a.bitmap_start = off;
        a.chunks_start = off + k / 8;
        a.size = 16 * k + k / 8;
        off += a.size;
    }

    // Grapheme map.
    off = alignUp(off, 8);
    {
        auto &g = m.grapheme_map;
        // One slot per 16-byte chunk asked for, rounded up to a power of two, as a grapheme entry
        // takes at least one chunk. The same 1,000 bytes give 64 slots.
        const uint64_t mm =
            cap.grapheme_bytes == 0 ? 0 : nextPow2((uint64_t{cap.grapheme_bytes} + 15) / 16);
        g.start = off;
        g.capacity = static_cast<uint32_t>(mm);
        g.meta_start = off + 4;
        // The count and the metadata bytes come first, so the keys need padding to 4 and the
        // values, which hold a 64-bit length, to 8.
        g.keys_start = off + alignUp(4 + mm, 4);
        g.values_start = off + alignUp(alignUp(4 + mm, 4) + 4 * mm, 8);
        g.size = (g.values_start - off) + 16 * mm;
        off += g.size;
    }

    // String allocator.
    off = alignUp(off, 8);
    {
        auto &a = m.string_alloc;
        // Same scheme as the grapheme allocator, but with 32-byte chunks.
        const uint64_t k = alignUp((uint64_t{cap.string_bytes} + 31) / 32, 64);
        a.start = off;
        a.chunk_count = static_cast<uint32_t>(k);
        a.word_count = static_cast<uint32_t>(k / 64);
        a.bitmap_start = off;
        a.chunks_start = off + k / 8;
        a.size = 32 * k + k / 8;
        off += a.size;
    }

    // Hyperlink set.
    m.hyperlink_set.start = off;
    // Below 48 bytes, the size of one item, there is no set at all. 192 bytes give 4 slots, 3
    // items and a region of 8 + 144 bytes.
    if (cap.hyperlink_bytes >= 48) {
        auto &s = m.hyperlink_set;
        const uint64_t t = nextPow2(cap.hyperlink_bytes / 48);
        s.table_cap = static_cast<uint32_t>(t);
        s.item_cap = static_cast<uint32_t>(static_cast<double>(t) * 0.8125);
        s.mask = static_cast<uint32_t>(t - 1);
        s.table_start = off;
        s.items_start = off + alignUp(2 * t, 8);
        s.size = alignUp(2 * t, 8) + 48ull * s.item_cap;
    }
    off += m.hyperlink_set.size;

    // Hyperlink map.
    off = alignUp(off, 4);
    {
        auto &h = m.hyperlink_map;
        // Rounds up so that the requested cells still fit under the map's 80 % load: 100 cells
        // need 125 slots, get 128, and initBuf then sets the limit to 102.
        const uint64_t mm = cap.hyperlink_cells == 0
                                ? 0
                                : nextPow2((uint64_t{cap.hyperlink_cells} * 100 + 79) / 80);
        h.start = off;
        h.capacity = static_cast<uint32_t>(mm);
        h.meta_start = off + 4;
        h.keys_start = off + alignUp(4 + mm, 4);
        h.values_start = h.keys_start + 4 * mm;
        h.size = alignUp((h.values_start - off) + 2 * mm, 4);
        off += h.size;
    }

    m.total_size = off;
    return m;
}

Page::Layout Page::Layout::init(const Capacity &cap) {
    Layout l;
    // Row words come first, then cells on a 128-byte boundary, then the stores. For 24 rows of 80
    // columns the rows take 192 bytes, the cells run from 256 to 15616, and the stores start
    // there. The total is a multiple of 4096.
    l.rows_start = 0;
    l.rows_size = uint64_t{cap.rows} * 8;
    l.cells_start = alignUp(l.rows_size, 128);
    l.cells_size = uint64_t{cap.rows} * cap.cols * 8;
    l.extra_start = alignUp(l.cells_start + l.cells_size, 16);
    l.meta = MetaLayout::init(cap);
    l.total_size = alignUp(l.extra_start + l.meta.total_size, 4096);
    return l;
}

lib::Result<Capacity> Capacity::adjust(const Capacity &c, std::optional<uint16_t> cols) {
    if (!cols) return c;
    // Refits the rows to a new width inside the block size of c, keeping the stores as they are.
    // Without a width the capacity comes back unchanged.
    const uint64_t w = *cols;
    const uint64_t h = Page::layoutSize(c);
    const uint64_t e = Page::MetaLayout::init(c).total_size;
    // The first test keeps h - e from wrapping; the second refuses a width of which not even one
    // row would fit.
    if (e >= h || h - e < w * 8 + 8) return lib::Error::OutOfMemory;
    // A row costs 8 bytes per cell plus its 8-byte row word. This ignores the alignment gaps, so
    // it may be slightly too high, and the loop below steps down to the first count whose real
    // layout fits.
    uint64_t r = std::min<uint64_t>((h - e) / (w * 8 + 8), 65535);
    Capacity out = c;
    out.cols = static_cast<uint16_t>(w);
    while (r > 0) {
        out.rows = static_cast<uint16_t>(r);
        if (Page::layoutSize(out) <= h) return out;
        --r;
    }
    return lib::Error::OutOfMemory;
}

Page Page::initBuf(uint8_t *mem, const Capacity &cap) {
    // The memory must already be zeroed: just the row words are written here, and the maps read a
    // zero metadata byte as a free slot and a zero count as empty.
    const Layout l = Layout::init(cap);
    Page p;
    p.memory = mem;
    p.memory_len = l.total_size;
    p.rows = static_cast<size::Offset>(l.rows_start);
    p.cells = static_cast<size::Offset>(l.cells_start);
    p.capacity = cap;
    // The page starts at its full width with no rows in use, whatever its capacity.
    p.size = {cap.cols, 0};
    const uint64_t x = l.extra_start;
    const auto &m = l.meta;

    p.styles.table_off = static_cast<size::Offset>(x + m.styles.table_start);
    p.styles.items_off = static_cast<size::Offset>(x + m.styles.items_start);
    p.styles.table_cap = m.styles.table_cap;
    p.styles.item_cap = m.styles.item_cap;
    p.styles.mask = m.styles.mask;

    p.grapheme_alloc.bitmap = static_cast<size::Offset>(x + m.grapheme_alloc.bitmap_start);
    p.grapheme_alloc.chunks = static_cast<size::Offset>(x + m.grapheme_alloc.chunks_start);
    p.grapheme_alloc.word_count = m.grapheme_alloc.word_count;

    p.grapheme_map.base_off = static_cast<size::Offset>(x + m.grapheme_map.start);
    p.grapheme_map.meta_off = static_cast<size::Offset>(x + m.grapheme_map.meta_start);
    p.grapheme_map.keys_off = static_cast<size::Offset>(x + m.grapheme_map.keys_start);
    p.grapheme_map.values_off = static_cast<size::Offset>(x + m.grapheme_map.values_start);
    p.grapheme_map.capacity = m.grapheme_map.capacity;
    // This map may fill to its last slot; a probe that passes all of them then reports that there
    // is no free one.
    p.grapheme_map.max_load = m.grapheme_map.capacity;

    p.string_alloc.bitmap = static_cast<size::Offset>(x + m.string_alloc.bitmap_start);
    p.string_alloc.chunks = static_cast<size::Offset>(x + m.string_alloc.chunks_start);
    p.string_alloc.word_count = m.string_alloc.word_count;

    p.hyperlink_set.table_off = static_cast<size::Offset>(x + m.hyperlink_set.table_start);
    p.hyperlink_set.items_off = static_cast<size::Offset>(x + m.hyperlink_set.items_start);
    p.hyperlink_set.table_cap = m.hyperlink_set.table_cap;
    p.hyperlink_set.item_cap = m.hyperlink_set.item_cap;
    p.hyperlink_set.mask = m.hyperlink_set.mask;

    p.hyperlink_map.base_off = static_cast<size::Offset>(x + m.hyperlink_map.start);
    p.hyperlink_map.meta_off = static_cast<size::Offset>(x + m.hyperlink_map.meta_start);
    p.hyperlink_map.keys_off = static_cast<size::Offset>(x + m.hyperlink_map.keys_start);
    p.hyperlink_map.values_off = static_cast<size::Offset>(x + m.hyperlink_map.values_start);
    p.hyperlink_map.capacity = m.hyperlink_map.capacity;
    // Probing stays short at this load, and MetaLayout::init has sized the map with the same 80 %
    // in mind.
    p.hyperlink_map.max_load = m.hyperlink_map.capacity * 80 / 100;

    // The low 32 bits of a row word are the block offset of its cells; the flags above them start
    // clear. Code that rewrites a row word has to keep these bits.
    Row *r = reinterpret_cast<Row *>(mem + l.rows_start);
    const uint64_t stride = uint64_t{cap.cols} * 8;
    for (uint32_t y = 0; y < cap.rows; ++y)
        r[y].raw = static_cast<uint32_t>(l.cells_start + y * stride);
    return p;
}

void Page::reinit() {
    // Clearing has to come first, since initBuf writes the row words into the cleared block.
    std::memset(memory, 0, memory_len);
    *this = initBuf(memory, capacity);
}

void Page::zeroForReuse() {
    // Clears the rows and cells and then the stores. The row words lose their cell offsets as
    // well, so they must be written again, as initBuf does, before the rows are used.
    const Layout l = Layout::init(capacity);
    std::memset(memory, 0, std::min<uint64_t>(l.extra_start, memory_len));
    zeroStoresForReuse();
}

void Page::zeroStoresForReuse() {
    // Style items past the highest id ever handed out were never written.
    // With many distinct styles that tail is a large part of the block, and
    // left alone it stays out of the resident set until a page needs it.
    const Layout l = Layout::init(capacity);
    // The layout is worked out again from the capacity, so it has to be the one the block was
    // built with.
    if (l.extra_start >= memory_len) return;
    const uint64_t region_end = l.extra_start + l.meta.styles.start + l.meta.styles.size;
    // Without style items there is no tail to spare, so everything from the stores on is cleared.
    if (styles.item_cap == 0 || region_end > memory_len) {
        std::memset(memory + l.extra_start, 0, memory_len - l.extra_start);
        return;
    }
    const uint64_t live_end =
        uint64_t{styles.items_off} + uint64_t{styles.high_id} * kStyleItemBytes;
    // The first clear takes the style table and the items used so far, the second everything
    // behind the style region. The bytes between live_end and region_end are left untouched.
    // high_id is read from this page object, so it must still be the old one at this point.
    std::memset(memory + l.extra_start, 0, live_end - l.extra_start);
    std::memset(memory + region_end, 0, memory_len - region_end);
}

// ---------------------------------------------------------------------------
// Cells

bool Cell::hasTextAny(std::span<const Cell> cells) {
    size_t i = 0;
    const size_t n = cells.size();
    for (; i + 8 <= n; i += 8) {
        // Eight cells are folded together first. If no code point bit is set in any of them, none
        // has text; if some are set and bit 1 is clear in all eight, at least one has. In a mixed
        // group a set bit may come from a cell whose content is not text, so each cell is asked.
        uint64_t any_cp = 0, any_tag1 = 0;
        for (size_t k = 0; k < 8; ++k) {
            any_cp |= cells[i + k].raw & kCodepointMask;
            any_tag1 |= cells[i + k].raw & 0x2;
        }
        if (any_cp == 0) continue;
        if (any_tag1 == 0) return true;
        for (size_t k = 0; k < 8; ++k)
            if (cells[i + k].hasText()) return true;
    }
    for (; i < n; ++i)
        if (cells[i].hasText()) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Hyperlink entries

uint64_t HyperlinkCtx::hash(const hyperlink::PageEntry &e) const {
    // Wyhash of the kind byte, the id (an implicit number, or the explicit id
    // and its length) and the uri and its length, laid end to end; the parts
    // are read where they are stored, so equal entries hash equally whatever
    // page holds their strings.
    const uint8_t *sb = (src_strings ? src_strings : page)->memory;
    const uint8_t kind = static_cast<uint8_t>(e.kind);
    const uint32_t implicit_id = e.implicitId();
    const uint64_t id_len = e.id_len, uri_len = e.uri.len;
    // Five pieces are the explicit case: kind, id, id length, uri, uri length. The implicit case
    // uses four.
    hash::Pieces<5> in;
    in.add(&kind, 1);
    if (e.kind == hyperlink::PageEntry::Kind::implicit) {
        in.add(&implicit_id, 4);
    } else {
        in.add(sb + e.id_offset, id_len);
        // The length keeps the border between id and uri in the hash: without it, id "ab" with uri
        // "c" and id "a" with uri "bc" would feed the same bytes.
        in.add(&id_len, 8);
    }
    in.add(sb + e.uri.offset, uri_len);
    in.add(&uri_len, 8);
    // Typical links fit a small staging copy, which hashes several times
    // faster than reading the parts piece by piece.
    uint8_t flat[512];
    // Which way is taken depends on the total size alone, so equal entries go the same way.
    if (in.size() > sizeof(flat)) return hash::wyhashOf(0, in);
    in.copy(0, in.size(), flat);
    return hash::wyhash(0, flat, in.size());
}

bool HyperlinkCtx::eql(const hyperlink::PageEntry &c, const hyperlink::PageEntry &s) const {
    if (c.kind != s.kind) return false;
    // The candidate c may have its strings in another page, named by src_strings; the stored entry
    // s has them in this one. Offsets from two pages can't be compared with each other, so the
    // bytes are.
    const uint8_t *cb = (src_strings ? src_strings : page)->memory;
    const uint8_t *pb = page->memory;
    if (c.kind == hyperlink::PageEntry::Kind::implicit) {
        if (c.implicitId() != s.implicitId()) return false;
    } else {
        if (c.id_len != s.id_len || std::memcmp(cb + c.id_offset, pb + s.id_offset, c.id_len) != 0)
            return false;
    }
    return c.uri.len == s.uri.len &&
           std::memcmp(cb + c.uri.offset, pb + s.uri.offset, c.uri.len) == 0;
}

// The strings go back to the allocator of the context's page, so that has to be the page holding
// the entry.
void HyperlinkCtx::deleted(hyperlink::PageEntry &e) const { freeEntry(e, *page); }

void freeEntry(const hyperlink::PageEntry &e, Page &page) {
    // An implicit entry keeps a number in id_offset, which must not be freed as if it were an
    // offset. Empty strings are skipped.
    if (e.kind == hyperlink::PageEntry::Kind::explicit_ && e.id_len != 0)
        page.string_alloc.free(page.memory, e.id_offset, e.id_len);
    if (e.uri.len != 0) page.string_alloc.free(page.memory, e.uri.offset, e.uri.len);
}

void clonePlain(Page &dst, Row *drow, const Page &src, const Row *srow) {
    // Copies the text of a row without anything that lives in the stores, so it needs no room in
    // dst and can't fail. The clear gives back what the old row held and blanks the columns past a
    // narrower source.
    dst.clearCells(drow, 0, dst.size.cols);
    const uint16_t end = std::min(dst.size.cols, src.size.cols);
    Cell *dc = dst.getCells(drow);
    const Cell *sc = src.getCells(srow);
    for (uint16_t x = 0; x < end; ++x) {
        Cell c = sc[x];
        c.setStyleId(0);
        c.setHyperlink(false);
        // The base code point stays in the cell; the further ones of the grapheme are dropped.
        if (c.hasGrapheme()) c.setContentTag(Cell::ContentTag::codepoint);
        dc[x] = c;
    }
    // The target keeps its own cell offset and its managed flags, which the clear has just reset;
    // taking those of the source would claim store entries the copy doesn't have.
    const uint64_t keep = Row::kCellsMask | Row::kManagedMask;
    drow->raw = (drow->raw & keep) | (srow->raw & ~keep);
    drow->setDirty(true);
}

lib::Result<hyperlink::PageEntry> dupeEntry(const hyperlink::PageEntry &e, const Page &src,
                                            Page &dst) {
    // Within one page the entry is returned with the same string offsets, so no second copy exists
    // and the caller must not free both.
    if (&src == &dst || src.memory == dst.memory) return e;
    hyperlink::PageEntry out = e;
    auto uri = dst.string_alloc.alloc(dst.memory, e.uri.len);
    if (!uri.ok()) return lib::Error::OutOfMemory;
    std::memcpy(dst.memory + uri.value(), src.memory + e.uri.offset, e.uri.len);
    out.uri.offset = uri.value();
    // An implicit id travels with the entry itself, so there is nothing to copy for it.
    if (e.kind == hyperlink::PageEntry::Kind::explicit_ && e.id_len != 0) {
        auto id = dst.string_alloc.alloc(dst.memory, e.id_len);
        if (!id.ok()) {
            // The uri copy is given back, so a failure takes nothing from dst.
            dst.string_alloc.free(dst.memory, uri.value(), e.uri.len);
            return lib::Error::OutOfMemory;
        }
        std::memcpy(dst.memory + id.value(), src.memory + e.id_offset, e.id_len);
        out.id_offset = id.value();
    }
    return out;
}

// ---------------------------------------------------------------------------
// Stores

lib::Result<uint16_t> Page::addStyleToSet(const style::Style &s, StyleHintKey k) {
    StyleCtx ctx;
    auto r = styles.add(memory, s, ctx);
    // The hint packs the id into the low 16 bits and the check above them. A failed add leaves the
    // old hint in place.
    if (r.ok()) style_hints[k.slot] = uint32_t{r.value()} | k.check << 16;
    return r;
}

std::optional<std::span<const uint32_t>> Page::lookupGrapheme(const Cell *cell) const {
    // The span holds the code points after the one in the cell and points into the block.
    // Appending may move them to another chunk, so it must not be kept across a change.
    const GraphemeSlice *s = grapheme_map.get(memory, offsetOf(cell));
    if (!s) return std::nullopt;
    return std::span<const uint32_t>(reinterpret_cast<const uint32_t *>(memory + s->offset),
                                     s->len);
}

lib::Status Page::appendGrapheme(Row *row, Cell *cell, uint32_t cp) {
    if (cell->hasGrapheme()) {
        GraphemeSlice *s = grapheme_map.get(memory, offsetOf(cell));
        if (s) {
            const uint64_t len = s->len;
            // At the limit the code point is dropped and the call still succeeds.
            if (len >= kMaxGraphemeCodepoints) return {};
            // A 16-byte chunk holds four code points, so a length that is not a multiple of four
            // has a free place in its last chunk. With 5 stored, the sixth goes to index 5 without
            // an allocation.
            if (len % 4 != 0) {
                reinterpret_cast<uint32_t *>(memory + s->offset)[len] = cp;
                s->len = len + 1;
                return {};
            }
            // The chunks are full: going from 4 to 5 code points takes a new run of 20 bytes,
            // rounded to two chunks. The old run is freed after the copy, so if no space is found
            // the grapheme stays as it was.
            auto fresh = grapheme_alloc.alloc(memory, (len + 1) * 4);
            if (!fresh.ok()) return lib::Error::OutOfMemory;
            uint32_t *dst = reinterpret_cast<uint32_t *>(memory + fresh.value());
            std::memcpy(dst, memory + s->offset, len * 4);
            dst[len] = cp;
            const size::Offset old = s->offset;
            s->offset = fresh.value();
            s->len = len + 1;
            grapheme_alloc.free(memory, old, len * 4);
            return {};
        }
        // A grapheme tag without an entry: start a new entry below.
    }
    auto chunk = grapheme_alloc.alloc(memory, 4);
    if (!chunk.ok()) return lib::Error::OutOfMemory;
    // The chunk is taken before the map is tried, so both refusals have to give it back. The cell
    // and row are marked last, once the entry exists.
    if (grapheme_map.full(memory)) {
        grapheme_alloc.free(memory, chunk.value(), 4);
        return lib::Error::OutOfMemory;
    }
    auto slot = grapheme_map.getOrPut(memory, offsetOf(cell));
    if (!slot.ok()) {
        grapheme_alloc.free(memory, chunk.value(), 4);
        return lib::Error::OutOfMemory;
    }
    *reinterpret_cast<uint32_t *>(memory + chunk.value()) = cp;
    *slot->value = GraphemeSlice{1, chunk.value(), 0};
    cell->setContentTag(Cell::ContentTag::codepoint_grapheme);
    row->setGrapheme(true);
    return {};
}

void Page::clearGrapheme(Cell *cell) {
    const size::Offset key = offsetOf(cell);
    const int64_t slot = grapheme_map.find(memory, key);
    if (slot >= 0) {
        // The slice is copied out because removeSlot may shift a later entry into this slot.
        const GraphemeSlice s = grapheme_map.values(memory)[slot];
        grapheme_alloc.free(memory, s.offset, s.len * 4);
        grapheme_map.removeSlot(memory, static_cast<uint32_t>(slot));
    }
    // The row's grapheme flag is left alone here, since other cells may need it; clearRange works
    // it out after its loop.
    cell->setContentTag(Cell::ContentTag::codepoint);
}

lib::Result<uint16_t> Page::insertHyperlink(const hyperlink::Hyperlink &link) {
    hyperlink::PageEntry e;
    e.kind = link.kind;
    // Copies the link's strings into the page first, because the set's entry refers to them by
    // block offset. The failures below free whatever has been copied by then.
    auto uri = string_alloc.alloc(memory, link.uri_len);
    if (!uri.ok()) return lib::Error::StringAllocOutOfMemory;
    std::memcpy(memory + uri.value(), link.uri, link.uri_len);
    e.uri = {link.uri_len, uri.value(), 0};
    if (link.kind == hyperlink::PageEntry::Kind::implicit) {
        e.id_offset = link.implicit_id;
    } else if (link.id_len != 0) {
        auto id = string_alloc.alloc(memory, link.id_len);
        if (!id.ok()) {
            string_alloc.free(memory, uri.value(), link.uri_len);
            return lib::Error::StringAllocOutOfMemory;
        }
        std::memcpy(memory + id.value(), link.id, link.id_len);
        e.id_len = link.id_len;
        e.id_offset = id.value();
    }
    // The strings are in this page by now, so the context names no other source for them.
    HyperlinkCtx ctx{this, nullptr};
    auto r = hyperlink_set.add(memory, e, ctx);
    if (!r.ok()) {
        freeEntry(e, *this);
        // A set that needs a rehash is reported apart from one that is out of room, so the caller
        // can tell the two.
        return r.error() == lib::Error::NeedsRehash ? lib::Error::HyperlinkSetNeedsRehash
                                                    : lib::Error::HyperlinkSetOutOfMemory;
    }
    return r.value();
}

lib::Status Page::setHyperlink(Row *row, Cell *cell, uint16_t id) {
    // Takes over one reference to id from the caller and adds none of its own. If the map has no
    // room, the reference stays with the caller.
    auto slot = hyperlink_map.getOrPut(memory, offsetOf(cell));
    if (!slot.ok()) return lib::Error::HyperlinkMapOutOfMemory;
    if (slot->found_existing) {
        const uint16_t old = *slot->value;
        // The cell's former link loses the reference its map entry stood for. When old and id are
        // the same, the one just handed over remains.
        hyperlink_set.release(memory, old);
    }
    *slot->value = id;
    cell->setHyperlink(true);
    row->setHyperlink(true);
    return {};
}

std::optional<uint16_t> Page::lookupHyperlink(const Cell *cell) const {
    const uint16_t *v = hyperlink_map.get(memory, offsetOf(cell));
    if (!v) return std::nullopt;
    return *v;
}

void Page::clearHyperlink(Cell *cell) {
    const int64_t slot = hyperlink_map.find(memory, offsetOf(cell));
    if (slot < 0) return;
    // Must run before removeSlot, which can put another cell's id into this slot. The row flag is
    // left to the caller.
    hyperlink_set.release(memory, hyperlink_map.values(memory)[slot]);
    hyperlink_map.removeSlot(memory, static_cast<uint32_t>(slot));
    cell->setHyperlink(false);
}

std::string_view Page::hyperlinkUri(uint16_t id) const {
    const auto &e = hyperlink_set.get(memory, id);
    // The view points into the block and holds while the entry is alive.
    return {reinterpret_cast<const char *>(memory + e.uri.offset), e.uri.len};
}

std::string_view Page::hyperlinkExplicitId(uint16_t id) const {
    const auto &e = hyperlink_set.get(memory, id);
    // An implicit entry has no id string; its id_offset is a number and must not be read as a
    // position.
    if (e.kind != hyperlink::PageEntry::Kind::explicit_) return {};
    return {reinterpret_cast<const char *>(memory + e.id_offset), e.id_len};
}

// ---------------------------------------------------------------------------
// Row copies

namespace {

// The walk over a range's style ids that both release walks share: the run
// before `at` ends there and gives its references back; the one from `at`
// has the cell's id.
struct StyleRuns {
    Page &page;
    const Cell *cs;
    uint32_t run_start;
    uint16_t run_id = 0;
    bool any = false;

    void boundary(uint32_t at) {
        // Runs of id 0 hold no references. For ids 5 5 0 7 the boundaries fall at cells 0, 2 and
        // 3: the second gives back two of 5, the third nothing, and finish one of 7.
        if (run_id != 0) {
            page.styles.releaseN(page.memory, run_id, at - run_start);
            any = true;
        }
        run_id = cs[at].styleId();
        run_start = at;
    }
    // Ends the last run at `x1`; whether any reference was given back.
    bool finish(uint32_t x1) {
        // The last run has no following cell to end it, and cs[x1] may lie past the row, so it is
        // closed here without reading a cell.
        if (run_id != 0) {
            page.styles.releaseN(page.memory, run_id, x1 - run_start);
            any = true;
        }
        return any;
    }
};

} // namespace

bool Page::releaseStyleRuns128(const Cell *cs, uint16_t x0, uint16_t x1) {
    StyleRuns runs{*this, cs, x0};
    auto boundary = [&](uint32_t at) { runs.boundary(at); };
    // A reference, not a copy: each boundary changes the id, and the next step has to compare with
    // the new one.
    const uint16_t &run_id = runs.run_id;
    uint32_t x = x0;
#if defined(__SSE2__)
    // Eight cells at a time: where the id changes is found for all of them
    // at once, so a row of words costs a step per run, not a test per cell
    // that fails at every word's end.
    const __m128i id_mask = _mm_set1_epi32(0xFFFF);
    auto ids = [&](const Cell *c) {
        // Turns four 64-bit cells into four 32-bit lanes of style ids. After the shift the id is
        // in the low half of each cell; the shuffle brings the two low halves of a pair together,
        // and the unpack joins the pairs.
        const auto *w = reinterpret_cast<const __m128i *>(c);
        const __m128i a =
            _mm_shuffle_epi32(_mm_srli_epi64(_mm_loadu_si128(w), Cell::kStyleShift), 0xD8);
        const __m128i b =
            _mm_shuffle_epi32(_mm_srli_epi64(_mm_loadu_si128(w + 1), Cell::kStyleShift), 0xD8);
        return _mm_and_si128(_mm_unpacklo_epi64(a, b), id_mask);
    };
    for (; x + 8 <= x1; x += 8) {
        const __m128i lo = ids(cs + x), hi = ids(cs + x + 4);
        // Each lane gets the id of the cell before it. The first lane of lo takes the id of the
        // current run, and the first lane of hi takes the last id of lo.
        const __m128i prev_lo = _mm_or_si128(_mm_slli_si128(lo, 4), _mm_cvtsi32_si128(run_id));
        const __m128i prev_hi = _mm_or_si128(_mm_slli_si128(hi, 4), _mm_srli_si128(lo, 12));
        unsigned differ =
            ~(unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lo, prev_lo)))) |
              unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(hi, prev_hi)))) << 4) &
            0xFFu;
        // One bit per cell whose id differs from its left neighbour. Taking the lowest first keeps
        // the boundaries in cell order, which the run lengths depend on.
        while (differ != 0) {
            boundary(x + unsigned(__builtin_ctz(differ)));
            differ &= differ - 1;
        }
    }
#endif
    // Handles the cells left over, or the whole range where SSE2 is not available.
    for (; x < x1; ++x)
        if (cs[x].styleId() != run_id) boundary(x);
    return runs.finish(x1);
}

#if defined(REZEDED_STYLE_RUNS_AVX3)
// Eight cells are one vector: each lane's id is compared with the lane
// before it (lane 0 with the last lane of the step before, which is the run
// being walked) by one mask instruction, and the row's last few cells are
// one masked load, not a test per cell. The marks of up to 64 cells are
// gathered before their runs are walked: a walk per eight cells ended after
// a varying number of runs, a guess lost at nearly every step of a row of
// words, where one walk per 64 cells loses it once.
//
// The compiler's own AVX-512 intrinsics start their unused results from a
// self-initialised value, which it then reports as maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::target("avx512f,avx512bw,avx512vl,avx512dq,bmi")]] bool
Page::releaseStyleRunsAvx3(const Cell *cs, uint16_t x0, uint16_t x1) {
    StyleRuns runs{*this, cs, x0};
    const __m512i id_mask = _mm512_set1_epi64(0xFFFF);
    // The ids of the step before; before the first, the unstyled run.
    __m512i last = _mm512_setzero_si512();
    for (uint32_t x = x0; x < x1;) {
        const uint32_t n = std::min<uint32_t>(64, x1 - x);
        uint64_t differ = 0;
        uint32_t k = 0;
        for (; k + 8 <= n; k += 8) {
            const __m512i ids = _mm512_and_si512(
                _mm512_srli_epi64(_mm512_loadu_si512(cs + x + k), Cell::kStyleShift), id_mask);
            // The align call shifts the ids up by one lane and fills lane 0 with lane 7 of the
            // step before. last is kept across the batches of 64, so a run crossing one is not
            // split.
            differ |= uint64_t{_mm512_cmpneq_epi64_mask(ids, _mm512_alignr_epi64(ids, last, 7))}
                      << k;
            last = ids;
        }
        // Reached just in the final batch, since the others are full 64 cells; that is why last
        // need not be updated after it. With 3 cells left the mask is 0b111.
        if (k < n) {
            // Lanes past the range are neither read nor compared; the range
            // ends here.
            const auto live = static_cast<__mmask8>((1u << (n - k)) - 1);
            const __m512i ids = _mm512_and_si512(
                _mm512_srli_epi64(_mm512_maskz_loadu_epi64(live, cs + x + k), Cell::kStyleShift),
                id_mask);
            differ |= uint64_t{_mm512_mask_cmpneq_epi64_mask(live, ids,
                                                             _mm512_alignr_epi64(ids, last, 7))}
                      << k;
        }
        // Bit k stands for cell x + k, and the lowest is taken first so that the runs end in
        // order.
        while (differ != 0) {
            runs.boundary(x + unsigned(__builtin_ctzll(differ)));
            differ &= differ - 1;
        }
        x += n;
    }
    return runs.finish(x1);
}
#pragma GCC diagnostic pop
#endif

void Page::releaseRowStyles(Row *row, uint16_t x0, uint16_t x1) {
    // Reads the style ids from the cells and does not change them, so it has to run before the
    // cells are zeroed.
    const Cell *cs = getCells(row);
    const uint16_t w = size.cols;
    const bool whole = x0 == 0 && x1 == w;
    // References go back one run of equal ids at a time: erased text is
    // mostly words in one style, and a count loaded and stored again for
    // every cell waits on its own last store.
#if defined(REZEDED_STYLE_RUNS_AVX3)
    const bool any =
        lib::cpu::kAvx512 ? releaseStyleRunsAvx3(cs, x0, x1) : releaseStyleRuns128(cs, x0, x1);
#else
    const bool any = releaseStyleRuns128(cs, x0, x1);
#endif
    // The mark stays while any cell of the row still names a style,
    // the erased ones included: the caller zeroes them after this.
    bool still = false;
    if (!whole) {
        still = any;
        // The cells outside the range are looked at when the range itself held no style. A mark
        // that stays set too long costs a needless walk later, while one cleared too early would
        // lose references.
        for (uint16_t x = 0; x < x0 && !still; ++x)
            still = cs[x].styleId() != 0;
        for (uint16_t x = x1; x < w && !still; ++x)
            still = cs[x].styleId() != 0;
    }
    row->setStyled(still);
}

void Page::clearCells(Row *row, uint16_t x0, uint16_t x1) { clearRange(row, x0, x1, true); }

void Page::clearRange(Row *row, uint16_t x0, uint16_t x1, bool always_zero) {
    // Gives back all that the cells x0 to x1 - 1 hold in the stores and then zeroes them. With
    // always_zero false, a row without managed memory is left as it is, which suits a caller about
    // to overwrite the cells anyway.
    if (x1 <= x0) return;
    Cell *cs = getCells(row);
    const uint16_t w = size.cols;
    const bool whole = x0 == 0 && x1 == w;
    // Read now, because the steps below may clear the flags it is made of.
    const bool had_managed = row->managedMemory();

    if (row->grapheme()) {
        for (uint16_t x = x0; x < x1; ++x)
            if (cs[x].hasGrapheme()) clearGrapheme(&cs[x]);
        // The cleared cells have lost their tag by now, so the scan over the row finds just those
        // outside the range. A whole-row clear needs no scan.
        bool still = false;
        if (!whole)
            for (uint16_t x = 0; x < w && !still; ++x)
                still = cs[x].hasGrapheme();
        row->setGrapheme(still);
    }
    // Each clearHyperlink drops the cell's map entry and one reference to its link, and the row
    // flag is then worked out the same way as for graphemes.
    if (row->hyperlink()) {
        for (uint16_t x = x0; x < x1; ++x)
            if (cs[x].hyperlink()) clearHyperlink(&cs[x]);
        bool still = false;
        if (!whole)
            for (uint16_t x = 0; x < w && !still; ++x)
                still = cs[x].hyperlink();
        row->setHyperlink(still);
    }
    if (row->styled()) releaseRowStyles(row, x0, x1);
    // If the row had managed memory the zeroing can't be skipped: the cells still carry the ids of
    // styles whose references were just given back.
    if (!always_zero && !had_managed) return;
    // On a partial clear the mark stays, since a placeholder may remain in the other cells.
    if (whole) row->setKittyVirtualPlaceholder(false);
    std::memset(static_cast<void *>(&cs[x0]), 0, static_cast<size_t>(x1 - x0) * sizeof(Cell));
}

lib::Status Page::clonePartialRowFrom(const Page &src, Row *dst_row, const Row *src_row,
                                      uint16_t x0, uint16_t x1) {
    // Copies columns x0 to end - 1, cut to the narrower page; an empty range succeeds without
    // touching the row. The target is cleared before the source is read, so the two must not be
    // the same row. On an error the cells copied so far stay, and what they hold is recorded in
    // the stores.
    const uint16_t end = std::min({x1, size.cols, src.size.cols});
    if (end <= x0) return {};
    const bool whole = x0 == 0 && end == size.cols;
    clearRange(dst_row, x0, end, false);

    // Row word.
    {
        const uint64_t d = dst_row->raw, s = src_row->raw;
        uint64_t r;
        if (whole) {
            // A whole-row copy takes all flags from the source; the cell offset still belongs to
            // the target.
            r = (s & ~Row::kCellsMask) | (d & Row::kCellsMask);
        } else {
            // A partial copy leaves wrapping and store use as the target has them; the loop below
            // sets the store flags again where a copied cell needs them.
            constexpr uint64_t keep = Row::kCellsMask | Row::kWrapBit | Row::kWrapContinuationBit |
                                      Row::kGraphemeBit | Row::kStyledBit | Row::kHyperlinkBit;
            r = (d & keep) | (s & ~keep & ~(Row::kDirtyBit | Row::kKnownBlankBit));
            // Dirty holds if either row was dirty, known blank just if both were: a blank target
            // that receives cells of a row not known to be blank is no longer known to be.
            r |= (d | s) & Row::kDirtyBit;
            r |= (d & s) & Row::kKnownBlankBit;
        }
        dst_row->raw = r;
    }

    Cell *dc = getCells(dst_row);
    const Cell *sc = src.getCells(src_row);
    // Within one block the link and style ids mean the same on both sides, so taking another
    // reference is enough.
    const bool same = src.memory == memory;

    // No cell here refers to a store, so the bytes can be copied as they are.
    if (!src_row->managedMemory()) {
        std::memcpy(&dc[x0], &sc[x0], static_cast<size_t>(end - x0) * sizeof(Cell));
    } else {
        for (uint16_t x = x0; x < end; ++x) {
            const Cell s = sc[x];
            Cell d = s;
            // The cell is first written as plain text. Each mark is set after its store has
            // accepted the entry, so an early return leaves no cell pointing at something it
            // doesn't own.
            d.setStyleId(0);
            d.setHyperlink(false);
            if (d.hasGrapheme()) d.setContentTag(Cell::ContentTag::codepoint);
            dc[x] = d;
            Cell *dcell = &dc[x];

            if (s.hasGrapheme()) {
                // A tag without an entry is copied as the base code point alone. Graphemes are not
                // counted by reference, so even a copy within the page gets its own chunks.
                if (auto cps = src.lookupGrapheme(&sc[x])) {
                    const uint64_t n = std::min<uint64_t>(cps->size(), kMaxGraphemeCodepoints);
                    auto chunks = grapheme_alloc.alloc(memory, n * 4);
                    if (!chunks.ok()) return lib::Error::GraphemeAllocOutOfMemory;
                    std::memcpy(memory + chunks.value(), cps->data(), n * 4);
                    auto slot = grapheme_map.full(memory)
                                    ? lib::Result<GraphemeMap::GetOrPut>(lib::Error::OutOfMemory)
                                    : grapheme_map.getOrPut(memory, offsetOf(dcell));
                    if (!slot.ok()) {
                        // The map took no entry, so the chunks would otherwise belong to no cell.
                        grapheme_alloc.free(memory, chunks.value(), n * 4);
                        return lib::Error::GraphemeMapOutOfMemory;
                    }
                    *slot->value = GraphemeSlice{n, chunks.value(), 0};
                    dcell->setContentTag(Cell::ContentTag::codepoint_grapheme);
                    dst_row->setGrapheme(true);
                }
            }

            if (s.hyperlink()) {
                const uint16_t *sid = src.hyperlink_map.get(src.memory, src.offsetOf(&sc[x]));
                const uint16_t src_id = sid ? *sid : 0;
                if (src_id != 0) {
                    uint16_t new_id;
                    if (same) {
                        hyperlink_set.use(memory, src_id);
                        new_id = src_id;
                    } else {
                        // Tested before the set is touched, so that no strings are copied for a
                        // cell that can't be recorded.
                        if (hyperlink_map.capacity == 0 || hyperlink_map.full(memory))
                            return lib::Error::HyperlinkMapOutOfMemory;
                        const auto &entry = src.hyperlink_set.get(src.memory, src_id);
                        // The entry sought has its strings in src, those in the set have theirs in
                        // this page. If the link is already here, one more reference replaces a
                        // copy of its strings.
                        HyperlinkCtx look{this, &src};
                        if (auto found = hyperlink_set.lookup(memory, entry, look)) {
                            hyperlink_set.use(memory, *found);
                            new_id = *found;
                        } else {
                            auto duped = dupeEntry(entry, src, *this);
                            if (!duped.ok()) return lib::Error::StringAllocOutOfMemory;
                            // The strings are now in this page, so this context, unlike look, has
                            // no other source.
                            HyperlinkCtx ctx{this, nullptr};
                            auto added =
                                hyperlink_set.addWithId(memory, duped.value(), src_id, ctx);
                            if (!added.ok()) {
                                // The set refused the entry; its strings must not
                                // stay behind in the string allocator.
                                freeEntry(duped.value(), *this);
                                return added.error() == lib::Error::NeedsRehash
                                           ? lib::Error::HyperlinkSetNeedsRehash
                                           : lib::Error::HyperlinkSetOutOfMemory;
                            }
                            // The source id is offered as the wanted id; an empty result means the
                            // entry went in under it, otherwise the value is the id to use.
                            new_id = added.value().value_or(src_id);
                        }
                    }
                    auto slot = hyperlink_map.getOrPut(memory, offsetOf(dcell));
                    if (!slot.ok()) {
                        // Give back the reference taken above, or the id would
                        // never die.
                        hyperlink_set.release(memory, new_id);
                        return lib::Error::HyperlinkMapOutOfMemory;
                    }
                    // A map entry stands for one reference, so replacing an id gives back the old
                    // one's.
                    if (slot->found_existing) {
                        const uint16_t old = *slot->value;
                        hyperlink_set.release(memory, old);
                    }
                    *slot->value = new_id;
                    dcell->setHyperlink(true);
                    dst_row->setHyperlink(true);
                }
            }

            if (const uint16_t sid = s.styleId(); sid != 0) {
                // Set before the style is added. If the add fails, the flag may stay with no
                // styled cell behind it, and the next clear sorts that out.
                dst_row->setStyled(true);
                if (same) {
                    styles.use(memory, sid);
                    dcell->setStyleId(sid);
                } else {
                    StyleCtx ctx;
                    // Ids differ between pages, so the style is added by value and the source id
                    // is a wish, as with links.
                    auto added = styles.addWithId(memory, src.style(sid), sid, ctx);
                    if (!added.ok())
                        return added.error() == lib::Error::NeedsRehash
                                   ? lib::Error::StyleSetNeedsRehash
                                   : lib::Error::StyleSetOutOfMemory;
                    dcell->setStyleId(added.value().value_or(sid));
                }
            }

            if ((s.contentTag() == Cell::ContentTag::codepoint ||
                 s.contentTag() == Cell::ContentTag::codepoint_grapheme) &&
                s.codepoint() == kKittyPlaceholder)
                dst_row->setKittyVirtualPlaceholder(true);
        }
    }

    if (src.size.cols < size.cols && src.size.cols > 0) {
        // A spacer head belongs in the last column. From a page 80 columns wide to one of 120 it
        // would land at column 79, in the middle of the row, so it becomes a plain narrow cell.
        Cell &c = dc[src.size.cols - 1];
        if (c.wide() == Cell::Wide::spacer_head) c.setWide(Cell::Wide::narrow);
    }
    return {};
}

void Page::moveCells(Row *src_row, uint16_t src_x, Row *dst_row, uint16_t dst_x, uint16_t count) {
    // Moves cells within the page and hands their store entries over, so nothing is allocated and
    // no reference count changes for them. The two ranges must not overlap: the target is cleared
    // before the source is read, and the source is zeroed at the end.
    if (count == 0) return;
    clearRange(dst_row, dst_x, static_cast<uint16_t>(dst_x + count), true);
    // The target now receives content, so it can't be taken for blank any more.
    dst_row->setKnownBlank(false);
    Cell *sc = getCells(src_row) + src_x;
    Cell *dc = getCells(dst_row) + dst_x;
    if (!src_row->managedMemory()) {
        std::memcpy(dc, sc, size_t{count} * sizeof(Cell));
    } else {
        bool any_style = false;
        for (uint16_t i = 0; i < count; ++i) {
            const Cell s = sc[i];
            dc[i] = s;
            if (s.hasGrapheme()) {
                const int64_t slot = grapheme_map.find(memory, offsetOf(&sc[i]));
                if (slot >= 0) {
                    const GraphemeSlice v = grapheme_map.values(memory)[slot];
                    // The map is keyed by cell offset, so the entry has to move to a new key.
                    // Removing the old one first makes room for the new one even in a full map.
                    // The chunks stay where they are.
                    grapheme_map.removeSlot(memory, static_cast<uint32_t>(slot));
                    auto put = grapheme_map.getOrPut(memory, offsetOf(&dc[i]));
                    if (put.ok()) *put->value = v;
                    dst_row->setGrapheme(true);
                }
                sc[i].setContentTag(Cell::ContentTag::codepoint);
            }
            if (s.hyperlink()) {
                const int64_t slot = hyperlink_map.find(memory, offsetOf(&sc[i]));
                if (slot >= 0) {
                    // The id keeps its reference as it changes cells, so there is no use or
                    // release here.
                    const uint16_t v = hyperlink_map.values(memory)[slot];
                    hyperlink_map.removeSlot(memory, static_cast<uint32_t>(slot));
                    auto put = hyperlink_map.getOrPut(memory, offsetOf(&dc[i]));
                    if (put.ok()) *put->value = v;
                    dst_row->setHyperlink(true);
                }
            }
            if ((s.contentTag() == Cell::ContentTag::codepoint ||
                 s.contentTag() == Cell::ContentTag::codepoint_grapheme) &&
                s.codepoint() == kKittyPlaceholder)
                dst_row->setKittyVirtualPlaceholder(true);
            // Style ids travel in the cell word and their references with them; the row just needs
            // its flag.
            any_style |= s.styleId() != 0;
        }
        if (any_style) dst_row->setStyled(true);
    }
    // Plain zeroing, not clearRange: the references now belong to the target, and giving them back
    // here would take them away from it.
    std::memset(static_cast<void *>(sc), 0, size_t{count} * sizeof(Cell));
    // After a partial move the other cells may still need the flags, so they stay set.
    if (count == size.cols) {
        src_row->setGrapheme(false);
        src_row->setStyled(false);
        src_row->setHyperlink(false);
        src_row->setKittyVirtualPlaceholder(false);
    }
}

Capacity Page::exactRowCapacity(uint16_t y0, uint16_t y1) const {
    // Works out the smallest stores that hold rows y0 to y1 - 1, y1 not included. The store sizes
    // are set to zero first, so a store the rows don't use takes no space.
    Capacity out{};
    out.grapheme_bytes = 0;
    out.string_bytes = 0;
    out.styles = 0;
    out.hyperlink_bytes = 0;
    out.hyperlink_cells = 0;
    out.cols = size.cols;
    out.rows = static_cast<uint16_t>(y1 - y0);

    // One bit per possible 16-bit id, so an id shared by many cells is counted once.
    std::bitset<65536> style_ids, link_ids;
    // One item more than the distinct ids is asked for, divided by the set's 81.25 % load. 12
    // styles give 13 / 0.8125 = 16, which MetaLayout::init lays out as 16 slots and 13 items.
    uint32_t distinct_styles = 0, distinct_links = 0;
    uint64_t grapheme_bytes = 0, string_bytes = 0, link_cells = 0;
    for (uint32_t y = y0; y < y1; ++y) {
        const Cell *cs = getCells(getRow(y));
        for (uint32_t x = 0; x < size.cols; ++x) {
            const Cell c = cs[x];
            if (const uint16_t id = c.styleId(); id != 0 && !style_ids.test(id)) {
                style_ids.set(id);
                ++distinct_styles;
            }
            // Rounded up per entry to 16-byte chunks, as the allocator hands them out: 5 code
            // points are 20 bytes and count as 32. Adding the plain lengths would come out too
            // small.
            if (c.hasGrapheme())
                if (auto s = grapheme_map.get(memory, offsetOf(&cs[x])))
                    grapheme_bytes += (s->len * 4 + 15) / 16 * 16;
        }
    }
    for (uint32_t y = y0; y < y1; ++y) {
        const Cell *cs = getCells(getRow(y));
        for (uint32_t x = 0; x < size.cols; ++x) {
            if (!cs[x].hyperlink()) continue;
            // Each linked cell needs its own map entry, even when many share a link; the strings
            // below are counted once per link.
            ++link_cells;
            const uint16_t *id = hyperlink_map.get(memory, offsetOf(&cs[x]));
            if (!id || link_ids.test(*id)) continue;
            link_ids.set(*id);
            ++distinct_links;
            const auto &e = hyperlink_set.get(memory, *id);
            // In 32-byte chunks like the string allocator, so a uri of 40 bytes counts as 64. An
            // implicit id adds nothing, as it is kept in the entry.
            string_bytes += (e.uri.len + 31) / 32 * 32;
            if (e.kind == hyperlink::PageEntry::Kind::explicit_)
                string_bytes += (e.id_len + 31) / 32 * 32;
        }
    }
    // Both sizes saturate at the field's largest value, which still lays out
    // a set with room for every id a page can hand out; a wrapped size would
    // describe a set far smaller than the rows need.
    if (distinct_styles)
        out.styles = static_cast<uint16_t>(std::min<uint64_t>(
            static_cast<uint64_t>(std::ceil(static_cast<double>(distinct_styles + 1) / 0.8125)),
            UINT16_MAX));
    out.grapheme_bytes = static_cast<uint32_t>(std::min<uint64_t>(grapheme_bytes, UINT32_MAX));
    out.string_bytes = static_cast<uint32_t>(std::min<uint64_t>(string_bytes, UINT32_MAX));
    // The same sum as for styles, times 48 bytes per item: 12 links give 768 bytes.
    if (distinct_links)
        out.hyperlink_bytes = static_cast<uint16_t>(std::min<uint64_t>(
            static_cast<uint64_t>(std::ceil(static_cast<double>(distinct_links + 1) / 0.8125)) * 48,
            UINT16_MAX));
    // The plain number of cells, cut off at 65535; the headroom for the map's load is added when
    // the layout is made.
    out.hyperlink_cells = static_cast<uint16_t>(std::min<uint64_t>(link_cells, 65535));
    return out;
}

} // namespace terminal::page
