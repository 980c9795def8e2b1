// The frame-log room of a client's line: reserved when the line is queued
// for the agent, used when the line is logged once written. A line queued
// behind others gets a larger sequence number than the mark alone says,
// and its record may take a digit more.
#include "server/send.h"

#include "support/daemon.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace send_test {

using namespace std::chrono_literals;

namespace {

const std::string kLine = R"({"id":1})";

// A log in `dir` with `quota`, holding eight "tx" records.
framelog::FrameLog log_with_eight(const std::string &dir, uint64_t quota) {
    auto log = framelog::FrameLog::open(dir, quota, 100ms, 1s);
    EXPECT_TRUE(log);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(log->append(framelog::Dir::Tx, kLine));
    return std::move(*log);
}

} // namespace

TEST(ReserveSend, ALineBehindPendingOnesIsReservedForTheNumberItWillGet) {
    uint64_t eight = 0;
    {
        test_support::TempDir t;
        eight = log_with_eight(t.path(), 1 << 20).used();
    }
    // The ninth record takes one digit, the tenth two.
    const uint64_t ninth = framelog::encoded_len(9, framelog::Dir::Tx, kLine);
    const uint64_t tenth = framelog::encoded_len(10, framelog::Dir::Tx, kLine);
    ASSERT_EQ(tenth, ninth + 1);
    struct Case {
        const char *name;
        uint64_t quota;
        size_t taken;
    };
    const Case cases[] = {
        {"room_for_both", eight + ninth + tenth, 2},
        // Room for two records of the ninth's size, not for the tenth.
        {"a_byte_short_of_the_tenth", eight + ninth + tenth - 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir t;
        server::SharedState shared{server::State(log_with_eight(t.path(), c.quota))};
        server::State &s = shared.state;
        std::vector<server::StdinLine> lines;
        {
            std::scoped_lock lock(shared.mutex);
            for (int i = 0; i < 2; ++i) {
                auto reserved = server::reserve_send(s, kLine);
                if (!reserved) break;
                lines.emplace_back();
                lines.back().text = kLine;
                lines.back().reserved = *reserved;
            }
            ASSERT_EQ(lines.size(), c.taken);
            EXPECT_EQ(lines[0].reserved, ninth);
            if (c.taken == 2) {
                EXPECT_EQ(lines[1].reserved, tenth);
            }
            EXPECT_EQ(s.pause_reason.has_value(), c.taken < 2);
            EXPECT_EQ(s.send_pending, c.taken);
        }
        // Each fits where it was reserved (a record that did not would end
        // the process).
        for (auto &l : lines)
            server::line_written(shared, std::move(l));
        std::scoped_lock lock(shared.mutex);
        EXPECT_EQ(s.log.hwm(framelog::Dir::Tx), 8 + c.taken);
        EXPECT_LE(s.log.used(), c.quota);
        EXPECT_EQ(s.send_reserved, 0u);
        EXPECT_EQ(s.send_pending, 0u);
    }
}

} // namespace send_test
