// Random operation sequences on one page list: growth under byte and row
// limits, capacity increases, row copies between and within pages, history
// erasure, scroll clears, compression, resizes with and without reflow, and
// cell writes that fill the stores, with a set of tracked pins. After every operation the whole
// list is walked: links, row and byte totals, every tracked pin on a live node and a valid cell,
// and every page's store references balanced.
//
// The input is the operation script; nothing is read outside it.

#include "lib/allocator.h"
#include "lib/page_allocator.h"
#include "page/page_list.h"
#include "support/list_integrity.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

using terminal::PageList;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::point::Point;
using terminal::point::Tag;
using Pin = PageList::Pin;
using Node = PageList::Node;

namespace {

// An allocator that refuses every n-th request (never when n is 0) and counts
// the blocks still held, so refusals reach every failure path and teardown can
// be checked to give everything back, page mappings included.
struct FailingAlloc {
    // Selects the backing allocator for both allocFn and freeFn. It must be set before the first
    // request and then left alone, or a block would be released to an allocator that did not
    // supply it.
    bool pages = false;
    uint32_t every = 0;
    uint64_t calls = 0;
    // Signed, so that releasing more than was handed out shows as a negative number instead of
    // wrapping.
    int64_t live = 0;

    static void *allocFn(void *ctx, size_t len, uint8_t align, uintptr_t) {
        auto *self = static_cast<FailingAlloc *>(ctx);
        // The count goes up before the test, so with every at 3 the third, sixth and ninth
        // requests are refused. With every at 0 the test short-circuits and calls stays put.
        if (self->every && ++self->calls % self->every == 0) return nullptr;
        void *p = self->pages ? os::mach::TaggedPageAllocator::alloc(
                                    os::mach::TaggedPageAllocator::kTerminalTag, len, align)
                              : lib::allocator::Allocator().alloc(len, align);
        // Only blocks really obtained are counted; a refusal, whether ours or the backing
        // allocator's, leaves the balance as it was.
        if (p) ++self->live;
        return p;
    }
    static void freeFn(void *ctx, void *mem, size_t len, uint8_t align, uintptr_t) {
        auto *self = static_cast<FailingAlloc *>(ctx);
        --self->live;
        if (self->pages)
            os::mach::TaggedPageAllocator::free(os::mach::TaggedPageAllocator::kTerminalTag, mem,
                                                len);
        else
            lib::allocator::Allocator().free(mem, len, align);
    }
    static constexpr lib::allocator::VTable kTable{allocFn, nullptr, nullptr, freeFn};
    // The handle carries a pointer to this object, which therefore has to stay in place until
    // everything allocated through it has been freed.
    lib::allocator::Allocator handle() { return {this, &kTable}; }
};

// Prints the reason and then traps, so the fuzzer records the input as a crash.
[[noreturn]] void fail(const char *what, const std::string &detail = {}) {
    std::fprintf(stderr, "page list broken: %s %s\n", what, detail.c_str());
    __builtin_trap();
}

// The list's own structure is checked first, then that each pin the script holds is still
// registered. Our pins are compared by address and not dereferenced, so one the list has dropped
// can be reported without touching its memory.
void checkList(PageList &l, const std::vector<Pin *> &mine) {
    const auto problems = test_support::pageListIntegrity(l);
    if (!problems.empty()) fail("page list:", test_support::describe(problems));
    std::set<const Pin *> tracked(l.trackedPins().begin(), l.trackedPins().end());
    for (Pin *p : mine)
        if (!tracked.count(p)) fail("a pin of ours is no longer tracked");
}

// Clamps to the last node: index 8 in a list of three pages gives the third. The result is null
// only when the list has no pages, which callers test for.
Node *nthNode(PageList &l, uint32_t k) {
    Node *n = l.first;
    while (k-- && n && n->next)
        n = n->next;
    return n;
}

std::optional<Pin> anyPin(PageList &l, FuzzedDataProvider &in) {
    // Without this test total_rows - 1 would wrap to a huge number. The same subtraction on cols
    // relies on the width being at least 1, which the ranges drawn for creation and resize ensure.
    if (l.total_rows == 0) return std::nullopt;
    const uint16_t x = in.ConsumeIntegralInRange<uint16_t>(0, l.cols - 1);
    const uint32_t y = in.ConsumeIntegralInRange<uint32_t>(
        0, static_cast<uint32_t>(std::min<uint64_t>(l.total_rows - 1, UINT32_MAX)));
    // Screen coordinates count from the oldest row kept, so history is reached as well as the
    // active area. The lookup can yield nothing, and callers have to check.
    return l.pin({Tag::screen, {x, y}});
}

// Grows the store an error names, as a screen's writers do.
void growFor(PageList &l, Node *n, lib::Error e) {
    // Left empty for an error that names no store, in which case increaseCapacity is called
    // without a dimension. Its result is ignored because a refused allocation is an expected
    // outcome; the list only has to stay sound.
    std::optional<PageList::Dimension> dim;
    switch (e) {
    case lib::Error::StyleSetOutOfMemory:
    case lib::Error::OutOfMemory:
        dim = PageList::Dimension::styles;
        break;
    case lib::Error::StringAllocOutOfMemory:
        dim = PageList::Dimension::string_bytes;
        break;
    case lib::Error::HyperlinkSetOutOfMemory:
        dim = PageList::Dimension::hyperlink_bytes;
        break;
    case lib::Error::HyperlinkMapOutOfMemory:
        dim = PageList::Dimension::hyperlink_cells;
        break;
    default:
        break;
    }
    (void)l.increaseCapacity(n, dim);
}

// Changes one random cell through the page's own calls. When a store is full, the case grows it
// and gives up on the write instead of retrying, so a later step finds the larger page.
void writeCell(PageList &l, FuzzedDataProvider &in) {
    auto pin = anyPin(l, in);
    if (!pin) return;
    // An earlier step may have compressed this page, so it is restored before row and cell
    // pointers are taken from it.
    Page &p = pin->node->restore();
    Row *row = p.getRow(pin->y);
    Cell *cell = p.getCells(row) + pin->x;
    // Dropped before any case writes, because a row with contents must not still be marked blank.
    // If a case then returns early, the row merely lacks the mark.
    row->setKnownBlank(false);
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: // text
        // The range runs through the surrogates as well, so values that are not valid characters
        // reach the cell.
        cell->setCodepoint(in.ConsumeIntegralInRange<uint32_t>(0x20, 0x10FFFF));
        if (in.ConsumeBool()) cell->setWide(Cell::Wide::spacer_head);
        break;
    case 1: { // style
        terminal::style::Style s;
        s.flags = in.ConsumeIntegral<uint8_t>();
        s.fg_color = terminal::style::Style::Color::palette(in.ConsumeIntegral<uint8_t>());
        // The new reference is taken before the old one is released. If adding fails, the cell
        // still holds its previous style and that style's count is untouched; if both are the same
        // style, its count does not drop to zero in between.
        auto id = p.addStyle(s);
        if (!id.ok()) {
            // A rehash request is passed on as an error growFor has no case for, so no dimension
            // is enlarged; any other failure enlarges the style store.
            growFor(l, pin->node,
                    id.error() == lib::Error::NeedsRehash ? lib::Error::StyleSetNeedsRehash
                                                          : lib::Error::StyleSetOutOfMemory);
            return;
        }
        // Id 0 means no style and holds no reference, so there is nothing to release.
        if (cell->styleId()) p.releaseStyle(cell->styleId());
        cell->setStyleId(id.value());
        row->setStyled(true);
        break;
    }
    case 2: { // extra codepoints
        // Tags above codepoint_grapheme mark cells holding something other than text, such as a
        // bare background colour, and those cannot take extra codepoints.
        if (cell->contentTag() > Cell::ContentTag::codepoint_grapheme) return;
        // Extra codepoints need a base, so an empty cell is given one first.
        if (cell->codepoint() == 0) cell->setCodepoint('e');
        const int n = in.ConsumeIntegralInRange<int>(1, 70);
        // Up to 70 marks pile onto one cell, U+0300 to U+0345, to exhaust the grapheme store.
        // Those appended before a failure stay on the cell.
        for (int i = 0; i < n; ++i) {
            auto st = p.appendGrapheme(row, cell, 0x300 + static_cast<uint32_t>(i));
            if (!st.ok()) {
                (void)l.increaseCapacity(pin->node, PageList::Dimension::grapheme_bytes);
                // row and cell were taken from the page as it was before growing, so they must not
                // be used again.
                return;
            }
        }
        break;
    }
    case 3: { // hyperlink
        // The fixed first letter keeps the link from being empty: it has 1 to 121 bytes. The
        // string must outlive insertHyperlink, as link holds only a raw pointer to it.
        std::string uri = "u" + in.ConsumeRandomLengthString(120);
        terminal::hyperlink::Hyperlink link;
        link.uri = reinterpret_cast<uint8_t *>(uri.data());
        link.uri_len = uri.size();
        // Declared outside the branch for the same reason: link.id points into it until the insert
        // below.
        std::string id_text;
        if (in.ConsumeBool()) {
            link.kind = terminal::hyperlink::PageEntry::Kind::explicit_;
            id_text = in.ConsumeRandomLengthString(40);
            link.id = reinterpret_cast<uint8_t *>(id_text.data());
            link.id_len = id_text.size();
        } else {
            // Only eight values, so the same implicit id comes up repeatedly.
            link.implicit_id = in.ConsumeIntegralInRange<uint32_t>(0, 7);
        }
        auto id = p.insertHyperlink(link);
        if (!id.ok()) {
            growFor(l, pin->node, id.error());
            return;
        }
        if (auto st = p.setHyperlink(row, cell, id.value()); !st.ok()) {
            // insertHyperlink gave us a reference that the cell was meant to take over. Since the
            // cell did not, it is given back here, before growing; otherwise the count would
            // exceed the cells using the link and the integrity check would fail.
            p.hyperlink_set.release(p.memory, id.value());
            growFor(l, pin->node, st.error());
        }
        break;
    }
    case 4: { // background colour only
        // The colour replaces the cell's content, so its extra codepoints are freed first;
        // afterwards nothing would lead to them in the store.
        if (cell->hasGrapheme()) p.clearGrapheme(cell);
        cell->setColorPalette(in.ConsumeIntegral<uint8_t>());
        break;
    }
    default: { // semantic prompt mark
        row->setSemanticPrompt(
            static_cast<Row::SemanticPrompt>(in.ConsumeIntegralInRange<int>(0, 2)));
        break;
    }
    }
}

