// Scrolling and line insertion: index (a line feed that may scroll), SU, SD,
// IL and DL, and the three ways whole rows move: pushing the top row into the
// scrollback as the list grows by one row, rotating rows inside the region
// in place, and moving cells between the left and right margins.
//
// Rows that stay within one page move by exchanging their 64-bit row words;
// only a row crossing a page boundary has its cells copied, with every store
// reference recreated in the destination page. A page whose rows were
// exchanged takes a new serial, so a consumer keyed by serial sees it change.
#include <algorithm>
#include <cstring>

#include "lib/log.h"
#include "lib/panic.h"
#include "terminal/terminal.h"

namespace terminal {

using page::Cell;
using page::Page;
using page::Row;
using Pin = PageList::Pin;
using Node = PageList::Node;

namespace {

// A cleared row keeps only its cells and the known-blank mark the clear gave
// it; it is dirty.
constexpr uint64_t kClearedRowKeeps = Row::kCellsMask | Row::kKnownBlankBit;

void clearRow(Screen &s, Page &p, Row *row) {
    s.clearCells(p, row, {p.getCells(row), p.size.cols});
    row->raw &= kClearedRowKeeps;
    row->setDirty(true);
}

// Row words [a, b] of a page move one place down: b's word lands at a.
void rotateDown(Page &p, uint16_t a, uint16_t b) {
    if (b <= a) return;
    Row *r = p.getRow(0);
    const Row last = r[b];
    std::memmove(static_cast<void *>(r + a + 1), r + a, static_cast<size_t>(b - a) * sizeof(Row));
    r[a] = last;
}

// Row words [a, b] of a page move one place up: a's word lands at b.
void rotateUp(Page &p, uint16_t a, uint16_t b) {
    if (b <= a) return;
    Row *r = p.getRow(0);
    const Row first = r[a];
    std::memmove(static_cast<void *>(r + a), r + a + 1, static_cast<size_t>(b - a) * sizeof(Row));
    r[b] = first;
}

// Rotates the row words [first, last) so that `mid` comes first. The words
// are moved as bytes: a rotation by exchanges would make every exchange wait
// for the store of the one before.
void rotateRows(Row *first, Row *mid, Row *last) {
    const size_t left = static_cast<size_t>(mid - first);
    const size_t right = static_cast<size_t>(last - mid);
    if (left == 0 || right == 0) return;
    constexpr size_t kHeld = 64;
    uint64_t held[kHeld];
    if (left <= kHeld) {
        std::memcpy(held, first, left * sizeof(Row));
        std::memmove(static_cast<void *>(first), mid, right * sizeof(Row));
        std::memcpy(static_cast<void *>(first + right), held, left * sizeof(Row));
    } else if (right <= kHeld) {
        std::memcpy(held, mid, right * sizeof(Row));
        std::memmove(static_cast<void *>(first + right), first, left * sizeof(Row));
        std::memcpy(static_cast<void *>(first), held, right * sizeof(Row));
    } else {
        std::rotate(first, mid, last);
    }
}

void renewSerial(PageList &list, Node *n) { n->serial = list.next_page_serial++; }

Node *nextWithRows(Node *n) {
    for (n = n->next; n; n = n->next)
        if (n->page.size.rows > 0) return n;
    return nullptr;
}

Node *prevWithRows(Node *n) {
    for (n = n->prev; n; n = n->prev)
        if (n->page.size.rows > 0) return n;
    return nullptr;
}

// Whether `p` names row `from` or a row after it in list order.
bool atOrAfter(const Pin &p, const Pin &from) {
    if (p.node == from.node) return p.y >= from.y;
    for (const Node *n = from.node->next; n; n = n->next)
        if (n == p.node) return true;
    return false;
}

// Whether the viewport pin lies in the active area.
bool viewportPinInActive(const PageList &list) {
    return list.viewport_pin && list.pointFromPin(point::Tag::active, *list.viewport_pin);
}

// After a row copy between pages that could not carry the row's styles,
// hyperlinks or extra code points, the scroll goes on with what was copied;
// the screen has logged it.
void copyRow(Screen &s, Node *dst, uint16_t dst_y, Node *src, uint16_t src_y, uint16_t x0,
             uint16_t x1) {
    const Page &sp = src->restore();
    (void)s.clonePartialRowGrowCapacity(dst, dst_y, sp, src_y, x0, x1);
}

} // namespace

// ---------------------------------------------------------------------------
// Cursor scrolls

lib::Status Screen::cursorScrollAbove() {
    cursor.page_row->setDirty(true);
    if (cursor.y + 1u < pages.rows) {
        auto grown = pages.grow();
        if (!grown.ok()) return grown.error();
        cursorScrollAboveRotate(grown.value());
    } else {
        ++kitty_images.change_counter;
        if (!no_scrollback) {
            auto grown = pages.grow();
            if (!grown.ok()) return grown.error();
            // The cursor moves onto the new row.
            Node *l = pages.last;
            const auto y = static_cast<uint16_t>(l->page.size.rows - 1);
            const uint16_t x =
                std::min<uint16_t>(cursor.x, static_cast<uint16_t>(l->page.size.cols - 1));
            if (l == cursor.page_pin->node) {
                // Most rows are added to the cursor's own page, where no
                // reference moves. The step takes the row and column in
                // registers: a pin built here and read back whole would wait
                // for the new row's clear (stores into memory a whole
                // history old) to leave the store buffer.
                settleReferences();
                cursorMoveSettled(y, x);
            } else {
                // The page it leaves stays, so its style and hyperlink
                // references are given up there and taken again where the
                // new row is, recycled page or not.
                cursorChangePin(Pin{l, y, x, false});
            }
            cursor.x = x;
        } else if (pages.rows == 1) {
            clearRow(*this, cursorNode()->restore(), cursor.page_row);
        } else {
            rotateActiveUp();
        }
    }
    if (blankCell().raw != 0) {
        Page &p = cursorNode()->restore();
        clearCells(p, cursor.page_row, {p.getCells(cursor.page_row), p.size.cols});
    }
    return {};
}

void Screen::rotateActiveUp() {
    // Every row of the active area moves up one; the top row's content is
    // dropped and its row word, cleared, becomes the bottom row. Tracked
    // pins below the top row follow their rows; the cursor stays on the
    // bottom row.
    const Pin top = pages.getTopLeft(point::Tag::active);
    Pin *const cursor_pin = cursor.page_pin;
    const Pin cursor_at = *cursor_pin;
    Node *n = top.node;
    uint16_t start = top.y;
    while (true) {
        Page &p = n->restore();
        const uint16_t end = static_cast<uint16_t>(p.size.rows - 1);
        Node *next = nextWithRows(n);
        for (Pin *pin : pages.trackedPins()) {
            if (pin == cursor_pin) continue;
            if (pin->node == n && pin->y > start) {
                --pin->y;
            } else if (next && pin->node == next && pin->y == 0) {
                *pin =
                    Pin{n, end, std::min<uint16_t>(pin->x, static_cast<uint16_t>(p.size.cols - 1)),
                        pin->garbage};
            }
        }
        rotateUp(p, start, end);
        renewSerial(pages, n);
        p.dirty = true;
        if (!next) {
            clearRow(*this, p, p.getRow(end));
            break;
        }
        copyRow(*this, n, end, next, 0, 0, p.size.cols);
        n = next;
        start = 0;
    }
    *cursor_pin = cursor_at;
    refreshCursorPointers();

    switch (pages.viewport) {
    case PageList::Viewport::active:
        break;
    case PageList::Viewport::top:
        if (!pages.getBottomRight(point::Tag::history)) pages.viewport = PageList::Viewport::active;
        break;
    case PageList::Viewport::pin:
        if (viewportPinInActive(pages)) {
            pages.viewport = PageList::Viewport::active;
        } else if (pages.viewport_row_cache) {
            if (*pages.viewport_row_cache == 0)
                pages.viewport = PageList::Viewport::top;
            else
                --*pages.viewport_row_cache;
        }
        break;
    }
}

void Screen::cursorScrollAboveRotate(Node *fresh) {
    // The cursor takes the row below it, which is where the blank row goes.
    {
        const Pin cur = *cursor.page_pin;
        Pin below;
        if (cur.y + 1u < cur.node->page.size.rows) {
            below = Pin{cur.node, static_cast<uint16_t>(cur.y + 1), cur.x, false};
        } else {
            Node *n = nextWithRows(cur.node);
            if (!n) lib::panic("cursor scroll below the last row");
            below =
                Pin{n, 0, std::min<uint16_t>(cur.x, static_cast<uint16_t>(n->page.size.cols - 1)),
                    false};
        }
        cursorChangePin(below);
        cursor.x = cursor.page_pin->x;
    }

    // Every row from the cursor's down to the end of the list moves one row
    // down, the last one (the row growth added) coming round to the cursor.
    // Tracked pins follow the rows they name.
    Pin *const cursor_pin = cursor.page_pin;
    const Pin from = *cursor_pin;
    for (Pin *pin : pages.trackedPins()) {
        if (pin == cursor_pin || !atOrAfter(*pin, from)) continue;
        if (pin->y + 1u < pin->node->page.size.rows) {
            ++pin->y;
        } else if (Node *n = nextWithRows(pin->node)) {
            *pin =
                Pin{n, 0, std::min<uint16_t>(pin->x, static_cast<uint16_t>(n->page.size.cols - 1)),
                    pin->garbage};
        }
    }

    Node *const cn = from.node;
    for (Node *n = pages.last; n && n != cn;) {
        Node *prev = prevWithRows(n);
        if (n->page.size.rows == 0 || !prev) {
            n = prev;
            continue;
        }
        Page &p = n->restore();
        rotateDown(p, 0, static_cast<uint16_t>(p.size.rows - 1));
        if (n != fresh) renewSerial(pages, n);
        p.dirty = true;
        copyRow(*this, n, 0, prev, static_cast<uint16_t>(prev->page.size.rows - 1), 0, p.size.cols);
        n = prev;
    }

    Page &p = cn->restore();
    rotateDown(p, from.y, static_cast<uint16_t>(p.size.rows - 1));
    renewSerial(pages, cn);
    p.dirty = true;
    clearRow(*this, p, p.getRow(from.y));
    refreshCursorPointers();
}

void Screen::cursorScrollRegionUp(uint16_t n) {
    Pin *const cursor_pin = cursor.page_pin;
    const Pin cursor_at = *cursor_pin;
    const auto top = cursor_at.up(n);
    if (!top) lib::panic("scroll region above the page list");

    if (pages.viewport == PageList::Viewport::pin && pages.viewport_row_cache &&
        *pages.viewport_row_cache > 0 && atOrAfter(*pages.viewport_pin, *top) &&
        atOrAfter(cursor_at, *pages.viewport_pin))
        --*pages.viewport_row_cache;

    Node *node = top->node;
    uint16_t start = top->y;
    while (true) {
        Page &p = node->restore();
        const bool last = node == cursor_at.node;
        const uint16_t end = last ? cursor_at.y : static_cast<uint16_t>(p.size.rows - 1);
        for (Pin *pin : pages.trackedPins()) {
            if (pin == cursor_pin || pin->node != node || pin->y < start || pin->y > end) continue;
            if (pin->y > start || start > 0)
                --pin->y;
            else
                pin->x = 0;
        }
        rotateUp(p, start, end);
        renewSerial(pages, node);
        p.dirty = true;
        if (last) {
            clearRow(*this, p, p.getRow(end));
            break;
        }
        Node *next = nextWithRows(node);
        if (!next) lib::panic("scroll region below the page list");
        copyRow(*this, node, end, next, 0, 0, p.size.cols);
        node = next;
        start = 0;
    }
    refreshCursorPointers();
}

// ---------------------------------------------------------------------------
// Index, SU, SD

lib::Status Terminal::index() {
    Screen &s = activeScreen();
    Screen::Cursor &c = s.cursor;
    const ScrollingRegion &m = scrolling_region;
    c.pending_wrap = false;

    lib::Status result;
    // The step down is taken out of line: inline, its registers would
    // lengthen the frame of every scrolling line feed of bulk output.
    if (c.y < m.top || c.y > m.bottom) {
        if (c.y + 1u < rows) s.cursorDownSlow(1);
    } else if (c.y != m.bottom || c.x < m.left || c.x > m.right) {
        if (c.y < m.bottom) s.cursorDownSlow(1);
    } else {
        ++s.kitty_images.change_counter;
        const bool placements = s.kitty_images.placementCount() != 0;
        if (m.left != 0 || m.right != cols - 1) {
            result = scrollUp(1);
        } else if (m.top == 0 && (!s.no_scrollback || m.bottom == 0)) {
            result =
                placements ? indexScrollWithImages(ImageScroll::history) : s.cursorScrollAbove();
        } else if (placements) {
            result = indexScrollWithImages(ImageScroll::region);
        } else {
            s.cursorScrollRegionUp(static_cast<uint16_t>(m.bottom - m.top));
        }
    }

    // A line feed ends input that ends with its line; any other prompt or
    // input content carries on into the new row.
    if (c.semantic_content != Screen::SemanticContent::output) {
        if (c.semantic_content_clear_eol) {
            c.semantic_content = Screen::SemanticContent::output;
            c.semantic_content_clear_eol = false;
        } else {
            c.page_row->setSemanticPrompt(Row::SemanticPrompt::prompt_continuation);
        }
    }
    return result;
}

// Once the rows have moved, `end()` puts the placements the scroll recorded
// at their screen positions. A scroll that fails drops the record without
// re-pinning: its destructor frees the entries, so no path leaks them.
using ScrollMargins = kitty::graphics_storage::ImageStorage::ScrollMargins;

lib::Status Terminal::indexScrollWithImages(ImageScroll form) {
    Screen &s = activeScreen();
    const ScrollingRegion &m = scrolling_region;
    auto margins = kittyScrollMarginsBegin(-1, form == ImageScroll::region);
    if (form == ImageScroll::history) {
        if (auto st = s.cursorScrollAbove(); !st.ok()) return st.error();
    } else {
        s.cursorScrollRegionUp(static_cast<uint16_t>(m.bottom - m.top));
    }
    margins.end();
    return {};
}

lib::Status Terminal::scrollUp(uint16_t n) {
    Screen &s = activeScreen();
    const ScrollingRegion m = scrolling_region;
    const uint16_t x = s.cursor.x, y = s.cursor.y;
    const bool pending_wrap = s.cursor.pending_wrap;
    const bool into_history = m.left == 0 && m.right == cols - 1 && m.top == 0 &&
                              (!s.no_scrollback || m.bottom + 1u == rows);
    const uint16_t height = static_cast<uint16_t>(m.bottom - m.top + 1);

    std::optional<ScrollMargins> margins;
    if (s.kitty_images.placementCount() != 0)
        margins = kittyScrollMarginsBegin(-int32_t{std::min(n, height)}, !into_history);

    lib::Status result;
    if (into_history) {
        ++s.kitty_images.change_counter;
        s.cursorAbsolute(0, m.bottom);
        const uint16_t times = std::min<uint16_t>(n, static_cast<uint16_t>(m.bottom + 1));
        for (uint16_t i = 0; i < times; ++i) {
            if (auto st = s.cursorScrollAbove(); !st.ok()) {
                result = st.error();
                break;
            }
        }
    } else {
        s.cursorAbsolute(m.left, m.top);
        deleteLines(n);
    }
    if (margins && result.ok()) margins->end();
    s.cursorAbsolute(x, y);
    s.cursor.pending_wrap = pending_wrap;
    return result;
}

void Terminal::scrollDown(uint16_t n) {
    Screen &s = activeScreen();
    const ScrollingRegion m = scrolling_region;
    const uint16_t x = s.cursor.x, y = s.cursor.y;
    const bool pending_wrap = s.cursor.pending_wrap;
    const uint16_t height = static_cast<uint16_t>(m.bottom - m.top + 1);

    std::optional<ScrollMargins> margins;
    if (s.kitty_images.placementCount() != 0)
        margins = kittyScrollMarginsBegin(int32_t{std::min(n, height)}, true);
    s.cursorAbsolute(m.left, m.top);
    insertLines(n);
    if (margins) margins->end();
    s.cursorAbsolute(x, y);
    s.cursor.pending_wrap = pending_wrap;
}

// ---------------------------------------------------------------------------
// IL and DL

namespace {

// Before the cells between the margins of a row move, no wide character may
// straddle a margin: one that does loses its text and width (keeping its
// style and hyperlink) and its spacer becomes an ordinary cell. A spacer head
// ends the row when the shift reaches the last column or starts within
// column 1.
[[gnu::always_inline]] inline void shiftRow(const ScrollingRegion &m, Page &page, Row *row) {
    Cell *cells = page.getCells(row);
    const uint16_t last = static_cast<uint16_t>(page.size.cols - 1);
    const uint16_t right = std::min(m.right, last);
    auto split = [&](Cell &wide) {
        if (wide.hasGrapheme()) page.clearGrapheme(&wide);
        wide.setCodepoint(0);
        wide.setWide(Cell::Wide::narrow);
    };
    if ((right == last || m.left < 2) && cells[last].wide() == Cell::Wide::spacer_head)
        cells[last].setWide(Cell::Wide::narrow);
    if (m.left > 0 && m.left <= last && cells[m.left].wide() == Cell::Wide::spacer_tail) {
        split(cells[m.left - 1]);
        cells[m.left].setWide(Cell::Wide::narrow);
    }
    if (cells[right].wide() == Cell::Wide::wide) {
        split(cells[right]);
        if (right < last) cells[right + 1].setWide(Cell::Wide::narrow);
    }
}

} // namespace

void Terminal::rowWillBeShifted(Page &page, Row *row) { shiftRow(scrolling_region, page, row); }

namespace {

enum class LineEdit : uint8_t { insert, remove };

} // namespace

// IL and DL walk the rows between the cursor and the bottom margin with the
// screen's line pin: down from the cursor for DL, up from the bottom margin
// for IL. Each of the first rem - n rows takes the row n further along; the
// last n rows walked are cleared between the margins.
static void editLines(Terminal &t, uint16_t count, LineEdit kind) {
    Screen &s = t.activeScreen();
    Screen::Cursor &c = s.cursor;
    const ScrollingRegion m = t.scrolling_region;
    if (count == 0 || c.y < m.top || c.y > m.bottom || c.x < m.left || c.x > m.right) return;

    ++s.kitty_images.change_counter;
    const uint16_t rem = static_cast<uint16_t>(m.bottom - c.y + 1);
    const uint16_t n = std::min(count, rem);
    const bool full = m.left == 0 && m.right + 1u >= t.cols;
    const Pin cursor_at = *c.page_pin;
    const uint16_t x0 = m.left;
    const uint16_t x1 = static_cast<uint16_t>(m.right + 1);
    if (cursor_at.y + (m.bottom - c.y) < cursor_at.node->page.size.rows) {
        // All in one page (the usual case): rows are reached by index, and no
        // copy can rebuild the page under them.
        if (full) renewSerial(s.pages, cursor_at.node);
        Page &p = cursor_at.node->restore();
        Row *const rows = p.getRow(0);
        const uint16_t end = std::min(x1, p.size.cols);
        // Every row of the range is a source, a destination or cleared, and
        // splitting at the margins leaves nothing to split a second time:
        // each row is split once, before anything moves.
        Row *const first = rows + cursor_at.y;
        constexpr uint64_t kWrapMarks = Row::kWrapBit | Row::kWrapContinuationBit;
        for (uint16_t i = 0; i < rem; ++i) {
            shiftRow(m, p, first + i);
            if (full) first[i].raw &= ~kWrapMarks;
            first[i].setDirty(true);
        }
        // The rows that leave come round to where rows are cleared.
        Row *cleared = first;
        if (full) {
            // Exchanging row words step by step would make each step wait for
            // the previous one's store; rotating them moves each word once.
            if (kind == LineEdit::remove) {
                rotateRows(first, first + n, first + rem);
                cleared = first + (rem - n);
            } else {
                rotateRows(first, first + (rem - n), first + rem);
            }
        } else if (end > x0) {
            for (uint16_t i = 0; i < rem - n; ++i) {
                Row *drow = kind == LineEdit::remove ? first + i : first + (rem - 1 - i);
                Row *srow = kind == LineEdit::remove ? drow + n : drow - n;
                p.moveCells(srow, x0, drow, x0, static_cast<uint16_t>(end - x0));
            }
            if (kind == LineEdit::remove) cleared = first + (rem - n);
        }
        for (uint16_t i = 0; i < n; ++i) {
            Row *row = cleared + i;
            if (end > x0)
                s.clearCells(p, row, {p.getCells(row) + x0, static_cast<size_t>(end - x0)});
            if (full) row->raw &= kClearedRowKeeps;
            row->setDirty(true);
        }
        s.cursorAbsolute(m.left, c.y);
        c.pending_wrap = false;
        return;
    }

    const auto bottom = cursor_at.down(m.bottom - c.y);
    if (!bottom) lib::panic("line edit below the page list");
    if (full) {
        // Row words of these pages are exchanged or rewritten.
        for (Node *node = cursor_at.node; node; node = node->next) {
            renewSerial(s.pages, node);
            if (node == bottom->node) break;
        }
    }

    Pin *const p = s.line_pin;
    *p = kind == LineEdit::remove ? Pin{cursor_at.node, cursor_at.y, c.x, false}
                                  : Pin{bottom->node, bottom->y, c.x, false};
    for (uint16_t i = 0; i < rem; ++i) {
        Node *dn = p->node;
        Page &dp = dn->restore();
        Row *drow = dp.getRow(p->y);
        if (i < rem - n) {
            const auto src = kind == LineEdit::remove ? p->down(n) : p->up(n);
            if (!src) lib::panic("line edit source outside the page list");
            Page &sp = src->node->restore();
            Row *srow = sp.getRow(src->y);
            t.rowWillBeShifted(dp, drow);
            t.rowWillBeShifted(sp, srow);
            if (full) {
                drow->setWrap(false);
                drow->setWrapContinuation(false);
                srow->setWrap(false);
                srow->setWrapContinuation(false);
                if (src->node == dn)
                    std::swap(drow->raw, srow->raw);
                else
                    copyRow(s, dn, p->y, src->node, src->y, 0, dp.size.cols);
            } else if (src->node == dn) {
                const uint16_t end = std::min(x1, dp.size.cols);
                if (end > x0) dp.moveCells(srow, x0, drow, x0, static_cast<uint16_t>(end - x0));
            } else {
                copyRow(s, dn, p->y, src->node, src->y, x0, x1);
            }
        } else {
            t.rowWillBeShifted(dp, drow);
            Cell *cells = dp.getCells(drow);
            const uint16_t end = std::min(x1, dp.size.cols);
            if (end > x0) s.clearCells(dp, drow, {cells + x0, static_cast<size_t>(end - x0)});
            if (full) drow->raw &= kClearedRowKeeps;
        }
        // A copy may have rebuilt the destination page; the pin followed it.
        p->node->restore().getRow(p->y)->setDirty(true);
        if (i + 1u < rem) {
            const auto next = kind == LineEdit::remove ? p->down(1) : p->up(1);
            if (!next) lib::panic("line edit walked off the page list");
            *p = *next;
        }
    }

    s.cursorAbsolute(m.left, c.y);
    c.pending_wrap = false;
}

void Terminal::deleteLines(uint16_t n) { editLines(*this, n, LineEdit::remove); }

void Terminal::insertLines(uint16_t n) { editLines(*this, n, LineEdit::insert); }

} // namespace terminal
