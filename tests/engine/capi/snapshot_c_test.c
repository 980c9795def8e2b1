/*
 * Snapshots through the public header alone: encoding a terminal handle,
 * the decoder object with its options and its refusals, continuations that
 * carry an open sequence into the decoded terminal, damaged snapshots that
 * fail cleanly, and allocators that count every block or refuse the n-th.
 */
#define _POSIX_C_SOURCE 200809L

#include "support/capi_check.h"

/* ------------------------------------------------------------------------
 * Helpers.
 * ------------------------------------------------------------------------ */

typedef struct Snapshot {
    /* Owned by the Snapshot and given back through release(), with the same default allocator that
       encode() used. */
    uint8_t *ptr;
    size_t len;
} Snapshot;

static RezededTerminal *make(uint16_t cols, uint16_t rows) {
    RezededTerminal *t = NULL;
    CHECK_EQ(rezeded_terminal_new(NULL, &t, cols, rows), 0);
    return t;
}

static Snapshot encode(RezededTerminal *t) {
    Snapshot s = {NULL, 0};
    CHECK_EQ(rezeded_snapshot_encode_alloc(t, NULL, &s.ptr, &s.len), 0);
    return s;
}

static void release(Snapshot *s) {
    /* The free call takes the length as well, so ptr and len must stay the pair that the encoder
       returned. Clearing both leaves the empty state that s2 and s3 start from in the round trip
       test. */
    rezeded_free(NULL, s->ptr, s->len);
    s->ptr = NULL;
    s->len = 0;
}

/* Decodes with the given options (NULL: defaults); the result code. */
typedef struct Options {
    /* Each option is a pointer so that "not given" differs from zero: a null field skips its set
       call and keeps the decoder's default. */
    const uint64_t *max_continuation;
    const uint8_t *track;
    const uint8_t *compress;
    const uint64_t *image_limit;
} Options;

/* Runs the whole life of a decoder: create, set options, decode, free. On success the caller owns
   the terminal in *out and must free it. */
static int decode(const RezededAllocator *alloc, const uint8_t *bytes, size_t len, const Options *o,
                  RezededTerminal **out) {
    RezededSnapshotDecoder *d = NULL;
    int rc = rezeded_snapshot_decoder_new_buf(alloc, &d, bytes, len);
    if (rc != 0) {
        /* A refused creation never reaches the decode call that would clear the output, so this
           branch clears it; callers can then expect NULL after any failure. */
        CHECK(d == NULL);
        *out = NULL;
        return rc;
    }
    /* Options have to go in before the decode, because a decoder that has decoded refuses them. */
    if (o && o->max_continuation)
        CHECK_EQ(rezeded_snapshot_decoder_set(d, REZEDED_SNAPSHOT_DECODER_MAX_CONTINUATION,
                                              o->max_continuation),
                 0);
    if (o && o->track)
        CHECK_EQ(
            rezeded_snapshot_decoder_set(d, REZEDED_SNAPSHOT_DECODER_TRACK_CONTINUATION, o->track),
            0);
    if (o && o->compress)
        CHECK_EQ(
            rezeded_snapshot_decoder_set(d, REZEDED_SNAPSHOT_DECODER_COMPRESS_HISTORY, o->compress),
            0);
    if (o && o->image_limit)
        CHECK_EQ(
            rezeded_snapshot_decoder_set(d, REZEDED_SNAPSHOT_DECODER_IMAGE_LIMIT, o->image_limit),
            0);
    rc = rezeded_snapshot_decoder_decode(d, out);
    /* The decoder goes before the caller touches the terminal, so the checks made on it afterwards
       also show that it stands without its decoder. */
    rezeded_snapshot_decoder_free(d);
    return rc;
}

static uint16_t get_u16(RezededTerminal *t, uint32_t key) {
    /* A filler that no test expects: a getter that reports success without writing would otherwise
       pass for a plausible 0. */
    uint16_t v = 0xBEEF;
    CHECK_EQ(rezeded_terminal_get(t, key, &v), 0);
    return v;
}

