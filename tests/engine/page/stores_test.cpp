// Page stores under fill, delete and reuse: style and hyperlink sets, the
// chunk allocators, the cell maps and grapheme storage.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <vector>

#include "page/hash.h"
#include "page/page.h"
#include "support/effort.h"
#include "support/page_integrity.h"

namespace stores_test {

using terminal::page::Capacity;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::StyleCtx;
using terminal::style::Style;

namespace {

Style styleN(uint32_t n) {
    Style s;
    s.fg_color = Style::Color::rgb(
        {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16)});
    s.bg_color = Style::Color::palette(static_cast<uint8_t>(n * 7));
    return s;
}

Capacity withStyles(uint16_t n) {
    Capacity c = terminal::page::std_capacity;
    c.styles = n;
    return c;
}

TEST(StyleSet, SameStyleSharesIdAndDeadIdComesBack) {
    test_support::OwnedPage p(terminal::page::std_capacity);
    auto a = p->addStyle(styleN(1));
    auto b = p->addStyle(styleN(1));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value(), 1);
    EXPECT_EQ(b.value(), 1);
    EXPECT_EQ(p->styles.refCount(p->memory, 1), 2);
    auto c = p->addStyle(styleN(2));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.value(), 2);

    // Id 1 dies below a live id: it is reused for the same value when the new
    // value's probe meets it, or trimmed when it is the top id.
    p->releaseStyle(1);
    p->releaseStyle(1);
    EXPECT_EQ(p->styles.living, 1);
    auto again = p->addStyle(styleN(1));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), 1);

    p->releaseStyle(2);
    auto top = p->addStyle(styleN(2));
    ASSERT_TRUE(top.ok());
    EXPECT_EQ(top.value(), 2);
    EXPECT_EQ(p->styles.living, 2);
}

TEST(StyleSet, SetsWithoutItemsRefuseEveryAdd) {
    for (uint16_t n : {uint16_t{0}, uint16_t{1}}) {
        test_support::OwnedPage p(withStyles(n));
        auto r = p->addStyle(styleN(1));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), lib::Error::OutOfMemory);
    }
}

TEST(StyleSet, FillToCapacityThenReuseOrRefuse) {
    // 16 slots, 13 items: ids 1..12 can be handed out.
    test_support::OwnedPage p(withStyles(16));
    const uint32_t items = p->styles.item_cap;
    ASSERT_EQ(items, 13u);
    for (uint32_t i = 1; i < items; ++i) {
        auto r = p->addStyle(styleN(i));
        ASSERT_TRUE(r.ok()) << i;
        EXPECT_EQ(r.value(), i);
    }
    EXPECT_EQ(p->styles.next_id, items);

    // Every id in use: 12 living >= floor(13 * 0.9) = 11.
    auto full = p->addStyle(styleN(1000));
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), lib::Error::OutOfMemory);

    // One dead id, still 11 living >= 11: refused even though an id is free.
    p->releaseStyle(5);
    full = p->addStyle(styleN(1000));
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), lib::Error::OutOfMemory);

    // Two dead ids, 10 living: the lowest dead id from the hint is reused.
    p->releaseStyle(3);
    auto reused = p->addStyle(styleN(1000));
    ASSERT_TRUE(reused.ok());
    EXPECT_TRUE(reused.value() == 3 || reused.value() == 5) << reused.value();
    EXPECT_EQ(p->styles.living, 11);
    StyleCtx ctx;
    EXPECT_EQ(p->styles.lookup(p->memory, styleN(1000), ctx), reused.value());
    EXPECT_FALSE(p->styles.lookup(p->memory, styleN(3), ctx).has_value());
}

