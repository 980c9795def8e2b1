// Reference-counted set of values inside a page block, with 16-bit ids:
// an id table of T slots placed robin-hood style and an item array indexed by
// id. Item 0 is never used. The header (counters, probe statistics) lives in
// the page descriptor; table and items live in the block.
//
// With 32-bit slots the table also keeps, beside each id, the low 16 bits of
// its value's hash. They give a resident's home slot (T is at most 65,536),
// hence its probe length, and filter out values that cannot be equal, so a
// probe reads an item only when the value may be the one looked for or when
// an insert must weigh a resident's reference count. A set whose items are
// all distinct (a page of truecolour cells) otherwise pays a cache miss per
// resident passed, on lookups that almost always miss.
//
// Reference counts are 16 bits. A page wider than the standard one can hold
// more than 65,535 cells sharing one value, so counts saturate: once a count
// reaches 65,535 it never moves again and the item stays alive until the page
// is rebuilt or freed. A count never wraps, so a live value is never freed
// under the cells that still use it.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "lib/error.h"
#include "page/size.h"

namespace terminal::ref_counted_set {

struct ItemMeta {
    uint16_t bucket;
    uint16_t psl;
    uint16_t ref;
};

// Ctx supplies: uint64_t hash(const T&) for a candidate, bool eql(const T&
// candidate, const T& stored), void deleted(T&) for a value leaving the set
// (and for a candidate that found an equal item).
template <typename T, uint32_t ItemSize, typename Slot = uint16_t> struct RefCountedSet {
    static_assert(sizeof(T) + sizeof(ItemMeta) <= ItemSize);
    static_assert(sizeof(Slot) == 2 || sizeof(Slot) == 4);
    static constexpr bool kTagged = sizeof(Slot) == 4;
    using Id = uint16_t;
    static constexpr uint16_t kNoBucket = 0xFFFF;
    static constexpr uint16_t kRefMax = 0xFFFF;
    static constexpr uint32_t kPslStats = 32;

    // Layout.
    size::Offset table_off = 0;
    size::Offset items_off = 0;
    uint32_t table_cap = 0; // T
    uint32_t item_cap = 0;  // I
    uint32_t mask = 0;
    // Run-time header.
    uint16_t living = 0;
    uint16_t next_id = 1;
    uint16_t max_psl = 0;
    uint16_t reuse_hint = 1;
    // One past the highest id ever handed out: items from here on were never
    // written and are still zero (items below it may be cleared ones, whose
    // bucket says "none").
    uint16_t high_id = 1;
    // Items placed in the table, live or dead. A live item is always in the
    // table and `living` never counts more items than are live, so when the
    // two are equal the table holds no dead item: then a resident as far
    // from home as a new item can be neither evicted nor displaced by it,
    // and walks pass it without reading its count.
    uint16_t in_table = 0;
    uint16_t psl_stats[kPslStats] = {};

    Slot *table(uint8_t *b) const { return reinterpret_cast<Slot *>(b + table_off); }
    const Slot *table(const uint8_t *b) const {
        return reinterpret_cast<const Slot *>(b + table_off);
    }
    // The id in a table slot (0: free).
    Id idAt(const uint8_t *b, uint32_t slot) const { return idOf(table(b)[slot]); }
    // The hash bits kept with the id, where the table keeps them.
    std::optional<uint16_t> tagAt(const uint8_t *b, uint32_t slot) const {
        if constexpr (kTagged) return static_cast<uint16_t>(table(b)[slot] >> 16);
        return std::nullopt;
    }
    [[gnu::always_inline]] T *value(uint8_t *b, Id id) const {
        return reinterpret_cast<T *>(b + items_off + size_t{id} * ItemSize);
    }
    [[gnu::always_inline]] const T *value(const uint8_t *b, Id id) const {
        return reinterpret_cast<const T *>(b + items_off + size_t{id} * ItemSize);
    }
    [[gnu::always_inline]] ItemMeta *meta(uint8_t *b, Id id) const {
        return reinterpret_cast<ItemMeta *>(b + items_off + size_t{id} * ItemSize + sizeof(T));
    }
    [[gnu::always_inline]] const ItemMeta *meta(const uint8_t *b, Id id) const {
        return reinterpret_cast<const ItemMeta *>(b + items_off + size_t{id} * ItemSize +
                                                  sizeof(T));
    }

    [[gnu::always_inline]] const T &get(const uint8_t *b, Id id) const { return *value(b, id); }
    [[gnu::always_inline]] uint16_t refCount(const uint8_t *b, Id id) const {
        return meta(b, id)->ref;
    }

    // Inline: printing moves a reference per cell written in a new style,
    // in loops already past the compiler's own inlining budget.
    [[gnu::always_inline]] void use(uint8_t *b, Id id) const {
        ItemMeta *m = meta(b, id);
        if (m->ref != kRefMax) ++m->ref;
    }
    // `n` references at once, saturating like `use`.
    void useN(uint8_t *b, Id id, uint32_t n) const {
        ItemMeta *m = meta(b, id);
        if (m->ref == kRefMax) return;
        const uint32_t r = uint32_t{m->ref} + n;
        m->ref = r >= kRefMax ? kRefMax : static_cast<uint16_t>(r);
    }
    [[gnu::always_inline]] void release(uint8_t *b, Id id) {
        ItemMeta *m = meta(b, id);
        if (m->ref == kRefMax || m->ref == 0) return; // saturated counts are sticky
        if (--m->ref == 0) --living;
    }
    // `n` references given back at once, as `n` calls of `release` would.
    void releaseN(uint8_t *b, Id id, uint32_t n) {
        ItemMeta *m = meta(b, id);
        if (m->ref == kRefMax || m->ref == 0 || n == 0) return;
        if (n < m->ref) {
            m->ref = static_cast<uint16_t>(m->ref - n);
            return;
        }
        m->ref = 0;
        --living;
    }

    template <typename Ctx> std::optional<Id> lookup(uint8_t *b, const T &v, Ctx &ctx) const {
        if (table_cap == 0) return std::nullopt;
        return lookupHashed(b, v, ctx.hash(v), ctx);
    }
    // `h` is ctx.hash(v): a miss is followed by an insert of the same value,
    // which then needs no second hash (for hyperlinks, a hash of the strings).
    template <typename Ctx>
    std::optional<Id> lookupHashed(uint8_t *b, const T &v, uint64_t h, Ctx &ctx) const {
        if (table_cap == 0) return std::nullopt;
        const Slot *t = table(b);
        if constexpr (kTagged) {
            // An equal tag means an equal home, so the probe length is i.
            const uint32_t tag = static_cast<uint32_t>(h & 0xFFFF);
            for (uint32_t i = 0; i <= max_psl; ++i) {
                const uint32_t slot = (tag + i) & mask;
                const uint32_t e = t[slot];
                if (e == 0) return std::nullopt;
                if (((slot - (e >> 16)) & mask) < i) return std::nullopt;
                if ((e >> 16) == tag) {
                    const Id id = idOf(e);
                    if (meta(b, id)->ref > 0 && ctx.eql(v, *value(b, id))) return id;
                }
            }
            return std::nullopt;
        }
        for (uint32_t i = 0; i <= max_psl; ++i) {
            const uint32_t slot = (static_cast<uint32_t>(h & 0xFFFF) + i) & mask;
            const Id id = idOf(t[slot]);
            if (id == 0) return std::nullopt;
            const ItemMeta *m = meta(b, id);
            if (m->psl < i) return std::nullopt;
            if (m->psl == i && m->ref > 0 && ctx.eql(v, *value(b, id))) return id;
        }
        return std::nullopt;
    }

    // The lookup of a tagged table that also tells where an insert of the
    // same value would start to change the table, so that a miss goes on
    // from there instead of walking the run again from home. From home, the
    // insert passes residents farther from home and live residents exactly
    // as far (a new item has no references, so it never displaces them); it
    // stops or displaces at the first empty slot, the first resident nearer
    // home, or the first dead resident as far from home. The lookup stops at
    // the first two and reads the items it may match (equal tags); so the
    // insert starts at the first resident as far from home not known to be
    // live, or where the lookup stopped. Hits read no more items than a
    // plain lookup. The walk ends by probe length max_psl + 1, where every
    // resident is nearer home; the bound only guards a broken table.
    struct Probe {
        Id found = 0;      // a live equal item, or 0
        uint32_t slot = 0; // otherwise where the insert starts...
        uint16_t psl = 0;  // ...and the new item's probe length there
    };
    template <typename Ctx>
    Probe probe(uint8_t *b, const T &v, uint64_t h, Ctx &ctx) const requires kTagged {
        const Slot *t = table(b);
        const uint32_t tag = static_cast<uint32_t>(h & 0xFFFF);
        const bool no_dead = noDeadInTable();
        bool have_start = false;
        Probe start;
        for (uint32_t i = 0; i < table_cap; ++i) {
            const uint32_t slot = (tag + i) & mask;
            const uint32_t e = t[slot];
            const uint32_t psl = (slot - (e >> 16)) & mask;
            if (e == 0 || psl < i) {
                if (have_start) return start;
                return {0, slot, static_cast<uint16_t>(i)};
            }
            if (psl != i) continue;
            if ((e >> 16) == tag) {
                const Id id = idOf(e);
                if (meta(b, id)->ref > 0) {
                    if (ctx.eql(v, *value(b, id))) return {id, 0, 0};
                    continue;
                }
            }
            if (no_dead) continue;
            if (!have_start) {
                have_start = true;
                start = {0, slot, static_cast<uint16_t>(i)};
            }
        }
        return {0, tag & mask, 0};
    }

    // Add. The rule of a tagged table gets a walk of its own: nothing dead
    // in the table, room for a new id and no probe at the length limit. A
    // new value then goes to the first empty slot or richer resident past
    // its equals, and live residents as far from home are passed on their
    // tags alone. Every other state takes the general steps.
    template <typename Ctx>
    [[nodiscard, gnu::always_inline]] lib::Result<Id> add(uint8_t *b, T v, Ctx &ctx) {
        if constexpr (kTagged) {
            if (next_id > 1 && meta(b, static_cast<Id>(next_id - 1))->ref == 0) [[unlikely]]
                trim(b, ctx);
            if (table_cap != 0 && next_id < item_cap && psl_stats[kPslStats - 1] == 0 &&
                noDeadInTable()) [[likely]]
                return addNoDead(b, v, ctx);
        }
        return addGeneral(b, v, ctx);
    }

    template <typename Ctx>
    [[gnu::always_inline]] lib::Result<Id> addNoDead(uint8_t *b, T &v, Ctx &ctx) requires kTagged {
        const uint64_t h = ctx.hash(v);
        const uint32_t tag = static_cast<uint32_t>(h & 0xFFFF);
        Slot *t = table(b);
        uint32_t slot = tag & mask;
        uint32_t i = 0;
        uint32_t e = t[slot];
        // An equal tag means an equal home, so such a resident sits exactly
        // as far from home as the walk has come. The walk ends by an empty
        // slot (the table is never full); the bound only guards a broken one.
        while (e != 0 && ((slot - (e >> 16)) & mask) >= i && i < table_cap) {
            if ((e >> 16) == tag) {
                const Id id = idOf(e);
                if (meta(b, id)->ref > 0 && ctx.eql(v, *value(b, id))) {
                    use(b, id);
                    ctx.deleted(v);
                    return id;
                }
            }
            ++i;
            slot = (slot + 1) & mask;
            e = t[slot];
        }
        const Id r = next_id;
        if (e != 0) [[unlikely]] {
            // A resident nearer its home gives way: the robin-hood walk.
            insertNoDead(b, v, r, tag, slot, i);
            ++living;
            next_id = static_cast<Id>(r + 1);
            if (next_id > high_id) high_id = next_id;
            return r;
        }
        return placeInEmpty(b, v, slot, static_cast<uint16_t>(i), static_cast<uint16_t>(tag));
    }

    // A new item with the next id, at an empty slot `psl` steps from home,
    // live with one reference.
    [[gnu::always_inline]] Id placeInEmpty(uint8_t *b, const T &v, uint32_t slot, uint16_t psl,
                                           uint16_t tag) {
        const Id r = next_id;
        table(b)[slot] = slotOf(r, tag);
        ++psl_stats[statIndex(psl)];
        ++in_table;
        if (psl > max_psl) max_psl = psl;
        std::memcpy(value(b, r), &v, sizeof(T));
        *meta(b, r) = ItemMeta{static_cast<uint16_t>(slot), psl, 1};
        ++living;
        next_id = static_cast<Id>(r + 1);
        if (next_id > high_id) high_id = next_id;
        return r;
    }

    template <typename Ctx>
    [[nodiscard, gnu::noinline]] lib::Result<Id> addGeneral(uint8_t *b, T v, Ctx &ctx) {
        trim(b, ctx);
        // Without a table nothing is looked up or inserted.
        const uint64_t h = table_cap != 0 ? ctx.hash(v) : 0;
        uint32_t start_slot = static_cast<uint32_t>(h & 0xFFFF) & mask;
        uint16_t start_psl = 0;
        if constexpr (kTagged) {
            if (table_cap != 0) {
                const Probe p = probe(b, v, h, ctx);
                if (p.found != 0) {
                    use(b, p.found);
                    ctx.deleted(v);
                    return p.found;
                }
                start_slot = p.slot;
                start_psl = p.psl;
            }
        } else if (auto found = lookupHashed(b, v, h, ctx)) {
            use(b, *found);
            ctx.deleted(v);
            return *found;
        }
        if (psl_stats[kPslStats - 1] != 0) return lib::Error::OutOfMemory;
        if (next_id < item_cap) {
            if constexpr (kTagged) {
                // Most misses end on an empty slot: the new item goes there
                // as the insert would put it, without its walk.
                if (table_cap != 0 && table(b)[start_slot] == 0)
                    return placeInEmpty(b, v, start_slot, start_psl,
                                        static_cast<uint16_t>(h & 0xFFFF));
            }
            const Id r = insert(b, v, next_id, h, start_slot, start_psl, ctx);
            meta(b, r)->ref = 1;
            ++living;
            if (r == next_id) ++next_id;
            if (next_id > high_id) high_id = next_id;
            return r;
        }
        if (living >= static_cast<uint16_t>(static_cast<double>(item_cap) * 0.9))
            return lib::Error::OutOfMemory;
        if (next_id == 1) return lib::Error::NeedsRehash;
        Id id = reuse_hint;
        for (uint32_t n = 0; n + 1 < next_id; ++n, ++id) {
            if (id == 0 || id >= next_id) id = 1;
            if (meta(b, id)->ref != 0) continue;
            // The delete reshapes the table: the insert walks again from home.
            deleteItem(b, id, ctx);
            reuse_hint = static_cast<Id>(id + 1);
            const Id r = insertFromHome(b, v, id, h, ctx);
            meta(b, r)->ref = 1;
            ++living;
            if (r != id) reuse_hint = id;
            return r;
        }
        return lib::Error::NeedsRehash;
    }

    // Adds v wanting id k; returns nullopt when v ended under k, else the id
    // it got.
    template <typename Ctx>
    [[nodiscard]] lib::Result<std::optional<Id>> addWithId(uint8_t *b, T v, Id k, Ctx &ctx) {
        if (k != 0 && k < next_id) {
            ItemMeta *m = meta(b, k);
            if (m->ref == 0) {
                const uint64_t h = table_cap != 0 ? ctx.hash(v) : 0;
                if (auto found = lookupHashed(b, v, h, ctx)) {
                    use(b, *found);
                    ctx.deleted(v);
                    return std::optional<Id>(*found);
                }
                if (psl_stats[kPslStats - 1] != 0) return lib::Error::OutOfMemory;
                deleteItem(b, k, ctx);
                const Id r = insertFromHome(b, v, k, h, ctx);
                use(b, r);
                ++living;
                return r == k ? std::optional<Id>() : std::optional<Id>(r);
            }
            if (ctx.eql(v, *value(b, k))) {
                use(b, k);
                ctx.deleted(v);
                return std::optional<Id>();
            }
        }
        auto r = add(b, v, ctx);
        if (!r.ok()) return r.error();
        return std::optional<Id>(r.value());
    }

    template <typename Ctx> void trim(uint8_t *b, Ctx &ctx) {
        while (next_id > 1 && meta(b, static_cast<Id>(next_id - 1))->ref == 0) {
            --next_id;
            deleteItem(b, next_id, ctx);
        }
    }

    template <typename Ctx> void deleteItem(uint8_t *b, Id k, Ctx &ctx) {
        ItemMeta *m = meta(b, k);
        Slot *t = table(b);
        if (m->bucket >= table_cap || idOf(t[m->bucket]) != k) return;
        --psl_stats[statIndex(m->psl)];
        --in_table;
        uint32_t hole = m->bucket;
        t[hole] = 0;
        ctx.deleted(*value(b, k));
        clearItem(b, k);
        for (uint32_t n = 0; n + 1 < table_cap; ++n) {
            const uint32_t next = (hole + 1) & mask;
            const Slot e = t[next];
            const Id id = idOf(e);
            if (id == 0) break;
            if constexpr (kTagged)
                if (((next - (uint32_t{e} >> 16)) & mask) == 0) break;
            ItemMeta *nm = meta(b, id);
            if (nm->psl == 0) break;
            t[hole] = e;
            nm->bucket = static_cast<uint16_t>(hole);
            --psl_stats[statIndex(nm->psl)];
            --nm->psl;
            ++psl_stats[statIndex(nm->psl)];
            t[next] = 0;
            hole = next;
        }
        while (max_psl > 0 && psl_stats[statIndex(max_psl)] == 0)
            --max_psl;
    }

    bool noDeadInTable() const { return in_table == living; }

  private:
    static Id idOf(Slot e) { return static_cast<Id>(e); }
    static Slot slotOf(Id id, uint16_t tag) {
        if constexpr (kTagged) return static_cast<Slot>(uint32_t{id} | uint32_t{tag} << 16);
        return id;
    }

    // Probe lengths past the last counter share it; reaching it is already
    // the "full" signal.
    static uint32_t statIndex(uint16_t psl) { return psl < kPslStats ? psl : kPslStats - 1; }

    void clearItem(uint8_t *b, Id k) const {
        std::memset(b + items_off + size_t{k} * ItemSize, 0, ItemSize);
        meta(b, k)->bucket = kNoBucket;
    }

    // The robin-hood walk of a new item under id r, with one reference,
    // in a tagged table without dead items, from the first resident nearer
    // its home than the new item is at `slot` (probe length `psl`). As the
    // general insert, less what only dead items need: no resident is
    // evicted and the new item keeps id r. A resident's probe length comes
    // from its tag; its count is read only when it gives way or ties with
    // a displaced item carried on.
    [[gnu::noinline]] void insertNoDead(uint8_t *b, const T &v, Id r, uint32_t tag, uint32_t slot,
                                        uint32_t psl) requires kTagged {
        Slot *t = table(b);
        uint32_t held_entry = slotOf(r, static_cast<uint16_t>(tag));
        ItemMeta *held = nullptr; // null: the new item
        uint32_t held_psl = psl;
        uint16_t held_ref = 0;
        uint32_t new_bucket = slot, new_psl = psl;
        auto land = [&](uint32_t at) {
            t[at] = held_entry;
            if (held) {
                held->bucket = static_cast<uint16_t>(at);
                held->psl = static_cast<uint16_t>(held_psl);
            } else {
                new_bucket = at;
                new_psl = held_psl;
            }
            ++psl_stats[statIndex(static_cast<uint16_t>(held_psl))];
            if (held_psl > max_psl) max_psl = static_cast<uint16_t>(held_psl);
        };
        for (uint32_t n = 0; n < table_cap; ++n) {
            const uint32_t e = t[slot];
            if (e == 0) {
                land(slot);
                break;
            }
            const uint32_t res_psl = (slot - (e >> 16)) & mask;
            if (res_psl <= held_psl) {
                ItemMeta *res = meta(b, idOf(e));
                if (res_psl < held_psl || (held_ref != 0 && res->ref < held_ref)) {
                    land(slot);
                    --psl_stats[statIndex(static_cast<uint16_t>(res_psl))];
                    held_entry = e;
                    held = res;
                    held_psl = res_psl;
                    held_ref = res->ref;
                }
            }
            ++held_psl;
            slot = (slot + 1) & mask;
        }
        ++in_table;
        std::memcpy(value(b, r), &v, sizeof(T));
        *meta(b, r) =
            ItemMeta{static_cast<uint16_t>(new_bucket), static_cast<uint16_t>(new_psl), 1};
    }

    template <typename Ctx>
    Id insertFromHome(uint8_t *b, const T &v, Id requested, uint64_t h, Ctx &ctx) {
        return insert(b, v, requested, h, static_cast<uint32_t>(h & 0xFFFF) & mask, 0, ctx);
    }

    // Robin-hood placement of a new item carried from `start_slot` at probe
    // length `start_psl`; the slots before it on its run are ones the walk
    // from home would pass without a change (see probe).
    template <typename Ctx>
    Id insert(uint8_t *b, const T &v, Id requested, uint64_t h, uint32_t start_slot,
              uint16_t start_psl, Ctx &ctx) {
        // The carried item lives in registers: its id, tag, probe length and
        // count, and where its meta goes (null: the new item, whose id is
        // only settled at the end). A displaced resident's meta is written
        // once, where it lands.
        ItemMeta new_meta{kNoBucket, start_psl, 0};
        const auto new_tag = static_cast<uint16_t>(h & 0xFFFF);
        Id held_id = requested;
        ItemMeta *held = nullptr;
        uint16_t held_tag = new_tag;
        uint16_t held_psl = start_psl;
        uint16_t held_ref = 0;
        Id chosen = requested;
        Slot *t = table(b);
        uint32_t slot = start_slot;
        const bool no_dead = noDeadInTable();
        auto put = [&](uint32_t at) {
            t[at] = slotOf(held_id, held_tag);
            ItemMeta &m = held ? *held : new_meta;
            m.bucket = static_cast<uint16_t>(at);
            m.psl = held_psl;
            ++psl_stats[statIndex(held_psl)];
            if (held_psl > max_psl) max_psl = held_psl;
        };
        // The table always has a free slot (I < T), so T - 1 steps from home
        // reach one.
        for (uint32_t step = start_psl; step + 1 < table_cap; ++step) {
            const Slot e = t[slot];
            const Id id = idOf(e);
            if (id == 0) {
                put(slot);
                break;
            }
            // A resident farther from home than the held item is passed
            // without reading it; only one as near or nearer can give way.
            if constexpr (kTagged) {
                const uint32_t res_psl = (slot - (uint32_t{e} >> 16)) & mask;
                // Without dead items every resident is live: one as far from
                // home as the new item neither gives way to it nor is evicted.
                if (res_psl > held_psl || (no_dead && held == nullptr && res_psl == held_psl)) {
                    ++held_psl;
                    slot = (slot + 1) & mask;
                    continue;
                }
            }
            ItemMeta *res = meta(b, id);
            const uint16_t res_psl = res->psl;
            const uint16_t res_ref = res->ref;
            if (res_ref == 0 && res_psl <= held_psl) {
                --psl_stats[statIndex(res_psl)];
                --in_table;
                ctx.deleted(*value(b, id));
                clearItem(b, id);
                if (id < requested) chosen = id;
                put(slot);
                break;
            }
            if (res_psl < held_psl || (res_psl == held_psl && res_ref < held_ref)) {
                put(slot);
                --psl_stats[statIndex(res_psl)];
                held_id = id;
                held = res;
                held_psl = res_psl;
                held_ref = res_ref;
                if constexpr (kTagged) held_tag = static_cast<uint16_t>(uint32_t{e} >> 16);
            }
            ++held_psl;
            slot = (slot + 1) & mask;
        }
        ++in_table;
        if (new_meta.bucket != kNoBucket) t[new_meta.bucket] = slotOf(chosen, new_tag);
        std::memcpy(value(b, chosen), &v, sizeof(T));
        *meta(b, chosen) = new_meta;
        return chosen;
    }
};

} // namespace terminal::ref_counted_set
