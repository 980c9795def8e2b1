// The printing fast path for runs of printable ASCII, the bulk of what
// programs write. In the common case (main display, wraparound on, insert
// mode off, no single shift, no hyperlink at the cursor) the bytes go
// straight into the cells of the cursor row, one row segment at a time, with
// the style reference counts, row marks, cursor, pending wrap and previous
// character left exactly as Terminal::print would leave them byte by byte.
// A cell that cannot be overwritten in place (extra code points, a wide
// character or its spacer, a hyperlink) gets its byte from Terminal::print.
// The words between sequences (up to eight bytes) take the short-run entry
// (print_short.h): one cell after a colour change is written in place, a
// word in one eight-cell window when its cells hold text in one style, and
// any other word that ends before the margin cell by cell in printShortOver
// below; a word that reaches the margin or finds a wrap pending goes on in
// printShortWrapping.
#include <algorithm>
#include <cstring>

#include "handler/stream_terminal.h"
#include "terminal/charsets.h"
#include "terminal/print_internal.h"

namespace terminal::stream_terminal {

using page::Cell;
using stream::Tag;

namespace {

using print_short::kShapeMask;

// The number of leading cells whose shape is exactly `shape`, four at a
// time.
[[gnu::always_inline]] inline size_t countShaped(const Cell *cells, size_t n, uint64_t shape) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const bool a = (cells[i].raw & kShapeMask) == shape;
        const bool b = (cells[i + 1].raw & kShapeMask) == shape;
        const bool c = (cells[i + 2].raw & kShapeMask) == shape;
        const bool d = (cells[i + 3].raw & kShapeMask) == shape;
        if (!(a & b & c & d)) return i + (a ? b ? c ? 3 : 2 : 1 : 0);
    }
    for (; i < n; ++i)
        if ((cells[i].raw & kShapeMask) != shape) return i;
    return n;
}

// Cells from bytes: each byte (or its charset mapping) shifted into the
// code point field over the cursor's template, sixteen at a time.
[[gnu::always_inline]] inline void fillCells(Cell *cells, const uint8_t *bytes, size_t n,
                                             uint64_t tmpl, const uint16_t *table) {
    if (table) {
        for (size_t i = 0; i < n; ++i)
            cells[i].raw = tmpl | (uint64_t{table[bytes[i]]} << Cell::kContentShift);
        return;
    }
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        uint64_t out[16];
        for (size_t k = 0; k < 16; ++k)
            out[k] = tmpl | (uint64_t{bytes[i + k]} << Cell::kContentShift);
        std::memcpy(cells + i, out, sizeof out);
    }
    for (; i < n; ++i)
        cells[i].raw = tmpl | (uint64_t{bytes[i]} << Cell::kContentShift);
}

// Handler::writeSegment, inlined into the print loop: the runs between
// sequences are a few bytes long, and a call per run costs about as much
// as writing them.
[[gnu::always_inline]] inline size_t writeCells(Terminal &terminal, const uint8_t *bytes, size_t n,
                                                const uint16_t *table) {
    Screen &s = terminal.activeScreen();
    Screen::Cursor &cur = s.cursor;
    page::Page &p = cur.page_pin->node->restore();
    page::Row *row = cur.page_row;
    Cell *cells = cur.page_cell;
    const uint16_t style = cur.style_id;

    size_t end;
    if (row->knownBlank()) {
        // Every cell is zero: nothing to release, nothing to read.
        end = n;
        if (style != 0) p.styles.useN(p.memory, style, static_cast<uint32_t>(n));
    } else {
        const uint64_t same = uint64_t{style} << Cell::kStyleShift;
        end = 0;
        while (end < n) {
            // Plain cells already in the cursor's style: no count moves.
            end += countShaped(cells + end, n - end, same);
            if (end == n) break;
            const uint64_t raw = cells[end].raw;
            if ((raw & (Cell::kWideMask | Cell::kHyperlinkBit)) != 0) break;
            const uint64_t tag = raw & Cell::kTagMask;
            if (tag == uint64_t(Cell::ContentTag::codepoint_grapheme)) break;
            const auto old = static_cast<uint16_t>(raw >> Cell::kStyleShift);
            if (tag != uint64_t(Cell::ContentTag::codepoint)) {
                // A background-only cell.
                if (old != style) {
                    if (old != 0) p.styles.release(p.memory, old);
                    if (style != 0) p.styles.use(p.memory, style);
                }
                ++end;
                continue;
            }
            // Plain cells of one other style: their references move to the
            // cursor's style in one step.
            const size_t k =
                1 + countShaped(cells + end + 1, n - end - 1, uint64_t{old} << Cell::kStyleShift);
            if (old != 0) p.styles.releaseN(p.memory, old, static_cast<uint32_t>(k));
            if (style != 0) p.styles.useN(p.memory, style, static_cast<uint32_t>(k));
            end += k;
        }
        if (end == 0) return 0;
    }

    fillCells(cells, bytes, end, print_detail::cellTemplate(cur), table);
    row->setKnownBlank(false);
    row->setDirty(true);
    if (style != 0) row->setStyled(true);
    return end;
}

} // namespace

