// Feeds kitty OSC bodies (5522, 72, 21, 66, 99) through the stream, with
// the clipboard and drag-and-drop commands carried out by their components
// against a host that answers at random: data, refusals, odd items, empty
// lists, twice or not at all. Allocations fail where the input says. Every
// reply written to the program must be one or more whole OSC sequences of
// the command's family, and nothing may stay allocated at the end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream/stream.h"
#include "support/failing_alloc.h"
#include "support/kitty_host.h"

namespace {

using test_support::FailingAllocator;
using test_support::KittyHandler;
using test_support::span;

// Whole sequences "\x1b]" <number> ";" ... terminator, nothing between.
void checkReplies(const std::string &out) {
    // Each turn of the loop starts with at on the first byte of a sequence and moves it just past
    // that sequence's terminator. An empty string passes, so a command that sends no reply is
    // accepted.
    size_t at = 0;
    while (at < out.size()) {
        // compare clamps the length to what is left, so a cut-off introducer compares unequal and
        // aborts instead of being read past the end.
        const bool clipboard = out.compare(at, 7, "\x1b]5522;") == 0;
        const bool drop = out.compare(at, 5, "\x1b]72;") == 0;
        if (!clipboard && !drop) std::abort();
        size_t end = at + 2;
        // The search starts at + 2, beyond the introducer, because its own ESC would otherwise be
        // taken for a terminator.
        while (end < out.size() && out[end] != '\x07' && out[end] != '\x1b')
            ++end;
        if (end == out.size()) std::abort();
        // ESC is accepted only as the first half of ESC backslash. One that ends the string, or
        // comes before any other byte, means a reply carried a raw ESC or was cut short.
        if (out[end] == '\x1b' && (end + 1 == out.size() || out[end + 1] != '\\')) std::abort();
        // BEL is one byte and ESC backslash two. For "\x1b]72;" followed by BEL, end is 5 and at
        // becomes 6, the size, which ends the loop.
        at = end + (out[end] == '\x07' ? 1 : 2);
    }
}

// Plays the host's side of both requests. It draws from the same provider as the main loop, so the
// answers are part of the one input script and replay with it.
struct Answers {
    FuzzedDataProvider &fdp;
    // Keeps answered bytes alive through each reply call.
    std::vector<std::string> store;
    std::vector<terminal::ClipboardItem> items;
    // Like items, this holds spans into the strings of store and is valid only until store is next
    // cleared.
    std::vector<terminal::ByteString> offered;

    // Half the draws take a fixed string, among them an empty one; the rest are random bytes, up
    // to 16 or up to 9000 of them. The bound 4 is the last index of kCommon and must follow its
    // size.
    std::string text() {
        static const char *kCommon[] = {"text/plain", "text/html", ".", "", "UTF8_STRING"};
        if (fdp.ConsumeBool()) return kCommon[fdp.ConsumeIntegralInRange<int>(0, 4)];
        return fdp.ConsumeRandomLengthString(fdp.ConsumeBool() ? 16 : 9000);
    }

    // Replies from inside the request callback, zero, one or two times. Each round builds a fresh
    // reply, so a second answer can contradict the first.
    void read(const terminal::ClipboardReadRequest &r) {
        const int times = fdp.ConsumeIntegralInRange(0, 2);
        for (int t = 0; t < times; ++t) {
            // This destroys the previous round's strings, so whoever received that reply must not
            // have kept spans into them.
            store.clear();
            // The spans need strings that do not move: a reallocation would relocate short strings
            // along with their inline bytes. One round adds at most 5 * 2 + 4 = 14 strings, under
            // the 24 reserved. Raise this if either loop is allowed more.
            store.reserve(24);
            items.clear();
            offered.clear();
            terminal::ClipboardReadReply reply;
            // Drawn independently of the lists below, so a result other than success can still
            // arrive with items attached.
            reply.result = terminal::ClipboardReadReply::Result(fdp.ConsumeIntegralInRange(0, 4));
            for (int i = fdp.ConsumeIntegralInRange(0, 5); i > 0; --i) {
                // Often one of the types asked for.
                if (!r.mime_types.empty() && fdp.ConsumeBool())
                    store.push_back(
                        test_support::str(r.mime_types[fdp.ConsumeIntegralInRange<size_t>(
                            0, r.mime_types.size() - 1)]));
                else
                    store.push_back(text());
                // This reference must survive the push_back on the next line, which holds only
                // because of the reserve above.
                const std::string &mime = store.back();
                store.push_back(text());
                items.push_back({span(mime), span(store.back())});
            }
            for (int i = fdp.ConsumeIntegralInRange(0, 4); i > 0; --i) {
                store.push_back(text());
                offered.push_back(span(store.back()));
            }
            // Both lists are assigned once they are complete, since a later push_back could move
            // their elements.
            reply.items = items;
            reply.offered = offered;
            reply.remember = fdp.ConsumeBool();
            r.reply(r.reply_context, reply);
        }
    }

