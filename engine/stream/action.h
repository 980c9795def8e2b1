// The actions a stream hands to its handler.
//
// Every effect of a byte sequence reaches the handler as one Action, built on
// the stack and passed by reference to `Handler::vt`; nothing is stored or
// queued. Spans inside an action point into the stream's buffers or the input
// and are valid only during that call. The handler is a template parameter of
// the stream, so with an inlined `vt` the tag switch folds away at each call
// site.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "stream/osc/command.h"

namespace terminal::stream {

// Tags 0 to 94 are numbered for the handler's failure log, which prints them
// by number; the order must not change.
enum class Tag : uint8_t {
    print = 0,
    print_slice,
    print_repeat,
    bell,
    backspace,
    horizontal_tab,
    horizontal_tab_back,
    linefeed,
    carriage_return,
    enquiry,
    invoke_charset, // 10
    cursor_up,
    cursor_down,
    cursor_left,
    cursor_right,
    cursor_col,
    cursor_row,
    cursor_col_relative,
    cursor_row_relative,
    cursor_pos,
    cursor_style, // 20
    erase_display_below,
    erase_display_above,
    erase_display_complete,
    erase_display_scrollback,
    erase_display_scroll_complete,
    erase_line_right,
    erase_line_left,
    erase_line_complete,
    erase_line_right_unless_pending_wrap,
    delete_chars, // 30
    erase_chars,
    insert_lines,
    insert_blanks,
    delete_lines,
    scroll_up,
    scroll_down,
    tab_clear_current,
    tab_clear_all,
    tab_set,
    tab_reset, // 40
    index,
    next_line,
    reverse_index,
    full_reset,
    set_mode,
    reset_mode,
    save_mode,
    restore_mode,
    request_mode,
    request_mode_unknown, // 50
    top_and_bottom_margin,
    left_and_right_margin,
    left_and_right_margin_ambiguous,
    save_cursor,
    restore_cursor,
    modify_key_format,
    mouse_shift_capture,
    protected_mode_off,
    protected_mode_iso,
    protected_mode_dec, // 60
    size_report,
    title_push,
    title_pop,
    xtversion,
    device_attributes,
    device_status,
    kitty_keyboard_query,
    kitty_keyboard_push,
    kitty_keyboard_pop,
    kitty_keyboard_set, // 70
    kitty_keyboard_set_or,
    kitty_keyboard_set_not,
    dcs_hook,
    dcs_put,
    dcs_unhook,
    apc_start,
    apc_end,
    apc_put,
    apc_put_slice,
    end_hyperlink, // 80
    active_status_display,
    decaln,
    window_title,
    report_pwd,
    show_desktop_notification,
    progress_report,
    start_hyperlink,
    clipboard_contents,
    mouse_shape,
    configure_charset, // 90
    set_attributes,
    kitty_color_report,
    color_operation,
    semantic_prompt, // 94

    // Handler actions outside the numbered set: they never fail, so they are
    // never named in the failure log.
    decbi,
    decfi,
    decic,
    decdc,
    decrqcra,
    decstr,
    program_status,
    kitty_dnd,
    kitty_clipboard,

    // Work the dispatch asks of the handler in place (a terminal field or a
    // host effect), not actions of their own: XTCHECKSUM sets the checksum
    // options, XTWINOPS 8 calls the resize-window effect, and an OSC the
    // stream does not know goes to the unknown-sequence effect.
    set_checksum_options,
    resize_window,
    unknown_osc,
};

inline constexpr unsigned kNumberedTags = 95;

// Name of a numbered tag, as the failure log prints it; "" for the others.
std::string_view tagName(Tag tag);

enum class Bank : uint8_t { gl = 0, gr = 1 };
enum class CharsetSlot : uint8_t { g0 = 0, g1 = 1, g2 = 2, g3 = 3 };
// Stored in the screen as 1, 2, 3.
enum class Charset : uint8_t { ascii = 1, british = 2, dec_special = 3 };
using Terminator = osc::Terminator;
enum class DeviceAttributes : uint8_t { primary = 0, secondary = 1, tertiary = 2 };

// Bit 15 of a device status request marks the form with '?'.
inline constexpr uint16_t kDeviceStatusQuestion = 0x8000;

struct Action {
    Tag tag;

    // print
    uint32_t codepoint = 0;
    // print_slice
    std::span<const uint32_t> codepoints{};
    // Counts, positions and offsets (already defaulted), kitty pop count,
    // decic, decdc.
    uint16_t count = 0;
    // cursor_pos; resize_window (rows, columns; 0 where absent)
    uint16_t row = 0, col = 0;
    // Margins and decrqcra (0 where absent).
    uint16_t top = 0, bottom = 0, left = 0, right = 0, id = 0;
    // cursor_style, size_report, device_attributes, device_status, kitty
    // flags, active_status_display, progress state, checksum options, the
    // pointer shape of mouse_shape.
    uint32_t value = 0;
    // Erase protected flag, modify-other-keys, shift capture, apc terminated,
    // invoke_charset locking, ansi of request_mode_unknown, truncated of
    // unknown_osc, presence of the hyperlink id in `text2`.
    bool flag = false;
    // ModeId for the mode actions, the number for request_mode_unknown.
    uint16_t mode = 0;
    // invoke_charset, configure_charset
    Bank bank = Bank::gl;
    CharsetSlot slot = CharsetSlot::g0;
    Charset charset = Charset::ascii;
    // dcs_hook, set_attributes (whose list and colon mask the handler reads
    // with terminal::sgr::Parser)
    std::span<const uint8_t> intermediates{};
    std::span<const uint16_t> params{};
    uint32_t colon_mask = 0;
    uint8_t final = 0;
    // dcs_put, apc_put, the clipboard kind, the semantic prompt kind letter.
    uint8_t byte = 0;
    // Text payloads: title, pwd URL, notification title, hyperlink URI,
    // clipboard data, semantic prompt options, the captured bytes of an
    // unknown OSC, an APC run.
    std::span<const uint8_t> text{};
    // Notification body, hyperlink id (when `flag`).
    std::span<const uint8_t> text2{};
    // The parsed OSC command of color_operation, kitty_color_report,
    // semantic_prompt, program_status, kitty_dnd and kitty_clipboard: its
    // request list or command record. Owned by the stream's OSC parser.
    const osc::Command *osc = nullptr;
    // progress_report: 0 to 100, or -1 when absent.
    int16_t progress = -1;
    Terminator terminator = Terminator::st;
};

} // namespace terminal::stream
