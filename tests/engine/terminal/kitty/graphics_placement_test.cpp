// Placement geometry, the delete command's selectors and the hooks of the
// terminal's own edits (erasing the screen and the history, scrolling a
// partial region), on a real terminal and page list.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/kitty_store.h"
#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/terminal_checks.h"
#include "support/terminal_fixture.h"

namespace graphics_placement_test {

namespace {

using terminal::kitty::graphics_command::DeleteRequest;
using terminal::kitty::graphics_image::Image;
using test_support::expectSoundWithImages;
using test_support::ImageSpec;
using test_support::PlaceSpec;
using test_support::TestTerminal;
namespace kgs = terminal::kitty::graphics_storage;
using Tag = kgs::Placement::Location::Tag;
using Selector = DeleteRequest::Selector;
using terminal::point::Point;
using PTag = terminal::point::Tag;

// The largest value a 32-bit count can hold. With 10-pixel cells, kMax columns do not fit in 32
// bits, so the cases that use it show whether a sum or product stops at the limit or wraps round
// to a small number.
constexpr uint32_t kMax = UINT32_MAX;

// 80 x 24 cells of 10 x 20 pixels, with unlimited history.
std::unique_ptr<TestTerminal> makeTerminal(uint32_t width_px = 800, uint32_t height_px = 480) {
    // The pixel sizes are written straight into the terminal, without a resize. A cell is the
    // pixel size divided by the grid, so the defaults give 800 / 80 = 10 by 480 / 24 = 20, while a
    // width of 50 gives 50 / 80 = 0, which is how the cases below get an unusable cell.
    auto t = std::make_unique<TestTerminal>(
        80, 24, [](terminal::Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
    (*t)->width_px = width_px;
    (*t)->height_px = height_px;
    return t;
}

// Follows whichever screen is active at the time of the call, so after a screen switch the same
// call returns another store. A test that needs the earlier one has to hold on to the reference.
kgs::ImageStorage &store(TestTerminal &t) { return t.screen().kitty_images; }

// Rows scroll into the history until the last page node holds `last_rows`.
void growUntilLastNodeHolds(TestTerminal &t, uint16_t last_rows) {
    // A failed grow() returns only from this helper: the test is marked as failed but the caller
    // goes on.
    auto &s = t.screen();
    // The first condition demands a second node, since a single node could hold `last_rows` rows
    // by chance. Asking for 23 rows under a 24-row screen puts active row 0 at the end of the node
    // before and rows 1 to 23 in the last one.
    while (s.pages.first == s.pages.last || s.pages.last->page.size.rows != last_rows)
        ASSERT_TRUE(s.pages.grow().ok());
    // grow() works on the page list directly and moves the active area down, so the screen's
    // cursor has to be reloaded before the screen is used again.
    s.cursorReload();
}

// Walks the slots of the image table and skips the free ones. The ids go into a set so that a
// comparison does not depend on the slot each image landed in.
std::set<uint32_t> storedIds(TestTerminal &t) {
    std::set<uint32_t> ids;
    auto &s = store(t);
    for (size_t i = 0; i < s.images.slots(); ++i)
        if (s.images.occupied(i)) ids.insert(s.images.at(i).key);
    return ids;
}

// Copies the geometry fields only. The position, z-index, ids and tag of the spec are dropped and
// nothing enters a store, so the result has no pin; it suits pixelSize(), gridSize() and
// clipBottom(), while rect() needs a placement made with place().
kgs::Placement placement(const PlaceSpec &p) {
    kgs::Placement out;
    out.x_offset = p.x_offset;
    out.y_offset = p.y_offset;
    out.source_x = p.source_x;
    out.source_y = p.source_y;
    out.source_width = p.source_width;
    out.source_height = p.source_height;
    out.columns = p.columns;
    out.rows = p.rows;
    return out;
}

// ---------------------------------------------------------------------------
// Geometry

TEST(KittyGeometry, PixelSize) {
    // Each offset is first limited to the last pixel of a cell and then taken off the cells'
    // extent. With 3 columns, 2 rows and offsets 4 and 25, the width is 3 * 10 - 4 = 26 and the
    // height 2 * 20 - 19 = 21. Offsets of 50 in a single cell become 9 and 19 and leave 1 x 1.
    struct Case {
        const char *name;
        // With one dimension given, the other follows the aspect of the source: 3 columns are 30
        // pixels, so the height is 30 * 50 / 100 = 15, and 2 rows are 40 pixels, so the width is
        // 40 * 100 / 50 = 80. An empty source has no aspect to divide by, so the derived side is
        // expected to be 0.
        PlaceSpec p;
        // A width of 50 makes the cell 0 pixels wide. Three columns then give 0, and the offset of
        // 4 must not take that below zero. With only rows given, the cell width is not needed and
        // the result stays 80 x 40.
        uint32_t width_px; // of the terminal, for 80 columns
        kgs::Size want;
    } cases[] = {
        {"the image", {}, 800, {100, 50}},
        {"source from x", {.source_x = 30}, 800, {70, 50}},
        {"source width inside", {.source_x = 30, .source_width = 20}, 800, {20, 50}},
        {"source width past the edge", {.source_x = 30, .source_width = 90}, 800, {70, 50}},
        {"source outside the image", {.source_x = 200, .source_y = 60}, 800, {0, 0}},
        {"columns and rows",
         {.columns = 3, .rows = 2, .x_offset = 4, .y_offset = 25},
         800,
         {26, 21}},
        {"only columns: height by aspect", {.columns = 3}, 800, {30, 15}},
        {"only rows: width by aspect", {.rows = 2}, 800, {80, 40}},
        {"only columns, empty source", {.columns = 3, .source_x = 100}, 800, {30, 0}},
        {"only rows, empty source", {.rows = 2, .source_y = 50}, 800, {0, 40}},
        {"offset beyond the cell",
         {.columns = 1, .rows = 1, .x_offset = 50, .y_offset = 50},
         800,
         {1, 1}},
        {"product saturates", {.columns = kMax, .rows = 1}, 800, {kMax, 20}},
        {"product saturates, offset off the top",
         {.columns = kMax, .rows = 1, .x_offset = 5},
         800,
         {kMax - 5, 20}},
        {"unusable cell width", {.columns = 3, .rows = 2, .x_offset = 4}, 50, {0, 40}},
        {"unusable cell width, only rows", {.rows = 2}, 50, {80, 40}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto t = makeTerminal(c.width_px);
        // Every case measures the same 100 x 50 image, so source_x = 30 leaves 70 pixels, and a
        // source width of 90 from there is cut to those 70.
        EXPECT_EQ(placement(c.p).pixelSize(100, 50, **t), c.want);
    }
}

TEST(KittyGeometry, GridSize) {
    // Derived sizes add the offset to the pixel size and round up to whole cells: 100 / 10 = 10
    // columns and 50 / 20 gives 3 rows. An x offset of 5 makes 105 pixels, hence 11 columns. An
    // offset of 99 counts as 9, so the result is again 11 and not 20.
    struct Case {
        const char *name;
        // With only columns given, the 3 columns are 30 pixels wide and so 15 high, which fits in
        // 1 row. With only rows given, the 2 rows are 40 pixels high and so 80 wide, which takes 8
        // columns.
        PlaceSpec p;
        // For the image kMax pixels wide, adding the offset of 9 has to stop at 4,294,967,295,
        // which rounds up to 429,496,730 columns of 10 pixels. A sum that wrapped would come to 8
        // and give a single column.
        uint32_t image_w, image_h;
        // A size too small for the grid, such as 50 pixels over 80 columns, gives a 0 cell and a
        // count of 0 in that direction alone. When both counts are given they are returned as they
        // are, since no cell size is needed.
        uint32_t width_px, height_px;
        kgs::Size want;
    } cases[] = {
        {"both given", {.columns = 3, .rows = 2}, 100, 50, 800, 480, {3, 2}},
        {"both given, unusable cells", {.columns = 3, .rows = 2}, 100, 50, 5, 5, {3, 2}},
        {"from the image", {}, 100, 50, 800, 480, {10, 3}},
        {"offsets push into the next cell",
         {.x_offset = 5, .y_offset = 10},
         100,
         50,
         800,
         480,
         {11, 3}},
        {"offsets clamp to the cell", {.x_offset = 99, .y_offset = 99}, 100, 40, 800, 480, {11, 3}},
        {"only columns", {.columns = 3}, 100, 50, 800, 480, {3, 1}},
        {"only rows", {.rows = 2}, 100, 50, 800, 480, {8, 2}},
        {"unusable width", {}, 100, 50, 50, 480, {0, 3}},
        {"unusable height", {}, 100, 50, 800, 10, {10, 0}},
        {"sum saturates", {.x_offset = 9}, kMax, 1, 800, 480, {429'496'730, 1}},
        {"empty image", {}, 0, 0, 800, 480, {0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto t = makeTerminal(c.width_px, c.height_px);
        // The image is built by hand with only its dimensions set and is never stored; it carries
        // no pixel data.
        Image img;
        img.width = c.image_w;
        img.height = c.image_h;
        EXPECT_EQ(placement(c.p).gridSize(img, **t), c.want);
    }
}

TEST(KittyGeometry, Rect) {
    auto t = makeTerminal();
    ASSERT_TRUE(test_support::addImage(**t, {.id = 1, .width = 100, .height = 60}).ok());
    // An image of 0 x 0 pixels covers 0 x 0 cells, and an empty grid has no rectangle.
    ASSERT_TRUE(test_support::addImage(**t, {.id = 2, .width = 0, .height = 0}).ok());
    // Both corners are inclusive. The 100 x 60 image takes 10 columns and 3 rows, so from (5,2) it
    // reaches (14,4), and from column 75 it is cut at 79. With 9 rows the height is 180 pixels and
    // the width 180 * 100 / 60 = 300, hence columns 0 to 29, and the rows from 22 on stop at 23.
    struct Case {
        const char *name;
        PlaceSpec p;
        bool present;
        uint16_t x0 = 0, x1 = 0;
        uint32_t y0 = 0, y1 = 0; // active rows
    } cases[] = {
        {"derived size", {.image_id = 1, .x = 5, .y = 2}, true, 5, 14, 2, 4},
        {"clipped at the right edge", {.image_id = 1, .x = 75, .y = 2}, true, 75, 79, 2, 4},
        {"rows past the end stop at the last row",
         {.image_id = 1, .x = 0, .y = 22, .rows = 9},
         true,
         0,
         29,
         22,
         23},
        {"column count saturates",
         {.image_id = 1, .x = 3, .columns = kMax, .rows = 1},
         true,
         3,
         79,
         0,
         0},
        {"zero size", {.image_id = 2, .x = 5, .y = 2}, false},
        {"virtual", {.image_id = 1, .tag = Tag::virtual_}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The terminal is shared by all cases and earlier placements stay in it. That does no
        // harm, because each rectangle is asked of the one placement found by its own key.
        auto key = test_support::place(**t, c.p);
        ASSERT_TRUE(key.ok());
        const auto &p = *store(*t).placements.get(key.value());
        const Image &img = *store(*t).images.get(c.p.image_id);
        auto r = p.rect(img.width, img.height, **t);
        ASSERT_EQ(r.has_value(), c.present);
        if (!r) continue;
        auto &pages = t->screen().pages;
        EXPECT_EQ(r->top_left.x, c.x0);
        EXPECT_EQ(r->bottom_right.x, c.x1);
        // A pin counts its row within its own page node, so the corners are turned into active
        // coordinates before they are compared with the expected rows.
        EXPECT_EQ(pages.pointFromPin(PTag::active, r->top_left)->coord.y, c.y0);
        EXPECT_EQ(pages.pointFromPin(PTag::active, r->bottom_right)->coord.y, c.y1);
    }
    // A pin whose row went away has no rectangle.
    auto key = test_support::place(**t, {.image_id = 1});
    ASSERT_TRUE(key.ok());
    auto &p = *store(*t).placements.get(key.value());
    // The flag is set by hand to stand for a row that was dropped; the pin itself still exists,
    // and rect() has to look at the flag before using the position.
    p.location.pin->garbage = true;
    EXPECT_FALSE(p.rect(100, 60, **t));
}

TEST(KittyGeometry, ClipBottom) {
    struct Case {
        const char *name;
        PlaceSpec p;
        // `cut` is the number of rows to take off the bottom and `rows_in_cells` the height before
        // the cut. Given rows scale the source: 60 * 2 / 3 = 40 pixels stay and rows becomes 2.
        // Derived rows count pixels of the remaining cells less the offset: 2 * 20 - 15 = 25, or
        // 20 - 19 = 1, and rows stays 0 so that it is still derived.
        uint32_t cut, rows_in_cells;
        // False means that nothing remains to be shown. That happens when the cut takes every row,
        // and also when the source starts below the image (70 of 60 pixels), even though 2 rows
        // would be left. In both cases the placement's fields keep their old values.
        bool left;
        // From source_y = 50 only 10 of the 60 pixels are left, and two thirds of them come to 7.
        // Clipping at the bottom leaves source_y alone.
        uint32_t source_y, source_height, rows;
    } cases[] = {
        {"given rows: a third goes", {.rows = 3}, 1, 3, true, 0, 40, 2},
        {"given rows: all go", {.rows = 3}, 3, 3, false, 0, 0, 3},
        {"derived rows", {}, 1, 3, true, 0, 40, 0},
        {"derived rows with an offset", {.y_offset = 15}, 1, 3, true, 0, 25, 0},
        {"derived rows: offset eats the rest", {.y_offset = 19}, 2, 3, true, 0, 1, 0},
        {"derived rows: all go", {}, 3, 3, false, 0, 0, 0},
        {"part of the source", {.rows = 3, .source_y = 50}, 1, 3, true, 50, 7, 2},
        {"source below the image", {.rows = 3, .source_y = 70}, 1, 3, false, 70, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto t = makeTerminal();
        kgs::Placement p = placement(c.p);
        // clipBottom() edits the placement in place, so the fields are checked after the call.
        EXPECT_EQ(p.clipBottom(100, 60, **t, c.cut, c.rows_in_cells), c.left);
        EXPECT_EQ(p.source_y, c.source_y);
        EXPECT_EQ(p.source_height, c.source_height);
        EXPECT_EQ(p.rows, c.rows);
        if (c.left) {
            // The rest of the source rectangle is made explicit.
            EXPECT_EQ(p.source_x, 0u);
            EXPECT_EQ(p.source_width, 100u);
        }
    }
}

// Rows of a rectangle that crosses from one page node into the next.
TEST(KittyGeometry, ContainmentAcrossPageNodes) {
    auto t = makeTerminal();
    // Leaves active row 0 in the node before the last, so that a rectangle starting there crosses
    // the border right after its first row.
    growUntilLastNodeHolds(*t, 23);
    auto &pages = t->screen().pages;
    ASSERT_TRUE(test_support::addImage(**t, {.id = 1}).ok());
    auto key = test_support::place(**t, {.image_id = 1, .columns = 2, .rows = 3});
    ASSERT_TRUE(key.ok());
    // Columns and rows are both given, so the image size passed here has no influence on the
    // rectangle.
    const auto r = store(*t).placements.get(key.value())->rect(2, 2, **t);
    ASSERT_TRUE(r);
    // Guards the setup: if both corners were in one node, the loop below would pass without
    // testing the crossing.
    ASSERT_NE(r->top_left.node, r->bottom_right.node);
    for (uint32_t y = 0; y < 24; ++y) {
        auto pin = pages.pin(Point{PTag::active, {0, y}});
        // Row numbers of different nodes cannot be compared directly. Row 0 is the last row of its
        // node and has a high number there, while rows 1 and 2 are numbers 0 and 1 of the next
        // node, so a plain range check on y would find none of them.
        EXPECT_EQ(kgs::rowInRect(pin->node, pin->y, *r), y <= 2) << "row " << y;
    }
    // The oldest row of the history lies above the rectangle and must not count, even if it shares
    // a node with the top corner.
    auto above = pages.pin(Point{PTag::screen, {0, 0}});
    EXPECT_FALSE(kgs::rowInRect(above->node, above->y, *r));
}

// ---------------------------------------------------------------------------
// The delete command

// Images: 1, 2 (number 5), 3 (number 5, newer), 4, 5, 6 (never placed).
// Placements (1-based cells in comments):
//   A 1/1 at (0,0) 2x2 z0     B 1/2 at (10,5) 3x1 z1    C 2/1 at (10,5) 1x1 z2
//   D 3/1 at (20,10) 2x3 z1   E 4 virtual z1             F 4/7 parent A z1
//   G 5/1 at (79,23) 5x2 z0 (clipped to one cell)
struct Scene {
    std::unique_ptr<TestTerminal> t = makeTerminal();
    // Ordered by letter, so left() builds its string in alphabetical order and a case can compare
    // it with a literal.
    std::map<char, kgs::PlacementKey> keys;
    size_t base_pins = 0;

    Scene() {
        base_pins = t->screen().pages.trackedPins().size();
        // Ids are added in ascending order, which is what makes image 3 the newer of the two that
        // carry number 5.
        for (uint32_t id = 1; id <= 6; ++id)
            EXPECT_TRUE(
                test_support::addImage(**t, {.id = id, .number = id == 2 || id == 3 ? 5u : 0u})
                    .ok());
        put('A', {.image_id = 1, .placement_id = 1, .columns = 2, .rows = 2});
        put('B',
            {.image_id = 1, .placement_id = 2, .x = 10, .y = 5, .columns = 3, .rows = 1, .z = 1});
        put('C',
            {.image_id = 2, .placement_id = 1, .x = 10, .y = 5, .columns = 1, .rows = 1, .z = 2});
        put('D',
            {.image_id = 3, .placement_id = 1, .x = 20, .y = 10, .columns = 2, .rows = 3, .z = 1});
        put('E', {.image_id = 4, .placement_id = 1, .tag = Tag::virtual_, .z = 1});
        // Needs A to be in `keys` already: the lookup would otherwise insert an empty key and F
        // would get no real parent. As A's child, F goes whenever A goes, whichever selector took
        // A.
        put('F', {.image_id = 4,
                  .placement_id = 7,
                  .tag = Tag::parent,
                  .parent = keys['A'],
                  .parent_x = 1,
                  .z = 1});
        // Starts in the last cell of the screen, so 5 x 2 cells are cut down to that one. It is
        // the only target of the selector for cell (80,24).
        put('G', {.image_id = 5, .placement_id = 1, .x = 79, .y = 23, .columns = 5, .rows = 2});
    }
    void put(char name, const PlaceSpec &p) {
        auto k = test_support::place(**t, p);
        EXPECT_TRUE(k.ok());
        keys[name] = k.value();
    }
    std::string left() {
        std::string out;
        for (const auto &[name, key] : keys)
            if (store(*t).placements.contains(key)) out += name;
        return out;
    }
};

// Fills a request from a short list whose meaning depends on the selector, with 0 for whatever is
// left out. The list {1, 2} is image 1 and placement 2 for `id`, but x = 1 and y = 2 for the
// selectors in the default branch.
DeleteRequest del(Selector s, bool upper, std::initializer_list<uint32_t> v = {}) {
    DeleteRequest r;
    r.selector = s;
    r.uppercase = upper;
    auto it = v.begin();
    auto next = [&] { return it == v.end() ? 0u : *it++; };
    switch (s) {
    case Selector::id:
        r.image_id = next();
        r.placement_id = next();
        break;
    case Selector::number:
        r.image_number = next();
        r.placement_id = next();
        break;
    case Selector::animation_frames:
        r.image_id = next();
        r.image_number = next();
        r.frame = next();
        break;
    case Selector::z:
        r.z = static_cast<int32_t>(next());
        break;
    default:
        // Shared by several selectors. `row` reads y, so its cases pass a leading 0 as in {0, 13},
        // and `id_range` takes its first and last id from x and y.
        r.x = next();
        r.y = next();
        r.z = static_cast<int32_t>(next());
        break;
    }
    return r;
}

TEST(KittyDelete, Selectors) {
    struct Case {
        const char *name;
        // Coordinates in requests start at 1. Cell {11, 6} is (10,5), where B and C overlap, so
        // both go unless a z-index of 2 picks C alone. Column 12 is index 11, which B covers with
        // 10 to 12 and C does not. Row 13 is index 12, the last row of D.
        DeleteRequest req;
        // The placements expected to survive, as letters of the scene. Deleting image 1 takes A
        // and B and also F, whose parent was A, hence "CDEG". E is virtual and has no cell, so of
        // these selectors only the id range takes it.
        std::string left;
        // An uppercase selector frees an image only once its last placement is gone. After P at
        // (10,5) image 2 is freed, but image 1 stays because A still shows it. With `all`, image 6
        // stays as well, since it lost no placement, whereas naming it by id or range frees it
        // unplaced.
        std::set<uint32_t> images;
        // Null when no warning is expected; that case does not check the log at all.
        const char *warning = nullptr;
    } cases[] = {
        {"a: visible pin placements, and the orphan",
         del(Selector::all, false),
         "E",
         {1, 2, 3, 4, 5, 6}},
        {"A frees their images", del(Selector::all, true), "E", {4, 6}},
        {"i: every placement of the image",
         del(Selector::id, false, {1}),
         "CDEG",
         {1, 2, 3, 4, 5, 6}},
        {"I frees it", del(Selector::id, true, {1}), "CDEG", {2, 3, 4, 5, 6}},
        {"i with a placement id", del(Selector::id, true, {1, 2}), "ACDEFG", {1, 2, 3, 4, 5, 6}},
        {"I with a missing placement id frees nothing",
         del(Selector::id, true, {6, 3}),
         "ABCDEFG",
         {1, 2, 3, 4, 5, 6}},
        {"I of an unplaced image", del(Selector::id, true, {6}), "ABCDEFG", {1, 2, 3, 4, 5}},
        {"n: only the newest with the number",
         del(Selector::number, false, {5}),
         "ABCEFG",
         {1, 2, 3, 4, 5, 6}},
        {"N frees it", del(Selector::number, true, {5}), "ABCEFG", {1, 2, 4, 5, 6}},
        {"n of a number nobody has",
         del(Selector::number, true, {9}),
         "ABCDEFG",
         {1, 2, 3, 4, 5, 6}},
        {"c: at the cursor (0,0)", del(Selector::cursor, false), "BCDEG", {1, 2, 3, 4, 5, 6}},
        {"p: at a cell", del(Selector::cell, false, {11, 6}), "ADEFG", {1, 2, 3, 4, 5, 6}},
        {"P frees", del(Selector::cell, true, {11, 6}), "ADEFG", {1, 3, 4, 5, 6}},
        {"p at the last cell", del(Selector::cell, false, {80, 24}), "ABCDEF", {1, 2, 3, 4, 5, 6}},
        {"p past the screen", del(Selector::cell, false, {81, 1}), "ABCDEFG", {1, 2, 3, 4, 5, 6}},
        {"p past 65,536", del(Selector::cell, false, {70'000, 1}), "ABCDEFG", {1, 2, 3, 4, 5, 6}},
        {"p with x 0",
         del(Selector::cell, false, {0, 6}),
         "ABCDEFG",
         {1, 2, 3, 4, 5, 6},
         "delete intersect cell coords must be at least 1"},
        {"p with y 0",
         del(Selector::cell, false, {12, 0}),
         "ABCDEFG",
         {1, 2, 3, 4, 5, 6},
         "delete intersect cell coords must be at least 1"},
        {"q: at a cell with a z-index",
         del(Selector::cell_with_z, false, {11, 6, 2}),
         "ABDEFG",
         {1, 2, 3, 4, 5, 6}},
        {"q with y 0",
         del(Selector::cell_with_z, false, {11, 0, 2}),
         "ABCDEFG",
         {1, 2, 3, 4, 5, 6},
         "delete intersect cell coords must be at least 1"},
        {"r: an id range", del(Selector::id_range, false, {2, 3}), "ABEFG", {1, 2, 3, 4, 5, 6}},
        {"R frees the range, placed or not", del(Selector::id_range, true, {3, 6}), "ABC", {1, 2}},
        {"r with last below first",
         del(Selector::id_range, true, {3, 2}),
         "ABCDEFG",
         {1, 2, 3, 4, 5, 6}},
        {"r with last 0", del(Selector::id_range, true, {0, 0}), "ABCDEFG", {1, 2, 3, 4, 5, 6}},
        {"x: a column", del(Selector::column, false, {12}), "ACDEFG", {1, 2, 3, 4, 5, 6}},
        {"X frees", del(Selector::column, true, {21}), "ABCEFG", {1, 2, 4, 5, 6}},
        {"x 0",
         del(Selector::column, false, {0}),
         "ABCDEFG",
         {1, 2, 3, 4, 5, 6},
         "delete column must be greater than zero"},
        {"y: a row", del(Selector::row, false, {0, 13}), "ABCEFG", {1, 2, 3, 4, 5, 6}},
        {"Y frees, the orphan's image stays with its virtual placement",
         del(Selector::row, true, {0, 2}),
         "BCDEG",
         {1, 2, 3, 4, 5, 6}},
        {"y below the screen", del(Selector::row, false, {0, 25}), "ABCDEFG", {1, 2, 3, 4, 5, 6}},
        {"y 0",
         del(Selector::row, false, {0, 0}),
         "ABCDEFG",
         {1, 2, 3, 4, 5, 6},
         "delete row must be greater than zero"},
        {"z: pin and parent placements, never virtual",
         del(Selector::z, false, {1}),
         "ACEG",
         {1, 2, 3, 4, 5, 6}},
        {"Z frees", del(Selector::z, true, {1}), "ACEG", {1, 2, 4, 5, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        auto &t = *s.t;
        // Taken after the scene is built, because building it adds images and placements and so
        // changes the store as well.
        const auto counter = store(t).change_counter;
        const auto placements = store(t).placementCount();
        const auto images = store(t).imageCount();
        test_support::LogCapture log;
        store(t).delete_(t.screen().alloc, *t, c.req);
        EXPECT_EQ(s.left(), c.left);
        EXPECT_EQ(storedIds(t), c.images);
        // A command moves the counter by one step however many placements and images it removes,
        // and not at all when it matched nothing.
        const bool changed =
            store(t).placementCount() != placements || store(t).imageCount() != images;
        EXPECT_EQ(store(t).change_counter, counter + (changed ? 1 : 0));
        if (c.warning) {
            EXPECT_EQ(log.count("kitty_gfx", c.warning), 1u);
        }
        expectSoundWithImages(t);
    }
}

// The p selector at the top-left cell takes a placement whose rectangle
// goes on into the next page node; a placement wholly in the history is not
// visible to a but its neighbour that reaches down into the screen is.
TEST(KittyDelete, AcrossPageNodesAndFromTheHistory) {
    auto t = makeTerminal();
    growUntilLastNodeHolds(*t, 23);
    ASSERT_TRUE(test_support::addImage(**t, {.id = 1}).ok());
    // Covers rows 0 to 2 and so both nodes, with its top-left cell in the upper one. The next
    // placement covers rows 3 to 5, entirely in the lower node, and must survive the request for
    // cell (1,1).
    auto spanning = test_support::place(**t, {.image_id = 1, .columns = 2, .rows = 3});
    auto below = test_support::place(**t, {.image_id = 1, .y = 3, .columns = 2, .rows = 3});
    ASSERT_TRUE(spanning.ok() && below.ok());
    store(*t).delete_(t->screen().alloc, **t, del(Selector::cell, false, {1, 1}));
    EXPECT_FALSE(store(*t).placements.contains(spanning.value()));
    EXPECT_TRUE(store(*t).placements.contains(below.value()));

    // Two placements pinned in the history by scrolling three rows.
    auto reaching = test_support::place(**t, {.image_id = 1, .y = 0, .columns = 1, .rows = 5});
    auto hidden = test_support::place(**t, {.image_id = 1, .y = 1, .columns = 1, .rows = 1});
    ASSERT_TRUE(reaching.ok() && hidden.ok());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(t->screen().pages.grow().ok());
    t->screen().cursorReload();
    // The test for `all` is whether the rectangle touches the screen, not where its pin is: the
    // pin of `reaching` is in the history and the placement still goes.
    store(*t).delete_(t->screen().alloc, **t, del(Selector::all, false));
    EXPECT_FALSE(store(*t).placements.contains(reaching.value()));
    EXPECT_TRUE(store(*t).placements.contains(hidden.value()));
    EXPECT_FALSE(store(*t).placements.contains(below.value()));
    expectSoundWithImages(*t);
}

// Frames count the root as 1 and the animation frames from 2.
TEST(KittyDelete, AnimationFrames) {
    struct Case {
        const char *name;
        // Requests number frames from 1 for the root, so frame n is entry n - 2 of the frame
        // array. Frame 3 is entry 1, made of byte 3. A number past the end, such as 99, means the
        // last frame.
        DeleteRequest req;
        // Here 0 is the root and k is entry k - 1. Deleting an earlier frame has to lower the
        // index so that it keeps pointing at the same picture: with 2 current (byte 3), deleting
        // frame 2 (byte 2) leaves 1, which is still byte 3.
        uint32_t current_before;
        uint32_t frames_after;
        uint32_t current_after;
        // Timing and image generation change together, exactly in the cases where the frame being
        // shown is the one that goes. Deleting the current frame 3 keeps index 2, which now holds
        // byte 4, so the display must start afresh.
        bool timing_cleared;
        bool image_generation_renewed;
        // Byte 7 is the image's id and marks the original root. When the root is deleted the first
        // frame moves up, so this becomes 2 and the frames left are 3 and 4.
        uint8_t root_fill; // the byte the root frame's data is made of
        std::vector<uint8_t> frame_fills;
    } cases[] = {
        // Frames are made of bytes 2, 3, 4; the root of the image id.
        {"root goes, the first frame takes its place",
         del(Selector::animation_frames, false, {7, 0, 1}),
         0,
         2,
         0,
         true,
         true,
         2,
         {3, 4}},
        {"frame 0 counts as the root",
         del(Selector::animation_frames, false, {7, 0, 0}),
         2,
         2,
         1,
         false,
         false,
         2,
         {3, 4}},
        {"the frame before the current one",
         del(Selector::animation_frames, false, {7, 0, 2}),
         2,
         2,
         1,
         false,
         false,
         7,
         {3, 4}},
        {"the current frame",
         del(Selector::animation_frames, false, {7, 0, 3}),
         2,
         2,
         2,
         true,
         true,
         7,
         {2, 4}},
        {"a later frame",
         del(Selector::animation_frames, false, {7, 0, 4}),
         1,
         2,
         1,
         false,
         false,
         7,
         {2, 3}},
        {"beyond the last: the last goes, the index follows",
         del(Selector::animation_frames, false, {7, 0, 99}),
         3,
         2,
         2,
         true,
         true,
         7,
         {2, 3}},
        {"by number",
         del(Selector::animation_frames, false, {0, 4, 2}),
         0,
         2,
         0,
         false,
         false,
         7,
         {3, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto t = makeTerminal();
        ASSERT_TRUE(
            test_support::addImage(**t, {.id = 7, .number = 4, .frames = {16, 16, 16}}).ok());
        Image *img = store(*t).images.get(7);
        img->animation->current_frame = c.current_before;
        // Any values other than 0 would do here; they make it visible whether the deletion cleared
        // them.
        img->animation->frame_started = 5;
        img->animation->frame_elapsed = 6;
        const uint64_t image_gen = img->generation;
        const uint64_t counter = store(*t).change_counter;
        store(*t).delete_(t->screen().alloc, **t, c.req);
        // Looked up again after the command, since the deletion works on the stored image and the
        // older pointer should not be relied on.
        img = store(*t).images.get(7);
        ASSERT_NE(img, nullptr);
        auto *anim = img->animation;
        ASSERT_EQ(anim->frame_count, c.frames_after);
        EXPECT_EQ(anim->current_frame, c.current_after);
        EXPECT_EQ(anim->frame_started == 0 && anim->frame_elapsed == 0, c.timing_cleared);
        EXPECT_EQ(img->generation != image_gen, c.image_generation_renewed);
        if (c.image_generation_renewed) {
            // The new value is the store's latest generation, so no other image can have a later
            // one at this point.
            EXPECT_EQ(img->generation, store(*t).generation);
        }
        EXPECT_EQ(store(*t).change_counter, counter + 1);
        ASSERT_EQ(img->data.len, 16u);
        EXPECT_EQ(img->data.ptr[0], c.root_fill);
        for (uint32_t i = 0; i < anim->frame_count; ++i)
            EXPECT_EQ(anim->frames[i].data.ptr[0], c.frame_fills[i]) << "frame " << i;
        // The root and three frames are 4 * 16 = 64 bytes. One buffer is gone in every case, which
        // leaves 48, also when the root was replaced by a frame.
        EXPECT_EQ(store(*t).total_bytes, 48u);
        expectSoundWithImages(*t);
    }
}

TEST(KittyDelete, AnimationFrameEdges) {
    auto t = makeTerminal();
    ASSERT_TRUE(test_support::addImage(**t, {.id = 6}).ok());
    ASSERT_TRUE(test_support::place(**t, {.image_id = 6}).ok());
    ASSERT_TRUE(test_support::addImage(**t, {.id = 7, .frames = {16, 16}}).ok());
    auto &s = store(*t);
    auto &alloc = t->screen().alloc;
    test_support::LogCapture log;

    // With neither an id nor a number the request has no target. This one and the next, for an
    // unknown id, only leave a warning.
    s.delete_(alloc, **t, del(Selector::animation_frames, true, {0, 0, 1}));
    EXPECT_EQ(log.count("kitty_gfx", "delete animation frames requires image id or number"), 1u);
    s.delete_(alloc, **t, del(Selector::animation_frames, true, {42, 0, 1}));
    EXPECT_EQ(log.count("kitty_gfx", "delete animation frames for unknown image id=42 number=0"),
              1u);
    // Without animation frames only F acts: the whole image goes.
    s.delete_(alloc, **t, del(Selector::animation_frames, false, {6, 0, 1}));
    EXPECT_EQ(storedIds(*t), (std::set<uint32_t>{6, 7}));
    const uint64_t counter = s.change_counter;
    s.delete_(alloc, **t, del(Selector::animation_frames, true, {6, 0, 1}));
    EXPECT_EQ(storedIds(*t), std::set<uint32_t>{7});
    EXPECT_EQ(s.placementCount(), 0u);
    // The image and its placement go in a single step of the counter.
    EXPECT_EQ(s.change_counter, counter + 1);

    // A frame still owed by a snapshot becomes a pending root.
    Image *img = s.images.get(7);
    // The buffer is freed before the field is emptied, otherwise its 16 bytes would leak. The
    // pending length is set to the same 16, so the store's byte total, which is not adjusted here,
    // still adds up.
    img->animation->frames[0].data.deinit(alloc);
    img->animation->frames[0].data = {};
    img->animation->frames[0].pending_len = 16;
    s.delete_(alloc, **t, del(Selector::animation_frames, false, {7, 0, 1}));
    img = s.images.get(7);
    EXPECT_TRUE(img->pending);
    EXPECT_EQ(img->pending_len, 16u);
    EXPECT_EQ(img->data.ptr, nullptr);
    EXPECT_EQ(img->animation->root_gap_ms, 100u);
    // Pending bytes count towards the total: 16 owed for the new root and 16 held by the remaining
    // frame.
    EXPECT_EQ(s.total_bytes, 32u);
    expectSoundWithImages(*t);
}

// ---------------------------------------------------------------------------
// Erasing

TEST(KittyErase, ClearScreenAndHistory) {
    auto t = makeTerminal();
    auto &s = store(*t);
    auto &alloc = t->screen().alloc;
    for (uint32_t id = 1; id <= 4; ++id)
        ASSERT_TRUE(test_support::addImage(**t, {.id = id}).ok());
    auto history = test_support::place(**t, {.image_id = 1, .y = 0, .columns = 1, .rows = 1});
    // Belongs to image 4 and has no cell of its own. It must go together with its parent, although
    // the parent shows another image.
    auto child = test_support::place(
        **t, {.image_id = 4, .tag = Tag::parent, .parent = history.value(), .parent_y = 1});
    auto both = test_support::place(**t, {.image_id = 2, .y = 1, .columns = 1, .rows = 1});
    ASSERT_TRUE(history.ok() && child.ok() && both.ok());
    // Each grow() adds a row at the bottom and so pushes the top active row into the history,
    // along with the placement pinned to it.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(t->screen().pages.grow().ok());
    t->screen().cursorReload();
    // Now `history` and `both` are two and one rows above the screen.
    auto screen = test_support::place(**t, {.image_id = 2, .y = 3});
    auto virt = test_support::place(**t, {.image_id = 3, .tag = Tag::virtual_});
    ASSERT_TRUE(screen.ok() && virt.ok());

    // Erasing the history keeps images, and the screen's placements.
    uint64_t counter = s.change_counter;
    // Works on placements alone. Image 2 loses one of its two, and images 1 and 4 lose their only
    // one, yet all four images stay stored.
    s.eraseHistory(t->screen());
    EXPECT_FALSE(s.placements.contains(history.value()));
    EXPECT_FALSE(s.placements.contains(child.value()));
    EXPECT_FALSE(s.placements.contains(both.value()));
    EXPECT_TRUE(s.placements.contains(screen.value()));
    EXPECT_TRUE(s.placements.contains(virt.value()));
    EXPECT_EQ(storedIds(*t), (std::set<uint32_t>{1, 2, 3, 4}));
    // Three placements were removed, but it counts as one change.
    EXPECT_EQ(s.change_counter, counter + 1);
    expectSoundWithImages(*t);

    // Nothing in the history: no change.
    t->screen().pages.eraseHistory();
    t->screen().cursorReload();
    counter = s.change_counter;
    s.eraseHistory(t->screen());
    EXPECT_EQ(s.change_counter, counter);

    // Clearing the screen frees every image without placements, placed
    // before or never; the virtual placement keeps image 3.
    ASSERT_TRUE(test_support::addImage(**t, {.id = 5}).ok());
    counter = s.change_counter;
    s.clearScreen(alloc, **t);
    EXPECT_EQ(s.placementCount(), 1u);
    EXPECT_EQ(storedIds(*t), std::set<uint32_t>{3});
    EXPECT_EQ(s.change_counter, counter + 1);
    counter = s.change_counter;
    // A second call finds only the virtual placement and its image, keeps both and leaves the
    // counter alone.
    s.clearScreen(alloc, **t);
    EXPECT_EQ(s.change_counter, counter);
    expectSoundWithImages(*t);
}

// ---------------------------------------------------------------------------
// Scrolling a partial region

// Image 1: 100 x 60 pixels, so 10 columns and 3 rows of 10 x 20 cells.
TEST(KittyScroll, MarginsBegin) {
    struct Case {
        const char *name;
        // Top, bottom, left and right, counted from 0 and inclusive. With {5, 15, 0, 79} a
        // placement of 3 rows at row 13 just fits, and one at row 14 reaches row 16 and is partly
        // outside.
        terminal::ScrollingRegion region;
        // Negative moves up. At row 5 a move of -1 pushes one of 3 rows past the top: the source
        // starts 60 / 3 = 20 pixels lower and 40 remain. At row 13 a move of 2 gives rows 15 to
        // 17, of which only row 15 stays, so the source height is 20.
        int64_t delta;
        // When true, placements outside the region are left out of the list; when false they are
        // saved too, with their present row.
        bool region_only;
        PlaceSpec p;
        // Set when the move takes every row out of the region: rows 5 to 7 moved by -3 become 2 to
        // 4, all above row 5, and row 6 moved by 11 becomes 17, below row 15.
        bool removed;
        bool saved = false;
        // The row the placement has to be on after the scroll. A placement clipped at the top is
        // saved at the region's first row, 5, and not at the row 4 it would have moved to. One
        // that stays put is saved at its present row, so that end() can put it back.
        uint32_t row = 0; // where it is saved
        uint32_t source_y = 0, source_height = 0, rows = 0;
    } cases[] = {
        {"moves up with the region",
         {5, 15, 0, 79},
         -1,
         true,
         {.x = 3, .y = 8},
         false,
         true,
         7,
         0,
         0,
         0},
        {"moves down with the region",
         {5, 15, 0, 79},
         2,
         true,
         {.x = 3, .y = 8},
         false,
         true,
         10,
         0,
         0,
         0},
        {"rows 3 at the top loses a third",
         {5, 15, 0, 79},
         -1,
         true,
         {.y = 5, .rows = 3},
         false,
         true,
         5,
         20,
         40,
         2},
        {"derived rows at the top lose a cell",
         {5, 15, 0, 79},
         -1,
         true,
         {.y = 5},
         false,
         true,
         5,
         20,
         40,
         0},
        {"given rows at the bottom",
         {5, 15, 0, 79},
         1,
         true,
         {.y = 13, .rows = 3},
         false,
         true,
         14,
         0,
         40,
         2},
        {"derived rows at the bottom",
         {5, 15, 0, 79},
         2,
         true,
         {.y = 13},
         false,
         true,
         15,
         0,
         20,
         0},
        {"leaves through the top", {5, 15, 0, 79}, -3, true, {.y = 5}, true},
        {"leaves through the bottom", {5, 15, 0, 79}, 11, true, {.y = 6}, true},
        {"partly outside stays put", {5, 15, 0, 79}, -1, true, {.y = 14}, false, true, 14, 0, 0, 0},
        {"outside, region only: not saved", {5, 15, 0, 79}, -1, true, {.y = 2}, false, false},
        {"outside, whole screen: stays put",
         {5, 15, 0, 79},
         -1,
         false,
         {.y = 2},
         false,
         true,
         2,
         0,
         0,
         0},
        {"left of the margins stays put",
         {5, 15, 10, 40},
         -1,
         true,
         {.x = 5, .y = 8},
         false,
         true,
         8,
         0,
         0,
         0},
        {"inside the margins moves",
         {5, 15, 10, 40},
         -1,
         true,
         {.x = 10, .y = 8},
         false,
         true,
         7,
         0,
         0,
         0},
        {"clipped at the right edge counts as inside",
         {5, 15, 70, 79},
         -1,
         true,
         {.x = 75, .y = 8},
         false,
         true,
         7,
         0,
         0,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto t = makeTerminal();
        ASSERT_TRUE(test_support::addImage(**t, {.id = 1, .width = 100, .height = 60}).ok());
        PlaceSpec p = c.p;
        p.image_id = 1;
        auto key = test_support::place(**t, p);
        ASSERT_TRUE(key.ok());
        (*t)->scrolling_region = c.region;
        // A copy and not a pointer, because the call below may clip the stored placement or remove
        // it. The copied pin pointer is compared with the saved entry later.
        const kgs::Placement before = *store(*t).placements.get(key.value());
        const uint64_t counter = store(*t).change_counter;

        auto margins = (*t)->kittyScrollMarginsBegin(c.delta, c.region_only);
        // Says that the region was looked at, not that something was saved: it is also true when
        // the only placement was removed or lies outside.
        EXPECT_TRUE(margins.recorded);
        EXPECT_EQ(!store(*t).placements.contains(key.value()), c.removed);
        ASSERT_EQ(margins.count, c.saved ? 1u : 0u);
        if (c.saved) {
            EXPECT_EQ(margins.saved()[0].row, c.row);
            EXPECT_EQ(margins.saved()[0].col, p.x);
            EXPECT_EQ(margins.saved()[0].pin, before.location.pin);
        }
        const auto *after = store(*t).placements.get(key.value());
        // A clip or a removal counts as a change of the store. Recording a new row does not, so
        // the counter stays put for a placement that just moves.
        const bool changed = c.removed || (after && (after->source_height != before.source_height ||
                                                     after->source_y != before.source_y));
        if (after) {
            EXPECT_EQ(after->source_y, c.source_y);
            EXPECT_EQ(after->source_height, c.source_height);
            EXPECT_EQ(after->rows, c.rows);
        }
        EXPECT_EQ(store(*t).change_counter, counter + (changed ? 1 : 0));

        // With no row movement in between, end() leaves each saved placement
        // on its recorded cell.
        margins.end();
        EXPECT_FALSE(margins.recorded);
        EXPECT_EQ(margins.entries, nullptr);
        if (c.saved) {
            auto at = t->screen().pages.pointFromPin(PTag::active, *after->location.pin);
            ASSERT_TRUE(at);
            EXPECT_EQ(at->coord.y, c.row);
            EXPECT_EQ(at->coord.x, p.x);
        }
        expectSoundWithImages(*t);
    }
}

TEST(KittyScroll, NothingToDo) {
    auto t = makeTerminal();
    // No placements: nothing is recorded even in a partial region.
    (*t)->scrolling_region = {5, 15, 0, 79};
    // Without placements the call returns before it allocates or records anything, which keeps
    // ordinary scrolling cheap.
    auto none = (*t)->kittyScrollMarginsBegin(-1, true);
    EXPECT_FALSE(none.recorded);

    // A whole-screen region leaves placements to their pins.
    ASSERT_TRUE(test_support::addImage(**t, {.id = 1, .width = 100, .height = 60}).ok());
    auto key = test_support::place(**t, {.image_id = 1, .y = 0});
    ASSERT_TRUE(key.ok());
    (*t)->scrolling_region = (*t)->fullRegion();
    const uint64_t counter = store(*t).change_counter;
    // In a partial region a move of -5 would take this 3-row placement at row 0 away. With the
    // full region nothing is removed or clipped, because the pins travel with their rows into the
    // history.
    auto whole = (*t)->kittyScrollMarginsBegin(-5, false);
    EXPECT_FALSE(whole.recorded);
    EXPECT_EQ(whole.count, 0u);
    EXPECT_TRUE(store(*t).placements.contains(key.value()));
    EXPECT_EQ(store(*t).change_counter, counter);
    // Calling end() is allowed on a result that recorded nothing.
    whole.end();

    // A pin whose row went away is neither moved nor saved.
    (*t)->scrolling_region = {0, 15, 0, 79};
    // The placement would otherwise lose a row here, as it starts on the region's first row and
    // moves up by one.
    store(*t).placements.get(key.value())->location.pin->garbage = true;
    auto garbage = (*t)->kittyScrollMarginsBegin(-1, true);
    EXPECT_TRUE(garbage.recorded);
    EXPECT_EQ(garbage.count, 0u);
}

// Removing a placement as it leaves the region takes its children along;
// the placement images stay.
TEST(KittyScroll, RemovalTakesChildren) {
    auto t = makeTerminal();
    ASSERT_TRUE(test_support::addImage(**t, {.id = 1, .width = 100, .height = 60}).ok());
    ASSERT_TRUE(test_support::addImage(**t, {.id = 2}).ok());
    // A single cell on the region's first row, so that moving up by one row removes it whole
    // instead of clipping it.
    auto p = test_support::place(**t, {.image_id = 1, .y = 5, .columns = 1, .rows = 1});
    auto child = test_support::place(**t, {.image_id = 2, .tag = Tag::parent, .parent = p.value()});
    ASSERT_TRUE(p.ok() && child.ok());
    (*t)->scrolling_region = {5, 15, 0, 79};
    auto m = (*t)->kittyScrollMarginsBegin(-1, true);
    m.end();
    EXPECT_EQ(store(*t).placementCount(), 0u);
    EXPECT_EQ(storedIds(*t), (std::set<uint32_t>{1, 2}));
    expectSoundWithImages(*t);
}

// A scroll that fails between begin and end frees the saved entries all the
// same; the pins stay where the row movement left them.
TEST(KittyScroll, FailedScrollFreesTheSavedEntries) {
    auto t = makeTerminal();
    ASSERT_TRUE(test_support::addImage(**t, {.id = 1, .width = 100, .height = 60}).ok());
    for (uint16_t x = 0; x < 20; ++x)
        ASSERT_TRUE(test_support::place(**t, {.image_id = 1, .x = x, .y = 8}).ok());
    (*t)->scrolling_region = {5, 15, 0, 79};
    // Measured after all placements exist, so that a later difference comes from the saved list
    // alone.
    const int64_t blocks = t->alloc.liveBlocks();
    {
        // The inner scope ends the object's life without end(), as an early return on a failed
        // scroll would; its destructor then has to free the list.
        auto m = (*t)->kittyScrollMarginsBegin(-1, true);
        ASSERT_EQ(m.count, 20u);
        EXPECT_GT(t->alloc.liveBlocks(), blocks);
        // The scroll fails here: no end().
    }
    EXPECT_EQ(t->alloc.liveBlocks(), blocks);
    // Moved elsewhere and dropped there, the list is freed once.
    {
        // The first round never called end(), so the pins are still on row 8 and the same 20
        // placements are saved again.
        auto m = (*t)->kittyScrollMarginsBegin(-1, true);
        // The move has to clear the source's pointer. Both objects are destroyed at the end of
        // this scope, and a pointer left in both would be freed twice.
        auto moved = std::move(m);
        EXPECT_EQ(m.entries, nullptr);
        EXPECT_EQ(moved.count, 20u);
    }
    EXPECT_EQ(t->alloc.liveBlocks(), blocks);
}

// When the list cannot grow the placement is not saved and a warning says
// so; the rest goes on.
TEST(KittyScroll, SavedListOutOfMemory) {
    auto t = makeTerminal();
    ASSERT_TRUE(test_support::addImage(**t, {.id = 1, .width = 100, .height = 60}).ok());
    ASSERT_TRUE(test_support::place(**t, {.image_id = 1, .x = 1, .y = 8}).ok());
    (*t)->scrolling_region = {5, 15, 0, 79};
    test_support::LogCapture log;
    // Allocations fail from the first one on. The image and the placement therefore have to exist
    // before this line, and failing is switched off again right after the call so that the checks
    // can allocate.
    t->alloc.failFrom(1);
    auto m = (*t)->kittyScrollMarginsBegin(-1, true);
    t->alloc.never();
    // A lost entry does not undo the call: the region still counts as recorded, and end() runs
    // over an empty list.
    EXPECT_TRUE(m.recorded);
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(log.count("kitty_gfx", "OOM adjusting image placement for scroll"), 1u);
    m.end();
    expectSoundWithImages(*t);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Reflow

void putText(terminal::Screen &s, uint16_t x, uint32_t y, std::u32string_view text) {
    auto pin = s.pages.pin(Point{PTag::active, {x, y}});
    ASSERT_TRUE(pin);
    auto &page = pin->node->restore();
    auto *row = page.getRow(pin->y);
    auto *cells = page.getCells(row);
    for (size_t i = 0; i < text.size(); ++i)
        cells[x + i].setCodepoint(text[i]);
    // Direct writes to the cells do not mark the row as changed, so it is done by hand.
    row->setDirty(true);
}

// A placement's pin follows its cell through a column reflow, narrower and
// back, and the selectors find it where it went.
TEST(KittyReflow, PlacementsFollowTheirCells) {
    auto t = makeTerminal();
    auto &s = t->screen();
    // Sixty characters fit in one row of 80 columns but need two rows of 40, which makes the
    // reflow move the marked cell. The X occurs once, so finding it under the pin proves that the
    // pin followed its own cell.
    std::u32string line(60, U'a');
    line[50] = U'X';
    putText(s, 0, 0, line);
    ASSERT_TRUE(test_support::addImage(**t, {.id = 1}).ok());
    auto key = test_support::place(**t, {.image_id = 1, .x = 50, .y = 0, .columns = 1, .rows = 1});
    ASSERT_TRUE(key.ok());

    // Through the terminal's resize: the primary screen reflows with the
    // cursor, tab stops and region following.
    auto resize = [&](uint16_t cols) {
        terminal::Terminal::ResizeOptions r;
        r.cols = cols;
        r.rows = (*t)->rows;
        r.pixels_given = true;
        r.cell_width_px = 10;
        r.cell_height_px = (*t)->height_px / (*t)->rows;
        ASSERT_TRUE((*t)->resize(t->alloc.handle(), r).ok());
    };
    auto where = [&] {
        // Fetched from the store on each call and not kept across a resize. The cell's content is
        // checked as well as the coordinate.
        const auto *pin = store(*t).placements.get(key.value())->location.pin;
        EXPECT_FALSE(pin->garbage);
        EXPECT_EQ(pin->rowAndCell().cell->codepoint(), U'X');
        return t->screen().pages.pointFromPin(PTag::active, *pin)->coord;
    };

    // Column 50 becomes 50 - 40 = 10 in the second row; the way back joins the rows again and
    // returns to (50,0).
    resize(40);
    EXPECT_EQ(where(), (terminal::point::Coordinate{10, 1}));
    expectSoundWithImages(*t);
    resize(80);
    EXPECT_EQ(where(), (terminal::point::Coordinate{50, 0}));
    expectSoundWithImages(*t);
    resize(40);
    // The request counts from 1, so {11, 2} is the cell (10,1) the placement moved to. Its old
    // cell at column 50 no longer exists at this width.
    store(*t).delete_(s.alloc, **t, del(Selector::cell, false, {11, 2}));
    EXPECT_EQ(store(*t).placementCount(), 0u);
    expectSoundWithImages(*t);
}

// Each screen keeps its own store: the alternate screen is created with the
// primary's limit and load options and an empty store; entering 1049 again
// and leaving 1047 erase it, images and all, while the primary's placement
// stays where it was.
TEST(KittyScreens, EachScreenKeepsItsOwnStore) {
    using Switch = terminal::Terminal::ScreenSwitch;
    auto t = makeTerminal();
    // Bound while the primary screen is active. From the switch on, store() returns the other
    // store, and this reference is the way to check that the primary is left alone.
    kgs::ImageStorage &primary = store(*t);
    ASSERT_TRUE(test_support::addImage(**t, {.id = 1}).ok());
    auto on_primary = test_support::place(**t, {.image_id = 1, .x = 3, .y = 2});
    ASSERT_TRUE(on_primary.ok());

    ASSERT_TRUE((*t)->switchScreenMode(Switch::mode_1049, true).ok());
    kgs::ImageStorage &alt = store(*t);
    ASSERT_NE(&alt, &primary);
    EXPECT_EQ(alt.total_limit, primary.total_limit);
    EXPECT_EQ(alt.imageCount(), 0u);
    // The same id as on the primary. The counts further down show that neither store replaces or
    // frees the other's image.
    ASSERT_TRUE(test_support::addImage(**t, {.id = 1}).ok());
    ASSERT_TRUE(test_support::addImage(**t, {.id = 2}).ok());
    // Only image 2 is placed; image 1 stays unplaced so that the erase below has both kinds to
    // remove.
    ASSERT_TRUE(test_support::place(**t, {.image_id = 2, .x = 3, .y = 2}).ok());
    EXPECT_EQ(primary.imageCount(), 1u);
    EXPECT_EQ(primary.placementCount(), 1u);

    // Leaving 1049 keeps the alternate screen as it is.
    ASSERT_TRUE((*t)->switchScreenMode(Switch::mode_1049, false).ok());
    // Read through the reference, because the alternate screen is no longer active but still
    // exists with its store.
    EXPECT_EQ(alt.imageCount(), 2u);
    EXPECT_EQ(alt.placementCount(), 1u);
    // Entering again erases it: the placement goes, and with it every image
    // left unplaced.
    ASSERT_TRUE((*t)->switchScreenMode(Switch::mode_1049, true).ok());
    EXPECT_EQ(alt.placementCount(), 0u);
    EXPECT_EQ(alt.imageCount(), 0u);
    EXPECT_EQ(alt.total_bytes, 0u);
    EXPECT_TRUE(test_support::storeIntegrity(t->screen()).empty());

    // Gives the alternate store something to lose again. This time the screen was entered with
    // 1049 and is left with 1047, and the mode of the leaving call decides that it is erased.
    ASSERT_TRUE(test_support::addImage(**t, {.id = 3}).ok());
    ASSERT_TRUE(test_support::place(**t, {.image_id = 3}).ok());
    ASSERT_TRUE((*t)->switchScreenMode(Switch::mode_1047, false).ok());
    EXPECT_EQ(alt.placementCount(), 0u);
    EXPECT_EQ(alt.imageCount(), 0u);

    // The primary is active again, and its placement is still under the old key and on its old
    // cell after three visits to the other screen's store.
    ASSERT_EQ(&store(*t), &primary);
    const auto *p = primary.placements.get(on_primary.value());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(t->screen().pages.pointFromPin(PTag::active, *p->location.pin)->coord,
              (terminal::point::Coordinate{3, 2}));
    EXPECT_TRUE(test_support::storeIntegrity(t->screen()).empty());
    expectSoundWithImages(*t);
}

} // namespace

} // namespace graphics_placement_test
