// The page list of one screen: a doubly linked list of nodes, oldest first,
// each owning one page block. The last `rows` rows are the active area, the
// rows above them the scrollback. The list owns its memory pools (nodes,
// standard 397,312-byte blocks, pin records), the scrollback limits and the
// tracked pins that every structural change rewrites.
//
// Single-threaded: a page list belongs to one screen and one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"
#include "page/page.h"
#include "page/point.h"

namespace datastruct::untouched_pool {

// A pool that never writes into its items: free items are remembered in a
// side array, so a decommitted page block waiting here stays untouched. The
// array's capacity is always at least `created`, so returning an item never
// allocates and cannot fail.
struct UntouchedPool {
    lib::allocator::Allocator item_alloc;
    lib::allocator::Allocator list_alloc;
    size_t item_size = 0;
    uint8_t item_align_log = 0;
    void **free = nullptr;
    size_t free_len = 0;
    size_t free_cap = 0;
    size_t created = 0;

    [[nodiscard]] lib::Result<void *> create();
    void give(void *item) { free[free_len++] = item; }
    // Frees the pooled items and the list; every created item must be back.
    void deinit();
    [[nodiscard]] lib::Status reserveList(size_t cap);
};

} // namespace datastruct::untouched_pool

namespace terminal {

class PageList {
  public:
    struct Node {
        Node *prev = nullptr;
        Node *next = nullptr;
        page::Page page;
        // While compressed, the block's bytes are undefined (the kernel may
        // have dropped them) and live here instead; the block keeps its
        // address and the descriptor still describes it.
        struct CompressedCopy {
            uint8_t *bytes = nullptr;
            size_t len = 0;
            lib::allocator::Allocator alloc;
        } compressed_copy;
        bool compressed = false;
        // Renewed whenever the rows of the page move (swaps, removals), so
        // caches keyed by it see the change.
        uint64_t serial = 0;
        // Set only when a page is laid out in the node's memory, never when
        // rows move: while a node keeps its generation, every store entry of
        // its page still lives at the same id. Values are unique within a
        // list (they come from the serial counter), so a node reused from the
        // pool never matches a generation remembered for an earlier page.
        uint64_t generation = 0;
        bool non_standard = false;

        // The only way to reach the page: decompresses it first when needed.
        page::Page &restore() {
            if (compressed) restoreSlow();
            return page;
        }
        // For nodes about to be freed or reused: drops the compressed copy
        // without decompressing.
        void dropCompressed();

        // A readable page without changing the node: the node's own page, or a
        // decompressed copy in a buffer from `alloc` the caller frees.
        struct PreservedPage {
            page::Page page;
            uint8_t *buffer = nullptr; // null when the node's own page is returned
            size_t len = 0;
            lib::allocator::Allocator alloc;
            void deinit();
        };
        [[nodiscard]] lib::Result<PreservedPage>
        pagePreservingState(const lib::allocator::Allocator &alloc) const;

      private:
        void restoreSlow();
    };

    // Bytes a page must save for its compressed copy to be kept.
    static constexpr size_t kCompressMinGain = 33;

    // Compresses a node's page into `scratch` (at least page length - 33
    // bytes), keeps an exact-size copy from `alloc` and decommits the block.
    // Returns whether the node is now compressed; every failure leaves it plain.
    static bool compressNodeWith(Node &node, const lib::allocator::Allocator &alloc,
                                 std::span<uint8_t> scratch);

    struct PinOverflow;
    struct Pin {
        Node *node = nullptr;
        uint16_t y = 0;
        uint16_t x = 0;
        // The row this pin named was removed and the pin moved to a surviving
        // row; its owner decides what that means.
        bool garbage = false;

        friend bool operator==(const Pin &a, const Pin &b) {
            return a.node == b.node && a.y == b.y && a.x == b.x;
        }
        // The row and cell the pin names, restoring a compressed page first.
        struct RowAndCell {
            page::Row *row;
            page::Cell *cell;
        };
        RowAndCell rowAndCell() const {
            page::Page &p = node->restore();
            page::Row *r = p.getRow(y);
            return {r, p.getCells(r) + x};
        }

        using Overflow = PinOverflow;
        Overflow downOverflow(uint64_t n) const;
        Overflow upOverflow(uint64_t n) const;
        std::optional<Pin> down(uint64_t n) const;
        std::optional<Pin> up(uint64_t n) const;
    };
    struct PinOverflow {
        bool overflow = false; // false: `pin` is the moved pin
        Pin pin;               // the moved pin, or the end reached
        uint64_t remaining = 0;
    };

