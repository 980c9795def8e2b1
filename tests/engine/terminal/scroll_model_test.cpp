// Scrolling, line and character editing and erasing against a plain model:
// an array of rows (text, widths, protection, background fill, wrap marks)
// with a list of scrollback rows, driven by the same random operations as a
// real terminal. Screens with unlimited scrollback, without scrollback and at
// the byte limit (where growth recycles the oldest page), wide enough that
// the active area often straddles two pages, with styled, hyperlinked and
// grapheme cells in the way. After every step the terminal passes the
// integrity checker and matches the model.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/effort.h"
#include "support/list_integrity.h"
#include "support/terminal_fixture.h"
#include "terminal/terminal.h"

namespace scroll_model_test {

using terminal::EraseDisplayMode;
using terminal::EraseLineMode;
using terminal::PageList;
using terminal::Screen;
using terminal::ScrollingRegion;
using terminal::Terminal;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::point::Tag;
using test_support::TestTerminal;
using Wide = Cell::Wide;

namespace {

// One grid position as the model sees it. Styles, hyperlinks and graphemes are not recorded, so
// only text, width, protection and background fill take part in the comparison. The default
// equality lets wrap() test for an untouched cell with MCell{}.
struct MCell {
    uint32_t cp = 0;
    Wide wide = Wide::narrow;
    bool prot = false;
    bool bg = false; // a background-colour cell
    friend bool operator==(const MCell &, const MCell &) = default;
};

// The two flags describe the soft wrap from both ends: `wrap` says the row runs on into the next
// one, `cont` says it continues the one above. Operations that break a wrap have to update both
// rows.
struct MRow {
    std::vector<MCell> cells;
    bool wrap = false;
    bool cont = false;
    friend bool operator==(const MRow &, const MRow &) = default;
};

// Rows are compared through this string, so a failure prints readable rows. The wrap flags come
// first, then one character per cell, with '!' after a protected one. The width marks replace the
// text: an 'a', a wide 'b' and a background cell give "-- |aW>#".
std::string show(const MRow &r) {
    std::ostringstream o;
    o << (r.wrap ? "W" : "-") << (r.cont ? "C" : "-") << " |";
    for (const MCell &c : r.cells) {
        char ch = c.cp ? static_cast<char>(c.cp < 0x7F ? c.cp : '?') : (c.bg ? '#' : '.');
        if (c.wide == Wide::wide) ch = 'W';
        if (c.wide == Wide::spacer_tail) ch = '>';
        if (c.wide == Wide::spacer_head) ch = '<';
        o << ch;
        if (c.prot) o << '!';
    }
    return o.str();
}

// The model: what the operations must do, written the plain way.
struct Model {
    uint16_t cols, rows;
    bool scrollback;
    // Oldest row first. Nothing here is dropped for the byte limit, so this list can be longer
    // than the engine's history; compare() lines the two up from the newest row.
    std::vector<MRow> hist;
    std::vector<MRow> act;
    uint16_t x = 0, y = 0;
    bool pending_wrap = false;
    // All four bounds are inclusive, so code that clears half-open ranges passes m.right + 1.
    ScrollingRegion m;
    bool cursor_bg = false;
    // While set, erasing spares protected cells even when the caller did not ask for it.
    bool iso = false;

    Model(uint16_t c, uint16_t r, bool sb) : cols(c), rows(r), scrollback(sb) {
        // The screen starts without background fill and with the region covering all of it: 7
        // columns by 5 rows give top 0, bottom 4, left 0, right 6.
        act.assign(rows, blankRow(false));
        m = {0, static_cast<uint16_t>(rows - 1), 0, static_cast<uint16_t>(cols - 1)};
    }

    // A cell cleared by an edit takes the cursor's current background and is never protected.
    MCell blank() const { return MCell{0, Wide::narrow, false, cursor_bg}; }
    MRow blankRow(bool bg) const {
        MRow r;
        r.cells.assign(cols, MCell{0, Wide::narrow, false, bg});
        return r;
    }
    // Clears the half-open range [x0, x1) whether or not the cells are protected; clearRange() is
    // the variant that can spare them.
    void clear(MRow &r, int x0, int x1) {
        for (int i = x0; i < x1; ++i)
            r.cells[i] = blank();
    }

    // --- index and the scrolls