// Copies a whole row, across pages or within one. The destination page may have to grow to fit the
// source's styles, links and graphemes.
void copyRow(PageList &l, FuzzedDataProvider &in) {
    auto from = anyPin(l, in);
    auto to = anyPin(l, in);
    if (!from || !to) return;
    // A row is not copied onto itself.
    if (from->node == to->node && from->y == to->y) return;
    Page &src = from->node->restore();
    auto r = l.cloneRowGrowCapacity(to->node, to->y, src, from->y);
    // Holds even when allocations are being refused: the copy has to report the node the row ended
    // up on.
    if (!r.node) fail("copy returned no node");
}

void moveCells(PageList &l, FuzzedDataProvider &in) {
    auto a = anyPin(l, in);
    if (!a) return;
    Page &p = a->node->restore();
    // The move needs two different rows of the same page.
    if (p.size.rows < 2) return;
    const uint16_t y2 = in.ConsumeIntegralInRange<uint16_t>(0, p.size.rows - 1);
    if (y2 == a->y) return;
    const uint16_t sx = in.ConsumeIntegralInRange<uint16_t>(0, p.size.cols - 1);
    const uint16_t dx = in.ConsumeIntegralInRange<uint16_t>(0, p.size.cols - 1);
    // The count is capped by whichever start lies further right, so both ranges end within the
    // row. With 80 columns, sx 10 and dx 70, at most 10 cells move.
    const uint16_t count = in.ConsumeIntegralInRange<uint16_t>(
        0, static_cast<uint16_t>(p.size.cols - std::max(sx, dx)));
    p.moveCells(p.getRow(a->y), sx, p.getRow(y2), dx, count);
}

