/*
 * Builds terminals over the fixture's two allocators, from a fixed set of options that a caller
 * may adjust. The terminal is freed through the same general allocator that built it, and
 * release() leaves a default one so that the destructor's deinit has nothing of the old terminal
 * to free again.
 */
#include "support/terminal_fixture.h"

#include <cstdio>
#include <cstdlib>

namespace test_support {

terminal::Terminal::Options cTerminalOptions(uint16_t cols, uint16_t rows) {
    terminal::Terminal::Options o;
    o.max_scrollback_bytes = 10'000;
    o.default_modes = 0x64002204;
    o.image_limit = 10'000'000;
    o.image_load_options = {nullptr, 0, 1, 0};
    o.cols = cols;
    o.rows = rows;
    o.default_cursor_style = terminal::CursorStyle::block;
    o.default_cursor_blink = false;
    o.default_kitty_keyboard_flags = 0;
    return o;
}

TestTerminal::TestTerminal(uint16_t cols, uint16_t rows, const Adjust &adjust) {
    auto o = cTerminalOptions(cols, rows);
    o.page_alloc = pages.handle();
    // Runs last, so it can replace anything set above, the page allocator included.
    if (adjust) adjust(o);
    auto made = terminal::Terminal::init(alloc.handle(), nullptr, o);
    if (!made.ok()) {
        std::fprintf(stderr, "test terminal %ux%u could not be built: %s\n", cols, rows,
                     lib::errorName(made.error()));
        std::abort();
    }
    t = made.value();
    t.flags.setPromptRedraw(1);
}

TestTerminal::~TestTerminal() { t.deinit(alloc.handle()); }

void TestTerminal::release() {
    pages.never();
    alloc.never();
    t.deinit(alloc.handle());
    t = terminal::Terminal{};
}

terminal::Screen *addAlternate(TestTerminal &t, bool make_active) {
    terminal::Screen::Options o;
    o.cols = t->cols;
    o.rows = t->rows;
    o.max_scrollback_bytes = 0;
    o.page_alloc = t.pages.handle();
    auto s = terminal::ScreenSet::createScreen(t.alloc.handle(), nullptr, o);
    // On failure the screen set has not been touched yet.
    if (!s.ok()) return nullptr;
    t->screens.slots[1] = s.value();
    t->screens.present[1] = true;
    // The pointer and the key name the same screen, so they change together.
    if (make_active) {
        t->screens.active = s.value();
        t->screens.active_key = terminal::ScreenKey::alternate;
    }
    return s.value();
}

} // namespace test_support
