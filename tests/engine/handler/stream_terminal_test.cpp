// The handler as a whole: its initial record, the failure log of actions
// that fail (driven by a page allocator that refuses memory), the reply
// path, input written back into the stream from inside an effect, and what
// its destruction gives back.
#include <gtest/gtest.h>

#include <string>

#include "handler/reply.h"
#include "lib/log.h"
#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/row_dump.h"
#include "support/vt_terminal.h"

namespace stream_terminal_test {

namespace {

using terminal::stream_terminal::Bytes;
using terminal::stream_terminal::FixedReply;
using terminal::stream_terminal::GrowingReply;
using terminal::stream_terminal::Handler;
using test_support::VtTerminal;

Bytes bytes(std::string_view s) { return {reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

TEST(StreamTerminal, InitialRecord) {
    VtTerminal vt(80, 24);
    const Handler &h = vt.handler();
    EXPECT_EQ(&h.terminal, &vt.terminal());
    EXPECT_EQ(h.dcs.kind, terminal::stream_terminal::DcsState::Kind::inactive);
    EXPECT_EQ(h.xtgettcap_max_bytes, 1'048'576u);
    EXPECT_EQ(h.kitty_clipboard.pending, nullptr);
    EXPECT_EQ(h.kitty_clipboard.grants.len, 0u);
    EXPECT_EQ(h.kitty_clipboard.write_limit, 67'108'864u);
    EXPECT_FALSE(h.terminal_name.has_value());
    EXPECT_FALSE(h.failed);
    EXPECT_FALSE(h.title_report);
    EXPECT_FALSE(h.checksum_reports);
    EXPECT_FALSE(h.inEffect());
    EXPECT_EQ(vt.stream.osc.capture_limit, 8'388'608u);
    EXPECT_EQ(vt.stream.osc.unknown_limit, 0u);
    // A fresh handler has no effects.
    Handler bare(vt.terminal());
    EXPECT_EQ(bare.effects.write_pty, nullptr);
    EXPECT_EQ(bare.effects.render_hold, nullptr);
    EXPECT_EQ(bare.unknown_sequence, nullptr);
}

// Writes `prefix` and then `trigger` again and again, with a page allocator
// that refuses every block, until an action fails: each trigger needs one
// row more at the bottom, and the first page eventually has no room for it.
struct FailCase {
    const char *tag;
    std::string prefix;
    // Written in pieces, one write each.
    std::vector<std::string> trigger;
};

TEST(StreamTerminal, FailedActionsAreLoggedByTagAndTheStreamGoesOn) {
    const std::string line(20, '-');
    const FailCase cases[] = {
        // A character split over two writes comes from the scalar decoder.
        {"print", "\r" + line, {"\xc3", "\xa9"}},
        {"print_slice", "\r" + line, {"\xc3\xa9"}},
        {"print_slice", "\r" + line, {"x"}},
        {"print_repeat", "\rx\x1b[19b", {"\x1b[b"}},
        {"linefeed", "", {"\n"}},
        {"index",
         "",
         {"\x1b"
          "D"}},
        {"next_line",
         "",
         {"\x1b"
          "E"}},
        {"scroll_up", "", {"\x1b[S"}},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + c.trigger.front());
        test_support::LogCapture log;
        VtTerminal vt(20, 4,
                      [](terminal::Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
        vt.write("\x1b[4;1H");
        vt.term.pages.failFrom(1);
        int rounds = 0;
        while (!vt.handler().failed && rounds++ < 20'000) {
            vt.write(c.prefix);
            for (const auto &piece : c.trigger)
                vt.write(piece);
        }
        ASSERT_TRUE(vt.handler().failed);
        const std::string message =
            std::string("error handling VT action action=.") + c.tag + " err=error.OutOfMemory";
        EXPECT_EQ(log.count("stream_terminal", message), 1u);
        for (const auto &l : log.lines()) {
            if (l.scope == "stream_terminal") {
                EXPECT_EQ(l.level, 1u);
            }
        }
        EXPECT_EQ(test_support::describe(vt.integrity()), "");

        // The stream goes on: the next byte is printed, and the flag stays.
        vt.term.pages.never();
        vt.write("\x1b[1;1HZ");
        EXPECT_EQ(test_support::activeRows(vt.screen())[0].substr(0, 1), "Z");
        EXPECT_TRUE(vt.handler().failed);
        EXPECT_EQ(test_support::describe(vt.integrity()), "");
    }
}

TEST(StreamTerminal, FailedIsSetWithoutALogSink) {
    VtTerminal vt(20, 4, [](terminal::Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
    vt.term.pages.failFrom(1);
    for (int i = 0; i < 20'000 && !vt.handler().failed; ++i)
        vt.write("\n");
    EXPECT_TRUE(vt.handler().failed);
    vt.term.pages.never();
    vt.write("\n\n");
    EXPECT_TRUE(vt.handler().failed);
}

TEST(StreamTerminal, RepliesLeaveInOneWriteWithAZeroAfterThem) {
    VtTerminal vt(10, 3);
    Handler &h = vt.handler();

    FixedReply<8> fits;
    h.sendReply(fits, fits.write("\x1b[0n"));
    FixedReply<8> exact;
    h.sendReply(exact, exact.write("12345678"));
    // Nine bytes do not fit eight: nothing is sent.
    FixedReply<8> over;
    h.sendReply(over, over.write("123456789"));
    EXPECT_EQ(vt.effectLog(), "write_pty \x1b[0n | write_pty 12345678");

    // A long reply moves from its stack part to the active screen's
    // allocator and comes back whole; its memory is given back.
    vt.effects.clear();
    const auto before = vt.term.alloc.liveBlocks();
    {
        GrowingReply<16> reply(vt.terminal().allocator());
        lib::Status st;
        for (int i = 0; i < 50 && st.ok(); ++i)
            st = reply.write("0123456789");
        EXPECT_TRUE(reply.onHeap());
        h.sendReply(reply, st);
    }
    EXPECT_EQ(vt.term.alloc.liveBlocks(), before);
    ASSERT_EQ(vt.effects.size(), 1u);
    EXPECT_EQ(vt.effects[0].size(), std::string("write_pty ").size() + 500);

    // One that cannot grow is dropped.
    vt.effects.clear();
    vt.term.alloc.failFrom(1);
    {
        GrowingReply<16> reply(vt.terminal().allocator());
        h.sendReply(reply, reply.write(std::string(40, 'x')));
    }
    vt.term.alloc.never();
    EXPECT_EQ(vt.effectLog(), "");
    EXPECT_EQ(vt.term.alloc.liveBlocks(), before);

    // Without write-pty nothing leaves.
    vt.recordEffects(false);
    EXPECT_FALSE(h.canReply());
    FixedReply<8> dropped;
    h.sendReply(dropped, dropped.write("x"));
    EXPECT_EQ(vt.effectLog(), "");
}

// An effect that writes into the stream it was called from: the action in
// progress still reads the stream's buffers, so that input is refused.
TEST(StreamTerminal, InputFromInsideAnEffectIsRefused) {
    auto nested = [] {
        VtTerminal vt(10, 3);
        bool seen_busy = false;
        vt.during_effect = [&](VtTerminal &f) {
            seen_busy = f.handler().inEffect();
            f.write("NESTED");
        };
        vt.write("a\x07"
                 "b");
        return std::make_pair(test_support::activeRows(vt.screen())[0], seen_busy);
    };
#ifdef NDEBUG
    terminal::log::resetOnceTableForTest();
    test_support::LogCapture log;
    const auto [row, seen_busy] = nested();
    EXPECT_EQ(row, "ab");
    EXPECT_TRUE(seen_busy);
    const auto again = nested();
    EXPECT_EQ(again.first, "ab");
    EXPECT_EQ(log.count("stream_terminal",
                        "ignoring input written into the stream while one of its effects runs"),
              1u);
#else
    EXPECT_DEATH(nested(), "from inside one of its handler's effects");
#endif
    // After the effect the handler takes input again.
    VtTerminal vt(10, 3);
    vt.write("\x07x");
    EXPECT_FALSE(vt.handler().inEffect());
    EXPECT_EQ(test_support::activeRows(vt.screen())[0], "x");
}

TEST(StreamTerminal, DestructionGivesBackWhatItHolds) {
    test_support::TestTerminal t(10, 3);
    const auto before = t.alloc.liveBlocks();
    {
        Handler h(*t);
        ASSERT_TRUE(h.kitty_clipboard.grants.grant(t->allocator(), bytes("one"), false).ok());
        for (int i = 0; i < 9; ++i) {
            const std::string key = "more" + std::to_string(i);
            ASSERT_TRUE(h.kitty_clipboard.grants.grant(t->allocator(), bytes(key), true).ok());
        }
        EXPECT_EQ(h.kitty_clipboard.grants.len, 10u);
        EXPECT_GT(t.alloc.liveBlocks(), before);
    }
    EXPECT_EQ(t.alloc.liveBlocks(), before);
}

} // namespace

} // namespace stream_terminal_test
