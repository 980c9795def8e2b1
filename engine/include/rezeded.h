/*
 * rezeded: the terminal engine's C interface.
 *
 * A caller creates a terminal, feeds it the bytes a program wrote, reads and
 * sets its state by small integer keys, names cells through grid references,
 * formats it and captures an escape sequence left open at the end of a write.
 *
 * Rules every function follows:
 * - Results are plain ints (REZEDED_RESULT_*); arguments are checked before
 *   anything changes, and a refused call leaves the state as it was.
 * - Every object is created with an allocator record (null: the C heap). The
 *   engine keeps the record's address: it must stay valid and unchanged while
 *   anything made with it lives.
 * - Buffers returned by functions ending in _alloc are exact-length, aligned
 *   to 1, owned by the caller and released with rezeded_free and the same
 *   allocator; an empty result is a null pointer with length 0.
 * - Byte strings handed to the caller never carry a null pointer and are
 *   borrowed until the next change of the same value.
 * - Callbacks run synchronously inside rezeded_terminal_vt_write or
 *   rezeded_terminal_resize and must not call back into the same terminal.
 * - One terminal and everything made from it belongs to one thread at a time.
 *
 * Plain C99; usable from C++.
 */
#ifndef REZEDED_H
#define REZEDED_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Results
 * ------------------------------------------------------------------------ */

#define REZEDED_RESULT_SUCCESS 0
#define REZEDED_RESULT_OUT_OF_MEMORY (-1)
#define REZEDED_RESULT_INVALID_VALUE (-2)
#define REZEDED_RESULT_NO_VALUE (-4)
#define REZEDED_RESULT_READ_FAILED (-5)
#define REZEDED_RESULT_OUT_OF_SPACE (-6)
#define REZEDED_RESULT_UNKNOWN_KEY (-8)

/* ------------------------------------------------------------------------
 * Allocator record
 *
 * `alignment` is the base-2 logarithm of the alignment (only its low 6 bits
 * count); `ret_addr` is the engine's caller address and may be ignored.
 * `resize` and `remap` may be null: every such request is then refused.
 * ------------------------------------------------------------------------ */

typedef struct RezededAllocatorVtable {
    void *(*alloc)(void *ctx, size_t len, uint8_t alignment, uintptr_t ret_addr);
    /* True when the block was resized in place. */
    bool (*resize)(void *ctx, void *mem, size_t len, uint8_t alignment, size_t new_len,
                   uintptr_t ret_addr);
    /* The block's possibly moved address, or null when refused. */
    void *(*remap)(void *ctx, void *mem, size_t len, uint8_t alignment, size_t new_len,
                   uintptr_t ret_addr);
    void (*free)(void *ctx, void *mem, size_t len, uint8_t alignment, uintptr_t ret_addr);
} RezededAllocatorVtable;

typedef struct RezededAllocator {
    void *ctx;
    const RezededAllocatorVtable *vtable;
} RezededAllocator;

/* ------------------------------------------------------------------------
 * Objects
 * ------------------------------------------------------------------------ */

/* A terminal with its parser, handler, callbacks and continuation tracker. */
typedef struct RezededTerminal RezededTerminal;
/* A grid reference the terminal keeps on its cell (rezeded_terminal_grid_ref_track). */
typedef struct RezededTrackedGridRef RezededTrackedGridRef;
/* A formatter over a terminal (rezeded_formatter_terminal_new). */
typedef struct RezededFormatter RezededFormatter;

/* ------------------------------------------------------------------------
 * Value records
 * ------------------------------------------------------------------------ */

/* A byte string; `ptr` is never null in a value the engine hands out. */
typedef struct RezededBytes {
    const uint8_t *ptr;
    size_t len;
} RezededBytes;

typedef struct RezededRgb {
    uint8_t r;
    uint8_t g;
    uint8_t b;
} RezededRgb;

/* 256 entries in index order. */
typedef struct RezededPalette {
    RezededRgb colors[256];
} RezededPalette;

/* A style colour: tag 0 none, 1 palette (value[0] is the index), 2 RGB. */
#define REZEDED_STYLE_COLOR_NONE 0
#define REZEDED_STYLE_COLOR_PALETTE 1
#define REZEDED_STYLE_COLOR_RGB 2

