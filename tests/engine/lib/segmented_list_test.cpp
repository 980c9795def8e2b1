// The segmented list: elements never move as blocks are added, a failed
// addition leaves the list as it was, and deinit frees everything.
#include <gtest/gtest.h>

#include <vector>

#include "lib/segmented_list.h"

namespace segmented_list_test {

namespace {

// Drives a list with two inline elements through an allocator that records bytes in use and the
// length of each freed block, and can refuse one chosen call. The tests use it to show that
// element addresses hold while the list grows, that a refused addition changes nothing, and in
// which order memory is released. Its handle points back at the counter, so the counter must
// outlive the handle's use.
struct Counting {
    size_t live = 0;
    size_t calls = 0;
    // Zero-based number of the call to refuse; the default is never reached.
    size_t fail_at = SIZE_MAX;
    std::vector<size_t> freed;

    lib::allocator::Allocator handle() { return lib::allocator::Allocator(this, &kVTable); }
    static void *alloc(void *ctx, size_t len, uint8_t, uintptr_t) {
        auto *self = static_cast<Counting *>(ctx);
        // The refused call is counted too, so exactly one call fails and later ones succeed again.
        if (self->calls++ == self->fail_at) return nullptr;
        self->live += len;
        return std::malloc(len);
    }
    static void free(void *ctx, void *mem, size_t len, uint8_t, uintptr_t) {
        auto *self = static_cast<Counting *>(ctx);
        self->live -= len;
        self->freed.push_back(len);
        std::free(mem);
    }
    static constexpr lib::allocator::VTable kVTable = {alloc, nullptr, nullptr, free};
};

struct Elem {
    uint32_t a, b, c;
};
using List = datastruct::segmented_list::SegmentedList<Elem, 2>;

TEST(SegmentedList, ElementsStayWhereTheyWereAdded) {
    Counting c;
    List list{};
    std::vector<Elem *> where;
    for (uint32_t i = 0; i < 100; ++i) {
        auto r = list.addOne(c.handle());
        ASSERT_TRUE(r.ok());
        **r = Elem{i, i * 2, i * 3};
        where.push_back(*r);
        // Two inline, then blocks of 4, 8, 16, 32, 64.
        const size_t blocks = i < 2 ? 0 : i < 6 ? 1 : i < 14 ? 2 : i < 30 ? 3 : i < 62 ? 4 : 5;
        ASSERT_EQ(list.block_count, blocks) << i;
    }
    for (uint32_t i = 0; i < 100; ++i) {
        // Compares addresses, not only values: pointers handed out early must survive each later
        // block.
        EXPECT_EQ(&list.at(i), where[i]) << i;
        EXPECT_EQ(list.at(i).c, i * 3);
    }
    EXPECT_EQ(where[0], &list.inline_elems[0]);
    list.deinit(c.handle());
    EXPECT_EQ(c.live, 0u);
    EXPECT_EQ(list.size(), 0u);
}

TEST(SegmentedList, FailedAdditionLeavesTheListUnchanged) {
    // Calls: table and block for block 0, table and block for block 1.
    for (size_t fail_at : {0u, 1u, 2u, 3u}) {
        Counting c;
        c.fail_at = fail_at;
        List list{};
        bool failed = false;
        // Fourteen elements fill the two inline places and blocks of 4 and 8, so all four calls
        // are reached.
        for (uint32_t i = 0; i < 14 && !failed; ++i) {
            const size_t before = list.size();
            const size_t live = c.live;
            auto r = list.addOne(c.handle());
            if (!r) {
                EXPECT_EQ(r.error(), lib::Error::OutOfMemory);
                EXPECT_EQ(list.size(), before);
                // With fail_at 1 the table is obtained and the block refused, so the new table
                // must have been released again.
                EXPECT_EQ(c.live, live) << fail_at;
                failed = true;
                break;
            }
            **r = Elem{i, 0, 0};
        }
        EXPECT_TRUE(failed) << fail_at;
        for (uint32_t i = 0; i < list.size(); ++i)
            EXPECT_EQ(list.at(i).a, i);
        list.deinit(c.handle());
        EXPECT_EQ(c.live, 0u);
    }
}

TEST(SegmentedList, DeinitFreesBlocksLastFirstThenTheTable) {
    Counting c;
    List list{};
    for (int i = 0; i < 14; ++i)
        ASSERT_TRUE(list.addOne(c.handle()).ok());
    // Drops whatever was freed while the list grew, leaving only what deinit() releases.
    c.freed.clear();
    list.deinit(c.handle());
    // The table holds the block pointers, here two of 8 bytes, and so has to go after the blocks.
    EXPECT_EQ(c.freed, (std::vector<size_t>{8 * sizeof(Elem), 4 * sizeof(Elem), 2 * 8}));
}

} // namespace

} // namespace segmented_list_test
