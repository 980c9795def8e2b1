// Image placements under the screen edits a program sends as bytes: the
// real stream and handler drive ED, DECSTBM with IND, LF, RI and SU, and
// RIS, and the store must end as the edit leaves its cells.
#include <gtest/gtest.h>

#include <optional>

#include "support/kitty_store.h"
#include "support/list_integrity.h"
#include "support/vt_terminal.h"

namespace graphics_stream_edits_test {

namespace {

namespace kgs = terminal::kitty::graphics_storage;
using terminal::point::Coordinate;
using test_support::VtTerminal;

struct Pos {
    uint16_t x;
    uint32_t y;
};

// Where a placement's pin stands in the active area; none when the
// placement is gone or stands in the history.
std::optional<Coordinate> activeCell(VtTerminal &vt, const kgs::PlacementKey &key) {
    const auto *p = vt.screen().kitty_images.placements.get(key);
    if (!p) return std::nullopt;
    auto pt = vt.screen().pages.pointFromPin(terminal::point::Tag::active, *p->location.pin);
    if (!pt) return std::nullopt;
    return pt->coord;
}

TEST(KittyStreamEdits, PlacementsFollowTheEdit) {
    struct Case {
        const char *name;
        Pos placed;
        const char *bytes;
        bool kept;
        std::optional<Pos> after; // kept: in the active area here, or in the history
        uint32_t images;          // images left
    } cases[] = {
        {"ED 2 removes it and frees its image", {0, 2}, "\x1b[2J", false, {}, 0},
        {"ED 22 as ED 2", {4, 1}, "\x1b[22J", false, {}, 0},
        {"ED 0 below the cursor leaves it", {0, 2}, "\x1b[4;1H\x1b[J", true, Pos{0, 2}, 1},
        {"LF at the bottom scrolls it into the history", {0, 0}, "\x1b[5;1H\n", true, {}, 1},
        {"ED 3 drops the history's placement, keeps the image",
         {0, 0},
         "\x1b[5;1H\n\x1b[3J",
         false,
         {},
         1},
        {"LF at a region's bottom moves it up", {3, 2}, "\x1b[2;4r\x1b[4;1H\n", true, Pos{3, 1}, 1},
        {"IND at a region's bottom moves it up",
         {3, 2},
         "\x1b[2;4r\x1b[4;1H\x1b"
         "D",
         true,
         Pos{3, 1},
         1},
        {"RI at a region's top moves it down",
         {3, 2},
         "\x1b[2;4r\x1b[2;1H\x1bM",
         true,
         Pos{3, 3},
         1},
        {"a row outside the region stays", {3, 4}, "\x1b[2;4r\x1b[4;1H\n\n", true, Pos{3, 4}, 1},
        {"SU scrolling it out of a region removes it", {0, 2}, "\x1b[2;4r\x1b[3S", false, {}, 1},
        {"SD scrolling it out of a region removes it", {0, 2}, "\x1b[2;4r\x1b[2T", false, {}, 1},
        {"RIS empties the store",
         {0, 2},
         "\x1b"
         "c",
         false,
         {},
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VtTerminal vt(10, 5,
                      [](terminal::Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
        auto &store = vt.screen().kitty_images;
        const uint64_t limit = store.total_limit;
        ASSERT_TRUE(test_support::addImage(vt.terminal(), {.id = 1}).ok());
        auto key = test_support::place(
            vt.terminal(),
            {.image_id = 1, .x = c.placed.x, .y = c.placed.y, .columns = 1, .rows = 1});
        ASSERT_TRUE(key.ok());

        vt.write(c.bytes);

        EXPECT_EQ(store.placements.contains(key.value()), c.kept);
        if (c.kept) {
            auto at = activeCell(vt, key.value());
            if (c.after) {
                ASSERT_TRUE(at.has_value());
                EXPECT_EQ(at->x, c.after->x);
                EXPECT_EQ(at->y, c.after->y);
            } else {
                EXPECT_FALSE(at.has_value());
            }
        }
        EXPECT_EQ(store.imageCount(), c.images);
        EXPECT_EQ(store.total_limit, limit);
        const auto problems = test_support::storeIntegrity(vt.screen());
        EXPECT_TRUE(problems.empty()) << test_support::describe(problems);
        const auto integrity = vt.integrity();
        EXPECT_TRUE(integrity.empty()) << test_support::describe(integrity);
    }
}

} // namespace

} // namespace graphics_stream_edits_test
