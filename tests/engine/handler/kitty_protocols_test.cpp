// The kitty clipboard (OSC 5522) and drag-and-drop (OSC 72) commands as the
// real handler carries them out: with the effects installed at that moment,
// replies in one zero-terminated write-pty call, the handler busy while the
// host has control, and what a full reset forgets and keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/vt_terminal.h"

namespace kitty_protocols_test {

namespace {

using terminal::ClipboardItem;
using terminal::ClipboardReadReply;
using terminal::ClipboardReadRequest;
using terminal::ClipboardWriteReply;
using terminal::ClipboardWriteRequest;
using terminal::stream_terminal::Bytes;
using terminal::stream_terminal::Handler;
using test_support::VtTerminal;

Bytes bytes(std::string_view s) { return {reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }
std::string str(Bytes b) { return std::string(reinterpret_cast<const char *>(b.data()), b.size()); }

// What the doubles below saw, and whether input fed during the call got in.
struct Seen {
    std::vector<std::string> requests;
    bool remember = false;
    bool nested_refused = false;
};
Seen *g_seen = nullptr;

void answerReadsWithHi(VtTerminal &vt) {
    vt.handler().effects.clipboard_read = [](Handler &h, const ClipboardReadRequest &r) {
        std::string line = "read";
        for (Bytes m : r.mime_types)
            line += " " + str(m);
        line += r.granted ? " granted" : "";
        g_seen->requests.push_back(line);
        // The handler is busy: input from inside the effect would be
        // refused.
        g_seen->nested_refused = h.inEffect();
        const ClipboardItem items[] = {{bytes("text/plain"), bytes("hi")}};
        ClipboardReadReply reply;
        reply.result = ClipboardReadReply::Result::data;
        reply.items = items;
        reply.remember = g_seen->remember;
        r.reply(r.reply_context, reply);
    };
}

void answerWritesDone(VtTerminal &vt) {
    vt.handler().effects.clipboard_write = [](Handler &, const ClipboardWriteRequest &r) {
        std::string line = "write";
        for (const ClipboardItem &item : r.items)
            line += " " + str(item.mime) + "=" + str(item.data);
        g_seen->requests.push_back(line);
        r.reply(r.reply_context, ClipboardWriteReply{ClipboardWriteReply::Result::done, false});
    };
}

TEST(KittyProtocols, ClipboardReadRepliesInOneTerminatedWrite) {
    VtTerminal vt(20, 4);
    Seen seen;
    g_seen = &seen;
    answerReadsWithHi(vt);
    // base64("text/plain") = dGV4dC9wbGFpbg==
    vt.write("\x1b]5522;type=read;dGV4dC9wbGFpbg==\x07");
    EXPECT_EQ(seen.requests, std::vector<std::string>{"read text/plain"});
    EXPECT_TRUE(seen.nested_refused);
    EXPECT_FALSE(vt.handler().inEffect());
    EXPECT_EQ(vt.effectLog(), "write_pty \x1b]5522;type=read:status=OK\x07"
                              "\x1b]5522;type=read:status=DATA:mime=dGV4dC9wbGFpbg==;aGk=\x07"
                              "\x1b]5522;type=read:status=DONE\x07");
}

TEST(KittyProtocols, EffectsAreTakenAsInstalledAtEachCommand) {
    VtTerminal vt(20, 4);
    Seen seen;
    g_seen = &seen;
    // No read effect: EPERM; mode 5522 reads as reset.
    vt.handler().effects.clipboard_read = nullptr;
    vt.write("\x1b]5522;type=read;dGV4dC9wbGFpbg==\x1b\\");
    EXPECT_EQ(vt.effectLog(), "write_pty \x1b]5522;type=read:status=EPERM\x1b\\");
    vt.effects.clear();

    // A write started with the effect, committed after the host removed it.
    answerWritesDone(vt);
    vt.write("\x1b]5522;type=write:id=w1\x07"
             "\x1b]5522;type=wdata:mime=dGV4dC9wbGFpbg==;aGVs\x07"
             "\x1b]5522;type=wdata:mime=dGV4dC9wbGFpbg==;bG8=\x07");
    EXPECT_EQ(vt.effectLog(), "");
    vt.handler().effects.clipboard_write = nullptr;
    vt.write("\x1b]5522;type=wdata\x07");
    EXPECT_EQ(vt.effectLog(), "write_pty \x1b]5522;type=write:status=ENOSYS:id=w1\x07");
    EXPECT_TRUE(seen.requests.empty());
    EXPECT_EQ(vt.handler().kitty_clipboard.pending, nullptr);
}

TEST(KittyProtocols, FullResetForgetsGrantsAndKeepsThePendingWrite) {
    VtTerminal vt(20, 4);
    Seen seen;
    g_seen = &seen;
    seen.remember = true;
    answerReadsWithHi(vt);
    answerWritesDone(vt);
    // pw=c2VjcmV0 ("secret"), name=bmFtZQ== ("name"): remembered, then
    // granted on the next read.
    const std::string read = "\x1b]5522;type=read:pw=c2VjcmV0:name=bmFtZQ==;dGV4dC9wbGFpbg==\x07";
    vt.write(read + read);
    EXPECT_EQ(seen.requests,
              (std::vector<std::string>{"read text/plain", "read text/plain granted"}));

    vt.write("\x1b]5522;type=write:id=k\x07"
             "\x1b]5522;type=wdata:mime=dGV4dC9wbGFpbg==;aGk=\x07");
    ASSERT_NE(vt.handler().kitty_clipboard.pending, nullptr);
    vt.write("\x1b"
             "c");
    EXPECT_EQ(vt.handler().kitty_clipboard.grants.len, 0u);
    ASSERT_NE(vt.handler().kitty_clipboard.pending, nullptr);

    seen.requests.clear();
    vt.effects.clear();
    vt.write("\x1b]5522;type=wdata\x07" + read);
    EXPECT_EQ(seen.requests, (std::vector<std::string>{"write text/plain=hi", "read text/plain"}));
    EXPECT_EQ(vt.effects.front(), "write_pty \x1b]5522;type=write:status=DONE:id=k\x07");
}

TEST(KittyProtocols, DropStateLivesOnTheTerminal) {
    VtTerminal vt(20, 4);
    vt.write("\x1b]72;t=q:i=7\x07");
    EXPECT_EQ(vt.effectLog(), "write_pty \x1b]72;t=q:i=7\x07");
    vt.effects.clear();

    vt.write("\x1b]72;t=a:i=5:m=1;one \x07"
             "\x1b]72;;two\x07");
    ASSERT_NE(vt.terminal().dnd_drop, nullptr);
    EXPECT_EQ(str(vt.terminal().dnd_drop->registration.items()), "one two");
    EXPECT_EQ(vt.effectLog(), "drop_status 0");
    vt.effects.clear();

    vt.write("\x1b]72;t=r:x=2\x1b\\");
    EXPECT_EQ(vt.effectLog(),
              "write_pty \x1b]72;t=R:x=2:i=5:m=0;ENOENT:no drop data available\x1b\\");
    vt.effects.clear();

    // A reset in the middle of a chunked message ends it and keeps the
    // registration.
    vt.write("\x1b]72;t=a:i=6:m=1;three\x07"
             "\x1b"
             "c");
    ASSERT_NE(vt.terminal().dnd_drop, nullptr);
    EXPECT_FALSE(vt.terminal().dnd_drop->chunk_in_progress);
    EXPECT_EQ(str(vt.terminal().dnd_drop->registration.items()), "three");

    vt.write("\x1b]72;t=A\x07");
    EXPECT_EQ(vt.terminal().dnd_drop, nullptr);
}

} // namespace

} // namespace kitty_protocols_test
