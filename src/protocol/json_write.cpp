#include "protocol/json_write.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json_write {
namespace {

// 0: copy as is; otherwise the character after the backslash, or 'u' for
// the six-byte form.
constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = 'u';
    t['"'] = '"';
    t['\\'] = '\\';
    t[0x08] = 'b';
    t[0x09] = 't';
    t[0x0A] = 'n';
    t[0x0C] = 'f';
    t[0x0D] = 'r';
    return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need an escape, eight at a time: one high bit per byte that is
// below 0x20, '"' or '\\'. Borrows can only set bits above a true match, so
// the lowest set bit always marks the first byte to escape.
inline uint64_t escape_mask(uint64_t x) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t below = (x - kOnes * 0x20) & ~x & kHigh;
    uint64_t q = x ^ (kOnes * '"');
    uint64_t quote = (q - kOnes) & ~q & kHigh;
    uint64_t b = x ^ (kOnes * '\\');
    uint64_t backslash = (b - kOnes) & ~b & kHigh;
    return below | quote | backslash;
}

// The first byte in [p, end) that needs an escape, or end.
inline const char *find_escape(const char *p, const char *end) {
    if constexpr (std::endian::native == std::endian::little) {
#if defined(__SSE2__)
        // Long clean runs (large records) go 16 bytes per test.
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i control_max = _mm_set1_epi8(0x1F);
        while (end - p >= 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max);
            __m128i hit = _mm_or_si128(
                control, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
            int m = _mm_movemask_epi8(hit);
            if (m != 0) return p + std::countr_zero(static_cast<unsigned>(m));
            p += 16;
        }
#endif
        while (end - p >= 8) {
            uint64_t x;
            std::memcpy(&x, p, 8);
            uint64_t m = escape_mask(x);
            if (m != 0) return p + (std::countr_zero(m) >> 3);
            p += 8;
        }
    }
    while (p != end && kEscape[static_cast<unsigned char>(*p)] == 0)
        ++p;
    return p;
}

// Escapes one byte into `dst` (which has room for 6) and returns the number
// of bytes written. The common cases take no data-dependent branch, which
// matters for text where escapes come every few bytes.
inline size_t escape_byte(char *dst, unsigned char c) {
    char e = kEscape[c];
    if (e == 'u') [[unlikely]] {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        std::memcpy(dst, esc, 6);
        return 6;
    }
    dst[0] = e ? '\\' : static_cast<char>(c);
    dst[1] = e;
    return 1 + (e != 0);
}

} // namespace

void escape_into(std::string &out, std::string_view s) {
    // Output is gathered in a small block so that text dense with escapes
    // (a JSON record inside a string) costs one append per block rather
    // than two per escape; clean runs of some length go straight to `out`.
    constexpr size_t kBlock = 1024;
    constexpr size_t kDirectRun = 128;
    char block[kBlock];
    size_t used = 0;
    auto flush = [&] {
        out.append(block, used);
        used = 0;
    };

    const char *p = s.data();
    const char *end = p + s.size();
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            if (used + 8 * 6 > kBlock) flush();
            uint64_t x;
            std::memcpy(&x, p, 8);
            if (escape_mask(x) == 0) {
                const char *hit = find_escape(p + 8, end);
                size_t len = static_cast<size_t>(hit - p);
                if (len >= kDirectRun) {
                    flush();
                    out.append(p, len);
                } else {
                    if (used + len > kBlock) flush();
                    std::memcpy(block + used, p, len);
                    used += len;
                }
                p = hit;
                continue;
            }
            for (int i = 0; i < 8; ++i)
                used += escape_byte(block + used, static_cast<unsigned char>(p[i]));
            p += 8;
        }
    }
    for (; p != end; ++p) {
        if (used + 6 > kBlock) flush();
        used += escape_byte(block + used, static_cast<unsigned char>(*p));
    }
    flush();
}

uint64_t escaped_len(std::string_view s) {
    // Clean runs are skipped a word at a time, as escape_into copies them.
    uint64_t n = s.size();
    const char *p = s.data();
    const char *end = p + s.size();
    for (;;) {
        p = find_escape(p, end);
        if (p == end) break;
        n += kEscape[static_cast<unsigned char>(*p)] == 'u' ? 5 : 1;
        ++p;
    }
    return n;
}

void append_u64(std::string &out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string &out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void Writer::key(std::string_view k) {
    sep();
    out_.push_back('"');
    escape_into(out_, k);
    out_.append("\":");
    after_key_ = true;
}

void Writer::string(std::string_view s) {
    sep();
    out_.reserve(out_.size() + s.size() + 2);
    out_.push_back('"');
    escape_into(out_, s);
    out_.push_back('"');
}

} // namespace json_write
