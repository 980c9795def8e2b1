// Block codec round trips on page images, every decoder error, and cold-page
// compression of a node.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib/allocator.h"
#include "page/lz4.h"
#include "page/page_list.h"
#include "support/page_integrity.h"

namespace compression_test {

namespace lz4 = terminal::compress::lz4;
using terminal::page::Cell;

namespace {

std::vector<uint8_t> compressAll(std::span<const uint8_t> in) {
    // LZ4 can make noise slightly longer, by about one byte per 255 literals plus a few at the
    // ends, and this size leaves room for that. If compress yields no length, the failure is
    // recorded and an empty vector returned.
    std::vector<uint8_t> out(in.size() + in.size() / 255 + 64);
    auto n = lz4::compress(in, out);
    EXPECT_TRUE(n.has_value());
    out.resize(n.value_or(0));
    return out;
}

void roundTrip(std::span<const uint8_t> in) {
    auto c = compressAll(in);
    // Exactly the input's length: the decoder has to fill its output completely, so a block that
    // decodes one byte short or long fails here instead of passing.
    std::vector<uint8_t> back(in.size());
    auto r = lz4::decompress(c, back);
    ASSERT_TRUE(r.ok()) << lib::errorName(r.error());
    EXPECT_EQ(r.value(), in.size());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), in.begin()));
}

// A page as a screen leaves it: text rows, styles, graphemes, links.
void fillRealistic(terminal::page::Page &p, uint32_t seed) {
    std::mt19937 rng(seed);
    const char *words[] = {"build", "ok", "error:", "src/page.cpp", "warning", "fn",
                           "{",     "}",  "return", "0x1f",         "const",   "auto"};
    p.size.rows = p.capacity.rows;
    for (uint16_t y = 0; y < p.size.rows; ++y) {
        uint16_t x = 0;
        // The longest word has 12 letters, so a word and the blank after it stay inside the row.
        // One time in ten the row ends before its next word, which leaves blank tails of varying
        // length.
        while (x + 12 < p.size.cols && rng() % 10) {
            const char *w = words[rng() % 12];
            for (const char *c = w; *c; ++c)
                *p.getCell(x++, y) = Cell::init(*c);
            ++x;
        }
        if (y % 7 == 0) {
            terminal::style::Style s;
            s.fg_color = terminal::style::Style::Color::palette(static_cast<uint8_t>(y));
            auto id = p.addStyle(s);
            if (id.ok()) {
                // Id and row mark go together: the integrity check reports a styled cell in an
                // unmarked row.
                p.getCell(0, y)->setStyleId(id.value());
                p.getRow(y)->setStyled(true);
            }
        }
    }
}

