// The drop state a terminal keeps for the kitty drag-and-drop protocol
// (OSC 72): what the program registered as a drop target, the MIME types and
// operation it accepts, and the first command of a chunked message. Absent
// until the first registration; the terminal owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"

namespace terminal::kitty::dnd_drop {

// The most bytes the registration and the accepted types may each hold.
inline constexpr size_t kMaxBufferBytes = 1'048'576;

struct Buffer {
    uint8_t *bytes = nullptr;
    size_t len = 0;
    size_t cap = 0;

    std::span<const uint8_t> items() const { return {bytes, len}; }
    // Appends, growing by half again; OutOfMemory leaves the buffer as it was.
    [[nodiscard]] lib::Status append(const lib::allocator::Allocator &alloc,
                                     std::span<const uint8_t> more);
    void deinit(const lib::allocator::Allocator &alloc) {
        if (bytes) alloc.free(bytes, cap, 0);
        *this = Buffer{};
    }
};

// The metadata of one command, every field zero unless given.
struct Metadata {
    uint32_t i = 0;
    uint32_t o = 0;
    int32_t x = 0, y = 0, X = 0, Y = 0;
    // The message type letter; 0 when absent.
    uint8_t t = 0;
    // More chunks follow.
    bool m = false;

    bool operator==(const Metadata &) const = default;
};

struct State {
    // The payload of the latest registration, all its chunks, unchanged.
    Buffer registration;
    // The raw accepted types while an accept runs; once complete, NUL-
    // separated MIME types each followed by its NUL.
    Buffer accepted;
    uint32_t client_id = 0;
    // 1 or 2, else 0.
    uint8_t accepted_operation = 0;
    bool accept_in_progress = false;
    // A chunked message: its first command's metadata.
    Metadata saved;
    bool chunk_in_progress = false;

    // Stores a registration's payload: a continuation appends, anything else
    // replaces. A payload that would take the registration past the limit is
    // dropped and nothing changes. A complete message (`more` clear) yields
    // the notification 0.
    [[nodiscard]] lib::Result<std::optional<uint8_t>>
    registerTarget(const lib::allocator::Allocator &alloc, std::span<const uint8_t> payload,
                   bool continuation, bool more);
    // Collects the accepted types; the message that completes them turns
    // every space into a NUL, appends one NUL and yields the notification 1.
    [[nodiscard]] lib::Result<std::optional<uint8_t>>
    acceptStatus(const lib::allocator::Allocator &alloc, const Metadata &metadata,
                 std::span<const uint8_t> payload);
    // What a full reset forgets: the chunked message in progress.
    void forgetChunk() {
        saved = Metadata{};
        chunk_in_progress = false;
    }

    // A new empty state, or null when the allocator refuses.
    static State *create(const lib::allocator::Allocator &alloc);
    // Frees the accepted types, the registration and the state itself.
    static void destroy(State *state, const lib::allocator::Allocator &alloc);
};

} // namespace terminal::kitty::dnd_drop
