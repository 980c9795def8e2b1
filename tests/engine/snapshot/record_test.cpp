// The snapshot container: framing, skipping of unknown records only when
// intact, exhaustion and checksum verdicts in both the in-place and the
// streamed reading mode, and the record writer's state after failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/page_allocator.h"
#include "snapshot/record.h"
#include "support/chunked_reader.h"

namespace record_test {

namespace record = terminal::snapshot::record;
namespace io = terminal::snapshot::io;
using test_support::ChunkedReader;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint16_t tag, const Bytes &payload) {
    lib::StringWriter out;
    record::Writer w(out, lib::allocator::Allocator::cHeap());
    w.begin(tag);
    EXPECT_TRUE(w.payload().append(payload.data(), payload.size()));
    EXPECT_TRUE(w.finish());
    return {out.out.begin(), out.out.end()};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes fileHeader() {
    lib::StringWriter out;
    EXPECT_TRUE(record::writeFileHeader(out));
    return {out.out.begin(), out.out.end()};
}

// What a reader makes of a stream: the payloads of the known records it
// returns, in order, then the error that stopped it.
struct Verdict {
    std::vector<std::pair<uint16_t, Bytes>> records;
    lib::Error stop = lib::Error::Unexpected;
    friend bool operator==(const Verdict &, const Verdict &) = default;
};

Verdict readAll(io::Reader &in) {
    Verdict v;
    for (;;) {
        auto h = record::nextHeader(in);
        if (!h) {
            v.stop = h.error();
            return v;
        }
        record::Reader r(in, h.value());
        // Grown as bytes arrive: a damaged length must not size a buffer.
        Bytes payload;
        io::Reader &p = r.payload();
        while (payload.size() < h->length) {
            if (auto s = p.fill(); !s) {
                v.stop = s.error();
                return v;
            }
            const size_t take = std::min<size_t>(p.bufferedLen(), h->length - payload.size());
            payload.insert(payload.end(), p.bufferedData(), p.bufferedData() + take);
            p.toss(take);
        }
        if (auto s = r.finish(); !s) {
            v.stop = s.error();
            return v;
        }
        v.records.emplace_back(h->tag, std::move(payload));
    }
}

// The same stream read from one buffer (every payload in place) and one byte
// at a time (every payload streamed) must give the same verdict.
Verdict readBothWays(const Bytes &stream) {
    io::FixedReader whole(stream);
    const Verdict a = readAll(whole);
    ChunkedReader bytewise(stream, 1);
    const Verdict b = readAll(bytewise);
    EXPECT_EQ(a, b) << "whole buffer and one-byte reader disagree";
    return a;
}

TEST(Record, SmallRecordsAreFramedExactly) {
    const struct {
        uint16_t tag;
        Bytes payload;
        Bytes framed;
    } cases[] = {
        // Empty ready, end and continuation records: the checksum of their
        // six tag and length bytes alone.
        {record::kReady, {}, {0x05, 0, 0, 0, 0, 0, 0xE4, 0x20, 0xEF, 0x0A}},
        {record::kEnd, {}, {0x06, 0, 0, 0, 0, 0, 0x3E, 0xEB, 0x53, 0x3E}},
        {record::kContinuation, {}, {0x07, 0, 0, 0, 0, 0, 0x27, 0x80, 0x63, 0xD1}},
        // A history record for screen 0 with no pages.
        {record::kHistory,
         {0, 0, 0, 0, 0, 0},
         {0x04, 0, 0x06, 0, 0, 0, 0xA1, 0x11, 0x8A, 0x5E, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        const Bytes got = frame(c.tag, c.payload);
        EXPECT_EQ(got, c.framed) << "tag " << c.tag;
        // Opened and finished in both modes, an empty one without reading.
        const Verdict v = readBothWays(got);
        ASSERT_EQ(v.records.size(), 1u);
        EXPECT_EQ(v.records[0].second, c.payload);
        EXPECT_EQ(v.stop, lib::Error::EndOfStream);
    }
}

TEST(Record, UnknownRecordsAreSkippedOnlyWhenIntact) {
    const Bytes first = frame(record::kTerminal, {1, 2, 3});
    const Bytes last = frame(record::kReady, {});
    for (uint16_t unknown : {uint16_t{0}, uint16_t{11}, uint16_t{0xFFFF}}) {
        const Bytes skipped = frame(unknown, {9, 8, 7, 6, 5});
        const Bytes intact = cat({fileHeader(), first, skipped, last});
        {
            io::FixedReader in(intact);
            ASSERT_TRUE(record::readFileHeader(in));
            const size_t header = in.consumed();
            Bytes rest(intact.begin() + static_cast<long>(header), intact.end());
            const Verdict v = readBothWays(rest);
            ASSERT_EQ(v.records.size(), 2u) << "tag " << unknown;
            EXPECT_EQ(v.records[0], (std::pair<uint16_t, Bytes>{record::kTerminal, {1, 2, 3}}));
            EXPECT_EQ(v.records[1].first, record::kReady);
            EXPECT_EQ(v.stop, lib::Error::EndOfStream);
        }

        const size_t at = first.size(); // where the unknown record starts
        struct Damage {
            const char *what;
            size_t offset; // within the unknown record
            uint8_t xor_with;
            std::vector<lib::Error> allowed;
        } damages[] = {
            {"payload byte", 10 + 2, 0x40, {lib::Error::InvalidChecksum}},
            {"checksum byte", 6, 0x01, {lib::Error::InvalidChecksum}},
            {"tag changed to another unknown", 0, 0x0C, {lib::Error::InvalidChecksum}},
            {"length shortened", 2, 0x01, {lib::Error::InvalidChecksum}},
            {"length grown", 2, 0x02, {lib::Error::InvalidChecksum, lib::Error::EndOfStream}},
            {"length far beyond the input", 5, 0x80, {lib::Error::EndOfStream}},
        };
        for (const auto &d : damages) {
            Bytes bad = cat({first, skipped, last});
            bad[at + d.offset] ^= d.xor_with;
            const uint16_t bad_tag = static_cast<uint16_t>(bad[at] | bad[at + 1] << 8);
            if (record::isKnownTag(bad_tag)) continue; // the damage named a known record
            const Verdict v = readBothWays(bad);
            ASSERT_EQ(v.records.size(), 1u) << d.what;
            EXPECT_NE(std::find(d.allowed.begin(), d.allowed.end(), v.stop), d.allowed.end())
                << d.what << ": " << lib::errorName(v.stop);
        }
    }
}

TEST(Record, HeaderAloneEndsTheStream) {
    const Bytes header = fileHeader();
    ASSERT_EQ(header, (Bytes{'V', 'I', 'D', 'E', 'D', 'A', 'V', 'I', 1, 0}));
    for (size_t piece : {size_t{0}, size_t{1}}) {
        io::FixedReader whole(header);
        ChunkedReader pieces(header, 1);
        io::Reader &in = piece ? static_cast<io::Reader &>(pieces) : whole;
        ASSERT_TRUE(record::readFileHeader(in));
        auto h = record::nextHeader(in);
        ASSERT_FALSE(h.ok());
        EXPECT_EQ(h.error(), lib::Error::EndOfStream);
    }
    // A header cut inside the ten record-header bytes ends the same way.
    const Bytes cut = cat({header, Bytes{5, 0, 0, 0, 0, 0, 0xE4}});
    io::FixedReader in(cut);
    ASSERT_TRUE(record::readFileHeader(in));
    EXPECT_EQ(record::nextHeader(in).error(), lib::Error::EndOfStream);
}

TEST(Record, FileHeaderChecks) {
    const struct {
        Bytes bytes;
        lib::Error want;
    } cases[] = {
        {{'V', 'I', 'D', 'E', 'D', 'A', 'V', 'X', 1, 0}, lib::Error::InvalidMagic},
        {{'V', 'I', 'D', 'E', 'D', 'A', 'V', 'I', 2, 0}, lib::Error::UnsupportedVersion},
        {{'V', 'I', 'D', 'E', 'D', 'A', 'V', 'I', 0, 1}, lib::Error::UnsupportedVersion},
        {{'V', 'I', 'D', 'E', 'D', 'A', 'V', 'I', 1}, lib::Error::EndOfStream},
        {{}, lib::Error::EndOfStream},
    };
    for (const auto &c : cases) {
        io::FixedReader in(c.bytes);
        auto s = record::readFileHeader(in);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.want);
    }
}

// A consumer that stops early, reads too far, or meets a damaged payload,
// given the record in place or streamed through pieces of every size.
TEST(Record, ExhaustionAndChecksumVerdictsInBothModes) {
    Bytes payload(1000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7);
    const Bytes good = frame(record::kPage, payload);
    Bytes damaged = good;
    damaged[10 + 600] ^= 1;

    const struct {
        const char *what;
        const Bytes &stream;
        size_t read; // payload bytes the consumer takes
        lib::Error want;
    } cases[] = {
        {"whole payload", good, 1000, lib::Error::Unexpected},
        {"one byte short", good, 999, lib::Error::PayloadNotExhausted},
        {"nothing read", good, 0, lib::Error::PayloadNotExhausted},
        {"one byte too many", good, 1001, lib::Error::EndOfStream},
        {"damaged payload", damaged, 1000, lib::Error::InvalidChecksum},
    };
    for (const auto &c : cases)
        for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{255}, size_t{256}, size_t{257},
                             size_t{999}}) {
            io::FixedReader whole(c.stream);
            ChunkedReader pieces(c.stream, piece);
            io::Reader &in = piece ? static_cast<io::Reader &>(pieces) : whole;
            auto h = record::nextHeader(in);
            ASSERT_TRUE(h.ok());
            record::Reader r(in, h.value());
            EXPECT_EQ(r.sliceMode(), piece == 0);
            Bytes got(c.read);
            lib::Error verdict = lib::Error::Unexpected;
            if (auto s = r.payload().readExact(got.data(), got.size()); !s)
                verdict = s.error();
            else if (auto f = r.finish(); !f)
                verdict = f.error();
            EXPECT_EQ(verdict, c.want)
                << c.what << ", pieces of " << piece << ": " << lib::errorName(verdict);
            if (c.want == lib::Error::Unexpected) {
                EXPECT_EQ(got, payload);
                // The whole record was consumed: the input is at its end.
                EXPECT_EQ(record::nextHeader(in).error(), lib::Error::EndOfStream);
            }
        }
}

