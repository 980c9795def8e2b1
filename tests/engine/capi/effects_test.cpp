// The effect trampolines where a C host cannot reach them from the wire:
// the allocated paths of the clipboard conversions (more MIME types, items
// or reply entries than the stack holds), an allocator that refuses each
// allocation of a read, a write and a commit in turn, and the warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capi/effects.h"
#include "capi/handle.h"
#include "rezeded.h"
#include "support/failing_alloc.h"
#include "support/log_capture.h"

namespace effects_test {

namespace {

using terminal::ByteString;
using terminal::ClipboardReadReply;
using terminal::ClipboardReadRequest;
using terminal::c::terminal::Effects;
using test_support::FailingAllocator;
using test_support::LogCapture;

ByteString bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// A terminal over a failing allocator, whose write-pty output is recorded.
struct Fixture {
    FailingAllocator alloc;
    RezededAllocator record;
    RezededTerminal *t = nullptr;
    std::string pty;

    Fixture() {
        const lib::allocator::Allocator a = alloc.handle();
        record.ctx = a.context();
        record.vtable = reinterpret_cast<const RezededAllocatorVtable *>(a.vtable());
        EXPECT_EQ(rezeded_terminal_new(&record, &t, 40, 10), REZEDED_RESULT_SUCCESS);
        EXPECT_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_USERDATA, this),
                  REZEDED_RESULT_SUCCESS);
        EXPECT_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_WRITE_PTY,
                                       REZEDED_CALLBACK(&Fixture::writePty)),
                  REZEDED_RESULT_SUCCESS);
    }
    ~Fixture() {
        alloc.never();
        rezeded_terminal_free(t);
        EXPECT_EQ(alloc.liveBlocks(), 0);
    }
    void write(std::string_view s) {
        rezeded_terminal_vt_write(t, reinterpret_cast<const uint8_t *>(s.data()), s.size());
    }
    void set(uint32_t key, const void *value) {
        ASSERT_EQ(rezeded_terminal_set(t, key, value), REZEDED_RESULT_SUCCESS);
    }
    static void writePty(RezededTerminal *, void *ud, const uint8_t *b, size_t n) {
        static_cast<Fixture *>(ud)->pty.append(reinterpret_cast<const char *>(b), n);
    }
    static Fixture &of(void *ud) { return *static_cast<Fixture *>(ud); }
};

// What the read callback saw and how many blocks were live during it.
struct ReadSeen {
    size_t types = 0;
    std::vector<std::string> names;
    int64_t live_during = 0;
    int calls = 0;
};
ReadSeen g_read;

void recordRead(RezededTerminal *, void *ud, const RezededClipboardReadRequest *r) {
    ++g_read.calls;
    g_read.types = r->mime_type_count;
    g_read.names.clear();
    for (size_t i = 0; i < r->mime_type_count; ++i) {
        EXPECT_NE(r->mime_types[i].ptr, nullptr);
        g_read.names.emplace_back(reinterpret_cast<const char *>(r->mime_types[i].ptr),
                                  r->mime_types[i].len);
    }
    g_read.live_during = Fixture::of(ud).alloc.liveBlocks();
}

TEST(EffectTrampolines, ReadRequestsPastEightTypesBorrowAnArrayForTheCall) {
    Fixture f;
    f.set(REZEDED_TERMINAL_SET_CLIPBOARD_READ, REZEDED_CALLBACK(recordRead));
    auto &handler = f.t->stream.handler;
    for (size_t n : {8u, 9u}) {
        std::vector<std::string> names;
        std::vector<ByteString> types;
        for (size_t i = 0; i < n; ++i)
            names.push_back(i == 3 ? std::string() : "type/" + std::to_string(i));
        for (const auto &s : names)
            types.push_back(bytes(s));
        ClipboardReadRequest request;
        request.mime_types = types;
        request.reply = [](void *, const ClipboardReadReply &) {};
        const int64_t before = f.alloc.liveBlocks();
        Effects::clipboardReadTrampoline(handler, request);
        EXPECT_EQ(g_read.types, n);
        EXPECT_EQ(g_read.names, names);
        EXPECT_EQ(g_read.live_during - before, n > 8 ? 1 : 0) << n;
        EXPECT_EQ(f.alloc.liveBlocks(), before);

        // Refused: no callback, the warning.
        LogCapture log;
        g_read.calls = 0;
        f.alloc.failNth(1);
        Effects::clipboardReadTrampoline(handler, request);
        f.alloc.never();
        EXPECT_EQ(g_read.calls, n > 8 ? 0 : 1);
        EXPECT_EQ(log.count("terminal_c", "out of memory converting clipboard read request"),
                  n > 8 ? 1u : 0u);
    }
}

// Answers every read with `items` items and `offered` offered types.
struct ReadAnswer {
    size_t items = 1;
    size_t offered = 0;
    // Allocations made before the host answered.
    uint64_t calls_at_reply = 0;
};
ReadAnswer g_answer;

void answerRead(RezededTerminal *, void *ud, const RezededClipboardReadRequest *r) {
    g_answer.calls_at_reply = Fixture::of(ud).alloc.calls();
    static const std::string kData(5000, 'x');
    std::vector<RezededClipboardItem> items(g_answer.items);
    for (auto &item : items) {
        item.mime = {reinterpret_cast<const uint8_t *>("text/plain"), 10};
        item.data = {reinterpret_cast<const uint8_t *>(kData.data()), kData.size()};
    }
    std::vector<RezededBytes> offered(g_answer.offered,
                                      RezededBytes{reinterpret_cast<const uint8_t *>("a/b"), 3});
    RezededClipboardReadReply reply{};
    reply.size = sizeof reply;
    reply.result = REZEDED_CLIPBOARD_READ_DATA;
    reply.items = items.data();
    reply.item_count = items.size();
    reply.offered = offered.data();
    reply.offered_count = offered.size();
    r->reply(r, &reply);
}