static uint64_t get_u64(RezededTerminal *t, uint32_t key) {
    uint64_t v = 0xDEADBEEFull;
    CHECK_EQ(rezeded_terminal_get(t, key, &v), 0);
    return v;
}

/* A terminal with some of everything the C interface can make: text,
 * colours, a title, history, the alternate screen in use. */
static RezededTerminal *busy_terminal(void) {
    RezededTerminal *t = make(40, 6);
    /* Holds a limit in bytes, not rows: it is the value for the scrollback byte limit set below. */
    uint64_t rows = 1000000;
    int i;
    char line[64];
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_BYTES, &rows), 0);
    write_str(t, "\x1b]2;a title\x07\x1b]7;file:///tmp\x07");
    for (i = 0; i < 300; ++i) {
        snprintf(line, sizeof line, "\x1b[3%dmline %d \x1b[1mbold\x1b[m\r\n", i % 8, i);
        write_str(t, line);
    }
    /* A hyperlink, a wide character and a letter with a combining accent, written while the
       primary screen is still active. */
    write_str(t, "\x1b]8;;https://example.com\x1b\\link\x1b]8;;\x1b\\ \xe4\xb8\x80 e\xcc\x81");
    /* Cursor positions count from 1 in the sequence and from 0 in the getters, so row 2 here is
       the cursor row 1 that the round trip test expects. */
    write_str(t, "\x1b[?1049h\x1b[2;5Halt \x1b[7mscreen");
    return t;
}

/* ------------------------------------------------------------------------
 * Cases.
 * ------------------------------------------------------------------------ */

