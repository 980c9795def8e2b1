// The X11 colour names the colour parser accepts, generated from X.Org's
// list by scripts/gen-x11-colors. Entries are grouped by name length (3 to 22
// bytes) and sorted by the lower-case name inside a group.
#pragma once

#include <cstddef>
#include <cstdint>

namespace terminal::color::x11 {

inline constexpr size_t kEntryCount = 782;
// One slot per name length 0..22.
inline constexpr size_t kLengthSlots = 23;

struct Entry {
    const char *name;
    // Red in the low byte, then green and blue; the top byte is always 0.
    uint32_t rgb;
};

extern const Entry kEntries[kEntryCount];
// Index of the first entry whose name is at least that many bytes long; the
// names of length n are [kFirstOfLength[n], kFirstOfLength[n + 1]), the
// longest ones ending at kEntryCount.
extern const uint32_t kFirstOfLength[kLengthSlots];

} // namespace terminal::color::x11
