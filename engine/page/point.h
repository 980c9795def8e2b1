#pragma once

#include <cstdint>

namespace terminal::point {

enum class Tag : uint32_t { active = 0, viewport = 1, screen = 2, history = 3 };

struct Coordinate {
    uint16_t x = 0;
    uint32_t y = 0;
    friend bool operator==(const Coordinate &, const Coordinate &) = default;
};

// A cell named logically: a column and a row counted from the top of one of
// four spaces of a page list.
struct Point {
    Tag space = Tag::active;
    Coordinate coord;
    friend bool operator==(const Point &, const Point &) = default;
};

} // namespace terminal::point