static void test_refused_arguments(void) {
    RezededTerminal *t = make(10, 3);
    /* The address of g_checks serves as a non-null marker that is never dereferenced. A call that
       must clear its output has to replace it with NULL. */
    RezededTerminal *got = (RezededTerminal *)&g_checks;
    RezededSnapshotDecoder *d = (RezededSnapshotDecoder *)&g_checks;
    uint8_t *out = (uint8_t *)&g_checks;
    size_t len = 77;
    uint64_t v = 1;
    Snapshot s;

    g_case = "encode";
    /* With one output pointer missing, the other output stays untouched. Once both are present, as
       in the null terminal case below, a refusal clears both. */
    CHECK_EQ(rezeded_snapshot_encode_alloc(t, NULL, NULL, &len), REZEDED_RESULT_INVALID_VALUE);
    CHECK_EQ(len, 77);
    CHECK_EQ(rezeded_snapshot_encode_alloc(t, NULL, &out, NULL), REZEDED_RESULT_INVALID_VALUE);
    CHECK(out == (uint8_t *)&g_checks);
    CHECK_EQ(rezeded_snapshot_encode_alloc(NULL, NULL, &out, &len), REZEDED_RESULT_INVALID_VALUE);
    CHECK(out == NULL);
    CHECK_EQ(len, 0);

    g_case = "new_buf";
    CHECK_EQ(rezeded_snapshot_decoder_new_buf(NULL, NULL, NULL, 0), REZEDED_RESULT_INVALID_VALUE);
    CHECK_EQ(rezeded_snapshot_decoder_new_buf(NULL, &d, NULL, 5), REZEDED_RESULT_INVALID_VALUE);
    CHECK(d == NULL);
    /* An empty input is a decoder; its decode finds no header. */
    CHECK_EQ(rezeded_snapshot_decoder_new_buf(NULL, &d, NULL, 0), 0);
    CHECK_EQ(rezeded_snapshot_decoder_decode(d, &got), REZEDED_RESULT_INVALID_VALUE);
    CHECK(got == NULL);
    rezeded_snapshot_decoder_free(d);

    g_case = "set";
    s = encode(t);
    /* The key is judged before the handle: key 5 is unknown even without a decoder, while keys 0
       and 1 give an invalid value. Key 0 stays invalid on a live decoder too. */
    CHECK_EQ(rezeded_snapshot_decoder_set(NULL, 0, &v), REZEDED_RESULT_INVALID_VALUE);
    CHECK_EQ(rezeded_snapshot_decoder_set(NULL, 5, &v), REZEDED_RESULT_UNKNOWN_KEY);
    CHECK_EQ(rezeded_snapshot_decoder_set(NULL, 1, &v), REZEDED_RESULT_INVALID_VALUE);
    CHECK_EQ(rezeded_snapshot_decoder_new_buf(NULL, &d, s.ptr, s.len), 0);
    CHECK_EQ(rezeded_snapshot_decoder_set(d, 0, &v), REZEDED_RESULT_INVALID_VALUE);
    CHECK_EQ(rezeded_snapshot_decoder_set(d, 5, &v), REZEDED_RESULT_UNKNOWN_KEY);
    {
        uint32_t key;
        /* A null value is accepted for each of the four keys, and the decoder still decodes
           afterwards. */
        for (key = 1; key <= 4; ++key)
            CHECK_EQ(rezeded_snapshot_decoder_set(d, key, NULL), 0);
    }

    g_case = "decode";
    /* Refusing a null output does not use the decoder up; the real decode below still succeeds on
       it. */
    CHECK_EQ(rezeded_snapshot_decoder_decode(d, NULL), REZEDED_RESULT_INVALID_VALUE);
    CHECK_EQ(rezeded_snapshot_decoder_decode(NULL, &got), REZEDED_RESULT_INVALID_VALUE);
    CHECK(got == NULL);
    CHECK_EQ(rezeded_snapshot_decoder_decode(d, &got), 0);
    CHECK(got != NULL);
    rezeded_terminal_free(got);
    {
        uint32_t key;
        /* A successful decode spends the decoder: from here on it takes neither options nor a
           second decode, and freeing it is all that remains. */
        for (key = 1; key <= 4; ++key)
            CHECK_EQ(rezeded_snapshot_decoder_set(d, key, &v), REZEDED_RESULT_INVALID_VALUE);
    }
    got = (RezededTerminal *)&g_checks;
    CHECK_EQ(rezeded_snapshot_decoder_decode(d, &got), REZEDED_RESULT_INVALID_VALUE);
    CHECK(got == NULL);
    rezeded_snapshot_decoder_free(d);
    rezeded_snapshot_decoder_free(NULL);
    release(&s);
    rezeded_terminal_free(t);
}

/* Pins the encoding itself, by total length, first bytes and last bytes, so that a change of
   format shows even when encoder and decoder still agree with each other. */
static void test_fresh_terminal_bytes(void) {
    RezededTerminal *t = make(80, 24);
    Snapshot s = encode(t);
    static const uint8_t tail[] = {0x04, 0x00, 0x06, 0x00, 0x00, 0x00, 0xA1, 0x11, 0x8A,
                                   0x5E, 0,    0,    0,    0,    0,    0,    0x06, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x3E, 0xEB, 0x53, 0x3E};
    g_case = "fresh 80x24";
    CHECK_EQ(s.len, 1157);
    /* The length test must come first: with fewer bytes than the tail, the subtraction would point
       before the buffer. */
    CHECK(s.len >= sizeof tail && memcmp(s.ptr + s.len - sizeof tail, tail, sizeof tail) == 0);
    CHECK(memcmp(s.ptr, "VIDEDAVI\x01\x00", 10) == 0);
    release(&s);
    rezeded_terminal_free(t);
}

/* The first decode renumbers page-local ids; from then on encoding a decoded
 * terminal is a fixed point. */
