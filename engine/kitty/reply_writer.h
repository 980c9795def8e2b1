// The buffer kitty protocol replies are built in before one write-pty call:
// a caller's stack buffer first, growing into memory from the terminal's
// allocator only for longer replies. A reply leaves with a zero byte after
// its last byte (not counted), as every write-pty reply of the handler does,
// so `reserve` keeps one byte spare for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/allocator.h"
#include "lib/writer.h"

namespace terminal::kitty {

class ReplyWriter final : public lib::Writer {
  public:
    ReplyWriter(lib::allocator::Allocator alloc, std::span<char> stack)
        : Writer(stack.data(), stack.size()), alloc_(alloc) {}
    ~ReplyWriter() override;

    // Room for `more` bytes past what is written and the zero byte after
    // them, so a reply whose length is known up front costs at most one
    // allocation. OutOfMemory otherwise.
    [[nodiscard]] lib::Status reserve(size_t more);
    std::span<const uint8_t> written() const {
        return {reinterpret_cast<const uint8_t *>(buf_), buffered()};
    }
    // The reply with its zero byte written after it; OutOfMemory when there
    // is no room for that byte.
    [[nodiscard]] lib::Result<std::span<const uint8_t>> terminated();
    // Forgets what is written; the memory stays.
    void clear() { pos_ = buf_; }
    // The padded base64 of `bytes`, encoded in place.
    [[nodiscard]] lib::Status base64(std::span<const uint8_t> bytes);

  private:
    lib::Status drain(std::string_view extra) override;
    lib::Status growTo(size_t cap);

    lib::allocator::Allocator alloc_;
    char *heap_ = nullptr;
    size_t heap_cap_ = 0;
};

// The padded base64 of `bytes` into any writer, a few KiB at a time, or in
// place into a reply writer.
[[nodiscard]] lib::Status writeBase64(lib::Writer &w, std::span<const uint8_t> bytes);
inline lib::Status writeBase64(ReplyWriter &w, std::span<const uint8_t> bytes) {
    return w.base64(bytes);
}

} // namespace terminal::kitty
