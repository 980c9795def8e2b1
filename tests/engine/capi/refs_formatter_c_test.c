/*
 * Grid references, tracked references, row flags, the formatter object and
 * continuation capture, driven from plain C through the public header only.
 */
#include "rezeded.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Running totals for the whole program, raised by CHECK and CHECK_RC. A failure does not stop a
   test, so one run can report several; main turns a nonzero failed into exit status 1. Some
   helpers check as well, so the totals count checks made, not test functions. */
static int passed;
static int failed;

/* The condition is evaluated once, so it may have side effects: text_is frees its argument inside
   a CHECK. The do-while wrapper makes the expansion a single statement, which lets it follow an
   unbraced if or for. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (cond) {                                                                                \
            ++passed;                                                                              \
        } else {                                                                                   \
            ++failed;                                                                              \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
        }                                                                                          \
    } while (0)

/* The call runs once and its result is kept in rc_, so a failure can be printed without repeating
   the call. The trailing underscore keeps it apart from a caller's own rc, which would otherwise
   be shadowed inside expr. The wanted value is read a second time on failure, so it must have no
   side effects. */
#define CHECK_RC(expr, want)                                                                       \
    do {                                                                                           \
        int rc_ = (expr);                                                                          \
        if (rc_ == (want)) {                                                                       \
            ++passed;                                                                              \
        } else {                                                                                   \
            ++failed;                                                                              \
            fprintf(stderr, "%s:%d: %s returned %d, want %d\n", __FILE__, __LINE__, #expr, rc_,    \
                    (int)(want));                                                                  \
        }                                                                                          \
    } while (0)

enum { OK = REZEDED_RESULT_SUCCESS, OOM = REZEDED_RESULT_OUT_OF_MEMORY };
enum { INVAL = REZEDED_RESULT_INVALID_VALUE, NOVAL = REZEDED_RESULT_NO_VALUE };
enum { UNKNOWN = REZEDED_RESULT_UNKNOWN_KEY };

/* --- a counting allocator ------------------------------------------------ */

typedef struct Counter {
    /* Up by one for a granted block, down by one for a released one; zero at the end of a test
       means nothing leaked. */
    long live_blocks;
    /* Sums the lengths asked for, without the padding. As count_free subtracts the length its
       caller passes, a release with the wrong length leaves this nonzero even when live_blocks
       balances. */
    size_t live_bytes;
    /* Set once by a misaligned release and not cleared again, so one check at the end covers the
       whole test. */
    int bad_alignment;
    long fail_at; /* the n-th allocation from 1 fails; 0 never */
    /* Counts attempts, including refused ones, so fail_at can be set relative to it: allocations +
       n picks the n-th attempt from now. */
    long allocations;
} Counter;

/* Blocks are over-allocated by the alignment plus a word; the word before
 * the aligned address holds what malloc returned. */
static void *count_alloc(void *ctx, size_t len, uint8_t align, uintptr_t ret) {
    Counter *c = (Counter *)ctx;
    /* align is an exponent, not a byte count: 3 means 8 bytes, 4 means 16. The mask keeps the
       shift below 64. */
    size_t a = (size_t)1 << (align & 63);
    unsigned char *raw;
    uintptr_t p;
    (void)ret;
    /* Counted before any refusal, so a refused attempt uses up its number. One setting of fail_at
       therefore fails one call, and the calls after it succeed again. */
    ++c->allocations;
    if (c->fail_at && c->allocations == c->fail_at) return NULL;
    if (a > 4096) return NULL;
    raw = (unsigned char *)malloc(len + a + sizeof(void *));
    if (!raw) return NULL;
    /* Skips a word, then rounds up to the alignment. With 8-byte pointers, a = 16 and raw =
       0x1008, the sum is 0x101F and p becomes 0x1010, leaving the word at 0x1008 for raw. The
       rounding adds at most a - 1 bytes, so p + len stays inside the block. */
    p = ((uintptr_t)raw + sizeof(void *) + a - 1) & ~(uintptr_t)(a - 1);
    /* memcpy rather than a pointer store, because with an alignment below a pointer's size this
       word may itself be misaligned. */
    memcpy((unsigned char *)p - sizeof(void *), &raw, sizeof raw);
    ++c->live_blocks;
    c->live_bytes += len;
    return (void *)p;
}

static void count_free(void *ctx, void *mem, size_t len, uint8_t align, uintptr_t ret) {
    Counter *c = (Counter *)ctx;
    void *raw;
    (void)ret;
    /* Tests the address against the alignment passed to the release, so it also catches a caller
       that frees with a stricter alignment than it asked for. */
    if (((uintptr_t)mem & (((uintptr_t)1 << (align & 63)) - 1)) != 0) c->bad_alignment = 1;
    --c->live_blocks;
    c->live_bytes -= len;
    /* free needs the address malloc returned, not the aligned one handed out. It is read from the
       word in front of mem, so neither len nor align is needed to find it. */
    memcpy(&raw, (unsigned char *)mem - sizeof(void *), sizeof raw);
    free(raw);
}

/* Entries are positional. The two middle ones are NULL, so changes to a Counter's totals come from
   count_alloc and count_free alone. */
static const RezededAllocatorVtable count_vtable = {count_alloc, NULL, NULL, count_free};

/* --- helpers ------------------------------------------------------------- */

static void write_str(RezededTerminal *t, const char *s) {
    rezeded_terminal_vt_write(t, (const uint8_t *)s, strlen(s));
}

/* Uses the default allocator, so these terminals do not show in any Counter. Without a terminal a
   test has nothing to work on, so failure ends the process with status 2, distinct from the 1 main
   returns for failed checks. */
static RezededTerminal *make_terminal(uint16_t cols, uint16_t rows) {
    RezededTerminal *t = NULL;
    if (rezeded_terminal_new(NULL, &t, cols, rows) != OK || !t) {
        fprintf(stderr, "cannot create a %ux%u terminal\n", cols, rows);
        exit(2);
    }
    return t;
}

/* The space is a plain integer, so tests can also build points in spaces that do not exist, such
   as 4. */
static RezededPoint pt(uint32_t space, uint16_t x, uint32_t y) {
    RezededPoint p;
    p.space = space;
    p.coord.x = x;
    p.coord.y = y;
    return p;
}

