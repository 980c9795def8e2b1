/*
 * Keeps a terminal's screen and scrollback as a doubly linked list of pages, oldest first, where
 * the active area is the last `rows` rows. Rows are added by filling the last page, then by
 * recycling or allocating another, while the byte and row limits prune whole pages from the front.
 * Nodes, page blocks and pins come from a pool the list owns, so nodes go back to it before the
 * pool is torn down. Tracked pins are rewritten when their page is pruned, rebuilt or cut. Linking
 * and unlinking leave page_bytes and total_rows alone, so callers must keep those in step.
 */
#include "page/page_list.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "lib/page_allocator.h"
#include "page/lz4.h"

namespace datastruct::untouched_pool {

// Grows the free list to hold `cap` pointers, first by remapping it and otherwise by copying it to
// a new array. On failure the old list is still in place and usable.
lib::Status UntouchedPool::reserveList(size_t cap) {
    if (cap <= free_cap) return {};
    const size_t bytes = cap * sizeof(void *);
    if (free) {
        if (void *moved = list_alloc.remap(free, free_cap * sizeof(void *), 3, bytes)) {
            free = static_cast<void **>(moved);
            free_cap = cap;
            return {};
        }
    }
    auto *fresh = static_cast<void **>(list_alloc.alloc(bytes, 3));
    if (!fresh) return lib::Error::OutOfMemory;
    if (free) {
        // Only the first free_len entries mean anything, so only those are copied, while the free
        // below must name the full old capacity.
        std::memcpy(fresh, free, free_len * sizeof(void *));
        list_alloc.free(free, free_cap * sizeof(void *), 3);
    }
    free = fresh;
    free_cap = cap;
    return {};
}

// Hands out the most recently returned item first, and allocates only when none is free. A reused
// item still has whatever bytes it was given back with.
lib::Result<void *> UntouchedPool::create() {
    if (free_len > 0) return free[--free_len];
    // The list is grown before the item is allocated, so it has room for each created item to come
    // back. Returning one then needs no memory.
    if (free_cap <= created) {
        const size_t n = created + 1;
        // Grows by half plus 16, so creating the first item reserves 1 + 0 + 16 = 17 entries and
        // the eighteenth reserves 18 + 9 + 16 = 43. The test in front keeps the sum from wrapping.
        const size_t grown = n > (SIZE_MAX - 16) / 2 ? SIZE_MAX / sizeof(void *) : n + n / 2 + 16;
        if (auto st = reserveList(grown); !st.ok()) return st.error();
    }
    void *item = item_alloc.alloc(item_size, item_align_log);
    if (!item) return lib::Error::OutOfMemory;
    ++created;
    return item;
}

// Frees only the items on the free list. Whatever is still handed out must be given back or freed
// by its holder first, or it leaks.
void UntouchedPool::deinit() {
    for (size_t i = 0; i < free_len; ++i)
        item_alloc.free(free[i], item_size, item_align_log);
    if (free) list_alloc.free(free, free_cap * sizeof(void *), 3);
    free = nullptr;
    free_len = free_cap = created = 0;
}

} // namespace datastruct::untouched_pool

