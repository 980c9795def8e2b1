// The page list: structure and pools, pins and points, iterators, growth,
// capacity increases, scrollback limits and history erasure. Pins are checked
// to follow their content and never to name a freed node.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "lib/page_allocator.h"
#include "page/page_list.h"
#include "support/effort.h"
#include "support/list_integrity.h"
#include "support/page_integrity.h"

namespace page_list_test {

using terminal::PageList;
using terminal::page::Cell;
using terminal::page::Row;
using terminal::point::Point;
using terminal::point::Tag;
using Pin = PageList::Pin;

namespace {

constexpr uint64_t kStd = terminal::page::kStandardPageBytes;

// Counts live allocations and can refuse them on demand.
struct CountingAlloc {
    bool pages = false;
    int64_t live_allocs = 0;
    int64_t live_bytes = 0;
    int64_t total_allocs = 0;
    bool fail = false;
    double fail_rate = 0;
    std::mt19937 rng{1};

    static void *allocFn(void *ctx, size_t len, uint8_t align, uintptr_t) {
        auto *self = static_cast<CountingAlloc *>(ctx);
        if (self->fail) return nullptr;
        if (self->fail_rate > 0 &&
            std::uniform_real_distribution<>(0, 1)(self->rng) < self->fail_rate)
            return nullptr;
        void *p = self->pages ? os::mach::TaggedPageAllocator::alloc(240, len, align)
                              : lib::allocator::Allocator().alloc(len, align);
        if (p) {
            ++self->total_allocs;
            ++self->live_allocs;
            self->live_bytes += static_cast<int64_t>(len);
        }
        return p;
    }
    static void freeFn(void *ctx, void *mem, size_t len, uint8_t align, uintptr_t) {
        auto *self = static_cast<CountingAlloc *>(ctx);
        --self->live_allocs;
        self->live_bytes -= static_cast<int64_t>(len);
        if (self->pages)
            os::mach::TaggedPageAllocator::free(240, mem, len);
        else
            lib::allocator::Allocator().free(mem, len, align);
    }
    static constexpr lib::allocator::VTable kTable{allocFn, nullptr, nullptr, freeFn};
    lib::allocator::Allocator handle() { return {this, &kTable}; }
};

struct Fixture {
    CountingAlloc gen, pages{true};
    std::optional<PageList> list;
    Fixture(uint16_t cols, uint16_t rows, std::optional<uint64_t> max_bytes = std::nullopt,
            std::optional<uint64_t> max_rows = std::nullopt) {
        auto r = PageList::init(gen.handle(), cols, rows, max_bytes, max_rows, pages.handle());
        if (!r.ok()) std::abort();
        list.emplace(std::move(r.value()));
    }
    PageList &operator*() { return *list; }
    PageList *operator->() { return &*list; }
};

size_t nodeCount(const PageList &l) {
    size_t n = 0;
    for (auto *p = l.first; p; p = p->next)
        ++n;
    return n;
}

// Structural invariants every operation keeps.
void checkList(PageList &l, test_support::CompressedPageMemo *memo = nullptr) {
    const auto problems = test_support::pageListIntegrity(l, {}, memo);
    ASSERT_TRUE(problems.empty()) << test_support::describe(problems);
}

TEST(PageListStructure, NewList80x24) {
    Fixture f(80, 24);
    EXPECT_EQ(nodeCount(*f), 1u);
    EXPECT_EQ(f->first->page.size.rows, 24);
    EXPECT_EQ(f->first->page.capacity.rows, 573);
    EXPECT_EQ(f->total_rows, 24u);
    EXPECT_EQ(f->page_bytes, kStd);
    EXPECT_EQ(f->next_page_serial, 1u);
    EXPECT_EQ(f->limits.min_byte_ceiling, 2 * kStd);
    EXPECT_EQ(f->pool.pages.free_len, 3u);
    EXPECT_EQ(f->viewport, PageList::Viewport::active);
    checkList(*f);
}

TEST(PageListStructure, ManyRowsSpanFullPages) {
    Fixture f(80, 1200);
    ASSERT_EQ(nodeCount(*f), 3u);
    EXPECT_EQ(f->first->page.size.rows, 573);
    EXPECT_EQ(f->first->next->page.size.rows, 573);
    EXPECT_EQ(f->last->page.size.rows, 54);
    EXPECT_EQ(f->limits.min_byte_ceiling, 4 * kStd);
    checkList(*f);
}

TEST(PageListStructure, VeryWideRowsUseExactPages) {
    Fixture f(50000, 100);
    for (int i = 0; i < 215; ++i)
        ASSERT_TRUE(f->grow().ok());
    ASSERT_EQ(nodeCount(*f), 2u);
    EXPECT_TRUE(f->first->non_standard);
    EXPECT_EQ(f->first->page.size.rows, 215);
    const uint64_t len = f->first->page.memory_len;
    EXPECT_GT(len, kStd);
    EXPECT_EQ(f->page_bytes, 2 * len);
    const int64_t before = f.pages.live_bytes;
    f->eraseHistory(); // the first page is all history and goes back at once
    EXPECT_EQ(f.pages.live_bytes, before - static_cast<int64_t>(len));
    EXPECT_EQ(f->page_bytes, len);
    checkList(*f);
}

TEST(PageListStructure, EmptyListAndTeardownFreesEverything) {
    {
        Fixture f(80, 0);
        EXPECT_EQ(f->first, nullptr);
        EXPECT_EQ(f->page_bytes, 0u);
    }
    CountingAlloc gen, pages{true};
    {
        auto r = PageList::init(gen.handle(), 80, 24, std::nullopt, std::nullopt, pages.handle());
        ASSERT_TRUE(r.ok());
        PageList &l = r.value();
        for (int i = 0; i < 3000; ++i)
            ASSERT_TRUE(l.grow().ok());
        ASSERT_TRUE(l.compressPage(l.first));
        ASSERT_TRUE(l.trackPin(Pin{l.first, 3, 4}).ok());
        l.deinit();
        EXPECT_EQ(gen.live_allocs, 0);
        EXPECT_EQ(pages.live_allocs, 0);
    }
}

TEST(PageListStructure, PoolKeepsAtMostFourBlocks) {
    Fixture f(80, 24);
    for (int i = 0; i < 573 * 7; ++i)
        ASSERT_TRUE(f->grow().ok());
    ASSERT_EQ(nodeCount(*f), 8u); // 24 + 4011 rows on 573-row pages
    const int64_t mapped = f.pages.live_allocs;
    f->eraseHistory();
    EXPECT_EQ(f->pool.pages.free_len, 4u);
    EXPECT_LT(f.pages.live_allocs, mapped);
    checkList(*f);
}

TEST(PinsAndPoints, PinBounds) {
    Fixture f(80, 24);
    for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(f->grow().ok());
    EXPECT_FALSE(f->pin({Tag::active, {80, 0}}).has_value());
    auto lastRow = f->pin({Tag::screen, {0, static_cast<uint32_t>(f->total_rows - 1)}});
    ASSERT_TRUE(lastRow.has_value());
    EXPECT_EQ(lastRow->node, f->last);
    EXPECT_EQ(lastRow->y, f->last->page.size.rows - 1);
    EXPECT_FALSE(f->pin({Tag::screen, {0, static_cast<uint32_t>(f->total_rows)}}).has_value());
    EXPECT_FALSE(f->pin({Tag::active, {0, 24}}).has_value());

    auto hist = f->pin({Tag::screen, {5, 10}});
    ASSERT_TRUE(hist.has_value());
    EXPECT_FALSE(f->pointFromPin(Tag::active, *hist).has_value());
    EXPECT_EQ(f->pointFromPin(Tag::screen, *hist), (Point{Tag::screen, {5, 10}}));
    auto act = f->pin({Tag::active, {0, 0}});
    auto h = f->pointFromPin(Tag::history, *act);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->coord.y, f->total_rows - 24); // at the history's end, unchecked
}

TEST(PinsAndPoints, RoundTripsInAllSpaces) {
    Fixture f(80, 24);
    for (int i = 0; i < 1500; ++i)
        ASSERT_TRUE(f->grow().ok());
    auto vp = f->pin({Tag::screen, {0, 700}});
    *f->viewport_pin = *vp;
    f->viewport = PageList::Viewport::pin;
    std::mt19937 rng(4);
    const struct {
        Tag tag;
        uint64_t height;
    } spaces[] = {{Tag::active, 24},
                  {Tag::viewport, 24},
                  {Tag::screen, f->total_rows},
                  {Tag::history, f->total_rows - 24}};
    for (const auto &s : spaces) {
        for (int i = 0; i < 200; ++i) {
            const Point p{
                s.tag,
                {static_cast<uint16_t>(rng() % 80), static_cast<uint32_t>(rng() % s.height)}};
            auto pin = f->pin(p);
            ASSERT_TRUE(pin.has_value());
            EXPECT_EQ(f->pointFromPin(s.tag, *pin), p);
        }
    }
}

TEST(PinsAndPoints, CornersAndOverflow) {
    Fixture f(80, 24);
    EXPECT_FALSE(f->getBottomRight(Tag::history).has_value());
    // Fill the first page exactly: the active area then starts at row 0 of
    // the second page and the history ends on the first page's last row.
    for (int i = 0; i < 573 - 24 + 24; ++i)
        ASSERT_TRUE(f->grow().ok());
    ASSERT_EQ(f->activeTop().node, f->last);
    ASSERT_EQ(f->activeTop().y, 0);
    auto h = f->getBottomRight(Tag::history);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->node, f->first);
    EXPECT_EQ(h->y, 572);
    EXPECT_EQ(h->x, 79);
    auto br = f->getBottomRight(Tag::active);
    EXPECT_EQ(br->node, f->last);
    EXPECT_EQ(br->y, 23);

