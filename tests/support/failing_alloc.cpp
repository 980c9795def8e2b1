/*
 * Passes allocations on to a real allocator while counting them, and can refuse a chosen call so
 * that tests reach out-of-memory paths.
 */
#include "support/failing_alloc.h"

#include "lib/page_allocator.h"

namespace test_support {

const lib::allocator::VTable FailingAllocator::kTable{allocFn, nullptr, nullptr, freeFn};

void *FailingAllocator::allocFn(void *ctx, size_t len, uint8_t align, uintptr_t) {
    auto *self = static_cast<FailingAllocator *>(ctx);
    const uint64_t call = ++self->calls_;
    if (len > self->largest_) self->largest_ = len;
    // Calls count from 1 and include refused ones; 0 refuses none. With fail_at_ 3, call 3 fails
    // and call 4 succeeds, unless sticky_ is set.
    if (self->fail_at_ != 0 &&
        (call == self->fail_at_ || (self->sticky_ && call > self->fail_at_))) {
        ++self->refused_;
        return nullptr;
    }
    void *p = self->kind_ == Kind::pages
                  ? os::mach::TaggedPageAllocator::alloc(
                        os::mach::TaggedPageAllocator::kTerminalTag, len, align)
                  : lib::allocator::Allocator().alloc(len, align);
    if (p) {
        ++self->live_;
        self->live_bytes_ += static_cast<int64_t>(len);
    }
    return p;
}

void FailingAllocator::freeFn(void *ctx, void *mem, size_t len, uint8_t align, uintptr_t) {
    auto *self = static_cast<FailingAllocator *>(ctx);
    // Balances only successful allocations, so len and kind_ must match those used when
    // allocating.
    --self->live_;
    self->live_bytes_ -= static_cast<int64_t>(len);
    if (self->kind_ == Kind::pages)
        os::mach::TaggedPageAllocator::free(os::mach::TaggedPageAllocator::kTerminalTag, mem, len);
    else
        lib::allocator::Allocator().free(mem, len, align);
}

} // namespace test_support
