/*
 * The terminal handle and its get and set keys, driven the way a C caller
 * does: only the public header, real allocators, real callbacks.
 */
#define _POSIX_C_SOURCE 200809L

#include "support/capi_check.h"

static const uint8_t *u8(const char *s) { return (const uint8_t *)s; }

/* ------------------------------------------------------------------------
 * Recording callbacks.
 * ------------------------------------------------------------------------ */

typedef struct Record {
    /* Replies are appended here and kept zero-terminated, so tests can compare them with strcmp. A
       test that wants only the next reply sets pty_len back to 0. */
    char pty[4096];
    size_t pty_len;
    /* Counts each call, including one whose bytes no longer fitted into pty. */
    int pty_calls;
    int bells;
    int titles;
    int pwds;
    int resets;
    /* Starts and ends of a render hold are counted apart, so a test can tell that a hold was ended
       and not merely touched. */
    int holds_true;
    int holds_false;
    /* What a nested call returned, for the re-entry cases. */
    int nested_result;
    int nested_calls;
} Record;

/* The userdata pointer set on the terminal arrives as ud; every callback here finds its Record
   that way. */
static void on_write_pty(RezededTerminal *t, void *ud, const uint8_t *b, size_t len) {
    Record *r = ud;
    (void)t;
    ++r->pty_calls;
    /* The strict comparison reserves one byte for the terminating zero, so pty holds at most 4,095
       bytes. A write that does not fit is dropped whole, not cut. */
    if (r->pty_len + len < sizeof r->pty) {
        memcpy(r->pty + r->pty_len, b, len);
        r->pty_len += len;
        r->pty[r->pty_len] = 0;
    }
}
static void on_bell(RezededTerminal *t, void *ud) {
    (void)t;
    ++((Record *)ud)->bells;
}
static void on_title(RezededTerminal *t, void *ud) {
    (void)t;
    ++((Record *)ud)->titles;
}
static void on_pwd(RezededTerminal *t, void *ud) {
    (void)t;
    ++((Record *)ud)->pwds;
}
static void on_reset(RezededTerminal *t, void *ud) {
    (void)t;
    ++((Record *)ud)->resets;
}
static void on_render_hold(RezededTerminal *t, void *ud, bool hold) {
    Record *r = ud;
    (void)t;
    if (hold)
        ++r->holds_true;
    else
        ++r->holds_false;
}

/* Clears the record and hooks it to every callback counted above. The terminal keeps the pointer,
   so r must stay alive for as long as t can still call back. */
static void install_recorder(RezededTerminal *t, Record *r) {
    memset(r, 0, sizeof *r);
    /* The userdata is the pointer itself, and the callbacks are passed directly too, unlike number
       keys, which take the address of a value. */
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_USERDATA, r), 0);
    CHECK_EQ(
        rezeded_terminal_set(t, REZEDED_TERMINAL_SET_WRITE_PTY, REZEDED_CALLBACK(on_write_pty)), 0);
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_BELL, REZEDED_CALLBACK(on_bell)), 0);
    CHECK_EQ(
        rezeded_terminal_set(t, REZEDED_TERMINAL_SET_TITLE_CHANGED, REZEDED_CALLBACK(on_title)), 0);
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_PWD_CHANGED, REZEDED_CALLBACK(on_pwd)),
             0);
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_RESET, REZEDED_CALLBACK(on_reset)), 0);
    CHECK_EQ(
        rezeded_terminal_set(t, REZEDED_TERMINAL_SET_RENDER_HOLD, REZEDED_CALLBACK(on_render_hold)),
        0);
}

/* ------------------------------------------------------------------------
 * Small readers.
 * ------------------------------------------------------------------------ */

static uint64_t get_u64(RezededTerminal *t, uint32_t key) {
    /* The start value shows up in the caller's comparison if the call reports success without
       writing. The next two readers do the same. */
    uint64_t v = 0xDEADBEEFull;
    CHECK_EQ(rezeded_terminal_get(t, key, &v), 0);
    return v;
}
static uint32_t get_u32(RezededTerminal *t, uint32_t key) {
    uint32_t v = 0xDEADBEEFu;
    CHECK_EQ(rezeded_terminal_get(t, key, &v), 0);
    return v;
}
static uint16_t get_u16(RezededTerminal *t, uint32_t key) {
    uint16_t v = 0xBEEF;
    CHECK_EQ(rezeded_terminal_get(t, key, &v), 0);
    return v;
}
static int get_bool(RezededTerminal *t, uint32_t key) {
    /* 0xAA is neither 0 nor 1, so a success that wrote nothing fails the check below. */
    uint8_t v = 0xAA;
    CHECK_EQ(rezeded_terminal_get(t, key, &v), 0);
    CHECK(v == 0 || v == 1);
    return v;
}
static int get_mode(RezededTerminal *t, uint16_t mode) {
    RezededModeValue mv;
    /* The mode number goes in and the value comes out through the same struct. Filling it first
       makes an unwritten value read as 0xAA instead of a plausible 0 or 1. */
    memset(&mv, 0xAA, sizeof mv);
    mv.mode = mode;
    CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_MODE, &mv), 0);
    /* Read as a byte, because loading a C bool that holds anything but 0 or 1 is not defined. */
    return *((uint8_t *)&mv + offsetof(RezededModeValue, value));
}
/* The key chooses between the current value and the default of the mode. The result is handed back
   unchecked, since some callers expect a refusal. */
static int set_mode(RezededTerminal *t, uint32_t key, uint16_t mode, int on) {
    RezededModeValue mv;
    memset(&mv, 0, sizeof mv);
    mv.mode = mode;
    mv.value = on != 0;
    return rezeded_terminal_set(t, key, &mv);
}

/* Uses the default allocator. The caller releases the terminal with rezeded_terminal_free. */
static RezededTerminal *make(uint16_t cols, uint16_t rows) {
    RezededTerminal *t = NULL;
    CHECK_EQ(rezeded_terminal_new(NULL, &t, cols, rows), 0);
    CHECK(t != NULL);
    return t;
}

/*
 * Every value of the get keys that has one on a plain terminal, as bytes:
 * the state a refused call must leave untouched.
 */
typedef struct Fingerprint {
    /* The list below takes 25 keys of 24 bytes and two of 768, which is 2,136 bytes. Two length
       bytes and one byte per known mode follow, and 4,096 leaves room for them. */
    uint8_t bytes[4096];
    size_t len;
} Fingerprint;

/* Concatenates the values in a fixed order, so two fingerprints can be compared byte for byte. It
   reads only through the public get call, and each listed key must succeed on the terminal it is
   given. */
static void fingerprint(RezededTerminal *t, Fingerprint *f) {
    static const uint32_t keys[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 14, 15, 16,
                                    17, 21, 25, 26, 27, 29, 32, 33, 36, 38, 39, 40, 41};
    size_t i;
    memset(f, 0, sizeof *f);
    for (i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
        uint8_t out[800];
        size_t n;
        /* Values are shorter than the bytes copied for them in many cases; zeroing keeps the
           remainder from being stack noise that would differ between calls. */
        memset(out, 0, sizeof out);
        CHECK_EQ(rezeded_terminal_get(t, keys[i], out), 0);
        /* Two keys get 768 bytes, enough for 256 colours of three bytes. The fixed 24 covers the
           others. */
        n = keys[i] == 21 || keys[i] == 25 ? 768 : 24;
        /* A cut for a longer key list: with the present one the total stays at 2,136 and this
           never applies. */
        if (f->len + n > sizeof f->bytes) n = sizeof f->bytes - f->len;
        memcpy(f->bytes + f->len, out, n);
        f->len += n;
    }
    {
        RezededBytes title, pwd;
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_TITLE, &title), 0);
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_PWD, &pwd), 0);
        /* Only the low byte of each length goes in, not the text and not the pointer. */
        f->bytes[f->len++] = (uint8_t)title.len;
        f->bytes[f->len++] = (uint8_t)pwd.len;
    }
    {
        uint16_t m;
        /* Tries every number and keeps a byte for each one the terminal knows, so the table need
           not be repeated here. Numbers with bit 15 set lie beyond 5,999 and are not covered. */
        for (m = 0; m < 6000; ++m) {
            RezededModeValue mv;
            memset(&mv, 0, sizeof mv);
            mv.mode = m;
            if (rezeded_terminal_get(t, REZEDED_TERMINAL_GET_MODE, &mv) == 0 &&
                f->len < sizeof f->bytes)
                f->bytes[f->len++] = *((uint8_t *)&mv + 2);
        }
    }
}

