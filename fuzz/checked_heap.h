// An allocator for fuzzing the C interface: it counts live blocks, checks
// every free against its allocation (same block, length and alignment), and
// refuses an allocation whenever `refuse_every` says so (never while 0).
// A bad free goes to `fail`, which reports and must not return.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>

#include "rezeded.h"

namespace fuzz_support {

struct CheckedHeap {
    using Fail = void (*)(const std::string &);

    explicit CheckedHeap(Fail f) : fail(f) {}

    Fail fail;
    std::unordered_map<void *, std::pair<size_t, uint8_t>> live;
    uint64_t count = 0;
    uint32_t refuse_every = 0;

    static void *alloc(void *ctx, size_t len, uint8_t align, uintptr_t) {
        auto *h = static_cast<CheckedHeap *>(ctx);
        ++h->count;
        if (h->refuse_every != 0 && h->count % h->refuse_every == 0) return nullptr;
        size_t a = size_t{1} << (align & 63);
        if (a < sizeof(void *)) a = sizeof(void *);
        void *p = nullptr;
        if (posix_memalign(&p, a, len ? len : 1) != 0) return nullptr;
        h->live[p] = {len, align};
        return p;
    }
    static void free(void *ctx, void *mem, size_t len, uint8_t align, uintptr_t) {
        auto *h = static_cast<CheckedHeap *>(ctx);
        auto it = h->live.find(mem);
        if (it == h->live.end()) {
            h->fail("free of a block never allocated");
            return;
        }
        if (it->second.first != len || it->second.second != align)
            h->fail("free with another length or alignment than the allocation");
        h->live.erase(it);
        std::free(mem);
    }

    RezededAllocator allocator();
};

inline constexpr RezededAllocatorVtable kCheckedHeapVtable = {CheckedHeap::alloc, nullptr, nullptr,
                                                              CheckedHeap::free};

inline RezededAllocator CheckedHeap::allocator() { return {this, &kCheckedHeapVtable}; }

} // namespace fuzz_support
