// CSI ... m through the stream and its handler into a real terminal: the
// cursor style each sequence leaves, that a sequence which changes nothing
// commits nothing, the round trip through DECRQSS m, what a commit the page
// cannot take leaves behind, and that the palette colours' guessed ids
// follow the page they are committed in.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/effort.h"
#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/vt_terminal.h"

namespace sgr_apply_test {

namespace {

using Color = terminal::style::Style::Color;
using F = terminal::style::Style::Flags;
using Style = terminal::style::Style;
using Underline = Style::Underline;
using test_support::VtTerminal;

Style styled(uint16_t flags, Color fg = {}, Color bg = {}, Color ul = {},
             Underline u = Underline::none) {
    Style s;
    s.flags = flags;
    s.fg_color = fg;
    s.bg_color = bg;
    s.underline_color = ul;
    s.setUnderline(u);
    return s;
}

Color rgb(uint8_t r, uint8_t g, uint8_t b) { return Color::rgb({r, g, b}); }

TEST(SgrApply, SequencesFoldIntoTheCursorStyle) {
    struct Case {
        const char *name;
        std::string input;
        Style want;
    };
    const Case cases[] = {
        {"empty list resets", "\x1b[1;31m\x1b[m", Style{}},
        {"later attributes win", "\x1b[1;22m", Style{}},
        {"reset in the middle", "\x1b[31;0;32m", styled(0, Color::palette(2))},
        {"22 clears faint as well", "\x1b[2;22m", Style{}},
        {"22 clears bold and faint only", "\x1b[1;2;3;22m", styled(F::italic)},
        {"palette and rgb in one sequence", "\x1b[38;5;196;48;2;10;20;30m",
         styled(0, Color::palette(196), rgb(10, 20, 30))},
        {"curly underline and underline colour", "\x1b[4:3;58:2::255:0:0m",
         styled(0, {}, {}, rgb(255, 0, 0), Underline::curly)},
        {"underline colour by index and off", "\x1b[58;5;9m\x1b[59m", Style{}},
        {"underline colour by index", "\x1b[58:5:9m", styled(0, {}, {}, Color::palette(9))},
        {"every flag", "\x1b[1;2;3;5;7;8;9;53m",
         styled(F::bold | F::faint | F::italic | F::blink | F::inverse | F::invisible |
                F::strikethrough | F::overline)},
        {"every flag off again", "\x1b[1;2;3;5;7;8;9;53m\x1b[22;23;25;27;28;29;55m", Style{}},
        {"underline styles", "\x1b[4m\x1b[21m", styled(0, {}, {}, {}, Underline::double_)},
        {"24 ends underline", "\x1b[4:5m\x1b[24m", Style{}},
        {"bright colours are palette 8-15", "\x1b[97;101m",
         styled(0, Color::palette(15), Color::palette(9))},
        {"39 and 49 go back to default", "\x1b[31;41m\x1b[39;49m", Style{}},
        {"unknown codes are ignored", "\x1b[1;666;31m", styled(F::bold, Color::palette(1))},
        {"colon groups after other codes are skipped", "\x1b[1:2:3;7m", styled(F::inverse)},
        {"truecolour with a colour space", "\x1b[38:2:0:1:2:3m", styled(0, rgb(1, 2, 3))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VtTerminal vt(10, 3);
        vt.write(c.input);
        EXPECT_TRUE(vt.screen().cursor.style == c.want);
        EXPECT_EQ(vt.screen().cursor.style_id != 0, !c.want.isDefault());
        // Text printed now carries the style.
        vt.write("x");
        EXPECT_EQ(test_support::describe(vt.integrity()), "");
        EXPECT_FALSE(vt.handler().failed);
    }
}

// A sequence that leaves the style as it was does not touch the page's
// style set. Seen through a cursor style id cleared behind the handler's
// back: a commit would set it again.
TEST(SgrApply, UnchangedStyleCommitsNothing) {
    struct Case {
        const char *name;
        std::string before, input;
        bool commits;
    };
    const Case cases[] = {
        {"bold while bold", "\x1b[1m", "\x1b[1m", false},
        {"bold then its reset while bold", "\x1b[1m", "\x1b[22;1m", false},
        {"the same colour again", "\x1b[38;2;1;2;3m", "\x1b[38:2::1:2:3m", false},
        {"a new attribute", "\x1b[1m", "\x1b[3m", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VtTerminal vt(10, 3);
        vt.write(c.before);
        auto &cursor = vt.screen().cursor;
        const uint16_t id = cursor.style_id;
        ASSERT_NE(id, 0);
        cursor.style_id = 0;
        vt.write(c.input);
        EXPECT_EQ(cursor.style_id != 0, c.commits);
        // With a commit the old style's reference, which the cleared id
        // hid, is lost: only the untouched cases are whole again.
        if (c.commits) continue;
        cursor.style_id = id;
        vt.write("x");
        EXPECT_EQ(test_support::describe(vt.integrity()), "");
    }
    // From the default style, CSI m and CSI 1;22 m leave no style id.
    VtTerminal vt(10, 3);
    vt.write("\x1b[m\x1b[1;22m");
    EXPECT_EQ(vt.screen().cursor.style_id, 0);
}

// Fills the cursor page's style set with a page allocator that refuses to
// grow it: the first sequence that needs a new style fails, the cursor keeps
// the style it had, and the failure is logged by its tag.
TEST(SgrApply, CommitFailureKeepsTheOldStyle) {
    test_support::LogCapture log;
    VtTerminal vt(250, 40);
    vt.term.pages.failFrom(1);
    auto &h = vt.handler();
    Style before;
    int n = 0;
    for (; n < 9000 && !h.failed; ++n) {
        before = vt.screen().cursor.style;
        vt.write("\x1b[38;2;" + std::to_string(n & 255) + ";" + std::to_string(n >> 8) + ";7mX");
    }
    ASSERT_TRUE(h.failed) << "the style set never filled after " << n << " styles";
    EXPECT_TRUE(vt.screen().cursor.style == before);
    EXPECT_EQ(log.count("stream_terminal",
                        "error handling VT action action=.set_attributes err=error.OutOfMemory") +
                  log.count("stream_terminal",
                            "error handling VT action "
                            "action=.set_attributes err=error.StyleSetOutOfMemory"),
              1u);
    vt.term.pages.never();
    vt.write("\x1b[1mY");
    EXPECT_TRUE(vt.screen().cursor.style == styled(F::bold, before.fg_color));
    EXPECT_EQ(test_support::describe(vt.integrity()), "");
}

// Every cell of the active screen's pages as its code point and the value
// of its style: two terminals whose pages gave the same styles different
// ids compare equal.
std::string cellsAndStyles(VtTerminal &vt) {
    std::string out;
    for (const auto *node = vt.screen().pages.first; node; node = node->next) {
        const terminal::page::Page &p = node->page;
        for (uint16_t y = 0; y < p.size.rows; ++y) {
            const terminal::page::Cell *cells = p.getCells(p.getRow(y));
            for (uint16_t x = 0; x < p.size.cols; ++x) {
                const uint16_t id = cells[x].styleId();
                const Style st = id != 0 ? p.style(id) : Style{};
                uint8_t bytes[sizeof(Style)];
                std::memcpy(bytes, &st, sizeof bytes);
                out += std::to_string(cells[x].codepoint());
                for (uint8_t b : bytes)
                    out += "," + std::to_string(b);
                out += ' ';
            }
            out += '\n';
        }
        out += "--\n";
    }
    return out;
}

// The short 256-colour form commits through an id guessed from the colour
// alone. The guess outlives what made it: the style's item dies under an
// erase and its id goes to another style, the cursor moves to pages of its
// own (history rows, the other screen) where the colour has another id or
// none, and the same colour comes over bold. Against the same bytes with
// every list led by an unknown code, which takes the attribute parser and
// the page's own lookup: the same styles on the same cells, and whole
// counts.
TEST(SgrApply, GuessedPaletteIdsFollowThePage) {
    const int seeds = test_support::scaled(12, 3);
    const int rounds = test_support::scaled(60, 6);
    for (int seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 g(seed * 7907 + 11);
        VtTerminal fast(30, 4), slow(30, 4);
        for (int round = 0; round < rounds; ++round) {
            std::string quick, general;
            auto both = [&](const std::string &bytes) {
                quick += bytes;
                general += bytes;
            };
            for (int step = 0; step < 40; ++step) {
                switch (g() % 12) {
                case 0:
                case 1:
                case 2:
                case 3: {
                    const std::string list = std::to_string(38 + 10 * (g() % 3)) + ";5;" +
                                             std::to_string(g() % 3 == 0 ? g() % 256 : g() % 4);
                    quick += "\x1b[" + list + "m";
                    general += "\x1b[1000;" + list + "m";
                    break;
                }
                case 4:
                case 5:
                case 6:
                    both(std::string(1 + g() % 6, char('a' + g() % 26)));
                    break;
                case 7:
                    both("\x1b[0m ");
                    break;
                case 8:
                    both(g() % 2 ? "\x1b[1m" : "\x1b[22m");
                    break;
                case 9:
                    both(g() % 2 ? "\x1b[2J" : "\x1b[K");
                    break;
                case 10:
                    both(g() % 2 ? "\r\n"
                                 : "\x1b[" + std::to_string(1 + g() % 4) + ";" +
                                       std::to_string(1 + g() % 30) + "H");
                    break;
                default:
                    both(g() % 2 ? "\x1b[?1049h" : "\x1b[?1049l");
                    break;
                }
            }
            fast.write(quick);
            slow.write(general);
            ASSERT_TRUE(fast.screen().cursor.style == slow.screen().cursor.style)
                << "round " << round;
            ASSERT_EQ(cellsAndStyles(fast), cellsAndStyles(slow)) << "round " << round;
            ASSERT_EQ(test_support::describe(fast.integrity()), "") << "round " << round;
        }
        EXPECT_FALSE(fast.handler().failed);
    }
}

// Random SGR, then DECRQSS m: the setting it answers, applied to a fresh
// terminal, gives the same style (the underline colour is not reported).
TEST(SgrApply, RoundTripThroughDecrqss) {
    std::mt19937 rng(23);
    const int rounds = test_support::scaled(2000, 20);
    const auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    for (int round = 0; round < rounds; ++round) {
        std::string seq = "\x1b[";
        const int count = 1 + pick(8);
        for (int i = 0; i < count; ++i) {
            if (i) seq += ';';
            switch (pick(9)) {
            case 0:
                seq += std::to_string(pick(110));
                break;
            case 1:
                seq += "38;5;" + std::to_string(pick(256));
                break;
            case 2:
                seq += "48;2;" + std::to_string(pick(256)) + ";" + std::to_string(pick(256)) + ";" +
                       std::to_string(pick(256));
                break;
            case 3:
                seq += "38:2::" + std::to_string(pick(256)) + ":" + std::to_string(pick(256)) +
                       ":" + std::to_string(pick(256));
                break;
            case 4:
                seq += "4:" + std::to_string(pick(6));
                break;
            case 5:
                seq += "58;5;" + std::to_string(pick(256));
                break;
            case 6:
                seq += std::to_string(90 + pick(18));
                break;
            default:
                seq += std::to_string(pick(56));
                break;
            }
        }
        seq += 'm';
        SCOPED_TRACE(seq);
        VtTerminal vt(10, 3);
        vt.write(seq);
        vt.effects.clear();
        vt.write("\x1bP$qm\x1b\\");
        ASSERT_EQ(vt.effects.size(), 1u);
        const std::string prefix = "write_pty \x1bP1$r";
        const std::string &line = vt.effects[0];
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        ASSERT_EQ(line.substr(line.size() - 2), "\x1b\\");
        const std::string setting = line.substr(prefix.size(), line.size() - prefix.size() - 2);
        VtTerminal fresh(10, 3);
        fresh.write("\x1b[" + setting);
        Style want = vt.screen().cursor.style;
        want.underline_color = Color::none();
        EXPECT_TRUE(fresh.screen().cursor.style == want) << setting;
    }
}

} // namespace

// The short forms (a reset, one 256-colour or direct colour with ';') are
// folded without the attribute parser. Each random list, near misses and
// colon forms included, must leave the style the parser leaves: the same
// list behind an unknown code (which only skips itself) takes the parser's
// path, from the same random starting style.
TEST(SgrApply, ShortColourFormsFoldAsTheParserDoes) {
    std::mt19937 rng(2323);
    const auto pick = [&](uint32_t n) { return rng() % n; };
    const uint16_t kValues[] = {0, 1, 2, 5, 7, 9, 196, 255, 256, 300, 4095, 65535};
    const auto value = [&] { return kValues[pick(std::size(kValues))]; };
    const int rounds = test_support::scaled(4000, 20);
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint16_t> list;
        switch (pick(6)) {
        case 0:
            if (pick(2)) list.push_back(0);
            break;
        case 1:
        case 2:
            list = {uint16_t(38 + 10 * pick(3)), 5, value()};
            break;
        case 3:
        case 4:
            list = {uint16_t(38 + 10 * pick(3)), 2, value(), value(), value()};
            break;
        default:
            for (uint32_t i = 0, n = pick(7); i < n; ++i)
                list.push_back(pick(3) ? uint16_t(pick(2) ? 38 + 10 * pick(3) : pick(6)) : value());
            break;
        }
        std::string body;
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) body += pick(6) == 0 ? ':' : ';';
            body += std::to_string(list[i]);
        }
        std::string start = "\x1b[";
        start += pick(2) ? "1;4;48;5;17;58;2;1;2;3m" : pick(2) ? "38;2;9;8;7m" : "m";
        SCOPED_TRACE(start.substr(1) + " then " + body);
        VtTerminal fast(10, 3), slow(10, 3);
        fast.write(start + "\x1b[" + body + "m");
        slow.write(start + "\x1b[1000;" + (list.empty() ? "0" : body) + "m");
        ASSERT_TRUE(fast.screen().cursor.style == slow.screen().cursor.style);
        fast.write("x");
        ASSERT_EQ(test_support::describe(fast.integrity()), "");
    }
}

} // namespace sgr_apply_test
