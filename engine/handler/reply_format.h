// Chained writes of a reply's pieces into a reply buffer: the first piece
// that does not fit ends the reply, and every later piece is skipped, so the
// status at the end says whether the whole reply was built.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/error.h"
#include "lib/writer.h"

namespace terminal::stream_terminal {

class ReplyFormat {
  public:
    explicit ReplyFormat(lib::Writer &w) : w_(w) {}

    ReplyFormat &text(std::string_view s) {
        if (st_.ok()) st_ = w_.write(s);
        return *this;
    }
    ReplyFormat &bytes(const uint8_t *data, size_t len) {
        return text({reinterpret_cast<const char *>(data), len});
    }
    ReplyFormat &decimal(uint64_t v) {
        if (st_.ok()) st_ = w_.printDecimal(v);
        return *this;
    }
    // `digits` upper-case hexadecimal digits, zero-padded (the low ones of
    // a wider value).
    ReplyFormat &hex(uint64_t v, unsigned digits) {
        char buf[16];
        for (unsigned i = 0; i < digits; ++i)
            buf[digits - 1 - i] = kHexDigits[(v >> (4 * i)) & 0xF];
        return text({buf, digits});
    }
    // Every byte as two upper-case hexadecimal digits.
    ReplyFormat &hexBytes(const uint8_t *data, size_t len) {
        for (size_t i = 0; i < len && st_.ok(); ++i)
            hex(data[i], 2);
        return *this;
    }
    lib::Status status() const { return st_; }

    static constexpr char kHexDigits[] = "0123456789ABCDEF";

  private:
    lib::Writer &w_;
    lib::Status st_;
};

} // namespace terminal::stream_terminal
