// Copying rows between pages and moving cells within one: every store
// reference is recreated or moved, and reference counts stay balanced.
#include <gtest/gtest.h>

#include <random>

#include "page/page.h"
#include "support/page_integrity.h"

namespace row_copy_test {

using terminal::page::Capacity;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::style::Style;
using test_support::OwnedPage;
using test_support::pageIntegrity;

namespace {

// Runs the verifier once into a local, so the same list both decides the result and gets printed.
// The do/while wrapper makes the macro a single statement, and EXPECT lets the test go on to its
// later checks.
#define EXPECT_INTACT(page)                                                                        \
    do {                                                                                           \
        auto problems = pageIntegrity(page);                                                       \
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);                       \
    } while (0)

// Only the grid size changes here; the store sizes stay at their std_capacity values, so a test
// that wants one store to run out overrides just that field on the result.
Capacity capWith(uint16_t cols, uint16_t rows) {
    Capacity c = terminal::page::std_capacity;
    c.cols = cols;
    c.rows = rows;
    return c;
}

Style boldFg(uint8_t n) {
    Style s;
    s.flags = Style::Flags::bold;
    s.fg_color = Style::Color::palette(n);
    return s;
}

// An ASSERT in a void helper returns from the helper alone: the calling test is marked failed but
// keeps running.
void setStyle(Page &p, uint16_t x, uint16_t y, const Style &s) {
    auto id = p.addStyle(s);
    ASSERT_TRUE(id.ok());
    // The new reference is taken before the old one is released, so restyling a cell with the
    // style it already has never drops that style's count to zero in between.
    Cell *c = p.getCell(x, y);
    if (c->styleId()) p.releaseStyle(c->styleId());
    c->setStyleId(id.value());
    p.getRow(y)->setStyled(true);
}

// The URI comes in by value because the link holds a raw, mutable pointer into it; the local
// string must stay alive until insertHyperlink returns.
void setLink(Page &p, uint16_t x, uint16_t y, std::string uri, uint32_t implicit) {
    terminal::hyperlink::Hyperlink l;
    l.uri = reinterpret_cast<uint8_t *>(uri.data());
    l.uri_len = uri.size();
    l.implicit_id = implicit;
    auto id = p.insertHyperlink(l);
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(p.setHyperlink(p.getRow(y), p.getCell(x, y), id.value()).ok());
}

// Appends n consecutive codepoints from 0x300, so n = 64 ends at 0x33F. An empty cell first gets
// 'g' as the base they attach to.
void addGrapheme(Page &p, uint16_t x, uint16_t y, uint32_t n) {
    Cell *c = p.getCell(x, y);
    if (c->codepoint() == 0) c->setCodepoint('g');
    for (uint32_t i = 0; i < n; ++i)
        ASSERT_TRUE(p.appendGrapheme(p.getRow(y), c, 0x300 + i).ok());
}

TEST(ClonePartialRow, PlainRowCopiesWordsAndRowBits) {
    OwnedPage a(capWith(80, 4), 4), b(capWith(80, 4), 4);
    Row *src = a->getRow(1);
    for (uint16_t x = 0; x < 80; ++x)
        *a->getCell(x, 1) = Cell::init('A' + x % 26);
    src->setWrap(true);
    src->setSemanticPrompt(Row::SemanticPrompt::prompt);
    ASSERT_TRUE(b->clonePartialRowFrom(a.page, b->getRow(2), src, 0, 80).ok());
    for (uint16_t x = 0; x < 80; ++x)
        EXPECT_EQ(*b->getCell(x, 2), *a->getCell(x, 1));
    EXPECT_TRUE(b->getRow(2)->wrap());
    EXPECT_EQ(b->getRow(2)->semanticPrompt(), Row::SemanticPrompt::prompt);
    // The row bits are copied but the cell offset must stay the destination's own: row 2 starts 2
    // * 80 * 8 = 1280 bytes after row 0. Taking over the source's offset would make the row point
    // at row 1's cells.
    EXPECT_EQ(b->getRow(2)->cells(), b->getRow(0)->cells() + 2 * 80 * 8);
    EXPECT_INTACT(b.page);
}

// With only columns 10 to 19 copied, the destination keeps its own wrap state: the source's wrap
// is not taken and its own continuation bit survives. The dirty bit is carried over, and
// known-blank is dropped because cells were written.
TEST(ClonePartialRow, PartialCopyMergesRowBits) {
    OwnedPage a(capWith(80, 2), 2), b(capWith(80, 2), 2);
    a->getRow(0)->setWrap(true);
    a->getRow(0)->setDirty(true);
    b->getRow(0)->setKnownBlank(true);
    b->getRow(0)->setWrapContinuation(true);
    ASSERT_TRUE(b->clonePartialRowFrom(a.page, b->getRow(0), a->getRow(0), 10, 20).ok());
    const Row r = *b->getRow(0);
    EXPECT_FALSE(r.wrap());
    EXPECT_TRUE(r.wrapContinuation());
    EXPECT_TRUE(r.dirty());
    EXPECT_FALSE(r.knownBlank());
}

TEST(ClonePartialRow, StylesGetFreshIdsInAnotherPage) {
    OwnedPage a(capWith(80, 2), 2), b(capWith(80, 2), 2);
    // Style i sits in column i, so copying the range 5 to 6 below, end exclusive, picks up exactly
    // the cell with id 5.
    for (uint8_t i = 1; i <= 5; ++i)
        setStyle(a.page, i, 0, boldFg(i)); // ids 1..5
    // Only the style with source id 5 is copied: the fresh page has not issued
    // id 5, so the value gets id 1.
    ASSERT_TRUE(b->clonePartialRowFrom(a.page, b->getRow(0), a->getRow(0), 5, 6).ok());
    EXPECT_EQ(b->getCell(5, 0)->styleId(), 1);
    EXPECT_EQ(b->style(1), boldFg(5));
    EXPECT_TRUE(b->getRow(0)->styled());
    EXPECT_INTACT(a.page);
    EXPECT_INTACT(b.page);
}

TEST(ClonePartialRow, ManagedContentArrivesWithBalancedCounts) {
    OwnedPage a(capWith(80, 3), 3), b(capWith(100, 3), 3);
    setStyle(a.page, 1, 0, boldFg(1));
    setStyle(a.page, 2, 0, boldFg(1));
    addGrapheme(a.page, 3, 0, 64);
    // Both cells use the same URI and implicit id, so they share one link entry, which the count
    // of 2 below relies on.
    setLink(a.page, 4, 0, "https://a.invalid/", 9);
    setLink(a.page, 5, 0, "https://a.invalid/", 9);
    a->getCell(79, 0)->setWide(Cell::Wide::spacer_head);
    *b->getCell(79, 0) = Cell::init('z');
    // The end of 500 lies past both widths, so the copy has to clamp it, here to the source's 80
    // columns.
    ASSERT_TRUE(b->clonePartialRowFrom(a.page, b->getRow(0), a->getRow(0), 0, 500).ok());
    auto cps = b->lookupGrapheme(b->getCell(3, 0));
    ASSERT_TRUE(cps.has_value());
    EXPECT_EQ(cps->size(), 64u);
    auto id = b->lookupHyperlink(b->getCell(5, 0));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(b->hyperlinkUri(*id), "https://a.invalid/");
    EXPECT_EQ(b->hyperlink_set.refCount(b->memory, *id), 2);
    EXPECT_EQ(b->styles.refCount(b->memory, b->getCell(1, 0)->styleId()), 2);
    // The source's spacer head at its last column is narrow in the wider page.
    EXPECT_EQ(b->getCell(79, 0)->wide(), Cell::Wide::narrow);
    EXPECT_INTACT(b.page);

    // Copying over it again releases what the first copy took.
    ASSERT_TRUE(b->clonePartialRowFrom(a.page, b->getRow(0), a->getRow(0), 0, 80).ok());
    EXPECT_INTACT(b.page);
    // And within the same page, references are shared.
    ASSERT_TRUE(b->clonePartialRowFrom(b.page, b->getRow(1), b->getRow(0), 0, 100).ok());
    // Columns 4 and 5 hold the link in rows 0 and 1, so 2 + 2 = 4. The id was read before the
    // second copy, so this also needs the link to have kept that id.
    EXPECT_EQ(b->hyperlink_set.refCount(b->memory, *id), 4);
    EXPECT_INTACT(b.page);
}

// Each block shrinks or fills one store of a fresh destination and leaves the others roomy, so the
// error can only come from that store.
TEST(ClonePartialRow, StoreErrorsNameTheStore) {
    OwnedPage a(capWith(80, 2), 2);
    setLink(a.page, 0, 0, std::string(100, 'u'), 1);

    Capacity no_map = capWith(80, 2);
    no_map.hyperlink_cells = 0;
    OwnedPage b(no_map, 2);
    auto r = b->clonePartialRowFrom(a.page, b->getRow(0), a->getRow(0), 0, 80);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), lib::Error::HyperlinkMapOutOfMemory);
    EXPECT_INTACT(b.page);

    Capacity tiny_strings = capWith(80, 2);
    tiny_strings.string_bytes = 64; // 64 chunks; fill them
    OwnedPage c(tiny_strings, 2);
    // Takes all 64 chunks of 32 bytes, 2048 bytes in one allocation, which leaves no room for the
    // 100-byte URI.
    ASSERT_TRUE(c->string_alloc.alloc(c->memory, 64 * 32).ok());
    r = c->clonePartialRowFrom(a.page, c->getRow(0), a->getRow(0), 0, 80);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), lib::Error::StringAllocOutOfMemory);

    Capacity small_graphemes = capWith(80, 2);
    small_graphemes.grapheme_bytes = 16; // a map of 1 entry
    OwnedPage d(small_graphemes, 2);
    OwnedPage e(capWith(80, 2), 2);
    addGrapheme(e.page, 0, 0, 1);
    addGrapheme(e.page, 1, 0, 1);
    // The first grapheme cell fills the single map entry and the second one fails, so the
    // integrity check below sees a partly copied row.
    r = d->clonePartialRowFrom(e.page, d->getRow(0), e->getRow(0), 0, 80);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), lib::Error::GraphemeMapOutOfMemory);
    EXPECT_INTACT(d.page);

    Capacity no_styles = capWith(80, 2);
    no_styles.styles = 0;
    OwnedPage f(no_styles, 2);
    // The graphemes in columns 0 and 1 still fit in the next destination; the styled cell in
    // column 5 is what fails.
    setStyle(e.page, 5, 0, boldFg(3));
    r = f->clonePartialRowFrom(e.page, f->getRow(0), e->getRow(0), 0, 80);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), lib::Error::StyleSetOutOfMemory);
}

