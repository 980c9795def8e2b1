// Continuation replay into a real stream and terminal: a faithful
// continuation leaves the parser exactly mid-sequence, so the next write
// completes it; anything that would not render back to itself is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/writer.h"
#include "snapshot/replay.h"
#include "support/row_dump.h"
#include "support/terminal_checks.h"
#include "support/vt_terminal.h"

namespace replay_test {

using test_support::activeRows;
using test_support::cursorPos;
using test_support::Pos;
using test_support::VtTerminal;

namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

lib::Status replay(VtTerminal &vt, std::string_view bytes, uint64_t max = 65'536) {
    vt.stream.setContinuationMaxBytes(vt.screen().alloc, max);
    return terminal::snapshot::replay::restoreContinuation(vt.stream, vt.screen().alloc,
                                                           bytesOf(bytes));
}

TEST(ContinuationReplay, OpenCsiCompletesWithTheNextWrite) {
    VtTerminal vt(20, 4);
    ASSERT_TRUE(replay(vt, "\x1b[3").ok());
    // Nothing printed or moved yet.
    EXPECT_EQ(cursorPos(vt.screen()), (Pos{0, 0}));
    vt.write("1mX");
    const auto &fg = vt.screen().cursor.style.fg_color;
    EXPECT_EQ(fg.kind, terminal::style::Style::Color::Kind::palette);
    EXPECT_EQ(fg.paletteIndex(), 1);
    EXPECT_EQ(activeRows(vt.screen())[0], "X");
}

TEST(ContinuationReplay, PartialCharacterPrintsInOneCellOnceCompleted) {
    VtTerminal vt(20, 4);
    // The first two bytes of U+20AC.
    ASSERT_TRUE(replay(vt, "\xE2\x82").ok());
    EXPECT_EQ(cursorPos(vt.screen()), (Pos{0, 0}));
    vt.write("\xAC");
    EXPECT_EQ(activeRows(vt.screen())[0], "\xE2\x82\xAC");
    EXPECT_EQ(cursorPos(vt.screen()), (Pos{1, 0}));
}

std::string held(VtTerminal &vt) {
    lib::StringWriter w;
    EXPECT_TRUE(vt.stream.writeContinuation(w).ok());
    EXPECT_TRUE(w.flush().ok());
    return w.out;
}

TEST(ContinuationReplay, LongOscSpansChunksAndIsHeldWhole) {
    VtTerminal vt(20, 4);
    // 5,000 bytes: fed as 4,096 and 904.
    std::string osc = "\x1b]2;";
    osc.append(5000 - osc.size(), 't');
    ASSERT_TRUE(replay(vt, osc, 8192).ok());
    EXPECT_EQ(held(vt), osc);
    // A write as the handle makes it: consumed, then tracked.
    vt.write("\x07");
    vt.stream.trackContinuation(bytesOf("\x07"));
    EXPECT_EQ(held(vt), "");
    // As if the whole sequence had come in one write.
    VtTerminal direct(20, 4);
    direct.write(osc + "\x07");
    EXPECT_EQ(vt.terminal().title.view(), direct.terminal().title.view());
}

TEST(ContinuationReplay, RefusesWhatDoesNotRenderBackToItself) {
    struct Case {
        const char *name;
        std::string bytes;
        uint64_t max;
        lib::Error want;
    };
    const std::vector<Case> cases = {
        {"completes a sequence", "\x1b[31m", 65'536, lib::Error::InvalidContinuation},
        {"prints", "a", 65'536, lib::Error::InvalidContinuation},
        // A C1 CSI opens the same sequence, but renders as ESC [.
        {"eight-bit introducer",
         "\x9b"
         "3",
         65'536, lib::Error::InvalidContinuation},
        {"longer than the tracker holds", "\x1b]2;abcdefgh", 4,
         lib::Error::ContinuationUnavailable},
        {"tracking off", "\x1b[3", 0, lib::Error::ContinuationDisabled},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VtTerminal vt(20, 4);
        auto st = replay(vt, c.bytes, c.max);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.want);
    }
}

} // namespace

} // namespace replay_test
