#include "base/base64.h"

#include "lib/base64.h"

#include <array>
#include <cstring>

namespace base64 {

namespace {

// A character as a table index.
constexpr std::size_t ix(char c) { return static_cast<unsigned char>(c); }

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: the 6-bit value of an alphabet character, kPad for '=',
// kBad for everything else. Both markers have a bit above the low six, so
// one OR over a quad tells whether it needs a closer look.
constexpr std::uint8_t kPad = 0x40;
constexpr std::uint8_t kBad = 0x80;
struct DecodeTable {
    std::array<std::uint8_t, 256> v{};
    constexpr DecodeTable() {
        for (auto &x : v)
            x = kBad;
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(kAlphabet[i])] = std::uint8_t(i);
        v[ix('=')] = kPad;
    }
};
constexpr DecodeTable kDecode;

error::Error fail(std::string_view message) { return error::invalid_data(std::string(message)); }

} // namespace

void encode_into(std::string &out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + encoded_len(bytes.size()));
    // Sized exactly above, so the encoder cannot refuse.
    (void)lib::base64::encode(bytes, std::span<char>(out.data() + start, out.size() - start));
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    encode_into(out, bytes);
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
}

error::Result<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail(kPtyInputNotCanonical);
    const std::size_t quads = text.size() / 4;
    // Decoding stops as soon as the total passes the limit, so the buffer
    // never needs more than the limit plus one quad.
    std::string out;
    out.resize(std::min(quads * 3, kMaxPtyInputBytes + 3));
    auto *dst = reinterpret_cast<std::uint8_t *>(out.data());
    const auto *src = reinterpret_cast<const unsigned char *>(text.data());
    std::size_t total = 0;
    bool canonical = true;
    for (std::size_t q = 0; q < quads; ++q, src += 4) {
        const std::uint8_t a = kDecode.v[src[0]], b = kDecode.v[src[1]], c = kDecode.v[src[2]],
                           d = kDecode.v[src[3]];
        if (((a | b | c | d) & 0xC0) == 0) [[likely]] {
            const std::uint32_t g =
                (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
            dst[total] = std::uint8_t(g >> 16);
            dst[total + 1] = std::uint8_t(g >> 8);
            dst[total + 2] = std::uint8_t(g);
            total += 3;
        } else {
            // A character outside the alphabet, or '=' where it can never
            // stand (first or second place), is a non-base64 byte.
            const std::uint8_t vals[4] = {a, b, c, d};
            for (int pos = 0; pos < 4; ++pos) {
                if (vals[pos] == kBad || (vals[pos] == kPad && pos < 2)) {
                    return fail(kPtyInputNonBase64Byte);
                }
            }
            // '=' is left only in the third or fourth place: it must close
            // the text, and a third-place '=' needs a fourth one.
            const bool last = q + 1 == quads;
            if (!last || (c == kPad && d != kPad)) return fail(kPtyInputBadPadding);
            if (c == kPad) {
                dst[total++] = std::uint8_t((a << 2) | (b >> 4));
                canonical = (b & 0x0F) == 0;
            } else {
                dst[total++] = std::uint8_t((a << 2) | (b >> 4));
                dst[total++] = std::uint8_t(((b & 0x0F) << 4) | (c >> 2));
                canonical = (c & 0x03) == 0;
            }
        }
        if (total > kMaxPtyInputBytes) return fail(kPtyInputTooLong);
    }
    // Bits left over under the padding must be zero: otherwise encoding the
    // result again would not give the input back.
    if (!canonical) return fail(kPtyInputNotCanonical);
    out.resize(total);
    return out;
}

} // namespace base64
