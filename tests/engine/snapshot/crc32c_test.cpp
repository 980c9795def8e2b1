// CRC-32C: every path (tables, the crc32 instruction, its interleaved form
// and the dispatching entry) against a bit-at-a-time reference.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "snapshot/crc32c.h"

namespace crc32c_test {

namespace crc32c = terminal::snapshot::crc32c;

namespace {

uint32_t bitwise(uint32_t crc, const uint8_t *p, size_t n) {
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    return crc;
}

struct Path {
    const char *name;
    uint32_t (*fn)(uint32_t, const void *, size_t);
};

std::vector<Path> paths() {
    std::vector<Path> out{{"table", crc32c::updateTable}, {"dispatch", crc32c::update}};
    if (crc32c::hardwareAvailable()) out.push_back({"sse4.2", crc32c::updateHardware});
    return out;
}

TEST(Crc32c, CheckValueAndEmptyRecordPrefixes) {
    const std::string_view check = "123456789";
    // Empty ready, end and continuation records: the checksum of their six
    // tag and length bytes alone.
    const struct {
        std::vector<uint8_t> bytes;
        uint32_t want;
    } cases[] = {
        {{check.begin(), check.end()}, 0xE3069283},
        {{0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x0AEF20E4},
        {{0x06, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x3E53EB3E},
        {{0x07, 0x00, 0x00, 0x00, 0x00, 0x00}, 0xD1638027},
        {{}, 0x00000000},
    };
    for (const auto &p : paths())
        for (const auto &c : cases) {
            const uint32_t got =
                p.fn(crc32c::kInit, c.bytes.data(), c.bytes.size()) ^ crc32c::kInit;
            EXPECT_EQ(got, c.want) << p.name << " over " << c.bytes.size() << " bytes";
        }
}

TEST(Crc32c, EveryPathMatchesTheBitwiseReference) {
    std::mt19937_64 rng(31);
    std::vector<uint8_t> buf(70'000);
    for (auto &b : buf)
        b = static_cast<uint8_t>(rng());

    // Lengths around every block edge of the interleaved path (3 × 1024 and
    // 3 × 128 byte rounds from 4096 bytes on), plus random ones, at every
    // alignment of the start.
    std::vector<size_t> lengths = {0,    1,    7,    8,    15,   16,    17,    383,  384,
                                   385,  3071, 3072, 3073, 4095, 4096,  4097,  4480, 6143,
                                   6144, 6145, 6527, 6528, 9215, 12289, 65536, 69000};
    for (int i = 0; i < 60; ++i)
        lengths.push_back(rng() % 69'000);

    for (const auto &p : paths())
        for (size_t len : lengths)
            for (size_t align : {0, 1, 3, 5, 8, 13}) {
                const uint32_t seed = static_cast<uint32_t>(rng());
                const uint8_t *at = buf.data() + align;
                ASSERT_EQ(p.fn(seed, at, len), bitwise(seed, at, len))
                    << p.name << " len " << len << " align " << align;
            }
}

TEST(Crc32c, AnySplitGivesTheSameChecksum) {
    std::mt19937_64 rng(7);
    std::vector<uint8_t> buf(20'000);
    for (auto &b : buf)
        b = static_cast<uint8_t>(rng());
    const uint32_t whole = crc32c::checksum(buf);
    for (int i = 0; i < 50; ++i) {
        crc32c::Hasher h;
        size_t at = 0;
        while (at < buf.size()) {
            const size_t n = std::min<size_t>(buf.size() - at, rng() % 6000);
            h.update(buf.data() + at, n);
            at += n;
        }
        ASSERT_EQ(h.final(), whole);
    }
}

} // namespace

} // namespace crc32c_test
