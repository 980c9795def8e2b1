#pragma once

#include <array>
#include <cstdint>

namespace terminal::color {

struct RGB {
    uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const RGB &, const RGB &) = default;
};

using Palette = std::array<RGB, 256>;

} // namespace terminal::color
