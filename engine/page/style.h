// Cell styles: 16 bytes compared and hashed as raw bytes, kept once per page
// in a reference-counted set, and rendered as SGR sequences or CSS colours.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "lib/writer.h"
#include "page/color.h"

namespace terminal::style {

struct Style {
    struct Color {
        enum class Kind : uint8_t { none = 0, palette = 1, rgb = 2 };
        Kind kind = Kind::none;
        uint8_t a = 0, b = 0, c = 0; // palette: a = index; rgb: a, b, c = r, g, b

        static Color none() { return {}; }
        static Color palette(uint8_t idx) { return {Kind::palette, idx, 0, 0}; }
        static Color rgb(color::RGB v) { return {Kind::rgb, v.r, v.g, v.b}; }
        uint8_t paletteIndex() const { return a; }
        color::RGB rgbValue() const { return {a, b, c}; }
        friend bool operator==(const Color &, const Color &) = default;
    };
    enum class Underline : uint8_t {
        none = 0,
        single = 1,
        double_ = 2,
        curly = 3,
        dotted = 4,
        dashed = 5
    };
    struct Flags {
        static constexpr uint16_t bold = 1 << 0;
        static constexpr uint16_t italic = 1 << 1;
        static constexpr uint16_t faint = 1 << 2;
        static constexpr uint16_t blink = 1 << 3;
        static constexpr uint16_t inverse = 1 << 4;
        static constexpr uint16_t invisible = 1 << 5;
        static constexpr uint16_t strikethrough = 1 << 6;
        static constexpr uint16_t overline = 1 << 7;
        static constexpr int underlineShift = 8;
        static constexpr uint16_t underlineMask = 0x7 << 8;
    };

    Color fg_color;
    Color bg_color;
    Color underline_color;
    uint16_t flags = 0;
    uint16_t reserved_ = 0; // always zero: styles compare and hash as bytes

    Underline underline() const {
        return static_cast<Underline>((flags & Flags::underlineMask) >> Flags::underlineShift);
    }
    void setUnderline(Underline u) {
        flags = static_cast<uint16_t>((flags & ~Flags::underlineMask) |
                                      (static_cast<uint16_t>(u) << Flags::underlineShift));
    }
    [[gnu::always_inline]] bool isDefault() const {
        uint64_t lo, hi;
        std::memcpy(&lo, reinterpret_cast<const uint8_t *>(this), 8);
        std::memcpy(&hi, reinterpret_cast<const uint8_t *>(this) + 8, 8);
        return (lo | hi) == 0;
    }
    // Inline: it heads every lookup of the page's style set, one per SGR.
    [[gnu::always_inline]] uint64_t hash() const {
        uint64_t lo, hi;
        std::memcpy(&lo, reinterpret_cast<const uint8_t *>(this), 8);
        std::memcpy(&hi, reinterpret_cast<const uint8_t *>(this) + 8, 8);
        uint64_t h = lo ^ (hi * 0x9E3779B97F4A7C15ull);
        h ^= h >> 32;
        h *= 0xBEA225F9EB34556Dull;
        h ^= h >> 29;
        h *= 0xBEA225F9EB34556Dull;
        h ^= h >> 32;
        h *= 0xBEA225F9EB34556Dull;
        h ^= h >> 29;
        return h;
    }
    // As two words: a memcmp of 16 bytes stays a library call in code past
    // the compiler's inlining budget.
    [[gnu::always_inline]] friend bool operator==(const Style &x, const Style &y) {
        uint64_t x0, x1, y0, y1;
        std::memcpy(&x0, reinterpret_cast<const uint8_t *>(&x), 8);
        std::memcpy(&x1, reinterpret_cast<const uint8_t *>(&x) + 8, 8);
        std::memcpy(&y0, reinterpret_cast<const uint8_t *>(&y), 8);
        std::memcpy(&y1, reinterpret_cast<const uint8_t *>(&y) + 8, 8);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }

    struct VTFormatter {
        [[nodiscard]] static lib::Status format(const Style &style, const color::Palette *palette,
                                                lib::Writer &w);
        // Appends ESC [ selector ;2; R ; G ; B m and returns the byte count.
        static size_t appendColorRgb(char *buf, unsigned selector, color::RGB c);
    };
    struct HtmlFormatter {
        [[nodiscard]] static lib::Status formatColor(const color::Palette *palette, lib::Writer &w,
                                                     std::string_view name, Color c);
        // Writes ": rgb(R, G, B);" and returns the byte count.
        static size_t formatColorRgb(char *buf, color::RGB c);
    };
};
static_assert(sizeof(Style) == 16);

} // namespace terminal::style
