// Direct data, zlib inflation and the length and dimension checks a load
// ends with.
#include <gtest/gtest.h>

#include <cstring>
#include <libdeflate.h>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kitty/graphics_load.h"
#include "kitty/graphics_response.h"

namespace graphics_load_test {

namespace {

namespace gc = terminal::kitty::graphics_command;
namespace gi = terminal::kitty::graphics_image;
using lib::Error;
using terminal::kitty::ByteList;

const lib::allocator::Allocator kHeap;

struct Data {
    ByteList list;
    Data() = default;
    explicit Data(const std::vector<uint8_t> &bytes) { EXPECT_TRUE(list.append(kHeap, bytes)); }
    ~Data() { list.deinit(kHeap); }
    std::vector<uint8_t> bytes() const { return {list.ptr, list.ptr + list.len}; }
};

std::vector<uint8_t> zlibCompress(const std::vector<uint8_t> &in) {
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, in.size()));
    out.resize(libdeflate_zlib_compress(c, in.data(), in.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// A zlib stream of `n` zero bytes made of one fixed-Huffman block: a
// literal 0, then back-references of 258 bytes at distance 1 (13 bits each),
// so a stream past 400 MiB needs no input of that size to build.
std::vector<uint8_t> zeroBomb(uint64_t n) {
    std::vector<uint8_t> out = {0x78, 0x01};
    uint64_t acc = 0;
    int bits = 0;
    auto put = [&](uint32_t v, int count) { // LSB first
        acc |= uint64_t{v} << bits;
        bits += count;
        while (bits >= 8) {
            out.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    };
    auto huff = [&](uint32_t code, int count) { // Huffman codes go MSB first
        uint32_t r = 0;
        for (int i = 0; i < count; ++i)
            r |= ((code >> i) & 1) << (count - 1 - i);
        put(r, count);
    };
    put(1, 1); // final block
    put(1, 2); // fixed Huffman
    uint64_t left = n;
    auto literal0 = [&] {
        huff(0x30, 8);
        --left;
    };
    if (left) literal0();
    while (left >= 258) {
        huff(0xC5, 8); // length symbol 285: 258 bytes
        huff(0, 5);    // distance code 0: 1 byte back
        left -= 258;
    }
    while (left)
        literal0();
    huff(0, 7); // end of block
    if (bits) put(0, 8 - bits);
    const uint32_t adler = uint32_t(n % 65521) << 16 | 1;
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(adler >> s));
    return out;
}

TEST(KittyLoad, AddDataStopsAt400MiB) {
    Data d;
    EXPECT_TRUE(gi::addData(kHeap, d.list, {}));
    EXPECT_EQ(d.list.ptr, nullptr);
    // A list one byte short of the limit: its pages are never touched.
    ASSERT_TRUE(d.list.setCapacity(kHeap, gi::kMaxDataBytes));
    d.list.len = gi::kMaxDataBytes - 1;
    const uint8_t two[2] = {1, 2};
    auto over = gi::addData(kHeap, d.list, two);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), Error::InvalidData);
    EXPECT_EQ(d.list.len, gi::kMaxDataBytes - 1);
    EXPECT_TRUE(gi::addData(kHeap, d.list, std::span<const uint8_t>(two, 1)));
    EXPECT_EQ(d.list.len, gi::kMaxDataBytes);
    EXPECT_FALSE(gi::addData(kHeap, d.list, std::span<const uint8_t>(two, 1)));
}

TEST(KittyLoad, CompleteChecksDimensionsAndLength) {
    using F = gc::Format;
    struct Case {
        F format;
        uint32_t w, h;
        size_t len;
        bool frame;
        std::optional<Error> error;
        size_t kept = 0; // length after success
    };
    const Case cases[] = {
        {F::rgba, 2, 2, 16, false, std::nullopt, 16},
        {F::rgba, 2, 2, 15, false, Error::InvalidData},
        {F::rgba, 2, 2, 17, false, Error::InvalidData},
        {F::rgba, 2, 2, 17, true, std::nullopt, 16},
        {F::rgba, 2, 2, 15, true, Error::InsufficientData},
        {F::rgb, 2, 2, 12, false, std::nullopt, 12},
        {F::rgb, 2, 2, 16, false, Error::InvalidData},
        {F::rgba, 10001, 1, 40004, false, Error::DimensionsTooLarge},
        {F::rgba, 1, 10001, 40004, false, Error::DimensionsTooLarge},
        {F::rgba, 10000, 1, 40000, false, std::nullopt, 40000},
        {F::rgba, 0, 2, 0, false, Error::DimensionsRequired},
        {F::rgba, 2, 0, 0, true, Error::DimensionsRequired},
        {F::png, 2, 2, 16, false, Error::UnsupportedFormat},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.format) << " " << c.w << "x" << c.h << " len "
                                        << c.len << (c.frame ? " frame" : ""));
        std::vector<uint8_t> bytes(c.len);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7);
        Data d(bytes);
        auto comp = gc::Compression::none;
        auto st = gi::completeData(kHeap, d.list, c.format, comp, c.w, c.h, 9, c.frame);
        if (c.error) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(st);
        EXPECT_EQ(d.list.len, c.kept);
        EXPECT_EQ(d.list.cap, c.kept); // exactly its length, as it is charged
        EXPECT_TRUE(std::equal(d.list.ptr, d.list.ptr + c.kept, bytes.begin()));
    }
}

