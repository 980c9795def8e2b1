/*
 * Turns a live terminal into a snapshot buffer owned by the caller, and such bytes back into a
 * terminal handle. Decoding goes through a decoder object that is made over the bytes, takes
 * settings while still fresh, and runs once. That run has two phases: the first builds a terminal,
 * wraps it in a handle and replays the continuation, and the second feeds the rest of the input
 * into that terminal until nothing more is left. Engine errors become C result codes on the way
 * out, by a separate mapping for each direction.
 */
#include "capi/snapshot.h"

#include <cstring>
#include <new>

#include "capi/continuation.h"
#include "capi/guard.h"
#include "snapshot/replay.h"
#include "snapshot/snapshot.h"

namespace terminal::c {

namespace {

namespace snap = ::terminal::snapshot::snapshot;

// The I/O table handed to every decoded terminal: its operations are static.
const lib::TinyIo kIo{};

// As the terminal handle's own creation aligns the terminal object.
constexpr uint8_t kTerminalAlignLog = lib::allocator::Allocator::alignLog(
    alignof(::terminal::Terminal) > 16 ? alignof(::terminal::Terminal) : 16);
constexpr uint8_t kDecoderAlignLog = lib::allocator::Allocator::alignLog(
    alignof(RezededSnapshotDecoder) > 8 ? alignof(RezededSnapshotDecoder) : 8);

// The encoder writes into a growing memory buffer, so a failed write is reported as lack of
// memory. Exceeded size limits come back as out of space.
int encodeResult(lib::Error e) {
    switch (e) {
    case lib::Error::OutOfMemory:
    case lib::Error::WriteFailed:
        return REZEDED_RESULT_OUT_OF_MEMORY;
    case lib::Error::Overflow:
    case lib::Error::PayloadTooLarge:
    case lib::Error::StringTooLong:
    case lib::Error::PageCountOverflow:
        return REZEDED_RESULT_OUT_OF_SPACE;
    default:
        return REZEDED_RESULT_INVALID_VALUE;
    }
}

// Out of space has one cause here, a continuation over the decoder's limit, so a caller can tell
// it apart and try a new decoder with a higher limit.
int decodeResult(lib::Error e) {
    switch (e) {
    case lib::Error::OutOfMemory:
        return REZEDED_RESULT_OUT_OF_MEMORY;
    case lib::Error::ContinuationLimitExceeded:
        return REZEDED_RESULT_OUT_OF_SPACE;
    default:
        return REZEDED_RESULT_INVALID_VALUE;
    }
}

// A limit of 0 keeps tracking off even when the flag is set.
bool tracksAfterDecode(const RezededSnapshotDecoder &d) {
    return d.track_continuation && d.max_continuation != 0;
}

} // namespace

namespace terminal {

lib::Status restoreContinuation(TerminalHandle *h, const uint8_t *bytes, size_t len) {
    if (!h) return lib::Error::InvalidContinuation;
    return ::terminal::snapshot::replay::restoreContinuation(h->stream, h->alloc, {bytes, len});
}

} // namespace terminal

namespace snapshot {

// Ownership moves in steps that the failure paths follow: decoded holds the terminal first, then
// term does, and after wrap the handle does. The continuation bytes stay with decoded, so it is
// released on each path once ready has succeeded.
lib::Result<terminal::TerminalHandle *> decoderReadyTerminal(RezededSnapshotDecoder &d) {
    ::terminal::snapshot::continuation::BoundaryScannerAdapter scanner;
    snap::DecodeOptions options;
    options.max_continuation_bytes = d.max_continuation;
    options.image_limit = d.image_limit;
    options.compress_history = d.compress_history;
    options.scanner = &scanner;
    auto ready = d.decoder.ready(d.alloc, &kIo, options);
    if (!ready) return ready.error();
    snap::Decoded decoded = ready.value();

    // The handle's release in terminal.cpp frees this block with its own size and alignment
    // constants, so those used here must stay equal to them.
    void *mem = d.alloc.alloc(sizeof(::terminal::Terminal), kTerminalAlignLog);
    if (!mem) {
        decoded.deinit(d.alloc);
        return lib::Error::OutOfMemory;
    }
    auto *term = new (mem)::terminal::Terminal(std::move(*decoded.terminal));
    // Leaves decoded without a terminal, so its later deinit cannot touch what term now owns.
    decoded.terminal.reset();
    const auto freeTerm = [&] {
        term->deinit(d.alloc);
        term->~Terminal();
        d.alloc.free(term, sizeof(::terminal::Terminal), kTerminalAlignLog);
    };

    // The replay needs tracking enabled. Without a request for it, the limit is just the length to
    // replay: 12 bytes give a limit of 12, set back to 0 after the replay.
    const uint64_t tracking = tracksAfterDecode(d) ? d.max_continuation : decoded.continuation_len;
    auto wrapped = terminal::wrap(d.alloc, term, tracking);
    if (!wrapped) {
        freeTerm();
        decoded.deinit(d.alloc);
        return wrapped.error();
    }
    terminal::TerminalHandle *h = wrapped.value();
    if (decoded.continuation_len > 0) {
        auto st = terminal::restoreContinuation(h, decoded.continuation, decoded.continuation_len);
        if (!st) {
            // The handle owns the terminal by now, so this releases both; calling freeTerm as well
            // would release the terminal twice.
            rezeded_terminal_free(h);
            decoded.deinit(d.alloc);
            const lib::Error e = st.error();
            return e == lib::Error::InvalidContinuation || e == lib::Error::ContinuationDisabled
                       ? lib::Error::InvalidContinuation
                       : lib::Error::OutOfMemory;
        }
    }
    // A decoded terminal tracks nothing unless asked; its parser stays
    // where the replay left it either way.
    if (!tracksAfterDecode(d)) terminal::setContinuationMaxBytes(*h, 0);
    decoded.deinit(d.alloc);
    return h;
}

} // namespace snapshot

} // namespace terminal::c

