// The store's map against std::unordered_map: random insertions, lookups
// and removals, walks that remove as they go, indexes rebuilt over
// tombstones, and refused growth that changes nothing.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "kitty/open_map.h"
#include "support/failing_alloc.h"

namespace open_map_test {

namespace {

struct Traits {
    // A poor hash on purpose: long probe runs and many collisions.
    static uint64_t hash(uint32_t k) { return k % 7; }
    static bool eq(uint32_t a, uint32_t b) { return a == b; }
};
using Map = terminal::kitty::OpenMap<uint32_t, uint64_t, Traits>;

TEST(OpenMap, MatchesAReferenceMap) {
    test_support::FailingAllocator fa;
    const auto alloc = fa.handle();
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        Map m;
        std::unordered_map<uint32_t, uint64_t> ref;
        for (int step = 0; step < 20000; ++step) {
            const uint32_t key = rng() % 200;
            switch (rng() % 5) {
            case 0:
            case 1: {
                ASSERT_TRUE(m.ensureUnusedCapacity(alloc, 1).ok());
                auto put = m.getOrPutAssumeCapacity(key);
                EXPECT_EQ(put.found, ref.count(key) == 1);
                m.at(put.slot).value = step;
                ref[key] = static_cast<uint64_t>(step);
                break;
            }
            case 2:
                EXPECT_EQ(m.remove(key), ref.erase(key) == 1);
                break;
            case 3: {
                // Walk and remove every entry whose value is odd.
                for (size_t s : m.occupiedSlots())
                    if (m.at(s).value % 2 == 1) m.removeAt(s);
                std::erase_if(ref, [](const auto &kv) { return kv.second % 2 == 1; });
                break;
            }
            default: {
                const uint64_t *v = m.get(key);
                auto it = ref.find(key);
                ASSERT_EQ(v != nullptr, it != ref.end());
                if (v) {
                    EXPECT_EQ(*v, it->second);
                }
            }
            }
            ASSERT_EQ(m.count(), ref.size());
        }
        size_t walked = 0;
        for (size_t s = 0; s < m.slots(); ++s)
            if (m.occupied(s)) {
                ++walked;
                EXPECT_EQ(ref.at(m.at(s).key), m.at(s).value);
            }
        EXPECT_EQ(walked, ref.size());
        m.deinit(alloc);
    }
    EXPECT_EQ(fa.liveBlocks(), 0);
}

// Whatever needs memory in an insertion (the entries, the index or both),
// a refusal leaves the map as it was and gives back what it took.
TEST(OpenMap, RefusedGrowthChangesNothing) {
    test_support::FailingAllocator fa;
    const auto alloc = fa.handle();
    Map m;
    std::mt19937 rng(3);
    uint64_t refusals = 0;
    for (uint32_t step = 0; step < 3000; ++step) {
        const uint32_t key = rng() % 300;
        if (rng() % 4 == 0) {
            m.remove(key);
            continue;
        }
        const size_t before = m.count();
        const int64_t blocks = fa.liveBlocks();
        fa.failNth(1 + rng() % 2);
        const bool ok = m.ensureUnusedCapacity(alloc, 1).ok();
        fa.never();
        if (!ok) {
            ++refusals;
            EXPECT_EQ(m.count(), before);
            EXPECT_EQ(fa.liveBlocks(), blocks);
            ASSERT_TRUE(m.ensureUnusedCapacity(alloc, 1).ok());
        }
        m.at(m.getOrPutAssumeCapacity(key).slot).value = key * 3;
        for (size_t s : m.occupiedSlots())
            ASSERT_EQ(*m.get(m.at(s).key), m.at(s).key * 3);
    }
    EXPECT_GT(refusals, 0u);
    m.deinit(alloc);
    EXPECT_EQ(fa.liveBlocks(), 0);
}

} // namespace

} // namespace open_map_test
