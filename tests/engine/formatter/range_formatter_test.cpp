// Page-list ranges: the state carried across pages, the trailing rows of a
// repaint, the end moved past a spacer head, rectangles crossing pages, the
// pin map, a writer failing at every byte, and random content over several
// pages checked against a per-row reference renderer and the per-cell path.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "formatter/page_formatter.h"
#include "grid_fixture.h"
#include "support/budget_alloc.h"
#include "support/limited_writer.h"

namespace range_formatter_test {

using namespace formatter_test;
using terminal::formatter::FormatState;
using terminal::formatter::Options;
using terminal::formatter::OutputFormat;
using terminal::formatter::PinMap;
using terminal::formatter::RangeFormatter;
using terminal::point::Coordinate;
using test_support::BudgetAlloc;
using test_support::LimitedWriter;

namespace {

constexpr OutputFormat kFormats[] = {OutputFormat::plain, OutputFormat::vt, OutputFormat::html};

Options opts(OutputFormat f, bool trim = true, bool join = false) {
    Options o;
    o.output_format = f;
    o.trim_trailing_spaces = trim;
    o.join_soft_wraps = join;
    return o;
}

struct Span {
    uint64_t sy;
    uint16_t sx;
    uint64_t ey;
    uint16_t ex;
    bool rect = false;
};

RangeFormatter rangeOf(Grid &g, const Span &s, const Options &o) {
    RangeFormatter rf;
    rf.start = g.pin(s.sy, s.sx);
    rf.end = g.pin(s.ey, s.ex);
    rf.rectangle = s.rect;
    rf.options = o;
    return rf;
}

struct Rendered {
    std::string out;
    FormatState state;
};

Rendered render(Grid &g, const Span &s, const Options &o, bool runs = true,
                PinMap::Map *map = nullptr) {
    RangeFormatter rf = rangeOf(g, s, o);
    rf.cell_runs = runs;
    if (map) rf.pin_map = PinMap::Ref{lib::allocator::Allocator(), map};
    lib::StringWriter w;
    auto r = rf.format(w);
    EXPECT_TRUE(r.ok());
    return {w.out, r.ok() ? r.value() : FormatState{}};
}

std::string utf8(uint32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// The text of a cell that has text: its code point and grapheme cluster.
std::string cellText(const Page &p, const Cell *c) {
    std::string s = utf8(c->codepoint());
    if (!c->hasGrapheme()) return s;
    if (auto extra = p.lookupGrapheme(c)) {
        for (uint32_t cp : *extra)
            s += utf8(cp);
    }
    return s;
}

// Plain text of a range, row by row over the whole list with no notion of
// pages: each written row owes its line break to the next written row, empty
// cells before text become spaces, and a joined soft wrap carries its
// trailing blanks into its continuation.
std::string reference(Grid &g, Span s, bool trim, bool join) {
    const uint16_t cols = g.cols();
    if (join && !s.rect && g.cell(s.ey, s.ex)->wide() == Cell::Wide::spacer_head) {
        if (s.ex + 1 < cols) {
            ++s.ex;
        } else if (s.ey + 1 < g.rows()) {
            ++s.ey;
            s.ex = 0;
        }
    }
    std::string out;
    uint64_t rows_owed = 0, blanks_owed = 0;
    for (uint64_t y = s.sy; y <= s.ey; ++y) {
        const auto pin = g.pin(y);
        const Page &p = pin.node->page;
        const Row *row = p.getRow(pin.y);
        const Cell *cells = p.getCells(row);
        uint16_t first = (y == s.sy || s.rect) ? s.sx : 0;
        const uint16_t end = (y == s.ey || s.rect) ? s.ex + 1 : cols;
        if (first != 0) {
            if (cells[first].wide() == Cell::Wide::spacer_head) continue;
            if (cells[first].wide() == Cell::Wide::spacer_tail) --first;
        }
        bool any_text = false;
        for (uint16_t x = first; x < end; ++x)
            any_text |= cells[x].hasText();
        if (!any_text) {
            if (!(row->wrapContinuation() && join)) blanks_owed = 0;
            ++rows_owed;
            continue;
        }
        out.append(rows_owed, '\n');
        if (!(row->wrapContinuation() && join)) blanks_owed = 0;
        rows_owed = (row->wrap() && join) ? 0 : 1;
        for (uint16_t x = first; x < end; ++x) {
            const Cell *c = &cells[x];
            const auto w = c->wide();
            if (w == Cell::Wide::spacer_head || w == Cell::Wide::spacer_tail) continue;
            if (!c->hasText() || (c->codepoint() == ' ' && trim)) {
                ++blanks_owed;
                continue;
            }
            out.append(blanks_owed, ' ');
            blanks_owed = 0;
            out += cellText(p, c);
        }
    }
    return out;
}

// -- fixed cases -------------------------------------------------------------

TEST(RangeFormatter, TrailingRowsOfARepaint) {
    Grid g(10, 5);
    g.text(0, 0, "hi");
    const Span all{0, 0, 4, 9};
    EXPECT_EQ(render(g, all, opts(OutputFormat::vt, false)).out, "hi\r\n\r\n\r\n\r\n");
    EXPECT_EQ(render(g, all, opts(OutputFormat::vt, true)).out, "hi");
    EXPECT_EQ(render(g, all, opts(OutputFormat::plain, false)).out, "hi");
    EXPECT_EQ(render(g, all, opts(OutputFormat::html, false)).out,
              "<div style=\"font-family: monospace; white-space: pre;\">hi</div>");
}

// A range ending on the placeholder of a wide character that wrapped takes
// the character when joining, also when the next row is on the next page.
TEST(RangeFormatter, EndPastASpacerHeadWhenJoining) {
    Grid g(6, 2);
    g.text(0, 0, "abcde").spacerHead(0, 5).wrap(0).wide(1, 0, 0x4E2D).text(1, 2, "z");
    EXPECT_EQ(render(g, {0, 0, 0, 5}, opts(OutputFormat::plain, true, true)).out,
              "abcde\xE4\xB8\xAD");
    EXPECT_EQ(render(g, {0, 0, 0, 5}, opts(OutputFormat::plain, true, false)).out, "abcde");
    EXPECT_EQ(render(g, {0, 0, 0, 5, true}, opts(OutputFormat::plain, true, true)).out, "abcde");

    Grid paged(80, 700);
    ASSERT_GE(paged.nodeCount(), 2u);
    const uint64_t last = paged.list().first->page.size.rows - 1;
    paged.text(last, 0, "end").spacerHead(last, 79).wrap(last).wide(last + 1, 0, 0x4E2D);
    ASSERT_NE(paged.pin(last).node, paged.pin(last + 1).node);
    EXPECT_EQ(render(paged, {last, 0, last, 79}, opts(OutputFormat::plain, true, true)).out,
              "end" + std::string(76, ' ') + "\xE4\xB8\xAD");
}

TEST(RangeFormatter, EveryPageOfAnHtmlRangeIsItsOwnElement) {
    Grid g(80, 700);
    const uint64_t last = g.list().first->page.size.rows - 1;
    g.text(last, 0, "a").text(last + 1, 0, "b");
    const std::string open = "<div style=\"font-family: monospace; white-space: pre;\">";
    EXPECT_EQ(render(g, {last, 0, last + 1, 79}, opts(OutputFormat::html)).out,
              open + "a</div>" + open + "b</div>");
}

// A rectangle that does not start at column 0 still breaks the line where
// a page ends: the text must not depend on where pages end.
TEST(RangeFormatter, RectangleAcrossPagesKeepsTheLineBreak) {
    Grid g(80, 700);
    const uint64_t last = g.list().first->page.size.rows - 1;
    g.text(last - 1, 0, "0123456789").text(last, 0, "abcdefghij").text(last + 1, 0, "ABCDEFGHIJ");
    const Span rect{last - 1, 2, last + 1, 5, true};
    EXPECT_EQ(render(g, rect, opts(OutputFormat::plain)).out, "2345\ncdef\nCDEF");
    EXPECT_EQ(render(g, rect, opts(OutputFormat::vt)).out, "2345\r\ncdef\r\nCDEF");
}

TEST(PinMap, SmallCases) {
    // A one-page screen whose only text is a and b in row 0.
    {
        Grid g(8, 3);
        g.text(0, 0, "ab");
        PinMap::Map map;
        EXPECT_EQ(render(g, {0, 0, 2, 7}, opts(OutputFormat::plain), true, &map).out, "ab");
        ASSERT_EQ(map.nodes().size(), 1u);
        EXPECT_EQ(map.nodes()[0].first_index, 0u);
        EXPECT_EQ(map.nodes()[0].node, g.list().first);
        EXPECT_EQ(std::vector<Coordinate>(map.coordinates().begin(), map.coordinates().end()),
                  (std::vector<Coordinate>{{0, 0}, {1, 0}}));
        map.deinit(lib::allocator::Allocator());
    }
    using Spot = std::pair<size_t, Coordinate>;
    const struct {
        const char *name;
        uint16_t cols;
        std::function<void(Grid &)> fill;
        Options options;
        std::string out;
        std::vector<Spot> spots; // byte index and its coordinate
    } cases[] = {
        // The breaks stand at (0, 0) and then the start of row 1; the leading
        // blanks walk back from the character, whose three bytes name it.
        {"three-byte character",
         8,
         [](Grid &g) { g.put(2, 4, 0x20AC); },
         opts(OutputFormat::plain),
         "\n\n    \xE2\x82\xAC",
         {{0, {0, 0}},
          {1, {0, 1}},
          {2, {3, 2}},
          {3, {2, 2}},
          {4, {1, 2}},
          {5, {0, 2}},
          {6, {4, 2}},
          {7, {4, 2}},
          {8, {4, 2}}}},
        {"owed blanks as spaces",
         8,
         [](Grid &g) { g.text(1, 2, "x").text(1, 5, "y"); },
         opts(OutputFormat::plain),
         "\n  x  y",
         {{0, {0, 0}},
          {1, {1, 1}},
          {2, {0, 1}},
          {3, {2, 1}},
          {4, {4, 1}},
          {5, {3, 1}},
          {6, {5, 1}}}},
        // The two spaces before (0, 3) stand for (79, 2) and (78, 2).
        {"blanks spilled from a joined wrap",
         80,
         [](Grid &g) { g.text(2, 0, std::string(78, 'a')).text(3, 0, "b").wrap(2); },
         opts(OutputFormat::plain, true, true),
         "\n\n" + std::string(78, 'a') + "  b",
         {{2 + 78, {79, 2}}, {2 + 79, {78, 2}}, {2 + 80, {0, 3}}}},
        // The step names the first skipped cell, the style opening the cell
        // it precedes, the reset the last cell written.
        {"VT cursor step and closing markup",
         8,
         [](Grid &g) { g.text(0, 0, "a").text(0, 3, "b", bold()); },
         opts(OutputFormat::vt),
         "a\x1b[2C\x1b[0m\x1b[1mb\x1b[0m",
         {{0, {0, 0}}, {1, {1, 0}}, {4, {1, 0}}, {5, {3, 0}}, {13, {3, 0}}, {17, {3, 0}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool runs : {true, false}) {
            Grid g(c.cols, 4);
            c.fill(g);
            PinMap::Map map;
            EXPECT_EQ(
                render(g, {0, 0, 3, static_cast<uint16_t>(c.cols - 1)}, c.options, runs, &map).out,
                c.out);
            ASSERT_EQ(map.size(), c.out.size());
            for (const auto &[i, want] : c.spots)
                EXPECT_EQ(map.coordinates()[i], want) << "byte " << i;
            map.deinit(lib::allocator::Allocator());
        }
    }
}

TEST(PinMap, NodeTable) {
    Grid g(80, 700);
    const uint64_t last = g.list().first->page.size.rows - 1;
    g.text(last, 0, "a").text(last + 1, 0, "b");
    PinMap::Map map;
    render(g, {last, 0, last + 1, 79}, opts(OutputFormat::plain), true, &map);
    ASSERT_EQ(map.nodes().size(), 2u);
    EXPECT_EQ(map.nodes()[0].node, g.pin(last).node);
    EXPECT_EQ(map.nodes()[1].node, g.pin(last + 1).node);
    EXPECT_EQ(map.nodes()[1].first_index, 1u);
    const auto a = lib::allocator::Allocator();
    const size_t n = map.nodes().size();
    ASSERT_TRUE(map.setNode(a, g.pin(last + 1).node).ok());
    EXPECT_EQ(map.nodes().size(), n);
    ASSERT_TRUE(map.append(a, g.pin(0), 0).ok());
    EXPECT_EQ(map.nodes().size(), n);
    EXPECT_EQ(map.size(), 3u);
    auto loc = map.lookup(2);
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->node, g.pin(last + 1).node);
    EXPECT_EQ(loc->coord, (Coordinate{0, 0}));
    EXPECT_FALSE(map.lookup(3));
    map.deinit(a);
}

// -- random content over several pages ---------------------------------------

Style randomStyle(std::mt19937 &rng) {
    static const Style kStyles[] = {
        Style{},
        fgPalette(1),
        bold(),
        fgPalette(200),
        [] {
            Style s;
            s.bg_color = Style::Color::rgb({10, 20, 30});
            s.setUnderline(Style::Underline::dashed);
            return s;
        }(),
    };
    return kStyles[rng() % std::size(kStyles)];
}

void fillRandom(Grid &g, std::mt19937 &rng, bool with_links) {
    const uint16_t cols = g.cols();
    auto pct = [&](unsigned p) { return rng() % 100 < p; };
    for (uint64_t y = 0; y < g.rows(); ++y) {
        if (pct(15)) continue; // an empty row
        if (pct(10)) {
            // A line of words in one style, as most output is.
            const Style st = randomStyle(rng);
            const uint16_t n = static_cast<uint16_t>(cols - rng() % 12);
            for (uint16_t x = 0; x < n; ++x)
                g.put(y, x, rng() % 6 == 0 ? ' ' : 'a' + rng() % 26, st);
            continue;
        }
        uint16_t x = 0;
        if (pct(20)) x = static_cast<uint16_t>(rng() % cols);
        const uint16_t stop = pct(50) ? cols : static_cast<uint16_t>(rng() % cols);
        while (x < stop) {
            const unsigned k = rng() % 100;
            if (k < 45) {
                const Style st = randomStyle(rng);
                for (unsigned n = 1 + rng() % 8; n && x < stop; --n)
                    g.put(y, x++, 'a' + rng() % 26, st);
            } else if (k < 55) {
                x += 1 + rng() % 4; // empty cells
            } else if (k < 63) {
                g.put(y, x++, ' ');
            } else if (k < 68 && x + 1 < stop) {
                g.wide(y, x, 0x4E00 + rng() % 200, randomStyle(rng));
                x += 2;
            } else if (k < 71) {
                g.grapheme(y, x++, 'e', {0x301});
            } else if (k < 73) {
                g.put(y, x++, pct(50) ? 0xD800 : 0x110000);
            } else if (k < 78) {
                const uint8_t idx = rng() % 3;
                for (unsigned n = 1 + rng() % 4; n && x < stop; --n)
                    g.bgPalette(y, x++, idx);
            } else if (k < 80) {
                g.bgRgb(y, x++, {1, 2, static_cast<uint8_t>(rng() % 2)});
            } else if (k < 83) {
                g.styledEmpty(y, x++, randomStyle(rng));
            } else if (k < 85 && with_links) {
                const uint16_t n = static_cast<uint16_t>(std::min<int>(1 + rng() % 5, stop - x));
                for (uint16_t i = 0; i < n; ++i)
                    g.put(y, x + i, 'A' + rng() % 26);
                static const char *kUris[] = {"http://a/", "http://b/\x1b]0;x\x07", "file:///c"};
                const unsigned u = rng() % 3;
                g.link(y, x, x + n, kUris[u],
                       pct(50) ? std::optional<std::string>("id" + std::to_string(u))
                               : std::nullopt);
                x += n;
            } else {
                g.put(y, x++, '0' + rng() % 10);
            }
        }
        // A wide character that did not fit leaves a spacer head and wraps.
        if (y + 1 < g.rows() && pct(5)) {
            g.spacerHead(y, cols - 1).wrap(y).wide(y + 1, 0, 0x4E2D);
        } else if (y + 1 < g.rows() && pct(20)) {
            g.wrap(y);
        }
    }
}

Span randomSpan(Grid &g, std::mt19937 &rng) {
    const uint64_t rows = g.rows();
    const uint16_t cols = g.cols();
    // Start near a page boundary most of the time.
    uint64_t sy = rng() % rows;
    if (rng() % 4 != 0) {
        const uint64_t b = g.list().first->page.size.rows;
        sy = b > 3 ? b - 1 - rng() % 4 : 0;
    }
    uint64_t ey = std::min<uint64_t>(rows - 1, sy + rng() % 900);
    Span s{sy, static_cast<uint16_t>(rng() % cols), ey, static_cast<uint16_t>(rng() % cols),
           rng() % 3 == 0};
    if ((s.rect || s.sy == s.ey) && s.sx > s.ex) std::swap(s.sx, s.ex);
    return s;
}

// Checks the pin map of a rendering: one coordinate per byte, a well-formed
// node table, and in plain text every byte of a cell's text names that cell.
void checkPinMap(const PinMap::Map &map, const std::string &out, OutputFormat f) {
    ASSERT_EQ(map.size(), out.size());
    const auto nodes = map.nodes();
    if (out.empty()) return;
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes[0].first_index, 0u);
    for (size_t i = 1; i < nodes.size(); ++i) {
        EXPECT_LE(nodes[i - 1].first_index, nodes[i].first_index);
        EXPECT_NE(nodes[i - 1].node, nodes[i].node);
    }
    // Every byte, markup and line breaks included, names a cell of its page.
    for (size_t i = 0; i < out.size(); ++i) {
        const auto at = map.lookup(i);
        ASSERT_TRUE(at) << "byte " << i;
        ASSERT_LT(at->coord.x, at->node->page.size.cols) << "byte " << i;
        ASSERT_LT(at->coord.y, at->node->page.size.rows) << "byte " << i;
    }
    if (f != OutputFormat::plain) return;
    // Group bytes by coordinate; a group (less the line breaks that share
    // its coordinate: the first break of a run stands where the text before
    // it ended, a further one at the start of a row) is the text of its cell,
    // or spaces standing for empty cells.
    for (size_t i = 0; i < out.size();) {
        const auto at = map.lookup(i);
        ASSERT_TRUE(at);
        size_t j = i + 1;
        while (j < out.size()) {
            const auto next = map.lookup(j);
            if (next->node != at->node || !(next->coord == at->coord)) break;
            ++j;
        }
        std::string group = out.substr(i, j - i);
        std::erase(group, '\n');
        // Blanks owed from before a page's first cell cannot walk back into
        // the previous page and stand at that first cell with its text.
        if (at->coord == Coordinate{0, 0} && group.size() > 1)
            group.erase(0, std::min(group.find_first_not_of(' '), group.size() - 1));
        if (!group.empty()) {
            const Page &p = at->node->page;
            ASSERT_LT(at->coord.x, p.size.cols);
            ASSERT_LT(at->coord.y, p.size.rows);
            const Cell *c = p.getCell(at->coord.x, at->coord.y);
            if (c->hasText() && group != " ")
                EXPECT_EQ(group, cellText(p, c)) << "byte " << i;
            else
                EXPECT_EQ(group, std::string(group.size(), ' ')) << "byte " << i;
        }
        i = j;
    }
}

TEST(RangeFormatterDifferential, RandomContentAcrossPages) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Grid g(80, 1800);
        ASSERT_GE(g.nodeCount(), 3u);
        fillRandom(g, rng, true);
        for (int i = 0; i < 40; ++i) {
            const Span s = randomSpan(g, rng);
            const bool trim = rng() % 2, join = rng() % 2;
            SCOPED_TRACE(testing::Message()
                         << "rows " << s.sy << ".." << s.ey << " cols " << s.sx << ".." << s.ex
                         << (s.rect ? " rect" : "") << " trim " << trim << " join " << join);
            const std::string want = reference(g, s, trim, join);
            EXPECT_EQ(render(g, s, opts(OutputFormat::plain, trim, join)).out, want);
            for (OutputFormat f : kFormats) {
                SCOPED_TRACE(static_cast<int>(f));
                const Options o = opts(f, trim, join);
                const Rendered fast = render(g, s, o, true);
                const Rendered slow = render(g, s, o, false);
                EXPECT_EQ(fast.out, slow.out);
                EXPECT_EQ(fast.state, slow.state);
                PinMap::Map map;
                const Rendered mapped = render(g, s, o, i % 2 == 0, &map);
                EXPECT_EQ(mapped.out, fast.out);
                checkPinMap(map, mapped.out, f);
                map.deinit(lib::allocator::Allocator());
            }
        }
    }
}

// Blank rows at the end of one page and the start of the next owe their line
// breaks to the row written in the next page; the breaks' coordinates must
// still name rows of that page.
TEST(PinMap, LineBreaksCarriedIntoTheNextPage) {
    const uint64_t b = Grid(80, 700).list().first->page.size.rows;
    // The second page holds six rows, the last of them written.
    Grid g(80, static_cast<uint32_t>(b + 6));
    ASSERT_EQ(g.nodeCount(), 2u);
    g.text(b - 3, 0, "a").text(b + 5, 0, "z");
    for (OutputFormat f : kFormats) {
        SCOPED_TRACE(static_cast<int>(f));
        PinMap::Map map;
        const std::string out = render(g, {0, 0, b + 5, 79}, opts(f, false), true, &map).out;
        checkPinMap(map, out, f);
        const size_t z = out.find('z');
        ASSERT_NE(z, std::string::npos);
        const auto at = map.lookup(z);
        ASSERT_TRUE(at);
        EXPECT_EQ(at->node, g.pin(b + 5).node);
        EXPECT_EQ(at->coord, (Coordinate{0, 5}));
        // The last break stands for the row just above.
        const auto brk = map.lookup(z - 1);
        ASSERT_TRUE(brk);
        EXPECT_EQ(brk->node, g.pin(b + 5).node);
        EXPECT_EQ(brk->coord, (Coordinate{0, 4}));
        map.deinit(lib::allocator::Allocator());
    }
}

// -- failures ----------------------------------------------------------------

TEST(RangeFormatterFailure, WriterFailingAtEveryByte) {
    std::mt19937 rng(7);
    Grid g(80, 700);
    fillRandom(g, rng, true);
    const uint64_t b = g.list().first->page.size.rows;
    const Span s{b - 6, 3, b + 4, 40};
    for (OutputFormat f : kFormats) {
        SCOPED_TRACE(static_cast<int>(f));
        const Options o = opts(f, false, true);
        const std::string full = render(g, s, o).out;
        ASSERT_GT(full.size(), 100u);
        for (bool with_map : {false, true}) {
            for (size_t limit = 0; limit <= full.size(); ++limit) {
                LimitedWriter w(limit);
                PinMap::Map map;
                RangeFormatter rf = rangeOf(g, s, o);
                if (with_map) rf.pin_map = PinMap::Ref{lib::allocator::Allocator(), &map};
                auto r = rf.format(w);
                lib::Status st = r.ok() ? w.flush() : lib::Status(r.error());
                if (limit < full.size()) {
                    ASSERT_FALSE(st.ok()) << limit;
                    EXPECT_EQ(st.error(), lib::Error::WriteFailed);
                    ASSERT_EQ(w.taken, full.substr(0, w.taken.size())) << limit;
                } else {
                    ASSERT_TRUE(st.ok());
                    EXPECT_EQ(w.taken, full);
                }
                map.deinit(lib::allocator::Allocator());
            }
        }
    }
}

TEST(RangeFormatterFailure, PinMapThatCannotGrowIsAWriteFailure) {
    std::mt19937 rng(9);
    Grid g(80, 700);
    fillRandom(g, rng, false);
    const uint64_t b = g.list().first->page.size.rows;
    const Span s{b - 40, 0, b + 40, 79};
    for (OutputFormat f : kFormats) {
        SCOPED_TRACE(static_cast<int>(f));
        bool succeeded = false;
        for (int budget = 0; budget < 64 && !succeeded; ++budget) {
            BudgetAlloc ba{budget};
            PinMap::Map map;
            RangeFormatter rf = rangeOf(g, s, opts(f));
            rf.pin_map = PinMap::Ref{ba.handle(), &map};
            lib::StringWriter w;
            auto r = rf.format(w);
            if (r.ok()) {
                succeeded = true;
                EXPECT_EQ(map.size(), w.out.size());
            } else {
                EXPECT_EQ(r.error(), lib::Error::WriteFailed);
            }
            map.deinit(ba.handle());
        }
        EXPECT_TRUE(succeeded);
    }
}

} // namespace

} // namespace range_formatter_test
