// Whole-structure checks shared by the engine's tests and fuzz targets: a
// page list (links, totals, widths, every page's store references recounted,
// tracked pins on live nodes and rows) and a terminal (both screens, each
// cursor's pin, row and cell naming (x, y), and the references each cursor
// holds counted with its page's).
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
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

// What the checks found in the compressed pages of one list, for a caller
// that checks the same list after every step: reading a compressed page
// means decompressing a whole page, and most of them are left as they were
// from one step to the next. A page is taken as already checked only when
// its compressed bytes, its descriptor and the references held in it all
// equal those of the last check, whose findings then stand for this one
// (the checks are a function of exactly these).
class CompressedPageMemo {
  public:
    struct Entry {
        std::vector<uint8_t> compressed;
        std::array<std::byte, sizeof(terminal::page::Page)> descriptor{};
        HeldReferences held;
        std::vector<std::string> problems;
        // The page as read from `compressed` last time. A compressed last
        // page grows by its row count alone, its bytes left as they were:
        // such a page is checked again under its new descriptor, from this
        // copy rather than from a fresh decompression of the same bytes.
        std::shared_ptr<terminal::PageList::Node::PreservedPage> plain;
    };
    std::map<const terminal::PageList::Node *, Entry> entries;
};

// Problems found, one line each; empty when the list is consistent. With a
// memo, compressed pages unchanged since the last check with it are not
// read again.
std::vector<std::string> pageListIntegrity(const terminal::PageList &list,
                                           const HeldByNode &held = {},
                                           CompressedPageMemo *memo = nullptr);

// One screen with what its cursor holds.
std::vector<std::string> screenIntegrity(const terminal::Screen &screen);

// Both screens of a terminal and the terminal's own bookkeeping.
std::vector<std::string> terminalIntegrity(const terminal::Terminal &terminal);

// The problems as one message, for assertion output.
std::string describe(const std::vector<std::string> &problems);

} // namespace test_support
