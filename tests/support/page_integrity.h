// Checks a page's cross-references: every store reference a cell holds is
// present and counted exactly once, row marks cover their cells, and the
// allocators hold exactly the chunks the stores point at.
#pragma once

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

// Problems found, one line each; empty when the page is consistent.
std::vector<std::string> pageIntegrity(const terminal::page::Page &page);

} // namespace test_support
