// How the numbering follows a resize the screen-model thread applied.
#include "screen_model/lines.h"

namespace screen_model::lines {

void Lines::resized(Terminal &t) {
    // The cursor column may have moved with the reflow.
    tracker_.unset();
    if (placed_) {
        if (auto rows = t.rows()) height_ = *rows;
    }
    // The alternate screen does not reflow the primary numbering here; it
    // is settled when the program leaves it.
    if (alternate_active_ || !anchor_) return;
    if (settle_after_reflow(t)) place(t, true);
    search_needed_ = true;
}

} // namespace screen_model::lines
