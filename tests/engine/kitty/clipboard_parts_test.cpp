// The pieces the clipboard protocol is built from: the region allocator a
// pending write keeps its copies in, the remembered grants, and the reply
// encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kitty/clipboard_grants.h"
#include "kitty/clipboard_response.h"
#include "lib/arena.h"
#include "support/failing_alloc.h"

namespace clipboard_parts_test {

namespace {

using test_support::FailingAllocator;

std::span<const uint8_t> span(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

TEST(Region, CarvesFromTheCallersBufferThenFromChunksAndGivesAllBack) {
    FailingAllocator parent;
    alignas(16) uint8_t stack[64];
    {
        lib::Arena region(parent.handle(), stack);
        void *a = region.alloc(50);
        EXPECT_GE(static_cast<uint8_t *>(a), stack);
        EXPECT_LT(static_cast<uint8_t *>(a), stack + sizeof stack);
        EXPECT_EQ(parent.liveBlocks(), 0);
        // Alignment is kept, and what no longer fits takes a chunk.
        auto *b = static_cast<uint64_t *>(region.alloc(16, 8));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
        EXPECT_EQ(parent.liveBlocks(), 1);
        // A block bigger than a chunk gets a chunk of its own.
        auto *big = static_cast<uint8_t *>(region.alloc(100'000));
        ASSERT_NE(big, nullptr);
        std::memset(big, 1, 100'000);
        EXPECT_EQ(parent.liveBlocks(), 2);
        // Through the allocator handle: frees are no-ops.
        auto handle = region.allocator();
        void *c = handle.alloc(10, 0);
        handle.free(c, 10, 0);
        std::span<const uint8_t> copy;
        ASSERT_TRUE(region.dupe(span("copied"), copy));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(copy.data()), copy.size()), "copied");
        region.release();
        EXPECT_EQ(parent.liveBlocks(), 0);
        // After a release the caller's buffer serves again.
        EXPECT_EQ(region.alloc(8), stack);
        parent.failFrom(1);
        EXPECT_EQ(region.alloc(1000), nullptr);
        EXPECT_FALSE(region.dupe(span(std::string(1000, 'x')), copy));
        ASSERT_TRUE(region.dupe({}, copy));
        EXPECT_TRUE(copy.empty());
        parent.never();
        ASSERT_NE(region.alloc(1000), nullptr);
    }
    EXPECT_EQ(parent.liveBlocks(), 0);
}

TEST(Grants, FlagsKeysAndTheOldestGivingWay) {
    using terminal::kitty::clipboard_grants::Grants;
    FailingAllocator a;
    Grants g;
    ASSERT_TRUE(g.grant(a.handle(), span("k"), false).ok());
    ASSERT_TRUE(g.grant(a.handle(), span("k"), true).ok());
    ASSERT_EQ(g.len, 1u);
    EXPECT_TRUE(g.find(span("k"))->read && g.find(span("k"))->write);
    // Keys of 0 and 129 bytes change nothing; 128 bytes is a key.
    ASSERT_TRUE(g.grant(a.handle(), {}, false).ok());
    ASSERT_TRUE(g.grant(a.handle(), span(std::string(129, 'x')), false).ok());
    EXPECT_EQ(g.len, 1u);
    ASSERT_TRUE(g.grant(a.handle(), span(std::string(128, 'x')), true).ok());
    EXPECT_EQ(g.len, 2u);
    EXPECT_FALSE(g.find(span(std::string(128, 'x')))->read);
    for (int i = 0; i < 31; ++i)
        ASSERT_TRUE(g.grant(a.handle(), span("key" + std::to_string(i)), false).ok());
    EXPECT_EQ(g.len, 32u);
    EXPECT_EQ(g.find(span("k")), nullptr);
    EXPECT_NE(g.find(span(std::string(128, 'x'))), nullptr);
    // An equal key keeps its place.
    ASSERT_TRUE(g.grant(a.handle(), span(std::string(128, 'x')), false).ok());
    EXPECT_EQ(&g.entries[0], g.find(span(std::string(128, 'x'))));
    // A refused copy leaves every entry as it was.
    a.failNth(1);
    EXPECT_EQ(g.grant(a.handle(), span("new"), false).error(), lib::Error::OutOfMemory);
    EXPECT_EQ(g.len, 32u);
    EXPECT_NE(g.find(span(std::string(128, 'x'))), nullptr);
    EXPECT_EQ(a.liveBlocks(), 32);
    g.deinit(a.handle());
    EXPECT_EQ(g.len, 0u);
    EXPECT_EQ(a.liveBlocks(), 0);
}

TEST(ClipboardReply, Encoding) {
    using namespace terminal::kitty::clipboard_response;
    using terminal::osc::Terminator;
    const std::string empty;
    const struct {
        Response r;
        std::string bytes;
    } cases[] = {
        {{{}, std::nullopt, {}, Operation::write, Status::einval, false, Terminator::bel},
         "\x1b]5522;type=write:status=EINVAL\x07"},
        {{span("id1"), span("text/plain"), span("hi"), Operation::read, Status::data, true,
          Terminator::st},
         "\x1b]5522;type=read:status=DATA:loc=primary:id=id1:mime=dGV4dC9wbGFpbg==;aGk=\x1b\\"},
        // A present MIME type is written even when empty; an empty payload
        // is not.
        {{{}, span(empty), {}, Operation::read, Status::data, false, Terminator::bel},
         "\x1b]5522;type=read:status=DATA:mime=\x07"},
        {{{}, std::nullopt, {}, Operation::walias, Status::ok, false, Terminator::bel},
         "\x1b]5522;type=walias:status=OK\x07"},
        {{{}, std::nullopt, {}, Operation::wdata, Status::efbig, false, Terminator::bel},
         "\x1b]5522;type=wdata:status=EFBIG\x07"},
    };
    for (const auto &c : cases) {
        lib::StringWriter w;
        ASSERT_TRUE(c.r.encode(w).ok());
        EXPECT_EQ(w.out, c.bytes);
        EXPECT_EQ(c.r.encodedLength(), c.bytes.size()) << c.bytes;
    }
    // The metadata alone.
    lib::StringWriter w;
    ASSERT_TRUE(cases[1].r.encodeMetadata(w).ok());
    EXPECT_EQ(w.out, "type=read:status=DATA:loc=primary:id=id1:mime=dGV4dC9wbGFpbg==");
}

} // namespace

} // namespace clipboard_parts_test
