/*
 * Copies the unfinished tail of a terminal's stream into an allocated block for a C caller,
 * through a handle-level step that refuses a null handle and an exported function that turns its
 * errors into result codes.
 */
#include "capi/continuation.h"

#include "rezeded.h"

namespace terminal::c::terminal {

lib::Result<continuation::Owned>
continuationAllocIo(const TerminalHandle *h, const lib::allocator::Allocator &alloc, bool strict) {
    if (!h) return lib::Error::InvalidValue;
    return continuation::allocIo(h->stream, alloc, strict);
}

} // namespace terminal::c::terminal

extern "C" int rezeded_terminal_continuation_alloc(RezededTerminal *t,
                                                   const RezededAllocator *alloc, uint8_t **out,
                                                   size_t *out_len) {
    // Past this check both outputs are cleared first, so any later failure leaves them null and 0.
    if (!out || !out_len) return REZEDED_RESULT_INVALID_VALUE;
    *out = nullptr;
    *out_len = 0;
    auto owned = terminal::c::terminal::continuationAllocIo(
        t, terminal::c::terminal::allocatorOf(alloc), false);
    if (!owned)
        return owned.error() == lib::Error::OutOfMemory ? REZEDED_RESULT_OUT_OF_MEMORY
                                                        : REZEDED_RESULT_INVALID_VALUE;
    *out = owned->ptr;
    *out_len = owned->len;
    return REZEDED_RESULT_SUCCESS;
}
