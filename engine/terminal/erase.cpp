// Erasing and character editing: ICH and DCH within the cursor row, EL and
// ED with their selective forms. None of them moves rows or the cursor
// (except the scroll-clear forms of ED, which push the screen into the
// scrollback); none of them leaves half of a wide character behind.
#include <algorithm>
#include <optional>

#include "lib/log.h"
#include "terminal/terminal.h"

namespace terminal {

using page::Cell;
using page::GraphemeSlice;
using page::Page;
using page::Row;
using Pin = PageList::Pin;
using Node = PageList::Node;

namespace {

constexpr std::string_view kEraseScope = "terminal";

// Takes a cell's map entry out of a map, if it has one.
template <typename Map>
auto takeEntry(Page &p, const Map &map, const Cell *cell)
    -> std::optional<std::remove_reference_t<decltype(*map.values(p.memory))>> {
    const int64_t slot = map.find(p.memory, p.offsetOf(cell));
    if (slot < 0) return std::nullopt;
    auto v = map.values(p.memory)[slot];
    map.removeSlot(p.memory, static_cast<uint32_t>(slot));
    return v;
}

template <typename Map, typename V>
void putEntry(Page &p, const Map &map, const Cell *cell, const std::optional<V> &v) {
    if (!v) return;
    // Never fails: the entry replaces one taken out of the same map.
    if (auto put = map.getOrPut(p.memory, p.offsetOf(cell)); put.ok()) *put->value = *v;
}

// Exchanges two cells of one row with their extra code points and hyperlink
// entries, which the page's maps key by cell.
void swapCells(Page &p, bool mapped, Cell *a, Cell *b) {
    if (!mapped || ((a->raw | b->raw) & (Cell::kHyperlinkBit | 0x1)) == 0) {
        std::swap(a->raw, b->raw);
        return;
    }
    std::optional<GraphemeSlice> ga, gb;
    std::optional<uint16_t> ha, hb;
    if (a->hasGrapheme()) ga = takeEntry(p, p.grapheme_map, a);
    if (b->hasGrapheme()) gb = takeEntry(p, p.grapheme_map, b);
    if (a->hyperlink()) ha = takeEntry(p, p.hyperlink_map, a);
    if (b->hyperlink()) hb = takeEntry(p, p.hyperlink_map, b);
    std::swap(a->raw, b->raw);
    putEntry(p, p.grapheme_map, a, gb);
    putEntry(p, p.grapheme_map, b, ga);
    putEntry(p, p.hyperlink_map, a, hb);
    putEntry(p, p.hyperlink_map, b, ha);
}

// Clears each maximal run of cells in [x0, x1) without the protected mark.
void clearUnprotected(Screen &s, Page &p, Row *row, uint16_t x0, uint16_t x1) {
    Cell *cells = p.getCells(row);
    for (uint16_t x = x0; x < x1;) {
        if (cells[x].isProtected()) {
            ++x;
            continue;
        }
        uint16_t end = x;
        while (end < x1 && !cells[end].isProtected())
            ++end;
        s.clearCells(p, row, {cells + x, static_cast<size_t>(end - x)});
        x = end;
    }
}

// Re-reads the cursor after the page list pushed the screen into the
// scrollback. The page the cursor's references lived in may be gone: then
// they are taken again where the cursor now is.
void reloadAfterScrollClear(Screen &s, const Node *before) {
    if (s.cursor.page_pin->node == before && !s.cursor.page_pin->garbage) {
        s.cursorReload();
    } else {
        s.cursor.page_pin->garbage = false;
        s.cursorPageReplaced();
    }
}

} // namespace

// ---------------------------------------------------------------------------
// ICH and DCH

void Terminal::insertBlanks(uint16_t n) {
    Screen &s = activeScreen();
    Screen::Cursor &c = s.cursor;
    const ScrollingRegion &m = scrolling_region;
    c.pending_wrap = false;
    if (c.x < m.left || c.x > m.right) return;

    Page &p = c.page_pin->node->restore();
    Row *row = c.page_row;
    Cell *cells = p.getCells(row);
    const uint16_t width = p.size.cols;
    const uint16_t right = std::min<uint16_t>(m.right, static_cast<uint16_t>(width - 1));
    auto clearWide = [&](uint16_t x) {
        s.clearCells(p, row, {cells + x, x + 1u < width ? size_t{2} : size_t{1}});
    };

    if (c.x > 0 && cells[c.x].wide() == Cell::Wide::spacer_tail)
        s.clearCells(p, row, {cells + c.x - 1, 2});
    if (cells[right].wide() == Cell::Wide::wide) clearWide(right);

    const uint16_t span = static_cast<uint16_t>(right - c.x + 1);
    const uint16_t k = std::min(n, span);
    if (k < span) {
        // Its spacer would be pushed past the margin.
        if (cells[right - k].wide() == Cell::Wide::wide)
            clearWide(static_cast<uint16_t>(right - k));
        const bool mapped = row->grapheme() || row->hyperlink();
        for (int x = right - k; x >= c.x; --x)
            swapCells(p, mapped, &cells[x], &cells[x + k]);
    }
    // The cells pushed past the margin came round to here.
    s.clearCells(p, row, {cells + c.x, k});
    row->setDirty(true);
}

void Terminal::deleteChars(uint16_t n) {
    Screen &s = activeScreen();
    Screen::Cursor &c = s.cursor;
    const ScrollingRegion &m = scrolling_region;
    if (n == 0 || c.x < m.left || c.x > m.right) return;

    Page &p = c.page_pin->node->restore();
    Row *row = c.page_row;
    Cell *cells = p.getCells(row);
    const uint16_t right = std::min<uint16_t>(m.right, static_cast<uint16_t>(p.size.cols - 1));
    const uint16_t span = static_cast<uint16_t>(right - c.x + 1);
    const uint16_t k = std::min(n, span);

    s.splitCellBoundary(c.x);
    s.splitCellBoundary(static_cast<uint16_t>(c.x + k));
    s.splitCellBoundary(static_cast<uint16_t>(right + 1));

    if (k < span) {
        const bool mapped = row->grapheme() || row->hyperlink();
        for (uint16_t x = c.x; x + k <= right; ++x)
            swapCells(p, mapped, &cells[x], &cells[x + k]);
        // The deleted cells came round to the end of the span.
        s.clearCells(p, row, {cells + (right - k + 1), k});
    } else {
        s.clearCells(p, row, {cells + c.x, span});
    }
    s.cursorResetWrap();
    row->setDirty(true);
}

// ---------------------------------------------------------------------------
// EL and ED

void Terminal::eraseLine(EraseLineMode mode, bool protect) {
    Screen &s = activeScreen();
    Screen::Cursor &c = s.cursor;
    Page &p = c.page_pin->node->restore();
    Row *row = c.page_row;
    Cell *cells = p.getCells(row);
    const uint16_t width = p.size.cols;

    uint16_t x0 = 0, x1 = width;
    switch (mode) {
    case EraseLineMode::right:
        s.cursorResetWrap();
        x0 = c.x;
        if (x0 > 0 && cells[x0].wide() == Cell::Wide::spacer_tail) --x0;
        break;
    case EraseLineMode::left:
        x1 = static_cast<uint16_t>(c.x + 1);
        if (cells[c.x].wide() == Cell::Wide::wide) ++x1;
        x1 = std::min(x1, width);
        break;
    case EraseLineMode::complete:
        s.cursorResetWrap();
        break;
    case EraseLineMode::right_unless_pending_wrap:
        log::line(log::Level::warn, kEraseScope,
                  "unimplemented erase line mode: right_unless_pending_wrap");
        return;
    default:
        log::emit(log::Level::warn, kEraseScope, [&](log::Message &msg) {
            msg.text("unimplemented erase line mode: ").number(static_cast<uint8_t>(mode));
        });
        return;
    }

    c.pending_wrap = false;
    row->setDirty(true);
    if (protect || s.protected_mode == Screen::ProtectedMode::iso)
        clearUnprotected(s, p, row, x0, x1);
    else
        s.clearCells(p, row, {cells + x0, static_cast<size_t>(x1 - x0)});
}

void Terminal::eraseDisplay(EraseDisplayMode mode, bool protect) {
    Screen &s = activeScreen();
    Screen::Cursor &c = s.cursor;

    if (mode == EraseDisplayMode::scroll_complete) {
        const Node *before = c.page_pin->node;
        auto st = s.pages.scrollClear();
        reloadAfterScrollClear(s, before);
        if (st.ok()) {
            ++s.kitty_images.change_counter;
            c.pending_wrap = false;
            s.kitty_images.clearScreen(s.alloc, *this);
            return;
        }
        log::line(log::Level::warn, kEraseScope,
                  "scroll clear failed, doing a normal clear err=", st.error());
        mode = EraseDisplayMode::complete;
    }

    const bool spare = protect || s.protected_mode == Screen::ProtectedMode::iso;
    switch (mode) {
    case EraseDisplayMode::below:
        eraseLine(EraseLineMode::right, protect);
        if (c.y + 1u < rows)
            s.clearRows({point::Tag::active, {0, static_cast<uint32_t>(c.y + 1)}}, std::nullopt,
                        spare);
        return;
    case EraseDisplayMode::above:
        eraseLine(EraseLineMode::left, protect);
        if (c.y > 0)
            s.clearRows({point::Tag::active, {0, 0}},
                        point::Point{point::Tag::active, {0, static_cast<uint32_t>(c.y - 1)}},
                        spare);
        return;
    case EraseDisplayMode::complete: {
        if (screens.active_key == ScreenKey::primary && s.semantic_prompts_seen) {
            // A screen that ends in a prompt goes into the scrollback before
            // it is blanked, so the shell's last prompt stays in the history.
            bool push = false;
            PageList::PageIterator it;
            it.row = s.pages.getBottomRight(point::Tag::active);
            it.direction = PageList::PageIterator::Direction::up;
            it.limit.kind = PageList::PageIterator::Limit::Kind::row;
            it.limit.row = s.pages.getTopLeft(point::Tag::active);
            bool decided = false;
            while (!decided) {
                auto chunk = it.next();
                if (!chunk) break;
                const Page &p = chunk->node->restore();
                for (int y = chunk->end - 1; y >= chunk->start; --y) {
                    const Row *row = p.getRow(static_cast<uint16_t>(y));
                    if (row->semanticPrompt() != Row::SemanticPrompt::none) {
                        push = true;
                        decided = true;
                        break;
                    }
                    if (!row->knownBlank() && Cell::hasTextAny({p.getCells(row), p.size.cols})) {
                        decided = true;
                        break;
                    }
                }
            }
            if (push) {
                const Node *before = c.page_pin->node;
                auto st = s.pages.scrollClear();
                reloadAfterScrollClear(s, before);
                if (st.ok()) ++s.kitty_images.change_counter;
            }
        }
        s.clearRows({point::Tag::active, {0, 0}}, std::nullopt, spare);
        c.pending_wrap = false;
        s.kitty_images.clearScreen(s.alloc, *this);
        flags.setScreenCleared(true);
        return;
    }
    case EraseDisplayMode::scrollback:
        s.kitty_images.eraseHistory(s);
        s.pages.eraseHistory();
        s.cursorReload();
        ++s.kitty_images.change_counter;
        return;
    case EraseDisplayMode::scroll_complete:
        return;
    }
}

} // namespace terminal
