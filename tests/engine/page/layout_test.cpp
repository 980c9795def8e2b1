// Page block layout: region offsets and sizes, block sizes, capacity
// adjustment and the exact-capacity measure.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "page/page.h"
#include "support/page_integrity.h"

namespace layout_test {

using terminal::page::Capacity;
using terminal::page::Cell;
using terminal::page::Page;

namespace {

TEST(PageLayout, StandardCapacity) {
    const auto l = Page::Layout::init(terminal::page::std_capacity);
    // 215 rows of 8 bytes end at 1720, and the cells start after padding at 1792. 215 x 215 cells
    // of 8 bytes take 369800 bytes and end at 371592; the stores follow at the next multiple of
    // 16.
    EXPECT_EQ(l.rows_size, 1720u);
    EXPECT_EQ(l.cells_start, 1792u);
    EXPECT_EQ(l.cells_start + l.cells_size, 371592u);
    EXPECT_EQ(l.extra_start, 371600u);
    EXPECT_EQ(l.meta.total_size, 25708u);
    EXPECT_EQ(l.extra_start + l.meta.total_size, 397308u);
    // The stores end at 397308; rounding up to a multiple of 4096 gives 97 x 4096 = 397312.
    EXPECT_EQ(l.total_size, 397312u);
    EXPECT_EQ(l.total_size, terminal::page::kStandardPageBytes);

    const auto &m = l.meta;
    // Sets fill up to 0.8125 of their table: 128 x 0.8125 = 104 items. The region is 128 slots of
    // 2 bytes and 104 items of 32, 256 + 3328 = 3584, and the next store starts right there.
    // Starts in this block count from the beginning of the stores, not of the page.
    EXPECT_EQ(m.styles.table_cap, 128u);
    EXPECT_EQ(m.styles.item_cap, 104u);
    EXPECT_EQ(m.styles.size, 3584u);
    EXPECT_EQ(m.grapheme_alloc.start, 3584u);
    EXPECT_EQ(m.grapheme_alloc.chunk_count, 512u);
    EXPECT_EQ(m.grapheme_alloc.word_count, 8u);
    // 8 bitmap words of 8 bytes, one bit per chunk, then 512 chunks of 16 bytes: 64 + 8192.
    EXPECT_EQ(m.grapheme_alloc.size, 8256u);
    EXPECT_EQ(m.grapheme_map.start, 11840u);
    EXPECT_EQ(m.grapheme_map.capacity, 512u);
    // Four bytes and one byte per entry precede the keys: 4 + 512 = 516. Keys of 4 bytes end at
    // 2564, which rounds up to 2568 for values of 16 bytes, and 2568 + 8192 = 10760.
    EXPECT_EQ(m.grapheme_map.keys_start - m.grapheme_map.start, 516u);
    EXPECT_EQ(m.grapheme_map.values_start - m.grapheme_map.start, 2568u);
    EXPECT_EQ(m.grapheme_map.size, 10760u);
    EXPECT_EQ(m.string_alloc.start, 22600u);
    EXPECT_EQ(m.string_alloc.chunk_count, 64u);
    EXPECT_EQ(m.string_alloc.size, 2056u);
    EXPECT_EQ(m.hyperlink_set.start, 24656u);
    EXPECT_EQ(m.hyperlink_set.table_cap, 4u);
    EXPECT_EQ(m.hyperlink_set.item_cap, 3u);
    EXPECT_EQ(m.hyperlink_set.items_start - m.hyperlink_set.start, 8u);
    // 4 slots of 2 bytes, then 3 items of 48: 8 + 144.
    EXPECT_EQ(m.hyperlink_set.size, 152u);
    EXPECT_EQ(m.hyperlink_map.start, 24808u);
    EXPECT_EQ(m.hyperlink_map.capacity, 128u);
    EXPECT_EQ(m.hyperlink_map.keys_start - m.hyperlink_map.start, 132u);
    EXPECT_EQ(m.hyperlink_map.values_start - m.hyperlink_map.start, 644u);
    // Same shape as the grapheme map with 2-byte values, which need no padding: 4 + 128 + 512 +
    // 256 = 900.
    EXPECT_EQ(m.hyperlink_map.size, 900u);
}

TEST(PageLayout, StyleItemsFitTheirRegionAtEveryTableSize) {
    // The style region is sized for 16-bit slots and 32-byte items while the
    // set keeps wider slots and smaller items: they must fit at every size,
    // or the set would write into the grapheme store after it.
    for (uint32_t styles = 1; styles <= 65535; styles = styles * 2 + 1) {
        Capacity c;
        // The counter runs 1, 3, 7 up to 65535 and has to be wider than the field: in 16 bits,
        // 65535 x 2 + 1 would wrap to 65535 again and the loop would not end.
        c.styles = static_cast<uint16_t>(styles);
        const auto m = Page::MetaLayout::init(c).styles;
        const uint64_t table_end =
            m.table_start + uint64_t{sizeof(terminal::page::StyleSetSlot)} * m.table_cap;
        EXPECT_LE(table_end, m.items_start) << styles;
        EXPECT_LE(m.items_start + uint64_t{terminal::page::kStyleItemBytes} * m.item_cap,
                  m.start + m.size)
            << styles;
    }
}

struct StoreCase {
    const char *name;
    Capacity cap;
    uint64_t style_size, style_items;
    uint64_t gmap_cap, gmap_size, galloc_chunks;
    uint64_t hset_size, hmap_cap, hmap_size;
};

TEST(PageLayout, StoreEdgeSizes) {
    auto with = [](auto f) {
        Capacity c;
        f(c);
        return c;
    };
    // Each case changes one field of a default capacity, so the other stores must keep their usual
    // sizes. One style slot holds 0.8125 items, rounded down to none. One grapheme byte still gets
    // a whole bitmap word of 64 chunks. 47 link bytes are less than one 48-byte item, so the set
    // is empty while the cell map stays. A map without entries keeps its header: 4 bytes, or 8
    // where the values are aligned to 8.
    const StoreCase cases[] = {
        {"styles=1", with([](Capacity &c) { c.styles = 1; }), 16, 0, 512, 10760, 512, 152, 128,
         900},
        {"styles=0", with([](Capacity &c) { c.styles = 0; }), 0, 0, 512, 10760, 512, 152, 128, 900},
        {"graphemes=0", with([](Capacity &c) { c.grapheme_bytes = 0; }), 3584, 104, 0, 8, 0, 152,
         128, 900},
        {"graphemes=1", with([](Capacity &c) { c.grapheme_bytes = 1; }), 3584, 104, 1, 32, 64, 152,
         128, 900},
        {"links=47", with([](Capacity &c) { c.hyperlink_bytes = 47; }), 3584, 104, 512, 10760, 512,
         0, 128, 900},
        {"link cells=0", with([](Capacity &c) { c.hyperlink_cells = 0; }), 3584, 104, 512, 10760,
         512, 152, 0, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = Page::MetaLayout::init(c.cap);
        EXPECT_EQ(m.styles.size, c.style_size);
        EXPECT_EQ(m.styles.item_cap, c.style_items);
        EXPECT_EQ(m.grapheme_map.capacity, c.gmap_cap);
        EXPECT_EQ(m.grapheme_map.size, c.gmap_size);
        EXPECT_EQ(m.grapheme_alloc.chunk_count, c.galloc_chunks);
        EXPECT_EQ(m.hyperlink_set.size, c.hset_size);
        EXPECT_EQ(m.hyperlink_map.capacity, c.hmap_cap);
        EXPECT_EQ(m.hyperlink_map.size, c.hmap_size);
    }
}

TEST(PageLayout, AdjustStandardCapacity) {
    // Rows are what is left of the fixed block after the stores. At 80 columns a row takes 8 + 640
    // = 648 bytes, which fits 573 times. At 49000 columns the cells of a single row take 392000
    // bytes, and with 25708 for the stores that is over 397312.
    const struct {
        uint16_t cols;
        int rows; // -1: OutOfMemory
    } cases[] = {{80, 573}, {100, 459}, {215, 215}, {1000, 46}, {10000, 4}, {49000, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cols);
        auto r = Capacity::adjust(terminal::page::std_capacity, c.cols);
        if (c.rows < 0) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), lib::Error::OutOfMemory);
            continue;
        }
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->cols, c.cols);
        EXPECT_EQ(r->rows, c.rows);
        EXPECT_LE(Page::layoutSize(r.value()), 397312u);
        auto more = r.value();
        // One more row must overflow the block, which shows that adjust found the largest count.
        more.rows += 1;
        EXPECT_GT(Page::layoutSize(more), 397312u);
    }
    auto same = Capacity::adjust(terminal::page::std_capacity, std::nullopt);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value(), terminal::page::std_capacity);
}

