// rezeded_terminal_get and rezeded_terminal_set: one case per key.
//
// Values cross the boundary as raw bytes: a bool is one byte of which only
// bit 0 counts (a C caller may hand any byte, which a C++ bool must never
// hold), and every multi-byte value is copied, never read through a cast
// pointer of possibly wrong alignment.
#include <algorithm>
#include <cstring>

#include "capi/guard.h"
#include "capi/handle.h"
#include "page/page.h"

namespace terminal::c::terminal {

namespace {

using ::terminal::PageList;
using ::terminal::Screen;
using ::terminal::ScreenKey;
using ::terminal::modes::ModeId;

// The helpers below return these codes as plain ints, and the entry points hand them to the caller
// unchanged.
constexpr int kOk = REZEDED_RESULT_SUCCESS;
constexpr int kNoMemory = REZEDED_RESULT_OUT_OF_MEMORY;
constexpr int kInvalid = REZEDED_RESULT_INVALID_VALUE;
constexpr int kNoValue = REZEDED_RESULT_NO_VALUE;

// Doubles as the stored form of "no limit": a null value sets it and the get keys answer NoValue
// for it, so a caller who passes UINT64_MAX itself also reads back NoValue.
constexpr uint64_t kNoLimit = UINT64_MAX;
// Taken when the image storage limit is set with a null value; each screen then gets the whole
// amount for itself.
constexpr uint64_t kDefaultImageLimit = 10'000'000;
constexpr uint32_t kDefaultCursorStyle = 1;
// First refused value, not a mask: 0 to 31 pass, which are the combinations of the low five bits,
// and 32 and up are invalid.
constexpr uint8_t kChecksumFlagsEnd = 32;
// The low eleven bits. Style flags above them are cleared before a style is handed out, so a
// caller sees none that the engine keeps beyond this range.
constexpr uint16_t kStyleKnownFlags = 0x07FF;

// Mode changes that need their side effects and so cannot go through key 34.
constexpr std::array<ModeId, 18> kRefusedDefaultModes = {
    3, 6, 9, 12, 47, 69, 1000, 1002, 1003, 1005, 1006, 1015, 1016, 1047, 1048, 1049, 2026, 2033};

// Writes exactly sizeof(T) bytes, so T has to match the width the caller reserved for the key.
// Calls such as put<uint16_t> name the type to fix that width whatever type the engine field has.
template <class T> void put(void *out, const T &v) { std::memcpy(out, &v, sizeof v); }
// Works by raw copy, so T must be trivially copyable. The caller's memory needs no particular
// alignment but must hold sizeof(T) readable bytes.
template <class T> T take(const void *in) {
    T v;
    std::memcpy(&v, in, sizeof v);
    return v;
}
void putBool(void *out, bool v) { put<uint8_t>(out, v ? 1 : 0); }
// Tests the low bit rather than comparing with zero: 1 and 3 read as true, 0 and 2 as false.
bool takeBool(const void *in) { return take<uint8_t>(in) & 1u; }

// A byte string for the caller: never a null pointer.
RezededBytes borrowed(std::string_view s) {
    // One static byte gives the empty string an address that stays valid for the whole run.
    // Non-empty results point straight into the engine's buffer without a copy, so they last only
    // as long as that buffer is left unchanged.
    static const uint8_t kEmpty[1] = {0};
    if (s.empty()) return {kEmpty, 0};
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

RezededRgb toC(color::RGB c) { return {c.r, c.g, c.b}; }
// The engine's colour has a fourth member that the C record lacks; it is set to zero here.
color::RGB fromC(RezededRgb c) { return {c.r, c.g, c.b, 0}; }

// Without a colour the caller's memory is left untouched and only the NoValue result tells of it.
int putRgb(void *out, const std::optional<color::RGB> &c) {
    if (!c) return kNoValue;
    put(out, toC(*c));
    return kOk;
}

// Fills a local record first and copies it out in one go, because `out` may not be aligned for
// RezededPalette.
void putPalette(void *out, const color::Palette &p) {
    RezededPalette c;
    for (size_t i = 0; i < 256; ++i)
        c.colors[i] = toC(p[i]);
    put(out, c);
}

// Binary search, so the mode table must stay sorted by ascending number. lower_bound yields the
// first entry not below `number`; a different entry there, or the end, means the mode is unknown.
std::optional<ModeId> findMode(uint16_t number) {
    const auto &table = modes::kModeTable;
    const auto it = std::lower_bound(table.begin(), table.end(), number);
    if (it == table.end() || *it != number) return std::nullopt;
    return *it;
}

// Callers dereference the result without a check and so rely on the primary screen existing. The
// scrollback keys go through it, which makes them act on the primary screen even while the
// alternate one is active.
Screen *primaryOf(const ::terminal::Terminal &t) { return t.screens.get(ScreenKey::primary); }

// A screen that does not exist at the moment is skipped, so `f` may run only once. It takes a live
// reference and can change the screen in place.
template <class F> void forEachScreen(::terminal::Terminal &t, F f) {
    for (ScreenKey k : {ScreenKey::primary, ScreenKey::alternate})
        if (Screen *s = t.screens.get(k)) f(*s);
}

// Builds total, offset and visible length in rows, the offset counted from the oldest row kept. It
// describes the active screen, whichever that is.
RezededScrollbar scrollbar(const ::terminal::Terminal &t) {
    const Screen &s = t.activeScreen();
    const PageList &p = s.pages;
    // With a byte limit of zero there is nothing to scroll, so the bar is reported as exactly one
    // full screen whatever the page list currently counts.
    if (p.limits.max_bytes == 0) return {t.rows, 0, t.rows};
    RezededScrollbar sb{p.total_rows, 0, p.rows};
    switch (p.viewport) {
    case PageList::Viewport::active:
        // The active area is the last `rows` rows: with 250 rows kept and 50 visible the offset is
        // 200.
        sb.offset = p.total_rows - p.rows;
        break;
    case PageList::Viewport::top:
        sb.offset = 0;
        break;
    case PageList::Viewport::pin: {
        // Finding the pinned row means walking pages, so a known offset is reused. It holds only
        // while neither the pin nor the rows above it change.
        if (p.viewport_row_cache) {
            sb.offset = *p.viewport_row_cache;
            break;
        }
        // Rows from the pinned row to the end, counted back from the total.
        uint64_t below = 0;
        for (const PageList::Node *n = p.viewport_pin->node; n; n = n->next)
            below += n->page.size.rows;
        // The sum took in the whole pinned page, so the rows above the pin within it come off
        // again. With pages of 100, 100 and 50 rows and a pin at row 30 of the second, below is
        // 150 - 30 = 120 and the offset 250 - 120 = 130, the same as 100 + 30.
        below -= p.viewport_pin->y;
        sb.offset = p.total_rows - below;
        // Reading the scrollbar stores the offset in the page list although the terminal arrives
        // as const; the cast is there for this cache alone.
        const_cast<PageList &>(p).viewport_row_cache = sb.offset;
        break;
    }
    }
    return sb;
}

// Works on a copy, so masking the flags and zeroing the reserved part leaves the cursor's own
// style as it was. The final copy is bytewise, which requires RezededStyle and style::Style to
// share one layout; a field moved in either must be moved in both.
RezededStyle cursorStyle(const Screen &s) {
    style::Style st = s.cursor.style;
    st.flags &= kStyleKnownFlags;
    st.reserved_ = 0;
    RezededStyle c;
    std::memcpy(&c, &st, sizeof c);
    return c;
}

// On the primary screen either sign is enough: the cursor's row carries a prompt mark, or the
// cursor is currently writing something other than command output. On the alternate screen the
// answer is always false.
bool cursorAtPrompt(const ::terminal::Terminal &t) {
    if (t.screens.active_key != ScreenKey::primary) return false;
    const Screen &s = t.activeScreen();
    if (s.cursor.page_row->semanticPrompt() != page::Row::SemanticPrompt::none) return true;
    return s.cursor.semantic_content != page::Cell::SemanticContent::output;
}

struct ScreenMemory {
    uint64_t nodes = 0, page_bytes = 0, held = 0, compressed_nodes = 0, compressed_bytes = 0,
             image_bytes = 0;
};

// Walks the page list, so the cost grows with the number of pages. A screen that does not exist
// gives all zeros, which keeps its place in the caller's record filled.
ScreenMemory screenMemory(const Screen *s) {
    ScreenMemory m;
    if (!s) return m;
    const PageList &p = s->pages;
    m.page_bytes = p.page_bytes;
    m.image_bytes = s->kitty_images.total_bytes;
    for (const PageList::Node *n = p.first; n; n = n->next) {
        ++m.nodes;
        m.held += PageList::nodeBytes(*n);
        if (n->compressed) {
            ++m.compressed_nodes;
            m.compressed_bytes += n->compressed_copy.len;
            // nodeBytes counts the page memory at full size, so for a compressed node that part is
            // swapped for the copy's length. For example, 70000 bytes with 65536 of page memory
            // and a 5000 byte copy count as 70000 - 65536 + 5000 = 9464.
            m.held = m.held - n->page.memory_len + n->compressed_copy.len;
        }
    }
    return m;
}

// `out` is read before it is written: the caller puts the record's size in its first eight bytes.
// A size below the minimum is refused before anything is written.
int getMemoryStats(const ::terminal::Terminal &t, void *out) {
    const uint64_t size = take<uint64_t>(out);
    if (size < REZEDED_MEMORY_STATS_MIN_SIZE) return kInvalid;
    auto *bytes = static_cast<uint8_t *>(out);
    // Only the first byte of the valid word is the engine's.
    bytes[offsetof(RezededMemoryStats, valid)] = 1;
    const ScreenMemory screens[2] = {screenMemory(t.screens.get(ScreenKey::primary)),
                                     screenMemory(t.screens.get(ScreenKey::alternate))};
    // From here on the record is filled as a plain run of 64-bit words, six for the primary screen
    // and then six for the alternate, 96 bytes in all. The order in the inner list must therefore
    // match the order of the fields in RezededMemoryStats, with no gap between them.
    size_t at = offsetof(RezededMemoryStats, primary_nodes);
    for (const ScreenMemory &m : screens) {
        for (uint64_t v : {m.nodes, m.page_bytes, m.held, m.compressed_nodes, m.compressed_bytes,
                           m.image_bytes}) {
            std::memcpy(bytes + at, &v, sizeof v);
            at += sizeof v;
        }
    }
    return kOk;
}

int getSelection(const Screen &s, void *out) {
    if (!s.selection) return kNoValue;
    const PageList::Pin &a = s.selection->start();
    const PageList::Pin &b = s.selection->end();
    // Value-initialised, so fields not assigned below reach the caller as zero.
    RezededSelection sel{};
    sel.start = {a.node, a.x, a.y};
    sel.end = {b.node, b.x, b.y};
    sel.rectangle = s.selection->rectangle;
    put(out, sel);
    return kOk;
}

// The record goes both ways: the caller fills in the mode number, and only the value byte is
// written back. An unknown number leaves the record unchanged.
int getMode(const ::terminal::Terminal &t, void *out) {
    auto mv = take<RezededModeValue>(out);
    const auto mode = findMode(mv.mode);
    if (!mode) return kInvalid;
    auto *bytes = static_cast<uint8_t *>(out);
    bytes[offsetof(RezededModeValue, value)] = modes::getPacked(t.modes.current, *mode) ? 1 : 0;
    return kOk;
}

} // namespace

// The key's own type decides how many bytes are written to `out`; nothing here can check that the
// caller's memory is large enough. Where no case returns NoValue or an error, the value has been
// written in full.
int getTyped(TerminalHandle &h, uint32_t key, void *out) {
    ::terminal::Terminal &t = *h.term;
    // Screen values come from whichever screen is active at the time of the call, so the same key
    // can answer differently after a switch to the alternate screen.
    Screen &s = t.activeScreen();
    stream_terminal::Handler &handler = h.stream.handler;
    switch (key) {
    case REZEDED_TERMINAL_GET_COLS:
        put<uint16_t>(out, t.cols);
        return kOk;
    case REZEDED_TERMINAL_GET_ROWS:
        put<uint16_t>(out, t.rows);
        return kOk;
    case REZEDED_TERMINAL_GET_CURSOR_X:
        put<uint16_t>(out, s.cursor.x);
        return kOk;
    case REZEDED_TERMINAL_GET_CURSOR_Y:
        put<uint16_t>(out, s.cursor.y);
        return kOk;
    case REZEDED_TERMINAL_GET_CURSOR_PENDING_WRAP:
        putBool(out, s.cursor.pending_wrap);
        return kOk;
    case REZEDED_TERMINAL_GET_ACTIVE_SCREEN:
        put<uint32_t>(out, static_cast<uint32_t>(t.screens.active_key));
        return kOk;
    case REZEDED_TERMINAL_GET_CURSOR_VISIBLE:
        // Visibility has no field of its own; it is the current state of mode 25.
        putBool(out, modes::getPacked(t.modes.current, 25));
        return kOk;
    case REZEDED_TERMINAL_GET_KITTY_KEYBOARD_FLAGS:
        put<uint8_t>(out, s.kitty_keyboard.current() & Screen::KittyKeyboard::kFlagMask);
        return kOk;
    case REZEDED_TERMINAL_GET_SCROLLBAR:
        put(out, scrollbar(t));
        return kOk;
    case REZEDED_TERMINAL_GET_CURSOR_STYLE:
        put(out, cursorStyle(s));
        return kOk;
    // Tracking is on when at least one of these four modes is set.
    case REZEDED_TERMINAL_GET_MOUSE_TRACKING: {
        const uint64_t m = t.modes.current;
        putBool(out, modes::getPacked(m, 9) || modes::getPacked(m, 1000) ||
                         modes::getPacked(m, 1002) || modes::getPacked(m, 1003));
        return kOk;
    }
    case REZEDED_TERMINAL_GET_TITLE:
        put(out, borrowed(t.title.view()));
        return kOk;
    case REZEDED_TERMINAL_GET_PWD:
        put(out, borrowed(t.pwd.view()));
        return kOk;
    case REZEDED_TERMINAL_GET_TOTAL_ROWS:
        put<uint64_t>(out, s.pages.total_rows);
        return kOk;
    case REZEDED_TERMINAL_GET_SCROLLBACK_ROWS:
        // The active area always takes the last screenful, so the history is what remains after
        // the screen's rows: 250 rows kept on a 50 row screen give 200.
        put<uint64_t>(out, s.pages.total_rows - t.rows);
        return kOk;
    case REZEDED_TERMINAL_GET_WIDTH_PX:
        put<uint32_t>(out, t.width_px);
        return kOk;
    case REZEDED_TERMINAL_GET_HEIGHT_PX:
        put<uint32_t>(out, t.height_px);
        return kOk;
    case REZEDED_TERMINAL_GET_COLOR_FOREGROUND:
        return putRgb(out, t.foreground.get());
    case REZEDED_TERMINAL_GET_COLOR_BACKGROUND:
        return putRgb(out, t.background.get());
    case REZEDED_TERMINAL_GET_COLOR_CURSOR:
        return putRgb(out, t.cursor_color.get());
    case REZEDED_TERMINAL_GET_COLOR_PALETTE:
        putPalette(out, t.palette.current);
        return kOk;
    case REZEDED_TERMINAL_GET_COLOR_FOREGROUND_DEFAULT:
        return putRgb(out, t.foreground.default_);
    case REZEDED_TERMINAL_GET_COLOR_BACKGROUND_DEFAULT:
        return putRgb(out, t.background.default_);
    case REZEDED_TERMINAL_GET_COLOR_CURSOR_DEFAULT:
        return putRgb(out, t.cursor_color.default_);
    case REZEDED_TERMINAL_GET_COLOR_PALETTE_DEFAULT:
        putPalette(out, *t.palette.default_palette);
        return kOk;
    case REZEDED_TERMINAL_GET_KITTY_IMAGE_STORAGE_LIMIT:
        put<uint64_t>(out, s.kitty_images.total_limit);
        return kOk;
    case REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_FILE:
        putBool(out, s.kitty_images.load_options.file);
        return kOk;
    // No directory and an empty directory both read as an empty byte string with success.
    case REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_TEMP_DIR: {
        const auto &o = s.kitty_images.load_options;
        if (!o.hasTempDir() || !o.temp_dir) {
            put(out, borrowed({}));
        } else {
            put(out, borrowed(std::string_view(reinterpret_cast<const char *>(o.temp_dir),
                                               o.temp_dir_len)));
        }
        return kOk;
    }
    case REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_SHM:
        putBool(out, s.kitty_images.load_options.shared_memory);
        return kOk;
    // Hands out the address of the active screen's own image storage, not a copy. It keeps naming
    // that screen after a switch, so a caller has to ask again to reach the other one.
    case REZEDED_TERMINAL_GET_KITTY_GRAPHICS:
        put<const void *>(out, &s.kitty_images);
        return kOk;
    case REZEDED_TERMINAL_GET_SELECTION:
        return getSelection(s, out);
    case REZEDED_TERMINAL_GET_VIEWPORT_ACTIVE:
        putBool(out, s.pages.viewport == PageList::Viewport::active);
        return kOk;
    case REZEDED_TERMINAL_GET_VT_FAILED:
        putBool(out, handler.failed);
        return kOk;
    case REZEDED_TERMINAL_GET_SCROLLBACK_MAX_BYTES: {
        const uint64_t v = primaryOf(t)->pages.limits.max_bytes;
        if (v == kNoLimit) return kNoValue;
        put(out, v);
        return kOk;
    }
    case REZEDED_TERMINAL_GET_SCROLLBACK_MAX_ROWS: {
        const uint64_t v = primaryOf(t)->pages.limits.max_rows;
        if (v == kNoLimit) return kNoValue;
        put(out, v);
        return kOk;
    }
    case REZEDED_TERMINAL_GET_CONTINUATION_MAX_BYTES:
        // Zero stands for tracking switched off, matching what the set key takes to switch it off.
        put<uint64_t>(out, h.stream.continuation.enabled() ? h.stream.continuation.maximum() : 0);
        return kOk;
    case REZEDED_TERMINAL_GET_MODE:
        return getMode(t, out);
    case REZEDED_TERMINAL_GET_PARSER_GROUND:
        // Both decoders have to be at rest. After two bytes of a three-byte UTF-8 character the
        // parser may be in its ground state, but the character is still incomplete and the answer
        // is false.
        putBool(out, h.stream.parser.state == ::terminal::Parser::State::ground &&
                         h.stream.utf8_state == stream::utf8dfa::kAccept);
        return kOk;
    case REZEDED_TERMINAL_GET_CURSOR_AT_PROMPT:
        putBool(out, cursorAtPrompt(t));
        return kOk;
    case REZEDED_TERMINAL_GET_CLIPBOARD_WRITE_MAX_BYTES:
        put<uint64_t>(out, handler.kitty_clipboard_max_bytes);
        return kOk;
    case REZEDED_TERMINAL_GET_MOUSE_SHAPE:
        put<uint32_t>(out, static_cast<uint32_t>(t.mouse_shape));
        return kOk;
    case REZEDED_TERMINAL_GET_MEMORY_STATS:
        return getMemoryStats(t, out);
    }
    // Reached by a key inside the accepted range that has no case above; `out` has not been
    // written then.
    return REZEDED_RESULT_UNKNOWN_KEY;
}

namespace {

// A bytes value: null selects `fallback`; a null pointer with a length
// names no bytes and is refused.
std::optional<std::string_view> takeBytes(const void *value) {
    // The view borrows the caller's bytes, so whatever must outlive the call has to be copied by
    // the user of this function.
    if (!value) return std::string_view();
    const auto b = take<RezededBytes>(value);
    if (!b.ptr) {
        if (b.len != 0) return std::nullopt;
        return std::string_view();
    }
    return std::string_view(reinterpret_cast<const char *>(b.ptr), b.len);
}

// A null value and an empty byte string both set the text to empty. Malformed bytes are refused
// before the buffer is touched.
int setText(::terminal::TextBuffer &buf, const lib::allocator::Allocator &alloc,
            const void *value) {
    const auto text = takeBytes(value);
    if (!text) return kInvalid;
    return buf.set(alloc, *text).ok() ? kOk : kNoMemory;
}

int setTempDir(TerminalHandle &h, const void *value) {
    ::terminal::Terminal &t = *h.term;
    if (!value) {
        // The screens hold plain pointers to the handle's copy, so they are cleared before the
        // memory is released; freeing first would leave them naming freed memory for a moment.
        forEachScreen(t, [](Screen &s) {
            auto &o = s.kitty_images.load_options;
            o.temp_dir = nullptr;
            o.temp_dir_len = 0;
            o.no_temp_dir = 1;
        });
        if (h.temp_dir) h.alloc.free(h.temp_dir, h.temp_dir_len, 0);
        h.temp_dir = nullptr;
        h.temp_dir_len = 0;
        h.temp_dir_set = false;
        return kOk;
    }
    const auto dir = takeBytes(value);
    if (!dir) return kInvalid;
    if (dir->size() > kMaxTempDirBytes) return kNoMemory;
    // Stays null for an empty directory, which needs no memory. That case still counts as a
    // directory being set: `temp_dir_set` becomes true and `no_temp_dir` 0.
    uint8_t *copy = nullptr;
    if (!dir->empty()) {
        // The new copy is made before the old one is freed. On failure the previous setting stays
        // whole, and a caller may pass back the very bytes the get key lent it, which lie in the
        // old copy.
        copy = static_cast<uint8_t *>(h.alloc.alloc(dir->size(), 0));
        if (!copy) return kNoMemory;
        std::memcpy(copy, dir->data(), dir->size());
    }
    forEachScreen(t, [&](Screen &s) {
        auto &o = s.kitty_images.load_options;
        o.temp_dir = copy;
        o.temp_dir_len = dir->size();
        o.no_temp_dir = 0;
    });
    // The screens no longer name the old copy.
    if (h.temp_dir) h.alloc.free(h.temp_dir, h.temp_dir_len, 0);
    // The length has to change together with the pointer, as the next release passes it to the
    // allocator as the block's size.
    h.temp_dir = copy;
    h.temp_dir_len = dir->size();
    h.temp_dir_set = true;
    return kOk;
}

// A grid reference of a selection: its node must be a page of `pages` and
// its cell inside that page.
bool refInside(const PageList &pages, const RezededGridRef &r) {
    if (!r.node) return false;
    for (const PageList::Node *n = pages.first; n; n = n->next) {
        // Only addresses are compared until a match is found, and the sizes are then read through
        // the list's own node. The bounds are that page's: on a page 80 columns wide, column 79
        // passes and column 80 does not.
        if (n != r.node) continue;
        return r.x < n->page.size.cols && r.y < n->page.size.rows;
    }
    return false;
}

// Replaces the selection as a whole or not at all. Both ends are checked and pinned before the old
// selection is cleared, so an invalid reference or a failed allocation leaves the old one in
// place. A null value just clears it.
int setSelection(::terminal::Terminal &t, const void *value) {
    Screen &s = t.activeScreen();
    if (!value) {
        s.clearSelection();
        return kOk;
    }
    const auto sel = take<RezededSelection>(value);
    if (!sel.start.node || !sel.end.node) return kInvalid;
    if (!refInside(s.pages, sel.start) || !refInside(s.pages, sel.end)) return kInvalid;
    auto pinOf = [](const RezededGridRef &r) {
        PageList::Pin p;
        p.node = static_cast<PageList::Node *>(r.node);
        p.x = r.x;
        p.y = r.y;
        return p;
    };
    auto a = s.pages.trackPin(pinOf(sel.start));
    if (!a.ok()) return kNoMemory;
    auto b = s.pages.trackPin(pinOf(sel.end));
    if (!b.ok()) {
        // The first pin is already registered with the page list and no selection will take it
        // over, so it is given back here.
        s.pages.untrackPin(a.value());
        return kNoMemory;
    }
    s.clearSelection();
    // Read from the caller's raw byte rather than from the copied record, because that byte may be
    // neither 0 nor 1 and only its low bit counts.
    const bool rectangle =
        static_cast<const uint8_t *>(value)[offsetof(RezededSelection, rectangle)] & 1u;
    s.selection = ::terminal::Selection::tracked(a.value(), b.value(), rectangle);
    return kOk;
}

// The cursor defaults apply at once while the cursor's style is the default
// one.
void applyCursorDefaults(::terminal::Terminal &t) {
    if (!t.cursor_style_is_default) return;
    // With no default chosen the cursor blinks; otherwise the stored choice decides.
    const bool blink = !t.default_cursor_blink || *t.default_cursor_blink;
    t.setModeBit(mode_bit::kCursorBlink, blink);
    // Only the active screen's cursor takes the style here, whereas the blink bit above belongs to
    // the terminal.
    t.activeScreen().cursor.cursor_style = t.default_cursor_style;
}

// Null removes the limit, zero turns scrollback off, and other values cap the bytes kept. The
// limit is stored first because enforceLimits works from it.
int setScrollbackBytes(::terminal::Terminal &t, const void *value) {
    Screen &s = *primaryOf(t);
    PageList &p = s.pages;
    const uint64_t limit = value ? take<uint64_t>(value) : kNoLimit;
    p.limits.max_bytes = limit;
    p.enforceLimits(PageList::Limits::Mode::bytes, false);
    // No history will be left to look at, so the view returns to the active area.
    if (limit == 0) p.viewport = PageList::Viewport::active;
    s.no_scrollback = value && limit == 0;
    if (s.no_scrollback) {
        // Images go first, while the history rows they are placed on still exist. The cursor comes
        // last: it holds a direct pointer to its row, which must be looked up again once pages
        // have been removed.
        s.kitty_images.eraseHistory(s);
        p.eraseHistory();
        s.cursorReload();
    }
    return kOk;
}

// Changes mode bits and nothing else; no side effect a mode has elsewhere is run from here. With
// `with_default` the default is changed along with the current state, and the modes listed as
// refused are turned away before either is touched.
int setMode(::terminal::Terminal &t, const void *value, bool with_default) {
    if (!value) return kInvalid;
    const auto mv = take<RezededModeValue>(value);
    const bool on = static_cast<const uint8_t *>(value)[offsetof(RezededModeValue, value)] & 1u;
    const auto mode = findMode(mv.mode);
    if (!mode) return kInvalid;
    if (with_default && std::find(kRefusedDefaultModes.begin(), kRefusedDefaultModes.end(),
                                  *mode) != kRefusedDefaultModes.end())
        return kInvalid;
    modes::setPacked(t.modes.current, *mode, on);
    if (with_default) modes::setPacked(t.modes.defaults, *mode, on);
    return kOk;
}

// The callback arrives as an object pointer, and C++ offers no portable cast from that to a
// function pointer, so the bits are copied; the assertion guards the equal size this needs. The
// address of `value` is copied from, since the pointer itself is the callback. Null empties the
// slot.
template <class Fn> void storeCallback(Fn &slot, const void *value) {
    static_assert(sizeof(Fn) == sizeof(const void *));
    std::memcpy(&slot, &value, sizeof slot);
}

} // namespace

// For callbacks and user data `value` is the thing itself, for other keys it points to the value.
// Null is accepted nearly throughout and selects a key's default or clears it; only the mode keys
// refuse it.
int setTyped(TerminalHandle &h, uint32_t key, const void *value) {
    ::terminal::Terminal &t = *h.term;
    stream_terminal::Handler &handler = h.stream.handler;
    Callbacks &cb = h.callbacks;
    switch (key) {
    case REZEDED_TERMINAL_SET_USERDATA:
        cb.userdata = const_cast<void *>(value);
        return kOk;
    case REZEDED_TERMINAL_SET_WRITE_PTY:
        storeCallback(cb.write_pty, value);
        return kOk;
    case REZEDED_TERMINAL_SET_BELL:
        storeCallback(cb.bell, value);
        return kOk;
    case REZEDED_TERMINAL_SET_ENQUIRY:
        storeCallback(cb.enquiry, value);
        return kOk;
    case REZEDED_TERMINAL_SET_XTVERSION:
        storeCallback(cb.xtversion, value);
        return kOk;
    case REZEDED_TERMINAL_SET_TITLE_CHANGED:
        storeCallback(cb.title_changed, value);
        return kOk;
    case REZEDED_TERMINAL_SET_SIZE:
        storeCallback(cb.size, value);
        return kOk;
    case REZEDED_TERMINAL_SET_COLOR_SCHEME:
        storeCallback(cb.color_scheme, value);
        return kOk;
    case REZEDED_TERMINAL_SET_DEVICE_ATTRIBUTES:
        storeCallback(cb.device_attributes, value);
        return kOk;
    case REZEDED_TERMINAL_SET_TITLE:
        return setText(t.title, t.allocator(), value);
    case REZEDED_TERMINAL_SET_PWD:
        return setText(t.pwd, t.allocator(), value);
    case REZEDED_TERMINAL_SET_COLOR_FOREGROUND:
    case REZEDED_TERMINAL_SET_COLOR_BACKGROUND:
    case REZEDED_TERMINAL_SET_COLOR_CURSOR: {
        color::DynamicRGB &c = key == REZEDED_TERMINAL_SET_COLOR_FOREGROUND   ? t.foreground
                               : key == REZEDED_TERMINAL_SET_COLOR_BACKGROUND ? t.background
                                                                              : t.cursor_color;
        // Only the default colour changes here, and null removes it. A colour set separately from
        // the default is left alone.
        if (value)
            c.default_ = fromC(take<RezededRgb>(value));
        else
            c.default_.reset();
        return kOk;
    }
    case REZEDED_TERMINAL_SET_COLOR_PALETTE: {
        // Starts from the built-in table, so a null value restores it. A given palette replaces
        // all 256 entries.
        color::Palette table = color::kBuiltInPalette;
        if (value) {
            const auto p = take<RezededPalette>(value);
            for (size_t i = 0; i < 256; ++i)
                table[i] = fromC(p.colors[i]);
        }
        return t.palette.changeDefault(h.alloc, table).ok() ? kOk : kNoMemory;
    }
    case REZEDED_TERMINAL_SET_KITTY_IMAGE_STORAGE_LIMIT: {
        const uint64_t limit = value ? take<uint64_t>(value) : kDefaultImageLimit;
        // The limit applies to each screen separately, so two screens may together hold twice this
        // amount.
        forEachScreen(t, [&](Screen &s) { s.kitty_images.setLimit(s.alloc, s, limit); });
        return kOk;
    }
    case REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_FILE: {
        const bool on = value && takeBool(value);
        forEachScreen(t, [&](Screen &s) { s.kitty_images.load_options.file = on; });
        return kOk;
    }
    case REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_TEMP_DIR:
        return setTempDir(h, value);
    case REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_SHM: {
        const bool on = value && takeBool(value);
        forEachScreen(t, [&](Screen &s) { s.kitty_images.load_options.shared_memory = on; });
        return kOk;
    }
    case REZEDED_TERMINAL_SET_APC_MAX_BYTES:
        // Null is passed on as "no value" and not as zero, which keeps it apart from an explicit
        // limit of 0.
        handler.apc.setPayloadLimits(value ? std::optional(take<uint64_t>(value)) : std::nullopt);
        return kOk;
    case REZEDED_TERMINAL_SET_KITTY_GRAPHICS_MAX_BYTES:
        handler.apc.setKittyLimit(value ? std::optional(take<uint64_t>(value)) : std::nullopt);
        return kOk;
    case REZEDED_TERMINAL_SET_SELECTION:
        return setSelection(t, value);
    case REZEDED_TERMINAL_SET_DEFAULT_CURSOR_STYLE: {
        const uint32_t style = value ? take<uint32_t>(value) : kDefaultCursorStyle;
        // Checked before the cast, so only 0 to 3 ever become a CursorStyle; a refused value
        // leaves the default as it was.
        if (style > 3) return kInvalid;
        t.default_cursor_style = static_cast<CursorStyle>(style);
        applyCursorDefaults(t);
        return kOk;
    }
    case REZEDED_TERMINAL_SET_DEFAULT_CURSOR_BLINK:
        t.default_cursor_blink = value && takeBool(value);
        applyCursorDefaults(t);
        return kOk;
    case REZEDED_TERMINAL_SET_GLYPH_REGISTRATION:
        handler.apc.setGlyphEnabled(value ? std::optional(takeBool(value)) : std::nullopt,
                                    t.glossary, t.allocator());
        return kOk;
    case REZEDED_TERMINAL_SET_PWD_CHANGED:
        storeCallback(cb.pwd_changed, value);
        return kOk;
    case REZEDED_TERMINAL_SET_CLIPBOARD_WRITE:
        storeCallback(cb.clipboard_write, value);
        return kOk;
    case REZEDED_TERMINAL_SET_SCROLLBACK_MAX_BYTES:
        return setScrollbackBytes(t, value);
    case REZEDED_TERMINAL_SET_SCROLLBACK_MAX_ROWS: {
        PageList &p = primaryOf(t)->pages;
        // As with the byte limit, this acts on the primary screen and is enforced at once, not on
        // the next output.
        p.limits.max_rows = value ? take<uint64_t>(value) : kNoLimit;
        p.enforceLimits(PageList::Limits::Mode::rows, false);
        return kOk;
    }
    case REZEDED_TERMINAL_SET_DESKTOP_NOTIFICATION:
        storeCallback(cb.desktop_notification, value);
        return kOk;
    case REZEDED_TERMINAL_SET_PROGRESS_REPORT:
        storeCallback(cb.progress_report, value);
        return kOk;
    case REZEDED_TERMINAL_SET_CONTINUATION_MAX_BYTES:
        setContinuationMaxBytes(h, value ? take<uint64_t>(value) : 0);
        return kOk;
    case REZEDED_TERMINAL_SET_TITLE_REPORT:
        handler.title_report = value && takeBool(value);
        return kOk;
    case REZEDED_TERMINAL_SET_MODE_DEFAULT:
        return setMode(t, value, true);
    case REZEDED_TERMINAL_SET_MODE:
        return setMode(t, value, false);
    case REZEDED_TERMINAL_SET_UNKNOWN_SEQUENCE:
        storeCallback(cb.unknown_sequence, value);
        return kOk;
    case REZEDED_TERMINAL_SET_UNKNOWN_SEQUENCE_MAX_BYTES: {
        const uint64_t n = value ? take<uint64_t>(value) : 0;
        // APC and OSC sequences are collected in different places, each with its own limit, so
        // both must be given the same number. Null means 0.
        handler.apc.setUnknownMaxBytes(n);
        h.stream.osc.unknown_limit = n;
        return kOk;
    }
    case REZEDED_TERMINAL_SET_XTGETTCAP_NAME: {
        if (!value) {
            handler.terminal_name.reset();
            return kOk;
        }
        const auto name = takeBytes(value);
        if (!name || name->size() > stream_terminal::TerminalName::kMaxBytes) return kInvalid;
        // The name is built aside and assigned at the end, so a refused one leaves the old name in
        // use. An empty byte string stores a name of length zero, which is not the same as null,
        // which removes the name.
        stream_terminal::TerminalName n;
        if (!name->empty()) std::memcpy(n.bytes.data(), name->data(), name->size());
        n.len = static_cast<uint8_t>(name->size());
        handler.terminal_name = n;
        return kOk;
    }
    case REZEDED_TERMINAL_SET_CLIPBOARD_READ:
        storeCallback(cb.clipboard_read, value);
        return kOk;
    case REZEDED_TERMINAL_SET_CLIPBOARD_WRITE_MAX_BYTES:
        handler.kitty_clipboard_max_bytes =
            value ? take<uint64_t>(value) : stream_terminal::kDefaultKittyClipboardMaxBytes;
        return kOk;
    case REZEDED_TERMINAL_SET_REFLOW_KEEPS_BOTTOM:
        // Null means on here, unlike the title report or image medium switches, where null means
        // off.
        t.flags.setCursorAnchored(!value || takeBool(value));
        return kOk;
    case REZEDED_TERMINAL_SET_RENDER_HOLD:
        storeCallback(cb.render_hold, value);
        return kOk;
    case REZEDED_TERMINAL_SET_SEMANTIC_PROMPT:
        storeCallback(cb.semantic_prompt, value);
        return kOk;
    case REZEDED_TERMINAL_SET_RESET:
        storeCallback(cb.reset, value);
        return kOk;
    case REZEDED_TERMINAL_SET_CHECKSUM_REPORTS: {
        const bool on = value && takeBool(value);
        // The switch is kept twice, in the handler and in the terminal's flags, and both must
        // agree.
        handler.checksum_reports = on;
        t.flags.setChecksumAllowed(on);
        return kOk;
    }
    case REZEDED_TERMINAL_SET_CHECKSUM_FLAGS: {
        const uint8_t flags = value ? take<uint8_t>(value) : 0;
        if (flags >= kChecksumFlagsEnd) return kInvalid;
        // Sets the flags in force as well as their default, so the two start out equal after this
        // call.
        t.flags.setChecksum(flags);
        t.flags.setChecksumDefault(flags);
        return kOk;
    }
    case REZEDED_TERMINAL_SET_PROGRAM_STATUS:
        storeCallback(cb.program_status, value);
        return kOk;
    case REZEDED_TERMINAL_SET_RESIZE_WINDOW:
        storeCallback(cb.resize_window, value);
        return kOk;
    }
    return REZEDED_RESULT_UNKNOWN_KEY;
}

} // namespace terminal::c::terminal

using terminal::c::guarded;

extern "C" {

// The checks run in a fixed order that decides the result when several things are wrong: a null
// `out` comes first, then a key past the last one, then key 0 or a null handle. A null handle with
// a key out of range therefore gives UNKNOWN_KEY.
int rezeded_terminal_get(RezededTerminal *h, uint32_t key, void *out) {
    if (!out) return REZEDED_RESULT_INVALID_VALUE;
    if (key > REZEDED_TERMINAL_GET_LAST) return REZEDED_RESULT_UNKNOWN_KEY;
    if (key == 0 || !h) return REZEDED_RESULT_INVALID_VALUE;
    return guarded([&] { return terminal::c::terminal::getTyped(*h, key, out); });
}

// A null `value` is passed on rather than refused, since its meaning depends on the key.
int rezeded_terminal_set(RezededTerminal *h, uint32_t key, const void *value) {
    if (key > REZEDED_TERMINAL_SET_LAST) return REZEDED_RESULT_UNKNOWN_KEY;
    if (key == 0 || !h) return REZEDED_RESULT_INVALID_VALUE;
    return guarded([&] { return terminal::c::terminal::setTyped(*h, key, value); });
}

} // extern "C"
