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
    // See PageFormatter: the output is the same either way.
    bool cell_runs = true;

    // WriteFailed from the writer, a page pass or a pin map that cannot
    // grow; what was written stays written.
    [[nodiscard]] lib::Status format(lib::Writer &w) const;
};

} // namespace terminal::formatter
