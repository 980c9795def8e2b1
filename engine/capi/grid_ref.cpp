/*
 * Converts between points in a coordinate space, positions in the page list and the grid
 * references C callers hold. A plain reference is a node pointer with a column and row, good only
 * while the grid stays as it is. A tracked reference instead owns a pin registered with a page
 * list, and remembers which screen and screen generation it came from. Tracked references are also
 * listed in their terminal's registry, so they can be detached together and outlive the terminal.
 * Every later use of a tracked pin first goes through pageList(), which decides whether its list
 * still exists.
 */
#include "capi/grid_ref.h"

#include <cstring>

#include "rezeded.h"

namespace terminal::c {

// The number of rows that may be addressed in a space. With 100 rows in total and 24 on screen,
// history has 76, so its rows run from 0 to 75. A value outside the enum gives 0, which makes
// every row out of range.
uint64_t spaceRows(const PageList &list, point::Tag space) {
    switch (space) {
    case point::Tag::active:
    case point::Tag::viewport:
        return list.rows;
    case point::Tag::screen:
        return list.total_rows;
    case point::Tag::history:
        return list.total_rows > list.rows ? list.total_rows - list.rows : 0;
    }
    return 0;
}

std::optional<PageList::Pin> resolvePoint(const PageList &list, point::Point p) {
    // The list's own lookup only bounds a row by the end of the list: a
    // history row past the history would land in the active area, a viewport
    // row past the viewport on a later row.
    if (p.coord.y >= spaceRows(list, p.space)) return std::nullopt;
    // Only the row was checked above; the column is left to the list's lookup.
    return list.pin(p);
}

std::optional<point::Coordinate> coordinateOf(const PageList &list, point::Tag space,
                                              const PageList::Pin &pin) {
    const auto pt = list.pointFromPin(space, pin);
    // The same row bound as in resolvePoint, so a coordinate returned here passes that check again
    // while the list is unchanged.
    if (!pt || pt->coord.y >= spaceRows(list, space)) return std::nullopt;
    return pt->coord;
}

// Compares addresses only and never reads through `node`, so a pointer to a freed page can be
// passed. The cost grows with the number of pages.
bool holdsNode(const PageList &list, const PageList::Node *node) {
    if (!node) return false;
    for (const PageList::Node *n = list.first; n; n = n->next)
        if (n == node) return true;
    return false;
}

bool gridRefValid(const Terminal &t, const PageList::Node *node, uint16_t x, uint16_t y) {
    // Membership must come first: the size test below reads the node, which is allowed only once
    // it is known to be in the list.
    if (!holdsNode(t.activeScreen().pages, node)) return false;
    // The size lives in the node's descriptor, readable while the page is
    // compressed.
    return x < node->page.size.cols && y < node->page.size.rows;
}

} // namespace terminal::c

terminal::PageList *RezededTrackedGridRef::pageList() const {
    using namespace terminal;
    if (!handle) return nullptr;
    const Terminal &t = *handle->term;
    // A reference taken at generation 3 finds no list once the same key reads generation 4, and
    // its old pin is then neither read nor untracked. When the screen has no generation now,
    // nothing is compared and the lookup goes on.
    if (const auto now = c::grid_ref_tracked::screenIdentity(t, screen_key))
        if (!identity_present || *now != screen_identity) return nullptr;
    Screen *s = t.screens.get(screen_key);
    return s ? &s->pages : nullptr;
}