/* The lengths are compared first, so memcmp never looks at bytes that only one of the two has
   filled. */
static int same(const Fingerprint *a, const Fingerprint *b) {
    return a->len == b->len && memcmp(a->bytes, b->bytes, a->len) == 0;
}

/* ------------------------------------------------------------------------
 * Refused arguments: each case returns its exact code and changes nothing.
 * ------------------------------------------------------------------------ */

static char g_long[2048];

/* run makes one bad call on a live terminal and returns its code. Cases about a null handle or
   about creation ignore the terminal, which must then stay unchanged all the same. */
typedef struct BadCase {
    const char *name;
    int (*run)(RezededTerminal *t);
    int expect;
} BadCase;

static int bad_new_null_out(RezededTerminal *t) {
    (void)t;
    return rezeded_terminal_new(NULL, NULL, 80, 24);
}
static int bad_new_zero_cols(RezededTerminal *t) {
    /* The handle starts as its own address, any value that is not null, so the check proves that a
       refused creation clears it. */
    RezededTerminal *o = (RezededTerminal *)&o;
    int r = rezeded_terminal_new(NULL, &o, 0, 24);
    (void)t;
    CHECK(o == NULL);
    return r;
}
static int bad_new_zero_rows(RezededTerminal *t) {
    RezededTerminal *o = (RezededTerminal *)&o;
    int r = rezeded_terminal_new(NULL, &o, 80, 0);
    (void)t;
    CHECK(o == NULL);
    return r;
}
static int bad_resize_null(RezededTerminal *t) {
    (void)t;
    return rezeded_terminal_resize(NULL, 80, 24, 0, 0);
}
static int bad_resize_zero_cols(RezededTerminal *t) {
    return rezeded_terminal_resize(t, 0, 24, 1, 1);
}
static int bad_resize_zero_rows(RezededTerminal *t) {
    return rezeded_terminal_resize(t, 80, 0, 1, 1);
}
/* Key 99 is past the end as well, yet the expected code is -2 and not -8: a null output is noticed
   before the key is looked at. */
static int bad_get_null_out_any_key(RezededTerminal *t) {
    return rezeded_terminal_get(t, 99, NULL);
}
static int bad_get_null_out_null_handle(RezededTerminal *t) {
    (void)t;
    return rezeded_terminal_get(NULL, 1, NULL);
}
static int bad_get_key_past_end(RezededTerminal *t) {
    uint8_t out[16];
    return rezeded_terminal_get(t, 43, out);
}
/* Two faults at once again. The expected -8 shows that the key's range is judged before the
   handle. */
static int bad_get_key_past_end_null_handle(RezededTerminal *t) {
    uint8_t out[16];
    (void)t;
    return rezeded_terminal_get(NULL, 43, out);
}
/* Key 0 is below the range but is answered with -2, not with the -8 of keys past the end. */
static int bad_get_key_zero(RezededTerminal *t) {
    uint8_t out[16];
    return rezeded_terminal_get(t, 0, out);
}
static int bad_get_null_handle(RezededTerminal *t) {
    uint8_t out[16];
    (void)t;
    return rezeded_terminal_get(NULL, 1, out);
}
static int bad_get_mode_unknown(RezededTerminal *t) {
    RezededModeValue mv;
    memset(&mv, 0, sizeof mv);
    /* The mode list in test_creation_defaults has 0x8002 but no plain 2, so this also shows that
       bit 15 belongs to the number. */
    mv.mode = 2;
    return rezeded_terminal_get(t, REZEDED_TERMINAL_GET_MODE, &mv);
}
static int bad_get_stats_111(RezededTerminal *t) {
    RezededMemoryStats s;
    memset(&s, 0xAB, sizeof s);
    /* One less than the 112 that test_memory_stats passes successfully. The caller's size field
       decides, not the real size of the struct. */
    s.size = 111;
    return rezeded_terminal_get(t, REZEDED_TERMINAL_GET_MEMORY_STATS, &s);
}
static int bad_set_key_past_end(RezededTerminal *t) { return rezeded_terminal_set(t, 49, NULL); }
static int bad_set_key_past_end_null_handle(RezededTerminal *t) {
    (void)t;
    return rezeded_terminal_set(NULL, 49, NULL);
}
static int bad_set_key_zero(RezededTerminal *t) { return rezeded_terminal_set(t, 0, NULL); }
static int bad_set_null_handle(RezededTerminal *t) {
    (void)t;
    return rezeded_terminal_set(NULL, REZEDED_TERMINAL_SET_BELL, NULL);
}
static int bad_set_xtgettcap_129(RezededTerminal *t) {
    RezededBytes b;
    b.ptr = u8(g_long);
    /* One byte over the limit: test_replies sets a name of 128 bytes successfully. */
    b.len = 129;
    return rezeded_terminal_set(t, REZEDED_TERMINAL_SET_XTGETTCAP_NAME, &b);
}
static int bad_set_temp_dir_1025(RezededTerminal *t) {
    RezededBytes b;
    b.ptr = u8(g_long);
    /* One byte over the longest directory accepted, 1,024. This refusal is -1, the code of a
       failed allocation, and not the -2 of the other bad values. */
    b.len = 1025;
    return rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &b);
}
static int bad_set_checksum_32(RezededTerminal *t) {
    /* 32 is the first value that needs a sixth bit. test_checksum_flags_after_resets sets 23
       successfully. */
    uint8_t v = 32;
    return rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CHECKSUM_FLAGS, &v);
}
static int bad_set_cursor_style_4(RezededTerminal *t) {
    uint32_t v = 4;
    return rezeded_terminal_set(t, REZEDED_TERMINAL_SET_DEFAULT_CURSOR_STYLE, &v);
}
static int bad_set_mode_default_refused(RezededTerminal *t) {
    /* Only the default of 1049 is refused; test_modes sets its current value successfully. */
    return set_mode(t, REZEDED_TERMINAL_SET_MODE_DEFAULT, 1049, 1);
}
static int bad_set_mode_default_null(RezededTerminal *t) {
    /* For many keys a null value restores the default. The two mode keys cannot do that, as the
       mode's number travels inside the value. */
    return rezeded_terminal_set(t, REZEDED_TERMINAL_SET_MODE_DEFAULT, NULL);
}
static int bad_set_mode_null(RezededTerminal *t) {
    return rezeded_terminal_set(t, REZEDED_TERMINAL_SET_MODE, NULL);
}
static int bad_set_mode_unknown(RezededTerminal *t) {
    /* Plain 3 is a known mode; with bit 15 set the number names another one, which is not in the
       table. */
    return set_mode(t, REZEDED_TERMINAL_SET_MODE, 0x8000 | 3, 1);
}
/* Shared by the four keys that take bytes. A null pointer is refused only because the length is 5;
   with length 0 it is a valid empty value, as test_bool_and_bytes_values shows for the directory. */
