/*
 * Grows the reply buffer and encodes base64 into it or into another writer. Growth goes through
 * growTo, which moves the bytes written so far and resets buf_, pos_ and end_ together. Spans
 * taken from written() therefore go stale when a later call grows the buffer.
 */
#include "kitty/reply_writer.h"

#include <cstring>

#include "lib/base64.h"

namespace terminal::kitty {

ReplyWriter::~ReplyWriter() {
    if (heap_) alloc_.free(heap_, heap_cap_, 0);
}

lib::Status ReplyWriter::growTo(size_t cap) {
    auto *p = static_cast<char *>(alloc_.alloc(cap, 0));
    if (p == nullptr) return lib::Error::OutOfMemory;
    const size_t len = buffered();
    if (len) std::memcpy(p, buf_, len);
    // Freed only after the copy, because buf_ may point into heap_; the caller's first buffer is
    // never freed here.
    if (heap_) alloc_.free(heap_, heap_cap_, 0);
    heap_ = p;
    heap_cap_ = cap;
    buf_ = p;
    pos_ = p + len;
    end_ = p + cap;
    return {};
}

lib::Status ReplyWriter::reserve(size_t more) {
    // Strictly greater keeps the spare byte: with 10 bytes free, reserve(10) grows and reserve(9)
    // does not.
    if (size_t(end_ - pos_) > more) return {};
    if (more >= SIZE_MAX - buffered()) return lib::Error::OutOfMemory;
    return growTo(buffered() + more + 1);
}

lib::Result<std::span<const uint8_t>> ReplyWriter::terminated() {
    if (auto s = writeByte(0); !s) return s.error();
    // Steps back over the zero so that it is not counted and the next write replaces it.
    --pos_;
    return written();
}

lib::Status ReplyWriter::drain(std::string_view extra) {
    const size_t need = buffered() + extra.size();
    if (need < buffered()) return lib::Error::OutOfMemory;
    if (need > size_t(end_ - buf_)) {
        // Half again as much room keeps a run of small writes from reallocating each time: a need
        // of 100 takes 150.
        const size_t grown = need > SIZE_MAX / 2 ? need : need + need / 2;
        if (auto s = growTo(grown); !s) return s;
    }
    if (!extra.empty()) std::memcpy(pos_, extra.data(), extra.size());
    pos_ += extra.size();
    return {};
}

lib::Status ReplyWriter::base64(std::span<const uint8_t> bytes) {
    const size_t n = lib::base64::encodedSize(bytes.size());
    if (auto s = reserve(n); !s) return s;
    auto len = lib::base64::encode(bytes, std::span<char>(pos_, n));
    if (!len) return len.error();
    pos_ += *len;
    return {};
}

lib::Status writeBase64(lib::Writer &w, std::span<const uint8_t> bytes) {
    // A multiple of 3, so a full chunk becomes 4096 characters without padding and only the last
    // chunk can be padded.
    constexpr size_t kInput = 3072;
    char chunk[lib::base64::encodedSize(kInput)];
    while (!bytes.empty()) {
        const size_t n = bytes.size() < kInput ? bytes.size() : kInput;
        auto len = lib::base64::encode(bytes.first(n), std::span<char>(chunk));
        if (auto s = w.write({chunk, *len}); !s) return s;
        bytes = bytes.subspan(n);
    }
    return {};
}

} // namespace terminal::kitty
