/*
 * Puts a terminal through random operations drawn from a Chooser, so that its pages, cursor,
 * styles, links and selection meet in unusual combinations. Each randomTerminalOperation call runs
 * one step(), which either acts directly or hands over to scrollOperation() for a second draw.
 * State such as modes, the cursor's style and the scrolling region stays in the terminal and
 * shapes later steps. Many results are dropped on purpose, because randomMemoryPressure can arm
 * the allocators to fail and an operation that fails is a valid step.
 */
#include "support/terminal_ops.h"

#include <string>
#include <vector>

namespace test_support {

using terminal::PageList;
using terminal::Screen;
using terminal::Terminal;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::point::Tag;
using terminal::style::Style;

namespace {

struct Runner {
    TestTerminal &t;
    Chooser &c;

    // Results are taken to be below n, so callers keep n above zero; col() and row() then stay
    // inside the terminal.
    uint32_t pick(uint32_t n) { return c.below(n); }
    bool chance(uint32_t percent) { return c.below(100) < percent; }
    Screen &s() { return t.screen(); }
    uint16_t col() { return static_cast<uint16_t>(pick(t->cols)); }
    uint16_t row() { return static_cast<uint16_t>(pick(t->rows)); }

    Style randomStyle() {
        Style st;
        // One number decides the whole style: 0 is the default, and 300 gives palette color 44
        // (the low byte), a background since it divides by 3, and bold since it divides by 5.
        const uint32_t n = pick(400);
        if (n == 0) return st;
        st.fg_color = Style::Color::palette(static_cast<uint8_t>(n));
        if (n % 3 == 0) st.bg_color = Style::Color::rgb({uint8_t(n), 7, uint8_t(n >> 2)});
        if (n % 5 == 0) st.flags = Style::Flags::bold;
        return st;
    }

    // What printing does to the cursor's cell, without the cursor advance.
    void writeCell() {
        Screen &sc = s();
        Page &p = sc.cursor.page_pin->node->restore();
        const uint16_t x = sc.cursor.x;
        // A wide character needs a second cell, so with 80 columns it is written at column 78 at
        // the latest.
        const bool wide = chance(10) && x + 1 < p.size.cols;
        // Both cells of a wide character are cleared, since the second becomes its spacer.
        p.clearCells(sc.cursor.page_row, x, static_cast<uint16_t>(x + (wide ? 2 : 1)));
        Cell *c = sc.cursor.page_cell;
        c->setCodepoint(0x41 + pick(60));
        if (wide) {
            c->setWide(Cell::Wide::wide);
            (c + 1)->setWide(Cell::Wide::spacer_tail);
        }
        c->setProtected(sc.cursor.protected_);
        // The use on the page, the id in the cell and the row's flag go together; a zero id skips
        // all three.
        if (sc.cursor.style_id) {
            p.useStyle(sc.cursor.style_id);
            c->setStyleId(sc.cursor.style_id);
            sc.cursor.page_row->setStyled(true);
        }
        // The cell now holds text, so the row may no longer pass for blank.
        sc.cursor.page_row->setKnownBlank(false);
        sc.cursor.page_row->setDirty(true);
        if (sc.cursor.hyperlink_id) (void)sc.cursorSetHyperlink();
    }