    void scrollAbove() {
        // With the cursor above the last row, only rows 0 to y move and the rows below stay put.
        // With y = 2, rows A B C D E become B C _ D E. The insert index is right because the erase
        // has already shifted the rows up by one. Row A joins the history whatever `scrollback`
        // says; compare() accepts a shorter engine history when a byte limit is set.
        if (y + 1 < rows) {
            hist.push_back(act[0]);
            act.erase(act.begin());
            act.insert(act.begin() + y, blankRow(cursor_bg));
        } else {
            // Without scrollback the top row is simply lost when the whole screen scrolls.
            if (scrollback) hist.push_back(act[0]);
            act.erase(act.begin());
            act.push_back(blankRow(cursor_bg));
        }
    }
    void regionUp() {
        // Rotates the region without touching the history. Once the top row is gone, index
        // m.bottom is the slot just after the region's remaining rows, so rows below the region
        // keep their place: with top 1 and bottom 3, A B C D E becomes A C D _ E.
        act.erase(act.begin() + m.top);
        act.insert(act.begin() + m.bottom, blankRow(cursor_bg));
    }
    void index() {
        pending_wrap = false;
        // The order of these cases matters: positions where the cursor can only move are settled
        // first, so the scrolling branches below run only with the cursor on the bottom margin and
        // between the side margins.
        if (y < m.top || y > m.bottom) {
            if (y + 1 < rows) ++y;
        } else if (y != m.bottom || x < m.left || x > m.right) {
            // Beside the side margins the cursor still moves down, but it stops at the bottom
            // margin and nothing scrolls.
            if (y < m.bottom) ++y;
        } else if (m.left != 0 || m.right != cols - 1) {
            // With side margins only the columns between them may move, so this takes the
            // column-wise path through deleteLines() rather than moving whole rows.
            scrollUp(1);
        } else if (m.top == 0 && (scrollback || m.bottom == 0)) {
            // A region starting at row 0 feeds the history when there is scrollback. A region of
            // just row 0 comes here even without it. The cursor is on m.bottom, which is the row
            // scrollAbove() works from.
            scrollAbove();
        } else {
            regionUp();
        }
    }
    void scrollUp(int n) {
        // The helpers used here act at the cursor and lineEdit() also moves it and drops the
        // pending wrap, so the cursor state is saved, the cursor parked where the helper needs it,
        // and the state put back at the end.
        const uint16_t sx = x, sy = y;
        const bool pw = pending_wrap;
        if (m.left == 0 && m.right == cols - 1 && m.top == 0 &&
            (scrollback || m.bottom == rows - 1)) {
            x = 0;
            y = m.bottom;
            // At most one screenful of the region goes to the history: with bottom 3 and n = 10,
            // four rows are pushed and no blank rows follow them.
            for (int i = 0; i < std::min(n, m.bottom + 1); ++i)
                scrollAbove();
        } else {
            x = m.left;
            y = m.top;
            deleteLines(n);
        }
        x = sx;
        y = sy;
        pending_wrap = pw;
    }
    void scrollDown(int n) {
        const uint16_t sx = x, sy = y;
        const bool pw = pending_wrap;
        // Scrolling down is an insert at the region's top left corner. Rows pushed past the bottom
        // margin are lost; the history is never read or changed.
        x = m.left;
        y = m.top;
        insertLines(n);
        x = sx;
        y = sy;
        pending_wrap = pw;
    }

    // --- IL and DL

    void shifted(MRow &r) {
        // A spacer head in the last column belongs to a wide character at the start of the next
        // row. Once either side of that pair moves, the spacer means nothing, so it becomes an
        // ordinary narrow cell. A left margin of 0 or 1 is enough to disturb the wide character.
        if (m.right == cols - 1 || m.left < 2)
            if (r.cells[cols - 1].wide == Wide::spacer_head) r.cells[cols - 1].wide = Wide::narrow;
        // A wide character cut by the left margin would leave one half behind, so both halves
        // become narrow and empty. Only text and width are reset; protection and background stay
        // as they were.
        if (m.left > 0 && r.cells[m.left].wide == Wide::spacer_tail) {
            r.cells[m.left - 1].cp = 0;
            r.cells[m.left - 1].wide = Wide::narrow;
            r.cells[m.left].wide = Wide::narrow;
        }
        // The same at the right margin, where the second half lies outside the region and exists
        // only if the margin is not the last column.
        if (r.cells[m.right].wide == Wide::wide) {
            r.cells[m.right].cp = 0;
            r.cells[m.right].wide = Wide::narrow;
            if (m.right + 1 < cols) r.cells[m.right + 1].wide = Wide::narrow;
        }
    }
    void lineEdit(int count, bool remove) {
        // Outside the region, or with a count of zero, nothing changes at all: the column and the
        // pending wrap are kept too.
        if (count == 0 || y < m.top || y > m.bottom || x < m.left || x > m.right) return;
        const int rem = m.bottom - y + 1;
        const int n = std::min(count, rem);
        // With full-width margins whole rows move; otherwise cells outside the margins stay in
        // their row, and so do its wrap flags.
        const bool full = m.left == 0 && m.right + 1 >= cols;
        for (int i = 0; i < rem; ++i) {
            // Deleting fills rows from the cursor down, inserting from the bottom margin up, so
            // each source row is read before it is overwritten. With y = 1, bottom 4 and a count
            // of 1, deleting copies 2, 3, 4 to 1, 2, 3 and clears 4; inserting copies 3, 2, 1 to
            // 4, 3, 2 and clears 1.
            const int dst = remove ? y + i : m.bottom - i;
            MRow &d = act[dst];
            if (i < rem - n) {
                MRow &s = act[remove ? dst + n : dst - n];
                // Both rows are repaired before the copy: the source so that no half character is
                // carried along, the destination because its cells outside the margins remain.
                shifted(d);
                shifted(s);
                if (full) {
                    // Soft wraps do not survive a full-width move. Clearing the flags on the
                    // source before the copy removes them from both rows.
                    s.wrap = s.cont = false;
                    d = s;
                } else {
                    for (int c = m.left; c <= m.right; ++c)
                        d.cells[c] = s.cells[c];
                }
            } else {
                // The last n destinations have no source row inside the region, so they are
                // blanked with the cursor's background.
                shifted(d);
                clear(d, m.left, m.right + 1);
                if (full) d.wrap = d.cont = false;
            }
        }
        // An edit that took effect leaves the cursor at the left margin, which is why scrollUp()
        // and scrollDown() restore the column themselves.
        x = m.left;
        pending_wrap = false;
    }
    void deleteLines(int n) { lineEdit(n, true); }
    void insertLines(int n) { lineEdit(n, false); }

