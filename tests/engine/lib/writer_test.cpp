// The buffered output writer and its sinks: the same writes give the same
// bytes through every sink, a sink that runs out fails with WriteFailed after
// a prefix, and the growable sink hands out a block of exactly the written
// length through the allocator it grew with.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "lib/writer.h"

namespace writer_test {

namespace {

// Tracks every block and checks each free names a live block with its length.
struct TrackingAlloc {
    std::map<void *, size_t> live;
    int allocs_left = -1; // < 0: unlimited
    bool bad_free = false;

    static void *allocFn(void *ctx, size_t len, uint8_t, uintptr_t) {
        auto *self = static_cast<TrackingAlloc *>(ctx);
        if (self->allocs_left == 0) return nullptr;
        if (self->allocs_left > 0) --self->allocs_left;
        void *p = std::malloc(len ? len : 1);
        self->live[p] = len;
        return p;
    }
    static void freeFn(void *ctx, void *mem, size_t len, uint8_t, uintptr_t) {
        auto *self = static_cast<TrackingAlloc *>(ctx);
        auto it = self->live.find(mem);
        if (it == self->live.end() || it->second != len) self->bad_free = true;
        if (it != self->live.end()) self->live.erase(it);
        std::free(mem);
    }
    // No resize or remap: every growth and the final shrink copy.
    static constexpr lib::allocator::VTable kTable{allocFn, nullptr, nullptr, freeFn};
    lib::allocator::Allocator handle() { return {this, &kTable}; }
};

using Op = std::function<lib::Status(lib::Writer &)>;

// Writes of every shape: single bytes, short and long pieces, runs of one
// byte longer than any buffer, numbers.
std::vector<Op> ops(std::string &want) {
    std::vector<Op> v;
    auto add = [&](std::string s, Op op) {
        want += s;
        v.push_back(std::move(op));
    };
    add("x", [](lib::Writer &w) { return w.writeByte('x'); });
    add("hello", [](lib::Writer &w) { return w.write("hello"); });
    add(std::string(1000, ' '), [](lib::Writer &w) { return w.splatByte(' ', 1000); });
    add("0", [](lib::Writer &w) { return w.printDecimal(0); });
    add("18446744073709551615", [](lib::Writer &w) { return w.printDecimal(UINT64_MAX); });
    std::string big(5000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    add(big, [big](lib::Writer &w) { return w.write(big); });
    add("", [](lib::Writer &w) { return w.write(""); });
    for (int i = 0; i < 300; ++i)
        add("z", [](lib::Writer &w) { return w.writeByte('z'); });
    return v;
}

TEST(Writer, EverySinkTakesTheSameBytes) {
    std::string want;
    const auto seq = ops(want);
    auto run = [&](lib::Writer &w) {
        for (const auto &op : seq)
            EXPECT_TRUE(op(w).ok());
        EXPECT_TRUE(w.flush().ok());
    };

    TrackingAlloc ta;
    {
        lib::AllocatingWriter w(ta.handle());
        run(w);
        EXPECT_EQ(w.written(), want);
        auto owned = w.toOwnedSlice();
        ASSERT_TRUE(owned.ok());
        ASSERT_EQ(owned->len, want.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(owned->ptr), owned->len), want);
        // Exactly one block of exactly the written length is left.
        ASSERT_EQ(ta.live.size(), 1u);
        EXPECT_EQ(ta.live.begin()->second, want.size());
        ta.handle().free(owned->ptr, owned->len, 0);
        EXPECT_TRUE(w.written().empty());
    }
    EXPECT_TRUE(ta.live.empty());
    EXPECT_FALSE(ta.bad_free);

    lib::AllocatingWriter heap{lib::allocator::Allocator()};
    run(heap);
    EXPECT_EQ(heap.written(), want);

    lib::CountingWriter counting;
    run(counting);
    EXPECT_EQ(counting.count(), want.size());

    std::string room(want.size(), '\0');
    lib::FixedWriter fixed({room.data(), room.size()});
    run(fixed);
    EXPECT_EQ(fixed.written(), want);

    lib::StringWriter str;
    run(str);
    EXPECT_EQ(str.out, want);
}

TEST(Writer, FixedSinkFailsAfterThePrefixThatFits) {
    std::string want;
    const auto seq = ops(want);
    for (size_t cap : {0, 1, 3, 700, 1006, 6025}) {
        SCOPED_TRACE(cap);
        std::string room(cap, '\0');
        lib::FixedWriter w({room.data(), room.size()});
        lib::Status st;
        for (const auto &op : seq) {
            st = op(w);
            if (!st.ok()) break;
        }
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), lib::Error::WriteFailed);
        EXPECT_EQ(w.written(), want.substr(0, cap));
    }
}

TEST(Writer, GrowableSinkFailureKeepsWhatWasWritten) {
    TrackingAlloc ta;
    ta.allocs_left = 2;
    {
        lib::AllocatingWriter w(ta.handle());
        std::string want;
        lib::Status st;
        for (int i = 0; i < 100000 && st.ok(); ++i) {
            st = w.write("0123456789");
            if (st.ok()) want += "0123456789";
        }
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), lib::Error::WriteFailed);
        EXPECT_EQ(w.written(), want);
        // The block cannot be shrunk in place and no copy can be made: the
        // buffer is released and the failure reported.
        auto owned = w.toOwnedSlice();
        ASSERT_FALSE(owned.ok());
        EXPECT_EQ(owned.error(), lib::Error::WriteFailed);
        EXPECT_TRUE(ta.live.empty());
    }
    EXPECT_TRUE(ta.live.empty());
    EXPECT_FALSE(ta.bad_free);
}

TEST(Writer, EmptyGrowableSinkHandsOutNothing) {
    TrackingAlloc ta;
    lib::AllocatingWriter w(ta.handle());
    auto owned = w.toOwnedSlice();
    ASSERT_TRUE(owned.ok());
    EXPECT_EQ(owned->ptr, nullptr);
    EXPECT_EQ(owned->len, 0u);
    EXPECT_TRUE(ta.live.empty());
}

} // namespace

} // namespace writer_test