typedef struct RezededStyleColor {
    uint8_t tag;
    uint8_t value[3];
} RezededStyleColor;

/* Attribute bits of RezededStyle.flags; the underline kind sits in bits 8-10. */
#define REZEDED_STYLE_BOLD 0x0001u
#define REZEDED_STYLE_ITALIC 0x0002u
#define REZEDED_STYLE_FAINT 0x0004u
#define REZEDED_STYLE_BLINK 0x0008u
#define REZEDED_STYLE_INVERSE 0x0010u
#define REZEDED_STYLE_INVISIBLE 0x0020u
#define REZEDED_STYLE_STRIKETHROUGH 0x0040u
#define REZEDED_STYLE_OVERLINE 0x0080u
#define REZEDED_STYLE_UNDERLINE_SHIFT 8
#define REZEDED_STYLE_UNDERLINE_MASK 0x0700u

#define REZEDED_UNDERLINE_NONE 0
#define REZEDED_UNDERLINE_SINGLE 1
#define REZEDED_UNDERLINE_DOUBLE 2
#define REZEDED_UNDERLINE_CURLY 3
#define REZEDED_UNDERLINE_DOTTED 4
#define REZEDED_UNDERLINE_DASHED 5

typedef struct RezededStyle {
    RezededStyleColor fg;
    RezededStyleColor bg;
    RezededStyleColor underline;
    uint16_t flags;
    uint16_t reserved;
} RezededStyle;

/* Coordinate spaces of a point. */
#define REZEDED_POINT_ACTIVE 0   /* row 0: top row of the active area */
#define REZEDED_POINT_VIEWPORT 1 /* row 0: top row shown */
#define REZEDED_POINT_SCREEN 2   /* row 0: first row kept, history included */
#define REZEDED_POINT_HISTORY 3  /* row 0: first row kept; history rows only */

typedef struct RezededCoordinate {
    uint16_t x;
    uint32_t y;
} RezededCoordinate;

typedef struct RezededPoint {
    uint32_t space;
    RezededCoordinate coord;
} RezededPoint;

/*
 * An untracked cell position: a page node of the active screen and a column
 * and row inside it. Valid only until the terminal next changes; a null node
 * is no reference.
 */
typedef struct RezededGridRef {
    void *node;
    uint16_t x;
    uint16_t y;
} RezededGridRef;

typedef struct RezededSelection {
    RezededGridRef start;
    RezededGridRef end;
    bool rectangle;
} RezededSelection;

/* A DEC private mode by its number; an ANSI mode by its number plus 0x8000. */
#define REZEDED_MODE_ANSI 0x8000u

typedef struct RezededModeValue {
    uint16_t mode;
    bool value;
} RezededModeValue;

typedef struct RezededScrollbar {
    uint64_t total;
    uint64_t offset;
    uint64_t visible;
} RezededScrollbar;

/*
 * Memory statistics (get key REZEDED_TERMINAL_GET_MEMORY_STATS). The caller
 * sets `size` (at least 112) before the call; the engine sets `valid` and
 * every count, the alternate screen's all 0 while it does not exist.
 */
#define REZEDED_MEMORY_STATS_MIN_SIZE 112

typedef struct RezededMemoryStats {
    uint64_t size;
    bool valid;
    uint8_t valid_padding[7];
    uint64_t primary_nodes;
    uint64_t primary_page_bytes;
    uint64_t primary_held_bytes;
    uint64_t primary_compressed_nodes;
    uint64_t primary_compressed_bytes;
    uint64_t primary_image_bytes;
    uint64_t alternate_nodes;
    uint64_t alternate_page_bytes;
    uint64_t alternate_held_bytes;
    uint64_t alternate_compressed_nodes;
    uint64_t alternate_compressed_bytes;
    uint64_t alternate_image_bytes;
} RezededMemoryStats;

/* ------------------------------------------------------------------------
 * Callbacks
 *
 * A callback key of rezeded_terminal_set takes the function pointer itself
 * as its value (null removes it). ISO C cannot convert a function pointer
 * to `const void *`; pass it through REZEDED_CALLBACK:
 *
 *     rezeded_terminal_set(t, REZEDED_TERMINAL_SET_BELL, REZEDED_CALLBACK(on_bell));
 *
 * Every callback receives the terminal and the user data (set key
 * REZEDED_TERMINAL_SET_USERDATA) first.
 * ------------------------------------------------------------------------ */

