/*
 * Writes a whole terminal as a sequence of records. The continuation check, the boundary between
 * history and active pages, and the kitty plans all come before the first byte of output; after
 * that the records go out through one record writer. The boundary drives both page loops: active
 * pages run forward from it, history pages backward from the page before it. An error returns at
 * once and leaves what was already written in the output.
 */
#include "snapshot/snapshot.h"

#include <array>
#include <cstring>

#include "lib/panic.h"
#include "page/lz4.h"
#include "snapshot/kitty.h"
#include "snapshot/page.h"
#include "snapshot/record.h"
#include "snapshot/screen.h"
#include "snapshot/terminal.h"

namespace terminal::snapshot::snapshot {

namespace {

using ::terminal::PageList;
using ::terminal::Screen;
using ::terminal::ScreenKey;
using ::terminal::Terminal;
using Node = PageList::Node;

constexpr uint8_t kPageAlignLog = 12;
// The screen record counts active pages in a u16 and the history record counts its pages in a u32;
// larger counts are refused before the casts that would cut them short.
constexpr uint64_t kMaxActivePages = 0xFFFF;
constexpr uint64_t kMaxHistoryPages = 0xFFFFFFFF;

// Pages of nodes as they are, without restoring a compressed one: its LZ4
// block is decompressed into one 4 KiB-aligned temporary block, reused from
// page to page, so the terminal is left exactly as it was found.
class PageSource {
  public:
    explicit PageSource(const lib::allocator::Allocator &alloc) : alloc_(alloc) {}
    ~PageSource() {
        if (buf_) alloc_.free(buf_, cap_, kPageAlignLog);
    }
    PageSource(const PageSource &) = delete;
    PageSource &operator=(const PageSource &) = delete;

    // An uncompressed page is returned in place, a compressed one as copy_, whose contents last
    // until the next compressed page is read. The caller therefore has to finish with a page
    // before asking for another.
    [[nodiscard]] lib::Result<const ::terminal::page::Page *> read(const Node &node) {
        if (!node.compressed) return &node.page;
        const size_t len = node.page.memory_len;
        if (cap_ < len) {
            if (buf_) alloc_.free(buf_, cap_, kPageAlignLog);
            // With cap_ at 0 and buf_ replaced, a failed allocation leaves a null buffer, so the
            // destructor does not free the old block again.
            cap_ = 0;
            buf_ = static_cast<uint8_t *>(alloc_.alloc(len, kPageAlignLog));
            if (!buf_) return lib::Error::OutOfMemory;
            cap_ = len;
        }
        auto r = ::terminal::compress::lz4::decompress(
            {node.compressed_copy.bytes, node.compressed_copy.len}, {buf_, len});
        // The page list compressed this block itself: failing to read it
        // back means its memory is corrupt.
        if (!r.ok()) lib::panic("failed to clone compressed terminal page");
        // The copy takes its sizes and other fields from the node and swaps in the decompressed
        // bytes as its memory.
        copy_ = node.page;
        copy_.memory = buf_;
        return &copy_;
    }

