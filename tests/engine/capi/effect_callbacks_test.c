/*
 * The effect callbacks as a C host sees them, through the public header
 * only: what each callback is handed, what its answer turns into on the
 * wire, the engine's behaviour when it is unset, the checks on the host's
 * clipboard replies, and a callback that calls back into its own terminal.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rezeded.h"

/* Failed checks are counted and the run goes on, so one run can report several; main() turns the
   count into the exit status. */
static int failures = 0;

/* Evaluates its condition once and carries on after a failure, so code that depends on the
   condition needs a guard of its own. The do/while wrapper makes the macro a single statement,
   usable after an unbraced if. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

/* Compares what the program was sent with `want` (length given, NULs allowed). */
#define CHECK_PTY(want) check_pty(__LINE__, want, sizeof(want) - 1)

/* ------------------------------------------------------------------------
 * The recording host
 * ------------------------------------------------------------------------ */

typedef struct Host {
    /* Everything the engine has sent since the last check, gathered over however many writes it
       took. The bytes past pty_len are stale. */
    char pty[65536];
    size_t pty_len;
    /* Counts calls, not bytes. Checking the output does not clear it; only new_terminal() does, so
       a test can count the writes of its whole run. */
    size_t pty_writes;
    int bells;
    int titles;
    int resets;

    /* Answers. */
    int size_ok;
    /* Handed over even when size_ok is 0, which shows that the callback's return value decides and
       not the record. */
    RezededSizeAnswer size;
    int scheme_ok;
    uint32_t scheme;
    int da_ok;
    RezededDeviceAttributes da;
    RezededBytes enquiry;
    RezededBytes xtversion;

    /* Records seen. */
    RezededDesktopNotification notification;
    /* Holds the title, a bar and the body. Each part is cut to 31 characters, so the longest
       result is 31 + 1 + 31 and the terminator, exactly 64 bytes. */
    char notification_text[64];
    RezededProgressReport progress;
    int progress_calls;
    RezededSemanticPromptEvent prompt;
    char prompt_first[64];
    char prompt_second[64];
    RezededResizeWindowRequest resize;
    int resize_calls;
    RezededUnknownSequence unknown;
    char unknown_data[64];
    int unknown_calls;
    RezededProgramStatus status;
    /* The title and message buffers are larger than the 192 and 2048 bytes on_status() allows, so
       text within those limits is never cut here. */
    char status_id[64], status_app[64], status_title[256], status_message[4096];
    int status_calls;
} Host;

/* The one recorder all tests share. Its address is also the userdata, which lets on_write_pty()
   check that the pointer comes back unchanged. */
static Host host;

/* Turns a counted string into a C string, cutting it to cap - 1 bytes. The pointer must be
   non-null even for length 0: the engine marks an empty text by its length alone, and this check
   holds every copied field to that. */
static void copy_text(char *to, size_t cap, RezededBytes b) {
    size_t n = b.len < cap - 1 ? b.len : cap - 1;
    CHECK(b.ptr != NULL);
    memcpy(to, b.ptr, n);
    to[n] = 0;
}

/* Compares all output gathered since the last check, so missing and surplus bytes both fail. The
   line number comes from the macro, so a failure names the caller's line. */
static void check_pty(int line, const char *want, size_t len) {
    if (host.pty_len != len || memcmp(host.pty, want, len) != 0) {
        size_t i;
        fprintf(stderr, "%s:%d: pty got \"", __FILE__, line);
        for (i = 0; i < host.pty_len; i++) {
            unsigned char c = (unsigned char)host.pty[i];
            /* Control and non-ASCII bytes are printed as hex, so a failing sequence shows in the
               log instead of acting on the terminal that displays it. */
            if (c < 0x20 || c > 0x7e)
                fprintf(stderr, "\\x%02x", c);
            else
                fputc(c, stderr);
        }
        fprintf(stderr, "\"\n");
        failures++;
    }
    /* Cleared after a mismatch too, so one wrong reply does not spoil the checks that follow. */
    host.pty_len = 0;
}

static void on_write_pty(RezededTerminal *t, void *ud, const uint8_t *bytes, size_t len) {
    (void)t;
    CHECK(ud == &host);
    CHECK(bytes != NULL);
    CHECK(host.pty_len + len <= sizeof host.pty);
    /* The check above only counts the failure; this return is what keeps the copy inside the
       buffer. */
    if (host.pty_len + len > sizeof host.pty) return;
    memcpy(host.pty + host.pty_len, bytes, len);
    host.pty_len += len;
    host.pty_writes++;
}

