#include "support/page_integrity.h"

#include "lib/page_allocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace test_support {

using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;

namespace {

template <typename... A> std::string cat(A &&...a) {
    std::ostringstream s;
    (s << ... << a);
    return s.str();
}

// Marks chunks [first, first+count) in the bit words `used`, reporting
// overlaps.
void claim(std::vector<uint64_t> &used, uint64_t first, uint64_t count, const char *what,
           std::vector<std::string> &out) {
    for (uint64_t c = first; c < first + count; ++c) {
        if (c / 64 >= used.size()) {
            out.push_back(cat(what, ": chunk ", c, " beyond the allocator"));
            return;
        }
        const uint64_t bit = uint64_t{1} << (c % 64);
        if (used[c / 64] & bit) out.push_back(cat(what, ": chunk ", c, " referenced twice"));
        used[c / 64] |= bit;
    }
}

} // namespace

OwnedPage::OwnedPage(const terminal::page::Capacity &cap, uint16_t rows_used) {
    const uint64_t len = Page::layoutSize(cap);
    auto *mem = static_cast<uint8_t *>(
        os::mach::TaggedPageAllocator::alloc(os::mach::TaggedPageAllocator::kTerminalTag, len, 12));
    if (!mem) std::abort();
    page = Page::initBuf(mem, cap);
    page.size.rows = rows_used;
}

OwnedPage::~OwnedPage() { os::mach::TaggedPageAllocator::free(0, page.memory, page.memory_len); }

