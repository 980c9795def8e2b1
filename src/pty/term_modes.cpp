#include "pty/term_modes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace term_modes {

namespace {

constexpr uint8_t kEsc = 0x1b;
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1a;
constexpr uint8_t kSt = 0x9c;
constexpr uint32_t kMaxParam = 2'147'483'647;

int tracked_index(uint32_t mode) {
    for (size_t i = 0; i < TerminalModeTracker::kTrackedModes.size(); ++i)
        if (TerminalModeTracker::kTrackedModes[i] == mode) return static_cast<int>(i);
    return -1;
}

// Modes a soft reset keeps.
constexpr uint16_t soft_reset_keeps() {
    uint16_t keep = 0;
    for (uint32_t m : {9u, 1000u, 1002u, 1003u, 1005u, 1006u, 1015u, 1016u})
        for (size_t i = 0; i < TerminalModeTracker::kTrackedModes.size(); ++i)
            if (TerminalModeTracker::kTrackedModes[i] == m) keep |= uint16_t(1u << i);
    return keep;
}

void append_number(std::string &out, uint32_t n) { out += std::to_string(n); }

using State = TerminalModeTracker::State;

constexpr bool is_c1(uint8_t b) { return b >= 0x80 && b <= 0x9f; }

// Where a C1 byte leads in the states that act on it: it stands for ESC and
// the byte 0x40 below it. 0x9C is ST; the C1 controls other than the six
// introducers end whatever was open (the terminal executes them).
constexpr State c1_next(uint8_t b) {
    switch (b) {
    case 0x90:
        return State::DcsEntry;
    case 0x98:
    case 0x9e:
    case 0x9f:
        return State::ApcString;
    case 0x9b:
        return State::ControlSequence;
    case 0x9d:
        return State::OscString;
    default:
        return State::Ground;
    }
}

// A DCS before its data, for a byte from 0x20 to 0x7E: the final byte (0x40
// to 0x7E) starts the data; a byte out of place (":" anywhere, a private
// marker after a parameter, a parameter after an intermediate) makes the
// DCS malformed, and the terminal then passes over it to its end as it
// passes over data.
constexpr State dcs_header_next(State s, uint8_t b) {
    if (b >= 0x40) return State::DcsString;
    if (b <= 0x2f) return State::DcsIntermediate;
    if (s == State::DcsIntermediate || b == ':') return State::DcsString;
    if (b >= 0x3c) return s == State::DcsEntry ? State::DcsParam : State::DcsString;
    return State::DcsParam; // a digit or ";"
}

// The state after byte `b`, as the engine's parser moves. ESC acts alike
// everywhere, CAN and SUB everywhere outside ground, C1 bytes everywhere but
// in ground and in the data of an OSC or a DCS. The other C0 controls, DEL
// and bytes from 0xA0 up leave every state as it is, but BEL ends an OSC.
constexpr State next_state(State s, uint8_t b) {
    if (b == kEsc) return State::Escape;
    if (s == State::Ground) return s;
    if (b == kCan || b == kSub) return State::Ground;
    if (s == State::OscString) return b == kBel ? State::Ground : s;
    if (s == State::DcsString) return s;
    if (is_c1(b)) return c1_next(b);
    if (b < 0x20 || b >= 0x7f) return s;
    switch (s) {
    case State::Escape:
        if (b <= 0x2f) return State::EscapeIntermediate;
        switch (b) {
        case '[':
            return State::ControlSequence;
        case ']':
            return State::OscString;
        case 'P':
            return State::DcsEntry;
        case 'X':
        case '^':
        case '_':
            return State::ApcString;
        default:
            return State::Ground;
        }
    case State::EscapeIntermediate:
        return b <= 0x2f ? s : State::Ground;
    case State::ControlSequence:
        return b >= 0x40 ? State::Ground : s;
    case State::DcsEntry:
    case State::DcsParam:
    case State::DcsIntermediate:
        return dcs_header_next(s, b);
    default:
        return s;
    }
}

constexpr bool is_string(State s) { return s >= State::DcsEntry; }

// Whether the move opens a string: the terminal starts a new one.
constexpr bool opens_string(State from, State to) {
    return to != from &&
           (to == State::DcsEntry || to == State::OscString || to == State::ApcString);
}

// Every move at once, one load per byte: the next state in the low four
// bits, `kOpens` when the move opens a string, `kActs` when it may change
// what the tracker keeps or what a sequence holds (a sequence going on or
// ending, an escape ending in "=", ">" or "c").
constexpr uint8_t kStateBits = 0x0f, kOpens = 0x10, kActs = 0x20;
constexpr size_t kStates = size_t(State::ApcString) + 1;
constexpr std::array<std::array<uint8_t, 256>, kStates> kMoves = [] {
    std::array<std::array<uint8_t, 256>, kStates> t{};
    for (size_t s = 0; s < kStates; ++s) {
        const State from = State(s);
        for (unsigned b = 0; b < 256; ++b) {
            const State to = next_state(from, uint8_t(b));
            auto move = uint8_t(to);
            if (opens_string(from, to)) move |= kOpens;
            if (from == State::ControlSequence || to == State::EscapeIntermediate ||
                ((from == State::Escape || from == State::EscapeIntermediate) &&
                 (to == from || b == '=' || b == '>' || b == 'c')))
                move |= kActs;
            t[s][b] = move;
        }
    }
    return t;
}();

// The offset of the first byte in [p, p + n) that may end the string of
// state `s` or move it on; 0 for a DCS before its data, which is followed
// byte by byte.
[[gnu::always_inline]] inline size_t string_stop(const escape_scan::Variant &scan, State s,
                                                 const char *p, size_t n) {
    switch (s) {
    case State::OscString:
        return scan.find_any(p, n, escape_scan::byte_set(kEsc, kCan, kSub, kBel));
    case State::DcsString:
        return scan.find_any(p, n, escape_scan::byte_set(kEsc, kCan, kSub, kSub));
    case State::ApcString:
        return scan.apc_stop(p, n);
    default:
        return 0;
    }
}

// The first byte in [p, limit) that cannot continue a control sequence's
// parameters and intermediates (all below 0x40): a final byte, ESC, CAN,
// SUB, or anything from 0x40 up; `limit` when there is none.
const char *sequence_end(const char *p, const char *limit) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
    for (; p + 8 <= limit; p += 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        // From 0x40 up: the low seven bits plus 0x40 reach bit 7 (no carry
        // between bytes), or bit 7 is set already.
        const uint64_t high = (((w & kLow7) + kOnes * 0x40) | w) & kHigh;
        const uint64_t x = w ^ (kOnes * 0x1b);
        const uint64_t esc = (x - kOnes) & ~x & kHigh;
        // CAN (0x18) and SUB (0x1A) are 0x18 without bit 1.
        const uint64_t y = (w & ~(kOnes * 0x02)) ^ (kOnes * 0x18);
        const uint64_t cancel = (y - kOnes) & ~y & kHigh;
        // The lowest flag of each is exact.
        if (const uint64_t t = high | esc | cancel; t != 0) return p + (__builtin_ctzll(t) >> 3);
    }
    for (; p < limit; ++p) {
        const auto b = static_cast<uint8_t>(*p);
        if (b >= 0x40 || b == kEsc || b == kCan || b == kSub) return p;
    }
    return limit;
}

