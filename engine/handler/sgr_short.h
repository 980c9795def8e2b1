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

} // namespace terminal::stream_terminal
