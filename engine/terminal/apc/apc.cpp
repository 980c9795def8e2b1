/*
 * Sorts the bytes of a command string into one of three collectors and turns the result into a
 * command when the string ends. The handler is a state machine: start enters identification,
 * identify picks a state from at most five bytes, and later bytes go straight to that state's
 * buffer. Protocol errors free the buffer at once and move to the ignore state, which swallows the
 * rest. At the end a local command is built and the handler released before the host executes
 * anything.
 */
#include "terminal/apc/apc.h"

#include <algorithm>
#include <cstring>

#include "lib/log.h"

namespace terminal::apc {

namespace {

constexpr uint8_t kGlyphPrefix[4] = {'2', '5', 'a', '1'};

void logError(std::string_view prefix, lib::Error e) {
    log::line(log::Level::warn, kLogScope, prefix, e);
}

} // namespace

// Keeps as much as fits under max_bytes and drops the rest, setting `truncated`. With max_bytes 10
// and 8 bytes held, appending 5 keeps 2 and marks the loss.
void UnknownBuilder::append(std::span<const uint8_t> more) {
    const size_t k = more.size();
    if (k == 0) return;
    const uint64_t room = bytes.len >= max_bytes ? 0 : max_bytes - bytes.len;
    const size_t take = size_t(std::min<uint64_t>(room, k));
    if (k > take) truncated = true;
    if (take == 0) return;
    if (bytes.len + take > bytes.cap) {
        // Doubling spares byte-by-byte feeding a reallocation at each call, while the cap stops
        // growth at the limit: with max_bytes 10 and a full buffer of 6, appending 3 asks for
        // min(10, max(9, 12)) = 10.
        const uint64_t doubled = uint64_t(bytes.cap) * 2;
        const uint64_t want =
            std::min<uint64_t>(max_bytes, std::max<uint64_t>(bytes.len + take, doubled));
        if (!bytes.setCapacity(alloc, size_t(want))) {
            truncated = true;
            return;
        }
    }
    std::memcpy(bytes.ptr + bytes.len, more.data(), take);
    bytes.len += take;
}

// Does not look at `kind`: the members a command does not use are still empty lists. `alloc` must
// be the allocator the filled one came from.
void Command::deinit(const lib::allocator::Allocator &alloc) {
    kitty.data.deinit(alloc);
    glyph.deinit(alloc);
    unknown.bytes.deinit(alloc);
}

void Handler::release() {
    // Only the active state's buffer is freed. Unknown bytes go back through their own allocator,
    // because beginUnknown stores it in unknown_ and leaves alloc_ alone.
    switch (state_) {
    case State::kitty:
        kitty_.deinit();
        break;
    case State::glyph:
        glyph_.deinit(alloc_);
        break;
    case State::unknown:
        unknown_.bytes.deinit(unknown_.alloc);
        break;
    default:
        break;
    }
    state_ = State::inactive;
    prefix_len_ = 0;
    std::memset(prefix_, 0, sizeof prefix_);
    alloc_ = {};
    kitty_ = {};
    glyph_ = {};
    glyph_limit_ = 0;
    unknown_ = {};
}

void Handler::start() {
    release();
    state_ = State::identify;
}

void Handler::beginUnknown(const lib::allocator::Allocator &alloc, std::span<const uint8_t> prefix,
                           std::span<const uint8_t> extra) {
    if (unknown_max_bytes == 0) {
        state_ = State::ignore;
        return;
    }
    unknown_ = {};
    unknown_.alloc = alloc;
    unknown_.max_bytes = unknown_max_bytes;
    // A limit below the prefix length cuts the prefix itself: limit 3 with "25a1" held keeps
    // "25a", and appending the extra byte then finds no room.
    const size_t keep = size_t(std::min<uint64_t>(prefix.size(), unknown_max_bytes));
    if (prefix.size() > keep) unknown_.truncated = true;
    if (keep > 0) {
        if (unknown_.bytes.setCapacity(alloc, keep)) {
            std::memcpy(unknown_.bytes.ptr, prefix.data(), keep);
            unknown_.bytes.len = keep;
        } else {
            unknown_.truncated = true;
        }
    }
    unknown_.append(extra);
    state_ = State::unknown;
}

void Handler::identify(const lib::allocator::Allocator &alloc, uint8_t byte) {
    const uint8_t n = prefix_len_;
    if (n == 0 && byte == 'G') {
        if (!kitty_enabled) {
            state_ = State::ignore;
            return;
        }
        alloc_ = alloc;
        kitty_ = kitty::graphics_command::Parser::init(alloc, kittyLimit());
        state_ = State::kitty;
        return;
    }
    if (byte == ';') {
        // The `;` ends identification either way: after exactly "25a1" it belongs to the glyph
        // protocol and is not stored, otherwise it is passed on as part of the unknown bytes.
        if (n == 4 && std::memcmp(prefix_, kGlyphPrefix, 4) == 0) {
            if (!glyph_enabled) {
                state_ = State::ignore;
                return;
            }
            alloc_ = alloc;
            glyph_ = {};
            glyph_limit_ = glyphLimit();
            state_ = State::glyph;
            return;
        }
        beginUnknown(alloc, std::span<const uint8_t>(prefix_, n),
                     std::span<const uint8_t>(&byte, 1));
        return;
    }
    // Four bytes are held and the fifth is not `;`, so no protocol can match. Leaving here also
    // keeps the write to prefix_[n] below in bounds.
    if (n == 4) {
        beginUnknown(alloc, std::span<const uint8_t>(prefix_, n),
                     std::span<const uint8_t>(&byte, 1));
        return;
    }
    // A string that ends while its bytes still match, such as "25a", never leaves identification
    // and gives no command.
    prefix_[n] = byte;
    prefix_len_ = uint8_t(n + 1);
    // Collecting unknown strings: a mismatch starts collection at once.
    // Otherwise it shows only at the fifth byte or at ";", and the string
    // is then ignored.
    if (unknown_max_bytes != 0 && byte != kGlyphPrefix[n])
        beginUnknown(alloc, std::span<const uint8_t>(prefix_, prefix_len_), {});
}

// The parser must be freed here, since release frees nothing once the state is `ignore`.
void Handler::kittyFailed(lib::Error e) {
    logError(kKittyProtocolError, e);
    kitty_.deinit();
    kitty_ = {};
    state_ = State::ignore;
}

// A request may hold exactly the limit's number of bytes; the first byte
// beyond aborts it, as does a failure to grow.
void Handler::glyphAppend(std::span<const uint8_t> bytes) {
    // A run that does not fit is not stored in part: with limit 4 and 3 bytes held, a run of 2
    // drops the whole request, just as feeding its second byte alone would.
    const uint64_t room = glyph_.len >= glyph_limit_ ? 0 : glyph_limit_ - glyph_.len;
    if (bytes.size() > room || !glyph_.append(alloc_, bytes)) {
        logError(kGlyphProtocolError, lib::Error::OutOfMemory);
        glyph_.deinit(alloc_);
        state_ = State::ignore;
    }
}

void Handler::feed(const lib::allocator::Allocator &alloc, uint8_t byte) {
    switch (state_) {
    case State::inactive:
    case State::ignore:
        return;
    case State::identify:
        identify(alloc, byte);
        return;
    case State::kitty:
        if (auto s = kitty_.feed(byte); !s) kittyFailed(s.error());
        return;
    case State::glyph:
        glyphAppend(std::span<const uint8_t>(&byte, 1));
        return;
    case State::unknown:
        unknown_.append(std::span<const uint8_t>(&byte, 1));
        return;
    }
}

void Handler::feedSlice(const lib::allocator::Allocator &alloc, std::span<const uint8_t> bytes) {
    size_t i = 0;
    // Identification reads at most five bytes; the rest of the run goes to
    // the protocol it chose in one piece.
    while (i < bytes.size() && state_ == State::identify)
        identify(alloc, bytes[i++]);
    const std::span<const uint8_t> rest = bytes.subspan(i);
    if (rest.empty()) return;
    switch (state_) {
    case State::inactive:
    case State::ignore:
    case State::identify:
        return;
    case State::kitty:
        if (auto s = kitty_.feedSlice(rest); !s) kittyFailed(s.error());
        return;
    case State::glyph:
        glyphAppend(rest);
        return;
    case State::unknown:
        unknown_.append(rest);
        return;
    }
}

void Handler::end(bool terminated, Host &host) {
    std::optional<Command> command;
    // Copied now because release resets alloc_ before the command is freed.
    lib::allocator::Allocator owner = alloc_;
    switch (state_) {
    case State::inactive:
    case State::ignore:
    case State::identify:
        break;
    case State::kitty: {
        auto completed = host.kittyComplete(kitty_);
        if (completed) {
            command.emplace();
            command->kind = Command::Kind::kitty;
            command->kitty = std::move(completed.value());
        } else {
            logError(kKittyProtocolError, completed.error());
        }
        break;
    }
    case State::glyph: {
        // The collected buffer passes to split, which frees it on failure or hands it on inside
        // the request.
        auto request = glyph::split(alloc_, glyph_.take());
        if (request) {
            command.emplace();
            command->kind = Command::Kind::glyph;
            command->glyph = request.value();
        } else {
            logError(kGlyphProtocolError, request.error());
        }
        break;
    }
    case State::unknown: {
        owner = unknown_.alloc;
        command.emplace();
        command->kind = Command::Kind::unknown;
        command->unknown.truncated = unknown_.truncated;
        kitty::ByteList bytes = unknown_.bytes.take();
        // Sets the capacity to the exact length before the bytes change hands. If that fails, they
        // are dropped and the host sees an empty, truncated sequence.
        if (bytes.setCapacity(owner, bytes.len)) {
            command->unknown.bytes = bytes;
        } else {
            bytes.deinit(owner);
            command->unknown.truncated = true;
        }
        break;
    }
    }
    // The command owns its memory by now, so the handler can return to inactive before the command
    // is executed.
    release();
    if (!command) return;
    if (!terminated) {
        command->deinit(owner);
        return;
    }
    switch (command->kind) {
    case Command::Kind::kitty:
        host.kittyExecute(command->kitty);
        break;
    case Command::Kind::glyph: {
        const glyph::GlyphReply reply =
            glyph::execute::command(host.allocator(), host.glossary(), command->glyph);
        // Raised for register and clear whatever the reply's status says, and before the reply is
        // written.
        if (command->glyph.kind == glyph::Request::Kind::register_ ||
            command->glyph.kind == glyph::Request::Kind::clear)
            host.glyphsChanged();
        char buf[glyph::kReplyBufferBytes];
        if (const size_t n = glyph::writeReply(reply, buf))
            host.writePty(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(buf), n));
        break;
    }
    case Command::Kind::unknown:
        host.unknownSequence(command->unknown.bytes.items(), command->unknown.truncated);
        break;
    }
    command->deinit(owner);
}

void Handler::setPayloadLimits(std::optional<uint64_t> bytes) {
    if (bytes) {
        kitty_max_bytes = glyph_max_bytes = *bytes;
        kitty_max_set = glyph_max_set = true;
    } else {
        // The stored byte counts stay as they are; with the flags off, kittyLimit and glyphLimit
        // return the defaults instead.
        kitty_max_set = glyph_max_set = false;
    }
}

void Handler::setKittyLimit(std::optional<uint64_t> bytes) {
    if (bytes) {
        kitty_max_bytes = *bytes;
        kitty_max_set = true;
    } else {
        kitty_max_set = false;
    }
}

void Handler::setGlyphEnabled(std::optional<bool> on, glyph::Glossary &glossary,
                              const lib::allocator::Allocator &alloc) {
    glyph_enabled = on.value_or(false);
    if (!glyph_enabled) glossary.clearAndFree(alloc);
}

} // namespace terminal::apc
