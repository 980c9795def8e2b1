// Strict base64 for values a program hands the engine inside control
// strings: the standard alphabet, padded exactly when the value ends in "=",
// no white space, and no bits left over after the last decoded byte. A value
// that two decoders could read differently is refused rather than guessed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/error.h"

namespace lib::base64 {

// The number of bytes `in` decodes to, from its length and padding alone:
// a value ending in "=" must be a whole number of four-character groups; any
// other value must not leave a single character in its last group.
// InvalidFormat otherwise.
[[nodiscard]] Result<size_t> decodedSize(std::span<const uint8_t> in);

// Decodes `in` into the front of `out` and returns the byte count.
// InvalidFormat for a length that decodedSize refuses, a byte outside the
// alphabet, "=" anywhere but the padding, or non-zero bits left over in the
// last character; OutputTooSmall when `out` cannot hold the result (nothing
// is written then).
[[nodiscard]] Result<size_t> decode(std::span<const uint8_t> in, std::span<uint8_t> out);

} // namespace lib::base64
