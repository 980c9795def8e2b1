// The run paths of printing: whole row segments of narrow characters, of
// wide characters, or of both mixed, written with few per-cell decisions.
// Each leaves exactly the cells, row marks, store references, hyperlink map
// entries, cursor and previous character that `print` once per code point
// leaves, and hands a code point to `print` as soon as it meets anything it
// does not handle itself. Nothing here allocates: whatever would need a
// store to grow is left to `print`.
#include <algorithm>
#include <array>

#include "lib/panic.h"
#include "terminal/charsets.h"
#include "terminal/print_internal.h"
#include "terminal/print_scan.h"
#include "terminal/terminal.h"
#include "terminal/unicode.h"

namespace terminal {

using page::Cell;
using page::Page;
using page::Row;
using namespace print_detail;

namespace {

// The fields a plain blank cell of the cursor's style is compared on.
constexpr uint64_t kPlainMask =
    Cell::kTagMask | Cell::kStyleMask | Cell::kWideMask | Cell::kHyperlinkBit;
// The fields that make a cell plain whatever its style: a text tag, narrow,
// no hyperlink.
constexpr uint64_t kShapeMask = Cell::kTagMask | Cell::kWideMask | Cell::kHyperlinkBit;
// A mixed row hands back to the single-width runs after this many code
// points in a row kept the width of the one before.
constexpr uint32_t kSameWidthHandBack = 32;
// Code points widened per step of the byte form.
constexpr size_t kByteChunk = 256;

// Runs between other characters (a binary file's output between its stray
// controls) are mostly a few cells, where the plain loops cost less than the
// call into the vector variant; longer runs take the variant.
constexpr size_t kShortRun = 8;

uint64_t *wordsOf(Cell *c) { return reinterpret_cast<uint64_t *>(c); }

size_t matchingPrefix(const uint64_t *cells, size_t n, uint64_t mask, uint64_t pattern) {
    if (n < kShortRun) return print_scan::scalar::matchingPrefix(cells, n, mask, pattern);
    return print_scan::matchingPrefix(cells, n, mask, pattern);
}

// Leading code points in 0x10-0xFF, the first few looked at in place.
size_t latinPrefix(const uint32_t *cps, size_t n) {
    const size_t head = std::min(n, kShortRun);
    for (size_t i = 0; i < head; ++i)
        if (cps[i] - 0x10u > 0xEFu) return i;
    return head + (n > head ? print_scan::latinPrefix(cps + head, n - head) : 0);
}

uint64_t stylePattern(uint16_t style) { return uint64_t{style} << Cell::kStyleShift; }

// A cell a run may overwrite with a narrow cell after swapping its style:
// text or background-colour tag, narrow, no hyperlink, no extra code points.
bool overwritable(Cell c) {
    return c.contentTag() != Cell::ContentTag::codepoint_grapheme &&
           c.wide() == Cell::Wide::narrow && !c.hyperlink();
}

// Map entries the page takes before its hyperlink map passes 80 % of its
// capacity; the run paths never go further, `print` grows the page instead.
uint32_t linkRoom(const Page &p) {
    const uint32_t used = p.hyperlink_map.count(p.memory);
    return used >= p.hyperlink_map.max_load ? 0 : p.hyperlink_map.max_load - used;
}

// Gives `n` freshly written cells the cursor's hyperlink: one map entry and
// one reference each. Room was checked.
void linkCells(Page &p, Row *row, Cell *cells, size_t n, uint16_t id) {
    for (size_t k = 0; k < n; ++k) {
        auto slot = p.hyperlink_map.getOrPut(p.memory, p.offsetOf(cells + k));
        if (!slot.ok()) lib::panic("hyperlink map full within its checked room");
        *slot->value = id;
    }
    p.hyperlink_set.useN(p.memory, id, static_cast<uint32_t>(n));
    row->setHyperlink(true);
}

// Whether a run that began with the cursor's link (`linked`) still links
// the cells it writes. Starting the link again in another page (after a
// wrap, or when print grew the page) can fail, and the link then ends
// there: the cells after it are written without one, never with id 0.
bool stillLinked(const Screen::Cursor &cur, bool linked) { return linked && cur.hyperlink_id != 0; }

// Moves the cursor right over `written` cells of its row, stopping on the
// last usable column with pending wrap set.
void advance(Screen &s, uint16_t written, uint16_t limit) {
    const unsigned x = unsigned{s.cursor.x} + written;
    if (x >= limit) {
        s.cursorHorizontalAbsolute(static_cast<uint16_t>(limit - 1));
        s.cursor.pending_wrap = true;
    } else {
        s.cursorHorizontalAbsolute(static_cast<uint16_t>(x));
    }
}

// Leading code points of a narrow run; the first is vetted by the caller.
size_t narrowRunLength(const uint32_t *cps, size_t n, bool non_ascii, bool cluster) {
    size_t i = 1;
    for (;;) {
        i += latinPrefix(cps + i, n - i);
        if (i >= n) return n;
        const uint32_t c = cps[i];
        if (c <= 0xFF || !non_ascii || c == kPlaceholder) return i;
        const uint16_t word = unicode::props::get(c);
        if (unicode::props::width(word) != 1) return i;
        if (cluster && !unicode::grapheme::isBoundary(unicode::grapheme::entry(
                           unicode::grapheme::kStartState, unicode::props::get(cps[i - 1]), word)))
            return i;
        ++i;
    }
}

// Leading code points of a wide run; the first is vetted by the caller.
size_t wideRunLength(const uint32_t *cps, size_t n, bool cluster) {
    size_t i = 1;
    uint16_t prev = unicode::props::get(cps[0]);
    for (; i < n; ++i) {
        const uint32_t c = cps[i];
        if (c <= 0xFF || c == kPlaceholder) break;
        const uint16_t word = unicode::props::get(c);
        if (unicode::props::width(word) != 2) break;
        if (cluster && !unicode::grapheme::isBoundary(
                           unicode::grapheme::entry(unicode::grapheme::kStartState, prev, word)))
            break;
        prev = word;
    }
    return i;
}

template <typename T>
void writeNarrow(Cell *cells, const T *src, size_t n, uint64_t base, const charsets::Table *table) {
    if (table) {
        for (size_t k = 0; k < n; ++k) {
            const uint32_t c = src[k];
            cells[k].raw = base | (uint64_t{c <= 0xFF ? (*table)[c] : c} << Cell::kContentShift);
        }
    } else if constexpr (sizeof(T) == 1) {
        if (n < kShortRun)
            print_scan::scalar::fillFromBytes(wordsOf(cells), src, n, base);
        else
            print_scan::fillFromBytes(wordsOf(cells), src, n, base);
    } else {
        if (n < kShortRun)
            print_scan::scalar::fillFromCodepoints(wordsOf(cells), src, n, base);
        else
            print_scan::fillFromCodepoints(wordsOf(cells), src, n, base);
    }
}

template <typename T>
size_t linkedSegment(Terminal &t, Page &p, Row *row, Cell *cells, const T *src, size_t n,
                     const charsets::Table *table, uint32_t &new_refs) {
    const Screen::Cursor &cur = t.activeScreen().cursor;
    const uint16_t style = cur.style_id;
    const uint16_t id = cur.hyperlink_id;
    const uint64_t base = cellTemplate(cur) | Cell::kHyperlinkBit;
    uint32_t room = linkRoom(p);
    size_t w = 0;
    for (; w < n; ++w) {
        Cell *cell = cells + w;
        if (cell->contentTag() == Cell::ContentTag::codepoint_grapheme ||
            cell->wide() != Cell::Wide::narrow)
            break;
        const uint32_t key = p.offsetOf(cell);
        if (cell->hyperlink()) {
            const int64_t slot = p.hyperlink_map.find(p.memory, key);
            if (slot < 0) lib::panic("linked cell without a map entry");
            uint16_t &value = p.hyperlink_map.values(p.memory)[slot];
            if (value != id) {
                // The new reference first, so an id shared by both never
                // passes through zero.
                p.hyperlink_set.use(p.memory, id);
                p.hyperlink_set.release(p.memory, value);
                value = id;
            }
        } else {
            if (room == 0) break;
            auto slot = p.hyperlink_map.getOrPut(p.memory, key);
            if (!slot.ok()) lib::panic("hyperlink map full within its checked room");
            *slot->value = id;
            p.hyperlink_set.use(p.memory, id);
            --room;
        }
        const uint16_t old = cell->styleId();
        if (old != style) {
            if (old != 0) p.releaseStyle(old);
            ++new_refs;
        }
        const uint32_t c = src[w];
        cell->raw = base | (uint64_t{table && c <= 0xFF ? (*table)[c] : c} << Cell::kContentShift);
    }
    if (w != 0) row->setHyperlink(true);
    return w;
}

// The narrow run over code points or bytes: row segments until the run
// ends, a cell it may not overwrite, or the hyperlink map's room.
template <typename T>
lib::Result<size_t> fillNarrow(Terminal &t, const T *src, size_t count, bool linked) {
    Screen &s = t.activeScreen();
    Screen::Cursor &cur = s.cursor;
    const charsets::Table *table =
        charsets::tableFor(s.charset.charsets[static_cast<size_t>(s.charset.gl)]);
    size_t done = 0;
    while (done < count) {
        if (cur.pending_wrap) {
            // print names the character before it wraps, also when the
            // wrap fails.
            t.previous_char = src[done];
            if (auto st = t.printWrap(); !st.ok()) return st.error();
        }
        const uint16_t limit = rightLimit(t);
        Page &p = cur.page_pin->node->restore();
        Row *row = cur.page_row;
        Cell *cells = cur.page_cell;
        const bool link = stillLinked(cur, linked);
        size_t n = std::min<size_t>(limit - cur.x, count - done);
        if (link && !row->hyperlink()) n = std::min<size_t>(n, linkRoom(p));
        if (n == 0) break;

        const uint16_t style = cur.style_id;
        size_t w;
        uint32_t new_refs = 0;
        if (link && row->hyperlink()) {
            // Over cells that may carry links already: a cell linked to the
            // cursor's link keeps its entry, another link is swapped in
            // place, an unlinked cell takes a new entry while the map has
            // room, exactly as the cursor's link is set per cell.
            w = linkedSegment(t, p, row, cells, src + done, n, table, new_refs);
            if (w == 0) break;
            if (style != 0 && new_refs != 0) {
                p.styles.useN(p.memory, style, new_refs);
                row->setStyled(true);
            }
        } else if (row->knownBlank()) {
            // Nothing to release: every cell is empty.
            w = n;
            new_refs = static_cast<uint32_t>(n);
        } else {
            w = matchingPrefix(wordsOf(cells), n, kPlainMask, stylePattern(style));
            for (; w < n && overwritable(cells[w]); ++w) {
                const uint16_t old = cells[w].styleId();
                if (old == style) continue;
                if (old != 0) p.releaseStyle(old);
                ++new_refs;
            }
        }
        if (w == 0) break;

        if (!(link && row->hyperlink())) {
            writeNarrow(cells, src + done, w, cellTemplate(cur) | (link ? Cell::kHyperlinkBit : 0),
                        table);
            if (style != 0 && new_refs != 0) {
                p.styles.useN(p.memory, style, new_refs);
                row->setStyled(true);
            }
            if (link) linkCells(p, row, cells, w, cur.hyperlink_id);
        }
        row->setDirty(true);
        row->setKnownBlank(false);
        t.previous_char = src[done + w - 1];
        advance(s, static_cast<uint16_t>(w), limit);
        done += w;
        if (w < n) break;
    }
    return done;
}

} // namespace

// ---------------------------------------------------------------------------
// Entry points

lib::Status Terminal::printSlice(std::span<const uint32_t> cps) {
    const Screen &s = activeScreen();
    if (status_display != StatusDisplay::main || !modeBit(mode_bit::kWraparound) ||
        modeBit(mode_bit::kInsert) || s.charset.single_shift) {
        for (const uint32_t c : cps)
            if (auto st = print(c); !st.ok()) return st;
        return {};
    }
    if (s.cursor.hyperlink_id != 0) return printSliceBatched(cps);
    return printSliceWalk(cps, false);
}

lib::Status Terminal::printSliceBatched(std::span<const uint32_t> cps) {
    const Screen &s = activeScreen();
    if (status_display != StatusDisplay::main || !modeBit(mode_bit::kWraparound) ||
        modeBit(mode_bit::kInsert) || s.charset.single_shift) {
        for (const uint32_t c : cps)
            if (auto st = print(c); !st.ok()) return st;
        return {};
    }
    return printSliceWalk(cps, s.cursor.hyperlink_id != 0);
}

lib::Status Terminal::printSliceBatched(std::span<const uint8_t> ascii) {
    const bool link = activeScreen().cursor.hyperlink_id != 0;
    size_t i = 0;
    while (i < ascii.size()) {
        auto wrote = fillNarrow(*this, ascii.data() + i, ascii.size() - i, link);
        if (!wrote.ok()) return wrote.error();
        if (wrote.value() != 0) {
            i += wrote.value();
            continue;
        }
        // Something in the way (a cell the run may not take, or a full
        // hyperlink map): print grows or splits what it must.
        if (auto st = print(ascii[i]); !st.ok()) return st;
        ++i;
    }
    return {};
}

lib::Result<size_t> Terminal::printSliceFill(std::span<const uint32_t> run, bool link) {
    return fillNarrow(*this, run.data(), run.size(), link);
}

// ---------------------------------------------------------------------------
// The walk

lib::Status Terminal::printSliceWalk(std::span<const uint32_t> cps, bool link) {
    Screen &s = activeScreen();
    Screen::Cursor &cur = s.cursor;
    const bool cluster = modeBit(mode_bit::kGraphemeCluster);
    const charsets::Charset gl = s.charset.charsets[static_cast<size_t>(s.charset.gl)];
    // After a wrap to a non-zero left margin a code point could join the
    // cell left of the margin, which only print looks at.
    const bool non_ascii = (gl == charsets::Charset::utf8 || gl == charsets::Charset::ascii) &&
                           (!cluster || scrolling_region.left == 0);
    const uint32_t *data = cps.data();
    const size_t n = cps.size();
    size_t i = 0;
    // The narrow run found last stays valid past a partial fill: whether a
    // code point belongs to it depends only on it and its predecessor.
    size_t narrow_end = 0;
    size_t wide_end = 0;

    while (i < n) {
        const uint32_t c = data[i];
        unsigned width = 0;
        if (c < 0x10) {
            // Controls that reach printing print one at a time.
        } else if (c <= 0xFF) {
            width = 1;
        } else if (non_ascii && c != kPlaceholder) {
            const uint16_t word = unicode::props::get(c);
            bool joins = false;
            if (cluster) {
                joins = cur.pending_wrap;
                if (!joins && cur.x > 0) {
                    const Cell *left = cur.page_cell - 1;
                    if (left->wide() == Cell::Wide::spacer_tail && cur.x > 1) --left;
                    joins =
                        left->hasText() && (left->hasGrapheme() ||
                                            !unicode::grapheme::isBoundary(unicode::grapheme::entry(
                                                unicode::grapheme::kStartState,
                                                unicode::props::get(left->codepoint()), word)));
                }
            }
            if (!joins) width = unicode::props::width(word);
        }

        size_t used = 0;
        if (width == 1) {
            if (narrow_end <= i)
                narrow_end = i + narrowRunLength(data + i, n - i, non_ascii, cluster);
            auto r = fillNarrow(*this, data + i, narrow_end - i, link);
            if (!r.ok()) return r.error();
            used = r.value();
        } else if (width == 2) {
            if (wide_end <= i) wide_end = i + wideRunLength(data + i, n - i, cluster);
            auto r = printSliceWide(cps.subspan(i, wide_end - i), link);
            if (!r.ok()) return r.error();
            used = r.value();
        }
        if (used == 0) {
            if (auto st = print(c); !st.ok()) return st;
            ++i;
            continue;
        }
        i += used;
        if (i >= n || !non_ascii) continue;

        // A change of width right after a run: rows mixing both go through
        // the mixed path until the widths settle again.
        const uint32_t next = data[i];
        if (next < 0x10 || next == kPlaceholder) continue;
        const unsigned next_width =
            next <= 0xFF ? 1 : unicode::props::width(unicode::props::get(next));
        if (next_width == 0 || next_width == width) continue;
        if (cluster && next > 0xFF && !unicode::grapheme::breaksFrom(data[i - 1], next)) continue;
        auto r = printSliceMixed(cps.subspan(i), link);
        if (!r.ok()) return r.error();
        i += r.value();
    }
    return {};
}

// ---------------------------------------------------------------------------
// Wide run

lib::Result<size_t> Terminal::printSliceWide(std::span<const uint32_t> run, bool linked) {
    Screen &s = activeScreen();
    Screen::Cursor &cur = s.cursor;
    size_t done = 0;
    while (done < run.size()) {
        if (cur.pending_wrap) {
            previous_char = run[done];
            if (auto st = printWrap(); !st.ok()) return st.error();
        }
        const uint16_t limit = rightLimit(*this);
        if (limit - scrolling_region.left < 2) break;
        Page &p = cur.page_pin->node->restore();
        Row *row = cur.page_row;
        Cell *cells = cur.page_cell;
        const uint16_t style = cur.style_id;
        const bool link = stillLinked(cur, linked);
        const uint64_t base = cellTemplate(cur) | (link ? Cell::kHyperlinkBit : 0);
        const uint16_t left = static_cast<uint16_t>(limit - cur.x);

        if (left == 1) {
            // The character goes to the next row; the cell left behind
            // becomes a spacer head at the screen edge.
            if ((cells->raw & kPlainMask) != stylePattern(style)) break;
            if (link && linkRoom(p) < 1) break;
            // print decides the character's width before it wraps: when the
            // next row has no two cells in the region, it alone knows.
            if (scrolling_region.right - scrolling_region.left < 1) break;
            previous_char = run[done];
            const bool head = limit == cols;
            if (head) row->setWrap(true);
            cells->raw = base | wideBits(head ? Cell::Wide::spacer_head : Cell::Wide::narrow);
            if (link) linkCells(p, row, cells, 1, cur.hyperlink_id);
            row->setDirty(true);
            row->setKnownBlank(false);
            if (auto st = printWrap(); !st.ok()) return st.error();
            continue;
        }

        size_t pairs = std::min<size_t>(left / 2, run.size() - done);
        if (link) pairs = std::min<size_t>(pairs, linkRoom(p) / 2);
        if (pairs == 0) break;
        size_t wrote = 0;
        uint32_t new_refs = 0;
        if (row->knownBlank()) {
            wrote = pairs;
            new_refs = static_cast<uint32_t>(2 * pairs);
        } else {
            for (; wrote < pairs; ++wrote) {
                Cell *pair = cells + 2 * wrote;
                // A wide character in the same two cells is replaced as a
                // plain pair is: the cell write splits nothing when the
                // widths stay.
                const bool same_shape = pair[0].wide() == Cell::Wide::wide &&
                                        pair[1].wide() == Cell::Wide::spacer_tail &&
                                        !pair[0].hasGrapheme() && !pair[0].hyperlink() &&
                                        !pair[1].hyperlink() && !pair[1].hasGrapheme();
                if (!same_shape && (!overwritable(pair[0]) || !overwritable(pair[1]))) break;
                for (int k = 0; k < 2; ++k) {
                    const uint16_t old = pair[k].styleId();
                    if (old == style) continue;
                    if (old != 0) p.releaseStyle(old);
                    ++new_refs;
                }
            }
        }
        if (wrote == 0) break;

        const uint64_t wide = base | wideBits(Cell::Wide::wide);
        const uint64_t tail = base | wideBits(Cell::Wide::spacer_tail);
        for (size_t k = 0; k < wrote; ++k) {
            cells[2 * k].raw = wide | (uint64_t{run[done + k]} << Cell::kContentShift);
            cells[2 * k + 1].raw = tail;
        }
        if (style != 0 && new_refs != 0) {
            p.styles.useN(p.memory, style, new_refs);
            row->setStyled(true);
        }
        if (link) linkCells(p, row, cells, 2 * wrote, cur.hyperlink_id);
        row->setDirty(true);
        row->setKnownBlank(false);
        previous_char = run[done + wrote - 1];
        advance(s, static_cast<uint16_t>(2 * wrote), limit);
        done += wrote;
        if (wrote < pairs) break;
    }
    return done;
}

// ---------------------------------------------------------------------------
// Mixed rows

struct Terminal::PrintSliceMixedRow {
    enum class Result : uint8_t { full, wrap, restyle, stop };

