// The short-run print's common case, inlined into the stream's loop: a word
// between sequences that ends before the margin, with no wrap pending,
// checked and written as one eight-cell window. Everything else goes to
// Handler::printShortWrapping.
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

// No mode, charset, shift, link or display stands between the bytes and the
// cells.
[[gnu::always_inline]] inline bool plainPrinting(const Terminal &t, const Screen &s) {
    return t.status_display == StatusDisplay::main &&
           (t.modes.current & (mode_bit::kWraparound | mode_bit::kInsert)) ==
               mode_bit::kWraparound &&
           !s.charset.single_shift && s.cursor.hyperlink_id == 0 &&
           s.pages.cols >= Handler::kShortAsciiMax &&
           charsets::tableFor(s.charset.charsets[static_cast<size_t>(s.charset.gl)]) == nullptr;
}

// Writes `count` cells from `cells`, byte k of `word` going to lane k of the
// window (the caller shifts the run's bytes up by `skip`), when every one of
// them is plain and in the cursor's style, so no reference count moves (a
// known-blank row's zero cells are, for the default style). The window is
// the eight cells from `cells - skip`, all in the cursor row; its other cells
// keep what they hold. False, with nothing written, when a cell needs more.
[[gnu::always_inline]] inline bool writeWindow(page::Cell *cells, unsigned skip, unsigned count,
                                               uint64_t word, uint16_t style, uint64_t tmpl) {
    static_assert(print_window::kCells == Handler::kShortAsciiMax);
    return print_window::write(reinterpret_cast<uint64_t *>(cells - skip),
                               ((1u << count) - 1) << skip, word, kShapeMask,
                               uint64_t{style} << page::Cell::kStyleShift, tmpl);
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
        const uint32_t cols = s.pages.cols;
        const unsigned skip = x + kShortAsciiMax <= cols ? 0 : x - (cols - kShortAsciiMax);
        uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        if (print_short::writeWindow(cur.page_cell, skip, static_cast<unsigned>(len),
                                     word << (8 * skip), cur.style_id,
                                     print_detail::cellTemplate(cur))) [[likely]] {
            page::Row *row = cur.page_row;
            row->raw = (row->raw & ~page::Row::kKnownBlankBit) | page::Row::kDirtyBit |
                       (cur.style_id != 0 ? page::Row::kStyledBit : 0);
            t.previous_char = bytes[len - 1];
            s.cursorHorizontalAbsolute(static_cast<uint16_t>(x + len));
            return;
        }
    }
    printShortWrapping(bytes, len);
}

} // namespace terminal::stream_terminal
