// The formatter object of the C interface: the terminal formatter's value
// (a terminal, the output format, two row options, an optional selection
// and the extras mask) with the allocator it was created with.
//
// A selection is two caller grid references turned into plain pins. They
// are checked against the active screen when set and again before every
// format: the caller may have let the terminal change in between, and a pin
// into a freed page must be refused, never read.
#pragma once

#include <cstdint>
#include <optional>

#include "formatter/terminal_formatter.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "rezeded.h"
#include "terminal/terminal.h"

// The object behind `RezededFormatter`.
struct RezededFormatter {
    terminal::formatter::TerminalFormatter value;
    lib::allocator::Allocator allocator;

    // The defaults of a new object on `t`: plain text, no soft-wrap joining,
    // trailing spaces trimmed, no selection, palette, style and hyperlink
    // extras.
    static RezededFormatter make(const terminal::Terminal &t,
                                 const lib::allocator::Allocator &alloc);

    struct Ref {
        const terminal::PageList::Node *node = nullptr;
        uint16_t x = 0;
        uint16_t y = 0;
    };
    // InvalidValue when a corner is null, outside its page or not in the
    // active screen; the previous selection stays.
    [[nodiscard]] lib::Status setSelection(const Ref &start, const Ref &end, bool rectangle);
    void clearSelection() { value.content = terminal::formatter::Content{}; }

    // The formatted bytes in an exact-length block of `alloc` (null and 0 when
    // nothing was written). InvalidValue when a stored selection no longer
    // names the active screen; OutOfMemory for any formatter or writer
    // failure, nothing allocated then.
    struct Owned {
        uint8_t *ptr = nullptr;
        size_t len = 0;
    };
    [[nodiscard]] lib::Result<Owned> formatAlloc(const lib::allocator::Allocator &alloc) const;
};
