// Renders a whole terminal as plain text, as VT sequences that rebuild its
// state on a cleared terminal, or as HTML: the terminal extras (palette,
// modes, tab stops) before the active screen's content, the scrolling
// region, keyboard mode and working directory after it, and the screen
// extras last, so the cursor ends where the terminal has it.
//
// The formatter holds no state between calls and only reads the terminal,
// which must outlive it and must not change while it runs.
#pragma once

#include <cstdint>
#include <optional>

#include "formatter/options.h"
#include "formatter/pin_map.h"
#include "formatter/screen_formatter.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "terminal/terminal.h"

namespace terminal::formatter {

struct TerminalFormatter {
    const Terminal *terminal = nullptr;
    Options options;
    // None: the extras only. Default: the whole active screen.
    std::optional<Content> content = Content{};
    std::optional<PinMap::Ref> pin_map;
    // The 12-bit extras mask; bits above it are ignored.
    uint16_t extras = Extras::kDefault;
    // See PageFormatter: the output is the same either way.
    bool cell_runs = true;

    // WriteFailed from the writer, the screen formatter or a pin map that
    // cannot grow; bytes written before the failure stay written.
    [[nodiscard]] lib::Status format(lib::Writer &w) const;
};

} // namespace terminal::formatter