static int bytes_null_with_length(RezededTerminal *t, uint32_t key) {
    RezededBytes b;
    b.ptr = NULL;
    b.len = 5;
    return rezeded_terminal_set(t, key, &b);
}
static int bad_set_title_null_ptr(RezededTerminal *t) {
    return bytes_null_with_length(t, REZEDED_TERMINAL_SET_TITLE);
}
static int bad_set_pwd_null_ptr(RezededTerminal *t) {
    return bytes_null_with_length(t, REZEDED_TERMINAL_SET_PWD);
}
static int bad_set_temp_dir_null_ptr(RezededTerminal *t) {
    return bytes_null_with_length(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_TEMP_DIR);
}
static int bad_set_xtgettcap_null_ptr(RezededTerminal *t) {
    return bytes_null_with_length(t, REZEDED_TERMINAL_SET_XTGETTCAP_NAME);
}
static int bad_set_selection_null_node(RezededTerminal *t) {
    RezededSelection s;
    memset(&s, 0, sizeof s);
    return rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SELECTION, &s);
}
static int bad_set_selection_foreign_node(RezededTerminal *t) {
    RezededSelection s;
    memset(&s, 0, sizeof s);
    /* An address that is not null but belongs to no page of the terminal, so a null check alone
       would not refuse it. */
    s.start.node = &s;
    s.end.node = &s;
    return rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SELECTION, &s);
}
static void test_refused_arguments(void) {
    static const BadCase cases[] = {
        {"new: null out", bad_new_null_out, -2},
        {"new: 0 columns", bad_new_zero_cols, -2},
        {"new: 0 rows", bad_new_zero_rows, -2},
        {"resize: null handle", bad_resize_null, -2},
        {"resize: 0 columns", bad_resize_zero_cols, -2},
        {"resize: 0 rows", bad_resize_zero_rows, -2},
        {"get: null out, any key", bad_get_null_out_any_key, -2},
        {"get: null out, null handle", bad_get_null_out_null_handle, -2},
        {"get: key past the end", bad_get_key_past_end, -8},
        {"get: key past the end, null handle", bad_get_key_past_end_null_handle, -8},
        {"get: key 0", bad_get_key_zero, -2},
        {"get: null handle", bad_get_null_handle, -2},
        {"get: mode outside the table", bad_get_mode_unknown, -2},
        {"get: statistics of size 111", bad_get_stats_111, -2},
        {"set: key past the end", bad_set_key_past_end, -8},
        {"set: key past the end, null handle", bad_set_key_past_end_null_handle, -8},
        {"set: key 0", bad_set_key_zero, -2},
        {"set: null handle", bad_set_null_handle, -2},
        {"set: 129-byte terminal name", bad_set_xtgettcap_129, -2},
        {"set: 1,025-byte directory", bad_set_temp_dir_1025, -1},
        {"set: checksum flags 32", bad_set_checksum_32, -2},
        {"set: cursor style 4", bad_set_cursor_style_4, -2},
        {"set: default of a refused mode", bad_set_mode_default_refused, -2},
        {"set: default mode null", bad_set_mode_default_null, -2},
        {"set: mode null", bad_set_mode_null, -2},
        {"set: mode outside the table", bad_set_mode_unknown, -2},
        {"set: title, null pointer with a length", bad_set_title_null_ptr, -2},
        {"set: directory, null pointer with a length", bad_set_pwd_null_ptr, -2},
        {"set: temporary directory, null pointer with a length", bad_set_temp_dir_null_ptr, -2},
        {"set: terminal name, null pointer with a length", bad_set_xtgettcap_null_ptr, -2},
        {"set: selection with a null node", bad_set_selection_null_node, -2},
        {"set: selection with a node of no page", bad_set_selection_foreign_node, -2},
    };
    size_t i;
    /* One terminal serves all cases in turn, so a change slipped in by one of them is caught by
       its own pair of fingerprints. */
    RezededTerminal *t = make(80, 24);
    memset(g_long, 'a', sizeof g_long);
    /* Moves the cursor and sets a title and a directory. On a blank terminal a call that wrongly
       cleared them would leave the fingerprint as it was. */
    write_str(t, "some text\r\nmore\x1b]2;a title\x07\x1b]7;file://h/p\x07");
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        Fingerprint before, after;
        g_case = cases[i].name;
        fingerprint(t, &before);
        CHECK_EQ(cases[i].run(t), cases[i].expect);
        fingerprint(t, &after);
        CHECK(same(&before, &after));
    }
    g_case = "refused selection leaves none";
    {
        RezededSelection s;
        /* -4 stands for "no value". The fingerprint does not include the selection, so the two
           selection cases need this check of their own. */
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_SELECTION, &s), -4);
    }
    rezeded_terminal_free(t);
    /* Releasing nothing must be harmless: a null handle, a null pointer with a length, and a
       pointer with length 0. g_long is static storage, so the last call would go wrong if it
       really reached an allocator. */
    rezeded_terminal_free(NULL);
    rezeded_free(NULL, NULL, 10);
    rezeded_free(NULL, g_long, 0);
}

/* ------------------------------------------------------------------------
 * Creation defaults.
 * ------------------------------------------------------------------------ */

static void test_creation_defaults(void) {
    /* The modes that start switched on; everything else in the next list must start off. 0x8000 |
       12 is the 0x800C of that list and differs from plain 12, which starts off. */
    static const uint16_t on_modes[] = {7, 25, 1007, 1035, 1036, 0x8000 | 12};
    static const uint16_t all_modes[] = {
        1,    3,    4,    5,    6,    7,    8,      9,      12,     25,    40,
        45,   47,   66,   67,   69,   1000, 1002,   1003,   1004,   1005,  1006,
        1007, 1015, 1016, 1035, 1036, 1039, 1045,   1047,   1048,   1049,  2004,
        2026, 2027, 2031, 2033, 2048, 5522, 0x8002, 0x8004, 0x800C, 0x8014};
    size_t i, j;
    RezededTerminal *t = make(80, 24);
    g_case = "creation defaults";
    for (i = 0; i < sizeof all_modes / sizeof all_modes[0]; ++i) {
        int want = 0;
        for (j = 0; j < sizeof on_modes / sizeof on_modes[0]; ++j)
            if (on_modes[j] == all_modes[i]) want = 1;
        /* CHECK_EQ is given only the two values, so the number of the failing mode is printed
           separately. */
        if (get_mode(t, all_modes[i]) != want) fprintf(stderr, "mode %u\n", (unsigned)all_modes[i]);
        CHECK_EQ(get_mode(t, all_modes[i]), want);
    }
    CHECK_EQ(get_u16(t, REZEDED_TERMINAL_GET_COLS), 80);
    CHECK_EQ(get_u16(t, REZEDED_TERMINAL_GET_ROWS), 24);
    CHECK_EQ(get_u16(t, REZEDED_TERMINAL_GET_CURSOR_X), 0);
    CHECK_EQ(get_u16(t, REZEDED_TERMINAL_GET_CURSOR_Y), 0);
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_CURSOR_PENDING_WRAP), 0);
    CHECK_EQ(get_u32(t, REZEDED_TERMINAL_GET_ACTIVE_SCREEN), REZEDED_SCREEN_PRIMARY);
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_CURSOR_VISIBLE), 1);
    CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_TOTAL_ROWS), 24);
    CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_SCROLLBACK_ROWS), 0);
    CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_SCROLLBACK_MAX_BYTES), 10000);
    {
        /* Without a row limit the call answers -4 and leaves the output alone, which the untouched
           7 proves. */
        uint64_t v = 7;
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_SCROLLBACK_MAX_ROWS, &v), -4);
        CHECK_EQ(v, 7);
    }
    CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_STORAGE_LIMIT), 10000000);
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_FILE), 0);
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_SHM), 0);
    CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_CONTINUATION_MAX_BYTES), 0);
    /* 64 MiB: 64 * 1024 * 1024. */
    CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_CLIPBOARD_WRITE_MAX_BYTES), 67108864);
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_PARSER_GROUND), 1);
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_VT_FAILED), 0);
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_VIEWPORT_ACTIVE), 1);
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_MOUSE_TRACKING), 0);
    /* The pixel size stays 0 until a resize supplies the size of a cell. */
    CHECK_EQ(get_u32(t, REZEDED_TERMINAL_GET_WIDTH_PX), 0);
    {
        RezededRgb c = {9, 9, 9};
        uint32_t k;
        /* Both loops walk the keys by number, so they depend on each group of colour keys being
           numbered without gaps. */
        for (k = REZEDED_TERMINAL_GET_COLOR_FOREGROUND; k <= REZEDED_TERMINAL_GET_COLOR_CURSOR; ++k)
            CHECK_EQ(rezeded_terminal_get(t, k, &c), -4);
        for (k = REZEDED_TERMINAL_GET_COLOR_FOREGROUND_DEFAULT;
             k <= REZEDED_TERMINAL_GET_COLOR_CURSOR_DEFAULT; ++k)
            CHECK_EQ(rezeded_terminal_get(t, k, &c), -4);
        CHECK(c.r == 9 && c.g == 9 && c.b == 9);
    }
    {
        RezededBytes b;
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_TITLE, &b), 0);
        /* An empty value still comes with a pointer that is not null, so callers may hand it on
           without a special case. */
        CHECK(b.ptr != NULL && b.len == 0);
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &b), 0);
        CHECK(b.ptr != NULL && b.len == 0);
    }
    {
        RezededScrollbar sb;
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_SCROLLBAR, &sb), 0);
        CHECK_EQ(sb.total, 24);
        CHECK_EQ(sb.offset, 0);
        CHECK_EQ(sb.visible, 24);
    }
    {
        RezededStyle st;
        /* Filled with ones, so the zeros expected below can only come from the call. */
        memset(&st, 0xFF, sizeof st);
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_CURSOR_STYLE, &st), 0);
        CHECK_EQ(st.fg.tag, REZEDED_STYLE_COLOR_NONE);
        CHECK_EQ(st.flags, 0);
        CHECK_EQ(st.reserved, 0);
    }
    {
        const void *p = NULL;
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_KITTY_GRAPHICS, &p), 0);
        CHECK(p != NULL);
    }
    /* The built-in palette is both the current and the default one. */
    {
        RezededPalette cur, def;
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_COLOR_PALETTE, &cur), 0);
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_COLOR_PALETTE_DEFAULT, &def), 0);
        CHECK(memcmp(&cur, &def, sizeof cur) == 0);
        /* Two palettes of zeros would also be equal, so one entry must hold a real colour. */
        CHECK(cur.colors[1].r != 0 || cur.colors[1].g != 0 || cur.colors[1].b != 0);
    }
    rezeded_terminal_free(t);
}