TEST(StyleSet, AddWithIdCases) {
    test_support::OwnedPage p(terminal::page::std_capacity);
    StyleCtx ctx;
    for (uint32_t i = 1; i <= 4; ++i)
        ASSERT_TRUE(p->addStyle(styleN(i)).ok());
    p->releaseStyle(2);

    // A free id below next_id takes the value under that id.
    auto r = p->styles.addWithId(p->memory, styleN(50), 2, ctx);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().has_value());
    EXPECT_EQ(p->style(2), styleN(50));

    // A live id holding the same value takes a reference.
    r = p->styles.addWithId(p->memory, styleN(3), 3, ctx);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().has_value());
    EXPECT_EQ(p->styles.refCount(p->memory, 3), 2);

    // A live id holding another value behaves as add.
    r = p->styles.addWithId(p->memory, styleN(60), 3, ctx);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value().has_value());
    EXPECT_EQ(*r.value(), 5);
}

TEST(StyleSet, RandomChurnKeepsLookupsExact) {
    test_support::OwnedPage p(terminal::page::std_capacity);
    std::mt19937 rng(7);
    std::map<uint16_t, std::pair<uint32_t, int>> live; // id -> (value, refs)
    StyleCtx ctx;
    for (int step = 0; step < 20000; ++step) {
        if (live.empty() || rng() % 3 != 0) {
            const uint32_t v = rng() % 150 + 1;
            auto r = p->addStyle(styleN(v));
            if (!r.ok()) {
                ASSERT_TRUE(r.error() == lib::Error::OutOfMemory ||
                            r.error() == lib::Error::NeedsRehash);
                continue;
            }
            auto &e = live[r.value()];
            if (e.second) {
                ASSERT_EQ(e.first, v);
            }
            e.first = v;
            ++e.second;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            p->releaseStyle(it->first);
            if (--it->second.second == 0) live.erase(it);
        }
        if (step % 500 == 0) {
            uint16_t living = 0;
            for (auto &[id, e] : live) {
                ASSERT_EQ(p->styles.lookup(p->memory, styleN(e.first), ctx), id);
                ASSERT_EQ(p->styles.refCount(p->memory, id), e.second);
                ++living;
            }
            ASSERT_EQ(p->styles.living, living);
        }
    }
}

// A page's recent-style hints must never change which id an add gives: two
// pages take the same adds and releases, one through the page (hints) and
// one straight into its set, and agree id for id. Styles die and their ids
// go to other values, so stale hints are met all the time.
TEST(StyleSet, RecentStyleHintsGiveTheSetsOwnIds) {
    test_support::OwnedPage hinted(withStyles(64)), plain(withStyles(64));
    std::mt19937 rng(11);
    std::vector<std::pair<uint16_t, uint32_t>> held; // id, value
    StyleCtx ctx;
    const int steps = test_support::scaled(40000, 10);
    for (int step = 0; step < steps; ++step) {
        if (held.empty() || rng() % 2 != 0) {
            // Few values, so hints are hit, and some of them share a hint.
            const Style st = styleN(rng() % 90 + 1);
            auto a = hinted->addStyle(st);
            auto b = plain->styles.add(plain->memory, st, ctx);
            ASSERT_EQ(a.ok(), b.ok()) << step;
            if (!a.ok()) {
                ASSERT_EQ(a.error(), b.error());
                continue;
            }
            ASSERT_EQ(a.value(), b.value()) << step;
            ASSERT_TRUE(hinted->style(a.value()) == st);
            held.emplace_back(a.value(), 0u);
        } else {
            const size_t i = rng() % held.size();
            hinted->releaseStyle(held[i].first);
            plain->releaseStyle(held[i].first);
            held[i] = held.back();
            held.pop_back();
        }
    }
    EXPECT_EQ(hinted->styles.living, plain->styles.living);
    test_support::HeldReferences refs;
    for (const auto &h : held)
        ++refs.styles[h.first];
    EXPECT_EQ(test_support::pageIntegrity(hinted.page, refs), std::vector<std::string>{});
}

// The style set as its rules read, step by step: a lookup walk, then an
// insert walking again from home. The page's set folds the two walks into
// one; it must agree with this model slot for slot and count for count.
struct TwoWalkStyleSet {
    struct Item {
        Style value;
        uint16_t bucket = 0xFFFF, psl = 0, ref = 0;
    };
    uint32_t table_cap, item_cap, mask;
    std::vector<uint16_t> table;
    std::vector<Item> items;
    uint16_t living = 0, next_id = 1, max_psl = 0, reuse_hint = 1;
    uint16_t psl_stats[32] = {};