/* Formats with `f` into a NUL-terminated copy; NULL on an error. */
static char *format_text(RezededFormatter *f) {
    uint8_t *buf = NULL;
    size_t len = 0;
    char *text;
    if (rezeded_formatter_format_alloc(f, NULL, &buf, &len) != OK) return NULL;
    text = (char *)malloc(len + 1);
    /* Empty output comes back as a null buffer, and memcpy must not be given a null pointer even
       for zero bytes. */
    if (len) memcpy(text, buf, len);
    text[len] = 0;
    rezeded_free(NULL, buf, len);
    return text;
}

/* Takes ownership of text and frees it, so format_text can be called straight in the argument
   without a leak. A NULL text counts as a mismatch. want stays the caller's. */
static int text_is(char *text, const char *want) {
    int same = text && strcmp(text, want) == 0;
    if (!same) fprintf(stderr, "  got \"%s\", want \"%s\"\n", text ? text : "(error)", want);
    free(text);
    return same;
}

/* Fit for keys whose value is 64 bits wide, since the call writes straight into v. The result code
   is dropped, so a failing call that leaves v alone reads as 0. */
static uint64_t get_u64(RezededTerminal *t, uint32_t key) {
    uint64_t v = 0;
    rezeded_terminal_get(t, key, &v);
    return v;
}

/* The continuation as a NUL-terminated copy; *rc receives the result. */
static char *continuation(RezededTerminal *t, int *rc, size_t *len_out) {
    /* Both outputs start with values no valid answer here would have, so the checks below can tell
       an output that was cleared from one that was not touched. */
    uint8_t *buf = (uint8_t *)1;
    size_t len = 99;
    char *copy;
    *rc = rezeded_terminal_continuation_alloc(t, NULL, &buf, &len);
    if (len_out) *len_out = len;
    if (*rc != OK) {
        /* This call is expected to clear its outputs on failure, unlike
           rezeded_formatter_format_alloc, which is expected to leave them as they were. */
        CHECK(buf == NULL && len == 0);
        return NULL;
    }
    /* Success has two shapes: a null buffer with length 0 when nothing is open, or a real buffer
       with a nonzero length. */
    CHECK((buf == NULL) == (len == 0));
    copy = (char *)malloc(len + 1);
    if (len) memcpy(copy, buf, len);
    copy[len] = 0;
    rezeded_free(NULL, buf, len);
    return copy;
}

/* Declared early because test_tracked_allocation_failures calls it before its definition. */
static int continuation_is(RezededTerminal *t, const char *want);

/* --- bad inputs ---------------------------------------------------------- */

static void test_grid_ref_bad_inputs(void) {
    RezededTerminal *t = make_terminal(10, 4);
    RezededTerminal *other = make_terminal(10, 4);
    RezededGridRef ref;
    /* Any non-null value will do: it is a marker that is never dereferenced, there to show whether
       a failing call clears the output. */
    RezededTrackedGridRef *tracked = (RezededTrackedGridRef *)&ref;
    RezededCoordinate c;
    uint64_t row = 0;
    uint8_t flag = 0;
    size_t i;
    /* Each point is paired with the result expected from both the plain and the tracking call. The
       grid is 10 by 4, so (9, 3) is the last valid cell, and 10 or 4 is the first value out of
       range. */
    const struct {
        RezededPoint p;
        int rc;
    } points[] = {
        {{0, {0, 0}}, OK},
        {{0, {9, 3}}, OK},
        {{0, {10, 0}}, INVAL}, /* column equal to the column count */
        {{0, {0, 4}}, INVAL},  /* past the active area */
        {{1, {0, 4}}, INVAL},  /* past the viewport */
        {{2, {0, 3}}, OK},
        {{2, {0, 4}}, INVAL},
        {{3, {0, 0}}, INVAL}, /* no history yet */
        {{4, {0, 0}}, INVAL}, /* no such space */
        {{0xFFFFFFFFu, {0, 0}}, INVAL},
        {{0, {0xFFFF, 0xFFFFFFFFu}}, INVAL},
    };

    for (i = 0; i < sizeof points / sizeof points[0]; ++i) {
        CHECK_RC(rezeded_terminal_grid_ref(t, &ref, points[i].p), points[i].rc);
        /* A null output changes nothing about the verdict: the point is still validated and the
           same code comes back. The tracking call differs and refuses a null output. */
        CHECK_RC(rezeded_terminal_grid_ref(t, NULL, points[i].p), points[i].rc);
        /* Set again on each pass, since the previous pass left it null or freed. */
        tracked = (RezededTrackedGridRef *)&ref;
        CHECK_RC(rezeded_terminal_grid_ref_track(t, &tracked, points[i].p), points[i].rc);
        if (points[i].rc == OK) {
            CHECK(tracked != NULL);
        } else {
            CHECK(tracked == NULL); /* out is cleared first */
        }
        /* Runs for refused points as well, where tracked is null, so this also exercises freeing a
           null reference. */
        rezeded_tracked_grid_ref_free(tracked);
    }
    CHECK_RC(rezeded_terminal_grid_ref(NULL, &ref, pt(0, 0, 0)), INVAL);
    CHECK_RC(rezeded_terminal_grid_ref_track(NULL, &tracked, pt(0, 0, 0)), INVAL);
    CHECK_RC(rezeded_terminal_grid_ref_track(t, NULL, pt(0, 0, 0)), INVAL);

    /* Re-pinning and reading a live reference: every refusal keeps it. */
    CHECK_RC(rezeded_terminal_grid_ref_track(t, &tracked, pt(0, 3, 2)), OK);
    /* Five refusals in turn: no reference, no terminal, a terminal the reference does not belong
       to, an unknown space, and a column equal to the width. Reading (3, 2) afterwards shows that
       none of them moved the pin. */
    CHECK_RC(rezeded_tracked_grid_ref_set(NULL, t, pt(0, 0, 0)), INVAL);
    CHECK_RC(rezeded_tracked_grid_ref_set(tracked, NULL, pt(0, 0, 0)), INVAL);
    CHECK_RC(rezeded_tracked_grid_ref_set(tracked, other, pt(0, 0, 0)), INVAL);
    CHECK_RC(rezeded_tracked_grid_ref_set(tracked, t, pt(4, 0, 0)), INVAL);
    CHECK_RC(rezeded_tracked_grid_ref_set(tracked, t, pt(0, 10, 0)), INVAL);
    CHECK_RC(rezeded_tracked_grid_ref_point(tracked, REZEDED_POINT_ACTIVE, &c), OK);
    CHECK(c.x == 3 && c.y == 2);
    CHECK_RC(rezeded_tracked_grid_ref_point(NULL, REZEDED_POINT_ACTIVE, &c), INVAL);
    /* An unknown space is an invalid argument, while a valid space that does not contain the cell
       gives NOVAL, as the history query below does. */
    CHECK_RC(rezeded_tracked_grid_ref_point(tracked, 4, &c), INVAL);
    CHECK_RC(rezeded_tracked_grid_ref_point(tracked, REZEDED_POINT_ACTIVE, NULL), OK);
    CHECK_RC(rezeded_tracked_grid_ref_point(tracked, REZEDED_POINT_HISTORY, &c), NOVAL);
    CHECK_RC(rezeded_tracked_grid_ref_set(tracked, t, pt(0, 1, 1)), OK);
    /* With no history the screen and the active area start at the same row, so the pin set at
       active (1, 1) reads as (1, 1) here too. */
    CHECK_RC(rezeded_tracked_grid_ref_point(tracked, REZEDED_POINT_SCREEN, &c), OK);
    CHECK(c.x == 1 && c.y == 1);
    rezeded_tracked_grid_ref_free(tracked);
    rezeded_tracked_grid_ref_free(NULL);

    /* Row words: a reference outside its page is refused before any read. */
    CHECK_RC(rezeded_terminal_grid_ref(t, &ref, pt(0, 2, 1)), OK);
    CHECK_RC(rezeded_grid_ref_row(&ref, &row), OK);
    CHECK_RC(rezeded_grid_ref_row(&ref, NULL), OK);
    CHECK_RC(rezeded_grid_ref_row(NULL, &row), INVAL);
    {
        /* Each case starts from a fresh copy of the good reference, so just one field is wrong at
           a time. The 7 placed in row shows that a refusal writes nothing. */
        RezededGridRef bad = ref;
        bad.node = NULL;
        CHECK_RC(rezeded_grid_ref_row(&bad, &row), INVAL);
        bad = ref;
        bad.x = 10;
        row = 7;
        CHECK_RC(rezeded_grid_ref_row(&bad, &row), INVAL);
        CHECK(row == 7);
        bad = ref;
        bad.y = 0xFFFF;
        CHECK_RC(rezeded_grid_ref_row(&bad, &row), INVAL);
        CHECK(row == 7);
    }

    /* Key 0 is an invalid value, while keys above the last one are unknown. A null output is
       refused here, although rezeded_grid_ref_row accepts one. */
    CHECK_RC(rezeded_row_get(0, 0, &flag), INVAL);
    CHECK_RC(rezeded_row_get(0, REZEDED_ROW_LAST + 1, &flag), UNKNOWN);
    CHECK_RC(rezeded_row_get(0, 0xFFFFFFFFu, &flag), UNKNOWN);
    CHECK_RC(rezeded_row_get(0, REZEDED_ROW_WRAP, NULL), INVAL);

    rezeded_terminal_free(other);
    rezeded_terminal_free(t);
}