namespace terminal {

using page::Capacity;
using page::Cell;
using page::kStandardPageBytes;
using page::Page;
using page::Row;
using point::Tag;

namespace {

constexpr size_t kPinsPerChunk = 64;

// A pin as the pool holds it: the pin, then its index in the tracked array,
// so untracking one pin among thousands (image placements) costs no search.
// A Pin* handed out is the record's address.
struct PinRecord {
    PageList::Pin pin;
    size_t slot = 0;
};
static_assert(offsetof(PinRecord, pin) == 0);
// A chunk starts with a pointer to the chunk before it, followed by its pin records, which lets
// deinit walk and free them without a separate table.
constexpr size_t kPinChunkBytes = sizeof(void *) + kPinsPerChunk * sizeof(PinRecord);

// Valid only for a pin that came from takePin: the cast relies on the pin being the first member
// of its record. A Pin on the stack or inside another object has no slot behind it.
size_t &slotOf(PageList::Pin *p) { return reinterpret_cast<PinRecord *>(p)->slot; }
constexpr uint8_t kPageAlignLog = 12;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// The pool's spare block, its stale cells cleared.
uint8_t *takeSpareBlock(PageList::MemoryPool &pool) {
    // The cells must be settled while the pool still points at the block, since settleSpare does
    // nothing once spare_block is null.
    pool.settleSpare();
    uint8_t *block = pool.spare_block;
    pool.spare_block = nullptr;
    pool.spare_block_len = 0;
    return block;
}

// Memory for one page of `size` bytes: a standard page from the pool's
// untouched blocks, recommitted; a larger one from the page allocator.
// Null when neither has memory.
uint8_t *allocPageBlock(PageList::MemoryPool &pool, uint64_t size) {
    if (size > kStandardPageBytes) {
        // A larger spare is used only when its length matches exactly, because the page's later
        // release passes its own length to the allocator.
        if (pool.spare_block && pool.spare_block_len == size) return takeSpareBlock(pool);
        return static_cast<uint8_t *>(pool.page_alloc.alloc(size, kPageAlignLog));
    }
    // A standard spare counts among the pool's created blocks: it serves
    // before a new mapping is made.
    if (pool.pages.free_len == 0 && pool.spare_block && pool.spare_block_len == kStandardPageBytes)
        return takeSpareBlock(pool);
    auto b = pool.pages.create();
    if (!b.ok()) return nullptr;
    auto *block = static_cast<uint8_t *>(b.value());
    (void)lib::vm::recommit(block, kStandardPageBytes);
    return block;
}

// Used when the standard capacity cannot be adjusted to this many columns. The result may need
// more than a standard page, so callers work out its size afterwards.
Capacity stdFallback(uint16_t cols) {
    Capacity c = page::std_capacity;
    c.cols = cols;
    c.rows = 215;
    return c;
}

// Zeroing comes first, so the block reads as zero even when the decommit is skipped or fails. Its
// result can therefore be ignored.
void zeroAndDecommit(uint8_t *mem, size_t used, bool skip_decommit) {
    std::memset(mem, 0, used);
    if (!skip_decommit) (void)lib::vm::decommit(mem, kStandardPageBytes);
}

// Row y of a page whose rows from y on are stale: its row word is fresh, so
// it names the cell row the old page may have written.
void clearStaleRow(Page &p, uint16_t y) {
    const size_t bytes = size_t{p.capacity.cols} * sizeof(Cell);
    std::memset(static_cast<void *>(p.getCells(p.getRow(y))), 0, bytes);
    // The last stale row has been reached, so the page owes no more clearing. With 215 stale rows
    // this is y = 214, as 214 + 1 >= 215.
    if (y + 1u >= p.stale_rows) {
        p.stale_rows = 0;
        return;
    }
    // The next stale row was last written a whole history ago and is out of
    // the nearer caches; asking for it now, for writing, lets its lines
    // arrive while this row is printed instead of stalling the next scroll.
    const auto *next = reinterpret_cast<const char *>(p.getCells(p.getRow(y + 1)));
    for (size_t at = 0; at < bytes; at += 64)
        __builtin_prefetch(next + at, 1, 3);
}

// Brings row `size.rows` of a page into use, blank.
void addBlankRow(Page &p) {
    // The caller must have checked that the page is below its row capacity. The old count is the
    // index of the new row.
    const uint16_t y = p.size.rows++;
    if (y < p.stale_rows) clearStaleRow(p, y);
    // Rows past a page's size are blank or stale: a page is laid out on a
    // zeroed block (or one whose stale rows are cleared here) and every row
    // given back is reset. Marked so, the first print on the new row need
    // not read its cells first.
    p.getRow(y)->setKnownBlank(true);
}

} // namespace

// ---------------------------------------------------------------------------
// Memory pool

lib::Result<PageList::MemoryPool>
PageList::MemoryPool::init(const lib::allocator::Allocator &alloc,
                           const lib::allocator::Allocator &page_alloc) {
    MemoryPool p;
    p.alloc = alloc;
    p.page_alloc = page_alloc;
    p.nodes.item_alloc = alloc;
    p.nodes.list_alloc = alloc;
    p.nodes.item_size = sizeof(Node);
    p.nodes.item_align_log = 3;
    p.pages.item_alloc = page_alloc;
    p.pages.list_alloc = alloc;
    p.pages.item_size = kStandardPageBytes;
    p.pages.item_align_log = kPageAlignLog;

    // Preheat: one node, four blocks, two pins.
    if (!p.nodes.reserveList(1).ok()) return lib::Error::OutOfMemory;
    if (void *n = alloc.alloc(sizeof(Node), 3)) {
        // This node was allocated directly and not through create(), so it is counted by hand. The
        // blocks below are counted the same way. The count decides when the free list must grow.
        p.nodes.created = 1;
        p.nodes.give(n);
    } else {
        p.deinit();
        return lib::Error::OutOfMemory;
    }
    if (!p.pages.reserveList(4).ok()) {
        p.deinit();
        return lib::Error::OutOfMemory;
    }
    for (int i = 0; i < 4; ++i) {
        void *b = page_alloc.alloc(kStandardPageBytes, kPageAlignLog);
        if (!b) {
            p.deinit();
            return lib::Error::OutOfMemory;
        }
        ++p.pages.created;
        p.pages.give(b);
    }
    for (int i = 0; i < 2; ++i) {
        // The first pin taken allocates a whole chunk, so the viewport pin taken later for a new
        // list needs no further memory. Giving it back puts it on the free list.
        auto pin = p.takePin();
        if (!pin.ok()) {
            p.deinit();
            return lib::Error::OutOfMemory;
        }
        p.givePin(pin.value());
    }
    return p;
}

// Finishes clearing a spare block whose old cells were left in place. After this the whole block
// is zero, as laying out a page expects. It does nothing when there is no spare or it is already
// clean.
void PageList::MemoryPool::settleSpare() {
    if (!spare_block || !spare_cells_stale) return;
    // The stores were zeroed when the block was kept; what is left is the row
    // and cell arrays in front of them.
    const uint64_t extra = Page::Layout::init(spare_cap).extra_start;
    // The old page's capacity tells where its stores began, so only the bytes before that point
    // are written.
    std::memset(spare_block, 0, std::min(extra, spare_block_len));
    spare_cells_stale = false;
}

// Empties the spare slot. A standard block joins the pool's free blocks while fewer than four are
// waiting there, and is freed otherwise. A larger block is always freed.
void PageList::MemoryPool::releaseSpare() {
    if (!spare_block) return;
    const bool standard = spare_block_len == kStandardPageBytes;
    if (standard && pages.free_len < 4) {
        pages.give(takeSpareBlock(*this));
        return;
    }
    page_alloc.free(spare_block, spare_block_len, kPageAlignLog);
    // Only standard blocks are counted in pages.created, so freeing a larger one must leave the
    // count alone.
    if (standard) --pages.created;
    spare_block = nullptr;
    spare_block_len = 0;
    spare_cells_stale = false;
}

// Frees the spare, the free blocks, the free nodes and then the pin chunks. Pins are not freed one
// by one, so each pin pointer from this pool is dead afterwards, whether or not it was given back.
void PageList::MemoryPool::deinit() {
    if (spare_block) page_alloc.free(spare_block, spare_block_len, kPageAlignLog);
    spare_block = nullptr;
    spare_block_len = 0;
    spare_cells_stale = false;
    pages.deinit();
    nodes.deinit();
    while (pin_chunks) {
        // The link is stored inside the chunk, so it has to be read before the chunk is freed.
        void *next = *static_cast<void **>(pin_chunks);
        alloc.free(pin_chunks, kPinChunkBytes, 3);
        pin_chunks = next;
    }
    pin_free = nullptr;
    pin_chunk_used = pin_chunk_cap = 0;
}

// Reuses a returned pin if there is one, and otherwise takes the next unused record of the newest
// chunk. Records never move, so the pointer stays good until the pin is given back or the pool is
// torn down.
lib::Result<PageList::Pin *> PageList::MemoryPool::takePin() {
    if (pin_free) {
        Pin *p = static_cast<Pin *>(pin_free);
        pin_free = *reinterpret_cast<void **>(p);
        return new (p) Pin();
    }
    // Both counters start at zero, so this also allocates the very first chunk. Older chunks are
    // full by the time a new one is linked in front.
    if (pin_chunk_used == pin_chunk_cap) {
        void *chunk = alloc.alloc(kPinChunkBytes, 3);
        if (!chunk) return lib::Error::OutOfMemory;
        *static_cast<void **>(chunk) = pin_chunks;
        pin_chunks = chunk;
        pin_chunk_used = 0;
        pin_chunk_cap = kPinsPerChunk;
    }
    auto *base = reinterpret_cast<PinRecord *>(static_cast<uint8_t *>(pin_chunks) + sizeof(void *));
    return &(new (&base[pin_chunk_used++]) PinRecord())->pin;
}

// The free list is threaded through the pins themselves: the first word of a returned pin is
// overwritten with the link. Its old contents must not be read again.
void PageList::MemoryPool::givePin(Pin *p) {
    *reinterpret_cast<void **>(p) = pin_free;
    pin_free = p;
}

// ---------------------------------------------------------------------------
// Construction and teardown

Capacity PageList::baseCapacity() const {
    auto c = Capacity::adjust(page::std_capacity, cols);
    return c.ok() ? c.value() : stdFallback(cols);
}

// Builds a chain holding exactly `rows` rows before any list exists. With 215 rows to a page, 500
// rows give pages of 215, 215 and 70. If memory runs out, the pages made so far are released and
// an error is returned. Zero rows give an empty chain.
lib::Result<PageList::Chain> PageList::initPages(MemoryPool &pool, uint64_t &serial, uint16_t cols,
                                                 uint16_t rows) {
    auto adj = Capacity::adjust(page::std_capacity, cols);
    const Capacity cap = adj.ok() ? adj.value() : stdFallback(cols);
    const uint64_t size = pageSize(cap);
    const bool non_standard = size > kStandardPageBytes;
    Chain chain;
    uint32_t left = rows;
    while (left > 0) {
        auto n = pool.nodes.create();
        if (!n.ok()) {
            releasePages(pool, chain.first);
            return n.error();
        }
        uint8_t *block = allocPageBlock(pool, size);
        if (!block) {
            // This node is not linked into the chain yet, so releasePages would miss it and it has
            // to go back separately.
            pool.nodes.give(n.value());
            releasePages(pool, chain.first);
            return lib::Error::OutOfMemory;
        }
        Node *node = new (n.value()) Node();
        node->page = Page::initBuf(block, cap);
        node->serial = serial;
        node->generation = serial;
        node->non_standard = non_standard;
        const uint16_t take = static_cast<uint16_t>(std::min<uint32_t>(left, cap.rows));
        node->page.size.rows = take;
        left -= take;
        if (chain.last) {
            chain.last->next = node;
            node->prev = chain.last;
        } else {
            chain.first = node;
        }
        chain.last = node;
        ++serial;
        // A page that needs less than a standard block still occupies a whole one and is charged
        // for it.
        chain.page_bytes += non_standard ? size : kStandardPageBytes;
    }
    return chain;
}

// Frees a whole chain of pages straight to the allocator, without zeroing or keeping the blocks.
// The nodes go to the pool's free list, whose deinit frees them. Nothing else is updated, so it
// suits teardown and failed construction.
void PageList::releasePages(MemoryPool &pool, Node *first) {
    while (first) {
        Node *next = first->next;
        first->dropCompressed();
        if (first->non_standard) {
            if (first->page.memory_len)
                pool.page_alloc.free(first->page.memory, first->page.memory_len, kPageAlignLog);
        } else {
            pool.page_alloc.free(first->page.memory, kStandardPageBytes, kPageAlignLog);
            // The block leaves the pool for good, so it no longer needs a place reserved in the
            // free list.
            --pool.pages.created;
        }
        first->~Node();
        pool.nodes.give(first);
        first = next;
    }
}

// Disposes of one node that is already out of the list, and takes its bytes off page_bytes if
// given. The block becomes the spare, is freed, or is zeroed and returned to the pool, which holds
// at most four this way. Pins into the page must have been moved before the call.
void PageList::destroyNodeExt(MemoryPool &pool, Node *node, uint64_t *page_bytes,
                              bool skip_decommit, bool keep_block) {
    // A compressed page's block was handed back to the system lazily: its
    // bytes are undefined, so it is never kept.
    const bool was_compressed = node->compressed;
    node->dropCompressed();
    if (page_bytes) *page_bytes -= node->non_standard ? node->page.memory_len : kStandardPageBytes;
    const bool keep =
        keep_block && !was_compressed && node->page.memory_len != 0 &&
        (!node->non_standard || node->page.memory_len <= MemoryPool::kSpareBlockMaxBytes);
    if (keep) {
        // Its cells are cleared by whoever lays the next page out in it: row
        // by row as growth brings them into use, or at once.
        pool.releaseSpare();
        // The stores are zeroed here, and spare_cap is saved below so that the cells left stale
        // can still be located. A later page may then reuse the block without clearing it all at
        // once.
        node->page.zeroStoresForReuse();
        pool.spare_block = node->page.memory;
        pool.spare_block_len = node->non_standard ? node->page.memory_len : kStandardPageBytes;
        pool.spare_cap = node->page.capacity;
        pool.spare_cells_stale = true;
    } else if (node->non_standard) {
        if (node->page.memory_len) {
            pool.page_alloc.free(node->page.memory, node->page.memory_len, kPageAlignLog);
        }
    } else if (pool.pages.free_len >= 4) {
        pool.page_alloc.free(node->page.memory, kStandardPageBytes, kPageAlignLog);
        --pool.pages.created;
    } else {
        zeroAndDecommit(node->page.memory, node->page.memory_len, skip_decommit);
        pool.pages.give(node->page.memory);
    }
    node->~Node();
    pool.nodes.give(node);
}

// Works out how many free blocks are worth holding for the history to grow back into, given the
// blocks already in use. With 215 rows per page, 24 screen rows and a limit of 1000 history rows,
// that is (1000 + 24 + 214) / 215 + 1 = 6 blocks, so 4 more when 2 are in use. Without either
// limit it returns 0.
size_t PageList::parkingBound(size_t in_use) const {
    constexpr uint64_t kNone = UINT64_MAX;
    const uint64_t per_page = limits.rows_per_page != 0 ? limits.rows_per_page : 215;
    uint64_t blocks = kNone;
    if (limits.effectiveBytes() != kNone) blocks = limits.effectiveBytes() / kStandardPageBytes;
    const uint64_t history = limits.effectiveRows();
    // Guards the sum below from wrapping. An unlimited history fails this test and leaves only the
    // byte limit to decide.
    if (history <= kNone - rows - per_page)
        blocks = std::min(blocks, (history + rows + per_page - 1) / per_page + 1);
    if (blocks == kNone || blocks <= in_use) return 0;
    return static_cast<size_t>(blocks - in_use);
}

// Puts an unlinked node's block on the pool's free list, zeroed but still committed. When it
// returns false, nothing has been touched and the caller must dispose of the node another way.
bool PageList::parkBlock(Node *node, uint64_t *counter, size_t bound) {
    if (node->non_standard || node->compressed || node->page.memory_len == 0 ||
        pool.pages.free_len >= bound)
        return false;
    if (counter) *counter -= kStandardPageBytes;
    // The history growing back writes the block anyway: it stays committed.
    std::memset(node->page.memory, 0, node->page.memory_len);
    pool.pages.give(node->page.memory);
    node->~Node();
    pool.nodes.give(node);
    return true;
}

lib::Result<PageList> PageList::init(const lib::allocator::Allocator &alloc, uint16_t cols,
                                     uint16_t rows, std::optional<uint64_t> max_bytes,
                                     std::optional<uint64_t> max_rows,
                                     std::optional<lib::allocator::Allocator> page_alloc) {
    auto pool =
        MemoryPool::init(alloc, page_alloc.value_or(os::mach::TaggedPageAllocator::allocator(
                                    os::mach::TaggedPageAllocator::kTerminalTag)));
    if (!pool.ok()) return lib::Error::OutOfMemory;
    PageList pl;
    // Set before anything else can fail, so that an early return from here on has the destructor
    // release what was built.
    pl.live_ = true;
    pl.pool = pool.value();
    pl.cols = cols;
    pl.rows = rows;
    auto chain = initPages(pl.pool, pl.next_page_serial, cols, rows);
    if (!chain.ok()) return lib::Error::OutOfMemory; // pl's destructor frees the pool
    pl.first = chain->first;
    pl.last = chain->last;
    pl.page_bytes = chain->page_bytes;

    auto adj = Capacity::adjust(page::std_capacity, cols);
    const uint64_t per_page = adj.ok() ? adj->rows : 215;
    pl.limits.rows_per_page = per_page;
    // The lowest byte ceiling covers the pages a full screen needs plus one more. With 215 rows
    // per page, 500 rows give (500 + 214) / 215 + 1 = 4 pages, and any screen that fits one page
    // gets 2.
    pl.limits.min_byte_ceiling = rows > per_page && per_page > 0
                                     ? ((rows + per_page - 1) / per_page + 1) * kStandardPageBytes
                                     : 2 * kStandardPageBytes;
    pl.limits.max_bytes = max_bytes.value_or(UINT64_MAX);
    pl.limits.max_rows = max_rows.value_or(UINT64_MAX);
    pl.total_rows = rows;

    // Room is reserved up front so that the viewport pin can be entered below without a check.
    if (!pl.trackedReserve(2).ok()) return lib::Error::OutOfMemory;
    auto vp = pl.pool.takePin();
    if (!vp.ok()) return lib::Error::OutOfMemory;
    *vp.value() = Pin{pl.first, 0, 0, false};
    pl.viewport_pin = vp.value();
    slotOf(vp.value()) = pl.tracked_len_;
    pl.tracked_[pl.tracked_len_++] = vp.value();
    return PageList(std::move(pl));
}

PageList::PageList(PageList &&o) noexcept
    : pool(o.pool), first(o.first), last(o.last), next_page_serial(o.next_page_serial),
      page_bytes(o.page_bytes), spare_node(o.spare_node), recent_index(o.recent_index),
      recent_capacities(o.recent_capacities), limits(o.limits), total_rows(o.total_rows),
      viewport_pin(o.viewport_pin), viewport_row_cache(o.viewport_row_cache), cols(o.cols),
      rows(o.rows), viewport(o.viewport), generation(o.generation), tracked_(o.tracked_),
      tracked_len_(o.tracked_len_), tracked_cap_(o.tracked_cap_), live_(o.live_) {
    // The pool was copied member by member, so both objects name the same memory. Clearing live_
    // makes the source's deinit return at once and leaves the new object as the sole owner.
    o.live_ = false;
    o.tracked_ = nullptr;
    o.first = o.last = o.spare_node = nullptr;
}

// Safe to repeat, as live_ is cleared first. The pages are released before the pool because
// releasing them uses its allocator and gives their nodes back, and the pool frees only nodes it
// holds.
void PageList::deinit() {
    if (!live_) return;
    live_ = false;
    if (tracked_) pool.alloc.free(tracked_, tracked_cap_ * sizeof(Pin *), 3);
    tracked_ = nullptr;
    tracked_len_ = tracked_cap_ = 0;
    releasePages(pool, first);
    if (spare_node) releasePages(pool, spare_node);
    first = last = spare_node = nullptr;
    pool.deinit();
}

lib::Result<PageList::Builder>
PageList::Builder::init(const lib::allocator::Allocator &alloc,
                        const lib::allocator::Allocator &page_alloc) {
    auto pool = MemoryPool::init(alloc, page_alloc);
    if (!pool.ok()) return lib::Error::OutOfMemory;
    Builder b;
    b.pool = pool.value();
    return b;
}

// Adds a node at the end and charges its bytes. Rows are not counted here: they are summed when
// the list is made from the builder.
void PageList::Builder::append(Node *n) {
    n->next = nullptr;
    n->prev = last;
    if (last)
        last->next = n;
    else
        first = n;
    last = n;
    page_bytes += nodeBytes(*n);
}

// Makes a page that belongs to no list yet. Its bytes are not charged anywhere until the node is
// appended or prepended, and on failure nothing is left allocated.
lib::Result<PageList::Node *> PageList::createNode(MemoryPool &pool, const Capacity &c,
                                                   uint64_t serial) {
    const uint64_t size = pageSize(c);
    const bool non_standard = size > kStandardPageBytes;
    auto n = pool.nodes.create();
    if (!n.ok()) return n.error();
    uint8_t *block = allocPageBlock(pool, size);
    if (!block) {
        pool.nodes.give(n.value());
        return lib::Error::OutOfMemory;
    }
    Node *node = new (n.value()) Node();
    node->page = Page::initBuf(block, c);
    node->serial = serial;
    node->generation = serial;
    node->non_standard = non_standard;
    return node;
}

lib::Result<PageList> PageList::fromBuilder(Builder &b, uint16_t cols, uint16_t rows,
                                            std::optional<uint64_t> max_bytes,
                                            std::optional<uint64_t> max_rows) {
    // Everything that can fail comes first, from the builder's own pool, so
    // a failure hands the builder back untouched.
    constexpr size_t kTrackedCap = 2;
    auto **tracked = static_cast<Pin **>(b.pool.alloc.alloc(kTrackedCap * sizeof(Pin *), 3));
    if (!tracked) return lib::Error::OutOfMemory;
    auto vp = b.pool.takePin();
    if (!vp.ok()) {
        b.pool.alloc.free(tracked, kTrackedCap * sizeof(Pin *), 3);
        return lib::Error::OutOfMemory;
    }

    PageList pl;
    pl.live_ = true;
    pl.pool = b.pool;
    pl.first = b.first;
    pl.last = b.last;
    pl.page_bytes = b.page_bytes;
    pl.next_page_serial = b.next_serial;
    pl.cols = cols;
    pl.rows = rows;
    // The builder keeps no row total, so it is summed here. Finding the active area and enforcing
    // the limits later both depend on it.
    for (const Node *n = pl.first; n; n = n->next)
        pl.total_rows += n->page.size.rows;
    pl.setLimitsFor(cols, rows);
    pl.limits.max_bytes = max_bytes.value_or(UINT64_MAX);
    pl.limits.max_rows = max_rows.value_or(UINT64_MAX);
    pl.tracked_ = tracked;
    pl.tracked_cap_ = kTrackedCap;
    *vp.value() = pl.activeTop();
    pl.viewport_pin = vp.value();
    pl.tracked_[pl.tracked_len_++] = vp.value();

    // Ownership has passed to the list. Emptying the builder and marking it finished keeps its
    // deinit from freeing the same pages and pool again.
    b.pool = MemoryPool{};
    b.first = b.last = nullptr;
    b.page_bytes = 0;
    b.finished = true;
    return PageList(std::move(pl));
}

// Adds an older page in front of the history and charges its bytes and rows. No limit is enforced
// here, and pins need no change because they name a node and a row within it.
void PageList::prependNode(Node *n) {
    n->prev = nullptr;
    n->next = first;
    if (first)
        first->prev = n;
    else
        last = n;
    first = n;
    page_bytes += nodeBytes(*n);
    total_rows += n->page.size.rows;
    // The cached row is the pinned viewport's distance from the top of the list, so rows added
    // above push it down by that many.
    if (viewport == Viewport::pin && viewport_row_cache) *viewport_row_cache += n->page.size.rows;
    generation = (generation + 1) & kGenerationMask;
}

// Releases an unfinished builder's pages and pool. After a successful conversion to a list it does
// nothing.
void PageList::Builder::deinit() {
    if (finished) return;
    while (first) {
        Node *n = first;
        first = n->next;
        // Each node is cut loose before it is destroyed, and the next one is read first because
        // destroying the node ends its lifetime.
        if (first) first->prev = nullptr;
        n->prev = n->next = nullptr;
        destroyNodeExt(pool, n, &page_bytes, false);
    }
    last = nullptr;
    pool.deinit();
    finished = true;
}

// ---------------------------------------------------------------------------
// Links and pins

void PageList::unlink(Node *n) {
    if (n->prev)
        n->prev->next = n->next;
    else
        first = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        last = n->prev;
    n->prev = n->next = nullptr;
}

// A null `after` puts the node at the front of the list.
void PageList::insertAfter(Node *after, Node *n) {
    // Only the last page may keep stale rows: growth clears them as it adds
    // rows to it, and nothing else brings rows into use there.
    if (after && after->page.stale_rows) settleStaleRows(after->page);
    n->prev = after;
    n->next = after ? after->next : first;
    if (n->next)
        n->next->prev = n;
    else
        last = n;
    if (after)
        after->next = n;
    else
        first = n;
}

// `before` must be in the list. Rebuilding a page uses this to put the new page beside the old one
// before the old one is unlinked.
void PageList::insertBefore(Node *before, Node *n) {
    n->next = before;
    n->prev = before->prev;
    if (n->prev)
        n->prev->next = n;
    else
        first = n;
    before->prev = n;
}

// Sends each tracked pin on `from` to the top left of `to`. With `garbage` set the pins are also
// marked, so their holders can tell that the original position is gone.
void PageList::movePinsOff(Node *from, Node *to, bool garbage) {
    for (size_t i = 0; i < tracked_len_; ++i) {
        Pin *p = tracked_[i];
        if (p->node != from) continue;
        p->node = to;
        p->y = 0;
        p->x = 0;
        if (garbage) p->garbage = true;
    }
}

lib::Status PageList::trackedReserve(size_t n) {
    if (n <= tracked_cap_) return {};
    // At least doubles, so tracking many pins one at a time costs few copies: asking for 3 with
    // room for 2 gives 4.
    size_t cap = std::max<size_t>(n, tracked_cap_ * 2);
    auto *fresh = static_cast<Pin **>(pool.alloc.alloc(cap * sizeof(Pin *), 3));
    if (!fresh) return lib::Error::OutOfMemory;
    if (tracked_) {
        std::memcpy(fresh, tracked_, tracked_len_ * sizeof(Pin *));
        pool.alloc.free(tracked_, tracked_cap_ * sizeof(Pin *), 3);
    }
    tracked_ = fresh;
    tracked_cap_ = cap;
    return {};
}

// Copies `p` into a pin the list keeps up to date until untrackPin. A failure leaves the tracked
// set as it was.
lib::Result<PageList::Pin *> PageList::trackPin(const Pin &p) {
    auto rec = pool.takePin();
    if (!rec.ok()) return rec.error();
    if (!trackedReserve(tracked_len_ + 1).ok()) {
        pool.givePin(rec.value());
        return lib::Error::OutOfMemory;
    }
    *rec.value() = p;
    // A recycled record keeps the slot of its previous use, so the slot has to be written each
    // time a pin is tracked.
    slotOf(rec.value()) = tracked_len_;
    tracked_[tracked_len_++] = rec.value();
    return rec.value();
}

// Removes a pin in constant time by moving the last one into its place. With five pins, removing
// slot 1 moves the pin from slot 4 to slot 1 and updates its record. The order of the array
// therefore means nothing.
void PageList::untrackPin(Pin *p) {
    const size_t i = slotOf(p);
    // A pin whose slot does not lead back to it is not in this list's array, and is left alone.
    if (i >= tracked_len_ || tracked_[i] != p) return;
    tracked_[i] = tracked_[--tracked_len_];
    slotOf(tracked_[i]) = i;
    pool.givePin(p);
}

// Finds the first row of the active area by counting back from the end. With 24 rows, a last page
// of 10 and a page of 215 before it, 14 rows remain to be found there, so the area starts at row
// 215 - 14 = 201. `owed` shortens the count, though never below one row while the screen has any.
PageList::Pin PageList::activeTop(uint64_t owed) const {
    Node *n = last;
    uint64_t count = owed < rows ? rows - owed : std::min<uint64_t>(rows, 1);
    while (n && count > n->page.size.rows) {
        count -= n->page.size.rows;
        if (!n->prev) break;
        n = n->prev;
    }
    if (!n) return {};
    const uint64_t r = n->page.size.rows >= count ? n->page.size.rows - count : 0;
    return Pin{n, static_cast<uint16_t>(r), 0, false};
}

PageList::Pin PageList::getTopLeft(Tag space) const {
    switch (space) {
    case Tag::screen:
    // The screen and the history both begin at the oldest row and differ only in where they end.
    case Tag::history:
        return Pin{first, 0, 0, false};
    case Tag::active:
        return activeTop();
    case Tag::viewport:
        switch (viewport) {
        case Viewport::active:
            return activeTop();
        case Viewport::top:
            return Pin{first, 0, 0, false};
        case Viewport::pin:
            return *viewport_pin;
        }
    }
    return Pin{first, 0, 0, false};
}

std::optional<PageList::Pin> PageList::getBottomRight(Tag space) const {
    switch (space) {
    case Tag::active:
    case Tag::screen:
        if (!last) return std::nullopt;
        return Pin{last, static_cast<uint16_t>(last->page.size.rows - 1),
                   static_cast<uint16_t>(last->page.size.cols - 1), false};
    case Tag::viewport: {
        Pin tl = getTopLeft(Tag::viewport);
        tl.x = 0;
        if (!tl.node) return std::nullopt;
        // The viewport's last row lies rows - 1 below its first.
        auto r = tl.downOverflow(rows > 0 ? rows - 1 : 0);
        Pin p = r.pin; // runs out of nodes: the last row of the list
        p.x = static_cast<uint16_t>(p.node->page.size.cols - 1);
        p.garbage = false;
        return p;
    }
    // The history ends on the row just above the active area. When that row is on an earlier page,
    // pages without rows are skipped, and if there is none the history is empty.
    case Tag::history: {
        Pin a = activeTop();
        if (!a.node) return std::nullopt;
        if (a.y > 0)
            return Pin{a.node, static_cast<uint16_t>(a.y - 1),
                       static_cast<uint16_t>(a.node->page.size.cols - 1), false};
        for (Node *n = a.node->prev; n; n = n->prev)
            if (n->page.size.rows > 0)
                return Pin{n, static_cast<uint16_t>(n->page.size.rows - 1),
                           static_cast<uint16_t>(n->page.size.cols - 1), false};
        return std::nullopt;
    }
    }
    return std::nullopt;
}

// Turns a point relative to an area into a pin, or nullopt when it lies past the last row or
// column. With the area starting at row 200 of a 215-row page, y = 20 leaves 20 - 14 = 6 rows to
// go, which is row 5 of the next page.
std::optional<PageList::Pin> PageList::pin(point::Point pt) const {
    if (pt.coord.x >= cols) return std::nullopt;
    Pin start = getTopLeft(pt.space);
    if (!start.node) return std::nullopt;
    Node *n = start.node;
    uint64_t y = pt.coord.y;
    const uint64_t below = n->page.size.rows - 1 - start.y;
    uint64_t row;
    if (y <= below) {
        row = start.y + y;
    } else {
        uint64_t rest = y - below;
        n = n->next;
        while (n && rest > n->page.size.rows) {
            rest -= n->page.size.rows;
            n = n->next;
        }
        if (!n) return std::nullopt;
        row = rest - 1;
    }
    // A page may be narrower than the list, so the column is checked again against the page it
    // landed on.
    if (pt.coord.x >= n->page.size.cols) return std::nullopt;
    return Pin{n, static_cast<uint16_t>(std::min<uint64_t>(row, 65535)), pt.coord.x, false};
}

// The reverse of pin(): counts the rows from the start of the area to the pin. A pin above the
// start gives nullopt, but one below the end of the area still gets a point.
std::optional<point::Point> PageList::pointFromPin(Tag space, const Pin &p) const {
    const Pin start = getTopLeft(space);
    if (!start.node) return std::nullopt;
    uint64_t y;
    if (p.node == start.node) {
        if (p.y < start.y) return std::nullopt;
        y = p.y - start.y;
    } else {
        // Counts the rows left on the starting page, including the start row itself, so that y = 0
        // on the next page gives the right distance.
        uint64_t count = start.node->page.size.rows - start.y;
        Node *n = start.node->next;
        for (; n; n = n->next) {
            if (n == p.node) break;
            count += n->page.size.rows;
        }
        if (!n) return std::nullopt;
        y = count + p.y;
    }
    if (y > UINT32_MAX) return std::nullopt;
    return point::Point{space, {p.x, static_cast<uint32_t>(y)}};
}

// Moves down `n` rows across pages, clamping the column to a narrower page. Past the end it
// reports an overflow, the list's last row and how many rows could not be moved.
PageList::Pin::Overflow PageList::Pin::downOverflow(uint64_t n) const {
    const uint64_t below = node->page.size.rows - 1 - y;
    if (n <= below) return {false, Pin{node, static_cast<uint16_t>(y + n), x, false}, 0};
    // From here on `rest` counts from one: a rest of 1 is row 0 of the next page. Since it is
    // never zero inside the loop, pages without rows are passed over.
    uint64_t rest = n - below;
    Node *cur = node;
    for (Node *nx = node->next; nx; nx = nx->next) {
        cur = nx;
        if (rest <= nx->page.size.rows) {
            const uint16_t cx = std::min<uint16_t>(x, nx->page.size.cols - 1);
            return {false,
                    Pin{nx, static_cast<uint16_t>(std::min<uint64_t>(rest - 1, 65535)), cx, false},
                    0};
        }
        rest -= nx->page.size.rows;
    }
    const uint16_t cx = cur == node ? x : std::min<uint16_t>(x, cur->page.size.cols - 1);
    return {true, Pin{cur, static_cast<uint16_t>(cur->page.size.rows - 1), cx, false}, rest};
}

std::optional<PageList::Pin> PageList::Pin::down(uint64_t n) const {
    auto r = downOverflow(n);
    return r.overflow ? std::nullopt : std::optional<Pin>(r.pin);
}

std::optional<PageList::Pin> PageList::Pin::up(uint64_t n) const {
    auto r = upOverflow(n);
    return r.overflow ? std::nullopt : std::optional<Pin>(r.pin);
}

// The counterpart of downOverflow, stopping at the list's first row. From row 3, going up 10
// leaves 7 to go, which on a 215-row page above is row 215 - 7 = 208.
PageList::Pin::Overflow PageList::Pin::upOverflow(uint64_t n) const {
    if (n <= y) return {false, Pin{node, static_cast<uint16_t>(y - n), x, false}, 0};
    uint64_t rest = n - y;
    Node *cur = node;
    for (Node *pv = node->prev; pv; pv = pv->prev) {
        cur = pv;
        if (rest <= pv->page.size.rows) {
            const uint16_t cx = std::min<uint16_t>(x, pv->page.size.cols - 1);
            return {false, Pin{pv, static_cast<uint16_t>(pv->page.size.rows - rest), cx, false}, 0};
        }
        rest -= pv->page.size.rows;
    }
    const uint16_t cx = cur == node ? x : std::min<uint16_t>(x, cur->page.size.cols - 1);
    return {true, Pin{cur, 0, cx, false}, rest};
}

// ---------------------------------------------------------------------------
// Iterators

std::optional<PageList::Chunk> PageList::PageIterator::next() {
    if (!row) return std::nullopt;
    const Pin r = *row;
    Node *n = r.node;
    const uint16_t R = n->page.size.rows;
    if (direction == Direction::down) {
        switch (limit.kind) {
        case Limit::Kind::none:
            row = n->next ? std::optional<Pin>(Pin{n->next, 0, 0, false}) : std::nullopt;
            return Chunk{n, r.y, R};
        // With 12 rows wanted from row 210 of a 215-row page, the first chunk is 210 to 215 and
        // the next is 0 to 7 on the following page.
        case Limit::Kind::count: {
            const uint64_t a = R - r.y;
            const uint64_t t = std::min(limit.count, a);
            const uint64_t old = limit.count;
            limit.count -= t;
            if (old <= a) {
                row.reset();
            } else {
                // Here `t` is all the rows left on this page, so moving down by it lands exactly
                // on row 0 of the next page that has rows.
                auto d = r.downOverflow(t);
                row = d.overflow ? std::nullopt : std::optional<Pin>(d.pin);
            }
            return Chunk{n, r.y, static_cast<uint16_t>(r.y + t)};
        }
        case Limit::Kind::row:
            if (n == limit.row.node) {
                row.reset();
                // When the walk starts beyond the limit row on the same page, there is nothing to
                // return and the iteration ends.
                if (r.y <= limit.row.y)
                    return Chunk{n, r.y, static_cast<uint16_t>(limit.row.y + 1)};
                return std::nullopt;
            }
            row = n->next ? std::optional<Pin>(Pin{n->next, 0, 0, false}) : std::nullopt;
            return Chunk{n, r.y, R};
        }
    } else {
        switch (limit.kind) {
        case Limit::Kind::none:
            row = n->prev
                      ? std::optional<Pin>(Pin{
                            n->prev, static_cast<uint16_t>(n->prev->page.size.rows - 1), 0, false})
                      : std::nullopt;
            return Chunk{n, 0, static_cast<uint16_t>(r.y + 1)};
        case Limit::Kind::count: {
            const uint64_t a = uint64_t{r.y} + 1;
            const uint64_t t = std::min(limit.count, a);
            const uint64_t old = limit.count;
            limit.count -= t;
            if (old <= a) {
                row.reset();
            } else {
                // Here `t` is r.y + 1, one more than the rows above, so the move lands on the last
                // row of the previous page that has rows.
                auto u = r.upOverflow(t);
                row = u.overflow ? std::nullopt : std::optional<Pin>(u.pin);
            }
            return Chunk{n, static_cast<uint16_t>(r.y + 1 - t), static_cast<uint16_t>(r.y + 1)};
        }
        case Limit::Kind::row:
            if (n == limit.row.node) {
                row.reset();
                if (r.y >= limit.row.y)
                    return Chunk{n, limit.row.y, static_cast<uint16_t>(r.y + 1)};
                return std::nullopt;
            }
            row = n->prev
                      ? std::optional<Pin>(Pin{
                            n->prev, static_cast<uint16_t>(n->prev->page.size.rows - 1), 0, false})
                      : std::nullopt;
            return Chunk{n, 0, static_cast<uint16_t>(r.y + 1)};
        }
    }
    return std::nullopt;
}

namespace {

Row::SemanticPrompt markOf(const PageList::Pin &p) {
    // The page may be compressed, so it is restored before its row is read.
    return p.node->restore().getRow(p.y)->semanticPrompt();
}
// The column has to match as well as the row. Steps keep the column they started with, except
// where a narrower page clamps it.
bool atLimit(const PageList::Pin &p, const std::optional<PageList::Pin> &limit) {
    return limit && p.node == limit->node && p.y == limit->y && p.x == limit->x;
}
// One row down/up, skipping nodes without rows, column clamped per node.
std::optional<PageList::Pin> stepDown(const PageList::Pin &p) {
    if (p.y + 1u < p.node->page.size.rows) return PageList::Pin{p.node, uint16_t(p.y + 1), p.x};
    for (auto *n = p.node->next; n; n = n->next)
        if (n->page.size.rows > 0)
            return PageList::Pin{n, 0, std::min<uint16_t>(p.x, n->page.size.cols - 1)};
    return std::nullopt;
}
std::optional<PageList::Pin> stepUp(const PageList::Pin &p) {
    if (p.y > 0) return PageList::Pin{p.node, uint16_t(p.y - 1), p.x};
    for (auto *n = p.node->prev; n; n = n->prev)
        if (n->page.size.rows > 0)
            return PageList::Pin{n, uint16_t(n->page.size.rows - 1),
                                 std::min<uint16_t>(p.x, n->page.size.cols - 1)};
    return std::nullopt;
}

} // namespace

// Returns the start of each prompt once, at column 0, even when it spans several rows. With a
// prompt on row 5 continued on rows 6 and 7, going down returns row 5 and resumes at row 8, while
// going up meets row 7 first, climbs to row 5 and resumes at row 4.
std::optional<PageList::Pin> PageList::PromptIterator::next() {
    using SP = Row::SemanticPrompt;
    if (!current) return std::nullopt;
    std::optional<Pin> f = current;
    while (f && markOf(*f) == SP::none) {
        if (atLimit(*f, limit)) {
            current.reset();
            return std::nullopt;
        }
        f = direction == PageIterator::Direction::down ? stepDown(*f) : stepUp(*f);
    }
    if (!f) {
        current.reset();
        return std::nullopt;
    }
    const Pin found{f->node, f->y, 0, false};
    if (direction == PageIterator::Direction::down) {
        if (atLimit(*f, limit)) {
            current.reset();
            return found;
        }
        // Skips the continuation rows of the prompt just found, so that the next call does not
        // return them as prompts of their own.
        std::optional<Pin> w = stepDown(*f);
        while (w && markOf(*w) == SP::prompt_continuation) {
            if (atLimit(*w, limit)) {
                w.reset();
                break;
            }
            w = stepDown(*w);
        }
        current = w;
        return found;
    }
    if (markOf(*f) == SP::prompt) {
        current = atLimit(*f, limit) ? std::nullopt : stepUp(*f);
        return found;
    }
    if (atLimit(*f, limit)) {
        current.reset();
        return found;
    }
    Pin top = *f;
    std::optional<Pin> w = stepUp(*f);
    while (true) {
        // The limit or the top of the list came before the prompt's first row, so the row first
        // met stands for it.
        if (!w || atLimit(*w, limit)) {
            current.reset();
            return found;
        }
        const SP m = markOf(*w);
        if (m == SP::prompt) {
            current = stepUp(*w);
            return Pin{w->node, w->y, 0, false};
        }
        // These continuation rows have no starting prompt row above them, so the topmost one is
        // returned. The unmarked row is where the next call goes on.
        if (m == SP::none) {
            current = w;
            return Pin{top.node, top.y, 0, false};
        }
        // Another continuation row: it becomes the highest seen so far and the climb goes on.
        top = *w;
        w = stepUp(*w);
    }
}

// ---------------------------------------------------------------------------
// Growth, capacity and limits

lib::Result<PageList::Node *> PageList::takeNode(const Capacity &c, uint64_t size) {
    Node *node = nullptr;
    if (spare_node && !spare_node->non_standard && !spare_node->compressed &&
        size <= kStandardPageBytes) {
        node = spare_node;
        spare_node = nullptr;
        std::memset(node->page.memory, 0, node->page.memory_len);
        // The block's address must be saved before the node is destroyed and built again in the
        // same storage.
        uint8_t *block = node->page.memory;
        node->~Node();
        node = new (node) Node();
        node->page = Page::initBuf(block, c);
    } else {
        auto n = pool.nodes.create();
        if (!n.ok()) return n.error();
        uint8_t *block = allocPageBlock(pool, size);
        if (!block) {
            pool.nodes.give(n.value());
            return lib::Error::OutOfMemory;
        }
        page_bytes += size > kStandardPageBytes ? size : kStandardPageBytes;
        node = new (n.value()) Node();
        node->page = Page::initBuf(block, c);
    }
    node->non_standard = size > kStandardPageBytes;
    node->generation = next_page_serial;
    node->serial = next_page_serial++;
    return node;
}

// Uses the spare block without clearing its cells first, which spreads that work over the rows as
// they are added. Null means only that the caller must get its page elsewhere, not that the list
// is out of memory.
PageList::Node *PageList::takeSpareForGrowth(const Capacity &c, uint64_t size) {
    if (!pool.spare_block || !pool.spare_cells_stale) return nullptr;
    const bool standard = size <= kStandardPageBytes;
    if (pool.spare_block_len != (standard ? kStandardPageBytes : size)) return nullptr;
    // Same rows and columns: the same cell array, so every row word the new
    // page writes names the cell row it will clear, and its stores start
    // where the old page's (zeroed) ones did.
    if (pool.spare_cap.rows != c.rows || pool.spare_cap.cols != c.cols) return nullptr;
    auto n = pool.nodes.create();
    if (!n.ok()) return nullptr;
    uint8_t *block = pool.spare_block;
    pool.spare_block = nullptr;
    pool.spare_block_len = 0;
    pool.spare_cells_stale = false;
    Node *node = new (n.value()) Node();
    node->page = Page::initBuf(block, c);
    // The duty to clear the old cells moves from the pool to the page. Each row up to this count
    // must be cleared before it is used, by addBlankRow or settleStaleRows.
    node->page.stale_rows = c.rows;
    page_bytes += standard ? kStandardPageBytes : size;
    node->non_standard = !standard;
    node->generation = next_page_serial;
    node->serial = next_page_serial++;
    return node;
}

void PageList::settleStaleRows(Page &p) {
    // Rows below size.rows were cleared when they came into use, and clearing them again would
    // erase their text.
    for (uint32_t y = p.size.rows; y < p.stale_rows; ++y)
        std::memset(static_cast<void *>(p.getCells(p.getRow(y))), 0,
                    size_t{p.capacity.cols} * sizeof(Cell));
    p.stale_rows = 0;
}

// Call this after the pages are unlinked and their pins moved, because it compares the viewport
// with the active area as it now stands. The viewport pin's garbage mark is dropped, as the row it
// was moved to is a real position to show.
void PageList::fixViewportAfterPrune(uint64_t pruned) {
    if (viewport_pin) viewport_pin->garbage = false;
    const Pin a = activeTop();
    switch (viewport) {
    case Viewport::active:
        break;
    case Viewport::top:
        // With no history left above the active area, the top and the active view are the same,
        // and the view goes back to following new output.
        if (first == a.node && a.y == 0) viewport = Viewport::active;
        break;
    case Viewport::pin: {
        bool in_active = false;
        if (viewport_pin->node == a.node) {
            in_active = viewport_pin->y >= a.y;
        } else {
            for (Node *n = a.node ? a.node->next : nullptr; n; n = n->next)
                if (n == viewport_pin->node) in_active = true;
        }
        if (in_active) {
            viewport = Viewport::active;
        } else if (viewport_row_cache) {
            // The cached row shifts up by the rows removed: 300 becomes 85 after 215 are pruned. A
            // cached row of 100 was itself pruned, so the view falls back to the top.
            if (*viewport_row_cache < pruned) {
                viewport = Viewport::top;
            } else {
                *viewport_row_cache -= pruned;
            }
        }
        break;
    }
    }
}

// Drops whole pages from the front until the limit is met, so the history can end up well under
// it. With 24 rows, a limit of 1000 and pages of 215, a history of 1001 rows shrinks to 786.
void PageList::enforceLimits(Limits::Mode mode, bool skip_decommit, bool keep_block) {
    auto over = [&] {
        if (mode == Limits::Mode::bytes) return page_bytes > limits.effectiveBytes();
        return total_rows - rows > limits.effectiveRows();
    };
    // Testing the row count first also keeps total_rows - rows from wrapping below zero.
    if (total_rows <= rows || !over()) return;
    uint64_t pruned = 0;
    while (over() && total_rows > rows) {
        const Pin a = activeTop();
        // A page that holds the top of the active area is never pruned, even if the limit is still
        // exceeded.
        if (first == a.node || !first) break;
        Node *f = first;
        const uint64_t r = f->page.size.rows;
        // The pins must move before the unlink, which clears f->next.
        movePinsOff(f, f->next, true);
        unlink(f);
        destroyNodeExt(pool, f, &page_bytes, skip_decommit, keep_block);
        total_rows -= r;
        pruned += r;
    }
    if (pruned == 0) return;
    fixViewportAfterPrune(pruned);
}

namespace {

struct Usage {
    uint64_t styles, graphemes, strings, hyperlinks, cells;
    std::array<bool, 5> in_use;
};

uint64_t clampField(uint64_t v, uint64_t lo, uint64_t hi) { return std::min(std::max(v, lo), hi); }

} // namespace

// Adds one blank row at the end of the list. Null means the last page had room, and a node means a
// page was added or recycled to hold the row. A full last page leads to a new capacity based on
// recent use, then to reuse of the oldest page at the byte limit, and last to a spare or fresh
// page.
lib::Result<PageList::Node *> PageList::grow() {
    Node *l = last;
    if (l && l->page.size.rows < l->page.capacity.rows) {
        // A compressed page has no stale rows (they are cleared before it is
        // compressed), so leaving it compressed leaves the new row blank.
        if (l->compressed)
            ++l->page.size.rows;
        else
            addBlankRow(l->page);
        ++total_rows;
        enforceLimits(Limits::Mode::rows, true, true);
        return static_cast<Node *>(nullptr);
    }

    const Capacity b = baseCapacity();
    const uint64_t cr = b.rows;

    // Usage of the last page, scaled to a full page, with headroom.
    Capacity u = b;
    // The stores count as in use by default, which is what applies when the last page is
    // compressed and its usage is not read.
    std::array<bool, 5> flags{true, true, true, true, true};
    if (l && !l->compressed) {
        const Page &p = l->page;
        const uint64_t rws = p.size.rows;
        const uint64_t gbytes = uint64_t{p.grapheme_alloc.chunkCount()} * 16;
        const uint64_t sbytes = uint64_t{p.string_alloc.chunkCount()} * 32;
        const uint64_t cell_cap = static_cast<uint64_t>(p.hyperlink_map.capacity * 0.8);
        const uint64_t gbits = p.grapheme_alloc.usedChunks(p.memory);
        const uint64_t sbits = p.string_alloc.usedChunks(p.memory);
        const uint64_t entries = p.hyperlink_map.count(p.memory);
        // For each store, the amount in use and the most it can hold, in the order styles,
        // graphemes, strings, hyperlinks, hyperlink cells. The arrays below use the same order.
        struct M {
            uint64_t raw, cap;
        } m[5] = {{std::min<uint64_t>(p.styles.living, p.styles.item_cap), p.styles.item_cap},
                  {std::min(16 * gbits, gbytes), gbytes},
                  {std::min(32 * sbits, sbytes), sbytes},
                  {std::min<uint64_t>(p.hyperlink_set.living, p.hyperlink_set.item_cap),
                   p.hyperlink_set.item_cap},
                  {std::min(entries, cell_cap), cell_cap}};
        flags = {p.styles.living > 0, gbits > 0, sbits > 0, p.hyperlink_set.living > 0,
                 entries > 0};
        // Projects the use to a full page: 20 styles on 50 rows become 20 * 215 / 50 = 86 for 215
        // rows, but no more than the store can hold.
        uint64_t v[5];
        for (int i = 0; i < 5; ++i)
            v[i] = rws == 0 ? m[i].raw : std::min(m[i].raw * cr / rws, m[i].cap);
        const uint64_t s = v[0], g = v[1], t = v[2], h = v[3], c = v[4];
        // Adds half again as headroom, and divides by 0.8125 where a set needs slack. The 86
        // styles above become 129 + 1 = 130, and 130 / 0.8125 = 160.
        const uint64_t derived[5] = {
            s == 0 ? 0
                   : static_cast<uint64_t>(std::ceil(static_cast<double>(s * 3 / 2 + 1) / 0.8125)),
            g * 3 / 2, t * 3 / 2,
            h == 0 ? 0
                   : 48 * static_cast<uint64_t>(std::ceil(
                              static_cast<double>(std::max<uint64_t>(h * 3 / 2, 32) + 1) / 0.8125)),
            c * 3 / 2};
        const uint64_t current[5] = {p.capacity.styles, p.capacity.grapheme_bytes,
                                     p.capacity.string_bytes, p.capacity.hyperlink_bytes,
                                     p.capacity.hyperlink_cells};
        // A store is resized only when less than a third of it would be used. With room for 300
        // styles, 3 * 86 = 258 is below 300, so 160 is taken, and a busier store keeps its current
        // size.
        uint64_t out[5];
        for (int i = 0; i < 5; ++i)
            out[i] = 3 * v[i] < m[i].cap ? derived[i] : current[i];
        // The base capacity is the floor and the width of the field is the ceiling, so the casts
        // cannot cut a value short.
        u.styles = static_cast<uint16_t>(clampField(out[0], b.styles, 65535));
        u.grapheme_bytes = static_cast<uint32_t>(clampField(out[1], b.grapheme_bytes, UINT32_MAX));
        u.string_bytes = static_cast<uint32_t>(clampField(out[2], b.string_bytes, UINT32_MAX));
        u.hyperlink_bytes = static_cast<uint16_t>(clampField(out[3], b.hyperlink_bytes, 65535));
        u.hyperlink_cells = static_cast<uint16_t>(clampField(out[4], b.hyperlink_cells, 65535));
    }

    // Combine with the ring of recent capacities.
    Capacity c = u;
    bool any_valid = false;
    for (auto &e : recent_capacities)
        any_valid |= e.valid;
    if (any_valid) {
        // recent_index names the slot written next, so the one two steps on, modulo three, is the
        // newest entry.
        const RecentCapacity &k = recent_capacities[(recent_index + 2) % 3];
        RecentCapacity mx;
        for (auto &e : recent_capacities) {
            if (!e.valid) continue;
            mx.styles = std::max(mx.styles, e.styles);
            mx.grapheme_bytes = std::max(mx.grapheme_bytes, e.grapheme_bytes);
            mx.string_bytes = std::max(mx.string_bytes, e.string_bytes);
            mx.hyperlink_bytes = std::max(mx.hyperlink_bytes, e.hyperlink_bytes);
            mx.hyperlink_cells = std::max(mx.hyperlink_cells, e.hyperlink_cells);
        }
        // A store in use now, or on the page recorded last, gets the largest recent size, and an
        // idle one gets the newest. The current estimate is the floor in both cases. This keeps
        // one quiet page from shrinking a store that the next page would have to grow again.
        auto pick = [&](int i, auto kv, auto mv, auto uv) {
            auto v = (flags[i] || (k.valid && k.in_use[i])) ? mv : kv;
            return std::max(v, uv);
        };
        c.styles = pick(0, k.styles, mx.styles, u.styles);
        c.grapheme_bytes = pick(1, k.grapheme_bytes, mx.grapheme_bytes, u.grapheme_bytes);
        c.string_bytes = pick(2, k.string_bytes, mx.string_bytes, u.string_bytes);
        c.hyperlink_bytes = pick(3, k.hyperlink_bytes, mx.hyperlink_bytes, u.hyperlink_bytes);
        c.hyperlink_cells = pick(4, k.hyperlink_cells, mx.hyperlink_cells, u.hyperlink_cells);
    }
    c.cols = cols;
    c.rows = static_cast<uint16_t>(cr);

    // Standard page when it costs at most 10/9 of the exact page per row.
    uint64_t s = pageSize(c);
    if (s > kStandardPageBytes) {
        const uint64_t extra = Page::MetaLayout::init(c).total_size;
        // A first estimate of one row's cost: 80 columns come to 648 bytes. The loop below then
        // lowers the row count until the real layout fits a standard page.
        const uint64_t row_bytes = uint64_t{cols} * 8 + 8;
        uint64_t r = 0;
        if (extra <= kStandardPageBytes - 1 && kStandardPageBytes - extra >= row_bytes) {
            r = (kStandardPageBytes - extra) / row_bytes;
            while (r > 0) {
                Capacity t = c;
                t.rows = static_cast<uint16_t>(std::min<uint64_t>(r, 65535));
                if (pageSize(t) <= kStandardPageBytes) break;
                --r;
            }
        }
        // Compares bytes per row without dividing. If the exact page takes 1.2 standard pages for
        // 215 rows, a standard page with 170 rows is chosen, as 170 * 1.2 * 10 = 2040 is at least
        // 215 * 9 = 1935. With 160 rows it gives 1920 and the larger page is kept.
        if (r > 0 && r * s * 10 >= cr * kStandardPageBytes * 9) {
            c.rows = static_cast<uint16_t>(std::min<uint64_t>(r, 65535));
            s = pageSize(c);
        } else if (s >= kFourGiB) {
            c = b;
            s = pageSize(c);
        }
    }
    const uint64_t cost = s > kStandardPageBytes ? s : kStandardPageBytes;

    // Records the estimate for this page, not the combined capacity, so that old peaks drop out of
    // the ring after three pages. It runs only once a page has been obtained.
    auto writeRing = [&] {
        RecentCapacity &e = recent_capacities[recent_index];
        e.valid = true;
        e.styles = u.styles;
        e.grapheme_bytes = u.grapheme_bytes;
        e.string_bytes = u.string_bytes;
        e.hyperlink_bytes = u.hyperlink_bytes;
        e.hyperlink_cells = u.hyperlink_cells;
        e.in_use = flags;
        recent_index = (recent_index + 1) % 3;
    };

    // At the byte limit, reuse the oldest page.
    Node *f = first;
    if (f && f != l && page_bytes + cost > limits.effectiveBytes()) {
        const uint64_t frows = f->page.size.rows;
        unlink(f);
        total_rows -= frows;
        // Even with the new row the list would not fill the screen, so the oldest page is still
        // needed. It goes back to the front and a page is added over the limit.
        if (total_rows + 1 < rows) {
            insertAfter(nullptr, f);
            total_rows += frows;
        } else {
            if (viewport == Viewport::pin && viewport_row_cache) {
                // This is settled before the pins are moved: if the pinned row was on the recycled
                // page, the view changes to the top.
                if (*viewport_row_cache < frows)
                    viewport = Viewport::top;
                else
                    *viewport_row_cache -= frows;
            }
            // The page is already unlinked, so `first` is now the page that followed it.
            movePinsOff(f, first, true);
            if (viewport_pin) viewport_pin->garbage = false;
            if (!f->non_standard && s <= kStandardPageBytes) {
                // Laid out again with the same rows and columns, the page
                // keeps its old cells until growth brings each row into use:
                // only the stores are zeroed now.
                const bool same_shape = !f->compressed && f->page.capacity.rows == c.rows &&
                                        f->page.capacity.cols == c.cols;
                f->dropCompressed();
                uint8_t *block = f->page.memory;
                if (same_shape)
                    f->page.zeroStoresForReuse();
                else
                    std::memset(block, 0, f->page.memory_len);
                f->page = Page::initBuf(block, c);
                // Set after the layout, since initBuf replaces the whole page value. The next line
                // then clears the first row before it is used.
                if (same_shape) f->page.stale_rows = c.rows;
                addBlankRow(f->page);
                insertAfter(last, f);
                ++total_rows;
                writeRing();
                // The node now holds different rows, so it gets a new serial as a fresh page
                // would. page_bytes stays as it is, because the block never left the list's
                // account.
                f->generation = next_page_serial;
                f->serial = next_page_serial++;
                enforceLimits(Limits::Mode::bytes, false);
                enforceLimits(Limits::Mode::rows, false);
                return f;
            }
            destroyNodeExt(pool, f, &page_bytes, false);
        }
    }

    // A spare node that fits is used before the pool's spare block, through takeNode.
    const bool spare_node_fits = spare_node && !spare_node->non_standard &&
                                 !spare_node->compressed && s <= kStandardPageBytes;
    Node *node = spare_node_fits ? nullptr : takeSpareForGrowth(c, s);
    if (!node) {
        auto n = takeNode(c, s);
        if (!n.ok()) return n.error();
        node = n.value();
    }
    insertAfter(last, node);
    writeRing();
    addBlankRow(node->page);
    ++total_rows;
    // The new page is the last one and pruning stops at the page where the active area begins, so
    // `node` is still in the list when it is returned.
    enforceLimits(Limits::Mode::bytes, false);
    enforceLimits(Limits::Mode::rows, true, true);
    return node;
}

namespace {

// The size a store gets when it grows from nothing, and the largest value its capacity field can
// hold.
struct DimInfo {
    uint64_t when_zero;
    uint64_t largest;
};

uint64_t dimValue(const Capacity &c, PageList::Dimension d) {
    switch (d) {
    case PageList::Dimension::styles:
        return c.styles;
    case PageList::Dimension::grapheme_bytes:
        return c.grapheme_bytes;
    case PageList::Dimension::hyperlink_bytes:
        return c.hyperlink_bytes;
    case PageList::Dimension::hyperlink_cells:
        return c.hyperlink_cells;
    case PageList::Dimension::string_bytes:
        return c.string_bytes;
    }
    return 0;
}

void setDim(Capacity &c, PageList::Dimension d, uint64_t v) {
    switch (d) {
    case PageList::Dimension::styles:
        c.styles = static_cast<uint16_t>(v);
        break;
    case PageList::Dimension::grapheme_bytes:
        c.grapheme_bytes = static_cast<uint32_t>(v);
        break;
    case PageList::Dimension::hyperlink_bytes:
        c.hyperlink_bytes = static_cast<uint16_t>(v);
        break;
    case PageList::Dimension::hyperlink_cells:
        c.hyperlink_cells = static_cast<uint16_t>(v);
        break;
    case PageList::Dimension::string_bytes:
        c.string_bytes = static_cast<uint32_t>(v);
        break;
    }
}

DimInfo dimInfo(PageList::Dimension d) {
    switch (d) {
    case PageList::Dimension::styles:
        return {16, 65535};
    case PageList::Dimension::grapheme_bytes:
        return {1024, UINT32_MAX};
    case PageList::Dimension::hyperlink_bytes:
        return {192, 65535};
    case PageList::Dimension::hyperlink_cells:
        return {64, 65535};
    case PageList::Dimension::string_bytes:
        return {2048, UINT32_MAX};
    }
    return {0, 0};
}

} // namespace

// Replaces a page by a copy with one store enlarged, or with the same sizes when no dimension is
// given, which rebuilds its sets. The old node is destroyed, so callers must go on with the one
// returned. On failure the old node stays in the list.
lib::Result<PageList::Node *> PageList::increaseCapacity(Node *node, std::optional<Dimension> dim) {
    Page &old = node->restore();
    const Capacity p = old.capacity;
    Capacity n = p;
    if (dim) {
        const DimInfo info = dimInfo(*dim);
        const uint64_t cur = dimValue(p, *dim);
        uint64_t doubled;
        // The store is already at its limit. This error is also what ends the retries in
        // cloneRowGrowCapacity.
        if (cur == info.largest) return lib::Error::OutOfSpace;
        if (cur == 0)
            doubled = info.when_zero;
        else if (cur > info.largest / 2)
            doubled = info.largest;
        else
            doubled = cur * 2;
        Capacity t = p;
        setDim(t, *dim, doubled);
        if (pageSize(t) >= kFourGiB) return lib::Error::OutOfSpace;

        uint64_t u = 0;
        switch (*dim) {
        case Dimension::styles:
            u = old.styles.living;
            break;
        case Dimension::grapheme_bytes:
            u = 16 * old.grapheme_alloc.usedChunks(old.memory);
            break;
        case Dimension::string_bytes:
            u = 32 * old.string_alloc.usedChunks(old.memory);
            break;
        case Dimension::hyperlink_bytes:
            u = 48 * static_cast<uint64_t>(
                         std::ceil(static_cast<double>(old.hyperlink_set.living + 1) / 0.8125));
            break;
        case Dimension::hyperlink_cells:
            u = old.hyperlink_map.count(old.memory);
            break;
        }
        uint64_t chosen = doubled;
        if (u > 0 && old.size.rows > 0) {
            const uint64_t crows = p.rows;
            uint64_t floor_v = 0;
            switch (*dim) {
            case Dimension::styles:
                floor_v = 128;
                break;
            case Dimension::grapheme_bytes:
                floor_v = 8192;
                break;
            case Dimension::hyperlink_bytes:
                floor_v =
                    48 * static_cast<uint64_t>(std::ceil(static_cast<double>(crows + 1) / 0.8125));
                break;
            case Dimension::hyperlink_cells:
                floor_v = crows;
                break;
            case Dimension::string_bytes:
                floor_v = 64 * crows;
                break;
            }
            // Projects the use to a full page plus a quarter, so a page that fills fast is not
            // rebuilt at each doubling. With 100 styles on 20 of 215 rows this is 1075 + 268 =
            // 1343, taken over a doubling from 128 to 256. The bound of 32 times the current size,
            // or of the floor if larger, limits the jump.
            uint64_t e = u * crows / old.size.rows;
            e += e / 4;
            e = std::min({e, 32 * std::max(cur, floor_v), info.largest});
            if (e > doubled) {
                Capacity te = p;
                setDim(te, *dim, e);
                if (pageSize(te) < kFourGiB) chosen = e;
            }
        }
        setDim(n, *dim, chosen);
    }

    const uint64_t s = pageSize(n);
    auto made = takeNode(n, s);
    if (!made.ok()) return made.error();
    Node *fresh = made.value();
    Page &np = fresh->page;
    np.size.rows = old.size.rows;
    np.dirty = old.dirty;
    // A page narrowed in place keeps its wider capacity; the rebuilt page
    // keeps the width the list has.
    np.size.cols = old.size.cols;
    for (uint16_t y = 0; y < old.size.rows; ++y) {
        // Cannot fail: no store of the new page is smaller than the old one's.
        (void)np.clonePartialRowFrom(old, np.getRow(y), old.getRow(y), 0, old.size.cols);
    }
    // The copy has the same rows in the same places, so a pin only changes its node and keeps its
    // position.
    for (size_t i = 0; i < tracked_len_; ++i)
        if (tracked_[i]->node == node) tracked_[i]->node = fresh;
    insertBefore(node, fresh);
    unlink(node);
    destroyNodeExt(pool, node, &page_bytes, false);
    return fresh;
}

namespace {

// Maps a failed copy to the store that was too small. No dimension with `known` set means a set
// must be rebuilt at its current size, and `known` false means that enlarging the page would not
// help.
std::optional<PageList::Dimension> dimensionFor(lib::Error e, bool &known) {
    known = true;
    switch (e) {
    case lib::Error::HyperlinkMapOutOfMemory:
        return PageList::Dimension::hyperlink_cells;
    case lib::Error::StyleSetOutOfMemory:
        return PageList::Dimension::styles;
    case lib::Error::StringAllocOutOfMemory:
        return PageList::Dimension::string_bytes;
    case lib::Error::HyperlinkSetOutOfMemory:
        return PageList::Dimension::hyperlink_bytes;
    case lib::Error::GraphemeMapOutOfMemory:
    case lib::Error::GraphemeAllocOutOfMemory:
        return PageList::Dimension::grapheme_bytes;
    case lib::Error::StyleSetNeedsRehash:
    case lib::Error::HyperlinkSetNeedsRehash:
        return std::nullopt;
    default:
        known = false;
        return std::nullopt;
    }
}

} // namespace

// Copies a row into the node's page, enlarging the page each time a store runs out. The node may
// be replaced on the way, so the caller must use the returned one. The flag is true when only the
// plain text could be kept.
PageList::CloneResult PageList::cloneRowGrowCapacity(Node *node, uint16_t dst_y, const Page &src,
                                                     uint16_t src_y) {
    // A source row in the node's own page moves with the page when it is
    // rebuilt, so it is always read from the node's current page.
    const bool same = src.memory == node->page.memory;
    // Bounded: each round at least doubles one store, and every store reaches
    // its largest size (OutOfSpace) after at most 32 doublings.
    for (int round = 0; round < 256; ++round) {
        Page &p = node->restore();
        const Page &from = same ? p : src;
        auto r = p.clonePartialRowFrom(from, p.getRow(dst_y), from.getRow(src_y), 0, p.size.cols);
        if (r.ok()) return {node, false};
        bool known = false;
        auto dim = dimensionFor(r.error(), known);
        if (!known) break;
        auto grown = increaseCapacity(node, dim);
        if (!grown.ok()) break;
        node = grown.value();
    }
    // The stores cannot grow any further (or memory ran out): keep the row's
    // text rather than leave it half copied.
    Page &p = node->restore();
    const Page &from = same ? p : src;
    page::clonePlain(p, p.getRow(dst_y), from, from.getRow(src_y));
    return {node, true};
}

// Removes the rows above the active area. If that area starts at row 40 of the third page, the
// first two pages are dropped and 40 rows are cut from the third. Pins on removed rows are marked
// as garbage.
void PageList::eraseHistory() {
    auto br = getBottomRight(Tag::history);
    if (!br) {
        fixViewportAfterPrune(0);
        return;
    }
    uint64_t erased = 0;
    Node *n = first;
    const Node *stop = br->node;
    // The blocks that stay: the page the history ends in when it goes on
    // into the active area, every page after it, and the block kept for
    // growth at the history limit.
    size_t staying = (br->y + 1u < stop->page.size.rows ? 1 : 0) + (pool.spare_block ? 1 : 0);
    for (const Node *k = stop->next; k; k = k->next)
        ++staying;
    const size_t park = parkingBound(staying);
    while (n) {
        // Read before the node is unlinked, which clears its links, and before it is destroyed.
        Node *next = n->next;
        const bool last_chunk = n == stop;
        const uint16_t end = last_chunk ? static_cast<uint16_t>(br->y + 1) : n->page.size.rows;
        if (end == n->page.size.rows) {
            movePinsOff(n, next, true);
            unlink(n);
            if (!parkBlock(n, &page_bytes, park)) destroyNodeExt(pool, n, &page_bytes, false);
            erased += end;
        } else {
            cutTopRows(n, end, n->restore().size.cols);
            erased += end;
        }
        if (last_chunk) break;
        n = next;
    }
    // The totals are corrected before the viewport is fixed. The erased rows are also what a
    // cached viewport row must be reduced by.
    total_rows -= erased;
    fixViewportAfterPrune(erased);
}

// Removes the first `end` rows of a page by moving row words, not cells. The removed rows end up
// at the bottom, are blanked and fall outside the page's size. The caller has to correct
// total_rows.
void PageList::cutTopRows(Node *n, uint16_t end, uint16_t clear_cols) {
    Page &p = n->restore();
    n->serial = next_page_serial++;
    const uint16_t used = p.size.rows;
    // With 10 rows and 3 to cut, rows 0 to 6 are swapped with rows 3 to 9, which brings the kept
    // rows up in order and leaves the cut ones in rows 7 to 9.
    for (uint16_t i = 0; i + end < used; ++i) {
        std::swap(p.getRow(i)->raw, p.getRow(i + end)->raw);
        p.getRow(i)->setDirty(true);
    }
    for (uint16_t y = used - end; y < used; ++y) {
        Row *row = p.getRow(y);
        p.clearCells(row, 0, clear_cols);
        // A row word also holds the offset of its cells. Everything but that offset is reset,
        // since losing it would leave the row without cells of its own. Rows past the page's size
        // must be blank, because growth marks them so without looking.
        const uint32_t off = row->cells();
        row->raw = off;
        row->setDirty(true);
        row->setKnownBlank(true);
    }
    for (size_t i = 0; i < tracked_len_; ++i) {
        Pin *pin = tracked_[i];
        if (pin->node != n) continue;
        if (pin->y < end) {
            pin->y = 0;
            pin->x = 0;
            pin->garbage = true;
        } else {
            pin->y = static_cast<uint16_t>(pin->y - end);
        }
    }
    p.size.rows = static_cast<uint16_t>(used - end);
}

// Scrolls the screen's contents into the history by adding rows until the active area is blank.
// With 24 rows of which the last 5 are blank, 19 are added, and a blank screen adds none. If
// memory runs out, the rows added so far stay.
lib::Status PageList::scrollClear() {
    uint32_t blank = 0;
    std::optional<Pin> p =
        last ? std::optional<Pin>(Pin{last, uint16_t(last->page.size.rows - 1), 0, false})
             : std::nullopt;
    while (p && blank < rows) {
        Page &pg = p->node->restore();
        const Row *row = pg.getRow(p->y);
        // A row marked blank needs no scan. A row without the mark may still be blank, so its
        // cells are read.
        bool is_blank = row->knownBlank();
        if (!is_blank) {
            is_blank = true;
            const Cell *cs = pg.getCells(row);
            for (uint16_t x = 0; x < std::min(cols, pg.size.cols); ++x) {
                const Cell c = cs[x];
                // A cell with only a background colour, or one that is part of a wide character,
                // counts as content although it has no text.
                if ((c.raw & Cell::kContentMask) != 0 ||
                    c.contentTag() >= Cell::ContentTag::bg_color_palette ||
                    c.wide() != Cell::Wide::narrow) {
                    is_blank = false;
                    break;
                }
            }
        }
        if (!is_blank) break;
        ++blank;
        p = p->up(1);
    }
    if (blank >= rows) return {};
    for (uint32_t i = 0; i < rows - blank; ++i) {
        auto r = grow();
        if (!r.ok()) return r.error();
    }
    return {};
}

// Compresses a page through a scratch buffer and reports whether that worked. It returns false for
// a page already compressed, too small to gain, too large for the compressor, or when no scratch
// memory is available.
bool PageList::compressPage(Node *node) {
    if (node->compressed) return false;
    const size_t len = node->page.memory_len;
    if (len <= kCompressMinGain || len > compress::lz4::kMaxInputBytes) return false;
    // Up to this length the scratch span below fits a standard block, so one can be borrowed from
    // the pool. A longer page needs a buffer of its own for the duration of the call.
    const bool one_off = len > kStandardPageBytes + kCompressMinGain;
    uint8_t *scratch = nullptr;
    if (one_off) {
        scratch = static_cast<uint8_t *>(pool.alloc.alloc(len, kPageAlignLog));
    } else {
        auto b = pool.pages.create();
        if (b.ok()) {
            scratch = static_cast<uint8_t *>(b.value());
            (void)lib::vm::recommit(scratch, kStandardPageBytes);
        }
    }
    if (!scratch) return false;
    // The span is shorter than the page by the least gain worth having, so a result that fits in
    // it has saved at least that much. The length check above keeps the subtraction from wrapping.
    const size_t span_len = std::min(len - kCompressMinGain, one_off ? len : kStandardPageBytes);
    const bool ok = compressNodeWith(*node, pool.alloc, {scratch, span_len});
    if (one_off) {
        pool.alloc.free(scratch, len, kPageAlignLog);
    } else {
        // Give the scratch block back zeroed and decommitted, as the pool
        // keeps every parked block.
        zeroAndDecommit(scratch, span_len, false);
        pool.pages.give(scratch);
    }
    return ok;
}

} // namespace terminal