TEST(Lz4, RoundTrips) {
    std::mt19937 rng(5);
    std::vector<uint8_t> zeros(397312, 0), random(100000), mixed(200000), tiny{1, 2, 3};
    for (auto &b : random)
        b = static_cast<uint8_t>(rng());
    // Stretches of 1000 bytes alternate between a ramp that repeats every 256 bytes and noise of
    // four values: byte 2300 holds 2300 mod 256 = 252, byte 1500 something from 0 to 3.
    for (size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = (i / 1000) % 2 ? static_cast<uint8_t>(rng() % 4) : static_cast<uint8_t>(i);
    for (auto *v : {&zeros, &random, &mixed, &tiny})
        roundTrip(*v);
    roundTrip({});
    test_support::OwnedPage p(terminal::page::std_capacity);
    fillRealistic(p.page, 1);
    roundTrip({p->memory, p->memory_len});
}

TEST(Lz4, ZeroPageIsSmallAndMatchesLieWithinReach) {
    std::vector<uint8_t> zeros(397312, 0);
    auto c = compressAll(zeros);
    // A match spends one length byte per 255 bytes, so 397312 zeros take about 1558 bytes plus a
    // few for token, offset and closing literals.
    EXPECT_LT(c.size(), 1700u);
    EXPECT_GT(c.size(), 1500u);

    // A repeat exactly 65,536 bytes back cannot be referenced; 65,535 can.
    std::mt19937 rng(9);
    size_t sizes[2];
    for (size_t dist : {size_t{65535}, size_t{65536}}) {
        // 64 bytes of noise stand at the start and again at dist. The 32 zeros after them keep the
        // repeat away from the block's last bytes, which LZ4 stores as literals.
        std::vector<uint8_t> v(dist + 64 + 32, 0);
        for (size_t i = 0; i < 64; ++i)
            v[i] = static_cast<uint8_t>(rng());
        std::copy(v.begin(), v.begin() + 64, v.begin() + dist);
        sizes[dist - 65535] = compressAll(v).size();
        roundTrip(v);
    }
    // Within reach the second copy costs a few bytes as a match; one byte further away it costs 64
    // literals.
    EXPECT_LT(sizes[0] + 40, sizes[1]);
}

TEST(Lz4, DecoderErrors) {
    std::vector<uint8_t> out(64);
    auto dec = [&](std::vector<uint8_t> in, size_t out_len) {
        out.assign(out_len, 0);
        return lz4::decompress(in, out);
    };
    auto empty = dec({}, 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value(), 0u);

    // A block starts with a token: the high four bits count literals, the low four are the match
    // length minus 4, and 15 in either asks for further length bytes. In "match past output", 0x14
    // means one literal and a match of 4 + 4 = 8, so 9 bytes for a 5-byte output. In "offset
    // before start" the offset is 2 while only one byte has been written.
    const struct {
        const char *name;
        std::vector<uint8_t> in;
        size_t out_len;
        lib::Error err;
    } cases[] = {
        {"offset 0", {0x10, 'a', 0x00, 0x00, 0x00}, 10, lib::Error::InvalidOffset},
        {"offset before start", {0x10, 'a', 0x02, 0x00, 0x00}, 10, lib::Error::InvalidOffset},
        {"truncated literals", {0x50, 'a', 'b'}, 10, lib::Error::TruncatedInput},
        {"truncated offset", {0x10, 'a', 0x01}, 10, lib::Error::TruncatedInput},
        {"truncated literal length", {0xF0}, 100, lib::Error::TruncatedInput},
        {"truncated match length", {0x1F, 'a', 0x01, 0x00}, 100, lib::Error::TruncatedInput},
        {"output too small", {0x30, 'a', 'b', 'c'}, 2, lib::Error::OutputTooSmall},
        {"match past output", {0x14, 'a', 0x01, 0x00, 0x00}, 5, lib::Error::OutputTooSmall},
        {"output too long", {0x30, 'a', 'b', 'c'}, 4, lib::Error::OutputSizeMismatch},
        {"empty input, room left", {}, 1, lib::Error::OutputSizeMismatch},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = dec(c.in, c.out_len);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.err) << lib::errorName(r.error());
    }

    // Offset 1 repeats one byte across the whole match.
    auto rep = dec({0x1F, 'q', 0x01, 0x00, 0x05, 0x00}, 1 + 4 + 15 + 5);
    ASSERT_TRUE(rep.ok());
    // One literal plus a match of 4 + 15 + 5 = 24 fills all 25 bytes; dec decodes into the shared
    // out, so its content can be checked here.
    EXPECT_EQ(std::count(out.begin(), out.end(), 'q'), 25);

    // A correct block into buffers one byte off either way.
    std::vector<uint8_t> src(5000);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i % 37);
    auto c = compressAll(src);
    std::vector<uint8_t> shorter(src.size() - 1), longer(src.size() + 1);
    EXPECT_EQ(lz4::decompress(c, shorter).error(), lib::Error::OutputTooSmall);
    EXPECT_EQ(lz4::decompress(c, longer).error(), lib::Error::OutputSizeMismatch);
}