    // --- ICH, DCH, EL, ED

    void resetWrap() {
        // The pending wrap goes in any case; the rest applies only to a row that was actually
        // wrapped.
        pending_wrap = false;
        MRow &r = act[y];
        if (!r.wrap) return;
        r.wrap = false;
        // The row below must stop claiming to continue this one, and the spacer head in the last
        // column has no wide character to stand for any more.
        if (y + 1 < rows) act[y + 1].cont = false;
        if (r.cells[cols - 1].wide == Wide::spacer_head) r.cells[cols - 1] = blank();
    }
    // Makes the boundary between columns bx - 1 and bx fit to cut, by blanking any wide character
    // that spans it. Has to run before cells are shifted.
    void splitBoundary(int bx) {
        MRow &r = act[y];
        // A boundary at the right edge can only meet a spacer head. This depends on the wrap flag,
        // so callers must not reset the wrap first.
        if (bx >= cols) {
            if (r.wrap && r.cells[cols - 1].wide == Wide::spacer_head) r.cells[cols - 1] = blank();
            return;
        }
        if (bx < 2 && r.cont && r.cells[0].wide == Wide::wide) {
            // The wide character at the start of a continued row has its spacer head at the end of
            // the row above. For active row 0 that row is the newest one in the history.
            MRow *above = y > 0 ? &act[y - 1] : (hist.empty() ? nullptr : &hist.back());
            if (above && above->cells[cols - 1].wide == Wide::spacer_head)
                above->cells[cols - 1] = blank();
        }
        if (bx >= 1 && r.cells[bx - 1].wide == Wide::wide) {
            r.cells[bx - 1] = blank();
            r.cells[bx] = blank();
        }
    }
    void insertBlanks(int n) {
        pending_wrap = false;
        if (x < m.left || x > m.right) return;
        MRow &r = act[y];
        const int right = m.right;
        // A cursor on the second half of a wide character would split it, so both halves are
        // cleared before anything shifts.
        if (x > 0 && r.cells[x].wide == Wide::spacer_tail) clear(r, x - 1, x + 1);
        if (r.cells[right].wide == Wide::wide) clear(r, right, std::min(right + 2, int(cols)));
        const int span = right - x + 1, k = std::min(n, span);
        if (k < span) {
            // Column right - k is the last one to survive the shift. If a wide character starts
            // there, its second half would be pushed past the margin. With x = 2, right = 6 and n
            // = 2, columns 2 to 4 move to 4 to 6, so a wide character at 4 is cleared first.
            if (r.cells[right - k].wide == Wide::wide) clear(r, right - k, right - k + 2);
            // Runs from right to left so that each source cell is read before it is overwritten.
            for (int c = right; c >= x + k; --c)
                r.cells[c] = r.cells[c - k];
        }
        clear(r, x, x + k);
    }
    void deleteChars(int n) {
        if (n == 0 || x < m.left || x > m.right) return;
        const int right = m.right;
        const int span = right - x + 1, k = std::min(n, span);
        // Three cuts are made: at the cursor, before the first cell that survives, and after the
        // right margin. When the count covers the whole span, the last two are the same boundary,
        // which does no harm.
        splitBoundary(x);
        splitBoundary(x + k);
        splitBoundary(right + 1);
        MRow &r = act[y];
        if (k < span) {
            // Runs left to right, as the cells move left. With x = 2, right = 6 and n = 2, columns
            // 4 to 6 move to 2 to 4, and columns 5 and 6 are then cleared.
            for (int c = x; c + k <= right; ++c)
                r.cells[c] = r.cells[c + k];
            clear(r, right - k + 1, right + 1);
        } else {
            clear(r, x, right + 1);
        }
        // Comes last because splitBoundary() above still needs the wrap flag to find a spacer
        // head.
        resetWrap();
    }
    void clearRange(MRow &r, int x0, int x1, bool spare) {
        for (int c = x0; c < x1; ++c)
            if (!spare || !r.cells[c].prot) r.cells[c] = blank();
    }
    // Erasing to the right or the whole line ends the soft wrap, since the end of the row goes;
    // erasing to the left keeps it.
    void eraseLine(EraseLineMode mode, bool protect) {
        MRow &r = act[y];
        int x0 = 0, x1 = cols;
        if (mode == EraseLineMode::right) {
            resetWrap();
            x0 = x;
            // Starting on the second half of a wide character, the range grows to take in the
            // first half.
            if (x0 > 0 && r.cells[x0].wide == Wide::spacer_tail) --x0;
        } else if (mode == EraseLineMode::left) {
            // The cursor's own column is included, and one more when a wide character starts
            // there: x = 3 clears columns 0 to 3, or 0 to 4 on a wide character.
            x1 = x + 1 + (r.cells[x].wide == Wide::wide ? 1 : 0);
            x1 = std::min(x1, int(cols));
        } else {
            resetWrap();
        }
        pending_wrap = false;
        clearRange(r, x0, x1, protect || iso);
    }
    // Both row bounds are inclusive. The wrap flags are reset only when protected cells are not
    // being spared.
    void clearRows(int from, int to, bool spare) {
        for (int i = from; i <= to; ++i) {
            MRow &r = act[i];
            clearRange(r, 0, cols, spare);
            if (!spare) r.wrap = r.cont = false;
        }
    }
    // Protection does not count as content here, but a background fill does.
    static bool blankForScrollClear(const MRow &r) {
        for (const MCell &c : r.cells)
            if (c.cp || c.bg || c.wide != Wide::narrow) return false;
        return true;
    }
    void eraseDisplay(EraseDisplayMode mode, bool protect) {
        const bool spare = protect || iso;
        switch (mode) {
        case EraseDisplayMode::below:
            eraseLine(EraseLineMode::right, protect);
            if (y + 1 < rows) clearRows(y + 1, rows - 1, spare);
            break;
        case EraseDisplayMode::above:
            eraseLine(EraseLineMode::left, protect);
            if (y > 0) clearRows(0, y - 1, spare);
            break;
        case EraseDisplayMode::complete:
            clearRows(0, rows - 1, spare);
            pending_wrap = false;
            break;
        case EraseDisplayMode::scrollback:
            hist.clear();
            break;
        case EraseDisplayMode::scroll_complete: {
            // Only the blank rows at the bottom are counted; blank rows between or above text
            // still go to the history. With 5 rows of which the last 2 are blank, 3 rows are
            // pushed.
            int blank_rows = 0;
            while (blank_rows < rows && blankForScrollClear(act[rows - 1 - blank_rows]))
                ++blank_rows;
            const int pushed = blank_rows < rows ? rows - blank_rows : 0;
            for (int i = 0; i < pushed; ++i) {
                hist.push_back(act[0]);
                act.erase(act.begin());
                // The fill has no background, unlike the other scrolls, which use the cursor's.
                act.push_back(blankRow(false));
            }
            // A cursor on a row that was pushed out goes home; one below moves up with its row, so
            // with 3 rows pushed, row 4 becomes row 1.
            if (y < pushed) {
                x = 0;
                y = 0;
            } else {
                y = static_cast<uint16_t>(y - pushed);
            }
            pending_wrap = false;
            break;
        }
        }
    }
};

MCell cellOf(const Cell &c) {
    MCell m;
    // Cells without text count as code point 0, which matches a blank cell in the model.
    m.cp = c.hasText() ? c.codepoint() : 0;
    m.wide = c.wide();
    m.prot = c.isProtected();
    // Relies on the background colour tags standing last in the enum, from the palette tag up.
    m.bg = c.contentTag() >= Cell::ContentTag::bg_color_palette;
    return m;
}

MRow rowOf(const Page &p, const Row *row) {
    MRow r;
    const Cell *cells = p.getCells(row);
    for (uint16_t x = 0; x < p.size.cols; ++x)
        r.cells.push_back(cellOf(cells[x]));
    r.wrap = row->wrap();
    r.cont = row->wrapContinuation();
    return r;
}

MRow engineRow(const Screen &s, Tag space, uint32_t y) {
    auto pin = s.pages.pin({space, {0, y}});
    // A failed lookup yields a row with no cells, which cannot equal a model row, so the
    // comparison reports it.
    if (!pin) return {};
    const Page &p = pin->node->restore();
    return rowOf(p, p.getRow(pin->y));
}

// One screen to test. The name becomes part of the test's name, and a byte limit of 0 means no
// scrollback, which also picks the model's scrollback setting.
struct Config {
    const char *name;
    uint16_t cols, rows;
    std::optional<uint64_t> max_bytes; // unset: unlimited
    uint32_t seed;
    // Pages hold about 80 rows at 600 columns: the active area crosses a
    // page boundary whenever the history passes one.
    bool straddles;
};

// Keeps a real terminal and the model in step: each operation draws its random arguments once and
// applies them to both. All randomness comes from one seeded generator, so the order of the draws
// decides the whole run.
class Driver {
  public:
    explicit Driver(const Config &c)
        : cfg(c),
          t(c.cols, c.rows, [&](Terminal::Options &o) { o.max_scrollback_bytes = c.max_bytes; }),
          model(c.cols, c.rows, !(c.max_bytes && *c.max_bytes == 0)), rng(c.seed) {}

