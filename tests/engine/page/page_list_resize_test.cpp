// Page list resizing: the column reflow and its cell copy, resizing without
// reflow, limits and node generations. Every list is checked after each step:
// links and totals, every page at the list's width, every store reference
// balanced, and every tracked pin on a live node and a valid cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/log.h"
#include "lib/page_allocator.h"
#include "page/page_list.h"
#include "support/effort.h"
#include "support/page_integrity.h"

namespace page_list_resize_test {

using terminal::PageList;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::point::Tag;
using Pin = PageList::Pin;
using Node = PageList::Node;
using SP = Row::SemanticPrompt;

namespace {

constexpr uint64_t kStd = terminal::page::kStandardPageBytes;

// Both of a list's allocators share one counter, so a test can refuse the
// n-th allocation of an operation wherever it comes from.
struct Allocs {
    int64_t calls = 0;
    int64_t fail_at = -1;    // refuse the allocation with this index (from `calls`)
    bool fail_after = false; // ... and every one after it
    int64_t live = 0;
    // Bytes of page memory held, and the most held at once.
    int64_t page_bytes = 0;
    int64_t page_peak = 0;

    struct One {
        Allocs *owner;
        bool pages;
        static void *allocFn(void *ctx, size_t len, uint8_t align, uintptr_t) {
            auto *self = static_cast<One *>(ctx);
            Allocs &a = *self->owner;
            const int64_t idx = a.calls++;
            if (a.fail_at >= 0 && (idx == a.fail_at || (a.fail_after && idx > a.fail_at)))
                return nullptr;
            void *p = self->pages ? os::mach::TaggedPageAllocator::alloc(240, len, align)
                                  : lib::allocator::Allocator().alloc(len, align);
            if (p) ++a.live;
            if (p && self->pages) {
                a.page_bytes += static_cast<int64_t>(len);
                a.page_peak = std::max(a.page_peak, a.page_bytes);
            }
            return p;
        }
        static void freeFn(void *ctx, void *mem, size_t len, uint8_t align, uintptr_t) {
            auto *self = static_cast<One *>(ctx);
            --self->owner->live;
            if (self->pages) self->owner->page_bytes -= static_cast<int64_t>(len);
            if (self->pages)
                os::mach::TaggedPageAllocator::free(240, mem, len);
            else
                lib::allocator::Allocator().free(mem, len, align);
        }
        static constexpr lib::allocator::VTable kTable{allocFn, nullptr, nullptr, freeFn};
        lib::allocator::Allocator handle() { return {this, &kTable}; }
    };
    One gen{this, false}, pages{this, true};
};

struct Fixture {
    Allocs allocs;
    std::optional<PageList> list;
    Fixture(uint16_t cols, uint16_t rows) {
        auto r = PageList::init(allocs.gen.handle(), cols, rows, std::nullopt, std::nullopt,
                                allocs.pages.handle());
        if (!r.ok()) std::abort();
        list.emplace(std::move(r.value()));
    }
    PageList &operator*() { return *list; }
    PageList *operator->() { return &*list; }
};

// Everything a resize must keep, whatever happened.
void checkList(PageList &l) {
    uint64_t rows = 0, bytes = 0;
    std::set<const Node *> nodes;
    const Node *prev = nullptr;
    for (Node *n = l.first; n; n = n->next) {
        ASSERT_EQ(n->prev, prev);
        ASSERT_EQ(n->page.size.cols, l.cols) << "a page narrower or wider than the list";
        ASSERT_LE(n->page.size.cols, n->page.capacity.cols);
        ASSERT_GT(n->page.size.rows, 0);
        ASSERT_LE(n->page.size.rows, n->page.capacity.rows);
        rows += n->page.size.rows;
        bytes += n->non_standard ? n->page.memory_len : kStd;
        nodes.insert(n);
        prev = n;
        auto problems = test_support::pageIntegrity(n->restore());
        ASSERT_TRUE(problems.empty()) << problems.front();
    }
    ASSERT_EQ(prev, l.last);
    ASSERT_EQ(rows, l.total_rows);
    ASSERT_EQ(bytes, l.page_bytes);
    ASSERT_EQ(l.spare_node, nullptr);
    ASSERT_GE(l.total_rows, l.rows);
    for (Pin *p : l.trackedPins()) {
        ASSERT_TRUE(nodes.count(p->node)) << "tracked pin on a node outside the list";
        ASSERT_LT(p->y, p->node->page.size.rows);
        ASSERT_LT(p->x, p->node->page.size.cols);
    }
    ASSERT_FALSE(l.viewport_pin->garbage);
}

Pin screenPin(PageList &l, uint32_t y, uint16_t x = 0) {
    auto p = l.pin({Tag::screen, {x, y}});
    if (!p) std::abort();
    return *p;
}

Row *rowAt(PageList &l, uint32_t y) {
    Pin p = screenPin(l, y);
    return p.node->restore().getRow(p.y);
}

// Plain text into a screen row; `wide` characters are written with their
// spacer tails.
void putText(PageList &l, uint32_t y, uint16_t x0, std::u32string_view text) {
    Pin p = screenPin(l, y);
    Page &pg = p.node->restore();
    Row *row = pg.getRow(p.y);
    Cell *cs = pg.getCells(row);
    uint16_t x = x0;
    for (char32_t c : text) {
        cs[x] = Cell::init(static_cast<uint32_t>(c));
        ++x;
    }
    row->setKnownBlank(false);
    row->setDirty(true);
}

void putWide(PageList &l, uint32_t y, uint16_t x, uint32_t cp) {
    Pin p = screenPin(l, y);
    Page &pg = p.node->restore();
    Row *row = pg.getRow(p.y);
    Cell *cs = pg.getCells(row);
    cs[x] = Cell::init(cp);
    cs[x].setWide(Cell::Wide::wide);
    cs[x + 1] = Cell{};
    cs[x + 1].setWide(Cell::Wide::spacer_tail);
    row->setKnownBlank(false);
}

// Text of a screen row, blanks as spaces, trailing blanks trimmed; wide
// characters as 'W', spacer heads as '>'.
std::string rowText(PageList &l, uint32_t y) {
    Pin p = screenPin(l, y);
    Page &pg = p.node->restore();
    const Cell *cs = pg.getCells(pg.getRow(p.y));
    std::string s;
    for (uint16_t x = 0; x < pg.size.cols; ++x) {
        const Cell c = cs[x];
        if (c.wide() == Cell::Wide::spacer_tail) continue;
        if (c.wide() == Cell::Wide::spacer_head)
            s += '>';
        else if (c.wide() == Cell::Wide::wide)
            s += 'W';
        else if (c.codepoint() == 0 || c.contentTag() > Cell::ContentTag::codepoint_grapheme)
            s += ' ';
        else
            s += static_cast<char>(c.codepoint() < 128 ? c.codepoint() : '?');
    }
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

std::vector<std::string> screenText(PageList &l) {
    std::vector<std::string> out;
    for (uint32_t y = 0; y < l.total_rows; ++y)
        out.push_back(rowText(l, y));
    return out;
}

uint32_t historyRows(const PageList &l) { return static_cast<uint32_t>(l.total_rows - l.rows); }

PageList::Resize reflowTo(uint16_t cols, std::optional<uint16_t> rows = std::nullopt) {
    PageList::Resize r;
    r.cols = cols;
    r.rows = rows;
    r.reflow = true;
    return r;
}

std::optional<uint32_t> screenRowOf(PageList &l, const Pin &p) {
    auto pt = l.pointFromPin(Tag::screen, p);
    if (!pt) return std::nullopt;
    return pt->coord.y;
}

// ---------------------------------------------------------------------------
// Column reflow

TEST(Reflow, SixtyCharactersNarrowedAndWidenedBack) {
    Fixture f(80, 5);
    const std::u32string line(60, U'a');
    putText(*f, 0, 0, line);
    putText(*f, 1, 0, U"next");
    ASSERT_TRUE(f->resize(reflowTo(40)).ok());
    checkList(*f);
    EXPECT_EQ(rowText(*f, 0), std::string(40, 'a'));
    EXPECT_EQ(rowText(*f, 1), std::string(20, 'a'));
    EXPECT_TRUE(rowAt(*f, 0)->wrap());
    EXPECT_FALSE(rowAt(*f, 0)->wrapContinuation());
    EXPECT_TRUE(rowAt(*f, 1)->wrapContinuation());
    EXPECT_FALSE(rowAt(*f, 1)->wrap());
    EXPECT_EQ(rowText(*f, 2), "next");
    EXPECT_EQ(f->cols, 40);

    ASSERT_TRUE(f->resize(reflowTo(80)).ok());
    checkList(*f);
    EXPECT_EQ(rowText(*f, 0), std::string(60, 'a'));
    EXPECT_FALSE(rowAt(*f, 0)->wrap());
    EXPECT_EQ(rowText(*f, 1), "next");
}

TEST(Reflow, TrailingBlanksAndStyleOnlyCellsAreNotCarried) {
    Fixture f(80, 3);
    putText(*f, 0, 0, U"0123456789");
    // Column 70 holds nothing but a style.
    {
        Pin p = screenPin(*f, 0);
        Page &pg = p.node->restore();
        terminal::style::Style s;
        s.flags = 1;
        auto id = pg.addStyle(s);
        ASSERT_TRUE(id.ok());
        Row *row = pg.getRow(p.y);
        pg.getCells(row)[70].setStyleId(id.value());
        row->setStyled(true);
    }
    ASSERT_TRUE(f->resize(reflowTo(20)).ok());
    checkList(*f);
    EXPECT_EQ(rowText(*f, 0), "0123456789");
    EXPECT_FALSE(rowAt(*f, 0)->wrap()) << "the row must stay one row";
    EXPECT_EQ(rowText(*f, 1), "");
    EXPECT_EQ(f->first->page.styles.living, 0) << "the style-only cell was carried";
}

TEST(Reflow, PinsAndCursorPastTheText) {
    struct Case {
        const char *name;
        bool cursor;
        uint16_t col;
        uint16_t want_row; // screen row of the pin afterwards
        uint16_t want_col;
    };
    const Case cases[] = {
        // A pin past the text ends on the same destination row.
        {"pin at 75", false, 75, 0, 19},
        // The cursor keeps its cell: the row runs over three rows.
        {"cursor at 50", true, 50, 2, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(80, 4);
        if (!c.cursor) putText(*f, 0, 0, U"0123456789");
        auto t = f->trackPin(screenPin(*f, 0, c.col));
        ASSERT_TRUE(t.ok());
        PageList::Resize r = reflowTo(20);
        if (c.cursor) r.cursor = PageList::Resize::Cursor{t.value(), c.col, 0};
        ASSERT_TRUE(f->resize(r).ok());
        checkList(*f);
        EXPECT_EQ(screenRowOf(*f, *t.value()), c.want_row);
        EXPECT_EQ(t.value()->x, c.want_col);
        if (!c.cursor) {
            EXPECT_EQ(rowText(*f, 0), "0123456789");
        }
        f->untrackPin(t.value());
    }
}

TEST(Reflow, WideCharactersAtTheEdge) {
    // Eight narrow cells, then a wide character at columns 8-9, at 10 cols:
    // narrowed to 9 it no longer fits and moves on behind a spacer head.
    Fixture f(10, 3);
    putText(*f, 0, 0, U"abcdefgh");
    putWide(*f, 0, 8, 0x4E00);
    auto t = f->trackPin(screenPin(*f, 0, 8));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(f->resize(reflowTo(9)).ok());
    checkList(*f);
    EXPECT_EQ(rowText(*f, 0), "abcdefgh>");
    EXPECT_TRUE(rowAt(*f, 0)->wrap());
    EXPECT_EQ(rowText(*f, 1), "W");
    EXPECT_TRUE(rowAt(*f, 1)->wrapContinuation());
    EXPECT_EQ(screenRowOf(*f, *t.value()), 0u) << "the pin stays on the spacer head";
    EXPECT_EQ(t.value()->x, 8);

    // Widened again the spacer head is not copied: the wide character follows
    // the text directly.
    ASSERT_TRUE(f->resize(reflowTo(12)).ok());
    checkList(*f);
    EXPECT_EQ(rowText(*f, 0), "abcdefghW");
    EXPECT_FALSE(rowAt(*f, 0)->wrap());
    f->untrackPin(t.value());
}

TEST(Reflow, OneColumnDropsWideCharacters) {
    Fixture f(6, 2);
    putText(*f, 0, 0, U"a");
    putWide(*f, 0, 1, 0x4E00);
    putText(*f, 0, 3, U"b");
    auto t = f->trackPin(screenPin(*f, 0, 2)); // on the spacer tail
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(f->resize(reflowTo(1)).ok());
    checkList(*f);
    EXPECT_EQ(screenText(*f), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(rowAt(*f, 0)->wrap());
    EXPECT_TRUE(rowAt(*f, 1)->wrap());
    EXPECT_EQ(rowAt(*f, 1)->wrapContinuation(), true);
    EXPECT_EQ(screenRowOf(*f, *t.value()), 1u);
    for (uint32_t y = 0; y < f->total_rows; ++y) {
        Pin p = screenPin(*f, y);
        EXPECT_EQ(p.node->restore().getCells(p.node->page.getRow(p.y))[0].wide(),
                  Cell::Wide::narrow);
    }
    f->untrackPin(t.value());
}

TEST(Reflow, OneStyleRunRaisesTheCountOnce) {
    Fixture f(200, 2);
    Pin p = screenPin(*f, 0);
    Page &pg = p.node->restore();
    terminal::style::Style s;
    s.fg_color = terminal::style::Style::Color::palette(3);
    auto id = pg.addStyle(s);
    ASSERT_TRUE(id.ok());
    Row *row = pg.getRow(p.y);
    for (uint16_t x = 0; x < 200; ++x) {
        pg.getCells(row)[x] = Cell::init('x');
        pg.getCells(row)[x].setStyleId(id.value());
        if (x) pg.useStyle(id.value());
    }
    row->setStyled(true);
    row->setKnownBlank(false);
    ASSERT_TRUE(f->resize(reflowTo(250)).ok());
    checkList(*f);
    const Page &np = f->first->page;
    const uint16_t nid = np.getCells(np.getRow(0))[0].styleId();
    ASSERT_NE(nid, 0);
    EXPECT_EQ(np.styles.refCount(np.memory, nid), 200);
    EXPECT_TRUE(np.style(nid) == s);
}

TEST(Reflow, WrappedPromptRowsGetContinuationMarks) {
    Fixture f(20, 3);
    putText(*f, 0, 0, U"$ a long command 123");
    rowAt(*f, 0)->setSemanticPrompt(SP::prompt);
    ASSERT_TRUE(f->resize(reflowTo(8)).ok());
    checkList(*f);
    EXPECT_EQ(rowAt(*f, 0)->semanticPrompt(), SP::prompt);
    EXPECT_EQ(rowAt(*f, 1)->semanticPrompt(), SP::prompt_continuation);
    EXPECT_EQ(rowAt(*f, 2)->semanticPrompt(), SP::prompt_continuation);
    EXPECT_EQ(rowText(*f, 0) + rowText(*f, 1) + rowText(*f, 2), "$ a long command 123");

    // Widened back, the continuation joins the prompt row without changing
    // its mark.
    ASSERT_TRUE(f->resize(reflowTo(20)).ok());
    checkList(*f);
    EXPECT_EQ(rowAt(*f, 0)->semanticPrompt(), SP::prompt);
    EXPECT_EQ(rowText(*f, 0), "$ a long command 123");
}

TEST(Reflow, BlankRows) {
    // Blank rows between text survive; blank rows after the last text go and
    // the list is grown back to the active row count.
    Fixture f(10, 6);
    putText(*f, 0, 0, U"one");
    putText(*f, 3, 0, U"two");
    ASSERT_TRUE(f->resize(reflowTo(5)).ok());
    checkList(*f);
    EXPECT_EQ(screenText(*f), (std::vector<std::string>{"one", "", "", "two", "", ""}));
    EXPECT_EQ(f->total_rows, 6u);
}

TEST(Reflow, BlankWrapContinuationEndsItsLine) {
    // A wrapped row whose continuation was erased: the logical line ends at
    // the blank continuation, so the next line must not join it.
    Fixture f(4, 4);
    putText(*f, 0, 0, U"abcd");
    rowAt(*f, 0)->setWrap(true);
    rowAt(*f, 1)->setWrapContinuation(true);
    putText(*f, 2, 0, U"xy");
    ASSERT_TRUE(f->resize(reflowTo(8)).ok());
    checkList(*f);
    EXPECT_EQ(rowText(*f, 0), "abcd");
    EXPECT_EQ(rowText(*f, 1), "xy");
}

TEST(Reflow, PromptClearToEnd) {
    Fixture f(10, 6);
    putText(*f, 0, 0, U"output");
    putText(*f, 1, 0, U"$ prompt");
    rowAt(*f, 1)->setSemanticPrompt(SP::prompt);
    putText(*f, 2, 0, U"typed");
    putText(*f, 3, 0, U"more");
    auto start = f->trackPin(screenPin(*f, 1));
    auto cur = f->trackPin(screenPin(*f, 3, 2));
    ASSERT_TRUE(start.ok() && cur.ok());
    PageList::Resize r = reflowTo(8);
    r.prompt_clear = PageList::Resize::PromptClear{start.value(), true};
    r.cursor = PageList::Resize::Cursor{cur.value(), 2, 3};
    r.cursor_anchored = true;
    ASSERT_TRUE(f->resize(r).ok());
    checkList(*f);
    EXPECT_EQ(rowText(*f, 0), "output");
    // The prompt row and the cursor's row survive as blank rows.
    const auto start_row = screenRowOf(*f, *start.value());
    const auto cur_row = screenRowOf(*f, *cur.value());
    ASSERT_TRUE(start_row && cur_row);
    EXPECT_EQ(*start_row, 1u);
    EXPECT_EQ(rowAt(*f, *start_row)->semanticPrompt(), SP::prompt);
    EXPECT_EQ(rowText(*f, *start_row), "");
    EXPECT_GT(*cur_row, *start_row);
    EXPECT_EQ(rowText(*f, *cur_row), "");
    for (uint32_t y = 1; y < f->total_rows; ++y)
        EXPECT_EQ(rowText(*f, y), "") << "row " << y;
    f->untrackPin(start.value());
    f->untrackPin(cur.value());
}

TEST(Reflow, ShorterContentKeepsTopRowOrRowsBelowCursor) {
    // Ten active rows, the first four wrapped pairs at 10 columns; widening
    // to 20 joins them. Not anchored: the old top row stays on top and blank
    // rows appear at the bottom. Anchored: the cursor keeps its rows below.
    for (bool anchored : {false, true}) {
        SCOPED_TRACE(anchored ? "anchored" : "not anchored");
        Fixture f(10, 10);
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(f->grow().ok()); // 6 rows of history
        for (uint32_t y = 0; y < 8; y += 2) {
            putText(*f, y + 6, 0, U"aaaaaaaaaa");
            rowAt(*f, y + 6)->setWrap(true);
            putText(*f, y + 7, 0, U"bb");
            rowAt(*f, y + 7)->setWrapContinuation(true);
        }
        putText(*f, 5, 0, U"history");
        const uint32_t cursor_y = 8; // active row: the last joined pair's first row
        auto cur = f->trackPin(*f->pin({Tag::active, {0, cursor_y}}));
        ASSERT_TRUE(cur.ok());
        PageList::Resize r = reflowTo(20);
        r.cursor = PageList::Resize::Cursor{cur.value(), 0, static_cast<uint16_t>(cursor_y)};
        r.cursor_anchored = anchored;
        const Pin top_before = f->activeTop();
        (void)top_before;
        ASSERT_TRUE(f->resize(r).ok());
        checkList(*f);
        auto active = [&](uint32_t y) {
            Pin p = *f->pin({Tag::active, {0, y}});
            Page &pg = p.node->restore();
            Row *row = pg.getRow(p.y);
            std::string s;
            for (uint16_t x = 0; x < pg.size.cols; ++x) {
                const uint32_t cp = pg.getCells(row)[x].codepoint();
                s += cp ? static_cast<char>(cp) : ' ';
            }
            while (!s.empty() && s.back() == ' ')
                s.pop_back();
            return s;
        };
        auto cur_pt = f->pointFromPin(Tag::active, *cur.value());
        ASSERT_TRUE(cur_pt);
        if (!anchored) {
            EXPECT_EQ(active(0), "aaaaaaaaaabb") << "the old top row is on top again";
            EXPECT_EQ(active(3), "aaaaaaaaaabb");
            EXPECT_EQ(active(5), "");
            EXPECT_EQ(cur_pt->coord.y, 4u) << "right below the four joined rows";
        } else {
            // One row below the cursor before (row 9), none of it wrapped.
            EXPECT_EQ(f->rows - 1 - cur_pt->coord.y, 1u);
        }
        f->untrackPin(cur.value());
    }
}

// ---------------------------------------------------------------------------
// Resize without reflow

TEST(ResizeWithoutReflow, NothingGivenRecomputesLimits) {
    Fixture f(80, 24);
    f->limits.min_byte_ceiling = 12345;
    f->limits.rows_per_page = 7;
    f->viewport_row_cache = 3;
    const uint64_t serial = f->first->serial;
    ASSERT_TRUE(f->resize({}).ok());
    EXPECT_EQ(f->limits.min_byte_ceiling, 2 * kStd);
    EXPECT_EQ(f->limits.rows_per_page, 573u);
    EXPECT_FALSE(f->viewport_row_cache);
    EXPECT_EQ(f->first->serial, serial);
    checkList(*f);
}

TEST(ResizeWithoutReflow, RowsAddedAndRemoved) {
    struct Case {
        const char *name;
        uint16_t rows_before, rows_after;
        uint32_t history; // rows of history before
        std::optional<uint16_t> cursor_y;
        bool anchored;
        uint32_t want_history;
        uint64_t want_total;
    };
    const Case cases[] = {
        {"grow 5, anchored, cursor on last row", 10, 15, 3, 9, true, 0, 15},
        {"grow 5, anchored, no cursor", 10, 15, 3, std::nullopt, true, 0, 15},
        {"grow 5, not anchored", 10, 15, 3, 9, false, 3, 18},
        {"grow 5, anchored, cursor higher up", 10, 15, 3, 4, true, 3, 18},
        {"shrink 4, cursor on row 10", 24, 20, 0, 10, false, 0, 20},
        {"shrink 4, cursor on row 23", 24, 20, 0, 23, false, 4, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(40, c.rows_before);
        for (uint32_t i = 0; i < c.history; ++i)
            ASSERT_TRUE(f->grow().ok());
        for (uint32_t y = 0; y < f->total_rows; ++y)
            if (!c.cursor_y || y <= historyRows(*f) + *c.cursor_y) putText(*f, y, 0, U"row");
        Pin *cur = nullptr;
        PageList::Resize r;
        r.rows = c.rows_after;
        r.cursor_anchored = c.anchored;
        if (c.cursor_y) {
            auto t = f->trackPin(*f->pin({Tag::active, {0, *c.cursor_y}}));
            ASSERT_TRUE(t.ok());
            cur = t.value();
            r.cursor = PageList::Resize::Cursor{cur, 0, *c.cursor_y};
        }
        ASSERT_TRUE(f->resize(r).ok());
        checkList(*f);
        EXPECT_EQ(f->rows, c.rows_after);
        EXPECT_EQ(historyRows(*f), c.want_history);
        EXPECT_EQ(f->total_rows, c.want_total);
        if (cur) {
            // The cursor's row and every row with text survive.
            EXPECT_EQ(rowText(*f, *screenRowOf(*f, *cur)), "row");
            f->untrackPin(cur);
        }
    }
}

TEST(ResizeWithoutReflow, RemovingRowsRenewsTheSerialButNotTheGeneration) {
    Fixture f(40, 24);
    const uint64_t serial = f->first->serial;
    const uint64_t generation = f->first->generation;
    PageList::Resize r;
    r.rows = 20;
    ASSERT_TRUE(f->resize(r).ok());
    EXPECT_NE(f->first->serial, serial);
    EXPECT_EQ(f->first->generation, generation) << "the page still holds every store entry it held";

    // Laying a page out again gives a new generation.
    auto grown = f->increaseCapacity(f->first, PageList::Dimension::styles);
    ASSERT_TRUE(grown.ok());
    EXPECT_NE(grown.value()->generation, generation);
    const uint64_t g2 = grown.value()->generation;
    // So does a reflow, which rebuilds every page.
    ASSERT_TRUE(f->resize(reflowTo(30)).ok());
    EXPECT_NE(f->first->generation, g2);
    checkList(*f);
}

TEST(ResizeWithoutReflow, NarrowingCutsWideCharactersAndClampsPins) {
    Fixture f(80, 3);
    putText(*f, 0, 0, U"abc");
    putWide(*f, 0, 39, 0x4E00);
    putText(*f, 0, 41, U"tail");
    // A styled, hyperlinked cell past the cut gives its references back.
    {
        Pin p = screenPin(*f, 0);
        Page &pg = p.node->restore();
        Row *row = pg.getRow(p.y);
        terminal::style::Style s;
        s.flags = 2;
        auto id = pg.addStyle(s);
        ASSERT_TRUE(id.ok());
        pg.getCells(row)[60].setStyleId(id.value());
        row->setStyled(true);
        std::string uri = "https://example.invalid/x";
        terminal::hyperlink::Hyperlink link;
        link.uri = reinterpret_cast<uint8_t *>(uri.data());
        link.uri_len = uri.size();
        auto lid = pg.insertHyperlink(link);
        ASSERT_TRUE(lid.ok());
        ASSERT_TRUE(pg.setHyperlink(row, &pg.getCells(row)[61], lid.value()).ok());
    }
    auto a = f->trackPin(screenPin(*f, 0, 39));
    auto b = f->trackPin(screenPin(*f, 0, 70));
    ASSERT_TRUE(a.ok() && b.ok());
    PageList::Resize r;
    r.cols = 40;
    ASSERT_TRUE(f->resize(r).ok());
    checkList(*f);
    EXPECT_EQ(rowText(*f, 0), "abc");
    EXPECT_EQ(a.value()->x, 39);
    EXPECT_EQ(b.value()->x, 39);
    const Page &pg = f->first->page;
    EXPECT_EQ(pg.styles.living, 0);
    EXPECT_EQ(pg.hyperlink_set.living, 0);
    EXPECT_FALSE(rowAt(*f, 0)->styled());
    EXPECT_FALSE(rowAt(*f, 0)->hyperlink());
    f->untrackPin(a.value());
    f->untrackPin(b.value());
}

TEST(ResizeWithoutReflow, PageNarrowedInPlaceIsRebuiltAtTheListWidth) {
    // Narrowing keeps a page's wider capacity; growing one of its stores
    // later must not bring the old width back.
    Fixture f(120, 4);
    putText(*f, 0, 0, U"abc");
    PageList::Resize r;
    r.cols = 80;
    ASSERT_TRUE(f->resize(r).ok());
    ASSERT_EQ(f->first->page.capacity.cols, 120);
    auto grown = f->increaseCapacity(f->first, PageList::Dimension::styles);
    ASSERT_TRUE(grown.ok());
    EXPECT_EQ(grown.value()->page.size.cols, 80);
    EXPECT_EQ(rowText(*f, 0), "abc");
    checkList(*f);
}

TEST(ResizeWithoutReflow, WideningInPlaceOrRebuilt) {
    // A page whose rows end in a spacer head is rebuilt and the spacer head
    // becomes an empty cell; the others widen in place.
    Fixture f(10, 4);
    putText(*f, 0, 0, U"abcdefghi");
    {
        Pin p = screenPin(*f, 0);
        Page &pg = p.node->restore();
        pg.getCells(pg.getRow(p.y))[9].setWide(Cell::Wide::spacer_head);
        pg.getRow(p.y)->setWrap(true);
    }
    putWide(*f, 1, 0, 0x4E00);
    rowAt(*f, 1)->setWrapContinuation(true);
    auto t = f->trackPin(screenPin(*f, 1, 0));
    ASSERT_TRUE(t.ok());
    const Node *before = f->first;
    const uint64_t generation = f->first->generation;
    PageList::Resize r;
    r.cols = 12;
    ASSERT_TRUE(f->resize(r).ok());
    checkList(*f);
    EXPECT_TRUE(f->first != before || f->first->generation != generation)
        << "the page was not rebuilt";
    EXPECT_EQ(rowText(*f, 0), "abcdefghi");
    EXPECT_EQ(rowText(*f, 1), "W");
    EXPECT_EQ(*screenRowOf(*f, *t.value()), 1u);
    f->untrackPin(t.value());

    // Narrowed first, the page keeps its capacity and widens back in place.
    Fixture g(12, 4);
    putText(*g, 0, 0, U"abc");
    PageList::Resize narrow;
    narrow.cols = 10;
    ASSERT_TRUE(g->resize(narrow).ok());
    const Node *node = g->first;
    const uint64_t gen = g->first->generation;
    ASSERT_TRUE(g->resize(r).ok());
    EXPECT_EQ(g->first, node);
    EXPECT_EQ(g->first->generation, gen) << "widened in place";
    EXPECT_EQ(rowText(*g, 0), "abc");
    checkList(*g);
}

TEST(ResizeWithoutReflow, WideningBeyondCapacityFillsThePreviousPage) {
    // Two full pages of 10 columns; at 600 columns a standard page holds far
    // fewer rows, so each page is rebuilt into several, and the rows of the
    // second fill the spare rows of the last page made for the first.
    Fixture f(10, 10);
    const uint16_t per_page = f->first->page.capacity.rows;
    while (f->total_rows < uint64_t{per_page} * 2)
        ASSERT_TRUE(f->grow().ok());
    for (uint32_t y = 0; y < f->total_rows; ++y)
        putText(*f, y, 0, std::u32string(1, U'A' + (y % 26)));
    auto t = f->trackPin(screenPin(*f, per_page + 3, 5));
    ASSERT_TRUE(t.ok());
    PageList::Resize r;
    r.cols = 600;
    ASSERT_TRUE(f->resize(r).ok());
    checkList(*f);
    EXPECT_EQ(f->total_rows, uint64_t{per_page} * 2);
    for (uint32_t y = 0; y < f->total_rows; ++y)
        ASSERT_EQ(rowText(*f, y), std::string(1, 'A' + (y % 26))) << y;
    EXPECT_EQ(*screenRowOf(*f, *t.value()), per_page + 3u);
    EXPECT_EQ(t.value()->x, 5);
    // No page but the last is left partly empty.
    for (Node *n = f->first; n && n->next; n = n->next)
        EXPECT_EQ(n->page.size.rows, n->page.capacity.rows);
    f->untrackPin(t.value());
}

// ---------------------------------------------------------------------------
// Random histories: the property and the integrity of every step

struct TCell {
    uint32_t cp = 0;
    std::vector<uint32_t> extra;
    bool wide = false;
    std::optional<terminal::style::Style> style;
    std::optional<std::pair<std::string, std::string>> link; // uri, explicit id
    friend bool operator==(const TCell &a, const TCell &b) {
        return a.cp == b.cp && a.extra == b.extra && a.wide == b.wide && a.style == b.style &&
               a.link == b.link;
    }
};
struct TLine {
    SP mark = SP::none;
    std::vector<TCell> cells;
    friend bool operator==(const TLine &a, const TLine &b) {
        return a.mark == b.mark && a.cells == b.cells;
    }
};

std::optional<PageList::Dimension> dimFor(lib::Error e) {
    switch (e) {
    case lib::Error::StyleSetOutOfMemory:
        return PageList::Dimension::styles;
    case lib::Error::StringAllocOutOfMemory:
        return PageList::Dimension::string_bytes;
    case lib::Error::HyperlinkSetOutOfMemory:
        return PageList::Dimension::hyperlink_bytes;
    case lib::Error::HyperlinkMapOutOfMemory:
        return PageList::Dimension::hyperlink_cells;
    case lib::Error::GraphemeAllocOutOfMemory:
    case lib::Error::GraphemeMapOutOfMemory:
    case lib::Error::OutOfMemory:
        return PageList::Dimension::grapheme_bytes;
    default:
        return std::nullopt;
    }
}

// Writes one cell into the last row of the list, growing stores as a screen
// does; returns false only when memory ran out.
bool writeCell(PageList &l, uint16_t x, const TCell &c,
               std::optional<uint32_t> screen_y = std::nullopt) {
    for (int round = 0; round < 64; ++round) {
        Node *n = l.last;
        uint16_t y = static_cast<uint16_t>(n->page.size.rows - 1);
        if (screen_y) {
            const Pin at = screenPin(l, *screen_y);
            n = at.node;
            y = at.y;
        }
        Page &p = n->restore();
        Row *row = p.getRow(y);
        Cell *cell = p.getCells(row) + x;
        p.clearCells(row, x, static_cast<uint16_t>(x + 1));
        *cell = Cell::init(c.cp);
        if (c.wide) cell->setWide(Cell::Wide::wide);
        row->setKnownBlank(false);
        lib::Error err = lib::Error::OutOfMemory;
        bool ok = true;
        for (uint32_t cp : c.extra) {
            if (auto st = p.appendGrapheme(row, cell, cp); !st.ok()) {
                ok = false;
                err = lib::Error::GraphemeAllocOutOfMemory;
                break;
            }
        }
        if (ok && c.link) {
            terminal::hyperlink::Hyperlink h;
            std::string uri = c.link->first, id = c.link->second;
            h.uri = reinterpret_cast<uint8_t *>(uri.data());
            h.uri_len = uri.size();
            h.kind = terminal::hyperlink::PageEntry::Kind::explicit_;
            h.id = reinterpret_cast<uint8_t *>(id.data());
            h.id_len = id.size();
            auto lid = p.insertHyperlink(h);
            if (!lid.ok()) {
                ok = false;
                err = lid.error();
            } else if (auto st = p.setHyperlink(row, cell, lid.value()); !st.ok()) {
                p.hyperlink_set.release(p.memory, lid.value());
                ok = false;
                err = st.error();
            }
        }
        if (ok && c.style) {
            auto sid = p.addStyle(*c.style);
            if (!sid.ok()) {
                ok = false;
                err = sid.error() == lib::Error::NeedsRehash ? lib::Error::StyleSetNeedsRehash
                                                             : lib::Error::StyleSetOutOfMemory;
            } else {
                cell->setStyleId(sid.value());
                row->setStyled(true);
            }
        }
        if (ok) return true;
        p.clearCells(row, x, static_cast<uint16_t>(x + 1));
        if (!l.increaseCapacity(n, dimFor(err)).ok()) return false;
    }
    return false;
}

// Appends a logical line below the list's last row, wrapping as a terminal
// prints: a wide character that does not fit leaves a spacer head.
void appendLine(PageList &l, const TLine &line) {
    ASSERT_TRUE(l.grow().ok());
    l.last->restore().getRow(l.last->page.size.rows - 1)->setSemanticPrompt(line.mark);
    uint16_t x = 0;
    auto wrap = [&] {
        Page &p = l.last->restore();
        p.getRow(p.size.rows - 1)->setWrap(true);
        ASSERT_TRUE(l.grow().ok());
        Page &q = l.last->restore();
        Row *row = q.getRow(q.size.rows - 1);
        row->setWrapContinuation(true);
        row->setSemanticPrompt(line.mark == SP::prompt ? SP::prompt_continuation : line.mark);
        x = 0;
    };
    for (const TCell &c : line.cells) {
        const uint16_t w = c.wide ? 2 : 1;
        if (x + w > l.cols) {
            if (c.wide && x + 1 == l.cols) {
                Page &p = l.last->restore();
                p.getCells(p.getRow(p.size.rows - 1))[x].setWide(Cell::Wide::spacer_head);
            }
            wrap();
        }
        ASSERT_TRUE(writeCell(l, x, c));
        if (c.wide) {
            Page &p = l.last->restore();
            Cell &t = p.getCells(p.getRow(p.size.rows - 1))[x + 1];
            t = Cell{};
            t.setWide(Cell::Wide::spacer_tail);
        }
        x = static_cast<uint16_t>(x + w);
    }
}

TLine randomLine(std::mt19937 &rng, const std::vector<terminal::style::Style> &styles,
                 int max_len) {
    TLine line;
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    if (pick(10) == 0) line.mark = SP::prompt;
    const int len = pick(5) == 0 ? 0 : pick(3) == 0 ? pick(max_len) : pick(max_len / 3 + 1);
    std::optional<terminal::style::Style> run_style;
    for (int i = 0; i < len; ++i) {
        TCell c;
        c.cp = 'a' + static_cast<uint32_t>(pick(26));
        if (pick(40) == 0) c.cp = 0; // an inner blank
        if (pick(12) == 0) {
            c.wide = true;
            c.cp = 0x4E00 + static_cast<uint32_t>(pick(100));
        }
        if (pick(30) == 0 && c.cp) c.extra = {0x301, static_cast<uint32_t>(0x302 + pick(5))};
        if (pick(20) == 0)
            run_style = pick(3) ? std::optional(styles[pick(int(styles.size()))]) : std::nullopt;
        c.style = run_style;
        if (pick(25) == 0 && c.cp)
            c.link = {{"https://h.invalid/" + std::to_string(pick(7)), std::to_string(pick(3))}};
        line.cells.push_back(c);
    }
    return line;
}

// Logical lines of the whole list, trailing blank cells and blank lines left
// out (the reflow does not carry them).
std::vector<TLine> logicalLines(PageList &l) {
    std::vector<TLine> out;
    bool continuing = false;
    for (Node *n = l.first; n; n = n->next) {
        const Page &p = n->restore();
        for (uint16_t y = 0; y < p.size.rows; ++y) {
            const Row *row = p.getRow(y);
            if (!continuing) {
                out.emplace_back();
                out.back().mark = row->semanticPrompt();
            }
            TLine &line = out.back();
            const Cell *cs = p.getCells(row);
            for (uint16_t x = 0; x < p.size.cols; ++x) {
                const Cell c = cs[x];
                if (c.wide() == Cell::Wide::spacer_tail || c.wide() == Cell::Wide::spacer_head)
                    continue;
                TCell t;
                t.cp = c.codepoint();
                t.wide = c.wide() == Cell::Wide::wide;
                if (auto g = p.lookupGrapheme(&cs[x])) t.extra.assign(g->begin(), g->end());
                if (c.styleId()) t.style = p.style(c.styleId());
                if (auto id = p.lookupHyperlink(&cs[x]))
                    t.link = {{std::string(p.hyperlinkUri(*id)),
                               std::string(p.hyperlinkExplicitId(*id))}};
                line.cells.push_back(t);
            }
            continuing = row->wrap();
            if (!continuing)
                while (!line.cells.empty() && line.cells.back().cp == 0 && !line.cells.back().wide)
                    line.cells.pop_back();
        }
    }
    for (TLine &line : out)
        while (!line.cells.empty() && line.cells.back().cp == 0 && !line.cells.back().wide)
            line.cells.pop_back();
    while (!out.empty() && out.back().cells.empty() && out.back().mark == SP::none)
        out.pop_back();
    return out;
}

std::vector<terminal::style::Style> someStyles(std::mt19937 &rng, int n) {
    std::vector<terminal::style::Style> out;
    for (int i = 0; i < n; ++i) {
        terminal::style::Style s;
        s.fg_color = terminal::style::Style::Color::palette(static_cast<uint8_t>(rng()));
        s.flags = static_cast<uint16_t>(rng() & 0xFF);
        out.push_back(s);
    }
    return out;
}

void fillHistory(PageList &l, std::mt19937 &rng, int lines, int style_count, int max_len = 300) {
    auto styles = someStyles(rng, style_count);
    for (int i = 0; i < lines; ++i)
        ASSERT_NO_FATAL_FAILURE(appendLine(l, randomLine(rng, styles, max_len)));
}

TEST(ReflowProperty, LogicalLinesSurviveRandomWidthsAndBack) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const uint16_t w0 = static_cast<uint16_t>(20 + rng() % 200);
        Fixture f(w0, static_cast<uint16_t>(5 + rng() % 30));
        ASSERT_NO_FATAL_FAILURE(fillHistory(*f, rng, 300 + static_cast<int>(rng() % 300), 300));
        const auto want = logicalLines(*f);
        for (int step = 0; step < 3; ++step) {
            const uint16_t w = static_cast<uint16_t>(2 + rng() % 300);
            ASSERT_TRUE(f->resize(reflowTo(w)).ok());
            ASSERT_NO_FATAL_FAILURE(checkList(*f));
            ASSERT_EQ(logicalLines(*f), want) << "at width " << w;
        }
        ASSERT_TRUE(f->resize(reflowTo(w0)).ok());
        ASSERT_NO_FATAL_FAILURE(checkList(*f));
        ASSERT_EQ(logicalLines(*f), want);
    }
}

TEST(ResizeSequences, RandomResizesKeepEveryPageSound) {
    for (uint32_t seed = 100; seed < 106; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        Fixture f(static_cast<uint16_t>(10 + rng() % 150), static_cast<uint16_t>(3 + rng() % 40));
        ASSERT_NO_FATAL_FAILURE(fillHistory(*f, rng, 400, 60));
        std::vector<Pin *> pins;
        for (int i = 0; i < 4; ++i) {
            auto t = f->trackPin(screenPin(*f, static_cast<uint32_t>(rng() % f->total_rows),
                                           static_cast<uint16_t>(rng() % f->cols)));
            ASSERT_TRUE(t.ok());
            pins.push_back(t.value());
        }
        for (int step = 0; step < 150; ++step) {
            PageList::Resize r;
            if (rng() % 4) r.cols = static_cast<uint16_t>(1 + rng() % 260);
            if (rng() % 2) r.rows = static_cast<uint16_t>(1 + rng() % 60);
            r.reflow = rng() % 3 != 0;
            r.cursor_anchored = rng() % 2;
            if (rng() % 2) {
                Pin *c = pins[0];
                if (auto pt = f->pointFromPin(Tag::active, *c))
                    r.cursor = PageList::Resize::Cursor{c, pt->coord.x,
                                                        static_cast<uint16_t>(pt->coord.y)};
            }
            if (rng() % 5 == 0)
                r.prompt_clear = PageList::Resize::PromptClear{pins[1], rng() % 2 == 0};
            if (rng() % 10 == 0) f->viewport = PageList::Viewport::pin;
            ASSERT_TRUE(f->resize(r).ok());
            ASSERT_NO_FATAL_FAILURE(checkList(*f));
            ASSERT_EQ(f->cols, r.cols.value_or(f->cols));
            ASSERT_EQ(f->rows, r.rows.value_or(f->rows));
            ASSERT_GE(f->total_rows, f->rows);
            for (Pin *p : pins)
                p->garbage = false;
        }
        for (Pin *p : pins)
            f->untrackPin(p);
    }
}

TEST(ResizeSequences, AlternatingResizesKeepCountsExact) {
    std::mt19937 rng(7);
    Fixture f(80, 24);
    ASSERT_NO_FATAL_FAILURE(fillHistory(*f, rng, 60, 20));
    const auto want = logicalLines(*f);
    auto cur = f->trackPin(*f->pin({Tag::active, {5, 20}}));
    ASSERT_TRUE(cur.ok());
    for (int i = 0; i < 1000; ++i) {
        PageList::Resize r = reflowTo(i % 2 ? 80 : 57, static_cast<uint16_t>(i % 2 ? 24 : 30));
        auto pt = f->pointFromPin(Tag::active, *cur.value());
        if (pt)
            r.cursor = PageList::Resize::Cursor{cur.value(), pt->coord.x,
                                                static_cast<uint16_t>(pt->coord.y)};
        r.cursor_anchored = true;
        ASSERT_TRUE(f->resize(r).ok());
        if (i % 100 == 99) {
            ASSERT_NO_FATAL_FAILURE(checkList(*f));
        }
    }
    ASSERT_NO_FATAL_FAILURE(checkList(*f));
    EXPECT_EQ(logicalLines(*f), want);
    f->untrackPin(cur.value());
}

// The column and row steps one after the other, every blank row made at the
// width it is made in: how a resize ran before it learnt to leave out the
// blank rows its own row step takes off again, or makes at the old width
// only for the reflow to drop. The lists it is used on keep all their
// history, so the limits never prune anything.
// The resize asked of one of two lists resized alike: `r`, with the cursor
// at pins[0] when it is on the active area and a prompt clear from pins[1].
PageList::Resize withPins(PageList &l, PageList::Resize r, const std::vector<Pin *> &pins,
                          bool with_cursor, bool with_prompt, bool to_end) {
    if (with_cursor) {
        if (auto pt = l.pointFromPin(Tag::active, *pins[0]))
            r.cursor =
                PageList::Resize::Cursor{pins[0], pt->coord.x, static_cast<uint16_t>(pt->coord.y)};
    }
    if (with_prompt) r.prompt_clear = PageList::Resize::PromptClear{pins[1], to_end};
    return r;
}

void stepwiseResize(PageList &l, const PageList::Resize &r) {
    if (!r.reflow || !r.cols || *r.cols == l.cols) {
        if (!r.reflow && r.cols && r.rows) {
            PageList::Resize c = r, w = r;
            c.rows.reset();
            w.cols.reset();
            ASSERT_TRUE(l.resize(c).ok());
            ASSERT_TRUE(l.resize(w).ok());
            return;
        }
        ASSERT_TRUE(l.resize(r).ok());
        return;
    }
    if (*r.cols > l.cols) {
        ASSERT_TRUE(l.resizeCols(*r.cols, r).ok());
        ASSERT_TRUE(l.resizeWithoutReflow(r).ok());
    } else {
        PageList::Resize copy = r;
        copy.cols = l.cols;
        const uint64_t old_history = l.total_rows - l.rows;
        ASSERT_TRUE(l.resizeWithoutReflow(copy).ok());
        if (copy.cursor) {
            const uint64_t abs = old_history + copy.cursor->y;
            const uint64_t new_history = l.total_rows - l.rows;
            if (abs >= new_history)
                copy.cursor->y = static_cast<uint16_t>(
                    std::min<uint64_t>(abs - new_history, l.rows > 0 ? l.rows - 1 : 0));
        }
        copy.cols = r.cols;
        ASSERT_TRUE(l.resizeCols(*r.cols, copy).ok());
    }
    if (l.viewport == PageList::Viewport::pin && l.pointFromPin(Tag::active, *l.viewport_pin))
        l.viewport = PageList::Viewport::active;
}

// Rows with their wrap marks, the size, the viewport and every pin.
std::vector<std::string> shape(PageList &l, const std::vector<Pin *> &pins) {
    std::vector<std::string> out;
    for (uint32_t y = 0; y < l.total_rows; ++y) {
        const Row *row = rowAt(l, y);
        out.push_back(rowText(l, y) + (row->wrap() ? "|wrap" : "") +
                      (row->wrapContinuation() ? "|cont" : ""));
    }
    out.push_back("size " + std::to_string(l.cols) + "x" + std::to_string(l.rows) + " of " +
                  std::to_string(l.total_rows) + " viewport " +
                  std::to_string(static_cast<int>(l.viewport)));
    for (Pin *p : pins) {
        const auto y = screenRowOf(l, *p);
        out.push_back("pin " + (y ? std::to_string(*y) : "-") + "," + std::to_string(p->x));
    }
    return out;
}

TEST(ResizeSequences, OneCallMatchesColumnsThenRows) {
    const uint32_t seeds = test_support::scaled<uint32_t>(12, 4);
    for (uint32_t seed = 300; seed < 300 + seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 setup(seed);
        const uint16_t c0 = static_cast<uint16_t>(5 + setup() % 120);
        const uint16_t r0 = static_cast<uint16_t>(2 + setup() % 40);
        const int lines = static_cast<int>(setup() % 120);
        Fixture one(c0, r0), steps(c0, r0);
        std::vector<Pin *> pins_one, pins_steps;
        for (auto [f, pins] : {std::pair{&one, &pins_one}, std::pair{&steps, &pins_steps}}) {
            std::mt19937 rng(seed);
            ASSERT_NO_FATAL_FAILURE(fillHistory(**f, rng, lines, 10, 200));
            for (int i = 0; i < 3; ++i) {
                auto t =
                    (*f)->trackPin(screenPin(**f, static_cast<uint32_t>(rng() % (*f)->total_rows),
                                             static_cast<uint16_t>(rng() % (*f)->cols)));
                ASSERT_TRUE(t.ok());
                pins->push_back(t.value());
            }
        }
        std::mt19937 rng(seed * 7919);
        for (int step = 0; step < 60; ++step) {
            PageList::Resize r;
            if (rng() % 5) r.cols = static_cast<uint16_t>(1 + rng() % 200);
            if (rng() % 4) r.rows = static_cast<uint16_t>(1 + rng() % 80);
            r.reflow = rng() % 4 != 0;
            r.cursor_anchored = rng() % 2;
            const bool with_cursor = rng() % 3 != 0;
            const bool with_prompt = rng() % 6 == 0;
            const bool to_end = rng() % 2;
            auto request = [&](PageList &l, const std::vector<Pin *> &pins) {
                return withPins(l, r, pins, with_cursor, with_prompt, to_end);
            };
            SCOPED_TRACE("step " + std::to_string(step));
            ASSERT_TRUE(one->resize(request(*one, pins_one)).ok());
            ASSERT_NO_FATAL_FAILURE(stepwiseResize(*steps, request(*steps, pins_steps)));
            ASSERT_NO_FATAL_FAILURE(checkList(*one));
            ASSERT_EQ(shape(*one, pins_one), shape(*steps, pins_steps));
            for (Pin *p : pins_one)
                p->garbage = false;
            for (Pin *p : pins_steps)
                p->garbage = false;
        }
        for (Pin *p : pins_one)
            one->untrackPin(p);
        for (Pin *p : pins_steps)
            steps->untrackPin(p);
    }
}

// ---------------------------------------------------------------------------
// History limits during a reflow

// Applies the scrollback limits of `limits` to a list that was resized
// without any: what the limits leave of the history once the resize is done.
void applyLimitsAfter(PageList &l, const PageList::Limits &limits) {
    l.limits.max_bytes = limits.max_bytes;
    l.limits.max_rows = limits.max_rows;
    l.enforceLimits(PageList::Limits::Mode::rows, false);
    l.enforceLimits(PageList::Limits::Mode::bytes, false);
}

TEST(ReflowAtTheLimits, EndsAsTheLimitsAppliedAfterTheResize) {
    // Two lists with the same rows and pins: one resized at its limits, the
    // other resized with none and then pruned by the same limits. The reflow
    // lets go of history while it runs; what is left, the rows, wraps, pins,
    // size and viewport, must be what pruning after the resize leaves.
    struct Limit {
        const char *name;
        std::optional<uint64_t> bytes, rows;
    };
    const Limit limits[] = {
        {"bytes at the smallest ceiling", 0, std::nullopt},
        {"bytes of a few pages", 6 * kStd, std::nullopt},
        {"history rows", std::nullopt, 150},
        {"both", 3 * kStd, 400},
    };
    const uint32_t seeds = test_support::scaled<uint32_t>(10, 5);
    for (const Limit &lim : limits) {
        for (uint32_t seed = 500; seed < 500 + seeds; ++seed) {
            SCOPED_TRACE(std::string(lim.name) + ", seed " + std::to_string(seed));
            std::mt19937 setup(seed);
            const uint16_t c0 = static_cast<uint16_t>(2 + setup() % 30);
            const uint16_t r0 = static_cast<uint16_t>(2 + setup() % 300);
            const int lines = 200 + static_cast<int>(setup() % 1200);
            Fixture limited(c0, r0), free(c0, r0);
            std::vector<Pin *> pins_limited, pins_free;
            for (auto [f, pins] :
                 {std::pair{&limited, &pins_limited}, std::pair{&free, &pins_free}}) {
                std::mt19937 rng(seed);
                ASSERT_NO_FATAL_FAILURE(fillHistory(**f, rng, lines, 10, 120));
                for (int i = 0; i < 3; ++i) {
                    auto t = (*f)->trackPin(
                        screenPin(**f, static_cast<uint32_t>(rng() % (*f)->total_rows),
                                  static_cast<uint16_t>(rng() % (*f)->cols)));
                    ASSERT_TRUE(t.ok());
                    pins->push_back(t.value());
                }
                // The cursor near the bottom, as a shell leaves it.
                auto cur = (*f)->trackPin(screenPin(
                    **f, static_cast<uint32_t>((*f)->total_rows - 1 - rng() % (*f)->rows)));
                ASSERT_TRUE(cur.ok());
                pins->insert(pins->begin(), cur.value());
            }
            std::mt19937 rng(seed * 7919);
            for (int step = 0; step < 8; ++step) {
                SCOPED_TRACE("step " + std::to_string(step));
                PageList::Resize r;
                // Mostly far wider or far narrower, where the reflow makes
                // many more bytes or many more rows than the limits keep.
                const uint32_t kind = rng() % 4;
                r.cols = static_cast<uint16_t>(kind == 0   ? 1 + rng() % 8
                                               : kind == 1 ? 2 + rng() % 150
                                                           : 300 + rng() % 1500);
                if (rng() % 4) r.rows = static_cast<uint16_t>(1 + rng() % (rng() % 2 ? 8 : 300));
                r.reflow = true;
                r.cursor_anchored = rng() % 3 != 0;
                const bool with_cursor = rng() % 4 != 0;
                const bool with_prompt = rng() % 6 == 0;
                const bool to_end = rng() % 2;
                const bool pin_viewport = rng() % 5 == 0;
                const uint32_t viewport_row = static_cast<uint32_t>(rng());
                auto request = [&](PageList &l, const std::vector<Pin *> &pins) {
                    PageList::Resize q = withPins(l, r, pins, with_cursor, with_prompt, to_end);
                    if (pin_viewport) {
                        l.viewport = PageList::Viewport::pin;
                        *l.viewport_pin =
                            screenPin(l, viewport_row % static_cast<uint32_t>(l.total_rows));
                    }
                    return q;
                };
                for (auto [f, pins] :
                     {std::pair{&limited, &pins_limited}, std::pair{&free, &pins_free}}) {
                    (*f)->limits.max_bytes = lim.bytes.value_or(UINT64_MAX);
                    (*f)->limits.max_rows = lim.rows.value_or(UINT64_MAX);
                    applyLimitsAfter(**f, (*f)->limits);
                }
                ASSERT_EQ(shape(*limited, pins_limited), shape(*free, pins_free));

                ASSERT_TRUE(limited->resize(request(*limited, pins_limited)).ok());
                const PageList::Limits want = free->limits;
                free->limits.max_bytes = UINT64_MAX;
                free->limits.max_rows = UINT64_MAX;
                ASSERT_TRUE(free->resize(request(*free, pins_free)).ok());
                applyLimitsAfter(*free, want);

                ASSERT_NO_FATAL_FAILURE(checkList(*limited));
                ASSERT_NO_FATAL_FAILURE(checkList(*free));
                ASSERT_EQ(shape(*limited, pins_limited), shape(*free, pins_free));
                for (Pin *p : pins_limited)
                    p->garbage = false;
                for (Pin *p : pins_free)
                    p->garbage = false;
                // More history for the next step.
                std::mt19937 more(seed + static_cast<uint32_t>(step));
                const int n = static_cast<int>(more() % 400);
                for (auto *f : {&limited, &free}) {
                    std::mt19937 again(seed + static_cast<uint32_t>(step));
                    again();
                    ASSERT_NO_FATAL_FAILURE(fillHistory(**f, again, n, 10, 120));
                }
            }
            for (Pin *p : pins_limited)
                limited->untrackPin(p);
            for (Pin *p : pins_free)
                free->untrackPin(p);
        }
    }
}

TEST(ReflowAtTheLimits, TallNarrowScreenMadeWideHoldsLittleMoreThanTheLimit) {
    // Every row of a tall 4-column screen has text and the cursor is far
    // down: widened to 4,000 columns and 3 rows, every row up to the cursor
    // is written 32 KB wide (about 60 MB), nearly all of it history the byte
    // limit then prunes. Cases: the limit at its smallest, and the cursor's
    // rows below kept (the reflow then counts the wraps of pruned rows).
    struct Case {
        const char *name;
        bool anchored;
        uint16_t wrapped_every; // rows joined into one line, 0: none
    };
    const Case cases[] = {
        {"top row kept", false, 0},
        {"rows below the cursor kept", true, 0},
        {"rows below the cursor kept, wrapped lines", true, 3},
    };
    constexpr uint16_t kRows = 2000;
    constexpr uint32_t kCursorRow = 1990;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture limited(4, kRows), free(4, kRows);
        for (Fixture *f : {&limited, &free}) {
            for (uint32_t y = 0; y <= kCursorRow; ++y) {
                putText(**f, y, 0, U"abcd");
                if (c.wrapped_every && y % c.wrapped_every != 0) {
                    rowAt(**f, y - 1)->setWrap(true);
                    rowAt(**f, y)->setWrapContinuation(true);
                }
            }
        }
        limited->limits.max_bytes = 0;
        std::vector<std::string> shapes[2];
        for (Fixture *f : {&limited, &free}) {
            auto cur = (*f)->trackPin(screenPin(**f, kCursorRow, 2));
            ASSERT_TRUE(cur.ok());
            PageList::Resize r = reflowTo(4000, 3);
            r.cursor = PageList::Resize::Cursor{cur.value(), 2, static_cast<uint16_t>(kCursorRow)};
            r.cursor_anchored = c.anchored;
            const int64_t before = f->allocs.page_bytes;
            f->allocs.page_peak = before;
            ASSERT_TRUE((*f)->resize(r).ok());
            ASSERT_NO_FATAL_FAILURE(checkList(**f));
            if (f == &limited) {
                // The limit (two standard pages at this size), the active
                // area, the page being written and a spare: nothing near the
                // 2,000 rows the reflow wrote.
                EXPECT_LT(f->allocs.page_peak - before, int64_t{8 * kStd});
                EXPECT_LE((*f)->page_bytes, 2 * kStd);
            } else {
                applyLimitsAfter(**f, limited->limits);
            }
            cur.value()->garbage = false;
            shapes[f == &limited ? 0 : 1] = shape(**f, {cur.value()});
            (*f)->untrackPin(cur.value());
        }
        EXPECT_EQ(shapes[0], shapes[1]);
    }
}

TEST(ReflowAtTheLimits, PrunedWrapsStillCountForTheRowsBelowTheCursor) {
    // A 4-column list: long wrapped lines in the history, then a screen of
    // 2,101 rows with the cursor on its top row, 100 rows below it with
    // nothing but a background colour, blank rows to the bottom. Widened to
    // 40 columns and 500 rows with the rows below the cursor kept: the whole
    // list then fits the old screen, so how many blank rows are appended
    // depends on every wrapped row above the cursor, most of which the
    // history row limit has pruned by then. Counting those wrongly appends
    // rows the shrink does not take off again.
    constexpr uint16_t kColoured = 100, kBlank = 2000;
    constexpr uint16_t kRows = 1 + kColoured + kBlank;
    std::vector<std::string> shapes[2];
    Fixture limited(4, 1), free(4, 1);
    for (Fixture *f : {&limited, &free}) {
        PageList &l = **f;
        auto text = [](int len) {
            TLine line;
            for (int i = 0; i < len; ++i) {
                line.cells.emplace_back();
                line.cells.back().cp = static_cast<uint32_t>('a' + i % 26);
            }
            return line;
        };
        for (int i = 0; i < 600; ++i)
            ASSERT_NO_FATAL_FAILURE(appendLine(l, text(100)));
        ASSERT_NO_FATAL_FAILURE(appendLine(l, text(2)));
        for (int i = 0; i < kColoured; ++i) {
            ASSERT_TRUE(l.grow().ok());
            Page &p = l.last->restore();
            Row *row = p.getRow(static_cast<uint16_t>(p.size.rows - 1));
            p.getCells(row)[0].setColorPalette(4);
            row->setKnownBlank(false);
        }
        for (int i = 0; i < kBlank; ++i)
            ASSERT_TRUE(l.grow().ok());
        PageList::Resize taller;
        taller.rows = kRows;
        taller.cursor_anchored = true;
        ASSERT_TRUE(l.resize(taller).ok());
    }
    limited->limits.max_rows = 100;
    for (Fixture *f : {&limited, &free}) {
        PageList &l = **f;
        auto cur = l.trackPin(*l.pin({Tag::active, {1, 0}}));
        ASSERT_TRUE(cur.ok());
        ASSERT_EQ(rowText(l, *screenRowOf(l, *cur.value())), "ab");
        PageList::Resize r = reflowTo(40, 500);
        r.cursor = PageList::Resize::Cursor{cur.value(), 1, 0};
        r.cursor_anchored = true;
        ASSERT_TRUE(l.resize(r).ok());
        ASSERT_NO_FATAL_FAILURE(checkList(l));
        if (f == &free) applyLimitsAfter(l, limited->limits);
        cur.value()->garbage = false;
        shapes[f == &limited ? 0 : 1] = shape(l, {cur.value()});
        l.untrackPin(cur.value());
    }
    EXPECT_EQ(shapes[0], shapes[1]);
}

// ---------------------------------------------------------------------------
// Stores that cannot grow any further

struct LogLines {
    // The level (0 error, 1 warning) and text of each "page_list" line.
    std::vector<std::pair<uint32_t, std::string>> lines;
    static void sink(void *ctx, uint32_t level, const char *scope, size_t scope_len,
                     const char *msg, size_t len) {
        if (std::string_view(scope, scope_len) == "page_list")
            static_cast<LogLines *>(ctx)->lines.emplace_back(level, std::string(msg, len));
    }
    LogLines() { terminal::log::installSinkForTest(&sink, this); }
    ~LogLines() { terminal::log::installSinkForTest(nullptr, nullptr); }
    size_t count(uint32_t level, std::string_view text) const {
        return static_cast<size_t>(
            std::count(lines.begin(), lines.end(), std::make_pair(level, std::string(text))));
    }
};

TEST(ReflowFullStores, RowsMoveOnOrCellsLoseTheirLinks) {
    // Two rows of 1,000 cells, each cell with a hyperlink of its own: more
    // than the largest hyperlink set of a page holds. The rows sit at the end
    // of one page and the start of the next.
    struct Case {
        const char *name;
        bool wrapped; // the two rows form one logical line
        uint16_t to;
        bool drops; // a first row runs out: cells keep their text, not their link
    };
    const Case cases[] = {
        // Both land in one destination page: the second row moves to a fresh
        // page and keeps every link.
        {"row moves to a fresh page", false, 600, false},
        // One destination row needs more links than a page can hold.
        {"first row drops links", true, 2000, true},
    };
    constexpr uint16_t kCols = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(kCols, 2);
        const uint32_t per_page = f->first->page.capacity.rows;
        while (f->total_rows < per_page + 1)
            ASSERT_TRUE(f->grow().ok());
        const uint32_t a = per_page - 1, b = per_page;
        for (uint32_t y : {a, b}) {
            for (uint16_t x = 0; x < kCols; ++x) {
                TCell t;
                t.cp = 'a' + (x % 26);
                t.link = {{"https://h.invalid/" + std::to_string(y) + "/" + std::to_string(x), ""}};
                ASSERT_TRUE(writeCell(*f, x, t, y));
            }
        }
        if (c.wrapped) {
            rowAt(*f, a)->setWrap(true);
            rowAt(*f, b)->setWrapContinuation(true);
        }
        LogLines log;
        ASSERT_TRUE(f->resize(reflowTo(c.to)).ok());
        ASSERT_NO_FATAL_FAILURE(checkList(*f));
        uint64_t text = 0, linked = 0;
        for (Node *n = f->first; n; n = n->next) {
            const Page &p = n->page;
            for (uint16_t y = 0; y < p.size.rows; ++y)
                for (uint16_t x = 0; x < p.size.cols; ++x) {
                    const Cell cell = p.getCells(p.getRow(y))[x];
                    text += cell.codepoint() != 0;
                    linked += cell.hyperlink();
                }
        }
        EXPECT_EQ(text, 2u * kCols) << "every character survives";
        // A warning: the cell keeps its text.
        const size_t discards =
            log.count(1, "reflowRow OutOfSpace on first row, discarding cell managed memory");
        EXPECT_EQ(discards, log.lines.size()) << "no other line, at no other level";
        if (c.drops) {
            EXPECT_GT(discards, 0u);
            EXPECT_EQ(linked + discards, 2u * kCols) << "one line per cell that lost its link";
        } else {
            EXPECT_EQ(discards, 0u);
            EXPECT_EQ(linked, 2u * kCols);
        }
    }
}

// ---------------------------------------------------------------------------
// Widening without reflow ahead of the row limit and the erasure

std::string hex(const void *bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = static_cast<const uint8_t *>(bytes)[i];
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// All a list holds that anyone can read: every page with its size and
// capacity, every row word and non-zero cell with what the page's stores
// hold for it, every pin, the counts, the byte total and the viewport.
// Serial numbers are left out: pages made only to be let go of take some.
std::vector<std::string> layout(PageList &l, const std::vector<Pin *> &pins) {
    std::vector<std::string> out;
    std::map<const Node *, size_t> index;
    for (Node *n = l.first; n; n = n->next) {
        const size_t i = index.size();
        index[n] = i;
        Page &p = n->restore();
        const auto &c = p.capacity;
        out.push_back("page " + std::to_string(i) + ": " + std::to_string(p.size.cols) + "x" +
                      std::to_string(p.size.rows) + " in " + std::to_string(c.cols) + "x" +
                      std::to_string(c.rows) + " styles " + std::to_string(c.styles) +
                      " graphemes " + std::to_string(c.grapheme_bytes) + " strings " +
                      std::to_string(c.string_bytes) + " links " +
                      std::to_string(c.hyperlink_bytes) + "/" + std::to_string(c.hyperlink_cells) +
                      (n->non_standard ? " own block" : ""));
        for (uint16_t y = 0; y < p.size.rows; ++y) {
            const Row *row = p.getRow(y);
            const uint64_t word = row->raw & ~Row::kCellsMask;
            std::string s = hex(&word, sizeof word);
            const Cell *cs = p.getCells(row);
            for (uint16_t x = 0; x < p.size.cols; ++x) {
                if (cs[x].raw == 0) continue;
                s += " " + std::to_string(x) + ":" + hex(&cs[x].raw, sizeof cs[x].raw);
                if (cs[x].styleId()) {
                    const terminal::style::Style st = p.style(cs[x].styleId());
                    s += "/s" + hex(&st, sizeof st);
                }
                if (auto g = p.lookupGrapheme(&cs[x]))
                    s += "/g" + hex(g->data(), g->size() * sizeof(uint32_t));
                if (auto id = p.lookupHyperlink(&cs[x]))
                    s += "/l" + std::string(p.hyperlinkUri(*id)) + "#" +
                         std::string(p.hyperlinkExplicitId(*id));
            }
            out.push_back(s);
        }
    }
    out.push_back("size " + std::to_string(l.cols) + "x" + std::to_string(l.rows) + " of " +
                  std::to_string(l.total_rows) + ", " + std::to_string(l.page_bytes) +
                  " bytes, viewport " + std::to_string(static_cast<int>(l.viewport)));
    for (Pin *p : pins)
        out.push_back("pin " + std::to_string(index.count(p->node) ? index[p->node] : 9999) + "," +
                      std::to_string(p->y) + "," + std::to_string(p->x) +
                      (p->garbage ? " garbage" : ""));
    const Pin *v = l.viewport_pin;
    out.push_back("viewport pin " + std::to_string(index.count(v->node) ? index[v->node] : 9999) +
                  "," + std::to_string(v->y) + "," + std::to_string(v->x));
    return out;
}

TEST(WideningAhead, EndsAsTheRowLimitOrTheErasureAfterTheResize) {
    // Two lists with the same rows and pins, widened without reflow while
    // their rows shrink or stay: one knows the row limit (or that its history
    // is erased right after) and lets go of what goes before widening it;
    // the other is resized knowing nothing and only then pruned to the limit
    // or erased. Both must end page for page, row for row and pin for pin
    // the same. Rows grow now and then, and narrowing steps leave pages
    // wider than the list, widened again in place; styled, linked and
    // grapheme cells fill stores, so rows move on to a later page where one
    // does not take them.
    struct Case {
        const char *name;
        std::optional<uint64_t> max_rows;
        bool erase;
        int style_count;
    };
    const Case cases[] = {
        {"row limit under a page", 0, false, 10},
        {"row limit of a few pages", 40, false, 10},
        {"row limit, crowded stores", 150, false, 400},
        {"erased", std::nullopt, true, 10},
        {"erased, crowded stores", std::nullopt, true, 400},
        {"erased under a row limit", 60, true, 40},
    };
    const uint32_t seeds = test_support::scaled<uint32_t>(8, 3);
    for (const Case &c : cases) {
        for (uint32_t seed = 900; seed < 900 + seeds; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            std::mt19937 setup(seed);
            const uint16_t c0 = static_cast<uint16_t>(2 + setup() % 40);
            const uint16_t r0 = static_cast<uint16_t>(2 + setup() % 200);
            const int lines = 100 + static_cast<int>(setup() % 500);
            Fixture ahead(c0, r0), after(c0, r0);
            std::vector<Pin *> pins_ahead, pins_after;
            for (auto [f, pins] :
                 {std::pair{&ahead, &pins_ahead}, std::pair{&after, &pins_after}}) {
                std::mt19937 rng(seed);
                ASSERT_NO_FATAL_FAILURE(fillHistory(**f, rng, lines, c.style_count, 120));
                for (int i = 0; i < 4; ++i) {
                    auto t = (*f)->trackPin(
                        screenPin(**f, static_cast<uint32_t>(rng() % (*f)->total_rows),
                                  static_cast<uint16_t>(rng() % (*f)->cols)));
                    ASSERT_TRUE(t.ok());
                    pins->push_back(t.value());
                }
            }
            std::mt19937 rng(seed * 7919);
            for (int step = 0; step < 10; ++step) {
                SCOPED_TRACE("step " + std::to_string(step));
                PageList::Resize r;
                const uint16_t now = ahead->cols;
                const uint32_t kind = rng() % 6;
                // Mostly wider, by a little or by a lot: a thousand columns
                // leave a standard page 48 rows.
                r.cols = static_cast<uint16_t>(
                    kind == 0   ? 1 + rng() % now
                    : kind == 1 ? now + 1 + rng() % 8
                                : std::min<uint32_t>(std::max<uint32_t>(now, 1'200),
                                                     now + 1 + rng() % 400));
                const uint32_t rows_kind = rng() % 5;
                r.rows = static_cast<uint16_t>(rows_kind == 0   ? ahead->rows + 1 + rng() % 20
                                               : rows_kind == 1 ? ahead->rows
                                                                : 1 + rng() % ahead->rows);
                r.cursor_anchored = rng() % 2;
                const bool with_cursor = rng() % 3 != 0;
                const uint32_t viewport = rng() % 4;
                const uint32_t viewport_row = static_cast<uint32_t>(rng());
                auto request = [&](PageList &l, const std::vector<Pin *> &pins) {
                    PageList::Resize q = withPins(l, r, pins, with_cursor, false, false);
                    if (viewport == 1) l.viewport = PageList::Viewport::top;
                    if (viewport == 2) {
                        l.viewport = PageList::Viewport::pin;
                        *l.viewport_pin =
                            screenPin(l, viewport_row % static_cast<uint32_t>(l.total_rows));
                    }
                    return q;
                };

                ahead->limits.max_rows = c.max_rows.value_or(UINT64_MAX);
                PageList::Resize qa = request(*ahead, pins_ahead);
                qa.erase_history = c.erase;
                ASSERT_TRUE(ahead->resize(qa).ok());
                if (c.erase) ahead->eraseHistory();

                after->limits.max_rows = UINT64_MAX;
                ASSERT_TRUE(after->resize(request(*after, pins_after)).ok());
                after->limits.max_rows = c.max_rows.value_or(UINT64_MAX);
                after->enforceLimits(PageList::Limits::Mode::rows, false);
                if (c.erase) after->eraseHistory();

                ASSERT_NO_FATAL_FAILURE(checkList(*ahead));
                ASSERT_EQ(layout(*ahead, pins_ahead), layout(*after, pins_after));
                for (Pin *p : pins_ahead)
                    p->garbage = false;
                for (Pin *p : pins_after)
                    p->garbage = false;
                // More rows, so the next step has history to let go of.
                for (auto [f, pins] :
                     {std::pair{&ahead, &pins_ahead}, std::pair{&after, &pins_after}}) {
                    if ((*f)->cols > 1'200) continue;
                    std::mt19937 more(seed + static_cast<uint32_t>(step));
                    ASSERT_NO_FATAL_FAILURE(
                        fillHistory(**f, more, static_cast<int>(more() % 200), c.style_count, 80));
                }
            }
            for (Pin *p : pins_ahead)
                ahead->untrackPin(p);
            for (Pin *p : pins_after)
                after->untrackPin(p);
        }
    }
}

TEST(WideningAhead, HugeWidthLetsGoOfWholeOversizePages) {
    // A tall 4-column list made 65,535 columns wide and 5 rows tall: no
    // standard page holds such a row, so every page of the wider list holds
    // 215 rows and costs over 100 MB of address space. The history the row
    // limit prunes, or that is erased, is never made that wide; what stays is
    // what the limit or the erasure leaves of the list widened whole.
    struct Case {
        const char *name;
        std::optional<uint64_t> max_rows;
        bool erase;
    };
    const Case cases[] = {{"row limit", 100, false}, {"erased", std::nullopt, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture ahead(4, 12), after(4, 12);
        std::vector<Pin *> pins_ahead, pins_after;
        for (auto [f, pins] : {std::pair{&ahead, &pins_ahead}, std::pair{&after, &pins_after}}) {
            std::mt19937 rng(31);
            ASSERT_NO_FATAL_FAILURE(fillHistory(**f, rng, 500, 20, 12));
            // Pins in history that goes, in history that stays, and on the
            // rows that end on the screen; the viewport on a row that goes.
            for (uint32_t y : {uint32_t{5}, static_cast<uint32_t>((*f)->total_rows - 150),
                               static_cast<uint32_t>((*f)->total_rows - 2)}) {
                auto t = (*f)->trackPin(screenPin(**f, y, 1));
                ASSERT_TRUE(t.ok());
                pins->push_back(t.value());
            }
            (*f)->viewport = PageList::Viewport::pin;
            *(*f)->viewport_pin = screenPin(**f, 40);
        }
        const int64_t before = ahead.allocs.page_bytes;
        ahead.allocs.page_peak = before;
        PageList::Resize r;
        r.cols = 65'535;
        r.rows = 5;
        r.erase_history = c.erase;
        r.cursor = PageList::Resize::Cursor{pins_ahead[2], 1, 10};
        ahead->limits.max_rows = c.max_rows.value_or(UINT64_MAX);
        ASSERT_TRUE(ahead->resize(r).ok());
        if (c.erase) ahead->eraseHistory();
        // At most the pages that stay at the new width, and nothing of the
        // pages let go of beyond a standard block.
        EXPECT_LE(ahead.allocs.page_peak - before,
                  static_cast<int64_t>(ahead->page_bytes) + int64_t{4 * kStd});

        r.erase_history = false;
        r.cursor = PageList::Resize::Cursor{pins_after[2], 1, 10};
        ASSERT_TRUE(after->resize(r).ok());
        after->limits.max_rows = c.max_rows.value_or(UINT64_MAX);
        after->enforceLimits(PageList::Limits::Mode::rows, false);
        if (c.erase) after->eraseHistory();

        ASSERT_NO_FATAL_FAILURE(checkList(*ahead));
        EXPECT_EQ(layout(*ahead, pins_ahead), layout(*after, pins_after));
        for (Pin *p : pins_ahead)
            ahead->untrackPin(p);
        for (Pin *p : pins_after)
            after->untrackPin(p);
    }
}

// ---------------------------------------------------------------------------
// Running out of memory

TEST(ResizeFailure, EveryAllocationOfOneResizeCanFail) {
    // Build the same list each time, then refuse one allocation of the resize
    // (or that one and all after it): the error comes back, and no pin names a
    // freed node, every page has the list's width, every count is exact, and
    // teardown gives everything back.
    struct Case {
        const char *name;
        uint16_t cols;
        int max_len; // of the history's lines
        uint16_t to;
        bool reflow;
        // At the smallest byte limit, keeping the rows below the cursor: the
        // reflow prunes history as it goes and records its wraps.
        bool limited = false;
        uint16_t to_rows = 25;
        // A row limit, or a history erased after the resize: a widening
        // without reflow lets go of history before it widens it.
        std::optional<uint64_t> max_rows = std::nullopt;
        bool erase = false;
    };
    const Case cases[] = {
        // Short lines of a wide screen packed into far fewer narrow pages:
        // destination pages run out of style, link and grapheme room.
        {"narrowing reflow", 200, 40, 40, true},
        {"widening reflow", 90, 300, 240, true},
        // Pages rebuilt for more columns than their capacity holds.
        {"widening without reflow", 90, 300, 700, false},
        {"widening reflow at the byte limit", 12, 200, 1500, true, true},
        {"widening without reflow at the row limit", 30, 300, 2000, false, false, 5, 200},
        {"widening without reflow, history erased", 30, 300, 2000, false, false, 5, std::nullopt,
         true},
    };
    for (const Case &c : cases) {
        auto build = [&](Fixture &f, std::vector<Pin *> &pins) {
            std::mt19937 rng(3);
            ASSERT_NO_FATAL_FAILURE(
                fillHistory(*f, rng, test_support::scaled(1500, 3), 400, c.max_len));
            for (uint32_t i = 0; i < 6; ++i) {
                auto t = f->trackPin(screenPin(*f, static_cast<uint32_t>(rng() % f->total_rows),
                                               static_cast<uint16_t>(rng() % f->cols)));
                ASSERT_TRUE(t.ok());
                pins.push_back(t.value());
            }
            if (c.limited) {
                // The cursor on the last row, so history lies above it.
                *pins[0] = screenPin(*f, static_cast<uint32_t>(f->total_rows - 1));
                f->limits.max_bytes = 0;
            }
            if (c.max_rows) f->limits.max_rows = *c.max_rows;
        };
        auto request = [&](std::vector<Pin *> &pins) {
            PageList::Resize r;
            r.cols = c.to;
            r.rows = c.to_rows;
            r.reflow = c.reflow;
            r.erase_history = c.erase;
            r.cursor = PageList::Resize::Cursor{pins[0], pins[0]->x,
                                                c.limited ? uint16_t{19} : uint16_t{0}};
            r.prompt_clear = PageList::Resize::PromptClear{pins[1], false};
            r.cursor_anchored = c.limited;
            return r;
        };
        int64_t total = 0;
        {
            Fixture f(c.cols, 20);
            std::vector<Pin *> pins;
            ASSERT_NO_FATAL_FAILURE(build(f, pins));
            const int64_t before = f.allocs.calls;
            ASSERT_TRUE(f->resize(request(pins)).ok());
            total = f.allocs.calls - before;
        }
        ASSERT_GT(total, 0);
        for (bool after : {false, true}) {
            for (int64_t k = 0; k < total; ++k) {
                SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(k) + " of " +
                             std::to_string(total) + (after ? " and later" : ""));
                Fixture f(c.cols, 20);
                std::vector<Pin *> pins;
                ASSERT_NO_FATAL_FAILURE(build(f, pins));
                const auto limits = f->limits;
                f.allocs.fail_at = f.allocs.calls + k;
                f.allocs.fail_after = after;
                const auto st = f->resize(request(pins));
                f.allocs.fail_at = -1;
                // As a screen that keeps no history does, whatever the result.
                if (c.erase) f->eraseHistory();
                ASSERT_NO_FATAL_FAILURE(checkList(*f)) << "after the resize";
                if (!st.ok()) {
                    EXPECT_EQ(f->limits.min_byte_ceiling, limits.min_byte_ceiling);
                    EXPECT_EQ(f->limits.rows_per_page, limits.rows_per_page);
                }
                for (Pin *p : pins)
                    p->garbage = false;
                // The list still works at whatever size it has.
                ASSERT_TRUE(f->resize(reflowTo(50, 20)).ok());
                ASSERT_NO_FATAL_FAILURE(checkList(*f));
                for (Pin *p : pins)
                    f->untrackPin(p);
                f.list.reset();
                EXPECT_EQ(f.allocs.live, 0);
            }
        }
    }
}

} // namespace

} // namespace page_list_resize_test