typedef void (*RezededCallback)(void);

typedef union RezededCallbackValue {
    RezededCallback callback;
    const void *value;
} RezededCallbackValue;

#ifdef __cplusplus
#define REZEDED_CALLBACK(fn) (reinterpret_cast<const void *>(fn))
#else
#define REZEDED_CALLBACK(fn) (((RezededCallbackValue){.callback = (RezededCallback)(fn)}).value)
#endif

/* Bytes the terminal sends back to the program (replies, reports). */
typedef void (*RezededWritePtyFn)(RezededTerminal *t, void *userdata, const uint8_t *bytes,
                                  size_t len);
/* BEL. */
typedef void (*RezededBellFn)(RezededTerminal *t, void *userdata);
/* The window title changed. */
typedef void (*RezededTitleChangedFn)(RezededTerminal *t, void *userdata);
/* The working directory changed (OSC 7). */
typedef void (*RezededPwdChangedFn)(RezededTerminal *t, void *userdata);
/* Synchronized output turned on (true) or off (false). */
typedef void (*RezededRenderHoldFn)(RezededTerminal *t, void *userdata, bool hold);
/* A full reset (RIS). */
typedef void (*RezededResetFn)(RezededTerminal *t, void *userdata);

/* ------------------------------------------------------------------------
 * Terminal
 * ------------------------------------------------------------------------ */

/*
 * A terminal of cols x rows (each at least 1). -2: null out (nothing
 * written) or a zero size (out set to null); -1: out of memory (out null).
 */
int rezeded_terminal_new(const RezededAllocator *alloc, RezededTerminal **out, uint16_t cols,
                         uint16_t rows);
/* Feeds the program's output; a null terminal or bytes pointer does nothing. */
void rezeded_terminal_vt_write(RezededTerminal *t, const uint8_t *bytes, size_t len);
/* -2: null terminal or a zero size; -1: out of memory during the resize. */
int rezeded_terminal_resize(RezededTerminal *t, uint16_t cols, uint16_t rows,
                            uint32_t cell_width_px, uint32_t cell_height_px);
/* Releases the terminal; tracked references made from it become dead. */
void rezeded_terminal_free(RezededTerminal *t);
/* Releases a buffer of an _alloc function; null or length 0 does nothing. */
void rezeded_free(const RezededAllocator *alloc, void *ptr, size_t len);

/* ------------------------------------------------------------------------
 * Terminal get keys: rezeded_terminal_get(t, key, out)
 * ------------------------------------------------------------------------ */