    Pin p{f->first, 570, 7};
    auto d = p.downOverflow(100);
    EXPECT_TRUE(d.overflow);
    EXPECT_EQ(d.pin.node, f->last);
    EXPECT_EQ(d.pin.y, 23);
    EXPECT_EQ(d.remaining, 100u - 2 - 24);
    auto in = p.downOverflow(2);
    EXPECT_FALSE(in.overflow);
    EXPECT_EQ(in.pin.y, 572);
    auto next = p.downOverflow(3);
    EXPECT_EQ(next.pin.node, f->last);
    EXPECT_EQ(next.pin.y, 0);
    auto up = Pin{f->last, 1, 3}.upOverflow(5);
    EXPECT_FALSE(up.overflow);
    EXPECT_EQ(up.pin.node, f->first);
    EXPECT_EQ(up.pin.y, 569);
}

TEST(Iterators, PageIteratorTable) {
    Fixture f(80, 24);
    for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(f->grow().ok());
    // 624 rows: first node 573, last node 51.
    using It = PageList::PageIterator;
    auto collect = [](It it) {
        std::vector<std::tuple<int, uint16_t, uint16_t>> out;
        while (auto c = it.next())
            out.emplace_back(c->node->prev ? 1 : 0, c->start, c->end);
        return out;
    };
    using V = std::vector<std::tuple<int, uint16_t, uint16_t>>;
    Pin top{f->first, 0, 0};
    EXPECT_EQ(collect(It{top, {}, It::Direction::down}), (V{{0, 0, 573}, {1, 0, 51}}));
    EXPECT_EQ(collect(It{top, {It::Limit::Kind::count, 0, {}}, It::Direction::down}),
              (V{{0, 0, 0}}));
    EXPECT_EQ(
        collect(It{Pin{f->first, 570, 0}, {It::Limit::Kind::count, 10, {}}, It::Direction::down}),
        (V{{0, 570, 573}, {1, 0, 7}}));
    EXPECT_EQ(collect(It{top, {It::Limit::Kind::row, 0, Pin{f->last, 4, 0}}, It::Direction::down}),
              (V{{0, 0, 573}, {1, 0, 5}}));
    EXPECT_EQ(collect(It{Pin{f->last, 3, 0}, {}, It::Direction::up}), (V{{1, 0, 4}, {0, 0, 573}}));
    EXPECT_EQ(collect(It{Pin{f->last, 3, 0}, {It::Limit::Kind::count, 6, {}}, It::Direction::up}),
              (V{{1, 0, 4}, {0, 571, 573}}));
    EXPECT_EQ(collect(It{Pin{f->last, 3, 0},
                         {It::Limit::Kind::row, 0, Pin{f->first, 500, 0}},
                         It::Direction::up}),
              (V{{1, 0, 4}, {0, 500, 573}}));
}

