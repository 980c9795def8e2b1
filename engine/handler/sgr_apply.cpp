// The handler's side of CSI ... m: every attribute of the sequence folded
// into the cursor style in place, then one commit into the cursor's page.
//
// The reference-counted style set is the costly part, so it is touched once
// per sequence, and not at all when the sequence leaves the style as it was
// (CSI 1 m while bold, CSI 1 ; 22 m on a plain style).
#include <cstddef>
#include <cstring>

#include "handler/sgr_fold.h"
#include "handler/stream_terminal.h"
#include "stream/sgr.h"

namespace terminal::stream_terminal {

using stream::Tag;

namespace {

using Kind = sgr::Attribute::Kind;
using F = style::Style::Flags;
using namespace sgr_fold;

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

} // namespace

void Handler::setAttributes(std::span<const uint16_t> params, uint32_t colon_mask) {
    Screen &s = terminal.activeScreen();
    style::Style &cur = s.cursor.style;
    const Folded before = fold(cur);
    Folded now = before;
    if (!foldShort(now, params, colon_mask)) {
        setAttributesParsed(before, params, colon_mask);
        return;
    }
    if (now == before) return;
    unfold(cur, now);
    if (auto st = s.manualStyleUpdate(); !st.ok()) [[unlikely]]
        styleCommitFailed(before.lo, before.hi, st.error());
}

void Handler::setAttributesParsed(const Folded &before, std::span<const uint16_t> params,
                                  uint32_t colon_mask) {
    Folded now = before;
    sgr::Parser parser(params, colon_mask);
    while (auto attr = parser.next())
        apply(now, *attr);
    if (now == before) return;
    Screen &s = terminal.activeScreen();
    unfold(s.cursor.style, now);
    if (auto st = s.manualStyleUpdate(); !st.ok()) [[unlikely]]
        styleCommitFailed(before.lo, before.hi, st.error());
}

void Handler::styleCommitFailed(uint64_t before_lo, uint64_t before_hi, lib::Error e) {
    // The old style (or, when even that cannot be committed, the default
    // style) is what the cursor carries afterwards.
    style::Style old;
    unfold(old, Folded{before_lo, before_hi});
    terminal.activeScreen().restoreStyleAfterFailure(old);
    vtFailed(Tag::set_attributes, e);
}

} // namespace terminal::stream_terminal