namespace terminal::c::grid_ref_tracked {

std::optional<uint64_t> screenIdentity(const Terminal &t, ScreenKey key) {
    const auto i = static_cast<size_t>(key);
    if (!t.screens.generation_present[i]) return std::nullopt;
    return t.screens.generation[i];
}

namespace {

[[nodiscard]] lib::Status registryAdd(Registry &reg, const lib::allocator::Allocator &alloc,
                                      RezededTrackedGridRef *ref) {
    // Capacity goes 0, 8, 16 and so on. The new array is obtained before the old one is released,
    // so running out of memory leaves the registry as it was. The copy is skipped at length 0,
    // when there may be no old array to read.
    if (reg.len == reg.cap) {
        const size_t new_cap = reg.cap ? reg.cap * 2 : 8;
        auto **grown = alloc.allocArray<RezededTrackedGridRef *>(new_cap);
        if (!grown) return lib::Error::OutOfMemory;
        if (reg.len) std::memcpy(grown, reg.items, reg.len * sizeof *reg.items);
        alloc.freeArray(reg.items, reg.cap);
        reg.items = grown;
        reg.cap = new_cap;
    }
    ref->slot = reg.len;
    reg.items[reg.len++] = ref;
    return {};
}

// The last entry takes the removed one's place.
void registryRemove(Registry &reg, RezededTrackedGridRef *ref) {
    // The stored slot makes removal constant time, without a search. If that slot does not hold
    // this very reference, nothing changes.
    const size_t i = ref->slot;
    if (i >= reg.len || reg.items[i] != ref) return;
    // Removing slot 1 of 4 moves the entry of slot 3 there and updates its slot. When the removed
    // entry is itself the last, it is rewritten in place and only the length drops.
    RezededTrackedGridRef *moved = reg.items[--reg.len];
    reg.items[i] = moved;
    moved->slot = i;
}

// What a successful pin yields, gathered so that a reference is changed only after everything that
// can fail has succeeded.
struct Pinned {
    PageList::Pin *pin;
    ScreenKey key;
    std::optional<uint64_t> identity;
};

// Tracks the pin of a point of the active screen.
lib::Result<Pinned> pinActive(Terminal &t, point::Point p) {
    PageList &list = t.activeScreen().pages;
    const auto pin = resolvePoint(list, p);
    if (!pin) return lib::Error::InvalidValue;
    auto tracked = list.trackPin(*pin);
    if (!tracked) return lib::Error::OutOfMemory;
    return Pinned{tracked.value(), t.screens.active_key, screenIdentity(t, t.screens.active_key)};
}

void setPinned(RezededTrackedGridRef &ref, const Pinned &p) {
    ref.pin = p.pin;
    ref.screen_key = p.key;
    // The flag tells a real generation 0 apart from no generation, which is also stored as 0.
    ref.identity_present = p.identity.has_value();
    ref.screen_identity = p.identity.value_or(0);
}

} // namespace

void trackedReferencesBecomeDead(Registry &registry, const lib::allocator::Allocator &alloc) {
    // A null handle marks a reference as dead: it then reports no coordinate, refuses a new pin,
    // and destroy() leaves lists and registry alone. The objects themselves stay allocated until
    // their holders free them.
    for (size_t i = 0; i < registry.len; ++i)
        registry.items[i]->handle = nullptr;
    alloc.freeArray(registry.items, registry.cap);
    registry.items = nullptr;
    registry.len = registry.cap = 0;
}

lib::Result<RezededTrackedGridRef *> track(RezededTerminal &h, point::Point p) {
    Terminal &t = *h.term;
    auto pinned = pinActive(t, p);
    if (!pinned) return pinned.error();
    PageList &list = t.activeScreen().pages;
    const lib::allocator::Allocator alloc = t.allocator();
    auto *ref = alloc.create<RezededTrackedGridRef>();
    if (!ref) {
        // From here on each failure must undo the earlier steps, or the list would go on tracking
        // a pin that no reference owns.
        list.untrackPin(pinned->pin);
        return lib::Error::OutOfMemory;
    }
    // The reference keeps its own copy of the allocator because it may be freed after its handle
    // has been cleared.
    ref->allocator = alloc;
    ref->handle = &h;
    setPinned(*ref, pinned.value());
    if (!registryAdd(h.tracked, alloc, ref).ok()) {
        list.untrackPin(pinned->pin);
        alloc.destroy(ref);
        return lib::Error::OutOfMemory;
    }
    return ref;
}

lib::Status repin(RezededTrackedGridRef &ref, RezededTerminal &h, point::Point p) {
    // Refuses a reference of another terminal and also a dead one, whose handle is null.
    if (ref.handle != &h) return lib::Error::InvalidValue;
    auto pinned = pinActive(*h.term, p);
    if (!pinned) return pinned.error();
    // The old pin is released only after the new one exists, so a failure keeps the previous
    // position. The old pin may belong to a different screen than the active one, hence the lookup
    // through the reference.
    if (PageList *old = ref.pageList()) old->untrackPin(ref.pin);
    setPinned(ref, pinned.value());
    return {};
}

std::optional<point::Coordinate> coordinate(const RezededTrackedGridRef &ref, point::Tag space) {
    const PageList *list = ref.pageList();
    // The list is checked before the pin is read, since the pin is usable only while its list is.
    if (!list || ref.pin->garbage) return std::nullopt;
    return coordinateOf(*list, space, *ref.pin);
}

void destroy(RezededTrackedGridRef *ref) {
    if (!ref) return;
    if (ref->handle) {
        if (PageList *list = ref->pageList()) list->untrackPin(ref->pin);
        registryRemove(ref->handle->tracked, ref);
    }
    const lib::allocator::Allocator alloc = ref->allocator;
    alloc.destroy(ref);
}

} // namespace terminal::c::grid_ref_tracked

// --- Exported functions -------------------------------------------------------

namespace {

using terminal::c::resolvePoint;

// Each exported function that takes a space number compares it with this limit before casting it
// to the engine's enum.
constexpr uint32_t kMaxSpace = 3;

terminal::point::Point enginePoint(const RezededPoint &p) {
    return {static_cast<terminal::point::Tag>(p.space), {p.coord.x, p.coord.y}};
}

} // namespace