static void test_round_trip(void) {
    RezededTerminal *t = busy_terminal();
    RezededTerminal *d1 = NULL, *d2 = NULL;
    Snapshot s1 = encode(t), s2 = {NULL, 0}, s3 = {NULL, 0};
    RezededBytes title;
    uint8_t compress = 1;
    Options o;

    g_case = "round trip";
    CHECK_EQ(decode(NULL, s1.ptr, s1.len, NULL, &d1), 0);
    if (d1) {
        CHECK_EQ(get_u16(d1, REZEDED_TERMINAL_GET_CURSOR_X),
                 get_u16(t, REZEDED_TERMINAL_GET_CURSOR_X));
        CHECK_EQ(get_u16(d1, REZEDED_TERMINAL_GET_CURSOR_Y), 1);
        CHECK_EQ(get_u64(d1, REZEDED_TERMINAL_GET_TOTAL_ROWS),
                 get_u64(t, REZEDED_TERMINAL_GET_TOTAL_ROWS));
        CHECK_EQ(rezeded_terminal_get(d1, REZEDED_TERMINAL_GET_TITLE, &title), 0);
        CHECK(title.len == 7 && memcmp(title.ptr, "a title", 7) == 0);
        s2 = encode(d1);
        CHECK_EQ(decode(NULL, s2.ptr, s2.len, NULL, &d2), 0);
    }
    if (d2) {
        s3 = encode(d2);
        /* Lengths are compared first, which keeps memcmp inside both buffers. */
        CHECK(s2.len == s3.len && memcmp(s2.ptr, s3.ptr, s2.len) == 0);
    }
    rezeded_terminal_free(d2);
    d2 = NULL;

    /* Compressed history decodes to the same terminal. */
    g_case = "compressed history";
    memset(&o, 0, sizeof o);
    o.compress = &compress;
    /* Starts from s2, not s1, because s3 came from s2 by a default decode; the two results then
       differ only in the compress option. */
    CHECK_EQ(decode(NULL, s2.ptr, s2.len, &o, &d2), 0);
    if (d2) {
        Snapshot s4 = encode(d2);
        CHECK(s4.len == s3.len && memcmp(s4.ptr, s3.ptr, s3.len) == 0);
        release(&s4);
    }
    rezeded_terminal_free(d2);
    rezeded_terminal_free(d1);
    release(&s1);
    release(&s2);
    release(&s3);
    rezeded_terminal_free(t);
}