  private:
    lib::allocator::Allocator alloc_;
    uint8_t *buf_ = nullptr;
    size_t cap_ = 0;
    ::terminal::page::Page copy_;
};

// The first page of the active area: walking back from the last page, the
// one at which the rows add up to the screen's rows. Every page from it on
// is active, every page before it history.
const Node *firstActive(const PageList &list) {
    // With 24 screen rows and pages of 100 and 10 rows at the end, 10 is too few and 110 is
    // enough, so the 100-row page is the first active one although it also holds history rows. A
    // list with too few rows yields its first page, an empty list null.
    const Node *n = list.last;
    uint64_t rows = 0;
    while (n) {
        rows += n->page.size.rows;
        if (rows >= list.rows || n->prev == nullptr) return n;
        n = n->prev;
    }
    return nullptr;
}

uint64_t countFrom(const Node *n) {
    uint64_t count = 0;
    for (; n; n = n->next)
        ++count;
    return count;
}

uint64_t countBefore(const PageList &list, const Node *stop) {
    uint64_t count = 0;
    for (const Node *n = list.first; n && n != stop; n = n->next)
        ++count;
    return count;
}

// The plans of the screens, released on every way out.
struct Plans {
    const lib::allocator::Allocator &alloc;
    std::array<std::optional<kitty::ScreenPlan>, 2> of{};
    ~Plans() {
        for (auto &p : of)
            if (p) p->deinit(alloc);
    }
};

lib::Status writeEmpty(record::Writer &w, record::Tag tag) {
    w.begin(tag);
    return w.finish();
}

lib::Status writeContinuation(record::Writer &w, std::span<const uint8_t> bytes) {
    // The record is written for empty bytes too, so its place in the sequence does not depend on
    // there being a continuation.
    w.begin(record::kContinuation);
    if (auto s = w.payload().append(bytes.data(), bytes.size()); !s) {
        w.reset();
        return s;
    }
    return w.finish();
}

lib::Status writeHistoryHeader(record::Writer &w, ScreenKey key, uint32_t pages) {
    w.begin(record::kHistory);
    uint8_t payload[6];
    const auto k = static_cast<uint16_t>(key);
    std::memcpy(payload, &k, 2);
    std::memcpy(payload + 2, &pages, 4);
    if (auto s = w.payload().append(payload, sizeof(payload)); !s) {
        w.reset();
        return s;
    }
    return w.finish();
}

lib::Status writePage(PageSource &source, const Node &node, record::Writer &w) {
    auto page = source.read(node);
    if (!page) return page.error();
    return page::encode(*page.value(), w);
}

lib::Status checkContinuation(std::span<const uint8_t> bytes, continuation::Scanner *scanner) {
    if (bytes.size() > continuation::kMaxBytes) return lib::Error::Overflow;
    if (scanner == nullptr) return lib::Error::NonCanonicalContinuation;
    return continuation::checkCanonical(bytes, *scanner);
}

} // namespace

lib::Status encode(const lib::allocator::Allocator &alloc, lib::Writer &out, const Terminal &t,
                   std::optional<std::span<const uint8_t>> continuation,
                   continuation::Scanner *scanner) {
    std::span<const uint8_t> cont;
    // An absent and an empty continuation both end up as an empty span, which skips the checks.
    if (continuation) cont = *continuation;
    if (!cont.empty())
        if (auto s = checkContinuation(cont, scanner); !s) return s;

    // Screens by key: the primary always, the alternate when it exists.
    std::array<const Screen *, 2> screens{t.screens.get(ScreenKey::primary),
                                          t.screens.get(ScreenKey::alternate)};
    const size_t active = t.screens.active_key == ScreenKey::alternate ? 1 : 0;
    const size_t inactive = 1 - active;

    std::array<const Node *, 2> first_active{};
    for (size_t k = 0; k < 2; ++k)
        if (screens[k]) first_active[k] = firstActive(screens[k]->pages);

    Plans plans{alloc};
    for (size_t k = 0; k < 2; ++k) {
        if (!screens[k]) continue;
        const uint64_t base = countBefore(screens[k]->pages, first_active[k]);
        // The ordinals of a plan are u32; more history pages than that is
        // refused below before anything of a plan is written.
        if (base > kMaxHistoryPages) return lib::Error::PageCountOverflow;
        auto plan = kitty::ScreenPlan::init(alloc, *screens[k], static_cast<ScreenKey>(k),
                                            static_cast<uint32_t>(base));
        if (!plan) return plan.error();
        // Moved into plans at once, so that a failure for the second screen still releases the
        // first one's plan.
        plans.of[k] = std::move(plan.value());
    }

    record::Writer w(out, alloc);
    PageSource source(alloc);
    // The file header goes straight to the output rather than through the record writer, so it has
    // to precede the first record.
    if (auto s = record::writeFileHeader(out); !s) return s;
    if (auto s = terminal::encode(t, w); !s) return s;

    for (size_t k = 0; k < 2; ++k) {
        if (!screens[k]) continue;
        const Screen &screen = *screens[k];
        // The count and the page loop below walk the same links, so the record announces exactly
        // the pages that follow it.
        const uint64_t pages = countFrom(first_active[k]);
        if (pages > kMaxActivePages) return lib::Error::PageCountOverflow;
        if (auto s =
                screen::encode(screen, static_cast<ScreenKey>(k), static_cast<uint16_t>(pages), w);
            !s)
            return s;
        for (const Node *n = first_active[k]; n; n = n->next)
            if (auto s = writePage(source, *n, w); !s) return s;
        if (plans.of[k])
            if (auto s = plans.of[k]->encodeStorage(w); !s) return s;
    }

    // The first check stopped bad bytes before any output; this one judges them again as they are
    // about to be written.
    if (!cont.empty())
        if (auto s = checkContinuation(cont, scanner); !s) return s;
    if (auto s = writeContinuation(w, cont); !s) return s;
    if (auto s = writeEmpty(w, record::kReady); !s) return s;
    // The active screen's display payloads follow the ready record directly, ahead of any history
    // page.
    if (plans.of[active])
        if (auto s = plans.of[active]->encodeDisplayPayloads(w); !s) return s;

    for (size_t k = 0; k < 2; ++k) {
        if (!screens[k]) continue;
        const uint64_t pages = countBefore(screens[k]->pages, first_active[k]);
        if (pages > kMaxHistoryPages) return lib::Error::PageCountOverflow;
        if (auto s = writeHistoryHeader(w, static_cast<ScreenKey>(k), static_cast<uint32_t>(pages));
            !s)
            return s;
        // An empty page list still gets its history record, with a count of 0, but has no node
        // whose prev could be followed.
        if (!first_active[k]) continue;
        for (const Node *n = first_active[k]->prev; n; n = n->prev) {
            if (auto s = writePage(source, *n, w); !s) return s;
            if (plans.of[k])
                if (auto s = plans.of[k]->encodeAnchored(*n, w); !s) return s;
        }
    }

    // The inactive screen's display payloads come before what remains of either plan, and among
    // the remainders the active screen goes first.
    if (plans.of[inactive])
        if (auto s = plans.of[inactive]->encodeDisplayPayloads(w); !s) return s;
    if (plans.of[active])
        if (auto s = plans.of[active]->encodeRemainingPayloads(w); !s) return s;
    if (plans.of[inactive])
        if (auto s = plans.of[inactive]->encodeRemainingPayloads(w); !s) return s;
    if (auto s = writeEmpty(w, record::kEnd); !s) return s;
    // A failed flush fails the whole encoding, even though the end record was accepted.
    return out.flush();
}

} // namespace terminal::snapshot::snapshot
