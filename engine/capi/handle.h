// The terminal handle behind `RezededTerminal`: the terminal, the stream
// that parses bytes for it with its one handler, the C callbacks the
// handler's effects lead to, the continuation tracker (inside the stream),
// the registry of tracked grid references and the settings the get and set
// keys keep outside the terminal.
//
// A handle belongs to the one thread that calls into it. Callbacks run
// inside `rezeded_terminal_vt_write` and `rezeded_terminal_resize` with the
// handler busy (`inEffect`); a callback that calls into its own handle finds
// the parser and the grid in the middle of an action, so the entry points
// refuse or defer such calls (see `free_requested`).
#pragma once

#include <cstddef>
#include <cstdint>

#include "handler/stream_terminal.h"
#include "lib/allocator.h"
#include "rezeded.h"
#include "stream/stream.h"
#include "terminal/terminal.h"

namespace terminal::c {

// The C callbacks, all null at creation. The effects whose records belong to
// the effect trampolines are kept untyped until those land.
struct Callbacks {
    void *userdata = nullptr;
    RezededWritePtyFn write_pty = nullptr;          // set key 2
    RezededBellFn bell = nullptr;                   // 3
    RezededCallback enquiry = nullptr;              // 4
    RezededCallback xtversion = nullptr;            // 5
    RezededTitleChangedFn title_changed = nullptr;  // 6
    RezededCallback size = nullptr;                 // 7
    RezededCallback color_scheme = nullptr;         // 8
    RezededCallback device_attributes = nullptr;    // 9
    RezededPwdChangedFn pwd_changed = nullptr;      // 26
    RezededCallback clipboard_write = nullptr;      // 27
    RezededCallback desktop_notification = nullptr; // 30
    RezededCallback progress_report = nullptr;      // 31
    RezededCallback unknown_sequence = nullptr;     // 36
    RezededCallback clipboard_read = nullptr;       // 39
    RezededRenderHoldFn render_hold = nullptr;      // 42
    RezededCallback semantic_prompt = nullptr;      // 43
    RezededResetFn reset = nullptr;                 // 44
    RezededCallback program_status = nullptr;       // 47
    RezededCallback resize_window = nullptr;        // 48
};

namespace grid_ref_tracked {

// The handle's live tracked references (`RezededTrackedGridRef`, owned by
// their callers), in insertion order; a removal moves the last entry into
// the freed place. Filled and emptied only by the grid reference functions,
// which may add an index by address here.
struct Registry {
    RezededTrackedGridRef **items = nullptr;
    size_t len = 0;
    size_t cap = 0;
};

// Step of the handle's release: every tracked reference loses its handle
// (answers RESULT_NO_VALUE from then on, and can still be freed), and the
// registry's memory is returned to `alloc`. The references themselves stay
// the callers'. Defined with the grid references.
void trackedReferencesBecomeDead(Registry &registry, const lib::allocator::Allocator &alloc);

} // namespace grid_ref_tracked

namespace terminal {

using Stream = ::terminal::stream::Stream<::terminal::stream_terminal::Handler>;

// The largest directory accepted by set key 18.
inline constexpr size_t kMaxTempDirBytes = 1024;
// Write slices: each runs through the stream's loop on its own.
inline constexpr size_t kWriteSliceBytes = 4096;

} // namespace terminal

} // namespace terminal::c

struct RezededTerminal {
    RezededTerminal(const lib::allocator::Allocator &a, ::terminal::Terminal *t)
        : alloc(a), term(t), stream(*t) {}
    RezededTerminal(const RezededTerminal &) = delete;
    RezededTerminal &operator=(const RezededTerminal &) = delete;

    // The creator's allocator: the handle and the terminal object came from
    // it, and the terminal's screens keep it.
    lib::allocator::Allocator alloc;
    // Owned from wrap on; a block of `alloc` of its own.
    ::terminal::Terminal *term;
    // Set key 18's directory: owned by the handle, every screen's image
    // load options point at it. `temp_dir_set` false: no directory, the
    // temporary-file medium is refused.
    uint8_t *temp_dir = nullptr;
    size_t temp_dir_len = 0;
    bool temp_dir_set = false;
    // Parser, handler (whose `host` is this handle) and continuation tracker.
    ::terminal::c::terminal::Stream stream;
    ::terminal::c::Callbacks callbacks;
    ::terminal::c::grid_ref_tracked::Registry tracked;
    // A callback asked for the handle's release while the handle was inside
    // a write or a resize: carried out when that call returns.
    bool free_requested = false;
};

namespace terminal::c::terminal {
using TerminalHandle = ::RezededTerminal;

// The handle whose handler this is.
inline TerminalHandle &handleOf(stream_terminal::Handler &h) {
    return *static_cast<TerminalHandle *>(h.host);
}

// Wraps an initialised terminal into a new handle of `alloc`, continuation
// tracking on when `continuation_max` is above 0. OutOfMemory when the
// handle cannot be allocated: the terminal stays the caller's. From success
// on the handle owns the terminal object, which must be a block of `alloc`
// of its own (alignment 16).
[[nodiscard]] lib::Result<TerminalHandle *>
wrap(const lib::allocator::Allocator &alloc, ::terminal::Terminal *term, uint64_t continuation_max);

// The engine allocator for a caller's record; null is the C heap.
inline lib::allocator::Allocator allocatorOf(const RezededAllocator *a) {
    if (!a) return lib::allocator::Allocator::cHeap();
    return lib::allocator::Allocator(a->ctx,
                                     reinterpret_cast<const lib::allocator::VTable *>(a->vtable));
}

// Installs the permanent effects (every slot but drop state, program status
// and the two clipboard ones) into a handle's handler.
void installEffects(TerminalHandle &h);

// The get and set keys past the common checks (handle, key range).
int getTyped(TerminalHandle &h, uint32_t key, void *out);
int setTyped(TerminalHandle &h, uint32_t key, const void *value);

// Switches continuation tracking: 0 off, above 0 the most bytes held.
void setContinuationMaxBytes(TerminalHandle &h, uint64_t max_bytes);

} // namespace terminal::c::terminal
