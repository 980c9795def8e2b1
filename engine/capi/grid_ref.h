// Grid references of the C interface: plain (node, column, row) positions
// that borrow a page until the grid next changes, and tracked references,
// heap objects whose tracked pin the page list keeps on its cell through
// scrolling, trimming and reflow.
//
// A tracked reference outlives its screen and its terminal: the handle keeps
// every live one in a registry and, when the handle is freed, cuts each of
// them loose. A reference also remembers the identity the terminal held for
// its screen when it was pinned; when the screen has since been replaced
// (full reset, a failed alternate-screen resize) the pin went with the old
// page list and must never be touched again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "capi/handle.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "page/page_list.h"
#include "page/point.h"
#include "terminal/terminal.h"

namespace terminal::c {

// Rows of a coordinate space of `list`: the active area and the viewport are
// the screen's rows, the screen space every row kept, the history the rows
// above the active area.
uint64_t spaceRows(const PageList &list, point::Tag space);

// The pin of a point, or none when the column is not below the column count
// or the row lies outside its space.
std::optional<PageList::Pin> resolvePoint(const PageList &list, point::Point p);

// The coordinate of a pin in a space, or none when its row lies outside it.
std::optional<point::Coordinate> coordinateOf(const PageList &list, point::Tag space,
                                              const PageList::Pin &pin);

// Whether `node` is one of the list's nodes. Compares addresses only: a
// stale caller reference may name freed memory, which must not be read
// before it is known to belong to the list.
bool holdsNode(const PageList &list, const PageList::Node *node);

// A caller's grid reference checked against the active screen: its node is
// a page of that screen's list and its column and row lie inside the page.
bool gridRefValid(const Terminal &t, const PageList::Node *node, uint16_t x, uint16_t y);

} // namespace terminal::c

// The object behind `RezededTrackedGridRef`.
struct RezededTrackedGridRef {
    // What the reference was allocated with, to free it.
    lib::allocator::Allocator allocator;
    // The handle the reference belongs to; null once that handle has been
    // freed (a dead reference).
    RezededTerminal *handle = nullptr;
    // The terminal's identity for `screen_key` when the reference was pinned.
    uint64_t screen_identity = 0;
    bool identity_present = false;
    terminal::PageList::Pin *pin = nullptr;
    terminal::ScreenKey screen_key = terminal::ScreenKey::primary;
    // Position in the handle's registry, kept current by swap-removal.
    size_t slot = 0;

    // The page list the reference is pinned in; none when the handle is
    // gone, the screen was replaced or no longer exists.
    terminal::PageList *pageList() const;
};

namespace terminal::c::grid_ref_tracked {

// The terminal's identity value for a screen key, when it holds one.
std::optional<uint64_t> screenIdentity(const Terminal &t, ScreenKey key);

// Pins a point of the handle's active screen into a new reference allocated
// with the terminal's allocator and registers it. InvalidValue (point
// outside its space), OutOfMemory (everything undone).
[[nodiscard]] lib::Result<RezededTrackedGridRef *> track(RezededTerminal &h, point::Point p);
// Re-pins a reference of `h` to a point of the now active screen.
// InvalidValue (another handle, a dead reference, a point outside its
// space), OutOfMemory (the old pin stays).
[[nodiscard]] lib::Status repin(RezededTrackedGridRef &ref, RezededTerminal &h, point::Point p);
// The reference's coordinate in a space; none while the reference is dead or
// its row lies outside the space.
std::optional<point::Coordinate> coordinate(const RezededTrackedGridRef &ref, point::Tag space);
// Unregisters and untracks (where the pin still exists) and frees.
void destroy(RezededTrackedGridRef *ref);

} // namespace terminal::c::grid_ref_tracked
