// Renders one screen: first its content (the whole page list, scrollback
// included, or a selection's cells) handed page by page to the page
// formatter, then, in VT output only, the screen extras that restore the
// cursor with its pending wrap, the current style and hyperlink, the
// protection mode, the kitty keyboard flags and the character sets. The
// extras come last so that nothing written after them moves the cursor.
//
// The formatter only reads the screen; it must not run while the screen is
// being changed.
#pragma once

#include <cstdint>
#include <optional>

#include "formatter/options.h"
#include "formatter/pin_map.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "terminal/screen.h"
#include "terminal/selection.h"

namespace terminal::formatter {

// What of a screen is rendered as content: without a selection the whole
// page list (scrollback and active area), with one the selection's cells.
struct Content {
    std::optional<Selection> selection;
};

struct ScreenFormatter {
    const Screen *screen = nullptr;
    // Passed on to every page pass.
    Options options;
    // None: only the screen extras are written.
    std::optional<Content> content = Content{};
    std::optional<PinMap::Ref> pin_map;
    // Subtracted from the cursor position in the cursor extra: the scrolling
    // region's top-left corner while origin mode is on, else 0.
    uint16_t origin_left = 0;
    uint16_t origin_top = 0;
    // The column at which a pending wrap stands; absent: the last column.
    std::optional<uint16_t> right_margin;
    // ScreenExtras bits (bits 6 to 11 of the extras mask, shifted down).
    uint8_t screen_extras = 0;
    // See PageFormatter: the cell the cursor extra prints again, given to
    // the content by the caller that writes the extras after it.
    std::optional<PageList::Pin> relink;
    // See PageFormatter: the output is the same either way.
    bool cell_runs = true;

    // The cell the cursor extra prints again to restore a pending wrap (the
    // wide character's first cell when the cursor stands on its second
    // half), or nothing when it writes the position alone or an erased space.
    std::optional<PageList::Pin> reprintedCell() const;

    // WriteFailed from the writer, a page pass or a pin map that cannot
    // grow; what was written stays written.
    [[nodiscard]] lib::Status format(lib::Writer &w) const;
};

} // namespace terminal::formatter