TEST(PageLayout, NewPageRowsPointAtTheirCells) {
    test_support::OwnedPage p(terminal::page::std_capacity, 215);
    for (uint32_t y = 0; y < 215; ++y) {
        // The whole word is compared, so a new row has its cell offset and no flag set. Row 1
        // points at 1792 + 1720 = 3512.
        EXPECT_EQ(p->getRow(y)->raw, 1792u + y * 215u * 8u);
    }
    EXPECT_TRUE(test_support::pageIntegrity(p.page).empty());
}

// Rows past those in use are checked a run of zero cells at a time; a
// reference in one of them is still found, in place or in a row whose cells
// were swapped with another's, while a stale row's cells are not looked at.
TEST(PageIntegrityCheck, RowsPastThoseInUse) {
    // At 4 columns a row takes 8 + 32 = 40 bytes, so the block holds over 9000 rows, enough for
    // row 2000 to lie far past the 3 in use.
    auto adjusted = Capacity::adjust(terminal::page::std_capacity, 4);
    ASSERT_TRUE(adjusted.ok());
    const Capacity narrow = adjusted.value();
    const struct {
        const char *what;
        uint16_t row;
        bool swap_with_last;
        uint16_t stale_rows;
        bool found;
    } cases[] = {
        {"blank", 0, false, 0, false},
        {"first row past those in use", 3, false, 0, true},
        {"far past", 2000, false, 0, true},
        {"last", uint16_t(narrow.rows - 1), false, 0, true},
        {"cells swapped with the last row's", 2000, true, 0, true},
        {"stale", 5, false, 10, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_support::OwnedPage p(narrow, 3);
        p->stale_rows = c.stale_rows;
        // Swapping the raw words exchanges the cell offsets, so the order of the cells in memory
        // no longer follows the order of the rows.
        if (c.swap_with_last) std::swap(p->getRow(c.row)->raw, p->getRow(narrow.rows - 1)->raw);
        // The id is set without the row's mark, which is the problem the check has to report. Row
        // 0 stands for the case that plants nothing.
        if (c.row != 0) p->getCells(p->getRow(c.row))[1].setStyleId(7);
        const auto problems = test_support::pageIntegrity(p.page);
        const std::string mark = "row " + std::to_string(c.row) + ": styled cell without mark";
        EXPECT_EQ(std::count(problems.begin(), problems.end(), mark), c.found ? 1 : 0)
            << testing::PrintToString(problems);
        EXPECT_EQ(problems.empty(), !c.found) << testing::PrintToString(problems);
    }
}

TEST(CellWords, BitPositions) {
    Cell c;
    c.setCodepoint(0x10FFFF);
    // The codepoint starts at bit 2, above the two-bit content tag.
    EXPECT_EQ(c.raw, uint64_t{0x10FFFF} << 2);
    c = Cell{};
    c.setStyleId(0xFFFF);
    EXPECT_EQ(c.raw, uint64_t{0xFFFF} << 26);
    c = Cell{};
    c.setWide(Cell::Wide::spacer_head);
    c.setProtected(true);
    c.setHyperlink(true);
    c.setSemanticContent(Cell::SemanticContent::prompt);
    EXPECT_EQ(c.raw, (uint64_t{3} << 42) | (uint64_t{1} << 44) | (uint64_t{1} << 45) |
                         (uint64_t{2} << 46));
    c = Cell{};
    c.setColorRgb({1, 2, 3});
    // A colour uses the same bits as a codepoint, and the tag tells them apart: 3 is RGB with red
    // at bit 2, green at 10 and blue at 18, ending just below the style id at bit 26. The palette
    // tag below is 2.
    EXPECT_EQ(c.raw, 3u | (1u << 2) | (2u << 10) | (3u << 18));
    c = Cell{};
    c.setColorPalette(200);
    EXPECT_EQ(c.raw, 2u | (200u << 2));

    terminal::page::Row r;
    r.setWrap(true);
    r.setSemanticPrompt(terminal::page::Row::SemanticPrompt::prompt_continuation);
    r.setDirty(true);
    r.setKnownBlank(true);
    // The flags lie above the low 32 bits, which hold the offset of the row's cells.
    EXPECT_EQ(r.raw, (uint64_t{1} << 32) | (uint64_t{2} << 37) | (uint64_t{1} << 40) |
                         (uint64_t{1} << 41));
}

TEST(CellWords, HasTextAny) {
    // Lengths on both sides of 8 and 16 cover full groups of eight as well as leftovers. Coloured
    // cells are not zero yet carry no text, so testing for non-zero words would not do.
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 16u, 23u}) {
        SCOPED_TRACE(len);
        std::vector<Cell> cells(len);
        EXPECT_FALSE(Cell::hasTextAny(cells));
        for (auto &c : cells)
            c.setColorRgb({9, 9, 9});
        EXPECT_FALSE(Cell::hasTextAny(cells));
        for (auto &c : cells)
            c.setColorPalette(255);
        EXPECT_FALSE(Cell::hasTextAny(cells));
        // With no cells, len - 1 would wrap around and index out of range.
        if (len == 0) continue;
        for (size_t at : {size_t{0}, len / 2, len - 1}) {
            auto copy = cells;
            copy[at] = Cell::init('x');
            EXPECT_TRUE(Cell::hasTextAny(copy));
            copy[at].setContentTag(Cell::ContentTag::codepoint_grapheme);
            EXPECT_TRUE(Cell::hasTextAny(copy));
        }
    }
}

