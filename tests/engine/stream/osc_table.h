// Tables of OSC payloads for the sub-parser tests: each payload is fed to a
// fresh parser over a counting allocator, and the command it becomes, the
// log lines on the way and the memory left live are checked.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "osc_fixture.h"

namespace osc_test {

struct Case {
    std::string payload;
    std::string expected;
    // Log lines, "scope: message" joined by " | "; empty for none.
    std::string log = "";
    std::optional<uint8_t> terminator = BEL;
};

inline void runTable(const char *family, const std::vector<Case> &cases) {
    for (const auto &c : cases) {
        CountingAllocator a;
        LogCapture log;
        {
            Parser p(a.handle());
            EXPECT_EQ(describe(feed(p, c.payload, c.terminator)), c.expected)
                << family << ": " << c.payload.substr(0, 80);
            EXPECT_EQ(log.joined(), c.log) << family << ": " << c.payload.substr(0, 80);
        }
        EXPECT_EQ(a.live, 0u) << family << ": " << c.payload.substr(0, 80);
    }
}

} // namespace osc_test
