/*
 * Looks up terminal modes by binary search in the sorted mode table, maps them to their bits in a
 * packed set, and builds and encodes the reply to a mode query.
 */
#include "terminal/modes.h"

#include <algorithm>

namespace terminal::modes {

std::optional<ModeId> modeFromInt(uint16_t number, bool ansi) {
    // A number with bit 15 already set would pass for an ANSI mode.
    if (number >= kAnsiBit) return std::nullopt;
    ModeId candidate = ansi ? ModeId(number | kAnsiBit) : number;
    auto it = std::lower_bound(kModeTable.begin(), kModeTable.end(), candidate);
    if (it == kModeTable.end() || *it != candidate) return std::nullopt;
    return candidate;
}

unsigned bitOf(ModeId mode) {
    auto it = std::lower_bound(kModeTable.begin(), kModeTable.end(), mode);
    unsigned index = unsigned(it - kModeTable.begin());
    // The ANSI modes close the table but open the packed word.
    constexpr unsigned kDecCount = kModeCount - 4;
    // With 39 DEC modes, index 0 becomes bit 4 and index 39, ANSI mode 2, becomes bit 0. The mode
    // must be in the table.
    return index >= kDecCount ? index - kDecCount : index + 4;
}

Report ModeState::getReport(Request request) const {
    Report r{request.number, request.ansi, 0};
    if (!request.ansi && request.number == 117) {
        r.value = 4;
        return r;
    }
    if (request.ansi) {
        uint16_t n = request.number;
        if (n == 1 || n == 5 || n == 7 || n == 10 || n == 11 || (n >= 13 && n <= 19)) {
            r.value = 4;
            return r;
        }
    }
    if (auto mode = modeFromInt(request.number, request.ansi))
        r.value = getPacked(current, *mode) ? 1 : 2;
    return r;
}

size_t Report::encode(std::span<char> out) const {
    size_t n = 0;
    out[n++] = '\x1b';
    out[n++] = '[';
    if (!ansi) out[n++] = '?';
    char digits[5];
    size_t d = 0;
    uint16_t v = mode;
    // Runs at least once, so mode 0 still gives a digit. Digits come out lowest first and are
    // written back reversed.
    do {
        digits[d++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (d > 0)
        out[n++] = digits[--d];
    out[n++] = ';';
    out[n++] = char('0' + value);
    out[n++] = '$';
    out[n++] = 'y';
    return n;
}

} // namespace terminal::modes
