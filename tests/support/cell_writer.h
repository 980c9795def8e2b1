// Puts text into a screen's cells directly, as printing would leave them
// (without moving the cursor), and reads the scrollback back as text: for
// engine tests of operations that move and erase cells.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace terminal {
class Screen;
}

namespace test_support {

// One narrow cell per byte of `ascii` from column x of active row y; a space
// leaves a blank cell. Cells take the cursor's style and protected flag.
void putText(terminal::Screen &screen, uint16_t x, uint16_t y, std::string_view ascii);
// A wide character at columns x and x + 1 of active row y.
void putWide(terminal::Screen &screen, uint16_t x, uint16_t y, uint32_t cp);
// Each active row as text (row_dump's rowText), top first, for comparisons
// that name every row.
std::vector<std::string> screenText(const terminal::Screen &screen);
// The scrollback rows as text, oldest first.
std::vector<std::string> historyText(const terminal::Screen &screen);

} // namespace test_support
