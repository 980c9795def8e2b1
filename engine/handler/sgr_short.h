// SGR's short forms inlined into the stream's loop: a colour per cell or
// per word, and the reset after it, cost little more than the commit they
// end in, and a call with its register saves costs as much again. Other
// forms go to the attribute parser.
#pragma once

#include "handler/sgr_fold.h"
#include "handler/stream_terminal.h"

namespace terminal::stream_terminal {

inline void Handler::setAttributesShort(std::span<const uint16_t> params, uint32_t colon_mask) {
    Screen &s = terminal.activeScreen();
    style::Style &cur = s.cursor.style;
    const sgr_fold::Folded before = sgr_fold::fold(cur);
    sgr_fold::Folded now = before;
    if (!sgr_fold::foldShort(now, params, colon_mask)) [[unlikely]] {
        setAttributesParsed(before, params, colon_mask);
        return;
    }
    if (now == before) return;
    sgr_fold::unfold(cur, now);
    if (auto st = s.manualStyleUpdate(); !st.ok()) [[unlikely]]
        styleCommitFailed(before, st.error());
}

inline void Handler::vtSgrReset() {
    Screen &s = terminal.activeScreen();
    style::Style &cur = s.cursor.style;
    const sgr_fold::Folded before = sgr_fold::fold(cur);
    if (before == sgr_fold::Folded{}) return;
    sgr_fold::unfold(cur, sgr_fold::Folded{});
    if (auto st = s.manualStyleUpdate(); !st.ok()) [[unlikely]]
        styleCommitFailed(before, st.error());
}

inline void Handler::setColourShort(uint16_t which, uint32_t colour) {
    Screen &s = terminal.activeScreen();
    style::Style &cur = s.cursor.style;
    const sgr_fold::Folded before = sgr_fold::fold(cur);
    sgr_fold::Folded now = before;
    if (which == 38)
        now.setFg(colour);
    else if (which == 48)
        now.setBg(colour);
    else
        now.setUl(colour);
    if (now == before) return;
    sgr_fold::unfold(cur, now);
    if (auto st = s.manualStyleUpdate(); !st.ok()) [[unlikely]]
        styleCommitFailed(before, st.error());
}

// Colour values keep their low eight bits, as the attribute parser gives
// them.
inline void Handler::vtSgrIndexed(uint16_t which, uint16_t index) {
    setColourShort(which, sgr_fold::palette(uint8_t(index)));
}

inline void Handler::vtSgrDirect(uint16_t which, uint16_t r, uint16_t g, uint16_t b) {
    setColourShort(which, sgr_fold::rgb({uint8_t(r), uint8_t(g), uint8_t(b)}));
}

} // namespace terminal::stream_terminal
