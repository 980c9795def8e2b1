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
#include <optional>

#include "lib/error.h"
#include "snapshot/io.h"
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

// A screen record as read, every value one a screen can hold; the cursor
// positions are clamped by whoever places them, who knows the screen's size.
// Owns the cursor hyperlink's strings.
struct DecodedScreen {
    uint16_t key = 0;
    uint16_t active_pages = 0;
    uint64_t total_rows = 0;
    uint16_t cursor_x = 0;
    uint16_t cursor_y = 0;
    CursorStyle cursor_style = CursorStyle::block;
    bool pending_wrap = false;
    bool protected_ = false;
    ::terminal::page::Cell::SemanticContent semantic_content =
        ::terminal::page::Cell::SemanticContent::output;
    bool semantic_content_clear_eol = false;
    ::terminal::style::Style style;
    uint32_t hyperlink_implicit_id = 0;
    ::terminal::charsets::State charset;
    Screen::ProtectedMode protected_mode = Screen::ProtectedMode::off;
    Screen::KittyKeyboard kitty_keyboard;
    Screen::SemanticPromptState semantic_prompt;
    Screen::SavedCursor saved_cursor;
    // Absent when the record has none or one the screen cannot use.
    std::optional<::terminal::hyperlink::Hyperlink> hyperlink;

    void deinit(const lib::allocator::Allocator &alloc);
};

// The charset state of a packed field; every field value means something.
::terminal::charsets::State unpackCharsets(uint16_t packed);

// Reads a screen record's payload (the caller finishes the record):
// "InvalidKey" for a key of 2 or more as soon as it is read, "EndOfStream"
// for a hyperlink string longer than what is left of the payload (before
// anything is allocated for it), the reader's errors. A cursor hyperlink the
// screen cannot use (an unknown kind, an empty id or URI, strings that cannot
// be allocated) is skipped with the rest of the payload.
[[nodiscard]] lib::Result<DecodedScreen> decode(io::Reader &r,
                                                const lib::allocator::Allocator &alloc);

} // namespace terminal::snapshot::screen