// Whether a control sequence acts on what the tracker keeps: set and reset
// of modes, the soft reset, the kitty keyboard operations.
bool acts(char final_byte) {
    return final_byte == 'h' || final_byte == 'l' || final_byte == 'u' || final_byte == 'p';
}

} // namespace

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
    consume_with(escape_scan::chosen(), bytes);
}

void TerminalModeTracker::consume_with(const escape_scan::Variant &scan, std::string_view bytes) {
    const char *p = bytes.data();
    const char *const end = p + bytes.size();
    while (p < end) {
        switch (state_) {
        case State::Ground: {
            // The vector scan skips everything the tracker would pass over
            // unchanged. A whole control sequence at the ESC it stops at is
            // dispatched in place, without the sequence buffer, and the scan
            // stays at ground.
            for (;;) {
                const size_t left = static_cast<size_t>(end - p);
                const size_t at = scan.mode_event(p, left);
                if (at == left) return;
                p += at + 1;
                if (p == end || *p != '[') break;
                const char *q = p + 1;
                const char *const limit =
                    q + std::min<size_t>(static_cast<size_t>(end - q), kMaxSequenceBytes + 1);
                q = sequence_end(q, limit);
                if (q == limit || !(*q >= 0x40 && *q <= 0x7e)) break;
                dispatch(std::string_view(p + 1, static_cast<size_t>(q - p - 1)), *q);
                p = q + 1;
            }
            state_ = State::Escape;
            break;
        }
        case State::ControlSequence:
            // Parameters and intermediates, up to the final byte.
            while (p < end && state_ == State::ControlSequence)
                step(static_cast<uint8_t>(*p++));
            break;
        case State::DcsString:
        case State::OscString:
        case State::ApcString: {
            const size_t left = static_cast<size_t>(end - p);
            const size_t at = string_stop(scan, state_, p, left);
            if (at == left) return;
            step(static_cast<uint8_t>(p[at]));
            p += at + 1;
            break;
        }
        default:
            step(static_cast<uint8_t>(*p++));
            break;
        }
    }
}