TEST(ClonePartialRow, FailedSamePageHyperlinkCopyReleasesItsReference) {
    Capacity c = capWith(80, 2);
    c.hyperlink_cells = 1; // map of 2 slots, full at 1 entry
    OwnedPage p(c, 2);
    setLink(p.page, 0, 0, "https://x.invalid/", 1);
    const uint16_t id = *p->lookupHyperlink(p->getCell(0, 0));
    auto r = p->clonePartialRowFrom(p.page, p->getRow(1), p->getRow(0), 0, 80);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), lib::Error::HyperlinkMapOutOfMemory);
    // Sharing within a page takes a reference on the existing id, and the full map then refuses
    // the new cell. The count must be back to 1, for the source cell alone.
    EXPECT_EQ(p->hyperlink_set.refCount(p->memory, id), 1);
    EXPECT_INTACT(p.page);
}

TEST(MoveCells, WholeRowCarriesEntriesToTheirNewOffsets) {
    OwnedPage p(capWith(40, 3), 3);
    setStyle(p.page, 0, 0, boldFg(2));
    addGrapheme(p.page, 1, 0, 3);
    setLink(p.page, 2, 0, "https://m.invalid/", 4);
    // Saved before the move because the source cells are zeroed by it. Unlike a copy to another
    // page, a move must keep the same id.
    const uint16_t style_id = p->getCell(0, 0)->styleId();
    // Leave managed content in the destination to be released.
    setStyle(p.page, 7, 2, boldFg(9));
    p->moveCells(p->getRow(0), 0, p->getRow(2), 0, 40);
    EXPECT_FALSE(p->getRow(0)->managedMemory());
    for (uint16_t x = 0; x < 40; ++x)
        EXPECT_EQ(p->getCell(x, 0)->raw, 0u);
    EXPECT_EQ(p->getCell(0, 2)->styleId(), style_id);
    // Lookups go through the destination cell, so they succeed only if the map entries were
    // rekeyed to the new cell offsets.
    EXPECT_EQ(p->lookupGrapheme(p->getCell(1, 2))->size(), 3u);
    EXPECT_EQ(p->hyperlinkUri(*p->lookupHyperlink(p->getCell(2, 2))), "https://m.invalid/");
    EXPECT_TRUE(p->getRow(2)->styled() && p->getRow(2)->grapheme() && p->getRow(2)->hyperlink());
    EXPECT_INTACT(p.page);
}