    Config cfg;
    TestTerminal t;
    Model model;
    std::mt19937 rng;
    // The latest operation with its arguments, added to failure messages.
    std::string last;

    // Gives rows something to be told apart by: a letter in a few random
    // rows, the cursor put back where it was.
    void scatter(uint32_t count) {
        const uint16_t x = model.x, y = model.y;
        const bool pw = model.pending_wrap;
        for (uint32_t i = 0; i < count; ++i) {
            moveTo(static_cast<uint16_t>(pick(cfg.cols)), static_cast<uint16_t>(pick(cfg.rows)));
            write('A' + pick(26), false);
        }
        moveTo(x, y);
        // Restored after moveTo(), which clears the flag on both sides.
        s().cursor.pending_wrap = pw;
        model.pending_wrap = pw;
    }

    // Gives 0 to n - 1; n must be at least 1, or the unsigned upper bound would wrap around.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    bool chance(uint32_t pct) { return pick(100) < pct; }
    Screen &s() { return t.screen(); }

    // Writes a cell at the cursor the way printing leaves it (without the
    // cursor's advance): whatever wide character it overlaps is blanked first.
    void write(uint32_t cp, bool wide) {
        Screen &sc = s();
        const uint16_t x = sc.cursor.x;
        // A wide character needs two columns, so in the last one a narrow cell is written instead.
        if (wide && x + 1 >= cfg.cols) wide = false;
        MRow &mr = model.act[model.y];
        // The range grows to cover whole wide characters. A narrow write at column 4 over a wide
        // character at 3 and 4 clears 3 to 4; a wide write at 4 with another at 5 and 6 clears 4
        // to 6.
        int x0 = x, x1 = x + (wide ? 2 : 1);
        if (mr.cells[x0].wide == Wide::spacer_tail) --x0;
        if (mr.cells[x1 - 1].wide == Wide::wide) ++x1;
        x1 = std::min(x1, int(cfg.cols));
        Page &p = sc.cursor.page_pin->node->restore();
        Row *row = sc.cursor.page_row;
        p.clearCells(row, static_cast<uint16_t>(x0), static_cast<uint16_t>(x1));
        for (int i = x0; i < x1; ++i)
            mr.cells[i] = MCell{};
        Cell *c = sc.cursor.page_cell;
        c->setCodepoint(cp);
        c->setProtected(sc.cursor.protected_);
        // The cell is set directly rather than by printing, so the style use and the row's flags
        // have to be kept up by hand.
        if (sc.cursor.style_id) {
            p.useStyle(sc.cursor.style_id);
            c->setStyleId(sc.cursor.style_id);
            row->setStyled(true);
        }
        row->setKnownBlank(false);
        row->setDirty(true);
        if (sc.cursor.hyperlink_id) (void)sc.cursorSetHyperlink();
        // A hyperlink may have grown the page.
        c = sc.cursor.page_cell;
        // The model does not record the extra code point; it is there to put grapheme data in the
        // way of later moves.
        if (chance(10)) (void)sc.appendGrapheme(c, 0x301);
        c = sc.cursor.page_cell;
        mr.cells[x] = MCell{cp, Wide::narrow, sc.cursor.protected_, false};
        if (wide) {
            c->setWide(Wide::wide);
            (c + 1)->setWide(Wide::spacer_tail);
            mr.cells[x].wide = Wide::wide;
            // Only the first half carries the cursor's protection; the second stays unprotected on
            // both sides.
            mr.cells[x + 1] = MCell{0, Wide::spacer_tail, false, false};
        }
    }

