// The kitty clipboard protocol (OSC 5522) end to end through the stream:
// the exact replies a program receives, what the host is asked, writes
// gathered over many commands, remembered permissions, and what happens
// when memory runs out at each step.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "kitty/clipboard_command.h"
#include "kitty/clipboard_response.h"
#include "lib/base64.h"
#include "stream/stream.h"
#include "support/effort.h"
#include "support/failing_alloc.h"
#include "support/kitty_host.h"
#include "support/log_capture.h"

namespace clipboard_protocol_test {

namespace {

using namespace test_support;
using terminal::ClipboardKind;
using terminal::ClipboardReadReply;
using terminal::ClipboardWriteReply;
using terminal::kitty::clipboard_protocol::Clipboard;

// The two terminators an OSC may end with. A reply ends with the one its triggering command used,
// so tests that send ST also expect ST back.
const std::string BEL = "\x07";
const std::string ST = "\x1b\\";

// The string is sized up front, so the encoder writes into a span of exactly the room it needs and
// its result can be dropped. Padding is part of the output: b64("hi") is the four characters
// "aGk=".
std::string b64(std::string_view s) {
    std::string out(lib::base64::encodedSize(s.size()), '\0');
    (void)lib::base64::encode(span(s), std::span<char>(out));
    return out;
}

// An OSC 5522 sequence, or one of its replies: "\x1b]5522;" metadata, ";"
// payload when given, terminator.
std::string osc(std::string_view meta, std::optional<std::string_view> payload = std::nullopt,
                const std::string &term = BEL) {
    std::string s = "\x1b]5522;" + std::string(meta);
    // An absent payload leaves the second semicolon out, while an empty one still writes it. The
    // tests use both forms: osc("type=wdata") is the commit, and osc(meta, "") is a chunk or alias
    // with nothing in it.
    if (payload) s += ";" + std::string(*payload);
    return s + term;
}

std::string readCommand(std::string_view types, std::string_view extra = "",
                        const std::string &term = BEL) {
    // `extra` is glued straight onto "type=read", so it has to bring its own leading colon, as in
    // ":id=r1". `types` is given in plain text and encoded here; malformed payloads are built with
    // osc() instead.
    return osc("type=read" + std::string(extra), b64(types), term);
}

// Fixture with one stream whose allocations are counted. A test sends commands with send(), reads
// what the program would receive with replies(), and looks into host() for what the host was
// asked. State lasts through a test: the host keeps its answers and its list of requests until the
// test changes them.
class ClipboardTest : public ::testing::Test {
  protected:
    // Declared before the stream because the stream holds a handle to it and must be gone before
    // it is.
    FailingAllocator alloc;
    // Held by pointer so that TearDown can end the stream while the allocator is still there to be
    // asked about leaks.
    std::unique_ptr<terminal::stream::Stream<KittyHandler>> stream =
        std::make_unique<terminal::stream::Stream<KittyHandler>>(alloc.handle());

    KittyHost &host() { return stream->handler.host; }
    Clipboard &clip() { return stream->handler.clipboard; }
    void send(std::string_view bytes) { stream->consumeInput(bytes); }
    // The replies since the last call.
    std::string replies() { return std::exchange(host().pty, std::string()); }
    // A write of `items` in one chunk each, committed.
    void writeItems(const std::vector<std::pair<std::string, std::string>> &items,
                    std::string_view write_meta = "type=write:id=w1") {
        // The opening command carries the id, location and password; the data commands below carry
        // just a type and its bytes. With the default metadata the final reply has id w1, which
        // many expectations rely on.
        send(osc(write_meta));
        for (const auto &[mime, data] : items)
            send(osc("type=wdata:mime=" + b64(mime), b64(data)));
        // A wdata command with neither type nor payload commits the write. The host is asked at
        // this point, not while the data arrives.
        send(osc("type=wdata"));
    }

