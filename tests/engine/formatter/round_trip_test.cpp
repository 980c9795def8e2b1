// The repaint contract: a terminal's VT rendering with every extra (joined
// soft wraps, trailing rows kept), written into a fresh terminal of the same
// size through the stream and its handler, rebuilds a terminal that renders
// the same bytes and has the same cursor and pending wrap. The cases are
// built from VT input, as a program would leave the terminal; random
// programs over the same vocabulary follow.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "formatter/terminal_formatter.h"
#include "support/effort.h"
#include "support/vt_terminal.h"

namespace round_trip_test {

using terminal::formatter::OutputFormat;
using terminal::formatter::TerminalFormatter;
using test_support::VtTerminal;

namespace {

constexpr uint16_t kAllExtras = 4095;

// Unlimited scrollback on both sides: the repaint carries the whole history.
void unlimited(terminal::Terminal::Options &o) {
    o.max_scrollback_bytes.reset();
    o.max_scrollback_rows.reset();
}

std::string repaint(VtTerminal &vt) {
    TerminalFormatter tf;
    tf.terminal = &vt.terminal();
    tf.options.output_format = OutputFormat::vt;
    tf.options.join_soft_wraps = true;
    tf.options.trim_trailing_spaces = false;
    tf.extras = kAllExtras;
    lib::StringWriter w;
    EXPECT_TRUE(tf.format(w).ok());
    EXPECT_TRUE(w.flush().ok());
    return w.out;
}

std::string printable(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == 0x1b) {
            out += "\\e";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The first difference of two renderings, with some bytes around it (the
// palette at the start of every rendering is long and rarely the point).
std::string where(const std::string &a, const std::string &b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    const size_t from = at > 80 ? at - 80 : 0;
    return "first difference at byte " + std::to_string(at) + "\n  source: ..." +
           printable(a.substr(from, 200)) + "\n  replay: ..." + printable(b.substr(from, 200));
}

// A wide character's placeholder ending a row whose wide character was since
// erased: printing makes a placeholder only together with its wide
// character, so no repaint gives such a row back.
bool hasOrphanPlaceholder(VtTerminal &vt) {
    using terminal::page::Cell;
    const auto &pages = vt.screen().pages;
    for (uint32_t y = 0; y + 1 < pages.total_rows; ++y) {
        const auto end = pages.pin({terminal::point::Tag::screen, {uint16_t(pages.cols - 1), y}});
        const auto next = pages.pin({terminal::point::Tag::screen, {0, y + 1}});
        if (end && next && end->rowAndCell().cell->wide() == Cell::Wide::spacer_head &&
            next->rowAndCell().cell->wide() != Cell::Wide::wide)
            return true;
    }
    return false;
}

// Origin mode on with the cursor outside the scrolling region, as restoring
// a cursor saved before the region was set leaves it: under origin mode a
// position names a cell of the region, and setting the mode or the region
// moves the cursor, so no repaint puts it back there.
bool cursorOutsideOriginRegion(VtTerminal &vt) {
    const terminal::Terminal &t = vt.terminal();
    if (!t.modeBit(terminal::mode_bit::kOrigin)) return false;
    const auto &r = t.scrolling_region;
    const auto &c = vt.screen().cursor;
    return c.y < r.top || c.y > r.bottom || c.x < r.left || c.x > r.right;
}

// Writes `input` into a cols x rows terminal, repaints it into a fresh one
// and compares; the failure message holds both renderings. Returns false,
// checking nothing, when the terminal holds what no repaint can rebuild.
bool expectRoundTrip(uint16_t cols, uint16_t rows, const std::string &input) {
    VtTerminal source(cols, rows, unlimited);
    source.write(input);
    if (hasOrphanPlaceholder(source) || cursorOutsideOriginRegion(source)) return false;
    const std::string first = repaint(source);

    VtTerminal copy(cols, rows, unlimited);
    copy.write(first);
    const std::string second = repaint(copy);
    EXPECT_TRUE(second == first) << where(first, second) << "\ninput: " << printable(input);

    const auto &a = source.screen().cursor, &b = copy.screen().cursor;
    EXPECT_EQ(b.x, a.x) << "input: " << printable(input);
    EXPECT_EQ(b.y, a.y) << "input: " << printable(input);
    EXPECT_EQ(b.pending_wrap, a.pending_wrap) << "input: " << printable(input);
    return true;
}

TEST(RoundTrip, Cases) {
    struct Case {
        const char *name;
        uint16_t cols, rows;
        std::string input;
    };
    const std::vector<Case> cases = {
        {"an empty terminal", 10, 3, ""},
        {"text on two rows", 10, 3, "hi\r\nthere"},
        {"trailing blank rows and the cursor below the text", 10, 5, "a\r\n\r\n\r\n  "},
        {"blanks inside a row", 20, 2, "a   b\x1b[12Gc"},
        {"pending wrap over text", 5, 2, "abcde"},
        {"pending wrap over a wide character", 4, 2, "ab\xe4\xb8\x80"},
        {"pending wrap on the last row", 3, 2, "abc\r\nxyz"},
        {"soft wraps joined", 5, 4, "abcdefghijkl"},
        {"blanks opening a joined row", 4, 2, "abcdxyc\x1b[2;1H\x1b[2X\x1b[2;4H"},
        {"a background run closing a joined row", 5, 2,
         "abc\xe4\xb8\x80x\x1b[1;4H\x1b[44md\x1b[0m\x1b[2;2H"},
        {"a background run opening a joined row", 4, 2,
         "abcdefg\x1b[2;1H\x1b[44m\x1b[2X\x1b[0m\x1b[2;4H"},
        {"a blank row after a joined row", 5, 4, "abcdefgh\x1b[2;1H\x1b[2K\x1b[3;1Hz"},
        {"a blank last row after a joined row", 5, 3, "\r\nabcdefgh\x1b[3;1H\x1b[2K\x1b[1;1H"},
        {"a wide character wrapped past a spacer head", 5, 3, "abcd\xe4\xb8\x80z"},
        {"scrollback", 8, 3, "1\r\n2\r\n3\r\n4 long line here\r\n5\r\n6\r\n7"},
        {"combining marks and emoji", 10, 2, "e\xcc\x81 \xf0\x9f\x98\x80 x"},
        {"HTML-looking text", 10, 2, "<&>\"'"},
        {"styles", 30, 3,
         "\x1b[1mb\x1b[3mi\x1b[4:3mc\x1b[0;38;5;100mx\x1b[48;2;1;2;3my\x1b[58:2::9:8:7;4mu"
         "\x1b[7;9;53mz\x1b[0m plain"},
        {"background erases", 12, 4,
         "ab\x1b[44m\x1b[4X\x1b[0m\r\n\x1b[48;5;200m\x1b[K\x1b[0m\r\nx\x1b[48;2;5;6;7m\x1b[J"},
        {"a styled blank", 10, 2, "\x1b[4m \x1b[0m \x1b[4m \x1b[0mx"},
        {"links", 30, 2,
         "\x1b]8;;https://a.test/\x1b\\one\x1b]8;id=k;https://b.test/\x1b\\two"
         "\x1b]8;;\x1b\\ none \x1b]8;;https://a.test/\x1b\\again\x1b]8;;\x1b\\"},
        {"modes", 10, 2, "\x1b[4h\x1b[20h\x1b[?1h\x1b[?25l\x1b[?2004h\x1b[?1000h\x1b[?1006hx"},
        {"wraparound off", 5, 2, "\x1b[?7labcdefg"},
        {"the alternate screen", 10, 3, "primary\x1b[?1049halt"},
        {"a scrolling region with origin mode", 10, 6, "\x1b[2;4r\x1b[?6h\x1b[2;3Hx"},
        {"left and right margins", 10, 4, "\x1b[?69h\x1b[2;6s\x1b[?6h\x1b[1;2Hmn"},
        {"pending wrap at the right margin", 10, 4, "\x1b[?69h\x1b[1;6s\x1b[1;1Habcdef"},
        {"tab stops", 20, 2, "\x1b[3g\x1b[5G\x1bH\x1b[14G\x1bH\r\tX\tY"},
        {"the cursor's style, link and protection", 20, 2,
         "\x1b[1;3;38;5;100m\x1b]8;id=q;https://x.test/\x1b\\\x1b[1\"qab"},
        {"kitty keyboard flags", 10, 2, "\x1b[=5;1ux"},
        {"modify other keys", 10, 2, "\x1b[>4;2mx"},
        {"character sets", 10, 2, "\x1b)0\x0e\x1b*A\x1b+B\x1bo\x1b|x"},
        {"the palette and the working directory", 10, 2,
         "\x1b]4;1;rgb:12/34/56\x1b\\\x1b]7;file:///tmp/w\x1b\\\x1b[31mx"},
        // The cell under a pending wrap is printed again after the content
        // under a new OSC 8: a link of its own in the copy.
        {"pending wrap over a linked cell", 2, 1, "\x1b]8;;https://a.test/\x1b\\ex"},
        {"pending wrap over a linked wide character", 3, 1,
         "\x1b]8;;https://a.test/\x1b\\x\xe4\xb8\x80"},
        {"pending wrap at the right margin inside a longer link", 10, 2,
         "\x1b]8;;https://a.test/\x1b\\abcdefghij\x1b[?69h\x1b[1;6s\x1b[1;6Hf"},
        // A scroll leaves the cursor's pending wrap over a cell that holds
        // only the background it scrolled in.
        {"pending wrap over a background cell scrolled in", 2, 1,
         "\x1b[48;5;4m\x1b[4C\x1b[Se\x1b[S"},
        {"pending wrap after a combined character and a scroll", 4, 2,
         "\x1b[48;5;4m\x1b[4C\x1b[Se\xcc\x81\x1b[S"},
        {"pending wrap over an empty cell of its own style", 2, 2,
         "\x1b[4:3ma\xf0\x9f\x98\x80\x1b[T"},
        {"pending wrap over an empty cell of its own style in a blank row", 2, 2,
         "\x1b[4C\x1b[48;5;4m\xf0\x9f\x98\x80\x1b[T"},
        {"a wrapped row closed by a background run over an erased row", 2, 5,
         "\x1b[2;4r\x1b[6;2H\xe4\xba\x8c\x1b[48;2;9;8;7m\x1b[2@"},
        {"a wrapped history row closed by a background run", 2, 1,
         "\x1b[1;3H\xf0\x9f\x98\x80\x1b[2;2H\x1b[48;2;9;8;7m\x1b[2P\x1b[0m\x1b[2K"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(expectRoundTrip(c.cols, c.rows, c.input));
    }
}

// Programs drawn from the same vocabulary: text (wide and combined too),
// styles, links, erases, motion, scrolling, regions and the state the extras
// restore.
std::string randomProgram(std::mt19937 &rng, uint16_t cols, uint16_t rows) {
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const std::vector<std::function<std::string()>> pieces = {
        [&] {
            static const char *const kWords[] = {
                "abc",       "hello world",      "x",         "<&>", "\xe4\xb8\x80\xe4\xba\x8c",
                "e\xcc\x81", "\xf0\x9f\x98\x80", "0123456789"};
            return std::string(kWords[pick(8)]);
        },
        [&] { return std::string(pick(3) ? "\r\n" : "\n"); },
        [&] {
            static const char *const kSgr[] = {"0",          "1",           "3",        "4:3",
                                               "7",          "31",          "38;5;123", "48;5;4",
                                               "48;2;9;8;7", "58:2::1:2:3", "22;24"};
            return "\x1b[" + std::string(kSgr[pick(11)]) + "m";
        },
        [&] {
            switch (pick(3)) {
            case 0:
                return std::string("\x1b]8;;https://a.test/\x1b\\");
            case 1:
                return std::string("\x1b]8;id=k;https://b.test/\x1b\\");
            default:
                return std::string("\x1b]8;;\x1b\\");
            }
        },
        [&] {
            return "\x1b[" + std::to_string(1 + pick(rows)) + ";" + std::to_string(1 + pick(cols)) +
                   "H";
        },
        [&] {
            static const char *const kErase[] = {"\x1b[K",  "\x1b[1K", "\x1b[2K", "\x1b[J",
                                                 "\x1b[3X", "\x1b[2P", "\x1b[2@", "\x1b[L",
                                                 "\x1b[M",  "\x1b[S",  "\x1b[T"};
            return std::string(kErase[pick(11)]);
        },
        [&] { return std::string(pick(2) ? "\t" : "\x1b[4C"); },
        [&] {
            const uint32_t top = pick(rows), bottom = top + pick(rows - top);
            return "\x1b[" + std::to_string(top + 1) + ";" + std::to_string(bottom + 1) + "r";
        },
        [&] {
            static const char *const kState[] = {"\x1b[?6h",
                                                 "\x1b[?6l",
                                                 "\x1b[4h",
                                                 "\x1b[4l",
                                                 "\x1b[?25l",
                                                 "\x1b[1\"q",
                                                 "\x1b[0\"q",
                                                 "\x1b[=3;1u",
                                                 "\x1b[>4;2m",
                                                 "\x1b)0\x0e",
                                                 "\x0f",
                                                 "\x1b(A",
                                                 "\x1bH",
                                                 "\x1b[3g",
                                                 "\x1b[?1049h",
                                                 "\x1b[?1049l",
                                                 "\x1b]7;file:///w\x1b\\",
                                                 "\x1b]4;9;rgb:01/02/03\x1b\\"};
            return std::string(kState[pick(18)]);
        },
    };
    std::string out;
    const uint32_t n = 5 + pick(40);
    for (uint32_t i = 0; i < n; ++i)
        out += pieces[pick(static_cast<uint32_t>(pieces.size()))]();
    return out;
}

TEST(RoundTrip, RandomPrograms) {
    const uint32_t seeds = test_support::scaled(300u, 10u);
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        std::mt19937 rng(seed);
        const auto cols = static_cast<uint16_t>(2 + rng() % 30);
        const auto rows = static_cast<uint16_t>(1 + rng() % 8);
        const std::string program = randomProgram(rng, cols, rows);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(cols) + "x" +
                     std::to_string(rows));
        (void)expectRoundTrip(cols, rows, program);
        if (::testing::Test::HasFailure()) break;
    }
}

// Printed in ground state, DEL is stored in a cell like any other character,
// but a terminal reading a repaint ignores it. The repaint writes such a
// cell as an empty cell of its style, so a reader that drops DEL still puts
// every later cell in its column: here the copy is fed the repaint without
// its DEL bytes and must show what the source shows, a DEL cell as an empty
// one (a space, for a styled cell). Plain text and HTML keep the character.
TEST(RoundTrip, DelCellsAreRepaintedAsBlanksOfTheirStyle) {
    using terminal::page::Cell;
    struct Case {
        const char *name;
        uint16_t cols, rows;
        std::string input;
    };
    const std::vector<Case> cases = {
        {"between letters", 10, 2, "ab\177cd|"},
        {"several in a row", 10, 2, "a\177\177\177b"},
        {"styled", 10, 2, "a\x1b[4m\177\x1b[0mb"},
        {"on a background", 10, 2, "a\x1b[44m\177\x1b[0mb"},
        {"linked", 10, 2, "\x1b]8;;https://a.test/\x1b\\a\177b\x1b]8;;\x1b\\"},
        {"with a combining mark", 10, 2, "a\177\xcc\x81z"},
        {"alone in a row", 5, 3, "\177\177\r\n\r\nx"},
        {"under a pending wrap", 3, 2, "ab\177"},
        {"styled under a pending wrap", 3, 2, "ab\x1b[4m\177"},
        {"in soft-wrapped rows", 4, 3, "abc\177def\177g"},
    };
    // What a reader sees of a cell: DEL and an empty cell as a space.
    const auto text = [](Cell c) {
        return c.codepoint() == 0x7F || c.codepoint() == 0 ? uint32_t{' '} : c.codepoint();
    };
    const auto styleOf = [](const terminal::page::Page &p, Cell c) {
        return c.styleId() != 0 ? p.style(c.styleId()) : terminal::style::Style{};
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VtTerminal source(c.cols, c.rows, unlimited);
        source.write(c.input);
        const std::string vt = repaint(source);
        EXPECT_EQ(vt.find('\x7f'), std::string::npos) << printable(vt);
        {
            // The per-cell path writes the same, and a pin map gives every
            // byte a coordinate.
            TerminalFormatter tf;
            tf.terminal = &source.terminal();
            tf.options.output_format = OutputFormat::vt;
            tf.options.join_soft_wraps = true;
            tf.options.trim_trailing_spaces = false;
            tf.extras = kAllExtras;
            tf.cell_runs = false;
            terminal::formatter::PinMap::Map map;
            tf.pin_map = terminal::formatter::PinMap::Ref{lib::allocator::Allocator(), &map};
            lib::StringWriter w;
            ASSERT_TRUE(tf.format(w).ok());
            ASSERT_TRUE(w.flush().ok());
            EXPECT_EQ(w.out, vt);
            EXPECT_EQ(map.size(), vt.size());
            map.deinit(lib::allocator::Allocator());
        }
        std::string dropped;
        for (const char ch : vt)
            if (ch != '\x7f') dropped += ch;

        VtTerminal copy(c.cols, c.rows, unlimited);
        copy.write(dropped);
        for (uint32_t y = 0; y < c.rows; ++y) {
            const auto a = source.screen().pages.pin({terminal::point::Tag::active, {0, y}});
            const auto b = copy.screen().pages.pin({terminal::point::Tag::active, {0, y}});
            const terminal::page::Page &pa = a->node->restore(), &pb = b->node->restore();
            const Cell *ca = pa.getCells(pa.getRow(a->y)), *cb = pb.getCells(pb.getRow(b->y));
            for (uint16_t x = 0; x < c.cols; ++x) {
                EXPECT_EQ(text(cb[x]), text(ca[x])) << "cell " << x << "," << y;
                EXPECT_EQ(cb[x].wide(), ca[x].wide()) << "cell " << x << "," << y;
                EXPECT_TRUE(styleOf(pb, cb[x]) == styleOf(pa, ca[x])) << "cell " << x << "," << y;
            }
        }
        const auto &ka = source.screen().cursor, &kb = copy.screen().cursor;
        EXPECT_EQ(kb.x, ka.x);
        EXPECT_EQ(kb.y, ka.y);
        EXPECT_EQ(kb.pending_wrap, ka.pending_wrap);

        for (const OutputFormat format : {OutputFormat::plain, OutputFormat::html}) {
            TerminalFormatter tf;
            tf.terminal = &source.terminal();
            tf.options.output_format = format;
            tf.extras = 0;
            lib::StringWriter w;
            ASSERT_TRUE(tf.format(w).ok());
            ASSERT_TRUE(w.flush().ok());
            EXPECT_NE(w.out.find('\x7f'), std::string::npos) << printable(w.out);
        }
    }
}

} // namespace

} // namespace round_trip_test