#define REZEDED_TERMINAL_GET_COLS 1                         /* u16 */
#define REZEDED_TERMINAL_GET_ROWS 2                         /* u16 */
#define REZEDED_TERMINAL_GET_CURSOR_X 3                     /* u16 */
#define REZEDED_TERMINAL_GET_CURSOR_Y 4                     /* u16 */
#define REZEDED_TERMINAL_GET_CURSOR_PENDING_WRAP 5          /* bool */
#define REZEDED_TERMINAL_GET_ACTIVE_SCREEN 6                /* u32: REZEDED_SCREEN_* */
#define REZEDED_TERMINAL_GET_CURSOR_VISIBLE 7               /* bool */
#define REZEDED_TERMINAL_GET_KITTY_KEYBOARD_FLAGS 8         /* u8 */
#define REZEDED_TERMINAL_GET_SCROLLBAR 9                    /* RezededScrollbar */
#define REZEDED_TERMINAL_GET_CURSOR_STYLE 10                /* RezededStyle */
#define REZEDED_TERMINAL_GET_MOUSE_TRACKING 11              /* bool */
#define REZEDED_TERMINAL_GET_TITLE 12                       /* RezededBytes */
#define REZEDED_TERMINAL_GET_PWD 13                         /* RezededBytes */
#define REZEDED_TERMINAL_GET_TOTAL_ROWS 14                  /* u64 */
#define REZEDED_TERMINAL_GET_SCROLLBACK_ROWS 15             /* u64 */
#define REZEDED_TERMINAL_GET_WIDTH_PX 16                    /* u32 */
#define REZEDED_TERMINAL_GET_HEIGHT_PX 17                   /* u32 */
#define REZEDED_TERMINAL_GET_COLOR_FOREGROUND 18            /* RezededRgb, -4 */
#define REZEDED_TERMINAL_GET_COLOR_BACKGROUND 19            /* RezededRgb, -4 */
#define REZEDED_TERMINAL_GET_COLOR_CURSOR 20                /* RezededRgb, -4 */
#define REZEDED_TERMINAL_GET_COLOR_PALETTE 21               /* RezededPalette */
#define REZEDED_TERMINAL_GET_COLOR_FOREGROUND_DEFAULT 22    /* RezededRgb, -4 */
#define REZEDED_TERMINAL_GET_COLOR_BACKGROUND_DEFAULT 23    /* RezededRgb, -4 */
#define REZEDED_TERMINAL_GET_COLOR_CURSOR_DEFAULT 24        /* RezededRgb, -4 */
#define REZEDED_TERMINAL_GET_COLOR_PALETTE_DEFAULT 25       /* RezededPalette */
#define REZEDED_TERMINAL_GET_KITTY_IMAGE_STORAGE_LIMIT 26   /* u64 */
#define REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_FILE 27     /* bool */
#define REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_TEMP_DIR 28 /* RezededBytes */
#define REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_SHM 29      /* bool */
#define REZEDED_TERMINAL_GET_KITTY_GRAPHICS 30              /* const void *, opaque */
#define REZEDED_TERMINAL_GET_SELECTION 31                   /* RezededSelection, -4 */
#define REZEDED_TERMINAL_GET_VIEWPORT_ACTIVE 32             /* bool */
#define REZEDED_TERMINAL_GET_VT_FAILED 33                   /* bool */
#define REZEDED_TERMINAL_GET_SCROLLBACK_MAX_BYTES 34        /* u64, -4 */
#define REZEDED_TERMINAL_GET_SCROLLBACK_MAX_ROWS 35         /* u64, -4 */
#define REZEDED_TERMINAL_GET_CONTINUATION_MAX_BYTES 36      /* u64 */
#define REZEDED_TERMINAL_GET_MODE 37                        /* RezededModeValue in and out */
#define REZEDED_TERMINAL_GET_PARSER_GROUND 38               /* bool */
#define REZEDED_TERMINAL_GET_CURSOR_AT_PROMPT 39            /* bool */
#define REZEDED_TERMINAL_GET_CLIPBOARD_WRITE_MAX_BYTES 40   /* u64 */
#define REZEDED_TERMINAL_GET_MOUSE_SHAPE 41                 /* u32 */
#define REZEDED_TERMINAL_GET_MEMORY_STATS 42                /* RezededMemoryStats */
#define REZEDED_TERMINAL_GET_LAST 42

#define REZEDED_SCREEN_PRIMARY 0
#define REZEDED_SCREEN_ALTERNATE 1

/*
 * Check order: null out -2; key above the last -8; key 0 -2; null terminal
 * -2; then the key's own rules.
 */
int rezeded_terminal_get(RezededTerminal *t, uint32_t key, void *out);

/* ------------------------------------------------------------------------
 * Terminal set keys: rezeded_terminal_set(t, key, value)
 *
 * A callback key takes the function itself (REZEDED_CALLBACK), key 1 the
 * user data pointer itself, every other key a pointer to a value of its
 * type; null selects the key's default.
 * ------------------------------------------------------------------------ */