static void test_formatter_bad_inputs(void) {
    RezededTerminal *t = make_terminal(10, 3);
    RezededTerminal *other = make_terminal(10, 3);
    /* f, and buf below, hold their own addresses as non-null markers. A failed creation is
       expected to null f, while a failed format leaves buf and len unchanged. */
    RezededFormatter *f = (RezededFormatter *)&f;
    uint8_t *buf = (uint8_t *)&buf;
    size_t len = 77;
    uint32_t v;
    RezededSelection sel;

    CHECK_RC(rezeded_formatter_terminal_new(NULL, NULL, t), INVAL);
    CHECK_RC(rezeded_formatter_terminal_new(NULL, &f, NULL), INVAL);
    CHECK(f == NULL);
    CHECK_RC(rezeded_formatter_terminal_new(NULL, &f, t), OK);
    /* Written after the formatter was made, yet expected in its output: the formatter reads the
       terminal when it formats, not when it is created. */
    write_str(t, "abc");

    CHECK_RC(rezeded_formatter_set(NULL, REZEDED_FORMATTER_FORMAT, NULL), INVAL);
    /* With both a null formatter and an unknown key the answer is UNKNOWN, so the key's range is
       judged before the handle. */
    CHECK_RC(rezeded_formatter_set(NULL, REZEDED_FORMATTER_LAST + 1, NULL), UNKNOWN);
    CHECK_RC(rezeded_formatter_set(f, 0, NULL), INVAL);
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_LAST + 1, NULL), UNKNOWN);
    v = 3;
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_FORMAT, &v), INVAL);
    v = 4096;
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_EXTRAS, &v), INVAL);
    CHECK(text_is(format_text(f), "abc")); /* still plain text */

    /* Selections: a null node, a corner outside its page, a node of another
     * terminal. */
    CHECK_RC(rezeded_terminal_grid_ref(t, &sel.start, pt(0, 0, 0)), OK);
    CHECK_RC(rezeded_terminal_grid_ref(t, &sel.end, pt(0, 1, 0)), OK);
    sel.rectangle = false;
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_SELECTION, &sel), OK);
    CHECK(text_is(format_text(f), "ab"));
    {
        RezededSelection bad = sel;
        bad.end.node = NULL;
        CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_SELECTION, &bad), INVAL);
        bad = sel;
        bad.start.x = 10;
        CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_SELECTION, &bad), INVAL);
        bad = sel;
        bad.end.y = 500;
        CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_SELECTION, &bad), INVAL);
        bad = sel;
        /* The other terminal has the same size and the same coordinates are used, so the node
           alone shows that this corner does not belong. */
        CHECK_RC(rezeded_terminal_grid_ref(other, &bad.end, pt(0, 1, 0)), OK);
        CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_SELECTION, &bad), INVAL);
    }
    CHECK(text_is(format_text(f), "ab")); /* the refused selections left the old one */

    CHECK_RC(rezeded_formatter_format_alloc(NULL, NULL, &buf, &len), INVAL);
    CHECK_RC(rezeded_formatter_format_alloc(f, NULL, NULL, &len), INVAL);
    CHECK_RC(rezeded_formatter_format_alloc(f, NULL, &buf, NULL), INVAL);
    /* Still the values from the declarations, after three calls with a missing argument. */
    CHECK(buf == (uint8_t *)&buf && len == 77);

    /* A stored selection is checked again: once the alternate screen is
     * active its pages are not the selection's. */
    write_str(t, "\x1b[?1049h");
    CHECK_RC(rezeded_formatter_format_alloc(f, NULL, &buf, &len), INVAL);
    CHECK(buf == (uint8_t *)&buf && len == 77);
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_SELECTION, NULL), OK);
    CHECK_RC(rezeded_formatter_format_alloc(f, NULL, &buf, &len), OK);
    CHECK(buf == NULL && len == 0); /* the empty alternate screen */
    rezeded_free(NULL, buf, len);

    rezeded_formatter_free(f);
    rezeded_formatter_free(NULL);
    rezeded_terminal_free(other);
    rezeded_terminal_free(t);
}

