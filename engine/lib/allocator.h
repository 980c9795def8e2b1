// The allocator handle passed to every engine constructor: an embedder's
// context plus a table of four entries. A null handle selects the C heap.
// Alignments travel as base-2 logarithms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

namespace lib::allocator {

struct VTable {
    void *(*alloc)(void *ctx, size_t len, uint8_t align_log, uintptr_t ret_addr);
    // May be null: the request is then refused.
    bool (*resize)(void *ctx, void *mem, size_t len, uint8_t align_log, size_t new_len,
                   uintptr_t ret_addr);
    // May be null: the request is then refused.
    void *(*remap)(void *ctx, void *mem, size_t len, uint8_t align_log, size_t new_len,
                   uintptr_t ret_addr);
    void (*free)(void *ctx, void *mem, size_t len, uint8_t align_log, uintptr_t ret_addr);
};

class Allocator {
  public:
    Allocator() = default;
    Allocator(void *ctx, const VTable *vtable) : ctx_(ctx), vtable_(vtable) {}

    // The C heap.
    static Allocator cHeap() { return Allocator(); }
    bool isCHeap() const { return vtable_ == nullptr; }
    void *context() const { return ctx_; }
    const VTable *vtable() const { return vtable_; }

    void *alloc(size_t len, uint8_t align_log, uintptr_t ret_addr = 0) const;
    bool resize(void *mem, size_t len, uint8_t align_log, size_t new_len,
                uintptr_t ret_addr = 0) const;
    void *remap(void *mem, size_t len, uint8_t align_log, size_t new_len,
                uintptr_t ret_addr = 0) const;
    void free(void *mem, size_t len, uint8_t align_log, uintptr_t ret_addr = 0) const;

    // Typed helpers for engine objects; T must be trivially destructible or
    // destroyed by the caller before destroy().
    template <typename T> T *create() const {
        void *p = alloc(sizeof(T), alignLog(alignof(T)));
        return p ? new (p) T() : nullptr;
    }
    template <typename T> void destroy(T *p) const {
        if (p) free(p, sizeof(T), alignLog(alignof(T)));
    }
    template <typename T> T *allocArray(size_t n) const {
        if (n == 0) n = 1;
        if (n > SIZE_MAX / sizeof(T)) return nullptr;
        return static_cast<T *>(alloc(n * sizeof(T), alignLog(alignof(T))));
    }
    template <typename T> void freeArray(T *p, size_t n) const {
        if (p) free(p, (n ? n : 1) * sizeof(T), alignLog(alignof(T)));
    }

    static constexpr uint8_t alignLog(size_t a) {
        uint8_t l = 0;
        while ((size_t{1} << l) < a)
            ++l;
        return l;
    }

  private:
    void *ctx_ = nullptr;
    const VTable *vtable_ = nullptr;
};

} // namespace lib::allocator
