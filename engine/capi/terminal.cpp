// The terminal handle's life: creation, writes, resizes and release, and
// the release of buffers handed to the caller.
#include <cstring>
#include <new>

#include "capi/guard.h"
#include "capi/handle.h"
#include "stream/size_report.h"

// The stream of every terminal handle, instantiated whole here, once: code
// outside the library that drives such a stream (the tests' fixtures) links
// to these members instead of compiling its own.
template class ::terminal::stream::Stream<::terminal::stream_terminal::Handler>;

namespace terminal::c::terminal {

namespace {

// The one I/O table of every terminal made here: its operations are static.
const lib::TinyIo kIo{};

// The handle holds the stream, whose buffers want their natural alignment;
// never less than 8.
constexpr uint8_t kHandleAlignLog =
    lib::allocator::Allocator::alignLog(alignof(TerminalHandle) > 8 ? alignof(TerminalHandle) : 8);
constexpr uint8_t kTerminalAlignLog = lib::allocator::Allocator::alignLog(
    alignof(::terminal::Terminal) > 16 ? alignof(::terminal::Terminal) : 16);

::terminal::Terminal::Options creationOptions(uint16_t cols, uint16_t rows) {
    ::terminal::Terminal::Options o;
    o.max_scrollback_bytes = 10'000;
    o.max_scrollback_rows = std::nullopt;
    o.default_modes = 0x64002204;
    o.image_limit = 10'000'000;
    o.image_load_options = {nullptr, 0, 1, false, false};
    o.cols = cols;
    o.rows = rows;
    o.default_cursor_style = CursorStyle::block;
    o.default_cursor_blink = false;
    o.default_kitty_keyboard_flags = 0;
    return o;
}

void freeTerminalObject(const lib::allocator::Allocator &alloc, ::terminal::Terminal *t) {
    t->~Terminal();
    alloc.free(t, sizeof(::terminal::Terminal), kTerminalAlignLog);
}

// Steps 3 to 12 of the release; no effect or callback runs.
void release(TerminalHandle *h) {
    // The creator's allocator, which the active screen keeps too.
    const lib::allocator::Allocator alloc = h->alloc;
    ::terminal::Terminal *term = h->term;
    stream_terminal::Handler &handler = h->stream.handler;

    grid_ref_tracked::trackedReferencesBecomeDead(h->tracked, alloc);
    h->stream.continuation.disable();
    h->stream.osc.reset();
    // A pending kitty clipboard write is abandoned without a reply.
    handler.kittyClipboardAbort();
    handler.kitty_clipboard.forgetGrants();
    handler.apc.start();
    // The stream's own members go now: the handler's DCS buffer and the
    // parsers' last allocations. Nothing in them may outlive the terminal.
    uint8_t *const temp_dir = h->temp_dir;
    const size_t temp_dir_len = h->temp_dir_len;
    h->~TerminalHandle();
    term->deinit(alloc);
    if (temp_dir) alloc.free(temp_dir, temp_dir_len, 0);
    freeTerminalObject(alloc, term);
    alloc.free(h, sizeof(TerminalHandle), kHandleAlignLog);
}

} // namespace

lib::Result<TerminalHandle *> wrap(const lib::allocator::Allocator &alloc,
                                   ::terminal::Terminal *term, uint64_t continuation_max) {
    void *mem = alloc.alloc(sizeof(TerminalHandle), kHandleAlignLog);
    if (!mem) return lib::Error::OutOfMemory;
    auto *h = new (mem) TerminalHandle(alloc, term);
    stream_terminal::Handler &handler = h->stream.handler;
    handler.host = h;
    // Strings are collected with the creator's allocator from the first byte.
    h->stream.osc.alloc = alloc;
    installEffects(*h);
    if (continuation_max > 0) setContinuationMaxBytes(*h, continuation_max);
    return h;
}

void setContinuationMaxBytes(TerminalHandle &h, uint64_t max_bytes) {
    h.stream.setContinuationMaxBytes(h.alloc, max_bytes);
}

} // namespace terminal::c::terminal

using namespace terminal::c::terminal;
using terminal::c::guarded;
using terminal::c::guardedVoid;