    void TearDown() override {
        // The stream has to go first: grants and a pending write may still own blocks until its
        // destructor runs. Counting afterwards makes each fixture test a leak check as well.
        stream.reset();
        EXPECT_EQ(alloc.liveBlocks(), 0);
    }
};

TEST_F(ClipboardTest, ReadAnsweredWithDataIsThreeRepliesInOneWrite) {
    // This answer stays installed, so the second read further down gets the same data without a
    // new setup.
    host().answerReadWith({{"text/plain", "hi"}});
    send(readCommand("text/plain"));
    EXPECT_EQ(replies(), osc("type=read:status=OK") +
                             osc("type=read:status=DATA:mime=dGV4dC9wbGFpbg==", "aGk=") +
                             osc("type=read:status=DONE"));
    // OK, DATA and DONE have to leave together. The counter is checked before the second read,
    // because replies() empties the text but does not reset the count.
    EXPECT_EQ(host().pty_writes, 1u);
    ASSERT_EQ(host().reads.size(), 1u);
    EXPECT_EQ(host().reads[0].types, std::vector<std::string>{"text/plain"});
    EXPECT_EQ(host().reads[0].clipboard, ClipboardKind::standard);
    EXPECT_FALSE(host().reads[0].list || host().reads[0].granted || host().reads[0].password_given);

    // Ended by ST, with the primary selection and an id: only the first
    // reply names the location; every reply but the data ones the id.
    send(readCommand("text/plain", ":loc=primary:id=r1", ST));
    EXPECT_EQ(replies(), osc("type=read:status=OK:loc=primary:id=r1", std::nullopt, ST) +
                             osc("type=read:status=DATA:mime=dGV4dC9wbGFpbg==", "aGk=", ST) +
                             osc("type=read:status=DONE:id=r1", std::nullopt, ST));
    EXPECT_EQ(host().reads[1].clipboard, ClipboardKind::primary);
}

TEST_F(ClipboardTest, ReadListsOfferedTypesAndMatchesWantedOnes) {
    // The first list holds the items with their data, the second the types the host says it
    // offers. The two are independent, and text/plain has two items here to show which one is
    // taken.
    host().answerReadWith({{"text/html", "<b>"}, {"text/plain", "a"}, {"text/plain", "b"}},
                          {"text/plain", "text/html"});
    // Wanted types in request order, repeats kept, the first item of each
    // type taken; a type the host lacks gives nothing.
    send(readCommand(". text/plain\timage/png\ntext/html text/plain"));
    // The dot does not reach the host as a type; it becomes the `list` flag. Space, tab and
    // newline all separate tokens, and image/png is passed on although the host turns out to have
    // none.
    EXPECT_EQ(host().reads.back().types,
              (std::vector<std::string>{"text/plain", "image/png", "text/html", "text/plain"}));
    EXPECT_TRUE(host().reads.back().list);
    // Both requests for text/plain get "a", the first matching item, and "b" is not sent at all.
    // The missing image/png leaves no reply and no error between its neighbours.
    EXPECT_EQ(replies(),
              osc("type=read:status=OK") +
                  osc("type=read:status=DATA:mime=Lg==", "dGV4dC9wbGFpbiB0ZXh0L2h0bWwK") +
                  osc("type=read:status=DATA:mime=" + b64("text/plain"), b64("a")) +
                  osc("type=read:status=DATA:mime=" + b64("text/html"), b64("<b>")) +
                  osc("type=read:status=DATA:mime=" + b64("text/plain"), b64("a")) +
                  osc("type=read:status=DONE"));

    // A fifth wanted type is not passed on; no payload asks for nothing.
    host().answerReadWith({{"a", "1"}});
    send(readCommand("a b c d e"));
    EXPECT_EQ(host().reads.back().types, (std::vector<std::string>{"a", "b", "c", "d"}));
    // Drops the answer to the five-type read, so that the next comparison sees the reply to the
    // empty read alone.
    replies();
    send(osc("type=read"));
    // A read without a payload is still a valid request: the host is asked with an empty list, and
    // the program gets OK and DONE with nothing between them.
    EXPECT_TRUE(host().reads.back().types.empty());
    EXPECT_EQ(replies(), osc("type=read:status=OK") + osc("type=read:status=DONE"));

    // Asked for the list with nothing offered: a DATA reply without payload.
    host().answerReadWith({});
    send(readCommand("."));
    EXPECT_EQ(replies(), osc("type=read:status=OK") + osc("type=read:status=DATA:mime=Lg==") +
                             osc("type=read:status=DONE"));
}

TEST_F(ClipboardTest, OfferedListStopsBeforeTheTypeThatWouldPassItsLimit) {
    const std::string a(3000, 'a'), b(1094, 'b'), c(1096, 'c');
    // 3000 + 1 + 1094 = 4095 fits; adding " c..." would not, nor would it
    // fit instead of b.
    host().answerReadWith({}, {a, b, c});
    send(readCommand("."));
    // With its closing newline the list is 4095 + 1 = 4096 bytes. Adding c after b would make 4095
    // + 1 + 1096 = 5192, so c is left out whole rather than cut.
    EXPECT_EQ(replies(), osc("type=read:status=OK") +
                             osc("type=read:status=DATA:mime=Lg==", b64(a + " " + b + "\n")) +
                             osc("type=read:status=DONE"));
    // One name of 4 * 1096 = 4384 bytes does not fit even as the first entry. It is dropped whole,
    // which leaves a list of just the newline, unlike the case with nothing offered, where the
    // payload is missing altogether.
    host().answerReadWith({}, {c + c + c + c});
    send(readCommand("."));
    EXPECT_EQ(replies(), osc("type=read:status=OK") +
                             osc("type=read:status=DATA:mime=Lg==", b64("\n")) +
                             osc("type=read:status=DONE"));
}

TEST_F(ClipboardTest, LongItemsAreSentIn4096BytePieces) {
    std::string data(4096 * 2 + 5, '\0');
    // The multiplier is odd, so the narrowed values run through all 256 bytes, zero included. Data
    // that was treated as text anywhere on the way would come out changed.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    host().answerReadWith({{"x", data}});
    send(readCommand("x", ":id=big"));
    const std::string mime = "type=read:status=DATA:mime=" + b64("x");
    // The 8197 bytes are cut into 4096, 4096 and 5 before encoding, and each piece is encoded by
    // itself. 4096 is not a multiple of three, so a full piece ends in padding and the program
    // must decode piece by piece. The type is repeated on each piece, while the id stays on OK and
    // DONE.
    EXPECT_EQ(replies(), osc("type=read:status=OK:id=big") + osc(mime, b64(data.substr(0, 4096))) +
                             osc(mime, b64(data.substr(4096, 4096))) +
                             osc(mime, b64(data.substr(8192))) +
                             osc("type=read:status=DONE:id=big"));
    EXPECT_EQ(host().pty_writes, 1u);
}

TEST_F(ClipboardTest, ReadOutcomes) {
    const struct {
        std::function<void(KittyHost &)> setup;
        std::string expected;
    } cases[] = {
        {[](KittyHost &h) { h.answerReadWith(ClipboardReadReply::Result::denied); }, "EPERM"},
        {[](KittyHost &h) { h.answerReadWith(ClipboardReadReply::Result::unsupported); }, "ENOSYS"},
        {[](KittyHost &h) { h.answerReadWith(ClipboardReadReply::Result::busy); }, "EBUSY"},
        {[](KittyHost &h) { h.answerReadWith(ClipboardReadReply::Result::failed); }, "EIO"},
        // No answer during the call, and no read effect at all.
        {[](KittyHost &) {}, "EPERM"},
        {[](KittyHost &h) { h.has_read = false; }, "EPERM"},
    };
    for (const auto &c : cases) {
        // A new host wipes the answer and the flags of the case before; without this, has_read or
        // an earlier answer would leak into the next row.
        host() = KittyHost{};
        c.setup(host());
        send(readCommand("text/plain", ":id=q"));
        // A failed read is one reply that carries the id. No OK goes out first, since OK would
        // promise data.
        EXPECT_EQ(replies(), osc("type=read:status=" + c.expected + ":id=q")) << c.expected;
    }
}

TEST_F(ClipboardTest, SecondAnswerIsRefusedWithAWarning) {
    LogCapture log;
    // The host answers by calling back with the context of the request, here twice within the same
    // call. The first answer decides and the second must change nothing but the log.
    host().answer_read = [](const terminal::ClipboardReadRequest &r) {
        ClipboardReadReply busy;
        busy.result = ClipboardReadReply::Result::busy;
        r.reply(r.reply_context, busy);
        ClipboardReadReply denied;
        denied.result = ClipboardReadReply::Result::denied;
        r.reply(r.reply_context, denied);
    };
    send(readCommand("text/plain"));
    // EPERM for the second answer must not show up, neither in place of EBUSY nor after it.
    EXPECT_EQ(replies(), osc("type=read:status=EBUSY"));
    EXPECT_EQ(log.count("stream_terminal", "clipboard read replied more than once, ignoring"), 1u);

    // The same rule for writes. The order matters for the check: if the later `done` won, the
    // program would be told that data was stored after the host had said busy.
    host().answer_write = [](const terminal::ClipboardWriteRequest &r) {
        r.reply(r.reply_context, {ClipboardWriteReply::Result::busy, false});
        r.reply(r.reply_context, {ClipboardWriteReply::Result::done, false});
    };
    writeItems({{"text/plain", "x"}});
    EXPECT_EQ(replies(), osc("type=write:status=EBUSY:id=w1"));
    EXPECT_EQ(log.count("stream_terminal", "clipboard write replied more than once, ignoring"), 1u);
}

TEST_F(ClipboardTest, WithoutAWritePtyEffectNothingIsSentButTheHostIsAsked) {
    host().has_pty = false;
    host().answerReadWith({{"text/plain", "hi"}});
    send(readCommand("text/plain"));
    host().answerWriteWith(ClipboardWriteReply::Result::done);
    writeItems({{"text/plain", "x"}});
    // Both requests still reach the host: the read is answered and the write gathered and
    // committed in full, although no reply can be sent for either.
    EXPECT_EQ(host().reads.size(), 1u);
    EXPECT_EQ(host().writes.size(), 1u);
    EXPECT_EQ(host().pty_writes, 0u);
}

TEST_F(ClipboardTest, IdsAreFilteredAndCut) {
    // Without a read effect the answer is a single short EPERM reply, which still carries the id
    // and so shows the filtering with nothing around it.
    host().has_read = false;
    send(readCommand("a", ":id=ab*c"));
    EXPECT_EQ(replies(), osc("type=read:status=EPERM:id=abc"));
    // These 600 characters come from a set that is kept in full, so filtering removes none of them
    // and the cut falls exactly after the 512th.
    std::string long_id;
    for (int i = 0; i < 600; ++i)
        long_id += "aZ9+-._"[i % 7];
    send(readCommand("a", ":id=" + long_id + "!"));
    EXPECT_EQ(replies(), osc("type=read:status=EPERM:id=" + long_id.substr(0, 512)));
    // Bytes that are not kept do not count towards the 512.
    send(readCommand("a", ":id=" + std::string(600, '*') + "ok"));
    EXPECT_EQ(replies(), osc("type=read:status=EPERM:id=ok"));
}

TEST_F(ClipboardTest, MalformedCommandsAreIgnoredSilently) {
    LogCapture log;
    host().answerReadWith({{"text/plain", "hi"}});
    // All of these go through the same stream, one after the other, so a malformed command must
    // also leave nothing behind that would upset the next one. The valid read at the end shows the
    // stream still answers.
    for (const std::string &bad : {
             osc("type=read:", b64("text/plain")),
             osc("type=copy", b64("text/plain")),
             osc("type=READ", b64("text/plain")),
             osc("", b64("text/plain")),
             osc("type", b64("text/plain")),
             osc("loc=primary", b64("text/plain")),
             osc("type=read::id=1", b64("text/plain")),
             // Invalid payloads of a read, and values that do not decode.
             osc("type=read", "dGV4dC9wbGFpbg"),
             osc("type=read", b64("\xff\xfe")),
             osc("type=read:mime=!!!!", b64("text/plain")),
             osc("type=read:name=" + b64("\xc3"), b64("text/plain")),
             osc("type=read:mime=" + b64(std::string(257, 'm')), b64("text/plain")),
             osc("type=read:pw=abc", b64("text/plain")),
             // Data and aliases without a pending write.
             osc("type=wdata:mime=" + b64("text/plain"), b64("x")),
             osc("type=walias:mime=" + b64("text/plain"), b64("UTF8_STRING")),
             osc("type=wdata"),
         }) {
        send(bad);
        // Checked inside the loop so that an unexpected reply is reported together with the
        // command that caused it.
        EXPECT_EQ(replies(), "") << bad;
    }
    // Malformed reads must be stopped before the host is asked, not merely left without a reply.
    EXPECT_TRUE(host().reads.empty());
    EXPECT_TRUE(log.lines().empty());
    // Other keys are ignored and the last of a repeated key wins.
    send(osc("foo=bar:type=write:type=read:id=1:id=2", b64("text/plain")));
    EXPECT_EQ(host().reads.size(), 1u);
    EXPECT_EQ(replies(), osc("type=read:status=OK:id=2") +
                             osc("type=read:status=DATA:mime=dGV4dC9wbGFpbg==", "aGk=") +
                             osc("type=read:status=DONE:id=2"));
}

TEST_F(ClipboardTest, MetadataValues) {
    using terminal::kitty::clipboard_command::Metadata;
    using terminal::kitty::clipboard_command::ValueError;
    const struct {
        std::string value;
        // The limit counts decoded bytes, but the text is measured first. 128 bytes encode to 43
        // groups of four, or 172 characters, and so do 129, which is why 129 bytes are noticed
        // after decoding. 173 characters cannot be valid base64, yet the error is Overflow,
        // because the length is refused before any decoding. For 256 the bound is 86 groups, 344
        // characters, which without padding hold 258 bytes.
        size_t maximum;
        ValueError error;
        std::string decoded;
    } cases[] = {
        {"", 128, ValueError::none, ""},
        {b64("secret"), 128, ValueError::none, "secret"},
        {b64(std::string(128, 'p')), 128, ValueError::none, std::string(128, 'p')},
        // 172 characters may still decode to 129 bytes: refused after.
        {b64(std::string(129, 'p')), 128, ValueError::Overflow, ""},
        {b64(std::string(129, 'p')) + "AAAA", 128, ValueError::Overflow, ""},
        {std::string(173, 'A'), 128, ValueError::Overflow, ""},
        {std::string(344, 'A'), 256, ValueError::Overflow, ""},
        {b64(std::string(256, 'm')), 256, ValueError::none, std::string(256, 'm')},
        {std::string(345, 'A'), 256, ValueError::Overflow, ""},
        {"aGk", 128, ValueError::InvalidBase64, ""},
        {"aGk=aGk=", 128, ValueError::InvalidBase64, ""},
        {"aG k", 128, ValueError::InvalidBase64, ""},
        {b64("\xc3\x28"), 128, ValueError::InvalidUtf8, ""},
        // Control characters are valid UTF-8.
        {b64("a\tb\x1b"), 128, ValueError::none, "a\tb\x1b"},
    };
    for (const auto &c : cases) {
        // Gives each case its own memory, and the result is compared while that memory is still
        // alive.
        lib::Arena region(lib::allocator::Allocator::cHeap());
        const auto got = Metadata::decodeValue(region.allocator(), c.value, c.maximum);
        EXPECT_EQ(got.error, c.error) << c.value;
        // On an error the decoded bytes have no meaning, so just the error code is compared.
        if (c.error == ValueError::none) {
            EXPECT_EQ(str(got.bytes), c.decoded) << c.value;
        }
    }
}

TEST_F(ClipboardTest, PasswordsAndGrants) {
    const std::string pw = b64("hunter2"), name = b64("my app");
    // A password without a name is no password at all.
    host().answerReadWith({{"a", "1"}}, {}, true);
    send(readCommand("a", ":pw=" + pw));
    EXPECT_FALSE(host().reads.back().password_given);
    // Now the password counts. It is not granted yet, since nothing was remembered before; the
    // host's answer with its remember flag records the grant while this read is being finished.
    send(readCommand("a", ":pw=" + pw + ":name=" + name));
    EXPECT_TRUE(host().reads.back().password_given);
    EXPECT_FALSE(host().reads.back().granted);
    EXPECT_EQ(host().reads.back().name, "my app");
    // The host asked to remember: the next read with that password is
    // granted, a write is not.
    send(readCommand("a", ":pw=" + pw + ":name=" + name));
    EXPECT_TRUE(host().reads.back().granted);
    host().answerWriteWith(ClipboardWriteReply::Result::done, true);
    // The password is known from the reads, but permission is kept separately for reading and
    // writing. This write is therefore not granted; its answer asks to remember, which adds the
    // write permission for the one after it.
    writeItems({{"a", "1"}}, "type=write:pw=" + pw + ":name=" + name);
    EXPECT_FALSE(host().writes.back().granted);
    EXPECT_TRUE(host().writes.back().password_given);
    writeItems({{"a", "1"}}, "type=write:pw=" + pw + ":name=" + name);
    EXPECT_TRUE(host().writes.back().granted);
    // Without wanted types no grant is looked up.
    send(readCommand(".", ":pw=" + pw + ":name=" + name));
    EXPECT_FALSE(host().reads.back().granted);

    // A password decoding to more than 128 bytes is dropped, the request
    // goes on; one that is not base64 silences a read.
    const size_t reads = host().reads.size();
    // 129 bytes is one over the limit. Overflow is treated more gently than bad base64: the
    // password is ignored and the host decides as if none had been sent.
    send(readCommand("a", ":pw=" + b64(std::string(129, 'x')) + ":name=" + name));
    ASSERT_EQ(host().reads.size(), reads + 1);
    EXPECT_FALSE(host().reads.back().password_given);
    // The earlier reads in this test were all answered. Their replies are cleared here so that the
    // silence after the bad password can be seen.
    replies();
    send(readCommand("a", ":pw=bad!:name=" + name));
    EXPECT_EQ(host().reads.size(), reads + 1);
    EXPECT_EQ(replies(), "");

    // A full reset forgets every grant.
    clip().forgetGrants();
    send(readCommand("a", ":pw=" + pw + ":name=" + name));
    EXPECT_FALSE(host().reads.back().granted);
}

TEST_F(ClipboardTest, TheOldestOf33RememberedPasswordsIsForgotten) {
    host().answerReadWith({{"a", "1"}}, {}, true);
    const std::string name = ":name=" + b64("n");
    // Passwords pw0 to pw32 are remembered in turn. The first 32 fill the table, and recording
    // pw32 pushes out pw0.
    for (int i = 0; i < 33; ++i)
        send(readCommand("a", ":pw=" + b64("pw" + std::to_string(i)) + name));
    EXPECT_EQ(clip().grants.len, 32u);
    // Without an answer nothing more is remembered. Otherwise the read with pw0 would record it
    // anew and push out pw1, and the check of pw1 below would fail.
    host().answer_read = nullptr;
    send(readCommand("a", ":pw=" + b64("pw0") + name));
    EXPECT_FALSE(host().reads.back().granted);
    send(readCommand("a", ":pw=" + b64("pw1") + name));
    EXPECT_TRUE(host().reads.back().granted);
    send(readCommand("a", ":pw=" + b64("pw32") + name));
    EXPECT_TRUE(host().reads.back().granted);
}

TEST_F(ClipboardTest, WriteWithoutEffectAndWriteOutcomes) {
    host().has_write = false;
    // The write is refused when it is opened, before any data is sent, and no pending write is
    // created. The data and the commit that follow then belong to nothing and are ignored without
    // a second error.
    send(osc("type=write:id=w9"));
    EXPECT_EQ(replies(), osc("type=write:status=ENOSYS:id=w9"));
    EXPECT_EQ(clip().pending, nullptr);
    send(osc("type=wdata:mime=" + b64("text/plain"), b64("x")));
    send(osc("type=wdata"));
    EXPECT_EQ(replies(), "");

    host().has_write = true;
    const struct {
        // An empty result means the host has a write effect that returns without answering, which
        // counts as a refusal, unlike a missing effect, which is ENOSYS.
        std::optional<ClipboardWriteReply::Result> result;
        std::string status;
    } cases[] = {
        {ClipboardWriteReply::Result::done, "DONE"},
        {ClipboardWriteReply::Result::denied, "EPERM"},
        {ClipboardWriteReply::Result::unsupported, "ENOSYS"},
        {ClipboardWriteReply::Result::busy, "EBUSY"},
        {ClipboardWriteReply::Result::invalid, "EINVAL"},
        {ClipboardWriteReply::Result::failed, "EIO"},
        {std::nullopt, "EPERM"},
    };
    for (const auto &c : cases) {
        if (c.result)
            host().answerWriteWith(*c.result);
        else
            host().answer_write = nullptr;
        writeItems({{"text/plain", "x"}});
        EXPECT_EQ(replies(), osc("type=write:status=" + c.status + ":id=w1")) << c.status;
        // The pending write ends with its commit whatever the host said; a program that wants to
        // retry after EBUSY has to send everything again.
        EXPECT_EQ(clip().pending, nullptr);
    }

    // The write effect removed between the write and its commit.
    send(osc("type=write:id=w2"));
    send(osc("type=wdata:mime=" + b64("text/plain"), b64("x")));
    host().has_write = false;
    // The effect is looked up again at the commit, since the host may change in between. The write
    // was opened with BEL and committed with ST: the id comes from the opening command, but the
    // terminator from the commit.
    send(osc("type=wdata", std::nullopt, ST));
    EXPECT_EQ(replies(), osc("type=write:status=ENOSYS:id=w2", std::nullopt, ST));
    EXPECT_EQ(clip().pending, nullptr);
}

TEST_F(ClipboardTest, WriteGathersTypesAcrossCommands) {
    host().answerWriteWith(ClipboardWriteReply::Result::done);
    send(osc("type=write:id=w1:loc=primary:name=" + b64("app")));
    // Other sequences may come in between.
    send("plain text\x1b[1m");
    // Two chunks in a row for the same type are joined, here to "hello". The first holds whole
    // groups of four characters, the second the padded end.
    send(osc("type=wdata:mime=" + b64("text/plain"), "aGVs"));
    send(osc("type=wdata:mime=" + b64("text/plain"), "bG8="));
    send(osc("type=wdata:mime=" + b64("text/html"), b64("<i>x</i>")));
    // Sent again after another type: replaces the earlier data.
    send(osc("type=wdata:mime=" + b64("text/plain"), b64("bye")));
    // A type sent without data still becomes an item, with empty contents.
    send(osc("type=wdata:mime=" + b64("image/png")));
    send(osc("type=wdata"));
    EXPECT_EQ(replies(), osc("type=write:status=DONE:id=w1"));
    ASSERT_EQ(host().writes.size(), 1u);
    const auto &w = host().writes[0];
    // Items stand in the order in which their types first appeared: text/plain keeps the first
    // place although its data was replaced last.
    EXPECT_EQ(w.items, (std::vector<std::pair<std::string, std::string>>{
                           {"text/plain", "bye"}, {"text/html", "<i>x</i>"}, {"image/png", ""}}));
    EXPECT_EQ(w.clipboard, ClipboardKind::primary);
    EXPECT_EQ(w.name, "app");

    // A later write replaces a pending one without a word.
    send(osc("type=write:id=old"));
    send(osc("type=wdata:mime=" + b64("a"), b64("1")));
    send(osc("type=write:id=new"));
    send(osc("type=wdata:mime=" + b64("b"), b64("2")));
    send(osc("type=wdata"));
    EXPECT_EQ(replies(), osc("type=write:status=DONE:id=new"));
    EXPECT_EQ(host().writes.back().items,
              (std::vector<std::pair<std::string, std::string>>{{"b", "2"}}));
}

TEST_F(ClipboardTest, ChunksSplitAnywhereDeliverTheSameBytes) {
    host().answerWriteWith(ClipboardWriteReply::Result::done);
    // Chunks need not end on a group of four characters; the rest is held until the next chunk of
    // the same type completes it. In the last list "a" waits alone, the empty chunk changes
    // nothing, "GVsbG8" completes one group and leaves three characters, and "=" finishes the
    // second.
    for (const auto &chunks :
         {std::vector<std::string>{"aGVs", "bG8="}, std::vector<std::string>{"aGVsb", "G8="},
          std::vector<std::string>{"a", "", "GVsbG8", "="}}) {
        send(osc("type=write"));
        for (const auto &c : chunks)
            send(osc("type=wdata:mime=" + b64("t"), c));
        send(osc("type=wdata"));
        EXPECT_EQ(host().writes.back().items[0].second, "hello");
    }
}

TEST_F(ClipboardTest, WriteErrorsFinishWithTheWritesId) {
    host().answerWriteWith(ClipboardWriteReply::Result::done);
    const std::string plain = "type=wdata:mime=" + b64("text/plain");
    const std::string html = "type=wdata:mime=" + b64("text/html");
    // Rows list what is sent after a write has been opened. With "aGVsb", for example, four
    // characters decode and "b" is held; a change of type or a commit cannot finish that group, so
    // the whole write fails.
    const struct {
        std::vector<std::string> commands;
        std::string reply;
    } cases[] = {
        // Switching type, or committing, with one to three characters held.
        {{osc(plain, "a"), osc(html, "aGk=")}, osc("type=write:status=EINVAL:id=w1")},
        {{osc(plain, "aGVsb"), osc(html, "aGk=", ST)},
         osc("type=write:status=EINVAL:id=w1", std::nullopt, ST)},
        {{osc(plain, "aGV"), osc("type=wdata")}, osc("type=write:status=EINVAL:id=w1")},
        // Bad base64 in a chunk.
        {{osc(plain, "aG!k")}, osc("type=write:status=EINVAL:id=w1")},
        {{osc(plain, "aGk=aGk=")}, osc("type=write:status=EINVAL:id=w1")},
        // Bad values in data and alias commands of the pending write.
        {{osc("type=wdata:mime=***", "aGk=")}, osc("type=write:status=EINVAL:id=w1")},
        {{osc("type=walias:mime=" + b64("text/plain") + ":name=x", "")},
         osc("type=write:status=EINVAL:id=w1")},
        {{osc("type=walias", b64("UTF8_STRING"))}, osc("type=write:status=EINVAL:id=w1")},
        {{osc("type=walias:mime=" + b64("a"), "aGk")}, osc("type=write:status=EINVAL:id=w1")},
        {{osc("type=walias:mime=" + b64("a"), b64("\xff"))}, osc("type=write:status=EINVAL:id=w1")},
        // A read with a bad value leaves the pending write alone.
        {{osc("type=read:mime=***"), osc("type=wdata")}, osc("type=write:status=DONE:id=w1")},
    };
    for (const auto &c : cases) {
        send(osc("type=write:id=w1"));
        for (const auto &cmd : c.commands)
            send(cmd);
        // The failing commands carry no id, so the reply takes it from the pending write, while
        // the terminator is that of the command that failed. Comparing the full text also shows
        // that an error is reported once.
        EXPECT_EQ(replies(), c.reply) << c.commands[0];
        // An error discards everything gathered so far, so each row starts from nothing.
        EXPECT_EQ(clip().pending, nullptr) << c.commands[0];
    }
}

TEST_F(ClipboardTest, WriteLimit) {
    host().answerWriteWith(ClipboardWriteReply::Result::done);
    // The limit is in decoded bytes, and one item of six already passes four. The error comes with
    // the data command, without waiting for a commit.
    clip().setWriteLimit(4);
    send(osc("type=write:id=big"));
    send(osc("type=wdata:mime=" + b64("a"), b64("123456")));
    EXPECT_EQ(replies(), osc("type=write:status=EFBIG:id=big"));
    // The limit counts the bytes of every type together.
    send(osc("type=write:id=w"));
    // 2 + 2 bytes reach the limit of 4 exactly; the single byte of the third type takes the total
    // to 5.
    send(osc("type=wdata:mime=" + b64("a"), b64("12")));
    send(osc("type=wdata:mime=" + b64("b"), b64("34")));
    send(osc("type=wdata:mime=" + b64("c"), b64("5")));
    EXPECT_EQ(replies(), osc("type=write:status=EFBIG:id=w"));
    // A write keeps the limit it started with.
    send(osc("type=write:id=w"));
    // Changing the limit now does not help the write already open, which still fails at five
    // bytes. The write opened afterwards accepts the same five bytes.
    clip().setWriteLimit(std::nullopt);
    send(osc("type=wdata:mime=" + b64("a"), b64("12345")));
    EXPECT_EQ(replies(), osc("type=write:status=EFBIG:id=w"));
    send(osc("type=write:id=w"));
    send(osc("type=wdata:mime=" + b64("a"), b64("12345")));
    send(osc("type=wdata"));
    EXPECT_EQ(replies(), osc("type=write:status=DONE:id=w"));
}

TEST_F(ClipboardTest, SixtyFifthTypeIsIgnoredWithAWarning) {
    LogCapture log;
    host().answerWriteWith(ClipboardWriteReply::Result::done);
    send(osc("type=write"));
    // t0 to t63 fill the 64 places and t64 is turned away. Unlike a write that grows too big, this
    // is no error for the program: no reply is sent and the write stays open.
    for (int i = 0; i < 65; ++i)
        send(osc("type=wdata:mime=" + b64("t" + std::to_string(i)), b64(std::to_string(i))));
    EXPECT_EQ(replies(), "");
    EXPECT_EQ(
        log.count("kitty_clipboard", "clipboard write has too many MIME types, ignoring mime=t64"),
        1u);
    // The current type was closed: data for a known type still lands.
    send(osc("type=wdata:mime=" + b64("t3"), b64("three")));
    send(osc("type=wdata"));
    const auto &items = host().writes.back().items;
    ASSERT_EQ(items.size(), 64u);
    EXPECT_EQ(items[3], (std::pair<std::string, std::string>{"t3", "three"}));
    EXPECT_EQ(items[63], (std::pair<std::string, std::string>{"t63", "63"}));
}

TEST_F(ClipboardTest, AliasesJoinTheCommit) {
    host().answerWriteWith(ClipboardWriteReply::Result::done);
    using Items = std::vector<std::pair<std::string, std::string>>;
    const std::string plain = b64("text/plain"), html = b64("text/html");
    send(osc("type=write"));
    send(osc("type=wdata:mime=" + plain, b64("hi")));
    send(osc("type=wdata:mime=" + html, b64("<p>")));
    // One alias command may name several tokens, and all of them point to the type given in its
    // metadata.
    send(osc("type=walias:mime=" + plain, b64("UTF8_STRING TEXT")));
    // An alias of an alias, an alias whose target never came, an alias that
    // repeats a real type, and a token re-aimed.
    send(osc("type=walias:mime=" + b64("TEXT"), b64("STRING")));
    send(osc("type=walias:mime=" + b64("image/png"), b64("PNG")));
    send(osc("type=walias:mime=" + html, b64("text/plain")));
    send(osc("type=walias:mime=" + html, b64("TEXT")));
    // A token over 256 bytes is skipped.
    send(osc("type=walias:mime=" + plain, b64(std::string(257, 'x') + " LONG")));
    send(osc("type=wdata"));
    EXPECT_EQ(replies(), osc("type=write:status=DONE"));
    // Aliases are worked out at the commit, in the order they were first named, each from the
    // items as they stand by then. UTF8_STRING comes first and copies "hi". TEXT was re-aimed in
    // its old place and gets "<p>", and STRING follows it. PNG has no source and vanishes. The
    // alias named text/plain then overwrites the real item with "<p>", so LONG, which comes after
    // it, copies the new data.
    EXPECT_EQ(host().writes.back().items, (Items{{"text/plain", "<p>"},
                                                 {"text/html", "<p>"},
                                                 {"UTF8_STRING", "hi"},
                                                 {"TEXT", "<p>"},
                                                 {"STRING", "<p>"},
                                                 {"LONG", "<p>"}}));
}

TEST_F(ClipboardTest, SixtyFifthAliasIsDroppedWithTheRestOfItsCommand) {
    LogCapture log;
    host().answerWriteWith(ClipboardWriteReply::Result::done);
    send(osc("type=write"));
    send(osc("type=wdata:mime=" + b64("t"), b64("x")));
    std::string tokens;
    // a0 to a62 take 63 of the 64 places, leaving exactly one for the next command.
    for (int i = 0; i < 63; ++i)
        tokens += "a" + std::to_string(i) + " ";
    send(osc("type=walias:mime=" + b64("t"), b64(tokens)));
    // a0 is known and takes no place, "last" is the 64th alias, and "over" is one too many.
    // Handling of the command stops there, so "more" brings no second warning.
    send(osc("type=walias:mime=" + b64("t"), b64("a0 last over more")));
    send(osc("type=wdata"));
    EXPECT_EQ(log.count("kitty_clipboard", "clipboard write has too many aliases, ignoring"), 1u);
    const auto &items = host().writes.back().items;
    // One real type plus 64 aliases. The aliases stored before the limit was hit are kept, and the
    // write still commits.
    ASSERT_EQ(items.size(), 65u);
    EXPECT_EQ(items.back().first, "last");
}

TEST_F(ClipboardTest, FullResetKeepsAPendingWrite) {
    host().answerWriteWith(ClipboardWriteReply::Result::done, true);
    send(osc("type=write:id=keep"));
    send(osc("type=wdata:mime=" + b64("a"), b64("1")));
    clip().forgetGrants();
    send(osc("type=wdata"));
    EXPECT_EQ(replies(), osc("type=write:status=DONE:id=keep"));
}

// A write cut into wdata chunks at random places, each quantum position
// included, reaches the host with the same bytes as one chunk.
TEST(ClipboardProperty, RandomChunksDeliverTheSameBytesAsOne) {
    // A fixed seed makes every run use the same sequence, so a failing round can be repeated.
    std::mt19937 rng(5);
    const int rounds = scaled(300, 10);
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::pair<std::string, std::string>> items;
        const size_t types = 1 + rng() % 3;
        for (size_t t = 0; t < types; ++t) {
            // Lengths from 0 to 199 bytes cover empty items and all three kinds of base64 ending.
            std::string data(rng() % 200, '\0');
            for (auto &c : data)
                c = char(rng());
            items.emplace_back("type/" + std::to_string(t), data);
        }
        std::vector<std::string> got;
        // Each way of sending gets a new stream, so the second pass cannot profit from anything
        // the first left behind.
        for (bool whole : {true, false}) {
            terminal::stream::Stream<KittyHandler> s;
            s.handler.host.answerWriteWith(ClipboardWriteReply::Result::done);
            s.consumeInput(osc("type=write:id=p"));
            for (const auto &[mime, data] : items) {
                const std::string text = b64(data);
                size_t at = 0;
                // The second condition lets an empty item through once. Without it no data command
                // would be sent for that type and the item would be missing at the host.
                while (at < text.size() || at == 0) {
                    // Pieces of 1 to 9 characters may end at any of the four positions in a group
                    // and may also span whole groups. A piece running past the end is shortened by
                    // substr.
                    const size_t n = whole ? text.size() : 1 + rng() % 9;
                    s.consumeInput(osc("type=wdata:mime=" + b64(mime), text.substr(at, n)));
                    at += n;
                    // For an empty item sent whole, n is 0 and `at` would stay 0, so the loop
                    // would not end without this.
                    if (text.empty()) break;
                }
            }
            s.consumeInput(osc("type=wdata"));
            ASSERT_EQ(s.handler.host.pty, osc("type=write:status=DONE:id=p"));
            ASSERT_EQ(s.handler.host.writes.size(), 1u);
            std::string all;
            for (const auto &[mime, data] : s.handler.host.writes[0].items)
                all += mime + "=" + data + ";";
            got.push_back(all);
        }
        std::string expected;
        for (const auto &[mime, data] : items)
            expected += mime + "=" + data + ";";
        // Both results are compared with the original data and not just with each other, so an
        // error common to both ways would still be found.
        ASSERT_EQ(got[0], expected);
        ASSERT_EQ(got[1], expected);
    }
}

// The length the read replies are reserved with is exactly what they take.
TEST(ClipboardProperty, ReadRepliesAreAsLongAsReserved) {
    using terminal::kitty::clipboard_response::ReadSuccess;
    std::mt19937 rng(9);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> store;
        // The spans below point into these strings, and short strings may keep their bytes inside
        // the object, so the vector must not move them. At most 3 offered types and 4 items of two
        // strings each are added, 11 in all, which stays under the 16 reserved.
        store.reserve(16);
        ReadSuccess r;
        const std::string id(rng() % 3 ? rng() % 20 : 0, 'i');
        r.id = span(id);
        r.loc_primary = rng() % 2;
        r.list = rng() % 2;
        r.terminator = rng() % 2 ? terminal::osc::Terminator::bel : terminal::osc::Terminator::st;
        std::vector<terminal::ByteString> offered;
        for (size_t i = rng() % 4; i > 0; --i) {
            // Up to three names of up to 2999 bytes can pass the 4096-byte limit of the list, so
            // shortened lists are measured as well as complete ones.
            store.emplace_back(rng() % 3000, 'o');
            offered.push_back(span(store.back()));
        }
        r.offered = offered;
        r.item_count = rng() % 5;
        for (size_t i = 0; i < r.item_count; ++i) {
            store.emplace_back(rng() % 10, 'm');
            // This reference has to survive the next emplace_back, which it does because the
            // reserved room is not exceeded.
            const std::string &mime = store.back();
            // About a third of the items are 0, 4096 or 8192 bytes long, the lengths where an
            // error of one in counting the pieces would show. Random lengths would seldom hit
            // them.
            store.emplace_back(rng() % 3 ? rng() % 20000 : 4096 * (rng() % 3), 'd');
            r.items[i] = {span(mime), span(store.back())};
        }
        lib::StringWriter w;
        ASSERT_TRUE(r.encode(w).ok());
        ASSERT_EQ(w.out.size(), r.encodedLength()) << round;
    }
}