TEST(Record, IntegersAreReadAcrossRefills) {
    const Bytes bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                         0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02};
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{100}}) {
        ChunkedReader in(bytes, piece);
        EXPECT_EQ(io::readU8(in).value(), 0x11);
        EXPECT_EQ(io::readU16(in).value(), 0x3322);
        EXPECT_EQ(io::readInt(in).value(), 0x77665544u);
        EXPECT_EQ(io::readU64(in).value(), 0xFFEEDDCCBBAA9988ull);
        // Two bytes left: a u32 ends inside them.
        auto tail = io::readInt(in);
        ASSERT_FALSE(tail.ok()) << "pieces of " << piece;
        EXPECT_EQ(tail.error(), lib::Error::EndOfStream);
    }
}

// An unbuffered output (every write reaches the sink) that accepts a fixed
// number of writes, then fails every write.
class FailingWriter final : public lib::Writer {
  public:
    explicit FailingWriter(int accept) : accept_(accept) {}
    std::string out;

  private:
    lib::Status drain(std::string_view bytes) override {
        if (accept_-- <= 0) return lib::Error::NoSpaceLeft;
        out.append(bytes);
        return {};
    }

  private:
    int accept_;
};

TEST(Record, WriterIsEmptyAfterEveryFailure) {
    const Bytes big(2000, 0xAB);
    // Fails the header write, then (next run) the payload write.
    for (int accept : {0, 1}) {
        FailingWriter out(accept);
        record::Writer w(out, lib::allocator::Allocator::cHeap());
        w.begin(record::kPage);
        ASSERT_TRUE(w.payload().append(big.data(), big.size()));
        auto s = w.finish();
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), lib::Error::NoSpaceLeft);
        EXPECT_FALSE(w.isOpen());
        EXPECT_EQ(w.tag(), 0);
        EXPECT_EQ(w.payload().size(), 0u);
        EXPECT_GE(w.payload().capacity(), big.size()); // capacity is kept
    }
}

