/*
 * Follows the byte stream a program sends to its terminal and remembers the state it switches on,
 * so that the same state can later be written out again as one sequence. consume() is a state
 * machine fed in chunks; its state and the collected sequence bytes live in the object, so an
 * escape sequence may be split between calls. Each finished control sequence goes to dispatch(),
 * which changes the mode bits, the shown screen or the kitty keyboard flags. restore_sequence()
 * reads those fields and replays them in an order that suits a terminal starting on its primary
 * screen.
 */
#include "term_modes.h"

#include <cstring>

namespace term_modes {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
constexpr char kCan = '\x18';
constexpr char kSub = '\x1a';
constexpr uint32_t kMaxParam = 2'147'483'647;

// The index found here is also the mode's bit position in modes_, so the table's order fixes the
// meaning of the bits. An untracked mode gives -1, which must be checked before shifting.
int tracked_index(uint32_t mode) {
    for (size_t i = 0; i < TerminalModeTracker::kTrackedModes.size(); ++i)
        if (TerminalModeTracker::kTrackedModes[i] == mode) return static_cast<int>(i);
    return -1;
}

// Modes a soft reset keeps.
constexpr uint16_t soft_reset_keeps() {
    // The mask is looked up through the table instead of being written as a constant, so it
    // follows a reordering. A mode at index 3 adds 1 << 3 = 8; a number absent from the table adds
    // nothing.
    uint16_t keep = 0;
    for (uint32_t m : {9u, 1000u, 1002u, 1003u, 1005u, 1006u, 1015u, 1016u})
        for (size_t i = 0; i < TerminalModeTracker::kTrackedModes.size(); ++i)
            if (TerminalModeTracker::kTrackedModes[i] == m) keep |= uint16_t(1u << i);
    return keep;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void append_number(std::string &out, uint32_t n) { out += std::to_string(n); }

} // namespace

// Rebuilds a stack by replaying pushes, since a push saves the current flags before installing its
// own. Stack {0, 1} with flags 3 gives ESC[=0;1u, ESC[>1u, ESC[>3u: the pushes save 0 and then 1,
// and 3 ends up current. With an empty stack and zero flags the result is empty, which
// restore_sequence() tests for.
std::string screen_sequence(const std::vector<uint32_t> &stack, uint32_t flags) {
    std::string out;
    if (!stack.empty()) {
        out += "\x1b[=";
        append_number(out, stack[0]);
        out += ";1u";
        for (size_t i = 1; i < stack.size(); ++i) {
            out += "\x1b[>";
            append_number(out, stack[i]);
            out += 'u';
        }
        // This last push is what puts the top stack entry on the stack; the loop has only made it
        // current.
        out += "\x1b[>";
        append_number(out, flags);
        out += 'u';
    } else if (flags != 0) {
        out += "\x1b[=";
        append_number(out, flags);
        out += ";1u";
    }
    return out;
}

void TerminalModeTracker::consume(std::string_view bytes) {
    const char *p = bytes.data();
    const char *const end = p + bytes.size();
    while (p < end) {
        switch (state_) {
        case State::Ground: {
            // Only ESC matters here.
            const void *esc = std::memchr(p, kEsc, static_cast<size_t>(end - p));
            // The state stays Ground, so the next chunk starts its search afresh.
            if (esc == nullptr) return;
            p = static_cast<const char *>(esc) + 1;
            state_ = State::Escape;
            break;
        }
        case State::Escape: {
            const char b = *p++;
            switch (b) {
            case '=':
                keypad_ = true;
                state_ = State::Ground;
                break;
            case '>':
                keypad_ = false;
                state_ = State::Ground;
                break;
            case '[':
                // The buffer still holds the bytes of the previous sequence, dispatched or
                // abandoned, until a new one begins.
                sequence_.clear();
                state_ = State::ControlSequence;
                break;
            case 'c':
                full_reset();
                state_ = State::Ground;
                break;
            // Stays in Escape, so that ESC ESC [ still opens a control sequence.
            case kEsc:
                break;
            case ']':
                state_ = State::OscString;
                break;
            case 'P':
            case 'X':
            case '^':
            case '_':
                // The contents of these strings are skipped, so text in them that resembles a mode
                // change has no effect. They are kept apart from OSC because BEL ends only an OSC.
                state_ = State::String;
                break;
            default:
                state_ = State::Ground;
                break;
            }
            break;
        }
        case State::ControlSequence: {
            const char b = *p++;
            if (b == kEsc) {
                // An ESC inside a control sequence abandons it undispatched and starts a new one.
                state_ = State::Escape;
            } else if (b >= 0x40 && b <= 0x7e) {
                state_ = State::Ground;
                dispatch(b);
            } else if (sequence_.size() >= kMaxSequenceBytes) {
                // An overlong sequence is dropped without dispatch, which bounds the buffer. Its
                // remaining bytes are then read as plain text.
                state_ = State::Ground;
            } else {
                sequence_.push_back(b);
            }
            break;
        }
        case State::OscString:
        case State::String: {
            // Taken before the loop, which overwrites state_ when the string ends.
            const bool osc = state_ == State::OscString;
            while (p < end) {
                const char b = *p++;
                if (b == kEsc) {
                    // The usual terminator is ESC \, whose backslash then falls into Escape's
                    // default case and returns to Ground.
                    state_ = State::Escape;
                    break;
                }
                if (b == kCan || b == kSub || (osc && b == kBel)) {
                    state_ = State::Ground;
                    break;
                }
            }
            break;
        }
        }
    }
}

// Splits the collected bytes into an optional prefix, digits with semicolons, and intermediates.
// For ESC[?1000;1006h the prefix is '?', the parameters are {1000, 1006} and there are no
// intermediates. Bytes that fit none of these, a colon for one, make the whole sequence ignored.
void TerminalModeTracker::dispatch(char final_byte) {
    std::string_view b = sequence_;
    char prefix = 0;
    if (!b.empty() && (b[0] == '<' || b[0] == '=' || b[0] == '>' || b[0] == '?')) {
        prefix = b[0];
        b.remove_prefix(1);
    }
    size_t params_len = 0;
    while (params_len < b.size() &&
           ((b[params_len] >= '0' && b[params_len] <= '9') || b[params_len] == ';'))
        ++params_len;
    const std::string_view intermediates = b.substr(params_len);
    for (const char c : intermediates)
        if (c < 0x20 || c > 0x2f) return;
    if (!is_letter(final_byte)) return;

    std::vector<uint32_t> params;
    if (params_len > 0) {
        uint64_t value = 0;
        // Runs one step past the last digit to push the final number; the index is tested before
        // b[i] is read. An empty field counts as 0, so "1;" gives {1, 0}, while no parameter bytes
        // at all leave the vector empty.
        for (size_t i = 0; i <= params_len; ++i) {
            if (i == params_len || b[i] == ';') {
                params.push_back(static_cast<uint32_t>(value > kMaxParam ? kMaxParam : value));
                value = 0;
                continue;
            }
            // Saturates: anything past the cap stays past it.
            if (value <= kMaxParam) value = value * 10 + static_cast<uint64_t>(b[i] - '0');
        }
    }

    if (!intermediates.empty()) {
        if (prefix == 0 && intermediates == "!" && final_byte == 'p') soft_reset();
        return;
    }
    // Without a prefix, a final 'u' is the cursor restore and 'h' sets an ANSI mode, so neither
    // may reach the code below.
    if (prefix == 0) return;

    if (prefix == '?' && (final_byte == 'h' || final_byte == 'l')) {
        const bool set = final_byte == 'h';
        for (const uint32_t m : params) {
            const int idx = tracked_index(m);
            if (idx < 0) continue;
            if (set)
                modes_ |= uint16_t(1u << idx);
            else
                modes_ &= uint16_t(~(1u << idx));
        }
        for (const uint32_t m : params)
            if (m == 2031) theme_notify_ = set;
        for (const uint32_t m : params)
            if (m == 47 || m == 1047 || m == 1049) switch_screen(set);
        return;
    }
    if (final_byte == 'u') {
        if (prefix == '>') kitty_push(params);
        if (prefix == '<') kitty_pop(params);
        if (prefix == '=') kitty_set(params);
    }
}

// A terminal switches screens only when the mode changes what is shown:
// leaving the alternate screen while on the primary one keeps the flags.
void TerminalModeTracker::switch_screen(bool to_alternate) {
    if (alternate_ == to_alternate) return;
    // The outgoing screen's flags are parked and the incoming screen's are loaded. With 1 on the
    // primary and 0 saved for the alternate, entering makes 0 current and leaving brings 1 back.
    if (to_alternate) {
        primary_saved_ = current_flags_;
        current_flags_ = alternate_saved_;
    } else {
        alternate_saved_ = current_flags_;
        current_flags_ = primary_saved_;
    }
    alternate_ = to_alternate;
}

void TerminalModeTracker::full_reset() {
    current_flags_ = 0;
    primary_saved_ = 0;
    alternate_saved_ = 0;
    primary_stack_.clear();
    alternate_stack_.clear();
    keypad_ = false;
    alternate_ = false;
    theme_notify_ = false;
    modes_ = 0;
}

// Unlike full_reset(), this leaves alternate_ alone, so the tracked screen stays the same, and it
// keeps the bits in soft_reset_keeps().
void TerminalModeTracker::soft_reset() {
    current_flags_ = 0;
    primary_saved_ = 0;
    alternate_saved_ = 0;
    primary_stack_.clear();
    alternate_stack_.clear();
    keypad_ = false;
    modes_ &= soft_reset_keeps();
    theme_notify_ = false;
}

void TerminalModeTracker::kitty_push(const std::vector<uint32_t> &params) {
    auto &stack = active_stack();
    // A full stack loses its oldest entry, so the latest pushes can still be popped in order.
    if (stack.size() >= kMaxStack) stack.erase(stack.begin());
    stack.push_back(current_flags_);
    current_flags_ = params.empty() ? 0 : params[0];
}

// From stack {1, 3, 5}, popping 2 leaves {1} and makes 3 current. Popping 3 or more empties the
// stack, which resets the flags to 0 instead of taking the last value popped. A missing or zero
// count pops one.
void TerminalModeTracker::kitty_pop(const std::vector<uint32_t> &params) {
    auto &stack = active_stack();
    const uint32_t n = !params.empty() && params[0] != 0 ? params[0] : 1;
    uint32_t deepest = 0;
    for (uint32_t i = 0; i < n && !stack.empty(); ++i) {
        deepest = stack.back();
        stack.pop_back();
    }
    current_flags_ = stack.empty() ? 0 : deepest;
}

// With current flags 5 and an argument of 3, mode 1 gives 3, mode 2 gives 7 and mode 3 gives 4. A
// missing mode counts as 1, and an unknown one changes nothing.
void TerminalModeTracker::kitty_set(const std::vector<uint32_t> &params) {
    const uint32_t flags = params.empty() ? 0 : params[0];
    const uint32_t mode = params.size() >= 2 ? params[1] : 1;
    switch (mode) {
    case 0:
    case 1:
        current_flags_ = flags;
        break;
    case 2:
        current_flags_ |= flags;
        break;
    case 3:
        current_flags_ &= ~flags;
        break;
    default:
        break;
    }
}

std::vector<uint32_t> TerminalModeTracker::modes() const {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < kTrackedModes.size(); ++i)
        if (modes_ & (1u << i)) out.push_back(kTrackedModes[i]);
    return out;
}

// Kitty flags belong to a screen, so each screen's flags are written while that screen is the
// shown one, the primary first.
std::string TerminalModeTracker::restore_sequence() const {
    std::string out;
    if (modes_ != 0) {
        out += "\x1b[?";
        bool first = true;
        for (size_t i = 0; i < kTrackedModes.size(); ++i) {
            if (!(modes_ & (1u << i))) continue;
            if (!first) out += ';';
            first = false;
            append_number(out, kTrackedModes[i]);
        }
        out += 'h';
    }
    if (keypad_) out += "\x1b=";
    out += screen_sequence(primary_stack_, alternate_ ? primary_saved_ : current_flags_);
    if (alternate_) {
        out += "\x1b[?1049h";
        out += screen_sequence(alternate_stack_, current_flags_);
    } else if (const std::string alt = screen_sequence(alternate_stack_, alternate_saved_);
               !alt.empty()) {
        // The alternate screen is entered only to load its flags and left again, so the terminal
        // ends on the primary one. This is skipped when there is nothing to load.
        out += "\x1b[?47h";
        out += alt;
        out += "\x1b[?47l";
    }
    return out;
}

} // namespace term_modes