// Changes no contents. It runs both iterators from one random pin and checks that their results
// stay within the pages and that they come to an end.
void walkIterators(PageList &l, FuzzedDataProvider &in) {
    auto a = anyPin(l, in);
    if (!a) return;
    PageList::PageIterator it;
    it.row = a;
    it.direction = in.ConsumeBool() ? PageList::PageIterator::Direction::down
                                    : PageList::PageIterator::Direction::up;
    it.limit.kind =
        static_cast<PageList::PageIterator::Limit::Kind>(in.ConsumeIntegralInRange(0, 2));
    // Goes past the row count on purpose, so a limit beyond the end of the list is tried, as is a
    // limit of zero.
    it.limit.count = in.ConsumeIntegralInRange<uint64_t>(0, l.total_rows + 2);
    // The row limit may lie behind the start, seen in the direction of travel. With no pin to use,
    // the kind goes back to none so that an unset row is not consulted.
    if (auto b = anyPin(l, in))
        it.limit.row = *b;
    else
        it.limit.kind = PageList::PageIterator::Limit::Kind::none;
    uint64_t seen = 0;
    while (auto c = it.next()) {
        if (c->start > c->end || c->end > c->node->page.size.rows) fail("iterator chunk bounds");
        // Chunks are half open, so end - start is the number of rows covered; the running total
        // exposes an iterator that goes round in circles.
        seen += c->end - c->start;
        if (seen > l.total_rows + 1) fail("iterator runs past the list");
    }

    PageList::PromptIterator pi;
    pi.current = a;
    pi.direction = it.direction;
    if (in.ConsumeBool()) pi.limit = anyPin(l, in);
    // Prompts are reported at most once per row, which bounds the count. With 24 rows the 26th pin
    // has n at 25 and fails.
    for (uint64_t n = 0; auto p = pi.next(); ++n) {
        if (p->x != 0 || p->y >= p->node->page.size.rows) fail("prompt pin bounds");
        if (n > l.total_rows) fail("prompt iterator does not end");
    }

    for (Tag t : {Tag::active, Tag::viewport, Tag::screen, Tag::history}) {
        // A pin outside the area a tag names has no point there, and the round trip is skipped for
        // it.
        if (auto pt = l.pointFromPin(t, *a)) {
            auto back = l.pin(*pt);
            // History points are still converted both ways, but are exempt from having to come
            // back as the same pin.
            if (back && !(*back == *a) && t != Tag::history) fail("point round trip");
        }
        auto tl = l.getTopLeft(t);
        // max lets row 0 through on a page that has no rows.
        if (tl.node && tl.y >= std::max<uint16_t>(tl.node->page.size.rows, 1)) fail("top left");
        if (auto br = l.getBottomRight(t))
            if (br->y >= br->node->page.size.rows || br->x >= br->node->page.size.cols)
                fail("bottom right");
    }
}

} // namespace

