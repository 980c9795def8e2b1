/*
 * Copies or skips exact byte counts across a reader's refills, and builds owned blocks from
 * lengths the input may not back. Each round makes sure of a buffered byte through fill, uses what
 * is there and tosses it, so a failure midway leaves the bytes already taken consumed.
 */
#include "snapshot/io.h"

#include <algorithm>
#include <cstring>

namespace terminal::snapshot::io {

lib::Status Reader::readExact(void *dst, size_t n) {
    auto *out = static_cast<uint8_t *>(dst);
    while (n > 0) {
        if (auto s = fill(); !s) return s;
        const size_t take = std::min(n, bufferedLen());
        std::memcpy(out, bufferedData(), take);
        toss(take);
        out += take;
        n -= take;
    }
    return {};
}

lib::Status Reader::discard(uint64_t n) {
    while (n > 0) {
        if (auto s = fill(); !s) return s;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, bufferedLen()));
        toss(take);
        n -= take;
    }
    return {};
}

lib::Result<uint8_t *> readOwned(Reader &r, const lib::allocator::Allocator &alloc, uint64_t n,
                                 size_t extra) {
    if (const uint64_t left = r.remaining(); left != Reader::kUnknown && n > left)
        return lib::Error::EndOfStream;
    // Keeps n + extra from wrapping in the sum below.
    if (n > SIZE_MAX - extra - 1) return lib::Error::OutOfMemory;
    const size_t total = static_cast<size_t>(n) + extra;
    if (total == 0) return static_cast<uint8_t *>(nullptr);
    // What the reader holds now is there for certain; past it, grow by
    // doubling what has arrived.
    constexpr size_t kFirst = 65536;
    // With n = 200000, no extra, an empty buffer and an unknown remainder, the block is 65536
    // bytes, then 131072, then 200000.
    size_t cap = std::min(total, std::max(kFirst, r.bufferedLen() + extra));
    auto *block = static_cast<uint8_t *>(alloc.alloc(cap, 0));
    if (!block) return lib::Error::OutOfMemory;
    size_t got = 0;
    while (got < n) {
        if (got + extra == cap) {
            const size_t grown = std::min(total, cap * 2);
            auto *fresh = static_cast<uint8_t *>(alloc.alloc(grown, 0));
            if (!fresh) {
                alloc.free(block, cap, 0);
                return lib::Error::OutOfMemory;
            }
            std::memcpy(fresh, block, got);
            alloc.free(block, cap, 0);
            block = fresh;
            cap = grown;
        }
        // Reads stop at cap - extra, so the caller's tail always fits behind the data in the final
        // block.
        const size_t want = std::min<uint64_t>(n - got, cap - extra - got);
        if (auto st = r.readExact(block + got, want); !st) {
            alloc.free(block, cap, 0);
            return st.error();
        }
        got += want;
    }
    return block;
}

} // namespace terminal::snapshot::io
