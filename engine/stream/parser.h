// Table-driven escape-sequence recogniser.
//
// One byte at a time, the parser looks up {next state, transition action} in
// a constant 256 x 14 table and yields up to three actions: the exit action
// of the old state, the transition action and the entry action of the new
// state. The stream's main loop bypasses it for ground text and the common
// CSI shapes, and writes the record directly with the same rules, so the
// fields are public.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace terminal {

class Parser {
  public:
    static constexpr unsigned kMaxParams = 24;
    static constexpr unsigned kMaxIntermediates = 4;

    enum class State : uint8_t {
        ground = 0,
        escape = 1,
        escape_intermediate = 2,
        csi_entry = 3,
        csi_intermediate = 4,
        csi_param = 5,
        csi_ignore = 6,
        dcs_entry = 7,
        dcs_param = 8,
        dcs_intermediate = 9,
        dcs_passthrough = 10,
        dcs_ignore = 11,
        osc_string = 12,
        sos_pm_apc_string = 13,
    };
    static constexpr unsigned kStateCount = 14;

    enum class Transition : uint8_t {
        none = 0,
        ignore = 1,
        print = 2,
        execute = 3,
        collect = 4,
        param = 5,
        esc_dispatch = 6,
        csi_dispatch = 7,
        put = 8,
        osc_put = 9,
        apc_put = 10,
    };

    struct Entry {
        State next;
        Transition action;
    };

    // Indexed [byte * kStateCount + state].
    static const std::array<Entry, 256 * kStateCount> table;

    struct Action {
        struct CSI {
            std::span<const uint8_t> intermediates;
            std::span<const uint16_t> params;
            uint32_t colon_mask;
            uint8_t final;
        };
        struct ESC {
            std::span<const uint8_t> intermediates;
            uint8_t final;
        };
        struct DCS {
            std::span<const uint8_t> intermediates;
            std::span<const uint16_t> params;
            uint8_t final;
        };
    };

    void clear() {
        param_count = 0;
        intermediate_count = 0;
        accumulator = 0;
        digits = 0;
        colon_mask = 0;
    }

    // The parameter action for one byte ';', ':' or a digit.
    void param(uint8_t b) {
        if (b == ';' || b == ':') {
            if (param_count < kMaxParams) {
                params[param_count] = accumulator;
                if (b == ':') colon_mask |= 1u << param_count;
                ++param_count;
                accumulator = 0;
                digits = 0;
            }
            return;
        }
        accumulator = saturatingDigit(accumulator, b - '0');
        digits = 1;
    }

    // The collect action; a fifth byte is dropped (the caller logs it).
    bool collect(uint8_t b) {
        if (intermediate_count >= kMaxIntermediates) return false;
        intermediates[intermediate_count++] = b;
        return true;
    }

    // Commits the parameter being read, as csi_dispatch and dcs_hook do.
    // False when 24 parameters are already stored: the sequence is dropped.
    bool commitParams() {
        if (param_count >= kMaxParams) return false;
        if (digits != 0) params[param_count++] = accumulator;
        return true;
    }

    Action::CSI csiRecord(uint8_t final) const {
        return {{intermediates.data(), intermediate_count},
                {params.data(), param_count},
                colon_mask,
                final};
    }
    Action::ESC escRecord(uint8_t final) const {
        return {{intermediates.data(), intermediate_count}, final};
    }
    Action::DCS dcsRecord(uint8_t final) const {
        return {{intermediates.data(), intermediate_count}, {params.data(), param_count}, final};
    }

    static uint16_t saturatingDigit(uint16_t acc, unsigned digit) {
        uint32_t v = uint32_t(acc) * 10 + digit;
        return v > 65535 ? uint16_t(65535) : uint16_t(v);
    }

    State state = State::ground;
    uint8_t param_count = 0;
    uint8_t intermediate_count = 0;
    uint8_t digits = 0;
    uint16_t accumulator = 0;
    uint32_t colon_mask = 0; // 24 bits used
    std::array<uint16_t, kMaxParams> params{};
    std::array<uint8_t, kMaxIntermediates> intermediates{};
};

} // namespace terminal
