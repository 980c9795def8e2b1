// Feeds kitty OSC bodies (5522, 72, 21, 66, 99) through
// rezeded_terminal_vt_write with every callback a C host can set, answering
// at random: well-formed clipboard replies, and malformed ones (short sizes,
// non-zero tails, unknown results, null arrays and byte pointers with
// counts), twice or not at all; callbacks come and go between sequences and
// allocations fail where the input says. Every reply must be whole OSC
// sequences, and nothing may stay allocated once the terminal is freed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rezeded.h"
#include "support/failing_alloc.h"

namespace {

using test_support::FailingAllocator;

// State the callbacks share with the main loop, handed over as userdata. Both sides draw from the
// same provider, so the bytes a callback spends on its answer shift every later choice of the
// loop.
struct Host {
    FuzzedDataProvider *fdp = nullptr;

    // Keeps answered bytes alive through each reply call.
    std::vector<std::string> store;
};

// Walks the reply with `at` on the start of a sequence and `end` on its terminator, so sequences
// must follow each other with no gap. For "\x1b]72;b\x07" the scan starts at 2 and stops at 6, and
// the next sequence has to start at 7; ended by ESC and a backslash it would start at 8.
void checkReplies(const std::string &out) {
    size_t at = 0;
    while (at < out.size()) {
        if (out.compare(at, 2, "\x1b]") != 0) std::abort();
        size_t end = at + 2;
        while (end < out.size() && out[end] != '\x07' && out[end] != '\x1b')
            ++end;
        // The body ran to the end of the reply without a terminator.
        if (end == out.size()) std::abort();
        // An ESC inside a body is accepted only as the first half of the two-byte terminator; an
        // ESC as the last byte counts as cut off.
        if (out[end] == '\x1b' && (end + 1 == out.size() || out[end + 1] != '\\')) std::abort();
        // Steps over one byte for BEL, or two for ESC and backslash.
        at = end + (out[end] == '\x07' ? 1 : 2);
    }
}

// Valid only for callbacks that run after the userdata has been set, which the entry point does
// before its first write.
Host &hostOf(void *ud) { return *static_cast<Host *>(ud); }

// The pointer goes into the string just added to the store. It dies when the store is cleared or
// has to grow: growing moves the strings, and a short one carries its characters inside the
// object.
const uint8_t *text(Host &h, size_t max) {
    h.store.push_back(h.fdp->ConsumeRandomLengthString(max));
    return reinterpret_cast<const uint8_t *>(h.store.back().data());
}

// Two of the five draws fall to the default case and yield stored random bytes. Their length is
// that of the string really drawn, which may be anything from 0 to the maximum.
RezededBytes someBytes(Host &h) {
    FuzzedDataProvider &fdp = *h.fdp;
    switch (fdp.ConsumeIntegralInRange(0, 4)) {
    case 0:
        return {nullptr, 0};
    case 1:
        // Malformed: a null pointer claiming bytes.
        return {nullptr, fdp.ConsumeIntegralInRange<size_t>(1, 1 << 20)};
    case 2:
        return {reinterpret_cast<const uint8_t *>("text/plain"), 10};
    default: {
        const uint8_t *p = text(h, fdp.ConsumeBool() ? 16 : 5000);
        return {p, h.store.back().size()};
    }
    }
}

// One reply per call; those of the OSC families must be whole sequences.
// (Random payloads may end an OSC early and start other queries.)
void writePty(RezededTerminal *, void *ud, const uint8_t *b, size_t n) {
    if (b == nullptr || n == 0) std::abort();
    const std::string reply(reinterpret_cast<const char *>(b), n);
    if (reply.starts_with("\x1b]")) checkReplies(reply);
    (void)ud;
}

// Draws zero to two replies to one request. Once the input is used up each range draw gives its
// lower bound, so the count is 0 and the callback returns without replying.
void clipboardRead(RezededTerminal *, void *ud, const RezededClipboardReadRequest *r) {
    Host &h = hostOf(ud);
    FuzzedDataProvider &fdp = *h.fdp;
    // The host reads what it is handed.
    size_t sum = 0;
    for (size_t k = 0; k < r->name.len; ++k)
        sum += r->name.ptr[k];
    for (size_t i = 0; i < r->mime_type_count; ++i)
        for (size_t k = 0; k < r->mime_types[i].len; ++k)
            sum += r->mime_types[i].ptr[k];
    (void)sum;
    for (int t = fdp.ConsumeIntegralInRange(0, 2); t > 0; --t) {
        // Strings of the previous reply are dropped only here, after its reply call has returned.
        h.store.clear();
        // Room for every string one reply can store, so the pointers already handed out stay put:
        // 12 items with a type and data each make 24, and 20 offered types bring it to 44. Raising
        // either count means checking this number again.
        h.store.reserve(64);
        std::vector<RezededClipboardItem> items(fdp.ConsumeIntegralInRange<size_t>(0, 12));
        for (auto &item : items) {
            // Half the items take a type from the request, so that answers often match what was
            // asked. The count is tested first because with no types the upper bound, count - 1,
            // would wrap to the largest size_t.
            if (r->mime_type_count && fdp.ConsumeBool())
                item.mime =
                    r->mime_types[fdp.ConsumeIntegralInRange<size_t>(0, r->mime_type_count - 1)];
            else
                item.mime = someBytes(h);
            item.data = someBytes(h);
        }
        std::vector<RezededBytes> offered(fdp.ConsumeIntegralInRange<size_t>(0, 20));
        for (auto &o : offered)
            o = someBytes(h);
        // A record with room past the known fields for the tail check.
        union {
            RezededClipboardReadReply reply;
            uint8_t bytes[96];
        } rec;
        std::memset(&rec, 0, sizeof rec);
        // Half the records state their real size, the others anything from 0 up to the whole
        // union. The claim never exceeds the union, so a reader that trusts it stays within this
        // memory.
        rec.reply.size = fdp.ConsumeBool() ? sizeof rec.reply
                                           : fdp.ConsumeIntegralInRange<uint64_t>(0, sizeof rec);
        // One record in eight gets a stray non-zero byte at offset 49 or later. It has to come
        // after the memset, which would wipe it.
        if (fdp.ConsumeIntegralInRange(0, 7) == 0)
            rec.bytes[fdp.ConsumeIntegralInRange<size_t>(49, sizeof rec - 1)] = 1;
        rec.reply.result = fdp.ConsumeIntegralInRange<uint32_t>(0, 6);
        rec.reply.items = items.data();
        rec.reply.item_count = items.size();
        rec.reply.offered = offered.data();
        rec.reply.offered_count = offered.size();
        // The count set above stays, so a null array can claim up to 12 items, and below up to 20
        // offered types.
        if (fdp.ConsumeIntegralInRange(0, 7) == 0) rec.reply.items = nullptr;
        if (fdp.ConsumeIntegralInRange(0, 7) == 0) rec.reply.offered = nullptr;
        // Any byte in the flag: only its lowest bit counts.
        const uint8_t flag = fdp.ConsumeIntegral<uint8_t>();
        // Copied as a raw byte, with no conversion to the field's type, so a drawn 6 arrives as 6.
        std::memcpy(&rec.reply.remember, &flag, 1);
        // One call in sixteen passes no record at all.
        r->reply(r, fdp.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &rec.reply);
    }
}

// Same scheme as clipboardRead, but the reply carries no pointers, so the store is not needed.
void clipboardWrite(RezededTerminal *, void *ud, const RezededClipboardWriteRequest *r) {
    Host &h = hostOf(ud);
    FuzzedDataProvider &fdp = *h.fdp;
    size_t sum = 0;
    // Reading each byte lets a sanitizer notice a length that runs past its data.
    for (size_t i = 0; i < r->item_count; ++i)
        for (size_t k = 0; k < r->items[i].data.len; ++k)
            sum += r->items[i].data.ptr[k];
    (void)sum;
    for (int t = fdp.ConsumeIntegralInRange(0, 2); t > 0; --t) {
        union {
            RezededClipboardWriteReply reply;
            uint8_t bytes[32];
        } rec;
        std::memset(&rec, 0, sizeof rec);
        rec.reply.size = fdp.ConsumeBool() ? sizeof rec.reply
                                           : fdp.ConsumeIntegralInRange<uint64_t>(0, sizeof rec);
        // The stray byte lies between offset 13 and the end of the union.
        if (fdp.ConsumeIntegralInRange(0, 7) == 0)
            rec.bytes[fdp.ConsumeIntegralInRange<size_t>(13, sizeof rec - 1)] = 1;
        rec.reply.result = fdp.ConsumeIntegralInRange<uint32_t>(0, 7);
        const uint8_t flag = fdp.ConsumeIntegral<uint8_t>();
        std::memcpy(&rec.reply.remember, &flag, 1);
        r->reply(r, fdp.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &rec.reply);
    }
}

// Lengths are held to 192 bytes for the title and 2048 for the message. The pointers must be set
// whatever the lengths say, so an empty field may not arrive as null.
void programStatus(RezededTerminal *, void *, const RezededProgramStatus *s) {
    if (s->title.len > 192 || s->message.len > 2048) std::abort();
    if (!s->id.ptr || !s->app.ptr || !s->title.ptr || !s->message.ptr) std::abort();
}

// The kind selects which union member is read; anything other than OSC is taken as APC.
void unknownSequence(RezededTerminal *, void *, const RezededUnknownSequence *s) {
    const RezededBytes &b =
        s->kind == REZEDED_UNKNOWN_SEQUENCE_OSC ? s->value.osc.data : s->value.apc.data;
    if (!b.ptr) std::abort();
}

void notification(RezededTerminal *, void *, const RezededDesktopNotification *n) {
    if (!n->title.ptr || !n->body.ptr) std::abort();
}

// A body of the family: metadata from likely keys and values, then a
// payload, or raw bytes.
std::string body(FuzzedDataProvider &fdp, int family) {
    // One body in eight is raw bytes, with no regard to the family.
    if (fdp.ConsumeIntegralInRange(0, 7) == 0) return fdp.ConsumeRandomLengthString(20000);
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
                                       "mime=YQ==",
                                       "mime=Yg==",
                                       "mime=Yw==",
                                       "mime=ZA==",
                                       "mime=ZQ=="};
    static const char *kDrop[] = {"t=a", "t=m",  "t=q", "t=r",  "t=o", "t=p", "t=P",
                                  "t=A", "t=E",  "m=1", "m=0",  "i=5", "o=2", "x=1",
                                  "x=0", "y=-4", "Y=2", "x=-5", ""};
    static const char *kOther[] = {"foreground=?", "4=#ff0000", "cursor", "s=2",  "w=3", "e=1",
                                   "d=0",          "=?",        "256=?",  "n=16", " "};
    static const char *kPayloads[] = {"dGV4dC9wbGFpbg==", "dGV4dC9wbGFpbiAu",
                                      "aGk=", "YQ== Lg==", ""};
    std::string s;
    for (int n = fdp.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        // Family 21 separates its parts with semicolons, the others with colons:
        // "foreground=?;cursor" against "t=a:m=1".
        if (!s.empty()) s += family == 21 ? ";" : ":";
        if (family == 5522)
            s += kClipboard[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kClipboard) - 1)];
        else if (family == 72)
            s += kDrop[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kDrop) - 1)];
        else
            s += kOther[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kOther) - 1)];
    }
    // The payload is added even when no metadata was picked, giving a body such as ";aGk=".
    if (fdp.ConsumeBool()) {
        s += ";";
        s += fdp.ConsumeBool() ? std::string(kPayloads[fdp.ConsumeIntegralInRange<size_t>(0, 4)])
                               : fdp.ConsumeRandomLengthString(fdp.ConsumeBool() ? 64 : 20000);
    }
    return s;
}

