// A selected region of one screen between two pins: a stream of text in
// reading order, or a rectangle. `start` is where the selection began and
// `end` where it currently ends; either may come first on the screen.
#pragma once

#include <cstdint>

#include "page/page_list.h"

namespace terminal {

class Screen;

struct Selection {
    enum class Order : uint8_t {
        forward = 0,
        reverse = 1,
        // Rectangles only: start above end but in a column to its right.
        forward_mirrored = 2,
        // Rectangles only: start below end but in a column to its left.
        reverse_mirrored = 3,
    };

    // Plain pin values, or pins tracked by the screen's page list; a
    // selection with tracked bounds owns its two pins and whoever drops it
    // untracks them.
    struct Bounds {
        enum class Tag : uint8_t { untracked = 0, tracked = 1 };
        Tag tag = Tag::untracked;
        PageList::Pin start;
        PageList::Pin end;
        PageList::Pin *tracked_start = nullptr;
        PageList::Pin *tracked_end = nullptr;
    };

    Bounds bounds;
    bool rectangle = false;

    static Selection untracked(const PageList::Pin &start, const PageList::Pin &end,
                               bool rectangle) {
        Selection s;
        s.bounds.start = start;
        s.bounds.end = end;
        s.rectangle = rectangle;
        return s;
    }
    static Selection tracked(PageList::Pin *start, PageList::Pin *end, bool rectangle) {
        Selection s;
        s.bounds.tag = Bounds::Tag::tracked;
        s.bounds.tracked_start = start;
        s.bounds.tracked_end = end;
        s.rectangle = rectangle;
        return s;
    }

    bool isTracked() const { return bounds.tag == Bounds::Tag::tracked; }
    const PageList::Pin &start() const {
        return isTracked() ? *bounds.tracked_start : bounds.start;
    }
    const PageList::Pin &end() const { return isTracked() ? *bounds.tracked_end : bounds.end; }

    Order order(const Screen &screen) const;
    PageList::Pin topLeft(const Screen &screen) const;
    PageList::Pin bottomRight(const Screen &screen) const;
};

} // namespace terminal