    // Soft-wraps the cursor row onto the next, sometimes with a wide
    // character that did not fit at the end.
    void wrap() {
        Screen &sc = s();
        // The wrap needs a following row inside the active area.
        if (sc.cursor.y + 1 >= cfg.rows) return;
        const uint16_t y = sc.cursor.y;
        // The two rows may sit on different pages, so each is reached through its own pin and
        // page.
        auto here = sc.pages.pin({Tag::active, {0, y}});
        auto next = sc.pages.pin({Tag::active, {0, static_cast<uint32_t>(y + 1)}});
        Page &hp = here->node->restore();
        Row *hr = hp.getRow(here->y);
        Page &np = next->node->restore();
        Row *nr = np.getRow(next->y);
        hr->setWrap(true);
        nr->setWrapContinuation(true);
        model.act[y].wrap = true;
        model.act[y + 1].cont = true;
        MRow &mh = model.act[y];
        MRow &mn = model.act[y + 1];
        Cell *last = hp.getCells(hr) + (cfg.cols - 1);
        // The spacer is placed only over a cell that is untouched in both model and engine, and
        // only if the next row starts with narrow cells, so no existing wide character is cut. The
        // row flags set above stay even when this is skipped.
        if (chance(50) && mh.cells[cfg.cols - 1] == MCell{} &&
            mh.cells[cfg.cols - 1].wide == Wide::narrow && last->raw == 0 &&
            mn.cells[0].wide == Wide::narrow && mn.cells[1].wide == Wide::narrow &&
            mn.cells[2].wide != Wide::spacer_tail) {
            last->setWide(Wide::spacer_head);
            hr->setKnownBlank(false);
            mh.cells[cfg.cols - 1].wide = Wide::spacer_head;
            np.clearCells(nr, 0, 2);
            Cell *c = np.getCells(nr);
            c[0].setCodepoint(0x4E00);
            c[0].setWide(Wide::wide);
            c[1].setWide(Wide::spacer_tail);
            nr->setKnownBlank(false);
            mn.cells[0] = MCell{0x4E00, Wide::wide, false, false};
            mn.cells[1] = MCell{0, Wide::spacer_tail, false, false};
        }
    }

