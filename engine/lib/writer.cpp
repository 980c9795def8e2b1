/*
 * Formats repeated bytes and decimal numbers into the shared buffer, and defines what three sinks
 * do when bytes no longer fit. The growing sink enlarges its block and keeps the output there, the
 * fixed one takes what fits, and the string one appends directly because its buffer pointers stay
 * null. Code that moves or gives up the block must update buf_, pos_ and end_ together.
 */
#include "lib/writer.h"

#include <algorithm>
#include <new>

namespace lib {

Status Writer::splatByte(char c, uint64_t n) {
    while (n != 0) {
        if (pos_ == end_) {
            // One byte through the sink makes room (or fails).
            if (auto st = drain(std::string_view(&c, 1)); !st.ok()) return st;
            --n;
            continue;
        }
        // The minimum is taken in 64 bits, so a huge n is cut to the room left before it is
        // narrowed.
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
        std::memset(pos_, c, k);
        pos_ += k;
        n -= k;
    }
    return {};
}

Status Writer::printDecimal(uint64_t v) {
    // Twenty characters hold the largest value, 18446744073709551615. Digits come lowest first and
    // fill tmp from its end: 305 leaves i at 17. The do-while still gives zero one digit.
    char tmp[20];
    size_t i = sizeof tmp;
    do {
        tmp[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return write(std::string_view(tmp + i, sizeof tmp - i));
}

// ---------------------------------------------------------------------------

Status AllocatingWriter::grow(size_t need) {
    const size_t cap = static_cast<size_t>(end_ - buf_);
    if (need <= cap) return {};
    const size_t used = buffered();
    // Doubling keeps the copies of a long rendering linear in its length.
    size_t new_cap = std::max<size_t>(need, 256);
    // Doubling is skipped where it would overflow. A full 256-byte buffer asked for 257 becomes
    // 512.
    if (cap <= SIZE_MAX / 2) new_cap = std::max(new_cap, cap * 2);
    char *mem = nullptr;
    if (buf_ == nullptr) {
        mem = static_cast<char *>(alloc_.alloc(new_cap, 0));
    } else if (alloc_.resize(buf_, cap, 0, new_cap)) {
        mem = buf_;
    } else if (void *r = alloc_.remap(buf_, cap, 0, new_cap)) {
        mem = static_cast<char *>(r);
    } else {
        mem = static_cast<char *>(alloc_.alloc(new_cap, 0));
        if (mem) {
            std::memcpy(mem, buf_, used);
            alloc_.free(buf_, cap, 0);
        }
    }
    // The old block and pointers are untouched here, so a failed growth loses no written byte.
    if (!mem) return Error::WriteFailed;
    buf_ = mem;
    pos_ = mem + used;
    end_ = mem + new_cap;
    return {};
}

Status AllocatingWriter::ensureUnusedCapacity(size_t n) {
    // Without this test the sum could wrap to a small need, and drain would copy past the end.
    if (n > SIZE_MAX - buffered()) return Error::WriteFailed;
    return grow(buffered() + n);
}

Status AllocatingWriter::drain(std::string_view extra) {
    if (auto st = ensureUnusedCapacity(extra.size()); !st.ok()) return st;
    if (!extra.empty()) std::memcpy(pos_, extra.data(), extra.size());
    pos_ += extra.size();
    return {};
}

Result<AllocatingWriter::Owned> AllocatingWriter::toOwnedSlice() {
    const size_t len = buffered();
    const size_t cap = static_cast<size_t>(end_ - buf_);
    if (len == 0) {
        reset();
        return Owned{};
    }
    char *mem = nullptr;
    // An exactly full block is handed over as it is; otherwise shrinking in place is tried before
    // anything that may move it.
    if (len == cap || alloc_.resize(buf_, cap, 0, len)) {
        mem = buf_;
    } else if (void *r = alloc_.remap(buf_, cap, 0, len)) {
        mem = static_cast<char *>(r);
    } else if ((mem = static_cast<char *>(alloc_.alloc(len, 0)))) {
        std::memcpy(mem, buf_, len);
        alloc_.free(buf_, cap, 0);
    } else {
        reset();
        return Error::WriteFailed;
    }
    // The caller owns the block now; clearing the pointers keeps the destructor from freeing it.
    buf_ = pos_ = end_ = nullptr;
    return Owned{reinterpret_cast<uint8_t *>(mem), len};
}

void AllocatingWriter::reset() {
    if (buf_) alloc_.free(buf_, static_cast<size_t>(end_ - buf_), 0);
    buf_ = pos_ = end_ = nullptr;
}

// ---------------------------------------------------------------------------

Status FixedWriter::drain(std::string_view extra) {
    const size_t room = static_cast<size_t>(end_ - pos_);
    const size_t k = std::min(room, extra.size());
    if (k != 0) std::memcpy(pos_, extra.data(), k);
    pos_ += k;
    return k == extra.size() ? Status{} : Status{Error::WriteFailed};
}

Status StringWriter::drain(std::string_view extra) {
    try {
        out.append(extra);
    } catch (const std::bad_alloc &) {
        return Error::WriteFailed;
    }
    return {};
}

} // namespace lib