    void step() {
        Screen &sc = s();
        Terminal &term = *t;
        // Values 0 to 21 have their own cases and 22 to 33 reach the default, so scroll operations
        // get 12 draws in 34. Operations with several labels come up more often.
        switch (pick(22 + kScrollOperations)) {
        case 0:
        case 1:
            sc.cursorAbsolute(col(), row());
            break;
        case 2:
            // Both ranges go past the screen: with 24 rows the row is 0 to 26, so positions
            // outside it are tried too.
            term.setCursorPos(static_cast<uint16_t>(pick(term.rows + 3)),
                              static_cast<uint16_t>(pick(term.cols + 3)));
            break;
        case 3:
            term.cursorUp(static_cast<uint16_t>(pick(30)));
            break;
        case 4: {
            // The modes are drawn before the move so that it runs under varying wrap rules; they
            // stay set afterwards.
            term.setModeBit(terminal::mode_bit::kReverseWrap, chance(50));
            term.setModeBit(terminal::mode_bit::kReverseWrapExtended, chance(30));
            term.cursorLeft(static_cast<uint16_t>(pick(200)));
            break;
        }
        case 5:
            // The count is held to the rows left: at y 20 of 24 it is 1 to 3. On the last row
            // nothing is drawn, as pick would get zero.
            if (sc.cursor.y + 1 < term.rows)
                sc.cursorDown(static_cast<uint16_t>(1 + pick(term.rows - sc.cursor.y - 1)));
            break;
        case 6:
        case 7: {
            // Copied before the assignment, because commitStyle is given the old style once the
            // cursor already holds the new one.
            const Style previous = sc.cursor.style;
            sc.cursor.style = randomStyle();
            (void)sc.commitStyle(previous);
            break;
        }
        case 8:
            if (chance(70)) {
                // Only 50 addresses, so the same link comes up again often; the rare long tail
                // below makes one of up to about 3,000 bytes.
                std::string uri = "https://h/" + std::to_string(pick(50));
                if (chance(5)) uri += std::string(pick(3000), 'u');
                if (chance(50))
                    (void)sc.startHyperlink(uri, std::to_string(pick(10)));
                else
                    (void)sc.startHyperlink(uri, std::nullopt);
            } else {
                sc.endHyperlink();
            }
            break;
        case 9:
        case 10:
        case 11:
            writeCell();
            break;
        case 12: {
            if (!sc.cursor.page_cell->hasText()) break;
            // A whole list of 1 to 70 marks goes only to a cell that has none yet, while the
            // single append may also extend existing ones.
            if (chance(50)) {
                std::vector<uint32_t> cps(pick(70) + 1);
                for (auto &cp : cps)
                    cp = 0x300 + pick(100);
                if (!sc.cursor.page_cell->hasGrapheme())
                    (void)sc.setGraphemes(sc.cursor.page_cell, cps);
            } else {
                (void)sc.appendGrapheme(sc.cursor.page_cell, 0x301);
            }
            break;
        }
        case 13: {
            Page &p = sc.cursor.page_pin->node->restore();
            const uint16_t x0 = static_cast<uint16_t>(pick(p.size.cols));
            // The run ends at the last column at most: with 80 columns and x0 at 70, len is 1 to
            // 10.
            const uint16_t len = static_cast<uint16_t>(pick(p.size.cols - x0) + 1);
            sc.clearCells(p, sc.cursor.page_row, {p.getCells(sc.cursor.page_row) + x0, len});
            break;
        }
        case 14: {
            const uint32_t top = pick(term.rows);
            // Never above top nor past the last row: with 24 rows and top 20 it is 20 to 23.
            const uint32_t bottom = top + pick(term.rows - top);
            if (chance(20))
                sc.clearRows({Tag::active, {0, top}}, std::nullopt, chance(50));
            else
                sc.clearRows({Tag::active, {0, top}},
                             terminal::point::Point{Tag::active, {0, bottom}}, chance(50));
            break;
        }
        case 15:
            if (chance(50))
                term.saveCursor();
            else
                term.restoreCursor();
            // Set after a restore so that this value wins; writeCell copies it into the cells it
            // writes.
            sc.cursor.protected_ = chance(20);
            break;
        case 16:
            (void)sc.splitForCapacity(*sc.cursor.page_pin);
            break;
        case 17: {
            PageList::Node *n = sc.pages.first;
            for (uint32_t k = pick(4); k && n->next; --k)
                n = n->next;
            // Pages above 4 MiB are left alone, so repeated steps cannot keep enlarging one.
            if (n->page.memory_len <= (size_t{4} << 20))
                (void)sc.increaseCapacity(n, chance(30)
                                                 ? std::nullopt
                                                 : std::optional<PageList::Dimension>(
                                                       static_cast<PageList::Dimension>(pick(5))));
            break;
        }
        case 18: {
            // Rows scroll in at the bottom.
            for (uint32_t n = pick(300) + 1; n; --n)
                if (!sc.pages.grow().ok()) break;
            // grow() was called on the page list directly, so the cursor's row and cell pointers
            // may no longer match its position. This runs even when growing stopped early.
            sc.cursorReload();
            break;
        }
        case 19: {
            auto from = sc.pages.pin(
                {Tag::screen,
                 {0, static_cast<uint32_t>(pick(static_cast<uint32_t>(sc.pages.total_rows)))}});
            auto to = sc.pages.pin({Tag::active, {0, row()}});
            // The source can be any row, scrollback included, so it may turn out to be the
            // destination itself.
            if (!from || !to || (from->node == to->node && from->y == to->y)) break;
            const uint16_t x0 = static_cast<uint16_t>(pick(term.cols));
            // An end one past the last copied column: x0 at 78 of 80 gives 79 or 80.
            const uint16_t x1 = static_cast<uint16_t>(x0 + 1 + pick(term.cols - x0));
            sc.clonePartialRowGrowCapacity(to->node, to->y, from->node->restore(), from->y, x0, x1);
            break;
        }
        case 20:
            if (chance(40)) {
                sc.clearSelection();
            } else {
                // Both pins are tracked before the old selection is cleared, so a failure leaves
                // it in place. If the second fails, the first is untracked, or it would stay
                // tracked with no selection using it.
                auto a = sc.pages.trackPin(*sc.pages.pin({Tag::active, {col(), row()}}));
                if (!a.ok()) break;
                auto b = sc.pages.trackPin(*sc.pages.pin({Tag::active, {col(), row()}}));
                if (!b.ok()) {
                    sc.pages.untrackPin(a.value());
                    break;
                }
                sc.clearSelection();
                sc.selection = terminal::Selection::tracked(a.value(), b.value(), chance(50));
            }
            break;
        case 21:
            // A reset throws away the state built up so far, so it is kept rare: about one step in
            // 136.
            if (chance(25)) term.fullReset();
            break;
        default:
            scrollOperation();
            break;
        }
    }

