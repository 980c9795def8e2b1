// A full reset lets go of a whole history and keeps its blocks for the
// history that grows back. Whatever a program prints after it, the terminal
// must read exactly as one that never held anything and was fed the same
// bytes: no cell, mark or store reference of the old pages may show.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/effort.h"
#include "support/row_dump.h"
#include "support/vt_terminal.h"
#include "terminal/terminal.h"

namespace reset_regrowth_test {

namespace {

using test_support::VtTerminal;

// As the screen model makes its terminals: history limited by rows only,
// grapheme clustering on. A short limit keeps the test quick; it still
// spans several pages at both widths.
void screenModelOptions(terminal::Terminal::Options &o) {
    o.max_scrollback_bytes.reset();
    o.max_scrollback_rows = 1'500;
    o.default_modes |= terminal::mode_bit::kGraphemeCluster;
    o.image_limit = 0;
}

// Every row of the primary screen's list, oldest first, cell by cell.
std::vector<std::string> allRows(VtTerminal &t) {
    std::vector<std::string> rows;
    const auto &pages = t.terminal().screens.slots[0]->pages;
    for (auto *n = pages.first; n; n = n->next) {
        const auto &p = n->restore();
        for (uint16_t y = 0; y < p.size.rows; ++y)
            rows.push_back(test_support::dumpRow(p, p.getRow(y)));
    }
    return rows;
}

// Lines that use every store a page has: styles, links, extra code points,
// wide characters.
std::string busyLines(size_t lines) {
    std::string out;
    for (size_t i = 0; i < lines; ++i) {
        out += "\x1b[38;5;" + std::to_string(i % 256) + "m" + std::to_string(i);
        out += " \x1b]8;id=" + std::to_string(i % 7) + ";https://x.test/" + std::to_string(i % 5) +
               "\x1b\\link\x1b]8;;\x1b\\";
        out += " e\xcc\x81 \xe4\xb8\x80\xe4\xb8\x81 \x1b[1;48;2;1;2;" + std::to_string(i % 200) +
               "mbold\x1b[0m";
        out += std::string(i % 90, '.') + "\r\n";
    }
    return out;
}

TEST(FullResetRegrowth, ReadsAsAFreshTerminalFedTheSameBytes) {
    struct Case {
        uint16_t cols, rows;
    };
    const Case cases[] = {{80, 24}, {160, 50}};
    std::mt19937_64 rng(0x5eedu);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        VtTerminal used(c.cols, c.rows, screenModelOptions);
        VtTerminal fresh(c.cols, c.rows, screenModelOptions);
        used.write(busyLines(3'000));
        used.write("\x1b"
                   "c");
        // A binary file's bytes, their own full resets among them, fed in
        // the pieces a PTY read gives.
        std::string bytes(test_support::scaled<size_t>(768 * 1024, 8), '\0');
        for (auto &b : bytes)
            b = static_cast<char>(rng());
        bytes += busyLines(2'000);
        for (size_t at = 0; at < bytes.size(); at += 16 * 1024) {
            const std::string_view piece = std::string_view(bytes).substr(at, 16 * 1024);
            used.write(piece);
            fresh.write(piece);
            used.effects.clear();
            fresh.effects.clear();
        }
        const auto problems = used.integrity();
        ASSERT_TRUE(problems.empty()) << problems.front();
        EXPECT_EQ(used.screen().cursor.x, fresh.screen().cursor.x);
        EXPECT_EQ(used.screen().cursor.y, fresh.screen().cursor.y);
        const auto want = allRows(fresh);
        const auto got = allRows(used);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "row " << i << " of " << got.size();
    }
}

} // namespace

} // namespace reset_regrowth_test