// Every allocation of a read, a write and a commit refused in turn: nothing
// leaks, and the program hears EIO where the pending write could not grow,
// or nothing with the warning logged where the command could not start.
TEST(ClipboardMemory, EachAllocationOfAReadAWriteAndACommitFails) {
    const std::string big(3000, 'b');
    // The read and the write use the same password and name, and the host asks to remember both,
    // so recording a grant is among the steps that can fail.
    const std::string name = ":pw=" + b64("pw") + ":name=" + b64("n");
    const std::string read = readCommand("text/plain text/html", name + ":id=r");
    const std::string write = osc("type=write:id=w" + name);
    const std::vector<std::string> data = {
        osc("type=wdata:mime=" + b64("text/plain"), b64(big)),
        osc("type=wdata:mime=" + b64("text/html"), b64("<b>")),
        osc("type=walias:mime=" + b64("text/plain"), b64("UTF8_STRING TEXT")),
    };
    const std::string commit = osc("type=wdata");
    // Plays the whole sequence once on a new stream with allocation number `fail_at` refused.
    // Everything needed later is copied into the result, because the stream, the host and the log
    // capture end with the call.
    auto run = [&](FailingAllocator &a, size_t fail_at) {
        LogCapture log;
        terminal::stream::Stream<KittyHandler> s(a.handle());
        auto &h = s.handler.host;
        h.answerReadWith({{"text/plain", big}, {"text/html", "h"}}, {}, true);
        h.answerWriteWith(ClipboardWriteReply::Result::done, true);
        // Set after the stream is built and the host has its answers, just before the first
        // command is sent.
        a.failNth(fail_at);
        s.consumeInput(read);
        s.consumeInput(write);
        for (const auto &d : data)
            s.consumeInput(d);
        s.consumeInput(commit);
        const uint64_t calls = a.calls();
        const bool refused = a.refused() > 0;
        std::string outcome = h.pty;
        std::vector<LogLine> lines = log.lines();
        return std::make_tuple(calls, refused, outcome, lines, h.writes.size());
    };
    FailingAllocator probe;
    // A run without a refusal counts the allocations. Up to the refused one, a later run behaves
    // the same, so the numbers 1 to `total` reach each of them.
    const uint64_t total = std::get<0>(run(probe, 0));
    // The read's reply and grant; the write's state, region, type and alias
    // lists and data; the commit's items.
    ASSERT_GE(total, 8u);
    for (uint64_t n = 1; n <= total; ++n) {
        FailingAllocator a;
        auto [calls, refused, pty, lines, writes] = run(a, n);
        // The stream was destroyed when run() returned, so a block still alive here was lost on
        // the error path.
        EXPECT_EQ(a.liveBlocks(), 0) << n;
        // Confirms that the chosen allocation really took place; otherwise the round would pass
        // without testing a failure.
        ASSERT_TRUE(refused) << n;
        // One warning names the refusal, in the handler's scope.
        ASSERT_FALSE(lines.empty()) << n;
        const std::string &warning = lines.back().message;
        EXPECT_TRUE(warning == "error handling kitty clipboard err=error.OutOfMemory" ||
                    warning == "error replying to clipboard read err=error.OutOfMemory" ||
                    warning == "error recording clipboard grant err=error.OutOfMemory")
            << n << ": " << warning;
        const bool read_done = pty.find(osc("type=read:status=DONE:id=r")) != std::string::npos;
        const bool read_eio = pty.find(osc("type=read:status=EIO:id=r")) != std::string::npos;
        const bool write_done = pty.find(osc("type=write:status=DONE:id=w")) != std::string::npos;
        const bool write_eio = pty.find(osc("type=write:status=EIO:id=w")) != std::string::npos;
        // The program must always learn how its read ended: EIO if memory failed it, DONE if the
        // refusal hit something else, such as the grant.
        EXPECT_TRUE(read_done || read_eio) << n << ": " << pty.substr(0, 200);
        // A write that could not start says nothing; one that could not grow
        // says EIO; one whose only refusal was the grant still commits.
        EXPECT_TRUE(write_done || write_eio || writes == 0) << n;
        if (write_eio) {
            // After EIO the write is gone, so the commit that follows must not hand the host a
            // part of the data.
            EXPECT_EQ(writes, 0u) << n;
        }
    }
}

} // namespace

} // namespace clipboard_protocol_test
