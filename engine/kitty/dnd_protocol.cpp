/*
 * Parses one drag-and-drop command, applies it to the drop state and reports the outcome. vt puts
 * back the saved metadata for a continuation chunk, dispatches on the type letter and gathers the
 * reply in a writer. Effects run only after the whole command has succeeded: first the reply, then
 * the drop state change. A registration creates the state and a removal destroys it; the other
 * messages work with whatever exists.
 */
#include "kitty/dnd_protocol.h"

#include "kitty/dnd_response.h"
#include "kitty/reply_writer.h"
#include "lib/log.h"

namespace terminal::kitty::dnd_drop {

// The first non-zero of Y, y and x picks the error; with all three zero the drop ends and no reply
// is written. The empty optional returned means there is no drop state change to announce.
lib::Result<std::optional<uint8_t>> dataRequest(State *state, const lib::allocator::Allocator &,
                                                const Metadata &m, lib::Writer &reply,
                                                osc::Terminator terminator) {
    namespace r = dnd_response;
    // The reply names the registered client, not the id in the request. Without a state it is 0,
    // which leaves the id out of the reply.
    const uint32_t client = state ? state->client_id : 0;
    lib::Status s;
    if (m.Y != 0) {
        s = r::encodeError(reply, 'R', m.x, 0, m.Y, client, r::kEINVAL, r::kRemoteDataUnsupported,
                           terminator);
    } else if (m.y != 0) {
        s = r::encodeError(reply, 'R', m.x, m.y, 0, client, r::kEINVAL, r::kRemoteDataUnsupported,
                           terminator);
    } else if (m.x != 0) {
        s = r::encodeError(reply, 'R', m.x, 0, 0, client, r::kENOENT, r::kNoDropData, terminator);
    } else if (state) {
        state->accepted.len = 0;
        state->accept_in_progress = false;
    }
    if (!s) return s.error();
    return std::optional<uint8_t>();
}

} // namespace terminal::kitty::dnd_drop

