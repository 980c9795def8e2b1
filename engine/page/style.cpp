/*
 * Renders a cell style as terminal escape sequences or its colours as CSS text. The small append
 * helpers write at a given position and return the byte count, which callers add to their offset;
 * they neither check for room nor end the text with a NUL. Finished text goes to the writer, whose
 * failure is returned.
 */
#include "page/style.h"

#include <cstring>

namespace terminal::style {

namespace {

// Digits come out lowest first and are then reversed: 205 is stored as 5, 0, 2 and written as
// "205". The loop runs once even for 0, giving "0". tmp limits v to four digits.
size_t appendDec(char *buf, unsigned v) {
    char tmp[4];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (size_t i = 0; i < n; ++i)
        buf[i] = tmp[n - 1 - i];
    return n;
}

size_t appendStr(char *buf, const char *s) {
    const size_t n = std::strlen(s);
    std::memcpy(buf, s, n);
    return n;
}

// A given palette turns an index into its RGB value, so the output no longer depends on the
// terminal's own palette. Without one the index itself is sent: selector 38 and index 9 give
// 38;5;9.
size_t appendColor(char *buf, unsigned selector, Style::Color c, const color::Palette *palette) {
    switch (c.kind) {
    case Style::Color::Kind::none:
        return 0;
    case Style::Color::Kind::rgb:
        return Style::VTFormatter::appendColorRgb(buf, selector, c.rgbValue());
    case Style::Color::Kind::palette:
        if (palette) return Style::VTFormatter::appendColorRgb(buf, selector, (*palette)[c.a]);
        {
            size_t n = appendStr(buf, "\x1b[");
            n += appendDec(buf + n, selector);
            n += appendStr(buf + n, ";5;");
            n += appendDec(buf + n, c.a);
            buf[n++] = 'm';
            return n;
        }
    }
    return 0;
}

} // namespace

size_t Style::VTFormatter::appendColorRgb(char *buf, unsigned selector, color::RGB c) {
    size_t n = appendStr(buf, "\x1b[");
    n += appendDec(buf + n, selector);
    n += appendStr(buf + n, ";2;");
    n += appendDec(buf + n, c.r);
    buf[n++] = ';';
    n += appendDec(buf + n, c.g);
    buf[n++] = ';';
    n += appendDec(buf + n, c.b);
    buf[n++] = 'm';
    return n;
}

lib::Status Style::VTFormatter::format(const Style &s, const color::Palette *palette,
                                       lib::Writer &w) {
    // Longest output: 4 + 8 flag sequences (<= 5 each) + 6 + 3 x 19 bytes.
    char buf[128];
    // The leading reset clears earlier attributes, so the result does not depend on the style
    // active before it.
    size_t n = appendStr(buf, "\x1b[0m");
    static constexpr struct {
        uint16_t flag;
        const char *seq;
    } kFlags[] = {{Flags::bold, "\x1b[1m"},          {Flags::faint, "\x1b[2m"},
                  {Flags::italic, "\x1b[3m"},        {Flags::blink, "\x1b[5m"},
                  {Flags::inverse, "\x1b[7m"},       {Flags::invisible, "\x1b[8m"},
                  {Flags::strikethrough, "\x1b[9m"}, {Flags::overline, "\x1b[53m"}};
    for (const auto &f : kFlags)
        if (s.flags & f.flag) n += appendStr(buf + n, f.seq);
    // The three underline bits can also hold 6 and 7, which match no case and add nothing.
    switch (s.underline()) {
    case Underline::none:
        break;
    case Underline::single:
        n += appendStr(buf + n, "\x1b[4m");
        break;
    case Underline::double_:
        n += appendStr(buf + n, "\x1b[4:2m");
        break;
    case Underline::curly:
        n += appendStr(buf + n, "\x1b[4:3m");
        break;
    case Underline::dotted:
        n += appendStr(buf + n, "\x1b[4:4m");
        break;
    case Underline::dashed:
        n += appendStr(buf + n, "\x1b[4:5m");
        break;
    }
    n += appendColor(buf + n, 38, s.fg_color, palette);
    n += appendColor(buf + n, 48, s.bg_color, palette);
    n += appendColor(buf + n, 58, s.underline_color, palette);
    return w.write(std::string_view(buf, n));
}

size_t Style::HtmlFormatter::formatColorRgb(char *buf, color::RGB c) {
    size_t n = appendStr(buf, ": rgb(");
    n += appendDec(buf + n, c.r);
    n += appendStr(buf + n, ", ");
    n += appendDec(buf + n, c.g);
    n += appendStr(buf + n, ", ");
    n += appendDec(buf + n, c.b);
    n += appendStr(buf + n, ");");
    return n;
}

lib::Status Style::HtmlFormatter::formatColor(const color::Palette *palette, lib::Writer &w,
                                              std::string_view name, Color c) {
    // An unset colour writes nothing, not even the property name, so no half declaration is left
    // behind.
    if (c.kind == Color::Kind::none) return {};
    if (auto st = w.write(name); !st.ok()) return st;
    char buf[48];
    size_t n;
    if (c.kind == Color::Kind::rgb) {
        n = formatColorRgb(buf, c.rgbValue());
    } else if (palette) {
        n = formatColorRgb(buf, (*palette)[c.a]);
    } else {
        // The CSS variable leaves the colour to the page's stylesheet. This longest form takes 24
        // bytes with a three-digit index, well within buf.
        n = appendStr(buf, ": var(--vt-palette-");
        n += appendDec(buf + n, c.a);
        n += appendStr(buf + n, ");");
    }
    return w.write(std::string_view(buf, n));
}

} // namespace terminal::style
