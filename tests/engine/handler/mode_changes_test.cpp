// Mode actions through the stream and its handler into a real terminal: the
// side effects of DECSET and DECRST, XTSAVE and XTRESTORE, the DECRQM
// answers, the reports a mode change sends by itself, and what a failed
// side effect leaves of the mode set.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/row_dump.h"
#include "support/vt_terminal.h"

namespace mode_changes_test {

namespace {

using terminal::ScreenKey;
using test_support::VtTerminal;

bool mode(VtTerminal &vt, uint16_t m) {
    return terminal::modes::getPacked(vt.terminal().modes.current, m);
}
const uint16_t kAnsi = terminal::modes::kAnsiBit;

std::string row(VtTerminal &vt, size_t y) { return test_support::activeRows(vt.screen()).at(y); }

void checkWhole(VtTerminal &vt) { EXPECT_EQ(test_support::describe(vt.integrity()), ""); }

TEST(ModeChanges, Replies) {
    struct Case {
        const char *name;
        std::string input;
        std::string effects;
        std::function<void(VtTerminal &)> prepare = {};
    };
    const terminal::size_report::Size size{24, 80, 10, 20};
    const Case cases[] = {
        {"DECRQM of a set DEC mode", "\x1b[?7$p", "write_pty \x1b[?7;1$y"},
        {"DECRQM of a reset DEC mode", "\x1b[?1$p", "write_pty \x1b[?1;2$y"},
        {"DECRQM of an ANSI mode before and after SM", "\x1b[4$p\x1b[4h\x1b[4$p",
         "write_pty \x1b[4;2$y | write_pty \x1b[4;1$y"},
        {"DECRQM of a permanently reset ANSI mode", "\x1b[13$p", "write_pty \x1b[13;4$y"},
        {"DECRQM of DEC 117", "\x1b[?117$p", "write_pty \x1b[?117;4$y"},
        {"DECRQM of an unknown DEC mode", "\x1b[?9999$p", "write_pty \x1b[?9999;0$y"},
        {"DECRQM of an unknown ANSI mode", "\x1b[9999$p", "write_pty \x1b[9999;0$y"},
        {"DECRQM of 5522 without a clipboard-read effect", "\x1b[?5522h\x1b[?5522$p",
         "write_pty \x1b[?5522;0$y",
         [](VtTerminal &vt) { vt.handler().effects.clipboard_read = nullptr; }},
        {"DECRQM of 5522 with a clipboard-read effect", "\x1b[?5522$p\x1b[?5522h\x1b[?5522$p",
         "write_pty \x1b[?5522;2$y | write_pty \x1b[?5522;1$y"},
        {"DECRQM of DEC 3 while DEC 40 is reset", "\x1b[?3h\x1b[?3$p", "write_pty \x1b[?3;2$y"},
        {"DEC 2033 set reports visibility", "\x1b[?2033h\x1b[?2033l", "write_pty \x1b[?999;1n",
         [](VtTerminal &vt) { vt.terminal().flags.setVisible(true); }},
        {"DEC 2033 while hidden", "\x1b[?2033h", "write_pty \x1b[?999;2n",
         [](VtTerminal &vt) { vt.terminal().flags.setVisible(false); }},
        {"DEC 2048 without a size effect", "\x1b[?2048h\x1b[?2048$p", "write_pty \x1b[?2048;1$y",
         [](VtTerminal &vt) { vt.handler().effects.size = nullptr; }},
        {"DEC 2048 with no size", "\x1b[?2048h\x1b[?2048$p", "size | write_pty \x1b[?2048;1$y"},
        {"DEC 2048 with a size", "\x1b[?2048h\x1b[?2048l",
         "size | write_pty \x1b[48;24;80;480;800t",
         [size](VtTerminal &vt) { vt.answers.size = size; }},
        {"DEC 2026 announces changes only", "\x1b[?2026h\x1b[?2026h\x1b[?2026l\x1b[?2026l",
         "render_hold true | render_hold false"},
        {"XTRESTORE of 2026 announces a change", "\x1b[?2026s\x1b[?2026h\x1b[?2026r\x1b[?2026r",
         "render_hold true | render_hold false"},
        {"several modes in one DECSET, each answered", "\x1b[?2033;2048h",
         "write_pty \x1b[?999;1n | size | write_pty \x1b[48;24;80;480;800t",
         [size](VtTerminal &vt) { vt.answers.size = size; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VtTerminal vt(80, 24);
        if (c.prepare) c.prepare(vt);
        vt.effects.clear();
        vt.write(c.input);
        EXPECT_EQ(vt.effectLog(), c.effects);
        EXPECT_FALSE(vt.handler().failed);
    }
}

TEST(ModeChanges, NoRepliesWithoutWritePtyButModesStillChange) {
    VtTerminal vt(80, 24);
    vt.answers.size = terminal::size_report::Size{24, 80, 10, 20};
    vt.handler().effects.write_pty = nullptr;
    vt.write("\x1b[?7$p\x1b[?9999$p\x1b[?2033h\x1b[?2048h\x1b[?1000h");
    EXPECT_EQ(vt.effectLog(), "size");
    EXPECT_TRUE(mode(vt, 2033));
    EXPECT_TRUE(mode(vt, 2048));
    EXPECT_EQ(vt.terminal().flags.mouseEvent(), 2);
}

TEST(ModeChanges, MouseSettingsFollowTheLastAction) {
    struct Case {
        const char *input;
        uint8_t event, format;
    };
    const Case cases[] = {
        {"\x1b[?9h", 1, 0},
        {"\x1b[?1000h", 2, 0},
        {"\x1b[?1002h", 3, 0},
        {"\x1b[?1003h", 4, 0},
        {"\x1b[?1000h\x1b[?1003h\x1b[?1000l", 0, 0},
        {"\x1b[?1003h\x1b[?9h", 1, 0},
        {"\x1b[?1005h", 0, 1},
        {"\x1b[?1006h", 0, 2},
        {"\x1b[?1015h", 0, 3},
        {"\x1b[?1016h", 0, 4},
        {"\x1b[?1006;1015h\x1b[?1005l", 0, 0},
        {"\x1b[?1002;1006h", 3, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        VtTerminal vt(20, 5);
        vt.write(c.input);
        EXPECT_EQ(vt.terminal().flags.mouseEvent(), c.event);
        EXPECT_EQ(vt.terminal().flags.mouseFormat(), c.format);
    }
    // The mode bits stay independent of the setting.
    VtTerminal vt(20, 5);
    vt.write("\x1b[?1000h\x1b[?1003h\x1b[?1000l");
    EXPECT_FALSE(mode(vt, 1000));
    EXPECT_TRUE(mode(vt, 1003));
}

TEST(ModeChanges, CursorAndMarginSideEffects) {
    VtTerminal vt(20, 10);
    auto &t = vt.terminal();
    // DEC 6 sends the cursor home: the region's corner when set.
    vt.write("\x1b[?69h\x1b[3;8r\x1b[4;15s\x1b[6;6H\x1b[?6h");
    EXPECT_EQ(vt.screen().cursor.x, 3);
    EXPECT_EQ(vt.screen().cursor.y, 2);
    vt.write("\x1b[2;2H\x1b[?6l");
    EXPECT_EQ(vt.screen().cursor.x, 0);
    EXPECT_EQ(vt.screen().cursor.y, 0);
    // DEC 69 set keeps the margins; reset gives the full width back.
    vt.write("\x1b[?69h");
    EXPECT_EQ(t.scrolling_region.left, 3);
    EXPECT_EQ(t.scrolling_region.right, 14);
    vt.write("\x1b[?69l");
    EXPECT_EQ(t.scrolling_region.left, 0);
    EXPECT_EQ(t.scrolling_region.right, 19);
    t.scrolling_region.right = 5; // reset again even when DEC 69 was off
    vt.write("\x1b[?69l");
    EXPECT_EQ(t.scrolling_region.right, 19);
    // Resetting DEC 69 moves no cursor: one waiting at the right margin
    // that is gone, and a saved one, keep their column and their pending
    // wrap, so the next character still starts a new row.
    vt.write("\x1b[?69h\x1b[1;10s\x1b[2;1H0123456789\x1b"
             "7\x1b[3;1H0123456789");
    ASSERT_TRUE(vt.screen().cursor.pending_wrap);
    ASSERT_EQ(vt.screen().cursor.x, 9);
    vt.write("\x1b[?69l");
    EXPECT_TRUE(vt.screen().cursor.pending_wrap);
    EXPECT_EQ(vt.screen().cursor.x, 9);
    EXPECT_TRUE(vt.screen().saved_cursor.pending_wrap);
    EXPECT_EQ(vt.screen().saved_cursor.x, 9);
    vt.write("X\x1b"
             "8Y");
    EXPECT_EQ(row(vt, 1), "0123456789");
    EXPECT_EQ(row(vt, 2), "Y123456789");
    EXPECT_EQ(row(vt, 3), "X");
    // DEC 1048 saves and restores the cursor.
    vt.write("\x1b[4;7H\x1b[?1048h\x1b[9;1H\x1b[?1048l");
    EXPECT_EQ(vt.screen().cursor.x, 6);
    EXPECT_EQ(vt.screen().cursor.y, 3);
    // XTRESTORE before any XTSAVE restores the built-in defaults.
    vt.write("\x1b[?25l\x1b[?25r");
    EXPECT_TRUE(mode(vt, 25));
    vt.write("\x1b[?1h\x1b[?1r");
    EXPECT_FALSE(mode(vt, 1));
    // XTSAVE copies the current bit; XTRESTORE puts it back.
    vt.write("\x1b[?1h\x1b[?1s\x1b[?1l\x1b[?1r");
    EXPECT_TRUE(mode(vt, 1));
    checkWhole(vt);
}

TEST(ModeChanges, ColumnSwitch) {
    VtTerminal vt(80, 5);
    vt.write("hello\x1b[?3h");
    EXPECT_EQ(vt.terminal().cols, 80);
    EXPECT_FALSE(mode(vt, 3));
    EXPECT_EQ(row(vt, 0), "hello");

    vt.write("\x1b[?40h\x1b[3;4H\x1b[?3h");
    EXPECT_EQ(vt.terminal().cols, 132);
    EXPECT_EQ(vt.terminal().rows, 5);
    EXPECT_TRUE(mode(vt, 3));
    EXPECT_EQ(row(vt, 0), "");
    EXPECT_EQ(vt.screen().cursor.x, 0);
    EXPECT_EQ(vt.screen().cursor.y, 0);

    vt.write("again\x1b[2;2H\x1b[?3l");
    EXPECT_EQ(vt.terminal().cols, 80);
    EXPECT_FALSE(mode(vt, 3));
    EXPECT_EQ(row(vt, 0), "");
    EXPECT_EQ(vt.screen().cursor.y, 0);
    checkWhole(vt);

    // On the alternate screen, which the resize replaces.
    vt.write("\x1b[?1049hx\x1b[?3h");
    EXPECT_EQ(vt.terminal().cols, 132);
    EXPECT_EQ(vt.terminal().screens.active_key, ScreenKey::alternate);
    vt.write("y\x1b[?3l\x1b[?1049l");
    EXPECT_EQ(vt.terminal().cols, 80);
    EXPECT_FALSE(vt.handler().failed);
    checkWhole(vt);
}

TEST(ModeChanges, AlternateScreen) {
    VtTerminal vt(20, 5);
    auto &t = vt.terminal();
    vt.write("P\x1b[3;2H\x1b[?1049h");
    EXPECT_EQ(t.screens.active_key, ScreenKey::alternate);
    vt.write("A1\x1b[5;5H\x1b[?1049h");
    // Again: the cursor is saved again and the alternate screen erased.
    EXPECT_EQ(t.screens.active_key, ScreenKey::alternate);
    EXPECT_EQ(row(vt, 0), "");
    EXPECT_EQ(vt.screen().saved_cursor.x, 4);
    EXPECT_EQ(vt.screen().saved_cursor.y, 4);
    vt.write("\x1b[?1049l");
    EXPECT_EQ(t.screens.active_key, ScreenKey::primary);
    EXPECT_EQ(row(vt, 0), "P");
    EXPECT_EQ(vt.screen().cursor.x, 1);
    EXPECT_EQ(vt.screen().cursor.y, 2);
    // 1049 reset on the primary screen restores the saved cursor.
    vt.write("\x1b[2;3H\x1b"
             "7\x1b[5;5H\x1b[?1049l");
    EXPECT_EQ(vt.screen().cursor.x, 2);
    EXPECT_EQ(vt.screen().cursor.y, 1);
    // XTSAVE of 1049, set, XTRESTORE: back on the primary screen with the
    // cursor restored.
    vt.write("\x1b[?1049s\x1b[4;4H\x1b[?1049h\x1b[1;1Halt\x1b[?1049r");
    EXPECT_EQ(t.screens.active_key, ScreenKey::primary);
    EXPECT_FALSE(mode(vt, 1049));
    EXPECT_EQ(vt.screen().cursor.x, 3);
    EXPECT_EQ(vt.screen().cursor.y, 3);
    // 47 and 1047 switch without touching the saved cursor; 1047 erases the
    // alternate screen as it leaves.
    vt.write("\x1b[?47hX\x1b[?47l\x1b[?47h");
    EXPECT_EQ(row(vt, 3), "   X");
    vt.write("\x1b[?47l\x1b[?1047h\x1b[?1047l\x1b[?47h");
    EXPECT_EQ(row(vt, 3), "");
    EXPECT_FALSE(vt.handler().failed);
    checkWhole(vt);
}

// A side effect that fails puts the mode's bit back, is reported, and the
// rest of the DECSET still applies.
TEST(ModeChanges, FailedSideEffectLeavesTheModeAsItWas) {
    struct Case {
        const char *name;
        uint16_t mode;
        std::string input;
        const char *message;
    };
    const Case cases[] = {
        {"1049", 1049, "\x1b[?1049;1000h",
         "error handling VT action action=.set_mode err=error.OutOfMemory"},
        {"1047", 1047, "\x1b[?1047;1000h",
         "error handling VT action action=.set_mode err=error.OutOfMemory"},
        {"47", 47, "\x1b[?47;1000h",
         "error handling VT action action=.set_mode err=error.OutOfMemory"},
        {"restore of 1049", 1049, "\x1b[?1049;1000r",
         "error handling VT action action=.restore_mode err=error.OutOfMemory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture log;
        VtTerminal vt(20, 5);
        vt.write("P");
        // The alternate screen is made on first use; nothing may be had.
        vt.term.alloc.failFrom(1);
        vt.term.pages.failFrom(1);
        if (c.input.back() == 'r') {
            // The saved set holds 1049 and 1000 on.
            auto &m = vt.terminal().modes;
            terminal::modes::setPacked(m.saved, 1049, true);
            terminal::modes::setPacked(m.saved, 1000, true);
        }
        vt.write(c.input);
        EXPECT_TRUE(vt.handler().failed);
        EXPECT_EQ(log.count("stream_terminal", c.message), 1u);
        EXPECT_FALSE(mode(vt, c.mode));
        EXPECT_EQ(vt.terminal().screens.active_key, ScreenKey::primary);
        EXPECT_EQ(row(vt, 0), "P");
        // The next parameter was applied.
        EXPECT_TRUE(mode(vt, 1000));
        EXPECT_EQ(vt.terminal().flags.mouseEvent(), 2);
        // DECRQM tells the truth.
        vt.term.alloc.never();
        vt.term.pages.never();
        vt.effects.clear();
        vt.write("\x1b[?" + std::to_string(c.mode) + "$p");
        EXPECT_EQ(vt.effectLog(), "write_pty \x1b[?" + std::to_string(c.mode) + ";2$y");
        // Once memory is there again the switch works.
        vt.write("\x1b[?" + std::to_string(c.mode) + "h");
        EXPECT_EQ(vt.terminal().screens.active_key, ScreenKey::alternate);
        EXPECT_TRUE(mode(vt, c.mode));
        checkWhole(vt);
    }
}

TEST(ModeChanges, FailedColumnSwitchLeavesDec3AsItWas) {
    test_support::LogCapture log;
    VtTerminal vt(80, 5);
    vt.write("keep\x1b[?40h");
    vt.term.alloc.failFrom(1);
    vt.term.pages.failFrom(1);
    vt.write("\x1b[?3;1000h");
    vt.term.alloc.never();
    vt.term.pages.never();
    ASSERT_TRUE(vt.handler().failed);
    EXPECT_FALSE(mode(vt, 3));
    EXPECT_TRUE(mode(vt, 1000));
    // Not erased.
    EXPECT_EQ(row(vt, 0), "keep");
    EXPECT_EQ(log.count("stream_terminal",
                        "error handling VT action action=.set_mode err=error.OutOfMemory"),
              1u);
    checkWhole(vt);
}

} // namespace

} // namespace mode_changes_test