    TwoWalkStyleSet(uint32_t t, uint32_t i)
        : table_cap(t), item_cap(i), mask(t - 1), table(t), items(i + 1) {}

    static uint16_t stat(uint16_t psl) { return psl < 32 ? psl : 31; }
    uint32_t home(const Style &v) const { return (v.hash() & 0xFFFF) & mask; }

    std::optional<uint16_t> lookup(const Style &v) const {
        for (uint32_t i = 0; i <= max_psl; ++i) {
            const uint16_t id = table[(home(v) + i) & mask];
            if (id == 0) return std::nullopt;
            const Item &it = items[id];
            if (it.psl < i) return std::nullopt;
            if (it.psl == i && it.ref > 0 && it.value == v) return id;
        }
        return std::nullopt;
    }
    void place(uint32_t slot, uint16_t id, Item &it) {
        table[slot] = id;
        it.bucket = uint16_t(slot);
        ++psl_stats[stat(it.psl)];
        if (it.psl > max_psl) max_psl = it.psl;
    }
    void clear(uint16_t id) { items[id] = Item{}; }
    uint16_t insert(const Style &v, uint16_t requested) {
        Item fresh{v, 0xFFFF, 0, 0};
        uint16_t held_id = requested, chosen = requested;
        Item *held = &fresh;
        uint32_t slot = home(v);
        for (uint32_t step = 0; step + 1 < table_cap; ++step) {
            const uint16_t id = table[slot];
            if (id == 0) {
                place(slot, held_id, *held);
                break;
            }
            Item &res = items[id];
            if (res.ref == 0 && res.psl <= held->psl) {
                --psl_stats[stat(res.psl)];
                clear(id);
                chosen = std::min(id, requested);
                place(slot, held_id, *held);
                break;
            }
            if (res.psl < held->psl || (res.psl == held->psl && res.ref < held->ref)) {
                place(slot, held_id, *held);
                --psl_stats[stat(res.psl)];
                held_id = id;
                held = &res;
            }
            ++held->psl;
            slot = (slot + 1) & mask;
        }
        if (fresh.bucket != 0xFFFF) table[fresh.bucket] = chosen;
        items[chosen] = fresh;
        return chosen;
    }
    void remove(uint16_t k) {
        Item &it = items[k];
        if (it.bucket >= table_cap || table[it.bucket] != k) return;
        --psl_stats[stat(it.psl)];
        uint32_t hole = it.bucket;
        table[hole] = 0;
        clear(k);
        for (uint32_t n = 0; n + 1 < table_cap; ++n) {
            const uint32_t next = (hole + 1) & mask;
            const uint16_t id = table[next];
            if (id == 0 || items[id].psl == 0) break;
            table[hole] = id;
            items[id].bucket = uint16_t(hole);
            --psl_stats[stat(items[id].psl)];
            --items[id].psl;
            ++psl_stats[stat(items[id].psl)];
            table[next] = 0;
            hole = next;
        }
        while (max_psl > 0 && psl_stats[stat(max_psl)] == 0)
            --max_psl;
    }
    lib::Result<uint16_t> add(const Style &v) {
        while (next_id > 1 && items[next_id - 1].ref == 0) {
            --next_id;
            remove(next_id);
        }
        if (auto found = lookup(v)) {
            ++items[*found].ref;
            return *found;
        }
        if (psl_stats[31] != 0) return lib::Error::OutOfMemory;
        if (next_id < item_cap) {
            const uint16_t r = insert(v, next_id);
            items[r].ref = 1;
            ++living;
            if (r == next_id) ++next_id;
            return r;
        }
        if (living >= uint16_t(double(item_cap) * 0.9)) return lib::Error::OutOfMemory;
        if (next_id == 1) return lib::Error::NeedsRehash;
        uint16_t id = reuse_hint;
        for (uint32_t n = 0; n + 1 < next_id; ++n, ++id) {
            if (id == 0 || id >= next_id) id = 1;
            if (items[id].ref != 0) continue;
            remove(id);
            reuse_hint = uint16_t(id + 1);
            const uint16_t r = insert(v, id);
            items[r].ref = 1;
            ++living;
            if (r != id) reuse_hint = id;
            return r;
        }
        return lib::Error::NeedsRehash;
    }
    void release(uint16_t id) {
        if (items[id].ref != 0 && --items[id].ref == 0) --living;
    }
};

