// The formatter options: one record the terminal formatter owns and copies
// unchanged into the screen and page formatters, and the 12-bit mask of
// state extras. Together they decide what a rendering contains.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "page/color.h"

namespace terminal::formatter {

enum class OutputFormat : uint32_t { plain = 0, vt = 1, html = 2 };

// Code points first..last (inclusive) are written as `replacement`.
struct CodepointReplacement {
    struct Replacement {
        enum class Kind : uint8_t { codepoint, text };
        Kind kind = Kind::codepoint;
        uint32_t codepoint = 0;
        std::string_view text; // UTF-8, decoded when written
        static Replacement cp(uint32_t c) { return {Kind::codepoint, c, {}}; }
        static Replacement utf8(std::string_view t) { return {Kind::text, 0, t}; }
    };
    uint32_t first = 0;
    uint32_t last = 0;
    Replacement replacement;
};

struct Options {
    // Searched from the last entry to the first; the first match decides.
    std::span<const CodepointReplacement> codepoint_map;
    // Resolves palette colours; absent: HTML refers to CSS variables and VT
    // writes palette indexes.
    const color::Palette *palette = nullptr;
    OutputFormat output_format = OutputFormat::plain;
    std::optional<color::RGB> background;
    std::optional<color::RGB> foreground;
    // A soft-wrapped row and its continuation are one line.
    bool join_soft_wraps = false;
    // Plain: spaces count as blank cells, so trailing spaces are dropped.
    // VT: trailing blank rows are not reproduced.
    bool trim_trailing_spaces = true;
};

// The extras mask: what a VT (or, for the palette, HTML) rendering restores
// besides the content. Plain output honours none. Bits 6 to 11 are the
// screen's own extras, handed to the screen formatter shifted down by 6.
struct Extras {
    static constexpr uint16_t palette = 1u << 0;
    static constexpr uint16_t modes = 1u << 1;
    static constexpr uint16_t scrolling_region = 1u << 2;
    static constexpr uint16_t tabstops = 1u << 3;
    static constexpr uint16_t pwd = 1u << 4;
    static constexpr uint16_t keyboard = 1u << 5;
    static constexpr uint16_t cursor = 1u << 6;
    static constexpr uint16_t style = 1u << 7;
    static constexpr uint16_t hyperlink = 1u << 8;
    static constexpr uint16_t protection = 1u << 9;
    static constexpr uint16_t kitty_keyboard = 1u << 10;
    static constexpr uint16_t charsets = 1u << 11;

    static constexpr uint16_t kMask = 0x0FFF;
    // palette, style and hyperlink.
    static constexpr uint16_t kDefault = 385;
    static constexpr int kScreenShift = 6;
};

// The screen extras as the screen formatter takes them (bits 6 to 11 of the
// extras mask, shifted down).
struct ScreenExtras {
    static constexpr uint8_t cursor = 1u << 0;
    static constexpr uint8_t style = 1u << 1;
    static constexpr uint8_t hyperlink = 1u << 2;
    static constexpr uint8_t protection = 1u << 3;
    static constexpr uint8_t kitty_keyboard = 1u << 4;
    static constexpr uint8_t charsets = 1u << 5;
    static constexpr uint8_t kMask = 0x3F;
    static constexpr uint8_t fromExtras(uint16_t extras) {
        return static_cast<uint8_t>((extras >> Extras::kScreenShift) & kMask);
    }
};

} // namespace terminal::formatter
