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

#include "lib/error.h"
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

} // namespace terminal::snapshot::terminal