    enum class Viewport : uint8_t { active = 0, top = 1, pin = 2 };

    struct Limits {
        enum class Mode : uint8_t { bytes, rows };
        uint64_t max_bytes = UINT64_MAX;
        uint64_t min_byte_ceiling = 0;
        uint64_t max_rows = UINT64_MAX;
        uint64_t rows_per_page = 0;
        uint64_t effectiveBytes() const {
            return max_bytes > min_byte_ceiling ? max_bytes : min_byte_ceiling;
        }
        uint64_t effectiveRows() const {
            return max_rows > rows_per_page ? max_rows : rows_per_page;
        }
    };

    // Store dimensions that increaseCapacity can grow.
    enum class Dimension : uint8_t {
        styles = 0,
        grapheme_bytes = 1,
        hyperlink_bytes = 2,
        hyperlink_cells = 3,
        string_bytes = 4
    };

    struct RecentCapacity {
        bool valid = false;
        uint32_t grapheme_bytes = 0;
        uint32_t string_bytes = 0;
        uint16_t styles = 0;
        uint16_t hyperlink_bytes = 0;
        uint16_t hyperlink_cells = 0;
        // styles, graphemes, strings, hyperlinks, hyperlinked cells
        std::array<bool, 5> in_use{};
    };

    struct MemoryPool {
        lib::allocator::Allocator alloc;
        lib::allocator::Allocator page_alloc;
        datastruct::untouched_pool::UntouchedPool nodes;
        datastruct::untouched_pool::UntouchedPool pages;
        // Pin records: an arena of chunks with a free list threaded through
        // freed records.
        void *pin_chunks = nullptr; // singly linked through each chunk's first word
        void *pin_free = nullptr;
        size_t pin_chunk_used = 0;
        size_t pin_chunk_cap = 0;
        // The last block the history limit pruned during growth, kept for the
        // next page growth makes: at the limit every new page replaces one
        // just pruned, and reusing a block in place costs far less than
        // zeroing it whole or faulting in a fresh mapping page by page. Its
        // stores are zeroed when it is kept; while `spare_cells_stale` its
        // cell rows still hold the old page's cells, which growth clears row
        // by row when it lays out a page of the same rows and columns
        // (`spare_cap`), and anyone else clears at once. A standard block or
        // a larger one of at most kSpareBlockMaxBytes; at most one per pool,
        // so memory stays bounded.
        static constexpr uint64_t kSpareBlockMaxBytes = 16ull << 20;
        uint8_t *spare_block = nullptr;
        uint64_t spare_block_len = 0; // the block's length: 397,312 for a standard one
        page::Capacity spare_cap{};   // the capacity of the page that used it last
        bool spare_cells_stale = false;

        // Clears the spare block's stale cells, if any: it is then all zeros.
        void settleSpare();
        // Gives the spare block up: back on the free list when it is a
        // standard one and there is room, else to the page allocator.
        void releaseSpare();

        [[nodiscard]] static lib::Result<MemoryPool>
        init(const lib::allocator::Allocator &alloc, const lib::allocator::Allocator &page_alloc);
        void deinit();
        [[nodiscard]] lib::Result<Pin *> takePin();
        void givePin(Pin *p);
    };

    // The rows of one node a walk yields: [start, end) of its page.
    struct Chunk {
        Node *node;
        uint16_t start;
        uint16_t end;
    };

    struct PageIterator {
        enum class Direction : uint8_t { down, up };
        struct Limit {
            enum class Kind : uint8_t { none, count, row };
            Kind kind = Kind::none;
            uint64_t count = 0;
            Pin row;
        };
        std::optional<Pin> row;
        Limit limit;
        Direction direction = Direction::down;
        std::optional<Chunk> next();
    };

    struct PromptIterator {
        std::optional<Pin> current;
        std::optional<Pin> limit;
        PageIterator::Direction direction = PageIterator::Direction::down;
        std::optional<Pin> next();
    };

    // A page list under construction by a decoder: its own pool, node chain
    // and byte counter. Once finished its nodes belong to a list.
    struct Builder {
        MemoryPool pool;
        Node *first = nullptr;
        Node *last = nullptr;
        uint64_t page_bytes = 0;
        uint64_t next_serial = 0;
        bool finished = false;