static void on_bell(RezededTerminal *t, void *ud) {
    (void)t;
    (void)ud;
    host.bells++;
}
static void on_title(RezededTerminal *t, void *ud) {
    (void)t;
    (void)ud;
    host.titles++;
}
static void on_reset(RezededTerminal *t, void *ud) {
    (void)t;
    (void)ud;
    host.resets++;
}
static bool on_size(RezededTerminal *t, void *ud, RezededSizeAnswer *out) {
    (void)t;
    (void)ud;
    /* The engine must hand over a cleared record, so a field the host leaves alone reads as 0. */
    CHECK(out->rows == 0 && out->columns == 0);
    *out = host.size;
    return host.size_ok;
}
static bool on_scheme(RezededTerminal *t, void *ud, uint32_t *out) {
    (void)t;
    (void)ud;
    *out = host.scheme;
    return host.scheme_ok;
}
static bool on_da(RezededTerminal *t, void *ud, RezededDeviceAttributes *out) {
    /* Static storage starts out as all zero bits, so the memcmp below covers every field of the
       record at once. */
    static const RezededDeviceAttributes zero;
    (void)t;
    (void)ud;
    /* The record arrives zeroed. */
    CHECK(memcmp(out, &zero, sizeof zero) == 0);
    *out = host.da;
    return host.da_ok;
}
static RezededBytes on_enquiry(RezededTerminal *t, void *ud) {
    (void)t;
    (void)ud;
    /* Only a pointer and a length are returned, so the bytes have to outlive this call; the tests
       use string literals and a static array. */
    return host.enquiry;
}
static RezededBytes on_xtversion(RezededTerminal *t, void *ud) {
    (void)t;
    (void)ud;
    return host.xtversion;
}
static void on_notification(RezededTerminal *t, void *ud, const RezededDesktopNotification *n) {
    (void)t;
    (void)ud;
    /* The struct copy keeps the engine's pointers. After the write returns, the test looks only at
       the title's pointer and length; the text itself is copied out here. */
    host.notification = *n;
    copy_text(host.notification_text, 32, n->title);
    strcat(host.notification_text, "|");
    copy_text(host.notification_text + strlen(host.notification_text), 32, n->body);
}
static void on_progress(RezededTerminal *t, void *ud, const RezededProgressReport *r) {
    (void)t;
    (void)ud;
    host.progress = *r;
    host.progress_calls++;
}
static void on_prompt(RezededTerminal *t, void *ud, const RezededSemanticPromptEvent *e) {
    (void)t;
    (void)ud;
    host.prompt = *e;
    /* Both texts are copied during the call, because the test compares them only after the write
       has returned. */
    copy_text(host.prompt_first, sizeof host.prompt_first, e->first_text);
    copy_text(host.prompt_second, sizeof host.prompt_second, e->second_text);
}
static void on_resize(RezededTerminal *t, void *ud, const RezededResizeWindowRequest *r) {
    (void)t;
    (void)ud;
    host.resize = *r;
    host.resize_calls++;
}
static void on_unknown(RezededTerminal *t, void *ud, const RezededUnknownSequence *s) {
    (void)t;
    (void)ud;
    /* The value is a union, so kind must be looked at before choosing the osc or the apc member. */
    host.unknown = *s;
    copy_text(host.unknown_data, sizeof host.unknown_data,
              s->kind == REZEDED_UNKNOWN_SEQUENCE_OSC ? s->value.osc.data : s->value.apc.data);
    host.unknown_calls++;
}
static void on_status(RezededTerminal *t, void *ud, const RezededProgramStatus *s) {
    (void)t;
    (void)ud;
    host.status = *s;
    copy_text(host.status_id, sizeof host.status_id, s->id);
    copy_text(host.status_app, sizeof host.status_app, s->app);
    /* The limits are checked on the counted lengths, before copy_text() could hide an overlong
       text by cutting it. */
    CHECK(s->title.len <= 192);
    CHECK(s->message.len <= 2048);
    copy_text(host.status_title, sizeof host.status_title, s->title);
    copy_text(host.status_message, sizeof host.status_message, s->message);
    host.status_calls++;
}

/* What value points to depends on the key: the userdata itself, a callback, or a number such as
   the byte limit. NULL removes a callback. */
static void set(RezededTerminal *t, uint32_t key, const void *value) {
    int r = rezeded_terminal_set(t, key, value);
    if (r != REZEDED_RESULT_SUCCESS) {
        fprintf(stderr, "set key %u failed: %d\n", (unsigned)key, r);
        failures++;
    }
}

static void write_str(RezededTerminal *t, const char *s) {
    /* The length comes from strlen, so a test sequence cannot contain a NUL byte. */
    rezeded_terminal_vt_write(t, (const uint8_t *)s, strlen(s));
}

/* Clears the recorder and installs the two settings every test needs. Tests must fill in their
   answers after this call, since the memset would wipe them. read_answer and write_answer are not
   cleared here. */
static RezededTerminal *new_terminal(void) {
    RezededTerminal *t = NULL;
    CHECK(rezeded_terminal_new(NULL, &t, 80, 24) == REZEDED_RESULT_SUCCESS);
    memset(&host, 0, sizeof host);
    set(t, REZEDED_TERMINAL_SET_USERDATA, &host);
    set(t, REZEDED_TERMINAL_SET_WRITE_PTY, REZEDED_CALLBACK(on_write_pty));
    return t;
}

/* ------------------------------------------------------------------------
 * Unset callbacks and the permanent trampolines
 * ------------------------------------------------------------------------ */

static void test_unset_defaults(void) {
    RezededTerminal *t = new_terminal();
    /* ENQ has no default answer, so the host sees no bytes at all. */
    write_str(t, "\x05");
    CHECK_PTY("");
    /* The version query, unlike ENQ, is answered with a built-in name when there is no callback. */
    write_str(t, "\x1b[>q");
    CHECK_PTY("\x1bP>|zirozodevo\x1b\\");
    /* Three device attribute queries in one write. The replies must come back in the order asked,
       and the unit id is padded to eight hex digits even when it is 0. */
    write_str(t, "\x1b[c\x1b[>c\x1b[=c");
    CHECK_PTY("\x1b[?62;22c\x1b[>1;0;0c\x1bP!|00000000\x1b\\");
    write_str(t, "\x1b]7501;?\x07");
    CHECK_PTY("");
    /* Pixel size, text size and colour scheme are known only to the host, so without callbacks
       these queries stay unanswered instead of getting invented values. */
    write_str(t, "\x1b[14t\x1b[18t\x1b[?996n");
    CHECK_PTY("");
    /* Mode 5522 reads as reset without a clipboard-read callback. */
    write_str(t, "\x1b[?5522$p");
    CHECK_PTY("\x1b[?5522;0$y");
    rezeded_terminal_free(t);
}

static void test_size_and_color_scheme(void) {
    /* Host value 0 is reported as 2 and host value 1 as 1. An unknown value, or a false return
       with a good value, must send nothing. */
    static const struct {
        int ok;
        uint32_t value;
        const char *want;
    } schemes[] = {
        {1, 0, "\x1b[?997;2n"},
        {1, 1, "\x1b[?997;1n"},
        {1, 2, ""},
        {0, 1, ""},
    };
    size_t i;
    RezededTerminal *t = new_terminal();
    set(t, REZEDED_TERMINAL_SET_SIZE, REZEDED_CALLBACK(on_size));
    set(t, REZEDED_TERMINAL_SET_COLOR_SCHEME, REZEDED_CALLBACK(on_scheme));
    host.size_ok = 1;
    host.size.rows = 30;
    host.size.columns = 100;
    host.size.cell_width_px = 9;
    host.size.cell_height_px = 18;
    /* The replies put the vertical size first: 30 rows before 100 columns, then height 18 before
       width 9. The four numbers differ, so a swapped pair would show. */
    write_str(t, "\x1b[18t\x1b[16t");
    CHECK_PTY("\x1b[8;30;100t\x1b[6;18;9t");
    host.size_ok = 0;
    /* host.size still holds valid numbers here, so the silence comes from the false return alone. */
    write_str(t, "\x1b[18t");
    CHECK_PTY("");
    for (i = 0; i < sizeof schemes / sizeof schemes[0]; i++) {
        host.scheme_ok = schemes[i].ok;
        host.scheme = schemes[i].value;
        write_str(t, "\x1b[?996n");
        /* CHECK_PTY takes sizeof its argument and so works only on literals; for a table's pointer
           that would be the pointer's size. Such loops compare with strlen and clear pty_len
           themselves. */
        CHECK(host.pty_len == strlen(schemes[i].want) &&
              memcmp(host.pty, schemes[i].want, host.pty_len) == 0);
        host.pty_len = 0;
    }
    rezeded_terminal_free(t);
}