    // Moves both cursors and clears both pending wraps, so the two sides agree whatever was
    // pending before.
    void moveTo(uint16_t x, uint16_t y) {
        s().cursorAbsolute(x, y);
        s().cursor.pending_wrap = false;
        model.x = x;
        model.y = y;
        model.pending_wrap = false;
    }

    void setStyle() {
        terminal::style::Style st;
        // 0 and 1 give the default style, 2 and 3 a foreground only, 4 adds a palette background,
        // and 5 replaces that background with an RGB one.
        const uint32_t n = pick(6);
        if (n >= 2) st.fg_color = terminal::style::Style::Color::palette(static_cast<uint8_t>(n));
        if (n >= 4)
            st.bg_color = terminal::style::Style::Color::palette(static_cast<uint8_t>(n + 1));
        if (n == 5) st.bg_color = terminal::style::Style::Color::rgb({1, 2, 3});
        // A copy taken before the assignment, since commitStyle() is given the style that was in
        // force until now.
        const auto previous = s().cursor.style;
        s().cursor.style = st;
        ASSERT_TRUE(s().commitStyle(previous).ok());
        model.cursor_bg = n >= 4;
    }

    uint16_t count() {
        // Mostly 1 to 3, otherwise 0 to rows + 3, so that zero and counts larger than the region
        // come up as well.
        return static_cast<uint16_t>(chance(80) ? 1 + pick(3) : pick(cfg.rows + 4));
    }