/* --- row flags ----------------------------------------------------------- */

static uint64_t row_word(RezededTerminal *t, uint32_t y) {
    RezededGridRef ref;
    uint64_t row = 0;
    CHECK_RC(rezeded_terminal_grid_ref(t, &ref, pt(REZEDED_POINT_ACTIVE, 0, y)), OK);
    CHECK_RC(rezeded_grid_ref_row(&ref, &row), OK);
    return row;
}

/* Checks the flags twice: first on rows produced by real terminal input, then on made-up words
   with one bit set or cleared. The input fills exactly the eight rows, so nothing scrolls and
   active row numbers match the order of writing. Twelve characters in ten columns put "ab" on row
   1, and OSC 133;C ends the prompt before row 7 is written. */
static void test_row_flags(void) {
    RezededTerminal *t = make_terminal(10, 8);
    size_t i;
    /* Row 0-1 one soft-wrapped line; 2 styled; 3 hyperlinked; 4 a grapheme;
     * 5 a prompt, 6 a prompt continuation; 7 plain. */
    write_str(t, "0123456789ab\r\n"
                 "\x1b[1mB\x1b[0m\r\n"
                 "\x1b]8;;http://x\x1b\\L\x1b]8;;\x1b\\\r\n"
                 "e\xcc\x81\r\n"
                 "\x1b]133;A\x07$ \r\n"
                 "\x1b]133;P;k=c\x07> \x1b]133;C\x07\r\n"
                 "plain");
    {
        /* Most flags are expected set on one row and clear on a neighbour, so a decoder that
           returned a constant would fail. */
        const struct {
            uint32_t y;
            uint32_t key;
            uint32_t want;
        } cases[] = {
            {0, REZEDED_ROW_WRAP, 1},
            {0, REZEDED_ROW_WRAP_CONTINUATION, 0},
            {1, REZEDED_ROW_WRAP, 0},
            {1, REZEDED_ROW_WRAP_CONTINUATION, 1},
            {2, REZEDED_ROW_STYLED, 1},
            {1, REZEDED_ROW_STYLED, 0},
            {3, REZEDED_ROW_HYPERLINK, 1},
            {2, REZEDED_ROW_HYPERLINK, 0},
            {4, REZEDED_ROW_GRAPHEME, 1},
            {3, REZEDED_ROW_GRAPHEME, 0},
            {5, REZEDED_ROW_SEMANTIC_PROMPT, REZEDED_ROW_PROMPT},
            {6, REZEDED_ROW_SEMANTIC_PROMPT, REZEDED_ROW_PROMPT_CONTINUATION},
            {7, REZEDED_ROW_SEMANTIC_PROMPT, REZEDED_ROW_PROMPT_NONE},
            {7, REZEDED_ROW_KITTY_VIRTUAL_PLACEHOLDER, 0},
        };
        for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            const uint64_t w = row_word(t, cases[i].y);
            uint32_t got = 99;
            /* The key decides the width of the output: the prompt kind is written as a uint32_t,
               the others as a single byte. The byte goes through b and is then widened, which
               avoids a partial write into got. */
            if (cases[i].key == REZEDED_ROW_SEMANTIC_PROMPT) {
                CHECK_RC(rezeded_row_get(w, cases[i].key, &got), OK);
            } else {
                uint8_t b = 99;
                CHECK_RC(rezeded_row_get(w, cases[i].key, &b), OK);
                got = b;
            }
            if (got != cases[i].want)
                fprintf(stderr, "  row %u key %u: %u, want %u\n", cases[i].y, cases[i].key, got,
                        cases[i].want);
            CHECK(got == cases[i].want);
        }
    }
    /* Every key decodes its own bit of a synthetic word. */
    {
        const struct {
            uint32_t key;
            unsigned bit;
        } bits[] = {{1, 32}, {2, 33}, {3, 34}, {4, 35}, {5, 36}, {7, 39}, {8, 40}};
        for (i = 0; i < sizeof bits / sizeof bits[0]; ++i) {
            /* Both start at the wrong answer, so a call that wrote nothing would fail the check. */
            uint8_t on = 0, off = 1;
            CHECK_RC(rezeded_row_get((uint64_t)1 << bits[i].bit, bits[i].key, &on), OK);
            /* The complement sets every bit except the one under test, so a decoder that also
               looked at a neighbouring bit would report 1. */
            CHECK_RC(rezeded_row_get(~((uint64_t)1 << bits[i].bit), bits[i].key, &off), OK);
            CHECK(on == 1 && off == 0);
        }
    }
    rezeded_terminal_free(t);
}

/* --- tracked references -------------------------------------------------- */

