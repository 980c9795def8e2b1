// The snapshot container: a 10-byte file header ("VIDEDAVI", u16 version 1)
// followed by records of {u16 tag, u32 payload length, u32 CRC-32C, payload}.
// The checksum covers the six tag and length bytes as they stand in the
// header, then the payload. All integers are little-endian and unaligned.
//
// A reader never interprets a payload whose checksum it has not verified as
// the record's end: consumers read a payload, then `Reader::finish` checks
// that they took all of it and that its checksum matches, and the caller
// discards everything built from a record that fails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "snapshot/crc32c.h"
#include "snapshot/io.h"

namespace terminal::snapshot::record {

inline constexpr uint8_t kMagic[8] = {'V', 'I', 'D', 'E', 'D', 'A', 'V', 'I'};
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kFileHeaderBytes = 10;
inline constexpr size_t kHeaderBytes = 10;
inline constexpr uint64_t kMaxPayloadBytes = 0xFFFFFFFF;

// Record tags; every other value is unknown and skipped by nextHeader.
enum Tag : uint16_t {
    kTerminal = 1,
    kScreen = 2,
    kPage = 3,
    kHistory = 4,
    kReady = 5,
    kEnd = 6,
    kContinuation = 7,
    kKittyStorage = 8,
    kKittyPayload = 9,
    kKittyPlacements = 10,
};
inline constexpr bool isKnownTag(uint16_t tag) {
    return tag >= kTerminal && tag <= kKittyPlacements;
}

struct Header {
    uint32_t length = 0;
    uint32_t checksum = 0;
    uint16_t tag = 0;
};

// Feeds the six checksummed prefix bytes (tag, then length) to a hasher.
void encodeChecksumPrefix(uint16_t tag, uint32_t length, crc32c::Hasher &hasher);

// The checksum a record of this tag and payload carries.
uint32_t checksumOf(uint16_t tag, std::span<const uint8_t> payload);

// File header.
[[nodiscard]] lib::Status writeFileHeader(lib::Writer &out);
// "InvalidMagic", "UnsupportedVersion", or the input's error.
[[nodiscard]] lib::Status readFileHeader(io::Reader &in);

// The next record header with a known tag. Unknown records are read through
// and skipped, but only once their checksum is verified: a damaged unknown
// record fails with "InvalidChecksum". "EndOfStream" when the input ends
// inside a header (or inside a skipped payload).
[[nodiscard]] lib::Result<Header> nextHeader(io::Reader &input);

// A growable payload buffer whose first 512 bytes are inline, so small
// records cost no allocation. Larger payloads come from the allocator; the
// capacity is kept across clear().
class Payload {
  public:
    static constexpr size_t kInlineBytes = 512;

    explicit Payload(const lib::allocator::Allocator &alloc) : alloc_(alloc) {}
    ~Payload();
    Payload(const Payload &) = delete;
    Payload &operator=(const Payload &) = delete;

    size_t size() const { return len_; }
    size_t capacity() const { return cap_; }
    const uint8_t *data() const { return data_; }
    uint8_t *data() { return data_; }
    std::span<const uint8_t> bytes() const { return {data_, len_}; }

    // Makes room for n more bytes and returns where they go; commit(k) with
    // k <= n makes them part of the payload. "OutOfMemory" on failure.
    [[nodiscard]] lib::Result<uint8_t *> reserve(size_t n) {
        if (n <= cap_ - len_) [[likely]]
            return data_ + len_;
        return grow(n);
    }
    void commit(size_t n) { len_ += n; }

    [[nodiscard]] lib::Status append(const void *bytes, size_t n) {
        auto r = reserve(n);
        if (!r) return r.error();
        if (n) std::memcpy(r.value(), bytes, n);
        len_ += n;
        return {};
    }
    template <typename T> [[nodiscard]] lib::Status appendInt(T v) {
        static_assert(std::is_unsigned_v<T>);
        return append(&v, sizeof(T));
    }
    // Overwrites bytes already written (a count known only afterwards).
    template <typename T> void patchInt(size_t at, T v) { std::memcpy(data_ + at, &v, sizeof(T)); }

    void clear() { len_ = 0; }

  private:
    [[nodiscard]] lib::Result<uint8_t *> grow(size_t n);

    lib::allocator::Allocator alloc_;
    alignas(16) uint8_t inline_[kInlineBytes];
    uint8_t *data_ = inline_;
    size_t len_ = 0;
    size_t cap_ = kInlineBytes;
};

// Frames records into an output writer; one per encoding run, reused for
// every record. Calling order: begin, build the payload, finish.
class Writer {
  public:
    Writer(lib::Writer &out, const lib::allocator::Allocator &alloc)
        : out_(&out), payload_(alloc) {}

    void begin(uint16_t tag) {
        payload_.clear();
        tag_ = tag;
        open_ = 1;
    }
    bool isOpen() const { return open_ != 0; }
    uint16_t tag() const { return tag_; }
    Payload &payload() { return payload_; }

    // Emits the record built in the payload under the current tag:
    // "PayloadTooLarge" above 0xFFFFFFFF bytes, or the output's error. Empties
    // the payload and clears the tag whatever the outcome, so a failed record
    // never leaks into the next one.
    [[nodiscard]] lib::Status finish();
    // Drops the record being built.
    void reset() {
        payload_.clear();
        tag_ = 0;
        open_ = 0;
    }

  private:
    lib::Writer *out_;
    Payload payload_;
    uint16_t tag_ = 0;
    uint8_t open_ = 0;
};

// Reads one record's payload. Opening never fails: a payload already wholly
// in the input's buffer is read in place (slice mode) and checksummed once at
// finish; otherwise it is streamed through a 256-byte buffer that hashes
// every byte on its way to the consumer. In slice mode the input is advanced
// only by finish, so the record must be finished before the input is read
// again.
class Reader {
  public:
    Reader(io::Reader &input, const Header &header);

    const Header &header() const { return header_; }
    bool sliceMode() const { return slice_mode_; }
    // The payload as a reader limited to exactly its length.
    io::Reader &payload() {
        return slice_mode_ ? static_cast<io::Reader &>(slice_) : static_cast<io::Reader &>(stream_);
    }

    // "PayloadNotExhausted" when the consumer left bytes unread,
    // "InvalidChecksum" when the checksum differs. Called once per record.
    [[nodiscard]] lib::Status finish();

  private:
    // A reader limited to `left` bytes of the input that hashes what it
    // buffers; the buffered bytes must all be taken before finish.
    class Streamed final : public io::Reader {
      public:
        io::Reader *input = nullptr;
        uint64_t left = 0;
        crc32c::Hasher hasher;
        // Never more than the input can still give: a record that claims
        // more than its input holds is known to be short before it is read.
        uint64_t unbufferedLen() const override { return std::min(left, input->remaining()); }

      protected:
        lib::Status refill() override;

      private:
        uint8_t buf_[256];
    };

    Header header_;
    io::Reader *input_;
    bool slice_mode_;
    io::FixedReader slice_;
    Streamed stream_;
};

} // namespace terminal::snapshot::record