static void test_device_attributes(void) {
    char want[512];
    size_t i;
    int n;
    RezededTerminal *t = new_terminal();
    set(t, REZEDED_TERMINAL_SET_DEVICE_ATTRIBUTES, REZEDED_CALLBACK(on_da));
    /* False: the defaults. */
    write_str(t, "\x1b[c");
    CHECK_PTY("\x1b[?62;22c");

    /* 70 features claimed: only the record's 64 are sent. */
    host.da_ok = 1;
    /* The level leads the reply and the features follow it, so the expected text starts
       ESC[?65;1;2 and ends ;64c. */
    host.da.conformance_level = 65;
    for (i = 0; i < 64; i++)
        host.da.features[i] = (uint16_t)(i + 1);
    /* More than the array holds. An engine that trusted the count would read past features into
       the fields after it. */
    host.da.feature_count = 70;
    host.da.device_type = 41;
    host.da.firmware_version = 7;
    host.da.rom_cartridge = 3;
    host.da.unit_id = 0xABCDEF12u;
    write_str(t, "\x1b[c");
    /* The text needs 5 bytes for the start, 9 * 2 + 55 * 3 = 183 for the features and 1 for the
       final letter, 189 in all, well within want. */
    n = sprintf(want, "\x1b[?65");
    for (i = 0; i < 64; i++)
        n += sprintf(want + n, ";%u", (unsigned)(i + 1));
    sprintf(want + n, "c");
    CHECK(host.pty_len == strlen(want) && memcmp(host.pty, want, host.pty_len) == 0);
    host.pty_len = 0;
    /* Type, firmware and cartridge appear in that order, and the unit id is written as upper-case
       hex. */
    write_str(t, "\x1b[>c\x1b[=c");
    CHECK_PTY("\x1b[>41;7;3c\x1bP!|ABCDEF12\x1b\\");

    /* No features at all. */
    host.da.feature_count = 0;
    write_str(t, "\x1b[c");
    /* With no features the level is followed directly by the final letter, without a stray
       semicolon. */
    CHECK_PTY("\x1b[?65c");
    rezeded_terminal_free(t);
}

static void test_enquiry_and_xtversion(void) {
    static uint8_t long_answer[256];
    RezededTerminal *t = new_terminal();
    set(t, REZEDED_TERMINAL_SET_ENQUIRY, REZEDED_CALLBACK(on_enquiry));
    set(t, REZEDED_TERMINAL_SET_XTVERSION, REZEDED_CALLBACK(on_xtversion));

    /* The answer is sent as it stands, with no framing around it, unlike the version reply below. */
    host.enquiry.ptr = (const uint8_t *)"ok";
    host.enquiry.len = 2;
    write_str(t, "\x05");
    CHECK_PTY("ok");
    /* A null pointer claiming bytes is no answer, never read. */
    host.enquiry.ptr = NULL;
    host.enquiry.len = 5;
    write_str(t, "\x05");
    CHECK_PTY("");
    memset(long_answer, 'a', sizeof long_answer);
    host.enquiry.ptr = long_answer;
    /* An answer of 256 bytes is dropped whole; a shortened one would show up as output and fail
       the check. */
    host.enquiry.len = 256;
    write_str(t, "\x05");
    CHECK_PTY("");

    host.xtversion.ptr = (const uint8_t *)"host 1.0";
    host.xtversion.len = 8;
    write_str(t, "\x1b[>q");
    CHECK_PTY("\x1bP>|host 1.0\x1b\\");
    /* An unusable answer falls back to the built-in name here, whereas the same mistake in the
       enquiry reply gives silence. */
    host.xtversion.ptr = NULL;
    host.xtversion.len = 3;
    write_str(t, "\x1b[>q");
    CHECK_PTY("\x1bP>|zirozodevo\x1b\\");
    rezeded_terminal_free(t);
}

