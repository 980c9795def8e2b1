// The kitty drag-and-drop protocol (OSC 72): exact replies, the drop state
// a terminal keeps (created, chunked, reset, removed, freed with the
// terminal), strict metadata, and what running out of memory does.
#include <gtest/gtest.h>

#include <memory>

#include "kitty/dnd_protocol.h"
#include "kitty/dnd_response.h"
#include "stream/stream.h"
#include "support/failing_alloc.h"
#include "support/kitty_host.h"
#include "support/log_capture.h"
#include "support/terminal_fixture.h"

namespace dnd_protocol_test {

namespace {

using namespace test_support;
using terminal::kitty::dnd_drop::Metadata;
using terminal::kitty::dnd_drop::State;
using terminal::kitty::dnd_protocol::parseMetadata;

const std::string BEL = "\x07";
const std::string ST = "\x1b\\";

std::string dnd(std::string_view meta, std::optional<std::string_view> payload = std::nullopt,
                const std::string &term = BEL) {
    std::string s = "\x1b]72;" + std::string(meta);
    if (payload) s += ";" + std::string(*payload);
    return s + term;
}

// Feeds OSC 72 commands to the drop state of a real terminal, as the
// terminal's handler does.
class DropTest : public ::testing::Test {
  protected:
    TestTerminal term{80, 24};
    KittyHost host;

    State *&drop() { return term->dnd_drop; }
    void send(std::string_view bytes) {
        // The stream cuts the sequences; each command goes to the state.
        struct Handler {
            DropTest *t;
            void vtPrintAscii(std::span<const uint8_t>) {}
            void vt(const terminal::stream::Action &a) {
                if (a.tag != terminal::stream::Tag::kitty_dnd) return;
                terminal::kitty::dnd_protocol::vt(t->drop(), t->term.alloc.handle(),
                                                  t->host.dndEffects(), a.osc->kitty_dnd);
            }
        };
        terminal::stream::Stream<Handler> s(Handler{this});
        s.consumeInput(bytes);
    }
    std::string replies() { return std::exchange(host.pty, std::string()); }
    std::string registration() { return str(drop()->registration.items()); }
};

TEST_F(DropTest, QueriesAndDragOutAnswers) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {dnd("t=q:i=7"), dnd("t=q:i=7")},
        {dnd("t=q", std::nullopt, ST), dnd("t=q", std::nullopt, ST)},
        {dnd("i=9:t=q", "ignored"), dnd("t=q:i=9")},
        {dnd("t=p:i=3", std::nullopt, ST),
         dnd("t=E:i=3:m=0", "EPERM:drag out is not supported by this terminal", ST)},
        {dnd("t=P"), dnd("t=E:m=0", "EPERM:drag out is not supported by this terminal")},
        {dnd("t=o:x=0"), dnd("t=E:m=0", "EPERM:drag out is not supported by this terminal")},
        {dnd("t=o:x=1"), ""},
        // Accepted and ignored, and no type at all.
        {dnd("t=E") + dnd("t=M") + dnd("t=R") + dnd("t=e") + dnd("t=k") + dnd("") + dnd("i=1"), ""},
        // Data requests without a drop state carry no client id.
        {dnd("t=r:x=2"), dnd("t=R:x=2:m=0", "ENOENT:no drop data available")},
        {dnd("t=r:x=1:y=-4"), dnd("t=R:x=1:y=-4:m=0", "EINVAL:remote drop data is not supported")},
        {dnd("t=r:x=1:y=3:Y=2"),
         dnd("t=R:x=1:Y=2:m=0", "EINVAL:remote drop data is not supported")},
        {dnd("t=r:x=-5"), dnd("t=R:x=-5:m=0", "ENOENT:no drop data available")},
        {dnd("t=r:x=4294967295"), dnd("t=R:x=-1:m=0", "ENOENT:no drop data available")},
        {dnd("t=r"), ""},
    };
    for (const auto &c : cases) {
        send(c.in);
        EXPECT_EQ(replies(), c.out) << c.in;
    }
    EXPECT_EQ(drop(), nullptr);
    EXPECT_TRUE(host.drop_notes.empty());
}

