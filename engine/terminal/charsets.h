// The translation tables of the 94-character sets a slot can designate.
// Only code points up to U+00FF are ever translated; both tables are the
// identity except where a set replaces a character.
#pragma once

#include <array>
#include <cstdint>

#include "terminal/screen.h"

namespace terminal::charsets {

using Table = std::array<uint16_t, 256>;

// 0x23 becomes the pound sign.
extern const Table british;
// 0x60-0x7E become the line-drawing and symbol glyphs.
extern const Table dec_special;

// The table a charset prints through; none for UTF-8 and ASCII.
inline const Table *tableFor(Charset c) {
    switch (c) {
    case Charset::british:
        return &british;
    case Charset::dec_special:
        return &dec_special;
    default:
        return nullptr;
    }
}

} // namespace terminal::charsets
