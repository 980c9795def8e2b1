// A region allocator: many small blocks of one task (the decoded values of
// one command, the copies a pending write keeps) carved one after another
// from larger chunks of a parent allocator and given back in one step.
//
// A region can start in a caller's buffer (on the stack), so a task whose
// blocks fit takes nothing from the parent at all. Single freeing is a
// no-op; `release` returns every chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/allocator.h"

namespace lib {

class Arena {
  public:
    explicit Arena(allocator::Allocator parent, std::span<uint8_t> first = {})
        : parent_(parent), first_(first), cur_(first.data()), end_(first.data() + first.size()) {}
    ~Arena() { release(); }
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    // `len` bytes aligned to `align` (a power of two), or null when the
    // parent refuses a new chunk.
    void *alloc(size_t len, size_t align = 1);
    // A copy of `bytes` inside the region; an empty input gives an empty
    // span without allocating. False when the parent refuses.
    [[nodiscard]] bool dupe(std::span<const uint8_t> bytes, std::span<const uint8_t> &out);

    // The region as an engine allocator handle: alloc carves, remap and
    // resize refuse, free does nothing. Valid while the region lives.
    allocator::Allocator allocator() { return allocator::Allocator(this, &kVTable); }

    // Gives every chunk back to the parent; the caller's first buffer is
    // reused from its start.
    void release();

    const allocator::Allocator &parent() const { return parent_; }

  private:
    struct Chunk {
        Chunk *prev;
        size_t size;
    };
    static constexpr size_t kMinChunk = 4096;

    bool grow(size_t len, size_t align);

    static void *allocFn(void *ctx, size_t len, uint8_t align_log, uintptr_t);
    static void freeFn(void *, void *, size_t, uint8_t, uintptr_t) {}
    static const allocator::VTable kVTable;

    allocator::Allocator parent_;
    std::span<uint8_t> first_;
    uint8_t *cur_;
    uint8_t *end_;
    Chunk *chunks_ = nullptr;
    // Size of the next chunk: doubles, so a long task needs few chunks.
    size_t next_ = kMinChunk;
};

} // namespace lib