size_t Handler::writeSegment(const uint8_t *bytes, size_t n, const uint16_t *table) {
    return writeCells(terminal, bytes, n, table);
}

using print_short::plainPrinting;
using print_short::writeOne;
using print_short::writeWindow;
using print_short::writeWord;

void Handler::printShortWrapping(const uint8_t *bytes, size_t len) {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    Screen::Cursor &cur = s.cursor;
    if (plainPrinting(t, s)) {
        const uint32_t cols = s.pages.cols;
        uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        // Bytes of the run already on the screen.
        unsigned at = 0;
        while (true) {
            if (cur.pending_wrap) {
                // As print does, the character is remembered before the wrap.
                t.previous_char = uint32_t{bytes[at]};
                if (auto st = t.printWrap(); !st.ok()) {
                    vtFailed(Tag::print_slice, st.error());
                    return;
                }
            }
            // The segment up to the margin, in a window that ends in the row
            // when the cursor is near its end. A wrap or a scroll may have
            // moved the cursor to another page: its style id is read again.
            const uint32_t x = cur.x;
            const uint32_t limit =
                x > t.scrolling_region.right ? t.cols : uint32_t{t.scrolling_region.right} + 1;
            const unsigned count = static_cast<unsigned>(std::min<size_t>(len - at, limit - x));
            if (count == 1) {
                // The margin cell alone, where a word that starts at the last
                // column begins: one cell needs no window.
                if (!writeOne(cur, bytes[at])) {
                    vtPrintAscii(std::span<const uint8_t>(bytes + at, len - at));
                    return;
                }
            } else {
                const unsigned skip = x + kShortAsciiMax <= cols ? 0 : x - (cols - kShortAsciiMax);
                const uint64_t window = (word >> (8 * at)) << (8 * skip);
                if (!writeWindow(cur, skip, count, window) &&
                    !writeWord(cur, skip, count, window)) {
                    vtPrintAscii(std::span<const uint8_t>(bytes + at, len - at));
                    return;
                }
                page::Row *row = cur.page_row;
                row->raw = (row->raw & ~page::Row::kKnownBlankBit) | page::Row::kDirtyBit |
                           (cur.style_id != 0 ? page::Row::kStyledBit : 0);
            }
            at += count;
            t.previous_char = uint32_t{bytes[at - 1]};
            if (x + count < limit) {
                s.cursorHorizontalAbsolute(static_cast<uint16_t>(x + count));
                return;
            }
            s.cursorHorizontalAbsolute(static_cast<uint16_t>(limit - 1));
            cur.pending_wrap = true;
            if (at == len) return;
        }
    }
    vtPrintAscii(std::span<const uint8_t>(bytes, len));
}