using terminal::c::guarded;

extern "C" {

// The terminal's own allocator serves the continuation and the encoder, the caller's serves the
// result. The caller returns the buffer through rezeded_free with that same allocator and length.
int rezeded_snapshot_encode_alloc(RezededTerminal *t, const RezededAllocator *alloc, uint8_t **out,
                                  size_t *out_len) {
    if (!out || !out_len) return REZEDED_RESULT_INVALID_VALUE;
    *out = nullptr;
    *out_len = 0;
    if (!t || !t->term) return REZEDED_RESULT_INVALID_VALUE;
    return guarded([&]() -> int {
        namespace ct = terminal::c::terminal;
        auto cont = ct::continuationAllocIo(t, t->alloc, true);
        if (!cont)
            return cont.error() == lib::Error::OutOfMemory ? REZEDED_RESULT_OUT_OF_MEMORY
                                                           : REZEDED_RESULT_INVALID_VALUE;
        const auto freeCont = [&] {
            if (cont->ptr) t->alloc.free(cont->ptr, cont->len, 0);
        };
        // An empty continuation is passed as absent, not as a span of length 0.
        std::optional<std::span<const uint8_t>> c;
        if (cont->len > 0) c = std::span<const uint8_t>(cont->ptr, cont->len);

        terminal::snapshot::continuation::BoundaryScannerAdapter scanner;
        lib::AllocatingWriter w(ct::allocatorOf(alloc));
        if (auto st = terminal::snapshot::snapshot::encode(t->alloc, w, *t->term, c, &scanner);
            !st) {
            w.reset();
            freeCont();
            return terminal::c::encodeResult(st.error());
        }
        auto owned = w.toOwnedSlice();
        // Released before the result is checked, so both outcomes are covered; the encoder has
        // finished with the bytes.
        freeCont();
        if (!owned) return REZEDED_RESULT_OUT_OF_MEMORY;
        *out = owned->ptr;
        *out_len = owned->len;
        return REZEDED_RESULT_SUCCESS;
    });
}

// The bytes must stay valid until decode has returned. A null pointer is accepted only with a
// length of 0.
int rezeded_snapshot_decoder_new_buf(const RezededAllocator *alloc_record,
                                     RezededSnapshotDecoder **out, const uint8_t *bytes,
                                     size_t len) {
    if (!out) return REZEDED_RESULT_INVALID_VALUE;
    *out = nullptr;
    if (!bytes && len != 0) return REZEDED_RESULT_INVALID_VALUE;
    const lib::allocator::Allocator alloc = terminal::c::terminal::allocatorOf(alloc_record);
    void *mem = alloc.alloc(sizeof(RezededSnapshotDecoder), terminal::c::kDecoderAlignLog);
    if (!mem) return REZEDED_RESULT_OUT_OF_MEMORY;
    *out = new (mem) RezededSnapshotDecoder(alloc, std::span<const uint8_t>(bytes, len));
    return REZEDED_RESULT_SUCCESS;
}

// The key is checked before the decoder, so an unknown key is reported as such even for a null or
// used decoder. A null value restores the setting's default.
int rezeded_snapshot_decoder_set(RezededSnapshotDecoder *d, uint32_t key, const void *value) {
    if (key == 0) return REZEDED_RESULT_INVALID_VALUE;
    if (key > REZEDED_SNAPSHOT_DECODER_LAST) return REZEDED_RESULT_UNKNOWN_KEY;
    if (!d || d->state != RezededSnapshotDecoder::State::fresh) return REZEDED_RESULT_INVALID_VALUE;
    // Values are read byte-wise: the caller's pointer need not be aligned,
    // and a bool is one byte of which bit 0 counts.
    const auto u64 = [&] {
        uint64_t v;
        std::memcpy(&v, value, sizeof v);
        return v;
    };
    const auto flag = [&] { return (*static_cast<const uint8_t *>(value) & 1) != 0; };
    switch (key) {
    case REZEDED_SNAPSHOT_DECODER_MAX_CONTINUATION:
        // The same default as the member's initialiser in snapshot.h; change both together.
        d->max_continuation = value ? u64() : 68'157'440;
        break;
    case REZEDED_SNAPSHOT_DECODER_TRACK_CONTINUATION:
        d->track_continuation = value ? flag() : false;
        break;
    case REZEDED_SNAPSHOT_DECODER_COMPRESS_HISTORY:
        d->compress_history = value ? flag() : false;
        break;
    case REZEDED_SNAPSHOT_DECODER_IMAGE_LIMIT:
        // Null removes the limit setting altogether, which is distinct from setting a limit of 0.
        if (value)
            d->image_limit = u64();
        else
            d->image_limit.reset();
        break;
    }
    return REZEDED_RESULT_SUCCESS;
}

int rezeded_snapshot_decoder_decode(RezededSnapshotDecoder *d, RezededTerminal **out) {
    if (!out) return REZEDED_RESULT_INVALID_VALUE;
    *out = nullptr;
    // A refused call leaves the state alone, so a fresh decoder given a null out can still be
    // used.
    if (!d || d->state != RezededSnapshotDecoder::State::fresh) return REZEDED_RESULT_INVALID_VALUE;
    const int result = guarded([&]() -> int {
        auto made = terminal::c::snapshot::decoderReadyTerminal(*d);
        if (!made) return terminal::c::decodeResult(made.error());
        RezededTerminal *h = made.value();
        for (;;) {
            auto step = d->decoder.next(d->alloc, *h->term);
            if (!step) {
                // A failure midway discards the partly filled terminal, and the caller's pointer
                // stays null.
                rezeded_terminal_free(h);
                return terminal::c::decodeResult(step.error());
            }
            if (!step->more) break;
        }
        *out = h;
        return REZEDED_RESULT_SUCCESS;
    });
    // Any failure is final, even lack of memory, since the reader may already have advanced;
    // another attempt needs a new decoder.
    d->state = result == REZEDED_RESULT_SUCCESS ? RezededSnapshotDecoder::State::decoded
                                                : RezededSnapshotDecoder::State::failed;
    return result;
}

void rezeded_snapshot_decoder_free(RezededSnapshotDecoder *d) {
    if (!d) return;
    // Copied out first, because the destructor ends the life of the member that must still free
    // the block.
    const lib::allocator::Allocator alloc = d->alloc;
    d->~RezededSnapshotDecoder();
    alloc.free(d, sizeof(RezededSnapshotDecoder), terminal::c::kDecoderAlignLog);
}

} // extern "C"
