// The continuation a snapshot carries: the bytes of an escape sequence or
// UTF-8 character the stream had not finished when the snapshot was taken.
// A decoder replays them into a fresh terminal, so they must put its parser
// back where the old one stood and do nothing else: exactly one pending
// sequence (starting with its only ESC) or one partial character (its lead
// byte first), entered without a single-byte C1 introducer, and no byte that
// would print, execute or dispatch on the way.
//
// What each byte does to a parser comes from a Scanner: the stream's
// boundary scanner, a copy of the parser step without a handler.
#pragma once

#include <cstdint>
#include <span>

#include "lib/error.h"

namespace terminal::snapshot::continuation {

// The largest continuation a record can carry.
inline constexpr uint64_t kMaxBytes = 0xFFFFFFFF;

// Feeds bytes to a handler-less parser, one at a time.
class Scanner {
  public:
    struct Step {
        // The byte would print, execute or dispatch when replayed.
        bool commits = false;
        // The byte entered a control string or sequence through its
        // single-byte C1 introducer (0x90, 0x98, 0x9B, 0x9D, 0x9E, 0x9F).
        bool c1_introducer = false;
    };

    virtual ~Scanner() = default;
    // Back to a fresh scanner: ground state, no partial character.
    virtual void reset() = 0;
    virtual Step next(uint8_t byte) = 0;
    // After the last byte: inside an escape or control sequence or string.
    virtual bool inSequence() const = 0;
    // After the last byte: inside a UTF-8 character.
    virtual bool inCharacter() const = 0;
};

// Checks non-empty continuation bytes with a reset scanner: "Overflow" for
// more than a record can carry, "NonCanonicalContinuation",
// "NoPendingState" (the bytes leave the parser in ground state) or
// "ReplayWouldCommit".
[[nodiscard]] lib::Status checkCanonical(std::span<const uint8_t> bytes, Scanner &scanner);

} // namespace terminal::snapshot::continuation
