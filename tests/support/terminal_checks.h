// Expectations for terminal tests: integrity, where every problem the
// checkers find is reported with its description and the test goes on, and
// cursor positions that print themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "support/kitty_store.h"
#include "support/list_integrity.h"
#include "support/terminal_fixture.h"
#include "terminal/terminal.h"

namespace test_support {

// A cursor position, printed as "(x, y)" in failure messages.
struct Pos {
    uint16_t x, y;
    friend bool operator==(const Pos &, const Pos &) = default;
};
inline std::ostream &operator<<(std::ostream &o, const Pos &p) {
    return o << "(" << p.x << ", " << p.y << ")";
}
inline Pos cursorPos(const terminal::Screen &s) { return {s.cursor.x, s.cursor.y}; }

// The terminal's page lists and screens pass the integrity checker.
inline void expectSound(const terminal::Terminal &t) {
    const auto problems = terminalIntegrity(t);
    EXPECT_TRUE(problems.empty()) << describe(problems);
}

// The active screen's image store, then the whole terminal, pass their
// integrity checkers.
inline void expectSoundWithImages(TestTerminal &t) {
    const auto problems = storeIntegrity(t.screen());
    EXPECT_TRUE(problems.empty()) << describe(problems);
    const auto list = terminalIntegrity(*t);
    EXPECT_TRUE(list.empty()) << describe(list);
}

} // namespace test_support