        [[nodiscard]] static lib::Result<Builder> init(const lib::allocator::Allocator &alloc,
                                                       const lib::allocator::Allocator &page_alloc);
        // A node with an empty page of capacity `c`, not yet in the chain.
        [[nodiscard]] lib::Result<Node *> createNode(const page::Capacity &c) {
            return PageList::createNode(pool, c, next_serial++);
        }
        // Links a node of createNode after the last one and counts its bytes.
        void append(Node *n);
        // Releases a node of createNode that never joined the chain.
        void discard(Node *n) { destroyNodeExt(pool, n, nullptr, false); }
        // Frees an unfinished builder with its nodes and pages.
        void deinit();
    };

    // The options of a resize. Never written by the resize; where it needs
    // other values it works on a copy.
    struct Resize {
        struct Cursor {
            Pin *pin = nullptr; // the cursor's tracked pin, when it has one
            uint16_t x = 0;     // position in the active area
            uint16_t y = 0;
        };
        struct PromptClear {
            Pin *start = nullptr; // tracked: the first row the shell will redraw
            bool to_end = false;  // every row after `start` is cleared too
        };
        std::optional<Cursor> cursor;
        std::optional<PromptClear> prompt_clear;
        std::optional<uint16_t> cols;
        std::optional<uint16_t> rows;
        bool reflow = false;
        // Growing rows pulls rows back from scrollback only while the cursor
        // is on the last row, and a reflow keeps the rows below the cursor;
        // when clear, rows are appended and the old top row stays on top.
        bool cursor_anchored = false;
        // The caller erases the history right after the resize, whether it
        // succeeds or not (a screen that keeps none): a widening without
        // reflow then erases the rows that end above the active area itself,
        // without widening them first.
        bool erase_history = false;
    };

    // The write position of a column reflow in the new chain of pages.
    struct ReflowCursor;

    // Construction; the page allocator defaults to tagged terminal memory.
    [[nodiscard]] static lib::Result<PageList>
    init(const lib::allocator::Allocator &alloc, uint16_t cols, uint16_t rows,
         std::optional<uint64_t> max_bytes = std::nullopt,
         std::optional<uint64_t> max_rows = std::nullopt,
         std::optional<lib::allocator::Allocator> page_alloc = std::nullopt);
    PageList(PageList &&o) noexcept;
    PageList &operator=(PageList &&o) = delete;
    PageList(const PageList &) = delete;
    ~PageList() { deinit(); }
    void deinit();

    // Structure and pool.
    struct Chain {
        Node *first = nullptr;
        Node *last = nullptr;
        uint64_t page_bytes = 0;
    };
    [[nodiscard]] static lib::Result<Chain> initPages(MemoryPool &pool, uint64_t &serial,
                                                      uint16_t cols, uint16_t rows);
    static void releasePages(MemoryPool &pool, Node *first);
    // `keep_block`: the block becomes the pool's spare, its cells left for
    // growth to clear (growth at the history limit, where the next page is
    // most likely laid out just like the pruned one).
    static void destroyNodeExt(MemoryPool &pool, Node *node, uint64_t *page_bytes,
                               bool skip_decommit, bool keep_block = false);
    // Standard blocks the pool may keep parked, all zeros and committed, when
    // the history is let go at once (a full reset, an erase of the history)
    // while `in_use` pages stay: as many as the scrollback limits let the list
    // hold beyond them, so that the history growing back takes blocks already
    // mapped and resident instead of fresh mappings faulted in 4 KiB at a
    // time (on some machines tens of microseconds each, many times the cost
    // of the output that fills them). 0 for a list without a limit.
    size_t parkingBound(size_t in_use) const;
    // Parks the block of an unlinked node in the pool, and the node with it,
    // while the pool holds fewer than `bound` blocks and the block is a
    // standard one in use (a compressed page's block went back to the
    // system lazily, and zeroing it would fault it in again). False, with
    // nothing done, otherwise.
    bool parkBlock(Node *node, uint64_t *page_bytes, size_t bound);
    // A node from `pool` holding an empty page of exactly capacity `c`, not
    // linked and not counted: a pooled standard block when the page fits one,
    // else a block of its own from the page allocator (marked non-standard),
    // so a large capacity costs address space until its rows are written.
    [[nodiscard]] static lib::Result<Node *> createNode(MemoryPool &pool, const page::Capacity &c,
                                                        uint64_t serial);
    // What a node adds to the page byte total.
    static uint64_t nodeBytes(const Node &n) {
        return n.non_standard ? n.page.memory_len : page::kStandardPageBytes;
    }