void Handler::printShortOver(const uint8_t *bytes, size_t len) {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    Screen::Cursor &cur = s.cursor;
    page::Page &p = cur.page_pin->node->restore();
    page::Row *row = cur.page_row;
    Cell *cells = cur.page_cell;
    const uint16_t style = cur.style_id;
    const uint64_t tmpl = print_detail::cellTemplate(cur);
    size_t end = 0;
    if (row->knownBlank()) {
        for (; end < len; ++end)
            cells[end].raw = tmpl | (uint64_t{bytes[end]} << Cell::kContentShift);
        if (style != 0) p.styles.useN(p.memory, style, static_cast<uint32_t>(len));
    } else {
        // Each overwritten cell of another style gives its reference back
        // at once; the cursor's style takes them all together. The two ids
        // differ, so the order of the steps changes no count.
        uint32_t moved = 0;
        if ((row->raw & (page::Row::kGraphemeBit | page::Row::kHyperlinkBit)) == 0) {
            // The row's marks are kept while any cell may need them: without
            // them no cell is clustered or linked, and only width stops.
            for (; end < len; ++end) {
                const uint64_t raw = cells[end].raw;
                if ((raw & Cell::kWideMask) != 0) break;
                const auto old = static_cast<uint16_t>(raw >> Cell::kStyleShift);
                if (old != style) {
                    if (old != 0) p.styles.release(p.memory, old);
                    ++moved;
                }
                cells[end].raw = tmpl | (uint64_t{bytes[end]} << Cell::kContentShift);
            }
        } else {
            for (; end < len; ++end) {
                const uint64_t raw = cells[end].raw;
                if ((raw & (Cell::kWideMask | Cell::kHyperlinkBit)) != 0 ||
                    ((raw ^ uint64_t(Cell::ContentTag::codepoint_grapheme)) & Cell::kTagMask) == 0)
                    break;
                const auto old = static_cast<uint16_t>(raw >> Cell::kStyleShift);
                if (old != style) {
                    if (old != 0) p.styles.release(p.memory, old);
                    ++moved;
                }
                cells[end].raw = tmpl | (uint64_t{bytes[end]} << Cell::kContentShift);
            }
        }
        if (style != 0 && moved != 0) p.styles.useN(p.memory, style, moved);
    }
    if (end != 0) {
        row->raw = (row->raw & ~page::Row::kKnownBlankBit) | page::Row::kDirtyBit |
                   (style != 0 ? page::Row::kStyledBit : 0);
        t.previous_char = uint32_t{bytes[end - 1]};
        s.cursorHorizontalAbsolute(static_cast<uint16_t>(cur.x + end));
        if (end == len) [[likely]]
            return;
    }
    // A wide, clustered or linked cell: the general path takes the rest.
    vtPrintAscii(std::span<const uint8_t>(bytes + end, len - end));
}

void Handler::printAsciiPerByte(std::span<const uint8_t> run) {
    for (const uint8_t b : run) {
        if (auto st = terminal.print(b); !st.ok()) {
            vtFailed(Tag::print_slice, st.error());
            return;
        }
    }
}

void Handler::vtPrintAscii(std::span<const uint8_t> run) {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    if (t.status_display != StatusDisplay::main || !t.modeBit(mode_bit::kWraparound) ||
        t.modeBit(mode_bit::kInsert) || s.charset.single_shift) [[unlikely]] {
        printAsciiPerByte(run);
        return;
    }
    if (s.cursor.hyperlink_id != 0) {
        if (auto st = t.printSliceBatched(run); !st.ok()) vtFailed(Tag::print_slice, st.error());
        return;
    }

    Screen::Cursor &cur = s.cursor;
    const uint8_t *bytes = run.data();
    const size_t len = run.size();
    size_t pos = 0;
    while (pos < len) {
        // Chosen again on every pass: Terminal::print may have been called
        // since.
        const charsets::Table *table =
            charsets::tableFor(s.charset.charsets[static_cast<size_t>(s.charset.gl)]);
        const uint16_t *map = table ? table->data() : nullptr;
        size_t consumed = 0;
        while (true) {
            const size_t at = pos + consumed;
            if (cur.pending_wrap) {
                // As print does, the character is remembered before the wrap.
                t.previous_char = bytes[at];
                if (auto st = t.printWrap(); !st.ok()) {
                    vtFailed(Tag::print_slice, st.error());
                    return;
                }
            }
            const uint16_t x = cur.x;
            const uint16_t limit = x > t.scrolling_region.right
                                       ? t.cols
                                       : static_cast<uint16_t>(t.scrolling_region.right + 1);
            const size_t n = std::min<size_t>(limit - x, len - at);
            const size_t end = writeCells(t, bytes + at, n, map);
            if (end == 0) break;
            consumed += end;
            t.previous_char = bytes[at + end - 1];
            if (x + end < limit) {
                s.cursorHorizontalAbsolute(static_cast<uint16_t>(x + end));
            } else {
                s.cursorHorizontalAbsolute(static_cast<uint16_t>(x + end - 1));
                cur.pending_wrap = true;
            }
            if (end < n || pos + consumed == len) break;
        }
        if (consumed == 0) {
            // The cell at the cursor needs the general path.
            if (auto st = t.print(bytes[pos]); !st.ok()) {
                vtFailed(Tag::print_slice, st.error());
                return;
            }
            consumed = 1;
        }
        pos += consumed;
    }
}

} // namespace terminal::stream_terminal
