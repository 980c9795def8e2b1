// Where the engine's parser stands, in the mode tracker's terms: the same
// bytes through the engine's stream and through the PTY output's mode
// tracker must walk the same sequences and strings.
#pragma once

#include "pty/term_modes.h"
#include "stream/stream.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace test_support {

// A stream handler that drops every action: only the parser's state
// matters here.
struct SilentHandler {
    void vt(const terminal::stream::Action &) {}
    void vtPrintAscii(std::span<const uint8_t>) {}
};
using SilentStream = terminal::stream::Stream<SilentHandler>;

// The tracker's name for the engine parser's state.
inline term_modes::TerminalModeTracker::State tracker_state(terminal::Parser::State s) {
    using E = terminal::Parser::State;
    using T = term_modes::TerminalModeTracker::State;
    switch (s) {
    case E::ground:
        return T::Ground;
    case E::escape:
        return T::Escape;
    case E::escape_intermediate:
        return T::EscapeIntermediate;
    case E::csi_entry:
    case E::csi_param:
    case E::csi_intermediate:
    case E::csi_ignore:
        return T::ControlSequence;
    case E::dcs_entry:
        return T::DcsEntry;
    case E::dcs_param:
        return T::DcsParam;
    case E::dcs_intermediate:
        return T::DcsIntermediate;
    case E::dcs_passthrough:
    case E::dcs_ignore:
        return T::DcsString;
    case E::osc_string:
        return T::OscString;
    case E::sos_pm_apc_string:
        return T::ApcString;
    }
    return T::Ground;
}

// Whether the parser's move from `before` to `after` opened a string: its
// entry into a DCS, an OSC or an SOS/PM/APC string.
inline bool opens_string(terminal::Parser::State before, terminal::Parser::State after) {
    using E = terminal::Parser::State;
    return after != before &&
           (after == E::dcs_entry || after == E::osc_string || after == E::sos_pm_apc_string);
}

// Where the engine stands after each byte of `bytes`, fed one at a time,
// and whether that byte opened a string.
struct ParserWalk {
    std::vector<term_modes::TerminalModeTracker::State> states;
    std::vector<bool> opened;
};

inline ParserWalk parser_walk(std::string_view bytes) {
    SilentStream s;
    ParserWalk walk;
    for (const char c : bytes) {
        const auto before = s.parser.state;
        s.consumeInput(std::string_view(&c, 1));
        walk.states.push_back(tracker_state(s.parser.state));
        walk.opened.push_back(opens_string(before, s.parser.state));
    }
    return walk;
}

} // namespace test_support
