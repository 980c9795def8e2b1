#include "lib/allocator.h"

#include <cstdlib>
#include <malloc.h>

namespace lib::allocator {

namespace {
constexpr uint8_t kAlignMask = 63;
constexpr size_t kMallocAlign = alignof(std::max_align_t);
// The C heap never hands out less than this, so a block can always grow a
// little in place.
constexpr size_t kMinMallocBytes = 16;
} // namespace

void *Allocator::alloc(size_t len, uint8_t align_log, uintptr_t ret_addr) const {
    align_log &= kAlignMask;
    if (vtable_) return vtable_->alloc(ctx_, len, align_log, ret_addr);
    size_t align = size_t{1} << align_log;
    if (align <= kMallocAlign) return std::malloc(len < kMinMallocBytes ? kMinMallocBytes : len);
    if (align < sizeof(void *)) align = sizeof(void *);
    void *p = nullptr;
    return posix_memalign(&p, align, len) == 0 ? p : nullptr;
}

bool Allocator::resize(void *mem, size_t len, uint8_t align_log, size_t new_len,
                       uintptr_t ret_addr) const {
    align_log &= kAlignMask;
    if (vtable_) {
        if (!vtable_->resize) return false;
        return vtable_->resize(ctx_, mem, len, align_log, new_len, ret_addr);
    }
    // The C heap can keep a block in place only while it fits what malloc
    // actually reserved.
    return new_len <= len || new_len <= malloc_usable_size(mem);
}

void *Allocator::remap(void *mem, size_t len, uint8_t align_log, size_t new_len,
                       uintptr_t ret_addr) const {
    align_log &= kAlignMask;
    if (vtable_) {
        if (!vtable_->remap) return nullptr;
        return vtable_->remap(ctx_, mem, len, align_log, new_len, ret_addr);
    }
    // A block that already holds the new length keeps its address: a
    // shrink never moves.
    if (resize(mem, len, align_log, new_len, ret_addr)) return mem;
    if ((size_t{1} << align_log) > kMallocAlign) return nullptr;
    return std::realloc(mem, new_len < kMinMallocBytes ? kMinMallocBytes : new_len);
}

void Allocator::free(void *mem, size_t len, uint8_t align_log, uintptr_t ret_addr) const {
    align_log &= kAlignMask;
    if (vtable_) {
        vtable_->free(ctx_, mem, len, align_log, ret_addr);
        return;
    }
    std::free(mem);
}

} // namespace lib::allocator
