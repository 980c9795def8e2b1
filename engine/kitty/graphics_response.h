// The answer of every kitty graphics action, its reply bytes, and the
// texts that name loading errors and command failures to the program.
//
// Programs match these texts byte for byte; each is written once, here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/error.h"

namespace terminal::kitty::graphics_command {

// Log scope of the graphics warnings.
inline constexpr std::string_view kLogScope = "kitty_gfx";

inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kIdAndNumberExclusive =
    "EINVAL: image ID and number are mutually exclusive";
inline constexpr std::string_view kIdRequired = "EINVAL: image ID required";

inline constexpr std::string_view kUnsupportedFormat = "EINVAL: unsupported format";
inline constexpr std::string_view kInvalidData = "EINVAL: invalid data";
inline constexpr std::string_view kUnsupportedMedium = "EINVAL: unsupported medium";
inline constexpr std::string_view kTemporaryFileNotInTempDir =
    "EINVAL: temporary file not in temp dir";
inline constexpr std::string_view kTemporaryFileNotNamedCorrectly =
    "EINVAL: temporary file not named correctly";
inline constexpr std::string_view kDimensionsTooLarge = "EINVAL: dimensions too large";
inline constexpr std::string_view kDecompressionFailed = "EINVAL: decompression failed";
inline constexpr std::string_view kDimensionsRequired = "EINVAL: dimensions required";
inline constexpr std::string_view kInsufficientData = "ENODATA: insufficient data";
inline constexpr std::string_view kFilePathTooLong = "EINVAL: file path too long";
inline constexpr std::string_view kUnsupportedDepth = "EINVAL: unsupported pixel depth";
inline constexpr std::string_view kOutOfMemory = "ENOMEM: out of memory";

// Warning prefixes (scope kLogScope); the rest of the line follows them.
inline constexpr std::string_view kWarnErroneousResponse = "erroneous kitty graphics response: ";
inline constexpr std::string_view kWarnBase64 = "failed to decode base64 payload data: ";

// The reply is built in a fixed buffer of this size; a reply that does not
// fit is not sent.
inline constexpr size_t kReplyBufferBytes = 1024;

struct GraphicsResponse {
    // "OK" or an error text; always one of the static texts above or of the
    // execution, never owned.
    std::string_view message = kOk;
    uint32_t image_id = 0;
    uint32_t image_number = 0;
    uint32_t placement_id = 0;
    uint32_t frame_number = 0;

    bool ok() const { return message == kOk; }
    // A response that names no image is never sent.
    bool identifiesImage() const { return image_id != 0 || image_number != 0; }
    // Quiet 0 replies whenever an image is named, quiet 1 only to failures,
    // quiet 2 never.
    bool keptAt(uint8_t quiet) const {
        if (!identifiesImage()) return false;
        if (quiet == 0) return true;
        if (quiet == 1) return !ok();
        return false;
    }
    // "ESC _ G" then the non-zero ones of i=, I=, p=, r= separated by ",",
    // then ";", the message and "ESC \". Returns the byte count, or 0 when
    // the response names no image or the reply does not fit `out`.
    size_t encode(std::span<char> out) const;
    // Logs the "erroneous kitty graphics response: " warning unless "OK".
    void logIfError() const;
};

} // namespace terminal::kitty::graphics_command

namespace terminal::kitty::graphics_exec {

// The reply text of a loading error; every error outside the loading set
// (allocation failures included) reads "ENOMEM: out of memory".
std::string_view encodeError(lib::Error e);

} // namespace terminal::kitty::graphics_exec
