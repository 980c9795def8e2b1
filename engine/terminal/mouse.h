// Pointer shapes a program can ask for with OSC 22.
#pragma once

#include <cstdint>

namespace terminal::mouse {

enum class Shape : uint32_t {
    text = 8,
};

} // namespace terminal::mouse
