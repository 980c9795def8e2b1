/*
 * Writes "panic: ", the message and a newline to standard error, then traps. The text is gathered
 * in a stack buffer, so no heap is needed and a short report goes out in one write. If a buffered
 * write fails, the whole line is tried once more piece by piece.
 */
#include "lib/panic.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace lib_vt {

namespace {

bool writeAll(const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(2, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A 256-byte staging buffer flushed to fd 2 whenever it fills.
struct PanicWriter {
    char buf[256];
    size_t len = 0;
    bool failed = false;
    void put(const char *p, size_t n) {
        // A 300-byte message makes a 308-byte report: 256 bytes are flushed here, 52 by the final
        // flush.
        while (n > 0 && !failed) {
            size_t take = sizeof(buf) - len < n ? sizeof(buf) - len : n;
            std::memcpy(buf + len, p, take);
            len += take;
            p += take;
            n -= take;
            if (len == sizeof(buf)) flush();
        }
    }
    void flush() {
        if (!failed && !writeAll(buf, len)) failed = true;
        len = 0;
    }
};

} // namespace

void tinyPanicImpl(std::string_view message) {
    static constexpr char kPrefix[] = "panic: ";
    PanicWriter w;
    w.put(kPrefix, sizeof(kPrefix) - 1);
    w.put(message.data(), message.size());
    w.put("\n", 1);
    w.flush();
    if (w.failed) {
        writeAll(kPrefix, sizeof(kPrefix) - 1);
        writeAll(message.data(), message.size());
        writeAll("\n", 1);
    }
    __builtin_trap();
}

} // namespace lib_vt
