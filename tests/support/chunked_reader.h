// A snapshot input that hands out its bytes a few at a time, like a pipe or a
// socket would: nothing beyond the current piece is ever buffered, and how
// much is left is unknown to the reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "snapshot/io.h"

namespace test_support {

class ChunkedReader final : public terminal::snapshot::io::Reader {
  public:
    ChunkedReader(std::span<const uint8_t> bytes, size_t piece)
        : bytes_(bytes), piece_(piece ? piece : 1) {}
    // Bytes handed out so far.
    size_t delivered() const { return at_; }

  protected:
    lib::Status refill() override {
        if (at_ == bytes_.size()) return lib::Error::EndOfStream;
        const size_t n = std::min(piece_, bytes_.size() - at_);
        setBuffer(bytes_.data() + at_, n);
        at_ += n;
        return {};
    }

  private:
    std::span<const uint8_t> bytes_;
    size_t piece_;
    size_t at_ = 0;
};

} // namespace test_support
