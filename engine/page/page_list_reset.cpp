// Page splits and the full-reset rebuild of a page list.
#include <algorithm>
#include <cstring>
#include <new>

#include "lib/log.h"
#include "page/page_list.h"

namespace terminal {

using page::Page;
using page::Row;

namespace {

// A row with nothing in it and nothing referenced from it.
void blankRow(Page &p, Row *row) {
    p.clearCells(row, 0, p.size.cols);
    row->raw = row->cells() | Row::kDirtyBit | Row::kKnownBlankBit;
}

// Blocks a reset may leave parked beyond the `keep` of the fresh chain: as
// many more as the scrollback limits let the list hold, so that the history
// growing back takes blocks already mapped and resident instead of fresh
// mappings faulted in page by page (on some machines tens of microseconds per
// 4 KiB, many times the cost of the output that fills them). The list's
// blocks, in use and parked, thus stay within what its limits allow it; a
// list without a limit keeps `keep`.
size_t parkingBound(const PageList::Limits &limits, uint16_t rows, uint64_t per_page, size_t keep) {
    constexpr uint64_t kNone = UINT64_MAX;
    uint64_t blocks = kNone;
    if (limits.effectiveBytes() != kNone)
        blocks = limits.effectiveBytes() / page::kStandardPageBytes;
    const uint64_t history = limits.effectiveRows();
    if (history <= kNone - rows - per_page)
        blocks = std::min(blocks, (history + rows + per_page - 1) / per_page + 1);
    if (blocks == kNone || blocks <= 2 * uint64_t{keep}) return keep;
    return static_cast<size_t>(blocks - keep);
}

} // namespace

lib::Result<PageList::Node *> PageList::split(Node *node, uint16_t at) {
    Page &p = node->restore();
    const uint16_t used = p.size.rows;
    if (at == 0 || at >= used) return lib::Error::OutOfSpace;

    auto made = takeNode(p.capacity, pageSize(p.capacity));
    if (!made.ok()) return made.error();
    Node *fresh = made.value();
    Page &np = fresh->page;
    np.size.rows = static_cast<uint16_t>(used - at);
    // A page narrowed in place keeps its wider capacity; the new page has
    // the list's width, not that capacity's.
    np.size.cols = p.size.cols;
    for (uint16_t y = at; y < used; ++y) {
        auto st = np.clonePartialRowFrom(p, np.getRow(y - at), p.getRow(y), 0, p.size.cols);
        if (!st.ok()) {
            log::line(log::Level::err, "page_list",
                      "error cloning rows for split err=", st.error());
            destroyNodeExt(pool, fresh, &page_bytes, false);
            return lib::Error::OutOfSpace;
        }
    }

    node->serial = next_page_serial++;
    for (size_t i = 0; i < tracked_len_; ++i) {
        Pin *pin = tracked_[i];
        if (pin->node != node || pin->y < at) continue;
        pin->node = fresh;
        pin->y = static_cast<uint16_t>(pin->y - at);
    }
    for (uint16_t y = at; y < used; ++y)
        blankRow(p, p.getRow(y));
    p.size.rows = at;
    insertAfter(node, fresh);
    return fresh;
}

bool PageList::reset() {
    auto adj = page::Capacity::adjust(page::std_capacity, cols);
    const uint64_t per_page = adj.ok() && adj->rows > 0 ? adj->rows : 215;
    const size_t keep = static_cast<size_t>((rows + per_page - 1) / per_page);

    // Build the new chain while the old one still stands: the pool's parked
    // blocks serve first, the one kept for growth at the history limit among
    // them, and when even fresh mappings cannot be had the old pages are
    // still there to fall back on.
    pool.releaseSpare();
    auto chain = initPages(pool, next_page_serial, cols, rows);
    const bool fresh = chain.ok();
    if (fresh) {
        const size_t park = parkingBound(limits, rows, per_page, keep);
        for (Node *n = first; n;) {
            Node *next = n->next;
            // A compressed page's block went back to the system lazily:
            // zeroing it would fault it in again, so it is unmapped.
            if (n->non_standard || n->compressed || pool.pages.free_len >= park) {
                n->next = nullptr;
                releasePages(pool, n);
            } else {
                // Parked as the pool keeps its blocks, all zeros, but left
                // committed: the history growing back writes them anyway.
                std::memset(n->page.memory, 0, n->page.memory_len);
                pool.pages.give(n->page.memory);
                n->~Node();
                pool.nodes.give(n);
            }
            n = next;
        }
        first = chain->first;
        last = chain->last;
        page_bytes = chain->page_bytes;
        total_rows = rows;
        // Parked blocks and nodes beyond the bound go back.
        while (pool.pages.free_len > park) {
            pool.page_alloc.free(pool.pages.free[--pool.pages.free_len], page::kStandardPageBytes,
                                 12);
            --pool.pages.created;
        }
        while (pool.nodes.free_len > park) {
            pool.alloc.free(pool.nodes.free[--pool.nodes.free_len], sizeof(Node), 3);
            --pool.nodes.created;
        }
    } else {
        eraseHistory();
        for (Node *n = first; n; n = n->next) {
            Page &p = n->restore();
            for (uint16_t y = 0; y < p.size.rows; ++y)
                blankRow(p, p.getRow(y));
        }
    }

    recent_capacities = {};
    recent_index = 0;
    viewport = Viewport::active;
    viewport_row_cache.reset();
    for (size_t i = 0; i < tracked_len_; ++i)
        *tracked_[i] = Pin{first, 0, 0, true};
    if (viewport_pin) viewport_pin->garbage = false;
    return fresh;
}

} // namespace terminal
