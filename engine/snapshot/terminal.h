// The terminal record (tag 1): the terminal-wide state of a snapshot.
//
//   u16 cols, u16 rows, u32 width px, u32 height px,
//   u16 region top, bottom, left, right, u8 status display,
//   u16 active screen key, u16 screen count, u32 previous code point
//   (0xFFFFFFFF none), u8 cursor style is default, u8 default cursor shape,
//   u8 default blink (0 unset, 1 off, 2 on), u8 prompt redraw mode,
//   u8 modifyOtherKeys 2, u8 mouse event mode, u8 mouse format,
//   u8 mouse shift capture (0 unset, 1 off, 2 on), u8 pointer shape,
//   u8 spare flag, u64 current, saved and default mode words,
//   8 bytes each background, foreground and cursor dynamic colour,
//   u64 scrollback byte limit, u64 scrollback row limit (all ones: none)
//   -- 103 bytes --
//   ceil(cols / 8) tab stop bytes, 768 bytes default palette, 32 bytes
//   changed-entry mask, 3 bytes per changed entry (ascending),
//   u32 + working directory, u32 + title.
//
// Colours are three bytes red, green, blue; a dynamic colour is its default
// then its override, each a presence byte and three colour bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/error.h"
#include "snapshot/io.h"
#include "snapshot/record.h"
#include "terminal/color.h"
#include "terminal/terminal.h"

namespace terminal::snapshot::terminal {

inline constexpr size_t kFixedBytes = 103;
inline constexpr size_t kPaletteBytes = 256 * 3;
inline constexpr size_t kMaskBytes = 32;
inline constexpr size_t kDynamicRGBBytes = 8;
inline constexpr uint32_t kNoPreviousCodepoint = 0xFFFFFFFF;

[[nodiscard]] lib::Status encodeRGB(const ::terminal::color::RGB &c, record::Payload &out);
[[nodiscard]] lib::Status encodeDynamicRGB(const ::terminal::color::DynamicRGB &c,
                                           record::Payload &out);

// Refuses a terminal the record cannot describe faithfully, in this order:
// "InvalidDimensions", "InvalidScrollingRegion", "InvalidActiveScreenKey",
// "InvalidPreviousCodepoint", "InvalidTabStops", "StringTooLong",
// "InvalidPalette".
[[nodiscard]] lib::Status check(const ::terminal::Terminal &t);

// Checks the terminal, then writes its record. On failure nothing is emitted
// and the writer is left empty.
[[nodiscard]] lib::Status encode(const ::terminal::Terminal &t, record::Writer &writer);

// A terminal record as read, every field already made one the terminal can
// hold: out-of-range values take their defaults, the scrolling region falls
// back to the whole screen, bits past the mode table and the last column are
// dropped. Owns its tab stops beyond 512 columns, its palette's default table
// when it is not the built-in one, and the working directory and title.
struct DecodedPayload {
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint32_t width_px = 0;
    uint32_t height_px = 0;
    ScrollingRegion region;
    StatusDisplay status_display = StatusDisplay::main;
    ScreenKey active_key = ScreenKey::primary;
    uint16_t screen_count = 1;
    std::optional<uint32_t> previous_char;
    bool cursor_style_is_default = true;
    CursorStyle default_cursor_style = CursorStyle::block;
    std::optional<bool> default_cursor_blink;
    uint8_t prompt_redraw = 0;
    bool modify_other_keys2 = false;
    uint8_t mouse_event = 0;
    uint8_t mouse_format = 0;
    uint8_t mouse_shift_capture = 0;
    mouse::Shape mouse_shape = mouse::Shape::text;
    bool spare = false;
    uint64_t modes_current = 0;
    uint64_t modes_saved = 0;
    uint64_t modes_default = 0;
    color::DynamicRGB background;
    color::DynamicRGB foreground;
    color::DynamicRGB cursor_color;
    std::optional<uint64_t> max_scrollback_bytes;
    std::optional<uint64_t> max_scrollback_rows;
    TabStops tabstops;
    color::DynamicPalette palette;
    TextBuffer pwd;
    TextBuffer title;

    void deinit(const lib::allocator::Allocator &alloc);
};

[[nodiscard]] lib::Result<color::RGB> decodeRGB(io::Reader &r);
[[nodiscard]] lib::Result<color::DynamicRGB> decodeDynamicRGB(io::Reader &r);

// Reads a terminal record's payload (the caller finishes the record).
// "InvalidDimensions" (columns or rows 0) and "InvalidScreenCount" (not 1 or
// 2) as soon as the fixed fields are read; "EndOfStream" for a string longer
// than what is left of the payload, before anything is allocated for it;
// "OutOfMemory"; the reader's errors. On failure nothing stays allocated.
[[nodiscard]] lib::Result<DecodedPayload> decode(io::Reader &r,
                                                 const lib::allocator::Allocator &alloc);

} // namespace terminal::snapshot::terminal
