// One log message through the sink: its text arrives in order, in calls of
// the whole 2,048-byte buffer until the last, however the statement cut it
// into pieces; without a sink nothing is formatted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/log.h"
#include "support/log_capture.h"

namespace log_test {

namespace {

using terminal::log::Level;
using terminal::log::Message;

// Sends text of known content through the log and checks both how it was divided into sink calls
// and that the joined calls equal what went in. A LogCapture receives the calls while it is in
// scope. The tests cover plain pieces, numbers and error names that straddle the buffer's end, and
// emit() leaving its callback alone when nobody listens.
std::string pattern(size_t n, size_t from) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (from + i) % 26);
    return s;
}

TEST(LogMessage, TextArrivesInFullBuffersThenTheRest) {
    constexpr size_t kBuf = terminal::log::kMessageBufferBytes;
    // The expected call sizes below are written out for this value, so a different buffer size
    // should stop the build here.
    static_assert(kBuf == 2048);
    struct Case {
        const char *name;
        std::vector<size_t> pieces;
        std::vector<size_t> calls;
    };
    // 100 + 3000 is 3100, one full buffer and 1052 more. Exactly 2048 bytes make a single call
    // with no empty one after it, and empty pieces make none.
    const Case cases[] = {
        {"short", {10, 20}, {30}},
        {"short then long", {100, 3000}, {2048, 1052}},
        {"exactly full", {2048}, {2048}},
        {"full in two pieces", {2047, 1}, {2048}},
        {"one past full", {2047, 2}, {2048, 1}},
        {"full, then more", {2048, 1}, {2048, 1}},
        {"one then two buffers", {1, 4096}, {2048, 2048, 1}},
        {"long alone", {5000}, {2048, 2048, 904}},
        {"empty pieces", {0, 0}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture log;
        std::string want;
        {
            // The inner block ends the message's life before the capture is read; its destructor
            // sends whatever is still buffered.
            Message m(Level::warn, "scope");
            for (size_t n : c.pieces) {
                // Starting at the offset reached so far keeps the alphabet running across pieces,
                // so a swapped or lost piece shows: pattern(3, 25) is "zab".
                const std::string piece = pattern(n, want.size());
                m.text(piece);
                want += piece;
            }
        }
        std::vector<size_t> calls;
        std::string got;
        for (const auto &l : log.lines()) {
            EXPECT_EQ(l.level, 1u);
            EXPECT_EQ(l.scope, "scope");
            calls.push_back(l.message.size());
            got += l.message;
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(got, want);
    }
}

TEST(LogMessage, NumbersAndErrorsSplitAtTheBufferEdge) {
    test_support::LogCapture log;
    const std::string xs(2046, 'x'), ys(2040, 'y');
    // Two bytes are free after xs, so "12" ends the first call and "345abc" makes the second.
    terminal::log::emit(Level::err, "page_list",
                        [&](Message &m) { m.text(xs).number(12345).hex(0xabc); });
    // ys and "err=" take 2044 bytes, so the error name is cut after "erro".
    terminal::log::line(Level::warn, "screen", ys + "err=", lib::Error::OutOfMemory);
    // Two calls for each message; fatal because the lines below index all four.
    ASSERT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(log.lines()[0].message.size(), 2048u);
    EXPECT_EQ(log.lines()[0].message + log.lines()[1].message, xs + "12345abc");
    EXPECT_EQ(log.lines()[2].message.size(), 2048u);
    EXPECT_EQ(log.lines()[2].message + log.lines()[3].message, ys + "err=error.OutOfMemory");
}

TEST(LogMessage, NothingWithoutASink) {
    // Counts callback runs, which shows that the callback itself is skipped and not merely its
    // text dropped.
    size_t filled = 0;
    terminal::log::emit(Level::err, "screen", [&](Message &) { ++filled; });
    EXPECT_EQ(filled, 0u);
    test_support::LogCapture log;
    terminal::log::emit(Level::err, "screen", [&](Message &m) {
        ++filled;
        m.text("x");
    });
    EXPECT_EQ(filled, 1u);
    EXPECT_EQ(log.count("screen", "x"), 1u);
}

} // namespace

} // namespace log_test
