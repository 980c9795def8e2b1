// Colour specifications as escape sequences carry them, the X11 name table,
// the report form, and the terminal palette's default replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "lib/writer.h"
#include "support/failing_alloc.h"
#include "terminal/color.h"
#include "terminal/x11_colors.h"

namespace color_test {

using terminal::color::DynamicPalette;
using terminal::color::kBuiltInPalette;
using terminal::color::Palette;
using terminal::color::RGB;

namespace {

// The wanted colour counts only when ok is true. Rejected texts are all expected to give
// InvalidFormat.
struct ParseCase {
    const char *text;
    bool ok;
    RGB want;
};

// Turns a result into text, so that a mismatch prints the colour or the error name. A plain RGB
// converts to a successful result, which lets the expected value go through the same formatting.
std::string show(const lib::Result<RGB> &r) {
    if (!r.ok()) return std::string("error.") + lib::errorName(r.error());
    char buf[32];
    std::snprintf(buf, sizeof buf, "(%u, %u, %u)", r.value().r, r.value().g, r.value().b);
    return buf;
}

TEST(ColorParse, Specifications) {
    // Hex components are scaled by their own width and rounded down. One digit 8 gives 8 * 255 /
    // 15 = 136, two digits 80 give 128, and three digits 800 give 2048 * 255 / 4095 = 127.
    // Intensities round down too: 0.5 gives 127 and .25 gives 63.
    const ParseCase cases[] = {
        {"  #FfF\t", true, {255, 255, 255}},
        {"#fff", true, {255, 255, 255}},
        {"#ffffff", true, {255, 255, 255}},
        {"#fffffffff", true, {255, 255, 255}},
        {"#ffffffffffff", true, {255, 255, 255}},
        {"#800", true, {136, 0, 0}},
        {"#808080", true, {128, 128, 128}},
        {"#800800800", true, {127, 127, 127}},
        {"#fffffffffff", false, {}},
        {"#ggg", false, {}},
        {"#", false, {}},
        {"Red", true, {255, 0, 0}},
        {"RED", true, {255, 0, 0}},
        {"red", true, {255, 0, 0}},
        {"red ", true, {255, 0, 0}},
        {"medium violet red", true, {199, 21, 133}},
        {"mediumvioletred", true, {199, 21, 133}},
        {"tan", true, {210, 180, 140}},
        {"grey", true, {190, 190, 190}},
        {"gray", true, {190, 190, 190}},
        {"green", true, {0, 255, 0}},
        {"abc", true, {170, 187, 204}},
        {"abcdef", true, {171, 205, 239}},
        {"abcd", false, {}},
        {"xyz", false, {}},
        {"rgb:f/80/800", true, {255, 128, 127}},
        {"rgb:ffff/0/0", true, {255, 0, 0}},
        {"rgb:/1/1", false, {}},
        {"rgb:1/1", false, {}},
        {"rgb:12345/0/0", false, {}},
        {"RGB:f/f/f", false, {}},
        {"rgb:f/f/f/f", false, {}},
        {"rgb;ff/ff/ff", false, {}},
        {"rgb:ff/ff", false, {}},
        {"rgbi:1/0.5/0", true, {255, 127, 0}},
        {"rgbi:-0/.25/1.", true, {0, 63, 255}},
        {"rgbi:+1/+0/0.0000000000000000009", true, {255, 0, 0}},
        {"rgbi:1.5/0/0", false, {}},
        {"rgbi:-0.1/0/0", false, {}},
        {"rgbi:+/0/0", false, {}},
        {"rgbi:./0/0", false, {}},
        {"rgbi:1..0/0/0", false, {}},
        {"rgbi:1e0/0/0", false, {}},
        {"", false, {}},
        {" \t ", false, {}},
    };
    for (const auto &c : cases) {
        auto r = RGB::parse(c.text);
        const std::string want = c.ok ? show(c.want) : "error.InvalidFormat";
        EXPECT_EQ(show(r), want) << "\"" << c.text << "\"";
    }
}

TEST(ColorParse, ComponentsAlone) {
    // The same text goes to both component parsers, because it can mean different things: "1" is
    // 17 as a hex digit, 1 * 255 / 15, but 255 as a full intensity.
    struct Case {
        const char *text;
        int hex, intensity; // -1: InvalidFormat
    } cases[] = {
        {"0", 0, 0},      {"1", 17, 255},    {"f", 255, -1},    {"80", 128, -1},
        {"800", 127, -1}, {"ffff", 255, -1}, {"12345", -1, -1}, {"", -1, -1},
        {"0.5", -1, 127}, {"1.", -1, 255},   {".5", -1, 127},   {"-", -1, -1},
    };
    for (const auto &c : cases) {
        auto h = RGB::fromHex(c.text);
        auto i = RGB::fromIntensity(c.text);
        // Component values lie between 0 and 255, so -1 cannot be confused with a parsed one.
        EXPECT_EQ(h.ok() ? int(h.value()) : -1, c.hex) << "hex \"" << c.text << "\"";
        EXPECT_EQ(i.ok() ? int(i.value()) : -1, c.intensity) << "intensity \"" << c.text << "\"";
    }
}

TEST(ColorParse, ReportForm) {
    // Each 8-bit component is reported as its byte written twice: 18 is hex 12 and becomes 1212.
    // Reading it back is exact, since hex 1212 is 18 * 257 and 65535 is 255 * 257, which scales to
    // 18 again.
    struct Case {
        RGB c;
        const char *want;
    } cases[] = {{{255, 0, 18}, "rgb:ffff/0000/1212"},
                 {{0, 0, 0}, "rgb:0000/0000/0000"},
                 {{171, 205, 239}, "rgb:abab/cdcd/efef"}};
    for (const auto &c : cases) {
        lib::StringWriter w;
        ASSERT_TRUE(c.c.encodeRgb16(w).ok());
        EXPECT_EQ(w.out, c.want);
        // What is reported parses back to the same colour.
        auto back = RGB::parse(w.out);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), c.c);
    }
}

