// Byte scans of the stream's bulk paths, 16 bytes per compare. SSE2 is part
// of every x86-64 processor, so these need no run-time dispatch; other
// architectures take the scalar loop.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace terminal::stream::scan {

// First byte below 0x20 (unsigned), or n.
inline size_t findControl(const uint8_t *p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i limit = _mm_set1_epi8(0x1F);
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        // A stop byte is one that min(byte, 0x1F) leaves unchanged.
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, limit), v)));
        if (mask != 0) return i + unsigned(__builtin_ctz(mask));
    }
#endif
    for (; i < n; ++i)
        if (p[i] < 0x20) return i;
    return n;
}

// Length of a run of 0x20-0x7F bytes at p that ends, within 16 bytes, at a
// byte below 0x20 or at the end of the input; 0 when the run is longer, ends
// at a byte 0x80 or above, or is empty.
inline size_t shortPrintable(const uint8_t *p, size_t n) {
#if defined(__SSE2__)
    if (n >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // Signed compare: bytes 0x80 and above are negative, so one test
        // finds controls and non-ASCII together.
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
        if (mask == 0) return 0;
        size_t j = unsigned(__builtin_ctz(mask));
        return p[j] < 0x20 ? j : 0;
    }
#endif
    size_t limit = n < 16 ? n : 16;
    size_t j = 0;
    while (j < limit && p[j] >= 0x20 && p[j] < 0x80)
        ++j;
    if (j == n) return j;
    return j < limit && p[j] < 0x20 ? j : 0;
}

// First byte that ends an APC run: ESC, CAN, SUB or any byte 0x80 and above.
inline size_t findApcStop(const uint8_t *p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i esc = _mm_set1_epi8(0x1B);
    const __m128i can = _mm_set1_epi8(0x18);
    const __m128i fd = _mm_set1_epi8(char(0xFD));
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        // (byte AND 0xFD) = 0x18 catches CAN and SUB together.
        __m128i hit =
            _mm_or_si128(_mm_cmpeq_epi8(v, esc), _mm_cmpeq_epi8(_mm_and_si128(v, fd), can));
        unsigned mask = unsigned(_mm_movemask_epi8(hit)) | unsigned(_mm_movemask_epi8(v));
        if (mask != 0) return i + unsigned(__builtin_ctz(mask));
    }
#endif
    for (; i < n; ++i)
        if (p[i] == 0x1B || (p[i] & 0xFD) == 0x18 || p[i] >= 0x80) return i;
    return n;
}

} // namespace terminal::stream::scan
