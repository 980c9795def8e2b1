// An allocator that refuses every request once its budget of allocations is
// spent, for failures part-way through a growing output. No gtest here.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "lib/allocator.h"

namespace test_support {

// Refuses allocations once its budget is spent.
struct BudgetAlloc {
    int left = 0;
    static void *allocFn(void *ctx, size_t len, uint8_t, uintptr_t) {
        auto *self = static_cast<BudgetAlloc *>(ctx);
        if (self->left == 0) return nullptr;
        --self->left;
        return std::malloc(len);
    }
    static void freeFn(void *, void *mem, size_t, uint8_t, uintptr_t) { std::free(mem); }
    static constexpr lib::allocator::VTable kTable{allocFn, nullptr, nullptr, freeFn};
    lib::allocator::Allocator handle() { return {this, &kTable}; }
};

} // namespace test_support
