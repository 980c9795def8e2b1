// Renders a range of rows of one page as plain text, VT sequences that repaint
// the cells on a cleared screen, or HTML. A screen range spans several pages,
// so each pass takes and returns a FormatState carrying owed line breaks and
// owed blank cells to the next page: the text never depends on where pages
// end. Styles and links never cross a page: each pass closes what it opened.
//
// The pass never changes the page and allocates nothing except when growing
// an attached pin map; its buffers live on the stack.
#pragma once

#include <cstdint>
#include <optional>

#include "formatter/options.h"
#include "formatter/pin_map.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "page/page.h"
#include "page/page_list.h"

namespace terminal::formatter {

// Carried from one page of a range to the next.
struct FormatState {
    // Line breaks owed before the next row that is written.
    uint64_t pending_rows = 0;
    // Blank cells owed before the next character that is written.
    uint64_t pending_blanks = 0;
    friend bool operator==(const FormatState &, const FormatState &) = default;
};

struct PageFormatter {
    // The pin map of one page: the map's coordinate count when the page began
    // (read right after its node was registered).
    struct PinMapRef {
        lib::allocator::Allocator alloc;
        PinMap::Map *map = nullptr;
        uint64_t first_index = 0;
    };

    const page::Page *page = nullptr; // already restored when it was compressed
    Options options;
    std::optional<PinMapRef> pin_map;
    // The previous page's result, applied when this page's range starts at
    // row 0 and either at column 0 or in a rectangle.
    std::optional<FormatState> state;
    uint16_t start_x = 0;
    uint16_t start_y = 0;
    std::optional<uint16_t> end_x; // inclusive; absent: the last column
    std::optional<uint16_t> end_y; // inclusive; absent: the last row
    // The column bounds apply to every row, not only the first and last.
    bool rectangle = false;
    // VT: the cell (x, y) of this page that the cursor extra prints again
    // after the content. Its implicit link is opened afresh in front of it,
    // and the link of the cell after it too: printed again under a new OSC 8
    // the cell gets a link of its own in the reader's terminal, so the
    // rendering states that boundary from the start and a repaint of the
    // repainted terminal is the same.
    std::optional<point::Coordinate> relink;
    // VT: the first row of the next page's pass in the same range, when
    // there is one (its page, row and span). A row that wraps into the row
    // after it is joined in the reader's terminal only when that row is
    // written, so the last row of this page looks at it.
    struct NextRow {
        const page::Page *page = nullptr;
        uint16_t y = 0;
        uint16_t first = 0;
        uint16_t end = 0; // exclusive
    };
    std::optional<NextRow> next_row;
    // Runs of cells of one style go through the staged fast path; off, every
    // cell takes the per-cell path. The output is the same either way.
    bool cell_runs = true;

    [[nodiscard]] lib::Result<FormatState> formatWithState(lib::Writer &w) const;

    // Records n coordinates for n owed blanks just written as spaces in front
    // of cell (x, y): (x - 1, y), (x - 2, y), ...; at column 0 the walk goes
    // on at the previous row's last column, and stays at (0, 0) once there.
    [[nodiscard]] lib::Status appendBlankPoints(const PinMapRef &ref, uint64_t n, uint16_t x,
                                                uint32_t y) const;
};

// VT: the cell as a rendering writes it. A cell holding DEL (0x7F) is
// written as an empty cell of its style: a terminal reading the rendering
// ignores DEL, so writing it would pull the rest of the row one column to
// the left. Plain text and HTML keep the character.
inline page::Cell vtShown(page::Cell c) {
    using page::Cell;
    constexpr uint64_t kDel = uint64_t{0x7F} << Cell::kContentShift;
    // Tag bit 1 clear: a text tag, with or without extra code points.
    if ((c.raw & (0x2 | Cell::kCodepointMask)) == kDel)
        c.raw &= ~(Cell::kTagMask | Cell::kCodepointMask);
    return c;
}

// VT: whether a page pass writes anything of the span [first, end) of row y
// (a row starting on a wide character's placeholder is skipped; one without
// text or background cells is a blank row).
bool vtRowWritten(const page::Page &page, uint32_t y, uint16_t first, uint16_t end);

// The content of a page-list range: the rows from `start` to `end`
// (inclusive) handed page by page to the page formatter with the carried
// state, then, for VT without trimming, the trailing blank rows as line
// breaks. This is the content half of a screen rendering; the screen's own
// extras follow it.
struct RangeFormatter {
    PageList::Pin start;
    PageList::Pin end;
    // Every row from start.x to end.x only.
    bool rectangle = false;
    Options options;
    std::optional<PinMap::Ref> pin_map;
    // See PageFormatter: the cell the cursor extra prints again.
    std::optional<PageList::Pin> relink;
    bool cell_runs = true; // see PageFormatter

    // The state after the last page (its owed rows include the last written
    // row's own line break).
    [[nodiscard]] lib::Result<FormatState> format(lib::Writer &w) const;
};

} // namespace terminal::formatter
