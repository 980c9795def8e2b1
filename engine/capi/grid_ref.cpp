#include "capi/grid_ref.h"

#include <cstring>

namespace terminal::c {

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
    return list.pin(p);
}

std::optional<point::Coordinate> coordinateOf(const PageList &list, point::Tag space,
                                              const PageList::Pin &pin) {
    const auto pt = list.pointFromPin(space, pin);
    if (!pt || pt->coord.y >= spaceRows(list, space)) return std::nullopt;
    return pt->coord;
}

bool holdsNode(const PageList &list, const PageList::Node *node) {
    if (!node) return false;
    for (const PageList::Node *n = list.first; n; n = n->next)
        if (n == node) return true;
    return false;
}

bool gridRefValid(const Terminal &t, const PageList::Node *node, uint16_t x, uint16_t y) {
    if (!holdsNode(t.activeScreen().pages, node)) return false;
    // The size lives in the node's descriptor, readable while the page is
    // compressed.
    return x < node->page.size.cols && y < node->page.size.rows;
}

} // namespace terminal::c

namespace terminal::c::grid_ref_tracked {

std::optional<uint64_t> screenIdentity(const Terminal &t, ScreenKey key) {
    const auto i = static_cast<size_t>(key);
    if (!t.screens.generation_present[i]) return std::nullopt;
    return t.screens.generation[i];
}

PageList *TrackedGridRef::pageList() const {
    if (!handle) return nullptr;
    const Terminal &t = *handle->terminal;
    if (const auto now = screenIdentity(t, screen_key))
        if (!identity_present || *now != screen_identity) return nullptr;
    Screen *s = t.screens.get(screen_key);
    return s ? &s->pages : nullptr;
}

lib::Status Registry::add(TrackedGridRef *ref) {
    if (len == cap) {
        const lib::allocator::Allocator &alloc = terminal->allocator();
        const size_t new_cap = cap ? cap * 2 : 8;
        auto **grown = alloc.allocArray<TrackedGridRef *>(new_cap);
        if (!grown) return lib::Error::OutOfMemory;
        if (len) std::memcpy(grown, items, len * sizeof *items);
        alloc.freeArray(items, cap);
        items = grown;
        cap = new_cap;
    }
    ref->slot = len;
    items[len++] = ref;
    return {};
}

void Registry::remove(TrackedGridRef *ref) {
    const size_t i = ref->slot;
    if (i >= len || items[i] != ref) return;
    TrackedGridRef *moved = items[--len];
    items[i] = moved;
    moved->slot = i;
}

void Registry::killAll() {
    for (size_t i = 0; i < len; ++i)
        items[i]->handle = nullptr;
    if (items) terminal->allocator().freeArray(items, cap);
    items = nullptr;
    len = cap = 0;
}

namespace {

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

void setPinned(TrackedGridRef &ref, const Pinned &p) {
    ref.pin = p.pin;
    ref.screen_key = p.key;
    ref.identity_present = p.identity.has_value();
    ref.screen_identity = p.identity.value_or(0);
}

} // namespace

lib::Result<TrackedGridRef *> track(Registry &reg, point::Point p) {
    Terminal &t = *reg.terminal;
    auto pinned = pinActive(t, p);
    if (!pinned) return pinned.error();
    PageList &list = t.activeScreen().pages;
    const lib::allocator::Allocator alloc = t.allocator();
    auto *ref = alloc.create<TrackedGridRef>();
    if (!ref) {
        list.untrackPin(pinned->pin);
        return lib::Error::OutOfMemory;
    }
    ref->allocator = alloc;
    ref->handle = &reg;
    setPinned(*ref, pinned.value());
    if (!reg.add(ref).ok()) {
        list.untrackPin(pinned->pin);
        alloc.destroy(ref);
        return lib::Error::OutOfMemory;
    }
    return ref;
}

lib::Status repin(TrackedGridRef &ref, Registry &reg, point::Point p) {
    if (ref.handle != &reg) return lib::Error::InvalidValue;
    auto pinned = pinActive(*reg.terminal, p);
    if (!pinned) return pinned.error();
    if (PageList *old = ref.pageList()) old->untrackPin(ref.pin);
    setPinned(ref, pinned.value());
    return {};
}

std::optional<point::Coordinate> coordinate(const TrackedGridRef &ref, point::Tag space) {
    const PageList *list = ref.pageList();
    if (!list || ref.pin->garbage) return std::nullopt;
    return coordinateOf(*list, space, *ref.pin);
}

void destroy(TrackedGridRef *ref) {
    if (!ref) return;
    if (ref->handle) {
        if (PageList *list = ref->pageList()) list->untrackPin(ref->pin);
        ref->handle->remove(ref);
    }
    const lib::allocator::Allocator alloc = ref->allocator;
    alloc.destroy(ref);
}

} // namespace terminal::c::grid_ref_tracked
