#include "lib/base64.h"

#include <array>
#include <cstring>

namespace lib::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A character's 6-bit value; kPad for "=", kInvalid for everything else.
// Both markers have a bit above the low six.
constexpr uint8_t kPad = 0x40;
constexpr uint8_t kInvalid = 0x80;

// Group decoding: each character's bits already shifted to where they land
// in the three output bytes of a little-endian word, so one group is four
// loads and three ORs. A character outside the alphabet (and "=") sets bit
// 24, which no valid group reaches.
constexpr uint32_t kBadWord = 0x01FFFFFF;

struct Tables {
    std::array<uint8_t, 256> value{};
    std::array<uint32_t, 256> d0{}, d1{}, d2{}, d3{};
    // Every 12-bit value mapped to its two output characters (first
    // character in the low byte), so three input bytes cost two loads.
    std::array<uint16_t, 4096> pairs{};
};

constexpr Tables buildTables() {
    Tables t;
    for (size_t c = 0; c < 256; ++c) {
        t.value[c] = kInvalid;
        t.d0[c] = t.d1[c] = t.d2[c] = t.d3[c] = kBadWord;
    }
    for (uint32_t v = 0; v < 64; ++v) {
        const auto c = uint8_t(kAlphabet[v]);
        t.value[c] = uint8_t(v);
        t.d0[c] = v << 2;
        t.d1[c] = (v >> 4) | ((v & 0x0F) << 12);
        t.d2[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
        t.d3[c] = v << 16;
    }
    t.value[uint8_t('=')] = kPad;
    for (uint32_t v = 0; v < 4096; ++v)
        t.pairs[v] =
            uint16_t(uint8_t(kAlphabet[v >> 6]) | uint16_t(uint8_t(kAlphabet[v & 63])) << 8);
    return t;
}

constexpr Tables kT = buildTables();

inline uint32_t groupWord(const uint8_t *p) {
    return kT.d0[p[0]] | kT.d1[p[1]] | kT.d2[p[2]] | kT.d3[p[3]];
}

// Decodes `groups` whole unpadded groups into 3 × groups bytes; false when a
// character is outside the alphabet (the output is then garbage). Every
// group but the last is stored as a whole word, its fourth byte overwritten
// by the next group.
bool decodeGroups(const uint8_t *in, size_t groups, uint8_t *out) {
    if (groups == 0) return true;
    uint32_t bad = 0;
    size_t g = 0;
    for (; g + 4 < groups; g += 4) {
        const uint32_t w0 = groupWord(in), w1 = groupWord(in + 4), w2 = groupWord(in + 8),
                       w3 = groupWord(in + 12);
        bad |= w0 | w1 | w2 | w3;
        std::memcpy(out, &w0, 4);
        std::memcpy(out + 3, &w1, 4);
        std::memcpy(out + 6, &w2, 4);
        std::memcpy(out + 9, &w3, 4);
        in += 16;
        out += 12;
    }
    for (; g + 1 < groups; ++g) {
        const uint32_t w = groupWord(in);
        bad |= w;
        std::memcpy(out, &w, 4);
        in += 4;
        out += 3;
    }
    const uint32_t w = groupWord(in);
    bad |= w;
    out[0] = uint8_t(w);
    out[1] = uint8_t(w >> 8);
    out[2] = uint8_t(w >> 16);
    return bad < 0x01000000;
}

// One group that may carry padding ("xxxx", "xxx=", "xx=="): its byte
// count, or -1. Leftover bits under the padding are not looked at.
int decodeLastGroup(const uint8_t *g, uint8_t *out) {
    const uint8_t a = kT.value[g[0]], b = kT.value[g[1]], c = kT.value[g[2]], d = kT.value[g[3]];
    if ((a | b) >= 64) return -1;
    out[0] = uint8_t(a << 2 | b >> 4);
    if (d == kPad) {
        if (c == kPad) return 1;
        if (c >= 64) return -1;
        out[1] = uint8_t((b & 0x0F) << 4 | c >> 2);
        return 2;
    }
    if ((c | d) >= 64) return -1;
    out[1] = uint8_t((b & 0x0F) << 4 | c >> 2);
    out[2] = uint8_t((c & 0x03) << 6 | d);
    return 3;
}

// Whether `n` characters can start a group: the first two from the
// alphabet, the third from the alphabet or "=".
bool validPrefix(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t v = kT.value[p[i]];
        if (v < 64) continue;
        if (v == kPad && i == 2) continue;
        return false;
    }
    return true;
}

void encodeCore(const uint8_t *src, size_t n, uint8_t *dst) {
    size_t i = 0;
    // Six input bytes per step from one 8-byte load (two bytes unused).
    for (; i + 8 <= n; i += 6) {
        uint64_t v;
        std::memcpy(&v, src + i, 8);
        v = __builtin_bswap64(v) >> 16;
        const uint64_t out =
            uint64_t(kT.pairs[(v >> 36) & 0xFFF]) | uint64_t(kT.pairs[(v >> 24) & 0xFFF]) << 16 |
            uint64_t(kT.pairs[(v >> 12) & 0xFFF]) << 32 | uint64_t(kT.pairs[v & 0xFFF]) << 48;
        std::memcpy(dst, &out, 8);
        dst += 8;
    }
    for (; i + 3 <= n; i += 3) {
        const uint32_t g = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
        const uint16_t hi = kT.pairs[g >> 12], lo = kT.pairs[g & 0xFFF];
        std::memcpy(dst, &hi, 2);
        std::memcpy(dst + 2, &lo, 2);
        dst += 4;
    }
    if (n - i == 1) {
        const uint32_t g = uint32_t(src[i]) << 16;
        dst[0] = uint8_t(kAlphabet[(g >> 18) & 63]);
        dst[1] = uint8_t(kAlphabet[(g >> 12) & 63]);
        dst[2] = '=';
        dst[3] = '=';
    } else if (n - i == 2) {
        const uint32_t g = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8;
        dst[0] = uint8_t(kAlphabet[(g >> 18) & 63]);
        dst[1] = uint8_t(kAlphabet[(g >> 12) & 63]);
        dst[2] = uint8_t(kAlphabet[(g >> 6) & 63]);
        dst[3] = '=';
    }
}

