/*
 * Carries out the clipboard commands a program sends. vt decodes the metadata of one command and
 * passes it on to a read, which completes within that command, or to one step of a write, which
 * spans several. A write lives in pending from startWrite through its data and alias commands
 * until commit; finish answers the program and destroys it, while abort destroys it silently.
 * Values decoded by vt vanish with its region, so a pending write duplicates what it keeps. The
 * host answers through reply functions working on state records on the stack, valid only while the
 * effect call runs.
 */
#include "kitty/clipboard_protocol.h"

#include <array>
#include <cstring>
#include <new>

#include "kitty/reply_writer.h"
#include "lib/log.h"
#include "stream/utf8_simd.h"

namespace terminal::kitty::clipboard_protocol {

namespace {

using clipboard_command::Decoded;
using clipboard_command::Metadata;
using clipboard_command::Payload;
using clipboard_command::ValueError;
using clipboard_response::ReadSuccess;

// Replies up to this size are built on the stack.
constexpr size_t kReplyStackBytes = 1024;
// The decoded values of one command fit here: id, MIME type, password and
// name at their maximum, and a short read payload.
constexpr size_t kValueStackBytes = 2048;

std::string_view view(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char *>(b.data()), b.size()};
}

bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // The empty case is decided before memcmp, which must not be given the null pointer an empty
    // span may hold.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void warnError(std::string_view text, lib::Error e) {
    log::line(log::Level::warn, warning::kHandlerScope, text, e);
}

void warnOutOfMemory() { warnError(warning::kHandling, lib::Error::OutOfMemory); }

bool isIdChar(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '_';
}

bool isTokenSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Calls `each(token)` for every run of non-space bytes; stops when it
// returns false.
template <class Each> void forEachToken(std::span<const uint8_t> text, Each &&each) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isTokenSpace(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && !isTokenSpace(text[i]))
            ++i;
        // Trailing space leaves start equal to i, so no empty token is passed on.
        if (i > start && !each(text.subspan(start, i - start))) return;
    }
}

Status readStatus(ClipboardReadReply::Result r) {
    switch (r) {
    case ClipboardReadReply::Result::denied:
        return Status::eperm;
    case ClipboardReadReply::Result::busy:
        return Status::ebusy;
    case ClipboardReadReply::Result::failed:
        return Status::eio;
    case ClipboardReadReply::Result::unsupported:
    case ClipboardReadReply::Result::data:
        break;
    }
    // The data result is answered by the caller before it gets here; it is listed only to complete
    // the switch. Anything else unmatched also ends as enosys.
    return Status::enosys;
}

Status writeStatus(ClipboardWriteReply::Result r) {
    switch (r) {
    case ClipboardWriteReply::Result::done:
        return Status::done;
    case ClipboardWriteReply::Result::denied:
        return Status::eperm;
    case ClipboardWriteReply::Result::busy:
        return Status::ebusy;
    case ClipboardWriteReply::Result::invalid:
        return Status::einval;
    case ClipboardWriteReply::Result::failed:
        return Status::eio;
    case ClipboardWriteReply::Result::unsupported:
        break;
    }
    return Status::enosys;
}

// Grows an array of trivially copyable entries from `alloc` by doubling,
// up to `max` entries.
template <class T>
[[nodiscard]] bool growArray(const lib::allocator::Allocator &alloc, T *&items, size_t len,
                             size_t &cap, size_t max) {
    // Callers compare len with max before calling: at len == cap == max this would allocate the
    // same size again and still report room.
    if (len < cap) return true;
    // The capacity runs 4, 8, 16 and so on, with the last step cut to max.
    size_t grown = cap == 0 ? 4 : cap * 2;
    if (grown > max) grown = max;
    T *p = alloc.allocArray<T>(grown);
    if (p == nullptr) return false;
    if (len) std::memcpy(static_cast<void *>(p), items, len * sizeof(T));
    // The old array goes only after the copy, so a failed allocation leaves items and cap as they
    // were.
    alloc.freeArray(items, cap);
    items = p;
    cap = grown;
    return true;
}

