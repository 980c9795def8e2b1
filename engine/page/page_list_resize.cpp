// Resizing a page list: the entry that orders column and row changes and
// keeps the limits, resizing without reflow (pages widened or cut in place,
// rows appended, pulled from scrollback or dropped), and the column reflow
// that rewrites every row into a new chain of pages of the new width.
//
// Whatever fails, no tracked pin is left on a freed node and every page of
// the list has the list's width.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "lib/log.h"
#include "lib/page_allocator.h"
#include "lib/panic.h"
#include "page/page_list.h"
#include "page/reflow_cursor.h"

namespace terminal {

using page::Capacity;
using page::Cell;
using page::kStandardPageBytes;
using page::Page;
using page::Row;
using point::Tag;

namespace {

// Rows of a page made for a width its source page's memory cannot hold, as
// many as a fresh page of that width or a reflow's later pages get. Taken
// from the source page instead, a page of 1-column rows (about 24,000) turned
// 65,535 columns wide would ask for one block of over 12 GB.
constexpr uint16_t kOversizeRowsMax = 215;

// Gives back a row's store references and leaves it as a fresh row.
void resetRow(Page &p, Row *row) {
    p.clearCells(row, 0, p.size.cols);
    row->raw = row->cells();
    row->setDirty(true);
    row->setKnownBlank(true);
}

// Copies a row's cells without any store reference.
void clonePlainRow(Page &dst, Row *drow, const Page &src, const Row *srow) {
    dst.clearCells(drow, 0, dst.size.cols);
    const uint16_t end = std::min(dst.size.cols, src.size.cols);
    Cell *dc = dst.getCells(drow);
    const Cell *sc = src.getCells(srow);
    for (uint16_t x = 0; x < end; ++x) {
        Cell c = sc[x];
        c.setStyleId(0);
        c.setHyperlink(false);
        if (c.hasGrapheme()) c.setContentTag(Cell::ContentTag::codepoint);
        if (x + 1 == end && end < dst.size.cols && c.wide() == Cell::Wide::spacer_head)
            c.setWide(Cell::Wide::narrow);
        dc[x] = c;
    }
    const uint64_t keep = Row::kCellsMask | Row::kManagedMask;
    drow->raw = (drow->raw & keep) | (srow->raw & ~keep);
    drow->setDirty(true);
}

bool isBlankCell(Cell c) {
    // A cell with nothing but a style, a hyperlink, the protected flag or a
    // semantic content value shows nothing and is not carried.
    return (c.raw & (Cell::kCodepointMask | uint64_t{0x2} | Cell::kWideMask)) == 0;
}

// Columns of a row a reflow must carry (wrapped rows: all of them).
uint16_t rowLength(const Page &p, const Row *row) {
    if (row->wrap()) return p.size.cols;
    if (!row->knownBlank()) {
        const Cell *cs = p.getCells(row);
        for (uint16_t x = p.size.cols; x > 0; --x)
            if (!isBlankCell(cs[x - 1])) return x;
    }
    return row->semanticPrompt() != Row::SemanticPrompt::none ? 1 : 0;
}

// Rows carrying the wrap continuation mark among `n` rows from `p` upward;
// `*left` gets the rows above the list's first row that were not walked.
uint64_t continuationsAbove(PageList::Pin p, uint64_t n, uint64_t *left = nullptr) {
    uint64_t count = 0;
    while (n > 0) {
        if (p.node->restore().getRow(p.y)->wrapContinuation()) ++count;
        if (--n == 0) break;
        auto up = p.up(1);
        if (!up) break;
        p = *up;
    }
    if (left) *left = n;
    return count;
}

// Row of `p` in the active area of the list as it would be with `owed`
// blank rows appended at the bottom; none above the active area.
std::optional<uint64_t> activeRow(const PageList &l, const PageList::Pin &p, uint64_t owed) {
    const auto pt = l.pointFromPin(Tag::screen, p);
    const uint64_t total = l.total_rows + owed;
    const uint64_t top = total > l.rows ? total - l.rows : 0;
    if (!pt || pt->coord.y < top) return std::nullopt;
    return pt->coord.y - top;
}

} // namespace

// History the reflow lets go of before it ends. Once the resize is done the
// limits prune the oldest pages; a page of the new chain that they would
// prune anyway goes as soon as that is certain, so the reflow holds little
// more than the limits allow plus the active area at the new width (65,535
// one-column rows turned 65,535 columns wide would be tens of gigabytes).
//
// Certain means: the rows the resize surely ends with, counted from the top,
// leave the page wholly above the active area, and the pages among them
// still pass a limit with the page. Rows are only appended after the reflow,
// except by a row shrink that takes blank rows off the bottom: that stops at
// the last row holding text or a pin that outlives the reflow. Whatever the
// reflow's end computes from rows and pins is computed as if the pruned rows
// were still there, so the resize ends as the limits would have left it.
struct PageList::ReflowPrune {
    bool on = false;
    // The limits that apply once the resize is done.
    uint64_t limit_bytes = UINT64_MAX;
    uint64_t limit_rows = UINT64_MAX;
    // Rows of the active area when the whole resize is done, at most.
    uint64_t keep = 0;
    // Source rows, counted from the top of the old chain: none after
    // `barrier` holds text or a pin a row shrink stops at.
    uint64_t barrier = UINT64_MAX;
    uint64_t src_row = 0;
    // From the barrier row on, the resize ends with at least `floor_rows`
    // rows: the line feeds pending there are written before its content.
    bool frozen = false;
    uint64_t floor_rows = 0;
    // The last walk over the pages holding those rows found them within the
    // byte limit; nothing changed since when the chain is still this one.
    struct {
        uint64_t page_bytes = UINT64_MAX;
        const Node *first = nullptr;
        const Node *last = nullptr;
    } within;
    // Bytes of the old chain not consumed yet.
    uint64_t old_bytes = 0;
    // Rows pruned so far.
    uint64_t rows = 0;
    // Wrap continuation marks of the pruned rows, oldest first: the rows
    // kept below the cursor count them.
    bool keep_marks = false;
    uint64_t *marks = nullptr;
    size_t marks_words = 0;
    // Pins whose rows the reflow's end reads, and the row each stood on
    // when its page went.
    std::array<const Pin *, 3> watched{};
    struct Parked {
        const Pin *pin;
        uint64_t row;
    };
    std::array<Parked, 3> parked{};
    size_t parked_len = 0;