    const uint32_t *cps = nullptr;
    size_t count = 0;
    // Cursor style, protected flag, semantic content, hyperlink flag.
    uint64_t cell_template = 0;
    // The plain blank cell of the cursor's style, compared under kPlainMask.
    uint64_t blank_pattern = 0;
    size_t consumed = 0;
    Cell *cells = nullptr;
    uint16_t left = 0;
    uint16_t written = 0;
    uint32_t same_width = 0;
    uint32_t style_refs = 0;
    uint16_t last_word = 0;
    uint32_t last_cp = 0;
    unsigned last_width = 0;

    // A target cell the row takes as it is: plain, of style 0 (one more
    // reference to take) or of the cursor's style.
    template <bool kStyled> bool take(Cell c) {
        if ((c.raw & kShapeMask) != 0) return false;
        const uint64_t st = c.raw & Cell::kStyleMask;
        if (st == blank_pattern) return true;
        if constexpr (kStyled) {
            if (st == 0) {
                ++style_refs;
                return true;
            }
        }
        return false;
    }

    template <bool kCluster, bool kStyled> Result fillRow() {
        while (consumed < count) {
            if (written == left) return Result::full;
            const uint32_t c = cps[consumed];
            if (c < 0x10 || c == kPlaceholder) return Result::stop;
            unsigned w = 1;
            uint16_t word = 0;
            if (c > 0xFF) {
                word = unicode::props::get(c);
                w = unicode::props::width(word);
                if (w == 0) return Result::stop;
                if constexpr (kCluster) {
                    if (!unicode::grapheme::isBoundary(unicode::grapheme::entry(
                            unicode::grapheme::kStartState, last_word, word)))
                        return Result::stop;
                }
            } else if constexpr (kCluster) {
                word = unicode::props::get(c);
            }
            if (w == 2 && left - written == 1) return Result::wrap;
            Cell *t = cells + written;
            const uint32_t refs_before = style_refs;
            if (!take<kStyled>(t[0]) || (w == 2 && !take<kStyled>(t[1]))) {
                style_refs = refs_before;
                return Result::restyle;
            }
            const uint64_t text = cell_template | (uint64_t{c} << Cell::kContentShift);
            if (w == 1) {
                t[0].raw = text;
            } else {
                t[0].raw = text | wideBits(Cell::Wide::wide);
                t[1].raw = cell_template | wideBits(Cell::Wide::spacer_tail);
            }
            written = static_cast<uint16_t>(written + w);
            ++consumed;
            last_cp = c;
            last_word = word;
            same_width = w == last_width ? same_width + 1 : 0;
            last_width = w;
            if (same_width >= kSameWidthHandBack) return Result::stop;
        }
        return Result::stop;
    }