TEST(Record, ReusedWriterFramesOnlyTheNextPayload) {
    // One output that refuses exactly its first write.
    class RefuseFirst final : public lib::Writer {
      public:
        std::string out;
        bool refused = false;

      private:
        lib::Status drain(std::string_view bytes) override {
            if (!refused) {
                refused = true;
                return lib::Error::NoSpaceLeft;
            }
            out.append(bytes);
            return {};
        }
    } out;
    record::Writer w(out, lib::allocator::Allocator::cHeap());
    w.begin(record::kTerminal);
    ASSERT_TRUE(w.payload().append("stale", 5));
    ASSERT_FALSE(w.finish().ok());

    w.begin(record::kContinuation);
    ASSERT_TRUE(w.payload().append("\x1b[", 2));
    ASSERT_TRUE(w.finish());
    const Bytes want = frame(record::kContinuation, {0x1b, '['});
    EXPECT_EQ(Bytes(out.out.begin(), out.out.end()), want);
}

TEST(Record, PayloadAboveFourGibibytesIsRefusedAndDropped) {
    // The payload's memory comes from lazily backed pages and is never
    // touched: the length alone decides.
    lib::StringWriter out;
    const auto pages =
        os::mach::TaggedPageAllocator::allocator(os::mach::TaggedPageAllocator::kTerminalTag);
    record::Writer w(out, pages);
    w.begin(record::kPage);
    const size_t huge = size_t{record::kMaxPayloadBytes} + 1;
    auto room = w.payload().reserve(huge);
    ASSERT_TRUE(room.ok());
    w.payload().commit(huge);
    auto s = w.finish();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), lib::Error::PayloadTooLarge);
    EXPECT_TRUE(out.out.empty());
    EXPECT_EQ(w.payload().size(), 0u);
    EXPECT_FALSE(w.isOpen());
}

} // namespace

} // namespace record_test