// Characters that carry data: everything before the padding.
size_t dataChars(std::span<const uint8_t> in) {
    size_t n = in.size();
    if (n > 0 && in[n - 1] == '=') {
        --n;
        if (n > 0 && in[n - 1] == '=') --n;
    }
    return n;
}

} // namespace

Result<size_t> encode(std::span<const uint8_t> in, std::span<uint8_t> out) {
    const size_t size = encodedSize(in.size());
    if (size > out.size()) return Error::OutputTooSmall;
    encodeCore(in.data(), in.size(), out.data());
    return size;
}

Result<size_t> encode(std::span<const uint8_t> in, std::span<char> out) {
    return encode(in, std::span<uint8_t>(reinterpret_cast<uint8_t *>(out.data()), out.size()));
}

Result<size_t> decodedSize(std::span<const uint8_t> in) {
    const size_t n = in.size();
    if (n > 0 && in[n - 1] == '=') {
        if (n % 4 != 0) return Error::InvalidFormat;
        size_t size = n / 4 * 3 - 1;
        if (in[n - 2] == '=') --size;
        return size;
    }
    if (n % 4 == 1) return Error::InvalidFormat;
    return n / 4 * 3 + (n % 4) * 3 / 4;
}

Result<size_t> decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
    auto size = decodedSize(in);
    if (!size) return size.error();
    if (*size > out.size()) return Error::OutputTooSmall;
    const size_t chars = dataChars(in);
    // The padding must complete the last group exactly: "xx==" or "xxx=".
    if (chars != in.size() && (chars % 4) + (in.size() - chars) != 4) return Error::InvalidFormat;

    const uint8_t *p = in.data();
    const size_t whole = chars / 4;
    if (!decodeGroups(p, whole, out.data())) return Error::InvalidFormat;
    p += whole * 4;
    uint8_t *o = out.data() + whole * 3;
    const size_t rest = chars % 4;
    if (rest == 2) {
        const uint8_t a = kT.value[p[0]], b = kT.value[p[1]];
        // Four bits of the second character fall past the decoded byte.
        if ((a | b) >= 64 || (b & 0x0F) != 0) return Error::InvalidFormat;
        o[0] = uint8_t(a << 2 | b >> 4);
    } else if (rest == 3) {
        const uint8_t a = kT.value[p[0]], b = kT.value[p[1]], c = kT.value[p[2]];
        if ((a | b | c) >= 64 || (c & 0x03) != 0) return Error::InvalidFormat;
        o[0] = uint8_t(a << 2 | b >> 4);
        o[1] = uint8_t((b & 0x0F) << 4 | c >> 2);
    }
    return *size;
}

Result<size_t> decodePadded(std::span<const uint8_t> in, std::span<uint8_t> out) {
    const size_t n = in.size();
    if (n == 0) return size_t{0};
    if (n % 4 != 0) return Error::InvalidFormat;
    const size_t size = n / 4 * 3 - (n - dataChars(in));
    if (size > out.size()) return Error::OutputTooSmall;
    const size_t groups = n / 4;
    if (!decodeGroups(in.data(), groups - 1, out.data())) return Error::InvalidFormat;
    if (decodeLastGroup(in.data() + n - 4, out.data() + (groups - 1) * 3) < 0)
        return Error::InvalidFormat;
    return size;
}

Result<size_t> QuantumDecoder::decode(std::span<const uint8_t> chunk, std::span<uint8_t> out) {
    if (maxDecoded(chunk.size()) > out.size()) return Error::OutputTooSmall;
    const uint8_t *p = chunk.data();
    size_t left = chunk.size();
    uint8_t *o = out.data();

    if (held_ > 0) {
        const size_t take = left < size_t(4 - held_) ? left : size_t(4 - held_);
        uint8_t group[4];
        std::memcpy(group, chars_, held_);
        std::memcpy(group + held_, p, take);
        p += take;
        left -= take;
        if (held_ + take < 4) {
            if (!validPrefix(group, held_ + take)) return Error::InvalidFormat;
            std::memcpy(chars_, group, held_ + take);
            held_ = uint8_t(held_ + take);
            return size_t{0};
        }
        held_ = 0;
        const int k = decodeLastGroup(group, o);
        if (k < 0) return Error::InvalidFormat;
        o += k;
        if (k < 3 && left > 0) return Error::InvalidFormat;
    }

    const size_t groups = left / 4;
    const size_t tail = left % 4;
    if (groups > 0) {
        if (!decodeGroups(p, groups - 1, o)) return Error::InvalidFormat;
        o += (groups - 1) * 3;
        p += (groups - 1) * 4;
        const int k = decodeLastGroup(p, o);
        if (k < 0) return Error::InvalidFormat;
        o += k;
        p += 4;
        if (k < 3 && tail > 0) return Error::InvalidFormat;
    }
    if (!validPrefix(p, tail)) return Error::InvalidFormat;
    std::memcpy(chars_, p, tail);
    held_ = uint8_t(tail);
    return size_t(o - out.data());
}

} // namespace lib::base64
