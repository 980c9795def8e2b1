// Image data on its way to a stored image: the bytes a command names, from
// whichever medium, then inflated, checked against the dimensions and the
// pixel format, and converted. These are the steps of a loading image over
// plain buffers; the loading image record itself only holds their state.
//
// Every failure is an error name that graphics_exec::encodeError turns into
// the program's reply; the buffers passed in stay valid (possibly partly
// filled) and are freed by their owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kitty/byte_list.h"
#include "kitty/graphics_command.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace terminal::kitty::graphics_image {

// Data of one image from any medium, before or after inflation: 400 MiB.
inline constexpr uint64_t kMaxDataBytes = 419'430'400;
// Width and height each lie in 1..kMaxDimension once checked.
inline constexpr uint32_t kMaxDimension = 10'000;
// Real paths of file media, and the temporary directory setting.
inline constexpr size_t kMaxPathBytes = 1024;
inline constexpr size_t kMaxSharedMemoryNameBytes = 255;
// Temporary files must carry this in their real path.
inline constexpr std::string_view kTemporaryFileMarker = "tty-graphics-protocol";

// Which media a load may read; the direct medium is always allowed.
struct MediaOptions {
    // Directory under which temporary files are accepted besides the
    // system's; null: the temporary-file medium is refused. An empty
    // directory is allowed but adds no directory.
    const uint8_t *temp_dir = nullptr;
    size_t temp_dir_len = 0;
    bool has_temp_dir = false;
    bool file = false;
    bool shared_memory = false;
};

// Appends a chunk of direct data. An empty chunk changes nothing; data past
// kMaxDataBytes fails InvalidData and leaves `data` as it was.
[[nodiscard]] lib::Status addData(const lib::allocator::Allocator &alloc, ByteList &data,
                                  std::span<const uint8_t> chunk);
// Refuses, as addData would and with its log line, data that would hold
// `total` bytes in all: for a caller that knows the length before it holds
// the bytes, so a length past the limit allocates nothing.
[[nodiscard]] lib::Status checkDataLength(uint64_t total);

// The bytes a transmission starts with: a format "f" did not name is
// refused; the direct medium appends `name` (the command's payload) as
// data; any other medium takes it as a path or a shared-memory object name
// (raw bytes), checks the media options and reads the medium into `data`.
// Errors: UnsupportedFormat, UnsupportedMedium, InvalidData,
// TemporaryFileNotInTempDir, TemporaryFileNotNamedCorrectly,
// DimensionsTooLarge, OutOfMemory.
[[nodiscard]] lib::Status readMedium(const lib::allocator::Allocator &alloc,
                                     const graphics_command::Transmission &t,
                                     std::span<const uint8_t> name, const MediaOptions &options,
                                     ByteList &data);

// File and temporary-file media: `path` is relative to the current directory
// and holds no NUL byte. A temporary file is deleted once read, and after
// every failure once it was opened and its own real path passed the checks.
[[nodiscard]] lib::Status readFile(const lib::allocator::Allocator &alloc,
                                   std::span<const uint8_t> path, bool temporary,
                                   const MediaOptions &options, uint32_t size, uint32_t offset,
                                   ByteList &data);

struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The bytes of a shared-memory object of `object_size` bytes that a load
// reads: from O, S bytes, or when S is 0 the rest of the object (compressed
// or png data) or exactly the expected pixel bytes.
// Errors: DimensionsTooLarge, InvalidData.
[[nodiscard]] lib::Result<ByteRange> sharedMemoryRange(const graphics_command::Transmission &t,
                                                       uint64_t object_size);

// Shared-memory medium: the object is opened, its range copied, and the
// object unlinked, whatever the outcome once it was opened.
[[nodiscard]] lib::Status readSharedMemory(const lib::allocator::Allocator &alloc,
                                           std::span<const uint8_t> name,
                                           const graphics_command::Transmission &t, ByteList &data);

// Replaces zlib data with what it inflates to. The output buffer starts at
// the expected pixel size when the dimensions are known (else twice the
// input) and doubles while the output does not fit, up to kMaxDataBytes.
// Errors: DecompressionFailed, OutOfMemory.
[[nodiscard]] lib::Status inflate(const lib::allocator::Allocator &alloc, ByteList &data,
                                  graphics_command::Format format, uint32_t width, uint32_t height);

// What a load ends with: inflates compressed data, refuses png (no decoder
// is built in), checks the dimensions and the length against the format.
// An animation frame with extra data is cut to the expected length; any
// other load must match it exactly. On success `data` is the pixel data in
// a block of exactly its length and `compression` is none.
// Errors: DecompressionFailed, UnsupportedFormat, DimensionsRequired,
// DimensionsTooLarge, InsufficientData, InvalidData, OutOfMemory.
[[nodiscard]] lib::Status completeData(const lib::allocator::Allocator &alloc, ByteList &data,
                                       graphics_command::Format format,
                                       graphics_command::Compression &compression, uint32_t width,
                                       uint32_t height, uint32_t image_id, bool animation_frame);

} // namespace terminal::kitty::graphics_image