// Works on its own copy of the string. Callers pass the global C functions, whose single signature
// fits the pointer parameter.
std::string fold(std::string s, int (*f)(int)) {
    std::transform(s.begin(), s.end(), s.begin(), [f](char c) { return static_cast<char>(f(c)); });
    return s;
}

// Every name of the table parses to its colour in any case, both of a
// multi-word name's spellings agree, and the table holds X.Org's list.
TEST(ColorNames, EveryNameInBothSpellings) {
    using namespace terminal::color::x11;
    // Keyed by the lower-case name, so the checks after the loop can look for clashes and for the
    // run-together spellings.
    std::map<std::string, RGB> by_name;
    for (size_t i = 0; i < kEntryCount; ++i) {
        const std::string name = kEntries[i].name;
        const uint32_t v = kEntries[i].rgb;
        // The table packs red in the lowest byte, then green, then blue. Medium violet red, (199,
        // 21, 133), is therefore stored as hex 8515c7.
        const RGB want{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
        // The top byte holds no component and must stay zero.
        EXPECT_EQ(v >> 24, 0u) << name;
        by_name[fold(name, ::tolower)] = want;
        for (const std::string &spelling : {name, fold(name, ::tolower), fold(name, ::toupper)}) {
            auto r = RGB::parse(spelling);
            ASSERT_TRUE(r.ok()) << spelling;
            EXPECT_EQ(r.value(), want) << spelling;
        }
    }
    // Names that fold to the same key would overwrite each other in the map and make it smaller
    // than the table.
    EXPECT_EQ(by_name.size(), kEntryCount) << "two names differ only in case";
    size_t multi = 0;
    for (const auto &[name, rgb] : by_name) {
        if (name.find(' ') == std::string::npos) continue;
        ++multi;
        std::string joined = name;
        // Removing the spaces turns "medium violet red" into "mediumvioletred", which must be an
        // entry of its own with the same colour.
        joined.erase(std::remove(joined.begin(), joined.end(), ' '), joined.end());
        auto it = by_name.find(joined);
        ASSERT_NE(it, by_name.end()) << "\"" << name << "\" has no run-together spelling";
        EXPECT_EQ(it->second, rgb) << name;
    }
    // Guards against the loop passing because it found hardly any names with spaces to check.
    EXPECT_GT(multi, 100u);

    // Several names have two meanings, told apart by a prefix: web gray is 128 in each component
    // and x11 gray 190, and maroon, green and purple differ likewise. Swapping such a pair in the
    // table would fail here.
    const std::pair<const char *, RGB> named[] = {
        {"aqua", {0, 255, 255}},
        {"crimson", {220, 20, 60}},
        {"rebecca purple", {102, 51, 153}},
        {"RebeccaPurple", {102, 51, 153}},
        {"WebGray", {128, 128, 128}},
        {"web grey", {128, 128, 128}},
        {"WebGreen", {0, 128, 0}},
        {"web maroon", {128, 0, 0}},
        {"WebPurple", {128, 0, 128}},
        {"x11 gray", {190, 190, 190}},
        {"X11Green", {0, 255, 0}},
        {"x11 maroon", {176, 48, 96}},
        {"X11Purple", {160, 32, 240}},
        {"gray100", {255, 255, 255}},
        {"grey0", {0, 0, 0}},
        {"LightGoldenrodYellow", {250, 250, 210}},
    };
    for (const auto &[name, want] : named) {
        auto r = RGB::parse(name);
        ASSERT_TRUE(r.ok()) << name;
        EXPECT_EQ(r.value(), want) << name;
    }
    // A well-formed word that is not in the table is an error, not a fallback colour.
    EXPECT_FALSE(RGB::parse("DebianRed").ok());
}

TEST(ColorNames, TableIsSortedByLengthThenName) {
    using namespace terminal::color::x11;
    // Entries of one length run from their own first index up to the first index of the next
    // length. The last slot has no successor, so the loop stops short of it.
    for (size_t len = 0; len + 1 < kLengthSlots; ++len)
        for (size_t i = kFirstOfLength[len]; i < kFirstOfLength[len + 1]; ++i)
            EXPECT_EQ(std::string(kEntries[i].name).size(), len) << kEntries[i].name;
    // The final group ends with the table itself, which makes kLengthSlots - 1 the length of the
    // longest names.
    for (size_t i = kFirstOfLength[kLengthSlots - 1]; i < kEntryCount; ++i)
        EXPECT_EQ(std::string(kEntries[i].name).size(), kLengthSlots - 1);
    for (size_t i = 1; i < kEntryCount; ++i) {
        const std::string a = fold(kEntries[i - 1].name, ::tolower);
        const std::string b = fold(kEntries[i].name, ::tolower);
        // The comparison is strict, so besides the order it rules out two entries that are equal
        // when case is ignored.
        EXPECT_TRUE(a.size() < b.size() || (a.size() == b.size() && a < b)) << a << " / " << b;
    }
}

// The committed table is what the script makes from the rgb.txt it names,
// when that file is on this machine.
TEST(ColorNames, TableMatchesItsScript) {
    std::ifstream probe("/etc/X11/rgb.txt");
    // Machines without the source list skip the test instead of failing it.
    if (!probe) GTEST_SKIP() << "no rgb.txt here";
    const std::string cmd = std::string("python3 ") + VD_SOURCE_DIR + "/scripts/gen-x11-colors";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string generated;
    char buf[4096];
    size_t n;
    // A return of 0 ends the loop on end of file and on a read error alike.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        generated.append(buf, n);
    // Checked before the comparison, so a script that fails is reported as such and not as a
    // difference in the table.
    ASSERT_EQ(pclose(p), 0);
    std::ifstream committed(std::string(VD_SOURCE_DIR) + "/engine/terminal/x11_colors.cpp");
    std::stringstream ss;
    ss << committed.rdbuf();
    EXPECT_EQ(generated, ss.str());
}

TEST(BuiltInPalette, Entries) {
    EXPECT_EQ(kBuiltInPalette[0], (RGB{29, 31, 33}));
    EXPECT_EQ(kBuiltInPalette[9], (RGB{213, 78, 83}));
    EXPECT_EQ(kBuiltInPalette[15], (RGB{234, 234, 234}));
    EXPECT_EQ(kBuiltInPalette[16], (RGB{0, 0, 0}));
    // Colours from 16 on form a cube indexed as 16 + 36 * red + 6 * green + blue. Steps 1, 2 and 3
    // give index 67 and the levels 95, 135 and 175. The cube ends at 16 + 215 = 231.
    EXPECT_EQ(kBuiltInPalette[16 + 36 * 1 + 6 * 2 + 3], (RGB{95, 135, 175}));
    EXPECT_EQ(kBuiltInPalette[231], (RGB{255, 255, 255}));
    // The grey ramp starts at 8 and rises by 10 for each entry, so the last of its 24 entries is 8
    // + 23 * 10 = 238.
    EXPECT_EQ(kBuiltInPalette[232], (RGB{8, 8, 8}));
    EXPECT_EQ(kBuiltInPalette[255], (RGB{238, 238, 238}));
}

// Entries the program changed keep their colours across any default change;
// the others follow the new default. A table equal to the built-in palette
// gives the owned copy back.
TEST(DynamicPaletteTest, ChangeDefaultKeepsChangedEntries) {
    test_support::FailingAllocator alloc;
    DynamicPalette p;
    // A program's change consists of the colour and its mask bit. The bit is what protects the
    // entry when the default is replaced.
    p.current[5] = RGB{1, 2, 3};
    p.mask.set(5);

    Palette custom = kBuiltInPalette;
    // The new default disagrees with the program's colour at 5, so keeping (1, 2, 3) shows that
    // the mask was respected. Entry 6 is unmasked and must follow.
    custom[5] = RGB{9, 9, 9};
    custom[6] = RGB{7, 7, 7};
    custom[7].pad_ = 0xAA; // pad bytes are not colours
    ASSERT_TRUE(p.changeDefault(alloc.handle(), custom).ok());
    EXPECT_TRUE(p.ownsDefault());
    EXPECT_EQ(alloc.liveBlocks(), 1);
    EXPECT_EQ(p.current[5], (RGB{1, 2, 3}));
    EXPECT_EQ(p.current[6], (RGB{7, 7, 7}));
    EXPECT_EQ(p.current[7], kBuiltInPalette[7]);
    // The owned copy is stored with its pad byte cleared, whatever the caller's table held there.
    EXPECT_EQ((*p.default_palette)[7].pad_, 0);
    EXPECT_TRUE(p.mask.test(5));
    EXPECT_EQ(p.mask.count(), 1u);

    // A second change reuses the owned copy.
    custom[6] = RGB{8, 8, 8};
    // Each allocation from here on would fail, so success proves that the block already owned was
    // written over.
    alloc.failFrom(1);
    ASSERT_TRUE(p.changeDefault(alloc.handle(), custom).ok());
    EXPECT_EQ(p.current[6], (RGB{8, 8, 8}));
    alloc.never();

    Palette same = kBuiltInPalette;
    // A differing pad byte must not make the table count as custom, or the owned copy would be
    // kept.
    same[3].pad_ = 1;
    ASSERT_TRUE(p.changeDefault(alloc.handle(), same).ok());
    EXPECT_FALSE(p.ownsDefault());
    // The default is again the shared constant itself, not an equal copy, and the owned block has
    // gone back to the allocator.
    EXPECT_EQ(p.default_palette, &kBuiltInPalette);
    EXPECT_EQ(alloc.liveBlocks(), 0);
    // Going back to the built-in default still does not undo the program's own colour, while the
    // unmasked entry 6 follows.
    EXPECT_EQ(p.current[5], (RGB{1, 2, 3}));
    EXPECT_EQ(p.current[6], kBuiltInPalette[6]);
}

TEST(DynamicPaletteTest, OutOfMemoryLeavesThePaletteAlone) {
    test_support::FailingAllocator alloc;
    DynamicPalette p;
    Palette custom = kBuiltInPalette;
    custom[1] = RGB{1, 1, 1};
    // The first change to a custom table needs a block for the owned copy, and this makes that
    // request fail.
    alloc.failNth(1);
    auto st = p.changeDefault(alloc.handle(), custom);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), lib::Error::OutOfMemory);
    EXPECT_FALSE(p.ownsDefault());
    // Entry 1 is unmasked and would have taken the new colour, so the old value shows that no
    // entry was updated before the failure.
    EXPECT_EQ(p.current[1], kBuiltInPalette[1]);
}

} // namespace

} // namespace color_test
