#pragma once
// Control lines on a connection: one JSON object followed by "\n", at most
// 8,388,608 bytes counted with the terminator and any "\r".

#include "base/error.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace server {

inline constexpr size_t kMaxControlLineBytes = 8'388'608;
inline constexpr size_t kReadBufferBytes = 8'192;

inline constexpr std::string_view kLineTooLong = "dorvane control frame exceeds limit";
inline constexpr std::string_view kLineNotUtf8 = "dorvane control frame is not utf-8";
inline constexpr std::string_view kLineTorn = "torn dorvane control frame";

// A buffered reader over a socket descriptor it does not own.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}

  private:
    friend error::Result<std::optional<std::string>> read_control_line(LineReader &reader);
    int fd_;
    size_t pos_ = 0;
    size_t len_ = 0;
    std::array<char, kReadBufferBytes> buf_{};
};

// The next line without its "\n" and at most one "\r" before it; none at a
// clean end of stream. An oversized line fails as soon as a buffered chunk
// would take it over the limit, without being read to its end.
[[nodiscard]] error::Result<std::optional<std::string>> read_control_line(LineReader &reader);

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view text);

} // namespace server