// Every setting must succeed, even while allocation failures are armed.
void set(RezededTerminal *t, uint32_t key, const void *value) {
    if (rezeded_terminal_set(t, key, value) != REZEDED_RESULT_SUCCESS) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    FailingAllocator alloc;
    const lib::allocator::Allocator a = alloc.handle();
    // The record borrows the context and table of the failing allocator, so all terminal memory is
    // counted there. The cast relies on both table types having the same layout.
    RezededAllocator record{a.context(),
                            reinterpret_cast<const RezededAllocatorVtable *>(a.vtable())};
    RezededTerminal *t = nullptr;
    if (rezeded_terminal_new(&record, &t, 80, 24) != REZEDED_RESULT_SUCCESS) std::abort();
    Host host;
    host.fdp = &fdp;
    set(t, REZEDED_TERMINAL_SET_USERDATA, &host);
    set(t, REZEDED_TERMINAL_SET_WRITE_PTY, REZEDED_CALLBACK(writePty));
    set(t, REZEDED_TERMINAL_SET_DESKTOP_NOTIFICATION, REZEDED_CALLBACK(notification));
    // The draw that indexes this table has its upper bound, 6, written out; a new family needs
    // that bound raised too.
    static const int kFamilies[] = {5522, 72, 21, 66, 99, 7501, 9999};
    // The first two end an OSC properly. The third is CAN, and the fourth starts another escape
    // sequence where the closing backslash would be.
    static const char *kTerminators[] = {"\x07", "\x1b\\", "\x18", "\x1b[m"};
    // Each round draws at least one byte in the switch below, so the loop ends.
    while (fdp.remaining_bytes() > 0) {
        // Values 0 to 4 change the terminal or its surroundings and go on to the next round; the
        // other seven of twelve send a sequence.
        switch (fdp.ConsumeIntegralInRange(0, 11)) {
        case 0:
            // The literal is split because "\x1bc" would be read as one hexadecimal escape that
            // swallows the c.
            rezeded_terminal_vt_write(t,
                                      reinterpret_cast<const uint8_t *>("\x1b"
                                                                        "c"),
                                      2);
            continue;
        case 1: {
            const uint64_t limit = fdp.ConsumeIntegralInRange<uint64_t>(0, 9000);
            set(t, REZEDED_TERMINAL_SET_CLIPBOARD_WRITE_MAX_BYTES,
                fdp.ConsumeBool() ? nullptr : &limit);
            continue;
        }
        // Each callback is set or cleared by its own draw. The reply callback is cleared only
        // about once in six, so most replies still get checked.
        case 2:
            set(t, REZEDED_TERMINAL_SET_CLIPBOARD_READ,
                fdp.ConsumeBool() ? REZEDED_CALLBACK(clipboardRead) : nullptr);
            set(t, REZEDED_TERMINAL_SET_CLIPBOARD_WRITE,
                fdp.ConsumeBool() ? REZEDED_CALLBACK(clipboardWrite) : nullptr);
            set(t, REZEDED_TERMINAL_SET_PROGRAM_STATUS,
                fdp.ConsumeBool() ? REZEDED_CALLBACK(programStatus) : nullptr);
            set(t, REZEDED_TERMINAL_SET_UNKNOWN_SEQUENCE,
                fdp.ConsumeBool() ? REZEDED_CALLBACK(unknownSequence) : nullptr);
            set(t, REZEDED_TERMINAL_SET_WRITE_PTY,
                fdp.ConsumeIntegralInRange(0, 5) ? REZEDED_CALLBACK(writePty) : nullptr);
            continue;
        // An armed failure stays in place over the following rounds until this case is drawn again
        // or the loop is over.
        case 3:
            if (fdp.ConsumeBool())
                alloc.failNth(fdp.ConsumeIntegralInRange<uint64_t>(1, 12));
            else
                alloc.never();
            continue;
        case 4: {
            const uint64_t limit = fdp.ConsumeIntegralInRange<uint64_t>(0, 64);
            set(t, REZEDED_TERMINAL_SET_UNKNOWN_SEQUENCE_MAX_BYTES, &limit);
            continue;
        }
        default:
            break;
        }
        const int family = kFamilies[fdp.ConsumeIntegralInRange<size_t>(0, 6)];
        std::string seq = "\x1b]" + std::to_string(family);
        // One sequence in sixteen is the bare number, without even a semicolon.
        if (fdp.ConsumeIntegralInRange(0, 15) != 0) seq += ";" + body(fdp, family);
        seq += kTerminators[fdp.ConsumeIntegralInRange<size_t>(0, 3)];
        // Cut once anywhere: a command may arrive in two writes.
        const size_t cut = fdp.ConsumeIntegralInRange<size_t>(0, seq.size());
        // A cut at 0 or at the full length makes one of the two writes empty.
        rezeded_terminal_vt_write(t, reinterpret_cast<const uint8_t *>(seq.data()), cut);
        rezeded_terminal_vt_write(t, reinterpret_cast<const uint8_t *>(seq.data()) + cut,
                                  seq.size() - cut);
    }
    // Teardown runs with no refusals armed. The host and allocator are declared in this function,
    // so both outlive the terminal and the block count can be read after the free.
    alloc.never();
    rezeded_terminal_free(t);
    if (alloc.liveBlocks() != 0) std::abort();
    return 0;
}