// Adds through the page (recent-style hints, then the set's one walk) and
// through the model agree on every result, and afterwards on every table
// slot and item. Tables from tiny (long runs, evictions on the probe path,
// id reuse, refusals) to the size truecolour pages reach; values drawn from
// a pool a little larger than the set, so adds hit, miss and fill it. Sets
// that only grow never hold a dead item, the state a page of truecolour
// cells stays in: there repeated values give residents different counts,
// so displaced items carried on meet ties decided by their counts.
TEST(StyleSet, AddsMatchTheTwoWalkModelSlotForSlot) {
    struct Case {
        uint16_t styles;
        int steps;
        uint32_t pool;
        bool releases = true;
    };
    const Case cases[] = {
        {16, 4000, 20},      {64, 20000, 70},        {512, 40000, 600},
        {4096, 60000, 5000}, {512, 500, 300, false}, {4096, 5000, 2600, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.styles);
        test_support::OwnedPage p(withStyles(c.styles));
        TwoWalkStyleSet model(p->styles.table_cap, p->styles.item_cap);
        std::mt19937 rng(c.styles);
        std::vector<uint16_t> held;
        const int steps = test_support::scaled(c.steps, 8);
        for (int step = 0; step < steps; ++step) {
            // Adds outnumber releases until the set is full, then balance.
            const bool add = !c.releases || held.empty() ||
                             rng() % 100 < (model.living * 10 < model.item_cap * 9 ? 60 : 48);
            if (add) {
                const Style st = styleN(rng() % c.pool + 1);
                auto got = p->addStyle(st);
                auto want = model.add(st);
                ASSERT_EQ(got.ok(), want.ok()) << step;
                if (!got.ok()) {
                    ASSERT_EQ(got.error(), want.error()) << step;
                    continue;
                }
                ASSERT_EQ(got.value(), want.value()) << step;
                held.push_back(got.value());
            } else {
                const size_t i = rng() % held.size();
                p->releaseStyle(held[i]);
                model.release(held[i]);
                held[i] = held.back();
                held.pop_back();
            }
        }
        const auto &set = p->styles;
        ASSERT_EQ(set.next_id, model.next_id);
        ASSERT_EQ(set.living, model.living);
        ASSERT_EQ(set.max_psl, model.max_psl);
        ASSERT_EQ(set.reuse_hint, model.reuse_hint);
        uint32_t placed = 0;
        for (uint32_t k = 0; k < 32; ++k) {
            ASSERT_EQ(set.psl_stats[k], model.psl_stats[k]) << k;
            placed += model.psl_stats[k];
        }
        ASSERT_EQ(set.in_table, placed);
        for (uint32_t slot = 0; slot < set.table_cap; ++slot)
            ASSERT_EQ(set.idAt(p->memory, slot), model.table[slot]) << slot;
        for (uint16_t id = 1; id < set.next_id; ++id) {
            const auto *m = set.meta(p->memory, id);
            const auto &it = model.items[id];
            ASSERT_EQ(m->ref, it.ref) << id;
            ASSERT_EQ(m->bucket, it.bucket) << id;
            ASSERT_EQ(m->psl, it.psl) << id;
            ASSERT_TRUE(p->style(id) == it.value) << id;
        }
    }
}