void destroyWrite(const lib::allocator::Allocator &alloc, KittyClipboardWriteState *w) {
    // The data buffer and both arrays come straight from the allocator and are released by hand.
    // The destructor has to run before the record's own memory is freed, with the same size and
    // alignment that startWrite asked for.
    w->data.deinit(alloc);
    alloc.freeArray(w->types, w->types_cap);
    alloc.freeArray(w->aliases, w->aliases_cap);
    w->~KittyClipboardWriteState();
    alloc.free(w, sizeof(KittyClipboardWriteState),
               lib::allocator::Allocator::alignLog(alignof(KittyClipboardWriteState)));
}

} // namespace

// The prepared values of one command; the bytes live in the command's
// region.
struct Clipboard::Values {
    // Stays false for any loc other than the exact word primary, in which case the standard
    // clipboard is meant.
    bool primary = false;
    std::span<const uint8_t> id, mime, pw, name;
    lib::Arena *region = nullptr;
};

void Clipboard::respond(const Effects &effects, const Response &response) {
    // Without a way to write to the program there is nobody to answer. A reply that cannot be
    // built is dropped without a log line, so callers must not depend on it having been sent.
    if (effects.write_pty == nullptr) return;
    char stack[kReplyStackBytes];
    ReplyWriter w(alloc_, stack);
    if (!w.reserve(response.encodedLength()) || !response.encode(w)) return;
    if (auto reply = w.terminated()) effects.write_pty(effects.context, *reply);
}

void Clipboard::abort() {
    if (pending == nullptr) return;
    destroyWrite(alloc_, pending);
    pending = nullptr;
}

void Clipboard::finish(const Effects &effects, Status status, osc::Terminator terminator) {
    if (pending == nullptr) return;
    Response r;
    // The id is borrowed from the pending write, so the response has to be sent before abort
    // destroys that write.
    r.id = pending->id;
    r.operation = Operation::write;
    r.status = status;
    r.terminator = terminator;
    respond(effects, r);
    abort();
}

void Clipboard::finishOutOfMemory(const Effects &e, osc::Terminator terminator) {
    // The warning is logged even when no write is pending; the eio answer is sent only when there
    // is one.
    warnOutOfMemory();
    finish(e, Status::eio, terminator);
}

void Clipboard::vt(const Effects &effects, const osc::KittyPayload &command) {
    // Metadata that does not parse, or that names no known operation, is dropped without an answer
    // and leaves a pending write untouched.
    const auto raw = Metadata::Raw::parse(command.metadata.view());
    if (!raw) return;
    const auto op = Metadata::operationOf(*raw);
    if (!op) return;

    alignas(16) uint8_t stack[kValueStackBytes];
    lib::Arena region(alloc_, stack);
    const lib::allocator::Allocator mem = region.allocator();
    Values v;
    v.region = &region;
    v.primary = raw->loc == "primary";

    // The filter below keeps at most as many characters as the raw id has and never more than
    // kMaxIdChars, so the smaller of the two is enough room. An empty id may yield a null pointer,
    // which is no failure.
    const size_t id_room = raw->id.size() < kMaxIdChars ? raw->id.size() : kMaxIdChars;
    auto *id = static_cast<uint8_t *>(region.alloc(id_room));
    if (id == nullptr && id_room != 0) {
        warnOutOfMemory();
        return;
    }
    size_t id_len = 0;
    for (char c : raw->id) {
        if (id_len == kMaxIdChars) break;
        // Characters outside the allowed set are skipped and do not count towards the limit: the
        // id "a b/c" becomes "abc", and the answers carry that form.
        if (isIdChar(uint8_t(c))) id[id_len++] = uint8_t(c);
    }
    v.id = {id, id_len};

    // A refused value ends the command: a pending write hears of it only
    // from its own data and alias commands.
    auto refuse = [&](ValueError error) {
        // Running out of memory here is only logged; a pending write stays open, unlike after a
        // malformed value in one of its data or alias commands.
        if (error == ValueError::OutOfMemory) {
            warnOutOfMemory();
            return;
        }
        if (pending != nullptr && (*op == Operation::wdata || *op == Operation::walias))
            finish(effects, Status::einval, command.terminator);
    };
    const Decoded mime = Metadata::decodeValue(mem, raw->mime, kMaxMimeBytes);
    if (!mime) return refuse(mime.error);
    Decoded pw = Metadata::decodeValue(mem, raw->pw, kMaxPasswordBytes);
    if (!pw) {
        // A password that is too long counts as none given, so the command goes on without a
        // remembered permission. Any other password error refuses the command.
        if (pw.error != ValueError::Overflow) return refuse(pw.error);
        pw = Decoded{};
    }
    const Decoded name = Metadata::decodeValue(mem, raw->name, kMaxNameBytes);
    if (!name) return refuse(name.error);
    v.mime = mime.bytes;
    v.pw = pw.bytes;
    v.name = name.bytes;

    switch (*op) {
    case Operation::read:
        read(effects, command, v);
        return;
    case Operation::write:
        startWrite(effects, command, v);
        return;
    case Operation::wdata:
        // A data command without a MIME type marks the end of the write; its payload is not looked
        // at.
        if (v.mime.empty())
            commit(effects, command);
        else
            writeData(effects, command, v);
        return;
    case Operation::walias:
        writeAlias(effects, command, v);
        return;
    }
}

