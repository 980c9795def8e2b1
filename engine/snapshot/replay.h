// Replaying a snapshot's continuation into a fresh stream, so that its
// parser and UTF-8 decoder stand exactly where the encoded terminal's stood
// and the program's next bytes complete the sequence as if no snapshot had
// been taken.
//
// The replay proves itself: the encoder wrote the continuation in the one
// form the tracker renders, so a faithful continuation, fed to a stream at
// ground, renders back to the very same bytes. Bytes that complete a
// sequence, or that rendering would drop, come back different and are
// refused.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "stream/stream.h"

namespace terminal::snapshot::replay {

// Feeds `bytes` through the stream as one write (the byte loop's own
// 4,096-byte chunks), tracks them as the end of a write does, renders what
// the tracker then holds into a buffer from `alloc` and compares.
// "InvalidContinuation" when the rendering differs, "ContinuationDisabled"
// or "ContinuationUnavailable" from the tracker, "OutOfMemory" when the
// rendering could not be buffered.
template <class Handler>
[[nodiscard]] lib::Status restoreContinuation(stream::Stream<Handler> &s,
                                              const lib::allocator::Allocator &alloc,
                                              std::span<const uint8_t> bytes) {
    s.consumeInput(bytes);
    if (s.continuation.enabled()) s.trackContinuation(bytes);
    lib::AllocatingWriter rendered(alloc);
    if (auto st = s.writeContinuation(rendered); !st) {
        if (st.error() == lib::Error::ContinuationDisabled ||
            st.error() == lib::Error::ContinuationUnavailable)
            return st;
        return lib::Error::OutOfMemory;
    }
    if (auto st = rendered.flush(); !st) return lib::Error::OutOfMemory;
    const std::string_view got = rendered.written();
    if (got.size() != bytes.size() ||
        (!bytes.empty() && std::memcmp(got.data(), bytes.data(), bytes.size()) != 0))
        return lib::Error::InvalidContinuation;
    return {};
}

} // namespace terminal::snapshot::replay