    std::optional<uint64_t> parkedRow(const Pin *p) const {
        for (size_t i = 0; i < parked_len; ++i)
            if (parked[i].pin == p) return parked[i].row;
        return std::nullopt;
    }
    // Continuation marks among pruned rows [from, to).
    uint64_t marksIn(uint64_t from, uint64_t to) const {
        uint64_t count = 0;
        for (uint64_t y = from; y < to; ++y)
            count += (marks[y / 64] >> (y % 64)) & 1;
        return count;
    }
};

void PageList::reflowPruneStart(ReflowPrune &pr, const Resize &opts, uint64_t shrink,
                                const Pin *skip_a, const Pin *skip_b) {
    const Limits &lim = reflow_limits_ ? *reflow_limits_ : limits;
    pr.limit_bytes = lim.effectiveBytes();
    pr.limit_rows = lim.effectiveRows();
    pr.on = pr.limit_bytes != UINT64_MAX || pr.limit_rows != UINT64_MAX;
    if (!pr.on) return;
    pr.keep = shrink > 0 ? rows - std::min<uint64_t>(shrink, rows)
                         : std::max<uint64_t>(rows, opts.rows.value_or(rows));
    pr.old_bytes = page_bytes - (spare_node ? nodeBytes(*spare_node) : 0);
    if (shrink == 0) return;

    // The shrink after the reflow takes trailing blank rows off, up to the
    // last one with text or a pin still tracked then (the reflow's own pins
    // are not). That row is found in the old chain: where it lands, no row
    // above is ever taken off.
    bool found = false;
    uint64_t end = total_rows;
    for (Node *n = last; n && !found; n = n->prev) {
        end -= n->page.size.rows;
        for (size_t i = 0; i < tracked_len_; ++i) {
            const Pin *p = tracked_[i];
            if (p == skip_a || p == skip_b || p->node != n) continue;
            pr.barrier = found ? std::max<uint64_t>(pr.barrier, end + p->y) : end + p->y;
            found = true;
        }
    }
    // Rows from the prompt to redraw to the end lose their text.
    const bool cleared = opts.prompt_clear && opts.prompt_clear->start && opts.prompt_clear->to_end;
    if (!cleared) {
        auto lastText = [&]() -> std::optional<uint64_t> {
            uint64_t y = total_rows;
            for (Node *n = last; n; n = n->prev) {
                Page &p = n->restore();
                for (uint16_t r = p.size.rows; r > 0; --r) {
                    --y;
                    if (found && y <= pr.barrier) return std::nullopt;
                    const Row *row = p.getRow(static_cast<uint16_t>(r - 1));
                    if (!row->knownBlank() && Cell::hasTextAny({p.getCells(row), p.size.cols}))
                        return y;
                }
            }
            return std::nullopt;
        };
        if (const auto y = lastText()) {
            pr.barrier = *y;
            found = true;
        }
    }
    if (!found) pr.on = false;
}

void PageList::reflowPrune(ReflowPrune &pr, const Node *writing, uint64_t written,
                           uint64_t pending) {
    if (!pr.on) return;
    if (!pr.frozen && pr.src_row >= pr.barrier) {
        pr.frozen = true;
        pr.floor_rows = written + pending;
    }
    // Before the barrier row its pending line feeds are sure to be written;
    // with no row shrink after the reflow, only the rows written so far.
    const uint64_t floor_rows =
        pr.frozen ? pr.floor_rows : written + (pr.barrier != UINT64_MAX ? pending : 0);
    while (first != writing) {
        Node *f = first;
        const uint64_t f_rows = f->page.size.rows;
        // Strictly above the active area: the pins moved to the next row
        // stay above it too.
        if (pr.rows + f_rows + pr.keep >= floor_rows) return;
        const bool over_rows = floor_rows - pr.keep - pr.rows > pr.limit_rows;
        if (!over_rows && pr.limit_bytes == UINT64_MAX) return;
        if (!over_rows && !pr.frozen) {
            // Every page of the new chain holds a row that stays.
            const uint64_t spare = spare_node ? nodeBytes(*spare_node) : 0;
            if (page_bytes - pr.old_bytes - spare <= pr.limit_bytes) return;
        } else if (!over_rows) {
            // Pages past the barrier's rows may go with the blank rows the
            // shrink takes off: only those before count.
            if (pr.within.page_bytes == page_bytes && pr.within.first == first &&
                pr.within.last == last)
                return;
            uint64_t bytes = 0;
            uint64_t start = pr.rows;
            for (const Node *n = first; n && start < floor_rows && bytes <= pr.limit_bytes;
                 n = n->next) {
                bytes += nodeBytes(*n);
                start += n->page.size.rows;
            }
            if (bytes <= pr.limit_bytes) {
                pr.within = {page_bytes, first, last};
                return;
            }
        }

        if (pr.keep_marks) {
            const size_t need = (pr.rows + f_rows + 63) / 64;
            if (need > pr.marks_words) {
                const size_t words = std::max(need, pr.marks_words * 2);
                auto *grown = static_cast<uint64_t *>(pool.alloc.alloc(words * 8, 3));
                if (!grown) {
                    // Nothing is lost: the limits prune it after the resize.
                    pr.on = false;
                    return;
                }
                std::memset(grown, 0, words * 8);
                if (pr.marks) {
                    std::memcpy(grown, pr.marks, pr.marks_words * 8);
                    pool.alloc.free(pr.marks, pr.marks_words * 8, 3);
                }
                pr.marks = grown;
                pr.marks_words = words;
            }
            const Page &p = f->page;
            for (uint16_t y = 0; y < p.size.rows; ++y)
                if (p.getRow(y)->wrapContinuation())
                    pr.marks[(pr.rows + y) / 64] |= uint64_t{1} << ((pr.rows + y) % 64);
        }
        for (const Pin *w : pr.watched)
            if (w && w->node == f && !pr.parkedRow(w) && pr.parked_len < pr.parked.size())
                pr.parked[pr.parked_len++] = {w, pr.rows + w->y};

        movePinsOff(f, f->next, true);
        unlink(f);
        // Kept committed, as consumed source pages are: the next pages of
        // the new chain take the block back from the pool at once.
        destroyNodeExt(pool, f, &page_bytes, true);
        pr.rows += f_rows;
    }
}

// History a widening without reflow lets go of before it widens it. The
// rows that end above the active area are known before any page is widened
// (the rows only shrink, blank rows at the bottom first, and those go before
// the widening): a screen that keeps no history erases all of them right
// after the resize, and the row limit prunes whole pages of them from the
// top. Which pages depends on how the widening splits the rows (the page
// before fills its spare rows first, then come whole pages of the wider
// capacity, and a row whose stores do not fit moves on to the next page),
// so the widening itself finds out: a page it certainly lets go of is laid
// out at the old width, where it costs what the old page cost, and goes as
// soon as no row can join it any more. Every page that stays is made as it
// would have been, and the pins of the pages let go end where the limit or
// the erasure would have left them: on row 0, column 0 of the first page
// that stays, with the garbage mark. At 65,535 columns a row is half a
// megabyte: 65,535 rows widened only to be dropped are 32 GiB of mappings.
struct PageList::WidenDrop {
    // Rows from the top of the list that end above the active area, and
    // how many of them the row limit keeps (0: the history is erased).
    uint64_t history = 0;
    uint64_t keep = 0;
    bool erase = false;
    // Rows let go of so far, all from the top.
    uint64_t dropped = 0;
    // A row of a page that stays was left uncopied because it is erased.
    bool skipped = false;

