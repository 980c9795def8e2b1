// Style rendering as SGR sequences and CSS colour declarations.
#include <gtest/gtest.h>

#include "page/style.h"

namespace style_format_test {

using terminal::style::Style;

namespace {

// Checks how a style is rendered, against exact strings. Both tables send each case through a
// formatter into a fresh StringWriter and compare the whole output, so the order of the VT
// sequences counts too, with the reset first. A palette colour comes out by index when no palette
// is passed (38;5;7, or a CSS variable) and as its RGB value when one is. The last test gives the
// VT formatter a sink that refuses writes and expects that error back unchanged.
TEST(StyleVT, Table) {
    Style all_flags;
    all_flags.flags = 0xFF;
    all_flags.setUnderline(Style::Underline::curly);
    Style bold_rgb;
    bold_rgb.flags = Style::Flags::bold;
    bold_rgb.fg_color = Style::Color::rgb({255, 0, 0});
    bold_rgb.bg_color = Style::Color::palette(4);
    Style pal7, pal100, ul;
    pal7.fg_color = Style::Color::palette(7);
    pal100.fg_color = Style::Color::palette(100);
    ul.underline_color = Style::Color::rgb({1, 22, 203});
    terminal::color::Palette palette{};
    // The other entries stay zero, so 192;192;192 in the output can only come from looking up
    // index 7 in the palette passed in.
    palette[7] = {192, 192, 192};
    Style dashed;
    dashed.setUnderline(Style::Underline::dashed);

    const struct {
        const char *name;
        Style style;
        const terminal::color::Palette *palette;
        std::string want;
    } cases[] = {
        {"default", Style{}, nullptr, "\x1b[0m"},
        {"all flags, curly", all_flags, nullptr,
         "\x1b[0m\x1b[1m\x1b[2m\x1b[3m\x1b[5m\x1b[7m\x1b[8m\x1b[9m\x1b[53m\x1b[4:3m"},
        {"bold rgb fg, palette bg", bold_rgb, nullptr,
         "\x1b[0m\x1b[1m\x1b[38;2;255;0;0m\x1b[48;5;4m"},
        {"palette 7", pal7, nullptr, "\x1b[0m\x1b[38;5;7m"},
        {"palette 100", pal100, nullptr, "\x1b[0m\x1b[38;5;100m"},
        {"palette 7 resolved", pal7, &palette, "\x1b[0m\x1b[38;2;192;192;192m"},
        {"underline colour", ul, nullptr, "\x1b[0m\x1b[58;2;1;22;203m"},
        {"dashed", dashed, nullptr, "\x1b[0m\x1b[4:5m"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lib::StringWriter w;
        ASSERT_TRUE(Style::VTFormatter::format(c.style, c.palette, w).ok());
        EXPECT_EQ(w.out, c.want);
    }
}

TEST(StyleHtml, Table) {
    terminal::color::Palette palette{};
    palette[12] = {10, 20, 30};
    const struct {
        Style::Color color;
        const terminal::color::Palette *palette;
        std::string want;
    } cases[] = {
        {Style::Color::none(), nullptr, ""},
        {Style::Color::rgb({255, 0, 0}), nullptr, "color: rgb(255, 0, 0);"},
        {Style::Color::palette(12), nullptr, "color: var(--vt-palette-12);"},
        {Style::Color::palette(12), &palette, "color: rgb(10, 20, 30);"},
    };
    for (const auto &c : cases) {
        lib::StringWriter w;
        ASSERT_TRUE(Style::HtmlFormatter::formatColor(c.palette, w, "color", c.color).ok());
        EXPECT_EQ(w.out, c.want);
    }
}

TEST(StyleVT, WriterErrorIsReturned) {
    // A sink with no buffer: every write reaches it and is refused.
    struct Failing : lib::Writer {
        lib::Status drain(std::string_view) override { return lib::Error::NoSpaceLeft; }
    } w;
    // Even a default style writes the reset sequence, so the refusing sink is reached without any
    // attribute being set.
    auto r = Style::VTFormatter::format(Style{}, nullptr, w);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), lib::Error::NoSpaceLeft);
}

} // namespace

} // namespace style_format_test
