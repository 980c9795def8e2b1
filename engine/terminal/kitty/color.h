// The colours a program names in the kitty colour-control command (OSC 21)
// and one request of that command. The OSC parser builds an array of these
// requests; the handler sets, resets and reports the colours they name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "page/color.h"

namespace terminal::kitty::color {

// The named dynamic colours, in their fixed order.
enum class Kind : uint8_t {
    foreground = 0,
    background = 1,
    selection_foreground = 2,
    selection_background = 3,
    cursor = 4,
    cursor_text = 5,
    visual_bell = 6,
    second_transparent_background = 7,
};

// The key texts of the named colours, indexed by Kind.
inline constexpr std::array<std::string_view, 8> kKindNames = {
    "foreground", "background",  "selection_foreground", "selection_background",
    "cursor",     "cursor_text", "visual_bell",          "second_transparent_background",
};

inline std::optional<Kind> kindFromName(std::string_view name) {
    for (size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == name) return Kind(i);
    return std::nullopt;
}

namespace OSC {

// A palette entry or a named colour.
struct Key {
    enum class Tag : uint8_t { palette = 0, named = 1 };
    Tag tag;
    // The palette index 0-255, or the Kind of a named colour.
    uint8_t value;

    static Key palette(uint8_t index) { return {Tag::palette, index}; }
    static Key named(Kind kind) { return {Tag::named, uint8_t(kind)}; }
    bool operator==(const Key &) const = default;
};

enum class Action : uint8_t { query = 0, set = 1, reset = 2 };

// One request: 12 bytes, 4-byte aligned, so the OSC parser can free an
// array of them knowing only its capacity.
struct alignas(4) Request {
    Key key;
    Action action;
    uint8_t reserved0;
    // The colour of `set`.
    terminal::color::RGB rgb;
    uint8_t reserved1[4];
};
static_assert(sizeof(Request) == 12 && alignof(Request) == 4);

} // namespace OSC

} // namespace terminal::kitty::color
