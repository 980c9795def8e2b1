// The write position of a column reflow. It appends rows to a new chain of
// pages of the list's (new) width: it opens destination pages, writes pending
// line feeds, splits source rows at the new width, moves wide characters that
// do not fit to the next row, and re-creates every cell's extra codepoints,
// hyperlink and style in the destination page's own stores, growing a store
// when it is full and moving the row to a fresh page when a page cannot grow.
//
// The cursor always stands on the last row of the last node of the new chain;
// it lives for one `PageList::resizeCols` call.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/error.h"
#include "page/page_list.h"

namespace terminal {

struct PageList::ReflowCursor {
    PageList &list;
    Node *node = nullptr;
    page::Row *row = nullptr;
    page::Cell *cell = nullptr;
    // Line feeds made pending by the reflow and not written yet.
    uint64_t new_lines = 0;
    // Rows of the new chain so far, the current row included.
    uint64_t rows_written = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    // The last column of `row` was written; the next cell goes to a new row.
    bool pending_wrap = false;

    // Styles translated into the current destination page from the source
    // page `src`, by source id: runs of a few styles taking turns (a prompt,
    // a path, plain text) then skip the style set's lookup, as one style
    // repeated does. Slot by the id's low bits; 0 marks an empty slot.
    struct StyleCache {
        static constexpr size_t kSlots = 16;
        const uint8_t *src = nullptr; // source page memory
        uint16_t src_id[kSlots] = {};
        uint16_t dst_id[kSlots] = {};
    } style_cache;
    // The capacity of new destination pages while copying from `src`.
    struct CapacityCache {
        const uint8_t *src = nullptr;
        page::Capacity capacity;
        bool valid = false;
    } capacity_cache;
    // The source page of the row being copied: new pages take their
    // capacity from it.
    const page::Page *source = nullptr;
    // History the reflow lets go of as line feeds fill pages; none: keep all.
    ReflowPrune *prune = nullptr;

    explicit ReflowCursor(PageList &l) : list(l) {}

    page::Page &page() { return node->page; }
    uint16_t cols() const { return list.cols; }

    // Makes a page for `capacity` that is not linked anywhere yet: the spare
    // node when it fits, else pool or allocator memory.
    [[nodiscard]] lib::Result<Node *> makePage(const page::Capacity &capacity);
    // Starts the new chain on row 0 of `n`.
    void start(Node *n);
    // Opens a new destination page after `node` and stands on its row 0.
    [[nodiscard]] lib::Status cursorNewPage(const page::Capacity &capacity);
    // The capacity for new destination pages while copying from `src`.
    page::Capacity capacityFor(const page::Page &src);
    // One more destination row: a line feed or a wrap.
    [[nodiscard]] lib::Status openNextRow();
    [[nodiscard]] lib::Status writeNewLines();

    // Whether the uri and explicit id of `entry` fit the destination string
    // allocator right now; probes and gives everything back.
    bool hyperlinkStringsFit(const hyperlink::PageEntry &entry);

    // Writes the pending line feeds, then cells [0, length) of a source row.
    [[nodiscard]] lib::Status reflowRow(Node *src_node, uint16_t src_y, uint16_t length,
                                        bool has_pins);

    // Moves every tracked pin on `from` (any row) here, the column clamped to
    // the new width; used to rescue pins whose rows are lost.
    void movePinsHere(const Node *from);

  private:
    enum class Outcome : uint8_t { done, redo, drop };

    void repoint();
    void clearCaches() {
        style_cache = {};
        capacity_cache.valid = false;
    }
    void advance(uint16_t by = 1);
    void movePinsOnCell(const Node *src_node, uint16_t src_y, uint16_t src_x);
    // Grows the destination page's stores (or rebuilds it at the same size);
    // at the largest size moves the row to a fresh page (redo the cell) or,
    // on a page's first row, gives up the cell's remaining parts (drop).
    [[nodiscard]] lib::Result<Outcome> grow(std::optional<Dimension> dim);
    [[nodiscard]] lib::Status moveLastRowToNewPage();

    [[nodiscard]] lib::Result<Outcome> copyRun(const page::Page &src, const page::Cell *sc,
                                               uint16_t i, uint16_t n, uint16_t &m);
    [[nodiscard]] lib::Result<Outcome> copyCell(const page::Page &src, const page::Cell *sc,
                                                uint16_t i);
    [[nodiscard]] lib::Result<Outcome> recreateGraphemes(const page::Page &src,
                                                         const page::Cell *sc);
    [[nodiscard]] lib::Result<Outcome> recreateHyperlink(const page::Page &src,
                                                         const page::Cell *sc);
    // The destination id of a source style, with one reference taken; 0
    // (default style) when it cannot be stored.
    [[nodiscard]] lib::Result<Outcome> translateStyle(const page::Page &src, uint16_t src_id,
                                                      uint16_t &dst_id);
};

} // namespace terminal
