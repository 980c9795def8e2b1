/*
 * Shared by the plain-C tests of the public header (strict C99): a check
 * harness that reports each failed check with its line and the case being
 * run, and a counting allocator that remembers every live block.
 *
 * Each including program defines `main` and reports `g_failures`; the
 * including file must define _POSIX_C_SOURCE before any system header
 * (the allocator uses posix_memalign).
 */
#ifndef VD_TESTS_SUPPORT_CAPI_CHECK_H
#define VD_TESTS_SUPPORT_CAPI_CHECK_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rezeded.h"

static int g_failures;
static int g_checks;
static const char *g_case = "";

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        ++g_checks;                                                                                \
        if (!(cond)) {                                                                             \
            ++g_failures;                                                                          \
            fprintf(stderr, "%s:%d: [%s] check failed: %s\n", __FILE__, __LINE__, g_case, #cond);  \
        }                                                                                          \
    } while (0)

#define CHECK_EQ(a, b)                                                                             \
    do {                                                                                           \
        long long va_ = (long long)(a), vb_ = (long long)(b);                                      \
        ++g_checks;                                                                                \
        if (va_ != vb_) {                                                                          \
            ++g_failures;                                                                          \
            fprintf(stderr, "%s:%d: [%s] %s == %lld, expected %s == %lld\n", __FILE__, __LINE__,   \
                    g_case, #a, va_, #b, vb_);                                                     \
        }                                                                                          \
    } while (0)

static inline void write_str(RezededTerminal *t, const char *s) {
    rezeded_terminal_vt_write(t, (const uint8_t *)s, strlen(s));
}

/* ------------------------------------------------------------------------
 * A counting allocator: every live block is remembered with its length and
 * alignment, every free must name a live block exactly, and every block
 * must honour its alignment. Resize and remap entries are null, so the
 * engine must manage with alloc and free alone. `fail_at` > 0 makes that
 * allocation (counted from 1) fail.
 * ------------------------------------------------------------------------ */

typedef struct Block {
    void *ptr;
    size_t len;
    uint8_t align;
} Block;

typedef struct Counting {
    Block *blocks;
    size_t live;
    size_t cap;
    size_t allocs;
    size_t fail_at;
    int bad_free;
    int misaligned;
} Counting;

static inline void *counting_alloc(void *ctx, size_t len, uint8_t alignment, uintptr_t ret) {
    Counting *c = ctx;
    void *p = NULL;
    size_t align = (size_t)1 << (alignment & 63);
    (void)ret;
    ++c->allocs;
    if (c->fail_at != 0 && c->allocs == c->fail_at) return NULL;
    if (align < sizeof(void *)) align = sizeof(void *);
    if (posix_memalign(&p, align, len ? len : 1) != 0) return NULL;
    if (((uintptr_t)p & (((uintptr_t)1 << (alignment & 63)) - 1)) != 0) ++c->misaligned;
    if (c->live == c->cap) {
        size_t cap = c->cap ? c->cap * 2 : 64;
        Block *b = realloc(c->blocks, cap * sizeof(Block));
        if (!b) abort();
        c->blocks = b;
        c->cap = cap;
    }
    c->blocks[c->live].ptr = p;
    c->blocks[c->live].len = len;
    c->blocks[c->live].align = alignment;
    ++c->live;
    return p;
}

static inline void counting_free(void *ctx, void *mem, size_t len, uint8_t alignment,
                                 uintptr_t ret) {
    Counting *c = ctx;
    size_t i;
    (void)ret;
    for (i = 0; i < c->live; ++i) {
        if (c->blocks[i].ptr != mem) continue;
        if (c->blocks[i].len != len || c->blocks[i].align != alignment) ++c->bad_free;
        c->blocks[i] = c->blocks[--c->live];
        free(mem);
        return;
    }
    ++c->bad_free;
}

/* Clears `c` and returns an allocator that counts into it. */
static inline RezededAllocator counting_allocator(Counting *c) {
    static const RezededAllocatorVtable vtable = {counting_alloc, NULL, NULL, counting_free};
    RezededAllocator a;
    memset(c, 0, sizeof *c);
    a.ctx = c;
    a.vtable = &vtable;
    return a;
}

/* Frees whatever the engine left live, then the block list itself. */
static inline void counting_release(Counting *c) {
    size_t i;
    for (i = 0; i < c->live; ++i)
        free(c->blocks[i].ptr);
    free(c->blocks);
    memset(c, 0, sizeof *c);
}

#endif
