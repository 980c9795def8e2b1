// The C records the interface shares with engine types, tied to them here so
// that a change on either side stops the build instead of corrupting values.
#include <cstddef>

#include "capi/handle.h"
#include "page/point.h"
#include "page/style.h"

namespace {

using lib::allocator::Allocator;
using lib::allocator::VTable;

// The allocator record is read in place as the engine's allocator value.
static_assert(sizeof(RezededAllocator) == sizeof(Allocator));
static_assert(offsetof(RezededAllocatorVtable, alloc) == offsetof(VTable, alloc));
static_assert(offsetof(RezededAllocatorVtable, resize) == offsetof(VTable, resize));
static_assert(offsetof(RezededAllocatorVtable, remap) == offsetof(VTable, remap));
static_assert(offsetof(RezededAllocatorVtable, free) == offsetof(VTable, free));
static_assert(sizeof(RezededAllocatorVtable) == sizeof(VTable));

// Style: three 4-byte colours, the flag word, the reserved word.
using Style = terminal::style::Style;
static_assert(sizeof(RezededStyle) == 16 && sizeof(Style) == 16);
static_assert(offsetof(RezededStyle, fg) == offsetof(Style, fg_color));
static_assert(offsetof(RezededStyle, bg) == offsetof(Style, bg_color));
static_assert(offsetof(RezededStyle, underline) == offsetof(Style, underline_color));
static_assert(offsetof(RezededStyle, flags) == offsetof(Style, flags));
static_assert(sizeof(RezededStyleColor) == sizeof(Style::Color));
static_assert(REZEDED_STYLE_BOLD == Style::Flags::bold);
static_assert(REZEDED_STYLE_OVERLINE == Style::Flags::overline);
static_assert(REZEDED_STYLE_UNDERLINE_SHIFT == Style::Flags::underlineShift);
static_assert(REZEDED_STYLE_UNDERLINE_MASK == Style::Flags::underlineMask);

// Points and coordinates travel by value with the engine's layout.
using Point = terminal::point::Point;
using Coordinate = terminal::point::Coordinate;
static_assert(sizeof(RezededCoordinate) == sizeof(Coordinate));
static_assert(offsetof(RezededCoordinate, x) == offsetof(Coordinate, x));
static_assert(offsetof(RezededCoordinate, y) == offsetof(Coordinate, y));
static_assert(sizeof(RezededPoint) == sizeof(Point));
static_assert(offsetof(RezededPoint, space) == offsetof(Point, space));
static_assert(offsetof(RezededPoint, coord) == offsetof(Point, coord));

// The value records of the get and set keys.
static_assert(sizeof(RezededBytes) == 16);
static_assert(sizeof(RezededRgb) == 3);
static_assert(sizeof(RezededPalette) == 768);
static_assert(sizeof(RezededGridRef) == 16);
static_assert(offsetof(RezededGridRef, x) == 8 && offsetof(RezededGridRef, y) == 10);
static_assert(sizeof(RezededSelection) == 40 && offsetof(RezededSelection, rectangle) == 32);
static_assert(sizeof(RezededModeValue) == 4 && offsetof(RezededModeValue, value) == 2);
static_assert(sizeof(RezededScrollbar) == 24);
static_assert(sizeof(RezededMemoryStats) == REZEDED_MEMORY_STATS_MIN_SIZE);
static_assert(offsetof(RezededMemoryStats, valid) == 8);
static_assert(offsetof(RezededMemoryStats, primary_nodes) == 16);
static_assert(offsetof(RezededMemoryStats, alternate_nodes) == 64);
static_assert(sizeof(bool) == 1);

// Callback values are function pointers carried through `const void *`.
static_assert(sizeof(RezededCallback) == sizeof(const void *));
static_assert(sizeof(RezededCallbackValue) == sizeof(const void *));

} // namespace
