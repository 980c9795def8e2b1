// A writer that takes at most `limit` bytes and then fails, through a small
// buffer so both the inline path and the drain are used.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "lib/writer.h"

namespace formatter_test {

class LimitedWriter final : public lib::Writer {
  public:
    explicit LimitedWriter(size_t limit) : Writer(buf_, sizeof buf_), limit_(limit) {}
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
    char buf_[7];
    size_t limit_;
};

} // namespace formatter_test