TEST(Iterators, PromptIterator) {
    Fixture f(80, 12);
    auto mark = [&](uint16_t y, Row::SemanticPrompt m) {
        f->first->page.getRow(y)->setSemanticPrompt(m);
    };
    using SP = Row::SemanticPrompt;
    mark(2, SP::prompt);
    mark(3, SP::prompt_continuation);
    mark(4, SP::prompt_continuation);
    mark(8, SP::prompt);
    using D = PageList::PageIterator::Direction;
    PageList::PromptIterator down{Pin{f->first, 0, 5}, std::nullopt, D::down};
    auto a = down.next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->y, 2);
    EXPECT_EQ(a->x, 0);
    EXPECT_EQ(down.current->y, 5);
    EXPECT_EQ(down.next()->y, 8);
    EXPECT_FALSE(down.next().has_value());

    PageList::PromptIterator up{Pin{f->first, 11, 0}, std::nullopt, D::up};
    EXPECT_EQ(up.next()->y, 8);
    EXPECT_EQ(up.next()->y, 2); // found at its continuation rows, yielded once
    EXPECT_FALSE(up.next().has_value());

    // A continuation run reaching the top without a prompt row.
    mark(2, SP::none);
    mark(0, SP::prompt_continuation);
    mark(1, SP::prompt_continuation);
    PageList::PromptIterator top{Pin{f->first, 1, 0}, std::nullopt, D::up};
    EXPECT_EQ(top.next()->y, 1);
}

TEST(Growth, RoomInLastPageAddsARow) {
    Fixture f(80, 24);
    auto r = f->grow();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), nullptr);
    EXPECT_EQ(f->total_rows, 25u);
    checkList(*f);
}

TEST(Growth, ByteLimitRecyclesTheOldestPage) {
    Fixture f(80, 24, 0);
    Pin *tracked = f->trackPin(Pin{f->first, 5, 5}).value();
    // Two standard pages are kept; the third reuses the oldest in place.
    for (int i = 0; i < 573 * 2 - 24; ++i)
        ASSERT_TRUE(f->grow().ok());
    ASSERT_EQ(nodeCount(*f), 2u);
    PageList::Node *oldest = f->first;
    const int64_t mapped = f.pages.live_allocs;
    auto r = f->grow();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), oldest);
    EXPECT_EQ(f->last, oldest);
    EXPECT_EQ(nodeCount(*f), 2u);
    EXPECT_EQ(f.pages.live_allocs, mapped);
    EXPECT_EQ(f->page_bytes, 2 * kStd);
    EXPECT_EQ(tracked->node, f->first);
    EXPECT_EQ(tracked->y, 0);
    EXPECT_TRUE(tracked->garbage);
    checkList(*f);
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(f->grow().ok());
    EXPECT_EQ(f->page_bytes, 2 * kStd);
    checkList(*f);
}