    Result fill(bool cluster, bool styled) {
        if (cluster) return styled ? fillRow<true, true>() : fillRow<true, false>();
        return styled ? fillRow<false, true>() : fillRow<false, false>();
    }

    // Cells the code point at `consumed` needs.
    uint16_t targetWidth() const {
        const uint32_t c = cps[consumed];
        return c <= 0xFF ? 1 : static_cast<uint16_t>(unicode::props::width(unicode::props::get(c)));
    }
};

bool Terminal::printSliceRestyle(Page &page, Cell *cells, uint16_t count) {
    for (uint16_t k = 0; k < count; ++k)
        if ((cells[k].raw & kShapeMask) != 0) return false;
    Screen::Cursor &cur = activeScreen().cursor;
    const uint16_t style = cur.style_id;
    for (uint16_t k = 0; k < count; ++k) {
        const uint16_t old = cells[k].styleId();
        if (old == style) continue;
        if (old != 0) page.releaseStyle(old);
        if (style != 0) {
            page.useStyle(style);
            cur.page_row->setStyled(true);
        }
        cells[k].setStyleId(style);
    }
    return true;
}

lib::Result<size_t> Terminal::printSliceMixed(std::span<const uint32_t> run, bool linked) {
    Screen &s = activeScreen();
    Screen::Cursor &cur = s.cursor;
    const bool cluster = modeBit(mode_bit::kGraphemeCluster);
    size_t consumed = 0;
    uint32_t last_cp = previous_char.value_or(0);

    while (consumed < run.size()) {
        if (cur.pending_wrap) {
            // Only a code point the row would take may wrap: anything else
            // (a joining one above all) goes to print, which looks at the
            // cell under the cursor first.
            const uint32_t next = run[consumed];
            if (next < 0x10 || next == kPlaceholder) break;
            if (next > 0xFF) {
                const uint16_t word = unicode::props::get(next);
                if (unicode::props::width(word) == 0) break;
                if (cluster &&
                    !unicode::grapheme::isBoundary(unicode::grapheme::entry(
                        unicode::grapheme::kStartState, unicode::props::get(last_cp), word)))
                    break;
            }
            previous_char = next;
            if (auto st = printWrap(); !st.ok()) return st.error();
        }
        const uint16_t limit = rightLimit(*this);
        if (limit - scrolling_region.left < 2) break;
        Page &p = cur.page_pin->node->restore();
        Row *row = cur.page_row;
        const uint16_t style = cur.style_id;
        const bool link = stillLinked(cur, linked);

        PrintSliceMixedRow r;
        r.cps = run.data() + consumed;
        r.count = run.size() - consumed;
        r.cell_template = cellTemplate(cur) | (link ? Cell::kHyperlinkBit : 0);
        r.blank_pattern = stylePattern(style);
        r.cells = cur.page_cell;
        r.left = static_cast<uint16_t>(limit - cur.x);
        r.last_cp = last_cp;
        r.last_word = unicode::props::get(last_cp);
        // A hyperlinked row goes only when all of it fits the map's room.
        if (link && linkRoom(p) < r.left) break;

        auto result = r.fill(cluster, style != 0);
        while (result == PrintSliceMixedRow::Result::restyle &&
               printSliceRestyle(p, r.cells + r.written, r.targetWidth()))
            result = r.fill(cluster, style != 0);

        if (r.written != 0) {
            if (style != 0 && r.style_refs != 0) {
                p.styles.useN(p.memory, style, r.style_refs);
                row->setStyled(true);
            }
            if (link) linkCells(p, row, r.cells, r.written, cur.hyperlink_id);
            row->setDirty(true);
            row->setKnownBlank(false);
            previous_char = r.last_cp;
            last_cp = r.last_cp;
            advance(s, r.written, limit);
        }
        consumed += r.consumed;

        if (result == PrintSliceMixedRow::Result::full) continue;
        if (result != PrintSliceMixedRow::Result::wrap) break;

        // One cell left and a wide character next: it goes to the next row.
        Cell *edge = cur.page_cell;
        const uint64_t shape = edge->raw & kPlainMask;
        if ((shape != stylePattern(style) && shape != 0) || (link && linkRoom(p) < 1)) break;
        if (scrolling_region.right - scrolling_region.left < 1) break;
        const bool new_ref = style != 0 && shape == 0;
        previous_char = run[consumed];
        const bool head = limit == cols;
        if (head) row->setWrap(true);
        edge->raw = r.cell_template | wideBits(head ? Cell::Wide::spacer_head : Cell::Wide::narrow);
        if (new_ref) {
            p.useStyle(style);
            row->setStyled(true);
        }
        if (link) linkCells(p, row, edge, 1, cur.hyperlink_id);
        row->setDirty(true);
        row->setKnownBlank(false);
        if (auto st = printWrap(); !st.ok()) return st.error();
    }
    return consumed;
}

} // namespace terminal