    // Runs one random operation on both sides. Repeated case labels act as weights: index and
    // write each get 4 of the 27 draws. A failed ASSERT only leaves this function, so the caller
    // has to check for it.
    void step() {
        Terminal &term = *t;
        Screen &sc = s();
        std::ostringstream what;
        switch (pick(27)) {
        case 0:
        case 1:
        case 2:
        case 3: {
            what << "index";
            auto st = term.index();
            ASSERT_TRUE(st.ok()) << lib::errorName(st.error());
            model.index();
            break;
        }
        case 4:
            what << "bottom";
            // Puts the cursor on the bottom margin, where a following index can scroll instead of
            // just moving down.
            moveTo(static_cast<uint16_t>(pick(cfg.cols)), model.m.bottom);
            break;
        case 5:
            what << "move";
            moveTo(static_cast<uint16_t>(pick(cfg.cols)), static_cast<uint16_t>(pick(cfg.rows)));
            break;
        case 6: {
            // A cursor already left of the left margin returns to column 0 rather than to the
            // margin.
            const uint16_t x = sc.cursor.x < model.m.left ? 0 : model.m.left;
            what << "cr";
            sc.cursorHorizontalAbsolute(x);
            sc.cursor.pending_wrap = false;
            model.x = x;
            model.pending_wrap = false;
            break;
        }
        case 7: {
            const uint16_t n = count();
            what << "IL " << n;
            term.insertLines(n);
            model.insertLines(n);
            break;
        }
        case 8: {
            const uint16_t n = count();
            what << "DL " << n;
            term.deleteLines(n);
            model.deleteLines(n);
            break;
        }
        case 9: {
            const uint16_t n = count();
            what << "SU " << n;
            auto st = term.scrollUp(n);
            ASSERT_TRUE(st.ok()) << lib::errorName(st.error());
            model.scrollUp(n);
            break;
        }
        case 10: {
            const uint16_t n = count();
            what << "SD " << n;
            term.scrollDown(n);
            model.scrollDown(n);
            break;
        }
        case 11: {
            static constexpr EraseDisplayMode kModes[] = {
                EraseDisplayMode::below, EraseDisplayMode::above, EraseDisplayMode::complete,
                EraseDisplayMode::scrollback, EraseDisplayMode::scroll_complete};
            const auto mode = kModes[pick(5)];
            // Scrollback erases are rarer, so histories get long enough to
            // cross pages.
            if (mode == EraseDisplayMode::scrollback && !chance(15)) break;
            const bool protect = chance(30);
            what << "ED " << int(mode) << (protect ? "?" : "");
            term.eraseDisplay(mode, protect);
            model.eraseDisplay(mode, protect);
            break;
        }
        case 12: {
            const auto mode = static_cast<EraseLineMode>(pick(3));
            const bool protect = chance(30);
            what << "EL " << int(mode) << (protect ? "?" : "");
            term.eraseLine(mode, protect);
            model.eraseLine(mode, protect);
            break;
        }
        case 13: {
            const uint16_t n = static_cast<uint16_t>(chance(70) ? 1 + pick(4) : pick(cfg.cols + 3));
            what << "ICH " << n;
            term.insertBlanks(n);
            model.insertBlanks(n);
            break;
        }
        case 14: {
            const uint16_t n = static_cast<uint16_t>(chance(70) ? 1 + pick(4) : pick(cfg.cols + 3));
            what << "DCH " << n;
            term.deleteChars(n);
            model.deleteChars(n);
            break;
        }
        case 15: {
            ScrollingRegion r = term.fullRegion();
            if (chance(60) && cfg.rows > 2) {
                // Always at least two rows: with 9 rows and top 5, the bottom is 6 to 8. Moving
                // the top back to 0 some of the time exercises regions that scroll into the
                // history.
                r.top = static_cast<uint16_t>(pick(cfg.rows - 1));
                r.bottom = static_cast<uint16_t>(r.top + 1 + pick(cfg.rows - 1 - r.top));
                if (chance(30)) r.top = 0;
            }
            // The side margins are kept, as case 16 keeps the top and bottom. Neither moves the
            // cursor, so it may end up outside the region.
            r.left = term.scrolling_region.left;
            r.right = term.scrolling_region.right;
            what << "DECSTBM " << r.top << " " << r.bottom;
            term.scrolling_region = r;
            model.m = r;
            break;
        }
        case 16: {
            ScrollingRegion r = term.scrolling_region;
            r.left = 0;
            r.right = static_cast<uint16_t>(cfg.cols - 1);
            if (chance(50)) {
                r.left = static_cast<uint16_t>(pick(cfg.cols - 1));
                r.right = static_cast<uint16_t>(r.left + 1 + pick(cfg.cols - 1 - r.left));
            }
            what << "DECSLRM " << r.left << " " << r.right;
            term.scrolling_region = r;
            model.m = r;
            break;
        }
        case 17:
        case 18:
        case 19:
        case 20: {
            const bool wide = chance(25);
            const uint32_t cp = 'a' + pick(26);
            what << "write " << char(cp) << (wide ? " wide" : "");
            write(cp, wide);
            break;
        }
        case 21:
            what << "wrap";
            wrap();
            break;
        case 22:
            what << "style";
            setStyle();
            break;
        case 23:
            what << "hyperlink";
            if (chance(60))
                ASSERT_TRUE(
                    sc.startHyperlink("https://e/" + std::to_string(pick(5)), std::nullopt).ok());
            else
                sc.endHyperlink();
            break;
        case 24: {
            const uint32_t p = pick(3);
            what << "protection " << p;
            sc.protected_mode = static_cast<Screen::ProtectedMode>(p);
            model.iso = p == 1;
            sc.cursor.protected_ = chance(50);
            break;
        }
        case 25:
            what << "scatter";
            scatter(1 + cfg.rows / 4);
            break;
        default: {
            // Many line feeds at the bottom: the history grows across pages.
            what << "feed";
            // With a left margin above 0, column 0 lies outside the region and these line feeds
            // leave the cursor where it is.
            moveTo(0, model.m.bottom);
            for (uint32_t n = 1 + pick(60); n; --n) {
                ASSERT_TRUE(term.index().ok());
                model.index();
            }
            break;
        }
        }
        last = what.str();
    }