TEST(KittyLoad, ZlibInflates) {
    std::mt19937 rng(7);
    std::vector<uint8_t> pixels(64 * 48 * 4);
    for (auto &b : pixels)
        b = uint8_t(rng() % 16); // compressible, not trivially
    const auto z = zlibCompress(pixels);

    // Dimensions known: the output is sized from them.
    {
        Data d(z);
        auto comp = gc::Compression::zlib_deflate;
        ASSERT_TRUE(gi::completeData(kHeap, d.list, gc::Format::rgba, comp, 64, 48, 1, false));
        EXPECT_EQ(comp, gc::Compression::none);
        EXPECT_EQ(d.bytes(), pixels);
    }
    // Unknown (0) or png dimensions: the buffer starts at twice the input and
    // doubles until the output fits.
    for (auto [format, w] : {std::pair{gc::Format::rgba, 0u}, std::pair{gc::Format::png, 64u}}) {
        Data d(z);
        ASSERT_TRUE(gi::inflate(kHeap, d.list, format, w, 48));
        EXPECT_EQ(d.bytes(), pixels);
    }
    // Wrong dimensions still inflate, and then fail the length check.
    {
        Data d(z);
        auto comp = gc::Compression::zlib_deflate;
        auto st = gi::completeData(kHeap, d.list, gc::Format::rgba, comp, 8, 8, 1, false);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), Error::InvalidData);
    }
}

TEST(KittyLoad, BadZlibFailsDecompression) {
    std::vector<uint8_t> pixels(32 * 32 * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 31 % 251);
    const auto z = zlibCompress(pixels);

    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    cases.push_back({"truncated", std::vector<uint8_t>(z.begin(), z.begin() + z.size() / 2)});
    cases.push_back({"header only", std::vector<uint8_t>(z.begin(), z.begin() + 2)});
    auto corrupt = z;
    corrupt[0] ^= 0xFF; // no longer a deflate method byte
    cases.push_back({"bad header", corrupt});
    auto bad_block = z;
    bad_block[2] |= 0x06; // block type 3 is reserved
    cases.push_back({"reserved block", bad_block});
    cases.push_back({"not zlib", std::vector<uint8_t>(pixels.begin(), pixels.begin() + 100)});
    for (auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        Data d(bytes);
        auto comp = gc::Compression::zlib_deflate;
        auto st = gi::completeData(kHeap, d.list, gc::Format::rgba, comp, 32, 32, 1, false);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), Error::DecompressionFailed);
        EXPECT_EQ(terminal::kitty::graphics_exec::encodeError(st.error()),
                  "EINVAL: decompression failed");
    }
}

TEST(KittyLoad, ZlibPast400MiBFails) {
    // The generator is sound: a small stream of the same shape inflates.
    {
        Data d(zeroBomb(100'000));
        ASSERT_TRUE(gi::inflate(kHeap, d.list, gc::Format::rgba, 0, 0));
        EXPECT_EQ(d.list.len, 100'000u);
        EXPECT_EQ(std::count(d.list.ptr, d.list.ptr + d.list.len, 0), 100'000);
    }
    // Exactly the limit still inflates; one byte more does not.
    {
        Data d(zeroBomb(gi::kMaxDataBytes));
        ASSERT_TRUE(gi::inflate(kHeap, d.list, gc::Format::rgba, 0, 0));
        EXPECT_EQ(d.list.len, gi::kMaxDataBytes);
    }
    {
        Data d(zeroBomb(gi::kMaxDataBytes + 1));
        auto st = gi::inflate(kHeap, d.list, gc::Format::rgba, 10000, 10000);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), Error::DecompressionFailed);
    }
}

} // namespace

} // namespace graphics_load_test
