// Forgiving base64: standard alphabet, ASCII white space ignored anywhere,
// one or two '=' accepted only as the padding of a complete last group, and
// a last group of two or three characters accepted without padding.
#include <array>

#include "stream/utf8_simd.h"

namespace {

constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kSpace = 0xFE;
constexpr uint8_t kPad = 0xFD;

constexpr std::array<uint8_t, 256> buildTable() {
    std::array<uint8_t, 256> t{};
    for (auto &v : t)
        v = kInvalid;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i)
        t[uint8_t(alphabet[i])] = i;
    for (uint8_t c : {' ', '\t', '\n', '\f', '\r'})
        t[c] = kSpace;
    t['='] = kPad;
    return t;
}

constexpr std::array<uint8_t, 256> kTable = buildTable();

} // namespace

extern "C" {

uint64_t rezeded_simd_base64_max_length(const uint8_t *input, uint64_t length) {
    uint64_t padding = 0;
    if (length > 0 && input[length - 1] == '=') {
        ++padding;
        if (length > 1 && input[length - 2] == '=') ++padding;
    }
    uint64_t actual = length - padding;
    if (actual % 4 <= 1) return actual / 4 * 3;
    return actual / 4 * 3 + actual % 4 - 1;
}

int64_t rezeded_simd_base64_decode(const uint8_t *input, uint64_t length, uint8_t *output) {
    uint32_t acc = 0;
    unsigned in_group = 0;
    uint64_t written = 0;
    uint64_t i = 0;
    for (; i < length; ++i) {
        uint8_t v = kTable[input[i]];
        if (v < 64) {
            acc = (acc << 6) | v;
            if (++in_group == 4) {
                output[written++] = uint8_t(acc >> 16);
                output[written++] = uint8_t(acc >> 8);
                output[written++] = uint8_t(acc);
                acc = 0;
                in_group = 0;
            }
            continue;
        }
        if (v == kSpace) continue;
        if (v == kPad) break;
        return -1;
    }
    if (i < length) {
        // Padding: it must complete the last group, then only white space.
        unsigned pads = 0;
        for (; i < length; ++i) {
            uint8_t v = kTable[input[i]];
            if (v == kPad)
                ++pads;
            else if (v != kSpace)
                return -1;
        }
        if (pads > 2 || in_group + pads != 4) return -1;
    }
    if (in_group == 1) return -1;
    if (in_group == 2) {
        output[written++] = uint8_t(acc >> 4);
    } else if (in_group == 3) {
        output[written++] = uint8_t(acc >> 10);
        output[written++] = uint8_t(acc >> 2);
    }
    return int64_t(written);
}

} // extern "C"