static void test_tracked_scrolling_and_trimming(void) {
    RezededTerminal *t = make_terminal(20, 5);
    RezededTrackedGridRef *ref = NULL;
    RezededCoordinate c;
    int i;
    char line[32];

    /* Five lines in five rows with no final newline, so nothing has scrolled yet and active row 1
       holds "L1". */
    write_str(t, "L0\r\nL1\r\nL2\r\nL3\r\nL4");
    CHECK_RC(rezeded_terminal_grid_ref_track(t, &ref, pt(REZEDED_POINT_ACTIVE, 1, 1)), OK);
    /* Two lines scroll in: the row leaves the active area's row 1 for row -1. */
    write_str(t, "\r\nL5");
    /* One line has scrolled off, so "L1" is now at active row 0. */
    CHECK_RC(rezeded_tracked_grid_ref_point(ref, REZEDED_POINT_ACTIVE, &c), OK);
    CHECK(c.x == 1 && c.y == 0);
    write_str(t, "\r\nL6");
    CHECK_RC(rezeded_tracked_grid_ref_point(ref, REZEDED_POINT_ACTIVE, &c), NOVAL);
    CHECK_RC(rezeded_tracked_grid_ref_point(ref, REZEDED_POINT_SCREEN, &c), OK);
    /* "L0" and "L1" are both in history now. Screen and history share their first row, so the same
       row reads as 1 in either space. */
    CHECK(c.x == 1 && c.y == 1);
    CHECK_RC(rezeded_tracked_grid_ref_point(ref, REZEDED_POINT_HISTORY, &c), OK);
    CHECK(c.x == 1 && c.y == 1);
    /* The viewport is still at the bottom, showing the active area, so a row in history has no
       position in it. */
    CHECK_RC(rezeded_tracked_grid_ref_point(ref, REZEDED_POINT_VIEWPORT, &c), NOVAL);

    /* Thousands of lines: the byte limit trims the oldest page, row and all. */
    for (i = 0; i < 20000 && rezeded_tracked_grid_ref_point(ref, REZEDED_POINT_SCREEN, &c) == OK;
         ++i) {
        snprintf(line, sizeof line, "\r\nline %d", i);
        write_str(t, line);
    }
    /* Tells the two ways out of the loop apart: the reference died before the limit of 20000 lines
       was reached. */
    CHECK(i < 20000);
    CHECK_RC(rezeded_tracked_grid_ref_point(ref, REZEDED_POINT_SCREEN, &c), NOVAL);
    /* A dead row's reference re-pins to the current screen. */
    CHECK_RC(rezeded_tracked_grid_ref_set(ref, t, pt(REZEDED_POINT_ACTIVE, 0, 4)), OK);
    CHECK_RC(rezeded_tracked_grid_ref_point(ref, REZEDED_POINT_ACTIVE, &c), OK);
    CHECK(c.x == 0 && c.y == 4);
    rezeded_tracked_grid_ref_free(ref);
    rezeded_terminal_free(t);
}

/* Follows one cell through a wider and a narrower grid, then checks that erasing the scrollback
   kills a reference into it. */
static void test_tracked_reflow_and_erase(void) {
    RezededTerminal *t = make_terminal(10, 4);
    RezededTrackedGridRef *m = NULL, *hist = NULL;
    RezededCoordinate c;

    /* "abcdefghijklmno" wraps after j; m sits at (2, 1). */
    write_str(t, "abcdefghijklmno");
    CHECK_RC(rezeded_terminal_grid_ref_track(t, &m, pt(REZEDED_POINT_ACTIVE, 2, 1)), OK);
    CHECK_RC(rezeded_terminal_resize(t, 20, 4, 1, 1), OK);
    CHECK_RC(rezeded_tracked_grid_ref_point(m, REZEDED_POINT_ACTIVE, &c), OK);
    /* m has index 12 in the text. At 20 columns the text fits on one row, so it is at (12, 0); at
       5 columns 12 = 2 * 5 + 2, which gives (2, 2) below. */
    CHECK(c.x == 12 && c.y == 0);
    CHECK_RC(rezeded_terminal_resize(t, 5, 4, 1, 1), OK);
    CHECK_RC(rezeded_tracked_grid_ref_point(m, REZEDED_POINT_SCREEN, &c), OK);
    CHECK(c.x == 2 && c.y == 2);

    /* ED 3 drops the history and the reference with it; the active one lives. */
    write_str(t, "\r\n1\r\n2\r\n3\r\n4\r\n5");
    /* Guards the next step: with an empty history, tracking history row 0 would be refused. */
    CHECK(get_u64(t, REZEDED_TERMINAL_GET_SCROLLBACK_ROWS) > 0);
    CHECK_RC(rezeded_terminal_grid_ref_track(t, &hist, pt(REZEDED_POINT_HISTORY, 0, 0)), OK);
    write_str(t, "\x1b[3J");
    CHECK(get_u64(t, REZEDED_TERMINAL_GET_SCROLLBACK_ROWS) == 0);
    CHECK_RC(rezeded_tracked_grid_ref_point(hist, REZEDED_POINT_SCREEN, &c), NOVAL);
    rezeded_tracked_grid_ref_free(hist);
    rezeded_tracked_grid_ref_free(m);
    rezeded_terminal_free(t);
}

/* Follows references through a full reset, a second use of the alternate screen and the release of
   the terminal. The reset string is split into "\x1b" and "c" because c is a hex digit, and a
   joined literal would read it as part of the escape. */
