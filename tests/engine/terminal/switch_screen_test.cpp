// Switching screens with DEC 47, 1047 and 1049: which screen ends active,
// what is saved, restored and erased for each mode set and reset from
// either screen, what the cursor carries across, the first use of the
// alternate screen, and failures to make it or to carry the cursor's style.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cell_writer.h"
#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/terminal_checks.h"
#include "support/terminal_fixture.h"
#include "terminal/terminal.h"

namespace switch_screen_test {

using terminal::ScreenKey;
using terminal::Terminal;
using test_support::cursorPos;
using test_support::expectSound;
using test_support::Pos;
using test_support::putText;
using test_support::screenText;
using test_support::TestTerminal;
using Switch = Terminal::ScreenSwitch;
using Style = terminal::style::Style;

namespace {

// The alternate screen exists and shows "alt" on its row 2; the primary
// cursor stands at (10, 6) with (4, 3) saved. From the alternate start, the
// alternate is active with its cursor at (12, 7).
constexpr Pos kPrimarySaved{4, 3}, kPrimaryAt{10, 6}, kAltAt{12, 7};

// Mode 47 makes the alternate screen, since it neither saves the cursor nor erases. The primary is
// then the only screen with a saved cursor, whichever screen the case starts on.
void prepare(TestTerminal &t, bool on_alternate) {
    ASSERT_TRUE(t->switchScreenMode(Switch::mode_47, true).ok());
    putText(t.screen(), 0, 2, "alt");
    ASSERT_TRUE(t->switchScreenMode(Switch::mode_47, false).ok());
    t.screen().cursorAbsolute(kPrimarySaved.x, kPrimarySaved.y);
    t->saveCursor();
    t.screen().cursorAbsolute(kPrimaryAt.x, kPrimaryAt.y);
    if (on_alternate) {
        ASSERT_TRUE(t->switchScreenMode(Switch::mode_47, true).ok());
        // The switch brought the primary's cursor along, so it is moved to a place that differs
        // from both primary positions.
        t.screen().cursorAbsolute(kAltAt.x, kAltAt.y);
    }
    // The setup switches raised this flag; it is lowered so that a case sees only what its own
    // switch does.
    t->flags.setScreenCleared(false);
}

// Asks for the alternate by key, so it gives the same answer whichever screen is active.
bool altShowsText(TestTerminal &t) {
    return screenText(*t->screens.get(ScreenKey::alternate))[2] == "alt";
}

// Twelve cases: three modes, set and reset, from either screen. Unless 1049 restores a saved
// position, a switch carries the cursor across: resetting 1047 from the alternate ends at (12, 7),
// resetting 1049 at the primary's saved (4, 3).
TEST(ScreenSwitch, EveryRuleOfEachMode) {
    struct Case {
        const char *name;
        bool from_alternate;
        Switch kind;
        // True sets the mode, false resets it.
        bool value;
        ScreenKey active;
        // Where the cursor of the screen that ends active should stand.
        Pos cursor;
        bool alternate_erased;
        // Whether the active screen changed; asking for the screen that is already active must not
        // count as a switch.
        bool switched;
        // The saved cursor of the screen the switch started on.
        Pos saved_on_start;
    };
    const Case cases[] = {
        {"1049 set saves, switches, erases", false, Switch::mode_1049, true, ScreenKey::alternate,
         kPrimaryAt, true, true, kPrimaryAt},
        {"1049 set on the alternate saves again and erases", true, Switch::mode_1049, true,
         ScreenKey::alternate, kAltAt, true, false, kAltAt},
        {"1049 reset restores the primary's saved cursor",
         true,
         Switch::mode_1049,
         false,
         ScreenKey::primary,
         kPrimarySaved,
         false,
         true,
         {0, 0}},
        {"1049 reset on the primary restores only", false, Switch::mode_1049, false,
         ScreenKey::primary, kPrimarySaved, false, false, kPrimarySaved},
        {"1047 set switches without erasing", false, Switch::mode_1047, true, ScreenKey::alternate,
         kPrimaryAt, false, true, kPrimarySaved},
        {"1047 set on the alternate does nothing",
         true,
         Switch::mode_1047,
         true,
         ScreenKey::alternate,
         kAltAt,
         false,
         false,
         {0, 0}},
        {"1047 reset erases the alternate before leaving",
         true,
         Switch::mode_1047,
         false,
         ScreenKey::primary,
         kAltAt,
         true,
         true,
         {0, 0}},
        {"1047 reset on the primary does nothing", false, Switch::mode_1047, false,
         ScreenKey::primary, kPrimaryAt, false, false, kPrimarySaved},
        {"47 set switches", false, Switch::mode_47, true, ScreenKey::alternate, kPrimaryAt, false,
         true, kPrimarySaved},
        {"47 set on the alternate does nothing",
         true,
         Switch::mode_47,
         true,
         ScreenKey::alternate,
         kAltAt,
         false,
         false,
         {0, 0}},
        {"47 reset switches back without erasing",
         true,
         Switch::mode_47,
         false,
         ScreenKey::primary,
         kAltAt,
         false,
         true,
         {0, 0}},
        {"47 reset on the primary does nothing", false, Switch::mode_47, false, ScreenKey::primary,
         kPrimaryAt, false, false, kPrimarySaved},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(40, 10);
        prepare(t, c.from_alternate);
        // Taken before the switch, as the saved cursor is checked on the screen the case began on
        // and not on the one it ends on.
        terminal::Screen &start = t.screen();
        const uint64_t counters =
            std::max(t->screens.get(ScreenKey::primary)->kitty_images.change_counter,
                     t->screens.get(ScreenKey::alternate)->kitty_images.change_counter);

        ASSERT_TRUE(t->switchScreenMode(c.kind, c.value).ok());

        EXPECT_EQ(t->screens.active_key, c.active);
        // The active key and the active pointer are stored separately and must agree.
        EXPECT_EQ(t->screens.active, t->screens.get(c.active));
        EXPECT_EQ(cursorPos(t.screen()), c.cursor);
        EXPECT_EQ(altShowsText(t), !c.alternate_erased);
        // The flag goes up for a switch and also for an erase without one, as when 1049 is set
        // while already on the alternate.
        EXPECT_EQ(t->flags.screenCleared(), c.switched || c.alternate_erased);
        // A screen that never saved counts as (0, 0), which is what the table lists for the
        // alternate. No saved position in the table is (0, 0), so the two cannot be confused.
        const Pos saved = start.saved_cursor.present
                              ? Pos{start.saved_cursor.x, start.saved_cursor.y}
                              : Pos{0, 0};
        EXPECT_EQ(saved, c.saved_on_start);
        if (c.switched) {
            // The screen switched to gets a counter one above the higher of the two. Taking its
            // own value plus one could repeat a number already seen on the other screen.
            EXPECT_EQ(t.screen().kitty_images.change_counter, counters + 1);
        }
        expectSound(*t);
    }
}

TEST(ScreenSwitch, FirstUseMakesAnAlternateScreenWithoutScrollback) {
    TestTerminal t(30, 6, [](Terminal::Options &o) {
        o.max_scrollback_bytes.reset();
        o.image_limit = 1234;
        o.image_load_options = {nullptr, 0, 0, 1};
    });
    terminal::Screen &primary = t.screen();
    // A charset state that differs from the default, so that finding it on the alternate shows it
    // was copied.
    primary.charset.charsets[1] = terminal::charsets::Charset::dec_special;
    primary.charset.gl = terminal::charsets::Slot::g1;
    // The number of page blocks before the alternate exists, to show afterwards that it took some
    // from the same allocator.
    const int64_t pages_before = t.pages.liveBlocks();

    ASSERT_TRUE(t->switchScreenMode(Switch::mode_1047, true).ok());
    terminal::Screen *alt = t->screens.get(ScreenKey::alternate);
    ASSERT_NE(alt, nullptr);
    EXPECT_NE(alt, &primary);
    EXPECT_TRUE(alt->no_scrollback);
    EXPECT_EQ(alt->pages.cols, 30);
    EXPECT_EQ(alt->pages.rows, 6);
    EXPECT_EQ(alt->kitty_images.total_limit, 1234u);
    EXPECT_EQ(alt->kitty_images.load_options, primary.kitty_images.load_options);
    EXPECT_EQ(alt->charset, primary.charset);
    // Its pages come from the primary's page allocator.
    EXPECT_GT(t.pages.liveBlocks(), pages_before);

    // Scrolling the alternate keeps no history.
    for (int i = 0; i < 20; ++i) {
        // Row 5 is the last of 6, so each index call below scrolls the screen by a line.
        putText(*alt, 0, 5, "line " + std::to_string(i));
        alt->cursorAbsolute(0, 5);
        ASSERT_TRUE(t->index().ok());
    }
    // After 20 scrolls there are still just the 6 visible rows; lines pushed off the top are not
    // kept.
    EXPECT_EQ(alt->pages.total_rows, 6u);

    // Leaving and coming back finds the same screen.
    ASSERT_TRUE(t->switchScreenMode(Switch::mode_1047, false).ok());
    ASSERT_TRUE(t->switchScreenMode(Switch::mode_1047, true).ok());
    // The same pointer and an unchanged generation show that the screen was reused and not made a
    // second time.
    EXPECT_EQ(t->screens.get(ScreenKey::alternate), alt);
    EXPECT_EQ(t->screens.generation[1], 0u);
    expectSound(*t);
}

TEST(ScreenSwitch, CursorKeepsStyleAndStateButEndsItsHyperlink) {
    TestTerminal t(40, 10);
    terminal::Screen &primary = t.screen();
    primary.cursorAbsolute(33, 8);
    Style red;
    red.fg_color = Style::Color::palette(1);
    red.flags = Style::Flags::bold;
    primary.cursor.style = red;
    ASSERT_TRUE(primary.manualStyleUpdate().ok());
    ASSERT_TRUE(primary.startHyperlink("https://example.test/a", std::nullopt).ok());
    primary.cursor.pending_wrap = true;
    primary.cursor.protected_ = true;
    primary.cursor.cursor_style = terminal::CursorStyle::underline;
    primary.cursor.semantic_content = terminal::Screen::SemanticContent::input;
    primary.cursor.semantic_content_clear_eol = true;
    // Read after the link has taken its number, so the alternate must continue from there and not
    // hand out the same number again.
    const uint32_t implicit = primary.cursor.hyperlink_implicit_id;

    ASSERT_TRUE(t->switchScreenMode(Switch::mode_47, true).ok());
    terminal::Screen &alt = t.screen();
    ASSERT_NE(&alt, &primary);
    const auto &c = alt.cursor;
    EXPECT_EQ(cursorPos(alt), (Pos{33, 8}));
    EXPECT_TRUE(c.style == red);
    // The style is compared by value, but its id must come from the alternate's own page; a
    // non-zero id shows it was committed there.
    EXPECT_NE(c.style_id, 0);
    // A link does not cross with the cursor, although the counter for link numbers does.
    EXPECT_EQ(c.hyperlink, nullptr);
    EXPECT_EQ(c.hyperlink_id, 0);
    EXPECT_TRUE(c.pending_wrap);
    EXPECT_TRUE(c.protected_);
    EXPECT_EQ(c.cursor_style, terminal::CursorStyle::underline);
    EXPECT_EQ(c.semantic_content, terminal::Screen::SemanticContent::input);
    EXPECT_TRUE(c.semantic_content_clear_eol);
    EXPECT_EQ(c.hyperlink_implicit_id, implicit);
    EXPECT_TRUE(alt.semantic_prompts_seen);
    // The hyperlink ended on the screen left behind.
    EXPECT_EQ(primary.cursor.hyperlink, nullptr);
    EXPECT_EQ(primary.cursor.hyperlink_id, 0);
    expectSound(*t);

    // A selection on the screen switched to is dropped.
    ASSERT_TRUE(t->switchScreenMode(Switch::mode_47, false).ok());
    // The selection is put on the alternate while the primary is active, so the next switch
    // arrives at a screen that has one.
    alt.selection.emplace();
    ASSERT_TRUE(t->switchScreenMode(Switch::mode_47, true).ok());
    EXPECT_FALSE(alt.selection.has_value());
    // Dropping the selection also raises the changed flag, so whoever watches it learns that the
    // selection is gone.
    EXPECT_TRUE(alt.flags & terminal::Screen::kSelectionChanged);
    expectSound(*t);
}

// Runs the switch again and again, refusing the first allocation, then the second, and so on, once
// for the general allocator and once for the page allocator. Each refusal must leave the primary
// active and no memory behind.
TEST(ScreenSwitch, NoMemoryForTheAlternateLeavesThePrimaryActive) {
    for (const bool pages : {false, true}) {
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << (pages ? "page" : "general") << " allocation " << n);
            // A new terminal each round, since the alternate must not exist yet for the switch to
            // allocate it.
            TestTerminal t(40, 10);
            t.screen().cursorAbsolute(7, 2);
            ASSERT_TRUE(t.screen().startHyperlink("https://example.test", "x").ok());
            test_support::FailingAllocator &a = pages ? t.pages : t.alloc;
            // Counted after the link is started, so its own memory is part of the baseline.
            const int64_t general = t.alloc.liveBlocks(), blocks = t.pages.liveBlocks();
            a.failNth(n);
            const auto st = t->switchScreenMode(Switch::mode_1049, true);
            // Read before the allocator is set back to normal. No refusal means the switch needed
            // fewer than n allocations, so every failure point has been tried and the loop can
            // end.
            const bool refused = a.refused() > 0;
            a.never();
            if (!refused) {
                ASSERT_TRUE(st.ok());
                EXPECT_EQ(t->screens.active_key, ScreenKey::alternate);
                break;
            }
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error(), lib::Error::OutOfMemory);
            EXPECT_EQ(t->screens.active_key, ScreenKey::primary);
            // A half-built screen must not stay registered, or a later switch would take it for a
            // finished one.
            EXPECT_EQ(t->screens.get(ScreenKey::alternate), nullptr);
            // Only the save happened: the hyperlink is still there.
            EXPECT_TRUE(t.screen().saved_cursor.present);
            EXPECT_NE(t.screen().cursor.hyperlink, nullptr);
            // Blocks taken before the refused one have been given back, in both allocators.
            EXPECT_EQ(t.alloc.liveBlocks(), general);
            EXPECT_EQ(t.pages.liveBlocks(), blocks);
            expectSound(*t);
        }
    }
}