TEST_F(DropTest, StrictMetadata) {
    const struct {
        std::string text;
        std::optional<Metadata> expected;
    } cases[] = {
        {"", Metadata{}},
        {"t=a:i=5:o=2:m=1", Metadata{5, 2, 0, 0, 0, 0, 'a', true}},
        {"x=-5:y=12:X=0:Y=-2147483648", Metadata{0, 0, -5, 12, 0, INT32_MIN, 0, false}},
        {"i=4294967295", Metadata{UINT32_MAX, 0, 0, 0, 0, 0, 0, false}},
        {"m=0", Metadata{}},
        {"i=1:i=2", Metadata{2, 0, 0, 0, 0, 0, 0, false}},
        {"x=0000000001", Metadata{0, 0, 1, 0, 0, 0, 0, false}},
        {"x=4294967296", std::nullopt},
        {"x=12a", std::nullopt},
        {"x=00000000001", std::nullopt},
        {"x=", std::nullopt},
        {"x=-", std::nullopt},
        {"i=-1", std::nullopt},
        {"t=z", std::nullopt},
        {"t=aa", std::nullopt},
        {"t=", std::nullopt},
        {"q=1", std::nullopt},
        {"tt=a", std::nullopt},
        {"t", std::nullopt},
        {"t=a:", std::nullopt},
        {":t=a", std::nullopt},
        {"t=a::i=1", std::nullopt},
        {"t=a;i=1", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseMetadata(c.text), c.expected) << c.text;
    // An ignored command changes nothing.
    send(dnd("t=a:i=5") + dnd("t=r:x=4294967296") + dnd("t=A:x=12a"));
    EXPECT_EQ(replies(), "");
    ASSERT_NE(drop(), nullptr);
}

TEST_F(DropTest, RegistrationAndDataRequests) {
    send(dnd("t=a:i=5", "text/plain"));
    ASSERT_NE(drop(), nullptr);
    EXPECT_EQ(drop()->client_id, 5u);
    EXPECT_EQ(registration(), "text/plain");
    EXPECT_EQ(host.drop_notes, std::vector<uint8_t>{0});
    send(dnd("t=r:x=2"));
    EXPECT_EQ(replies(), dnd("t=R:x=2:i=5:m=0", "ENOENT:no drop data available"));
    // A query answers with the command's own id, not the state's.
    send(dnd("t=q"));
    EXPECT_EQ(replies(), dnd("t=q"));
    // A new registration replaces the payload and the id; x=1 is ignored.
    send(dnd("t=a:i=6", "image/png"));
    send(dnd("t=a:i=7:x=1", "nothing"));
    EXPECT_EQ(registration(), "image/png");
    EXPECT_EQ(drop()->client_id, 6u);
    EXPECT_EQ(host.drop_notes, (std::vector<uint8_t>{0, 0}));
}

TEST_F(DropTest, ChunkedRegistration) {
    send(dnd("t=a:m=1:i=3", "first "));
    EXPECT_TRUE(host.drop_notes.empty());
    EXPECT_TRUE(drop()->chunk_in_progress);
    // A continuation uses the first command's metadata; empty metadata ends
    // the message.
    send(dnd("m=1:t=q:i=99", "second "));
    EXPECT_EQ(replies(), "");
    send(dnd("", "third"));
    EXPECT_EQ(registration(), "first second third");
    EXPECT_EQ(drop()->client_id, 3u);
    EXPECT_FALSE(drop()->chunk_in_progress);
    EXPECT_EQ(host.drop_notes, std::vector<uint8_t>{0});

    // More than 1,048,576 bytes in all: the payload that would pass the
    // limit is dropped, the registration keeps the rest.
    const std::string half(600'000, 'h');
    send(dnd("t=a:m=1", half));
    send(dnd("m=1", half));
    send(dnd("", "end"));
    EXPECT_EQ(registration(), half + "end");
    // Exactly the limit fits.
    send(dnd("t=a", std::string(1'048'576, 'x')));
    EXPECT_EQ(drop()->registration.len, 1'048'576u);
}

TEST_F(DropTest, AcceptedTypesAndEndOfDrop) {
    send(dnd("t=m:o=2", "text/plain"));
    EXPECT_EQ(drop(), nullptr) << "ignored without a drop state";
    send(dnd("t=a:i=1"));
    host.drop_notes.clear();
    send(dnd("t=m:o=2", "text/plain text/uri-list"));
    EXPECT_EQ(str(drop()->accepted.items()), std::string("text/plain\0text/uri-list\0", 25));
    EXPECT_EQ(drop()->accepted_operation, 2);
    EXPECT_FALSE(drop()->accept_in_progress);
    EXPECT_EQ(host.drop_notes, std::vector<uint8_t>{1});
    // An accept in chunks: the operation of its first message, an
    // operation other than 1 or 2 is 0.
    send(dnd("t=m:o=7:m=1", "a/b "));
    EXPECT_TRUE(drop()->accept_in_progress);
    EXPECT_EQ(drop()->accepted_operation, 0);
    send(dnd("o=1", "c/d"));
    EXPECT_EQ(str(drop()->accepted.items()), std::string("a/b\0c/d\0", 8));
    EXPECT_EQ(drop()->accepted_operation, 0);
    // The end of a drop forgets the accepted types, without a reply.
    send(dnd("t=r:x=0"));
    EXPECT_EQ(replies(), "");
    EXPECT_EQ(drop()->accepted.len, 0u);
}

TEST_F(DropTest, RemovalAndFullReset) {
    send(dnd("t=a:i=2", "reg"));
    send(dnd("t=a:m=1", "part"));
    // A full reset ends the chunked message and keeps the state.
    term->fullReset();
    ASSERT_NE(drop(), nullptr);
    EXPECT_FALSE(drop()->chunk_in_progress);
    EXPECT_EQ(registration(), "part");
    send(dnd("t=q:i=4"));
    EXPECT_EQ(replies(), dnd("t=q:i=4"));
    host.drop_notes.clear();
    // The state and its registration's buffer go.
    const int64_t held = term.alloc.liveBlocks();
    send(dnd("t=A"));
    EXPECT_EQ(drop(), nullptr);
    EXPECT_EQ(term.alloc.liveBlocks(), held - 2);
    EXPECT_EQ(host.drop_notes, std::vector<uint8_t>{0});
    send(dnd("t=m", "text/plain") + dnd("t=A"));
    EXPECT_EQ(drop(), nullptr);
    EXPECT_EQ(host.drop_notes, std::vector<uint8_t>{0});
    // A state left at the end goes with the terminal.
    send(dnd("t=a", "kept"));
}

TEST_F(DropTest, WithoutEffectsNothingIsSentOrTold) {
    host.has_pty = false;
    host.has_drop = false;
    send(dnd("t=q:i=7") + dnd("t=a", "x"));
    EXPECT_EQ(host.pty_writes, 0u);
    EXPECT_TRUE(host.drop_notes.empty());
    EXPECT_NE(drop(), nullptr);
}

TEST(DropReply, LongPayloadsAreCutIntoMessages) {
    const std::string payload(4096 * 2 + 1, 'p');
    lib::StringWriter w;
    ASSERT_TRUE(terminal::kitty::dnd_response::encode(w, "t=x", 12, span(payload),
                                                      terminal::osc::Terminator::bel)
                    .ok());
    EXPECT_EQ(w.out, dnd("t=x:i=12:m=1", std::string(4096, 'p')) +
                         dnd("t=x:i=12:m=1", std::string(4096, 'p')) + dnd("t=x:i=12:m=0", "p"));
}

// Every allocation of a command refused in turn: nothing is sent, the
// warning is logged, nothing leaks.
TEST(DropMemory, RefusedAllocationsSendNothing) {
    for (const std::string &input : {
             dnd("t=a:i=1", "text/plain"),
             dnd("t=a:i=1") + dnd("t=m", "a b"),
             dnd("t=a:m=1", "a") + dnd("", "b") + dnd("t=r:x=1") + dnd("t=A"),
         }) {
        for (uint64_t n = 1;; ++n) {
            FailingAllocator a;
            LogCapture log;
            KittyHost host;
            State *state = nullptr;
            struct Handler {
                State *&state;
                FailingAllocator &a;
                KittyHost &host;
                void vtPrintAscii(std::span<const uint8_t>) {}
                void vt(const terminal::stream::Action &act) {
                    if (act.tag == terminal::stream::Tag::kitty_dnd)
                        terminal::kitty::dnd_protocol::vt(state, a.handle(), host.dndEffects(),
                                                          act.osc->kitty_dnd);
                }
            };
            terminal::stream::Stream<Handler> s(Handler{state, a, host});
            a.failNth(n);
            s.consumeInput(input);
            const bool refused = a.refused() > 0;
            State::destroy(state, a.handle());
            EXPECT_EQ(a.liveBlocks(), 0) << input << " " << n;
            if (!refused) break;
            EXPECT_EQ(
                log.count("stream_terminal", "error handling kitty dnd err=error.OutOfMemory"), 1u)
                << input << " " << n;
        }
    }
}

} // namespace

} // namespace dnd_protocol_test