static void test_tracked_screen_replacement_and_free(void) {
    Counter counter = {0, 0, 0, 0, 0};
    RezededAllocator alloc;
    RezededTerminal *t = NULL;
    RezededTrackedGridRef *alt = NULL, *primary = NULL, *spare = NULL;
    RezededCoordinate c;
    uint32_t screen = 9;

    alloc.ctx = &counter;
    alloc.vtable = &count_vtable;
    CHECK_RC(rezeded_terminal_new(&alloc, &t, 10, 4), OK);
    /* Pinned before the switch, so it belongs to the primary screen; alt and spare are made after
       it and belong to the alternate one. */
    CHECK_RC(rezeded_terminal_grid_ref_track(t, &primary, pt(REZEDED_POINT_ACTIVE, 1, 1)), OK);
    write_str(t, "\x1b[?1049h");
    CHECK_RC(rezeded_terminal_grid_ref_track(t, &alt, pt(REZEDED_POINT_ACTIVE, 3, 2)), OK);
    CHECK_RC(rezeded_terminal_grid_ref_track(t, &spare, pt(REZEDED_POINT_ACTIVE, 0, 0)), OK);
    /* A full reset replaces the alternate screen: its references die. */
    write_str(t, "\x1b"
                 "c");
    CHECK_RC(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_ACTIVE_SCREEN, &screen), OK);
    CHECK(screen == REZEDED_SCREEN_PRIMARY);
    CHECK_RC(rezeded_tracked_grid_ref_point(alt, REZEDED_POINT_ACTIVE, &c), NOVAL);
    /* The primary's pages were reset too: its reference's row is gone. */
    CHECK_RC(rezeded_tracked_grid_ref_point(primary, REZEDED_POINT_ACTIVE, &c), NOVAL);
    /* Using the alternate screen again must not revive the old reference. */
    write_str(t, "\x1b[?1049h");
    CHECK_RC(rezeded_tracked_grid_ref_point(alt, REZEDED_POINT_ACTIVE, &c), NOVAL);
    /* Re-pinning revives it on the current active screen. */
    CHECK_RC(rezeded_tracked_grid_ref_set(alt, t, pt(REZEDED_POINT_ACTIVE, 4, 3)), OK);
    CHECK_RC(rezeded_tracked_grid_ref_point(alt, REZEDED_POINT_ACTIVE, &c), OK);
    CHECK(c.x == 4 && c.y == 3);
    rezeded_tracked_grid_ref_free(spare); /* a dead reference frees cleanly */

    /* After the terminal is freed: -4, re-pin -2, free still works. */
    rezeded_terminal_free(t);
    /* References are blocks of their own, so they can still be queried once the terminal is gone
       and then have no position to report. They must still be freed one by one, and counter must
       outlive them because count_free writes to it. */
    CHECK_RC(rezeded_tracked_grid_ref_point(alt, REZEDED_POINT_ACTIVE, &c), NOVAL);
    CHECK_RC(rezeded_tracked_grid_ref_point(primary, REZEDED_POINT_SCREEN, &c), NOVAL);
    CHECK_RC(rezeded_tracked_grid_ref_set(alt, t, pt(REZEDED_POINT_ACTIVE, 0, 0)), INVAL);
    CHECK(counter.live_blocks == 2); /* the two references */
    rezeded_tracked_grid_ref_free(alt);
    rezeded_tracked_grid_ref_free(primary);
    CHECK(counter.live_blocks == 0 && counter.live_bytes == 0);
    CHECK(!counter.bad_alignment);
}

/* Many references freed in an order other than their creation: the
 * registry's swap-removal must keep every survivor reachable, which the
 * terminal's release then proves by cutting each loose. */
static void test_tracked_registry_order(void) {
    RezededTerminal *t = make_terminal(40, 10);
    RezededTrackedGridRef *refs[64];
    RezededCoordinate c;
    int i;

    /* Cells repeat after 40 steps, so references 40 to 63 share cells with 0 to 23. Two references
       to one cell stay independent: freeing 0 must not affect 40. */
    for (i = 0; i < 64; ++i)
        CHECK_RC(rezeded_terminal_grid_ref_track(t, &refs[i],
                                                 pt(0, (uint16_t)(i % 40), (uint32_t)(i % 10))),
                 OK);
    /* Frees 0, 3, 6 and so on up to 63, 22 in all. The loops below skip the same indices, since
       those pointers are dead. */
    for (i = 0; i < 64; i += 3)
        rezeded_tracked_grid_ref_free(refs[i]);
    for (i = 0; i < 64; ++i) {
        if (i % 3 == 0) continue;
        CHECK_RC(rezeded_tracked_grid_ref_point(refs[i], REZEDED_POINT_ACTIVE, &c), OK);
        /* Checks the position as well as the result, so survivors mixed up by a removal would be
           noticed: reference 41 must still read (1, 1). */
        CHECK(c.x == i % 40 && c.y == (uint32_t)(i % 10));
    }
    rezeded_terminal_free(t);
    for (i = 0; i < 64; ++i) {
        if (i % 3 == 0) continue;
        CHECK_RC(rezeded_tracked_grid_ref_point(refs[i], REZEDED_POINT_ACTIVE, &c), NOVAL);
        rezeded_tracked_grid_ref_free(refs[i]);
    }
}

/* Allocation failures while tracking: -1, nothing changed, nothing leaked. */
static void test_tracked_allocation_failures(void) {
    long n;
    for (n = 1; n < 400; ++n) {
        Counter counter = {0, 0, 0, 0, 0};
        RezededAllocator alloc;
        RezededTerminal *t = NULL;
        RezededTrackedGridRef *refs[12];
        RezededFormatter *f = NULL;
        uint8_t *buf = NULL;
        size_t len = 0;
        int made = 0, rc = OK, i;
        alloc.ctx = &counter;
        alloc.vtable = &count_vtable;
        if (rezeded_terminal_new(&alloc, &t, 10, 4) != OK) {
            fprintf(stderr, "terminal creation failed\n");
            ++failed;
            return;
        }
        {
            /* Tracking must be on before the write below, or the open sequence would not be
               available to copy later. */
            const uint64_t max = 65536;
            rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CONTINUATION_MAX_BYTES, &max);
        }
        /* Leaves a CSI sequence open, so the screen shows "hello" and the continuation holds the
           four bytes from ESC to 2. */
        write_str(t, "hello\x1b[12");
        /* Armed after set-up, so terminal creation and the first write are not hit. If set-up made
           7 attempts and n is 1, attempt 8 fails. */
        counter.fail_at = counter.allocations + n;
        for (i = 0; i < 12 && rc == OK; ++i) {
            refs[i] = (RezededTrackedGridRef *)&alloc;
            rc = rezeded_terminal_grid_ref_track(t, &refs[i], pt(0, (uint16_t)i % 10, 0));
            if (rc == OK) ++made;
        }
        if (rc != OK) {
            CHECK(rc == OOM);
            /* The loop stops at the first failure, so made is also the index of the failed slot.
               If the third call fails, made is 2 and refs[2] must be null. */
            CHECK(refs[made] == NULL);
        }
        /* Each later stage runs only if the ones before it succeeded; otherwise control drops to
           the shared clean-up below. */
        if (rc == OK) rc = rezeded_formatter_terminal_new(&alloc, &f, t);
        if (rc == OK) {
            buf = (uint8_t *)&buf;
            len = 5;
            rc = rezeded_formatter_format_alloc(f, &alloc, &buf, &len);
            /* A failed format leaves both outputs alone. The marker length is also the length of
               "hello", so on success the byte comparison is what proves the result. */
            if (rc != OK) CHECK(buf == (uint8_t *)&buf && len == 5);
            if (rc == OK) CHECK(len == 5 && memcmp(buf, "hello", 5) == 0);
            if (rc == OK) rezeded_free(&alloc, buf, len);
            rezeded_formatter_free(f);
        }
        if (rc == OK) {
            /* A refused copy leaves the outputs cleared and the tracker as
             * it was: the next copy still has the open sequence. */
            buf = (uint8_t *)&buf;
            len = 5;
            rc = rezeded_terminal_continuation_alloc(t, &alloc, &buf, &len);
            if (rc == OK) {
                CHECK(len == 4 && memcmp(buf, "\x1b[12", 4) == 0);
                rezeded_free(&alloc, buf, len);
            } else {
                CHECK(rc == OOM && buf == NULL && len == 0);
                counter.fail_at = 0;
                CHECK(continuation_is(t, "\x1b[12"));
            }
        }
        counter.fail_at = 0;
        /* Stops at made because the slots after the failed one were never initialised. */
        for (i = 0; i < made; ++i)
            rezeded_tracked_grid_ref_free(refs[i]);
        rezeded_terminal_free(t);
        CHECK(counter.live_blocks == 0 && counter.live_bytes == 0);
        if (rc == OK) break; /* n passed every allocation of the sequence */
    }
    /* Shows that the loop ended through its break, on a pass without a failure, and not by running
       out of values for n. */
    CHECK(n < 400);
}

