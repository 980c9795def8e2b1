/*
 * Gives C callers a heap object that holds formatting options for one terminal and can be run
 * repeatedly. Options are set by numeric key and stay in force from one format to the next. The
 * object only points at the terminal, so the terminal must outlive every call that formats or sets
 * a selection. The object is freed through the allocator it was created with, while each format
 * call may name a different one for its output.
 */
#include "capi/formatter.h"

#include <cstddef>
#include <cstring>

#include "capi/grid_ref.h"
#include "lib/writer.h"

using terminal::PageList;
using terminal::Selection;
using terminal::Terminal;
using terminal::c::gridRefValid;
using terminal::formatter::Content;
using terminal::formatter::Extras;
using terminal::formatter::OutputFormat;

RezededFormatter RezededFormatter::make(const Terminal &t, const lib::allocator::Allocator &alloc) {
    RezededFormatter f;
    f.value.terminal = &t;
    f.value.options.output_format = OutputFormat::plain;
    f.value.options.join_soft_wraps = false;
    f.value.options.trim_trailing_spaces = true;
    f.value.content = Content{};
    f.value.extras = Extras::kDefault;
    f.allocator = alloc;
    return f;
}

lib::Status RezededFormatter::setSelection(const Ref &start, const Ref &end, bool rectangle) {
    const Terminal &t = *value.terminal;
    if (!gridRefValid(t, start.node, start.x, start.y) || !gridRefValid(t, end.node, end.x, end.y))
        return lib::Error::InvalidValue;
    // A pin holds a non-const node pointer, hence the cast; nothing here writes through it.
    auto *s = const_cast<PageList::Node *>(start.node);
    auto *e = const_cast<PageList::Node *>(end.node);
    // Pin takes the row before the column, the reverse of Ref, so the coordinates swap places
    // here. The corners are stored in the order given.
    value.content = Content{Selection::untracked(PageList::Pin{s, start.y, start.x, false},
                                                 PageList::Pin{e, end.y, end.x, false}, rectangle)};
    return {};
}

lib::Result<RezededFormatter::Owned>
RezededFormatter::formatAlloc(const lib::allocator::Allocator &alloc) const {
    // Validity is tested by looking for the node among the active screen's pages before reading
    // it, so switching to the other screen after setting a selection also makes this fail.
    if (value.content && value.content->selection) {
        const Selection &sel = *value.content->selection;
        const Terminal &t = *value.terminal;
        if (!gridRefValid(t, sel.start().node, sel.start().x, sel.start().y) ||
            !gridRefValid(t, sel.end().node, sel.end().x, sel.end().y))
            return lib::Error::InvalidValue;
    }
    lib::AllocatingWriter w{alloc};
    if (!value.format(w).ok()) return lib::Error::OutOfMemory;
    auto owned = w.toOwnedSlice();
    if (!owned.ok()) return lib::Error::OutOfMemory;
    return Owned{owned->ptr, owned->len};
}

// --- Exported functions -------------------------------------------------------

namespace {

// A bool value is one byte of which only bit 0 counts: a C caller's byte
// holding anything else must not reach a C++ bool.
bool boolAt(const void *value, bool fallback) {
    if (!value) return fallback;
    uint8_t b;
    std::memcpy(&b, value, 1);
    return b & 1u;
}

// Copying the bytes lets the caller's pointer have any alignment. There is no null test, so
// callers choose the default for a null value before calling.
uint32_t u32At(const void *value) {
    uint32_t v;
    std::memcpy(&v, value, sizeof v);
    return v;
}

} // namespace

