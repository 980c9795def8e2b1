#pragma once

#include <cstdint>

namespace terminal::size {
// Byte offset from the start of a page block. Nothing inside a block is a
// pointer, so blocks can be pooled, copied and compressed as plain bytes.
using Offset = uint32_t;
using CellCountInt = uint16_t;
} // namespace terminal::size
