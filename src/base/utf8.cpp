#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace utf8 {

namespace {

// Length of the valid sequence starting at p (at most `left` bytes), or 0
// when it is invalid; `consumed` receives the length of its maximal invalid
// prefix (at least 1) in that case.
size_t sequence_at(const unsigned char *p, size_t left, size_t &consumed) {
    unsigned char b = p[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        consumed = 1;
        return 0;
    }
    size_t i = 1;
    for (; i < need; ++i) {
        if (i >= left) break;
        unsigned char c = p[i];
        unsigned char l = i == 1 ? lo : 0x80;
        unsigned char h = i == 1 ? hi : 0xBF;
        if (c < l || c > h) break;
    }
    if (i == need) return need;
    consumed = i;
    return 0;
}

size_t ascii_prefix(const unsigned char *p, size_t n) {
    size_t i = 0;
    // 32 bytes per step: the four words are or-ed, one test per block.
    while (i + 32 <= n) {
        uint64_t w[4];
        std::memcpy(w, p + i, 32);
        if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
        i += 32;
    }
    while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n && p[i] < 0x80)
        ++i;
    return i;
}

} // namespace

bool valid(std::string_view bytes) {
    auto p = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        i += ascii_prefix(p + i, n - i);
        if (i >= n) break;
        size_t consumed = 0;
        size_t len = sequence_at(p + i, n - i, consumed);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void decode_lossy_into(std::string &out, std::string_view bytes) {
    auto p = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t n = bytes.size(), i = 0;
    out.reserve(out.size() + n);
    while (i < n) {
        size_t run = ascii_prefix(p + i, n - i);
        size_t start = i;
        i += run;
        // Extend the run over valid multi-byte sequences, then copy it whole.
        while (i < n) {
            size_t consumed = 0;
            size_t len = sequence_at(p + i, n - i, consumed);
            if (len == 0) break;
            i += len;
        }
        out.append(bytes.data() + start, i - start);
        if (i < n) {
            size_t consumed = 0;
            (void)sequence_at(p + i, n - i, consumed);
            out.append("\xEF\xBF\xBD");
            i += consumed;
        }
    }
}

} // namespace utf8
