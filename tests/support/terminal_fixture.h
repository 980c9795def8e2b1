// Terminals for engine tests, built with the options the exported C
// constructor passes, over allocators that can be made to fail.
#pragma once

#include <functional>

#include "support/failing_alloc.h"
#include "terminal/terminal.h"

namespace test_support {

// The creation options of the exported C constructor: 10,000 bytes of
// scrollback, built-in palette, default modes 0x64002204, image limit
// 10,000,000 with load options 0, 0, 1, 0, block cursor, blink off.
terminal::Terminal::Options cTerminalOptions(uint16_t cols, uint16_t rows);

// A terminal made as the C constructor makes it (prompt redraw 1 once it is
// built), freed on destruction. Construction failure aborts: tests of
// failing construction call terminal::Terminal::init themselves.
class TestTerminal {
  public:
    using Adjust = std::function<void(terminal::Terminal::Options &)>;
    TestTerminal(uint16_t cols, uint16_t rows, const Adjust &adjust = {});
    ~TestTerminal();
    TestTerminal(const TestTerminal &) = delete;
    TestTerminal &operator=(const TestTerminal &) = delete;

    terminal::Terminal *operator->() { return &t; }
    terminal::Terminal &operator*() { return t; }
    terminal::Screen &screen() { return *t.screens.active; }

    // Frees the terminal now, with every allocation allowed, and leaves an
    // empty one for the destructor, so the blocks still live can be counted.
    void release();

    // Declared first: the terminal's memory comes from them.
    FailingAllocator alloc{FailingAllocator::Kind::general};
    FailingAllocator pages{FailingAllocator::Kind::pages};
    terminal::Terminal t;
};

// A second screen in the alternate slot, as the first switch to it makes
// one; made the active screen when asked. Null when it cannot be built.
terminal::Screen *addAlternate(TestTerminal &t, bool make_active);

} // namespace test_support