void answerWriteDone(RezededTerminal *, void *, const RezededClipboardWriteRequest *r) {
    RezededClipboardWriteReply reply{};
    reply.size = sizeof reply;
    reply.result = REZEDED_CLIPBOARD_WRITE_DONE;
    r->reply(r, &reply);
}

// A read with the list flag: "text/plain ." = dGV4dC9wbGFpbiAu
constexpr std::string_view kRead = "\x1b]5522;type=read;dGV4dC9wbGFpbiAu\x07";
// A write of five types, each one byte, and its commit.
constexpr std::string_view kWrite = "\x1b]5522;type=write:id=q\x07"
                                    "\x1b]5522;type=wdata:mime=YQ==;MQ==\x07"
                                    "\x1b]5522;type=wdata:mime=Yg==;Mg==\x07"
                                    "\x1b]5522;type=wdata:mime=Yw==;Mw==\x07"
                                    "\x1b]5522;type=wdata:mime=ZA==;NA==\x07"
                                    "\x1b]5522;type=wdata:mime=ZQ==;NQ==\x07";
constexpr std::string_view kCommit = "\x1b]5522;type=wdata\x07";

std::string statusOf(const std::string &pty) {
    const size_t at = pty.find(":status=");
    if (at == std::string::npos) return "none";
    return pty.substr(at + 8, pty.find_first_of(":;\x07", at + 8) - (at + 8));
}

TEST(EffectTrampolines, ReplyArraysPastTheStackBorrowAnArray) {
    // 3 items and 10 offered types: 96 + 160 bytes fit; one more does not.
    for (size_t offered : {10u, 11u}) {
        Fixture f;
        f.set(REZEDED_TERMINAL_SET_CLIPBOARD_READ, REZEDED_CALLBACK(answerRead));
        g_answer = {3, offered};
        f.write(kRead);
        EXPECT_EQ(statusOf(f.pty), "OK");
        EXPECT_NE(f.pty.find(":status=DONE"), std::string::npos);

        // Refusing the first allocation after the answer: for 11 types that
        // is the array, so the warning, nothing delivered, and EPERM.
        f.alloc.never();
        f.write(kRead);
        const uint64_t array_call = g_answer.calls_at_reply + 1;
        LogCapture log;
        f.pty.clear();
        f.alloc.failNth(array_call);
        f.write(kRead);
        f.alloc.never();
        const size_t warned =
            log.count("terminal_c", "out of memory converting clipboard read reply");
        EXPECT_EQ(warned, offered == 11 ? 1u : 0u);
        if (offered == 11) {
            EXPECT_EQ(f.pty, "\x1b]5522;type=read:status=EPERM\x07");
        }
    }
}

TEST(EffectTrampolines, EachAllocationOfAReadAWriteAndACommitFails) {
    struct Case {
        const char *name;
        std::string setup;
        std::string input;
        std::vector<std::string> statuses;
    };
    const Case cases[] = {
        {"read", "", std::string(kRead), {"OK", "EIO", "EPERM", "none"}},
        {"write", "", std::string(kWrite) + std::string(kCommit), {"DONE", "EIO", "none"}},
        {"commit", std::string(kWrite), std::string(kCommit), {"DONE", "EIO"}},
    };
    for (const Case &c : cases) {
        for (uint64_t n = 1;; ++n) {
            Fixture f;
            f.set(REZEDED_TERMINAL_SET_CLIPBOARD_READ, REZEDED_CALLBACK(answerRead));
            f.set(REZEDED_TERMINAL_SET_CLIPBOARD_WRITE, REZEDED_CALLBACK(answerWriteDone));
            g_answer = {3, 11};
            f.write(c.setup);
            f.alloc.failNth(n);
            f.write(c.input);
            const bool refused = f.alloc.refused() > 0;
            f.alloc.never();
            const std::string status = statusOf(f.pty);
            EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
                << c.name << " n=" << n << ": " << f.pty;
            // The fixture checks at its end that nothing is left.
            if (!refused) {
                EXPECT_EQ(status, c.statuses[0]) << c.name;
                break;
            }
            ASSERT_LT(n, 200u) << c.name;
        }
    }
}

// Freeing the terminal abandons a pending write: no reply, no callback,
// nothing left of its region, data or lists.
int g_write_calls = 0;

TEST(EffectTrampolines, FreeingTheTerminalAbandonsAPendingWrite) {
    {
        Fixture f;
        f.set(REZEDED_TERMINAL_SET_CLIPBOARD_WRITE,
              REZEDED_CALLBACK(+[](RezededTerminal *, void *,
                                   const RezededClipboardWriteRequest *) { ++g_write_calls; }));
        const int64_t before = f.alloc.liveBlocks();
        f.write(kWrite);
        ASSERT_NE(f.t->stream.handler.kitty_clipboard.pending, nullptr);
        EXPECT_GT(f.alloc.liveBlocks(), before);
        // The fixture frees the terminal and checks that every block came
        // back.
    }
    EXPECT_EQ(g_write_calls, 0);
}

} // namespace

} // namespace effects_test
