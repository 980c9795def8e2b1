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

namespace terminal::c::grid_ref_tracked {

struct Registry;

struct TrackedGridRef {
    // What the reference was allocated with, to free it.
    lib::allocator::Allocator allocator;
    // The registry of the handle the reference belongs to; null once that
    // handle has been freed (a dead reference).
    Registry *handle = nullptr;
    // The terminal's identity for `screen_key` when the reference was pinned.
    uint64_t screen_identity = 0;
    bool identity_present = false;
    PageList::Pin *pin = nullptr;
    ScreenKey screen_key = ScreenKey::primary;
    // Position in the registry, kept current by swap-removal.
    size_t slot = 0;

    // The page list the reference is pinned in; none when the handle is
    // gone, the screen was replaced or no longer exists.
    PageList *pageList() const;
};

// The live tracked references of one handle, in insertion order. Each
// reference knows its slot, so removal swaps the last entry into the hole
// without a search.
struct Registry {
    // The handle's terminal, read by references to find their screen.
    // Its allocator (the creator's) also serves the registry's array.
    Terminal *terminal = nullptr;
    TrackedGridRef **items = nullptr;
    size_t len = 0;
    size_t cap = 0;

    [[nodiscard]] lib::Status add(TrackedGridRef *ref);
    void remove(TrackedGridRef *ref);
    // The handle is going away: every reference loses its handle and answers
    // "no value" from now on, and the registry's storage is freed. The
    // references themselves stay the caller's.
    void killAll();
};

// The terminal's identity value for a screen key, when it holds one.
std::optional<uint64_t> screenIdentity(const Terminal &t, ScreenKey key);

// Pins a point of the active screen into a new reference allocated with
// the terminal's allocator. InvalidValue (point outside its space),
// OutOfMemory (everything undone).
[[nodiscard]] lib::Result<TrackedGridRef *> track(Registry &reg, point::Point p);
// Re-pins a reference of `reg` to a point of the now active screen.
// InvalidValue (another handle, a dead reference, a point outside its
// space), OutOfMemory (the old pin stays).
[[nodiscard]] lib::Status repin(TrackedGridRef &ref, Registry &reg, point::Point p);
// The reference's coordinate in a space; none while the reference is dead or
// its row lies outside the space.
std::optional<point::Coordinate> coordinate(const TrackedGridRef &ref, point::Tag space);
// Unregisters and untracks (where the pin still exists) and frees.
void destroy(TrackedGridRef *ref);

} // namespace terminal::c::grid_ref_tracked
