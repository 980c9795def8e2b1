// Readable forms of rows for test assertions and failure messages.
#pragma once

#include <string>
#include <vector>

#include "page/page.h"

namespace terminal {
class Screen;
}

namespace test_support {

// The row's text as UTF-8: each cell's code point with its extra code
// points, an empty cell as a space, spacer cells skipped, trailing spaces
// dropped.
std::string rowText(const terminal::page::Page &page, const terminal::page::Row *row);
// The text of every row of a screen's active area, top first.
std::vector<std::string> activeRows(const terminal::Screen &screen);
// One line per non-empty cell: column, code point, style id, width and the
// marks it carries; then the row's marks. For failure output.
std::string dumpRow(const terminal::page::Page &page, const terminal::page::Row *row);

} // namespace test_support