TEST(ScreenSwitch, StyleThatCannotBeCommittedStaysBehind) {
    // The alternate page's style set is full and its page cannot grow: the
    // cursor crosses without the style, the switch itself succeeds.
    TestTerminal t(40, 10);
    ASSERT_TRUE(t->switchScreenMode(Switch::mode_47, true).ok());
    terminal::Screen &alt = t.screen();
    alt.cursorAbsolute(3, 3);
    {
        terminal::page::Page &p = alt.cursor.page_pin->node->restore();
        // The references taken here are never released, so the set stays full without any cell
        // using the styles. Blue stays at 9 while red and green count, so the colours differ.
        for (uint32_t i = 1;; ++i) {
            Style s;
            s.fg_color = Style::Color::rgb({uint8_t(i), uint8_t(i >> 8), 9});
            if (!p.addStyle(s).ok()) break;
        }
    }
    ASSERT_TRUE(t->switchScreenMode(Switch::mode_47, false).ok());
    // A palette colour matches none of the rgb styles above, so the alternate would need a new
    // entry for it.
    Style green;
    green.fg_color = Style::Color::palette(2);
    t.screen().cursor.style = green;
    ASSERT_TRUE(t.screen().manualStyleUpdate().ok());
    t.screen().cursorAbsolute(20, 5);

    test_support::LogCapture log;
    // Refused from here on, so the alternate's page cannot be replaced by a larger one during the
    // switch.
    t.pages.failFrom(1);
    const auto st = t->switchScreenMode(Switch::mode_47, true);
    t.pages.never();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(&t.screen(), &alt);
    // The failure is reported in the log and not through the result, which is still a success.
    EXPECT_EQ(log.count("terminal", "cursor copy failed entering alt screen err=error.OutOfMemory"),
              1u);
    EXPECT_TRUE(alt.cursor.style.isDefault());
    EXPECT_EQ(alt.cursor.style_id, 0);
    // The alternate's cursor is still at its own (3, 3) and not at the primary's (20, 5).
    EXPECT_EQ(cursorPos(alt), (Pos{3, 3}));
}

} // namespace

} // namespace switch_screen_test
