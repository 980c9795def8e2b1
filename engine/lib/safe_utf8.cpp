#include "lib/safe_utf8.h"

#include <cstdint>
#include <cstring>

namespace lib {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether all eight bytes are printable ASCII (0x20 to 0x7E).
inline bool printableAscii8(uint64_t v) {
    // A byte at or above 0x80, below 0x20 (v - 0x20 borrows into the high
    // bit of a byte that had it clear), or equal to 0x7F (v + 1 reaches 0x80).
    const uint64_t high = v & kHighs;
    const uint64_t below = (v - 0x20 * kOnes) & ~v & kHighs;
    const uint64_t del = (v + kOnes) & ~v & kHighs;
    return (high | below | del) == 0;
}

} // namespace

bool isSafeUtf8(std::string_view bytes) {
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        // Runs of printable ASCII, 16 bytes a step.
        while (i + 16 <= n) {
            uint64_t a, b;
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b, p + i + 8, 8);
            if (!printableAscii8(a) || !printableAscii8(b)) break;
            i += 16;
        }
        if (i >= n) break;
        const uint8_t c = p[i];
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp, min;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false; // continuation byte, C0/C1 overlong lead, or F5..FF
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            const uint8_t t = p[i + k];
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp <= 0x9F) return false; // C1 controls
        i += len;
    }
    return true;
}

} // namespace lib
