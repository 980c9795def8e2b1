// Snapshots through the C interface: the encoder's entry, the decoder
// object, and the glue that turns a decoded terminal into a handle whose
// parser stands where the encoded terminal's stood.
#pragma once

#include <cstdint>
#include <optional>

#include "capi/handle.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "snapshot/continuation_scanner.h"
#include "snapshot/decoder.h"
#include "snapshot/io.h"

struct RezededSnapshotDecoder {
    enum class State : uint8_t { fresh = 0, decoded = 2, failed = 3 };

    RezededSnapshotDecoder(const lib::allocator::Allocator &a, std::span<const uint8_t> input)
        : alloc(a), reader(input), decoder(reader) {}
    RezededSnapshotDecoder(const RezededSnapshotDecoder &) = delete;
    RezededSnapshotDecoder &operator=(const RezededSnapshotDecoder &) = delete;

    lib::allocator::Allocator alloc;
    // Over the caller's buffer, never copied.
    terminal::snapshot::io::FixedReader reader;
    terminal::snapshot::snapshot::Decoder decoder;
    State state = State::fresh;

    uint64_t max_continuation = 68'157'440;
    bool track_continuation = false;
    bool compress_history = false;
    std::optional<uint64_t> image_limit;
};

namespace terminal::c::terminal {

// Feeds a snapshot's continuation into a freshly wrapped handle so that its
// parser stands mid-sequence; "InvalidContinuation" for a null handle or
// bytes that do not render back to themselves, "ContinuationDisabled",
// "ContinuationUnavailable" or "OutOfMemory".
[[nodiscard]] lib::Status restoreContinuation(TerminalHandle *h, const uint8_t *bytes, size_t len);

} // namespace terminal::c::terminal

namespace terminal::c::snapshot {

// Phase one as a terminal handle, its continuation replayed; tracking stays
// on only when the decoder asked for it. Everything made is released on an
// error.
[[nodiscard]] lib::Result<terminal::TerminalHandle *>
decoderReadyTerminal(RezededSnapshotDecoder &d);

} // namespace terminal::c::snapshot