/* ------------------------------------------------------------------------
 * Keys with behaviour of their own.
 * ------------------------------------------------------------------------ */

static void test_colors(void) {
    RezededTerminal *t = make(80, 24);
    RezededRgb c = {1, 2, 3}, got;
    g_case = "colours";
    /* Sets the default. The current colour follows it as long as the program has not chosen one of
       its own. */
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_COLOR_FOREGROUND, &c), 0);
    CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_COLOR_FOREGROUND, &got), 0);
    CHECK(got.r == 1 && got.g == 2 && got.b == 3);
    /* OSC 10 changes only the current colour. The default read afterwards is still 1, 2, 3, so the
       two are stored apart. */
    write_str(t, "\x1b]10;rgb:10/20/30\x1b\\");
    CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_COLOR_FOREGROUND, &got), 0);
    CHECK(got.r == 0x10 && got.g == 0x20 && got.b == 0x30);
    CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_COLOR_FOREGROUND_DEFAULT, &got), 0);
    CHECK(got.r == 1 && got.g == 2 && got.b == 3);
    /* Null removes the default altogether, after which the key has no value, just as on a new
       terminal. */
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_COLOR_FOREGROUND, NULL), 0);
    CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_COLOR_FOREGROUND_DEFAULT, &got), -4);

    /* A new default palette: unchanged entries follow it, changed ones stay. */
    {
        RezededPalette p, cur;
        size_t i;
        /* Entry 5 is changed by the program before the new default arrives. Entry 4 is not, so it
           must turn into 4, 7, 8 while entry 5 stays ff, 00, ff. */
        write_str(t, "\x1b]4;5;rgb:ff/00/ff\x1b\\");
        for (i = 0; i < 256; ++i) {
            p.colors[i].r = (uint8_t)i;
            p.colors[i].g = 7;
            p.colors[i].b = 8;
        }
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_COLOR_PALETTE, &p), 0);
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_COLOR_PALETTE, &cur), 0);
        CHECK(cur.colors[4].r == 4 && cur.colors[4].g == 7);
        CHECK(cur.colors[5].r == 0xff && cur.colors[5].g == 0 && cur.colors[5].b == 0xff);
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_COLOR_PALETTE_DEFAULT, &cur), 0);
        CHECK(memcmp(&cur, &p, sizeof p) == 0);
        /* Null returns to the built-in palette, unlike the foreground, which then has no default
           at all. */
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_COLOR_PALETTE, NULL), 0);
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_COLOR_PALETTE_DEFAULT, &cur), 0);
        CHECK(cur.colors[4].g != 7);
    }
    rezeded_terminal_free(t);
}

static void test_scrollback_limits(void) {
    RezededTerminal *t = make(80, 24);
    int i;
    g_case = "scrollback limits";
    for (i = 0; i < 3000; ++i)
        write_str(t, "a line of history that fills the scrollback\r\n");
    CHECK(get_u64(t, REZEDED_TERMINAL_GET_SCROLLBACK_ROWS) > 0);
    /* Null lifts the byte limit. "No limit" is reported as no value, and v keeps its 3. */
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_BYTES, NULL), 0);
    {
        uint64_t v = 3;
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_SCROLLBACK_MAX_BYTES, &v), -4);
        CHECK_EQ(v, 3);
    }
    {
        /* Zero is a limit, not the lack of one: it drops the history already held and is read back
           as 0 with a success code. */
        uint64_t zero = 0;
        RezededScrollbar sb;
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_BYTES, &zero), 0);
        CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_SCROLLBACK_ROWS), 0);
        CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_SCROLLBACK_MAX_BYTES), 0);
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_SCROLLBAR, &sb), 0);
        /* With the history gone the scrollbar covers just the 24 rows on screen. */
        CHECK_EQ(sb.total, 24);
        CHECK_EQ(sb.offset, 0);
        CHECK_EQ(sb.visible, 24);
        /* No history is kept from now on. */
        for (i = 0; i < 100; ++i)
            write_str(t, "more\r\n");
        CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_SCROLLBACK_ROWS), 0);
    }
    /* A row limit trims the oldest pages but keeps at least one page of rows. */
    {
        uint64_t none = 0xFFFFFFFFFFFFFFFFull, rows = 10;
        /* The byte limit has to go first, or it would trim the history before the row limit is
           tried. */
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_BYTES, NULL), 0);
        for (i = 0; i < 5000; ++i)
            write_str(t, "history\r\n");
        /* The count is exact because the history was empty and the cursor already stood on the
           bottom row: each of the 5,000 line ends scrolls one row out. */
        CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_SCROLLBACK_ROWS), 5000);
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_ROWS, &rows), 0);
        CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_SCROLLBACK_MAX_ROWS), 10);
        /* An exact 10 cannot be expected, since whole pages are dropped. The check asks only that
           fewer than 4,977 rows remain, so that something was trimmed. */
        CHECK(get_u64(t, REZEDED_TERMINAL_GET_SCROLLBACK_ROWS) < 5000 - 23);
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_ROWS, NULL), 0);
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_SCROLLBACK_MAX_ROWS, &none), -4);
    }
    rezeded_terminal_free(t);
}

static void test_modes(void) {
    RezededTerminal *t = make(80, 24);
    g_case = "modes";
    CHECK_EQ(set_mode(t, REZEDED_TERMINAL_SET_MODE_DEFAULT, 1049, 1), -2);
    /* Set through the key, 1049 changes only its flag; the screen stays the primary one. A
       program's own sequence does switch the screen, as test_bool_and_bytes_values shows. */
    CHECK_EQ(set_mode(t, REZEDED_TERMINAL_SET_MODE, 1049, 1), 0);
    CHECK_EQ(get_mode(t, 1049), 1);
    CHECK_EQ(get_u32(t, REZEDED_TERMINAL_GET_ACTIVE_SCREEN), REZEDED_SCREEN_PRIMARY);
    /* A default survives a full reset; a current value alone does not. */
    CHECK_EQ(set_mode(t, REZEDED_TERMINAL_SET_MODE_DEFAULT, 2027, 1), 0);
    CHECK_EQ(set_mode(t, REZEDED_TERMINAL_SET_MODE, 2004, 1), 0);
    CHECK_EQ(get_mode(t, 2004), 1);
    write_str(t, "\x1b"
                 "c");
    /* 2027 comes back because its default was changed, while 2004, set only as a current value,
       falls back to off. */
    CHECK_EQ(get_mode(t, 2027), 1);
    CHECK_EQ(get_mode(t, 2004), 0);
    /* 2026 through the key: no render hold. */
    {
        Record r;
        install_recorder(t, &r);
        /* The same mode sent by a program does start a hold, as test_replies checks, so the key
           and the sequence take different paths. */
        CHECK_EQ(set_mode(t, REZEDED_TERMINAL_SET_MODE, 2026, 1), 0);
        CHECK_EQ(r.holds_true, 0);
        CHECK_EQ(get_mode(t, 2026), 1);
    }
    /* A bool is its lowest bit. */
    {
        RezededModeValue mv;
        memset(&mv, 0, sizeof mv);
        /* The byte after the 16-bit number is written directly, since assigning to a bool would
           turn every nonzero value into 1. 0xFE has its lowest bit clear and means off; 0x03 has
           it set and means on. */
        mv.mode = 2004;
        *((uint8_t *)&mv + 2) = 0xFE;
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_MODE, &mv), 0);
        CHECK_EQ(get_mode(t, 2004), 0);
        *((uint8_t *)&mv + 2) = 0x03;
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_MODE, &mv), 0);
        CHECK_EQ(get_mode(t, 2004), 1);
    }
    /* The mouse tracking key follows any of the four tracking modes. */
    write_str(t, "\x1b[?1002h");
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_MOUSE_TRACKING), 1);
    write_str(t, "\x1b[?1002l");
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_MOUSE_TRACKING), 0);
    rezeded_terminal_free(t);
}

