// The fixed set of 43 terminal modes and their packed sets.
//
// A ModeId is the mode number with bit 15 set for an ANSI mode. The packed
// bit order below is the one definition of the layout that snapshots store
// and the C interface reads: bits 0-3 the ANSI modes 2, 4, 12, 20, bits 4-42
// the DEC modes in ascending order; bits 43-63 stay zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace terminal::modes {

using ModeId = uint16_t;

inline constexpr ModeId kAnsiBit = 0x8000;
inline constexpr size_t kModeCount = 43;

// Sorted ascending as unsigned numbers: DEC modes first, ANSI ones last.
inline constexpr std::array<ModeId, kModeCount> kModeTable = {
    1,    3,    4,    5,    6,    7,    8,      9,      12,     25,     40,
    45,   47,   66,   67,   69,   1000, 1002,   1003,   1004,   1005,   1006,
    1007, 1015, 1016, 1035, 1036, 1039, 1045,   1047,   1048,   1049,   2004,
    2026, 2027, 2031, 2033, 2048, 5522, 0x8002, 0x8004, 0x800C, 0x8014,
};

// ANSI 12 and DEC 7, 25, 1007, 1035, 1036.
inline constexpr uint64_t kBuiltInDefault = 0x64002204;

std::optional<ModeId> modeFromInt(uint16_t number, bool ansi);

// Bit position of a mode of the table in a packed set.
unsigned bitOf(ModeId mode);

inline bool getPacked(uint64_t set, ModeId mode) { return (set >> bitOf(mode)) & 1u; }
inline void setPacked(uint64_t &set, ModeId mode, bool value) {
    unsigned bit = bitOf(mode);
    set = (set & ~(uint64_t(1) << bit)) | (uint64_t(value) << bit);
}

struct Report {
    uint16_t mode;
    bool ansi;
    // 0 not recognised, 1 set, 2 reset, 4 permanently reset.
    uint8_t value;

    // Writes the DECRPM reply into `out` (at least kMaxReportBytes) and
    // returns the length.
    size_t encode(std::span<char> out) const;
};

inline constexpr size_t kMaxReportBytes = 12;

struct ModeState {
    uint64_t current = kBuiltInDefault;
    uint64_t saved = kBuiltInDefault;
    uint64_t defaults = kBuiltInDefault;

    struct Request {
        uint16_t number;
        bool ansi;
    };
    Report getReport(Request request) const;
};

} // namespace terminal::modes
