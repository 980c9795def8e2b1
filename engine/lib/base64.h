// Base64 with the standard alphabet: the encoder every payload leaves
// through (daemon frames, clipboard replies) and the three decoders of
// values a program hands the engine inside control strings.
//
// The decoders differ only in what they accept:
// - `decode`: padded exactly when the value ends in "=", otherwise
//   unpadded, and no bits left over after the last byte (program-status
//   titles and messages, glyph payloads). A value two decoders could read
//   differently is refused rather than guessed.
// - `decodePadded`: a whole number of four-character groups, "=" only as
//   the padding of the last one (clipboard metadata values and payloads).
// - `QuantumDecoder`: the padded form arriving in chunks cut anywhere, up
//   to three characters of an unfinished group carried to the next chunk
//   (clipboard write data).
// None of them skips white space. Every decoder takes its output as a
// bounded span and fails with OutputTooSmall, writing nothing, when the
// result could pass its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/error.h"

namespace lib::base64 {

// Length of the padded encoding of n bytes: 4 * ceil(n / 3).
constexpr size_t encodedSize(size_t n) { return (n + 2) / 3 * 4; }

// Writes the padded encoding of `in` to the front of `out` and returns its
// length; OutputTooSmall when `out` is shorter than encodedSize.
[[nodiscard]] Result<size_t> encode(std::span<const uint8_t> in, std::span<uint8_t> out);
[[nodiscard]] Result<size_t> encode(std::span<const uint8_t> in, std::span<char> out);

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

// The strict padded form: the length a multiple of four, every character in
// the alphabet except one or two "=" closing the last group. Returns the
// byte count (three per group less the padding); InvalidFormat otherwise,
// OutputTooSmall when `out` is shorter than that count.
[[nodiscard]] Result<size_t> decodePadded(std::span<const uint8_t> in, std::span<uint8_t> out);

// The padded form cut into chunks at any character. A group is decoded as
// soon as its fourth character arrives; "=" may stand only third or fourth
// in a group, a third-place "=" needs a fourth, and nothing may follow a
// padded group within the same chunk (the next chunk may start a new one).
class QuantumDecoder {
  public:
    // Most bytes a chunk of `n` characters can add: three per group it
    // completes.
    size_t maxDecoded(size_t n) const { return (held_ + n) / 4 * 3; }
    // Characters of an unfinished group carried to the next chunk (0 to 3).
    size_t held() const { return held_; }
    std::span<const uint8_t> heldChars() const { return {chars_, held_}; }
    void reset() { held_ = 0; }

    // Decodes one chunk into the front of `out` and returns the byte count.
    // OutputTooSmall (nothing written, nothing held changes) when `out` is
    // shorter than maxDecoded(chunk.size()); InvalidFormat for a character
    // outside the alphabet or a misplaced "=" (what `out` and the held
    // characters then contain is unspecified: the stream is dead).
    [[nodiscard]] Result<size_t> decode(std::span<const uint8_t> chunk, std::span<uint8_t> out);

  private:
    uint8_t chars_[3] = {0, 0, 0};
    uint8_t held_ = 0;
};

} // namespace lib::base64