static void test_bool_and_bytes_values(void) {
    RezededTerminal *t = make(80, 24);
    uint8_t b;
    RezededBytes v, got;
    g_case = "bool and bytes values";
    /* As in test_modes, only the lowest bit counts: 0xFE is off although it is not zero, and 0x81
       is on. */
    b = 0xFE;
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_FILE, &b), 0);
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_FILE), 0);
    b = 0x81;
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_FILE, &b), 0);
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_FILE), 1);
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_SHM, &b), 0);
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_SHM), 1);
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_SHM, NULL), 0);
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_SHM), 0);

    /* The length excludes the terminating zero, and the title comes back with the same 9 bytes. */
    v.ptr = u8("the title");
    v.len = 9;
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_TITLE, &v), 0);
    CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_TITLE, &got), 0);
    CHECK(got.len == 9 && memcmp(got.ptr, "the title", 9) == 0);
    /* A program's empty title: empty, with a pointer. */
    write_str(t, "\x1b]2;\x07");
    CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_TITLE, &got), 0);
    CHECK(got.ptr != NULL && got.len == 0);
    /* Null with length 0 is accepted as an empty directory, whereas bytes_null_with_length shows
       the refusal for any text that is claimed but absent. */
    v.ptr = NULL;
    v.len = 0;
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_PWD, &v), 0);

    /* The temporary directory is copied and applies to both screens. */
    {
        char dir[16] = "/tmp/kitty";
        v.ptr = u8(dir);
        v.len = strlen(dir);
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &v), 0);
        /* Changes the caller's buffer to "/Xmp/kitty" after the call. Reading "/tmp/kitty" back
           shows that the terminal does not refer to this memory any more. */
        dir[1] = 'X';
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &got),
                 0);
        CHECK(got.len == 10 && memcmp(got.ptr, "/tmp/kitty", 10) == 0);
        write_str(t, "\x1b[?1049h");
        CHECK_EQ(get_u32(t, REZEDED_TERMINAL_GET_ACTIVE_SCREEN), REZEDED_SCREEN_ALTERNATE);
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &got),
                 0);
        CHECK(got.len == 10 && memcmp(got.ptr, "/tmp/kitty", 10) == 0);
        /* 1,024 bytes is the longest directory accepted. The text is all from g_long, which must
           have been filled before this test runs. */
        v.len = 1024;
        v.ptr = u8(g_long);
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &v), 0);
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &got),
                 0);
        CHECK_EQ(got.len, 1024);
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_TEMP_DIR, NULL),
                 0);
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &got),
                 0);
        CHECK(got.ptr != NULL && got.len == 0);
    }
    /* Storage limit on every existing screen. */
    {
        /* The limit is set while the alternate screen is active and read again after the return to
           the primary one, so a limit applied only to the active screen would fail. */
        uint64_t limit = 12345;
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_STORAGE_LIMIT, &limit),
                 0);
        CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_STORAGE_LIMIT), 12345);
        write_str(t, "\x1b[?1049l");
        CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_STORAGE_LIMIT), 12345);
        /* Null restores the default seen on a new terminal, 10,000,000, rather than removing the
           limit. */
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_STORAGE_LIMIT, NULL), 0);
        CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_STORAGE_LIMIT), 10000000);
    }
    {
        uint64_t n = 12;
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CLIPBOARD_WRITE_MAX_BYTES, &n), 0);
        CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_CLIPBOARD_WRITE_MAX_BYTES), 12);
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CLIPBOARD_WRITE_MAX_BYTES, NULL), 0);
        CHECK_EQ(get_u64(t, REZEDED_TERMINAL_GET_CLIPBOARD_WRITE_MAX_BYTES), 67108864);
    }
    rezeded_terminal_free(t);
}

static void test_replies(void) {
    RezededTerminal *t = make(80, 24);
    Record r;
    RezededBytes name;
    char want[300];
    size_t i;
    g_case = "replies";
    install_recorder(t, &r);
    /* The longest name allowed, 128 bytes of 'a'. */
    name.ptr = u8(g_long);
    name.len = 128;
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_XTGETTCAP_NAME, &name), 0);
    write_str(t, "\x1bP+q544E\x1b\\");
    /* The reply spells the name in hex, and 'a' is 61, so 128 bytes become 256 digits. With 10
       bytes before them, 2 after and the final zero, that is 269 of the 300 bytes in want. */
    strcpy(want, "\x1bP1+r544E=");
    for (i = 0; i < 128; ++i)
        strcat(want, "61");
    strcat(want, "\x1b\\");
    CHECK(strcmp(r.pty, want) == 0);

    /* Stand-in answers while the query callbacks are unset. */
    r.pty_len = 0;
    /* The first byte is cleared along with the length: if no reply came, the old text would
       otherwise still be there for strcmp. */
    r.pty[0] = 0;
    write_str(t, "\x1b[c");
    CHECK(strcmp(r.pty, "\x1b[?62;22c") == 0);
    r.pty_len = 0;
    r.pty[0] = 0;
    write_str(t, "\x05");
    CHECK_EQ(r.pty_len, 0);

    /* Title report only when switched on. */
    r.pty_len = 0;
    write_str(t, "\x1b]2;abc\x07\x1b[21t");
    CHECK_EQ(r.pty_len, 0);
    /* The title change is reported to the callback even though the request for a title report
       stays unanswered. */
    CHECK_EQ(r.titles, 1);
    {
        uint8_t on = 1;
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_TITLE_REPORT, &on), 0);
        write_str(t, "\x1b[21t");
        CHECK(r.pty_len > 0 && strstr(r.pty, "abc") != NULL);
    }
    /* Effects reach their callbacks. */
    write_str(t, "\x07\x1b]7;file://host/dir\x07\x1b[?2026h\x1b"
                 "c");
    /* The only bell is the first byte of that write. The BEL after each title and directory just
       ends its string and must not ring. */
    CHECK_EQ(r.bells, 1);
    CHECK_EQ(r.pwds, 1);
    CHECK_EQ(r.holds_true, 1);
    CHECK_EQ(r.resets, 1);
    /* Removing a callback stops it. */
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_BELL, NULL), 0);
    /* Whether the bell rings is visible only in the counter, which has to stay at 1. */
    write_str(t, "\x07");
    CHECK_EQ(r.bells, 1);
    rezeded_terminal_free(t);
}

/*
 * The checksum-extension flags set through the handle are the default that
 * both resets go back to, whatever XTCHECKSUM chose meanwhile. Flags 23:
 * the plain sum, no attribute weights, every cell counted (blanks as
 * spaces), raw code points; flags 0 negate the sum and skip blanks.
 */
