// The screen record (tag 2): one screen's cursor and per-screen state, and
// the number of page records of its active area that follow it.
//
//   u16 screen key, u16 active page count, u64 total rows,
//   u16 cursor column, u16 cursor row, u8 cursor shape,
//   u8 cursor flags (0 pending wrap, 1 protected, 2-3 semantic content,
//   4 semantic-prompt flag), 16-byte pen style, u32 next implicit hyperlink
//   id, u16 charsets, u8 protection mode, u8 kitty keyboard index,
//   8 × u8 kitty keyboard flags, u8 click kind, u8 click value,
//   u8 saved cursor present
//   -- 53 bytes --
//   when a cursor is saved: u16 column, u16 row,
//   16-byte style, u8 flags (0 protected, 1 pending wrap, 2 origin),
//   u16 charsets;
//   the cursor hyperlink: u8 0 for none, else the hyperlink encoding.
//
// Charsets pack into 16 bits: G0-G3 in bits 0-7 (two each), the GL and GR
// slots in bits 8-9 and 10-11, the single shift in bits 12-14 (0 none,
// slot + 1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/error.h"
#include "snapshot/record.h"
#include "terminal/screen.h"
#include "terminal/terminal.h"

namespace terminal::snapshot::screen {

inline constexpr size_t kFixedBytes = 53;
inline constexpr size_t kSavedCursorBytes = 23;

// "InvalidCharsetState" when a charset, an invoked slot or the single shift
// is outside 0-3.
[[nodiscard]] lib::Result<uint16_t> packCharsets(const ::terminal::charsets::State &s);

// Writes the screen's record. "InvalidCharsetState" (checked before any
// payload byte), the cursor hyperlink's "InvalidUri", "InvalidExplicitId" or
// "StringTooLong", or the writer's errors; on failure nothing is emitted and
// the writer is left empty.
[[nodiscard]] lib::Status encode(const ::terminal::Screen &s, ::terminal::ScreenKey key,
                                 uint16_t active_pages, record::Writer &writer);

} // namespace terminal::snapshot::screen