extern "C" {

int rezeded_terminal_new(const RezededAllocator *alloc_record, RezededTerminal **out, uint16_t cols,
                         uint16_t rows) {
    if (!out) return REZEDED_RESULT_INVALID_VALUE;
    *out = nullptr;
    if (cols == 0 || rows == 0) return REZEDED_RESULT_INVALID_VALUE;
    return guarded([&]() -> int {
        const lib::allocator::Allocator alloc = allocatorOf(alloc_record);
        void *mem = alloc.alloc(sizeof(terminal::Terminal), kTerminalAlignLog);
        if (!mem) return REZEDED_RESULT_OUT_OF_MEMORY;
        auto made = terminal::Terminal::init(alloc, &kIo, creationOptions(cols, rows));
        if (!made.ok()) {
            alloc.free(mem, sizeof(terminal::Terminal), kTerminalAlignLog);
            return made.error() == lib::Error::InvalidValue ? REZEDED_RESULT_INVALID_VALUE
                                                            : REZEDED_RESULT_OUT_OF_MEMORY;
        }
        auto *term = new (mem) terminal::Terminal(std::move(made).value());
        term->flags.setPromptRedraw(1);
        auto wrapped = wrap(alloc, term, 0);
        if (!wrapped.ok()) {
            term->deinit(alloc);
            freeTerminalObject(alloc, term);
            return REZEDED_RESULT_OUT_OF_MEMORY;
        }
        *out = wrapped.value();
        return REZEDED_RESULT_SUCCESS;
    });
}

void rezeded_terminal_vt_write(RezededTerminal *h, const uint8_t *bytes, size_t len) {
    if (!h || !bytes) return;
    // From inside one of this handle's callbacks: the running action still
    // reads the stream's buffers, so the input is dropped.
    if (h->stream.handler.inEffect()) return;
    guardedVoid([&] {
        // consumeInput cuts the input into 4,096-byte slices itself.
        h->stream.consumeInput(std::span<const uint8_t>(bytes, len));
        if (h->stream.continuation.enabled())
            h->stream.trackContinuation(std::span<const uint8_t>(bytes, len));
    });
    if (h->free_requested) release(h);
}

int rezeded_terminal_resize(RezededTerminal *h, uint16_t cols, uint16_t rows,
                            uint32_t cell_width_px, uint32_t cell_height_px) {
    if (!h) return REZEDED_RESULT_INVALID_VALUE;
    // A callback resizing its own terminal would move the grid under the
    // action that called it.
    if (h->stream.handler.inEffect()) return REZEDED_RESULT_INVALID_VALUE;
    const int result = guarded([&]() -> int {
        terminal::Terminal &t = *h->term;
        terminal::stream_terminal::Handler &handler = h->stream.handler;
        const bool was_synchronized = t.modeBit(terminal::mode_bit::kSynchronizedOutput);
        terminal::Terminal::ResizeOptions o;
        o.cols = cols;
        o.rows = rows;
        o.cell_width_px = cell_width_px;
        o.cell_height_px = cell_height_px;
        o.pixels_given = true;
        if (auto st = t.resize(h->alloc, o); !st.ok())
            return st.error() == lib::Error::OutOfMemory ? REZEDED_RESULT_OUT_OF_MEMORY
                                                         : REZEDED_RESULT_INVALID_VALUE;
        if (was_synchronized && handler.effects.render_hold)
            handler.callEffect(handler.effects.render_hold, false);
        if (terminal::modes::getPacked(t.modes.current, 2048) && handler.effects.write_pty) {
            // One byte more than the longest report for the zero the
            // write-pty effect may read after it.
            char buf[127];
            lib::FixedWriter w(std::span<char>(buf, sizeof buf - 1));
            const terminal::size_report::Size size{rows, cols, cell_width_px, cell_height_px};
            if (terminal::size_report::encode(w, terminal::size_report::Kind::mode_2048, size)
                    .ok()) {
                const std::string_view text = w.written();
                buf[text.size()] = 0;
                handler.callEffect(
                    handler.effects.write_pty,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(buf), text.size()));
            }
        }
        return REZEDED_RESULT_SUCCESS;
    });
    if (h->free_requested) release(h);
    return result;
}

void rezeded_terminal_free(RezededTerminal *h) {
    if (!h) return;
    // From inside a callback the handle is still in use by the call that
    // ran it; that call releases it when it returns.
    if (h->stream.handler.inEffect()) {
        h->free_requested = true;
        return;
    }
    release(h);
}

void rezeded_free(const RezededAllocator *alloc, void *ptr, size_t len) {
    if (!ptr || len == 0) return;
    allocatorOf(alloc).free(ptr, len, 0);
}

} // extern "C"