    void write(const terminal::ClipboardWriteRequest &r) {
        // The host reads what it is handed.
        size_t sum = 0;
        for (const auto &i : r.items)
            for (uint8_t b : i.data)
                sum += b;
        (void)sum;
        // As with reads, the request may go unanswered or be answered twice, each time with its
        // own result and flag.
        for (int t = fdp.ConsumeIntegralInRange(0, 2); t > 0; --t)
            r.reply(r.reply_context,
                    {terminal::ClipboardWriteReply::Result(fdp.ConsumeIntegralInRange(0, 5)),
                     fdp.ConsumeBool()});
    }
};

// A body of the family: metadata from likely keys and values, then a
// payload, or raw bytes.
std::string body(FuzzedDataProvider &fdp, int family) {
    // One body in eight ignores the metadata layout. A drained provider returns the lower bound,
    // 0, and so also lands here, with an empty string.
    if (fdp.ConsumeIntegralInRange(0, 7) == 0) return fdp.ConsumeRandomLengthString(20000);
    // The last entry brings its own colon, so a single draw can add two pairs.
    static const char *kClipboard[] = {"type=read",
                                       "type=write",
                                       "type=wdata",
                                       "type=walias",
                                       "loc=primary",
                                       "id=a*b",
                                       "mime=dGV4dC9wbGFpbg==",
                                       "pw=cHc=",
                                       "name=bg==",
                                       "mime=VVRGOF9TVFJJTkc=",
                                       "mime=",
                                       "type=wdata:mime="};
    // The empty entry produces stray separators when drawn after another one. Drawn first, it
    // leaves s empty, and the next draw adds no separator.
    static const char *kDrop[] = {"t=a", "t=m",  "t=q", "t=r",  "t=o", "t=p", "t=P",
                                  "t=A", "t=E",  "m=1", "m=0",  "i=5", "o=2", "x=1",
                                  "x=0", "y=-4", "Y=2", "x=-5", ""};
    // Shared by 21, 66 and 99, so each of them also meets keys meant for the others.
    static const char *kOther[] = {"foreground=?", "4=#ff0000", "cursor", "s=2",  "w=3", "e=1",
                                   "d=0",          "=?",        "256=?",  "n=16", " "};
    std::string s;
    for (int n = fdp.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        // Family 21 joins its parts with semicolons, the rest with colons: "t=a" and "m=1" for 72
        // become "t=a:m=1".
        if (!s.empty()) s += family == 21 ? ";" : ":";
        if (family == 5522)
            s += kClipboard[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kClipboard) - 1)];
        else if (family == 72)
            s += kDrop[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kDrop) - 1)];
        else
            s += kOther[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kOther) - 1)];
    }
    // Without this part the body has no payload separator at all, which differs from an empty
    // payload.
    if (fdp.ConsumeBool()) {
        s += ";";
        s += fdp.ConsumeRandomLengthString(fdp.ConsumeBool() ? 64 : 20000);
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    // Declared outside the block below so that it outlives the stream, whose destruction must come
    // before the count of live blocks.
    FailingAllocator alloc;
    {
        terminal::stream::Stream<KittyHandler> s(alloc.handle());
        Answers answers{fdp, {}, {}, {}};
        auto &h = s.handler;
        h.host.answer_read = [&](const terminal::ClipboardReadRequest &r) { answers.read(r); };
        h.host.answer_write = [&](const terminal::ClipboardWriteRequest &r) { answers.write(r); };
        static const int kFamilies[] = {5522, 72, 21, 66, 99};
        // The last two are not OSC terminators: CAN, and an ESC that opens a CSI sequence instead
        // of completing ESC backslash.
        static const char *kTerminators[] = {"\x07", "\x1b\\", "\x18", "\x1b[m"};
        while (fdp.remaining_bytes() > 0) {
            // Values 0 to 3 change a setting and go round again; 4 to 9 send a sequence, so about
            // six turns in ten do.
            switch (fdp.ConsumeIntegralInRange(0, 9)) {
            case 0:
                // A full reset, as the terminal and its handler do it.
                h.clipboard.forgetGrants();
                // The drop component may not exist yet, hence the test.
                if (h.drop) h.drop->forgetChunk();
                continue;
            case 1:
                h.clipboard.setWriteLimit(
                    fdp.ConsumeBool()
                        ? std::optional<uint64_t>()
                        : std::optional<uint64_t>(fdp.ConsumeIntegralInRange<uint64_t>(0, 9000)));
                continue;
            case 2:
                // The four abilities change independently between sequences, so a transfer begun
                // with one set may continue under another.
                h.host.has_pty = fdp.ConsumeBool();
                h.host.has_read = fdp.ConsumeBool();
                h.host.has_write = fdp.ConsumeBool();
                h.host.has_drop = fdp.ConsumeBool();
                continue;
            case 3:
                if (fdp.ConsumeBool())
                    alloc.failNth(fdp.ConsumeIntegralInRange<uint64_t>(1, 12));
                else
                    alloc.never();
                continue;
            default:
                break;
            }
            const int family = kFamilies[fdp.ConsumeIntegralInRange<size_t>(0, 4)];
            std::string seq = "\x1b]" + std::to_string(family);
            // One sequence in sixteen is the bare number, such as "\x1b]72" and its terminator,
            // with no semicolon.
            if (fdp.ConsumeIntegralInRange(0, 15) != 0) seq += ";" + body(fdp, family);
            seq += kTerminators[fdp.ConsumeIntegralInRange<size_t>(0, 3)];
            // Cleared for each sequence so that the check below sees only the replies this one
            // caused.
            h.host.pty.clear();
            // Cut once anywhere: a command may arrive in two writes.
            const size_t cut = fdp.ConsumeIntegralInRange<size_t>(0, seq.size());
            // A cut at 0 or at the full size makes one write empty; other cuts can split the
            // number, the payload or a two-byte terminator.
            s.consumeInput(std::string_view(seq).substr(0, cut));
            s.consumeInput(std::string_view(seq).substr(cut));
            checkReplies(h.host.pty);
        }
    }
    // The stream and its handler are gone by now, so any block still counted was leaked, perhaps
    // on a path where an allocation was refused.
    if (alloc.liveBlocks() != 0) std::abort();
    return 0;
}
