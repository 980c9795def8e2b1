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

// The style while a sequence is folded, kept in registers: each colour as
// the word its four bytes (kind, then the palette index or red, green,
// blue) make, little end first. Written back to the cursor only when it
// changed: stores of single bytes followed by a wide compare would stall on
// store forwarding, which cost a third of this function.
struct Folded {
    uint32_t fg = 0, bg = 0, ul = 0;
    uint16_t flags = 0;
    friend bool operator==(const Folded &, const Folded &) = default;
};

constexpr uint32_t kPaletteKind = uint32_t(style::Style::Color::Kind::palette);
constexpr uint32_t kRgbKind = uint32_t(style::Style::Color::Kind::rgb);
static_assert(sizeof(style::Style::Color) == 4);

// Whole-word loads of the colours.
uint32_t word(const style::Style::Color &c) {
    uint32_t w;
    std::memcpy(&w, &c, sizeof w);
    return w;
}
uint32_t palette(uint8_t i) { return kPaletteKind | uint32_t(i) << 8; }
uint32_t rgb(color::RGB c) {
    return kRgbKind | uint32_t(c.r) << 8 | uint32_t(c.g) << 16 | uint32_t(c.b) << 24;
}

Folded fold(const style::Style &s) {
    return {word(s.fg_color), word(s.bg_color), word(s.underline_color), s.flags};
}
// Writes the folded style as the two eight-byte words the commit reads it
// back as (comparison, hashing, passing by value): narrower stores under a
// wider load cannot be forwarded and stall the commit.
void unfold(style::Style &s, const Folded &f) {
    static_assert(sizeof(style::Style) == 16 && offsetof(style::Style, fg_color) == 0 &&
                  offsetof(style::Style, bg_color) == 4 &&
                  offsetof(style::Style, underline_color) == 8 &&
                  offsetof(style::Style, flags) == 12 && offsetof(style::Style, reserved_) == 14);
    const uint64_t lo = uint64_t(f.fg) | uint64_t(f.bg) << 32;
    const uint64_t hi = uint64_t(f.ul) | uint64_t(f.flags) << 32;
    auto *bytes = reinterpret_cast<unsigned char *>(&s);
    std::memcpy(bytes, &lo, 8);
    std::memcpy(bytes + 8, &hi, 8);
}

[[gnu::always_inline]] inline void apply(Folded &s, const sgr::Attribute &a) {
    switch (a.kind) {
    case Kind::reset:
        s = Folded{};
        return;
    case Kind::unrecognized:
        return;
    case Kind::bold:
        s.flags |= F::bold;
        return;
    case Kind::bold_faint_off:
        s.flags &= uint16_t(~(F::bold | F::faint));
        return;
    case Kind::italic:
        s.flags |= F::italic;
        return;
    case Kind::italic_off:
        s.flags &= uint16_t(~F::italic);
        return;
    case Kind::faint:
        s.flags |= F::faint;
        return;
    case Kind::underline_style:
        s.flags = uint16_t((s.flags & ~F::underlineMask) |
                           (uint16_t(a.underline()) << F::underlineShift));
        return;
    case Kind::underline_color_rgb:
        s.ul = rgb(a.rgb);
        return;
    case Kind::underline_color_index:
        s.ul = palette(a.index());
        return;
    case Kind::underline_color_off:
        s.ul = 0;
        return;
    case Kind::overline:
        s.flags |= F::overline;
        return;
    case Kind::overline_off:
        s.flags &= uint16_t(~F::overline);
        return;
    case Kind::blink:
        s.flags |= F::blink;
        return;
    case Kind::blink_off:
        s.flags &= uint16_t(~F::blink);
        return;
    case Kind::inverse:
        s.flags |= F::inverse;
        return;
    case Kind::inverse_off:
        s.flags &= uint16_t(~F::inverse);
        return;
    case Kind::invisible:
        s.flags |= F::invisible;
        return;
    case Kind::invisible_off:
        s.flags &= uint16_t(~F::invisible);
        return;
    case Kind::strikethrough:
        s.flags |= F::strikethrough;
        return;
    case Kind::strikethrough_off:
        s.flags &= uint16_t(~F::strikethrough);
        return;
    case Kind::fg_rgb:
        s.fg = rgb(a.rgb);
        return;
    case Kind::bg_rgb:
        s.bg = rgb(a.rgb);
        return;
    case Kind::fg_basic:
    case Kind::fg_bright:
    case Kind::fg_index:
        s.fg = palette(a.index());
        return;
    case Kind::bg_basic:
    case Kind::bg_bright:
    case Kind::bg_index:
        s.bg = palette(a.index());
        return;
    case Kind::fg_default:
        s.fg = 0;
        return;
    case Kind::bg_default:
        s.bg = 0;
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
    // Assigned by value rather than through a pointer to the field, which
    // would keep the whole folded style in memory.
    switch (p[0]) {
    case 38:
        s.fg = colour;
        return true;
    case 48:
        s.bg = colour;
        return true;
    case 58:
        s.ul = colour;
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
