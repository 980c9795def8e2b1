// The page formatter's exact output per format: blank rules, owed rows and
// blanks, joining and trimming, VT cursor steps and background runs, links,
// HTML markup and escaping, replacement of bad code points and spacer rules.
// Every case runs through both the cell-run path and the per-cell path.
#include <gtest/gtest.h>

#include <functional>

#include "formatter/page_formatter.h"
#include "grid_fixture.h"

namespace page_formatter_test {

using namespace formatter_test;
using terminal::formatter::CodepointReplacement;
using terminal::formatter::FormatState;
using terminal::formatter::Options;
using terminal::formatter::OutputFormat;
using terminal::formatter::PageFormatter;

namespace {

constexpr auto kPlain = OutputFormat::plain;
constexpr auto kVt = OutputFormat::vt;
constexpr auto kHtml = OutputFormat::html;

// This is the page's opening tag when no colours are set. With preamble colours they join the same
// style attribute after "white-space: pre;", so that case spells out its whole tag instead of
// using this constant.
const std::string kHtmlOpen = "<div style=\"font-family: monospace; white-space: pre;\">";

// The part of the page to format. Defaults mean the whole page with no state carried in. The
// setters return *this so that a case can chain them in its initialiser; the chain ends in a
// reference to a temporary, so copy it into a Range and do not keep the reference.
struct Range {
    uint16_t start_x = 0, start_y = 0;
    std::optional<uint16_t> end_x, end_y;
    // Off, start_x bounds the first row and end_x the last, with whole rows between. On, both
    // bound every row: on four columns, columns 1 to 2 of "abcd", "efgh", "ijkl" give "bc", "fg",
    // "jk".
    bool rectangle = false;
    // Rows and blanks owed by what came before this page; empty means that nothing is handed to
    // the formatter.
    std::optional<FormatState> state;

