#pragma once
// Base64 with the standard alphabet and "=" padding.
//
// Encoding is used for every byte payload the daemon puts into a frame
// (stderr chunks, PTY output) and is the engine's one encoder
// (lib/base64.h); decoding is the strict reading of PTY input
// sent by a client: only canonical text is accepted, so that one input has
// exactly one spelling and nothing hidden can ride in the padding bits.

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base64 {

// Most bytes one PTY input may decode to.
inline constexpr std::size_t kMaxPtyInputBytes = 65'536;

inline constexpr std::string_view kPtyInputNotCanonical = "PTY input is not canonical base64";
inline constexpr std::string_view kPtyInputNonBase64Byte = "PTY input contains a non-base64 byte";
inline constexpr std::string_view kPtyInputBadPadding = "PTY input has invalid base64 padding";
inline constexpr std::string_view kPtyInputTooLong = "PTY input exceeds the command limit";

// Length of the encoding of n bytes: 4 * ceil(n / 3).
constexpr std::size_t encoded_len(std::size_t n) { return (n + 2) / 3 * 4; }

// Appends the encoding of `bytes` to `out` (no allocation beyond growing
// `out` once).
void encode_into(std::string &out, std::span<const std::uint8_t> bytes);

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Strict decoding of PTY input. Errors are invalid-data errors with one of
// the four messages above.
[[nodiscard]] error::Result<std::string> decode(std::string_view text);

} // namespace base64