static void test_event_records(void) {
    RezededTerminal *t = new_terminal();
    set(t, REZEDED_TERMINAL_SET_BELL, REZEDED_CALLBACK(on_bell));
    set(t, REZEDED_TERMINAL_SET_TITLE_CHANGED, REZEDED_CALLBACK(on_title));
    set(t, REZEDED_TERMINAL_SET_DESKTOP_NOTIFICATION, REZEDED_CALLBACK(on_notification));
    set(t, REZEDED_TERMINAL_SET_PROGRESS_REPORT, REZEDED_CALLBACK(on_progress));
    set(t, REZEDED_TERMINAL_SET_SEMANTIC_PROMPT, REZEDED_CALLBACK(on_prompt));
    set(t, REZEDED_TERMINAL_SET_RESIZE_WINDOW, REZEDED_CALLBACK(on_resize));
    set(t, REZEDED_TERMINAL_SET_RESET, REZEDED_CALLBACK(on_reset));

    /* The second BEL only ends the title sequence. It must not ring, which is why one bell is
       expected and not two. */
    write_str(t, "\x07\x1b]2;hello\x07");
    CHECK(host.bells == 1 && host.titles == 1);

    write_str(t, "\x1b]777;notify;Title;Body text\x07");
    CHECK(strcmp(host.notification_text, "Title|Body text") == 0);
    /* OSC 9 has no title: an empty string, never a null pointer. */
    write_str(t, "\x1b]9;just a body\x07");
    CHECK(host.notification.title.ptr != NULL && host.notification.title.len == 0);

    /* OSC 9 also carries notifications; a body starting with 4; and a state is taken as a progress
       report instead. */
    write_str(t, "\x1b]9;4;1;40\x07");
    CHECK(host.progress.state == 1 && host.progress.progress == 40);
    /* A state sent without a number must give the "none" value, not the 40 left from the report
       before. */
    write_str(t, "\x1b]9;4;3\x07");
    CHECK(host.progress.state == 3 && host.progress.progress == REZEDED_PROGRESS_NONE);

    /* The event is packed into 64 bits, with the prompt kind in the upper half and the event in
       the lower. k=s gives kind 3. */
    write_str(t, "\x1b]133;A;k=s\x07");
    CHECK(host.prompt.event == ((uint64_t)3 << 32 | REZEDED_PROMPT_EVENT_PROMPT_START));
    CHECK(!host.prompt.exit_status_present && host.prompt.exit_status == 0);
    /* The command line arrives percent-encoded and is handed over decoded: %20 becomes a space. */
    write_str(t, "\x1b]133;C;cmdline_url=ls%20-l\x07");
    CHECK(host.prompt.event == REZEDED_PROMPT_EVENT_COMMAND_START);
    CHECK(strcmp(host.prompt_first, "ls -l") == 0);
    /* A signed exit status travels as its bit pattern. */
    write_str(t, "\x1b]133;D;-1;err=boom\x07");
    CHECK(host.prompt.event == REZEDED_PROMPT_EVENT_COMMAND_END);
    CHECK(host.prompt.exit_status_present && host.prompt.exit_status == 0xFFFFFFFFu);
    CHECK(strcmp(host.prompt_second, "boom") == 0);

    /* The same CSI 8 form the engine sends as a size report is a resize request when a program
       writes it. */
    write_str(t, "\x1b[8;30;100t");
    CHECK(host.resize_calls == 1 && host.resize.kind == 0 && host.resize.rows == 30 &&
          host.resize.columns == 100);

    /* The two reports above have already been counted; clearing the counter lets the check below
       see only the one caused by the reset. */
    host.progress_calls = 0;
    /* The literal is split because c is a hex digit: written together, \x1bc would be read as a
       single escape. */
    write_str(t, "\x1b"
                 "c");
    CHECK(host.resets == 1);
    /* A reset also sends a progress report with state 0, so a host that shows a progress bar knows
       to take it down. */
    CHECK(host.progress_calls == 1 && host.progress.state == 0 &&
          host.progress.progress == REZEDED_PROGRESS_NONE);
    rezeded_terminal_free(t);
}

/* ------------------------------------------------------------------------
 * Effects that exist only while their callback is set
 * ------------------------------------------------------------------------ */

static void test_unknown_sequence(void) {
    /* Applies to the sequence's data without its introducer and terminator. The limit is set
       before the callback is, and must still hold once the callback arrives. */
    uint64_t limit = 8;
    RezededTerminal *t = new_terminal();
    set(t, REZEDED_TERMINAL_SET_UNKNOWN_SEQUENCE_MAX_BYTES, &limit);
    write_str(t, "\x1b]9999;ab\x07");
    CHECK(host.unknown_calls == 0);
    set(t, REZEDED_TERMINAL_SET_UNKNOWN_SEQUENCE, REZEDED_CALLBACK(on_unknown));
    /* The data "9999;ab" is 7 bytes, within the limit of 8, so it arrives whole. */
    write_str(t, "\x1b]9999;ab\x07");
    CHECK(host.unknown_calls == 1 && host.unknown.kind == REZEDED_UNKNOWN_SEQUENCE_OSC);
    CHECK(!host.unknown.value.osc.truncated && host.unknown.value.osc.bel_terminated == 1);
    CHECK(strcmp(host.unknown_data, "9999;ab") == 0);
    /* This data is 5 + 8 = 13 bytes, over the limit of 8, so it is reported as truncated. It ends
       with ESC \, so the BEL flag must be 0. */
    write_str(t, "\x1b]9999;abcdefgh\x1b\\");
    CHECK(host.unknown_calls == 2 && host.unknown.value.osc.truncated &&
          host.unknown.value.osc.bel_terminated == 0);
    /* The leading letter of an APC string belongs to the data, just as the number does for an OSC. */
    write_str(t, "\x1b_Zxy\x1b\\");
    CHECK(host.unknown_calls == 3 && host.unknown.kind == REZEDED_UNKNOWN_SEQUENCE_APC);
    CHECK(!host.unknown.value.apc.truncated && strcmp(host.unknown_data, "Zxy") == 0);
    /* Removed: the effect is gone again. */
    set(t, REZEDED_TERMINAL_SET_UNKNOWN_SEQUENCE, NULL);
    write_str(t, "\x1b]9999;ab\x07");
    CHECK(host.unknown_calls == 3);
    rezeded_terminal_free(t);
}