void Clipboard::read(const Effects &e, const osc::KittyPayload &c, const Values &v) {
    // The text is decoded into the command's region, and the wanted types below are views into it,
    // so they stay valid through the host's call.
    auto text = Payload::init(v.region->allocator(), c.payload.span());
    if (!text) {
        if (text.error() == lib::Error::OutOfMemory) warnOutOfMemory();
        return;
    }
    if (!rezeded::utf8::isValid(text->data(), text->size())) return;
    // With no read effect the program is told eperm, whereas a write without its effect is
    // answered with enosys.
    if (e.read == nullptr) {
        Response r;
        r.id = v.id;
        r.operation = Operation::read;
        r.status = Status::eperm;
        r.terminator = c.terminator;
        respond(e, r);
        return;
    }
    std::array<ByteString, kMaxWantedTypes> wanted;
    size_t wanted_len = 0;
    bool list = false;
    forEachToken(*text, [&](std::span<const uint8_t> token) {
        // A lone dot asks for the list of available types and takes no slot among the wanted ones.
        // "text/plain . text/html" gives two wanted types and list set.
        if (token.size() == 1 && token[0] == '.')
            list = true;
        else if (wanted_len < kMaxWantedTypes)
            wanted[wanted_len++] = token;
        // The scan goes on even when the slots are full, so a dot after the last accepted type is
        // still noticed.
        return true;
    });
    // A password counts only together with a name. Without one the request reports no password,
    // finds no grant and cannot have a permission remembered.
    const std::span<const uint8_t> password = v.name.empty() ? std::span<const uint8_t>() : v.pw;
    bool granted = false;
    // A request that only lists types never carries the granted flag, even if its password has a
    // read permission.
    if (wanted_len > 0 && !password.empty()) {
        if (const auto *entry = grants.find(password)) granted = entry->read;
    }

    // The record lives on this stack frame and borrows the command's values, so the host must
    // reply before the effect returns.
    KittyClipboardReadState state{
        this, &e, v.id, password, {wanted.data(), wanted_len}, v.primary, list, c.terminator};
    ClipboardReadRequest request;
    request.mime_types = {wanted.data(), wanted_len};
    request.name = v.name;
    request.clipboard = v.primary ? ClipboardKind::primary : ClipboardKind::standard;
    request.list = list;
    request.granted = granted;
    request.password_given = !password.empty();
    request.reply_context = &state;
    request.reply = &KittyClipboardReadState::reply;
    e.read(e.context, request);
    // A host that returned without replying counts as a refusal, so the program does not wait for
    // an answer in vain.
    if (!state.answered) {
        Response r;
        r.id = v.id;
        r.operation = Operation::read;
        r.status = Status::eperm;
        r.terminator = c.terminator;
        respond(e, r);
    }
}

