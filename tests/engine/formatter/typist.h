// Text put on a terminal's active screen the way printing puts it, through
// the cursor and cell operations: each cell takes the cursor's style, link
// and protection; the cursor advances and stops with a pending wrap in the
// last column; the next character first soft-wraps the row, and a line feed
// at the bottom scrolls the page list. Wide characters that do not fit leave
// a spacer head. No VT stream is involved.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/terminal_fixture.h"
#include "terminal/terminal.h"

namespace formatter_test {

class Typist {
  public:
    explicit Typist(test_support::TestTerminal &t) : t_(t) {}

    terminal::Screen &screen() { return t_.screen(); }

    // Narrow characters.
    Typist &type(std::string_view utf8) {
        for (uint32_t cp : decode(utf8))
            print(cp, false);
        return *this;
    }
    // One character of two cells.
    Typist &wide(uint32_t cp) {
        print(cp, true);
        return *this;
    }
    // Extra code points joined to the last printed cell.
    Typist &join(std::vector<uint32_t> extra) {
        auto &s = screen();
        terminal::page::Cell *cell = last_cell_;
        for (uint32_t cp : extra)
            EXPECT_TRUE(s.appendGrapheme(cell, cp).ok());
        return *this;
    }
    // CR LF.
    Typist &newline() {
        auto &s = screen();
        s.cursor.pending_wrap = false;
        lineFeed();
        s.cursorHorizontalAbsolute(0);
        return *this;
    }
    Typist &at(uint16_t x, uint16_t y) {
        screen().cursorAbsolute(x, y);
        screen().cursor.pending_wrap = false;
        return *this;
    }
    Typist &style(const terminal::style::Style &st) {
        auto &s = screen();
        const auto previous = s.cursor.style;
        s.cursor.style = st;
        EXPECT_TRUE(s.commitStyle(previous).ok());
        return *this;
    }

  private:
    static std::vector<uint32_t> decode(std::string_view s) {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < s.size();) {
            const auto c = static_cast<uint8_t>(s[i]);
            const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            uint32_t cp = len == 1 ? c : c & (0x7F >> len);
            for (int k = 1; k < len; ++k)
                cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
            out.push_back(cp);
            i += len;
        }
        return out;
    }

    void lineFeed() {
        auto &s = screen();
        if (s.cursor.y + 1 < t_->rows) {
            s.cursorDown(1);
            return;
        }
        const uint16_t x = s.cursor.x;
        ASSERT_TRUE(s.pages.grow().ok());
        s.cursorReload();
        s.cursorAbsolute(x, static_cast<uint16_t>(t_->rows - 1));
    }

    void softWrap() {
        auto &s = screen();
        s.cursor.page_row->setWrap(true);
        s.cursor.pending_wrap = false;
        lineFeed();
        s.cursorHorizontalAbsolute(0);
        s.cursor.page_row->setWrapContinuation(true);
    }

    void put(terminal::page::Cell *c, uint32_t cp, terminal::page::Cell::Wide w) {
        auto &s = screen();
        c->setContentTag(terminal::page::Cell::ContentTag::codepoint);
        c->setCodepoint(cp);
        c->setWide(w);
        c->setProtected(s.cursor.protected_);
        terminal::page::Page &p = s.cursor.page_pin->node->restore();
        if (s.cursor.style_id != 0 && cp != 0) {
            p.useStyle(s.cursor.style_id);
            c->setStyleId(s.cursor.style_id);
            s.cursor.page_row->setStyled(true);
        }
        s.cursor.page_row->setKnownBlank(false);
        s.cursor.page_row->setDirty(true);
    }

    void print(uint32_t cp, bool is_wide) {
        using Wide = terminal::page::Cell::Wide;
        auto &s = screen();
        const uint16_t cols = t_->cols;
        if (s.cursor.pending_wrap) softWrap();
        if (is_wide && s.cursor.x == cols - 1) {
            // No room for both halves: a placeholder, and the character
            // goes on the next row.
            terminal::page::Page &p = s.cursor.page_pin->node->restore();
            p.clearCells(s.cursor.page_row, s.cursor.x, cols);
            s.cursor.page_cell->setWide(Wide::spacer_head);
            softWrap();
        }
        terminal::page::Page &p = s.cursor.page_pin->node->restore();
        const uint16_t n = is_wide ? 2 : 1;
        p.clearCells(s.cursor.page_row, s.cursor.x, static_cast<uint16_t>(s.cursor.x + n));
        terminal::page::Cell *c = s.cursor.page_cell;
        put(c, cp, is_wide ? Wide::wide : Wide::narrow);
        last_cell_ = c;
        if (s.cursor.hyperlink_id != 0) {
            EXPECT_TRUE(s.cursorSetHyperlink().ok());
        }
        if (is_wide) {
            s.cursorHorizontalAbsolute(static_cast<uint16_t>(s.cursor.x + 1));
            terminal::page::Cell *tail = s.cursor.page_cell;
            tail->raw = 0;
            tail->setWide(Wide::spacer_tail);
            tail->setProtected(s.cursor.protected_);
            if (s.cursor.hyperlink_id != 0) {
                EXPECT_TRUE(s.cursorSetHyperlink().ok());
            }
        }
        if (s.cursor.x + 1 < cols)
            s.cursorHorizontalAbsolute(static_cast<uint16_t>(s.cursor.x + 1));
        else
            s.cursor.pending_wrap = true;
    }

    test_support::TestTerminal &t_;
    terminal::page::Cell *last_cell_ = nullptr;
};

} // namespace formatter_test
