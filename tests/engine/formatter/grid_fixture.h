// A page list filled cell by cell, addressed by row over the whole list
// (history first), for the formatter tests. Store references are taken the
// way the terminal takes them: one per cell.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page/page_list.h"

namespace formatter_test {

using terminal::PageList;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::style::Style;

// Code points of a UTF-8 literal (valid input only).
inline std::vector<uint32_t> cps(std::string_view s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<uint8_t>(s[i]);
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (int k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

class Grid {
  public:
    // A list of `rows` rows (grown past the first page as needed).
    Grid(uint16_t cols, uint32_t rows) {
        auto r = PageList::init(lib::allocator::Allocator(), cols, 1);
        if (!r.ok()) std::abort();
        list_.emplace(std::move(r.value()));
        for (uint32_t i = 1; i < rows; ++i)
            if (!list_->grow().ok()) std::abort();
    }

    PageList &list() { return *list_; }
    uint16_t cols() const { return list_->cols; }
    uint64_t rows() const { return list_->total_rows; }
    size_t nodeCount() const {
        size_t n = 0;
        for (auto *p = list_->first; p; p = p->next)
            ++n;
        return n;
    }

    // The pin of global row y, column x.
    PageList::Pin pin(uint64_t y, uint16_t x = 0) const {
        for (auto *n = list_->first; n; n = n->next) {
            if (y < n->page.size.rows) return {n, static_cast<uint16_t>(y), x};
            y -= n->page.size.rows;
        }
        std::abort();
    }
    Page &page(uint64_t y) { return pin(y).node->page; }
    Row *row(uint64_t y) {
        auto p = pin(y);
        return p.node->page.getRow(p.y);
    }
    Cell *cell(uint64_t y, uint16_t x) {
        auto p = pin(y, x);
        return p.node->page.getCell(x, p.y);
    }

    // Narrow text from column x.
    Grid &text(uint64_t y, uint16_t x, std::string_view s,
               std::optional<Style> style = std::nullopt) {
        for (uint32_t cp : cps(s))
            put(y, x++, cp, style);
        return *this;
    }
    Grid &put(uint64_t y, uint16_t x, uint32_t cp, std::optional<Style> style = std::nullopt) {
        Cell *c = cell(y, x);
        c->setContentTag(Cell::ContentTag::codepoint);
        c->setCodepoint(cp);
        c->setWide(Cell::Wide::narrow);
        setStyle(y, c, style);
        return *this;
    }
    // An empty cell carrying a style.
    Grid &styledEmpty(uint64_t y, uint16_t x, const Style &style) { return put(y, x, 0, style); }
    // A wide character at x and its spacer tail at x + 1.
    Grid &wide(uint64_t y, uint16_t x, uint32_t cp, std::optional<Style> style = std::nullopt) {
        put(y, x, cp, style);
        cell(y, x)->setWide(Cell::Wide::wide);
        Cell *t = cell(y, x + 1);
        t->raw = 0;
        t->setWide(Cell::Wide::spacer_tail);
        return *this;
    }
    Grid &spacerHead(uint64_t y, uint16_t x) {
        Cell *c = cell(y, x);
        c->raw = 0;
        c->setWide(Cell::Wide::spacer_head);
        return *this;
    }
    Grid &grapheme(uint64_t y, uint16_t x, uint32_t base, std::vector<uint32_t> extra) {
        put(y, x, base);
        auto p = pin(y, x);
        for (uint32_t cp : extra)
            if (!p.node->page.appendGrapheme(row(y), cell(y, x), cp).ok()) std::abort();
        return *this;
    }
    Grid &bgPalette(uint64_t y, uint16_t x, uint8_t idx) {
        cell(y, x)->setColorPalette(idx);
        return *this;
    }
    Grid &bgRgb(uint64_t y, uint16_t x, terminal::color::RGB c) {
        cell(y, x)->setColorRgb(c);
        return *this;
    }
    // Row y soft-wraps into row y + 1.
    Grid &wrap(uint64_t y) {
        row(y)->setWrap(true);
        row(y + 1)->setWrapContinuation(true);
        return *this;
    }
    // Cells [x0, x1) of row y link to `uri` (explicit id when given). False
    // when the page's link stores are full.
    bool link(uint64_t y, uint16_t x0, uint16_t x1, std::string uri,
              std::optional<std::string> id = std::nullopt) {
        terminal::hyperlink::Hyperlink h;
        h.uri = reinterpret_cast<uint8_t *>(uri.data());
        h.uri_len = uri.size();
        if (id) {
            h.kind = terminal::hyperlink::PageEntry::Kind::explicit_;
            h.id = reinterpret_cast<uint8_t *>(id->data());
            h.id_len = id->size();
        } else {
            h.kind = terminal::hyperlink::PageEntry::Kind::implicit;
            h.implicit_id = ++implicit_;
        }
        Page &pg = page(y);
        auto r = pg.insertHyperlink(h);
        if (!r.ok()) return false;
        const uint16_t hid = r.value();
        for (uint16_t x = x0; x < x1; ++x) {
            if (x != x0) pg.hyperlink_set.use(pg.memory, hid);
            if (!pg.setHyperlink(row(y), cell(y, x), hid).ok()) {
                pg.hyperlink_set.release(pg.memory, hid);
                return false;
            }
        }
        return true;
    }

  private:
    void setStyle(uint64_t y, Cell *c, const std::optional<Style> &style) {
        Page &pg = page(y);
        if (c->styleId() != 0) pg.releaseStyle(c->styleId());
        c->setStyleId(0);
        if (!style || style->isDefault()) return;
        auto id = pg.addStyle(*style);
        if (!id.ok()) std::abort();
        c->setStyleId(id.value());
        row(y)->setStyled(true);
    }

    std::optional<PageList> list_;
    uint32_t implicit_ = 0;
};

inline Style fgPalette(uint8_t i) {
    Style s;
    s.fg_color = Style::Color::palette(i);
    return s;
}
inline Style bold() {
    Style s;
    s.flags = Style::Flags::bold;
    return s;
}

} // namespace formatter_test