static void test_program_status(void) {
    /* base64 "Build" = QnVpbGQ=, "Deploy" = RGVwbG95, "done soon" = ZG9uZSBzb29u */
    static const struct {
        /* Each row sends one status and lists the record expected from it. A bad field is dropped
           while the rest of the status still counts: an app name with a space arrives empty, but
           its id is kept. When a key is repeated, the last value wins. */
        const char *seq;
        /* States are numbered idle 0, working 1, done 2, blocked 3. The kind is kept only for a
           blocked status, so the same kind=question gives 0 under working and 2 under blocked. */
        uint32_t state, kind;
        /* 255 means no progress. The value 101 is out of range and becomes 255, and a done status
           loses its 40 as well, while working and blocked keep theirs. */
        uint8_t progress;
        const char *id, *app, *title, *message;
    } cases[] = {
        {"\x1b]7501;state=working:progress=101\x07", 1, 0, 255, "", "", "", ""},
        {"\x1b]7501;state=working:progress=40:kind=question\x07", 1, 0, 40, "", "", "", ""},
        {"\x1b]7501;state=done:progress=40\x07", 2, 0, 255, "", "", "", ""},
        {"\x1b]7501;state=blocked:kind=question:progress=7\x07", 3, 2, 7, "", "", "", ""},
        {"\x1b]7501;state=idle:app=my app:id=a/b\x07", 0, 0, 255, "a/b", "", "", ""},
        {"\x1b]7501;state=idle:app=tool-1.2\x07", 0, 0, 255, "", "tool-1.2", "", ""},
        {"\x1b]7501;state=idle:title=QnVpbGQ=:title=RGVwbG95:msg=ZG9uZSBzb29u\x07", 0, 0, 255, "",
         "", "Deploy", "done soon"},
    };
    size_t i;
    RezededTerminal *t = new_terminal();
    write_str(t, "\x1b]7501;state=working\x07");
    CHECK(host.status_calls == 0);
    set(t, REZEDED_TERMINAL_SET_PROGRAM_STATUS, REZEDED_CALLBACK(on_status));
    write_str(t, "\x1b]7501;?\x07");
    /* Only the first 16 bytes are compared, up to the equals sign, so the list of states behind it
       can grow without breaking this test. */
    CHECK(host.pty_len > 0 && memcmp(host.pty, "\x1b]7501;?:states=", 16) == 0);
    host.pty_len = 0;
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        /* Reset for each row, so a status that never arrives is noticed instead of the previous
           row's record being compared again. */
        host.status_calls = 0;
        write_str(t, cases[i].seq);
        if (host.status_calls != 1) {
            fprintf(stderr, "program status case %u: no call\n", (unsigned)i);
            failures++;
            continue;
        }
        if (host.status.state != cases[i].state || host.status.kind != cases[i].kind ||
            host.status.progress != cases[i].progress || strcmp(host.status_id, cases[i].id) ||
            strcmp(host.status_app, cases[i].app) || strcmp(host.status_title, cases[i].title) ||
            strcmp(host.status_message, cases[i].message)) {
            fprintf(stderr, "program status case %u: %u %u %u \"%s\" \"%s\" \"%s\" \"%s\"\n",
                    (unsigned)i, (unsigned)host.status.state, (unsigned)host.status.kind,
                    (unsigned)host.status.progress, host.status_id, host.status_app,
                    host.status_title, host.status_message);
            failures++;
        }
    }
    /* A full reset clears the status. */
    host.status_calls = 0;
    write_str(t, "\x1b"
                 "c");
    /* The reset is delivered as a record of its own, with state 5 and empty texts, so the host
       learns that the old status is gone. */
    CHECK(host.status_calls == 1 && host.status.state == 5 && host.status.title.len == 0);
    set(t, REZEDED_TERMINAL_SET_PROGRAM_STATUS, NULL);
    write_str(t, "\x1b]7501;?\x07");
    CHECK_PTY("");
    rezeded_terminal_free(t);
}

/* ------------------------------------------------------------------------
 * Clipboard requests and the checks on the host's replies
 * ------------------------------------------------------------------------ */

typedef struct ReadAnswer {
    /* A whole record, with room past the known fields for the tail check. */
    union {
        /* Shares its storage with bytes, so a test can claim a record larger than the struct and
           set a byte beyond its end without leaving the union. */
        RezededClipboardReadReply reply;
        uint8_t bytes[96];
    } r;
    /* When 0, the callback returns without answering. When twice is set, it gives the same answer
       a second time. */
    int call_reply;
    int twice;
    /* What the request carried. */
    uint32_t clipboard;
    size_t types;
    char first_type[64];
    int list, granted, password_given;
    char name[64];
} ReadAnswer;
/* Not cleared by new_terminal(). read_reply_data() resets the answer half, and each callback
   overwrites the request half. */
static ReadAnswer read_answer;

static void on_clipboard_read(RezededTerminal *t, void *ud, const RezededClipboardReadRequest *r) {
    (void)t;
    (void)ud;
    read_answer.clipboard = r->clipboard;
    read_answer.types = r->mime_type_count;
    /* A request that names no types must carry a null array, and one that names some must not. */
    CHECK((r->mime_types == NULL) == (r->mime_type_count == 0));
    read_answer.first_type[0] = 0;
    if (r->mime_type_count)
        copy_text(read_answer.first_type, sizeof read_answer.first_type, r->mime_types[0]);
    read_answer.list = r->list;
    read_answer.granted = r->granted;
    read_answer.password_given = r->password_given;
    copy_text(read_answer.name, sizeof read_answer.name, r->name);
    /* The request has been recorded by now, so a test can inspect it even when no reply is given. */
    if (!read_answer.call_reply) return;
    r->reply(r, &read_answer.r.reply);
    if (read_answer.twice) r->reply(r, &read_answer.r.reply);
}

/* Static because the reply only points at it, and the engine reads it after read_reply_data() has
   returned. The null-mime case damages it, so it is filled in anew each time. */
static RezededClipboardItem hi_item;

/* Builds a reply the engine must accept: one text/plain item holding "hi". The tests then spoil a
   single part of it. Clearing the whole union also removes a tail byte set by an earlier case. */
static void read_reply_data(void) {
    memset(&read_answer.r, 0, sizeof read_answer.r);
    hi_item.mime.ptr = (const uint8_t *)"text/plain";
    hi_item.mime.len = 10;
    hi_item.data.ptr = (const uint8_t *)"hi";
    hi_item.data.len = 2;
    /* Tells the engine how much of the record the host knows about; the malformed cases below turn
       on this number. */
    read_answer.r.reply.size = sizeof(RezededClipboardReadReply);
    read_answer.r.reply.result = REZEDED_CLIPBOARD_READ_DATA;
    read_answer.r.reply.items = &hi_item;
    read_answer.r.reply.item_count = 1;
    read_answer.call_reply = 1;
    read_answer.twice = 0;
}

/* base64("text/plain") = dGV4dC9wbGFpbg== */
#define READ_TEXT "\x1b]5522;type=read;dGV4dC9wbGFpbg==\x07"
/* The payload aGk= is base64 for "hi". Every part ends in BEL because the request did. */
#define READ_OK                                                                                    \
    "\x1b]5522;type=read:status=OK\x07"                                                            \
    "\x1b]5522;type=read:status=DATA:mime=dGV4dC9wbGFpbg==;aGk=\x07"                               \
    "\x1b]5522;type=read:status=DONE\x07"