TEST(Growth, RecyclingRefusedWhenActiveRowsWouldBeLost) {
    // 1000 rows on 573-row pages: two nodes are needed for the active area.
    Fixture f(80, 1000, 0);
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(f->grow().ok());
    EXPECT_GE(f->total_rows, 1000u);
    checkList(*f);
}

TEST(Growth, SingleNodeIsNeverRecycled) {
    Fixture f(80, 600, 0);
    ASSERT_EQ(nodeCount(*f), 2u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(f->grow().ok());
    checkList(*f);
}

TEST(Growth, RowLimitPrunesWholePagesPastOnePage) {
    Fixture f(80, 24, std::nullopt, 100);
    for (int i = 0; i < 573 - 24; ++i)
        ASSERT_TRUE(f->grow().ok());
    EXPECT_EQ(nodeCount(*f), 1u);
    // The effective limit is one page of history (573 rows, above the 100
    // asked for). At 598 rows the history passes it and the first page goes:
    // 25 rows stay. 548 more fill the second page, 27 more start a third,
    // and at 600 rows the second page goes too: 27 rows stay.
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(f->grow().ok());
    EXPECT_EQ(f->total_rows, 25u);
    for (int i = 0; i < 575; ++i)
        ASSERT_TRUE(f->grow().ok());
    EXPECT_EQ(nodeCount(*f), 1u);
    EXPECT_EQ(f->total_rows, 27u);
    checkList(*f);
}

TEST(Growth, PagesDroppedAtTheRowLimitComeBackBlank) {
    // Every row is filled as it appears; the pages pruned at the limit go
    // back to the pool and are laid out again for later rows, which must
    // read as blank, row header and cells alike, and be marked known blank
    // (the print path then skips reading them).
    Fixture f(80, 24, std::nullopt, 100);
    for (int i = 0; i < 4 * 573; ++i) {
        ASSERT_TRUE(f->grow().ok());
        terminal::page::Page &p = f->last->page;
        Row *row = p.getRow(p.size.rows - 1);
        ASSERT_EQ(row->raw & ~(Row::kCellsMask | Row::kKnownBlankBit), 0u) << "row " << i;
        ASSERT_TRUE(row->knownBlank()) << "row " << i;
        Cell *cells = p.getCells(row);
        for (uint16_t x = 0; x < p.size.cols; ++x) {
            ASSERT_EQ(cells[x].raw, 0u) << "row " << i << " column " << x;
            cells[x].setCodepoint('a' + (i + x) % 26);
        }
        row->setKnownBlank(false);
        row->setWrap(true);
    }
    EXPECT_LE(nodeCount(*f), 2u);
    checkList(*f);
}

TEST(Growth, LargePagesDroppedAtTheRowLimitAreReusedBlank) {
    // Every row holds 80 distinct styles, so pages outgrow the standard
    // block. At the row limit each new page replaces a pruned one of the
    // same size: its block is reused, not mapped afresh, and must read as
    // blank as a fresh one.
    Fixture f(160, 24, std::nullopt, 100);
    uint32_t colour = 0;
    uint64_t pages_at = 0;
    int64_t allocs_at = 0;
    const int kRows = 6000; // a few dozen pages: fast enough in every build
    for (int i = 0; i < kRows; ++i) {
        if (i == kRows / 2) {
            pages_at = f->next_page_serial;
            allocs_at = f.pages.total_allocs;
        }
        PageList::Node *was_last = f->last;
        ASSERT_TRUE(f->grow().ok());
        if (f->last != was_last && f->last->non_standard) {
            // A new page: its block reads exactly as one laid out on fresh
            // zeroed memory once its stale rows are cleared.
            terminal::page::Page &p = f->last->page;
            PageList::settleStaleRows(p);
            std::vector<uint8_t> fresh(p.memory_len, 0);
            terminal::page::Page model = terminal::page::Page::initBuf(fresh.data(), p.capacity);
            model.size.rows = 1;
            model.getRow(0)->setKnownBlank(true);
            ASSERT_EQ(std::memcmp(fresh.data(), p.memory, p.memory_len), 0) << "row " << i;
        }
        {
            terminal::page::Page &p = f->last->page;
            Row *row = p.getRow(p.size.rows - 1);
            ASSERT_TRUE(row->knownBlank()) << "row " << i;
            ASSERT_EQ(row->raw & ~(Row::kCellsMask | Row::kKnownBlankBit), 0u) << "row " << i;
            for (uint16_t x = 0; x < p.size.cols; ++x)
                ASSERT_EQ(p.getCells(row)[x].raw, 0u) << "row " << i << " column " << x;
        }
        for (uint16_t x = 0; x < 80; ++x) {
            terminal::style::Style st;
            ++colour;
            st.fg_color = terminal::style::Style::Color::rgb(
                {uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16)});
            auto id = f->last->page.addStyle(st);
            if (!id.ok()) {
                ASSERT_TRUE(f->increaseCapacity(f->last, PageList::Dimension::styles).ok());
                id = f->last->page.addStyle(st);
                ASSERT_TRUE(id.ok());
            }
            terminal::page::Page &p = f->last->page;
            Row *row = p.getRow(p.size.rows - 1);
            Cell &c = p.getCells(row)[x];
            c.setCodepoint('a' + x % 26);
            c.setStyleId(id.value());
            row->setStyled(true);
            row->setKnownBlank(false);
        }
        // On a page's last row, styles no cell keeps (cursor styles replaced
        // before printing): two die, the next add trims both and takes one
        // id, so the page ends with a cleared item past its last id.
        terminal::page::Page &p = f->last->page;
        if (p.size.rows == p.capacity.rows) {
            auto passing = [&](uint8_t k) {
                terminal::style::Style st;
                st.flags = terminal::style::Style::Flags::bold;
                st.bg_color = terminal::style::Style::Color::palette(k);
                auto id = p.addStyle(st);
                return id.ok() ? id.value() : uint16_t{0};
            };
            const uint16_t a = passing(1), b = passing(2);
            for (uint16_t id : {a, b})
                if (id != 0) p.releaseStyle(id);
            if (const uint16_t c = passing(3); c != 0) p.releaseStyle(c);
        }
    }
    EXPECT_TRUE(f->last->non_standard);
    const uint64_t pages = f->next_page_serial - pages_at;
    ASSERT_GE(pages, 4u);
    EXPECT_LT(f.pages.total_allocs - allocs_at, static_cast<int64_t>(pages) / 2);
    // At most one block is held beyond the pages the list counts.
    EXPECT_LE(f.pages.live_bytes,
              static_cast<int64_t>(f->page_bytes + f->pool.spare_block_len + 4 * kStd));
    checkList(*f);
}

