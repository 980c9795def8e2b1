// A writer that takes at most `limit` bytes and then fails with WriteFailed,
// through a small buffer (`buffer` bytes, at most 13) so both the inline path
// and the drain are used. No gtest here, so fuzz targets can use it.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "lib/writer.h"

namespace test_support {

class LimitedWriter final : public lib::Writer {
  public:
    explicit LimitedWriter(size_t limit, size_t buffer = 7)
        : Writer(buf_, std::min(buffer, sizeof buf_)), limit_(limit) {}
    std::string taken;

  private:
    lib::Status drain(std::string_view extra) override {
        for (std::string_view part : {std::string_view(buf_, buffered()), extra}) {
            const size_t k = std::min(part.size(), limit_ - taken.size());
            taken.append(part.substr(0, k));
            if (k < part.size()) return lib::Error::WriteFailed;
        }
        pos_ = buf_;
        return {};
    }
    char buf_[13];
    size_t limit_;
};

} // namespace test_support
