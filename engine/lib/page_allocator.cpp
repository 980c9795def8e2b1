/*
 * Maps and unmaps anonymous pages directly with the kernel and wraps that in a vtable, so generic
 * code can use it through an allocator handle. The handle's context is the tag number itself,
 * which the vtable functions cast back before calling the static methods. Lengths are rounded up
 * to whole pages on each path, so allocation, resize and free agree on the range from the caller's
 * byte count alone. The one piece of shared state is the atomic address hint. The two advice
 * functions at the end work on ranges that stay mapped.
 */
#include "lib/page_allocator.h"

#include <cerrno>
#include <cstdio>
#include <sys/mman.h>
#include <sys/prctl.h>

#ifndef PR_SET_VMA
// Defined by hand for system headers that lack it; whether the call works is still decided by the
// running kernel.
#define PR_SET_VMA 0x53564d41
#endif
#ifndef PR_SET_VMA_ANON_NAME
#define PR_SET_VMA_ANON_NAME 0
#endif

namespace os::mach {

std::atomic<uintptr_t> TaggedPageAllocator::next_mmap_addr_hint{0};

namespace {

constexpr size_t kPage = TaggedPageAllocator::kPageSize;

// Rounds up to a page multiple: 1 gives 4096, 4096 stays, 4097 gives 8192. The addition wraps
// within a page of SIZE_MAX, which is why alloc tests its length first.
size_t pageAlign(size_t n) { return (n + kPage - 1) & ~(kPage - 1); }

// Best effort: kernels without anonymous VMA names refuse, which is fine.
void nameMapping(uint32_t tag, void *addr, size_t len) {
    // The longest result, 12 characters of prefix, 10 digits and the terminator, takes 23 bytes.
    char name[32];
    std::snprintf(name, sizeof(name), "rezeded-tag-%u", tag);
    (void)::prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, reinterpret_cast<unsigned long>(addr), len,
                  reinterpret_cast<unsigned long>(name));
}

// The context is never dereferenced: it is a tag stored in pointer form. The last argument is
// ignored.
void *vtAlloc(void *ctx, size_t len, uint8_t align_log, uintptr_t) {
    return TaggedPageAllocator::alloc(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)), len,
                                      align_log);
}
bool vtResize(void *ctx, void *mem, size_t len, uint8_t align_log, size_t new_len, uintptr_t) {
    return TaggedPageAllocator::resize(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)), mem,
                                       len, align_log, new_len);
}
void *vtRemap(void *ctx, void *mem, size_t len, uint8_t align_log, size_t new_len, uintptr_t) {
    return TaggedPageAllocator::remap(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)), mem,
                                      len, align_log, new_len);
}
void vtFree(void *ctx, void *mem, size_t len, uint8_t, uintptr_t) {
    TaggedPageAllocator::free(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)), mem, len);
}

constexpr lib::allocator::VTable kVTable{vtAlloc, vtResize, vtRemap, vtFree};

} // namespace

void *TaggedPageAllocator::alloc(uint32_t tag, size_t n, uint8_t align_log) {
    if (n >= SIZE_MAX - kPage) return nullptr;
    align_log &= 63;
    const size_t len = pageAlign(n);
    // A log of 63 is turned into 0 and refused below, so the largest alignment tried is 2^62.
    const size_t align = align_log >= 63 ? 0 : size_t{1} << align_log;
    if (align == 0) return nullptr;
    const size_t extra = align > kPage ? align - kPage : 0;
    size_t map_len = len;
    // Rounding slack is at most 4095 bytes and a nonzero extra at least 4096, so this is taken
    // exactly when the alignment exceeds a page. For 5000 bytes at 64 KiB alignment, len is 8192,
    // extra 61440 and map_len 69632.
    if (len - n < extra) {
        if (len > SIZE_MAX - extra) return nullptr;
        map_len = len + extra;
    }
    const uintptr_t hint = next_mmap_addr_hint.load(std::memory_order_relaxed);
    // Without MAP_FIXED the hint is only a wish: the kernel may place the mapping elsewhere and
    // never replaces an existing one.
    void *p = ::mmap(reinterpret_cast<void *>(hint), map_len, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || p == nullptr) return nullptr;
    uintptr_t base = reinterpret_cast<uintptr_t>(p);
    uintptr_t addr = base;
    if (align > kPage) {
        if (base > UINTPTR_MAX - (align - 1)) {
            ::munmap(p, map_len);
            return nullptr;
        }
        // Trims the unaligned head. In the example, a base ending in 0x3000 moves up to 0x10000
        // and 0xD000 bytes are unmapped; the tail step then drops the last 0x2000, leaving exactly
        // len bytes for free to unmap later.
        addr = (base + align - 1) & ~(align - 1);
        if (addr > base) ::munmap(p, addr - base);
    }
    const uintptr_t end = base + map_len;
    if (end > addr + len) ::munmap(reinterpret_cast<void *>(addr + len), end - (addr + len));
    nameMapping(tag, reinterpret_cast<void *>(addr), len);
    uintptr_t expected = hint;
    next_mmap_addr_hint.compare_exchange_strong(expected, addr + len, std::memory_order_relaxed);
    return reinterpret_cast<void *>(addr);
}

void TaggedPageAllocator::free(uint32_t, void *mem, size_t len) {
    if (!mem || len == 0) return;
    ::munmap(mem, pageAlign(len));
}

void *TaggedPageAllocator::remap(uint32_t tag, void *mem, size_t len, uint8_t align_log,
                                 size_t new_len) {
    return resize(tag, mem, len, align_log, new_len) ? mem : nullptr;
}

// Compares page counts, not bytes: 5000 to 8000 stays within two pages and succeeds without a
// system call, 10000 to 5000 unmaps the third page, and 8000 to 9000 is refused with the mapping
// untouched.
bool TaggedPageAllocator::resize(uint32_t, void *mem, size_t len, uint8_t, size_t new_len) {
    const size_t old_aligned = pageAlign(len);
    const size_t new_aligned = pageAlign(new_len);
    if (new_aligned == old_aligned) return true;
    if (new_aligned > old_aligned) return false;
    ::munmap(static_cast<char *>(mem) + new_aligned, old_aligned - new_aligned);
    return true;
}

lib::allocator::Allocator TaggedPageAllocator::allocator(uint32_t tag) {
    return lib::allocator::Allocator(reinterpret_cast<void *>(static_cast<uintptr_t>(tag)),
                                     &kVTable);
}

bool TaggedPageAllocator::isPageAllocator(const lib::allocator::Allocator &a) {
    // Compares the table's address, so a handle with any tag matches.
    return a.vtable() == &kVTable;
}

} // namespace os::mach

namespace lib::vm {

lib::Status decommit(void *mem, size_t len) {
    if (len == 0) return {};
    if (::madvise(mem, len, MADV_FREE) == 0) return {};
    if (::madvise(mem, len, MADV_DONTNEED) == 0) return {};
    // errno here comes from the second madvise, as the first failure only leads to the fallback.
    return errno == ENOMEM ? lib::Error::SystemResources : lib::Error::InvalidValue;
}

lib::Status recommit(void *, size_t) { return {}; }

} // namespace lib::vm