// Every cell of the newest row gets text and one of eight styles, so a row
// whose old cells survived into a later page shows in its cells and in the
// style counts the integrity checker recounts.
void fillNewestRow(PageList &l, uint32_t salt) {
    terminal::page::Page &p = l.last->restore();
    Row *row = p.getRow(p.size.rows - 1);
    for (uint16_t x = 0; x < p.size.cols; ++x) {
        terminal::style::Style st;
        st.fg_color = terminal::style::Style::Color::palette(static_cast<uint8_t>((salt + x) % 8));
        auto id = p.addStyle(st);
        ASSERT_TRUE(id.ok());
        Cell &c = p.getCells(row)[x];
        c.setCodepoint('a' + (salt + x) % 26);
        c.setStyleId(id.value());
    }
    row->setStyled(true);
    row->setKnownBlank(false);
}

// Rows a reader may take as blank are blank: rows in use marked known blank,
// and rows past a page's size other than its stale rows. Only the last page,
// the one growth adds rows to, may have stale rows.
void checkBlankRows(PageList &l) {
    size_t index = 0;
    for (PageList::Node *n = l.first; n; n = n->next, ++index) {
        terminal::page::Page &p = n->restore();
        if (n != l.last) {
            ASSERT_EQ(p.stale_rows, 0u) << "node " << index;
        }
        for (uint16_t y = 0; y < p.capacity.rows; ++y) {
            if (y >= p.size.rows && y < p.stale_rows) continue;
            const Row *row = p.getRow(y);
            if (y < p.size.rows && !row->knownBlank()) continue;
            const Cell *cs = p.getCells(row);
            for (uint16_t x = 0; x < p.size.cols; ++x)
                ASSERT_EQ(cs[x].raw, 0u)
                    << "node " << index << " row " << y << " of " << p.size.rows << " column " << x;
        }
    }
}

