/*
 * Works out which end of a selection comes first on the screen and derives its corners from that.
 * Both pins become screen coordinates, order() compares them, and topLeft() and bottomRight() turn
 * the result into pins. For a mirrored rectangle a corner takes its row from one end and its
 * column from the other.
 */
#include "terminal/selection.h"

#include <algorithm>

#include "terminal/screen.h"

namespace terminal {

namespace {

// An end whose node is no longer reachable from the list counts as the top
// left corner rather than failing the query.
point::Coordinate screenPoint(const PageList &pages, const PageList::Pin &pin) {
    if (auto p = pages.pointFromPin(point::Tag::screen, pin)) return p->coord;
    return {};
}

// `row_of`'s node and row with `col_of`'s column, kept inside `row_of`'s page.
PageList::Pin corner(const PageList::Pin &row_of, const PageList::Pin &col_of) {
    PageList::Pin p = row_of;
    // The width is kept per page, so a column taken from the other end is cut to this page's last
    // column.
    p.x = std::min<uint16_t>(col_of.x, static_cast<uint16_t>(row_of.node->page.size.cols - 1));
    return p;
}

} // namespace

Selection::Order Selection::order(const Screen &screen) const {
    const point::Coordinate s = screenPoint(screen.pages, start());
    const point::Coordinate e = screenPoint(screen.pages, end());
    if (rectangle) {
        // A tie on one axis gives plain forward or reverse; the mirrored cases need both to
        // differ. Start (10, 2) and end (3, 5) give forward_mirrored, with corners (3, 2) and (10,
        // 5).
        if ((s.y > e.y && s.x >= e.x) || (s.y >= e.y && s.x > e.x)) return Order::reverse;
        if (s.y > e.y && s.x < e.x) return Order::reverse_mirrored;
        if (s.y < e.y && s.x > e.x) return Order::forward_mirrored;
        return Order::forward;
    }
    if (s.y < e.y) return Order::forward;
    if (s.y > e.y) return Order::reverse;
    return s.x > e.x ? Order::reverse : Order::forward;
}

PageList::Pin Selection::topLeft(const Screen &screen) const {
    switch (order(screen)) {
    case Order::forward:
        return start();
    case Order::reverse:
        return end();
    case Order::forward_mirrored:
        return corner(start(), end());
    case Order::reverse_mirrored:
        return corner(end(), start());
    }
    return start();
}

PageList::Pin Selection::bottomRight(const Screen &screen) const {
    switch (order(screen)) {
    case Order::forward:
        return end();
    case Order::reverse:
        return start();
    case Order::forward_mirrored:
        return corner(end(), start());
    case Order::reverse_mirrored:
        return corner(start(), end());
    }
    return end();
}

} // namespace terminal
