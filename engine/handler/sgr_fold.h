// The cursor style as SGR application folds it, and the short forms folded
// without the attribute parser: shared by the handler's SGR entry and its
// inline form in the stream's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "page/style.h"

namespace terminal::stream_terminal::sgr_fold {

// Always inline: the short forms are folded in the stream's loop, past the
// compiler's own inlining budget.
//
// The style while a sequence is folded, kept in registers as the two
// eight-byte words the commit reads it back as (comparison, hashing,
// passing by value): the foreground and background colour words (kind,
// then the palette index or red, green, blue, little end first) in `lo`,
// the underline colour word and the flags in `hi`. Written back to the
// cursor only when it changed, with two whole-word stores: narrower stores
// under a wider load cannot be forwarded and stall the commit.
struct Folded {
    uint64_t lo = 0, hi = 0;
    [[gnu::always_inline]] friend bool operator==(const Folded &a, const Folded &b) {
        return ((a.lo ^ b.lo) | (a.hi ^ b.hi)) == 0;
    }

    [[gnu::always_inline]] void setFg(uint32_t w) { lo = (lo & ~uint64_t{0xFFFFFFFF}) | w; }
    [[gnu::always_inline]] void setBg(uint32_t w) {
        lo = (lo & uint64_t{0xFFFFFFFF}) | uint64_t{w} << 32;
    }
    [[gnu::always_inline]] void setUl(uint32_t w) { hi = (hi & ~uint64_t{0xFFFFFFFF}) | w; }
    [[gnu::always_inline]] void setFlags(uint16_t f) { hi |= uint64_t{f} << 32; }
    [[gnu::always_inline]] void clearFlags(uint16_t f) { hi &= ~(uint64_t{f} << 32); }
};
static_assert(sizeof(style::Style) == 16 && offsetof(style::Style, fg_color) == 0 &&
              offsetof(style::Style, bg_color) == 4 &&
              offsetof(style::Style, underline_color) == 8 && offsetof(style::Style, flags) == 12 &&
              offsetof(style::Style, reserved_) == 14);

constexpr uint32_t kPaletteKind = uint32_t(style::Style::Color::Kind::palette);
constexpr uint32_t kRgbKind = uint32_t(style::Style::Color::Kind::rgb);
static_assert(sizeof(style::Style::Color) == 4);

[[gnu::always_inline]] inline uint32_t palette(uint8_t i) {
    return kPaletteKind | uint32_t(i) << 8;
}
[[gnu::always_inline]] inline uint32_t rgb(color::RGB c) {
    return kRgbKind | uint32_t(c.r) << 8 | uint32_t(c.g) << 16 | uint32_t(c.b) << 24;
}

[[gnu::always_inline]] inline Folded fold(const style::Style &s) {
    Folded f;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&s);
    std::memcpy(&f.lo, bytes, 8);
    std::memcpy(&f.hi, bytes + 8, 8);
    return f;
}
[[gnu::always_inline]] inline void unfold(style::Style &s, const Folded &f) {
    auto *bytes = reinterpret_cast<unsigned char *>(&s);
    std::memcpy(bytes, &f.lo, 8);
    std::memcpy(bytes + 8, &f.hi, 8);
}

// The forms programs send per cell or per word, with ';' only: a reset,
// one 256-colour or one direct colour. Folded without the attribute
// parser, whose table lookups and dispatch on the attribute kind cost as
// much as the rest of the sequence; the result is what the parser gives
// (colour values keep their low eight bits). False for anything else.
[[gnu::always_inline]] inline bool foldShort(Folded &s, std::span<const uint16_t> p,
                                             uint32_t colon_mask) {
    if (colon_mask != 0) return false;
    const size_t n = p.size();
    if (n == 0 || (n == 1 && p[0] == 0)) {
        s = Folded{};
        return true;
    }
    uint32_t colour;
    if (n == 3 && p[1] == 5)
        colour = palette(uint8_t(p[2]));
    else if (n == 5 && p[1] == 2)
        colour = rgb({uint8_t(p[2]), uint8_t(p[3]), uint8_t(p[4])});
    else
        return false;
    // Set by value rather than through a pointer to the field, which would
    // keep the whole folded style in memory.
    switch (p[0]) {
    case 38:
        s.setFg(colour);
        return true;
    case 48:
        s.setBg(colour);
        return true;
    case 58:
        s.setUl(colour);
        return true;
    default:
        return false;
    }
}

} // namespace terminal::stream_terminal::sgr_fold
