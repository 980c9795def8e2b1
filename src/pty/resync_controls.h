#pragma once
// The lean resync cover: the sequences in retained output that a repaint of
// the screen does not carry.
//
// A client that attached with "lean" gets, on a resync, the repaint plus only
// the output after the repaint's through sequence. What came before is
// covered visually, but may still hold state a repaint leaves out: mode
// changes, keypad and keyboard-protocol settings, full and soft resets,
// terminal queries, window titles, program-status reports and prompt marks.
// `lean_cover` picks exactly those out of the chunks up to the repaint,
// grouped by the chunk they came from. It yields nothing when they are too
// many, or when replaying them would leave the terminal on another screen
// (primary or alternate) than the repaint shows; the caller then sends the
// full resync.

#include "protocol/proto.h"
#include "pty/output.h"

#include <optional>
#include <string_view>
#include <vector>

namespace resync_controls {

// Most bytes a cover may hold.
inline constexpr uint64_t kMaxCoverBytes = 262'144;
// A sequence cut by a chunk's end is carried into the next chunk's scan
// only while it is at most this many units long.
inline constexpr uint64_t kMaxCarryUnits = 32;

// Whether bytes are at most `limit` UTF-16 units (the count the status
// report uses).
[[nodiscard]] bool units_within(std::string_view bytes, uint64_t limit);

[[nodiscard]] std::optional<std::vector<pty::PtyOutput>>
lean_cover(const pty::PtySnapshot &snapshot, const proto::PtyScreenFrame &repaint);

} // namespace resync_controls
