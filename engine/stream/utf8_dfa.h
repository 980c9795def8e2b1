// The scalar UTF-8 decoder's tables, shared by the stream and the
// continuation scanner so that both read a character split across writes
// the same way.
#pragma once

#include <cstdint>

namespace terminal::stream {

// Scalar UTF-8 decoder for characters split across chunks and writes: the
// classic table-driven DFA with states pre-multiplied by 12 (0 accept,
// 12 reject).
namespace utf8dfa {
inline constexpr uint8_t kAccept = 0;
inline constexpr uint8_t kReject = 12;

inline constexpr uint8_t byteClass(uint8_t b) {
    if (b < 0x80) return 0;
    if (b < 0x90) return 1;
    if (b < 0xA0) return 9;
    if (b < 0xC0) return 7;
    if (b < 0xC2) return 8;
    if (b < 0xE0) return 2;
    if (b == 0xE0) return 10;
    if (b == 0xED) return 4;
    if (b < 0xF0) return 3;
    if (b == 0xF0) return 11;
    if (b < 0xF4) return 6;
    if (b == 0xF4) return 5;
    return 8;
}

inline constexpr uint8_t kTransition[108] = {
    0,  12, 24, 36, 60, 96, 84, 12, 12, 12, 48, 72, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 0,  12, 12, 12, 12, 12, 0,  12, 0,  12, 12, 12, 24, 12, 12, 12, 12, 12, 24,
    12, 24, 12, 12, 12, 12, 12, 12, 12, 12, 12, 24, 12, 12, 12, 12, 12, 24, 12, 12, 12, 12,
    12, 12, 12, 24, 12, 12, 12, 12, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12, 12, 36, 12, 12,
    12, 12, 12, 36, 12, 36, 12, 12, 12, 36, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
};
} // namespace utf8dfa

} // namespace terminal::stream