static void test_checksum_flags_after_resets(void) {
    /* Each case changes the flags, resets the terminal or does both between setting the flags and
       asking for the sums, so the expected sums reveal which flags are in force. */
    static const struct {
        const char *name;
        const char *between; /* after the flags are set, before "A" */
        const char *want_a;  /* the cell holding "A" */
        const char *want_ab; /* "A" and the blank after it */
        const char *want_b;  /* a blank cell alone */
    } cases[] = {
        {"as set", "", "0041", "0061", "0020"},
        {"after XTCHECKSUM 0", "\x1b[0#y", "FFBF", "FFBF", "0000"},
        {"after full reset", "\x1b[0#y\033c", "0041", "0061", "0020"},
        {"after soft reset", "\x1b[0#y\x1b[!p", "0041", "0061", "0020"},
        {"after both", "\033c\x1b[0#y\x1b[!p\033c", "0041", "0061", "0020"},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* A fresh terminal for each case, since flags chosen by one would carry over into the
           next. */
        RezededTerminal *t = make(10, 3);
        Record r;
        uint8_t flags = 23, on = 1;
        char want[64];
        g_case = cases[i].name;
        install_recorder(t, &r);
        /* Checksum reports have to be switched on before requests are sent. */
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CHECKSUM_REPORTS, &on), 0);
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CHECKSUM_FLAGS, &flags), 0);
        /* The cases write the full reset with an octal escape, which ends after three digits. With
           a hex escape the "c" that follows would be read as one more digit. */
        write_str(t, cases[i].between);
        write_str(t, "\x1b[HA");
        /* Drops anything written so far, so the buffer will hold the three checksum replies only. */
        r.pty_len = 0;
        r.pty[0] = 0;
        /* The fields are request number, page, top, left, bottom and right. Request 1 covers the
           cell with "A", request 2 that cell and the blank beside it, request 3 the blank alone. */
        write_str(t, "\x1b[1;1;1;1;1;1*y\x1b[2;1;1;1;1;2*y\x1b[3;1;1;2;1;2*y");
        /* "A" is 41 and a blank 20 in hex. With flags 23 the sums are 0041, 0061 and 0020. With
           flags 0 they are negated in 16 bits, 10000 - 41 = FFBF, and as the blank is skipped the
           second is FFBF again and the third 0000. */
        snprintf(want, sizeof want, "\x1bP1!~%s\x1b\\\x1bP2!~%s\x1b\\\x1bP3!~%s\x1b\\",
                 cases[i].want_a, cases[i].want_ab, cases[i].want_b);
        CHECK(strcmp(r.pty, want) == 0);
        /* Starts after the leading escape, so the output does not open a control string on the
           screen where the test runs. */
        if (strcmp(r.pty, want) != 0) fprintf(stderr, "  got %s\n", r.pty + 1);
        rezeded_terminal_free(t);
    }
}

static void test_resize_reports(void) {
    RezededTerminal *t = make(100, 30);
    Record r;
    g_case = "resize reports";
    install_recorder(t, &r);
    write_str(t, "\x1b[?2048h");
    /* Discards any reply made when the mode was switched on, so that the counter holds reports of
       the resize alone. */
    r.pty_len = 0;
    r.pty_calls = 0;
    CHECK_EQ(rezeded_terminal_resize(t, 80, 24, 10, 20), 0);
    CHECK_EQ(r.pty_calls, 1);
    /* The fields are rows, columns, height and width in pixels: 24 rows of 20 make 480, and 80
       columns of 10 make 800. */
    CHECK(strcmp(r.pty, "\x1b[48;24;80;480;800t") == 0);
    CHECK_EQ(get_u32(t, REZEDED_TERMINAL_GET_WIDTH_PX), 800);
    CHECK_EQ(get_u32(t, REZEDED_TERMINAL_GET_HEIGHT_PX), 480);
    CHECK_EQ(get_u16(t, REZEDED_TERMINAL_GET_COLS), 80);

    /* The same size still ends synchronized output and reports. */
    write_str(t, "\x1b[?2026h");
    CHECK_EQ(r.holds_true, 1);
    r.pty_len = 0;
    r.pty_calls = 0;
    CHECK_EQ(rezeded_terminal_resize(t, 80, 24, 10, 20), 0);
    /* The hold begun by the program must be ended with a callback of its own, since the host would
       otherwise go on waiting to draw. */
    CHECK_EQ(r.holds_false, 1);
    CHECK_EQ(get_mode(t, 2026), 0);
    CHECK_EQ(r.pty_calls, 1);

    /* Refused sizes: nothing reported, nothing changed. */
    r.pty_calls = 0;
    write_str(t, "\x1b[?2026h");
    /* A refused size is turned down before any side effect: the hold stays on, and holds_false
       still has its 1 from the resize above. */
    CHECK_EQ(rezeded_terminal_resize(t, 0, 24, 10, 20), -2);
    CHECK_EQ(r.pty_calls, 0);
    CHECK_EQ(get_mode(t, 2026), 1);
    CHECK_EQ(r.holds_false, 1);
    CHECK_EQ(get_u16(t, REZEDED_TERMINAL_GET_COLS), 80);

    /* The largest size the interface can name. */
    CHECK_EQ(rezeded_terminal_resize(t, 2, 65535, 0xFFFFFFFFu, 0xFFFFFFFFu), 0);
    CHECK_EQ(get_u16(t, REZEDED_TERMINAL_GET_ROWS), 65535);
    /* The true height does not fit in 32 bits. A wrapped product would read 0xFFFF0001, so this
       value shows that it is held at the maximum instead. */
    CHECK_EQ(get_u32(t, REZEDED_TERMINAL_GET_HEIGHT_PX), 0xFFFFFFFFu);
    /* Shrinking from 65,535 rows to 3 has to work as well. */
    CHECK_EQ(rezeded_terminal_resize(t, 3, 3, 1, 1), 0);
    rezeded_terminal_free(t);
}

/* Writes of nothing change nothing and call nothing. */
static void test_empty_writes(void) {
    RezededTerminal *t = make(80, 24);
    Record r;
    Fingerprint a, b;
    g_case = "empty writes";
    install_recorder(t, &r);
    fingerprint(t, &a);
    /* Three kinds of nothing: no length, no data and no terminal. The bytes are a bell, so wrongly
       processed input would show in the counter even if the state stayed the same. */
    rezeded_terminal_vt_write(t, u8("\x07"), 0);
    rezeded_terminal_vt_write(t, NULL, 5);
    rezeded_terminal_vt_write(NULL, u8("\x07"), 1);
    fingerprint(t, &b);
    CHECK(same(&a, &b));
    CHECK_EQ(r.bells, 0);
    rezeded_terminal_free(t);
}

/* One call, byte by byte and irregular pieces give the same terminal. */
static void test_slicing_is_invisible(void) {
    char input[10000 + 1];
    size_t i, n = 0;
    /* A fixed seed and a simple generator give the same input on every run. */
    unsigned seed = 12345;
    /* All three need the same size, since wrapping and scrolling depend on it. */
    RezededTerminal *one = make(83, 21), *bytes = make(83, 21), *pieces = make(83, 21);
    Fingerprint a, b, c;
    g_case = "slicing";
    while (n < 10000) {
        static const char *parts[] = {
            "text ",  "\x1b[31m",  "\xc3\xa9",           "\xe2\x94\x80",
            "\r\n",   "\x1b[2;5H", "\x1b]2;t\x07",       "\x1b[?2004h",
            "\t",     "\x1b[K",    "\x1b[1;4;38;5;200m", "\xf0\x9f\x98\x80",
            "\x1b[3S"};
        const char *p;
        seed = seed * 1103515245u + 12345u;
        /* The upper bits are used because the low bits of such a generator repeat after a short
           cycle. */
        p = parts[(seed >> 16) % (sizeof parts / sizeof parts[0])];
        /* Stops at the first piece that would not fit, so the input is made of whole pieces and n
           may end a little below 10,000. */
        if (n + strlen(p) > 10000) break;
        memcpy(input + n, p, strlen(p));
        n += strlen(p);
    }
    rezeded_terminal_vt_write(one, u8(input), n);
    for (i = 0; i < n; ++i)
        rezeded_terminal_vt_write(bytes, u8(input) + i, 1);
    for (i = 0; i < n;) {
        size_t k;
        seed = seed * 1103515245u + 12345u;
        /* Between 1 and 5,000 bytes, so each round advances; the next line cuts the last piece to
           what is left. */
        k = 1 + (seed >> 16) % 5000;
        if (k > n - i) k = n - i;
        rezeded_terminal_vt_write(pieces, u8(input) + i, k);
        i += k;
    }
    fingerprint(one, &a);
    fingerprint(bytes, &b);
    fingerprint(pieces, &c);
    /* Both are compared with the terminal that got everything in one call, which also makes them
       equal to each other. */
    CHECK(same(&a, &b));
    CHECK(same(&a, &c));
    rezeded_terminal_free(one);
    rezeded_terminal_free(bytes);
    rezeded_terminal_free(pieces);
}