// Grows the list by `count` rows, each read blank when it comes into use and
// then filled, so that the next one cannot be a row that was just written.
void growBlankThenFill(PageList &l, int count, uint32_t &salt) {
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(l.grow().ok());
        terminal::page::Page &p = l.last->restore();
        const Row *row = p.getRow(p.size.rows - 1);
        ASSERT_TRUE(row->knownBlank()) << "row " << i;
        for (uint16_t x = 0; x < p.size.cols; ++x)
            ASSERT_EQ(p.getCells(row)[x].raw, 0u) << "row " << i << " column " << x;
        fillNewestRow(l, ++salt);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

void resizeList(PageList &l, uint16_t cols, uint16_t rows, bool reflow) {
    PageList::Resize r;
    r.cols = cols;
    r.rows = rows;
    r.reflow = reflow;
    ASSERT_TRUE(l.resize(r).ok());
}

TEST(Growth, StaleRowsOfARecycledPageNeverShow) {
    // At the row limit the block of a pruned page is laid out again for the
    // next page with its old cells in place, cleared row by row as growth
    // brings rows into use. Whatever else happens to that page first, no
    // old cell may show in a row in use or in a row taken as blank.
    struct Case {
        const char *name;
        void (*op)(PageList &);
    };
    const Case cases[] = {
        {"growth only", [](PageList &) {}},
        {"wider, no reflow", [](PageList &l) { resizeList(l, 100, 24, false); }},
        {"narrower, no reflow", [](PageList &l) { resizeList(l, 60, 24, false); }},
        {"wider, reflow", [](PageList &l) { resizeList(l, 100, 24, true); }},
        {"narrower, reflow", [](PageList &l) { resizeList(l, 60, 24, true); }},
        {"more rows", [](PageList &l) { resizeList(l, 80, 40, false); }},
        {"fewer rows", [](PageList &l) { resizeList(l, 80, 10, false); }},
        // The page split off is no longer the last one growth clears.
        {"split", [](PageList &l) { ASSERT_TRUE(l.split(l.last, 1).ok()); }},
        // Growth adds rows to a compressed last page without restoring it.
        {"compressed, then grown",
         [](PageList &l) {
             ASSERT_TRUE(l.compressPage(l.last));
             for (int i = 0; i < 3; ++i)
                 ASSERT_TRUE(l.grow().ok());
         }},
        {"history erased", [](PageList &l) { l.eraseHistory(); }},
        {"larger style store",
         [](PageList &l) {
             ASSERT_TRUE(l.increaseCapacity(l.last, PageList::Dimension::styles).ok());
         }},
        {"reset",
         [](PageList &l) {
             ASSERT_TRUE(l.reset());
             EXPECT_EQ(l.pool.spare_block, nullptr) << "a reset gives back what it does not need";
         }},
    };
    // At a row limit pruned blocks wait in the pool for the next page; at a
    // byte limit growth lays the next page out in the oldest page at once.
    for (const bool byte_limit : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(byte_limit ? "byte limit" : "row limit");
            Fixture f(80, 24, byte_limit ? std::optional<uint64_t>(0) : std::nullopt,
                      byte_limit ? std::nullopt : std::optional<uint64_t>(100));
            uint32_t salt = 0;
            // Fill to the limit until the newest page is one laid out in a
            // pruned page's block, some rows in: past the 24 rows the list
            // started with, which the first page kept blank.
            for (int i = 0;
                 i < 4 * 573 && !(f->last->page.stale_rows && f->last->page.size.rows > 30); ++i) {
                ASSERT_TRUE(f->grow().ok());
                fillNewestRow(*f, ++salt);
            }
            ASSERT_GT(f->last->page.stale_rows, f->last->page.size.rows);
            c.op(*f);
            if (::testing::Test::HasFatalFailure()) return;
            checkList(*f);
            checkBlankRows(*f);
            // Rows brought into use after it read blank until written.
            growBlankThenFill(*f, 700, salt);
            if (::testing::Test::HasFatalFailure()) return;
            checkList(*f);
            checkBlankRows(*f);
        }
}

TEST(Reset, HistoryGrowsBackIntoTheBlocksOfTheOldOne) {
    // A full reset or an erase of the history lets go of the whole history;
    // where the list has a limit the blocks are kept, within what the limit
    // lets the list hold, for the history to grow back into: no new mapping,
    // every row blank until written. Without a limit they go back as
    // before.
    struct Op {
        const char *name;
        void (*run)(PageList &);
        // Blocks left without parking, as ever: a reset keeps one beside
        // its new page, an erase the pool's usual four beside the page that
        // stays.
        uint64_t unparked_blocks;
    };
    const Op ops[] = {
        {"full reset", [](PageList &l) { ASSERT_TRUE(l.reset()); }, 2},
        {"history erased", [](PageList &l) { l.eraseHistory(); }, 1 + 4},
    };
    struct Case {
        const char *name;
        std::optional<uint64_t> max_bytes, max_rows;
        // Blocks the limit lets the list hold, in use and parked; none when
        // it is below the unparked ones.
        uint64_t blocks;
    };
    // 80 columns: 573 rows a page, 24 rows on screen.
    const Case cases[] = {
        {"row limit", std::nullopt, 5'750, (5'750 + 24 + 572) / 573 + 1},
        {"byte limit", 8 * kStd, std::nullopt, 8},
        {"byte limit below two pages", 0, std::nullopt, 0},
        {"no limit", std::nullopt, std::nullopt, 0},
    };
    for (const Op &op : ops)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(op.name) + ", " + c.name);
            Fixture f(80, 24, c.max_bytes, c.max_rows);
            const int rows = test_support::scaled(6'000, 4);
            uint32_t salt = 0;
            for (int i = 0; i < rows; ++i) {
                ASSERT_TRUE(f->grow().ok());
                fillNewestRow(*f, ++salt);
                if (::testing::Test::HasFatalFailure()) return;
            }
            const uint64_t held = static_cast<uint64_t>(f.pages.live_allocs);
            op.run(*f);
            if (::testing::Test::HasFatalFailure()) return;
            checkList(*f);
            checkBlankRows(*f);
            EXPECT_EQ(f->total_rows, 24u);
            const bool parks = c.blocks != 0;
            if (parks) {
                // Nothing the limit allows is given up.
                EXPECT_EQ(static_cast<uint64_t>(f.pages.live_allocs), std::min(held, c.blocks));
            } else {
                EXPECT_LE(static_cast<uint64_t>(f.pages.live_allocs), op.unparked_blocks);
            }

            const int64_t allocs = f.pages.total_allocs;
            growBlankThenFill(*f, rows, salt);
            if (::testing::Test::HasFatalFailure()) return;
            if (parks && !test_support::kSlowBuild) {
                EXPECT_EQ(f.pages.total_allocs, allocs) << "the history took fresh mappings";
            }
            checkList(*f);
            checkBlankRows(*f);
        }
}