extern "C" {

int rezeded_terminal_grid_ref(RezededTerminal *t, RezededGridRef *out, RezededPoint point) {
    if (!t || point.space > kMaxSpace) return REZEDED_RESULT_INVALID_VALUE;
    const auto pin = resolvePoint(t->term->activeScreen().pages, enginePoint(point));
    if (!pin) return REZEDED_RESULT_INVALID_VALUE;
    // With a null output the call only tests whether the point exists.
    if (!out) return REZEDED_RESULT_SUCCESS;
    out->node = pin->node;
    out->x = pin->x;
    out->y = pin->y;
    return REZEDED_RESULT_SUCCESS;
}

int rezeded_terminal_grid_ref_track(RezededTerminal *t, RezededTrackedGridRef **out,
                                    RezededPoint point) {
    if (!t || !out) return REZEDED_RESULT_INVALID_VALUE;
    *out = nullptr;
    if (point.space > kMaxSpace) return REZEDED_RESULT_INVALID_VALUE;
    auto ref = terminal::c::grid_ref_tracked::track(*t, enginePoint(point));
    if (!ref)
        return ref.error() == lib::Error::OutOfMemory ? REZEDED_RESULT_OUT_OF_MEMORY
                                                      : REZEDED_RESULT_INVALID_VALUE;
    *out = ref.value();
    return REZEDED_RESULT_SUCCESS;
}

int rezeded_tracked_grid_ref_set(RezededTrackedGridRef *ref, RezededTerminal *t,
                                 RezededPoint point) {
    if (!ref || !t || point.space > kMaxSpace) return REZEDED_RESULT_INVALID_VALUE;
    const lib::Status st = terminal::c::grid_ref_tracked::repin(*ref, *t, enginePoint(point));
    if (st.ok()) return REZEDED_RESULT_SUCCESS;
    return st.error() == lib::Error::OutOfMemory ? REZEDED_RESULT_OUT_OF_MEMORY
                                                 : REZEDED_RESULT_INVALID_VALUE;
}

int rezeded_tracked_grid_ref_point(const RezededTrackedGridRef *ref, uint32_t space,
                                   RezededCoordinate *out) {
    if (!ref || space > kMaxSpace) return REZEDED_RESULT_INVALID_VALUE;
    const auto c =
        terminal::c::grid_ref_tracked::coordinate(*ref, static_cast<terminal::point::Tag>(space));
    // No value covers a dead reference, a changed screen generation, a pin marked as garbage and a
    // position outside the requested space.
    if (!c) return REZEDED_RESULT_NO_VALUE;
    if (!out) return REZEDED_RESULT_SUCCESS;
    out->x = c->x;
    out->y = c->y;
    return REZEDED_RESULT_SUCCESS;
}

void rezeded_tracked_grid_ref_free(RezededTrackedGridRef *ref) {
    terminal::c::grid_ref_tracked::destroy(ref);
}

int rezeded_grid_ref_row(const RezededGridRef *ref, uint64_t *out) {
    if (!ref || !ref->node) return REZEDED_RESULT_INVALID_VALUE;
    // There is no terminal argument to look the node up in, so the reference must be one that
    // still names a live page.
    auto *node = static_cast<terminal::PageList::Node *>(ref->node);
    // The size sits in the descriptor, readable while the page is compressed.
    if (ref->x >= node->page.size.cols || ref->y >= node->page.size.rows)
        return REZEDED_RESULT_INVALID_VALUE;
    if (!out) return REZEDED_RESULT_SUCCESS;
    // Restoring comes after the bounds and output checks, so a rejected reference or a mere
    // validity test never restores a page.
    terminal::page::Page &page = node->restore();
    *out = page.getRow(ref->y)->raw;
    return REZEDED_RESULT_SUCCESS;
}

int rezeded_row_get(uint64_t row, uint32_t key, void *out) {
    if (key == 0) return REZEDED_RESULT_INVALID_VALUE;
    if (key > REZEDED_ROW_LAST) return REZEDED_RESULT_UNKNOWN_KEY;
    if (!out) return REZEDED_RESULT_INVALID_VALUE;
    using terminal::page::Row;
    // This key is a field of several bits and writes four bytes, while the flag keys below write
    // one; the caller's storage must match the key.
    if (key == REZEDED_ROW_SEMANTIC_PROMPT) {
        const uint32_t v = static_cast<uint32_t>((row & Row::kSemanticMask) >> Row::kSemanticShift);
        std::memcpy(out, &v, sizeof v);
        return REZEDED_RESULT_SUCCESS;
    }
    // Indexed by key, so the entries must follow the key numbers: key 1 tests the wrap bit and key
    // 8 the dirty bit. A zero entry reads as 0 for any row.
    static constexpr uint64_t kFlagOfKey[REZEDED_ROW_LAST + 1] = {
        0,
        Row::kWrapBit,
        Row::kWrapContinuationBit,
        Row::kGraphemeBit,
        Row::kStyledBit,
        Row::kHyperlinkBit,
        0,
        Row::kKittyPlaceholderBit,
        Row::kDirtyBit,
    };
    const uint8_t v = (row & kFlagOfKey[key]) ? 1 : 0;
    std::memcpy(out, &v, 1);
    return REZEDED_RESULT_SUCCESS;
}

} // extern "C"