static void test_memory_stats(void) {
    RezededTerminal *t = make(80, 24);
    RezededMemoryStats s;
    g_case = "memory statistics";
    memset(&s, 0xAB, sizeof s);
    /* The caller has to state the size before the call; the value is left as it was, which a check
       below confirms. */
    s.size = 112;
    CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_MEMORY_STATS, &s), 0);
    /* The flag byte lies right behind the 8-byte size. It must be 1, whereas the filler would read
       0xAB. */
    CHECK_EQ(*((uint8_t *)&s + 8), 1);
    /* Only the first byte of the valid word is written. */
    CHECK_EQ(*((uint8_t *)&s + 9), 0xAB);
    CHECK_EQ(s.size, 112);
    CHECK(s.primary_nodes >= 1);
    CHECK(s.primary_page_bytes >= 397312);
    CHECK(s.primary_held_bytes >= s.primary_page_bytes);
    CHECK_EQ(s.primary_compressed_nodes, 0);
    /* A new terminal has no pages for the alternate screen; they appear once a program first
       switches to it, as the end of this test shows. */
    CHECK_EQ(s.alternate_nodes, 0);
    CHECK_EQ(s.alternate_page_bytes, 0);
    CHECK_EQ(s.alternate_held_bytes, 0);
    write_str(t, "\x1b[?1049h");
    /* The struct is used again without setting its size, which still holds 112 from before. */
    CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_MEMORY_STATS, &s), 0);
    CHECK(s.alternate_nodes >= 1);
    rezeded_terminal_free(t);
}

static void test_cursor_defaults(void) {
    RezededTerminal *t = make(80, 24);
    uint32_t style = REZEDED_CURSOR_STYLE_BAR;
    uint8_t on = 1;
    g_case = "cursor defaults";
    CHECK_EQ(get_mode(t, 12), 0);
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_DEFAULT_CURSOR_BLINK, &on), 0);
    /* On a terminal whose program has not chosen a cursor, the blink default reaches mode 12 at
       once. */
    CHECK_EQ(get_mode(t, 12), 1);
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_DEFAULT_CURSOR_STYLE, &style), 0);
    /* After an explicit DECSCUSR the defaults no longer apply at once. */
    write_str(t, "\x1b[2 q");
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_DEFAULT_CURSOR_BLINK, NULL), 0);
    CHECK_EQ(get_mode(t, 12), 0);
    /* DECSCUSR 0 hands the cursor back to the defaults, so the next change of the blink default
       shows in mode 12 immediately again. */
    write_str(t, "\x1b[0 q");
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_DEFAULT_CURSOR_BLINK, &on), 0);
    CHECK_EQ(get_mode(t, 12), 1);
    rezeded_terminal_free(t);
}

static void test_parser_ground_and_failures(void) {
    RezededTerminal *t = make(80, 24);
    g_case = "parser ground";
    /* The sequence is left open after its first digit, so the parser is in the middle of it. */
    write_str(t, "\x1b[3");
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_PARSER_GROUND), 0);
    /* "1m" completes the sequence as 31m, but the byte after it opens a two-byte character. Half a
       character counts as not being at ground either. */
    write_str(t, "1m\xc3");
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_PARSER_GROUND), 0);
    write_str(t, "\xa9");
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_PARSER_GROUND), 1);
    {
        RezededStyle st;
        CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_CURSOR_STYLE, &st), 0);
        /* Colour 31 is palette entry 1, which proves that the digits 3 and 1 were joined across
           two writes. */
        CHECK_EQ(st.fg.tag, REZEDED_STYLE_COLOR_PALETTE);
        CHECK_EQ(st.fg.value[0], 1);
    }
    /* Prompt marks: at a prompt on the primary screen only. */
    write_str(t, "\r\n\x1b]133;A\x07$ ");
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_CURSOR_AT_PROMPT), 1);
    write_str(t, "\x1b[?1049h");
    CHECK_EQ(get_bool(t, REZEDED_TERMINAL_GET_CURSOR_AT_PROMPT), 0);
    rezeded_terminal_free(t);
}

/* ------------------------------------------------------------------------
 * Allocators.
 * ------------------------------------------------------------------------ */

static void exercise(RezededTerminal *t) {
    /* Runs through features that need memory: strings, both screens, scrollback, a hyperlink, a
       kept continuation, a palette and two resizes. The results are dropped on purpose, because
       under a failing allocator any of these calls may fail. */
    int i;
    RezededBytes v;
    uint64_t max = 65536;
    write_str(t, "\x1b]2;title\x07\x1b]7;file://h/d\x07\x1b[?1049hAlt\x1b[?1049l");
    for (i = 0; i < 400; ++i)
        write_str(t, "\x1b[1;31mred line with some text in it\x1b[0m\r\n");
    v.ptr = u8("/tmp");
    v.len = 4;
    (void)rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &v);
    /* The length is still 4 from the directory, which suits "name" too. */
    v.ptr = u8("name");
    (void)rezeded_terminal_set(t, REZEDED_TERMINAL_SET_XTGETTCAP_NAME, &v);
    (void)rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CONTINUATION_MAX_BYTES, &max);
    /* Ends inside a sequence, after the continuation limit was raised, so there is an open tail to
       keep while the palette and the size change. */
    write_str(t, "\x1b]8;;http://example\x1b\\link\x1b]8;;\x1b\\\x1b[3");
    {
        RezededPalette p;
        memset(&p, 3, sizeof p);
        (void)rezeded_terminal_set(t, REZEDED_TERMINAL_SET_COLOR_PALETTE, &p);
    }
    (void)rezeded_terminal_resize(t, 50, 10, 8, 16);
    (void)rezeded_terminal_resize(t, 130, 40, 8, 16);
}

static void test_counting_allocator(void) {
    Counting c;
    RezededAllocator a = counting_allocator(&c);
    RezededTerminal *t = NULL;
    g_case = "counting allocator";
    CHECK_EQ(rezeded_terminal_new(&a, &t, 80, 24), 0);
    exercise(t);
    /* The terminal must be released before the counters are read, or its own memory would count as
       left behind. */
    rezeded_terminal_free(t);
    CHECK_EQ(c.live, 0);
    CHECK_EQ(c.bad_free, 0);
    CHECK_EQ(c.misaligned, 0);
    /* Without this the zeros above would prove little, as they would also hold if the allocator
       had never been used. */
    CHECK(c.allocs > 0);
    counting_release(&c);
}

/* Every allocation failing in turn: -1 and nothing left, or success. */
static void test_failing_allocator(void) {
    size_t n;
    size_t total;
    {
        /* A first run without failures counts the allocations that creation makes. Both loops
           below depend on this number being the same each time. */
        Counting c;
        RezededAllocator a = counting_allocator(&c);
        RezededTerminal *t = NULL;
        CHECK_EQ(rezeded_terminal_new(&a, &t, 80, 24), 0);
        total = c.allocs;
        rezeded_terminal_free(t);
        counting_release(&c);
    }
    g_case = "failing creation";
    for (n = 1; n <= total; ++n) {
        Counting c;
        RezededAllocator a = counting_allocator(&c);
        /* Any value that is not null, to show that a failed creation clears the handle. */
        RezededTerminal *t = (RezededTerminal *)&c;
        /* Allocations are counted from 1, so n = 1 makes the very first one fail and n = total the
           last one of creation. */
        c.fail_at = n;
        CHECK_EQ(rezeded_terminal_new(&a, &t, 80, 24), -1);
        CHECK(t == NULL);
        CHECK_EQ(c.live, 0);
        CHECK_EQ(c.bad_free, 0);
        counting_release(&c);
    }
    /* Past creation: whatever fails, the release leaves nothing behind. */
    g_case = "failing use";
    /* Starting beyond total lets creation succeed, so the failure falls into exercise. There is no
       upper bound known in advance: if creation took 5 allocations and the whole run 12, n would
       go from 6 to 13. */
    for (n = total + 1;; ++n) {
        Counting c;
        RezededAllocator a = counting_allocator(&c);
        RezededTerminal *t = NULL;
        int reached;
        c.fail_at = n;
        CHECK_EQ(rezeded_terminal_new(&a, &t, 80, 24), 0);
        exercise(t);
        /* True if the run got as far as the allocation meant to fail. It is read before the
           release, so only creation and exercise count. */
        reached = c.allocs >= n;
        rezeded_terminal_free(t);
        CHECK_EQ(c.live, 0);
        CHECK_EQ(c.bad_free, 0);
        counting_release(&c);
        /* Leaves the loop only after the checks, so the last run, in which nothing failed, is
           checked for leftovers too. */
        if (!reached) break;
    }
}

