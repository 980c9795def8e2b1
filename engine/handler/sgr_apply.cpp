// The handler's side of CSI ... m: every attribute of the sequence folded
// into the cursor style in place, then one commit into the cursor's page.
//
// The reference-counted style set is the costly part, so it is touched once
// per sequence, and not at all when the sequence leaves the style as it was
// (CSI 1 m while bold, CSI 1 ; 22 m on a plain style).
#include "handler/stream_terminal.h"
#include "stream/sgr.h"

namespace terminal::stream_terminal {

using stream::Tag;

namespace {

using Kind = sgr::Attribute::Kind;
using Color = style::Style::Color;
using F = style::Style::Flags;

[[gnu::always_inline]] inline void apply(style::Style &s, const sgr::Attribute &a) {
    switch (a.kind) {
    case Kind::reset:
        s = style::Style{};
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
        s.setUnderline(a.underline());
        return;
    case Kind::underline_color_rgb:
        s.underline_color = Color::rgb(a.rgb);
        return;
    case Kind::underline_color_index:
        s.underline_color = Color::palette(a.index());
        return;
    case Kind::underline_color_off:
        s.underline_color = Color::none();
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
        s.fg_color = Color::rgb(a.rgb);
        return;
    case Kind::bg_rgb:
        s.bg_color = Color::rgb(a.rgb);
        return;
    case Kind::fg_basic:
    case Kind::fg_bright:
    case Kind::fg_index:
        s.fg_color = Color::palette(a.index());
        return;
    case Kind::bg_basic:
    case Kind::bg_bright:
    case Kind::bg_index:
        s.bg_color = Color::palette(a.index());
        return;
    case Kind::fg_default:
        s.fg_color = Color::none();
        return;
    case Kind::bg_default:
        s.bg_color = Color::none();
        return;
    }
}

} // namespace

void Handler::setAttributes(const stream::Action &a) {
    Screen &s = terminal.activeScreen();
    const style::Style old = s.cursor.style;
    style::Style &cur = s.cursor.style;
    sgr::Parser parser(a.params, a.colon_mask);
    while (auto attr = parser.next())
        apply(cur, *attr);
    if (cur == old) return;
    // On failure the old style (or, when even that cannot be committed, the
    // default style) is what the cursor carries afterwards.
    if (auto st = s.commitStyle(old); !st.ok()) vtFailed(Tag::set_attributes, st.error());
}

} // namespace terminal::stream_terminal