TEST(Growth, ViewportFallsBack) {
    Fixture f(80, 24, 0);
    f->viewport = PageList::Viewport::top;
    for (int i = 0; i < 573 * 3; ++i)
        ASSERT_TRUE(f->grow().ok());
    f->eraseHistory();
    EXPECT_EQ(f->viewport, PageList::Viewport::active);

    for (int i = 0; i < 700; ++i)
        ASSERT_TRUE(f->grow().ok());
    *f->viewport_pin = *f->pin({Tag::screen, {0, 3}});
    f->viewport = PageList::Viewport::pin;
    f->viewport_row_cache = 3;
    for (int i = 0; i < 573 * 2; ++i)
        ASSERT_TRUE(f->grow().ok());
    EXPECT_EQ(f->viewport, PageList::Viewport::top);
    checkList(*f);
}

TEST(Capacity, IncreaseCapacityTable) {
    Fixture f(80, 24);
    Pin *p = f->trackPin(Pin{f->first, 7, 9}).value();
    const uint64_t serial = f->first->serial;
    auto same = f->increaseCapacity(f->first, std::nullopt);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value()->page.capacity, f->last->page.capacity);
    EXPECT_GT(same.value()->serial, serial);
    EXPECT_EQ(p->node, same.value());
    EXPECT_EQ(p->y, 7);
    EXPECT_EQ(p->x, 9);
    EXPECT_FALSE(p->garbage);

    auto styles = f->increaseCapacity(f->first, PageList::Dimension::styles);
    ASSERT_TRUE(styles.ok());
    EXPECT_EQ(styles.value()->page.capacity.styles, 256);
    checkList(*f);
}

TEST(Capacity, DoublingStopsAtTheLargestSize) {
    Fixture f(80, 24);
    Pin *p = f->trackPin(Pin{f->first, 20, 70}).value();
    PageList::Node *n = f->first;
    std::vector<uint32_t> seen;
    for (;;) {
        auto r = f->increaseCapacity(n, PageList::Dimension::styles);
        if (!r.ok()) {
            EXPECT_EQ(r.error(), lib::Error::OutOfSpace);
            break;
        }
        n = r.value();
        seen.push_back(n->page.capacity.styles);
        ASSERT_LT(seen.size(), 20u);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65535}));
    EXPECT_TRUE(n->non_standard);
    EXPECT_EQ(p->node, n);
    EXPECT_EQ(p->y, 20);
    checkList(*f);
}

TEST(Capacity, CloneRowGrowCapacityGrowsTheStoreNamed) {
    Fixture f(80, 24);
    test_support::OwnedPage src(
        terminal::page::Capacity::adjust(terminal::page::std_capacity, 80).value(), 1);
    Row *row = src->getRow(0);
    for (uint16_t x = 0; x < 80; ++x) {
        Cell *c = src->getCell(x, 0);
        *c = Cell::init('a');
        ASSERT_TRUE(src->appendGrapheme(row, c, 0x301).ok());
    }
    PageList::Node *node = f->first;
    // Fill the destination's grapheme map from other rows first.
    for (uint16_t y = 1; y < 8; ++y) {
        auto r = f->cloneRowGrowCapacity(node, y, src.page, 0);
        node = r.node;
        EXPECT_FALSE(r.degraded);
    }
    EXPECT_GT(node->page.capacity.grapheme_bytes, 8192u);
    EXPECT_TRUE(test_support::pageIntegrity(node->page).empty());
    checkList(*f);
}

TEST(History, EraseKeepsTheActivePageAndMovesPins) {
    Fixture f(80, 24);
    for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(f->grow().ok());
    // 624 rows; the active area starts at row 27 of the last node (51 rows).
    Pin *gone = f->trackPin(Pin{f->first, 3, 3}).value();
    Pin *cut = f->trackPin(Pin{f->last, 10, 2}).value();
    Pin *kept = f->trackPin(Pin{f->last, 30, 4}).value();
    for (uint16_t x = 0; x < 80; ++x)
        *f->last->page.getCell(x, 30) = Cell::init('k');
    f->eraseHistory();
    EXPECT_EQ(nodeCount(*f), 1u);
    EXPECT_EQ(f->total_rows, 24u);
    EXPECT_EQ(f->last->page.size.rows, 24);
    EXPECT_TRUE(gone->garbage);
    EXPECT_EQ(gone->node, f->first);
    EXPECT_TRUE(cut->garbage);
    EXPECT_EQ(cut->y, 0);
    EXPECT_FALSE(kept->garbage);
    EXPECT_EQ(kept->y, 3);
    EXPECT_EQ(f->last->page.getCell(0, 3)->codepoint(), 'k');
    EXPECT_EQ(kept->rowAndCell().cell->codepoint(), 'k');
    EXPECT_TRUE(test_support::pageIntegrity(f->last->page).empty());
    checkList(*f);
}

