// Printing one code point at a time: the reference every run path must
// match cell for cell.
#include <algorithm>
#include <array>

#include "lib/log.h"
#include "terminal/charsets.h"
#include "terminal/print_internal.h"
#include "terminal/terminal.h"
#include "terminal/unicode.h"

namespace terminal {

using page::Cell;
using page::Page;
using page::Row;
using namespace print_detail;

namespace {

constexpr std::string_view kPrintScope = "terminal";
constexpr std::string_view kNoPriorCharacter =
    "zero-width character with no prior character, ignoring";
constexpr std::string_view kHyperlinkFailed =
    "error reallocating for more hyperlink space, ignoring hyperlink err=";

Page &cursorPage(Screen &s) { return s.cursor.page_pin->node->restore(); }

} // namespace

// The order of steps matters: a code point that joins the cluster before it or has no width is
// settled first, since it takes no cell of its own and must neither wrap the line nor become the
// previous character. Only then come the deferred wrap, the insert shift, the write and the
// cursor's step.
lib::Status Terminal::print(uint32_t cp) {
    if (status_display != StatusDisplay::main) return {};
    Screen &s = activeScreen();
    Screen::Cursor &cur = s.cursor;

    // A single shift covers exactly this code point, even one that is then
    // dropped.
    const charsets::Slot slot = s.charset.single_shift.value_or(s.charset.gl);
    s.charset.single_shift.reset();
    const charsets::Charset charset = s.charset.charsets[static_cast<size_t>(slot)];

    uint16_t limit = rightLimit(*this);
    const bool wraparound = modeBit(mode_bit::kWraparound);

    // printJoin steps back at least one cell unless the cursor stands on the last character, so
    // column 0 is kept out: its column would fall below zero.
    if (cp > 0xFF && modeBit(mode_bit::kGraphemeCluster) && cur.x > 0) {
        auto joined = printJoin(cp, limit);
        if (!joined.ok()) return joined.error();
        if (joined.value()) return {};
    }

    const unsigned width = cp <= 0xFF ? 1 : unicode::props::width(unicode::props::get(cp));
    if (width == 0) {
        if (modeBit(mode_bit::kGraphemeCluster)) return {};
        // With a wrap pending the cursor still stands on the character printed last, so the target
        // is its own cell; otherwise it is one to the left.
        const uint16_t left = wraparound && cur.pending_wrap ? 0 : 1;
        if (cur.x == 0 && left == 1) {
            log::line(log::Level::warn, kPrintScope, kNoPriorCharacter);
            return {};
        }
        Cell *target = cur.page_cell - left;
        // The text of a wide character sits in its first cell, so a spacer tail leads one further
        // left, as long as the row has such a cell.
        if (target->wide() == Cell::Wide::spacer_tail && cur.x - left > 0) --target;
        if (!target->hasText()) {
            log::line(log::Level::warn, kPrintScope, kNoPriorCharacter);
            return {};
        }
        if ((cp == kTextPresentation || cp == kEmojiPresentation) &&
            unicode::props::breakClass(unicode::props::get(target->codepoint())) !=
                unicode::BreakClass::ExtendedPictographic)
            return {};
        return s.appendGrapheme(target, cp);
    }

    // Set before the wrap, so it names cp even when printWrap fails, and before the charset table,
    // so it holds the code point untranslated.
    previous_char = cp;

    if (cur.pending_wrap) {
        if (wraparound) {
            if (auto st = printWrap(); !st.ok()) return st;
            // The wrap moved the cursor to the left margin, so a limit of the full screen width,
            // taken while it stood right of the right margin, no longer holds.
            limit = static_cast<uint16_t>(scrolling_region.right + 1);
        } else {
            // Without wraparound the cursor stays in the last column and cp overwrites the cell
            // there.
            cur.pending_wrap = false;
        }
    }

    // Cells are shifted only if one remains to the right of the new character. With 80 columns a
    // narrow one at column 78 shifts (79 < 80), while at column 79 it simply overwrites.
    if (modeBit(mode_bit::kInsert) && cur.x + width < cols)
        insertBlanks(static_cast<uint16_t>(width));

    if (width == 1) {
        uint32_t c = cp;
        if (c <= 0xFF)
            if (const auto *table = charsets::tableFor(charset)) c = (*table)[c];
        writeCell(c, Cell::Wide::narrow);
    } else if (limit - scrolling_region.left <= 1) {
        // No room for two cells anywhere in the region.
        writeCell(0, Cell::Wide::narrow);
    } else {
        if (cur.x == limit - 1) {
            // The character has no room for its second cell and may not wrap, so it is dropped and
            // the cell stays as it was.
            if (!wraparound) return {};
            // Only at the screen edge does the cell left behind become a spacer head; at a margin
            // short of it, an empty narrow cell fills the gap.
            if (limit == cols) {
                cur.page_row->setWrap(true);
                writeCell(0, Cell::Wide::spacer_head);
            } else {
                writeCell(0, Cell::Wide::narrow);
            }
            if (auto st = printWrap(); !st.ok()) return st;
            limit = static_cast<uint16_t>(scrolling_region.right + 1);
        }
        if (limit - scrolling_region.left <= 1) {
            // Wrapped from right of the margins into a one-column region:
            // the spacer would land past the limit, and the step after it
            // past the screen's last column.
            writeCell(0, Cell::Wide::narrow);
        } else {
            writeCell(cp, Cell::Wide::wide);
            // writeCell does not move the cursor, so it is stepped onto the second cell by hand. A
            // character at column 10 puts its tail at 11, and the step below then leads to 12.
            s.cursorHorizontalAbsolute(static_cast<uint16_t>(cur.x + 1));
            writeCell(0, Cell::Wide::spacer_tail);
        }
    }

    // The last usable column is never passed: with a limit of 80 the cursor stays at 79 and the
    // wrap waits for the next character.
    if (cur.x == limit - 1)
        cur.pending_wrap = true;
    else
        s.cursorHorizontalAbsolute(static_cast<uint16_t>(cur.x + 1));
    return {};
}

// True means cp is dealt with, whether it was added or dropped; false means print must go on and
// treat it as a character of its own. The caller ensures the cursor is not in column 0.
lib::Result<bool> Terminal::printJoin(uint32_t cp, uint16_t limit) {
    Screen &s = activeScreen();
    Screen::Cursor &cur = s.cursor;
    const bool wraparound = modeBit(mode_bit::kWraparound);

    uint16_t left;
    if (wraparound)
        left = cur.pending_wrap ? 0 : 1;
    else
        left = cur.x == limit - 1 && cur.page_cell->hasText() ? 0 : 1;
    Cell *row_cells = cur.page_cell - cur.x;
    uint16_t col = static_cast<uint16_t>(cur.x - left);
    // `left` grows along with `col` because it later takes the cursor back to the base. With a
    // wide character at 10 and 11 and the cursor at 12, col goes from 11 to 10 and left from 1 to
    // 2.
    if (row_cells[col].wide() == Cell::Wide::spacer_tail) {
        if (col == 0) return false;
        --col;
        ++left;
    }
    Cell *prev = row_cells + col;
    if (!prev->hasText()) return false;

    // The cluster as it stands: its base, then its extra code points.
    Page &page = cursorPage(s);
    const uint32_t base = prev->codepoint();
    std::span<const uint32_t> extra;
    if (prev->hasGrapheme())
        if (auto found = page.lookupGrapheme(prev)) extra = *found;
    // The boundary test needs the break state as well as the last code point, so the state is
    // rebuilt by stepping through the whole cluster.
    uint8_t state = unicode::grapheme::kStartState;
    uint16_t last = unicode::props::get(base);
    for (const uint32_t next : extra) {
        const uint16_t word = unicode::props::get(next);
        unicode::grapheme::step(state, last, word);
        last = word;
    }
    const uint16_t word = unicode::props::get(cp);
    if (unicode::grapheme::isBoundary(unicode::grapheme::entry(state, last, word))) return false;

    // cp joins the cluster.
    const bool selector = cp == kTextPresentation || cp == kEmojiPresentation;
    // `last` is the cluster's final code point, which is the base only when there are no extras. A
    // selector it does not accept is swallowed without changing the cell.
    if (selector && !unicode::props::emojiPresentationBase(last)) return true;

    const bool wide = prev->wide() == Cell::Wide::wide;
    const bool widens =
        !wide && (cp == kEmojiPresentation ||
                  (unicode::props::width(word) >= 1 && !unicode::props::zeroWidthInCluster(word)));
    uint16_t cluster_col = col;
    if (widens) {
        // The cursor goes back onto the base, because both writeCell and the room check work at
        // the cursor.
        s.cursorHorizontalAbsolute(static_cast<uint16_t>(cur.x - left));
        if (cur.x == limit - 1) {
            if (!wraparound) return true;
            // Moving the cluster to the next row must leave a cell right of
            // it for its spacer inside the region: a one-column region has
            // none (the spacer, and the cursor after it, would pass the
            // limit and even the screen), and there the cluster stays
            // narrow.
            if (scrolling_region.left != scrolling_region.right) {
                // `extra` is only a view, and the writeCell below clears the extras of the old
                // cell, so they are copied before the cluster moves.
                std::array<uint32_t, kMaxExtraCodepoints> saved{};
                const size_t n = std::min(extra.size(), saved.size());
                std::copy_n(extra.begin(), n, saved.begin());
                if (limit == cols) {
                    cur.page_row->setWrap(true);
                    writeCell(0, Cell::Wide::spacer_head);
                } else {
                    writeCell(0, Cell::Wide::narrow);
                }
                if (auto st = printWrap(); !st.ok()) return st.error();
                limit = static_cast<uint16_t>(scrolling_region.right + 1);
                writeCell(base, Cell::Wide::wide);
                if (auto st = s.setGraphemes(cur.page_cell, {saved.data(), n}); !st.ok())
                    return st.error();
                // The cluster now starts in this column of the new row, where the append at the
                // end must find it.
                cluster_col = cur.x;
                s.cursorHorizontalAbsolute(static_cast<uint16_t>(cur.x + 1));
                writeCell(0, Cell::Wide::spacer_tail);
                cur.pending_wrap = cur.x == limit - 1;
                if (!cur.pending_wrap) s.cursorHorizontalAbsolute(static_cast<uint16_t>(cur.x + 1));
            } else {
                cur.pending_wrap = true;
            }
        } else {
            // Only the width field changes here: writeCell would clear the extra code points the
            // cluster already has.
            cur.page_cell->setWide(Cell::Wide::wide);
            cur.pending_wrap = false;
            s.cursorHorizontalAbsolute(static_cast<uint16_t>(cur.x + 1));
            writeCell(0, Cell::Wide::spacer_tail);
            if (cur.x == limit - 1)
                cur.pending_wrap = true;
            else
                s.cursorHorizontalAbsolute(static_cast<uint16_t>(cur.x + 1));
        }
    } else if (wide && cp == kTextPresentation) {
        // The cluster gives up its second cell and the cursor returns to it: with the base at 10
        // the cursor goes from 12 to 11, so the next character follows directly.
        prev->setWide(Cell::Wide::narrow);
        if (col + 1 < cols) prev[1].setWide(Cell::Wide::narrow);
        cur.pending_wrap = false;
        s.cursorHorizontalAbsolute(
            std::min<uint16_t>(static_cast<uint16_t>(col + 1), static_cast<uint16_t>(limit - 1)));
    }

    // Writing may have moved the cursor onto another page: the cluster is
    // found again from the cursor.
    cur.page_row->setDirty(true);
    Cell *cluster = cur.page_cell - cur.x + cluster_col;
    if (auto st = s.appendGrapheme(cluster, cp); !st.ok()) return st.error();
    return true;
}

// Replaces the cell under the cursor and leaves the cursor where it is. What the old cell held in
// the page's grapheme, style and hyperlink stores is released or taken over along with it, and the
// row's marks follow.
void Terminal::writeCell(uint32_t cp, Cell::Wide wide) {
    Screen &s = activeScreen();
    Screen::Cursor &cur = s.cursor;
    Page &page = cursorPage(s);
    Row *row = cur.page_row;
    Cell *cell = cur.page_cell;
    row->setDirty(true);
    row->setKnownBlank(false);

    // A change of width can cut a wide character in two, so its other half is cleared: the tail
    // when the first cell is overwritten, the first cell when the tail is.
    if (cell->wide() != wide) {
        bool split = false;
        if (cell->wide() == Cell::Wide::wide) {
            if (cur.x < cols - 1) s.clearCells(page, row, {cell + 1, 1});
            split = true;
        } else if (cell->wide() == Cell::Wide::spacer_tail && cur.x > 0) {
            s.clearCells(page, row, {cell - 1, 1});
            split = true;
        }
        // A wide character that wrapped occupies columns 0 and 1, so breaking one there may leave
        // a spacer head at the end of the row above with nothing to announce; it becomes a narrow
        // cell.
        if (split && cur.y > 0 && cur.x < 2) {
            Cell *end = s.cursorCellEndOfPrev();
            if (end->wide() == Cell::Wide::spacer_head) end->setWide(Cell::Wide::narrow);
        }
    }

    if (cell->hasGrapheme()) {
        page.clearGrapheme(cell);
        // The row's mark covers all its cells, so it is dropped only after a scan finds no other
        // cell with extras.
        if (!anyGrapheme(cell - cur.x, page.size.cols)) row->setGrapheme(false);
    }

    // The word is overwritten below, but its style and link flag are still needed to settle
    // references.
    const Cell old = *cell;
    const uint16_t style = cur.style_id;
    const bool restyled = old.styleId() != style;
    // Styles are counted per cell and id 0 is not counted. Going from style 5 to 7 releases 5 and
    // takes 7; from 5 to 5 the cell keeps the reference it has.
    if (restyled && old.styleId() != 0) page.releaseStyle(old.styleId());
    // A cell keeps its hyperlink flag only while it keeps its map entry: the
    // cursor's link replaces an old one in place below.
    const bool linked = cur.hyperlink_id != 0;
    cell->raw = cellTemplate(cur) | wideBits(wide) |
                ((uint64_t{cp} & 0x1FFFFF) << Cell::kContentShift) |
                (linked && old.hyperlink() ? Cell::kHyperlinkBit : 0);
    if (restyled && style != 0) {
        page.useStyle(style);
        row->setStyled(true);
    }
    if (cp == kPlaceholder) row->setKittyVirtualPlaceholder(true);

    if (linked) {
        // A failed link is logged and not returned, so the text stays and printing goes on.
        if (auto st = s.cursorSetHyperlink(); !st.ok()) {
            log::line(log::Level::err, kPrintScope, kHyperlinkFailed, st.error());
            // The cell goes without a link; an entry the old one left under
            // this cell goes with it, so no map entry outlives its flag.
            Page &now = cursorPage(s);
            if (now.hyperlink_map.find(now.memory, now.offsetOf(cur.page_cell)) >= 0) {
                now.clearHyperlink(cur.page_cell);
                if (!anyHyperlink(cur.page_cell - cur.x, now.size.cols))
                    cur.page_row->setHyperlink(false);
            }
        }
    } else if (old.hyperlink()) {
        page.clearHyperlink(cell);
        // The cell was already rewritten without its link flag, so the scan counts only the other
        // cells' links.
        if (!anyHyperlink(cell - cur.x, page.size.cols)) row->setHyperlink(false);
    }
}

lib::Status Terminal::printWrap() {
    Screen &s = activeScreen();
    Screen::Cursor &cur = s.cursor;
    // Taken before index moves the cursor. Only a wrap at the screen edge marks the two rows as
    // one line; one at an inner right margin leaves both unmarked.
    const bool marked = cur.x == cols - 1;
    if (marked) cur.page_row->setWrap(true);

    // A soft wrap never ends the semantic content: what index resets at the
    // line end is put back.
    const auto content = cur.semantic_content;
    const bool clear_eol = cur.semantic_content_clear_eol;
    if (auto st = index(); !st.ok()) return st;
    s.cursorHorizontalAbsolute(scrolling_region.left);
    cur.semantic_content = content;
    cur.semantic_content_clear_eol = clear_eol;
    // From here on page_row is the new row, so a prompt that wraps marks the row it continues on.
    if (content == Screen::SemanticContent::prompt)
        cur.page_row->setSemanticPrompt(Row::SemanticPrompt::prompt_continuation);
    if (marked) cur.page_row->setWrapContinuation(true);
    return {};
}

} // namespace terminal