namespace terminal::kitty::dnd_protocol {

namespace {

using dnd_drop::Metadata;

// Replies up to this size are collected on the stack.
constexpr size_t kReplyStackBytes = 512;

bool isTypeLetter(char c) {
    constexpr std::string_view kLetters = "amqropPAEMRek";
    return kLetters.find(c) != std::string_view::npos;
}

// 1 to 10 decimal digits below 2^32 at `s[i]`; advances `i`.
std::optional<uint32_t> digits(std::string_view s, size_t &i) {
    // Ten digits reach at most 9999999999, which fits 64 bits, so the range check can wait until
    // after the loop. An eleventh digit stays unread and then fails the caller's check for ":".
    uint64_t v = 0;
    size_t n = 0;
    while (i < s.size() && n < 10 && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + uint64_t(s[i] - '0');
        ++i;
        ++n;
    }
    if (n == 0 || v > UINT32_MAX) return std::nullopt;
    return uint32_t(v);
}

} // namespace

std::optional<Metadata> parseMetadata(std::string_view s) {
    Metadata m;
    size_t i = 0;
    if (s.empty()) return m;
    while (true) {
        // Also rejects a trailing ":", since a key and "=" must follow every separator. A repeated
        // key overwrites the earlier value.
        if (i + 1 >= s.size() || s[i + 1] != '=') return std::nullopt;
        const char key = s[i];
        i += 2;
        switch (key) {
        case 'x':
        case 'y':
        case 'X':
        case 'Y': {
            // The sign is applied in unsigned arithmetic, so "-1" and "4294967295" both end up as
            // -1. A lone "-" fails for lack of digits.
            const bool negative = i < s.size() && s[i] == '-';
            if (negative) ++i;
            auto v = digits(s, i);
            if (!v) return std::nullopt;
            // The number's bits as a signed 32-bit value.
            const auto value = int32_t(negative ? uint32_t(0) - *v : *v);
            (key == 'x' ? m.x : key == 'y' ? m.y : key == 'X' ? m.X : m.Y) = value;
            break;
        }
        case 'i':
        case 'm':
        case 'o': {
            auto v = digits(s, i);
            if (!v) return std::nullopt;
            if (key == 'i')
                m.i = *v;
            else if (key == 'o')
                m.o = *v;
            else
                m.m = *v != 0;
            break;
        }
        case 't':
            if (i >= s.size() || !isTypeLetter(s[i])) return std::nullopt;
            m.t = uint8_t(s[i++]);
            break;
        default:
            return std::nullopt;
        }
        if (i == s.size()) return m;
        if (s[i] != ':') return std::nullopt;
        ++i;
    }
}

void vt(dnd_drop::State *&state, const lib::allocator::Allocator &alloc, const Effects &effects,
        const osc::KittyPayload &command) {
    auto parsed = parseMetadata(command.metadata.view());
    if (!parsed) return;
    Metadata m = *parsed;
    const std::span<const uint8_t> payload = command.payload.span();
    const osc::Terminator term = command.terminator;

    bool continuation = false;
    if (state != nullptr) {
        // While a message is open, a chunk contributes only its payload and its m; the other
        // fields, type letter included, come from the first chunk. After "t=a:i=7:m=1", a plain
        // "m=0" runs as "t=a:i=7:m=0" and closes the message.
        if (state->chunk_in_progress) {
            const bool more = m.m;
            m = state->saved;
            m.m = more;
            state->chunk_in_progress = more;
            continuation = true;
        } else if (m.m) {
            state->saved = m;
            state->chunk_in_progress = true;
        }
    }

    char stack[kReplyStackBytes];
    ReplyWriter out(alloc, stack);
    std::optional<uint8_t> notify;
    // Despite its name this tests true on success, as it does when default constructed; `!failed`
    // below is the error path.
    lib::Status failed;
    auto take = [&](lib::Result<std::optional<uint8_t>> r) {
        if (r)
            notify = *r;
        else
            failed = r.error();
    };
    switch (m.t) {
    case 'q':
        failed = dnd_response::encode(out, "t=q", m.i, std::nullopt, term);
        break;
    case 'o':
        if (m.x != 0) break;
        [[fallthrough]];
    case 'p':
    case 'P':
        failed = dnd_response::encodeError(out, 'E', 0, 0, 0, m.i, dnd_response::kEPERM,
                                           dnd_response::kDragOutUnsupported, term);
        break;
    case 'A':
        // The open-chunk flag lives in the state, so removal also ends any unfinished message.
        if (state != nullptr) {
            dnd_drop::State::destroy(state, alloc);
            state = nullptr;
            notify = 0;
        }
        break;
    case 'm':
        if (state != nullptr) take(state->acceptStatus(alloc, m, payload));
        break;
    case 'a':
        // Tested before the state is created, so this form never registers anything.
        if (m.x == 1) break;
        if (state == nullptr) {
            state = dnd_drop::State::create(alloc);
            if (state == nullptr) {
                failed = lib::Error::OutOfMemory;
                break;
            }
            // The chunk bookkeeping above was skipped because there was no state yet, so a first
            // chunk that creates one must open the message here. Otherwise the next chunk would be
            // taken as a new command.
            if (m.m) {
                state->saved = m;
                state->chunk_in_progress = true;
            }
        }
        state->client_id = m.i;
        take(state->registerTarget(alloc, payload, continuation, m.m));
        break;
    case 'r':
        take(dnd_drop::dataRequest(state, alloc, m, out, term));
        break;
    default:
        // No type, and the types accepted but ignored.
        break;
    }
    std::span<const uint8_t> reply;
    if (failed && out.buffered() > 0) {
        if (auto r = out.terminated())
            reply = *r;
        else
            failed = r.error();
    }
    // On failure a partly built reply is dropped and neither effect is called, but changes already
    // made to the state remain.
    if (!failed) {
        log::line(log::Level::warn, kLogScope, kHandlingWarning, failed.error());
        return;
    }
    if (!reply.empty() && effects.write_pty != nullptr) effects.write_pty(effects.context, reply);
    // Tests whether a value is present, not the value itself, because 0 is a real notification.
    if (notify && effects.drop_state != nullptr) effects.drop_state(effects.context, *notify);
}

} // namespace terminal::kitty::dnd_protocol