TEST(History, ScrollClearPushesContentIntoScrollback) {
    Fixture f(80, 24);
    ASSERT_TRUE(f->scrollClear().ok()); // all blank: nothing
    EXPECT_EQ(f->total_rows, 24u);
    for (uint16_t y = 0; y < 14; ++y)
        *f->first->page.getCell(0, y) = Cell::init('x');
    ASSERT_TRUE(f->scrollClear().ok());
    EXPECT_EQ(f->total_rows, 24u + 14u);
    checkList(*f);
}

// Random structural operations, with allocations refused at random: every
// tracked pin must always address a live node and a valid cell.
TEST(PinTracking, RandomOperationsNeverLeavePinsOnFreedNodes) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        Fixture f(60, 20, seed % 2 ? std::optional<uint64_t>(3 * kStd) : std::nullopt,
                  seed % 2 ? std::nullopt : std::optional<uint64_t>(800));
        std::mt19937 rng(seed);
        f.pages.fail_rate = 0.02;
        f.gen.fail_rate = 0.01;
        std::vector<Pin *> pins;
        // Checked after every step: the compressed pages a step left alone
        // are not decompressed again.
        test_support::CompressedPageMemo memo;
        for (int step = 0; step < test_support::scaled(3000, 8); ++step) {
            const uint32_t op = rng() % 100;
            if (op < 70) {
                (void)f->grow();
            } else if (op < 80) {
                auto p = f->pin({Tag::screen,
                                 {static_cast<uint16_t>(rng() % 60),
                                  static_cast<uint32_t>(rng() % f->total_rows)}});
                if (p) {
                    auto t = f->trackPin(*p);
                    if (t.ok()) pins.push_back(t.value());
                }
            } else if (op < 85 && !pins.empty()) {
                const size_t i = rng() % pins.size();
                f->untrackPin(pins[i]);
                pins.erase(pins.begin() + static_cast<long>(i));
            } else if (op < 90) {
                auto *n = f->first;
                for (uint32_t k = rng() % 4; k && n->next; --k)
                    n = n->next;
                // Screens grow a store only when it is full; doubling one on
                // every pick would make pages of hundreds of megabytes that
                // the checker then walks after every step.
                if (n->page.memory_len <= (size_t{8} << 20))
                    (void)f->increaseCapacity(
                        n, rng() % 2 ? std::nullopt
                                     : std::optional<PageList::Dimension>(
                                           static_cast<PageList::Dimension>(rng() % 5)));
            } else if (op < 93) {
                (void)f->compressPage(f->first);
            } else if (op < 95) {
                f->eraseHistory();
            } else {
                PageList::Node *n = f->last;
                auto r = f->cloneRowGrowCapacity(n, 0, f->first->restore(), 0);
                (void)r;
            }
            checkList(*f, &memo);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

} // namespace

namespace {

TEST(PageListStructure, BuilderDeinitFreesUnlessFinished) {
    CountingAlloc gen, pages{true};
    uint64_t serial = 0;
    PageList::Builder b;
    b.pool = PageList::MemoryPool::init(gen.handle(), pages.handle()).value();
    auto chain = PageList::initPages(b.pool, serial, 80, 1500);
    ASSERT_TRUE(chain.ok());
    b.first = chain->first;
    b.last = chain->last;
    b.page_bytes = chain->page_bytes;
    std::vector<uint8_t> scratch(kStd);
    // A compressed node's copy is dropped without decompressing.
    ASSERT_TRUE(terminal::PageList::compressNodeWith(*b.first, gen.handle(), scratch));
    b.deinit();
    EXPECT_EQ(b.page_bytes, 0u);
    EXPECT_EQ(gen.live_allocs, 0);
    EXPECT_EQ(pages.live_allocs, 0);
    b.deinit(); // finished: nothing happens
}

} // namespace

namespace {

// Untracking pins in any order, among thousands, leaves exactly the others
// tracked; a pin given back is reused by the next track.
TEST(PageListPins, UntrackInAnyOrder) {
    CountingAlloc gen, pages{true};
    auto r = PageList::init(gen.handle(), 80, 24, std::nullopt, std::nullopt, pages.handle());
    ASSERT_TRUE(r.ok());
    PageList &l = r.value();
    std::mt19937 rng(7);
    std::vector<Pin *> live;
    std::set<Pin *> expected(l.trackedPins().begin(), l.trackedPins().end());
    for (int step = 0; step < 6000; ++step) {
        if (live.empty() || rng() % 3 != 0) {
            auto p = l.trackPin(
                Pin{l.first, static_cast<uint16_t>(rng() % 24), static_cast<uint16_t>(rng() % 80)});
            ASSERT_TRUE(p.ok());
            live.push_back(p.value());
            expected.insert(p.value());
        } else {
            const size_t i = rng() % live.size();
            Pin *gone = live[i];
            live[i] = live.back();
            live.pop_back();
            l.untrackPin(gone);
            expected.erase(gone);
        }
        if (step % 500 == 0 || step == 5999) {
            const std::set<Pin *> now(l.trackedPins().begin(), l.trackedPins().end());
            ASSERT_EQ(now, expected) << "step " << step;
            ASSERT_EQ(l.trackedPins().size(), expected.size());
        }
    }
    l.deinit();
    EXPECT_EQ(gen.live_allocs, 0);
}

} // namespace

} // namespace page_list_test
