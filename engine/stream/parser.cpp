/*
 * Builds the parser's transition table at compile time: for each pair of byte and state, the next
 * state and the action to run on the way. buildTable first writes the rows common to the states,
 * then one block per state. As the rows stand, every cell is set exactly once, so the order of the
 * blocks does not matter; a new row that overlaps an old one would make it matter. A cell left
 * unset would read as ground with no action, because the table starts zeroed.
 */
#include "stream/parser.h"

namespace terminal {

namespace {

using S = Parser::State;
using T = Parser::Transition;
using Table = std::array<Parser::Entry, 256 * Parser::kStateCount>;

// Both ends are included, and the counter is wider than a byte so that a range ending at 0xFF can
// finish. The index must match the one documented for Parser::table: byte 0x1B in osc_string (12)
// lands at 27 * 14 + 12 = 390.
constexpr void setRange(Table &t, S state, unsigned lo, unsigned hi, S next, T action) {
    for (unsigned b = lo; b <= hi; ++b)
        t[b * Parser::kStateCount + unsigned(state)] = {next, action};
}

// Same-state rows: next = state.
constexpr void keep(Table &t, S state, unsigned lo, unsigned hi, T action) {
    setRange(t, state, lo, hi, state, action);
}

// The C0 rows shared by most states: 0x00-0x17, 0x19, 0x1C-0x1F.
constexpr void c0(Table &t, S state, T action) {
    // The state is kept, so a newline in the middle of a CSI runs and the sequence then goes on.
    // 0x18, 0x1A and 0x1B are left out because the shared rows already send them to other states.
    keep(t, state, 0x00, 0x17, action);
    keep(t, state, 0x19, 0x19, action);
    keep(t, state, 0x1C, 0x1F, action);
}

constexpr Table buildTable() {
    Table t{};
    for (unsigned s = 0; s < Parser::kStateCount; ++s) {
        S st = S(s);
        // Rows that hold in every state.
        setRange(t, st, 0x18, 0x18, S::ground, T::execute);
        setRange(t, st, 0x1A, 0x1A, S::ground, T::execute);
        // ESC leaves any state at once, strings included, so a string closed by ESC and a
        // backslash is already over when the backslash arrives.
        setRange(t, st, 0x1B, 0x1B, S::escape, T::none);
        // In these three states 0x80-0x9F belong to the string. UTF-8 text needs this: the arrow
        // E2 86 92 would otherwise be cut short at 0x86. It also means that 0x9C does not end
        // them.
        if (st == S::dcs_passthrough || st == S::dcs_ignore || st == S::osc_string) continue;
        setRange(t, st, 0x80, 0x8F, S::ground, T::execute);
        setRange(t, st, 0x91, 0x97, S::ground, T::execute);
        setRange(t, st, 0x99, 0x9A, S::ground, T::execute);
        setRange(t, st, 0x90, 0x90, S::dcs_entry, T::none);
        setRange(t, st, 0x98, 0x98, S::sos_pm_apc_string, T::none);
        setRange(t, st, 0x9E, 0x9F, S::sos_pm_apc_string, T::none);
        setRange(t, st, 0x9B, 0x9B, S::csi_entry, T::none);
        setRange(t, st, 0x9C, 0x9C, S::ground, T::none);
        setRange(t, st, 0x9D, 0x9D, S::osc_string, T::none);
    }

    // ground
    c0(t, S::ground, T::execute);
    keep(t, S::ground, 0x20, 0x7F, T::print);
    keep(t, S::ground, 0xA0, 0xFF, T::none);

    // escape
    c0(t, S::escape, T::execute);
    setRange(t, S::escape, 0x20, 0x2F, S::escape_intermediate, T::collect);
    // The gaps in these dispatch ranges, 0x50, 0x58, 0x5B and 0x5D-0x5F, are the bytes that open a
    // longer sequence; their rows follow below.
    setRange(t, S::escape, 0x30, 0x4F, S::ground, T::esc_dispatch);
    setRange(t, S::escape, 0x51, 0x57, S::ground, T::esc_dispatch);
    setRange(t, S::escape, 0x59, 0x5A, S::ground, T::esc_dispatch);
    setRange(t, S::escape, 0x5C, 0x5C, S::ground, T::esc_dispatch);
    setRange(t, S::escape, 0x60, 0x7E, S::ground, T::esc_dispatch);
    setRange(t, S::escape, 0x50, 0x50, S::dcs_entry, T::none);
    setRange(t, S::escape, 0x58, 0x58, S::sos_pm_apc_string, T::none);
    setRange(t, S::escape, 0x5E, 0x5F, S::sos_pm_apc_string, T::none);
    setRange(t, S::escape, 0x5B, 0x5B, S::csi_entry, T::none);
    setRange(t, S::escape, 0x5D, 0x5D, S::osc_string, T::none);
    keep(t, S::escape, 0x7F, 0x7F, T::ignore);
    keep(t, S::escape, 0xA0, 0xFF, T::none);

    // escape_intermediate
    c0(t, S::escape_intermediate, T::execute);
    keep(t, S::escape_intermediate, 0x20, 0x2F, T::collect);
    // After an intermediate the introducers lose their meaning: ESC ( P is dispatched and does not
    // open a DCS.
    setRange(t, S::escape_intermediate, 0x30, 0x7E, S::ground, T::esc_dispatch);
    keep(t, S::escape_intermediate, 0x7F, 0x7F, T::ignore);
    keep(t, S::escape_intermediate, 0xA0, 0xFF, T::none);

    // csi_entry
    c0(t, S::csi_entry, T::execute);
    setRange(t, S::csi_entry, 0x20, 0x2F, S::csi_intermediate, T::collect);
    setRange(t, S::csi_entry, 0x30, 0x39, S::csi_param, T::param);
    setRange(t, S::csi_entry, 0x3B, 0x3B, S::csi_param, T::param);
    // A colon cannot come first, but it is accepted once a parameter has begun, so "4:3m" is read
    // and ":3m" is ignored.
    setRange(t, S::csi_entry, 0x3A, 0x3A, S::csi_ignore, T::none);
    // Markers such as the '?' of "?25h" are collected only as the first byte; after a parameter
    // they spoil the sequence.
    setRange(t, S::csi_entry, 0x3C, 0x3F, S::csi_param, T::collect);
    setRange(t, S::csi_entry, 0x40, 0x7E, S::ground, T::csi_dispatch);
    keep(t, S::csi_entry, 0x7F, 0x7F, T::ignore);
    keep(t, S::csi_entry, 0xA0, 0xFF, T::none);

    // csi_intermediate
    c0(t, S::csi_intermediate, T::execute);
    keep(t, S::csi_intermediate, 0x20, 0x2F, T::collect);
    // A parameter byte after an intermediate is out of order, so the rest is skipped.
    setRange(t, S::csi_intermediate, 0x30, 0x3F, S::csi_ignore, T::none);
    setRange(t, S::csi_intermediate, 0x40, 0x7E, S::ground, T::csi_dispatch);
    keep(t, S::csi_intermediate, 0x7F, 0x7F, T::ignore);
    keep(t, S::csi_intermediate, 0xA0, 0xFF, T::none);

    // csi_param
    c0(t, S::csi_param, T::execute);
    setRange(t, S::csi_param, 0x20, 0x2F, S::csi_intermediate, T::collect);
    keep(t, S::csi_param, 0x30, 0x3B, T::param);
    setRange(t, S::csi_param, 0x3C, 0x3F, S::csi_ignore, T::none);
    setRange(t, S::csi_param, 0x40, 0x7E, S::ground, T::csi_dispatch);
    keep(t, S::csi_param, 0x7F, 0x7F, T::ignore);
    keep(t, S::csi_param, 0xA0, 0xFF, T::none);

    // csi_ignore
    c0(t, S::csi_ignore, T::execute);
    keep(t, S::csi_ignore, 0x20, 0x3F, T::ignore);
    keep(t, S::csi_ignore, 0x7F, 0x7F, T::ignore);
    // The final byte still has to be recognised here, or the parser would not know where the bad
    // sequence ends; it returns to ground without a dispatch.
    setRange(t, S::csi_ignore, 0x40, 0x7E, S::ground, T::none);
    keep(t, S::csi_ignore, 0xA0, 0xFF, T::none);

    // dcs_entry
    c0(t, S::dcs_entry, T::ignore);
    keep(t, S::dcs_entry, 0x7F, 0x7F, T::ignore);
    setRange(t, S::dcs_entry, 0x20, 0x2F, S::dcs_intermediate, T::collect);
    setRange(t, S::dcs_entry, 0x30, 0x39, S::dcs_param, T::param);
    setRange(t, S::dcs_entry, 0x3B, 0x3B, S::dcs_param, T::param);
    setRange(t, S::dcs_entry, 0x3A, 0x3A, S::dcs_ignore, T::none);
    setRange(t, S::dcs_entry, 0x3C, 0x3F, S::dcs_param, T::collect);
    // The final byte itself is not put: it only switches the state, and the data starts with the
    // byte after it.
    setRange(t, S::dcs_entry, 0x40, 0x7E, S::dcs_passthrough, T::none);
    keep(t, S::dcs_entry, 0xA0, 0xFF, T::none);

    // dcs_param
    c0(t, S::dcs_param, T::ignore);
    keep(t, S::dcs_param, 0x7F, 0x7F, T::ignore);
    setRange(t, S::dcs_param, 0x20, 0x2F, S::dcs_intermediate, T::collect);
    keep(t, S::dcs_param, 0x30, 0x39, T::param);
    keep(t, S::dcs_param, 0x3B, 0x3B, T::param);
    // Unlike CSI, DCS takes no colon between parameters.
    setRange(t, S::dcs_param, 0x3A, 0x3A, S::dcs_ignore, T::none);
    setRange(t, S::dcs_param, 0x3C, 0x3F, S::dcs_ignore, T::none);
    setRange(t, S::dcs_param, 0x40, 0x7E, S::dcs_passthrough, T::none);
    keep(t, S::dcs_param, 0xA0, 0xFF, T::none);

    // dcs_intermediate
    c0(t, S::dcs_intermediate, T::ignore);
    keep(t, S::dcs_intermediate, 0x7F, 0x7F, T::ignore);
    keep(t, S::dcs_intermediate, 0x20, 0x2F, T::collect);
    setRange(t, S::dcs_intermediate, 0x30, 0x3F, S::dcs_ignore, T::none);
    setRange(t, S::dcs_intermediate, 0x40, 0x7E, S::dcs_passthrough, T::none);
    keep(t, S::dcs_intermediate, 0xA0, 0xFF, T::none);

    // dcs_passthrough
    c0(t, S::dcs_passthrough, T::put);
    keep(t, S::dcs_passthrough, 0x20, 0x7E, T::put);
    keep(t, S::dcs_passthrough, 0x80, 0xFF, T::put);
    // DEL is the one byte filtered out of the data.
    keep(t, S::dcs_passthrough, 0x7F, 0x7F, T::ignore);

    // dcs_ignore
    c0(t, S::dcs_ignore, T::ignore);
    keep(t, S::dcs_ignore, 0x80, 0xFF, T::ignore);
    // Nothing here changes the state, so only ESC, CAN or SUB end an ignored DCS.
    keep(t, S::dcs_ignore, 0x20, 0x7F, T::none);

    // osc_string
    keep(t, S::osc_string, 0x00, 0x06, T::ignore);
    keep(t, S::osc_string, 0x08, 0x17, T::ignore);
    keep(t, S::osc_string, 0x19, 0x19, T::ignore);
    keep(t, S::osc_string, 0x1C, 0x1F, T::ignore);
    // Besides CAN, SUB and ESC, BEL is the only byte that ends an OSC string.
    setRange(t, S::osc_string, 0x07, 0x07, S::ground, T::none);
    keep(t, S::osc_string, 0x20, 0xFF, T::osc_put);

    // sos_pm_apc_string
    keep(t, S::sos_pm_apc_string, 0x00, 0x17, T::apc_put);
    keep(t, S::sos_pm_apc_string, 0x19, 0x19, T::apc_put);
    // BEL is plain data in these strings, as the first range shows, and does not end them as it
    // does an OSC.
    keep(t, S::sos_pm_apc_string, 0x1C, 0x7F, T::apc_put);
    keep(t, S::sos_pm_apc_string, 0xA0, 0xFF, T::none);
    return t;
}

} // namespace

// constinit makes the compiler refuse a table that would have to be built at run time, so it is
// ready before any dynamic initialisation runs.
constinit const std::array<Parser::Entry, 256 *Parser::kStateCount> Parser::table = buildTable();

} // namespace terminal
