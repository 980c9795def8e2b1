// The buffered output writer every engine renderer writes into. Writing
// appends to the writer's buffer inline; only when the buffer is full does
// the sink's drain run (the one virtual call), so a renderer can write a
// byte or a short sequence per cell without an indirect call per write.
//
// Sinks: AllocatingWriter grows one buffer through an engine allocator and
// hands it out shrunk to the exact length; FixedWriter fills a caller's
// buffer and fails when it is full; CountingWriter discards the bytes and
// counts them; StringWriter appends to a std::string (tests, small callers).
// A sink's failure is returned to the renderer's caller unchanged; the
// engine's sinks fail with WriteFailed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "lib/allocator.h"
#include "lib/error.h"

namespace lib {

class Writer {
  public:
    virtual ~Writer() = default;
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    [[nodiscard]] Status write(std::string_view bytes) {
        if (bytes.size() <= static_cast<size_t>(end_ - pos_)) {
            if (!bytes.empty()) std::memcpy(pos_, bytes.data(), bytes.size());
            pos_ += bytes.size();
            return {};
        }
        return drain(bytes);
    }
    [[nodiscard]] Status writeByte(char c) {
        if (pos_ != end_) {
            *pos_++ = c;
            return {};
        }
        return drain(std::string_view(&c, 1));
    }
    // n copies of one byte.
    [[nodiscard]] Status splatByte(char c, uint64_t n);
    // An unsigned number in decimal.
    [[nodiscard]] Status printDecimal(uint64_t v);
    // Hands every buffered byte to the sink.
    [[nodiscard]] Status flush() { return pos_ == buf_ ? Status{} : drain({}); }
    // Bytes waiting in the buffer.
    size_t buffered() const { return static_cast<size_t>(pos_ - buf_); }

  protected:
    Writer() = default;
    Writer(char *buf, size_t cap) : buf_(buf), pos_(buf), end_(buf + cap) {}

    // Takes the buffered bytes [buf_, pos_) and then `extra`, in that order,
    // and leaves the buffer ready for more (the sink may move it). On failure
    // a prefix of those bytes may have been taken.
    [[nodiscard]] virtual Status drain(std::string_view extra) = 0;

    char *buf_ = nullptr;
    char *pos_ = nullptr;
    char *end_ = nullptr;
};

// Grows one buffer through an engine allocator; the buffer is the output.
class AllocatingWriter final : public Writer {
  public:
    explicit AllocatingWriter(allocator::Allocator alloc) : alloc_(alloc) {}
    ~AllocatingWriter() override { reset(); }

    std::string_view written() const { return {buf_, buffered()}; }
    // Room for at least `n` more bytes without a further growth.
    [[nodiscard]] Status ensureUnusedCapacity(size_t n);

    // The written bytes in a block from the allocator of exactly their length
    // (freed with that allocator, length and alignment 1), or null and 0 when
    // nothing was written. The writer is empty afterwards. When the block
    // cannot be shrunk or copied the buffer is freed and the result is
    // WriteFailed.
    struct Owned {
        uint8_t *ptr = nullptr;
        size_t len = 0;
    };
    [[nodiscard]] Result<Owned> toOwnedSlice();
    // Frees the buffer; the writer is empty.
    void reset();

  private:
    Status drain(std::string_view extra) override;
    Status grow(size_t need);

    allocator::Allocator alloc_;
};

// Fills a caller's buffer; writing past its end fails with WriteFailed after
// taking what fits.
class FixedWriter final : public Writer {
  public:
    explicit FixedWriter(std::span<char> buf) : Writer(buf.data(), buf.size()) {}
    std::string_view written() const { return {buf_, buffered()}; }

  private:
    Status drain(std::string_view extra) override;
};

// Discards the bytes and counts them.
class CountingWriter final : public Writer {
  public:
    CountingWriter() : Writer(scratch_, sizeof scratch_) {}
    uint64_t count() const { return drained_ + buffered(); }

  private:
    Status drain(std::string_view extra) override {
        drained_ += buffered() + extra.size();
        pos_ = buf_;
        return {};
    }
    uint64_t drained_ = 0;
    char scratch_[256];
};

// Appends every write to `out` at once (no buffer). Never fails except when
// the string cannot grow.
class StringWriter final : public Writer {
  public:
    std::string out;

  private:
    Status drain(std::string_view extra) override;
};

} // namespace lib