#define REZEDED_TERMINAL_SET_USERDATA 1                     /* void * itself */
#define REZEDED_TERMINAL_SET_WRITE_PTY 2                    /* callback */
#define REZEDED_TERMINAL_SET_BELL 3                         /* callback */
#define REZEDED_TERMINAL_SET_ENQUIRY 4                      /* callback */
#define REZEDED_TERMINAL_SET_XTVERSION 5                    /* callback */
#define REZEDED_TERMINAL_SET_TITLE_CHANGED 6                /* callback */
#define REZEDED_TERMINAL_SET_SIZE 7                         /* callback */
#define REZEDED_TERMINAL_SET_COLOR_SCHEME 8                 /* callback */
#define REZEDED_TERMINAL_SET_DEVICE_ATTRIBUTES 9            /* callback */
#define REZEDED_TERMINAL_SET_TITLE 10                       /* RezededBytes */
#define REZEDED_TERMINAL_SET_PWD 11                         /* RezededBytes */
#define REZEDED_TERMINAL_SET_COLOR_FOREGROUND 12            /* RezededRgb */
#define REZEDED_TERMINAL_SET_COLOR_BACKGROUND 13            /* RezededRgb */
#define REZEDED_TERMINAL_SET_COLOR_CURSOR 14                /* RezededRgb */
#define REZEDED_TERMINAL_SET_COLOR_PALETTE 15               /* RezededPalette */
#define REZEDED_TERMINAL_SET_KITTY_IMAGE_STORAGE_LIMIT 16   /* u64 */
#define REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_FILE 17     /* bool */
#define REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_TEMP_DIR 18 /* RezededBytes, at most 1,024 */
#define REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_SHM 19      /* bool */
#define REZEDED_TERMINAL_SET_APC_MAX_BYTES 20               /* u64 */
#define REZEDED_TERMINAL_SET_KITTY_GRAPHICS_MAX_BYTES 21    /* u64 */
#define REZEDED_TERMINAL_SET_SELECTION 22                   /* RezededSelection */
#define REZEDED_TERMINAL_SET_DEFAULT_CURSOR_STYLE 23        /* u32: REZEDED_CURSOR_STYLE_* */
#define REZEDED_TERMINAL_SET_DEFAULT_CURSOR_BLINK 24        /* bool */
#define REZEDED_TERMINAL_SET_GLYPH_REGISTRATION 25          /* bool */
#define REZEDED_TERMINAL_SET_PWD_CHANGED 26                 /* callback */
#define REZEDED_TERMINAL_SET_CLIPBOARD_WRITE 27             /* callback */
#define REZEDED_TERMINAL_SET_SCROLLBACK_MAX_BYTES 28        /* u64 */
#define REZEDED_TERMINAL_SET_SCROLLBACK_MAX_ROWS 29         /* u64 */
#define REZEDED_TERMINAL_SET_DESKTOP_NOTIFICATION 30        /* callback */
#define REZEDED_TERMINAL_SET_PROGRESS_REPORT 31             /* callback */
#define REZEDED_TERMINAL_SET_CONTINUATION_MAX_BYTES 32      /* u64 */
#define REZEDED_TERMINAL_SET_TITLE_REPORT 33                /* bool */
#define REZEDED_TERMINAL_SET_MODE_DEFAULT 34                /* RezededModeValue */
#define REZEDED_TERMINAL_SET_MODE 35                        /* RezededModeValue */
#define REZEDED_TERMINAL_SET_UNKNOWN_SEQUENCE 36            /* callback */
#define REZEDED_TERMINAL_SET_UNKNOWN_SEQUENCE_MAX_BYTES 37  /* u64 */
#define REZEDED_TERMINAL_SET_XTGETTCAP_NAME 38              /* RezededBytes, at most 128 */
#define REZEDED_TERMINAL_SET_CLIPBOARD_READ 39              /* callback */
#define REZEDED_TERMINAL_SET_CLIPBOARD_WRITE_MAX_BYTES 40   /* u64 */
#define REZEDED_TERMINAL_SET_REFLOW_KEEPS_BOTTOM 41         /* bool */
#define REZEDED_TERMINAL_SET_RENDER_HOLD 42                 /* callback */
#define REZEDED_TERMINAL_SET_SEMANTIC_PROMPT 43             /* callback */
#define REZEDED_TERMINAL_SET_RESET 44                       /* callback */
#define REZEDED_TERMINAL_SET_CHECKSUM_REPORTS 45            /* bool */
#define REZEDED_TERMINAL_SET_CHECKSUM_FLAGS 46              /* u8, below 32 */
#define REZEDED_TERMINAL_SET_PROGRAM_STATUS 47              /* callback */
#define REZEDED_TERMINAL_SET_RESIZE_WINDOW 48               /* callback */
#define REZEDED_TERMINAL_SET_LAST 48

