// The ASCII print fast path: its cell, count, row-mark and cursor results in
// the cases that matter, and a differential property: random runs through
// vtPrintAscii (or its short-run entry) and through Terminal::print byte by
// byte, from the same random terminal states (styled, background-only, wide,
// grapheme and hyperlinked cells, margins, insert mode, wraparound off,
// charsets, single shifts, pending wrap), leave identical pages, counts and
// cursors.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/cpu.h"
#include "handler/print_short.h"
#include "support/effort.h"
#include "support/list_integrity.h"
#include "support/row_dump.h"
#include "support/vt_terminal.h"

namespace print_ascii_test {

namespace {

using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::stream_terminal::Handler;
using test_support::VtTerminal;

std::span<const uint8_t> ascii(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

struct At {
    Page *page;
    Row *row;
    Cell *cells;
};
At rowAt(VtTerminal &vt, uint32_t y) {
    auto pin = vt.screen().pages.pin({terminal::point::Tag::active, {0, y}});
    Page &p = pin->node->restore();
    Row *row = p.getRow(pin->y);
    return {&p, row, p.getCells(row)};
}

TEST(PrintAscii, HelloOnAnEmptyScreen) {
    VtTerminal vt(80, 24);
    rowAt(vt, 0).row->setDirty(false);
    vt.handler().vtPrintAscii(ascii("hello"));
    At r = rowAt(vt, 0);
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(r.cells[x].codepoint(), uint32_t("hello"[x]));
        EXPECT_EQ(r.cells[x].styleId(), 0);
        EXPECT_EQ(r.cells[x].wide(), Cell::Wide::narrow);
    }
    EXPECT_EQ(r.cells[5].raw, 0u);
    EXPECT_EQ(vt.screen().cursor.x, 5);
    EXPECT_FALSE(vt.screen().cursor.pending_wrap);
    EXPECT_TRUE(r.row->dirty());
    EXPECT_FALSE(r.row->knownBlank());
    EXPECT_EQ(vt.terminal().previous_char, uint32_t('o'));
}

TEST(PrintAscii, LastColumnSetsPendingWrapAndTheNextByteWraps) {
    VtTerminal vt(10, 3);
    vt.handler().vtPrintAscii(ascii("0123456789"));
    EXPECT_EQ(vt.screen().cursor.x, 9);
    EXPECT_TRUE(vt.screen().cursor.pending_wrap);
    vt.handler().vtPrintAscii(ascii("a"));
    EXPECT_EQ(vt.screen().cursor.x, 1);
    EXPECT_EQ(vt.screen().cursor.y, 1);
    EXPECT_TRUE(rowAt(vt, 0).row->wrap());
    EXPECT_TRUE(rowAt(vt, 1).row->wrapContinuation());
    // One long run: four rows of ten and a scroll.
    vt.handler().vtPrintAscii(ascii("bcdefghijklmnopqrstuvwxyzABCDEFGH"));
    EXPECT_EQ(test_support::activeRows(vt.screen()),
              (std::vector<std::string>{"klmnopqrst", "uvwxyzABCD", "EFGH"}));
}

TEST(PrintAscii, RightOfTheRightMarginTheRunGoesOnToTheLastColumn) {
    VtTerminal vt(10, 3);
    vt.terminal().scrolling_region.right = 4;
    vt.terminal().setCursorPos(1, 7);
    vt.handler().vtPrintAscii(ascii("wxyz"));
    EXPECT_EQ(test_support::activeRows(vt.screen())[0], "      wxyz");
    EXPECT_EQ(vt.screen().cursor.x, 9);
    EXPECT_TRUE(vt.screen().cursor.pending_wrap);
    // Inside the margins it wraps at the right margin.
    vt.terminal().setCursorPos(2, 3);
    vt.handler().vtPrintAscii(ascii("abcd"));
    EXPECT_EQ(test_support::activeRows(vt.screen())[1], "  abc");
    EXPECT_EQ(test_support::activeRows(vt.screen())[2], "d");
}

TEST(PrintAscii, CharsetsMapTheStoredCodePointButNotThePreviousCharacter) {
    VtTerminal vt(10, 3);
    vt.write("\x1b(A");
    vt.handler().vtPrintAscii(ascii("#"));
    EXPECT_EQ(rowAt(vt, 0).cells[0].codepoint(), 0xA3u);
    EXPECT_EQ(vt.terminal().previous_char, 0x23u);
    vt.write("\x1b(0");
    vt.handler().vtPrintAscii(ascii("q\x7f"));
    EXPECT_EQ(rowAt(vt, 0).cells[1].codepoint(), 0x2500u);
    // DEL is stored like any other byte.
    EXPECT_EQ(rowAt(vt, 0).cells[2].codepoint(), 0x7Fu);
    EXPECT_EQ(vt.terminal().previous_char, 0x7Fu);
}

TEST(PrintAscii, AWideCharacterHalfwayGoesToTheGeneralPath) {
    VtTerminal vt(10, 3);
    vt.write("\x1b[1;6H\xe3\x81\x82\xe3\x81\x84\x1b[1;1H");
    vt.handler().vtPrintAscii(ascii("abcdefg"));
    At r = rowAt(vt, 0);
    EXPECT_EQ(test_support::activeRows(vt.screen())[0], "abcdefg\xe3\x81\x84");
    EXPECT_EQ(r.cells[6].wide(), Cell::Wide::narrow);
    EXPECT_EQ(r.cells[7].wide(), Cell::Wide::wide);
    EXPECT_EQ(vt.screen().cursor.x, 7);
    EXPECT_EQ(test_support::describe(vt.integrity()), "");
}

TEST(PrintAscii, OverwritingMovesStyleReferences) {
    VtTerminal vt(10, 3);
    auto &s = vt.screen();
    s.cursor.style.fg_color = terminal::style::Style::Color::palette(1);
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    const uint16_t red = s.cursor.style_id;
    vt.handler().vtPrintAscii(ascii("rrrr"));
    s.cursor.style.fg_color = terminal::style::Style::Color::palette(2);
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    const uint16_t green = s.cursor.style_id;
    Page &p = *rowAt(vt, 0).page;
    const uint16_t live = p.styles.living;
    EXPECT_EQ(p.styles.refCount(p.memory, red), 4);

    vt.terminal().setCursorPos(1, 2);
    vt.handler().vtPrintAscii(ascii("gg"));
    EXPECT_EQ(p.styles.refCount(p.memory, red), 2);
    EXPECT_EQ(p.styles.refCount(p.memory, green), 3);
    EXPECT_EQ(p.styles.living, live);

    // Every cell of the first style overwritten: its count is zero and the
    // page has one live style less.
    vt.terminal().setCursorPos(1, 1);
    vt.handler().vtPrintAscii(ascii("gggg"));
    EXPECT_EQ(p.styles.refCount(p.memory, red), 0);
    EXPECT_EQ(p.styles.refCount(p.memory, green), 5);
    EXPECT_EQ(p.styles.living, live - 1);
    EXPECT_TRUE(rowAt(vt, 0).row->styled());
    EXPECT_EQ(test_support::describe(vt.integrity()), "");
}

TEST(PrintAscii, BulkCountsSaturateAndNeverWrap) {
    // A count already near its top, as on a page wider than a count can
    // hold: ten more cells saturate it instead of wrapping it round.
    VtTerminal vt(10, 3);
    auto &s = vt.screen();
    s.cursor.style.fg_color = terminal::style::Style::Color::palette(3);
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    const uint16_t id = s.cursor.style_id;
    Page &p = *rowAt(vt, 0).page;
    p.styles.useN(p.memory, id, 65'530);
    vt.handler().vtPrintAscii(ascii("xxxxxxxxxx"));
    EXPECT_EQ(p.styles.refCount(p.memory, id), 0xFFFF);
    // A saturated count stays: the style lives on while cells may use it.
    s.cursor.style = {};
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    vt.terminal().setCursorPos(1, 1);
    vt.handler().vtPrintAscii(ascii("yyyyyyyyyy"));
    EXPECT_EQ(p.styles.refCount(p.memory, id), 0xFFFF);
}

// --- Differential property ---------------------------------------------------

// Everything two terminals' primary screens must agree on, as the first
// difference found ("" when none).
std::string difference(VtTerminal &a, VtTerminal &b) {
    const terminal::Terminal &ta = a.terminal(), &tb = b.terminal();
    const auto &ca = a.screen().cursor, &cb = b.screen().cursor;
    if (ca.x != cb.x || ca.y != cb.y)
        return "cursor " + std::to_string(ca.x) + "," + std::to_string(ca.y) + " vs " +
               std::to_string(cb.x) + "," + std::to_string(cb.y);
    if (ca.pending_wrap != cb.pending_wrap) return "pending wrap";
    if (ca.style_id != cb.style_id) return "cursor style id";
    if (ta.previous_char != tb.previous_char) return "previous character";
    if (a.screen().charset != b.screen().charset) return "charset state";
    const auto *na = a.screen().pages.first, *nb = b.screen().pages.first;
    for (size_t node = 0; na || nb; ++node, na = na->next, nb = nb->next) {
        if (!na || !nb) return "page count";
        const Page &pa = na->page, &pb = nb->page;
        const std::string where = "page " + std::to_string(node);
        if (pa.size.rows != pb.size.rows || pa.size.cols != pb.size.cols) return where + " size";
        if (pa.styles.living != pb.styles.living) return where + " live styles";
        if (pa.styles.next_id != pb.styles.next_id) return where + " style ids";
        for (uint16_t id = 1; id < pa.styles.next_id; ++id)
            if (pa.styles.refCount(pa.memory, id) != pb.styles.refCount(pb.memory, id))
                return where + " count of style " + std::to_string(id);
        for (uint16_t y = 0; y < pa.size.rows; ++y) {
            const Row *ra = pa.getRow(y), *rb = pb.getRow(y);
            if (ra->raw != rb->raw) return where + " flags of row " + std::to_string(y);
            const Cell *xa = pa.getCells(ra), *xb = pb.getCells(rb);
            for (uint16_t x = 0; x < pa.size.cols; ++x)
                if (xa[x].raw != xb[x].raw)
                    return where + " cell " + std::to_string(x) + "," + std::to_string(y) + "\n" +
                           test_support::dumpRow(pa, ra) + "\nvs\n" + test_support::dumpRow(pb, rb);
        }
    }
    return "";
}

// One random change of terminal state, applied alike to both terminals.
void randomState(std::mt19937 &g, std::initializer_list<VtTerminal *> both) {
    const uint32_t op = g() % 16;
    const uint32_t p1 = g(), p2 = g(), p3 = g();
    for (VtTerminal *vt : both) {
        terminal::Terminal &t = vt->terminal();
        terminal::Screen &s = vt->screen();
        auto &c = s.cursor;
        switch (op) {
        case 0:
        case 1:
            t.setCursorPos(uint16_t(1 + p1 % t.rows), uint16_t(1 + p2 % t.cols));
            break;
        case 2: {
            // A style: foreground, background (its erases leave
            // background-only cells), bold, or none.
            terminal::style::Style st;
            switch (p1 % 4) {
            case 0:
                st.fg_color = terminal::style::Style::Color::palette(uint8_t(p2 % 8));
                break;
            case 1:
                st.bg_color = terminal::style::Style::Color::palette(uint8_t(p2 % 8));
                break;
            case 2:
                st.flags = terminal::style::Style::Flags::bold;
                break;
            default:
                break;
            }
            c.style = st;
            (void)s.manualStyleUpdate();
            break;
        }
        case 3: {
            // Wide characters, clusters and emoji.
            static const uint32_t kText[][3] = {
                {0x4E00, 0, 0}, {'e', 0x301, 0}, {0x1F600, 0, 0}, {'a', 0x200D, 0x1F469}};
            for (uint32_t cp : kText[p1 % 4])
                if (cp) (void)t.print(cp);
            break;
        }
        case 4:
            // Background-only or blank cells.
            t.eraseLine(p1 % 2 ? terminal::EraseLineMode::right : terminal::EraseLineMode::left,
                        false);
            break;
        case 5:
            if (p1 % 3 == 0)
                s.endHyperlink();
            else
                (void)s.startHyperlink("https://example.test/" + std::to_string(p2 % 3),
                                       p2 % 2 ? std::optional<std::string_view>("id")
                                              : std::nullopt);
            break;
        case 6:
            // A run printed byte by byte on both, in whatever style.
            for (uint32_t i = 0; i < 1 + p1 % 30; ++i)
                (void)t.print(0x20 + (p2 + i * 7) % 95);
            break;
        case 7:
            t.setModeBit(terminal::mode_bit::kWraparound, p1 % 5 != 0);
            t.setModeBit(terminal::mode_bit::kInsert, p2 % 5 == 0);
            break;
        case 8: {
            // Margins, at times with the cursor outside them.
            const uint16_t l = uint16_t(p1 % t.cols), r = uint16_t(p2 % t.cols);
            t.scrolling_region.left = std::min(l, r);
            t.scrolling_region.right = std::max(l, r);
            const uint16_t top = uint16_t(p3 % t.rows), bottom = uint16_t((p3 >> 8) % t.rows);
            t.scrolling_region.top = std::min(top, bottom);
            t.scrolling_region.bottom = std::max(top, bottom);
            if (p3 % 3 == 0) t.scrolling_region = t.fullRegion();
            break;
        }
        case 9:
            s.charset.charsets[p1 % 4] = terminal::charsets::Charset(p2 % 4);
            s.charset.gl = terminal::charsets::Slot(p3 % 4);
            break;
        case 10:
            if (p1 % 2)
                s.charset.single_shift = terminal::charsets::Slot(p2 % 4);
            else
                s.charset.single_shift.reset();
            break;
        case 11:
            // Pending wrap at the right edge.
            t.setCursorPos(uint16_t(1 + p1 % t.rows), t.cols);
            (void)t.print('|');
            break;
        case 12:
            c.protected_ = p1 % 2;
            c.semantic_content = terminal::page::Cell::SemanticContent(p2 % 3);
            break;
        case 13:
            (void)t.index();
            break;
        case 14:
            t.status_display =
                p1 % 8 == 0 ? terminal::StatusDisplay::status_line : terminal::StatusDisplay::main;
            break;
        default:
            t.eraseDisplay(terminal::EraseDisplayMode::complete, false);
            break;
        }
    }
}

std::string randomRun(std::mt19937 &g) {
    std::string run(1 + g() % (g() % 4 == 0 ? 300 : 24), ' ');
    const bool few = g() % 2;
    for (char &ch : run)
        ch = char(few ? 'a' + g() % 3 : 0x20 + g() % 96);
    return run;
}

TEST(PrintAscii, MatchesPrintingByteByByte) {
    struct Size {
        uint16_t cols, rows;
    };
    const int seeds = test_support::scaled(12, 4);
    const int steps = test_support::scaled(400, 8);
    for (const Size size : {Size{10, 3}, Size{80, 24}, Size{7, 2}, Size{1, 3}, Size{300, 5}}) {
        for (int seed = 0; seed < seeds; ++seed) {
            SCOPED_TRACE(std::to_string(size.cols) + "x" + std::to_string(size.rows) + " seed " +
                         std::to_string(seed));
            std::mt19937 g(seed * 7919 + size.cols);
            VtTerminal fast(size.cols, size.rows), slow(size.cols, size.rows);
            for (int step = 0; step < steps; ++step) {
                for (uint32_t k = g() % 3; k > 0; --k)
                    randomState(g, {&fast, &slow});
                const std::string run = randomRun(g);
                if (run.size() <= Handler::kShortAsciiMax && g() % 2) {
                    // The short-run entry reads a whole window: the bytes
                    // past the run must not reach the screen.
                    std::array<uint8_t, Handler::kShortAsciiMax> window;
                    for (uint8_t &b : window)
                        b = uint8_t('A' + g() % 26);
                    std::memcpy(window.data(), run.data(), run.size());
                    fast.handler().vtPrintAsciiShort(window.data(), run.size());
                } else {
                    fast.handler().vtPrintAscii(ascii(run));
                }
                for (unsigned char ch : run)
                    ASSERT_TRUE(slow.terminal().print(ch).ok());
                const std::string diff = difference(fast, slow);
                ASSERT_EQ(diff, "") << "step " << step << " run \"" << run << "\"";
                ASSERT_EQ(test_support::describe(fast.integrity()), "") << "step " << step;
            }
            EXPECT_FALSE(fast.handler().failed);
        }
    }
}

// An editor's repaint: words of a few letters, each in its own style, with
// a space in the default style between them, over rows whose cells already
// hold other words in other styles, background-only cells from erases in a
// coloured background, and now and then a wide character, a cluster or a
// link. Through the short-run entry word by word (the one-cell entry, the
// window, and the word written cell by cell all take turns) against
// Terminal::print byte by byte.
TEST(PrintAscii, ShortWordsOverOtherStylesMatchPrintingByteByByte) {
    using Color = terminal::style::Style::Color;
    struct Size {
        uint16_t cols, rows;
    };
    const int seeds = test_support::scaled(16, 4);
    const int steps = test_support::scaled(600, 8);
    for (const Size size : {Size{40, 4}, Size{12, 3}, Size{160, 6}}) {
        for (int seed = 0; seed < seeds; ++seed) {
            SCOPED_TRACE(std::to_string(size.cols) + "x" + std::to_string(size.rows) + " seed " +
                         std::to_string(seed));
            std::mt19937 g(seed * 104729 + size.cols);
            VtTerminal fast(size.cols, size.rows), slow(size.cols, size.rows);
            auto both = [&](auto &&f) {
                f(fast);
                f(slow);
            };
            for (int step = 0; step < steps; ++step) {
                const uint32_t op = g() % 20, p1 = g(), p2 = g();
                if (op == 0) {
                    both([&](VtTerminal &vt) {
                        vt.terminal().setCursorPos(uint16_t(1 + p1 % size.rows),
                                                   uint16_t(1 + p2 % size.cols));
                    });
                    continue;
                }
                if (op == 1) {
                    // Background-only cells: an erase in a coloured background.
                    both([&](VtTerminal &vt) {
                        auto &sc = vt.screen();
                        sc.cursor.style = {};
                        sc.cursor.style.bg_color = Color::palette(uint8_t(p1 % 4));
                        (void)sc.manualStyleUpdate();
                        vt.terminal().eraseLine(p2 % 2 ? terminal::EraseLineMode::right
                                                       : terminal::EraseLineMode::complete,
                                                false);
                    });
                    continue;
                }
                if (op == 2 || op == 3) {
                    // Something the word must stop at, or a link to print in.
                    randomState(g, {&fast, &slow});
                    continue;
                }
                // A word in one of a few styles, or the space after one in
                // the default style.
                std::string word;
                terminal::style::Style st;
                if (op % 3 == 0) {
                    word = " ";
                } else {
                    word.resize(1 + p1 % Handler::kShortAsciiMax);
                    for (char &ch : word)
                        ch = char('a' + g() % 26);
                    switch (p2 % 5) {
                    case 0:
                        break;
                    case 1:
                        st.bg_color = Color::palette(uint8_t(p2 / 5 % 3));
                        break;
                    default:
                        st.fg_color = Color::palette(uint8_t(p2 / 5 % 6));
                        break;
                    }
                }
                both([&](VtTerminal &vt) {
                    vt.screen().cursor.style = st;
                    (void)vt.screen().manualStyleUpdate();
                });
                std::array<uint8_t, Handler::kShortAsciiMax> window;
                for (uint8_t &b : window)
                    b = uint8_t('A' + g() % 26);
                std::memcpy(window.data(), word.data(), word.size());
                fast.handler().vtPrintAsciiShort(window.data(), word.size());
                for (unsigned char ch : word)
                    ASSERT_TRUE(slow.terminal().print(ch).ok());
                const std::string diff = difference(fast, slow);
                ASSERT_EQ(diff, "") << "step " << step << " word \"" << word << "\"";
                ASSERT_EQ(test_support::describe(fast.integrity()), "") << "step " << step;
            }
            EXPECT_FALSE(fast.handler().failed);
        }
    }
}

#if defined(REZEDED_PRINT_WORD_AVX3)
// The word write exists twice, once with 128-bit vectors and once for
// processors with AVX-512, and the stream uses the second where it can: the
// same random words over the same random rows through both, directly, leave
// the same answer, cells and counts.
TEST(PrintAscii, BothWordWritesAgree) {
    namespace ps = terminal::stream_terminal::print_short;
    if (!lib::cpu::kAvx512) GTEST_SKIP() << "no AVX-512 on this processor";
    using Color = terminal::style::Style::Color;
    const int seeds = test_support::scaled(12, 3);
    const int steps = test_support::scaled(600, 8);
    for (const uint16_t cols : {uint16_t(160), uint16_t(12), uint16_t(8)}) {
        for (int seed = 0; seed < seeds; ++seed) {
            SCOPED_TRACE(std::to_string(cols) + " columns, seed " + std::to_string(seed));
            std::mt19937 g(seed * 6007 + cols);
            VtTerminal a(cols, 4), b(cols, 4);
            for (int step = 0; step < steps; ++step) {
                if (g() % 4 == 0) randomState(g, {&a, &b});
                const uint32_t x = g() % cols, y = g() % 4, pick = g();
                const unsigned len = 2 + g() % (Handler::kShortAsciiMax - 1);
                if (x + len >= cols) continue;
                std::string word(len, ' ');
                for (char &ch : word)
                    ch = char('a' + g() % 26);
                terminal::style::Style st;
                if (pick % 3 != 0) st.fg_color = Color::palette(uint8_t(pick % 5));
                bool done[2];
                int k = 0;
                for (VtTerminal *vt : {&a, &b}) {
                    auto &sc = vt->screen();
                    vt->terminal().setCursorPos(uint16_t(1 + y), uint16_t(1 + x));
                    sc.cursor.style = st;
                    ASSERT_TRUE(sc.manualStyleUpdate().ok());
                    const unsigned skip = x + 8 <= cols ? 0 : x - (cols - 8);
                    uint64_t bytes = 0;
                    std::memcpy(&bytes, word.data(), len);
                    done[k] = k == 0 ? ps::writeWord(sc.cursor, skip, len, bytes << (8 * skip))
                                     : ps::writeWordAvx3(sc.cursor, skip, len, bytes << (8 * skip));
                    // The row's marks, as the caller sets them after a write.
                    if (done[k]) {
                        Row *row = sc.cursor.page_row;
                        row->raw = (row->raw & ~Row::kKnownBlankBit) | Row::kDirtyBit |
                                   (sc.cursor.style_id != 0 ? Row::kStyledBit : 0);
                    }
                    ++k;
                }
                ASSERT_EQ(done[0], done[1]) << "step " << step;
                const std::string diff = difference(a, b);
                ASSERT_EQ(diff, "") << "step " << step << " word \"" << word << "\"";
                ASSERT_EQ(test_support::describe(b.integrity()), "") << "step " << step;
            }
        }
    }
}
#endif

// What a full-screen program sends between its words: EL 0, CUP, CHA, CUU
// and CR LF through the stream and its handler, against the terminal's own
// erase and motions (CR and LF one at a time), from the same random states (rows of styled, wide,
// clustered, linked and wrapped cells, background colours, margins, protection), with words printed
// in between. The erase's plain-row path must leave the pages, counts and cursor exactly as the
// general erase does.
TEST(PrintAscii, EraseAndMotionBetweenWordsMatchTheTerminalOperations) {
    struct Size {
        uint16_t cols, rows;
    };
    const int seeds = test_support::scaled(12, 4);
    const int steps = test_support::scaled(600, 8);
    for (const Size size : {Size{160, 6}, Size{10, 3}, Size{1, 2}}) {
        for (int seed = 0; seed < seeds; ++seed) {
            SCOPED_TRACE(std::to_string(size.cols) + "x" + std::to_string(size.rows) + " seed " +
                         std::to_string(seed));
            std::mt19937 g(seed * 65537 + size.cols);
            VtTerminal fast(size.cols, size.rows), slow(size.cols, size.rows);
            terminal::Terminal &t = slow.terminal();
            // Several steps go to the stream in one write, so the words
            // between the sequences take the short-run entry.
            std::string batch;
            auto flush = [&](int step) {
                fast.write(batch);
                const std::string diff = difference(fast, slow);
                ASSERT_EQ(diff, "")
                    << "step " << step << " bytes " << ::testing::PrintToString(batch);
                ASSERT_EQ(test_support::describe(fast.integrity()), "") << "step " << step;
                batch.clear();
            };
            for (int step = 0; step < steps; ++step) {
                const uint32_t op = g() % 11, p1 = g(), p2 = g();
                switch (op) {
                case 0:
                    ASSERT_NO_FATAL_FAILURE(flush(step));
                    randomState(g, {&fast, &slow});
                    continue;
                case 1:
                case 2:
                    batch += "\x1b[K";
                    t.eraseLine(terminal::EraseLineMode::right, false);
                    break;
                case 3: {
                    const uint16_t row = uint16_t(p1 % (size.rows + 2)),
                                   col = uint16_t(p2 % (size.cols + 2));
                    batch += "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
                    t.setCursorPos(row, col);
                    break;
                }
                case 4: {
                    // The random states leave the origin mode off.
                    const uint16_t col = uint16_t(1 + p1 % (size.cols + 1));
                    batch += "\x1b[" + std::to_string(col) + "G";
                    t.setCursorPos(uint16_t(slow.screen().cursor.y + 1), col);
                    break;
                }
                case 5: {
                    const uint16_t n = uint16_t(1 + p1 % 4);
                    batch += "\x1b[" + std::to_string(n) + "A";
                    t.cursorUp(n);
                    break;
                }
                case 6:
                    // The pair between sequences against CR and LF each
                    // through the general dispatch.
                    batch += "\r\n";
                    slow.write("\r");
                    slow.write("\n");
                    break;
                default: {
                    std::string word(1 + p1 % Handler::kShortAsciiMax, ' ');
                    for (char &ch : word)
                        ch = char('a' + g() % 26);
                    batch += word;
                    for (unsigned char ch : word)
                        ASSERT_TRUE(t.print(ch).ok());
                    break;
                }
                }
                if (g() % 4 == 0) {
                    ASSERT_NO_FATAL_FAILURE(flush(step));
                }
            }
            ASSERT_NO_FATAL_FAILURE(flush(steps));
            EXPECT_FALSE(fast.handler().failed);
        }
    }
}

// EL 0 through the handler on rows whose cells hold styles, against the
// terminal's general erase from the same state: cells, row marks (the
// styled mark in particular), the style counts and the page's integrity.
TEST(PrintAscii, EraseRightOnStyledRowsMatchesTheGeneralErase) {
    struct Case {
        const char *name;
        const char *setup; // written to both terminals, 10x3
        uint16_t row, col; // 1-based position of the erase
        bool styled_after; // the row's styled mark after it
    };
    const Case cases[] = {
        {"from column 0", "\x1b[31mabc\x1b[1mdef\x1b[m", 1, 1, false},
        {"mid-row, styles on both sides", "\x1b[31mabc\x1b[32mdefgh\x1b[m", 1, 5, true},
        // The mark is kept while an erased cell had a style, as a general
        // clear keeps it.
        {"mid-row, only the erased cells styled", "abc\x1b[31mdefg\x1b[m", 1, 4, true},
        {"from the right half of a wide character", "ab\x1b[33m\xe4\xb8\xad\x1b[mxy", 1, 4, true},
        {"on a soft-wrapped row", "\x1b[31m0123456789ab\x1b[m", 1, 5, true},
        // The general erase clears the spacer head first, and so ends the
        // mark the head alone kept.
        {"on a row wrapped after a styled spacer head", "012345678\x1b[31m\xe4\xb8\xad\x1b[m", 1, 3,
         false},
        {"with the wrap pending", "\x1b[32m0123456789", 1, 0, true},
        {"on a blank row below styled ones", "\x1b[31mabc\x1b[m", 2, 1, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        VtTerminal fast(10, 3), slow(10, 3);
        for (VtTerminal *vt : {&fast, &slow}) {
            vt->write(tc.setup);
            if (tc.col != 0)
                vt->write("\x1b[" + std::to_string(tc.row) + ";" + std::to_string(tc.col) + "H");
            // A style at the cursor would send the handler the general way
            // itself; a reset neither moves it nor ends a pending wrap.
            vt->write("\x1b[m");
        }
        if (tc.col == 0) {
            ASSERT_TRUE(fast.screen().cursor.pending_wrap);
        }
        const uint32_t living = fast.screen().pages.first->page.styles.living;
        fast.write("\x1b[K");
        slow.terminal().eraseLine(terminal::EraseLineMode::right, false);
        EXPECT_EQ(difference(fast, slow), "");
        EXPECT_EQ(test_support::describe(fast.integrity()), "");
        At r = rowAt(fast, tc.row - 1u);
        EXPECT_EQ(r.row->styled(), tc.styled_after);
        EXPECT_TRUE(r.row->dirty());
        EXPECT_FALSE(r.row->wrap());
        EXPECT_FALSE(fast.screen().cursor.pending_wrap);
        EXPECT_LE(fast.screen().pages.first->page.styles.living, living);
    }
}

// --- A link longer than the page's string room -----------------------------

// The uri of the link on each cell of the active area, row by row ("-" for
// a cell without one).
std::vector<std::string> linkedUris(VtTerminal &vt) {
    std::vector<std::string> out;
    const terminal::Terminal &t = vt.terminal();
    for (uint32_t y = 0; y < t.rows; ++y) {
        At r = rowAt(vt, y);
        for (uint16_t x = 0; x < t.cols; ++x) {
            const Cell &c = r.cells[x];
            if (!c.hyperlink()) {
                out.emplace_back("-");
                continue;
            }
            const auto id = r.page->lookupHyperlink(&c);
            out.emplace_back(id ? std::string(r.page->hyperlinkUri(*id)) : "<no entry>");
        }
    }
    return out;
}

const std::string kLongUri(620, 'u');
// An id and a uri that together need more than half of a fresh page's
// string room: the cursor's copy and the one a rebuilt page's cells keep do
// not fit in it side by side.
const std::string kOpenLongLink = "\x1b]8;id=" + std::string(400, 'i') + ";" + kLongUri + "\x1b\\";

std::string repeated(const std::string &piece, int n) {
    std::string out;
    for (int k = 0; k < n; ++k)
        out += piece;
    return out;
}

std::string styledCells(int n, int blue) {
    std::string out;
    for (int k = 0; k < n; ++k)
        out += "\x1b[38;2;" + std::to_string(k) + ";0;" + std::to_string(blue) + "mx";
    return out;
}

// Cells of a letter and 60 combining marks each.
std::string clusteredCells(int n) { return repeated("e" + repeated("\xcc\x81", 60), n); }

// Whenever the cursor's page is rebuilt with a larger store while a link
// with a long id and uri is open (its cell map full, its style set full,
// its grapheme store full), the cursor starts the link again in the new page
// and the link goes on over every cell the program printed. The screen does
// not depend on how the output was split.
TEST(PrintAscii, LongLinkGoesOnOverEveryCellWhateverGrowsThePage) {
    struct Case {
        const char *name;
        std::string before; // printed without the link
        size_t before_cells;
        std::string linked; // printed with it
        size_t linked_cells;
        bool every_split;
    };
    const Case cases[] = {
        {"cell map", "", 0, std::string(104, 'x'), 104, true},
        {"style set", styledCells(100, 1), 100, styledCells(40, 2), 40, false},
        {"grapheme store", clusteredCells(30), 30, clusteredCells(40), 40, false},
    };
    for (const Case &c : cases) {
        for (const uint16_t cols : {uint16_t{37}, uint16_t{80}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(cols) + " columns");
            const std::string input = c.before + kOpenLongLink + c.linked;
            VtTerminal whole(cols, 23);
            whole.write(input);
            ASSERT_NE(whole.screen().cursor.hyperlink, nullptr);
            const auto uris = linkedUris(whole);
            for (size_t k = 0; k < uris.size(); ++k) {
                const bool linked = k >= c.before_cells && k < c.before_cells + c.linked_cells;
                ASSERT_EQ(uris[k], linked ? kLongUri : "-") << "cell " << k;
            }
            EXPECT_EQ(test_support::describe(whole.integrity()), "");

            const auto same = [&](VtTerminal &other, const std::string &how) {
                EXPECT_EQ(difference(whole, other), "") << how;
                EXPECT_EQ(linkedUris(other), uris) << how;
                EXPECT_EQ(test_support::describe(other.integrity()), "") << how;
            };
            VtTerminal bytes(cols, 23);
            for (const char ch : input)
                bytes.write(std::string_view(&ch, 1));
            same(bytes, "byte by byte");
            // Each split grows a page of its own, a few milliseconds: every
            // point of the text is taken, and of the sequence before it every
            // point at the narrow width in an optimised build, else every
            // 16th.
            const size_t text_at = input.size() - c.linked.size();
            const size_t stride = !test_support::kSlowBuild && cols == 37 ? 1 : 16;
            for (size_t at = 1; c.every_split && at < input.size(); ++at) {
                if (at < text_at && at % stride != 0) continue;
                VtTerminal split(cols, 23);
                split.write(std::string_view(input).substr(0, at));
                split.write(std::string_view(input).substr(at));
                same(split, "split at " + std::to_string(at));
                if (HasFailure()) break;
            }

            // Erasing gives every cell's reference back: the cursor's alone
            // is left, whatever the counts went through.
            whole.write("\x1b[2J");
            EXPECT_EQ(test_support::describe(whole.integrity()), "");
            bytes.write("\x1b[2J");
            EXPECT_EQ(difference(whole, bytes), "");
        }
    }
}

// Memory refused while the page grows for a long link. When the growth
// itself fails, that cell goes without the link and the link goes on; when
// starting the link again in the rebuilt page fails, the link ends cleanly
// at that cell: no cell after it is linked (to id 0 or anything else). The
// counts stay exact through an erase. Every allocation the writes make is
// refused in turn, on the ASCII path and on the code point paths (narrow and
// wide runs).
TEST(PrintAscii, RefusedMemoryEndsALongLinkCleanly) {
    struct Text {
        const char *name;
        std::string bytes;
        size_t cells;
    };
    const Text texts[] = {
        {"ascii", std::string(104, 'x'), 104},
        {"latin", repeated("\xc3\xa9", 104), 104},
        // Eighteen pairs a row and the spacer head at its end.
        {"wide", repeated("\xe4\xb8\xad", 60), 123},
    };
    for (const Text &text : texts) {
        // Refusals that ended the link: the heap copy of the restart.
        int ended = 0;
        for (const bool pages : {false, true}) {
            uint64_t calls = 0;
            {
                VtTerminal probe(37, 23);
                probe.write(kOpenLongLink);
                auto &a = pages ? probe.term.pages : probe.term.alloc;
                a.never();
                probe.write(text.bytes);
                calls = a.calls();
            }
            ASSERT_GT(calls, 0u) << text.name;
            for (uint64_t n = 1; n <= calls; ++n) {
                SCOPED_TRACE(std::string(text.name) + (pages ? ", page" : ", general") +
                             " allocation " + std::to_string(n) + " of " + std::to_string(calls));
                VtTerminal vt(37, 23);
                vt.write(kOpenLongLink);
                auto &a = pages ? vt.term.pages : vt.term.alloc;
                a.failNth(n);
                vt.write(text.bytes);
                EXPECT_EQ(test_support::describe(vt.integrity()), "");
                const auto uris = linkedUris(vt);
                size_t last = 0; // one past the last linked cell
                for (size_t k = 0; k < uris.size(); ++k) {
                    ASSERT_TRUE(uris[k] == "-" || uris[k] == kLongUri) << "cell " << k;
                    if (uris[k] != "-") last = k + 1;
                }
                if (vt.screen().cursor.hyperlink) {
                    EXPECT_EQ(last, text.cells) << "the link goes on to the last cell";
                } else {
                    ++ended;
                    for (size_t k = 0; k < last; ++k)
                        ASSERT_EQ(uris[k], kLongUri) << "cell " << k << " before the link ended";
                    EXPECT_LT(last, text.cells);
                }
                vt.write("\x1b[2J");
                EXPECT_EQ(test_support::describe(vt.integrity()), "");
            }
        }
        EXPECT_GT(ended, 0) << text.name;
    }
}

} // namespace

} // namespace print_ascii_test