/* --- formatter ----------------------------------------------------------- */

static void test_formatter_options(void) {
    Counter counter = {0, 0, 0, 0, 0};
    RezededAllocator alloc;
    RezededTerminal *t = make_terminal(10, 4);
    RezededFormatter *f = NULL;
    uint8_t *buf = (uint8_t *)&buf;
    size_t len = 3;
    uint32_t v;
    uint8_t b;
    RezededSelection sel;
    char *text;

    alloc.ctx = &counter;
    alloc.vtable = &count_vtable;
    CHECK_RC(rezeded_formatter_terminal_new(&alloc, &f, t), OK);

    /* Nothing to write: null and 0, and freeing that is a no-op. */
    CHECK_RC(rezeded_formatter_format_alloc(f, &alloc, &buf, &len), OK);
    CHECK(buf == NULL && len == 0);
    rezeded_free(&alloc, buf, len);

    write_str(t, "hi   \r\nabcdefghijklmno");
    /* The defaults trim the spaces after "hi" and keep the break where the 15 letters wrap at
       column 10. */
    CHECK(text_is(format_text(f), "hi\nabcdefghij\nklmno"));
    b = 1;
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_JOIN_SOFT_WRAPS, &b), OK);
    CHECK(text_is(format_text(f), "hi\nabcdefghijklmno"));
    /* A bool is its byte's bit 0: 2 is false, 3 true. */
    b = 2;
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_JOIN_SOFT_WRAPS, &b), OK);
    CHECK(text_is(format_text(f), "hi\nabcdefghij\nklmno"));
    b = 3;
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_JOIN_SOFT_WRAPS, &b), OK);
    CHECK(text_is(format_text(f), "hi\nabcdefghijklmno"));
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_JOIN_SOFT_WRAPS, NULL), OK);
    b = 0;
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_TRIM_TRAILING_SPACES, &b), OK);
    text = format_text(f);
    /* Only the start is compared, so the check does not depend on how much padding follows on the
       rows. */
    CHECK(text && strncmp(text, "hi   ", 5) == 0);
    free(text);
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_TRIM_TRAILING_SPACES, NULL), OK);
    CHECK(text_is(format_text(f), "hi\nabcdefghij\nklmno"));

    /* Formats: VT carries escape sequences, HTML markup. */
    v = REZEDED_FORMAT_VT;
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_FORMAT, &v), OK);
    text = format_text(f);
    /* Checks for an escape byte and the text, not the exact sequences, so a change in the encoding
       does not break it. */
    CHECK(text && strchr(text, 0x1b) != NULL && strstr(text, "klmno") != NULL);
    free(text);
    v = REZEDED_FORMAT_HTML;
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_FORMAT, &v), OK);
    text = format_text(f);
    CHECK(text && strchr(text, '<') != NULL);
    free(text);
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_FORMAT, NULL), OK);
    CHECK(text_is(format_text(f), "hi\nabcdefghij\nklmno"));

    /* Extras: null restores the default, the same output as 385. */
    v = REZEDED_FORMAT_VT;
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_FORMAT, &v), OK);
    {
        char *dflt = format_text(f), *all, *again;
        v = REZEDED_EXTRA_ALL;
        CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_EXTRAS, &v), OK);
        all = format_text(f);
        /* Strictly longer: the full set must add output that the default leaves out. */
        CHECK(dflt && all && strlen(all) > strlen(dflt));
        CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_EXTRAS, NULL), OK);
        again = format_text(f);
        CHECK(dflt && again && strcmp(dflt, again) == 0);
        v = 385;
        CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_EXTRAS, &v), OK);
        /* text_is frees its first argument only, so dflt is still valid here and is freed below. */
        CHECK(text_is(format_text(f), dflt));
        free(all);
        free(again);
        free(dflt);
    }
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_FORMAT, NULL), OK);

    /* Selection: row 1 columns 2..5, as a rectangle over rows 1-2 too, and
     * null for the whole terminal again. */
    CHECK_RC(rezeded_terminal_grid_ref(t, &sel.start, pt(0, 2, 1)), OK);
    CHECK_RC(rezeded_terminal_grid_ref(t, &sel.end, pt(0, 5, 1)), OK);
    sel.rectangle = false;
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_SELECTION, &sel), OK);
    /* Row 1 is "abcdefghij", so columns 2 to 5, both included, are "cdef". */
    CHECK(text_is(format_text(f), "cdef"));
    CHECK_RC(rezeded_terminal_grid_ref(t, &sel.end, pt(0, 3, 2)), OK);
    *(uint8_t *)&sel.rectangle = 0xFF; /* bit 0 set: a rectangle */
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_SELECTION, &sel), OK);
    /* As a rectangle, columns 2 and 3 are taken from each row: "cd" from "abcdefghij" and "mn"
       from "klmno". A linear selection would have run on from c to the end of row 1. */
    CHECK(text_is(format_text(f), "cd\nmn"));
    CHECK_RC(rezeded_formatter_set(f, REZEDED_FORMATTER_SELECTION, NULL), OK);
    CHECK(text_is(format_text(f), "hi\nabcdefghij\nklmno"));

    /* The buffer is exact: its length is what was written and freeing it
     * with the call's allocator leaves nothing behind. */
    CHECK_RC(rezeded_formatter_format_alloc(f, &alloc, &buf, &len), OK);
    /* 2 + 1 + 10 + 1 + 5 = 19 bytes; no terminating zero is counted. */
    CHECK(len == strlen("hi\nabcdefghij\nklmno"));
    /* At least len rather than equal to it, since the formatter itself was allocated from the same
       counter. */
    CHECK(counter.live_bytes >= len);
    rezeded_free(&alloc, buf, len);
    rezeded_formatter_free(f);
    CHECK(counter.live_blocks == 0 && counter.live_bytes == 0);
    CHECK(!counter.bad_alignment);
    rezeded_terminal_free(t);
}

