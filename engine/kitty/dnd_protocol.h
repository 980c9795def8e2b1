// The kitty drag-and-drop protocol (OSC 72) as the stream handler carries
// it out: strict metadata, chunked messages, the drop state the terminal
// keeps, and the replies. This terminal never holds drop data: requests for
// it and attempts to drag out are answered with errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "stream/osc/command.h"
#include "terminal/kitty/dnd_drop.h"

namespace terminal::kitty::dnd_drop {

// A data request ("r"): errors for remote data and for any dropped item
// (this terminal holds none); with x = 0 the end of a drop, which forgets
// the accepted types. Replies go to `reply`; the writer's error is returned.
[[nodiscard]] lib::Result<std::optional<uint8_t>>
dataRequest(State *state, const lib::allocator::Allocator &alloc, const Metadata &metadata,
            lib::Writer &reply, osc::Terminator terminator);

} // namespace terminal::kitty::dnd_drop

namespace terminal::kitty::dnd_protocol {

inline constexpr std::string_view kLogScope = "stream_terminal";
// + "error." and the error's name.
inline constexpr std::string_view kHandlingWarning = "error handling kitty dnd err=";

// The handler's effects this protocol uses; null when not installed.
struct Effects {
    void *context = nullptr;
    void (*write_pty)(void *context, std::span<const uint8_t> bytes) = nullptr;
    // Told after a command's replies that the drop state changed: 0 for a
    // registration or removal, 1 for completed accepted types.
    void (*drop_state)(void *context, uint8_t value) = nullptr;
};

// Key=value pairs separated by ":", each key one letter: x, y, X, Y signed
// 32-bit; i, m, o unsigned 32-bit; t one of the message letters. None for
// anything else (the command is then ignored); empty metadata is valid.
std::optional<dnd_drop::Metadata> parseMetadata(std::string_view metadata);

// Carries out one command against the terminal's drop state `state` (which
// it may create or destroy). Never fails outward: failures are logged.
void vt(dnd_drop::State *&state, const lib::allocator::Allocator &alloc, const Effects &effects,
        const osc::KittyPayload &command);

} // namespace terminal::kitty::dnd_protocol
