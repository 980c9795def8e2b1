// The handler's side of CSI ... m: every attribute of the sequence folded
// into the cursor style in place, then one commit into the cursor's page.
//
// The reference-counted style set is the costly part, so it is touched once
// per sequence, and not at all when the sequence leaves the style as it was
// (CSI 1 m while bold, CSI 1 ; 22 m on a plain style).
#include <cstddef>
#include <cstring>

#include "handler/stream_terminal.h"
#include "stream/sgr.h"

namespace terminal::stream_terminal {

using stream::Tag;

namespace {

using Kind = sgr::Attribute::Kind;
using F = style::Style::Flags;

// The style while a sequence is folded, kept in registers as the two
// eight-byte words the commit reads it back as (comparison, hashing,
// passing by value): the foreground and background colour words (kind,
// then the palette index or red, green, blue, little end first) in `lo`,
// the underline colour word and the flags in `hi`. Written back to the
// cursor only when it changed, with two whole-word stores: narrower stores
// under a wider load cannot be forwarded and stall the commit.
struct Folded {
    uint64_t lo = 0, hi = 0;
    friend bool operator==(const Folded &, const Folded &) = default;

    void setFg(uint32_t w) { lo = (lo & ~uint64_t{0xFFFFFFFF}) | w; }
    void setBg(uint32_t w) { lo = (lo & uint64_t{0xFFFFFFFF}) | uint64_t{w} << 32; }
    void setUl(uint32_t w) { hi = (hi & ~uint64_t{0xFFFFFFFF}) | w; }
    void setFlags(uint16_t f) { hi |= uint64_t{f} << 32; }
    void clearFlags(uint16_t f) { hi &= ~(uint64_t{f} << 32); }
};
static_assert(sizeof(style::Style) == 16 && offsetof(style::Style, fg_color) == 0 &&
              offsetof(style::Style, bg_color) == 4 &&
              offsetof(style::Style, underline_color) == 8 && offsetof(style::Style, flags) == 12 &&
              offsetof(style::Style, reserved_) == 14);

constexpr uint32_t kPaletteKind = uint32_t(style::Style::Color::Kind::palette);
constexpr uint32_t kRgbKind = uint32_t(style::Style::Color::Kind::rgb);
static_assert(sizeof(style::Style::Color) == 4);

uint32_t palette(uint8_t i) { return kPaletteKind | uint32_t(i) << 8; }
uint32_t rgb(color::RGB c) {
    return kRgbKind | uint32_t(c.r) << 8 | uint32_t(c.g) << 16 | uint32_t(c.b) << 24;
}

Folded fold(const style::Style &s) {
    Folded f;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&s);
    std::memcpy(&f.lo, bytes, 8);
    std::memcpy(&f.hi, bytes + 8, 8);
    return f;
}
void unfold(style::Style &s, const Folded &f) {
    auto *bytes = reinterpret_cast<unsigned char *>(&s);
    std::memcpy(bytes, &f.lo, 8);
    std::memcpy(bytes + 8, &f.hi, 8);
}

[[gnu::always_inline]] inline void apply(Folded &s, const sgr::Attribute &a) {
    switch (a.kind) {
    case Kind::reset:
        s = Folded{};
        return;
    case Kind::unrecognized:
        return;
    case Kind::bold:
        s.setFlags(F::bold);
        return;
    case Kind::bold_faint_off:
        s.clearFlags(F::bold | F::faint);
        return;
    case Kind::italic:
        s.setFlags(F::italic);
        return;
    case Kind::italic_off:
        s.clearFlags(F::italic);
        return;
    case Kind::faint:
        s.setFlags(F::faint);
        return;
    case Kind::underline_style:
        s.clearFlags(F::underlineMask);
        s.setFlags(uint16_t(uint16_t(a.underline()) << F::underlineShift));
        return;
    case Kind::underline_color_rgb:
        s.setUl(rgb(a.rgb));
        return;
    case Kind::underline_color_index:
        s.setUl(palette(a.index()));
        return;
    case Kind::underline_color_off:
        s.setUl(0);
        return;
    case Kind::overline:
        s.setFlags(F::overline);
        return;
    case Kind::overline_off:
        s.clearFlags(F::overline);
        return;
    case Kind::blink:
        s.setFlags(F::blink);
        return;
    case Kind::blink_off:
        s.clearFlags(F::blink);
        return;
    case Kind::inverse:
        s.setFlags(F::inverse);
        return;
    case Kind::inverse_off:
        s.clearFlags(F::inverse);
        return;
    case Kind::invisible:
        s.setFlags(F::invisible);
        return;
    case Kind::invisible_off:
        s.clearFlags(F::invisible);
        return;
    case Kind::strikethrough:
        s.setFlags(F::strikethrough);
        return;
    case Kind::strikethrough_off:
        s.clearFlags(F::strikethrough);
        return;
    case Kind::fg_rgb:
        s.setFg(rgb(a.rgb));
        return;
    case Kind::bg_rgb:
        s.setBg(rgb(a.rgb));
        return;
    case Kind::fg_basic:
    case Kind::fg_bright:
    case Kind::fg_index:
        s.setFg(palette(a.index()));
        return;
    case Kind::bg_basic:
    case Kind::bg_bright:
    case Kind::bg_index:
        s.setBg(palette(a.index()));
        return;
    case Kind::fg_default:
        s.setFg(0);
        return;
    case Kind::bg_default:
        s.setBg(0);
        return;
    }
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

} // namespace

void Handler::setAttributes(std::span<const uint16_t> params, uint32_t colon_mask) {
    Screen &s = terminal.activeScreen();
    style::Style &cur = s.cursor.style;
    const Folded before = fold(cur);
    Folded now = before;
    if (!foldShort(now, params, colon_mask)) {
        sgr::Parser parser(params, colon_mask);
        while (auto attr = parser.next())
            apply(now, *attr);
    }
    if (now == before) return;
    unfold(cur, now);
    if (auto st = s.manualStyleUpdate(); !st.ok()) [[unlikely]] {
        // The old style (or, when even that cannot be committed, the
        // default style) is what the cursor carries afterwards.
        style::Style old;
        unfold(old, before);
        s.restoreStyleAfterFailure(old);
        vtFailed(Tag::set_attributes, st.error());
    }
}

} // namespace terminal::stream_terminal