extern "C" {

int rezeded_formatter_terminal_new(const RezededAllocator *alloc, RezededFormatter **out,
                                   RezededTerminal *t) {
    if (!out) return REZEDED_RESULT_INVALID_VALUE;
    *out = nullptr;
    if (!t) return REZEDED_RESULT_INVALID_VALUE;
    // The same allocator creates the object and is stored in it, which is what lets the free
    // function work without an allocator argument.
    const lib::allocator::Allocator a = terminal::c::terminal::allocatorOf(alloc);
    auto *f = a.create<RezededFormatter>();
    if (!f) return REZEDED_RESULT_OUT_OF_MEMORY;
    *f = RezededFormatter::make(*t->term, a);
    *out = f;
    return REZEDED_RESULT_SUCCESS;
}

int rezeded_formatter_set(RezededFormatter *f, uint32_t key, const void *value) {
    // The key is judged before the object, so a key above the last one gives the unknown-key
    // result even with a null object.
    if (key == 0) return REZEDED_RESULT_INVALID_VALUE;
    if (key > REZEDED_FORMATTER_LAST) return REZEDED_RESULT_UNKNOWN_KEY;
    if (!f) return REZEDED_RESULT_INVALID_VALUE;
    auto &opts = f->value.options;
    switch (key) {
    case REZEDED_FORMATTER_FORMAT: {
        // For every key a null value restores the default that make() sets; here that is plain
        // text. A number past the last format is refused before the cast to the enum.
        const uint32_t v = value ? u32At(value) : REZEDED_FORMAT_PLAIN;
        if (v > REZEDED_FORMAT_HTML) return REZEDED_RESULT_INVALID_VALUE;
        opts.output_format = static_cast<terminal::formatter::OutputFormat>(v);
        return REZEDED_RESULT_SUCCESS;
    }
    case REZEDED_FORMATTER_JOIN_SOFT_WRAPS:
        opts.join_soft_wraps = boolAt(value, false);
        return REZEDED_RESULT_SUCCESS;
    case REZEDED_FORMATTER_TRIM_TRAILING_SPACES:
        opts.trim_trailing_spaces = boolAt(value, true);
        return REZEDED_RESULT_SUCCESS;
    case REZEDED_FORMATTER_SELECTION: {
        if (!value) {
            f->clearSelection();
            return REZEDED_RESULT_SUCCESS;
        }
        RezededSelection sel;
        std::memcpy(&sel, value, sizeof sel);
        // The flag is read from the caller's raw bytes and not from sel.rectangle, because a byte
        // such as 2 is no valid C++ bool. By the bit 0 rule 2 gives false and 3 gives true.
        const bool rectangle = boolAt(
            static_cast<const uint8_t *>(value) + offsetof(RezededSelection, rectangle), false);
        const RezededFormatter::Ref start{static_cast<const PageList::Node *>(sel.start.node),
                                          sel.start.x, sel.start.y};
        const RezededFormatter::Ref end{static_cast<const PageList::Node *>(sel.end.node),
                                        sel.end.x, sel.end.y};
        if (!f->setSelection(start, end, rectangle).ok()) return REZEDED_RESULT_INVALID_VALUE;
        return REZEDED_RESULT_SUCCESS;
    }
    case REZEDED_FORMATTER_EXTRAS: {
        const uint32_t v = value ? u32At(value) : REZEDED_EXTRA_DEFAULT;
        // The bound is tested on the full 32-bit value, before the narrowing to 16 bits below
        // could drop high bits.
        if (v > REZEDED_EXTRA_ALL) return REZEDED_RESULT_INVALID_VALUE;
        f->value.extras = static_cast<uint16_t>(v);
        return REZEDED_RESULT_SUCCESS;
    }
    }
    return REZEDED_RESULT_UNKNOWN_KEY;
}

int rezeded_formatter_format_alloc(RezededFormatter *f, const RezededAllocator *alloc,
                                   uint8_t **out, size_t *out_len) {
    if (!f || !out || !out_len) return REZEDED_RESULT_INVALID_VALUE;
    auto owned = f->formatAlloc(terminal::c::terminal::allocatorOf(alloc));
    // On an error neither output is written, so the caller must look at the result before using
    // them.
    if (!owned)
        return owned.error() == lib::Error::InvalidValue ? REZEDED_RESULT_INVALID_VALUE
                                                         : REZEDED_RESULT_OUT_OF_MEMORY;
    *out = owned->ptr;
    *out_len = owned->len;
    return REZEDED_RESULT_SUCCESS;
}

void rezeded_formatter_free(RezededFormatter *f) {
    if (!f) return;
    // The allocator is a member of the object, so it is copied out before the destructor ends its
    // life; the copy then releases the block.
    const lib::allocator::Allocator a = f->allocator;
    f->~RezededFormatter();
    a.destroy(f);
}

} // extern "C"
