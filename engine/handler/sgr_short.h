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
        styleCommitFailed(before.lo, before.hi, st.error());
}

// The style before the sequence is kept for a failure as two words rather
// than as a folded style, which the compiler copies through the stack with
// a 16-byte load: over the two 8-byte stores the last sequence left there,
// such a load cannot be forwarded and waits for them to reach the cache.
inline void Handler::vtSgrReset() {
    Screen &s = terminal.activeScreen();
    style::Style &cur = s.cursor.style;
    const sgr_fold::Folded before = sgr_fold::fold(cur);
    const uint64_t lo = before.lo, hi = before.hi;
    if ((lo | hi) == 0) return;
    sgr_fold::unfold(cur, sgr_fold::Folded{});
    if (auto st = s.commitDefaultCursorStyle(); !st.ok()) [[unlikely]]
        styleCommitFailed(lo, hi, st.error());
}

inline void Handler::setColourShort(uint16_t which, uint32_t colour, int index) {
    Screen &s = terminal.activeScreen();
    style::Style &cur = s.cursor.style;
    const sgr_fold::Folded before = sgr_fold::fold(cur);
    const uint64_t lo = before.lo, hi = before.hi;
    sgr_fold::Folded now = before;
    // The guess table's row is chosen in the branch that sets the colour: a
    // row computed from `which` (a division) would lie on the path to the
    // style's id, which the next word's cells wait for.
    unsigned row;
    if (which == 38) {
        now.setFg(colour);
        row = 0;
    } else if (which == 48) {
        now.setBg(colour);
        row = 1;
    } else {
        now.setUl(colour);
        row = 2;
    }
    if (((now.lo ^ lo) | (now.hi ^ hi)) == 0) return;
    sgr_fold::unfold(cur, now);
    lib::Status st = index >= 0 ? s.commitCursorStyle(now.lo, now.hi, style_guesses_[row][index])
                                : s.manualStyleUpdate();
    if (!st.ok()) [[unlikely]]
        styleCommitFailed(lo, hi, st.error());
}

// Colour values keep their low eight bits, as the attribute parser gives
// them. A palette colour's id is guessed from the handler's table, under the
// colour's index: the slot comes from the sequence's own bytes, not from
// the cursor's style read back after the last sequence wrote it, so the id,
// which the next word's cells wait for, is found sooner. The same colour
// over other attributes shares the slot and is found through the page's
// hints when the two alternate. Direct colours take the page's hints alone:
// a program may give every cell a colour of its own, where a guess would
// only miss.
inline void Handler::vtSgrIndexed(uint16_t which, uint16_t index) {
    const auto i = uint8_t(index);
    setColourShort(which, sgr_fold::palette(i), i);
}

inline void Handler::vtSgrDirect(uint16_t which, uint16_t r, uint16_t g, uint16_t b) {
    setColourShort(which, sgr_fold::rgb({uint8_t(r), uint8_t(g), uint8_t(b)}), -1);
}

} // namespace terminal::stream_terminal