void KittyClipboardReadState::reply(void *context, const ClipboardReadReply &answer) {
    auto &s = *static_cast<KittyClipboardReadState *>(context);
    // The first answer stands; a second would send the program another response to the same
    // request.
    if (s.answered) {
        log::line(log::Level::warn, warning::kHandlerScope, warning::kReadTwice);
        return;
    }
    // Set before the answer is handled, so even one that ends in an error response keeps read from
    // adding its own eperm.
    s.answered = true;
    Clipboard &clip = *s.clipboard;
    Response r;
    r.id = s.id;
    r.operation = Operation::read;
    r.terminator = s.terminator;
    if (answer.result != ClipboardReadReply::Result::data) {
        r.status = readStatus(answer.result);
        clip.respond(*s.effects, r);
        return;
    }
    // The permission is stored before the check for write_pty, so it is remembered even when no
    // reply can be sent. A failure to store it is logged and does not spoil the read.
    if (answer.remember && !s.password.empty()) {
        if (auto g = clip.grants.grant(clip.allocator(), s.password, false); !g)
            warnError(warning::kGrant, g.error());
    }
    if (s.effects->write_pty == nullptr) return;

    ReadSuccess success;
    success.id = s.id;
    success.loc_primary = s.loc_primary;
    success.list = s.list;
    success.terminator = s.terminator;
    success.offered = answer.offered;
    // The reply follows the order of the request, not the host's, and takes the first item that
    // matches each wanted type. If b and a are wanted and the host gives a, b and c, the reply
    // holds b and a. A type with no match is left out, and a type wanted twice is sent twice.
    for (const ByteString &want : s.wanted) {
        for (const ClipboardItem &item : answer.items) {
            if (equal(item.mime, want)) {
                success.items[success.item_count++] = item;
                break;
            }
        }
    }
    char stack[kReplyStackBytes];
    ReplyWriter w(clip.allocator(), stack);
    lib::Status st = w.reserve(success.encodedLength());
    if (st) st = success.encode(w);
    // Starts as an error so that a failed reserve or encode also takes the branch below, where st
    // tells which of the two errors to log.
    lib::Result<std::span<const uint8_t>> reply = lib::Error::OutOfMemory;
    if (st) reply = w.terminated();
    if (!reply) {
        warnError(warning::kReplyRead, st ? reply.error() : st.error());
        // The long reply failed, so a short eio response is tried in its place, reusing the id and
        // terminator already set in r.
        r.status = Status::eio;
        clip.respond(*s.effects, r);
        return;
    }
    s.effects->write_pty(s.effects->context, *reply);
}

void Clipboard::startWrite(const Effects &e, const osc::KittyPayload &c, const Values &v) {
    // A new write replaces an unfinished one, which gets no answer. This happens before the check
    // for the effect, so even a refused start ends the old write.
    abort();
    if (e.write == nullptr) {
        Response r;
        r.id = v.id;
        r.operation = Operation::write;
        r.status = Status::enosys;
        r.terminator = c.terminator;
        respond(e, r);
        return;
    }
    void *mem =
        alloc_.alloc(sizeof(KittyClipboardWriteState),
                     lib::allocator::Allocator::alignLog(alignof(KittyClipboardWriteState)));
    if (mem == nullptr) {
        warnOutOfMemory();
        return;
    }
    auto *w = new (mem) KittyClipboardWriteState(alloc_);
    // The decoded values live in vt's region and are gone when this command ends, so the write
    // keeps its own copies.
    if (!w->region.dupe(v.id, w->id) || !w->region.dupe(v.pw, w->pw) ||
        !w->region.dupe(v.name, w->name)) {
        destroyWrite(alloc_, w);
        warnOutOfMemory();
        return;
    }
    w->clipboard = v.primary ? ClipboardKind::primary : ClipboardKind::standard;
    w->maximum = write_limit;
    // Set only once the record is complete. After a failure above nothing is pending, and the data
    // commands that follow are ignored.
    pending = w;
}

