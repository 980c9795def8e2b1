// Whole-structure checks shared by the engine's tests and fuzz targets: a
// page list (links, totals, widths, every page's store references recounted,
// tracked pins on live nodes and rows) and a terminal (both screens, each
// cursor's pin, row and cell naming (x, y), and the references each cursor
// holds counted with its page's).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "page/page_list.h"
#include "support/page_integrity.h"

namespace terminal {
struct Terminal;
class Screen;
} // namespace terminal

namespace test_support {

// References held outside the cells, by node.
using HeldByNode = std::map<const terminal::PageList::Node *, HeldReferences>;

// Problems found, one line each; empty when the list is consistent.
std::vector<std::string> pageListIntegrity(const terminal::PageList &list,
                                           const HeldByNode &held = {});

// One screen with what its cursor holds.
std::vector<std::string> screenIntegrity(const terminal::Screen &screen);

// Both screens of a terminal and the terminal's own bookkeeping.
std::vector<std::string> terminalIntegrity(const terminal::Terminal &terminal);

// The problems as one message, for assertion output.
std::string describe(const std::vector<std::string> &problems);

} // namespace test_support