static void test_continuation(void) {
    RezededTerminal *t = make(20, 4);
    RezededTerminal *d = NULL;
    /* The open sequence \x1b[3 is three bytes long, so small falls one short of it and exact just
       fits. */
    uint64_t max = 65536, small = 2, exact = 3, k4096 = 4096;
    uint8_t on = 1;
    Snapshot s;
    RezededStyle style;
    Options o;

    g_case = "open sequence, tracking off";
    write_str(t, "\x1b[3");
    s.ptr = (uint8_t *)&g_checks;
    s.len = 9;
    /* Without tracking, the terminal cannot supply the bytes of its open sequence, so the encoder
       refuses and clears both outputs. */
    CHECK_EQ(rezeded_snapshot_encode_alloc(t, NULL, &s.ptr, &s.len), REZEDED_RESULT_INVALID_VALUE);
    CHECK(s.ptr == NULL);
    CHECK_EQ(s.len, 0);
    /* Completes \x1b[3m, so no sequence is open when tracking is switched on and the next one is
       recorded from its first byte. */
    write_str(t, "m");

    g_case = "open CSI carried over";
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CONTINUATION_MAX_BYTES, &max), 0);
    write_str(t, "\x1b[3");
    s = encode(t);
    CHECK_EQ(decode(NULL, s.ptr, s.len, NULL, &d), 0);
    if (d) {
        /* By default the decoded terminal tracks nothing, yet its parser is
         * mid-sequence: the next bytes complete it. */
        CHECK_EQ(get_u64(d, REZEDED_TERMINAL_GET_CONTINUATION_MAX_BYTES), 0);
        /* The carried \x1b[3 and this 1m make \x1b[31m, palette colour 1, and only X is printed,
           leaving the cursor at column 1. A parser that had lost its state would print all three
           characters and stop at column 3. */
        write_str(d, "1mX");
        CHECK_EQ(rezeded_terminal_get(d, REZEDED_TERMINAL_GET_CURSOR_STYLE, &style), 0);
        CHECK_EQ(style.fg.tag, REZEDED_STYLE_COLOR_PALETTE);
        CHECK_EQ(style.fg.value[0], 1);
        CHECK_EQ(get_u16(d, REZEDED_TERMINAL_GET_CURSOR_X), 1);
        rezeded_terminal_free(d);
        d = NULL;
    }

    g_case = "tracking kept on";
    memset(&o, 0, sizeof o);
    o.track = &on;
    o.max_continuation = &k4096;
    CHECK_EQ(decode(NULL, s.ptr, s.len, &o, &d), 0);
    if (d) {
        uint8_t *c = NULL;
        size_t clen = 0;
        /* With tracking on, the decoder's continuation limit becomes the decoded terminal's own:
           4096 rather than the 0 seen above. */
        CHECK_EQ(get_u64(d, REZEDED_TERMINAL_GET_CONTINUATION_MAX_BYTES), 4096);
        CHECK_EQ(rezeded_terminal_continuation_alloc(d, NULL, &c, &clen), 0);
        CHECK(clen == 3 && memcmp(c, "\x1b[3", 3) == 0);
        rezeded_free(NULL, c, clen);
        rezeded_terminal_free(d);
        d = NULL;
    }

    g_case = "continuation limit";
    memset(&o, 0, sizeof o);
    o.max_continuation = &small;
    d = (RezededTerminal *)&g_checks;
    CHECK_EQ(decode(NULL, s.ptr, s.len, &o, &d), REZEDED_RESULT_OUT_OF_SPACE);
    CHECK(d == NULL);
    /* The limit is inclusive: three bytes pass under a limit of 3. */
    o.max_continuation = &exact;
    CHECK_EQ(decode(NULL, s.ptr, s.len, &o, &d), 0);
    rezeded_terminal_free(d);
    d = NULL;
    release(&s);

    g_case = "partial character";
    /* The m closes the CSI left open above; then come the first two bytes of a three-byte UTF-8
       character. */
    write_str(t, "m\xe2\x82");
    s = encode(t);
    CHECK_EQ(decode(NULL, s.ptr, s.len, NULL, &d), 0);
    if (d) {
        uint16_t x = get_u16(d, REZEDED_TERMINAL_GET_CURSOR_X);
        write_str(d, "\xac");
        /* The last byte completes one character of width 1. This compares with x, read just
           before, because the earlier text already moved the cursor. */
        CHECK_EQ(get_u16(d, REZEDED_TERMINAL_GET_CURSOR_X), x + 1);
        rezeded_terminal_free(d);
    }
    release(&s);
    rezeded_terminal_free(t);
}

/* Damage anywhere fails with a code and hands out nothing; nothing leaks. */
static void test_damage(void) {
    RezededTerminal *t = busy_terminal();
    Snapshot s = encode(t);
    uint8_t *copy = malloc(s.len);
    size_t cut, at;
    Counting c;
    RezededAllocator a = counting_allocator(&c);

    g_case = "truncated";
    /* Steps grow with the offset, so the start is cut at every byte and the rest more sparsely: 0
       to 7 one by one, then 9, 11, 13, 15, 18. The full length is never reached, so each input is
       truly short. */
    for (cut = 0; cut < s.len; cut += 1 + cut / 7) {
        RezededTerminal *d = (RezededTerminal *)&g_checks;
        int rc = decode(&a, s.ptr, cut, NULL, &d);
        CHECK(rc == REZEDED_RESULT_INVALID_VALUE);
        CHECK(d == NULL);
        CHECK_EQ(c.live, 0);
    }

    g_case = "one byte changed";
    for (at = 0; at < s.len; at += 1 + at / 11) {
        RezededTerminal *d = NULL;
        int rc;
        /* Copied afresh each time so that only one byte is wrong per pass; the XOR with a nonzero
           value always changes it. */
        memcpy(copy, s.ptr, s.len);
        copy[at] ^= 0x5A;
        rc = decode(&a, copy, s.len, NULL, &d);
        /* A byte past the end record is never read. */
        CHECK(rc == REZEDED_RESULT_INVALID_VALUE || (rc == 0 && d != NULL));
        if (rc != 0) CHECK(d == NULL);
        /* Must precede the live count, since an accepted terminal holds blocks of the counting
           allocator. After a refusal d is NULL and there is nothing to free. */
        rezeded_terminal_free(d);
        CHECK_EQ(c.live, 0);
    }
    CHECK_EQ(c.bad_free, 0);
    counting_release(&c);
    free(copy);
    release(&s);
    rezeded_terminal_free(t);
}