/* Default cursor styles (set key 23). */
#define REZEDED_CURSOR_STYLE_BAR 0
#define REZEDED_CURSOR_STYLE_BLOCK 1
#define REZEDED_CURSOR_STYLE_UNDERLINE 2
#define REZEDED_CURSOR_STYLE_BLOCK_HOLLOW 3

/* Check order: key above the last -8; key 0 -2; null terminal -2; then the key's rules. */
int rezeded_terminal_set(RezededTerminal *t, uint32_t key, const void *value);

/* ------------------------------------------------------------------------
 * Grid references and row flags
 * ------------------------------------------------------------------------ */

/* Resolves a point of the active screen; a null out only validates it. */
int rezeded_terminal_grid_ref(RezededTerminal *t, RezededGridRef *out, RezededPoint point);
/* A reference the terminal keeps on its cell; free it with rezeded_tracked_grid_ref_free. */
int rezeded_terminal_grid_ref_track(RezededTerminal *t, RezededTrackedGridRef **out,
                                    RezededPoint point);
/* Re-pins a reference to a point of its own terminal's active screen. */
int rezeded_tracked_grid_ref_set(RezededTrackedGridRef *ref, RezededTerminal *t,
                                 RezededPoint point);
/* The reference's coordinate in a space; -4 when it is dead or outside the space. */
int rezeded_tracked_grid_ref_point(const RezededTrackedGridRef *ref, uint32_t space,
                                   RezededCoordinate *out);
/* Releases a reference, before or after its terminal; null does nothing. */
void rezeded_tracked_grid_ref_free(RezededTrackedGridRef *ref);
/* The 64-bit row word under a reference; a null out only validates it. */
int rezeded_grid_ref_row(const RezededGridRef *ref, uint64_t *out);

/* Row keys of rezeded_row_get. */
#define REZEDED_ROW_WRAP 1                      /* bool */
#define REZEDED_ROW_WRAP_CONTINUATION 2         /* bool */
#define REZEDED_ROW_GRAPHEME 3                  /* bool */
#define REZEDED_ROW_STYLED 4                    /* bool */
#define REZEDED_ROW_HYPERLINK 5                 /* bool */
#define REZEDED_ROW_SEMANTIC_PROMPT 6           /* u32: REZEDED_ROW_PROMPT_* */
#define REZEDED_ROW_KITTY_VIRTUAL_PLACEHOLDER 7 /* bool */
#define REZEDED_ROW_DIRTY 8                     /* bool */
#define REZEDED_ROW_LAST 8

#define REZEDED_ROW_PROMPT_NONE 0
#define REZEDED_ROW_PROMPT 1
#define REZEDED_ROW_PROMPT_CONTINUATION 2

/* Decodes one flag of a row word: key 0 or a null out -2, a key above the last -8. */
int rezeded_row_get(uint64_t row, uint32_t key, void *out);

/* ------------------------------------------------------------------------
 * Formatter
 * ------------------------------------------------------------------------ */

/* Option keys of rezeded_formatter_set; null selects the default. */
#define REZEDED_FORMATTER_FORMAT 1               /* u32: REZEDED_FORMAT_*, default plain */
#define REZEDED_FORMATTER_JOIN_SOFT_WRAPS 2      /* bool, default false */
#define REZEDED_FORMATTER_TRIM_TRAILING_SPACES 3 /* bool, default true */
#define REZEDED_FORMATTER_SELECTION 4            /* RezededSelection, default none */
#define REZEDED_FORMATTER_EXTRAS 5               /* u32: REZEDED_EXTRA_* mask */
#define REZEDED_FORMATTER_LAST 5

#define REZEDED_FORMAT_PLAIN 0
#define REZEDED_FORMAT_VT 1
#define REZEDED_FORMAT_HTML 2

