/*
 * Collects the chunked registration and accepted types of a drop target in growable byte buffers.
 * Both collectors check the size limit before they append, yield no value while more chunks
 * follow, and yield a notification number once the message is complete.
 */
#include "terminal/kitty/dnd_drop.h"

#include <cstring>

namespace terminal::kitty::dnd_drop {

lib::Status Buffer::append(const lib::allocator::Allocator &alloc, std::span<const uint8_t> more) {
    if (more.empty()) return {};
    const size_t need = len + more.size();
    if (need > cap) {
        // Half of the needed size is added on top: a need of 100 bytes allocates 150.
        const size_t grown = need + need / 2;
        auto *p = static_cast<uint8_t *>(alloc.alloc(grown, 0));
        if (p == nullptr) return lib::Error::OutOfMemory;
        if (len) std::memcpy(p, bytes, len);
        // The old block goes before `more` is copied, so `more` must not point into this buffer.
        if (bytes) alloc.free(bytes, cap, 0);
        bytes = p;
        cap = grown;
    }
    std::memcpy(bytes + len, more.data(), more.size());
    len = need;
    return {};
}

lib::Result<std::optional<uint8_t>> State::registerTarget(const lib::allocator::Allocator &alloc,
                                                          std::span<const uint8_t> payload,
                                                          bool continuation, bool more) {
    const size_t kept = continuation ? registration.len : 0;
    // Tested before the length is reset, so an oversized new registration leaves the old one in
    // place.
    if (payload.size() > kMaxBufferBytes - kept) return std::optional<uint8_t>();
    if (!continuation) registration.len = 0;
    if (auto s = registration.append(alloc, payload); !s) return s.error();
    if (more) return std::optional<uint8_t>();
    return std::optional<uint8_t>(0);
}

lib::Result<std::optional<uint8_t>> State::acceptStatus(const lib::allocator::Allocator &alloc,
                                                        const Metadata &metadata,
                                                        std::span<const uint8_t> payload) {
    // Only the first message of an accept sets the operation; `o` in later chunks is ignored.
    if (!accept_in_progress) {
        accepted.len = 0;
        accepted_operation = metadata.o == 1 || metadata.o == 2 ? uint8_t(metadata.o) : 0;
        accept_in_progress = true;
    }
    if (payload.size() > kMaxBufferBytes - accepted.len) return std::optional<uint8_t>();
    if (auto s = accepted.append(alloc, payload); !s) return s.error();
    if (metadata.m) return std::optional<uint8_t>();
    const uint8_t nul = 0;
    // The accept stays in progress if this append fails. With it, "a/b c/d" ends up as two
    // strings, each closed by a NUL.
    if (auto s = accepted.append(alloc, {&nul, 1}); !s) return s.error();
    accept_in_progress = false;
    for (size_t i = 0; i < accepted.len; ++i)
        if (accepted.bytes[i] == ' ') accepted.bytes[i] = 0;
    return std::optional<uint8_t>(1);
}

State *State::create(const lib::allocator::Allocator &alloc) { return alloc.create<State>(); }

void State::destroy(State *state, const lib::allocator::Allocator &alloc) {
    if (state == nullptr) return;
    state->accepted.deinit(alloc);
    state->registration.deinit(alloc);
    alloc.destroy(state);
}

} // namespace terminal::kitty::dnd_drop
