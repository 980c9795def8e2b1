#include "lib/base64.h"

#include <array>

namespace lib::base64 {

namespace {

constexpr uint8_t kInvalid = 0x80;

constexpr std::array<uint8_t, 256> buildTable() {
    std::array<uint8_t, 256> t{};
    for (auto &v : t)
        v = kInvalid;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i)
        t[uint8_t(alphabet[i])] = i;
    return t;
}

constexpr std::array<uint8_t, 256> kTable = buildTable();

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
    uint8_t *o = out.data();
    uint8_t bad = 0;
    size_t i = 0;
    for (; i + 4 <= chars; i += 4) {
        const uint8_t a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]],
                      d = kTable[p[i + 3]];
        bad |= a | b | c | d;
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
        o[0] = uint8_t(v >> 16);
        o[1] = uint8_t(v >> 8);
        o[2] = uint8_t(v);
        o += 3;
    }
    const size_t rest = chars - i;
    if (rest == 2) {
        const uint8_t a = kTable[p[i]], b = kTable[p[i + 1]];
        bad |= a | b;
        // Four bits of the second character fall past the decoded byte.
        if ((b & 0x0F) != 0) bad |= kInvalid;
        *o++ = uint8_t(a << 2 | (b & 0x3F) >> 4);
    } else if (rest == 3) {
        const uint8_t a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]];
        bad |= a | b | c;
        if ((c & 0x03) != 0) bad |= kInvalid;
        *o++ = uint8_t(a << 2 | (b & 0x3F) >> 4);
        *o++ = uint8_t((b & 0x0F) << 4 | (c & 0x3F) >> 2);
    }
    if (bad & kInvalid) return Error::InvalidFormat;
    return *size;
}

} // namespace lib::base64