TEST(StyleSet, ReferenceCountsSaturateInsteadOfWrapping) {
    test_support::OwnedPage p(terminal::page::std_capacity);
    auto id = p->addStyle(styleN(9));
    ASSERT_TRUE(id.ok());
    for (int i = 0; i < 70000; ++i)
        p->useStyle(id.value());
    EXPECT_EQ(p->styles.refCount(p->memory, id.value()), 0xFFFF);
    for (int i = 0; i < 80000; ++i)
        p->releaseStyle(id.value());
    // Sticky: the value outlives any number of releases rather than dying
    // under cells that still use it.
    EXPECT_EQ(p->styles.refCount(p->memory, id.value()), 0xFFFF);
    EXPECT_EQ(p->styles.living, 1);
}

TEST(BitmapAllocator, FindFreeChunksBothPaths) {
    using terminal::bitmap_allocator::findFreeChunks;
    uint64_t words[4] = {0x1, 0, 0, 0};
    EXPECT_EQ(findFreeChunks(words, 4, 64), 64u); // first word not entirely free
    EXPECT_EQ(words[1], ~uint64_t{0});
    uint64_t w1[4] = {0x1, 0, 0, 0};
    EXPECT_EQ(findFreeChunks(w1, 4, 65), 1u); // the free top of word 0 starts the run
    EXPECT_EQ(w1[0], ~uint64_t{0});
    EXPECT_EQ(w1[1], 0x3u);
    uint64_t w2[4] = {~uint64_t{0}, 0, 0, 0};
    EXPECT_EQ(findFreeChunks(w2, 4, 65), 64u); // starts at the word boundary
    EXPECT_EQ(w2[1], ~uint64_t{0});
    EXPECT_EQ(w2[2], 0x1u);
    uint64_t w3[2] = {~uint64_t{0} >> 1, 0};
    EXPECT_EQ(findFreeChunks(w3, 2, 3), 64u); // runs never cross a word
    uint64_t w4[2] = {~uint64_t{0}, ~uint64_t{0}};
    EXPECT_FALSE(findFreeChunks(w4, 2, 1).has_value());
    uint64_t w5[3] = {0x0FFFFFFFFFFFFFFFull, 0, 0x0};
    EXPECT_EQ(findFreeChunks(w5, 3, 100), 60u); // 4 free at the top of word 0 + 96
    EXPECT_EQ(w5[0], ~uint64_t{0});
    EXPECT_EQ(w5[1], ~uint64_t{0});
    EXPECT_EQ(w5[2], (uint64_t{1} << 32) - 1);
}

TEST(BitmapAllocator, AllocFreeExhaust) {
    test_support::OwnedPage p(terminal::page::std_capacity);
    auto &a = p->string_alloc; // 64 chunks of 32 bytes
    std::vector<uint32_t> offs;
    for (int i = 0; i < 64; ++i) {
        auto r = a.alloc(p->memory, 20);
        ASSERT_TRUE(r.ok()) << i;
        offs.push_back(r.value());
    }
    EXPECT_FALSE(a.alloc(p->memory, 1).ok());
    a.free(p->memory, offs[10], 20);
    a.free(p->memory, offs[11], 20);
    auto two = a.alloc(p->memory, 64);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two.value(), offs[10]);
    EXPECT_EQ(a.usedChunks(p->memory), 64u);
}

TEST(CellMap, RemoveFromMiddleOfProbeRunKeepsOthersFindable) {
    test_support::OwnedPage p(terminal::page::std_capacity);
    auto &m = p->hyperlink_map; // 128 slots, full at 102
    std::vector<uint32_t> keys;
    for (uint32_t k = 0; k < 102; ++k)
        keys.push_back(1000 + k * 8);
    for (uint32_t k : keys) {
        auto r = m.getOrPut(p->memory, k);
        ASSERT_TRUE(r.ok());
        ASSERT_FALSE(r->found_existing);
        *r->value = static_cast<uint16_t>(k);
    }
    EXPECT_FALSE(m.getOrPut(p->memory, 5).ok());
    auto present = m.getOrPut(p->memory, keys[3]);
    ASSERT_TRUE(present.ok());
    EXPECT_TRUE(present->found_existing);
    std::mt19937 rng(3);
    std::set<uint32_t> removed;
    for (int i = 0; i < 60; ++i) {
        const uint32_t k = keys[rng() % keys.size()];
        EXPECT_EQ(m.remove(p->memory, k), removed.insert(k).second);
        for (uint32_t q : keys) {
            const uint16_t *v = m.get(p->memory, q);
            if (removed.count(q)) {
                ASSERT_EQ(v, nullptr);
            } else {
                ASSERT_TRUE(v && *v == static_cast<uint16_t>(q)) << q;
            }
        }
    }
    EXPECT_EQ(m.count(p->memory), keys.size() - removed.size());
}

