// Buffers the handler builds its replies to the program in. A reply leaves
// in one write-pty call with a zero byte after its last byte (not counted),
// so both buffers keep one byte spare for it.
//
// Bounded replies use FixedReply: N bytes on the stack, and a reply that
// does not fit fails to build and is not sent. Unbounded ones use
// GrowingReply: the first N bytes on the stack, then memory of the active
// screen's allocator, freed when the reply goes out of scope; a reply that
// cannot grow fails to build and is not sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/writer.h"

namespace terminal::stream_terminal {

// A reply text's bytes, as the write-pty effect takes them.
inline std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

template <size_t N> class FixedReply final : public lib::Writer {
  public:
    FixedReply() : lib::Writer(buf_, N) {}

    // The reply with its zero byte written after it.
    std::span<const uint8_t> finish() {
        *pos_ = 0;
        return {reinterpret_cast<const uint8_t *>(buf_), buffered()};
    }

  private:
    // Full: the reply does not fit and will not be sent.
    lib::Status drain(std::string_view) override { return lib::Error::WriteFailed; }

    char buf_[N + 1];
};

template <size_t N> class GrowingReply final : public lib::Writer {
  public:
    explicit GrowingReply(const lib::allocator::Allocator &alloc)
        : lib::Writer(stack_, N), alloc_(alloc) {}
    ~GrowingReply() override {
        if (heap_cap_) alloc_.free(buf_, heap_cap_, 0);
    }
    GrowingReply(const GrowingReply &) = delete;
    GrowingReply &operator=(const GrowingReply &) = delete;

    std::span<const uint8_t> finish() {
        *pos_ = 0;
        return {reinterpret_cast<const uint8_t *>(buf_), buffered()};
    }
    bool onHeap() const { return heap_cap_ != 0; }

  private:
    lib::Status drain(std::string_view extra) override {
        const size_t have = buffered();
        if (extra.size() > SIZE_MAX / 2 - have) return lib::Error::WriteFailed;
        // Room for the zero byte, and half again so a reply written in
        // small pieces grows a few times only.
        const size_t need = have + extra.size() + 1;
        const size_t cap = need + need / 2 + 64;
        auto *fresh = static_cast<char *>(alloc_.alloc(cap, 0));
        if (!fresh) return lib::Error::WriteFailed;
        std::memcpy(fresh, buf_, have);
        if (!extra.empty()) std::memcpy(fresh + have, extra.data(), extra.size());
        if (heap_cap_) alloc_.free(buf_, heap_cap_, 0);
        heap_cap_ = cap;
        buf_ = fresh;
        pos_ = fresh + have + extra.size();
        end_ = fresh + cap - 1;
        return {};
    }

    lib::allocator::Allocator alloc_;
    size_t heap_cap_ = 0;
    char stack_[N + 1];
};

} // namespace terminal::stream_terminal
