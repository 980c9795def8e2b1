// Pieces the single-code-point print and the run paths share.
#pragma once

#include <cstdint>

#include "page/cell.h"
#include "terminal/terminal.h"

namespace terminal::print_detail {

inline constexpr uint32_t kTextPresentation = 0xFE0E;  // VS15
inline constexpr uint32_t kEmojiPresentation = 0xFE0F; // VS16
// Kitty's virtual placement placeholder: marks its row and always prints
// one code point at a time.
inline constexpr uint32_t kPlaceholder = 0x10EEEE;
// The most extra code points a cell keeps.
inline constexpr size_t kMaxExtraCodepoints = 64;

// The column the cursor never advances to: the screen width while the cursor
// stands right of the right margin, else one past the right margin.
inline uint16_t rightLimit(const Terminal &t) {
    const Screen &s = t.activeScreen();
    return s.cursor.x > t.scrolling_region.right
               ? t.cols
               : static_cast<uint16_t>(t.scrolling_region.right + 1);
}

// The cell word printing writes for `cp` with the cursor's attributes,
// hyperlink flag clear. Always inline: the stream's loop, where the print
// fast path sits, is past the compiler's own inlining budget.
[[gnu::always_inline]] inline uint64_t cellTemplate(const Screen::Cursor &c) {
    return (uint64_t{c.style_id} << page::Cell::kStyleShift) |
           (c.protected_ ? page::Cell::kProtectedBit : 0) |
           (static_cast<uint64_t>(c.semantic_content) << page::Cell::kSemanticShift);
}

inline uint64_t wideBits(page::Cell::Wide w) {
    return static_cast<uint64_t>(w) << page::Cell::kWideShift;
}

// Whether any cell of a row still has extra code points or a hyperlink.
inline bool anyGrapheme(const page::Cell *cells, uint16_t cols) {
    for (uint16_t x = 0; x < cols; ++x)
        if (cells[x].hasGrapheme()) return true;
    return false;
}
inline bool anyHyperlink(const page::Cell *cells, uint16_t cols) {
    for (uint16_t x = 0; x < cols; ++x)
        if (cells[x].hyperlink()) return true;
    return false;
}

} // namespace terminal::print_detail