// Where a byte-at-a-time linear probe for `key` ends: the slot holding it,
// else the first free slot on its path, else -1. The map's probe must agree
// slot for slot, so entries land where they always have.
template <typename Map>
std::pair<int64_t, bool> referenceProbe(const Map &m, const uint8_t *b, uint32_t key) {
    const uint64_t h = terminal::hash::offsetHash(key);
    const auto fp = static_cast<uint8_t>(0x80 | (h >> 57));
    const uint32_t mask = m.capacity - 1;
    uint32_t i = static_cast<uint32_t>(h) & mask;
    for (uint32_t n = 0; n < m.capacity; ++n, i = (i + 1) & mask) {
        if (m.meta(b)[i] == 0) return {i, false};
        if (m.meta(b)[i] == fp && m.keys(b)[i] == key) return {i, true};
    }
    return {-1, false};
}

// Random puts and removes up to a full map (the grapheme map takes entries
// up to its last slot), on maps below, at and past the sixteen slots the
// probe matches at once: every lookup and every new entry's slot as the
// byte-at-a-time probe has it, including runs that wrap past the last slot
// and misses in a map with no free slot.
TEST(CellMap, ProbeAgreesWithByteLoopSlotForSlot) {
    struct Case {
        const char *name;
        uint16_t hyperlink_cells;
        uint32_t grapheme_bytes;
    };
    const Case cases[] = {
        {"below sixteen slots", 4, 64},
        {"sixteen slots", 8, 256},
        {"many slots", 64, 2048},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Capacity cap = terminal::page::std_capacity;
        cap.hyperlink_cells = c.hyperlink_cells;
        cap.grapheme_bytes = c.grapheme_bytes;
        test_support::OwnedPage p(cap);
        auto check = [&](auto &m) {
            uint8_t *b = p->memory;
            std::mt19937 rng(m.capacity * 7919u);
            std::set<uint32_t> present;
            // Keys are cell offsets; a small range makes repeats and
            // removals of present keys common.
            auto randomKey = [&] {
                return 4096 + 8 * static_cast<uint32_t>(rng() % (3 * m.capacity));
            };
            for (int step = 0; step < 40 * static_cast<int>(m.capacity); ++step) {
                const uint32_t key = randomKey();
                const auto [want_slot, want_found] = referenceProbe(m, b, key);
                ASSERT_EQ(m.find(b, key), want_found ? want_slot : -1) << key;
                if (rng() % 3 == 0) {
                    ASSERT_EQ(m.remove(b, key), present.erase(key) == 1) << key;
                    continue;
                }
                const bool refused = !want_found && (m.full(b) || want_slot < 0);
                auto r = m.getOrPut(b, key);
                if (refused) {
                    ASSERT_FALSE(r.ok()) << key;
                    continue;
                }
                ASSERT_TRUE(r.ok()) << key;
                ASSERT_EQ(r->found_existing, want_found) << key;
                ASSERT_EQ(r->value - m.values(b), want_slot) << key;
                present.insert(key);
            }
            ASSERT_EQ(m.count(b), present.size());
            // Filled to the limit: present keys are still found, a new one
            // is refused.
            for (uint32_t key = 1'000'000; !m.full(b); key += 8) {
                ASSERT_TRUE(m.getOrPut(b, key).ok());
                present.insert(key);
            }
            for (uint32_t key : present) {
                const auto [slot, found] = referenceProbe(m, b, key);
                ASSERT_TRUE(found);
                ASSERT_EQ(m.find(b, key), slot);
                auto again = m.getOrPut(b, key);
                ASSERT_TRUE(again.ok());
                ASSERT_TRUE(again->found_existing);
            }
            ASSERT_EQ(m.find(b, 8), -1);
            ASSERT_FALSE(m.getOrPut(b, 8).ok());
        };
        {
            SCOPED_TRACE("hyperlink map");
            check(p->hyperlink_map);
        }
        {
            SCOPED_TRACE("grapheme map");
            check(p->grapheme_map);
        }
    }
}