bool TerminalModeTracker::string_holds(std::string_view bytes,
                                       const escape_scan::Variant &scan) const {
    const char *const p = bytes.data();
    const size_t n = bytes.size();
    State s = state_;
    for (size_t i = 0; i < n;) {
        const size_t at = i + string_stop(scan, s, p + i, n - i);
        if (at == n) return true;
        const auto b = static_cast<uint8_t>(p[at]);
        const auto to = State(kMoves[size_t(s)][b] & kStateBits);
        if (is_string(to) && !opens_string(s, to)) {
            s = to;
            i = at + 1;
            continue;
        }
        // ESC "\" ends the string and, with the escape it starts, leaves the
        // scanner at ground; an ESC before anything else starts a sequence
        // of its own past the string.
        if (to == State::Escape) return at + 2 == n && p[at + 1] == '\\';
        return at + 1 == n && to == State::Ground &&
               (b == kBel || b == kCan || b == kSub || b == kSt);
    }
    return true;
}

void TerminalModeTracker::consume_bytewise(std::string_view bytes) {
    for (const char b : bytes)
        step(static_cast<uint8_t>(b));
}

void TerminalModeTracker::step(uint8_t b) {
    const uint8_t move = kMoves[size_t(state_)][b];
    if (move & kActs) [[unlikely]] {
        sequence_step(b);
        return;
    }
    // Outside a control sequence, and into or out of an escape without
    // intermediates and without effect: nothing else to keep.
    state_ = State(move & kStateBits);
    escape_bytes_ = 0;
    overlong_ = false;
    strings_opened_ += move >> 4 & 1;
}

void TerminalModeTracker::sequence_step(uint8_t b) {
    const State from = state_;
    const uint8_t move = kMoves[size_t(from)][b];
    const auto to = State(move & kStateBits);
    if (to == from && b != kEsc) {
        // The sequence goes on through the byte.
        if (from != State::ControlSequence) {
            count_escape_byte();
        } else if (b == 0x9b) { // CSI again: a fresh control sequence
            sequence_.clear();
            overlong_ = false;
        } else {
            append(b);
        }
        return;
    }
    state_ = to;
    if (from == State::ControlSequence) {
        if (to == State::Ground && b >= 0x40 && b <= 0x7e && !overlong_)
            dispatch(sequence_, static_cast<char>(b));
        sequence_.clear();
    } else if (from == State::Escape && to == State::Ground) {
        if (b == '=') keypad_ = true;
        if (b == '>') keypad_ = false;
        if (b == 'c') full_reset();
    }
    if (to == State::EscapeIntermediate) {
        // Still the escape sequence: its length goes on.
        count_escape_byte();
    } else {
        escape_bytes_ = 0;
        overlong_ = false;
    }
    strings_opened_ += move >> 4 & 1;
}