void Clipboard::writeData(const Effects &e, const osc::KittyPayload &c, const Values &v) {
    if (pending == nullptr) return;
    KittyClipboardWriteState &w = *pending;
    // A type may arrive in several chunks; naming the same type again continues it and keeps the
    // state of the base64 decoder.
    const bool same = w.current_active && equal(w.types[w.current].mime, v.mime);
    if (w.current_active && !same) {
        // Input the decoder still holds belongs to the previous type and must not run into the
        // next one, so changing type with a remainder ends the write.
        if (w.quantum.held() > 0) return finish(e, Status::einval, c.terminator);
        // All types share one buffer. Each records an offset rather than a pointer, because
        // growing the buffer may move it.
        w.types[w.current].length = w.data.len - w.types[w.current].start;
        w.current_active = false;
    }
    if (!same) {
        size_t found = w.types_len;
        for (size_t i = 0; i < w.types_len; ++i) {
            if (equal(w.types[i].mime, v.mime)) {
                found = i;
                break;
            }
        }
        // Coming back to a type after another one starts it over: chunks for a, b and a again
        // leave only the last chunk as the data of a. The earlier bytes stay in the buffer and
        // still count towards the maximum.
        if (found < w.types_len) {
            // Sent again: what came before for this type is dropped.
            w.types[found].start = w.data.len;
            w.types[found].length = 0;
        } else if (w.types_len == kMaxTypes) {
            log::emit(log::Level::warn, warning::kScope,
                      [&](log::Message &m) { m.text(warning::kTooManyTypes).text(view(v.mime)); });
            // Only this type's data is skipped. The write stays open, and no type is current until
            // a command names one that can be taken.
            return;
        } else {
            std::span<const uint8_t> copy;
            if (!growArray(alloc_, w.types, w.types_len, w.types_cap, kMaxTypes) ||
                !w.region.dupe(v.mime, copy))
                return finishOutOfMemory(e, c.terminator);
            w.types[w.types_len] = {copy, w.data.len, 0};
            found = w.types_len++;
        }
        w.current = found;
        w.current_active = true;
    }
    const std::span<const uint8_t> text = c.payload.span();
    const size_t room = w.quantum.maxDecoded(text.size());
    // The chunk is decoded straight into the spare capacity; the bytes become part of the data
    // only when len is advanced at the end.
    if (!w.data.ensureUnused(alloc_, room)) return finishOutOfMemory(e, c.terminator);
    auto n = w.quantum.decode(text, {w.data.ptr + w.data.len, room});
    if (!n) return finish(e, Status::einval, c.terminator);
    // Because len advances only past this check, it never exceeds the maximum and the subtraction
    // cannot wrap. With a maximum of 10 and 8 bytes held, 3 more exceed the 2 left and end the
    // write with efbig.
    if (*n > w.maximum - w.data.len) return finish(e, Status::efbig, c.terminator);
    w.data.len += *n;
}

void Clipboard::writeAlias(const Effects &e, const osc::KittyPayload &c, const Values &v) {
    if (pending == nullptr) return;
    // The MIME type is the target of the aliases listed in the payload, so an alias command
    // without one ends the write.
    if (v.mime.empty()) return finish(e, Status::einval, c.terminator);
    auto text = Payload::init(v.region->allocator(), c.payload.span());
    if (!text) {
        if (text.error() == lib::Error::OutOfMemory) return finishOutOfMemory(e, c.terminator);
        return finish(e, Status::einval, c.terminator);
    }
    if (!rezeded::utf8::isValid(text->data(), text->size()))
        return finish(e, Status::einval, c.terminator);
    KittyClipboardWriteState &w = *pending;
    bool out_of_memory = false;
    forEachToken(*text, [&](std::span<const uint8_t> token) {
        // A name longer than a MIME type may be is passed over, and the names after it are still
        // taken.
        if (token.size() > kMaxMimeBytes) return true;
        KittyClipboardWriteState::Alias *alias = nullptr;
        for (size_t i = 0; i < w.aliases_len; ++i) {
            // An alias given again keeps its place in the order and only gets a new target.
            if (equal(w.aliases[i].alias, token)) {
                alias = &w.aliases[i];
                break;
            }
        }
        if (alias == nullptr) {
            if (w.aliases_len == kMaxAliases) {
                log::line(log::Level::warn, warning::kScope, warning::kTooManyAliases);
                // Ends the scan but not the write: the aliases recorded so far remain in force.
                return false;
            }
            std::span<const uint8_t> copy;
            if (!growArray(alloc_, w.aliases, w.aliases_len, w.aliases_cap, kMaxAliases) ||
                !w.region.dupe(token, copy)) {
                // Only noted here, because finishing destroys the write that this scan is still
                // working on.
                out_of_memory = true;
                return false;
            }
            alias = &w.aliases[w.aliases_len++];
            alias->alias = copy;
        }
        // vt has limited the type to kMaxMimeBytes, which bounds both this copy and the narrowed
        // length.
        std::memcpy(alias->target, v.mime.data(), v.mime.size());
        alias->target_len = uint16_t(v.mime.size());
        return true;
    });
    if (out_of_memory) finishOutOfMemory(e, c.terminator);
}