TEST(Graphemes, GrowInPlaceMoveAndCap) {
    test_support::OwnedPage p(terminal::page::std_capacity, 2);
    auto *row = p->getRow(0);
    auto *cell = p->getCell(0, 0);
    *cell = Cell::init('a');
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_TRUE(p->appendGrapheme(row, cell, 0x300 + i).ok());
    EXPECT_EQ(p->grapheme_alloc.usedChunks(p->memory), 1u);
    const auto first = p->lookupGrapheme(cell)->data();
    ASSERT_TRUE(p->appendGrapheme(row, cell, 0x304).ok());
    EXPECT_EQ(p->grapheme_alloc.usedChunks(p->memory), 2u);
    EXPECT_NE(p->lookupGrapheme(cell)->data(), first);
    for (uint32_t i = 5; i < 70; ++i)
        ASSERT_TRUE(p->appendGrapheme(row, cell, 0x300 + i).ok());
    auto cps = p->lookupGrapheme(cell);
    ASSERT_EQ(cps->size(), 64u);
    for (uint32_t i = 0; i < 64; ++i)
        EXPECT_EQ((*cps)[i], 0x300 + i);
    EXPECT_TRUE(row->grapheme());
    EXPECT_TRUE(test_support::pageIntegrity(p.page).empty());
    p->clearGrapheme(cell);
    EXPECT_EQ(cell->contentTag(), Cell::ContentTag::codepoint);
    EXPECT_EQ(p->grapheme_alloc.usedChunks(p->memory), 0u);
    EXPECT_EQ(p->grapheme_map.count(p->memory), 0u);
}

TEST(Graphemes, MapFullFailsWithoutLeakingAChunk) {
    Capacity c = terminal::page::std_capacity;
    c.grapheme_bytes = 64; // map of 4 entries, 64 chunks
    test_support::OwnedPage p(c, 1);
    auto *row = p->getRow(0);
    for (uint16_t x = 0; x < 4; ++x) {
        *p->getCell(x, 0) = Cell::init('a');
        ASSERT_TRUE(p->appendGrapheme(row, p->getCell(x, 0), 0x301).ok());
    }
    *p->getCell(4, 0) = Cell::init('a');
    auto r = p->appendGrapheme(row, p->getCell(4, 0), 0x301);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), lib::Error::OutOfMemory);
    EXPECT_EQ(p->getCell(4, 0)->contentTag(), Cell::ContentTag::codepoint);
    EXPECT_TRUE(test_support::pageIntegrity(p.page).empty());
}

terminal::hyperlink::Hyperlink makeLink(std::string &uri, std::string *id, uint32_t implicit) {
    terminal::hyperlink::Hyperlink l;
    l.uri = reinterpret_cast<uint8_t *>(uri.data());
    l.uri_len = uri.size();
    if (id) {
        l.kind = terminal::hyperlink::PageEntry::Kind::explicit_;
        l.id = reinterpret_cast<uint8_t *>(id->data());
        l.id_len = id->size();
    } else {
        l.implicit_id = implicit;
    }
    return l;
}

