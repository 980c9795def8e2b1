// The terminal's size replies: the XTWINOPS answers about the text area and
// the in-band size report of DEC 2048. Only formatting: the sizes come from
// the caller (the host's size effect, or the arguments of a resize).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/error.h"
#include "lib/writer.h"

namespace terminal::size_report {

// Numbered as the callers pass them.
enum class Kind : uint8_t {
    // DEC 2048 set, or a resize while it is: ESC [48;rows;cols;height px;width px t
    mode_2048 = 0,
    // CSI 14 t, the text area in pixels: ESC [4;height px;width px t
    text_area_pixels = 1,
    // CSI 16 t, one cell in pixels: ESC [6;cell height;cell width t
    cell_pixels = 2,
    // CSI 18 t, the text area in cells: ESC [8;rows;cols t
    text_area_cells = 3,
    // CSI 19 t, the screen in cells, the same figures as 18: ESC [9;rows;cols t
    screen_cells = 4,
};

struct Size {
    uint16_t rows = 0;
    uint16_t columns = 0;
    uint32_t cell_width = 0;  // pixels
    uint32_t cell_height = 0; // pixels
};

// The longest reply: the mode 2048 form with five-digit counts and
// fifteen-digit pixel products.
inline constexpr size_t kMaxReportBytes = 49;

// Writes the reply in one write, with no terminator; a failure of the writer
// is returned unchanged.
[[nodiscard]] lib::Status encode(lib::Writer &writer, Kind kind, const Size &size);

} // namespace terminal::size_report