void Clipboard::commit(const Effects &e, const osc::KittyPayload &c) {
    if (pending == nullptr) return;
    KittyClipboardWriteState &w = *pending;
    if (w.current_active) {
        // The last type is closed as on a change of type: base64 that stops short makes the whole
        // write invalid.
        if (w.quantum.held() > 0) return finish(e, Status::einval, c.terminator);
        w.types[w.current].length = w.data.len - w.types[w.current].start;
        w.current_active = false;
    }

    // Each type and each alias adds at most one item, so this bounds the array and the appends
    // below need no check.
    const size_t most = w.types_len + w.aliases_len;
    ClipboardItem *items = nullptr;
    if (most > 0) {
        items = alloc_.allocArray<ClipboardItem>(most);
        if (items == nullptr) return finishOutOfMemory(e, c.terminator);
    }
    size_t count = 0;
    // The data no longer grows from here on, so pointers into the buffer can now be handed out.
    for (size_t i = 0; i < w.types_len; ++i)
        items[count++] = {w.types[i].mime, {w.data.ptr + w.types[i].start, w.types[i].length}};
    // An alias names a type or an earlier alias; naming an existing entry
    // replaces that entry's bytes.
    for (size_t a = 0; a < w.aliases_len; ++a) {
        const KittyClipboardWriteState::Alias &alias = w.aliases[a];
        const ClipboardItem *target = nullptr;
        for (size_t i = 0; i < count; ++i) {
            if (equal(items[i].mime, alias.targetBytes())) {
                target = &items[i];
                break;
            }
        }
        // Aliases are resolved in the order they were first given. With type a, the aliases b to a
        // and then c to b give three items sharing the same bytes; with c to b first, c finds no
        // target and is dropped.
        if (target == nullptr) continue;
        const ByteString data = target->data;
        bool replaced = false;
        for (size_t i = 0; i < count; ++i) {
            if (equal(items[i].mime, alias.alias)) {
                items[i].data = data;
                replaced = true;
                break;
            }
        }
        if (!replaced) items[count++] = {alias.alias, data};
    }

    // This status stands when no write effect is present at commit, even though startWrite
    // required one.
    Status status = Status::enosys;
    if (e.write != nullptr) {
        const std::span<const uint8_t> password =
            w.name.empty() ? std::span<const uint8_t>() : w.pw;
        bool granted = false;
        if (!password.empty()) {
            if (const auto *entry = grants.find(password)) granted = entry->write;
        }
        // The password is borrowed from the pending write, which therefore has to outlive the
        // host's call; finish destroys it only afterwards.
        KittyClipboardWriteReplyState state{this, password, std::nullopt};
        ClipboardWriteRequest request;
        request.items = {items, count};
        request.name = w.name;
        request.clipboard = w.clipboard;
        request.granted = granted;
        request.password_given = !password.empty();
        request.reply_context = &state;
        request.reply = &KittyClipboardWriteReplyState::reply;
        e.write(e.context, request);
        // A host that returned without replying has not accepted the write, so the program is told
        // eperm.
        status = state.status.value_or(Status::eperm);
    }
    // The count must be the one allocated, not the number of items filled in.
    alloc_.freeArray(items, most);
    finish(e, status, c.terminator);
}

void KittyClipboardWriteReplyState::reply(void *context, const ClipboardWriteReply &answer) {
    auto &s = *static_cast<KittyClipboardWriteReplyState *>(context);
    // The status doubles as the mark that an answer came, so the first one stands and a repeat is
    // only logged.
    if (s.status) {
        log::line(log::Level::warn, warning::kHandlerScope, warning::kWriteTwice);
        return;
    }
    // Only recorded here; commit sends the response once the effect has returned, whereas a read
    // is answered from inside its reply function.
    s.status = writeStatus(answer.result);
    // The permission is remembered only for a write that succeeded; with any other result the
    // host's wish to remember is ignored.
    if (answer.result == ClipboardWriteReply::Result::done && answer.remember &&
        !s.password.empty()) {
        Clipboard &clip = *s.clipboard;
        if (auto g = clip.grants.grant(clip.allocator(), s.password, true); !g)
            warnError(warning::kGrant, g.error());
    }
}

} // namespace terminal::kitty::clipboard_protocol
