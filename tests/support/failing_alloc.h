// Allocator handles for tests that can be told to refuse requests, over the
// C heap (general memory) or tagged terminal page memory (page blocks). They
// count the blocks still held, so a test can check that everything came back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/allocator.h"

namespace test_support {

class FailingAllocator {
  public:
    enum class Kind { general, pages };

    explicit FailingAllocator(Kind kind = Kind::general) : kind_(kind) {}
    FailingAllocator(const FailingAllocator &) = delete;
    FailingAllocator &operator=(const FailingAllocator &) = delete;

    lib::allocator::Allocator handle() { return {this, &kTable}; }

    // The n-th allocation from now (1-based) is refused, once.
    void failNth(uint64_t n) { reset(n, false); }
    // Every allocation from the n-th from now on is refused.
    void failFrom(uint64_t n) { reset(n, true); }
    // Serves every request again.
    void never() { reset(0, false); }

    // Allocations asked for since the last failNth/failFrom/never.
    uint64_t calls() const { return calls_; }
    uint64_t refused() const { return refused_; }
    int64_t liveBlocks() const { return live_; }
    int64_t liveBytes() const { return live_bytes_; }
    // The largest request ever made, served or not.
    uint64_t largestRequest() const { return largest_; }

  private:
    void reset(uint64_t n, bool sticky) {
        calls_ = 0;
        fail_at_ = n;
        sticky_ = sticky;
    }
    static void *allocFn(void *ctx, size_t len, uint8_t align, uintptr_t);
    static void freeFn(void *ctx, void *mem, size_t len, uint8_t align, uintptr_t);
    static const lib::allocator::VTable kTable;

    Kind kind_;
    uint64_t calls_ = 0;
    uint64_t fail_at_ = 0;
    bool sticky_ = false;
    uint64_t refused_ = 0;
    int64_t live_ = 0;
    int64_t live_bytes_ = 0;
    uint64_t largest_ = 0;
};

} // namespace test_support