    // A list of cols x rows over a builder's chain, which must hold at least
    // `rows` rows of `cols` columns: the rows are the pages' rows, the limits
    // those of a fresh list. The builder ends finished and everything it held
    // belongs to the list; OutOfMemory leaves the builder as it was.
    [[nodiscard]] static lib::Result<PageList> fromBuilder(Builder &b, uint16_t cols, uint16_t rows,
                                                           std::optional<uint64_t> max_bytes,
                                                           std::optional<uint64_t> max_rows);
    // Links a node made by createNode from this list's pool in front of the
    // first one, as the oldest page of the history: counts its rows and
    // bytes, keeps a pinned viewport's cached offset and moves the generation
    // on. The caller has checked the limits.
    void prependNode(Node *n);

    // Pins and points.
    std::optional<Pin> pin(point::Point p) const;
    std::optional<point::Point> pointFromPin(point::Tag space, const Pin &p) const;
    Pin getTopLeft(point::Tag space) const;
    std::optional<Pin> getBottomRight(point::Tag space) const;
    [[nodiscard]] lib::Result<Pin *> trackPin(const Pin &p);
    void untrackPin(Pin *p);
    std::span<Pin *const> trackedPins() const { return {tracked_, tracked_len_}; }

    // Growth, capacity, limits.
    [[nodiscard]] lib::Result<Node *> grow();
    void enforceLimits(Limits::Mode mode, bool skip_decommit, bool keep_block = false);
    [[nodiscard]] lib::Result<Node *> increaseCapacity(Node *node, std::optional<Dimension> dim);
    struct CloneResult {
        Node *node;
        // The row did not fit even at the largest store sizes (or memory ran
        // out) and was copied without the references that did not fit.
        bool degraded = false;
    };
    CloneResult cloneRowGrowCapacity(Node *node, uint16_t dst_y, const page::Page &src,
                                     uint16_t src_y);
    void eraseHistory();
    [[nodiscard]] lib::Status scrollClear();
    // Clears the stale rows of a page (see page::Page::stale_rows) at once.
    static void settleStaleRows(page::Page &p);

    // Moves rows [at, rows) of `node` into a new node of the same capacity
    // linked right after it, with the tracked pins on those rows; the moved
    // rows are cleared in `node`. Needs 0 < at < rows. OutOfMemory for the
    // new node, OutOfSpace when the rows cannot be copied (`node` untouched).
    [[nodiscard]] lib::Result<Node *> split(Node *node, uint16_t at);

    // Starts the list over with blank pages of cols x rows, as a full reset
    // does. The fresh pages' memory is had before the old chain is let go;
    // when it cannot be had the old chain is reset in place instead (history
    // erased, active rows blanked) and false is returned. Either way every
    // tracked pin ends at column 0 of the first row with the garbage mark
    // (the viewport pin without it) and the viewport is the active area.
    bool reset();

    // Cold pages.
    bool compressPage(Node *node);

    // Resizing. `resize` is the only entry; the other two are its steps.
    // Failure leaves the four limit words as they were.
    [[nodiscard]] lib::Status resize(const Resize &opts);
    // `removed`: trailing blank rows of the old row count already taken off
    // (never appended) by a reflow run just before.
    // `owe`: when set, blank rows the row change would append are counted
    // there instead of appended, for a reflow that follows to append at its
    // own width (the list then holds fewer rows than `rows`).
    // `rows_limit_after`: the caller applies the scrollback row limit right
    // after; a widening lets go of the pages it prunes without widening them.
    [[nodiscard]] lib::Status resizeWithoutReflow(const Resize &opts, uint64_t removed = 0,
                                                  uint64_t *owe = nullptr,
                                                  bool rows_limit_after = false);
    // `shrink`: rows the caller drops right after from the bottom of the
    // active area, blank ones first. Blank rows the reflow would append only
    // for that drop to take off again are not appended; `*skipped` says how
    // many, and the list then holds fewer rows than `rows` until the caller
    // shrinks it.
    // `owed`: blank rows owed at the bottom by the row change just before.
    // `*pruned`: rows of history the limits would prune once the resize is
    // done, let go of while reflowing; the caller then applies the limits.
    [[nodiscard]] lib::Status resizeCols(uint16_t new_cols, const Resize &opts, uint64_t shrink = 0,
                                         uint64_t *skipped = nullptr, uint64_t owed = 0,
                                         uint64_t *pruned = nullptr);