namespace {

// Owns the list for the whole script. The list is destroyed on return, so the caller can then
// check that both allocators got everything back.
void run(FuzzedDataProvider &in, const lib::allocator::Allocator &gen,
         const lib::allocator::Allocator &page_alloc, uint16_t cols, uint16_t rows,
         std::optional<uint64_t> max_bytes, std::optional<uint64_t> max_rows) {
    auto made = PageList::init(gen, cols, rows, max_bytes, max_rows, page_alloc);
    // Creation may fail when allocations are refused. Returning early still leads to the caller's
    // balance check, so a half-built list has to have cleaned up after itself.
    if (!made.ok()) return;
    PageList &l = made.value();
    // The pins belong to the list; these are borrowed pointers, valid until untrackPin.
    std::vector<Pin *> pins;

    // The cap of 400 bounds the running time, as the whole list is walked after every step.
    for (int step = 0; step < 400 && in.remaining_bytes() > 0; ++step) {
        // Growth has two of the seventeen numbers and cell writes three, making them more
        // frequent. Only 15 has no case of its own and falls to default.
        switch (in.ConsumeIntegralInRange<int>(0, 16)) {
        case 0:
        case 1: {
            const int n = in.ConsumeIntegralInRange<int>(1, 700);
            // Up to 700 rows in one step, enough to cross page boundaries and run into the limits;
            // the first refusal ends the run.
            for (int i = 0; i < n; ++i)
                if (!l.grow().ok()) break;
            break;
        }
        case 2:
            if (auto p = anyPin(l, in)) {
                auto t = l.trackPin(*p);
                if (t.ok()) pins.push_back(t.value());
            }
            break;
        case 3:
            if (!pins.empty()) {
                const size_t i = in.ConsumeIntegralInRange<size_t>(0, pins.size() - 1);
                // Once untracked, the pointer must leave pins as well, or the next check would
                // report it as lost.
                l.untrackPin(pins[i]);
                pins.erase(pins.begin() + static_cast<long>(i));
            }
            break;
        case 4: {
            Node *n = nthNode(l, in.ConsumeIntegralInRange<uint32_t>(0, 8));
            // -1 asks for no particular dimension; 0 to 4 are cast to the enum.
            const int d = in.ConsumeIntegralInRange<int>(-1, 4);
            // Screens grow a store only when it is full; growing one on every
            // step would only make pages too big to walk after each step.
            if (n && n->page.memory_len <= (size_t{8} << 20))
                (void)l.increaseCapacity(n, d < 0 ? std::nullopt
                                                  : std::optional<PageList::Dimension>(
                                                        static_cast<PageList::Dimension>(d)));
            break;
        }
        case 5:
            // The page stays compressed until something restores it, so later steps meet
            // compressed and plain pages side by side.
            if (Node *n = nthNode(l, in.ConsumeIntegralInRange<uint32_t>(0, 8)))
                (void)l.compressPage(n);
            break;
        case 6:
            l.eraseHistory();
            break;
        case 7:
            // A refused clear is no failure of the test; either way the check after the switch
            // judges the list.
            if (!l.scrollClear().ok()) break;
            break;
        case 8:
        case 9:
        case 10:
            writeCell(l, in);
            break;
        case 11:
            copyRow(l, in);
            break;
        case 12:
            moveCells(l, in);
            break;
        case 13:
            walkIterators(l, in);
            break;
        case 14: {
            // One limit changes per step, and the mode enforced below is drawn separately, so the
            // limit enforced need not be the one just changed. Lowering a limit under the current
            // size forces pages out beneath tracked pins.
            if (in.ConsumeBool())
                l.limits.max_bytes = in.ConsumeIntegralInRange<uint64_t>(0, 8) * 397'312;
            else
                l.limits.max_rows = in.ConsumeIntegralInRange<uint64_t>(0, 3000);
            l.enforceLimits(in.ConsumeBool() ? PageList::Limits::Mode::bytes
                                             : PageList::Limits::Mode::rows,
                            false);
            break;
        }
        case 16: {
            // Resize as a terminal does: the cursor is one of our pins, the
            // prompt to redraw another; a failed resize must leave the list
            // as sound as a successful one.
            PageList::Resize r;
            if (in.ConsumeBool()) r.cols = in.ConsumeIntegralInRange<uint16_t>(1, 300);
            if (in.ConsumeBool()) r.rows = in.ConsumeIntegralInRange<uint16_t>(1, 60);
            r.reflow = in.ConsumeBool();
            r.cursor_anchored = in.ConsumeBool();
            if (!pins.empty() && in.ConsumeBool()) {
                Pin *c = pins[in.ConsumeIntegralInRange<size_t>(0, pins.size() - 1)];
                // The cursor must be in the active area. A pin in history yields no point, and the
                // resize then goes ahead without a cursor.
                if (auto pt = l.pointFromPin(Tag::active, *c))
                    r.cursor = PageList::Resize::Cursor{
                        c, pt->coord.x,
                        static_cast<uint16_t>(std::min<uint32_t>(pt->coord.y, UINT16_MAX))};
            }
            if (!pins.empty() && in.ConsumeBool())
                r.prompt_clear = PageList::Resize::PromptClear{
                    pins[in.ConsumeIntegralInRange<size_t>(0, pins.size() - 1)], in.ConsumeBool()};
            (void)l.resize(r);
            // Cleared after each resize so that a mark set on one of our pins does not carry over
            // into later steps.
            for (Pin *p : pins)
                p->garbage = false;
            break;
        }
        default: {
            // Move the viewport, as scrolling does.
            const int kind = in.ConsumeIntegralInRange<int>(0, 2);
            if (kind == 2) {
                if (auto p = anyPin(l, in)) {
                    *l.viewport_pin = *p;
                    // The cached row belongs to the old pin position. It is either left empty or
                    // filled with the new pin's own screen row; a stale value would contradict the
                    // pin.
                    l.viewport_row_cache.reset();
                    if (in.ConsumeBool()) {
                        if (auto pt = l.pointFromPin(Tag::screen, *p))
                            l.viewport_row_cache = pt->coord.y;
                    }
                    l.viewport = PageList::Viewport::pin;
                }
            } else {
                // Only 0 and 1 get here. Kind 2 is handled above because that viewport also needs
                // a position.
                l.viewport = static_cast<PageList::Viewport>(kind);
            }
            break;
        }
        }
        // Runs after failed and skipped operations too, since a refusal midway must leave the list
        // intact.
        checkList(l, pins);
    }
    // Done while the list is still alive, as it goes away when this function returns.
    for (Pin *p : pins)
        l.untrackPin(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Both dimensions start at 1; code above subtracts one from the width without checking.
    const uint16_t cols = in.ConsumeIntegralInRange<uint16_t>(1, 300);
    const uint16_t rows = in.ConsumeIntegralInRange<uint16_t>(1, 60);
    std::optional<uint64_t> max_bytes, max_rows;
    if (in.ConsumeBool()) max_bytes = in.ConsumeIntegralInRange<uint64_t>(0, 8) * 397'312;
    if (in.ConsumeBool()) max_rows = in.ConsumeIntegralInRange<uint64_t>(0, 3000);

    FailingAlloc gen, pages;
    pages.pages = true;
    // Below 100 nothing is refused. From 100 to 149 only the general allocator refuses, so 120
    // means every 30th request. From 150 both do: 150 gives every 60th general and every 10th page
    // request.
    const uint32_t refuse = in.ConsumeIntegralInRange<uint32_t>(0, 200);
    gen.every = refuse < 100 ? 0 : refuse - 90;
    pages.every = refuse < 150 ? 0 : refuse - 140;
    run(in, gen.handle(), pages.handle(), cols, rows, max_bytes, max_rows);
    // The list is gone by now. A positive count is a leak, a negative one a block released twice.
    if (gen.live != 0 || pages.live != 0)
        fail("teardown left blocks allocated:",
             std::to_string(gen.live) + " general, " + std::to_string(pages.live) + " page");
    return 0;
}
