// Continuation capture of a terminal handle: the normalised bytes of the
// escape sequence or UTF-8 character the last write left open, copied out
// for a caller that rebuilds the terminal elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capi/handle.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "stream/parser.h"
#include "stream/utf8_dfa.h"

namespace terminal::c::continuation {

struct Owned {
    uint8_t *ptr = nullptr;
    size_t len = 0;
};

// The held bytes of the stream's tracker, normalised, in an exact-length block
// of `alloc` (null and 0 when none are held). In strict mode a stream with
// tracking off and nothing open has an empty continuation; otherwise
// tracking off is ContinuationDisabled. ContinuationUnavailable after an
// overflow; OutOfMemory when the copy cannot be made. Nothing stays
// allocated on an error and the tracker never changes.
template <class Stream>
[[nodiscard]] lib::Result<Owned> allocIo(const Stream &s, const lib::allocator::Allocator &alloc,
                                         bool strict) {
    const bool idle = s.parser.state == ::terminal::Parser::State::ground &&
                      s.utf8_state == ::terminal::stream::utf8dfa::kAccept;
    if (strict && !s.continuation.enabled() && idle) return Owned{};
    lib::AllocatingWriter w{alloc};
    if (const lib::Status st = s.writeContinuation(w); !st.ok())
        return st.error() == lib::Error::WriteFailed ? lib::Error::OutOfMemory : st.error();
    auto owned = w.toOwnedSlice();
    if (!owned.ok()) return lib::Error::OutOfMemory;
    return Owned{owned->ptr, owned->len};
}

} // namespace terminal::c::continuation

namespace terminal::c::terminal {

// The handle's continuation in a block of `alloc`: InvalidValue for a null
// handle, else as `continuation::allocIo`.
[[nodiscard]] lib::Result<continuation::Owned>
continuationAllocIo(const TerminalHandle *h, const lib::allocator::Allocator &alloc, bool strict);

} // namespace terminal::c::terminal
