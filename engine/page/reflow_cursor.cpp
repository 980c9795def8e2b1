/*
 * Rewraps source rows at a new column width by copying their cells into a growing chain of
 * destination pages. reflowRow drives it: pending line feeds come first, then spans copied by
 * memcpy, runs sharing one style, or single cells whose extra parts are rebuilt one by one. When a
 * destination store is full, the rebuilding methods call grow, whose Outcome tells the caller to
 * go on, write the same cell again, or give up its remaining parts. start must have set the shared
 * node, row, cell, x and y before the first row.
 */
#include "page/reflow_cursor.h"

#include <algorithm>
#include <cstring>

#include "lib/log.h"

namespace terminal {

using page::Capacity;
using page::Cell;
using page::Page;
using page::Row;

namespace {

constexpr uint32_t kKittyPlaceholder = 0x10EEEE;
constexpr uint32_t kReplacementChar = 0xFFFD;
constexpr std::string_view kReflowScope = "page_list";

void logError(std::string_view text, lib::Error e) {
    log::emit(log::Level::err, kReflowScope,
              [&](log::Message &m) { m.text(text).text("error.").text(lib::errorName(e)); });
}

// The tag test comes first because background-colour cells keep a colour in the content bits, and
// that number could equal the placeholder.
bool isKittyPlaceholder(Cell c) {
    return c.contentTag() <= Cell::ContentTag::codepoint_grapheme &&
           c.codepoint() == kKittyPlaceholder;
}

} // namespace

// ---------------------------------------------------------------------------
// Pages and rows

lib::Result<PageList::Node *> PageList::ReflowCursor::makePage(const Capacity &capacity) {
    return list.takeNode(capacity, pageSize(capacity));
}

// Derives row and cell from node, y and x. Both point into the page's memory, so this has to run
// after the page is replaced or the row changes; otherwise writes would land in the old place.
void PageList::ReflowCursor::repoint() {
    row = node->page.getRow(y);
    cell = node->page.getCells(row) + x;
}

void PageList::ReflowCursor::start(Node *n) {
    node = n;
    node->page.size.rows = 1;
    x = y = 0;
    pending_wrap = false;
    clearCaches();
    repoint();
    row->setDirty(true);
    rows_written = 1;
}

// Nothing in the cursor changes until the page exists, so a failure leaves it on the old row.
// rows_written is left to the caller: openNextRow adds a row, moveLastRowToNewPage relocates one.
lib::Status PageList::ReflowCursor::cursorNewPage(const Capacity &capacity) {
    auto made = makePage(capacity);
    if (!made.ok()) return made.error();
    Node *n = made.value();
    list.insertAfter(node, n);
    node = n;
    node->page.size.rows = 1;
    x = y = 0;
    pending_wrap = false;
    clearCaches();
    repoint();
    row->setDirty(true);
    return {};
}

Capacity PageList::ReflowCursor::capacityFor(const Page &src) {
    if (capacity_cache.valid && capacity_cache.src == src.memory) return capacity_cache.capacity;
    auto adj = Capacity::adjust(src.capacity, cols());
    Capacity c;
    if (adj.ok()) {
        c = adj.value();
    } else {
        // With no adjusted layout for this width, keep the source's store sizes and hold its row
        // count to 1..215: 300 rows give 215, 0 rows give 1.
        c = src.capacity;
        c.cols = cols();
        c.rows = std::max<uint16_t>(1, std::min<uint16_t>(src.size.rows, 215));
    }
    capacity_cache = {src.memory, c, true};
    return c;
}

lib::Status PageList::ReflowCursor::openNextRow() {
    // Rows count from 0: with a capacity of 50, y = 48 still steps to 49, while y = 49 needs a new
    // page, sized from source.
    if (y + 1u >= node->page.capacity.rows) {
        if (auto st = cursorNewPage(capacityFor(*source)); !st.ok()) return st;
        // A run of line feeds can fill many pages before the next source
        // row: the finished ones may go at once.
        if (prune) list.reflowPrune(*prune, node, rows_written, new_lines);
    } else {
        ++node->page.size.rows;
        ++y;
        x = 0;
        pending_wrap = false;
        repoint();
        row->setDirty(true);
    }
    ++rows_written;
    return {};
}

lib::Status PageList::ReflowCursor::writeNewLines() {
    // The count drops after a row has been opened, so on failure new_lines still holds the rows
    // not written.
    for (; new_lines > 0; --new_lines)
        if (auto st = openNextRow(); !st.ok()) return st;
    return {};
}

void PageList::ReflowCursor::advance(uint16_t by) {
    // Widened to 32 bits so the sum cannot wrap. With 80 columns, x = 78 and by = 2 give 80: x
    // stops at 79 with pending_wrap set, so cell stays inside the row. With by = 1, x becomes 79
    // and no wrap is due.
    const uint32_t nx = uint32_t{x} + by;
    if (nx >= cols()) {
        x = static_cast<uint16_t>(cols() - 1);
        pending_wrap = true;
    } else {
        x = static_cast<uint16_t>(nx);
    }
    cell = node->page.getCells(row) + x;
}

// Runs before the cell is written, while x and y still name its destination. A moved pin carries
// the destination node, so copying the same source cell again does not match it a second time.
void PageList::ReflowCursor::movePinsOnCell(const Node *src_node, uint16_t src_y, uint16_t src_x) {
    for (size_t k = 0; k < list.tracked_len_; ++k) {
        Pin *p = list.tracked_[k];
        if (p->node != src_node || p->y != src_y || p->x != src_x) continue;
        p->node = node;
        p->y = y;
        p->x = x;
    }
}

void PageList::ReflowCursor::movePinsHere(const Node *from) {
    for (size_t k = 0; k < list.tracked_len_; ++k) {
        Pin *p = list.tracked_[k];
        if (p->node != from) continue;
        p->node = node;
        p->y = y;
        p->x = std::min<uint16_t>(p->x, static_cast<uint16_t>(node->page.size.cols - 1));
        p->garbage = true;
    }
}

// ---------------------------------------------------------------------------
// Store growth

lib::Result<PageList::ReflowCursor::Outcome>
PageList::ReflowCursor::grow(std::optional<Dimension> dim) {
    // The page may come back as a different node, so pointers are derived again and caches
    // dropped. Callers must likewise fetch node->page anew after a grow instead of keeping an
    // earlier reference.
    auto grown = list.increaseCapacity(node, dim);
    if (grown.ok()) {
        node = grown.value();
        repoint();
        clearCaches();
        new_lines = 0;
        pending_wrap = false;
        return Outcome::done;
    }
    if (grown.error() != lib::Error::OutOfSpace) return grown.error();
    // Moving the row helps where other rows share the page's stores. On the fresh page y is 0, so
    // if the stores cannot grow there either, the drop path is taken and the cell is not redone
    // without end.
    if (y > 0) {
        // The cell is written again on the fresh page; whatever parts of it
        // were made here go with this row's references.
        node->page.clearCells(row, x, static_cast<uint16_t>(x + 1));
        if (auto st = moveLastRowToNewPage(); !st.ok()) return st.error();
        return Outcome::redo;
    }
    // A warning: the cell keeps its text, only its extra parts go.
    log::line(log::Level::warn, kReflowScope,
              "reflowRow OutOfSpace on first row, discarding cell managed memory");
    return Outcome::drop;
}

lib::Status PageList::ReflowCursor::moveLastRowToNewPage() {
    // cursorNewPage resets x and y, so the old position is saved first. The row is moved, not
    // added, so rows_written must come out unchanged.
    Node *old = node;
    const uint16_t oy = y;
    const uint16_t ox = x;
    const uint64_t written = rows_written;
    Page &op = old->page;
    if (auto st = cursorNewPage(op.capacity); !st.ok()) return st;
    rows_written = written;
    Page &np = node->page;
    Row *orow = op.getRow(oy);
    Row *nrow = np.getRow(0);
    if (auto r = np.clonePartialRowFrom(op, nrow, orow, 0, np.size.cols); !r.ok()) {
        logError("error cloning single row for moveLastRowToNewPage err=", r.error());
        // The row keeps its text; its extra parts go, as for a first row.
        page::clonePlain(np, nrow, op, orow);
    }
    for (size_t k = 0; k < list.tracked_len_; ++k) {
        Pin *p = list.tracked_[k];
        if (p->node != old || p->y != oy) continue;
        p->node = node;
        p->y = 0;
    }
    op.clearCells(orow, 0, op.size.cols);
    orow->raw = orow->cells();
    orow->setDirty(true);
    orow->setKnownBlank(true);
    // The cursor stood on the page's last row, so lowering the count by one removes that row and
    // no other.
    --op.size.rows;
    if (op.size.rows == 0) {
        list.unlink(old);
        destroyNodeExt(list.pool, old, &list.page_bytes, false);
    }
    x = ox;
    repoint();
    return {};
}

bool PageList::ReflowCursor::hyperlinkStringsFit(const hyperlink::PageEntry &entry) {
    Page &p = node->page;
    auto uri = p.string_alloc.alloc(p.memory, entry.uri.len);
    if (!uri.ok()) return false;
    bool fits = true;
    if (entry.kind == hyperlink::PageEntry::Kind::explicit_) {
        // The id is tried while the uri is still allocated; two separate probes could both succeed
        // in the same free space.
        auto id = p.string_alloc.alloc(p.memory, entry.id_len);
        if (id.ok())
            p.string_alloc.free(p.memory, id.value(), entry.id_len);
        else
            fits = false;
    }
    p.string_alloc.free(p.memory, uri.value(), entry.uri.len);
    return fits;
}

// ---------------------------------------------------------------------------
// Re-creating a cell's parts

lib::Result<PageList::ReflowCursor::Outcome>
PageList::ReflowCursor::recreateGraphemes(const Page &src, const Cell *sc) {
    auto cps = src.lookupGrapheme(sc);
    if (!cps || cps->empty()) return Outcome::done;
    const uint64_t n = std::min<uint64_t>(cps->size(), page::kMaxGraphemeCodepoints);
    if (node->page.grapheme_map.full(node->page.memory)) {
        auto o = grow(Dimension::grapheme_bytes);
        if (!o.ok() || o.value() != Outcome::done) return o;
    }
    // Probe first, so the one increase happens before a half-made entry.
    for (;;) {
        Page &p = node->page;
        // Codepoints take four bytes, so 3 of them ask for 12. The probe is repeated after a grow,
        // since the page and its allocator may be new.
        auto probe = p.grapheme_alloc.alloc(p.memory, n * 4);
        if (probe.ok()) {
            p.grapheme_alloc.free(p.memory, probe.value(), n * 4);
            break;
        }
        auto o = grow(Dimension::grapheme_bytes);
        if (!o.ok() || o.value() != Outcome::done) return o;
    }
    Page &p = node->page;
    lib::Error err = lib::Error::GraphemeAllocOutOfMemory;
    auto chunks = p.grapheme_alloc.alloc(p.memory, n * 4);
    if (chunks.ok()) {
        auto slot = p.grapheme_map.full(p.memory)
                        ? lib::Result<page::GraphemeMap::GetOrPut>(lib::Error::OutOfMemory)
                        : p.grapheme_map.getOrPut(p.memory, p.offsetOf(cell));
        if (slot.ok()) {
            std::memcpy(p.memory + chunks.value(), cps->data(), n * 4);
            *slot->value = page::GraphemeSlice{n, chunks.value(), 0};
            // Tag and row flag are set once the map entry exists, so a cell marked this way has a
            // slice to look up.
            cell->setContentTag(Cell::ContentTag::codepoint_grapheme);
            row->setGrapheme(true);
            return Outcome::done;
        }
        p.grapheme_alloc.free(p.memory, chunks.value(), n * 4);
        err = lib::Error::GraphemeMapOutOfMemory;
    }
    logError("setGraphemes failed after capacity increase err=", err);
    cell->setCodepoint(kReplacementChar);
    return Outcome::done;
}

lib::Result<PageList::ReflowCursor::Outcome>
PageList::ReflowCursor::recreateHyperlink(const Page &src, const Cell *sc) {
    const uint16_t *found = src.hyperlink_map.get(src.memory, src.offsetOf(sc));
    if (!found || *found == 0) return Outcome::done;
    const uint16_t src_id = *found;
    const hyperlink::PageEntry &entry = src.hyperlink_set.get(src.memory, src_id);

    {
        const Page &p = node->page;
        // Grows at 80 percent full, in integer arithmetic: a capacity of 64 reaches its limit at
        // 51 entries.
        if (p.hyperlink_map.capacity == 0 ||
            p.hyperlink_map.count(p.memory) >= p.hyperlink_map.capacity * 80 / 100) {
            auto o = grow(Dimension::hyperlink_cells);
            if (!o.ok() || o.value() != Outcome::done) return o;
        }
    }
    uint16_t id = 0;
    // The first failed add grows or rebuilds the page and starts over, string check included,
    // because the page may have been replaced. A second failure leaves the cell without a link.
    for (int attempt = 0;; ++attempt) {
        while (!hyperlinkStringsFit(entry)) {
            auto o = grow(Dimension::string_bytes);
            if (!o.ok() || o.value() != Outcome::done) return o;
        }
        Page &p = node->page;
        auto duped = page::dupeEntry(entry, src, p);
        if (!duped.ok()) {
            logError("link dupe failed with capacity check err=", duped.error());
            return Outcome::done;
        }
        page::HyperlinkCtx ctx{&p, nullptr};
        auto added = p.hyperlink_set.addWithId(p.memory, duped.value(), src_id, ctx);
        if (added.ok()) {
            id = added.value().value_or(src_id);
            break;
        }
        page::freeEntry(duped.value(), p);
        if (attempt > 0) {
            logError("addWithIdContext failed after capacity increase err=", added.error());
            return Outcome::done;
        }
        auto o = grow(added.error() == lib::Error::OutOfMemory
                          ? std::optional<Dimension>(Dimension::hyperlink_bytes)
                          : std::nullopt);
        if (!o.ok() || o.value() != Outcome::done) return o;
    }
    Page &p = node->page;
    auto slot = p.hyperlink_map.getOrPut(p.memory, p.offsetOf(cell));
    if (!slot.ok()) {
        logError("setHyperlink failed after capacity increase err=",
                 lib::Error::HyperlinkMapOutOfMemory);
        // addWithId took a reference for this cell; with no map entry to hold it, it must be given
        // back.
        p.hyperlink_set.release(p.memory, id);
        return Outcome::done;
    }
    if (slot->found_existing) p.hyperlink_set.release(p.memory, *slot->value);
    *slot->value = id;
    cell->setHyperlink(true);
    row->setHyperlink(true);
    return Outcome::done;
}

lib::Result<PageList::ReflowCursor::Outcome>
PageList::ReflowCursor::translateStyle(const Page &src, uint16_t src_id, uint16_t &dst_id) {
    // Ids equal modulo 16 share a slot: 3 and 19 both use slot 3, and the later one overwrites the
    // earlier. Callers do not pass 0, so an empty slot cannot match.
    const size_t slot = src_id % StyleCache::kSlots;
    if (style_cache.src == src.memory && style_cache.src_id[slot] == src_id) {
        dst_id = style_cache.dst_id[slot];
        // A cache hit skips addWithId, so the reference that call would have taken is taken here.
        node->page.useStyle(dst_id);
        return Outcome::done;
    }
    for (int attempt = 0;; ++attempt) {
        Page &p = node->page;
        page::StyleCtx ctx;
        auto added = p.styles.addWithId(p.memory, src.style(src_id), src_id, ctx);
        if (added.ok()) {
            dst_id = added.value().value_or(src_id);
            if (style_cache.src != src.memory) {
                style_cache = {};
                style_cache.src = src.memory;
            }
            style_cache.src_id[slot] = src_id;
            style_cache.dst_id[slot] = dst_id;
            return Outcome::done;
        }
        if (attempt > 0) {
            logError("addWithId failed after capacity increase err=", added.error());
            dst_id = 0;
            return Outcome::done;
        }
        auto o = grow(added.error() == lib::Error::OutOfMemory
                          ? std::optional<Dimension>(Dimension::styles)
                          : std::nullopt);
        if (!o.ok()) return o;
        if (o.value() == Outcome::drop) dst_id = 0;
        if (o.value() != Outcome::done) return o;
    }
}

// ---------------------------------------------------------------------------
// Cells

lib::Result<PageList::ReflowCursor::Outcome> PageList::ReflowCursor::copyRun(const Page &src,
                                                                             const Cell *sc,
                                                                             uint16_t i, uint16_t n,
                                                                             uint16_t &m) {
    m = 0;
    const Cell s = sc[i];
    const Cell::ContentTag tag = s.contentTag();
    const uint16_t style = s.styleId();
    const bool bg =
        tag == Cell::ContentTag::bg_color_palette || tag == Cell::ContentTag::bg_color_rgb;
    if (!(tag == Cell::ContentTag::codepoint || (bg && style == 0))) return Outcome::done;
    // Cells of a run agree on everything but their codepoint and the flags
    // copied as they are.
    constexpr uint64_t kSame = Cell::kTagMask | Cell::kStyleMask | Cell::kHyperlinkBit;
    const uint64_t want = s.raw & kSame;
    if (s.hyperlink()) return Outcome::done;
    // Narrow cells of the run in one comparison each; a colour that happens
    // to read as the placeholder only ends a run early.
    constexpr uint64_t kNarrowSame = kSame | Cell::kWideMask;
    constexpr uint64_t kPlaceholderBits = uint64_t{kKittyPlaceholder} << Cell::kContentShift;
    uint16_t j = 0;
    while (j < n) {
        const Cell c = sc[i + j];
        if ((c.raw & kNarrowSame) == want && (c.raw & Cell::kCodepointMask) != kPlaceholderBits) {
            ++j;
            continue;
        }
        if ((c.raw & kSame) != want || isKittyPlaceholder(c)) break;
        // A wide cell joins the run if its tail also lies within the n cells. For narrow, wide,
        // tail, n = 3 gives j = 3, while n = 2 stops at j = 1 and leaves the wide cell to
        // copyCell.
        if (c.wide() == Cell::Wide::wide && j + 1 < n &&
            sc[i + j + 1].wide() == Cell::Wide::spacer_tail &&
            (sc[i + j + 1].raw & kSame) == want) {
            j += 2;
        } else {
            break;
        }
    }
    if (j == 0) return Outcome::done;

    uint16_t dst_style = 0;
    if (style != 0) {
        // Done before any cell is written, because a grow may replace the page and move cell. On a
        // drop the run is still copied, with style 0.
        auto o = translateStyle(src, style, dst_style);
        if (!o.ok()) return o;
        if (o.value() == Outcome::redo) return Outcome::redo;
    }
    std::memcpy(static_cast<void *>(cell), &sc[i], size_t{j} * sizeof(Cell));
    if (dst_style != style) {
        for (uint16_t k = 0; k < j; ++k)
            cell[k].setStyleId(dst_style);
    }
    if (dst_style != 0) {
        // translateStyle took one reference, so a run of 5 cells needs 4 more.
        if (j > 1) node->page.styles.useN(node->page.memory, dst_style, j - 1u);
        row->setStyled(true);
    }
    m = j;
    advance(j);
    return Outcome::done;
}

lib::Result<PageList::ReflowCursor::Outcome>
PageList::ReflowCursor::copyCell(const Page &src, const Cell *sc, uint16_t i) {
    const Cell s = sc[i];
    if (s.wide() == Cell::Wide::wide && x == cols() - 1) {
        // A wide character never straddles rows: it moves to the next row and
        // a spacer head holds its place here.
        Cell head;
        head.setWide(Cell::Wide::spacer_head);
        *cell = head;
        // On redo, reflowRow keeps the same source index, opens the next row because pending_wrap
        // is set, and calls again at column 0.
        pending_wrap = true;
        return Outcome::redo;
    }
    const bool bg = s.contentTag() == Cell::ContentTag::bg_color_palette ||
                    s.contentTag() == Cell::ContentTag::bg_color_rgb;
    // The cell is first written without style, link or grapheme tag, and regains them as the
    // destination page gets the matching entries. A grow in between thus meets a cell that claims
    // nothing it lacks.
    Cell d = s;
    d.setStyleId(0);
    d.setHyperlink(false);
    if (!bg) d.setContentTag(Cell::ContentTag::codepoint);
    *cell = d;
    if (isKittyPlaceholder(s)) row->setKittyVirtualPlaceholder(true);

    if (s.hasGrapheme()) {
        auto o = recreateGraphemes(src, &sc[i]);
        if (!o.ok() || o.value() == Outcome::redo) return o;
        if (o.value() == Outcome::drop) {
            advance();
            return Outcome::done;
        }
    }
    if (s.hyperlink()) {
        auto o = recreateHyperlink(src, &sc[i]);
        if (!o.ok() || o.value() == Outcome::redo) return o;
        if (o.value() == Outcome::drop) {
            advance();
            return Outcome::done;
        }
    }
    if (const uint16_t sid = s.styleId(); sid != 0) {
        uint16_t dst = 0;
        auto o = translateStyle(src, sid, dst);
        if (!o.ok() || o.value() == Outcome::redo) return o;
        if (dst != 0) {
            cell->setStyleId(dst);
            row->setStyled(true);
        }
    }
    advance();
    return Outcome::done;
}

lib::Status PageList::ReflowCursor::reflowRow(Node *src_node, uint16_t src_y, uint16_t length,
                                              bool has_pins) {
    const Page &src = src_node->page;
    // Must be set before writeNewLines, since openNextRow sizes new pages from it.
    source = &src;
    if (auto st = writeNewLines(); !st.ok()) return st;

    const Row *srow = src.getRow(src_y);
    const Cell *sc = src.getCells(srow);
    const Row::SemanticPrompt mark = srow->semanticPrompt();
    // A continued source row may start in the middle of a marked destination row. Going from 80 to
    // 120 columns, the second row of a full wrapped prompt starts at x = 80, and the first part's
    // mark stays. With a wrap pending, the new mark goes to the next row, inside the loop.
    const bool keep_mark =
        srow->wrapContinuation() &&
        (pending_wrap || (x > 0 && row->semanticPrompt() != Row::SemanticPrompt::none));
    if (!keep_mark) row->setSemanticPrompt(mark);

    const uint16_t width = cols();
    // A row without store references, placeholders or pins copies as whole
    // spans of cells wherever no wide character meets the edge.
    const bool plain = !has_pins && !srow->managedMemory() && !srow->kittyVirtualPlaceholder();
    uint16_t i = 0;
    while (i < length) {
        const Cell s = sc[i];
        // Spacer heads are made only where a wide character moves on; on a
        // single column there is no room for a spacer tail.
        if (s.wide() == Cell::Wide::spacer_head ||
            (s.wide() == Cell::Wide::spacer_tail && width == 1)) {
            if (has_pins) movePinsOnCell(src_node, src_y, i);
            ++i;
            continue;
        }
        // A row is opened when a further cell needs it, not when the last column fills: 80 cells
        // at width 40 give two rows and no empty third.
        if (pending_wrap) {
            row->setWrap(true);
            if (auto st = openNextRow(); !st.ok()) return st;
            row->setSemanticPrompt(mark == Row::SemanticPrompt::prompt
                                       ? Row::SemanticPrompt::prompt_continuation
                                       : mark);
            row->setWrapContinuation(true);
        }
        if (plain) {
            const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(length - i, width - x));
            uint64_t widths = 0;
            // ORing the width bits finds any wide or spacer cell in the span; 0 means all are
            // narrow.
            for (uint16_t k = 0; k < n; ++k)
                widths |= sc[i + k].raw & Cell::kWideMask;
            if (widths == 0) {
                std::memcpy(static_cast<void *>(cell), &sc[i], size_t{n} * sizeof(Cell));
                advance(n);
                i = static_cast<uint16_t>(i + n);
                continue;
            }
        }
        if (has_pins) {
            // Pins are matched by column, so a row with pins goes cell by cell and does not use
            // copyRun.
            movePinsOnCell(src_node, src_y, i);
        } else {
            uint16_t m = 0;
            const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(length - i, width - x));
            auto o = copyRun(src, sc, i, n, m);
            if (!o.ok()) return o.error();
            if (m > 0) {
                i = static_cast<uint16_t>(i + m);
                continue;
            }
            if (o.value() == Outcome::redo) continue;
        }
        // One column cannot hold a wide character, so an empty cell replaces it and its tail is
        // passed over. In copyCell it would ask for a new row without end, as column 0 is also the
        // last.
        if (s.wide() == Cell::Wide::wide && width == 1) {
            *cell = Cell{};
            advance();
            if (i + 1 < length && sc[i + 1].wide() == Cell::Wide::spacer_tail) {
                if (has_pins) movePinsOnCell(src_node, src_y, static_cast<uint16_t>(i + 1));
                ++i;
            }
            ++i;
            continue;
        }
        auto o = copyCell(src, sc, i);
        if (!o.ok()) return o.error();
        // i stays put, so the cell is written again on the next row or the fresh page.
        if (o.value() == Outcome::redo) continue;
        ++i;
    }
    return {};
}

} // namespace terminal