    // The first row of the active area.
    // `owed`: blank rows still to be appended at the bottom, counted as if
    // they were there.
    Pin activeTop(uint64_t owed = 0) const;
    static uint64_t pageSize(const page::Capacity &c) { return page::Page::layoutSize(c); }

    MemoryPool pool;
    Node *first = nullptr;
    Node *last = nullptr;
    uint64_t next_page_serial = 0;
    uint64_t page_bytes = 0;
    Node *spare_node = nullptr;
    size_t recent_index = 0;
    std::array<RecentCapacity, 3> recent_capacities{};
    Limits limits;
    uint64_t total_rows = 0;
    Pin *viewport_pin = nullptr;
    std::optional<uint64_t> viewport_row_cache;
    uint16_t cols = 0;
    uint16_t rows = 0;
    Viewport viewport = Viewport::active;
    // Moved on (48 bits, wrapping) by every page linked in front of the
    // list, so whoever cached a view of the history sees it grew.
    uint64_t generation = 0;
    static constexpr uint64_t kGenerationMask = (uint64_t{1} << 48) - 1;

  private:
    PageList() = default;
    page::Capacity baseCapacity() const;
    [[nodiscard]] lib::Result<Node *> takeNode(const page::Capacity &c, uint64_t size);
    // A node laid out in the pool's spare block with its cells left stale,
    // when the spare was last used by a page of c's rows and columns and
    // fits a page of `size` bytes; none otherwise. Counts its bytes.
    [[nodiscard]] Node *takeSpareForGrowth(const page::Capacity &c, uint64_t size);
    void unlink(Node *n);
    void insertAfter(Node *after, Node *n);
    void insertBefore(Node *before, Node *n);
    void movePinsOff(Node *from, Node *to, bool garbage);
    void fixViewportAfterPrune(uint64_t pruned);
    void setLimitsFor(uint16_t c, uint16_t r);
    // History a widening without reflow lets go of before it widens it.
    struct WidenDrop;
    // `drop`: when set, the pages it certainly drops are laid out at the old
    // width, and `first_row` is the row of the list `node` starts on.
    [[nodiscard]] lib::Status resizeWithoutReflowGrowCols(Node *node, uint16_t new_cols,
                                                          WidenDrop *drop = nullptr,
                                                          uint64_t first_row = 0);
    // Lets go of the widened pages before `open` that `drop` names.
    void dropWidened(WidenDrop &drop, const Node *open);
    // Takes the first `end` rows off the top of a node's page that goes on
    // into the active area, their cells cleared up to column `clear_cols`
    // (the rest are zero) and their pins left on row 0 with the garbage
    // mark.
    void cutTopRows(Node *n, uint16_t end, uint16_t clear_cols);
    // History a column reflow lets go of before it ends.
    struct ReflowPrune;
    void reflowPruneStart(ReflowPrune &pr, const Resize &opts, uint64_t shrink, const Pin *skip_a,
                          const Pin *skip_b);
    // `written`: rows of the new chain so far, pruned ones included;
    // `pending`: line feeds not written yet.
    void reflowPrune(ReflowPrune &pr, const Node *writing, uint64_t written, uint64_t pending);
    void narrowColsInPlace(uint16_t new_cols);
    // Returns the rows removed.
    uint64_t removeTrailingBlankRows(uint64_t max_rows);
    // Moves every tracked pin on `from` to (to, y, min(x, last column)) and
    // marks it garbage: the rows it named are gone.
    void rescuePins(const Node *from, Node *to, uint16_t y);
    [[nodiscard]] lib::Status trackedReserve(size_t n);

    // The limits a reflow running inside `resize` prunes by; the list's own
    // are held off until the resize is done.
    const Limits *reflow_limits_ = nullptr;

    // tracked pins: insertion-ordered array; each record knows its slot
    Pin **tracked_ = nullptr;
    size_t tracked_len_ = 0;
    size_t tracked_cap_ = 0;
    bool live_ = false;
};

} // namespace terminal
