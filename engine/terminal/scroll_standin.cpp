// Weak stand-ins for the row-moving operations printing calls, so the print
// paths link and run inside the screen before scrolling and character
// editing are in: the real operations replace these at link time. Index
// moves down within the screen and refuses to scroll; insertBlanks shifts
// cells of the cursor row with their map entries. Each stand-in compiles
// only while the file that holds the real operation is absent, so the two
// never meet in one library; this file goes once both are in.
#include "terminal/terminal.h"

namespace terminal {

#if !__has_include("terminal/scroll.cpp")

__attribute__((weak)) lib::Status Terminal::index() {
    Screen &s = activeScreen();
    s.cursor.pending_wrap = false;
    const bool inside = s.cursor.y >= scrolling_region.top && s.cursor.y <= scrolling_region.bottom;
    lib::Status result;
    if (inside ? s.cursor.y < scrolling_region.bottom : s.cursor.y + 1 < rows)
        s.cursorDown(1);
    else
        result = lib::Error::OutOfSpace;
    if (s.cursor.semantic_content != page::Cell::SemanticContent::output) {
        if (s.cursor.semantic_content_clear_eol) {
            s.cursor.semantic_content = page::Cell::SemanticContent::output;
            s.cursor.semantic_content_clear_eol = false;
        } else {
            s.cursor.page_row->setSemanticPrompt(page::Row::SemanticPrompt::prompt_continuation);
        }
    }
    return result;
}
#endif

#if !__has_include("terminal/erase.cpp")

__attribute__((weak)) void Terminal::insertBlanks(uint16_t n) {
    Screen &s = activeScreen();
    s.cursor.pending_wrap = false;
    if (s.cursor.x < scrolling_region.left || s.cursor.x > scrolling_region.right) return;
    page::Page &p = s.cursor.page_pin->node->restore();
    page::Cell *row = s.cursor.page_cell - s.cursor.x;
    const uint16_t span = static_cast<uint16_t>(scrolling_region.right - s.cursor.x + 1);
    const uint16_t k = n < span ? n : span;
    s.clearCells(p, s.cursor.page_row, {row + scrolling_region.right + 1 - k, k});
    for (int x = scrolling_region.right - k; x >= int(s.cursor.x); --x) {
        // Map entries are keyed by the cell's offset and travel with it.
        if (row[x].hasGrapheme()) {
            const int64_t slot = p.grapheme_map.find(p.memory, p.offsetOf(&row[x]));
            const auto v = p.grapheme_map.values(p.memory)[slot];
            p.grapheme_map.removeSlot(p.memory, static_cast<uint32_t>(slot));
            *p.grapheme_map.getOrPut(p.memory, p.offsetOf(&row[x + k])).value().value = v;
        }
        if (row[x].hyperlink()) {
            const int64_t slot = p.hyperlink_map.find(p.memory, p.offsetOf(&row[x]));
            const auto v = p.hyperlink_map.values(p.memory)[slot];
            p.hyperlink_map.removeSlot(p.memory, static_cast<uint32_t>(slot));
            *p.hyperlink_map.getOrPut(p.memory, p.offsetOf(&row[x + k])).value().value = v;
        }
        row[x + k] = row[x];
        row[x] = page::Cell{};
    }
    s.cursor.page_row->setDirty(true);
}
#endif

} // namespace terminal
