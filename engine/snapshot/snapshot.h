// A whole terminal as one snapshot byte string, in the order a reader can
// show it soonest: the file header, the terminal record, per screen (primary
// first) its screen record and the page records of its active area, the
// continuation record, the ready record; then per screen its history record
// and its history pages from the newest back to the oldest; the end record.
// Kitty image data, when a screen has a plan, is interleaved where the plan
// says.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "snapshot/continuation.h"
#include "terminal/terminal.h"

namespace terminal::snapshot::snapshot {

// Writes the terminal to `out`. The terminal is only read: compressed pages
// stay compressed and are read through one temporary page at a time.
// `alloc` serves payload buffers, plans and temporary pages.
//
// A non-empty continuation must be canonical as `scanner` sees it; without a
// scanner to vouch for it, it is refused as "NonCanonicalContinuation" and
// never written unchecked. An empty continuation counts as none.
//
// Errors: "Overflow", "NonCanonicalContinuation", "NoPendingState",
// "ReplayWouldCommit", the terminal record's checks, "PageCountOverflow",
// "InvalidCharsetState", the page, style and hyperlink encoders' errors,
// "OutOfMemory", "PayloadTooLarge" and the output's errors. On an error the
// output may hold a partial snapshot, which the caller discards.
[[nodiscard]] lib::Status encode(const lib::allocator::Allocator &alloc, lib::Writer &out,
                                 const ::terminal::Terminal &t,
                                 std::optional<std::span<const uint8_t>> continuation,
                                 continuation::Scanner *scanner = nullptr);

} // namespace terminal::snapshot::snapshot
