/*
 * Hands out memory by moving cur_ through the current block, and takes a new block from parent_
 * when a request does not fit. Blocks are linked newest first through a Chunk header at their
 * start, which release follows to give them back. After release the arena starts again in first_,
 * so earlier allocations must no longer be used.
 */
#include "lib/arena.h"

#include <cstring>

namespace lib {

// With resize and remap null, an Allocator over this table refuses both, so growing means a new
// allocation and a copy.
const allocator::VTable Arena::kVTable = {&Arena::allocFn, nullptr, nullptr, &Arena::freeFn};

void *Arena::allocFn(void *ctx, size_t len, uint8_t align_log, uintptr_t) {
    return static_cast<Arena *>(ctx)->alloc(len, size_t{1} << align_log);
}

void *Arena::alloc(size_t len, size_t align) {
    auto at = [&]() -> uint8_t * {
        if (cur_ == nullptr) return nullptr;
        const uintptr_t p = reinterpret_cast<uintptr_t>(cur_);
        // Rounds up to align, which must be a power of two: address 13 with align 8 gives (13 + 7)
        // & ~7 = 16.
        const uintptr_t aligned = (p + align - 1) & ~uintptr_t(align - 1);
        // Rounding can wrap or pass end_; both are ruled out first, or the subtraction would wrap
        // and accept a huge len.
        if (aligned < p || aligned > reinterpret_cast<uintptr_t>(end_) ||
            reinterpret_cast<uintptr_t>(end_) - aligned < len)
            return nullptr;
        return reinterpret_cast<uint8_t *>(aligned);
    };
    uint8_t *p = at();
    if (p == nullptr) {
        if (!grow(len, align)) return nullptr;
        p = at();
        if (p == nullptr) return nullptr;
    }
    cur_ = p + len;
    return p;
}

bool Arena::dupe(std::span<const uint8_t> bytes, std::span<const uint8_t> &out) {
    if (bytes.empty()) {
        out = {};
        return true;
    }
    auto *p = static_cast<uint8_t *>(alloc(bytes.size()));
    if (p == nullptr) return false;
    std::memcpy(p, bytes.data(), bytes.size());
    out = {p, bytes.size()};
    return true;
}

bool Arena::grow(size_t len, size_t align) {
    const size_t header = sizeof(Chunk);
    if (len > SIZE_MAX - header - align) return false;
    size_t size = next_;
    // Counting align as well as len makes the second try in alloc fit, however far the address
    // after the header is rounded up.
    const size_t need = header + align + len;
    if (size < need) size = need;
    void *mem = parent_.alloc(size, allocator::Allocator::alignLog(alignof(Chunk)));
    if (mem == nullptr) return false;
    auto *chunk = static_cast<Chunk *>(mem);
    chunk->prev = chunks_;
    chunk->size = size;
    chunks_ = chunk;
    cur_ = static_cast<uint8_t *>(mem) + header;
    end_ = static_cast<uint8_t *>(mem) + size;
    if (next_ < (size_t{1} << 20)) next_ *= 2;
    return true;
}

void Arena::release() {
    while (chunks_ != nullptr) {
        // Read before the free, since the link lies inside the block being freed.
        Chunk *prev = chunks_->prev;
        parent_.free(chunks_, chunks_->size, allocator::Allocator::alignLog(alignof(Chunk)));
        chunks_ = prev;
    }
    cur_ = first_.data();
    end_ = first_.data() + first_.size();
    next_ = kMinChunk;
}

} // namespace lib