std::vector<std::string> pageIntegrity(const Page &page, const HeldReferences &held) {
    std::vector<std::string> out;
    const uint8_t *b = page.memory;
    std::map<uint16_t, uint64_t> style_refs = held.styles, link_refs = held.hyperlinks;
    std::set<uint32_t> grapheme_cells, link_cells;
    const auto &cap = page.capacity;
    const uint64_t cells_start = page.cells;

    if (page.size.rows > cap.rows) out.push_back("row count above capacity");
    // Row words may be swapped within a page, so their cell offsets form a
    // permutation of the cell rows rather than following the row order.
    std::vector<uint8_t> cell_rows(cap.rows, 0);
    const uint64_t stride = uint64_t{cap.cols} * 8;
    // A cell without a style, a hyperlink, extra code points or reserved bits
    // references nothing; most cells are such and are passed over at once.
    constexpr uint64_t kReferencing = Cell::kStyleMask | Cell::kHyperlinkBit | (~uint64_t{0} << 48);
    // The references of one row's cells are counted; a cell that carries a
    // tag its row does not mark, or an entry that is missing, is reported.
    auto checkCells = [&](uint32_t y, const Row *row) {
        const Cell *cs = page.getCells(row);
        for (uint32_t x = 0; x < page.size.cols; ++x) {
            const Cell c = cs[x];
            if ((c.raw & kReferencing) == 0 && !c.hasGrapheme()) continue;
            const uint32_t off = page.offsetOf(&cs[x]);
            if (c.raw >> 48) out.push_back(cat("cell ", x, ",", y, ": reserved bits set"));
            if (c.styleId()) {
                ++style_refs[c.styleId()];
                if (!row->styled()) out.push_back(cat("row ", y, ": styled cell without mark"));
            }
            if (c.hasGrapheme()) {
                grapheme_cells.insert(off);
                if (!row->grapheme()) out.push_back(cat("row ", y, ": grapheme cell without mark"));
                if (!page.grapheme_map.get(b, off))
                    out.push_back(cat("cell ", x, ",", y, ": grapheme tag without entry"));
            }
            if (c.hyperlink()) {
                link_cells.insert(off);
                if (!row->hyperlink())
                    out.push_back(cat("row ", y, ": hyperlink cell without mark"));
                const uint16_t *id = page.hyperlink_map.get(b, off);
                if (!id)
                    out.push_back(cat("cell ", x, ",", y, ": hyperlink bit without entry"));
                else
                    ++link_refs[*id];
            }
        }
    };
    // Rows past those in use are nearly always blank, and a page holds up to
    // thousands of them: they are looked at in the order of their cells, a
    // run of neighbouring ones at a time, and only a run that is not all
    // zeros (a zero cell references nothing) is gone through cell by cell.
    constexpr uint32_t kNoRow = UINT32_MAX;
    std::vector<uint32_t> idle_row_of(cap.rows, kNoRow);
    for (uint32_t y = 0; y < cap.rows; ++y) {
        const Row *row = page.getRow(y);
        const uint64_t rel = row->cells() - cells_start;
        const bool misplaced = row->cells() < cells_start || (stride && rel % stride) ||
                               (stride && rel / stride >= cap.rows) ||
                               (stride && cell_rows[rel / stride]++);
        if (misplaced) out.push_back(cat("row ", y, ": cells offset ", row->cells()));
        if (row->raw >> 42) out.push_back(cat("row ", y, ": reserved bits set"));
        // Stale rows hold a former page's cells until they come into use.
        if (y >= page.size.rows && y < page.stale_rows) continue;
        if (y >= page.size.rows && !misplaced && stride)
            idle_row_of[rel / stride] = y;
        else
            checkCells(y, row);
    }
    static const uint8_t kZero[4096] = {};
    for (uint32_t first = 0; first < cap.rows;) {
        if (idle_row_of[first] == kNoRow) {
            ++first;
            continue;
        }
        uint32_t end = first + 1;
        while (end < cap.rows && idle_row_of[end] != kNoRow)
            ++end;
        const uint8_t *p = b + cells_start + first * stride;
        bool zero = true;
        for (uint64_t left = (end - first) * stride; zero && left > 0;) {
            const uint64_t k = std::min<uint64_t>(left, sizeof kZero);
            zero = std::memcmp(p, kZero, k) == 0;
            p += k;
            left -= k;
        }
        for (uint32_t i = first; !zero && i < end; ++i)
            checkCells(idle_row_of[i], page.getRow(idle_row_of[i]));
        first = end;
    }

    // Maps: every entry belongs to a cell with the matching tag.
    auto scanMap = [&](const auto &map, const std::set<uint32_t> &cells, const char *what,
                       auto &&each) {
        uint32_t n = 0;
        for (uint32_t i = 0; i < map.capacity; ++i) {
            if (map.meta(b)[i] == 0) continue;
            ++n;
            const uint32_t key = map.keys(b)[i];
            if (!cells.count(key))
                out.push_back(
                    cat(what, ": entry for cell offset ", key, " which does not carry it"));
            each(map.values(b)[i]);
        }
        if (n != map.count(b))
            out.push_back(cat(what, ": count ", map.count(b), " but ", n, " entries"));
    };
    std::vector<uint64_t> gchunks(page.grapheme_alloc.word_count, 0);
    scanMap(page.grapheme_map, grapheme_cells, "grapheme map", [&](const auto &v) {
        if (v.len == 0 || v.len > 64) out.push_back(cat("grapheme entry length ", v.len));
        claim(gchunks, (v.offset - page.grapheme_alloc.chunks) / 16, (v.len * 4 + 15) / 16,
              "grapheme alloc", out);
    });
    scanMap(page.hyperlink_map, link_cells, "hyperlink map", [](const auto &) {});

    // Sets: reference counts equal the references held (or saturated).
    auto checkSet = [&](const auto &set, const std::map<uint16_t, uint64_t> &refs, const char *what,
                        auto &&each_item) {
        uint32_t living = 0;
        for (uint32_t id = 1; id < set.next_id; ++id) {
            const auto *m = set.meta(b, static_cast<uint16_t>(id));
            auto it = refs.find(static_cast<uint16_t>(id));
            const uint64_t held = it == refs.end() ? 0 : it->second;
            if (m->ref > 0) ++living;
            const bool saturated = m->ref == 0xFFFF && held >= 0xFFFF;
            if (m->ref != held && !saturated)
                out.push_back(
                    cat(what, " id ", id, ": ref ", m->ref, " but ", held, " references"));
            if (m->bucket < set.table_cap && set.idAt(b, m->bucket) == id) each_item(id);
        }
        for (auto &[id, n] : refs)
            if (id >= set.next_id) out.push_back(cat(what, ": cells use unissued id ", id));
        if (living != set.living)
            out.push_back(cat(what, ": living ", set.living, " but ", living, " live items"));
    };
    // Sets: the id table and the items agree on where each item sits, probe
    // lengths are the distance from the home slot, the statistics count them,
    // and every live item is found by a lookup of its own value.
    auto checkTable = [&](const auto &set, auto ctx, const char *what) {
        if (set.table_cap == 0) return;
        uint8_t *mb = const_cast<uint8_t *>(b);
        uint32_t stats[32] = {};
        uint32_t max_psl = 0;
        for (uint32_t slot = 0; slot < set.table_cap; ++slot) {
            const uint16_t id = set.idAt(b, slot);
            if (id == 0) continue;
            if (id >= set.item_cap) {
                out.push_back(cat(what, ": slot ", slot, " holds id ", id, " past the items"));
                continue;
            }
            const auto *m = set.meta(b, id);
            if (m->bucket != slot)
                out.push_back(cat(what, " id ", id, ": in slot ", slot, " but bucket ", m->bucket));
            const auto &v = *set.value(b, id);
            const uint32_t home = static_cast<uint32_t>(ctx.hash(v) & 0xFFFF) & set.mask;
            if (auto tag = set.tagAt(b, slot); tag && *tag != (ctx.hash(v) & 0xFFFF))
                out.push_back(cat(what, " id ", id, ": slot ", slot, " keeps hash bits ", *tag,
                                  " but the value hashes to ", ctx.hash(v) & 0xFFFF));
            if (m->psl != ((slot - home) & set.mask))
                out.push_back(cat(what, " id ", id, ": probe length ", m->psl, " at distance ",
                                  (slot - home) & set.mask));
            ++stats[m->psl < 32 ? m->psl : 31];
            max_psl = std::max<uint32_t>(max_psl, m->psl);
            if (m->ref > 0) {
                auto found = set.lookup(mb, v, ctx);
                if (!found || *found != id)
                    out.push_back(cat(what, " id ", id, ": a lookup of its value misses it"));
            }
        }
        for (uint32_t id = 1; id < set.next_id; ++id) {
            const auto *m = set.meta(b, static_cast<uint16_t>(id));
            if (m->ref > 0 && (m->bucket >= set.table_cap || set.idAt(b, m->bucket) != id))
                out.push_back(cat(what, " id ", id, ": live but in no table slot"));
        }
        // Items past the highest id handed out were never written: a block
        // is reused without zeroing them again.
        for (uint32_t id = set.high_id; id < set.item_cap; ++id) {
            const auto *v =
                reinterpret_cast<const uint8_t *>(set.value(b, static_cast<uint16_t>(id)));
            const auto *m =
                reinterpret_cast<const uint8_t *>(set.meta(b, static_cast<uint16_t>(id)));
            bool zero =
                std::all_of(v, v + sizeof(*set.value(b, 1)), [](uint8_t x) { return x == 0; });
            zero = zero &&
                   std::all_of(m, m + sizeof(*set.meta(b, 1)), [](uint8_t x) { return x == 0; });
            if (!zero) {
                out.push_back(
                    cat(what, " id ", id, ": past the highest id handed out but not zero"));
                break;
            }
        }
        for (uint32_t i = 0; i < 32; ++i)
            if (stats[i] != set.psl_stats[i])
                out.push_back(cat(what, ": ", set.psl_stats[i], " items counted at probe length ",
                                  i, " but ", stats[i], " found"));
        if (set.max_psl < max_psl)
            out.push_back(
                cat(what, ": largest probe length ", set.max_psl, " but ", max_psl, " found"));
        uint32_t placed = 0;
        for (uint32_t n : stats)
            placed += n;
        if (set.in_table != placed)
            out.push_back(cat(what, ": ", set.in_table, " items counted in the table but ", placed,
                              " found"));
    };
    checkTable(page.styles, terminal::page::StyleCtx{}, "style set");
    checkTable(page.hyperlink_set, terminal::page::HyperlinkCtx{const_cast<Page *>(&page), nullptr},
               "hyperlink set");
    // Maps: every entry is reachable from its key's home slot.
    auto checkProbe = [&](const auto &map, const char *what) {
        for (uint32_t i = 0; i < map.capacity; ++i)
            if (map.meta(b)[i] != 0 && map.find(b, map.keys(b)[i]) != int64_t{i})
                out.push_back(cat(what, ": entry in slot ", i, " cannot be found by its key"));
    };
    checkProbe(page.grapheme_map, "grapheme map");
    checkProbe(page.hyperlink_map, "hyperlink map");
    checkSet(page.styles, style_refs, "style set", [](uint32_t) {});
    std::vector<uint64_t> schunks(page.string_alloc.word_count, 0);
    checkSet(page.hyperlink_set, link_refs, "hyperlink set", [&](uint32_t id) {
        const auto &e = page.hyperlink_set.get(b, static_cast<uint16_t>(id));
        claim(schunks, (e.uri.offset - page.string_alloc.chunks) / 32, (e.uri.len + 31) / 32,
              "string alloc", out);
        if (e.kind == terminal::hyperlink::PageEntry::Kind::explicit_ && e.id_len)
            claim(schunks, (e.id_offset - page.string_alloc.chunks) / 32, (e.id_len + 31) / 32,
                  "string alloc", out);
    });

    // Allocators: exactly the referenced chunks are marked used.
    auto checkBits = [&](const auto &alloc, const std::vector<uint64_t> &used, const char *what) {
        const uint64_t *words = alloc.words(b);
        for (uint32_t w = 0; w < alloc.word_count; ++w) {
            const uint64_t diff = words[w] ^ used[w];
            if (diff == 0) continue;
            for (uint32_t k = 0; k < 64; ++k)
                if ((diff >> k) & 1)
                    out.push_back(cat(what, ": chunk ", uint64_t{w} * 64 + k,
                                      (words[w] >> k) & 1 ? " leaked" : " used but free"));
        }
    };
    checkBits(page.grapheme_alloc, gchunks, "grapheme alloc");
    checkBits(page.string_alloc, schunks, "string alloc");
    return out;
}

} // namespace test_support
