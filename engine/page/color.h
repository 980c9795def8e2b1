#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "lib/error.h"
#include "lib/writer.h"

namespace terminal::color {

// Four bytes wherever it is stored (palettes, the colour-name table): red,
// green, blue and a pad byte that is always 0, so a packed u32 has red in
// its low byte and two equal colours compare equal as words.
struct RGB {
    uint8_t r = 0, g = 0, b = 0;
    uint8_t pad_ = 0;
    friend bool operator==(const RGB &, const RGB &) = default;

    // The colour specifications of terminal escape sequences: X11 names, "#"
    // hex forms, bare hex, "rgb:" and "rgbi:". Defined with the terminal
    // layer's colour code; InvalidFormat for anything else.
    [[nodiscard]] static lib::Result<RGB> parse(std::string_view text);
    // One component from 1 to 4 hex digits, scaled to 8 bits.
    [[nodiscard]] static lib::Result<uint8_t> fromHex(std::string_view text);
    // One component from a decimal intensity in [0, 1].
    [[nodiscard]] static lib::Result<uint8_t> fromIntensity(std::string_view text);
    // Writes the report form "rgb:rrrr/gggg/bbbb".
    [[nodiscard]] lib::Status encodeRgb16(lib::Writer &w) const;
};

static_assert(sizeof(RGB) == 4);

using Palette = std::array<RGB, 256>;

} // namespace terminal::color
