// Page splits and the full-reset rebuild of a page list.
#include <algorithm>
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
        // The old pages' blocks wait for the history to grow back, as far
        // as the limits allow; the others are unmapped.
        const size_t park = parkingBound(keep);
        for (Node *n = first; n;) {
            Node *next = n->next;
            if (!parkBlock(n, nullptr, park)) {
                n->next = nullptr;
                releasePages(pool, n);
            }
            n = next;
        }
        first = chain->first;
        last = chain->last;
        page_bytes = chain->page_bytes;
        total_rows = rows;
        // Parked blocks and nodes beyond the bound go back.
        const size_t kept = std::max(park, keep);
        while (pool.pages.free_len > kept) {
            pool.page_alloc.free(pool.pages.free[--pool.pages.free_len], page::kStandardPageBytes,
                                 12);
            --pool.pages.created;
        }
        while (pool.nodes.free_len > kept) {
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
