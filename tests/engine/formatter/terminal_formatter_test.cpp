// Whole-terminal renderings: the repaint a reattaching client gets, each
// terminal extra and screen extra byte for byte and in their order, the
// cursor's pending wrap, selections, the pin map of extras, writers and pin
// maps that fail at every step, and random terminals checked for the
// invariants every rendering keeps.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "formatter/terminal_formatter.h"
#include "support/budget_alloc.h"
#include "support/limited_writer.h"
#include "support/terminal_fixture.h"
#include "support/terminal_ops.h"
#include "typist.h"

namespace terminal_formatter_test {

using namespace formatter_test;
using terminal::PageList;
using terminal::Screen;
using terminal::Selection;
using terminal::Terminal;
using terminal::formatter::Content;
using terminal::formatter::Extras;
using terminal::formatter::Options;
using terminal::formatter::OutputFormat;
using terminal::formatter::PinMap;
using terminal::formatter::TerminalFormatter;
using terminal::point::Coordinate;
using terminal::point::Tag;
using terminal::style::Style;
using test_support::BudgetAlloc;
using test_support::LimitedWriter;
using test_support::SeededChooser;
using test_support::TestTerminal;

namespace {

// Short names, so that the expected-value tables below stay readable.
constexpr auto kPlain = OutputFormat::plain;
constexpr auto kVt = OutputFormat::vt;
constexpr auto kHtml = OutputFormat::html;
constexpr OutputFormat kFormats[] = {kPlain, kVt, kHtml};

// The repaint a reattaching client gets.
constexpr uint16_t kRepaintExtras = 3054;

// The constructor is not explicit, so a test can pass a braced list such as {kVt, 0, false, true}
// straight to render. Left-out arguments mean VT, no extras, soft wraps kept as breaks, trailing
// blanks trimmed and content written.
struct Fmt {
    Fmt(OutputFormat format = kVt, uint16_t extras = 0, bool join = false, bool trim = true,
        bool content = true)
        : format(format), extras(extras), join(join), trim(trim), content(content) {}
    OutputFormat format;
    uint16_t extras;
    bool join;
    bool trim;
    // False: the extras only.
    bool content;
    // Not a constructor argument, so it is assigned afterwards. Empty means the whole screen,
    // history included. It has no effect when content is false, because formatterFor then drops
    // the content altogether.
    std::optional<Selection> selection;
};

// The result points into the terminal and copies none of it, so t has to outlive the formatter and
// stay unchanged while it is in use.
TerminalFormatter formatterFor(TestTerminal &t, const Fmt &f) {
    TerminalFormatter tf;
    tf.terminal = &*t;
    tf.options.output_format = f.format;
    tf.options.join_soft_wraps = f.join;
    tf.options.trim_trailing_spaces = f.trim;
    tf.extras = f.extras;
    // An engaged Content with an empty selection and no Content at all are different requests: the
    // first writes the whole screen, the second only the extras.
    if (f.content)
        tf.content = Content{f.selection};
    else
        tf.content.reset();
    return tf;
}

// Renders with a fresh formatter and returns the bytes. The runs flag picks the cell-run path or
// the per-cell path, which have to agree. A map passed in is filled using the default allocator,
// and the caller must deinit it with that same allocator. The checks are EXPECT because a fatal
// gtest assertion cannot be used in a function that returns a value.
std::string render(TestTerminal &t, const Fmt &f, PinMap::Map *map = nullptr, bool runs = true) {
    TerminalFormatter tf = formatterFor(t, f);
    tf.cell_runs = runs;
    if (map) tf.pin_map = PinMap::Ref{lib::allocator::Allocator(), map};
    lib::StringWriter w;
    auto st = tf.format(w);
    EXPECT_TRUE(st.ok());
    // The flush has to come before w.out is read, since bytes may still sit in the writer's
    // buffer.
    EXPECT_TRUE(w.flush().ok());
    return w.out;
}

// The coordinates are zero-based and count from the top of the active area, not from the start of
// the history. The result of pin is dereferenced unchecked, so the point must lie inside the
// active area.
PageList::Pin activePin(TestTerminal &t, uint16_t x, uint16_t y) {
    return *t.screen().pages.pin({Tag::active, {x, y}});
}

// Bounds are zero-based and inclusive: rows 2 to 10 are rendered as 3;11. The field is written
// directly, so the cursor stays where it is and nothing checks that the bounds fit the screen.
void setRegion(TestTerminal &t, uint16_t top, uint16_t bottom, uint16_t left, uint16_t right) {
    t->scrolling_region = {top, bottom, left, right};
}

// Flips only the stored bit, with none of the side effects the escape sequence would have: setting
// 1049 here does not switch screens. The ansi flag is part of the mode's identity, as mode 4 is
// written \x1b[4h when ANSI, while private modes carry a question mark. The number must be a known
// mode, because the lookup is dereferenced unchecked.
void setMode(TestTerminal &t, uint16_t number, bool ansi, bool on) {
    terminal::modes::setPacked(t->modes.current, *terminal::modes::modeFromInt(number, ansi), on);
}

// ---------------------------------------------------------------------------

TEST(TerminalFormatter, RepaintOfASmallScreen) {
    // Ten columns leave one default tab stop, at zero-based column 8, which is written as column
    // 9.
    TestTerminal t(10, 3);
    Typist(t).type("hi");
    // Setting tab stops moves the reader's cursor, so that part ends with a home and the content
    // starts at the top left. With trimming off, the two blank rows remain as line breaks. The
    // cursor after "hi" is at column 2, row 0, hence 1;3.
    EXPECT_EQ(render(t, {kVt, kRepaintExtras, true, false}), "\x1b[3g\x1b[9G\x1bH\x1b[H"
                                                             "hi\r\n\r\n"
                                                             "\x1b[1;3H\x1b[0m");
    // The text capture of the same screen.
    EXPECT_EQ(render(t, {kPlain, 0, true, true}), "hi");
}

// Pins the order as well as the bytes. The region has to precede the cursor position because
// setting it homes the reader's cursor. The character sets come last: special graphics designated
// into G0 before the content would turn its letters into line drawing.
TEST(TerminalFormatter, ExtrasInTheirOrder) {
    TestTerminal t(10, 4);
    Typist(t).type("ab").at(3, 1);
    setMode(t, 4, true, true);
    t->tabstops.clearAll();
    // Zero-based column 4, so the expected sequence moves to column 5.
    t->tabstops.set(4);
    // The columns span the full width, so only the row half of the region is written.
    setRegion(t, 1, 2, 0, 9);
    t->flags.setModifyOtherKeys2(true);
    ASSERT_TRUE(t->setPwd("/w").ok());
    t.screen().cursor.protected_ = true;
    t.screen().kitty_keyboard.flags[0] = 1;
    t.screen().charset.charsets[0] = terminal::charsets::Charset::dec_special;
    const std::string want = "\x1b[4h"                   // modes
                             "\x1b[3g\x1b[5G\x1bH\x1b[H" // tab stops
                             "ab\r\n\r\n\r\n"            // content
                             "\x1b[2;3r"                 // region
                             "\x1b[>4;2m"                // keyboard
                             "\x1b]7;/w\x1b\\"           // pwd
                             "\x1b[2;4H"                 // cursor
                             "\x1b[0m"                   // style
                             "\x1b[1\"q"                 // protection
                             "\x1b[=1;1u"                // kitty keyboard
                             "\x1b(0";                   // charsets
    // 0xFFE sets every extra of the twelve but bit 0, the palette, which would otherwise put 256
    // colour entries into the expected string.
    EXPECT_EQ(render(t, {kVt, 0xFFE, false, false}), want);
    // Plain honours no extras; HTML only the palette.
    EXPECT_EQ(render(t, {kPlain, 0xFFF}), "ab");
    const std::string html = render(t, {kHtml, 0xFFE});
    EXPECT_EQ(html.find("<style>"), std::string::npos);
    EXPECT_EQ(html.find("\x1b"), std::string::npos);
}

TEST(TerminalFormatter, Palette) {
    TestTerminal t(10, 2);
    // The two low components check zero padding: 1 and 2 must come out as 01 and 02, both in the
    // rgb: form and in the HTML hex form.
    t->palette.current[1] = {1, 2, 0xab};
    t->palette.mask.set(1);
    Typist(t).type("x");

    const std::string vt = render(t, {kVt, Extras::palette, false, true, false});
    EXPECT_TRUE(vt.starts_with("\x1b]4;0;rgb:1d/1f/21\x1b\\\x1b]4;1;rgb:01/02/ab\x1b\\"));
    EXPECT_TRUE(vt.ends_with("\x1b]4;255;rgb:ee/ee/ee\x1b\\"));
    // Counting the sequences shows that all 256 entries are written, not just the one changed
    // above.
    size_t entries = 0;
    for (size_t at = vt.find("\x1b]4;"); at != std::string::npos; at = vt.find("\x1b]4;", at + 1))
        ++entries;
    EXPECT_EQ(entries, 256u);

    // HTML with the default extras: the variables the content's palette
    // colours refer to, then the content.
    const std::string html = render(t, {kHtml, Extras::kDefault});
    EXPECT_TRUE(html.starts_with("<style>:root{--vt-palette-0: #1d1f21;--vt-palette-1: #0102ab;"));
    const size_t end = html.find("--vt-palette-255: #eeeeee;}</style>");
    ASSERT_NE(end, std::string::npos);
    // 35 is the length of the closing text searched for above, so the remainder is exactly what
    // follows the style element.
    EXPECT_EQ(html.substr(end + 35),
              "<div style=\"font-family: monospace; white-space: pre;\">x</div>");
    EXPECT_EQ(render(t, {kPlain, Extras::palette}), "x");
}

TEST(TerminalFormatter, TerminalExtras) {
    // One row of the table: a terminal size, the extras to render, a setup step and the exact
    // bytes expected.
    struct Case {
        const char *name;
        uint16_t cols = 80, rows = 24;
        uint16_t extras;
        std::function<void(TestTerminal &)> setup;
        std::string want;
        // Changes the options the terminal is created with. One case uses it to make mode 1000 on
        // by default, so that turning it off becomes a difference and is written, where with the
        // usual defaults nothing would be.
        TestTerminal::Adjust adjust = {};
    };
    // Modes and region are written only where they differ from their defaults, and rows and
    // columns are judged separately. Tab stops are written even when there are none, since the
    // reader has its own to clear. A working directory holding a control character is left out
    // whole, not escaped, because the control could end the sequence early. The accented letters
    // pass: their second byte, 0xa9, lies outside the C1 range of 0x80 to 0x9f.
    const std::vector<Case> cases = {
        {"modes at their defaults", 80, 24, Extras::modes, [](TestTerminal &) {}, ""},
        {"alternate screen", 80, 24, Extras::modes,
         [](TestTerminal &t) { setMode(t, 1049, false, true); }, "\x1b[?1049h"},
        {"an ANSI mode has no question mark", 80, 24, Extras::modes,
         [](TestTerminal &t) { setMode(t, 4, true, true); }, "\x1b[4h"},
        {"a default mode turned off", 80, 24, Extras::modes,
         [](TestTerminal &t) { setMode(t, 7, false, false); }, "\x1b[?7l"},
        {"modes in bit order, ANSI first", 80, 24, Extras::modes,
         [](TestTerminal &t) {
             // Set in scrambled order on purpose, so that the sorted output cannot come from the
             // order of the calls. Mode 25 is on by default, so it shows up as a reset.
             setMode(t, 5522, false, true);
             setMode(t, 1, false, true);
             setMode(t, 20, true, true);
             setMode(t, 25, false, false);
             setMode(t, 2, true, true);
         },
         "\x1b[2h\x1b[20h\x1b[?1h\x1b[?25l\x1b[?5522h"},
        {"measured against the terminal's own defaults", 80, 24, Extras::modes,
         [](TestTerminal &t) { setMode(t, 1000, false, false); }, "\x1b[?1000l",
         [](Terminal::Options &o) { o.default_modes |= uint64_t{1} << 20; }},
        {"default tab stops", 80, 24, Extras::tabstops, [](TestTerminal &) {},
         "\x1b[3g\x1b[9G\x1bH\x1b[17G\x1bH\x1b[25G\x1bH\x1b[33G\x1bH\x1b[41G\x1bH\x1b[49G\x1bH"
         "\x1b[57G\x1bH\x1b[65G\x1bH\x1b[73G\x1bH\x1b[H"},
        {"tab stops in the first and last columns", 80, 24, Extras::tabstops,
         [](TestTerminal &t) {
             // Column 0 is easily lost in a loop that starts at the first default stop, and column
             // 79 in one that ends too soon.
             t->tabstops.clearAll();
             t->tabstops.set(0);
             t->tabstops.set(79);
         },
         "\x1b[3g\x1b[1G\x1bH\x1b[80G\x1bH\x1b[H"},
        {"no tab stops", 80, 24, Extras::tabstops, [](TestTerminal &t) { t->tabstops.clearAll(); },
         "\x1b[3g\x1b[H"},
        {"tab stops past column 512", 600, 4, Extras::tabstops,
         [](TestTerminal &t) {
             t->tabstops.clearAll();
             t->tabstops.set(520);
         },
         "\x1b[3g\x1b[521G\x1bH\x1b[H"},
        {"full region and margins", 80, 24, Extras::scrolling_region, [](TestTerminal &) {}, ""},
        {"region of rows 2 to 10", 80, 24, Extras::scrolling_region,
         [](TestTerminal &t) { setRegion(t, 2, 10, 0, 79); }, "\x1b[3;11r"},
        {"left and right margins", 80, 24, Extras::scrolling_region,
         [](TestTerminal &t) { setRegion(t, 0, 23, 4, 40); }, "\x1b[5;41s"},
        {"region and margins", 80, 24, Extras::scrolling_region,
         [](TestTerminal &t) { setRegion(t, 0, 22, 0, 78); }, "\x1b[1;23r\x1b[1;79s"},
        {"modify other keys off", 80, 24, Extras::keyboard, [](TestTerminal &) {}, ""},
        {"modify other keys", 80, 24, Extras::keyboard,
         [](TestTerminal &t) { t->flags.setModifyOtherKeys2(true); }, "\x1b[>4;2m"},
        {"no working directory", 80, 24, Extras::pwd, [](TestTerminal &) {}, ""},
        {"working directory", 80, 24, Extras::pwd,
         [](TestTerminal &t) { ASSERT_TRUE(t->setPwd("file://h/tmp/\xc3\xa9t\xc3\xa9").ok()); },
         "\x1b]7;file://h/tmp/\xc3\xa9t\xc3\xa9\x1b\\"},
        {"working directory holding ESC", 80, 24, Extras::pwd,
         [](TestTerminal &t) { ASSERT_TRUE(t->setPwd("/a\x1b]0;x\x07").ok()); }, ""},
        {"working directory holding BEL", 80, 24, Extras::pwd,
         [](TestTerminal &t) { ASSERT_TRUE(t->setPwd("/a\x07").ok()); }, ""},
        {"working directory holding a C1 control", 80, 24, Extras::pwd,
         [](TestTerminal &t) { ASSERT_TRUE(t->setPwd("/a\xc2\x9c").ok()); }, ""},
        {"working directory holding a raw C1 byte", 80, 24, Extras::pwd,
         [](TestTerminal &t) { ASSERT_TRUE(t->setPwd("/a\x9c").ok()); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(c.cols, c.rows, c.adjust);
        c.setup(t);
        // Content is switched off, so the expected strings hold the extras alone.
        EXPECT_EQ(render(t, {kVt, c.extras, false, true, false}), c.want);
    }
}

// ---------------------------------------------------------------------------

TEST(TerminalFormatter, CursorPosition) {
    // x and y are zero-based screen coordinates, whatever the origin mode. With origin mode on,
    // the reader counts from the region's corner, so column 5, row 3 becomes 5-4+1 and 3-2+1,
    // which is 2;2. That holds only if the reader was also told about the mode; without the modes
    // extra the absolute 4;6 is written. A cursor above and left of the region has no relative
    // address and is clamped to 1;1.
    struct Case {
        const char *name;
        uint16_t x, y;
        bool origin;
        uint16_t extras;
        std::string want;
    };
    // 20x10, region rows 2-9 and columns 4-19.
    const std::vector<Case> cases = {
        {"plain position", 5, 3, false, Extras::cursor, "\x1b[4;6H"},
        {"origin mode, restored with modes and region", 5, 3, true,
         Extras::cursor | Extras::modes | Extras::scrolling_region,
         "\x1b[?6h\x1b[3;10r\x1b[5;20s\x1b[2;2H"},
        {"origin mode without the modes extra", 5, 3, true,
         Extras::cursor | Extras::scrolling_region, "\x1b[3;10r\x1b[5;20s\x1b[4;6H"},
        {"cursor above and left of the region", 1, 0, true,
         Extras::cursor | Extras::modes | Extras::scrolling_region,
         "\x1b[?6h\x1b[3;10r\x1b[5;20s\x1b[1;1H"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(20, 10);
        // All cases share this region, but it reaches the output only where the scrolling_region
        // extra is asked for.
        setRegion(t, 2, 9, 4, 19);
        setMode(t, 6, false, c.origin);
        Typist(t).at(c.x, c.y);
        EXPECT_EQ(render(t, {kVt, c.extras, false, true, false}), c.want);
    }
}

// Row 0 holds `text`, then an empty cell of style `st` in the last column,
// where the cursor waits to wrap.
void styledEmptyAtWrap(TestTerminal &t, const Style &st, std::string_view text) {
    // The move prints nothing, so the last cell stays empty and has to be given the style by hand
    // below. Column 9 is fixed, so the terminal must be ten columns wide and the text at most nine
    // characters.
    Typist(t).type(text).style(st).at(9, 0);
    auto &s = t.screen();
    terminal::page::Page &p = s.cursor.page_pin->node->restore();
    // The cell's own use of the style is registered while the cursor still holds it, before the
    // cursor goes back to the default style.
    p.useStyle(s.cursor.style_id);
    s.cursor.page_cell->setStyleId(s.cursor.style_id);
    // The row flag goes together with the cell's style id: a row that holds a styled cell has to
    // be marked as styled.
    s.cursor.page_row->setStyled(true);
    Typist(t).style({});
    // Set by hand, as no character was printed into the last column to cause it.
    s.cursor.pending_wrap = true;
}

// No sequence sets a pending wrap directly; only printing into the last column does. So the
// formatter moves to the cell and prints its content again. For an empty cell it prints a space,
// saves the cursor, erases the space and restores the cursor, which brings the wrap back. For a
// wide character it starts one column earlier, at 9 and not 10, because the cursor waits on the
// second half.
TEST(TerminalFormatter, PendingWrapIsReproduced) {
    // Reprinting a styled cell sets the style first and resets it after. With the style extra as
    // well, a second reset follows, which is the cursor's own default style.
    Style bold;
    bold.flags = Style::Flags::bold;
    // The expected strings split "\x1b" from a following 7 or 8 because a hex escape takes every
    // hex digit after it: written as one literal, \x1b7 would be read as a single oversized
    // character.
    struct Case {
        const char *name;
        std::function<void(TestTerminal &)> fill;
        uint16_t extras;
        std::string want;
    };
    // 10x3; every case ends with the cursor's pending wrap set.
    const std::vector<Case> cases = {
        {"over an empty cell",
         [](TestTerminal &t) {
             // A plain move leaves the cell empty and no wrap pending, so the flag is set after
             // it.
             Typist(t).at(9, 1);
             t.screen().cursor.pending_wrap = true;
         },
         Extras::cursor,
         "\x1b[2;10H \x1b"
         "7\x1b[X\x1b"
         "8"},
        // The erase takes the background it restores.
        {"over a background cell",
         [](TestTerminal &t) {
             Typist(t).at(9, 1);
             // A cell holding only a background colour has no character to reprint. Erasing fills
             // with the current background, so colour 4 is selected between the save and the
             // restore, and the restore puts the previous style back.
             t.screen().cursor.page_cell->setColorPalette(4);
             t.screen().cursor.pending_wrap = true;
         },
         Extras::cursor,
         "\x1b[2;10H \x1b"
         "7\x1b[0m\x1b[48;5;4m\x1b[X\x1b"
         "8"},
        // Written as a space in its style by the content, so printed again
        // as one; in a blank row the content leaves it out, and so does this.
        {"over an empty cell of its own style",
         [&](TestTerminal &t) { styledEmptyAtWrap(t, bold, "abcdefghi"); }, Extras::cursor,
         "\x1b[1;10H\x1b[0m\x1b[1m \x1b[0m"},
        {"over an empty cell of its own style in a blank row",
         [&](TestTerminal &t) { styledEmptyAtWrap(t, bold, ""); }, Extras::cursor,
         "\x1b[1;10H \x1b"
         "7\x1b[X\x1b"
         "8"},
        {"over a character", [](TestTerminal &t) { Typist(t).type("abcdefghij"); }, Extras::cursor,
         "\x1b[1;10Hj"},
        {"over a styled character",
         [&](TestTerminal &t) { Typist(t).type("abcdefghi").style(bold).type("j").style({}); },
         Extras::cursor | Extras::style, "\x1b[1;10H\x1b[0m\x1b[1mj\x1b[0m\x1b[0m"},
        {"over the second half of a wide character",
         [](TestTerminal &t) { Typist(t).type("abcdefgh").wide(0x4E2D); }, Extras::cursor,
         "\x1b[1;9H\xe4\xb8\xad"},
        {"over a grapheme cluster",
         [](TestTerminal &t) { Typist(t).type("abcdefghi").type("e").join({0x301}); },
         Extras::cursor, "\x1b[1;10He\xcc\x81"},
        {"at the right margin",
         [](TestTerminal &t) {
             // With mode 69 on and sent to the reader, printing in column 6, the right margin,
             // leaves the wrap pending there, so the f is printed again.
             setMode(t, 69, false, true);
             setRegion(t, 0, 2, 0, 5);
             Typist(t).type("abcdef").at(5, 0);
             t.screen().cursor.pending_wrap = true;
         },
         Extras::cursor | Extras::modes | Extras::scrolling_region, "\x1b[?69h\x1b[1;6s\x1b[1;6Hf"},
        {"right margin unknown to the reader",
         [](TestTerminal &t) {
             // Nothing tells the reader that the margins are in force. Printing the f could simply
             // move its cursor on to column 7, so only the position is written.
             setRegion(t, 0, 2, 0, 5);
             Typist(t).type("abcdef").at(5, 0);
             t.screen().cursor.pending_wrap = true;
         },
         Extras::cursor | Extras::scrolling_region, "\x1b[1;6s\x1b[1;6H"},
        {"beyond the right margin: the last column counts",
         [](TestTerminal &t) {
             // The cursor ends in column 9, past the margin at column 5. There the edge of the
             // screen decides the wrap, so the j can be printed again without mode 69.
             setRegion(t, 0, 2, 0, 5);
             Typist(t).type("abcdefghij");
         },
         Extras::cursor | Extras::modes | Extras::scrolling_region, "\x1b[1;6s\x1b[1;10Hj"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(10, 3);
        c.fill(t);
        // Checks the case's own setup, since a fill step that left no wrap pending would be
        // testing plain cursor positioning.
        ASSERT_TRUE(t.screen().cursor.pending_wrap);
        // Both content paths must lead to the same reprint.
        for (bool runs : {true, false})
            EXPECT_EQ(render(t, {kVt, c.extras, false, true, false}, nullptr, runs), c.want);
    }
}

TEST(TerminalFormatter, ScreenExtras) {
    Style styled;
    styled.flags = Style::Flags::bold;
    styled.fg_color = Style::Color::palette(1);
    struct Case {
        const char *name;
        uint16_t extras;
        std::function<void(TestTerminal &)> setup;
        std::string want;
    };
    using Charset = terminal::charsets::Charset;
    using Slot = terminal::charsets::Slot;
    // Of the extras in this table, the style alone is written in its default state: the reset has
    // to clear whatever style the reader is left with. A link with a control character in its URI
    // or id is dropped whole.
    const std::vector<Case> cases = {
        {"default style", Extras::style, [](TestTerminal &) {}, "\x1b[0m"},
        {"cursor style", Extras::style, [&](TestTerminal &t) { Typist(t).style(styled); },
         "\x1b[0m\x1b[1m\x1b[38;5;1m"},
        {"no hyperlink", Extras::hyperlink, [](TestTerminal &) {}, ""},
        {"implicit hyperlink", Extras::hyperlink,
         [](TestTerminal &t) {
             // Without an explicit id the parameter field stays empty, giving two semicolons in a
             // row.
             ASSERT_TRUE(t.screen().startHyperlink("http://a/b", std::nullopt).ok());
         },
         "\x1b]8;;http://a/b\x1b\\"},
        {"explicit hyperlink", Extras::hyperlink,
         [](TestTerminal &t) { ASSERT_TRUE(t.screen().startHyperlink("http://a", "k1").ok()); },
         "\x1b]8;id=k1;http://a\x1b\\"},
        {"hyperlink whose URI holds ESC", Extras::hyperlink,
         [](TestTerminal &t) {
             // Written as it stands, this URI would end the link sequence at its ESC and leave
             // \x1b[2J to erase the reader's screen.
             ASSERT_TRUE(t.screen().startHyperlink("http://a\x1b\\\x1b[2J", std::nullopt).ok());
         },
         ""},
        {"hyperlink whose id holds a C1 control", Extras::hyperlink,
         [](TestTerminal &t) {
             // The bytes c2 9b encode U+009B, a one-character form of ESC [, so the id is checked
             // as well as the URI.
             ASSERT_TRUE(t.screen().startHyperlink("http://a", "k\xc2\x9b").ok());
         },
         ""},
        {"protection off", Extras::protection, [](TestTerminal &) {}, ""},
        {"protection", Extras::protection,
         [](TestTerminal &t) { t.screen().cursor.protected_ = true; }, "\x1b[1\"q"},
        {"kitty flags 0", Extras::kitty_keyboard, [](TestTerminal &) {}, ""},
        {"kitty flags 31", Extras::kitty_keyboard,
         [](TestTerminal &t) { t.screen().kitty_keyboard.flags[0] = 31; }, "\x1b[=31;1u"},
        {"kitty flags of the current stack entry", Extras::kitty_keyboard,
         [](TestTerminal &t) {
             // Entry 0 holds different flags to show that the current entry is read, not the
             // bottom of the stack. 0x25 is binary 100101; keeping the low five bits gives 00101,
             // which is 5.
             auto &k = t.screen().kitty_keyboard;
             k.flags[0] = 3;
             k.flags[2] = 0x25; // only five bits are flags
             k.idx = 2;
         },
         "\x1b[=5;1u"},
        {"default character sets", Extras::charsets, [](TestTerminal &) {}, ""},
        {"G1 special graphics in GL", Extras::charsets,
         [](TestTerminal &t) {
             // Only G1 differs from the default, so one designation is written, then the shift-out
             // byte 0x0e that selects G1 into GL.
             t.screen().charset.charsets[1] = Charset::dec_special;
             t.screen().charset.gl = Slot::g1;
         },
         "\x1b)0\x0e"},
        {"every designation, G3 in GL and GR", Extras::charsets,
         [](TestTerminal &t) {
             // ASCII is not the default set, so slots holding it are designated too. The four
             // designations come in slot order, then the shift for GL, then the one for GR.
             auto &cs = t.screen().charset;
             cs.charsets = {Charset::ascii, Charset::british, Charset::dec_special, Charset::ascii};
             cs.gl = Slot::g3;
             cs.gr = Slot::g3;
         },
         "\x1b(B\x1b)A\x1b*0\x1b+B\x1bo\x1b|"},
        {"G2 in GL, G1 in GR", Extras::charsets,
         [](TestTerminal &t) {
             t.screen().charset.gl = Slot::g2;
             t.screen().charset.gr = Slot::g1;
         },
         "\x1bn\x1b~"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(10, 3);
        c.setup(t);
        EXPECT_EQ(render(t, {kVt, c.extras, false, true, false}), c.want);
        // Nothing of them in plain or HTML.
        EXPECT_EQ(render(t, {kPlain, c.extras, false, true, false}), "");
        EXPECT_EQ(render(t, {kHtml, c.extras, false, true, false}), "");
    }
}

// ---------------------------------------------------------------------------

TEST(TerminalFormatter, TrailingBlankRowsOfARepaint) {
    // Three characters on a five-row screen: the four breaks carry the reader's cursor down to the
    // last row. The trim option covers blank rows as well as trailing spaces, so with it on only
    // the text is left.
    TestTerminal t(10, 5);
    Typist(t).type("top");
    EXPECT_EQ(render(t, {kVt, 0, false, false}), "top\r\n\r\n\r\n\r\n");
    EXPECT_EQ(render(t, {kVt, 0, false, true}), "top");
}

TEST(TerminalFormatter, Selections) {
    // The rows become: "abcdefghi" and the placeholder; the wide character and z; "klmnop";
    // "qrstuv". The wide character takes columns 0 and 1 of row 1, so z is in column 2. The cursor
    // ends at column 6 of row 3.
    TestTerminal t(10, 4);
    // Row 0 ends on the placeholder of a wide character that wrapped.
    Typist(t)
        .type("abcdefghi")
        .wide(0x4E2D)
        .type("z")
        .newline()
        .type("klmnop")
        .newline()
        .type("qrstuv");
    struct Case {
        const char *name;
        uint16_t sx, sy, ex, ey;
        bool rect, join;
        OutputFormat f;
        std::string want;
    };
    // When soft wraps are joined, a selection ending on the placeholder brings in the wide
    // character it stands for, though its cells are on the next row. Without joining, or in a
    // rectangle, the placeholder adds nothing. Reversed bounds give the same text as the ordered
    // ones.
    const std::vector<Case> cases = {
        {"end on a spacer head, joined", 0, 0, 9, 0, false, true, kPlain, "abcdefghi\xe4\xb8\xad"},
        {"end on a spacer head, not joined", 0, 0, 9, 0, false, false, kPlain, "abcdefghi"},
        {"end on a spacer head in a rectangle", 0, 0, 9, 0, true, true, kPlain, "abcdefghi"},
        {"stream", 2, 1, 1, 3, false, false, kPlain, "z\nklmnop\nqr"},
        {"rectangle", 1, 2, 3, 3, true, false, kPlain, "lmn\nrst"},
        {"reversed bounds", 3, 3, 1, 2, true, false, kPlain, "lmn\nrst"},
        {"VT stream", 7, 0, 1, 1, false, true, kVt, "hi\xe4\xb8\xad"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fmt f{c.f, Extras::cursor, c.join, true};
        // Untracked pins do not follow later changes to the terminal. That is enough here, as
        // rendering is all that happens while they are in use.
        f.selection =
            Selection::untracked(activePin(t, c.sx, c.sy), activePin(t, c.ex, c.ey), c.rect);
        std::string want = c.want;
        // The screen extras follow the selection's content as they follow
        // the whole screen's.
        if (c.f == kVt) want += "\x1b[4;7H";
        EXPECT_EQ(render(t, f), want);
    }
}

TEST(TerminalFormatter, ContentWithHistory) {
    // Clearing the scrollback limit keeps the oldest rows, so that all 2000 can be expected back.
    TestTerminal t(80, 3, [](Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
    Typist ty(t);
    std::string want;
    for (int i = 0; i < 2000; ++i) {
        // The break comes before each row but the first, so the screen does not end on an extra
        // empty row.
        if (i) ty.newline();
        ty.type("row" + std::to_string(i));
        want += (i ? "\n" : "") + ("row" + std::to_string(i));
    }
    ASSERT_GT(t.screen().pages.total_rows, 1000u);
    size_t nodes = 0;
    for (auto *n = t.screen().pages.first; n; n = n->next)
        ++nodes;
    // With one page the test would not show that rendering carries on correctly from page to page.
    ASSERT_GT(nodes, 1u);
    EXPECT_EQ(render(t, {kPlain, Extras::kMask}), want);
}

// ---------------------------------------------------------------------------

TEST(TerminalFormatterPinMap, RepaintOfASmallScreen) {
    TestTerminal t(10, 3);
    Typist(t).type("hi");
    PinMap::Map map;
    const std::string out = render(t, {kVt, kRepaintExtras, true, false}, &map);
    ASSERT_EQ(map.size(), out.size());
    // 13 bytes: 4 to clear the stops, 4 to move to column 9, 2 to set a stop there and 3 to home.
    // No content comes before them, so they take the first cell.
    std::vector<Coordinate> want(13, Coordinate{0, 0}); // tab stops
    want.push_back({0, 0});                             // h
    want.push_back({1, 0});                             // i
    want.insert(want.end(), 2, Coordinate{1, 0});       // first break: where the text ended
    want.insert(want.end(), 2, Coordinate{0, 1});       // second break: the row it stands for
    // Ten bytes, six for the cursor position and four for the style reset. Extras after the
    // content repeat the last coordinate recorded for it.
    want.insert(want.end(), 10, Coordinate{0, 1});      // cursor and style: where content ended
    const auto got = map.coordinates();
    EXPECT_EQ(std::vector<Coordinate>(got.begin(), got.end()), want);
    // A node entry holds from its first_index until the next entry, so output from a single page
    // needs just one, starting at byte 0.
    ASSERT_EQ(map.nodes().size(), 1u);
    EXPECT_EQ(map.nodes()[0].first_index, 0u);
    EXPECT_EQ(map.nodes()[0].node, t.screen().pages.first);
    // The allocator must be the one render put into the map reference.
    map.deinit(lib::allocator::Allocator());
}

TEST(TerminalFormatterPinMap, ExtrasWithoutContent) {
    TestTerminal t(10, 3, [](Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
    Typist ty(t);
    // Types until the history spills into a second page. The limit is cleared above so that the
    // first page is kept.
    while (t.screen().pages.first == t.screen().pages.last)
        ty.type("x").newline();
    ASSERT_TRUE(t->setPwd("/p").ok());
    PinMap::Map map;
    const std::string out =
        render(t, {kVt, Extras::pwd | Extras::cursor, false, true, false}, &map);
    EXPECT_EQ(out, "\x1b]7;/p\x1b\\\x1b[3;1H");
    ASSERT_EQ(map.size(), out.size());
    // Nothing recorded before them: the first cell of the first page.
    for (auto c : map.coordinates())
        EXPECT_EQ(c, (Coordinate{0, 0}));
    ASSERT_EQ(map.nodes().size(), 1u);
    // The cursor is on the last page, so this tells the first page apart from the cursor's page;
    // the check below makes sure that they differ.
    EXPECT_EQ(map.nodes()[0].node, t.screen().pages.first);
    EXPECT_NE(t.screen().pages.first, t.screen().pages.last);
    map.deinit(lib::allocator::Allocator());
}

// ---------------------------------------------------------------------------

// A terminal holding a bit of everything the renderings write.
void fillEverything(TestTerminal &t) {
    // Needs at least 20 columns and 5 rows, because the region set below is fixed. The text holds
    // characters that HTML must escape, a styled run, a wide character, a grapheme cluster, a link
    // and a blank row.
    Style red;
    red.fg_color = Style::Color::palette(1);
    red.bg_color = Style::Color::rgb({9, 8, 7});
    Typist ty(t);
    ty.type("plain <&> text").newline();
    ty.style(red).type("red").style({}).type(" and ").wide(0x4E2D).type("e").join({0x301});
    ASSERT_TRUE(t.screen().startHyperlink("http://x/y", "id").ok());
    ty.type("link");
    t.screen().endHyperlink();
    ty.newline().newline().type("last");
    setMode(t, 1049, false, true);
    setRegion(t, 1, 3, 0, 19);
    ASSERT_TRUE(t->setPwd("/home").ok());
    t.screen().cursor.protected_ = true;
    t.screen().kitty_keyboard.flags[0] = 9;
    t.screen().charset.charsets[1] = terminal::charsets::Charset::dec_special;
    // Left open on purpose: the hyperlink extra writes the link the cursor carries, and the one
    // around "link" has already ended.
    ASSERT_TRUE(t.screen().startHyperlink("http://cursor", std::nullopt).ok());
}

// Tries every byte limit from 0 up to the full length, with and without a pin map. Any shorter
// limit must give WriteFailed and leave a prefix of the full output; the exact length must
// succeed.
TEST(TerminalFormatterFailure, WriterFailingAtEveryByte) {
    TestTerminal t(20, 5);
    fillEverything(t);
    for (OutputFormat f : kFormats) {
        SCOPED_TRACE(static_cast<int>(f));
        const Fmt fmt{f, Extras::kMask, true, false};
        const std::string full = render(t, fmt);
        // Guards against a rendering so short that the loop over the limits would prove little.
        ASSERT_GT(full.size(), 30u);
        for (bool with_map : {false, true}) {
            for (size_t limit = 0; limit <= full.size(); ++limit) {
                LimitedWriter w(limit);
                PinMap::Map map;
                TerminalFormatter tf = formatterFor(t, fmt);
                if (with_map) tf.pin_map = PinMap::Ref{lib::allocator::Allocator(), &map};
                lib::Status st = tf.format(w);
                // A buffering writer may accept everything during format and fail only here. The
                // flush is skipped after an error so that the first failure is the one checked.
                if (st.ok()) st = w.flush();
                if (limit < full.size()) {
                    ASSERT_FALSE(st.ok()) << limit;
                    EXPECT_EQ(st.error(), lib::Error::WriteFailed);
                    // Compares only as much as was taken, since a failing write may stop short of
                    // the limit.
                    ASSERT_EQ(w.taken, full.substr(0, w.taken.size())) << limit;
                } else {
                    ASSERT_TRUE(st.ok());
                    EXPECT_EQ(w.taken, full);
                    if (with_map) {
                        EXPECT_EQ(map.size(), full.size());
                    }
                }
                // Runs after failures too, because a map that was cut short may already hold
                // memory.
                map.deinit(lib::allocator::Allocator());
            }
        }
    }
}

// Raises the allocation budget from 0 until a rendering succeeds, so that each growth step of the
// map gets its turn to fail. The writer itself does not draw on the budget, and a map that cannot
// grow must still be reported as WriteFailed.
TEST(TerminalFormatterFailure, PinMapThatCannotGrowIsAWriteFailure) {
    TestTerminal t(20, 5);
    fillEverything(t);
    for (OutputFormat f : kFormats) {
        SCOPED_TRACE(static_cast<int>(f));
        bool succeeded = false;
        int failures = 0;
        // The cap of 64 stops the loop if no budget ever suffices; the check on succeeded then
        // fails.
        for (int budget = 0; budget < 64 && !succeeded; ++budget) {
            BudgetAlloc ba{budget};
            PinMap::Map map;
            TerminalFormatter tf = formatterFor(t, {f, Extras::kMask, true, false});
            tf.pin_map = PinMap::Ref{ba.handle(), &map};
            lib::StringWriter w;
            const lib::Status st = tf.format(w);
            if (st.ok()) {
                succeeded = true;
                EXPECT_EQ(map.size(), w.out.size());
            } else {
                ++failures;
                EXPECT_EQ(st.error(), lib::Error::WriteFailed);
            }
            // Releases through the same budgeted handle that made the allocations, including after
            // a failed attempt.
            map.deinit(ba.handle());
        }
        EXPECT_TRUE(succeeded);
        // Without a single failure the error path would not have been exercised at all.
        EXPECT_GT(failures, 0);
    }
}

// ---------------------------------------------------------------------------

// Terminal state the screen operations of the random walk do not touch.
void randomTerminalState(TestTerminal &t, SeededChooser &c) {
    auto &s = t.screen();
    // Each draw toggles one mode bit, so drawing the same bit twice puts it back.
    for (int i = 0; i < 4; ++i)
        t->modes.current ^= uint64_t{1} << c.below(terminal::modes::kModeCount);
    const uint16_t top = static_cast<uint16_t>(c.below(t->rows));
    const uint16_t left = static_cast<uint16_t>(c.below(t->cols));
    // The bottom is drawn from top to the last row, so the region is never inverted. With 10 rows
    // and top 7, below(3) adds 0 to 2 and gives 7 to 9. The columns work the same way, and a
    // single row or column is possible.
    setRegion(t, top, static_cast<uint16_t>(top + c.below(t->rows - top)), left,
              static_cast<uint16_t>(left + c.below(t->cols - left)));
    if (c.below(2)) t->tabstops.set(c.below(t->cols));
    t->flags.setModifyOtherKeys2(c.below(2));
    if (c.below(2)) {
        // The second path holds an ESC, so the random extras also meet a working directory that
        // has to be left out.
        ASSERT_TRUE(t->setPwd(c.below(2) ? "/ok" : "/bad\x1b").ok());
    }
    s.kitty_keyboard.idx = static_cast<uint8_t>(c.below(8));
    // The flags go into the entry just made current, since flags in another entry would not reach
    // the output.
    s.kitty_keyboard.flags[s.kitty_keyboard.idx] = static_cast<uint8_t>(c.below(32));
    s.charset.charsets[c.below(4)] = static_cast<terminal::charsets::Charset>(c.below(4));
    s.charset.gl = static_cast<terminal::charsets::Slot>(c.below(4));
    s.charset.gr = static_cast<terminal::charsets::Slot>(c.below(4));
    s.cursor.protected_ = c.below(2);
    // Set wherever the cursor happens to be, not just in the last column, so renderings also meet
    // a pending wrap in the middle of a row.
    s.cursor.pending_wrap = c.below(3) == 0;
}

// Every rendering, whatever the state: the cell-run path writes what the
// per-cell path writes; plain output ignores the extras; the pin map holds
// one coordinate per byte, each naming a cell of a page of the screen.
TEST(TerminalFormatterProperty, RandomTerminals) {
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        // The seed in the trace is enough to run a failing terminal again.
        SCOPED_TRACE(seed);
        SeededChooser c(seed);
        TestTerminal t(static_cast<uint16_t>(5 + c.below(60)),
                       static_cast<uint16_t>(2 + c.below(20)));
        const int ops = 50 + static_cast<int>(c.below(400));
        for (int i = 0; i < ops; ++i)
            test_support::randomTerminalOperation(t, c);
        // Comes after the operations, which could otherwise overwrite this state or act on it.
        randomTerminalState(t, c);
        const Screen &s = t.screen();
        // Collected after the last change to the terminal, so the set holds just the pages a pin
        // map may name.
        std::set<const PageList::Node *> nodes;
        for (auto *n = s.pages.first; n; n = n->next)
            nodes.insert(n);

        for (int round = 0; round < 6; ++round) {
            // 4096 covers every combination of the twelve extras. Content is left out about once
            // in eight rounds.
            Fmt f{kFormats[c.below(3)], static_cast<uint16_t>(c.below(4096)), c.below(2) == 1,
                  c.below(2) == 1, c.below(8) != 0};
            if (f.content && c.below(2)) {
                const uint16_t x0 = static_cast<uint16_t>(c.below(t->cols));
                const uint16_t x1 = static_cast<uint16_t>(c.below(t->cols));
                const uint16_t y0 = static_cast<uint16_t>(c.below(t->rows));
                const uint16_t y1 = static_cast<uint16_t>(c.below(t->rows));
                // The corners are drawn independently, so reversed bounds occur as well.
                f.selection = Selection::untracked(activePin(t, x0, y0), activePin(t, x1, y1),
                                                   c.below(2) == 1);
            }
            SCOPED_TRACE(::testing::Message()
                         << "format " << static_cast<int>(f.format) << " extras " << f.extras
                         << " join " << f.join << " trim " << f.trim << " content " << f.content
                         << " selection " << f.selection.has_value());
            // The cell-run rendering without a pin map is the reference for the comparisons that
            // follow.
            const std::string fast = render(t, f);
            EXPECT_EQ(render(t, f, nullptr, false), fast);
            if (f.format == kPlain) {
                Fmt bare = f;
                bare.extras = 0;
                EXPECT_EQ(render(t, bare), fast);
            }
            PinMap::Map map;
            // Recording the map must not change a byte of the output.
            EXPECT_EQ(render(t, f, &map), fast);
            ASSERT_EQ(map.size(), fast.size());
            const auto table = map.nodes();
            // An empty rendering need not have any node entry.
            if (!fast.empty()) {
                ASSERT_FALSE(table.empty());
                EXPECT_EQ(table[0].first_index, 0u);
            }
            // A new entry stands for a change of page, so neighbours name different pages. Equal
            // indexes are allowed, as a page may add no bytes.
            for (size_t k = 1; k < table.size(); ++k) {
                EXPECT_LE(table[k - 1].first_index, table[k].first_index);
                EXPECT_NE(table[k - 1].node, table[k].node);
            }
            for (uint64_t i = 0; i < map.size(); ++i) {
                const auto loc = map.lookup(i);
                ASSERT_TRUE(loc.has_value()) << i;
                ASSERT_TRUE(nodes.count(loc->node)) << i;
                const auto &size = loc->node->page.size;
                // Coordinates are relative to their own page, so they are checked against that
                // page's size and not the terminal's.
                ASSERT_LT(loc->coord.x, size.cols) << i;
                ASSERT_LT(loc->coord.y, size.rows) << i;
            }
            map.deinit(lib::allocator::Allocator());
        }
    }
}

} // namespace

} // namespace terminal_formatter_test
