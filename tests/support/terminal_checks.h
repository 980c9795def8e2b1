// Integrity expectations for terminal tests: every problem the checkers find
// is reported with its description, and the test goes on.
#pragma once

#include <gtest/gtest.h>

#include "support/kitty_store.h"
#include "support/list_integrity.h"
#include "support/terminal_fixture.h"
#include "terminal/terminal.h"

namespace test_support {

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
