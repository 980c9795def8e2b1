/*
 * Keeps a terminal screen's cursor, style, hyperlink and cell edits in step with a list of pages.
 * The cursor holds references into one page's stores, named by refs_node_; moving to another page
 * releases them there and takes them again in the new one. When a store is full, the operation has
 * increaseCapacity replace the page and then tries again. If that page was the cursor's,
 * cursorPageReplaced renews its ids and cached pointers. A Page, Row, Cell or store id obtained
 * before a growth must therefore be fetched again after it.
 */
#include "terminal/screen.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lib/log.h"
#include "lib/panic.h"

namespace terminal {

using page::Cell;
using page::Page;
using page::Row;
using Dimension = PageList::Dimension;

namespace {

constexpr std::string_view kScreenScope = "screen";
// Every growth at least doubles one store and each store reaches its
// largest size within 32 doublings; past this many rounds something else is
// wrong and the operation gives up instead of spinning.
constexpr int kMaxGrowthRounds = 64;

// The store an error names, and the capacity adjustment that answers it: a
// dimension to double, or none to rebuild the page as it is (which rehashes
// its sets). No value: not a store error.
std::optional<std::optional<Dimension>> adjustmentFor(lib::Error e) {
    switch (e) {
    case lib::Error::StyleSetOutOfMemory:
        return Dimension::styles;
    case lib::Error::StyleSetNeedsRehash:
    case lib::Error::HyperlinkSetNeedsRehash:
    case lib::Error::SetNeedsRehash:
        // The outer optional is engaged and the inner one is empty, which means "rebuild at the
        // same size". Returning std::nullopt here would leave the outer one empty, and callers
        // would take that as "no adjustment helps" and give up.
        return std::optional<Dimension>();
    case lib::Error::GraphemeMapOutOfMemory:
    case lib::Error::GraphemeAllocOutOfMemory:
        return Dimension::grapheme_bytes;
    case lib::Error::HyperlinkMapOutOfMemory:
        return Dimension::hyperlink_cells;
    case lib::Error::HyperlinkSetOutOfMemory:
    case lib::Error::SetOutOfMemory:
        return Dimension::hyperlink_bytes;
    case lib::Error::StringAllocOutOfMemory:
    case lib::Error::StringsOutOfMemory:
        return Dimension::string_bytes;
    default:
        return std::nullopt;
    }
}

// The style set's own errors, as the adjustment table names them.
lib::Error styleSetError(lib::Error e) {
    // Every error other than NeedsRehash becomes the out-of-memory one, so adjustmentFor has an
    // answer for whatever comes out of here. growForStyle relies on that when it dereferences the
    // adjustment without testing it.
    return e == lib::Error::NeedsRehash ? lib::Error::StyleSetNeedsRehash
                                        : lib::Error::StyleSetOutOfMemory;
}

// Where empty strings point, so no copy is ever made from a null pointer.
uint8_t kNoBytes[1];

// Returns null only when an allocation of a non-zero length fails. Callers must therefore test the
// pointer together with the length, and an empty string is not a failure.
uint8_t *dupBytes(const lib::allocator::Allocator &alloc, const uint8_t *src, size_t len) {
    if (len == 0) return kNoBytes;
    auto *p = static_cast<uint8_t *>(alloc.alloc(len, 0));
    if (p) std::memcpy(p, src, len);
    return p;
}

void destroyLink(const lib::allocator::Allocator &alloc, hyperlink::Hyperlink *link) {
    if (!link) return;
    link->deinit(alloc);
    alloc.destroy(link);
}

// Copies columns [x0, x1) without anything that lives in the page stores:
// text, widths, colours and row marks survive; styles, hyperlinks and extra
// code points are dropped. Cannot fail.
void clonePlain(Page &dst, Row *drow, const Page &src, const Row *srow, uint16_t x0, uint16_t x1) {
    // The range is cut to the narrower page: copying [0, 120) from an 80-column page into a
    // 120-column one gives end = 80. A range that starts past the end copies nothing and leaves
    // the row marks alone too.
    const uint16_t end = std::min({x1, dst.size.cols, src.size.cols});
    if (end <= x0) return;
    // The destination is cleared through its page before the raw cells are overwritten, because
    // the plain assignments below do no bookkeeping for whatever the old cells had in the page's
    // stores.
    dst.clearCells(drow, x0, end);
    Cell *dc = dst.getCells(drow);
    const Cell *sc = src.getCells(srow);
    for (uint16_t x = x0; x < end; ++x) {
        Cell c = sc[x];
        // The style id and the hyperlink and grapheme marks refer to stores of the source page.
        // Kept, they would point at unrelated entries, or none, in the destination. A grapheme
        // cell falls back to its first code point.
        c.setStyleId(0);
        c.setHyperlink(false);
        if (c.hasGrapheme()) c.setContentTag(Cell::ContentTag::codepoint);
        dc[x] = c;
    }
    // These bits say where the row's cells lie and which stores it uses, so they belong to the
    // destination page and are never taken from the source row.
    constexpr uint64_t kStoreMarks = Row::kCellsMask | Row::kManagedMask;
    if (x0 == 0 && end == dst.size.cols) {
        drow->raw = (drow->raw & kStoreMarks) | (srow->raw & ~kStoreMarks);
    } else {
        // A partial copy also leaves the destination's own wrap marks in place, since the source's
        // wrapping describes a whole row of which only a piece arrived.
        constexpr uint64_t kKeep = kStoreMarks | Row::kWrapBit | Row::kWrapContinuationBit;
        drow->raw =
            (drow->raw & kKeep) | (srow->raw & ~kKeep & ~(Row::kDirtyBit | Row::kKnownBlankBit));
    }
    drow->setKnownBlank(false);
    drow->setDirty(true);
    // A spacer head only makes sense in the last column. When an 80-column row lands in a
    // 120-column page, column 79 is no longer the last, so the spacer there becomes an ordinary
    // narrow cell.
    if (src.size.cols < dst.size.cols && src.size.cols > 0) {
        Cell &c = dc[src.size.cols - 1];
        if (c.wide() == Cell::Wide::spacer_head) c.setWide(Cell::Wide::narrow);
    }
}

// Stores the extra code points of a cell in one go. Both the bytes and the map slot are secured
// before the cell or row is marked, so a failure leaves the marks as they were and the caller can
// grow the page and call again.
lib::Status setGraphemesIn(Page &p, Row *row, Cell *cell, std::span<const uint32_t> cps) {
    // Input beyond kMaxGraphemeCodepoints is cut off silently. Each code point takes 4 bytes, so 3
    // of them ask the allocator for 12.
    const size_t n = std::min<size_t>(cps.size(), page::kMaxGraphemeCodepoints);
    auto chunks = p.grapheme_alloc.alloc(p.memory, n * 4);
    if (!chunks.ok()) return lib::Error::GraphemeAllocOutOfMemory;
    auto slot = p.grapheme_map.getOrPut(p.memory, p.offsetOf(cell));
    if (!slot.ok()) {
        // Without this the chunk would stay allocated with no map entry leading to it.
        p.grapheme_alloc.free(p.memory, chunks.value(), n * 4);
        return lib::Error::GraphemeMapOutOfMemory;
    }
    std::memcpy(p.memory + chunks.value(), cps.data(), n * 4);
    *slot->value = page::GraphemeSlice{n, chunks.value(), 0};
    cell->setContentTag(Cell::ContentTag::codepoint_grapheme);
    row->setGrapheme(true);
    return {};
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and teardown

lib::Status Screen::init(Screen *into, const lib::TinyIo *io,
                         const lib::allocator::Allocator &alloc, const Options &options) {
    auto list = PageList::init(alloc, options.cols, options.rows, options.max_scrollback_bytes,
                               options.max_scrollback_rows, options.page_alloc);
    if (!list.ok()) return list.error();
    return initWithPages(into, io, alloc, options, std::move(list.value()));
}

// Builds the screen in memory the caller provides and takes over the page list. On failure the
// list and the object are already torn down, so the caller must not call deinit on it.
lib::Status Screen::initWithPages(Screen *into, const lib::TinyIo *io,
                                  const lib::allocator::Allocator &alloc, const Options &options,
                                  PageList &&pages) {
    Screen *s = new (into) Screen(std::move(pages));
    s->io = io;
    s->alloc = alloc;
    const Pin top = s->pages.getTopLeft(point::Tag::active);
    auto pin = s->pages.trackPin(top);
    // The second pin is tried only if the first succeeded, and a first failure is passed on as a
    // failed line_pin. One test below therefore covers both, and pin.value() is read only when it
    // holds a pin.
    auto line_pin = pin.ok() ? s->pages.trackPin(top) : lib::Result<Pin *>(lib::Error::OutOfMemory);
    if (!line_pin.ok()) {
        s->pages.deinit();
        s->~Screen();
        return lib::Error::OutOfMemory;
    }
    s->cursor.page_pin = pin.value();
    s->line_pin = line_pin.value();
    s->refreshCursorPointers();
    // Only an explicit limit of zero bytes turns scrollback off; an unset limit does not.
    s->no_scrollback = options.max_scrollback_bytes && *options.max_scrollback_bytes == 0;
    s->kitty_images.load_options = options.image_load_options;
    s->kitty_images.setLimit(alloc, *s, options.image_limit);
    return {};
}

// Counterpart of initWithPages, which used placement new: the destructor runs here, but the memory
// itself stays with the caller. The images go first because their teardown is handed the screen,
// whose pages must still exist then.
void Screen::deinit() {
    kitty_images.deinit(alloc, *this);
    destroyLink(alloc, cursor.hyperlink);
    cursor.hyperlink = nullptr;
    pages.deinit();
    this->~Screen();
}

// ---------------------------------------------------------------------------
// Cursor motions

// The motions within one page call this directly: a pin built a field at a
// time and then compared or copied whole stalls on store forwarding, which
// the motions of a full-screen program pay at every jump.
void Screen::cursorMoveInPage(uint16_t y, uint16_t x) {
    // References are settled while the pin still stands at its old position, before any of its
    // fields change.
    settleReferences();
    // Within one page the references stay where they are.
    cursorMoveSettled(y, x);
    cursor.page_pin->garbage = false;
}

// Moves the cursor to any pin and carries its style and hyperlink along. Callers that know the new
// cursor.x and cursor.y set them first, because taking the style or link again can grow the page,
// and that path recomputes both from the pin. Failure to carry either one is logged and the move
// still happens.
void Screen::cursorChangePin(const Pin &to) {
    if (to.node == cursor.page_pin->node) {
        const bool garbage = to.garbage;
        cursorMoveInPage(to.y, to.x);
        // The pin takes the target's mark as a whole-pin copy would; a
        // target that is the cursor's own pin was settled above.
        cursor.page_pin->garbage = garbage && &to != cursor.page_pin;
        return;
    }
    settleReferences();
    Pin &cur = *cursor.page_pin;
    cur.node->restore().getRow(cur.y)->setDirty(true);
    to.node->restore().getRow(to.y)->setDirty(true);

    // Must be read before the release below, which zeroes the id. The style value itself stays in
    // the cursor, and manualStyleUpdate adds it to the new page from there.
    const bool restyle = cursor.style_id != 0;
    releaseCursorReferences();
    // The link is detached from the cursor because startHyperlink ends the current link. Left
    // attached, it would be freed while uri and id still point into it, and then freed again at
    // the end.
    hyperlink::Hyperlink *link = cursor.hyperlink;
    cursor.hyperlink = nullptr;
    cur = to;

    if (restyle) {
        if (auto st = manualStyleUpdate(); !st.ok()) {
            log::line(log::Level::err, kScreenScope,
                      "failed to update style on cursor change err=", st.error());
            cursor.style = {};
            cursor.style_id = 0;
        }
    }
    if (link) {
        const std::string_view uri(reinterpret_cast<const char *>(link->uri), link->uri_len);
        std::optional<std::string_view> id;
        if (link->kind == hyperlink::PageEntry::Kind::explicit_)
            id = std::string_view(reinterpret_cast<const char *>(link->id), link->id_len);
        // Starting the link afresh copies its strings, so the old object can be destroyed
        // afterwards. An implicit link gets a new implicit number here, unlike in
        // retakeReferences, which keeps the number.
        if (auto st = startHyperlink(uri, id); !st.ok())
            log::line(log::Level::err, kScreenScope,
                      "failed to update hyperlink on cursor change err=", st.error());
        destroyLink(alloc, link);
    }
    refreshCursorPointers();
}

void Screen::cursorAbsoluteSlow(uint16_t x, uint16_t y) {
    const Pin &from = *cursor.page_pin;
    // Turns a screen row into a row of the pin's page by applying the same distance. With the pin
    // on page row 5 and the cursor on screen row 3, a move to screen row 1 gives 5 + 1 - 3 = 3.
    // The sum is signed because a target above the page comes out negative.
    const int32_t row = int32_t{from.y} + int32_t{y} - int32_t{cursor.y};
    if (row >= 0 && row < int32_t{from.node->page.size.rows}) {
        cursor.x = x;
        cursor.y = y;
        cursorMoveInPage(static_cast<uint16_t>(row), x);
        return;
    }
    // The target lies in another page, so the pin walks the list from a copy; the tracked pin
    // changes only inside cursorChangePin, which still needs the old position to release the
    // references. Leaving the list is a broken precondition and panics.
    Pin to = from;
    auto moved = y > cursor.y ? to.down(y - cursor.y) : to.up(cursor.y - y);
    if (!moved) lib::panic("cursor moved outside the page list");
    to = *moved;
    to.x = x;
    cursor.x = x;
    cursor.y = y;
    cursorChangePin(to);
}

void Screen::cursorDownSlow(uint16_t n) {
    const Pin &from = *cursor.page_pin;
    // Staying inside the page avoids walking the list and giving up the references. From row 20 of
    // a 24-row page, n = 3 reaches row 23 and stays, while n = 4 takes the slow path below.
    if (uint32_t{from.y} + n < from.node->page.size.rows) {
        const auto y = static_cast<uint16_t>(from.y + n);
        cursor.y = static_cast<uint16_t>(cursor.y + n);
        cursorMoveInPage(y, from.x);
        return;
    }
    auto to = from.down(n);
    if (!to) lib::panic("cursor moved below the page list");
    cursor.y = static_cast<uint16_t>(cursor.y + n);
    cursorChangePin(*to);
}

void Screen::cursorUpSlow(uint16_t n) {
    const Pin &from = *cursor.page_pin;
    // Row 0 is still in the page, so n equal to from.y is allowed and the subtraction below cannot
    // wrap.
    if (n <= from.y) {
        const auto y = static_cast<uint16_t>(from.y - n);
        cursor.y = static_cast<uint16_t>(cursor.y - n);
        cursorMoveInPage(y, from.x);
        return;
    }
    auto to = from.up(n);
    if (!to) lib::panic("cursor moved above the page list");
    cursor.y = static_cast<uint16_t>(cursor.y - n);
    cursorChangePin(*to);
}

// Makes cursor.x and cursor.y follow the pin, the reverse of the motions above. It is needed after
// the page list has changed under the cursor.
void Screen::cursorReload() {
    settleReferences();
    if (auto pt = pages.pointFromPin(point::Tag::active, *cursor.page_pin)) {
        cursor.x = pt->coord.x;
        cursor.y = static_cast<uint16_t>(pt->coord.y);
        refreshCursorPointers();
        return;
    }
    // The cursor's row went into the scrollback: it restarts at the top left
    // of the active area.
    cursor.x = 0;
    cursor.y = 0;
    cursorChangePin(pages.getTopLeft(point::Tag::active));
    if (auto pt = pages.pointFromPin(point::Tag::active, *cursor.page_pin)) {
        cursor.x = pt->coord.x;
        cursor.y = static_cast<uint16_t>(pt->coord.y);
    }
}

// To be called once the cursor's page has been rebuilt. The references come first, since
// cursorReload settles them and must find them already belonging to the new page.
void Screen::cursorPageReplaced() {
    retakeReferences();
    cursorReload();
}

void Screen::retakeReferences() {
    // The page that held the references is gone with them: nothing is
    // released, both are taken again in the pin's page.
    cursor.page_pin->garbage = false;
    Page &p = cursorNode()->restore();
    hyperlink::Hyperlink *old = cursor.hyperlink;
    cursor.hyperlink = nullptr;
    // Zeroed so that endHyperlink, reached through startHyperlinkOnce below, does not release an
    // id that was counted in the old page's set.
    cursor.hyperlink_id = 0;
    if (cursor.style_id != 0) {
        // A single attempt with no growth: this runs as part of a growth, and growing again from
        // here would re-enter it. If the style does not fit, the cursor falls back to the default.
        auto id = p.addStyle(cursor.style);
        if (id.ok()) {
            cursor.style_id = id.value();
        } else {
            log::line(log::Level::warn, kScreenScope,
                      "(Screen.cursorPageReplaced) Failed to add cursor style back to page, err=",
                      styleSetError(id.error()));
            cursor.style = {};
            cursor.style_id = 0;
        }
    }
    // Set even when no style was taken, because starting the link below settles references first
    // and has to see the new page as their holder.
    refs_node_ = cursorNode();
    if (old) {
        // Passing the old link as it is keeps its kind and implicit number, so text written before
        // and after the rebuild still belongs to one link. increaseCapacity checks beforehand that
        // the strings will fit.
        if (auto st = startHyperlinkOnce(*old); !st.ok())
            log::line(
                log::Level::warn, kScreenScope,
                "(Screen.cursorPageReplaced) Failed to add cursor hyperlink back to page, err=",
                st.error());
        destroyLink(alloc, old);
    }
}

// Gives back the counted ids but leaves cursor.style and cursor.hyperlink untouched, so the caller
// can take both again elsewhere. It releases in heldPage(), the page where they were counted,
// which need not be the one under the pin.
void Screen::releaseCursorReferences() {
    if (Page *p = heldPage()) {
        if (cursor.style_id != 0) p->releaseStyle(cursor.style_id);
        if (cursor.hyperlink_id != 0) p->hyperlink_set.release(p->memory, cursor.hyperlink_id);
    }
    cursor.style_id = 0;
    cursor.hyperlink_id = 0;
}

void Screen::cursorResetWrap() {
    cursor.pending_wrap = false;
    Row *row = cursor.page_row;
    if (!row->wrap()) return;
    // A wrap is recorded twice, on this row and as a continuation mark on the next one, possibly
    // in another page. Both are cleared together, or the next row would claim to continue a line
    // that has ended.
    row->setWrap(false);
    if (auto next = cursor.page_pin->down(1))
        next->node->restore().getRow(next->y)->setWrapContinuation(false);
    Page &p = cursorNode()->restore();
    Cell *last = p.getCells(row) + (p.size.cols - 1);
    // The spacer head stood for a wide character pushed to the next row by the wrap; with the wrap
    // gone it has no purpose.
    if (last->wide() == Cell::Wide::spacer_head) clearCells(p, row, {last, 1});
}

// Prepares the cursor's row for an edit that cuts between columns x - 1 and x, blanking any wide
// character the cut would halve. Passing the column count means the cut lies at the right edge.
void Screen::splitCellBoundary(uint16_t x) {
    Page &p = cursorNode()->restore();
    Row *row = cursor.page_row;
    Cell *cells = p.getCells(row);
    const uint16_t cols = p.size.cols;
    if (x >= cols) {
        if (row->wrap() && cells[cols - 1].wide() == Cell::Wide::spacer_head)
            clearCells(p, row, {&cells[cols - 1], 1});
        return;
    }
    if (x < 2 && row->wrapContinuation() && cells[0].wide() == Cell::Wide::wide) {
        // The wide character was wrapped here from the row above, which left
        // a spacer head at its end. A continuation row at the very top of the
        // list has no row above (it scrolled away): nothing to clear there.
        if (auto above = cursor.page_pin->up(1)) {
            Page &ap = above->node->restore();
            Row *arow = ap.getRow(above->y);
            Cell *last = ap.getCells(arow) + (ap.size.cols - 1);
            if (last->wide() == Cell::Wide::spacer_head) {
                clearCells(ap, arow, {last, 1});
                arow->setDirty(true);
            }
        }
    }
    // The left half is at x - 1 and its right half at x, so both go: with a wide character in
    // columns 4 and 5, x = 5 clears both. Since x is below the column count here, the second cell
    // is inside the row.
    if (x >= 1 && cells[x - 1].wide() == Cell::Wide::wide) clearCells(p, row, {&cells[x - 1], 2});
}

Cell *Screen::cursorCellEndOfPrev() {
    auto above = cursor.page_pin->up(1);
    if (!above) lib::panic("no row above the cursor");
    Page &p = above->node->restore();
    return p.getCells(p.getRow(above->y)) + (p.size.cols - 1);
}

// ---------------------------------------------------------------------------
// Style

lib::Status Screen::manualStyleUpdateSlow() {
    // Drops the style id the cursor holds and takes one for the current cursor.style. The default
    // style is represented by id 0 and needs no entry, so it always succeeds.
    settleReferences();
    if (cursor.style_id != 0) {
        heldPage()->releaseStyle(cursor.style_id);
        cursor.style_id = 0;
    }
    if (cursor.style.isDefault()) return {};
    Page *p = &cursorNode()->restore();
    auto id = p->addStyle(cursor.style);
    if (id.ok()) {
        cursor.style_id = id.value();
        refs_node_ = cursorNode();
        return {};
    }
    return growForStyle(id.error());
}

// Adds the style without releasing anything. The guess is updated only when the style goes in at
// once; after the growth path the caller's value stays as it was.
lib::Status Screen::commitCursorStyleMissed(uint16_t &guess) {
    Page &p = cursorNode()->page;
    auto id = p.addStyle(cursor.style);
    if (!id.ok()) return growForStyle(id.error());
    cursor.style_id = id.value();
    guess = id.value();
    return {};
}

// Makes room after a failed addStyle and tries once more. The steps are to double or rebuild the
// style set, then, if the set is at its limit, to split the page so that fewer rows share it. Page
// pointers held by the caller are stale afterwards.
lib::Status Screen::growForStyle(lib::Error add_error) {
    auto adj = adjustmentFor(styleSetError(add_error));
    auto grown = increaseCapacity(cursorNode(), *adj);
    if (grown.ok()) {
        // The cursor took its references again in the new page.
    } else if (grown.error() == lib::Error::OutOfSpace) {
        // The style set is as large as it gets: give the cursor's row a page
        // of its own neighbours instead.
        if (auto st = splitForCapacity(*cursor.page_pin); !st.ok()) return st.error();
    } else {
        return lib::Error::OutOfMemory;
    }

    Page *p = &cursorNode()->restore();
    auto again = p->addStyle(cursor.style);
    if (again.ok()) {
        cursor.style_id = again.value();
        refs_node_ = cursorNode();
        return {};
    }
    if (again.error() == lib::Error::NeedsRehash) {
        // The cursor keeps its style value; cells it writes get the default.
        log::line(log::Level::err, kScreenScope, "style rehash resulted in needs rehash");
        // Reported as success with the style id still unset, which is why commitStyle does not
        // roll the value back in this case.
        return {};
    }
    log::line(log::Level::err, kScreenScope, "style addition failed after capacity increase");
    return lib::Error::OutOfMemory;
}

// Expects cursor.style to hold the new value already and previous the one before it. On failure
// the old style is put back and the original error is returned, not one from the restoring.
lib::Status Screen::commitStyle(const style::Style &previous) {
    if (cursor.style == previous) return {};
    auto first = manualStyleUpdate();
    if (first.ok()) return {};
    restoreStyleAfterFailure(previous);
    return first.error();
}

void Screen::restoreStyleAfterFailure(const style::Style &previous) {
    cursor.style = previous;
    if (auto st = manualStyleUpdate(); !st.ok()) {
        log::line(log::Level::warn, kScreenScope,
                  "commitStyle error restoring old style after failure err=", st.error());
        // Last resort: the default style takes no entry in the set, so this update has nothing
        // that can run out.
        cursor.style = {};
        (void)manualStyleUpdate();
    }
}

// ---------------------------------------------------------------------------
// Hyperlinks

lib::Status Screen::startHyperlink(std::string_view uri, std::optional<std::string_view> id) {
    // The temporary link only borrows the caller's bytes, hence the const_casts.
    // startHyperlinkOnce makes the copies that the cursor owns, so nothing is freed here.
    hyperlink::Hyperlink link;
    link.uri = reinterpret_cast<uint8_t *>(const_cast<char *>(uri.data()));
    link.uri_len = uri.size();
    bool took_number = false;
    if (id) {
        link.kind = hyperlink::PageEntry::Kind::explicit_;
        link.id = reinterpret_cast<uint8_t *>(const_cast<char *>(id->data()));
        link.id_len = id->size();
    } else {
        link.kind = hyperlink::PageEntry::Kind::implicit;
        // The number is drawn once, outside the loop, so each retry offers the same link. It is
        // handed back if the link never starts.
        link.implicit_id = cursor.hyperlink_implicit_id++;
        took_number = true;
    }

    lib::Error failure = lib::Error::OutOfMemory;
    for (int round = 0; round < kMaxGrowthRounds; ++round) {
        auto st = startHyperlinkOnce(link);
        if (st.ok()) return {};
        failure = st.error();
        // Plain OutOfMemory comes from allocating the copy, not from a page store, so a larger
        // page would not help.
        if (failure == lib::Error::OutOfMemory) break;
        auto adj = adjustmentFor(failure);
        if (!adj) break;
        auto grown = increaseCapacity(cursorNode(), *adj);
        if (!grown.ok()) {
            // A store at its largest size keeps its own error; running out of
            // memory while growing is just that.
            if (grown.error() != lib::Error::OutOfSpace) failure = grown.error();
            break;
        }
    }
    if (took_number) --cursor.hyperlink_implicit_id;
    return failure;
}

// Makes one attempt, without growing. A failed allocation of the copy leaves the previous link
// running; a full page store is found out later, when the previous link has already ended.
lib::Status Screen::startHyperlinkOnce(const hyperlink::Hyperlink &value) {
    auto *copy = alloc.create<hyperlink::Hyperlink>();
    if (!copy) return lib::Error::OutOfMemory;
    copy->kind = value.kind;
    copy->implicit_id = value.implicit_id;
    copy->uri_len = value.uri_len;
    copy->uri = dupBytes(alloc, value.uri, value.uri_len);
    if (value.kind == hyperlink::PageEntry::Kind::explicit_) {
        copy->id_len = value.id_len;
        copy->id = dupBytes(alloc, value.id, value.id_len);
    }
    if ((value.uri_len && !copy->uri) || (copy->id_len && !copy->id)) {
        // A missing string must not keep its length, since destroyLink is about to free the
        // half-built copy by these fields.
        if (!copy->uri) copy->uri_len = 0;
        if (!copy->id) copy->id_len = 0;
        destroyLink(alloc, copy);
        return lib::Error::OutOfMemory;
    }

    // The previous link ends even when this one cannot start.
    endHyperlink();

    Page &p = cursorNode()->restore();
    auto id = p.insertHyperlink(*copy);
    if (!id.ok()) {
        destroyLink(alloc, copy);
        // Page errors are translated to names that adjustmentFor knows and that differ from plain
        // OutOfMemory, which would make startHyperlink stop instead of growing the page.
        switch (id.error()) {
        case lib::Error::StringAllocOutOfMemory:
            return lib::Error::StringsOutOfMemory;
        case lib::Error::HyperlinkSetNeedsRehash:
            return lib::Error::SetNeedsRehash;
        default:
            return lib::Error::SetOutOfMemory;
        }
    }
    cursor.hyperlink = copy;
    cursor.hyperlink_id = id.value();
    refs_node_ = cursorNode();
    return {};
}

// Safe to call with no link running, since both parts are tested separately. The id is released in
// the page that counted it, and the cursor's own copy is freed.
void Screen::endHyperlink() {
    settleReferences();
    if (cursor.hyperlink_id != 0) {
        Page *p = heldPage();
        p->hyperlink_set.release(p->memory, cursor.hyperlink_id);
        cursor.hyperlink_id = 0;
    }
    destroyLink(alloc, cursor.hyperlink);
    cursor.hyperlink = nullptr;
}

lib::Status Screen::cursorSetHyperlink() {
    settleReferences();
    for (int round = 0; round < kMaxGrowthRounds; ++round) {
        Page &p = cursorNode()->restore();
        // Read again in each round: after a growth the link has a new id, or none if it could not
        // restart, and then the cell is simply left unlinked.
        const uint16_t id = cursor.hyperlink_id;
        if (id == 0) return {};
        auto slot = p.hyperlink_map.getOrPut(p.memory, p.offsetOf(cursor.page_cell));
        if (slot.ok()) {
            // The map already counts this cell for this link, so counting it again would leave a
            // reference that nothing gives back.
            if (slot->found_existing && *slot->value == id) return {};
            // Take the new reference before dropping the old one, so an id
            // shared by both never passes through a count of zero.
            p.hyperlink_set.use(p.memory, id);
            if (slot->found_existing) p.hyperlink_set.release(p.memory, *slot->value);
            *slot->value = id;
            cursor.page_cell->setHyperlink(true);
            cursor.page_row->setHyperlink(true);
            return {};
        }

        // The cell map is full. The growth makes room for the cursor to
        // start its link again in the rebuilt page first.
        auto grown = increaseCapacity(cursorNode(), Dimension::hyperlink_cells);
        if (!grown.ok()) return grown.error();
        if (cursor.hyperlink_id == 0) return {};
    }
    return lib::Error::OutOfMemory;
}

// ---------------------------------------------------------------------------
// Graphemes

lib::Status Screen::appendGrapheme(Cell *cell, uint32_t cp) {
    Page &p = cursorNode()->restore();
    if (p.appendGrapheme(cursor.page_row, cell, cp).ok()) return {};
    // Computed before the growth, while cell and cursor.page_cell still point into the same live
    // row. With the cursor at column 10 and cell one to its left, this gives 9, which finds the
    // cell again in the rebuilt page.
    const auto col = static_cast<uint16_t>(cursor.x + (cell - cursor.page_cell));
    auto grown = increaseCapacity(cursorNode(), Dimension::grapheme_bytes);
    if (!grown.ok()) return grown.error();
    Page &np = cursorNode()->restore();
    Cell *again = np.getCells(cursor.page_row) + col;
    auto st = np.appendGrapheme(cursor.page_row, again, cp);
    if (!st.ok()) {
        log::line(log::Level::err, kScreenScope, "grapheme append failed after capacity increase");
        return st.error();
    }
    return {};
}

// Sets the whole list at once, with the same grow-and-retry as appendGrapheme. The cell must lie
// in the cursor's row, because its column is derived from the cursor's. An empty list changes
// nothing.
lib::Status Screen::setGraphemes(Cell *cell, std::span<const uint32_t> cps) {
    if (cps.empty()) return {};
    Page &p = cursorNode()->restore();
    if (setGraphemesIn(p, cursor.page_row, cell, cps).ok()) return {};
    const auto col = static_cast<uint16_t>(cursor.x + (cell - cursor.page_cell));
    auto grown = increaseCapacity(cursorNode(), Dimension::grapheme_bytes);
    if (!grown.ok()) return grown.error();
    Page &np = cursorNode()->restore();
    Cell *again = np.getCells(cursor.page_row) + col;
    auto st = setGraphemesIn(np, cursor.page_row, again, cps);
    if (!st.ok()) {
        log::line(log::Level::err, kScreenScope,
                  "grapheme set failed after capacity increase err=", st.error());
        return lib::Error::OutOfMemory;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Capacity

bool Screen::linkRestartFits() {
    // Tests by trial whether the cursor's strings could be stored a second time. The uri is held
    // while the id is tried, because both have to fit together and not merely one after the other.
    const hyperlink::Hyperlink *link = cursor.hyperlink;
    if (!link) return true;
    Page &p = cursorNode()->restore();
    // The same allocations the page's insert makes, given back at once.
    auto uri = p.string_alloc.alloc(p.memory, link->uri_len);
    if (!uri.ok()) return false;
    bool fits = true;
    if (link->kind == hyperlink::PageEntry::Kind::explicit_ && link->id_len != 0) {
        auto id = p.string_alloc.alloc(p.memory, link->id_len);
        if (id.ok())
            p.string_alloc.free(p.memory, id.value(), link->id_len);
        else
            fits = false;
    }
    p.string_alloc.free(p.memory, uri.value(), link->uri_len);
    return fits;
}

// Replaces the node by one with the given dimension enlarged, or rebuilt at the same size when dim
// is empty. The caller goes on with the returned node. For the cursor's page the references and
// cached pointers are renewed before it returns.
lib::Result<PageList::Node *> Screen::increaseCapacity(Node *node, std::optional<Dimension> dim) {
    const bool cursor_page = node == cursorNode();
    // An empty dim differs from string_bytes as well, so a plain rebuild gets the same check. A
    // string growth skips it because it enlarges the very store in question.
    if (cursor_page && dim != Dimension::string_bytes) {
        // The rebuilt page gets the cursor's link again, its uri and id
        // copied in beside the copy the linked cells keep: without room for
        // both the link would end at the rebuild. The old page holds that
        // copy too, so a string store grown until both fit here leaves room
        // in the rebuilt page as well.
        for (int round = 0; !linkRestartFits(); ++round) {
            if (round == kMaxGrowthRounds) return lib::Error::OutOfMemory;
            auto room = pages.increaseCapacity(cursorNode(), Dimension::string_bytes);
            if (!room.ok()) return room.error();
            cursorPageReplaced();
        }
        // The loop may have replaced the page several times, so the node passed in can be out of
        // date by now.
        node = cursorNode();
    }
    auto grown = pages.increaseCapacity(node, dim);
    if (!grown.ok()) return grown.error();
    if (cursor_page) cursorPageReplaced();
    return grown.value();
}

// Splits a page that can grow no further, so that the pin's row shares its stores with fewer rows.
// A single-row page cannot be split and reports OutOfSpace.
lib::Status Screen::splitForCapacity(const Pin &pin) {
    Node *node = pin.node;
    Page &p = node->restore();
    const uint16_t used = p.size.rows;
    if (used < 2) return lib::Error::OutOfSpace;
    const uint64_t upper = PageList::pageSize(p.exactRowCapacity(0, pin.y));
    const uint64_t lower = PageList::pageSize(p.exactRowCapacity(pin.y, used));
    // The larger half moves away from the pin's row, so the row ends with
    // the fewer neighbours and the room they leave.
    const uint16_t at = upper >= lower ? pin.y : static_cast<uint16_t>(pin.y + 1);
    // A cut at either end would leave one side without rows. No split is made then and the call
    // still succeeds, leaving the caller's retry to decide.
    if (at > 0 && at < used) {
        const Pin before = *cursor.page_pin;
        auto made = pages.split(node, at);
        if (!made.ok()) return made.error();
        if (cursor.page_pin->node != before.node) {
            // The cursor's row moved: its references are still in the old page.
            const Pin after = *cursor.page_pin;
            *cursor.page_pin = before;
            cursorChangePin(after);
        }
    }
    return {};
}

// Copies part of a row and enlarges the destination page for as long as its stores are too small.
// The result carries the node to use from then on, and a flag that is true when styles, links and
// extra code points were dropped. The text arrives in either case.
Screen::CloneResult Screen::clonePartialRowGrowCapacity(Node *dst, uint16_t dst_y, const Page &src,
                                                        uint16_t src_y, uint16_t x0, uint16_t x1) {
    // A source row in the destination's own page moves with it when the page
    // is rebuilt, so it is always read from the node's current page.
    const bool same = src.memory == dst->page.memory;
    lib::Error last = lib::Error::OutOfMemory;
    for (int round = 0; round < kMaxGrowthRounds; ++round) {
        Page &p = dst->restore();
        const Page &from = same ? p : src;
        auto st = p.clonePartialRowFrom(from, p.getRow(dst_y), from.getRow(src_y), x0, x1);
        if (st.ok()) return {dst, false};
        last = st.error();
        auto adj = adjustmentFor(last);
        if (!adj) break;
        auto grown = increaseCapacity(dst, *adj);
        if (!grown.ok()) {
            last = grown.error();
            break;
        }
        dst = grown.value();
    }
    Page &p = dst->restore();
    const Page &from = same ? p : src;
    clonePlain(p, p.getRow(dst_y), from, from.getRow(src_y), x0, x1);
    log::line(
        log::Level::warn, kScreenScope,
        "row copied without its styles, hyperlinks and graphemes, the page cannot grow err=", last);
    return {dst, true};
}

// ---------------------------------------------------------------------------
// Clearing

Cell Screen::blankCell() const {
    Cell c;
    // A cursor without a style id gives the default blank even if cursor.style still holds a
    // value, as it does after a failed rehash. Otherwise only the background survives, stored in
    // the cell itself, so the blank needs no style reference.
    if (cursor.style_id == 0) return c;
    const auto &bg = cursor.style.bg_color;
    if (bg.kind == style::Style::Color::Kind::palette)
        c.setColorPalette(bg.paletteIndex());
    else if (bg.kind == style::Style::Color::Kind::rgb)
        c.setColorRgb(bg.rgbValue());
    return c;
}

// Blanks a stretch of one row with the cursor's background. The span must lie inside the given row
// of the given page, since its columns are worked out from the pointer distance to the row's first
// cell.
void Screen::clearCells(Page &page, Row *row, std::span<Cell> cells) {
    if (cells.empty()) return;
    const Cell fill = blankCell();
    // Skips work only for an uncoloured fill; a coloured one has to be written even over a blank
    // row.
    if (row->knownBlank() && fill.raw == 0) return;
    Cell *first = page.getCells(row);
    const auto x0 = static_cast<uint16_t>(cells.data() - first);
    const auto x1 = static_cast<uint16_t>(x0 + cells.size());
    page.clearCells(row, x0, x1);
    if (fill.raw != 0) std::fill(cells.begin(), cells.end(), fill);
    // Clearing the full width settles the blank mark either way. A partial coloured clear removes
    // it. A partial plain clear leaves it, and there it is already unset, since a marked row
    // returned early.
    if (x0 == 0 && x1 == page.size.cols)
        row->setKnownBlank(fill.raw == 0);
    else if (fill.raw != 0)
        row->setKnownBlank(false);
}

// Clears rows from top to bottom inclusive of both pins' rows, or to the end of top's space when
// no bottom is given. With protect, protected cells and the row marks are kept. A top that lies
// outside the list does nothing.
void Screen::clearRows(point::Point top, std::optional<point::Point> bottom, bool protect) {
    auto from = pages.pin(top);
    if (!from) return;
    PageList::PageIterator it;
    it.row = Pin{from->node, from->y, 0, false};
    const std::optional<Pin> to = bottom ? pages.pin(*bottom) : pages.getBottomRight(top.space);
    if (to) {
        it.limit.kind = PageList::PageIterator::Limit::Kind::row;
        it.limit.row = *to;
    }
    const bool plain = blankCell().raw == 0;
    constexpr uint64_t kBlankDropped = Row::kWrapBit | Row::kWrapContinuationBit |
                                       Row::kGraphemeBit | Row::kStyledBit | Row::kHyperlinkBit |
                                       Row::kSemanticMask | Row::kKittyPlaceholderBit;
    while (auto chunk = it.next()) {
        Page &p = chunk->node->restore();
        for (uint16_t y = chunk->start; y < chunk->end; ++y) {
            Row *row = p.getRow(y);
            const bool blank = row->knownBlank() && plain;
            Cell *cells = p.getCells(row);
            if (!protect) {
                // The cells are blank already, so only marks such as wrap and semantic state have
                // to go.
                if (blank) {
                    row->raw &= ~kBlankDropped;
                    continue;
                }
                clearCells(p, row, {cells, p.size.cols});
                // Keeps where the cells lie and the blank mark clearCells has just set, and drops
                // the rest. The dirty mark is among the dropped bits, so it has to be set after
                // this line.
                row->raw &= Row::kCellsMask | Row::kKnownBlankBit;
                row->setDirty(true);
                continue;
            }
            if (blank) continue;
            for (uint16_t x = 0; x < p.size.cols;) {
                if (cells[x].isProtected()) {
                    ++x;
                    continue;
                }
                // Gathers a run of unprotected cells and clears it in one call. In a 10-column row
                // with columns 3 and 4 protected, the calls cover 0 to 2 and 5 to 9.
                uint16_t end = x;
                while (end < p.size.cols && !cells[end].isProtected())
                    ++end;
                clearCells(p, row, {cells + x, static_cast<size_t>(end - x)});
                x = end;
            }
            row->setDirty(true);
        }
    }
}

// Ends the selection and gives back its tracked pins. The change flag is raised only if there was
// a selection.
void Screen::clearSelection() {
    if (!selection) return;
    if (selection->isTracked()) {
        pages.untrackPin(selection->bounds.tracked_start);
        // Both ends may share one pin, which must be untracked only once.
        if (selection->bounds.tracked_end != selection->bounds.tracked_start)
            pages.untrackPin(selection->bounds.tracked_end);
    }
    selection.reset();
    flags |= kSelectionChanged;
}

} // namespace terminal