TEST(ExactRowCapacity, PlainTextNeedsNoStores) {
    test_support::OwnedPage p(terminal::page::std_capacity, 10);
    for (uint16_t x = 0; x < 215; ++x)
        *p->getCell(x, 3) = Cell::init('a' + x % 26);
    // The end row is excluded: rows 2 to 6 are measured, and the text is in row 3.
    const Capacity c = p->exactRowCapacity(2, 7);
    EXPECT_EQ(c.cols, 215);
    EXPECT_EQ(c.rows, 5);
    EXPECT_EQ(c.styles, 0);
    EXPECT_EQ(c.grapheme_bytes, 0u);
    EXPECT_EQ(c.string_bytes, 0u);
    EXPECT_EQ(c.hyperlink_bytes, 0);
    EXPECT_EQ(c.hyperlink_cells, 0);
}

TEST(ExactRowCapacity, CountsDistinctStoreUse) {
    test_support::OwnedPage p(terminal::page::std_capacity, 4);
    terminal::style::Style s1, s2;
    s1.flags = terminal::style::Style::Flags::bold;
    s2.flags = terminal::style::Style::Flags::italic;
    auto *row = p->getRow(1);
    for (uint16_t x = 0; x < 3; ++x) {
        // Two cells are bold and one is italic: three references but two distinct styles, and the
        // measure counts the distinct ones.
        auto id = p->addStyle(x == 2 ? s2 : s1);
        ASSERT_TRUE(id.ok());
        p->getCell(x, 1)->setStyleId(id.value());
        row->setStyled(true);
    }
    auto *g = p->getCell(5, 1);
    *g = Cell::init('e');
    for (uint32_t cp : {0x301u, 0x302u, 0x303u, 0x304u, 0x305u})
        ASSERT_TRUE(p->appendGrapheme(row, g, cp).ok());
    terminal::hyperlink::Hyperlink link;
    std::string uri(40, 'u');
    link.uri = reinterpret_cast<uint8_t *>(uri.data());
    link.uri_len = uri.size();
    link.implicit_id = 7;
    auto id = p->insertHyperlink(link);
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(p->setHyperlink(row, p->getCell(6, 1), id.value()).ok());
    // The reference from insertHyperlink goes to the first cell; the second cell needs its own, or
    // the count would not match the cells.
    p.page.hyperlink_set.use(p.page.memory, id.value());
    ASSERT_TRUE(p->setHyperlink(row, p->getCell(7, 1), id.value()).ok());
    EXPECT_TRUE(test_support::pageIntegrity(p.page).empty());

    const Capacity c = p->exactRowCapacity(0, 4);
    // The 3 is the two styles plus one extra entry. The single link follows the same rule below: 2
    // / 0.8125 rounds up to 3 items of 48 bytes.
    EXPECT_EQ(c.styles, 4);           // ceil(3 / 0.8125)
    EXPECT_EQ(c.grapheme_bytes, 32u); // 5 codepoints = 20 bytes, aligned to 16
    EXPECT_EQ(c.string_bytes, 64u);   // 40-byte uri aligned to 32
    EXPECT_EQ(c.hyperlink_bytes, 3 * 48);
    // This counts linked cells, so one link on two cells gives 2.
    EXPECT_EQ(c.hyperlink_cells, 2);
}

} // namespace