/* Every allocation refused in turn: -1, nothing left behind, outputs null. */
static void test_failing_allocator(void) {
    RezededTerminal *t = busy_terminal();
    Snapshot s = encode(t);
    Counting c;
    RezededAllocator a = counting_allocator(&c);
    size_t n, total;
    RezededTerminal *d = NULL;

    g_case = "decode counts";
    CHECK_EQ(decode(&a, s.ptr, s.len, NULL, &d), 0);
    rezeded_terminal_free(d);
    /* The number of allocations in an undisturbed decode; the loop below refuses each of them
       once, from 1 to total. */
    total = c.allocs;
    CHECK_EQ(c.live, 0);

    g_case = "decode refused";
    for (n = 1; n <= total; ++n) {
        int rc;
        /* The count restarts so that fail_at refers to the n-th allocation of this decode and not
           of the whole test. */
        c.allocs = 0;
        c.fail_at = n;
        d = (RezededTerminal *)&g_checks;
        rc = decode(&a, s.ptr, s.len, NULL, &d);
        /* A decode may get by without the refused block, so success is accepted here. The encode
           loop below allows no such case: each refusal there must give out of memory. */
        if (rc == 0) {
            rezeded_terminal_free(d);
        } else {
            CHECK_EQ(rc, REZEDED_RESULT_OUT_OF_MEMORY);
            CHECK(d == NULL);
        }
        CHECK_EQ(c.live, 0);
    }

    g_case = "encode refused";
    /* Refusals have to be off for the counting run, or the last fail_at could hit one of the
       encoder's own allocations. */
    c.fail_at = 0;
    c.allocs = 0;
    {
        uint8_t *out = NULL;
        size_t len = 0;
        CHECK_EQ(rezeded_snapshot_encode_alloc(t, &a, &out, &len), 0);
        /* Has to go back through the allocator that supplied it, with the length the encoder
           returned. */
        rezeded_free(&a, out, len);
        total = c.allocs;
        for (n = 1; n <= total; ++n) {
            c.allocs = 0;
            c.fail_at = n;
            /* Junk in both outputs shows that the failing call itself cleared them. */
            out = (uint8_t *)&g_checks;
            len = 5;
            CHECK_EQ(rezeded_snapshot_encode_alloc(t, &a, &out, &len),
                     REZEDED_RESULT_OUT_OF_MEMORY);
            CHECK(out == NULL);
            CHECK_EQ(len, 0);
            CHECK_EQ(c.live, 0);
        }
    }
    CHECK_EQ(c.bad_free, 0);
    counting_release(&c);
    release(&s);
    rezeded_terminal_free(t);
}

int main(void) {
    test_refused_arguments();
    test_fresh_terminal_bytes();
    test_round_trip();
    test_continuation();
    test_damage();
    test_failing_allocator();
    printf("%d passed, %d failed\n", g_checks - g_failures, g_failures);
    /* Reduced to 0 or 1 because an exit status keeps only its low eight bits: 256 failures
       returned as a number would look like success. */
    return g_failures != 0;
}