/* A failed copy leaves the earlier value in place. */
static void test_failing_sets(void) {
    Counting c;
    RezededAllocator a = counting_allocator(&c);
    RezededTerminal *t = NULL;
    RezededBytes v, got;
    g_case = "failing sets";
    CHECK_EQ(rezeded_terminal_new(&a, &t, 80, 24), 0);
    v.ptr = u8("/first");
    v.len = 6;
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &v), 0);
    /* Makes the very next allocation fail, whatever number the earlier calls have reached. */
    c.fail_at = c.allocs + 1;
    v.ptr = u8("/second");
    v.len = 7;
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &v), -1);
    CHECK_EQ(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &got), 0);
    /* The old directory must still be readable, so it may be given up only once the copy of the
       new one exists. */
    CHECK(got.len == 6 && memcmp(got.ptr, "/first", 6) == 0);
    c.fail_at = c.allocs + 1;
    v.ptr = u8(g_long);
    v.len = 300;
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_TITLE, &v), -1);
    rezeded_terminal_free(t);
    CHECK_EQ(c.live, 0);
    counting_release(&c);
}

/* ------------------------------------------------------------------------
 * A callback that calls into its own terminal.
 * ------------------------------------------------------------------------ */

static void bell_writes(RezededTerminal *t, void *ud) {
    Record *r = ud;
    /* Counted first, so the test sees that the callback ran even though its write has no effect.
       The bell inside that text would call this function again if nested input were processed. */
    ++r->nested_calls;
    /* Would print into the row the running action is working on. */
    write_str(t, "NESTED\x07");
}
static void bell_resizes(RezededTerminal *t, void *ud) {
    Record *r = ud;
    ++r->nested_calls;
    /* The refusal is stored for the test to check once the outer write has returned. */
    r->nested_result = rezeded_terminal_resize(t, 10, 5, 1, 1);
}
static void bell_frees(RezededTerminal *t, void *ud) {
    Record *r = ud;
    ++r->nested_calls;
    /* Asks for the release while the write that rang the bell is still running. The memory must
       outlast that write, because the terminal is still in use further up the stack. */
    rezeded_terminal_free(t);
    /* Still usable until the outer call returns. */
    r->nested_result = rezeded_terminal_get(t, REZEDED_TERMINAL_GET_COLS, &r->pty_len);
}
/* Reached from a resize that ends a hold, so the release is requested in the middle of a different
   outer call. */
static void hold_frees(RezededTerminal *t, void *ud, bool hold) {
    Record *r = ud;
    (void)hold;
    ++r->nested_calls;
    rezeded_terminal_free(t);
}

static void test_nested_calls(void) {
    Counting c;
    RezededAllocator a = counting_allocator(&c);
    RezededTerminal *t = NULL;
    Record r;
    g_case = "nested write";
    CHECK_EQ(rezeded_terminal_new(&a, &t, 80, 24), 0);
    memset(&r, 0, sizeof r);
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_USERDATA, &r), 0);
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_BELL, REZEDED_CALLBACK(bell_writes)), 0);
    /* The literal is cut after the bell because "c" and "d" are hex digits and would otherwise
       become part of the escape. */
    write_str(t, "ab\x07"
                 "cd");
    CHECK_EQ(r.nested_calls, 1);
    /* Four columns for "abcd". Had the nested text been printed, the cursor would stand further to
       the right. */
    CHECK_EQ(get_u16(t, REZEDED_TERMINAL_GET_CURSOR_X), 4);

    g_case = "nested resize";
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_BELL, REZEDED_CALLBACK(bell_resizes)), 0);
    r.nested_calls = 0;
    write_str(t, "\x07");
    CHECK_EQ(r.nested_calls, 1);
    /* The nested resize is refused with -2, and the width must still be 80 afterwards. */
    CHECK_EQ(r.nested_result, -2);
    CHECK_EQ(get_u16(t, REZEDED_TERMINAL_GET_COLS), 80);

    g_case = "nested free in a write";
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_BELL, REZEDED_CALLBACK(bell_frees)), 0);
    r.nested_calls = 0;
    r.nested_result = 99;
    /* The rest of the input after the bell is still processed safely. */
    write_str(t, "x\x07"
                 "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\x07");
    /* Both bells ring, so the release is requested twice within one write and must still happen
       only once, as bad_free shows below. */
    CHECK_EQ(r.nested_calls, 2);
    CHECK_EQ(r.nested_result, 0);
    /* The test itself never frees this terminal: it is gone when the outer write returns, and t
       must not be used from here on. */
    CHECK_EQ(c.live, 0);
    CHECK_EQ(c.bad_free, 0);
    counting_release(&c);

    g_case = "nested free in a resize";
    /* The counters were released above, so the allocator is set up afresh before the next terminal
       is made. */
    a = counting_allocator(&c);
    CHECK_EQ(rezeded_terminal_new(&a, &t, 80, 24), 0);
    memset(&r, 0, sizeof r);
    CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_USERDATA, &r), 0);
    CHECK_EQ(
        rezeded_terminal_set(t, REZEDED_TERMINAL_SET_RENDER_HOLD, REZEDED_CALLBACK(hold_frees)), 0);
    /* Set through the key, the mode starts no hold and calls nothing, so the terminal is still
       alive for the resize. */
    CHECK_EQ(set_mode(t, REZEDED_TERMINAL_SET_MODE, 2026, 1), 0);
    /* The resize ends synchronized output, which calls hold_frees. It must still finish and report
       success, with the release taking place before it returns to the test. */
    CHECK_EQ(rezeded_terminal_resize(t, 100, 30, 1, 1), 0);
    CHECK_EQ(r.nested_calls, 1);
    CHECK_EQ(c.live, 0);
    counting_release(&c);
}

/* How a widening reflow places the active area (set key 41). */
static uint64_t history_after_widening(int keep_first_row) {
    /* Returns the history rows before and after a widening from 20 to 40 columns. A zero argument
       switches the reflow key off first; any other leaves the terminal at its default. */
    RezededTerminal *t = make(20, 5);
    uint64_t before, after;
    int i;
    if (!keep_first_row) {
        uint8_t off = 0;
        CHECK_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_REFLOW_KEEPS_BOTTOM, &off), 0);
    }
    /* Ten short rows and 80 digits, which take 4 rows at 20 columns, make 14 rows; 5 are on screen
       and 9 are history. */
    for (i = 0; i < 10; ++i)
        write_str(t, "short\r\n");
    /* Soft-wrapped lines fill the active area. */
    write_str(t, "0123456789012345678901234567890123456789"
                 "0123456789012345678901234567890123456789");
    before = get_u64(t, REZEDED_TERMINAL_GET_SCROLLBACK_ROWS);
    /* At 40 columns the digits need only 2 rows, 12 in all. A screen that keeps to the bottom then
       leaves 7 in history, while one that keeps its first row leaves the 9 as they were. */
    CHECK_EQ(rezeded_terminal_resize(t, 40, 5, 1, 1), 0);
    after = get_u64(t, REZEDED_TERMINAL_GET_SCROLLBACK_ROWS);
    rezeded_terminal_free(t);
    /* Both counts are packed into one value, the earlier in the upper 32 bits: 9 and 7 would give
       (9 << 32) | 7. */
    return (before << 32) | after;
}

static void test_reflow_placement(void) {
    uint64_t r;
    g_case = "reflow placement, default";
    r = history_after_widening(1);
    /* By default rows come back from the history to fill the space that joining the wrapped lines
       set free. */
    CHECK((r & 0xFFFFFFFFu) < (r >> 32));
    g_case = "reflow placement, first row kept";
    r = history_after_widening(0);
    /* With the key off the history must stay exactly as long as it was. */
    CHECK_EQ(r & 0xFFFFFFFFu, r >> 32);
}

int main(void) {
    /* Several tests take long names, directories and titles from this buffer, so it is filled
       before any of them runs. */
    memset(g_long, 'a', sizeof g_long);
    test_refused_arguments();
    test_creation_defaults();
    test_colors();
    test_scrollback_limits();
    test_modes();
    test_bool_and_bytes_values();
    test_replies();
    test_checksum_flags_after_resets();
    test_resize_reports();
    test_empty_writes();
    test_slicing_is_invisible();
    test_memory_stats();
    test_cursor_defaults();
    test_parser_ground_and_failures();
    test_counting_allocator();
    test_failing_allocator();
    test_failing_sets();
    test_nested_calls();
    test_reflow_placement();
    printf("%d passed, %d failed\n", g_checks - g_failures, g_failures);
    /* Reduced to 0 or 1, because an exit status keeps only its low 8 bits on POSIX and 256
       failures would otherwise look like success. */
    return g_failures != 0;
}
