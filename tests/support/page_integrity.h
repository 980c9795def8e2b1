// Checks a page's cross-references: every store reference a cell holds is
// present and counted exactly once, row marks cover their cells, and the
// allocators hold exactly the chunks the stores point at.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "page/page.h"

namespace test_support {

// A page in its own zeroed mapping, released on destruction.
class OwnedPage {
  public:
    explicit OwnedPage(const terminal::page::Capacity &cap, uint16_t rows_used = 0);
    ~OwnedPage();
    OwnedPage(const OwnedPage &) = delete;
    OwnedPage &operator=(const OwnedPage &) = delete;
    terminal::page::Page page;
    terminal::page::Page *operator->() { return &page; }
};

// References into a page's sets held by something other than its cells (a
// cursor holds one on its style and one on its hyperlink), by id.
struct HeldReferences {
    std::map<uint16_t, uint64_t> styles;
    std::map<uint16_t, uint64_t> hyperlinks;
};

// Problems found, one line each; empty when the page is consistent.
std::vector<std::string> pageIntegrity(const terminal::page::Page &page,
                                       const HeldReferences &held = {});

} // namespace test_support