namespace {

// A capacity measured from rows must hold those rows, also when they use more
// distinct styles or hyperlinks than the 16-bit size fields count exactly.
TEST(ExactRowCapacity, HoldsTheRowsAtTheLargestSetSizes) {
    struct Case {
        const char *name;
        bool links;
        uint32_t distinct;
    };
    // Both counts push the measure past 16 bits. 53247 styles plus one are 53248, and divided by
    // 0.8125 that is 65536, one more than the field holds. 1201 / 0.8125 rounds up to 1479 items,
    // and 1479 x 48 = 70992 bytes.
    for (const Case &k : {Case{"styles", false, 53247}, Case{"hyperlinks", true, 1200}}) {
        SCOPED_TRACE(k.name);
        Capacity cap = terminal::page::std_capacity;
        cap.cols = 215;
        // Rounded up so that each entry gets its own cell: 248 rows for the styles, 6 for the
        // links.
        cap.rows = static_cast<uint16_t>((k.distinct + 214) / 215);
        if (k.links) {
            cap.hyperlink_bytes = 65535;
            cap.string_bytes = 64 * 1024;
            cap.hyperlink_cells = 2000;
        } else {
            cap.styles = 65535;
        }
        test_support::OwnedPage src(cap, cap.rows);
        std::string uri = "u";
        for (uint32_t i = 0; i < k.distinct; ++i) {
            const auto x = static_cast<uint16_t>(i % 215), y = static_cast<uint16_t>(i / 215);
            Cell *c = src->getCell(x, y);
            *c = Cell::init('a');
            if (k.links) {
                terminal::hyperlink::Hyperlink l;
                l.uri = reinterpret_cast<uint8_t *>(uri.data());
                l.uri_len = uri.size();
                // The links share one uri, so this id is what makes them distinct.
                l.implicit_id = i;
                auto id = src->insertHyperlink(l);
                ASSERT_TRUE(id.ok()) << i;
                ASSERT_TRUE(src->setHyperlink(src->getRow(y), c, id.value()).ok()) << i;
            } else {
                terminal::style::Style s;
                // Red and green carry the low 16 bits of i, so no colour repeats below 65536: 300
                // gives red 44 and green 1.
                s.fg_color = terminal::style::Style::Color::rgb(
                    {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1});
                auto id = src->addStyle(s);
                ASSERT_TRUE(id.ok()) << i;
                c->setStyleId(id.value());
                src->getRow(y)->setStyled(true);
            }
        }
        const Capacity exact = src->exactRowCapacity(0, cap.rows);
        test_support::OwnedPage dst(exact, cap.rows);
        // The new page has just the measured capacity, so a store that came out too small makes
        // one of these clones fail.
        for (uint16_t y = 0; y < cap.rows; ++y)
            ASSERT_TRUE(
                dst->clonePartialRowFrom(src.page, dst->getRow(y), src->getRow(y), 0, cap.cols)
                    .ok())
                << y;
        EXPECT_TRUE(test_support::pageIntegrity(dst.page).empty());
    }
}

} // namespace

} // namespace layout_test