static void test_clipboard_read(void) {
    /* Each malformed record, and each refusal, with the status it gives. */
    static const struct {
        const char *name;
        /* 56 is the size used by the well-formed rows. 40 and 48 end before the last known field
           does and are refused; 64 claims a tail, which must then be all zero. */
        uint64_t size;
        /* Results 1 to 4 each have their own error status, and the unknown 7 becomes ENOSYS. The
           rows with result 0 spoil the record itself instead, and ENOSYS is expected there too. */
        uint32_t result;
        int tail_byte; /* offset of a non-zero byte past the known fields, or 0 */
        int null_items;
        int null_mime;
        int null_offered;
        const char *status;
    } cases[] = {
        {"denied", 56, 1, 0, 0, 0, 0, "EPERM"},
        {"unsupported", 56, 2, 0, 0, 0, 0, "ENOSYS"},
        {"busy", 56, 3, 0, 0, 0, 0, "EBUSY"},
        {"failed", 56, 4, 0, 0, 0, 0, "EIO"},
        {"unknown result", 56, 7, 0, 0, 0, 0, "ENOSYS"},
        {"size 40", 40, 0, 0, 0, 0, 0, "ENOSYS"},
        {"size 48", 48, 0, 0, 0, 0, 0, "ENOSYS"},
        {"tail byte", 64, 0, 60, 0, 0, 0, "ENOSYS"},
        {"null items", 56, 0, 0, 1, 0, 0, "ENOSYS"},
        {"null mime", 56, 0, 0, 0, 1, 0, "ENOSYS"},
        {"null offered", 56, 0, 0, 0, 0, 1, "ENOSYS"},
    };
    char want[128];
    size_t i;
    RezededTerminal *t = new_terminal();
    /* Without the callback: EPERM, and mode 5522 reset. */
    write_str(t, READ_TEXT);
    CHECK_PTY("\x1b]5522;type=read:status=EPERM\x07");
    set(t, REZEDED_TERMINAL_SET_CLIPBOARD_READ, REZEDED_CALLBACK(on_clipboard_read));
    write_str(t, "\x1b[?5522$p");
    /* With the callback set, the mode is reported as 2, known but off. Without one, the
       unset-defaults test expects 0. */
    CHECK_PTY("\x1b[?5522;2$y");

    read_reply_data();
    write_str(t, READ_TEXT);
    CHECK_PTY(READ_OK);
    /* EPERM, the mode report, then the whole read in one write. */
    CHECK(host.pty_writes == 3);
    CHECK(read_answer.types == 1 && strcmp(read_answer.first_type, "text/plain") == 0);
    /* A read that does not say which clipboard it wants means the standard one. */
    CHECK(read_answer.clipboard == REZEDED_CLIPBOARD_STANDARD && !read_answer.list);
    CHECK(read_answer.name[0] == 0 && !read_answer.password_given);

    /* Bytes between the known fields (49) and 56 are padding, not checked. */
    read_reply_data();
    /* The smallest size that is accepted, one more than the 48 refused in the table. */
    read_answer.r.reply.size = 49;
    read_answer.r.bytes[52] = 0x7f;
    write_str(t, READ_TEXT);
    CHECK_PTY(READ_OK);

    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        /* Every row starts from a good reply, so its one defect is the only reason for the status
           it gets. */
        read_reply_data();
        read_answer.r.reply.size = cases[i].size;
        read_answer.r.reply.result = cases[i].result;
        /* Offset 60 lies past the 56 known bytes but inside the claimed 64. A host that sets
           something there expects a field this engine does not know, so the reply is refused. */
        if (cases[i].tail_byte) read_answer.r.bytes[cases[i].tail_byte] = 1;
        if (cases[i].null_items) read_answer.r.reply.items = NULL;
        if (cases[i].null_mime) hi_item.mime.ptr = NULL;
        if (cases[i].null_offered) {
            read_answer.r.reply.offered = NULL;
            /* A count of 2 with no array behind it must be caught before the engine reads through
               the null pointer. */
            read_answer.r.reply.offered_count = 2;
        }
        host.pty_len = 0;
        write_str(t, READ_TEXT);
        sprintf(want, "\x1b]5522;type=read:status=%s\x07", cases[i].status);
        if (host.pty_len != strlen(want) || memcmp(host.pty, want, host.pty_len) != 0) {
            fprintf(stderr, "clipboard read case %s: got %.*s\n", cases[i].name, (int)host.pty_len,
                    host.pty);
            failures++;
        }
        host.pty_len = 0;
    }

    /* No answer during the call: EPERM; a second answer is ignored. */
    read_reply_data();
    read_answer.call_reply = 0;
    write_str(t, READ_TEXT);
    CHECK_PTY("\x1b]5522;type=read:status=EPERM\x07");
    read_reply_data();
    /* If the second answer were acted on, the data would be sent twice and the exact comparison
       would fail. */
    read_answer.twice = 1;
    write_str(t, READ_TEXT);
    CHECK_PTY(READ_OK);

    /* OSC 52 reaches the same callback with the selection it names. */
    read_reply_data();
    write_str(t, "\x1b]52;p;?\x1b\\");
    CHECK(read_answer.clipboard == REZEDED_CLIPBOARD_PRIMARY);
    CHECK_PTY("\x1b]52;p;aGk=\x1b\\");
    rezeded_terminal_free(t);
}

typedef struct WriteAnswer {
    union {
        /* As with the read reply, the 32 bytes leave room for a record that claims to be larger
           than the struct. */
        RezededClipboardWriteReply reply;
        uint8_t bytes[32];
    } r;
    int calls;
    size_t items;
    char pairs[512];
    /* Set when the items pointer is null, which an empty write must have; the count alone would
       not show it. */
    int null_array;
} WriteAnswer;
static WriteAnswer write_answer;

