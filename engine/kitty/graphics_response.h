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

// Answers of the actions on stored images.
inline constexpr std::string_view kIdOrNumberRequired = "EINVAL: image ID or number required";
inline constexpr std::string_view kImageNotFound = "ENOENT: image not found";
inline constexpr std::string_view kDataIncomplete = "EINVAL: image data incomplete";
// Animation frames.
inline constexpr std::string_view kFrameDimensionsExceedImage =
    "EINVAL: frame dimensions exceed image";
inline constexpr std::string_view kBaseFrameNotFound = "EINVAL: base frame not found";
inline constexpr std::string_view kFrameStorageFull = "ENOSPC: animation frame storage full";
inline constexpr std::string_view kFrameDataIncomplete = "EINVAL: frame data incomplete";
// Display.
inline constexpr std::string_view kVirtualWithParent =
    "EINVAL: virtual placement cannot refer to a parent";
inline constexpr std::string_view kParentImageNotFound = "ENOPARENT: parent image not found";
inline constexpr std::string_view kParentPlacementNotFound =
    "ENOPARENT: parent placement not found";
inline constexpr std::string_view kOwnParent = "EINVAL: placement cannot be its own parent";
inline constexpr std::string_view kAncestorNotFound = "ENOENT: parent chain ancestor not found";
inline constexpr std::string_view kParentCycle = "ECYCLE: parent chain creates a cycle";
inline constexpr std::string_view kParentChainTooDeep = "ETOODEEP: parent chain too deep";
inline constexpr std::string_view kPrepareTerminalState =
    "EINVAL: failed to prepare terminal state";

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

// Warnings (scope kLogScope), written only while the engine's log sink is
// set. A prefix is followed by the value named in its comment; "error."
// and a name stand for an engine error.
namespace warning {
// + the response's message.
inline constexpr std::string_view kErroneousResponse = "erroneous kitty graphics response: ";
// + error.
inline constexpr std::string_view kBase64 = "failed to decode base64 payload data: ";
// File media: + error, or + the file kind's name for kNotRegular.
inline constexpr std::string_view kOpenFile = "failed to open image file: ";
inline constexpr std::string_view kValidatePath = "failed to validate image file path: ";
inline constexpr std::string_view kStatFile = "failed to stat file: ";
inline constexpr std::string_view kNotRegular = "file is not a regular file kind=";
inline constexpr std::string_view kReadFile = "failed to read image file: ";
inline constexpr std::string_view kDeleteTemporary = "failed to delete temporary file: ";
inline constexpr std::string_view kInvalidPath = "invalid image path: BadPathName";
// Shared memory: + name + ": " + error (an errno's symbolic name on open).
inline constexpr std::string_view kInvalidShmName = "invalid shared memory name";
inline constexpr std::string_view kOpenShm = "unable to open shared memory ";
inline constexpr std::string_view kStatShm = "unable to fstat shared memory ";
// Whatever call failed to take the object's bytes: they are copied with
// positional reads, not mapped, yet the text is the protocol's own.
inline constexpr std::string_view kMmapShm = "unable to mmap shared memory ";
// Data: + 419430400; + the numbers each names.
inline constexpr std::string_view kDataTooLarge = "image data too large max_size=";
inline constexpr std::string_view kInsufficientFrameData = "insufficient frame data image id=";
inline constexpr std::string_view kUnexpectedLength = "unexpected length image id=";
// + the inflater's reason, in the scope kInflateScope.
inline constexpr std::string_view kInflate = "decode err=";
inline constexpr std::string_view kInflateScope = "wuffs_zlib";
// Display: + error.
inline constexpr std::string_view kMoveCursor = "failed to move cursor: ";
inline constexpr std::string_view kCreatePin = "failed to create pin for Kitty graphics err=";
} // namespace warning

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