/* --- continuation -------------------------------------------------------- */

static void set_max(RezededTerminal *t, uint64_t max) {
    CHECK_RC(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CONTINUATION_MAX_BYTES, &max), OK);
}

/* Compares length and bytes, not strings, so a zero byte inside the continuation would count as a
   difference. An empty want matches a success with nothing open. */
static int continuation_is(RezededTerminal *t, const char *want) {
    int rc;
    size_t len;
    char *got = continuation(t, &rc, &len);
    int same = rc == OK && got && len == strlen(want) && memcmp(got, want, len) == 0;
    if (!same) fprintf(stderr, "  continuation rc %d len %zu, want \"%s\"\n", rc, len, want);
    free(got);
    return same;
}

/* For cases where only the result matters. Any copy is freed here, and free accepts the NULL that
   continuation returns on failure. */
static int continuation_rc(RezededTerminal *t) {
    int rc;
    free(continuation(t, &rc, NULL));
    return rc;
}

static void test_continuation(void) {
    RezededTerminal *t = make_terminal(20, 4);
    uint8_t *buf = (uint8_t *)&buf;
    size_t len = 5;
    char big[80];

    CHECK_RC(rezeded_terminal_continuation_alloc(t, NULL, NULL, &len), INVAL);
    CHECK_RC(rezeded_terminal_continuation_alloc(t, NULL, &buf, NULL), INVAL);
    /* A missing output pointer leaves the other output alone, while the null terminal in the next
       call clears both. */
    CHECK(buf == (uint8_t *)&buf && len == 5);
    CHECK_RC(rezeded_terminal_continuation_alloc(NULL, NULL, &buf, &len), INVAL);
    CHECK(buf == NULL && len == 0);
    /* Tracking off: refused even with nothing open. */
    CHECK(continuation_rc(t) == INVAL);

    set_max(t, 65536);
    CHECK(continuation_is(t, ""));
    /* A CSI split over three writes, then its final byte. */
    write_str(t, "\x1b");
    CHECK(continuation_is(t, "\x1b"));
    write_str(t, "[");
    write_str(t, "3");
    /* The bytes from separate writes are joined, giving the sequence from its ESC on. */
    CHECK(continuation_is(t, "\x1b[3"));
    write_str(t, "1m");
    /* The m is the final byte of the CSI sequence, so nothing is open any more: success with an
       empty copy, not an error. */
    CHECK(continuation_is(t, ""));
    /* Half a UTF-8 character. */
    write_str(t, "x\xc3");
    /* The x is complete and not held; only the lead byte 0xC3 waits for its second byte, 0xA9. */
    CHECK(continuation_is(t, "\xc3"));
    write_str(t, "\xa9");
    CHECK(continuation_is(t, ""));

    /* Switched on while a sequence is open: unavailable until it ends. */
    set_max(t, 0);
    CHECK(continuation_rc(t) == INVAL);
    write_str(t, "\x1b[1");
    set_max(t, 65536);
    CHECK(continuation_rc(t) == INVAL);
    write_str(t, ";2");
    /* More bytes do not help: the start of the sequence was not captured, so a copy would be
       incomplete until the m closes it. */
    CHECK(continuation_rc(t) == INVAL);
    write_str(t, "m");
    CHECK(continuation_is(t, ""));

    /* Lowering the maximum below what is held. */
    write_str(t, "\x1b[1;2;3");
    /* Seven bytes are held, more than the maximum of 3 set next. After that the copy is refused
       rather than cut short, and it becomes available again once the sequence ends. */
    CHECK(continuation_is(t, "\x1b[1;2;3"));
    set_max(t, 3);
    CHECK(continuation_rc(t) == INVAL);
    write_str(t, "m");
    CHECK(continuation_is(t, ""));

    /* An OSC longer than the maximum. */
    set_max(t, 16);
    /* Builds an unterminated OSC of 79 bytes: four of introducer, then 75 letters, with the last
       array element as the string's end. That is well above the maximum of 16. */
    memset(big, 'a', sizeof big);
    memcpy(big, "\x1b]0;", 4);
    big[sizeof big - 1] = 0;
    write_str(t, big);
    CHECK(continuation_rc(t) == INVAL);
    /* BEL ends the OSC, and the tracker recovers without the maximum being raised. */
    write_str(t, "\x07");
    CHECK(continuation_is(t, ""));
    rezeded_terminal_free(t);
}

/* Each test builds and frees its own terminals, so the order does not matter. The summary is
   missing if make_terminal gives up, since it exits the process directly. */
int main(void) {
    test_grid_ref_bad_inputs();
    test_formatter_bad_inputs();
    test_row_flags();
    test_tracked_scrolling_and_trimming();
    test_tracked_reflow_and_erase();
    test_tracked_screen_replacement_and_free();
    test_tracked_registry_order();
    test_tracked_allocation_failures();
    test_formatter_options();
    test_continuation();
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