TEST(HyperlinkSet, EqualLinksShareAnIdAndFreeDuplicateStrings) {
    test_support::OwnedPage p(terminal::page::std_capacity, 1);
    std::string uri = "https://example.invalid/a", id = "x";
    auto a = p->insertHyperlink(makeLink(uri, &id, 0));
    auto b = p->insertHyperlink(makeLink(uri, &id, 0));
    auto c = p->insertHyperlink(makeLink(uri, nullptr, 1));
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(a.value(), b.value());
    EXPECT_NE(a.value(), c.value());
    EXPECT_EQ(p->hyperlink_set.refCount(p->memory, a.value()), 2);
    EXPECT_EQ(p->string_alloc.usedChunks(p->memory), 3u);
    EXPECT_EQ(p->hyperlinkUri(a.value()), uri);
    EXPECT_EQ(p->hyperlinkExplicitId(a.value()), id);
    // 3 items of which id 0 is never used: a third distinct link does not
    // fit, and its strings are given back.
    std::string u2 = "b";
    auto d = p->insertHyperlink(makeLink(u2, nullptr, 2));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), lib::Error::HyperlinkSetOutOfMemory);
    EXPECT_EQ(p->string_alloc.usedChunks(p->memory), 3u);
}

} // namespace

namespace {

TEST(Hashes, WyhashMatchesPublishedVectors) {
    struct Case {
        uint64_t seed;
        uint64_t expected;
        std::string_view input;
    };
    for (const Case &c : {
             Case{0, 0x0409638ee2bde459, ""},
             Case{1, 0xa8412d091b5fe0a9, "a"},
             Case{2, 0x32dd92e4b2915153, "abc"},
             Case{3, 0x8619124089a3a16b, "message digest"},
             Case{4, 0x7a43afb61d7f5f40, "abcdefghijklmnopqrstuvwxyz"},
             Case{5, 0xff42329b90e50d58,
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
             Case{6, 0xc39cab13b115aad3,
                  "1234567890123456789012345678901234567890"
                  "1234567890123456789012345678901234567890"},
         })
        EXPECT_EQ(terminal::hash::wyhash(c.seed, c.input.data(), c.input.size()), c.expected)
            << c.input;
}

// A stored hyperlink hashes as one Wyhash over its parts laid end to end:
// kind byte, implicit number or explicit id and its 8-byte length, then the
// uri and its 8-byte length. The lengths cover every branch of the hash
// (up to 16 bytes, up to 48, and past 48), parts split across them, and
// links both shorter and longer than the staging copy.
TEST(Hashes, HyperlinkEntryHashesItsPartsEndToEnd) {
    test_support::OwnedPage p(terminal::page::std_capacity, 1);
    terminal::page::HyperlinkCtx ctx{&p.page, nullptr};
    for (size_t uri_len : {1, 2, 3, 6, 7, 20, 30, 34, 35, 47, 100, 300, 600}) {
        for (int id_len : {-1, 0, 1, 5, 40}) {
            SCOPED_TRACE(::testing::Message() << "uri " << uri_len << " id " << id_len);
            std::string uri(uri_len, 'u'), id(id_len < 0 ? 0 : id_len, 'i');
            for (size_t k = 0; k < uri.size(); ++k)
                uri[k] = static_cast<char>('a' + (k * 7 + uri_len) % 26);
            auto added = p->insertHyperlink(makeLink(uri, id_len < 0 ? nullptr : &id, 0xA1B2C3));
            ASSERT_TRUE(added.ok());
            const auto &e = p->hyperlink_set.get(p->memory, added.value());

            std::string flat(1, static_cast<char>(e.kind));
            auto put = [&](const void *v, size_t n) {
                flat.append(static_cast<const char *>(v), n);
            };
            if (id_len < 0) {
                const uint32_t implicit = 0xA1B2C3;
                put(&implicit, 4);
            } else {
                const uint64_t n = id.size();
                put(id.data(), id.size());
                put(&n, 8);
            }
            const uint64_t n = uri.size();
            put(uri.data(), uri.size());
            put(&n, 8);
            EXPECT_EQ(ctx.hash(e), terminal::hash::wyhash(0, flat.data(), flat.size()));

            p.page.hyperlink_set.release(p->memory, added.value());
        }
    }
}

} // namespace

} // namespace stores_test
