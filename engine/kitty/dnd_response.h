// The replies of the kitty drag-and-drop protocol: "\x1b]72;" metadata
// [";" payload] ended like the request they answer, a payload cut into
// messages of 4,096 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lib/error.h"
#include "lib/writer.h"
#include "stream/osc/command.h"

namespace terminal::kitty::dnd_response {

inline constexpr size_t kPieceBytes = 4096;

// Error words and the messages they come with.
inline constexpr std::string_view kEPERM = "EPERM";
inline constexpr std::string_view kEINVAL = "EINVAL";
inline constexpr std::string_view kENOENT = "ENOENT";
inline constexpr std::string_view kDragOutUnsupported =
    "drag out is not supported by this terminal";
inline constexpr std::string_view kRemoteDataUnsupported = "remote drop data is not supported";
inline constexpr std::string_view kNoDropData = "no drop data available";

// Without a payload one message: introducer, metadata, ":i=" and the
// client id when it is not 0, terminator. With one, a message per piece,
// each also carrying ":m=1" (":m=0" on the last) and ";" and the piece.
[[nodiscard]] lib::Status encode(lib::Writer &w, std::string_view metadata, uint32_t client_id,
                                 std::optional<std::span<const uint8_t>> payload,
                                 osc::Terminator terminator);

// An error of kind 'E' or 'R': "t=" kind, then ":x=", ":y=" and ":Y=" with
// their signed values where not 0, and the payload word ":" message (the
// two together at most 510 bytes: the texts above).
[[nodiscard]] lib::Status encodeError(lib::Writer &w, char kind, int32_t x, int32_t y, int32_t Y,
                                      uint32_t client_id, std::string_view word,
                                      std::string_view message, osc::Terminator terminator);

} // namespace terminal::kitty::dnd_response