/* State emitted beside the cells (a 12-bit mask). */
#define REZEDED_EXTRA_PALETTE 0x001u
#define REZEDED_EXTRA_MODES 0x002u
#define REZEDED_EXTRA_SCROLLING_REGION 0x004u
#define REZEDED_EXTRA_TAB_STOPS 0x008u
#define REZEDED_EXTRA_PWD 0x010u
#define REZEDED_EXTRA_KEYBOARD 0x020u
#define REZEDED_EXTRA_CURSOR 0x040u
#define REZEDED_EXTRA_STYLE 0x080u
#define REZEDED_EXTRA_HYPERLINK 0x100u
#define REZEDED_EXTRA_PROTECTION 0x200u
#define REZEDED_EXTRA_KITTY_KEYBOARD 0x400u
#define REZEDED_EXTRA_CHARSETS 0x800u
#define REZEDED_EXTRA_ALL 0xFFFu
#define REZEDED_EXTRA_DEFAULT                                                                      \
    (REZEDED_EXTRA_PALETTE | REZEDED_EXTRA_STYLE | REZEDED_EXTRA_HYPERLINK)

/* A formatter over the terminal; free it before the terminal. */
int rezeded_formatter_terminal_new(const RezededAllocator *alloc, RezededFormatter **out,
                                   RezededTerminal *t);
int rezeded_formatter_set(RezededFormatter *f, uint32_t key, const void *value);
/* Formats into a buffer of `alloc`; nothing written gives null and 0. */
int rezeded_formatter_format_alloc(RezededFormatter *f, const RezededAllocator *alloc,
                                   uint8_t **out, size_t *out_len);
void rezeded_formatter_free(RezededFormatter *f);

/* ------------------------------------------------------------------------
 * Continuation capture
 * ------------------------------------------------------------------------ */

/*
 * The bytes of the sequence the last write left open, normalised, in a
 * buffer of `alloc` (null and 0 when none is open). -2 while tracking is off
 * (set key 32) or after the open sequence outgrew the maximum.
 */
int rezeded_terminal_continuation_alloc(RezededTerminal *t, const RezededAllocator *alloc,
                                        uint8_t **out, size_t *out_len);

/* ------------------------------------------------------------------------
 * Effect callbacks: the records and callback types of the remaining
 * callback keys.
 * ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------
 * Snapshots: container, encoder and decoder.
 * ------------------------------------------------------------------------ */

/*
 * The whole terminal, with the sequence its last write left open, as one
 * snapshot in an exact-length buffer of `alloc` (free it with rezeded_free
 * and the same allocator). -1 when memory or the output ran out; -6 for a
 * terminal or continuation too large for the format; -2 otherwise (a null
 * argument, an open sequence that cannot be captured, a terminal whose
 * state the format refuses).
 */
int rezeded_snapshot_encode_alloc(RezededTerminal *t, const RezededAllocator *alloc,
                                  uint8_t **out, size_t *out_len);

/* A snapshot decoder over a caller's buffer, which is not copied: it must
 * stay valid and unchanged until rezeded_snapshot_decoder_decode returns. */
typedef struct RezededSnapshotDecoder RezededSnapshotDecoder;

/* Decoder options, settable only before the decode. A null value restores
 * the default. */
#define REZEDED_SNAPSHOT_DECODER_MAX_CONTINUATION 1   /* u64, default 68,157,440 */
#define REZEDED_SNAPSHOT_DECODER_TRACK_CONTINUATION 2 /* bool (one byte, bit 0), off */
#define REZEDED_SNAPSHOT_DECODER_COMPRESS_HISTORY 3   /* bool (one byte, bit 0), off */
#define REZEDED_SNAPSHOT_DECODER_IMAGE_LIMIT 4        /* u64 bytes, default absent */
#define REZEDED_SNAPSHOT_DECODER_LAST 4

int rezeded_snapshot_decoder_new_buf(const RezededAllocator *alloc, RezededSnapshotDecoder **out,
                                     const uint8_t *bytes, size_t len);
int rezeded_snapshot_decoder_set(RezededSnapshotDecoder *d, uint32_t key, const void *value);
/*
 * Decodes the whole snapshot once into a new terminal the caller frees
 * with rezeded_terminal_free. On failure no terminal is handed out: -1 out
 * of memory, -6 a continuation longer than the decoder accepts, -2 any
 * other damage or a second call.
 */
int rezeded_snapshot_decoder_decode(RezededSnapshotDecoder *d, RezededTerminal **out);
/* Releases the decoder; neither the input nor a decoded terminal. */
void rezeded_snapshot_decoder_free(RezededSnapshotDecoder *d);

#ifdef __cplusplus
}
#endif

#endif /* REZEDED_H */
