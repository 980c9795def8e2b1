// The terminal's colours: the built-in 256-colour palette, the palette a
// terminal keeps (a default table, the entries the program changed, the
// current table) and the dynamic colours (foreground, background, cursor).
// The colour value itself and its parser are `terminal::color::RGB`.
#pragma once

#include <bitset>
#include <optional>

#include "lib/allocator.h"
#include "lib/error.h"
#include "page/color.h"

namespace terminal::color {

namespace detail {
constexpr Palette makeBuiltIn() {
    Palette p{};
    constexpr uint8_t kBase[16][3] = {
        {29, 31, 33},    {204, 102, 102}, {181, 189, 104}, {240, 198, 116},
        {129, 162, 190}, {178, 148, 187}, {138, 190, 183}, {197, 200, 198},
        {102, 102, 102}, {213, 78, 83},   {185, 202, 74},  {231, 197, 71},
        {122, 166, 218}, {195, 151, 216}, {112, 192, 177}, {234, 234, 234},
    };
    for (int i = 0; i < 16; ++i)
        p[i] = RGB{kBase[i][0], kBase[i][1], kBase[i][2]};
    constexpr uint8_t kLevels[6] = {0, 95, 135, 175, 215, 255};
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                p[16 + 36 * r + 6 * g + b] = RGB{kLevels[r], kLevels[g], kLevels[b]};
    for (int i = 0; i < 24; ++i) {
        const auto v = static_cast<uint8_t>(8 + 10 * i);
        p[232 + i] = RGB{v, v, v};
    }
    return p;
}
} // namespace detail

// Entries 0-15 the base colours, 16-231 the 6x6x6 cube, 232-255 a grey ramp.
// One static table, never freed: palettes tell "built-in" by its address.
inline constexpr Palette kBuiltInPalette = detail::makeBuiltIn();

// A colour the program can override (OSC 10-19) over a default the embedder
// can set; neither may be present.
struct DynamicRGB {
    std::optional<RGB> override_;
    std::optional<RGB> default_;

    std::optional<RGB> get() const { return override_ ? override_ : default_; }
    friend bool operator==(const DynamicRGB &, const DynamicRGB &) = default;
};

struct DynamicPalette {
    // The built-in palette, or a 1,024-byte heap copy owned by this palette.
    const Palette *default_palette = &kBuiltInPalette;
    // Bit i set: entry i of `current` was set by the program and overrides
    // the default.
    std::bitset<256> mask;
    Palette current = kBuiltInPalette;

    static DynamicPalette builtIn() { return {}; }
    bool ownsDefault() const { return default_palette != &kBuiltInPalette; }

    // Replaces the default table. A table equal to the built-in palette (pad
    // bytes ignored) drops the owned copy; any other is copied into the owned
    // copy, allocated on first use. Entries the program changed keep their
    // colours; every other entry takes the new default. OutOfMemory leaves
    // the palette unchanged.
    [[nodiscard]] lib::Status changeDefault(const lib::allocator::Allocator &alloc,
                                            const Palette &table);
    // Frees the owned copy; the palette is the built-in one afterwards.
    void deinit(const lib::allocator::Allocator &alloc);
};

} // namespace terminal::color