static void on_clipboard_write(RezededTerminal *t, void *ud,
                               const RezededClipboardWriteRequest *r) {
    size_t i;
    (void)t;
    (void)ud;
    write_answer.calls++;
    write_answer.items = r->item_count;
    write_answer.null_array = r->items == NULL;
    write_answer.pairs[0] = 0;
    for (i = 0; i < r->item_count; i++) {
        /* Each part is cut to 47 characters, so the longest text is a space, 47, an equals sign
           and 47, plus the terminator: 97 bytes. */
        char one[128];
        char mime[48], data[48];
        copy_text(mime, sizeof mime, r->items[i].mime);
        copy_text(data, sizeof data, r->items[i].data);
        sprintf(one, "%s%s=%s", i ? " " : "", mime, data);
        strcat(write_answer.pairs, one);
    }
    /* The answer is given inside the callback, whatever the items were, so each row of the test
       sees the status for its own reply. */
    r->reply(r, &write_answer.r.reply);
}

static void write_reply(uint64_t size, uint32_t result) {
    /* Clears the bytes past the struct too, so a tail byte from one case cannot reach the next. */
    memset(&write_answer.r, 0, sizeof write_answer.r);
    write_answer.r.reply.size = size;
    write_answer.r.reply.result = result;
}

/* A write of "hi" as text/plain, committed. */
#define WRITE_HI                                                                                   \
    "\x1b]5522;type=write:id=w\x07"                                                                \
    "\x1b]5522;type=wdata:mime=dGV4dC9wbGFpbg==;aGk=\x07"                                          \
    "\x1b]5522;type=wdata\x07"

static void test_clipboard_write(void) {
    static const struct {
        /* 13 is the smallest size accepted and 12 is refused. A size of 24 is fine while its tail
           is zero, but not with byte 20 set. */
        uint64_t size;
        /* Unlike a read, a write can also fail with EINVAL, here result 4, which moves EIO to 5.
           The unknown 6 becomes ENOSYS. */
        uint32_t result;
        int tail_byte;
        const char *status;
    } cases[] = {
        {16, 0, 0, "DONE"},   {13, 0, 0, "DONE"},    {16, 1, 0, "EPERM"}, {16, 2, 0, "ENOSYS"},
        {16, 3, 0, "EBUSY"},  {16, 4, 0, "EINVAL"},  {16, 5, 0, "EIO"},   {16, 6, 0, "ENOSYS"},
        {12, 0, 0, "ENOSYS"}, {24, 0, 20, "ENOSYS"}, {24, 0, 0, "DONE"},
    };
    char want[128];
    size_t i;
    RezededTerminal *t = new_terminal();
    /* Without the callback: ENOSYS at the write, and the data is ignored. */
    write_str(t, WRITE_HI);
    /* One refusal is expected for three sequences: the data and the commit that follow it must not
       bring further replies. The id is echoed so that the program can match the answer. */
    CHECK_PTY("\x1b]5522;type=write:status=ENOSYS:id=w\x07");
    set(t, REZEDED_TERMINAL_SET_CLIPBOARD_WRITE, REZEDED_CALLBACK(on_clipboard_write));
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        write_reply(cases[i].size, cases[i].result);
        if (cases[i].tail_byte) write_answer.r.bytes[cases[i].tail_byte] = 9;
        write_str(t, WRITE_HI);
        sprintf(want, "\x1b]5522;type=write:status=%s:id=w\x07", cases[i].status);
        if (host.pty_len != strlen(want) || memcmp(host.pty, want, host.pty_len) != 0) {
            fprintf(stderr, "clipboard write case %u: got %.*s\n", (unsigned)i, (int)host.pty_len,
                    host.pty);
            failures++;
        }
        host.pty_len = 0;
    }
    CHECK(write_answer.items == 1 && strcmp(write_answer.pairs, "text/plain=hi") == 0);

    /* Five items: more than the stack holds. */
    write_reply(16, 0);
    /* The fifth item has a type but no payload and must still arrive, with empty data, which is
       why the expected list ends in "e=". */
    write_str(t, "\x1b]5522;type=write\x07"
                 "\x1b]5522;type=wdata:mime=YQ==;MQ==\x07"
                 "\x1b]5522;type=wdata:mime=Yg==;Mg==\x07"
                 "\x1b]5522;type=wdata:mime=Yw==;Mw==\x07"
                 "\x1b]5522;type=wdata:mime=ZA==;NA==\x07"
                 "\x1b]5522;type=wdata:mime=ZQ==\x07"
                 "\x1b]5522;type=wdata\x07");
    CHECK_PTY("\x1b]5522;type=write:status=DONE\x07");
    /* The order of the items is checked along with their contents; the host must get them as the
       program sent them. */
    CHECK(write_answer.items == 5 && strcmp(write_answer.pairs, "a=1 b=2 c=3 d=4 e=") == 0);

    /* An OSC 52 clear: no items, a null array. */
    write_str(t, "\x1b]52;c;\x07");
    CHECK(write_answer.items == 0 && write_answer.null_array);
    rezeded_terminal_free(t);
}

/* ------------------------------------------------------------------------
 * Exact replies of the kitty OSC commands
 * ------------------------------------------------------------------------ */

static const RezededBytes offered_types[] = {
    {(const uint8_t *)"text/plain", 10},
    {(const uint8_t *)"text/html", 9},
};

/* Prepares the good reply on every call and adds the list of offered types, then leaves recording
   and answering to on_clipboard_read(). */
static void on_read_offering(RezededTerminal *t, void *ud, const RezededClipboardReadRequest *r) {
    read_reply_data();
    read_answer.r.reply.offered = offered_types;
    read_answer.r.reply.offered_count = 2;
    on_clipboard_read(t, ud, r);
}