    Range &from(uint16_t x, uint16_t y = 0) {
        start_x = x;
        start_y = y;
        return *this;
    }
    // Ends are inclusive. Leaving y out clears end_y, so the range runs to the page's last row:
    // from(2).to(1) on three rows of four columns gives "cd", "efgh" and "ij". Pass nullopt as x
    // to bound the rows alone.
    Range &to(std::optional<uint16_t> x, std::optional<uint16_t> y = std::nullopt) {
        end_x = x;
        end_y = y;
        return *this;
    }
    Range &rect() {
        rectangle = true;
        return *this;
    }
    // The state lists pending rows first, then pending blanks. It takes effect when the range
    // starts at the page's first cell; with from(1) a carried {2, 0} leaves no trace in the
    // output.
    Range &carry(FormatState s) {
        state = s;
        return *this;
    }
};

// Both halves are needed: breaks and blanks after the last text are not in out, they show up in
// state alone. For "a" on a 4 by 3 page in plain text, out is "a" and state is {3, 3}.
struct Result {
    std::string out;
    FormatState state;
};

// Formats the first page of the grid, whatever the list holds after it, and returns the text with
// the state left at the end. With runs it takes the cell-run path, otherwise the per-cell path.
Result formatPage(Grid &g, const Options &o, const Range &r, bool runs) {
    PageFormatter pf;
    pf.page = &g.list().first->page;
    pf.options = o;
    pf.state = r.state;
    pf.start_x = r.start_x;
    pf.start_y = r.start_y;
    pf.end_x = r.end_x;
    pf.end_y = r.end_y;
    pf.rectangle = r.rectangle;
    pf.cell_runs = runs;
    lib::StringWriter w;
    auto res = pf.formatWithState(w);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. A failed format still
    // returns the text written so far with a default state, so the caller's comparison reports it
    // too.
    EXPECT_TRUE(res.ok());
    return {w.out, res.ok() ? res.value() : FormatState{}};
}

// The defaults match what most cases want: trimming on and wrapped rows kept apart. Trimming acts
// on space characters at the end of a row in plain text; the VT case with "a " shows that spaces
// are still written there with trim on.
Options opts(OutputFormat f, bool trim = true, bool join = false) {
    Options o;
    o.output_format = f;
    o.trim_trailing_spaces = trim;
    o.join_soft_wraps = join;
    return o;
}

// Cases are filled by position, so the order of the fields is part of every table below. Add a new
// field at the end with a default, as want_state has.
struct Case {
    const char *name;
    uint16_t cols, rows;
    // Runs once for each path, on a new grid every time, so it must build the same content
    // whenever it is called.
    std::function<void(Grid &)> fill;
    Options options;
    Range range;
    // Some literals are split in two after a byte escape, as in "\xAD" followed by "b". A \x
    // escape takes in every hex digit that follows, so without the split the b would become part
    // of the byte.
    std::string want;
    // Left empty, the final state is not compared.
    std::optional<FormatState> want_state = std::nullopt;
};

// Formats every case twice and holds both paths to the same expected text, so a difference between
// them fails under the name of the path that strayed.
void runCases(const std::vector<Case> &cases) {
    for (const auto &c : cases) {
        for (bool runs : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (runs ? " (runs)" : " (per cell)"));
            Grid g(c.cols, c.rows);
            // formatPage reads one page, so content on a second page would silently be missing
            // from the result. The ASSERT returns from runCases, which also skips the cases after
            // this one.
            ASSERT_EQ(g.nodeCount(), 1u);
            // An ASSERT inside fill leaves just that lambda. The case is still formatted, and a
            // grid left half filled then usually shows as a text mismatch as well.
            c.fill(g);
            const Result r = formatPage(g, c.options, c.range, runs);
            EXPECT_EQ(r.out, c.want);
            if (c.want_state) {
                EXPECT_EQ(r.state.pending_rows, c.want_state->pending_rows);
                EXPECT_EQ(r.state.pending_blanks, c.want_state->pending_blanks);
            }
        }
    }
}

// A row's break is owed and written when later text arrives. With a in row 0 and b in row 3 of
// four columns, b pays three breaks and leaves {1, 3}: its own break and the three empty cells
// after it. Blanks at a row's end are dropped at the next row unless a wrap is joined: "abc" on
// five columns owes two, which gives "abc  def".
TEST(PageFormatterPlain, BlankRulesTrimmingAndJoining) {
    runCases({
        {"trailing spaces trimmed",
         8,
         1,
         [](Grid &g) { g.text(0, 0, "ab  "); },
         opts(kPlain),
         {},
         "ab"},
        {"trailing spaces kept without trimming",
         8,
         1,
         [](Grid &g) { g.text(0, 0, "ab  "); },
         opts(kPlain, false),
         {},
         "ab  "},
        {"inner empty cells become spaces",
         8,
         1,
         [](Grid &g) { g.text(0, 0, "a").text(0, 3, "b"); },
         opts(kPlain),
         {},
         "a  b"},
        {"blank rows between text owe breaks",
         4,
         4,
         [](Grid &g) { g.text(0, 0, "a").text(3, 0, "b"); },
         opts(kPlain),
         {},
         "a\n\n\nb",
         FormatState{1, 3}},
        {"trailing blank rows stay owed",
         4,
         3,
         [](Grid &g) { g.text(0, 0, "a"); },
         opts(kPlain),
         {},
         "a",
         FormatState{3, 3}},
        {"a row of spaces is not a blank row",
         4,
         3,
         [](Grid &g) { g.text(0, 0, "a").text(1, 0, "    ").text(2, 0, "b"); },
         opts(kPlain),
         {},
         "a\n\nb"},
        {"soft wrap joined",
         5,
         2,
         [](Grid &g) { g.text(0, 0, "abc").text(1, 0, "def").wrap(0); },
         opts(kPlain, true, true),
         {},
         "abc  def"},
        {"soft wrap not joined",
         5,
         2,
         [](Grid &g) { g.text(0, 0, "abc").text(1, 0, "def").wrap(0); },
         opts(kPlain),
         {},
         "abc\ndef"},
        {"incoming state applies at the first cell", 4, 1,
         [](Grid &g) {
             // Column 0 stays empty so that both sources of blanks add up: two carried breaks,
             // then one carried blank and one empty cell, giving "\n\n  x".
             g.text(0, 1, "x");
             // Carried blanks survive only on a row that continues a wrap while joining is on. In
             // the next case the row has no such mark, and the carried {1, 3} gives "\nx": the
             // break is written, the three blanks are dropped.
             g.row(0)->setWrapContinuation(true);
         },
         opts(kPlain, true, true), Range().carry({2, 1}), "\n\n  x"},
        {"incoming blanks dropped unless the row continues a wrap", 4, 1,
         [](Grid &g) { g.text(0, 0, "x"); }, opts(kPlain), Range().carry({1, 3}), "\nx"},
        {"incoming state ignored when not starting at the first cell", 4, 1,
         [](Grid &g) { g.text(0, 1, "xy"); }, opts(kPlain), Range().from(1).carry({2, 0}), "xy"},
        {"background cells are blank in plain",
         4,
         2,
         [](Grid &g) { g.bgPalette(0, 0, 4).bgPalette(0, 1, 4).text(1, 0, "z"); },
         opts(kPlain),
         {},
         "\nz"},
    });
}

// Empty ranges come first: a start column past the width, a start row past the end row, and a
// start column past the end column on one row. A start on a spacer tail steps back one cell, so
// column 2 yields the wide character stored at column 1. A start on a spacer head skips the row
// and owes no break, so the wide character in row 1 opens the text and leaves {1, 2}: its own
// break and columns 2 and 3.
TEST(PageFormatterPlain, RangesAndSpacers) {
    runCases({
        {"start beyond the width writes nothing and keeps the state", 4, 1,
         [](Grid &g) { g.text(0, 0, "abcd"); }, opts(kPlain), Range().from(4).carry({2, 2}), "",
         FormatState{0, 0}},
        {"start row past the end row", 4, 3, [](Grid &g) { g.text(0, 0, "abcd"); }, opts(kPlain),
         Range().from(0, 2).to(std::nullopt, 1), ""},
        {"single row, start past the end column", 4, 1, [](Grid &g) { g.text(0, 0, "abcd"); },
         opts(kPlain), Range().from(3).to(2), ""},
        {"first and last row bounded", 4, 3,
         [](Grid &g) { g.text(0, 0, "abcd").text(1, 0, "efgh").text(2, 0, "ijkl"); }, opts(kPlain),
         Range().from(2).to(1), "cd\nefgh\nij"},
        {"rectangle bounds every row", 4, 3,
         [](Grid &g) { g.text(0, 0, "abcd").text(1, 0, "efgh").text(2, 0, "ijkl"); }, opts(kPlain),
         Range().from(1).to(2).rect(), "bc\nfg\njk"},
        {"start on a spacer tail takes the wide character", 6, 1,
         [](Grid &g) { g.text(0, 0, "a").wide(0, 1, 0x4E2D).text(0, 3, "b"); }, opts(kPlain),
         Range().from(2),
         "\xE4\xB8\xAD"
         "b"},
        {"only the spacer tail yields the wide character", 6, 1,
         [](Grid &g) { g.wide(0, 1, 0x4E2D); }, opts(kPlain), Range().from(2).to(2, 0),
         "\xE4\xB8\xAD"},
        {"row starting on a spacer head is skipped without a break", 4, 2,
         [](Grid &g) { g.text(0, 0, "ab").spacerHead(0, 3).wide(1, 0, 0x4E2D); }, opts(kPlain),
         Range().from(3), "\xE4\xB8\xAD", FormatState{1, 2}},
        {"spacer head inside a span is skipped",
         4,
         2,
         [](Grid &g) { g.text(0, 0, "abc").spacerHead(0, 3).wrap(0).wide(1, 0, 0x4E2D); },
         opts(kPlain, true, true),
         {},
         "abc\xE4\xB8\xAD"},
    });
}

TEST(PageFormatterText, ReplacementAndBadCodepoints) {
    // Order matters where ranges overlap: c and d lie in both a to z and c to d, and the later
    // entry gives "#" while b gets "*". The last entry ends in FF, a byte that cannot occur in
    // UTF-8, so the valid pair C3 A9 is kept and the FF becomes U+FFFD.
    static const CodepointReplacement kMap[] = {
        {'A', 'A', CodepointReplacement::Replacement::utf8("xy")},
        {'a', 'z', CodepointReplacement::Replacement::cp('*')},
        {'c', 'd', CodepointReplacement::Replacement::cp('#')},
        {0x100, 0x100, CodepointReplacement::Replacement::utf8("\xC3\xA9\xFF")},
    };
    Options mapped = opts(kPlain);
    mapped.codepoint_map = kMap;
    // The same map and content as in plain text, so the two expected strings differ in encoding
    // alone: U+00E9 and U+FFFD become &#233; and &#65533; in HTML.
    Options mapped_html = opts(kHtml);
    mapped_html.codepoint_map = kMap;
    // Touches every entry of the map: A, b, then c and d for the overlap, and U+0100 in column 4
    // for the text with the bad byte.
    auto fill = [](Grid &g) { g.text(0, 0, "Abcd").put(0, 4, 0x100); };
    runCases({
        {"text replacement; the later of two overlapping entries wins",
         8,
         1,
         fill,
         mapped,
         {},
         "xy*##\xC3\xA9\xEF\xBF\xBD"},
        {"replacements are escaped in HTML",
         8,
         1,
         fill,
         mapped_html,
         {},
         kHtmlOpen + "xy*##&#233;&#65533;</div>"},
        {"surrogate and out-of-range values in plain",
         4,
         1,
         [](Grid &g) { g.put(0, 0, 0xD800).put(0, 1, 0x110000).put(0, 2, 0xDFFF); },
         opts(kPlain),
         {},
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate in VT",
         4,
         1,
         [](Grid &g) { g.put(0, 0, 0xD800); },
         opts(kVt),
         {},
         "\xEF\xBF\xBD"},
        {"surrogate in HTML",
         4,
         1,
         [](Grid &g) { g.put(0, 0, 0xD800); },
         opts(kHtml),
         {},
         kHtmlOpen + "&#55296;</div>"},
        {"grapheme cluster",
         4,
         1,
         [](Grid &g) { g.grapheme(0, 0, 'e', {0x301}).text(0, 1, "x"); },
         opts(kPlain),
         {},
         "e\xCC\x81x"},
        {"grapheme cluster in HTML",
         4,
         1,
         [](Grid &g) {
             // Every code point of a cluster is encoded by itself: 0x301 is &#769; and 0xD800 is
             // &#55296;. HTML writes a surrogate's own number, while plain and VT put U+FFFD in
             // its place.
             g.grapheme(0, 0, 'e', {0x301, 0xD800});
         },
         opts(kHtml),
         {},
         kHtmlOpen + "e&#769;&#55296;</div>"},
    });
}

// Empty cells are stepped over and space characters are painted: with text in columns 0 and 4, the
// three cells between become one ESC[3C. Each style opening starts with its own reset, so going
// from plain c to bold d writes ESC[0m ESC[1m. Styles are also reset before line breaks and at the
// page's end, so the second of two red rows opens its style again.
TEST(PageFormatterVt, BlanksBackgroundsAndStyles) {
    // With no palette set, the colour goes out by index as 38;5;1. With one, the same style
    // becomes a 38;2 sequence holding that entry's RGB.
    Style red = fgPalette(1);
    runCases({
        {"empty cells become one cursor step",
         8,
         1,
         [](Grid &g) { g.text(0, 0, "a").text(0, 4, "b"); },
         opts(kVt),
         {},
         "a\x1b[3Cb"},
        {"one empty cell is a step of 1",
         8,
         1,
         [](Grid &g) { g.text(0, 0, "a").text(0, 2, "b"); },
         opts(kVt),
         {},
         "a\x1b[1Cb"},
        {"leading empty cells step too",
         8,
         1,
         [](Grid &g) { g.text(0, 2, "b"); },
         opts(kVt),
         {},
         "\x1b[2Cb"},
        {"spaces are painted, breaks are CR LF",
         8,
         3,
         [](Grid &g) { g.text(0, 0, "a ").text(2, 1, " b"); },
         opts(kVt),
         {},
         "a \r\n\r\n\x1b[1C b"},
        {"a background run is one erase and one step",
         8,
         1,
         [](Grid &g) {
             // Four equal cells make one run. ESC[4X erases with the current background but leaves
             // the cursor where it is, so ESC[4C must follow to move past them.
             for (uint16_t x = 0; x < 4; ++x)
                 g.bgPalette(0, x, 4);
         },
         opts(kVt),
         {},
         "\x1b[0m\x1b[48;5;4m\x1b[4X\x1b[4C\x1b[0m"},
        {"runs split by colour",
         8,
         1,
         [](Grid &g) {
             // A run ends where the colour changes: columns 0 and 1 share palette entry 4, columns
             // 2 and 3 share an RGB value. Each run has its own erase and step of 2, with a reset
             // before the next colour opens.
             g.bgPalette(0, 0, 4).bgPalette(0, 1, 4).bgRgb(0, 2, {1, 2, 3}).bgRgb(0, 3, {1, 2, 3});
             // The unstyled x shows that the last run's background is reset before text follows;
             // otherwise x would be drawn on it.
             g.text(0, 4, "x");
         },
         opts(kVt),
         {},
         "\x1b[0m\x1b[48;5;4m\x1b[2X\x1b[2C\x1b[0m\x1b[48;2;1;2;3m\x1b[2X\x1b[2C\x1b[0mx"},
        {"a row of background cells is not blank in VT",
         4,
         2,
         [](Grid &g) { g.bgPalette(0, 0, 2).text(1, 0, "z"); },
         opts(kVt),
         {},
         "\x1b[0m\x1b[48;5;2m\x1b[1X\x1b[1C\x1b[0m\r\nz"},
        {"background cells are blank rows in HTML",
         4,
         2,
         [](Grid &g) { g.bgPalette(0, 0, 2).text(1, 0, "z"); },
         opts(kHtml),
         {},
         kHtmlOpen + "\nz</div>"},
        {"style changes and resets; closed at the page end",
         8,
         1,
         [red](Grid &g) { g.text(0, 0, "ab", red).text(0, 2, "c").text(0, 3, "d", bold()); },
         opts(kVt),
         {},
         "\x1b[0m\x1b[38;5;1mab\x1b[0mc\x1b[0m\x1b[1md\x1b[0m"},
        {"palette option resolves colours",
         8,
         1,
         [red](Grid &g) { g.text(0, 0, "a", red); },
         [] {
             // Static because the options keep a pointer to the palette and are used after this
             // lambda has returned.
             static terminal::color::Palette pal{};
             // Three different channel values, so swapped channels would show in 38;2;200;10;20.
             pal[1] = {200, 10, 20};
             Options o = opts(kVt);
             o.palette = &pal;
             return o;
         }(),
         {},
         "\x1b[0m\x1b[38;2;200;10;20ma\x1b[0m"},
        {"style closed before line breaks",
         4,
         2,
         [red](Grid &g) { g.text(0, 0, "a", red).text(1, 0, "b", red); },
         opts(kVt),
         {},
         "\x1b[0m\x1b[38;5;1ma\x1b[0m\r\n\x1b[0m\x1b[38;5;1mb\x1b[0m"},
        {"an empty cell with a style is painted as a space",
         4,
         1,
         [](Grid &g) { g.text(0, 0, "a").styledEmpty(0, 1, bold()).text(0, 2, "b"); },
         opts(kVt),
         {},
         "a\x1b[0m\x1b[1m \x1b[0mb"},
        {"a styled empty row is blank",
         4,
         2,
         [](Grid &g) { g.styledEmpty(0, 0, bold()).text(1, 0, "b"); },
         opts(kVt),
         {},
         "\r\nb"},
        {"owed blanks of a joined wrap are spaces after the style reset",
         4,
         2,
         [red](Grid &g) { g.text(0, 0, "ab", red).text(1, 0, "c", red).wrap(0); },
         opts(kVt, true, true),
         {},
         "\x1b[0m\x1b[38;5;1mab\x1b[0m  \x1b[0m\x1b[38;5;1mc\x1b[0m"},
        // The cursor waits in the last column to wrap: a step would stay on
        // the row above and the c would land on the d.
        {"blanks opening a joined row are spaces",
         4,
         2,
         [](Grid &g) { g.text(0, 0, "abcd").text(1, 2, "c").wrap(0); },
         opts(kVt, true, true),
         {},
         "abcd  c"},
        {"preamble colours",
         4,
         1,
         [](Grid &g) { g.text(0, 0, "a"); },
         [] {
             Options o = opts(kVt);
             // One digit, two digits with letters and the maximum: each channel is written as two
             // lower-case hex digits, so 1 becomes 01 and the colour reads 01/ab/ff. The
             // foreground goes out as OSC 10, then the background as OSC 11, both ahead of the
             // first cell.
             o.foreground = terminal::color::RGB{1, 0xab, 255};
             o.background = terminal::color::RGB{0, 0, 0x10};
             return o;
         }(),
         {},
         "\x1b]10;rgb:01/ab/ff\x1b\\\x1b]11;rgb:00/00/10\x1b\\a"},
    });
}

// A link is terminal state of its own: a new link replaces the open one without a close, while
// unlinked text, the spaces of a joined wrap and the page's end need a close first. A plain line
// break does not close it.
TEST(PageFormatterVt, Hyperlinks) {
    // OSC 8 with an empty URI ends the link that is open.
    const std::string close = "\x1b]8;;\x1b\\";
    runCases({
        {"link to link without a close; closed at the end",
         8,
         1,
         [](Grid &g) {
             g.text(0, 0, "abcd");
             // The end column is exclusive, so 0 to 2 covers a and b, and the next link starts at
             // 2 with no gap.
             ASSERT_TRUE(g.link(0, 0, 2, "http://a"));
             // An explicit id is written as the id=x1 parameter. The first link has none, and its
             // parameter field stays empty.
             ASSERT_TRUE(g.link(0, 2, 4, "http://b", std::string("x1")));
         },
         opts(kVt),
         {},
         "\x1b]8;;http://a\x1b\\ab\x1b]8;id=x1;http://b\x1b\\cd" + close},
        {"leaving a link closes it",
         8,
         1,
         [](Grid &g) {
             g.text(0, 0, "abc");
             // Only a is linked, so the close has to come before b or the rest of the row would
             // belong to the link.
             ASSERT_TRUE(g.link(0, 0, 1, "http://a"));
         },
         opts(kVt),
         {},
         "\x1b]8;;http://a\x1b\\a" + close + "bc"},
        {"owed blanks of a joined wrap are spaces after the link close",
         4,
         2,
         [](Grid &g) {
             // "ab" on four columns leaves two blanks, which the joined wrap carries to c. They
             // are written as spaces after the close, so they are not part of the link.
             g.text(0, 0, "ab").text(1, 0, "c").wrap(0);
             ASSERT_TRUE(g.link(0, 0, 2, "u"));
             // The URI is the same as in the row above, yet the link is opened again, because the
             // close before the spaces ended it.
             ASSERT_TRUE(g.link(1, 0, 1, "u"));
         },
         opts(kVt, true, true),
         {},
         "\x1b]8;;u\x1b\\ab" + close + "  \x1b]8;;u\x1b\\c" + close},
        {"a link stays open across a line break",
         4,
         2,
         [](Grid &g) {
             g.text(0, 0, "a").text(1, 0, "b");
             // Both rows give the same URI and id, so b counts as the same link: it is opened
             // once, spans the CR LF and is closed after b.
             ASSERT_TRUE(g.link(0, 0, 1, "u", std::string("same")));
             ASSERT_TRUE(g.link(1, 0, 1, "u", std::string("same")));
         },
         opts(kVt),
         {},
         "\x1b]8;id=same;u\x1b\\a\r\nb" + close},
        {"HTML links are escaped and not nested in styles",
         8,
         1,
         [](Grid &g) {
             g.text(0, 0, "ab", bold()).text(0, 2, "c");
             // The URI holds each character that needs care in an attribute: &, a double quote, <
             // and > become entities, and the UTF-8 pair C3 A9 is decoded to the single reference
             // &#233;. The id does not appear in the HTML.
             ASSERT_TRUE(g.link(0, 1, 3, "http://x/?a=1&b=\"<\xC3\xA9>", std::string("id")));
         },
         opts(kHtml),
         {},
         kHtmlOpen + "<div style=\"display: inline;font-weight: bold;\">a"
                     "<a href=\"http://x/?a=1&amp;b=&quot;&lt;&#233;&gt;\">b</div>c</a></div>"},
    });
}

// Link bytes a program stored could end the OSC string in the reader's
// terminal; such links are left out and their cells written as text.
TEST(PageFormatterVt, UnsafeLinksAreLeftOut) {
    // Expected solely after the good link of the second case. A link that is left out was never
    // opened, so the first case is bare "abc" without a close.
    const std::string close = "\x1b]8;;\x1b\\";
    // Each entry has one faulty field, so a failure points at the check for that field. C2 9C is
    // well-formed UTF-8 for a control character, while a lone 9B and the pair C0 80 are not valid
    // UTF-8 at all.
    struct Bad {
        const char *name;
        std::string uri;
        // The id is written into the same sequence as the URI, so a bad id drops the whole link
        // even when the URI is fine.
        std::optional<std::string> id;
    } bad[] = {
        {"ESC in the URI", "http://a\x1b]0;pwned\x07", std::nullopt},
        {"BEL in the URI", "http://a\x07", std::nullopt},
        {"C1 ST in the URI", "http://a\xC2\x9C", std::nullopt},
        {"raw C1 byte in the URI",
         "http://a\x9B"
         "31m",
         std::nullopt},
        {"DEL in the URI", "http://a\x7F", std::nullopt},
        {"control in the id", "http://ok", std::string("i\x1b\\")},
        {"invalid UTF-8 in the id", "http://ok", std::string("\xC0\x80")},
    };
    // The entry's name joins the case name and path in the failure trace, since both case names
    // repeat for every entry.
    for (const auto &b : bad) {
        SCOPED_TRACE(b.name);
        runCases({
            {"unsafe link alone",
             8,
             1,
             [&](Grid &g) {
                 g.text(0, 0, "abc");
                 // The link covers b and c, and their text must come out unchanged; dropping the
                 // link must not drop the cells.
                 ASSERT_TRUE(g.link(0, 1, 3, b.uri, b.id));
             },
             opts(kVt),
             {},
             "abc"},
            {"unsafe link after a safe one closes it",
             8,
             1,
             [&](Grid &g) {
                 g.text(0, 0, "abcd");
                 ASSERT_TRUE(g.link(0, 0, 1, "http://fine", std::string("f")));
                 ASSERT_TRUE(g.link(0, 1, 3, b.uri, b.id));
                 // The same URI and id as for a, but it is opened anew because the link was closed
                 // before b.
                 ASSERT_TRUE(g.link(0, 3, 4, "http://fine", std::string("f")));
             },
             opts(kVt),
             {},
             "\x1b]8;id=f;http://fine\x1b\\a" + close + "bc\x1b]8;id=f;http://fine\x1b\\d" + close},
        });
    }
}

// Text is escaped character by character: markup characters become entities, code points above
// U+007F decimal references, and controls up to U+007F pass through unchanged. Empty cells between
// written cells become spaces inside the element still open. The page's closing tag stands for one
// break, so "a" on three rows leaves {2, 3} where plain text leaves {3, 3}.
TEST(PageFormatterHtml, MarkupAndEscaping) {
    // Sets every attribute at once to pin down the order of the declarations and how they merge:
    // underline, strikethrough, overline and blink share one text-decoration-line, whereas faint,
    // invisible and inverse turn into opacity, visibility and filter.
    Style all;
    all.flags = Style::Flags::bold | Style::Flags::italic | Style::Flags::faint |
                Style::Flags::invisible | Style::Flags::inverse | Style::Flags::blink |
                Style::Flags::strikethrough | Style::Flags::overline;
    // Shows up twice: as "underline" in the decoration line and as "wavy" in the decoration style.
    all.setUnderline(Style::Underline::curly);
    // The three colours mix both kinds. Palette colours become variables such as
    // var(--vt-palette-3) since no palette is set, and the RGB background is written as rgb(1, 2,
    // 3).
    all.fg_color = Style::Color::palette(3);
    all.bg_color = Style::Color::rgb({1, 2, 3});
    all.underline_color = Style::Color::palette(200);
    runCases({
        {"markup characters and non-ASCII",
         8,
         1,
         [](Grid &g) { g.text(0, 0, "<a&b>'\"").put(0, 7, 0xE9); },
         opts(kHtml),
         {},
         kHtmlOpen + "&lt;a&amp;b&gt;&#39;&quot;&#233;</div>"},
        {"controls up to U+007F are written as they are",
         4,
         1,
         [](Grid &g) { g.put(0, 0, 0x7F).put(0, 1, 0x01); },
         opts(kHtml),
         {},
         kHtmlOpen + "\x7F\x01</div>"},
        {"every style declaration in order",
         4,
         1,
         [all](Grid &g) { g.text(0, 0, "x", all); },
         opts(kHtml),
         {},
         kHtmlOpen + "<div style=\"display: inline;color: var(--vt-palette-3);"
                     "background-color: rgb(1, 2, 3);text-decoration-color: var(--vt-palette-200);"
                     "text-decoration-line: underline line-through overline blink;"
                     "text-decoration-style: wavy;font-weight: bold;font-style: italic;"
                     "opacity: 0.5;visibility: hidden;filter: invert(100%);\">x</div></div>"},
        {"background cell is a styled space; blanks stay inside the element",
         4,
         1,
         [](Grid &g) { g.bgPalette(0, 0, 9).text(0, 2, "y"); },
         opts(kHtml),
         {},
         kHtmlOpen +
             "<div style=\"display: inline;background-color: var(--vt-palette-9);\">  </div>y"
             "</div>"},
        {"no style element is closed when none is open",
         4,
         2,
         [](Grid &g) { g.text(0, 0, "a", bold()).text(0, 1, "b"); },
         opts(kHtml),
         {},
         kHtmlOpen + "<div style=\"display: inline;font-weight: bold;\">a</div>b</div>"},
        {"the page end stands for one owed break",
         4,
         3,
         [](Grid &g) { g.text(0, 0, "a"); },
         opts(kHtml),
         {},
         kHtmlOpen + "a</div>",
         FormatState{2, 3}},
        {"preamble colours",
         4,
         1,
         [](Grid &g) { g.text(0, 0, "a"); },
         [] {
             Options o = opts(kHtml);
             // The same colours as in the VT preamble case, here written as #01abff and #000010
             // with leading zeros kept. They go into the page's opening tag, background before
             // foreground, the reverse of the VT order.
             o.foreground = terminal::color::RGB{1, 0xab, 255};
             o.background = terminal::color::RGB{0, 0, 0x10};
             return o;
         }(),
         {},
         "<div style=\"font-family: monospace; white-space: pre;background-color: #000010;"
         "color: #01abff;\">a</div>"},
        {"an empty range writes no preamble", 4, 1, [](Grid &g) { g.text(0, 0, "a"); }, opts(kHtml),
         Range().from(9), ""},
    });
}

} // namespace

} // namespace page_formatter_test
