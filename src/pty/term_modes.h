#pragma once
// The terminal modes in force at the first retained byte of PTY output.
//
// Retained output loses its oldest chunks; whoever replays the rest (a
// reattaching client, a screen-model rebuild) must first put a fresh
// terminal into the modes that were in force when the first retained byte
// was written. The tracker is fed every evicted chunk in order and keeps
// just that: a set of DEC private modes, the keypad mode, the alternate-
// screen flag, the kitty keyboard flags and flag stacks of both screens, and
// mode 2031 (colour-palette notifications). `restore_sequence` turns it into
// VT bytes for a freshly created terminal.
//
// The scanner follows the byte stream as the engine's parser does, so that
// it agrees with the terminal on where every escape sequence, control
// sequence and string (OSC, DCS, SOS, PM, APC) begins and ends, and text
// inside a string (an image payload, say) is never read as sequences. Every
// sequence and string ends at ESC (ESC "\" being the string terminator), CAN
// or SUB; an OSC also at BEL. Outside ground, and outside the data of an OSC
// or a DCS (which take them as data), a C1 byte (0x80 to 0x9F) acts as the
// 7-bit sequence it stands for: 0x9C (ST) ends a string, 0x90, 0x98, 0x9B,
// 0x9D, 0x9E and 0x9F open a DCS, SOS, control sequence, OSC, PM or APC, and
// the others end whatever was open. In ground a C1 byte is UTF-8 text and
// starts nothing. C0 controls inside an escape or control sequence leave it
// going on. Retention uses the string states to keep a short string whole at
// the start of retained output; a long one it may start inside.
//
// Lives inside the PTY state and is touched only under the PTY state lock.

#include "pty/escape_scan.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace term_modes {

// The kitty keyboard sequence that rebuilds one screen's stack (oldest
// first) and current flags; empty for an empty stack and flags 0.
[[nodiscard]] std::string screen_sequence(const std::vector<uint32_t> &stack, uint32_t flags);

class TerminalModeTracker {
  public:
    enum class State : uint8_t {
        Ground,
        Escape,             // after ESC
        EscapeIntermediate, // ESC and bytes 0x20 to 0x2F, up to the final byte
        ControlSequence,
        // A DCS up to its final byte: the entry, its parameters, its
        // intermediates. A C1 byte ends it here, not in its data.
        DcsEntry,
        DcsParam,
        DcsIntermediate,
        DcsString, // a DCS's data (or a malformed DCS): ends at ESC, CAN or SUB
        OscString, // ends at BEL, ESC, CAN or SUB
        ApcString, // SOS, PM or APC: ends at ESC, CAN, SUB or a C1 byte
    };

    // The DEC private modes that enter the set, ascending.
    static constexpr std::array<uint32_t, 11> kTrackedModes = {1,    9,    1000, 1002, 1003, 1004,
                                                               1005, 1006, 1015, 1016, 2004};
    static constexpr size_t kMaxStack = 16;
    static constexpr size_t kMaxSequenceBytes = 256;

    // Scans bytes in order; state carries over to the next call.
    void consume(std::string_view bytes);
    // The same with a given variant of the vector scans (for tests).
    void consume_with(const escape_scan::Variant &scan, std::string_view bytes);
    // The same one byte at a time: the reference the vector path must
    // match for any bytes and any split of them.
    void consume_bytewise(std::string_view bytes);

    // VT bytes that put a fresh terminal into the tracked modes.
    [[nodiscard]] std::string restore_sequence() const;

    // The kitty keyboard operations on the active screen's stack, with the
    // sequence's leading parameters (only the first two matter).
    void kitty_push(std::span<const uint32_t> params);
    void kitty_pop(std::span<const uint32_t> params);
    void kitty_set(std::span<const uint32_t> params);

    State state() const { return state_; }
    // Inside an escape sequence, a control sequence or a string.
    bool in_sequence() const { return state_ != State::Ground; }
    // Inside an escape or control sequence of at most 256 bytes after its
    // introducer: eviction goes on through these. One that runs on longer
    // is still followed, but no longer holds eviction back.
    bool in_escape_or_control_sequence() const {
        return (state_ == State::Escape || state_ == State::EscapeIntermediate ||
                state_ == State::ControlSequence) &&
               !overlong_;
    }
    // Inside a string, which may run on without bound.
    bool in_string() const { return state_ >= State::DcsEntry; }
    // How many strings have been opened: tells the string open now from an
    // earlier one that ended meanwhile.
    uint64_t strings_opened() const { return strings_opened_; }
    // With a string open: whether `bytes` hold nothing past its end, that
    // is the string stays open through them or its terminator is their last
    // byte (BEL of an OSC, CAN, SUB, ST as 0x9C, or ESC "\"). A C1 control
    // that ends a string, or one that opens another, is output past it.
    [[nodiscard]] bool string_holds(std::string_view bytes,
                                    const escape_scan::Variant &scan = escape_scan::chosen()) const;
    bool alternate_screen() const { return alternate_; }
    bool theme_notify() const { return theme_notify_; }
    bool keypad() const { return keypad_; }
    uint32_t current_flags() const { return current_flags_; }
    uint32_t primary_saved_flags() const { return primary_saved_; }
    uint32_t alternate_saved_flags() const { return alternate_saved_; }
    const std::vector<uint32_t> &primary_stack() const { return primary_stack_; }
    const std::vector<uint32_t> &alternate_stack() const { return alternate_stack_; }
    // The tracked modes set, ascending.
    std::vector<uint32_t> modes() const;

    bool operator==(const TerminalModeTracker &) const = default;

  private:
    // A control sequence: its parameter and intermediate bytes, its final.
    void dispatch(std::string_view sequence, char final_byte);
    // One byte, as the engine's parser takes it.
    void step(uint8_t b);
    // The same for a byte that goes on with or ends a sequence, or acts.
    void sequence_step(uint8_t b);
    // One byte inside a control sequence that goes on through it.
    void append(uint8_t b);
    // One byte more after an escape sequence's introducer.
    void count_escape_byte();
    void full_reset();
    void soft_reset();
    void switch_screen(bool to_alternate);
    std::vector<uint32_t> &active_stack() { return alternate_ ? alternate_stack_ : primary_stack_; }

    std::vector<uint32_t> primary_stack_;
    std::vector<uint32_t> alternate_stack_;
    std::string sequence_;
    uint16_t modes_ = 0; // bit i: kTrackedModes[i] is set
    uint32_t current_flags_ = 0;
    uint32_t primary_saved_ = 0;
    uint32_t alternate_saved_ = 0;
    bool alternate_ = false;
    bool keypad_ = false;
    bool theme_notify_ = false;
    State state_ = State::Ground;
    // Bytes after the introducer of the escape sequence open now (the
    // control sequence's are in `sequence_`).
    uint16_t escape_bytes_ = 0;
    // The escape or control sequence open now has run past 256 bytes: a
    // control sequence is abandoned (nothing dispatched at its final byte).
    bool overlong_ = false;
    uint64_t strings_opened_ = 0;
};

} // namespace term_modes
