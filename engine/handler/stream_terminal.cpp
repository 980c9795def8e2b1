// The handler's entries for printing, cursor motion, editing, tab stops,
// margins and resets, its failure log and its effect calls.
#include "handler/stream_terminal.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "lib/log.h"
#include "terminal/charsets.h"

namespace terminal::stream_terminal {

using stream::Tag;

namespace {

// Position of a mode of the table in the packed mode words.
constexpr unsigned packedBit(modes::ModeId mode) {
    // The table's last four entries take bits 0 to 3 and the entries before them move up by four,
    // so entry 0 is bit 4. The position follows the table's order, which therefore cannot change
    // without moving the bits.
    constexpr size_t kDecCount = modes::kModeCount - 4;
    for (size_t i = 0; i < modes::kModeCount; ++i)
        if (modes::kModeTable[i] == mode)
            return i >= kDecCount ? unsigned(i - kDecCount) : unsigned(i + 4);
    // A mode missing from the table gives 64, a shift no constant expression allows for a 64-bit
    // word, so the constants below stop the build instead of naming a wrong bit.
    return 64;
}
constexpr uint64_t bitOf(modes::ModeId mode) { return uint64_t{1} << packedBit(mode); }

constexpr uint64_t kLineFeedMode = bitOf(modes::kAnsiBit | 20);
constexpr uint64_t kLeftRightMarginMode = bitOf(69);
// The modes a soft reset puts back to their defaults: ANSI 2 and 4, DEC 1,
// 6, 7, 25, 45, 66, 69 and 1045.
constexpr uint64_t kSoftResetModes = bitOf(modes::kAnsiBit | 2) | bitOf(modes::kAnsiBit | 4) |
                                     bitOf(1) | bitOf(6) | bitOf(7) | bitOf(25) | bitOf(45) |
                                     bitOf(66) | bitOf(69) | bitOf(1045);
// The handler tests some modes through mode_bit's ready-made constants and others through bitOf.
// These checks tie the two together, so reordering the table breaks the build rather than testing
// the wrong mode.
static_assert(bitOf(6) == mode_bit::kOrigin && bitOf(7) == mode_bit::kWraparound);
static_assert(bitOf(2026) == mode_bit::kSynchronizedOutput);
static_assert(bitOf(modes::kAnsiBit | 20) == Handler::kLineFeedModeBit);

// Key of the once-only warning about nested input in the process-wide
// table; far above the byte values and mode numbers the stream's keys use.
constexpr uint32_t kNestedInputOnceKey = 0x5354'0001;

constexpr uint32_t kProgramStatusClear = 5;

// Added in 32 bits and clamped before narrowing: 65000 + 1000 gives 65535, where a 16-bit sum
// would wrap to 464 and send the cursor backwards.
uint16_t saturatingSum(uint32_t a, uint32_t b) {
    return static_cast<uint16_t>(std::min<uint32_t>(a + b, 0xFFFF));
}

// DEC 12 after a reset of the cursor style: off only when a default blink is
// configured and false.
bool defaultBlink(const Terminal &t) { return !t.default_cursor_blink || *t.default_cursor_blink; }

} // namespace

// ---------------------------------------------------------------------------
// Lifetime, failures, effects

Handler::~Handler() { dcsRelease(DcsState::Kind::inactive); }

// Marks the handler as failed and logs the action with its error. Nothing is thrown or returned,
// so a caller whose later steps depend on the failed one has to return by itself.
void Handler::vtFailed(Tag tag, lib::Error e) {
    failed = true;
    log::emit(log::Level::warn, kLogScope, [&](log::Message &m) {
        m.text("error handling VT action action=")
            .text(".")
            .text(stream::tagName(tag))
            .text(" err=")
            .text("error.")
            .text(lib::errorName(e));
    });
}

// A build with assertions stops here. Without them the input is refused with a warning, which the
// once-only key limits to one for the whole process.
void Handler::refuseNestedInput() {
    assert(!"input written into a stream from inside one of its handler's effects");
    if (log::claimOnce(kNestedInputOnceKey))
        log::line(log::Level::warn, kLogScope,
                  "ignoring input written into the stream while one of its effects runs");
}

void Handler::bell() {
    // An effect without a callback is skipped, here and in the entries below, so an embedder sets
    // only those it wants.
    if (effects.bell) callEffect(effects.bell);
}

void Handler::desktopNotification(const stream::Action &a) {
    if (effects.desktop_notification)
        callEffect(effects.desktop_notification, DesktopNotification{a.text, a.text2});
}

void Handler::progressReport(const stream::Action &a) {
    if (!effects.progress_report) return;
    ProgressReport report;
    report.state = a.value;
    // A negative progress means the sequence gave none; the report's field then keeps its initial
    // value instead of a number made from the sign.
    if (a.progress >= 0) report.progress = static_cast<uint8_t>(a.progress);
    callEffect(effects.progress_report, report);
}

void Handler::resizeWindow(const stream::Action &a) {
    if (effects.resize_window) callEffect(effects.resize_window, ResizeWindow{a.row, a.col});
}

void Handler::unknownOsc(const stream::Action &a) {
    if (!unknown_sequence) return;
    callEffect(unknown_sequence, UnknownSequence{UnknownSequence::kOsc, a.text, a.flag,
                                                 a.terminator == stream::Terminator::bel});
}

// ---------------------------------------------------------------------------
// Printing

void Handler::print(uint32_t cp) {
    if (auto st = terminal.print(cp); !st.ok()) vtFailed(Tag::print, st.error());
}

void Handler::printSlice(std::span<const uint32_t> cps) {
    if (auto st = terminal.printSlice(cps); !st.ok()) vtFailed(Tag::print_slice, st.error());
}

// Repeats the last printed character, a count of 0 meaning once, and does nothing when no
// character came before. The buffer is filled once and reused for each chunk: 5000 repeats go out
// as 4096 and then 904.
void Handler::printRepeat(uint16_t n) {
    if (!terminal.previous_char) return;
    constexpr size_t kChunk = 4096;
    std::array<uint32_t, kChunk> buf;
    size_t count = std::max<uint16_t>(n, 1);
    // Only the part the first chunk needs is filled, so a short repeat does not pay for all 4096
    // entries; later chunks are never longer than the first.
    const size_t filled = std::min(count, kChunk);
    std::fill_n(buf.begin(), filled, *terminal.previous_char);
    while (count > 0) {
        const size_t k = std::min(count, kChunk);
        if (auto st = terminal.printSlice({buf.data(), k}); !st.ok()) {
            // The first failing chunk ends the repeat; what earlier chunks printed stays on the
            // screen.
            vtFailed(Tag::print_repeat, st.error());
            return;
        }
        count -= k;
    }
}

// ---------------------------------------------------------------------------
// Cursor motion

uint16_t Handler::originCol() const {
    // The zero-based column as the program counts it: from the left margin in origin mode, from
    // the screen's edge otherwise. With the margin at 10, column 14 gives 4, and column 7, left of
    // the margin, gives 0 rather than a wrapped negative.
    const uint16_t x = terminal.activeScreen().cursor.x;
    if (!terminal.modeBit(mode_bit::kOrigin)) return x;
    const uint16_t left = terminal.scrolling_region.left;
    return x < left ? 0 : static_cast<uint16_t>(x - left);
}

// setCursorPos counts from 1, hence the added one. The column is passed in origin terms because a
// plain cursor.x would have the margin added twice in origin mode.
void Handler::cursorRow(uint16_t n) { terminal.setCursorPos(n, originCol() + 1); }

void Handler::cursorColRelative(uint16_t n) {
    terminal.setCursorPos(originRow() + 1, saturatingSum(originCol() + 1u, n));
}

void Handler::cursorRowRelative(uint16_t n) {
    terminal.setCursorPos(saturatingSum(originRow() + 1u, n), originCol() + 1);
}

// Stops at the right margin when the cursor starts at or before it, else at the screen's last
// column. With the margin at 9, column 5 and a count of 10, the room is 4 and the cursor ends on
// 9. A count of 0 moves one column, and a pending wrap is dropped even when there is no room to
// move.
void Handler::cursorRight(uint16_t n) {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    s.cursor.pending_wrap = false;
    const uint16_t x = s.cursor.x, right = t.scrolling_region.right;
    const uint16_t room = x <= right ? right - x : t.cols - 1 - x;
    const uint16_t k = std::min<uint16_t>(room, std::max<uint16_t>(n, 1));
    if (k) s.cursorHorizontalAbsolute(static_cast<uint16_t>(x + k));
}

// The vertical counterpart of cursorRight: the bottom margin stops a cursor at or above it, the
// last row one below it. The move is cut to the room left, so it does not scroll.
void Handler::cursorDown(uint16_t n) {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    s.cursor.pending_wrap = false;
    const uint16_t y = s.cursor.y, bottom = t.scrolling_region.bottom;
    const uint16_t room = y <= bottom ? bottom - y : t.rows - 1 - y;
    const uint16_t k = std::min<uint16_t>(room, std::max<uint16_t>(n, 1));
    if (k) s.cursorDown(k);
}

// The target is found in a local column and the cursor moved once at the end. The right margin
// ends a pass even without a stop there: with stops at 8 and 16, the margin at 12 and two passes
// from column 3, the cursor reaches 8 and then 12. A cursor already right of the margin stays.
void Handler::horizontalTab(uint16_t n) {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    const uint16_t right = t.scrolling_region.right;
    uint16_t x = s.cursor.x;
    for (uint16_t pass = 0; pass < n; ++pass) {
        const uint16_t start = x;
        while (x < right) {
            ++x;
            if (t.tabstops.get(x)) break;
        }
        // A pass that moved nothing means no later one can, so a count of 65535 ends as soon as
        // the margin is reached.
        if (x == start) break;
    }
    if (x != s.cursor.x) s.cursorHorizontalAbsolute(x);
}

void Handler::horizontalTabBack(uint16_t n) {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    // The left margin holds tabs back only in origin mode; otherwise they can cross it down to
    // column 0. A cursor already at or left of the limit does not move.
    const uint16_t limit = t.modeBit(mode_bit::kOrigin) ? t.scrolling_region.left : 0;
    uint16_t x = s.cursor.x;
    for (uint16_t pass = 0; pass < n; ++pass) {
        const uint16_t start = x;
        while (x > limit) {
            --x;
            if (t.tabstops.get(x)) break;
        }
        if (x == start) break;
    }
    if (x != s.cursor.x) s.cursorHorizontalAbsolute(x);
}

// The row moves first; when that fails the column is left alone too. The return to the line's
// start happens only in line feed mode, whereas nextLine does it regardless of the mode.
void Handler::linefeed() {
    if (auto st = terminal.index(); !st.ok()) {
        vtFailed(Tag::linefeed, st.error());
        return;
    }
    if (terminal.modes.current & kLineFeedMode) carriageReturn();
}

void Handler::index() {
    if (auto st = terminal.index(); !st.ok()) vtFailed(Tag::index, st.error());
}

void Handler::nextLine() {
    if (auto st = terminal.index(); !st.ok()) {
        vtFailed(Tag::next_line, st.error());
        return;
    }
    carriageReturn();
}

// Scrolls only when the cursor is on the top margin row and between the side margins. On that row
// but outside the side margins the region stays as it is and the cursor is just asked to move up.
void Handler::reverseIndex() {
    Terminal &t = terminal;
    const Screen::Cursor &c = t.activeScreen().cursor;
    const ScrollingRegion &m = t.scrolling_region;
    if (c.y == m.top && c.x >= m.left && c.x <= m.right)
        t.scrollDown(1);
    else
        t.cursorUp(1);
}

// Odd values blink and even ones are steady, while each pair picks a shape: 4 is a steady
// underline, 5 a blinking bar. Anything above 4 gives the bar. 0 returns to the configured shape
// and blink, and is remembered as the default being in use.
void Handler::cursorStyle(uint32_t n) {
    Terminal &t = terminal;
    Screen::Cursor &c = t.activeScreen().cursor;
    t.cursor_style_is_default = n == 0;
    if (n == 0) {
        t.setModeBit(mode_bit::kCursorBlink, defaultBlink(t));
        c.cursor_style = t.default_cursor_style;
        return;
    }
    t.setModeBit(mode_bit::kCursorBlink, n % 2 == 1);
    c.cursor_style = n <= 2   ? CursorStyle::block
                     : n <= 4 ? CursorStyle::underline
                              : CursorStyle::bar;
}

// ---------------------------------------------------------------------------
// Editing

// EL 0 with the default style at the cursor, what a full-screen program
// sends after most jumps: the cells from the cursor on are zeroed as
// Terminal::eraseLine zeroes them, without its general clear. Styles are the
// one reference a row may hold here: the erased cells give theirs back by
// runs and the row's styled mark ends as a general clear leaves it. A row
// that holds clusters or links goes the general way, as does a fill that is
// not zero (a background colour) or a protected erase. A soft wrap is undone
// here when the row after it is in the same page; the spacer head a wrap may
// leave in the last cell is among the cells zeroed, unless it carries a
// style, whose mark the general way settles in two steps.
void Handler::eraseLineRight(bool protect) {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    Screen::Cursor &c = s.cursor;
    page::Row *row = c.page_row;
    constexpr uint64_t kHeldElsewhere = page::Row::kManagedMask & ~page::Row::kStyledBit;
    // Any style at the cursor goes the general way, even bold without a background, because the
    // style id alone does not tell whether the fill is zero.
    if (protect || c.style_id != 0 || (row->raw & kHeldElsewhere) != 0 ||
        s.protected_mode == Screen::ProtectedMode::iso) [[unlikely]] {
        t.eraseLine(EraseLineMode::right, protect);
        return;
    }
    const Screen::Pin &pin = *c.page_pin;
    page::Page &p = pin.node->restore();
    page::Cell *cells = p.getCells(row);
    const uint16_t cols = p.size.cols;
    if (row->wrap()) {
        // On the page's last row the continuation lies in another page, beyond what getRow can
        // reach here. Each fallback to the general way comes before the first change, so eraseLine
        // finds the row as it was.
        if (uint32_t{pin.y} + 1 >= p.size.rows ||
            (cells[cols - 1].wide() == page::Cell::Wide::spacer_head &&
             cells[cols - 1].styleId() != 0)) [[unlikely]] {
            t.eraseLine(EraseLineMode::right, protect);
            return;
        }
        // The wrap mark and the next row's continuation mark describe one join and are cleared as
        // a pair.
        row->setWrap(false);
        p.getRow(pin.y + 1u)->setWrapContinuation(false);
    }
    uint16_t x0 = c.x;
    // The tail of a wide character goes with its head.
    if (x0 > 0 && cells[x0].wide() == page::Cell::Wide::spacer_tail) --x0;
    // From here the work is done in place. The wrap and dirty marks are settled before the
    // blank-row exit, which skips only the work on cells.
    c.pending_wrap = false;
    row->setDirty(true);
    if (row->knownBlank()) return;
    // The style ids are read from the cells, so their references must be given back before the
    // memset wipes them.
    if (row->styled()) p.releaseRowStyles(row, x0, cols);
    std::memset(static_cast<void *>(cells + x0), 0, size_t(cols - x0) * sizeof(page::Cell));
    // Only a clear from column 0 proves the whole row blank; a partial one says nothing about the
    // cells before x0.
    if (x0 == 0) {
        row->setKittyVirtualPlaceholder(false);
        row->setKnownBlank(true);
    }
}

void Handler::eraseChars(uint16_t n) {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    Screen::Cursor &c = s.cursor;
    page::Page &p = c.page_pin->node->restore();
    page::Row *row = c.page_row;
    page::Cell *cells = p.getCells(row);
    const uint16_t cols = p.size.cols;
    const uint16_t x = c.x;
    // At least one cell and at most those left in the row: in 80 columns, at column 78, a count of
    // 5 becomes 2.
    uint32_t count = std::min<uint32_t>(std::max<uint16_t>(n, 1), cols - x);
    // The spacer half of a wide character goes with it.
    if (x + count < cols && cells[x + count - 1].wide() == page::Cell::Wide::wide) ++count;
    // Both ends are split before anything is cleared, while the cells still show which of them
    // belong together. The second boundary may equal the row's width.
    s.splitCellBoundary(x);
    s.splitCellBoundary(static_cast<uint16_t>(x + count));
    s.cursorResetWrap();
    row->setDirty(true);
    if (s.protected_mode != Screen::ProtectedMode::iso) {
        s.clearCells(p, row, {cells + x, count});
        return;
    }
    // ISO protection: only the cells without the protected mark, one run at
    // a time.
    const uint32_t last = x + count;
    for (uint32_t i = x; i < last;) {
        if (cells[i].isProtected()) {
            ++i;
            continue;
        }
        // Each run ends at a protected cell or at the end of the range: for cells 4 to 9 with 6
        // protected, 4 to 5 and then 7 to 9 are cleared.
        uint32_t end = i;
        while (end < last && !cells[end].isProtected())
            ++end;
        s.clearCells(p, row, {cells + i, end - i});
        i = end;
    }
}

void Handler::scrollUp(uint16_t n) {
    if (auto st = terminal.scrollUp(n); !st.ok()) vtFailed(Tag::scroll_up, st.error());
}

// insertBlanks and deleteChars work at the cursor, so the cursor is walked down the region in its
// own column and put back at the end. Outside the margins nothing happens.
void Handler::insertColumns(uint16_t n, bool insert) {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    const ScrollingRegion m = t.scrolling_region;
    const uint16_t x = s.cursor.x, y = s.cursor.y;
    if (x < m.left || x > m.right || y < m.top || y > m.bottom) return;
    // The counter is wider than the margins, so the loop still ends when the bottom margin is the
    // largest 16-bit row.
    for (uint32_t r = m.top; r <= m.bottom; ++r) {
        s.cursorAbsolute(x, static_cast<uint16_t>(r));
        if (insert)
            t.insertBlanks(n);
        else
            t.deleteChars(n);
    }
    s.cursorAbsolute(x, y);
}

void Handler::forwardIndex() {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    s.cursor.pending_wrap = false;
    const ScrollingRegion m = t.scrolling_region;
    const uint16_t x = s.cursor.x, y = s.cursor.y;
    if (x == m.right) {
        // The area inside the margins moves one column left and the right
        // margin column comes in blank; the cursor stays where it is.
        if (y >= m.top && y <= m.bottom) {
            // One cell deleted at the left margin of each row shifts the region left. On the right
            // margin column but above or below the region, neither the text nor the cursor moves.
            for (uint32_t r = m.top; r <= m.bottom; ++r) {
                s.cursorAbsolute(m.left, static_cast<uint16_t>(r));
                t.deleteChars(1);
            }
        }
        s.cursorAbsolute(x, y);
        return;
    }
    // Away from the margin column this is a plain step right, held only by the screen's edge, so a
    // cursor already past the margin can go on.
    if (x + 1u < t.cols) s.cursorHorizontalAbsolute(static_cast<uint16_t>(x + 1));
}

// The mirror of forwardIndex: at the left margin a blank is inserted there in each row, pushing
// the region right; elsewhere the cursor steps left as far as column 0.
void Handler::backIndex() {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    s.cursor.pending_wrap = false;
    const ScrollingRegion m = t.scrolling_region;
    const uint16_t x = s.cursor.x, y = s.cursor.y;
    if (x == m.left) {
        if (x <= m.right && y >= m.top && y <= m.bottom) {
            for (uint32_t r = m.top; r <= m.bottom; ++r) {
                s.cursorAbsolute(x, static_cast<uint16_t>(r));
                t.insertBlanks(1);
            }
            s.cursorAbsolute(x, y);
        }
        return;
    }
    if (x > 0) s.cursorHorizontalAbsolute(static_cast<uint16_t>(x - 1));
}

void Handler::alignmentTest() {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    Screen::Cursor &c = s.cursor;

    // The colours stay; underline colour and every attribute go.
    const style::Style previous = c.style;
    c.style.underline_color = style::Style::Color::none();
    c.style.flags = 0;
    // A failed commit ends the test before the margins, origin mode or any cell is touched.
    if (auto st = s.commitStyle(previous); !st.ok()) {
        vtFailed(Tag::decaln, st.error());
        return;
    }

    // The region and origin mode are reset first, so that position 1, 1 is the screen's corner and
    // not that of the old margins.
    t.scrolling_region = t.fullRegion();
    t.setModeBit(mode_bit::kOrigin, false);
    t.setCursorPos(1, 1);
    // The fill below overwrites cells without giving back what they refer to, so the rows are
    // cleared beforehand.
    s.clearRows({point::Tag::active, {0, 0}}, std::nullopt, false);

    for (uint32_t y = 0;; ++y) {
        page::Page &p = c.page_pin->node->restore();
        page::Row *row = c.page_row;
        page::Cell *cells = p.getCells(row);
        // The cursor's style id belongs to its page, which may change from
        // one row to the next.
        const uint16_t style = c.style_id;
        page::Cell e;
        e.setCodepoint('E');
        e.setStyleId(style);
        // Must go before the row holds text: eraseLineRight skips the cells of a row still marked
        // as blank.
        row->setKnownBlank(false);
        std::fill_n(cells, p.size.cols, e);
        if (style != 0) {
            // The cells were written directly, so their style references are counted here, one per
            // cell: 80 for a row of 80. The styled mark makes a later erase give them back.
            p.styles.useN(p.memory, style, p.size.cols);
            row->setStyled(true);
        }
        row->setDirty(true);
        // Tested before moving down, so the cursor never steps past the last row.
        if (y + 1 == t.rows) break;
        s.cursorDown(1);
    }
    t.setCursorPos(1, 1);
}

// ---------------------------------------------------------------------------
// Margins and tab stops

void Handler::topAndBottomMargin(uint16_t top, uint16_t bottom) {
    // The parameters count from 1, and 0 stands for the screen's edge. On 24 rows, 5 and 30 become
    // 5 and 24, stored as 4 and 23. A region under two rows is refused with margins and cursor
    // unchanged. The cursor goes home only after the margins are stored, since origin mode places
    // it by them.
    Terminal &t = terminal;
    const uint16_t first = std::max<uint16_t>(top, 1);
    const uint16_t last = bottom == 0 ? t.rows : std::min(bottom, t.rows);
    if (first >= last) return;
    t.scrolling_region.top = static_cast<uint16_t>(first - 1);
    t.scrolling_region.bottom = static_cast<uint16_t>(last - 1);
    t.setCursorPos(1, 1);
}

void Handler::leftAndRightMargin(uint16_t left, uint16_t right) {
    Terminal &t = terminal;
    // Side margins can be set only while their mode is on; after that the rules are those of
    // topAndBottomMargin, applied to columns.
    if (!(t.modes.current & kLeftRightMarginMode)) return;
    const uint16_t first = std::max<uint16_t>(left, 1);
    const uint16_t last = right == 0 ? t.cols : std::min(right, t.cols);
    if (first >= last) return;
    t.scrolling_region.left = static_cast<uint16_t>(first - 1);
    t.scrolling_region.right = static_cast<uint16_t>(last - 1);
    t.setCursorPos(1, 1);
}

void Handler::leftAndRightMarginAmbiguous() {
    Terminal &t = terminal;
    // The same bytes save the cursor or set the side margins, and the mode decides which. With it
    // on, missing parameters mean the full width, and one column is too few, as in
    // leftAndRightMargin.
    if (!(t.modes.current & kLeftRightMarginMode)) {
        t.saveCursor();
        return;
    }
    if (t.cols < 2) return;
    t.scrolling_region.left = 0;
    t.scrolling_region.right = static_cast<uint16_t>(t.cols - 1);
    t.setCursorPos(1, 1);
}

void Handler::tabSet() { terminal.tabstops.set(terminal.activeScreen().cursor.x); }

void Handler::tabClearCurrent() { terminal.tabstops.unset(terminal.activeScreen().cursor.x); }

void Handler::tabReset() { terminal.tabstops.reset(); }

// ---------------------------------------------------------------------------
// Terminal state set in place

void Handler::invokeCharset(const stream::Action &a) {
    charsets::State &cs = terminal.activeScreen().charset;
    const auto slot = static_cast<charsets::Slot>(a.slot);
    // The bank is looked at first, so the flag matters only for the left one: set, it changes that
    // bank lastingly; clear, it records a single shift and leaves gl alone.
    if (a.bank == stream::Bank::gr)
        cs.gr = slot;
    else if (a.flag)
        cs.gl = slot;
    else
        cs.single_shift = slot;
}

void Handler::configureCharset(const stream::Action &a) {
    terminal.activeScreen().charset.charsets[static_cast<size_t>(a.slot)] =
        static_cast<charsets::Charset>(a.charset);
}

void Handler::protectedMode(Screen::ProtectedMode mode, bool on) {
    Screen &s = terminal.activeScreen();
    s.cursor.protected_ = on;
    // Turning protection off stops marking new cells but keeps the screen's mode, because cells
    // marked earlier remain and the erases still consult it.
    if (on) s.protected_mode = mode;
}

void Handler::kittyKeyboard(Tag tag, uint8_t flags) {
    Screen::KittyKeyboard &k = terminal.activeScreen().kitty_keyboard;
    flags &= Screen::KittyKeyboard::kFlagMask;
    switch (tag) {
    case Tag::kitty_keyboard_push:
        // The flags form a ring: a push from the last slot wraps to slot 0 and replaces what was
        // there, so pushing never runs out of room. The other operations change only the current
        // slot.
        k.idx = static_cast<uint8_t>((k.idx + 1) % k.flags.size());
        k.flags[k.idx] = flags;
        return;
    case Tag::kitty_keyboard_set:
        k.flags[k.idx] = flags;
        return;
    case Tag::kitty_keyboard_set_or:
        k.flags[k.idx] |= flags;
        return;
    case Tag::kitty_keyboard_set_not:
        // Takes away the named flags and keeps the rest: 5 without 1 leaves 4.
        k.flags[k.idx] &= static_cast<uint8_t>(~flags & Screen::KittyKeyboard::kFlagMask);
        return;
    default:
        return;
    }
}

void Handler::setChecksumOptions(uint32_t value) {
    // Only the low five bits are kept, and the request is ignored while checksum reports are off.
    if (checksum_reports) terminal.flags.setChecksum(static_cast<uint8_t>(value & 0x1F));
}

// ---------------------------------------------------------------------------
// Resets

void Handler::fullReset() {
    Terminal &t = terminal;
    // Read before the reset, which may clear the mode; otherwise a renderer held by synchronized
    // output would not be told to go on.
    const bool held = t.modeBit(mode_bit::kSynchronizedOutput);
    t.fullReset();
    if (held && effects.render_hold) callEffect(effects.render_hold, false);
    kitty_clipboard.forgetGrants();
    if (effects.progress_report) callEffect(effects.progress_report, ProgressReport{0, {}});
    if (effects.program_status)
        callEffect(effects.program_status, ProgramStatusReport{{}, kProgramStatusClear});
    // Comes last, once the terminal is reset and the hold, progress and program status have been
    // reported as over.
    if (effects.reset) callEffect(effects.reset);
}

void Handler::softReset() {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    // Bits in the mask come from the defaults and the rest stay: current 0110, mask 0011 and
    // defaults 0001 give 0101.
    t.modes.current = (t.modes.current & ~kSoftResetModes) | (t.modes.defaults & kSoftResetModes);
    t.scrolling_region = t.fullRegion();
    // The cursor's style id is kept apart from the style itself, so the change needs the update
    // that follows.
    s.cursor.style = style::Style{};
    (void)s.manualStyleUpdate();
    s.cursor.protected_ = false;
    s.protected_mode = Screen::ProtectedMode::off;
    s.charset = charsets::State{};
    // The style, protection, charsets and saved cursor reset here are those of the active screen;
    // the other screen keeps its own.
    s.saved_cursor = Screen::SavedCursor{};
    t.status_display = StatusDisplay::main;
    t.flags.setChecksum(t.flags.checksumDefault());
    t.flags.setModifyOtherKeys2(false);
    t.cursor_style_is_default = true;
    // The blink mode is not in kSoftResetModes because its default depends on the configuration.
    t.setModeBit(mode_bit::kCursorBlink, defaultBlink(t));
    s.cursor.cursor_style = t.default_cursor_style;
    // The palette is restored, and reported as changed, only when some entry had been overridden.
    if (t.palette.mask.any()) {
        t.palette.current = *t.palette.default_palette;
        t.palette.mask.reset();
        t.flags.setPaletteChanged(true);
    }
}

} // namespace terminal::stream_terminal
