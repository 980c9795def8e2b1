/*
 * Both tables are built at compile time as a full identity map with a few slots then overwritten,
 * so a lookup below 256 that a set leaves alone gives back its own code.
 */
#include "terminal/charsets.h"

namespace terminal::charsets {

namespace {

constexpr Table identity() {
    Table t{};
    for (unsigned i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint16_t>(i);
    return t;
}

constexpr Table makeBritish() {
    Table t = identity();
    t[0x23] = 0x00A3;
    return t;
}

constexpr Table makeDecSpecial() {
    // 0x60 through 0x7E; 0x5F keeps its underscore.
    constexpr uint16_t kGlyphs[] = {
        0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
        0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
        0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
    };
    // The count is 31, for 0x60 to 0x7E inclusive; one glyph dropped from the middle would shift
    // all those after it.
    static_assert(sizeof(kGlyphs) / sizeof(kGlyphs[0]) == 0x7F - 0x60);
    Table t = identity();
    for (unsigned i = 0; i < sizeof(kGlyphs) / sizeof(kGlyphs[0]); ++i)
        t[0x60 + i] = kGlyphs[i];
    return t;
}

} // namespace

constinit const Table british = makeBritish();
constinit const Table dec_special = makeDecSpecial();

} // namespace terminal::charsets