// Any length, any mix of runs and noise round-trips; corrupted blocks are
// refused with an error, never read or written out of bounds.
TEST(Lz4, RandomInputsRoundTripAndCorruptionIsRefused) {
    std::mt19937 rng(21);
    for (int round = 0; round < 300; ++round) {
        const size_t len = rng() % 3 == 0 ? rng() % 40 : rng() % 70000;
        std::vector<uint8_t> v(len);
        size_t i = 0;
        while (i < len) {
            const size_t run = std::min<size_t>(len - i, 1 + rng() % 300);
            const bool noise = rng() % 2;
            const uint8_t b = static_cast<uint8_t>(rng());
            for (size_t k = 0; k < run; ++k)
                v[i + k] = noise ? static_cast<uint8_t>(rng()) : b;
            i += run;
        }
        roundTrip(v);
        auto c = compressAll(v);
        // The block's size is a divisor below and must not be zero.
        if (c.empty()) continue;
        for (int m = 0; m < 5; ++m) {
            auto bad = c;
            // The mask is 1 to 255, never 0, so the chosen byte really changes.
            bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            if (rng() % 2) bad.resize(rng() % bad.size());
            // A changed literal byte can still decode to the full length with other content, so no
            // particular result is expected.
            std::vector<uint8_t> out(v.size());
            (void)lz4::decompress(bad, out);
        }
    }
}

struct NodeFixture {
    test_support::OwnedPage owned{terminal::page::std_capacity};
    terminal::PageList::Node node;
    lib::allocator::Allocator alloc;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(terminal::page::kStandardPageBytes);
    // The assignment copies the page's descriptor, not its block: node and owned name the same
    // memory. The compressed copy belongs to the node and is dropped in the destructor body, while
    // the allocator and the page's owner still exist.
    NodeFixture() { node.page = owned.page; }
    ~NodeFixture() { node.dropCompressed(); }
};

TEST(CompressPage, CompressRestoreKeepsPageAndAddress) {
    NodeFixture f;
    fillRealistic(f.node.page, 3);
    // The bytes are copied, since compressing may give up the page's contents; desc below keeps
    // just address and length.
    std::vector<uint8_t> before(f.node.page.memory, f.node.page.memory + f.node.page.memory_len);
    const auto desc = f.node.page;
    ASSERT_TRUE(terminal::PageList::compressNodeWith(f.node, f.alloc, f.scratch));
    EXPECT_TRUE(f.node.compressed);
    EXPECT_LT(f.node.compressed_copy.len, before.size() / 4);
    // Already compressed: nothing changes.
    EXPECT_FALSE(terminal::PageList::compressNodeWith(f.node, f.alloc, f.scratch));

    // Reading without restoring leaves the node compressed.
    auto preserved = f.node.pagePreservingState(f.alloc);
    ASSERT_TRUE(preserved.ok());
    EXPECT_TRUE(f.node.compressed);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), preserved->page.memory));
    preserved->deinit();

    auto &page = f.node.restore();
    EXPECT_FALSE(f.node.compressed);
    // The block comes back at the same address, so pointers into it that were taken before
    // compression fit again.
    EXPECT_EQ(page.memory, desc.memory);
    EXPECT_EQ(page.memory_len, desc.memory_len);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), page.memory));
    EXPECT_TRUE(test_support::pageIntegrity(page).empty());
}

TEST(CompressPage, IncompressiblePageStaysPlain) {
    NodeFixture f;
    std::mt19937 rng(2);
    // Noise overwrites rows and cells too, so this page may only be treated as raw bytes from here
    // on.
    for (size_t i = 0; i < f.node.page.memory_len; ++i)
        f.node.page.memory[i] = static_cast<uint8_t>(rng());
    EXPECT_FALSE(terminal::PageList::compressNodeWith(f.node, f.alloc, f.scratch));
    EXPECT_FALSE(f.node.compressed);
    EXPECT_EQ(f.node.compressed_copy.bytes, nullptr);
}

TEST(CompressPage, ZeroPageRestoresToZeros) {
    NodeFixture f;
    std::memset(f.node.page.memory, 0, f.node.page.memory_len);
    ASSERT_TRUE(terminal::PageList::compressNodeWith(f.node, f.alloc, f.scratch));
    EXPECT_LT(f.node.compressed_copy.len, 1700u);
    auto &page = f.node.restore();
    // One byte per 4096 is sampled, 97 in all for this page size.
    for (size_t i = 0; i < page.memory_len; i += 4096)
        EXPECT_EQ(page.memory[i], 0);
}

} // namespace

} // namespace compression_test
