// Buffered byte sources for snapshot decoding. A reader exposes its unread
// buffered bytes directly, so a payload that is already in memory is parsed
// in place; a reader refills its buffer only once every buffered byte was
// taken.
//
// Readers hand out pointers into their own buffers and are neither copied
// nor moved.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "lib/allocator.h"
#include "lib/error.h"

namespace terminal::snapshot::io {

static_assert(std::endian::native == std::endian::little,
              "snapshot integers are little-endian and read by copying");

class Reader {
  public:
    // unbufferedLen() of a reader that cannot tell how much is left.
    static constexpr uint64_t kUnknown = UINT64_MAX;

    Reader() = default;
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    virtual ~Reader() = default;

    size_t bufferedLen() const { return end_ - pos_; }
    const uint8_t *bufferedData() const { return data_ + pos_; }
    std::span<const uint8_t> buffered() const { return {data_ + pos_, end_ - pos_}; }
    // Takes n <= bufferedLen() bytes.
    void toss(size_t n) { pos_ += n; }

    // Bytes the source will still deliver beyond the buffer: exact for a
    // bounded reader, kUnknown for an open-ended one.
    virtual uint64_t unbufferedLen() const { return kUnknown; }
    // Every byte still to come, buffered or not (kUnknown when unknown).
    uint64_t remaining() const {
        const uint64_t u = unbufferedLen();
        return u == kUnknown || u > kUnknown - bufferedLen() ? kUnknown : u + bufferedLen();
    }

    // Makes at least one byte available: "EndOfStream" when the source is
    // exhausted, "ReadFailed" when it failed.
    [[nodiscard]] lib::Status fill() {
        if (bufferedLen() != 0) return {};
        return refill();
    }
    // Copies exactly n bytes, refilling as often as needed.
    [[nodiscard]] lib::Status readExact(void *dst, size_t n);
    // Skips exactly n bytes.
    [[nodiscard]] lib::Status discard(uint64_t n);

  protected:
    // Called only with an empty buffer; must make at least one byte
    // available through setBuffer or fail.
    [[nodiscard]] virtual lib::Status refill() = 0;
    void setBuffer(const uint8_t *data, size_t len) {
        data_ = data;
        pos_ = 0;
        end_ = len;
    }

    const uint8_t *data_ = nullptr;
    size_t pos_ = 0;
    size_t end_ = 0;
};

// A reader over bytes already in memory: everything is buffered from the
// start and nothing ever follows.
class FixedReader final : public Reader {
  public:
    FixedReader() = default;
    explicit FixedReader(std::span<const uint8_t> bytes) { reset(bytes); }
    void reset(std::span<const uint8_t> bytes) { setBuffer(bytes.data(), bytes.size()); }
    uint64_t unbufferedLen() const override { return 0; }
    // Bytes taken so far.
    size_t consumed() const { return pos_; }

  protected:
    lib::Status refill() override { return lib::Error::EndOfStream; }
};

// A little-endian integer: straight from the buffer when all its bytes are
// there, otherwise assembled across refills. "EndOfStream" when the input
// ends inside it.
template <typename T> [[nodiscard]] inline lib::Result<T> readLe(Reader &r) {
    static_assert(std::is_unsigned_v<T>);
    T v;
    if (r.bufferedLen() >= sizeof(T)) [[likely]] {
        std::memcpy(&v, r.bufferedData(), sizeof(T));
        r.toss(sizeof(T));
        return v;
    }
    if (auto s = r.readExact(&v, sizeof(T)); !s) return s.error();
    return v;
}

// Copies `n` bytes of the reader into a block of `n + extra` bytes from
// `alloc` (alignment 1) that the caller owns; the extra bytes are left for
// the caller to fill. A length longer than a bounded reader still holds is
// "EndOfStream" at once; from a reader that cannot tell, the block grows as
// the bytes arrive, never past twice what was read, so a length the input
// does not back costs no more than what it did hold. "OutOfMemory" or the
// reader's error; nothing stays allocated then.
[[nodiscard]] lib::Result<uint8_t *> readOwned(Reader &r, const lib::allocator::Allocator &alloc,
                                               uint64_t n, size_t extra = 0);

[[nodiscard]] inline lib::Result<uint8_t> readU8(Reader &r) { return readLe<uint8_t>(r); }
[[nodiscard]] inline lib::Result<uint16_t> readU16(Reader &r) { return readLe<uint16_t>(r); }
[[nodiscard]] inline lib::Result<uint32_t> readInt(Reader &r) { return readLe<uint32_t>(r); }
[[nodiscard]] inline lib::Result<uint64_t> readU64(Reader &r) { return readLe<uint64_t>(r); }

} // namespace terminal::snapshot::io
