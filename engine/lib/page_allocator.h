// Page memory for the engine: anonymous mappings labelled with a tag so the
// memory shows under its own name in the process map, 4 KiB granular, and
// shrink-in-place only. Also the commit/decommit advice used on pooled and
// compressed page blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/allocator.h"
#include "lib/error.h"

namespace os::mach {

struct TaggedPageAllocator {
    // Tag of terminal page memory.
    static constexpr uint32_t kTerminalTag = 240;
    static constexpr size_t kPageSize = 4096;

    // The address just past the last mapping, offered as a placement hint to
    // the next one. Process-wide; updated by one compare-and-swap, a lost race
    // only loses a hint.
    static std::atomic<uintptr_t> next_mmap_addr_hint;

    static void *alloc(uint32_t tag, size_t len, uint8_t align_log);
    static void free(uint32_t tag, void *mem, size_t len);
    static void *remap(uint32_t tag, void *mem, size_t len, uint8_t align_log, size_t new_len);
    static bool resize(uint32_t tag, void *mem, size_t len, uint8_t align_log, size_t new_len);

    // An allocator handle whose context is the tag.
    static lib::allocator::Allocator allocator(uint32_t tag);
    static bool isPageAllocator(const lib::allocator::Allocator &a);
};

} // namespace os::mach

namespace lib::vm {

// Hands the physical memory of a range back to the kernel while keeping the
// mapping: the contents become undefined (zero or the old bytes). Tries
// MADV_FREE, then MADV_DONTNEED.
[[nodiscard]] lib::Status decommit(void *mem, size_t len);
// Makes a decommitted range usable again. Linux reuses lazily freed pages on
// the first write, so there is nothing to undo; kept as the one place to do it.
[[nodiscard]] lib::Status recommit(void *mem, size_t len);

} // namespace lib::vm