void TerminalModeTracker::count_escape_byte() {
    if (escape_bytes_ < kMaxSequenceBytes)
        ++escape_bytes_;
    else
        overlong_ = true;
}

void TerminalModeTracker::append(uint8_t b) {
    if (overlong_) return;
    if (sequence_.size() >= kMaxSequenceBytes) {
        // Abandoned: followed to its end, never dispatched.
        overlong_ = true;
        sequence_.clear();
        return;
    }
    sequence_.push_back(static_cast<char>(b));
}

void TerminalModeTracker::dispatch(std::string_view b, char final_byte) {
    // Only mode sets and resets, the soft reset and the kitty keyboard
    // operations act; every other sequence (SGR above all) ends here.
    if (!acts(final_byte)) return;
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

    if (!intermediates.empty()) {
        if (prefix == 0 && intermediates == "!" && final_byte == 'p') soft_reset();
        return;
    }
    if (prefix == 0) return;

    // Calls `f` with each parameter in order: fields split at ";", each a
    // saturating decimal capped at 2,147,483,647, an empty one 0; an empty
    // parameter part has none.
    const std::string_view part = b.substr(0, params_len);
    auto each_param = [part](auto &&f) {
        if (part.empty()) return;
        uint64_t value = 0;
        for (size_t i = 0; i <= part.size(); ++i) {
            if (i == part.size() || part[i] == ';') {
                f(static_cast<uint32_t>(value > kMaxParam ? kMaxParam : value));
                value = 0;
                continue;
            }
            if (value <= kMaxParam) value = value * 10 + static_cast<uint64_t>(part[i] - '0');
        }
    };

    if (prefix == '?' && (final_byte == 'h' || final_byte == 'l')) {
        const bool set = final_byte == 'h';
        bool theme = false;
        each_param([&](uint32_t m) {
            if (const int idx = tracked_index(m); idx >= 0) {
                if (set)
                    modes_ |= uint16_t(1u << idx);
                else
                    modes_ &= uint16_t(~(1u << idx));
            }
            theme |= m == 2031;
        });
        if (theme) theme_notify_ = set;
        each_param([&](uint32_t m) {
            if (m == 47 || m == 1047 || m == 1049) switch_screen(set);
        });
        return;
    }
    if (final_byte == 'u' && prefix != '?') {
        std::array<uint32_t, 2> lead{};
        size_t count = 0;
        each_param([&](uint32_t v) {
            if (count < lead.size()) lead[count] = v;
            ++count;
        });
        const std::span<const uint32_t> params(lead.data(), std::min(count, lead.size()));
        if (prefix == '>') kitty_push(params);
        if (prefix == '<') kitty_pop(params);
        if (prefix == '=') kitty_set(params);
    }
}

// Applied for every 47, 1047 or 1049 of a set or reset, even when the
// screen is already the one asked for: the flags move between the current
// and saved slots each time, and the restore sequence rebuilds them from
// there.
void TerminalModeTracker::switch_screen(bool to_alternate) {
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

void TerminalModeTracker::kitty_push(std::span<const uint32_t> params) {
    auto &stack = active_stack();
    if (stack.size() >= kMaxStack) stack.erase(stack.begin());
    stack.push_back(current_flags_);
    current_flags_ = params.empty() ? 0 : params[0];
}

void TerminalModeTracker::kitty_pop(std::span<const uint32_t> params) {
    auto &stack = active_stack();
    const uint32_t n = !params.empty() && params[0] != 0 ? params[0] : 1;
    uint32_t deepest = 0;
    for (uint32_t i = 0; i < n && !stack.empty(); ++i) {
        deepest = stack.back();
        stack.pop_back();
    }
    current_flags_ = stack.empty() ? 0 : deepest;
}

void TerminalModeTracker::kitty_set(std::span<const uint32_t> params) {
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
        out += "\x1b[?47h";
        out += alt;
        out += "\x1b[?47l";
    }
    return out;
}

} // namespace term_modes
