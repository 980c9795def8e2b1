/*
 * Reads newline-terminated lines from a descriptor through the caller's buffer, capping their
 * length and refusing text that is not UTF-8. Bytes read past a newline stay in the reader, so
 * successive calls on one reader yield successive lines.
 */
#include "server/control_line.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace server {

bool valid_utf8(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        // Runs of ASCII eight bytes at a time.
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t n;
        uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) <= n) return false;
        for (size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        // This judges the decoded value, not the bytes: E0 80 80 decodes to 0, which is below
        // 0x800, and is refused as overlong.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        p += n + 1;
    }
    return true;
}

error::Result<std::optional<std::string>> read_control_line(LineReader &r) {
    std::string line;
    for (;;) {
        if (r.pos_ == r.len_) {
            const ssize_t n = ::read(r.fd_, r.buf_.data(), r.buf_.size());
            // A handled signal may land on this thread.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return error::Error::last_os_error();
            if (n == 0) {
                // The end of the stream between two lines is a normal end; with part of a line
                // already gathered it is an error.
                if (line.empty()) return std::optional<std::string>();
                return error::make(error::Kind::UnexpectedEof, std::string(kLineTorn));
            }
            r.pos_ = 0;
            r.len_ = static_cast<size_t>(n);
        }
        const char *start = r.buf_.data() + r.pos_;
        const size_t avail = r.len_ - r.pos_;
        const void *nl = std::memchr(start, '\n', avail);
        const size_t take =
            nl ? static_cast<size_t>(static_cast<const char *>(nl) - start) + 1 : avail;
        // Tested before the append, so `line` never grows beyond the limit; `take` includes the
        // newline.
        if (line.size() + take > kMaxControlLineBytes)
            return error::invalid_data(std::string(kLineTooLong));
        line.append(start, take);
        r.pos_ += take;
        if (nl) break;
    }
    // The loop is left only with the newline as the last byte of `line`, so there is something to
    // pop even for an empty line.
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!valid_utf8(line)) return error::invalid_data(std::string(kLineNotUtf8));
    return std::optional<std::string>(std::move(line));
}

} // namespace server
