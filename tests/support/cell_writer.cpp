/*
 * Edits page memory directly, bypassing the cursor's own printing path. Both writers find the row,
 * clear the target columns, fill and style the cells, then update the row's flags. The readers go
 * the other way, turning rows back into text.
 */
#include "support/cell_writer.h"

#include <cstdlib>

#include "support/row_dump.h"
#include "terminal/screen.h"

namespace test_support {

using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::point::Tag;

namespace {

struct At {
    Page *page;
    Row *row;
    Cell *cells;
};

At rowAt(terminal::Screen &s, uint16_t y) {
    auto pin = s.pages.pin({Tag::active, {0, y}});
    // A row outside the active area aborts the test program.
    if (!pin) std::abort();
    Page &p = pin->node->restore();
    Row *row = p.getRow(pin->y);
    return {&p, row, p.getCells(row)};
}

void styleCell(terminal::Screen &s, const At &at, Cell &c) {
    c.setProtected(s.cursor.protected_);
    // The style id is applied only when the row shares the cursor's page; elsewhere the cell gets
    // just the protected flag.
    if (s.cursor.style_id != 0 && at.page == &s.cursor.page_pin->node->restore()) {
        at.page->useStyle(s.cursor.style_id);
        c.setStyleId(s.cursor.style_id);
        at.row->setStyled(true);
    }
}

} // namespace

void putText(terminal::Screen &s, uint16_t x, uint16_t y, std::string_view ascii) {
    At at = rowAt(s, y);
    // The end column is exclusive: "ab" at x = 3 clears 3 and 4. The text must fit within the row.
    at.page->clearCells(at.row, x, static_cast<uint16_t>(x + ascii.size()));
    for (size_t i = 0; i < ascii.size(); ++i) {
        if (ascii[i] == ' ') continue;
        Cell &c = at.cells[x + i];
        // The cast stops a byte such as 0xE9 from sign-extending into a huge codepoint.
        c.setCodepoint(static_cast<uint8_t>(ascii[i]));
        styleCell(s, at, c);
    }
    at.row->setKnownBlank(false);
    at.row->setDirty(true);
}

void putWide(terminal::Screen &s, uint16_t x, uint16_t y, uint32_t cp) {
    At at = rowAt(s, y);
    at.page->clearCells(at.row, x, static_cast<uint16_t>(x + 2));
    at.cells[x].setCodepoint(cp);
    at.cells[x].setWide(Cell::Wide::wide);
    at.cells[x + 1].setWide(Cell::Wide::spacer_tail);
    styleCell(s, at, at.cells[x]);
    at.row->setKnownBlank(false);
    at.row->setDirty(true);
}

std::vector<std::string> screenText(const terminal::Screen &s) { return activeRows(s); }

std::vector<std::string> historyText(const terminal::Screen &s) {
    std::vector<std::string> out;
    // With 30 total rows and 24 active, the 6 oldest are history.
    const uint64_t n = s.pages.total_rows - s.pages.rows;
    for (uint64_t y = 0; y < n; ++y) {
        auto pin = s.pages.pin({Tag::history, {0, static_cast<uint32_t>(y)}});
        if (!pin) break;
        const Page &p = pin->node->restore();
        out.push_back(rowText(p, p.getRow(pin->y)));
    }
    return out;
}

} // namespace test_support