    // Compares the active area, the cursor and the newest history rows (all
    // of them with `whole`); the engine's history may be a suffix of the
    // model's where the byte limit dropped pages.
    void compare(bool whole) {
        const Screen &sc = s();
        ASSERT_EQ(sc.cursor.x, model.x) << last;
        ASSERT_EQ(sc.cursor.y, model.y) << last;
        ASSERT_EQ(sc.cursor.pending_wrap, model.pending_wrap) << last;
        for (uint32_t y = 0; y < cfg.rows; ++y) {
            const MRow got = engineRow(sc, Tag::active, y);
            ASSERT_EQ(show(got), show(model.act[y])) << "active row " << y << " after " << last;
        }
        const uint64_t hist = sc.pages.total_rows - sc.pages.rows;
        // Only unlimited scrollback promises that every row is kept. With a limit the engine may
        // hold fewer rows than the model, but never more.
        if (!cfg.max_bytes) {
            ASSERT_EQ(hist, model.hist.size()) << last;
        }
        ASSERT_LE(hist, model.hist.size()) << last;
        const uint64_t n = whole ? hist : std::min<uint64_t>(hist, cfg.rows);
        for (uint64_t i = 0; i < n; ++i) {
            // Both lists are walked back from the newest row, so dropped old rows do not matter:
            // with 50 engine rows and 80 in the model, engine row 49 is checked against model row
            // 79.
            const uint64_t hy = hist - 1 - i;
            const MRow got = engineRow(sc, Tag::history, static_cast<uint32_t>(hy));
            const MRow &want = model.hist[model.hist.size() - 1 - i];
            ASSERT_EQ(show(got), show(want)) << "history row " << hy << " after " << last;
        }
    }
};

class ScrollModel : public ::testing::TestWithParam<Config> {};

TEST_P(ScrollModel, MatchesThePlainModel) {
    Driver d(GetParam());
    if (GetParam().straddles) {
        // Start with the active area across the first page boundary, so even
        // a short run moves rows between pages.
        const auto cap =
            terminal::page::Capacity::adjust(terminal::page::std_capacity, GetParam().cols);
        ASSERT_TRUE(cap.ok());
        d.moveTo(0, static_cast<uint16_t>(GetParam().rows - 1));
        // Leaves the page boundary about halfway down the active area. With 80 rows per page and 9
        // on screen, 76 line feeds put rows 76 to 84 on screen, across the boundary at 80. The
        // count is unsigned, so a page must hold at least half a screen.
        for (uint32_t n = cap.value().rows - GetParam().rows / 2u; n; --n) {
            ASSERT_TRUE(d.t->index().ok());
            d.model.index();
        }
    }
    d.scatter(GetParam().rows * 2u);
    bool straddled = false;
    // The tall screen costs the most per step: its checks walk 100 rows.
    const int steps = test_support::scaled(GetParam().rows > 50 ? 1200 : 2500, 5);
    for (int i = 0; i < steps; ++i) {
        d.step();
        // An ASSERT inside a helper returns from that helper only; without this check the loop
        // would carry on after a failure.
        ASSERT_FALSE(HasFatalFailure()) << "step " << i;
        // The structure is checked before the rows are read, so damage to it is reported as such
        // and not as a mismatch.
        const auto problems = test_support::terminalIntegrity(*d.t);
        ASSERT_TRUE(problems.empty())
            << "step " << i << " " << d.last << ": " << test_support::describe(problems);
        // The full history is compared every 250 steps and after the last one; other steps look
        // only at the newest screenful.
        d.compare(i % 250 == 249 || i + 1 == steps);
        ASSERT_FALSE(HasFatalFailure()) << "step " << i;
        const auto &pl = d.s().pages;
        // The active area crosses pages when its first row is not on the last page.
        straddled |= pl.getTopLeft(Tag::active).node != pl.last;
    }
    // The workload is only worth its time when rows crossed pages.
    if (GetParam().straddles) {
        EXPECT_TRUE(straddled);
    }
}

// The names become test name suffixes, so they must be unique and use only letters, digits and
// underscores. The two byte limit entries differ only in their seed.
INSTANTIATE_TEST_SUITE_P(Screens, ScrollModel,
                         ::testing::Values(Config{"unlimited", 600, 9, std::nullopt, 1, true},
                                           Config{"unlimited_narrow", 7, 5, std::nullopt, 2, false},
                                           Config{"no_scrollback", 600, 9, 0, 3, false},
                                           // Taller than a page: rotations in place cross pages.
                                           Config{"no_scrollback_tall", 600, 100, 0, 6, true},
                                           Config{"byte_limit", 600, 9, 10'000, 4, true},
                                           Config{"byte_limit_b", 600, 9, 10'000, 5, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

} // namespace scroll_model_test