    // Whether a page whose rows start at row `start` of the list and number
    // at most `rows` is let go of, whatever rows it ends with: it lies above
    // the active area and the history below it is still over the limit.
    bool certain(uint64_t start, uint64_t rows) const {
        return keep < history && start < history - keep && rows <= history - start;
    }
    // Whether row `row` of the list is erased and, holding no store
    // reference, leaves no trace in the page it would be copied into.
    bool skips(uint64_t row, const Row *r) const {
        return erase && row < history && !r->managedMemory();
    }
};

void PageList::dropWidened(WidenDrop &drop, const Node *open) {
    while (first && first != open) {
        Node *f = first;
        const uint64_t r = f->page.size.rows;
        if (!drop.certain(drop.dropped, r)) return;
        movePinsOff(f, f->next, true);
        unlink(f);
        // Kept committed: the next page laid out at the old width takes the
        // block back from the pool at once. Decommitted once the widening is
        // done.
        destroyNodeExt(pool, f, &page_bytes, true);
        total_rows -= r;
        drop.dropped += r;
    }
}

void PageList::setLimitsFor(uint16_t c, uint16_t r) {
    auto adj = Capacity::adjust(page::std_capacity, c);
    const uint64_t per_page = adj.ok() ? adj->rows : 215;
    limits.rows_per_page = per_page;
    limits.min_byte_ceiling = per_page != 0 && per_page < r
                                  ? ((r + per_page - 1) / per_page + 1) * kStandardPageBytes
                                  : 2 * kStandardPageBytes;
}

void PageList::rescuePins(const Node *from, Node *to, uint16_t y) {
    for (size_t i = 0; i < tracked_len_; ++i) {
        Pin *p = tracked_[i];
        if (p->node != from) continue;
        p->node = to;
        p->y = y;
        p->x = std::min<uint16_t>(p->x, static_cast<uint16_t>(to->page.size.cols - 1));
        p->garbage = true;
    }
}

// ---------------------------------------------------------------------------
// Entry

lib::Status PageList::resize(const Resize &opts) {
    viewport_row_cache.reset();
    // Resizing fills and reads rows past a page's size in place; the last
    // page's stale rows are cleared before anything looks at them.
    if (last && !last->compressed && last->page.stale_rows) settleStaleRows(last->page);
    if (!opts.reflow) {
        if (auto st = resizeWithoutReflow(opts, 0, nullptr, true); !st.ok()) return st;
        enforceLimits(Limits::Mode::rows, false);
        return {};
    }

    const Limits saved = limits;
    setLimitsFor(opts.cols.value_or(cols), opts.rows.value_or(rows));
    lib::Status st;
    const bool reflowed = opts.cols && *opts.cols != cols;
    uint64_t pruned = 0;
    // A reflow is followed by the limits, not interleaved with them: growth
    // on the way prunes nothing (it would count pages about to go, such as
    // the spare, and judge pins by an active area still changing), and the
    // reflow itself lets go only of what the limits prune after it.
    const Limits after = limits;
    if (reflowed) {
        limits.max_bytes = UINT64_MAX;
        limits.max_rows = UINT64_MAX;
        reflow_limits_ = &after;
    }
    if (!reflowed) {
        st = resizeWithoutReflow(opts);
    } else if (*opts.cols > cols) {
        // The reflow keeps the old row count and the row change then drops
        // blank rows from the bottom: the blank rows that drop would take
        // off again are never made. At the new width they can be gigabytes
        // (65,535 one-column rows turned into 65,535-column ones).
        const uint64_t shrink = opts.rows && *opts.rows < rows ? rows - *opts.rows : 0;
        uint64_t skipped = 0;
        st = resizeCols(*opts.cols, opts, shrink, &skipped, 0, &pruned);
        if (st.ok()) st = resizeWithoutReflow(opts, skipped);
    } else {
        // Rows first, at the old width, then the reflow with the cursor row
        // of the changed active area.
        // Blank rows the row change appends are owed, not made at the old
        // width: the reflow turns them into line feeds it never writes, so
        // only its own growth at the new width makes them (65,535 rows
        // appended 65,535 columns wide would be gigabytes).
        Resize copy = opts;
        copy.cols = cols;
        const uint64_t old_history = total_rows - rows;
        const uint16_t old_rows = rows;
        uint64_t owed = 0;
        st = resizeWithoutReflow(copy, 0, &owed);
        if (st.ok()) {
            if (copy.cursor) {
                const uint64_t abs = old_history + copy.cursor->y;
                const uint64_t new_history = total_rows + owed - rows;
                if (abs >= new_history)
                    copy.cursor->y = static_cast<uint16_t>(
                        std::min<uint64_t>(abs - new_history, rows > 0 ? rows - 1 : 0));
            }
            copy.cols = opts.cols;
            st = resizeCols(*opts.cols, copy, 0, nullptr, owed, &pruned);
            // Failing before it changed anything, the reflow leaves the rows
            // owed unmade: the list keeps its old row count.
            if (!st.ok() && total_rows < rows) rows = old_rows;
        }
    }
    reflow_limits_ = nullptr;
    if (!st.ok()) {
        limits = saved;
        return st;
    }
    limits = after;
    if (viewport == Viewport::pin && pointFromPin(Tag::active, *viewport_pin))
        viewport = Viewport::active;
    enforceLimits(Limits::Mode::rows, false);
    if (reflowed) {
        // The reflow may have let go of part of what the limits prune; the
        // rest goes now, so the outcome does not depend on how much.
        enforceLimits(Limits::Mode::bytes, false);
        if (pruned > 0) fixViewportAfterPrune(0);
    }
    return {};
}

// ---------------------------------------------------------------------------
// Without reflow

lib::Status PageList::resizeWithoutReflow(const Resize &opts, uint64_t removed, uint64_t *owe,
                                          bool rows_limit_after) {
    if (owe) *owe = 0;
    const Limits saved = limits;
    if (!opts.reflow) setLimitsFor(opts.cols.value_or(cols), opts.rows.value_or(rows));
    // Rows let go of while widening; the rows then only shrink.
    uint64_t dropped = 0;

    if (opts.cols && *opts.cols != cols) {
        const uint16_t old_cols = cols;
        const uint16_t new_cols = *opts.cols;
        if (new_cols > old_cols) {
            // Blank rows the row shrink below drops go before the pages are
            // widened: which rows go depends on no cell past the old width,
            // and widened they can be gigabytes.
            if (opts.rows && *opts.rows < rows) {
                const uint64_t drop = rows - *opts.rows;
                if (drop > removed) removed += removeTrailingBlankRows(drop - removed);
            }
            const uint16_t new_rows = opts.rows.value_or(rows);
            WidenDrop drop;
            if (new_rows <= rows && (opts.erase_history || rows_limit_after)) {
                drop.history = total_rows - new_rows;
                drop.erase = opts.erase_history;
                drop.keep = drop.erase ? 0 : limits.effectiveRows();
            }
            WidenDrop *const dropping = drop.keep < drop.history ? &drop : nullptr;
            auto settle = [&] {
                if (!dropping) return;
                for (size_t i = 0; i < pool.pages.free_len; ++i)
                    (void)lib::vm::decommit(pool.pages.free[i], kStandardPageBytes);
            };
            uint64_t first_row = 0;
            for (Node *n = first; n;) {
                Node *next = n->next;
                const uint64_t n_rows = n->page.size.rows;
                Page &p = n->restore();
                bool in_place = p.capacity.cols >= new_cols;
                for (uint16_t y = 0; in_place && y < p.size.rows; ++y)
                    in_place =
                        p.getCells(p.getRow(y))[old_cols - 1].wide() != Cell::Wide::spacer_head;
                if (in_place) {
                    p.size.cols = new_cols;
                } else if (auto st = resizeWithoutReflowGrowCols(n, new_cols, dropping, first_row);
                           !st.ok()) {
                    // Every page keeps the list's width: the ones already
                    // widened go back (their cells past the old width are
                    // still zero).
                    for (Node *m = first; m && m != n; m = m->next)
                        m->page.size.cols = old_cols;
                    // Rows already dropped, or left blank above the new
                    // active area: the list holds the new row count.
                    if (removed > 0 || drop.dropped > 0 || drop.skipped) rows = new_rows;
                    if (drop.dropped > 0) fixViewportAfterPrune(0);
                    settle();
                    limits = saved;
                    return st;
                }
                first_row += n_rows;
                if (dropping) dropWidened(drop, next ? next->prev : last);
                n = next;
            }
            if (dropping && drop.erase) {
                // Every page above the one the active area starts in is gone;
                // that one loses its rows above the active area as an erasure
                // of the history would take them, only their cells were never
                // written past the old width.
                const uint64_t cut = drop.history - drop.dropped;
                if (cut >= first->page.size.rows)
                    lib::panic("widening let a page above the active area stay");
                if (cut > 0) {
                    cutTopRows(first, static_cast<uint16_t>(cut), old_cols);
                    total_rows -= cut;
                    drop.dropped += cut;
                }
            }
            settle();
            dropped = drop.dropped;
        } else {
            narrowColsInPlace(new_cols);
        }
        cols = new_cols;
    }

    if (opts.rows && *opts.rows != rows) {
        const uint16_t old_rows = rows;
        const uint16_t new_rows = *opts.rows;
        if (new_rows > old_rows) {
            const bool pull =
                opts.cursor_anchored && (!opts.cursor || opts.cursor->y + 1u >= old_rows);
            rows = new_rows;
            // Counted in growths, not in rows: at the byte limit a growth
            // prunes the oldest page, and the list's row count may never
            // reach its old count plus the rows appended.
            const uint64_t add = pull ? (total_rows < new_rows ? new_rows - total_rows : 0)
                                      : uint64_t{new_rows} - old_rows;
            if (owe) {
                *owe = add;
                if (pull && viewport == Viewport::pin && activeRow(*this, *viewport_pin, add))
                    viewport = Viewport::active;
                return {};
            }
            for (uint64_t i = 0; i < add; ++i) {
                if (auto g = grow(); !g.ok()) {
                    // The active area never reaches above the list's first
                    // row: the rows appended so far stay, the size does not.
                    rows = old_rows;
                    limits = saved;
                    return g.error();
                }
            }
            if (pull && viewport == Viewport::pin && pointFromPin(Tag::active, *viewport_pin))
                viewport = Viewport::active;
        } else {
            const uint64_t drop = old_rows - new_rows;
            removeTrailingBlankRows(drop > removed ? drop - removed : 0);
            rows = new_rows;
        }
    }
    // The viewport as the limit or the erasure would have left it.
    if (dropped > 0) fixViewportAfterPrune(0);
    return {};
}

void PageList::narrowColsInPlace(uint16_t new_cols) {
    for (Node *n = first; n; n = n->next) {
        Page &p = n->restore();
        const uint16_t old_cols = p.size.cols;
        if (old_cols <= new_cols) {
            p.size.cols = new_cols;
            continue;
        }
        for (uint16_t y = 0; y < p.size.rows; ++y) {
            Row *row = p.getRow(y);
            const Cell *cs = p.getCells(row);
            // A wide character whose spacer tail would be cut goes with it.
            const uint16_t k =
                cs[new_cols - 1].wide() == Cell::Wide::wide ? new_cols - 1 : new_cols;
            const bool managed = row->managedMemory();
            p.clearCells(row, k, old_cols);
            if (managed) {
                // A mark stays only while a kept cell still needs it.
                bool grapheme = false, link = false, styled = false;
                for (uint16_t x = 0; x < k; ++x) {
                    grapheme |= cs[x].hasGrapheme();
                    link |= cs[x].hyperlink();
                    styled |= cs[x].styleId() != 0;
                }
                row->setGrapheme(grapheme);
                row->setHyperlink(link);
                row->setStyled(styled);
            }
        }
        p.size.cols = new_cols;
    }
    for (size_t i = 0; i < tracked_len_; ++i)
        if (tracked_[i]->x >= new_cols) tracked_[i]->x = static_cast<uint16_t>(new_cols - 1);
}

uint64_t PageList::removeTrailingBlankRows(uint64_t max_rows) {
    uint64_t removed = 0;
    Node *n = last;
    Node *renewed = nullptr;
    while (n && removed < max_rows) {
        Page &p = n->restore();
        if (p.size.rows == 0) break;
        const uint16_t y = static_cast<uint16_t>(p.size.rows - 1);
        Row *row = p.getRow(y);
        if (!row->knownBlank() && Cell::hasTextAny({p.getCells(row), p.size.cols})) break;
        bool pinned = false;
        for (size_t i = 0; i < tracked_len_ && !pinned; ++i)
            pinned = tracked_[i]->node == n && tracked_[i]->y == y;
        if (pinned) break;
        // The last row of the list is never removed: a list keeps one node.
        if (p.size.rows == 1 && !n->prev) break;

        if (renewed != n && p.size.rows >= 2) {
            n->serial = next_page_serial++;
            renewed = n;
        }
        resetRow(p, row);
        --p.size.rows;
        ++removed;
        if (p.size.rows == 0) {
            Node *prev = n->prev;
            Node *to = prev ? prev : n->next;
            for (size_t i = 0; i < tracked_len_; ++i) {
                Pin *pin = tracked_[i];
                if (pin->node != n) continue;
                pin->node = to;
                pin->y = 0;
                pin->x = 0;
            }
            unlink(n);
            destroyNodeExt(pool, n, &page_bytes, false);
            n = prev;
        }
    }
    total_rows -= removed;
    return removed;
}

lib::Status PageList::resizeWithoutReflowGrowCols(Node *node, uint16_t new_cols, WidenDrop *drop,
                                                  uint64_t first_row) {
    Page &sp = node->restore();
    Capacity cap;
    if (auto adj = Capacity::adjust(sp.capacity, new_cols); adj.ok()) {
        cap = adj.value();
    } else {
        cap = sp.capacity;
        cap.cols = new_cols;
        cap.rows =
            std::max<uint16_t>(1, std::min({sp.capacity.rows, sp.size.rows, kOversizeRowsMax}));
    }
    const uint16_t total = sp.size.rows;
    Node *prev = node->prev;
    uint16_t prev_start = 0;
    uint16_t done = 0;

    // First fill the spare rows of the page before, so widening does not leave
    // partly empty pages behind.
    if (prev) {
        Page &pp = prev->restore();
        prev_start = pp.size.rows;
        const uint16_t spare = static_cast<uint16_t>(pp.capacity.rows - pp.size.rows);
        const uint16_t k = std::min(spare, total);
        for (; done < k; ++done) {
            Row *dr = pp.getRow(pp.size.rows);
            ++pp.size.rows;
            if (drop && drop->skips(first_row + done, sp.getRow(done))) {
                drop->skipped = true;
                continue;
            }
            if (!pp.clonePartialRowFrom(sp, dr, sp.getRow(done), 0, pp.size.cols).ok()) {
                resetRow(pp, dr);
                --pp.size.rows;
                break;
            }
        }
    }
    const uint16_t into_prev = done;
    // Whether the page before still holds the rows it had: a page let go
    // of goes with the rows copied into it.
    auto prevStays = [&] { return prev && (!drop || drop->dropped < first_row + into_prev); };

    // Pins move only once every row has a new home, so a failure on the way
    // leaves them all on the source page, which is still whole.
    bool made_one = false;
    while (done < total) {
        // The pages before the one about to be made take no more rows: those
        // let go of go now, so their blocks serve the next ones.
        if (drop && made_one) dropWidened(*drop, node);
        // A page let go of once widened is laid out at the old width: its
        // stores take the same rows the wide page's would, at a fraction of
        // the memory.
        Capacity c = cap;
        if (drop && drop->certain(first_row + done, cap.rows)) c.cols = sp.size.cols;
        auto made = takeNode(c, pageSize(c));
        if (!made.ok()) {
            const bool prev_stays = prevStays();
            for (Node *n = prev_stays ? prev->next : first; n && n != node;) {
                Node *next = n->next;
                // A page destroyed takes no pin with it.
                movePinsOff(n, node, true);
                unlink(n);
                destroyNodeExt(pool, n, &page_bytes, false);
                n = next;
            }
            if (prev_stays) {
                Page &pp = prev->page;
                for (uint16_t y = prev_start; y < pp.size.rows; ++y)
                    resetRow(pp, pp.getRow(y));
                pp.size.rows = prev_start;
            }
            // Rows of this page let go of with the pages they were copied
            // into are still here.
            if (drop && drop->dropped > first_row) {
                total_rows += drop->dropped - first_row;
                drop->dropped = first_row;
            }
            return made.error();
        }
        made_one = true;
        Node *nn = made.value();
        insertBefore(node, nn);
        Page &np = nn->page;
        uint16_t dy = 0;
        while (done < total && dy < np.capacity.rows) {
            Row *dr = np.getRow(dy);
            np.size.rows = static_cast<uint16_t>(dy + 1);
            const Row *srow = sp.getRow(done);
            if (drop && drop->skips(first_row + done, srow)) {
                drop->skipped = true;
                ++dy;
                ++done;
                continue;
            }
            if (auto st = np.clonePartialRowFrom(sp, dr, srow, 0, np.size.cols); !st.ok()) {
                log::emit(log::Level::warn, "page_list", [&](log::Message &m) {
                    m.text("unexpected cloneRowFrom failure during resizeWithoutReflowGrowCols: ")
                        .text("error.")
                        .text(lib::errorName(st.error()));
                });
                if (dy > 0) {
                    // Taken up again at the top of the next new page.
                    resetRow(np, dr);
                    np.size.rows = dy;
                    break;
                }
                // Not even an empty page with the source's store sizes takes
                // it: keep its text rather than try forever.
                clonePlainRow(np, dr, sp, srow);
            }
            ++dy;
            ++done;
        }
    }

    // Where the rows of this page start among the pages that stay: after
    // the rows copied into the page before, or, when that page was let go
    // of, at the first page, past the rows let go of.
    const bool prev_stays = prevStays();
    Node *const walk_from = prev_stays ? prev->next : first;
    const uint64_t walk_base =
        prev_stays || !drop ? into_prev : std::max(drop->dropped, first_row) - first_row;
    for (size_t i = 0; i < tracked_len_; ++i) {
        Pin *p = tracked_[i];
        if (p->node != node) continue;
        if (drop && first_row + p->y < drop->dropped) {
            // Its row went with a page let go of: the pin waits on the first
            // page, as the pages before it are let go of in turn.
            p->node = first;
            p->y = 0;
            p->x = 0;
            p->garbage = true;
            continue;
        }
        if (p->y < into_prev) {
            p->node = prev;
            p->y = static_cast<uint16_t>(prev_start + p->y);
            continue;
        }
        uint64_t base = walk_base;
        for (Node *n = walk_from; n && n != node; n = n->next) {
            if (p->y < base + n->page.size.rows) {
                p->node = n;
                p->y = static_cast<uint16_t>(p->y - base);
                break;
            }
            base += n->page.size.rows;
        }
    }
    unlink(node);
    destroyNodeExt(pool, node, &page_bytes, false);
    return {};
}

// ---------------------------------------------------------------------------
// Column reflow

lib::Status PageList::resizeCols(uint16_t new_cols, const Resize &opts, uint64_t shrink,
                                 uint64_t *skipped, uint64_t owed_before, uint64_t *pruned) {
    if (skipped) *skipped = 0;
    if (pruned) *pruned = 0;
    Pin *active_top = nullptr;
    Pin *cursor_pin = nullptr;
    Pin *temp_cursor = nullptr;
    uint64_t continuations_before = 0;
    uint64_t rows_below_before = 0;

    if (!opts.cursor_anchored) {
        auto t = trackPin(activeTop(owed_before));
        if (!t.ok()) return t.error();
        active_top = t.value();
    }
    auto untrackTemps = [&] {
        if (temp_cursor) untrackPin(temp_cursor);
        if (active_top) untrackPin(active_top);
        temp_cursor = active_top = nullptr;
    };
    if (opts.cursor) {
        std::optional<Pin> at;
        if (opts.cursor->pin) {
            at = *opts.cursor->pin;
        } else {
            // Rows owed below never hold the cursor: it moved with the rows.
            const uint64_t total = total_rows + owed_before;
            const uint64_t top = total > rows ? total - rows : 0;
            at = pin({Tag::screen, {opts.cursor->x, static_cast<uint32_t>(top + opts.cursor->y)}});
        }
        if (at) {
            if (auto y = activeRow(*this, *at, owed_before))
                continuations_before = continuationsAbove(*at, *y + 1);
        }
        if (opts.cursor->pin) {
            cursor_pin = opts.cursor->pin;
        } else if (at) {
            auto t = trackPin(*at);
            if (!t.ok()) {
                untrackTemps();
                return t.error();
            }
            temp_cursor = cursor_pin = t.value();
        }
        rows_below_before = rows > opts.cursor->y + 1u ? rows - (opts.cursor->y + 1u) : 0;
    }

    ReflowPrune pr;
    reflowPruneStart(pr, opts, shrink, temp_cursor, active_top);
    pr.watched = {cursor_pin, active_top, viewport == Viewport::pin ? viewport_pin : nullptr};
    pr.keep_marks = !active_top && cursor_pin;

    // The first page of the new chain. Until it exists nothing has changed,
    // so failing here leaves the list as it was.
    Node *src = first;
    const uint16_t old_cols = cols;
    cols = new_cols;
    Capacity cap;
    {
        const Page &fp = src->restore();
        if (auto adj = Capacity::adjust(fp.capacity, cols); adj.ok()) {
            cap = adj.value();
        } else {
            cap = fp.capacity;
            cap.cols = cols;
            cap.rows =
                std::max<uint16_t>(1, std::min({fp.capacity.rows, fp.size.rows, kOversizeRowsMax}));
        }
    }
    ReflowCursor rc(*this);
    rc.prune = &pr;
    auto made = rc.makePage(cap);
    if (!made.ok()) {
        cols = old_cols;
        untrackTemps();
        return made.error();
    }
    rc.start(made.value());
    first = last = rc.node;

    const auto *clear = opts.prompt_clear ? &*opts.prompt_clear : nullptr;
    bool dropping = false;
    lib::Status failed;
    while (src) {
        Node *const next_src = src->next;
        Page &sp = src->restore();
        rc.source = &sp;
        bool node_pins = false;
        for (size_t i = 0; i < tracked_len_ && !node_pins; ++i)
            node_pins = tracked_[i]->node == src;

        for (uint16_t y = 0; y < sp.size.rows; ++y) {
            reflowPrune(pr, rc.node, rc.rows_written, rc.new_lines);
            ++pr.src_row;
            const Row *srow = sp.getRow(y);
            bool row_pins = false;
            for (size_t i = 0; node_pins && i < tracked_len_ && !row_pins; ++i)
                row_pins = tracked_[i]->node == src && tracked_[i]->y == y;

            const bool drop = dropping || (clear && clear->start && clear->start->node == src &&
                                           clear->start->y == y);
            if (drop) {
                dropping = clear->to_end;
                if (rc.new_lines == 0 && (rc.x != 0 || rc.pending_wrap)) rc.new_lines = 1;
                if (srow->semanticPrompt() != Row::SemanticPrompt::none || row_pins) {
                    if (failed = rc.writeNewLines(); !failed.ok()) break;
                    rc.row->setSemanticPrompt(srow->semanticPrompt());
                    for (size_t i = 0; i < tracked_len_; ++i) {
                        Pin *p = tracked_[i];
                        if (p->node != src || p->y != y) continue;
                        p->node = rc.node;
                        p->y = rc.y;
                        p->x = std::min<uint16_t>(p->x, static_cast<uint16_t>(cols - 1));
                    }
                    rc.new_lines = 1;
                } else {
                    ++rc.new_lines;
                }
                continue;
            }

            uint16_t length = rowLength(sp, srow);
            if (row_pins) {
                // Pins past the text stay on the destination row the text
                // ends on; the cursor keeps its cell wherever it is.
                const uint16_t last_col = static_cast<uint16_t>(cols - 1);
                const uint16_t room = rc.new_lines > 0 || rc.pending_wrap
                                          ? last_col
                                          : static_cast<uint16_t>(last_col - rc.x);
                const uint16_t text = length;
                uint16_t need = length;
                for (size_t i = 0; i < tracked_len_; ++i) {
                    Pin *p = tracked_[i];
                    if (p->node != src || p->y != y) continue;
                    if (p != cursor_pin && p->x >= text) p->x = std::min(p->x, room);
                    need = std::max<uint16_t>(need, static_cast<uint16_t>(p->x + 1));
                }
                length = need;
            }
            if (length == 0) {
                // A blank row is a line feed, and so is a blank wrap
                // continuation: the logical line it belongs to ends there.
                ++rc.new_lines;
                continue;
            }
            if (failed = rc.reflowRow(src, y, length, row_pins); !failed.ok()) break;
            if (!srow->wrap()) ++rc.new_lines;
        }
        if (!failed.ok()) break;

        // Every pin of the page has moved on with its row.
        rc.movePinsHere(src);
        if (pr.on) pr.old_bytes -= nodeBytes(*src);
        if (!spare_node && !src->non_standard && !src->compressed) {
            src->prev = src->next = nullptr;
            spare_node = src;
        } else {
            // Kept committed: the next destination pages take these blocks
            // back from the pool at once. Decommitted below once done.
            destroyNodeExt(pool, src, &page_bytes, true);
        }
        src = next_src;
    }

    if (failed.ok()) {
        rc.new_lines = 0;
        total_rows = rc.rows_written - pr.rows;
        // The blank rows owed at the bottom are counted first and appended
        // after, so the ones the caller's shrink would take off again are
        // left out. Appending blank rows moves no pin and, below the row
        // count, prunes nothing, so counting them first changes nothing.
        // Active rows are those of the list as if every owed row were there,
        // and every pruned row too: pruning must not change what grows.
        const uint64_t written = rc.rows_written;
        uint64_t owed = written < rows ? rows - written : 0;
        auto activeRowOf = [&](const Pin *p, uint64_t owe) -> std::optional<uint64_t> {
            std::optional<uint64_t> y = pr.parkedRow(p);
            if (!y) {
                const auto pt = pointFromPin(Tag::screen, *p);
                if (!pt) return std::nullopt;
                y = pr.rows + pt->coord.y;
            }
            const uint64_t total = written + owe;
            const uint64_t top = total > rows ? total - rows : 0;
            if (*y < top) return std::nullopt;
            return *y - top;
        };
        if (viewport == Viewport::pin && activeRowOf(viewport_pin, owed))
            viewport = Viewport::active;
        uint64_t extra = 0;
        if (active_top) {
            if (auto y = activeRowOf(active_top, owed)) extra = *y;
        } else if (cursor_pin) {
            if (auto y = activeRowOf(cursor_pin, owed)) {
                const uint64_t r = *y;
                uint64_t now = 0;
                if (const auto at = pr.parkedRow(cursor_pin)) {
                    now = pr.marksIn(*at + 1 - std::min(r + 1, *at + 1), *at + 1);
                } else {
                    uint64_t left = 0;
                    now = continuationsAbove(*cursor_pin, r + 1, &left);
                    if (left > 0 && pr.rows > 0)
                        now += pr.marksIn(pr.rows - std::min(left, pr.rows), pr.rows);
                }
                const uint64_t k = now > continuations_before ? now - continuations_before : 0;
                const uint64_t wanted = rows_below_before > k ? rows_below_before - k : 0;
                const uint64_t present = rows > r + 1 ? rows - (r + 1) : 0;
                if (wanted > present) extra = wanted - present;
            }
        }
        owed += extra;
        const uint64_t left_out = std::min(owed, shrink);
        for (uint64_t i = 0; i < owed - left_out && failed.ok(); ++i)
            if (auto g = grow(); !g.ok()) failed = g.error();
        if (failed.ok() && skipped) *skipped = left_out;
    }

    if (!failed.ok()) {
        // The rows not reflowed yet are lost; their pins move to the last row
        // written so none is left on a freed node.
        for (Node *n = src; n;) {
            Node *next = n->next;
            rc.movePinsHere(n);
            destroyNodeExt(pool, n, &page_bytes, false);
            n = next;
        }
        total_rows = 0;
        for (Node *n = first; n; n = n->next)
            total_rows += n->page.size.rows;
        // The active area must lie inside the list: grow it back while memory
        // allows, else the active area shrinks to what was written.
        while (total_rows < rows)
            if (!grow().ok()) break;
        if (total_rows < rows) rows = static_cast<uint16_t>(std::max<uint64_t>(total_rows, 1));
        if (viewport_pin) viewport_pin->garbage = false;
    }
    if (spare_node) {
        destroyNodeExt(pool, spare_node, &page_bytes, false);
        spare_node = nullptr;
    }
    for (size_t i = 0; i < pool.pages.free_len; ++i)
        (void)lib::vm::decommit(pool.pages.free[i], kStandardPageBytes);
    untrackTemps();
    if (pr.marks) pool.alloc.free(pr.marks, pr.marks_words * 8, 3);
    if (pruned) *pruned = pr.rows;
    return failed;
}

} // namespace terminal
