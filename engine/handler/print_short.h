// The short-run print's common case, inlined into the stream's loop: a word
// between sequences that ends before the margin, with no wrap pending, one
// cell written in place or a word checked and written as one eight-cell
// window. Other such words go to Handler::printShortOver, everything else
// to Handler::printShortWrapping.
#pragma once

#include <cstdint>
#include <cstring>

#include "handler/print_window.h"
#include "handler/stream_terminal.h"
#include "terminal/charsets.h"
#include "terminal/print_internal.h"

namespace terminal::stream_terminal {

namespace print_short {

// What decides whether a cell can be overwritten in place: its content tag,
// style, width and hyperlink mark.
inline constexpr uint64_t kShapeMask = page::Cell::kTagMask | page::Cell::kStyleMask |
                                       page::Cell::kWideMask | page::Cell::kHyperlinkBit;

// charsets::tableFor(c) == nullptr without its call: UTF-8 and ASCII are the
// sets that print through no table.
[[gnu::always_inline]] inline bool noTable(charsets::Charset c) {
    static_assert(static_cast<uint32_t>(charsets::Charset::utf8) == 0 &&
                  static_cast<uint32_t>(charsets::Charset::ascii) == 1);
    return static_cast<uint32_t>(c) <= static_cast<uint32_t>(charsets::Charset::ascii);
}

// No mode, charset, shift, link or display stands between the bytes and the
// cells.
[[gnu::always_inline]] inline bool plainPrinting(const Terminal &t, const Screen &s) {
    return t.status_display == StatusDisplay::main &&
           (t.modes.current & (mode_bit::kWraparound | mode_bit::kInsert)) ==
               mode_bit::kWraparound &&
           !s.charset.single_shift && s.cursor.hyperlink_id == 0 &&
           s.pages.cols >= Handler::kShortAsciiMax &&
           noTable(s.charset.charsets[static_cast<size_t>(s.charset.gl)]);
}

// The cursor's page, as Node::restore gives it, without a call: the stream's
// loop is past the compiler's inlining budget, and a call per cell written
// costs as much as the write.
[[gnu::always_inline]] inline page::Page &cursorPage(const Screen::Cursor &cur) {
    PageList::Node *node = cur.page_pin->node;
    if (node->compressed) [[unlikely]]
        return node->restore();
    return node->page;
}

// t.previous_char = c, inline for the same reason.
[[gnu::always_inline]] inline void setPreviousChar(Terminal &t, uint8_t c) {
    if (t.previous_char.has_value())
        *t.previous_char = c;
    else
        t.previous_char.emplace(c);
}

// The references of `count` cells move from style `old` to the cursor's, as
// overwriting them one by one would move them.
[[gnu::noinline]] inline void moveStyleReferences(const Screen::Cursor &cur, uint16_t old,
                                                  unsigned count) {
    page::Page &p = cur.page_pin->node->restore();
    if (old != 0) p.styles.releaseN(p.memory, old, count);
    if (cur.style_id != 0) p.styles.useN(p.memory, cur.style_id, count);
}

// Writes `count` cells from the cursor's, byte k of `word` going to lane k
// of the window (the caller shifts the run's bytes up by `skip`), when all of
// them are plain narrow text without a link in one style, the first cell's
// (a known-blank row's zero cells are, in the default style); their
// references move to the cursor's style at once. The window is the eight
// cells from `skip` cells left of the cursor, all in the cursor row; its
// other cells keep what they hold. False, with nothing written, when a cell
// needs more.
//
// A window that overlaps the one before it (the next word on the same row
// after an erase or a short motion) is written as any other: by the time
// the sequence between the two words is handled the last window's stores
// have left the store buffer, and sending such words cell by cell cost more
// than it saved.
[[gnu::always_inline]] inline bool writeWindow(const Screen::Cursor &cur, unsigned skip,
                                               unsigned count, uint64_t word) {
    static_assert(print_window::kCells == Handler::kShortAsciiMax);
    page::Cell *cells = cur.page_cell;
    const uint64_t first = cells->raw & kShapeMask;
    if ((first & ~page::Cell::kStyleMask) != 0) return false;
    // A word repainted over two words (a coloured one and the blank after
    // it) fails the window's test on its last cell: seen there without the
    // window's loads, since the cell-by-cell path takes it either way.
    if ((cells[count - 1].raw & kShapeMask) != first) return false;
    if (!print_window::write(reinterpret_cast<uint64_t *>(cells - skip),
                             ((1u << count) - 1) << skip, word, kShapeMask, first,
                             print_detail::cellTemplate(cur)))
        return false;
    const auto old = static_cast<uint16_t>(first >> page::Cell::kStyleShift);
    if (old != cur.style_id) [[unlikely]]
        moveStyleReferences(cur, old, count);
    return true;
}

// Writes the cursor's cell with `byte` when it is plain or background-only
// narrow text without a link, moving its reference to the cursor's style,
// and marks the row; false, with nothing written, when it needs more.
[[gnu::always_inline]] inline bool writeOne(const Screen::Cursor &cur, uint8_t byte) {
    page::Cell *cell = cur.page_cell;
    const uint64_t raw = cell->raw;
    if ((raw & (page::Cell::kWideMask | page::Cell::kHyperlinkBit)) != 0 ||
        ((raw ^ uint64_t(page::Cell::ContentTag::codepoint_grapheme)) & page::Cell::kTagMask) == 0)
        return false;
    const auto old = static_cast<uint16_t>(raw >> page::Cell::kStyleShift);
    if (old != cur.style_id) {
        page::Page &p = cursorPage(cur);
        if (old != 0) p.styles.release(p.memory, old);
        if (cur.style_id != 0) p.styles.use(p.memory, cur.style_id);
    }
    cell->raw = print_detail::cellTemplate(cur) | (uint64_t{byte} << page::Cell::kContentShift);
    page::Row *row = cur.page_row;
    row->raw = (row->raw & ~page::Row::kKnownBlankBit) | page::Row::kDirtyBit |
               (cur.style_id != 0 ? page::Row::kStyledBit : 0);
    return true;
}

} // namespace print_short

inline void Handler::vtPrintAsciiShort(const uint8_t *bytes, size_t len) {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    Screen::Cursor &cur = s.cursor;
    const uint32_t x = cur.x;
    const uint32_t limit =
        x > t.scrolling_region.right ? t.cols : uint32_t{t.scrolling_region.right} + 1;
    if (x + len < limit && !cur.pending_wrap && print_short::plainPrinting(t, s)) [[likely]] {
        if (len == 1) {
            // One cell after a colour change: no window to build.
            if (print_short::writeOne(cur, bytes[0])) [[likely]] {
                print_short::setPreviousChar(t, bytes[0]);
                s.cursorHorizontalAbsolute(static_cast<uint16_t>(x + 1));
                return;
            }
            vtPrintAscii(std::span<const uint8_t>(bytes, 1));
            return;
        }
        const uint32_t cols = s.pages.cols;
        const unsigned skip = x + kShortAsciiMax <= cols ? 0 : x - (cols - kShortAsciiMax);
        uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        if (print_short::writeWindow(cur, skip, static_cast<unsigned>(len), word << (8 * skip)))
            [[likely]] {
            page::Row *row = cur.page_row;
            row->raw = (row->raw & ~page::Row::kKnownBlankBit) | page::Row::kDirtyBit |
                       (cur.style_id != 0 ? page::Row::kStyledBit : 0);
            print_short::setPreviousChar(t, bytes[len - 1]);
            s.cursorHorizontalAbsolute(static_cast<uint16_t>(x + len));
            return;
        }
        // Text in more than one style, or background-only, wide, clustered
        // or linked cells.
        printShortOver(bytes, len);
        return;
    }
    printShortWrapping(bytes, len);
}

} // namespace terminal::stream_terminal