    // Rows moving, cells shifting and erasing, within random regions.
    static constexpr uint32_t kScrollOperations = 12;
    void scrollOperation() {
        Terminal &term = *t;
        auto n = [&] {
            // Usually 1 to 3, but one time in five anything from 0 to just under twice the height,
            // to try empty and oversized counts.
            return static_cast<uint16_t>(chance(80) ? 1 + pick(3) : pick(term.rows * 2));
        };
        switch (pick(kScrollOperations)) {
        case 0:
        case 1:
            (void)term.index();
            break;
        case 2:
            (void)term.scrollUp(n());
            break;
        case 3:
            term.scrollDown(n());
            break;
        case 4:
            term.insertLines(n());
            break;
        case 5:
            term.deleteLines(n());
            break;
        case 6:
            // Either count runs from 0 to one more than the width.
            if (chance(50))
                term.insertBlanks(static_cast<uint16_t>(pick(term.cols + 2)));
            else
                term.deleteChars(static_cast<uint16_t>(pick(term.cols + 2)));
            break;
        case 7:
            term.eraseLine(static_cast<terminal::EraseLineMode>(pick(3)), chance(30));
            break;
        case 8: {
            static constexpr terminal::EraseDisplayMode kModes[] = {
                terminal::EraseDisplayMode::below, terminal::EraseDisplayMode::above,
                terminal::EraseDisplayMode::complete, terminal::EraseDisplayMode::scrollback,
                terminal::EraseDisplayMode::scroll_complete};
            term.eraseDisplay(kModes[pick(5)], chance(30));
            break;
        }
        case 9: {
            // Starting from the full region means that a step where neither chance hits undoes an
            // earlier one. The bottom stays below the top and the right edge beyond the left: with
            // 24 rows, top 20 gives bottom 21 to 23.
            terminal::ScrollingRegion r = term.fullRegion();
            if (chance(60) && term.rows > 2) {
                r.top = static_cast<uint16_t>(pick(term.rows - 1));
                r.bottom = static_cast<uint16_t>(r.top + 1 + pick(term.rows - 1 - r.top));
            }
            if (chance(40) && term.cols > 2) {
                r.left = static_cast<uint16_t>(pick(term.cols - 1));
                r.right = static_cast<uint16_t>(r.left + 1 + pick(term.cols - 1 - r.left));
            }
            term.scrolling_region = r;
            break;
        }
        case 10: {
            static constexpr std::string_view kOptions[] = {"", "k=s", "redraw=last", "cl=m"};
            const auto kind = static_cast<terminal::osc::parsers::semantic_prompt::Kind>(pick(8));
            (void)term.semanticPrompt({terminal::osc::Bytes::of(kOptions[pick(4)]), kind});
            break;
        }
        default: {
            Screen &sc = s();
            // Clears only when a start was found; the two small arguments are drawn separately and
            // may differ.
            if (auto pin = sc.promptRedrawStart(static_cast<uint8_t>(pick(3))))
                sc.clearPromptForRedraw(*pin, static_cast<uint8_t>(pick(3)));
            break;
        }
        }
    }
};

} // namespace

void randomTerminalOperation(TestTerminal &t, Chooser &c) { Runner{t, c}.step(); }

void randomMemoryPressure(TestTerminal &t, Chooser &c) {
    // Earlier settings are lifted first, so each call replaces the pressure instead of adding to
    // it. The two draws are separate, which leaves both allocators unrestricted in about 42 of 100
    // calls.
    t.pages.never();
    t.alloc.never();
    if (c.below(100) < 40) t.pages.failFrom(1 + c.below(5));
    if (c.below(100) < 30) t.alloc.failFrom(1 + c.below(20));
}

} // namespace test_support
