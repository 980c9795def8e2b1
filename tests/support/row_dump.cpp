/*
 * Turns terminal rows into strings that tests can compare or print. rowText gives what a reader
 * would see, and activeRows applies it to each row of the active area that can be pinned. dumpRow
 * instead shows the stored cells and row marks, including details that rowText hides, such as
 * spacers and styles.
 */
#include "support/row_dump.h"

#include <sstream>

#include "terminal/screen.h"

namespace test_support {

using terminal::page::Cell;

namespace {

void appendUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string rowText(const terminal::page::Page &page, const terminal::page::Row *row) {
    std::string out;
    const Cell *cells = page.getCells(row);
    for (uint16_t x = 0; x < page.size.cols; ++x) {
        const Cell c = cells[x];
        // A wide character also takes up spacer cells, which hold no text of their own; printing
        // them would add false spaces.
        if (c.wide() == Cell::Wide::spacer_tail || c.wide() == Cell::Wide::spacer_head) continue;
        // A blank keeps later text in its column.
        if (!c.hasText()) {
            out += ' ';
            continue;
        }
        appendUtf8(out, c.codepoint());
        // The lookup gets the address of the cell inside the page, not of the local copy c.
        if (c.hasGrapheme())
            if (auto cps = page.lookupGrapheme(&cells[x]))
                for (uint32_t cp : *cps)
                    appendUtf8(out, cp);
    }
    // Written spaces at the end are dropped as well, so they cannot be told from empty cells.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::vector<std::string> activeRows(const terminal::Screen &screen) {
    std::vector<std::string> rows;
    for (uint32_t y = 0; y < screen.pages.rows; ++y) {
        auto pin = screen.pages.pin({terminal::point::Tag::active, {0, y}});
        // The result is shorter than the screen if a row cannot be pinned.
        if (!pin) break;
        const auto &page = pin->node->restore();
        // The pin's y counts within its own page, so it can differ from the loop's y.
        rows.push_back(rowText(page, page.getRow(pin->y)));
    }
    return rows;
}

std::string dumpRow(const terminal::page::Page &page, const terminal::page::Row *row) {
    std::ostringstream s;
    const Cell *cells = page.getCells(row);
    for (uint16_t x = 0; x < page.size.cols; ++x) {
        const Cell c = cells[x];
        // Any set bit keeps a cell in the dump, even if it has no text.
        if (c.raw == 0) continue;
        // The hex setting sticks to the stream, so it is switched back before the style id.
        s << "  x=" << x << " tag=" << int(c.contentTag()) << " cp=U+" << std::hex << c.codepoint()
          << std::dec << " style=" << c.styleId() << " wide=" << int(c.wide());
        if (c.isProtected()) s << " protected";
        if (c.hyperlink()) s << " link";
        s << "\n";
    }
    s << "  row:";
    if (row->wrap()) s << " wrap";
    if (row->wrapContinuation()) s << " continuation";
    if (row->grapheme()) s << " grapheme";
    if (row->styled()) s << " styled";
    if (row->hyperlink()) s << " hyperlink";
    if (row->dirty()) s << " dirty";
    if (row->knownBlank()) s << " known-blank";
    s << "\n";
    return s.str();
}

} // namespace test_support
