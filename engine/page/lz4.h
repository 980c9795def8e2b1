// LZ4 block format encoder and decoder for cold page images. The compressed
// bytes never leave the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/error.h"

namespace terminal::compress::lz4 {

// Largest input the encoder accepts.
inline constexpr size_t kMaxInputBytes = 2'113'929'216;

// Compresses `in` into `out`, writing at most out.size() bytes. Returns the
// compressed length, or nullopt when the result would not fit.
std::optional<size_t> compress(std::span<const uint8_t> in, std::span<uint8_t> out);

// Decodes one block into `out`, which it must fill exactly.
[[nodiscard]] lib::Result<size_t> decompress(std::span<const uint8_t> in, std::span<uint8_t> out);

} // namespace terminal::compress::lz4
