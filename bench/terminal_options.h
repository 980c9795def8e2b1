// The terminal options the exported C constructor passes, for benchmarks
// that measure a terminal as a C caller gets it.
#pragma once

#include <cstdint>

#include "terminal/terminal.h"

namespace terminal_options {

inline terminal::Terminal::Options cOptions(uint16_t cols, uint16_t rows) {
    terminal::Terminal::Options o;
    o.max_scrollback_bytes = 10'000;
    o.default_modes = 0x64002204;
    o.image_limit = 10'000'000;
    o.image_load_options = {nullptr, 0, 1, 0};
    o.cols = cols;
    o.rows = rows;
    o.default_cursor_blink = false;
    return o;
}

} // namespace terminal_options