static void test_kitty_replies(void) {
    /* ST is "\x1b\\". Payload of "text/plain ." = dGV4dC9wbGFpbiAu. */
    static const struct {
        /* The rows run in order on one terminal, so state set by one is seen by the next; the last
           row's background colour is read back after the loop. */
        const char *in;
        /* An empty string means that the engine must stay silent, as for a drop index of
           4294967296, one more than 32 bits can hold. Where there is a reply, it uses the
           terminator of its request, and an id loses characters that are not allowed: ab*c comes
           back as abc. */
        const char *want;
    } cases[] = {
        {"\x1b]5522;type=read;dGV4dC9wbGFpbg==\x1b\\",
         "\x1b]5522;type=read:status=OK\x1b\\"
         "\x1b]5522;type=read:status=DATA:mime=dGV4dC9wbGFpbg==;aGk=\x1b\\"
         "\x1b]5522;type=read:status=DONE\x1b\\"},
        {"\x1b]5522;type=read:loc=primary:id=ab*c;dGV4dC9wbGFpbg==\x07",
         "\x1b]5522;type=read:status=OK:loc=primary:id=abc\x07"
         "\x1b]5522;type=read:status=DATA:mime=dGV4dC9wbGFpbg==;aGk=\x07"
         "\x1b]5522;type=read:status=DONE:id=abc\x07"},
        {"\x1b]5522;type=read;dGV4dC9wbGFpbiAu\x07",
         "\x1b]5522;type=read:status=OK\x07"
         "\x1b]5522;type=read:status=DATA:mime=Lg==;dGV4dC9wbGFpbiB0ZXh0L2h0bWwK\x07"
         "\x1b]5522;type=read:status=DATA:mime=dGV4dC9wbGFpbg==;aGk=\x07"
         "\x1b]5522;type=read:status=DONE\x07"},
        {"\x1b]5522;type=read:\x07", ""},
        {"\x1b]5522;type=copy\x07", ""},
        {"\x1b]72;t=q:i=7\x07", "\x1b]72;t=q:i=7\x07"},
        {"\x1b]72;t=q\x1b\\", "\x1b]72;t=q\x1b\\"},
        {"\x1b]72;t=p:i=3\x1b\\",
         "\x1b]72;t=E:i=3:m=0;EPERM:drag out is not supported by this terminal\x1b\\"},
        {"\x1b]72;t=o:x=1\x07", ""},
        {"\x1b]72;t=r:x=2\x07", "\x1b]72;t=R:x=2:m=0;ENOENT:no drop data available\x07"},
        {"\x1b]72;t=r:x=1:y=-4\x07",
         "\x1b]72;t=R:x=1:y=-4:m=0;EINVAL:remote drop data is not supported\x07"},
        {"\x1b]72;t=r:x=4294967296\x07", ""},
        {"\x1b]21;selection_foreground=?\x07", ""},
        {"\x1b]21;4=?;0004=?;256=?;foo=?\x07", "\x1b]21;4=rgb:81/a2/be;4=rgb:81/a2/be\x07"},
        {"\x1b]21;foreground=?;background=#ff0000;cursor;background=?\x1b\\",
         "\x1b]21;foreground=;background=rgb:ff/00/00\x1b\\"},
    };
    size_t i;
    RezededRgb bg;
    RezededTerminal *t = new_terminal();
    set(t, REZEDED_TERMINAL_SET_CLIPBOARD_READ, REZEDED_CALLBACK(on_read_offering));
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        host.pty_len = 0;
        write_str(t, cases[i].in);
        if (host.pty_len != strlen(cases[i].want) ||
            memcmp(host.pty, cases[i].want, host.pty_len) != 0) {
            fprintf(stderr, "kitty reply case %u: got \"%.*s\"\n", (unsigned)i, (int)host.pty_len,
                    host.pty);
            failures++;
        }
    }
    /* Reads the colour through the API as well, to show that the sequence changed the terminal and
       not just the text of the reply. */
    CHECK(rezeded_terminal_get(t, REZEDED_TERMINAL_GET_COLOR_BACKGROUND, &bg) ==
          REZEDED_RESULT_SUCCESS);
    CHECK(bg.r == 0xff && bg.g == 0 && bg.b == 0);
    host.pty_len = 0;
    rezeded_terminal_free(t);
}

/* ------------------------------------------------------------------------
 * Callbacks that call back into their own terminal
 * ------------------------------------------------------------------------ */

static int nested_resize_result;

static void on_bell_reenters(RezededTerminal *t, void *ud) {
    (void)ud;
    /* Must not reach the parser in the middle of the action. */
    write_str(t, "\x07\x1b]2;nested\x07");
    /* A resize from inside a callback is refused with an error instead of being put off, so the
       host has to try again later. */
    nested_resize_result = rezeded_terminal_resize(t, 10, 10, 1, 1);
    host.bells++;
}

static void on_read_frees(RezededTerminal *t, void *ud, const RezededClipboardReadRequest *r) {
    (void)ud;
    /* Freed from inside: carried out once the write returns. */
    rezeded_terminal_free(t);
    read_reply_data();
    r->reply(r, &read_answer.r.reply);
}

static void test_reentry(void) {
    RezededTerminal *t = new_terminal();
    set(t, REZEDED_TERMINAL_SET_BELL, REZEDED_CALLBACK(on_bell_reenters));
    set(t, REZEDED_TERMINAL_SET_TITLE_CHANGED, REZEDED_CALLBACK(on_title));
    write_str(t, "\x07");
    /* One bell and no title: the nested write had no effect. Had its BEL been run, this callback
       would have called itself again. */
    CHECK(host.bells == 1 && host.titles == 0);
    CHECK(nested_resize_result == REZEDED_RESULT_INVALID_VALUE);
    /* The refused calls must leave the terminal usable, so an ordinary write still rings. */
    write_str(t, "\x07");
    CHECK(host.bells == 2);
    rezeded_terminal_free(t);

    t = new_terminal();
    set(t, REZEDED_TERMINAL_SET_CLIPBOARD_READ, REZEDED_CALLBACK(on_read_frees));
    /* The callback frees the terminal during this write, so t must not be used afterwards; that is
       why no free follows here, unlike in the other tests. */
    write_str(t, READ_TEXT "\x07\x07");
    /* The reply went out before the release; nothing after it ran. */
    CHECK_PTY(READ_OK);
}

/* Each test makes its own terminal and clears the recorder, so a failure in one does not carry
   over into the next. */
int main(void) {
    test_unset_defaults();
    test_size_and_color_scheme();
    test_device_attributes();
    test_enquiry_and_xtversion();
    test_event_records();
    test_unknown_sequence();
    test_program_status();
    test_clipboard_read();
    test_clipboard_write();
    test_kitty_replies();
    test_reentry();
    if (failures) fprintf(stderr, "%d failure(s)\n", failures);
    /* The count itself is not returned: an exit status keeps only its low 8 bits, so 256 failures
       would look like success. */
    return failures ? 1 : 0;
}