// Random managed rows copied across pages of different widths and within a
// page, in any order: the verifier must always find balanced references.
TEST(ClonePartialRow, RandomCopiesKeepPagesIntact) {
    // The fixed seed lets a failing step be reached again by rerunning the same build.
    std::mt19937 rng(11);
    OwnedPage a(capWith(60, 8), 8), b(capWith(90, 8), 8);
    Page *pages[2] = {&a.page, &b.page};
    for (int step = 0; step < 400; ++step) {
        Page &p = *pages[rng() % 2];
        const uint16_t y = rng() % 8, x = rng() % p.size.cols;
        switch (rng() % 4) {
        case 0:
            setStyle(p, x, y, boldFg(rng() % 8));
            break;
        case 1:
            // The guards here and in the link case keep the helpers' own assertions from failing
            // when a store is full; only the copy case is meant to run out of room.
            if (p.grapheme_map.count(p.memory) < 100 && !p.getCell(x, y)->hasGrapheme())
                addGrapheme(p, x, y, 1 + rng() % 6);
            break;
        case 2:
            // Two URIs and two implicit ids make four possible links, but a new one is added only
            // while fewer than two are living; copies spread the existing ones further.
            if (!p.getCell(x, y)->hyperlink() && p.hyperlink_set.living < 2 &&
                !p.hyperlink_map.full(p.memory))
                setLink(p, x, y, "https://r.invalid/" + std::to_string(rng() % 2), rng() % 2);
            break;
        case 3: {
            Page &src = *pages[rng() % 2];
            const uint16_t sy = rng() % 8;
            // Skips copying a row onto itself. The break leaves only the switch, so the integrity
            // check still runs for this step.
            if (&src == &p && sy == y) break;
            // The start is bounded by the destination's width, not the source's: copying from the
            // 60-column page to the 90-column one may start at 75, past the source's end. The end
            // may overshoot too, and adding 0 gives an empty range.
            const uint16_t x0 = rng() % p.size.cols;
            auto r = p.clonePartialRowFrom(src, p.getRow(y), src.getRow(sy), x0,
                                           static_cast<uint16_t>(x0 + rng() % 100));
            if (!r.ok()) {
                // A failed copy may leave the row partly copied, never unbalanced.
                EXPECT_TRUE(r.error() == lib::Error::HyperlinkSetOutOfMemory ||
                            r.error() == lib::Error::HyperlinkMapOutOfMemory ||
                            r.error() == lib::Error::StyleSetOutOfMemory ||
                            r.error() == lib::Error::GraphemeMapOutOfMemory ||
                            r.error() == lib::Error::GraphemeAllocOutOfMemory)
                    << lib::errorName(r.error());
            }
            break;
        }
        }
        // Both pages are checked after each step, so damage to a copy's source is caught as well,
        // and the assertion stops at the first step that breaks either one.
        auto pa = pageIntegrity(a.page), pb = pageIntegrity(b.page);
        ASSERT_TRUE(pa.empty() && pb.empty())
            << "step " << step << ": " << ::testing::PrintToString(pa)
            << ::testing::PrintToString(pb);
    }
}

} // namespace

} // namespace row_copy_test
