/*
 * Builds, resets and tears down a terminal with its screens, tab stops and text buffers, and
 * moves, saves and restores the cursor. The screen set owns its screens through the slots, while
 * `active` merely points at one of them. Cursor motions act on the active screen and respect the
 * scrolling region, and a saved cursor belongs to the screen it was saved on. fullReset() reuses
 * the primary screen instead of building a new one, and deinit() must get the allocator that
 * init() used.
 */
#include "terminal/terminal.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lib/log.h"

namespace terminal {

namespace {

constexpr std::string_view kTerminalScope = "terminal";
// Screens are 16-byte aligned heap objects.
constexpr uint8_t kScreenAlignLog = 4;

// Mode 12 follows the default blink: on unless it is set to false.
bool blinkDefault(const std::optional<bool> &blink) { return !blink || *blink; }

} // namespace

// ---------------------------------------------------------------------------
// Screen set

lib::Result<Screen *> ScreenSet::createScreen(const lib::allocator::Allocator &alloc,
                                              const lib::TinyIo *io,
                                              const Screen::Options &options) {
    // Raw storage comes first and the screen is set up in place. When that fails there is no
    // Screen to deinit, so the memory alone is given back.
    void *mem = alloc.alloc(sizeof(Screen), kScreenAlignLog);
    if (!mem) return lib::Error::OutOfMemory;
    auto *screen = static_cast<Screen *>(mem);
    if (auto st = Screen::init(screen, io, alloc, options); !st.ok()) {
        alloc.free(mem, sizeof(Screen), kScreenAlignLog);
        return st.error();
    }
    return screen;
}

lib::Result<Screen *> ScreenSet::createScreenWithPages(const lib::allocator::Allocator &alloc,
                                                       const lib::TinyIo *io,
                                                       const Screen::Options &options,
                                                       PageList &&pages) {
    void *mem = alloc.alloc(sizeof(Screen), kScreenAlignLog);
    if (!mem) {
        // The caller has given the list away, so it is released here when there is no screen to
        // take it.
        pages.deinit();
        return lib::Error::OutOfMemory;
    }
    auto *screen = static_cast<Screen *>(mem);
    if (auto st = Screen::initWithPages(screen, io, alloc, options, std::move(pages)); !st.ok()) {
        alloc.free(mem, sizeof(Screen), kScreenAlignLog);
        return st.error();
    }
    return screen;
}

void ScreenSet::destroyScreen(Screen *screen, const lib::allocator::Allocator &alloc) {
    screen->deinit();
    alloc.free(screen, sizeof(Screen), kScreenAlignLog);
}

// `active` is not touched here, so the caller has to point it elsewhere before removing the screen
// it refers to. An absent key leaves the generation unchanged.
void ScreenSet::remove(ScreenKey key, const lib::allocator::Allocator &alloc) {
    const auto i = static_cast<size_t>(key);
    if (!present[i]) return;
    Screen *s = slots[i];
    present[i] = false;
    slots[i] = nullptr;
    ++generation[i];
    generation_present[i] = true;
    destroyScreen(s, alloc);
}

void ScreenSet::deinit(const lib::allocator::Allocator &alloc) {
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!present[i]) continue;
        destroyScreen(slots[i], alloc);
        present[i] = false;
        slots[i] = nullptr;
    }
    active = nullptr;
}

// ---------------------------------------------------------------------------
// Tab stops

lib::Result<TabStops> TabStops::init(const lib::allocator::Allocator &alloc, uint16_t cols) {
    TabStops t;
    t.cols = cols;
    if (cols > kInlineBytes * 8) {
        // The overflow holds the columns past the inline ones, rounded up to whole bytes: 9 extra
        // columns need (9 + 7) / 8 = 2 bytes.
        t.overflow_len = (cols - kInlineBytes * 8 + 7) / 8;
        t.overflow = alloc.allocArray<uint8_t>(t.overflow_len);
        if (!t.overflow) return lib::Error::OutOfMemory;
    }
    t.reset();
    return t;
}

void TabStops::deinit(const lib::allocator::Allocator &alloc) {
    alloc.freeArray(overflow, overflow_len);
    overflow = nullptr;
    overflow_len = 0;
}

void TabStops::clearAll() {
    inline_bytes.fill(0);
    if (overflow_len) std::memset(overflow, 0, overflow_len);
}

void TabStops::reset() {
    clearAll();
    // Starts at kInterval, so column 0 gets no stop, and one that would fall on the last column is
    // left out.
    for (uint64_t c = kInterval; c + 1 < cols; c += kInterval)
        set(c);
}

// ---------------------------------------------------------------------------
// Title and working directory

lib::Status TextBuffer::set(const lib::allocator::Allocator &alloc, std::string_view text) {
    if (text.empty()) {
        len = 0;
        return {};
    }
    const size_t needed = text.size() + 1;
    if (cap < needed) {
        // Asks for half as much again plus 128 bytes, so slightly longer texts fit later: 10
        // characters need 11 bytes and ask for 11 + 5 + 128 = 144. Both additions stop at SIZE_MAX
        // instead of wrapping.
        const size_t half = needed / 2;
        size_t grown = needed > SIZE_MAX - half ? SIZE_MAX : needed + half;
        grown = grown > SIZE_MAX - 128 ? SIZE_MAX : grown + 128;
        if (bytes && alloc.resize(bytes, cap, 0, grown)) {
            cap = grown;
        } else {
            // The old block is freed after the new one is in hand, so running out of memory leaves
            // the previous text as it was.
            auto *fresh = static_cast<uint8_t *>(alloc.alloc(grown, 0));
            if (!fresh) return lib::Error::OutOfMemory;
            if (bytes) {
                std::memcpy(fresh, bytes, len);
                alloc.free(bytes, cap, 0);
            }
            bytes = fresh;
            cap = grown;
        }
    }
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = 0;
    // The stored length includes the terminating zero: 10 characters give len 11.
    len = needed;
    return {};
}

void TextBuffer::deinit(const lib::allocator::Allocator &alloc) {
    if (bytes) alloc.free(bytes, cap, 0);
    *this = TextBuffer{};
}

lib::Status Terminal::setTitle(std::string_view text) { return title.set(allocator(), text); }
lib::Status Terminal::setPwd(std::string_view text) { return pwd.set(allocator(), text); }

// ---------------------------------------------------------------------------
// Construction, teardown, reset

Terminal::Flags Terminal::Flags::initial(uint8_t keyboard) {
    Flags f;
    f.setKeyboard(keyboard);
    f.setVisible(true);
    f.setCursorAnchored(true);
    return f;
}

lib::Result<Terminal> Terminal::init(const lib::allocator::Allocator &alloc, const lib::TinyIo *io,
                                     const Options &options) {
    // A zero size is turned away because restoreCursor() uses cols - 1 and rows - 1 as the last
    // position, which would wrap to 65535.
    if (options.cols == 0 || options.rows == 0) return lib::Error::InvalidValue;

    Screen::Options so;
    so.max_scrollback_bytes = options.max_scrollback_bytes;
    so.max_scrollback_rows = options.max_scrollback_rows;
    so.image_limit = options.image_limit;
    so.image_load_options = options.image_load_options;
    so.cols = options.cols;
    so.rows = options.rows;
    so.page_alloc = options.page_alloc;
    auto primary = ScreenSet::createScreen(alloc, io, so);
    if (!primary.ok()) return primary.error();
    primary.value()->cursor.cursor_style = options.default_cursor_style;

    Terminal t;
    t.screens.active = primary.value();
    t.screens.slots[0] = primary.value();
    t.screens.present[0] = true;

    auto tabs = TabStops::init(alloc, options.cols);
    if (!tabs.ok()) {
        t.screens.deinit(alloc);
        return lib::Error::OutOfMemory;
    }
    t.tabstops = tabs.value();

    t.palette = options.palette;
    t.foreground = options.foreground;
    t.background = options.background;
    t.cursor_color = options.cursor_color;

    t.modes.defaults = options.default_modes & mode_bit::kAll;
    t.modes.current = t.modes.defaults;
    // Set after the defaults are copied, so default_cursor_blink decides this mode whatever
    // default_modes holds.
    t.setModeBit(mode_bit::kCursorBlink, blinkDefault(options.default_cursor_blink));
    t.modes.saved = kInitialSavedModes;

    t.rows = options.rows;
    t.cols = options.cols;
    t.scrolling_region = t.fullRegion();

    t.flags = Flags::initial(options.default_kitty_keyboard_flags);
    t.default_cursor_style = options.default_cursor_style;
    t.default_cursor_blink = options.default_cursor_blink;
    t.default_kitty_keyboard_flags = options.default_kitty_keyboard_flags;
    return t;
}

void Terminal::deinit(const lib::allocator::Allocator &alloc) {
    tabstops.deinit(alloc);
    screens.deinit(alloc);
    palette.deinit(alloc);
    pwd.deinit(alloc);
    title.deinit(alloc);
    glossary.clearAndFree(alloc);
    kitty::dnd_drop::State::destroy(dnd_drop, alloc);
    dnd_drop = nullptr;
}

void Terminal::fullReset() {
    Screen *primary = screens.slots[static_cast<size_t>(ScreenKey::primary)];
    // `active` has to leave the alternate screen before that screen is destroyed, or it would
    // dangle.
    screens.active = primary;
    screens.active_key = ScreenKey::primary;
    screens.remove(ScreenKey::alternate, primary->alloc);

    Screen &s = *primary;
    Screen::Cursor &c = s.cursor;
    // Let go of what the cursor holds in its page first: when fresh pages
    // cannot be had, that page stays and must not keep the references.
    s.releaseCursorReferences();
    if (!s.pages.reset())
        log::line(log::Level::warn, kTerminalScope,
                  "full reset kept the old pages: no memory for new ones, erased them in place");
    c.page_pin->garbage = false;

    // The cursor owns this object, and the wipe below would lose the pointer to it.
    if (c.hyperlink) {
        c.hyperlink->deinit(s.alloc);
        s.alloc.destroy(c.hyperlink);
    }
    // The pin outlives the wipe. Row and cell are looked up from it again, as the previous
    // pointers may refer to pages that are gone.
    Screen::Pin *pin = c.page_pin;
    c = Screen::Cursor{};
    c.page_pin = pin;
    {
        auto rc = pin->rowAndCell();
        c.page_row = rc.row;
        c.page_cell = rc.cell;
    }

    s.kitty_images.reset(s.alloc, s);

    s.saved_cursor = Screen::SavedCursor{};
    s.charset = charsets::State{};
    s.kitty_keyboard = Screen::KittyKeyboard{};
    s.protected_mode = Screen::ProtectedMode::off;
    s.semantic_prompt = Screen::SemanticPromptState{};
    s.semantic_prompts_seen = false;

    s.clearSelection();

    {
        // These bits keep their old value while the rest of word1 comes from Flags::initial(). A
        // terminal that was not visible therefore stays so, although initial() sets that flag.
        constexpr uint32_t kKept =
            (uint32_t{1} << Flags::kVisibleShift) | (uint32_t{1} << Flags::kCursorAnchoredShift) |
            (uint32_t{1} << Flags::kChecksumAllowedShift) |
            (((uint32_t{1} << Flags::kChecksumDefaultWidth) - 1) << Flags::kChecksumDefaultShift) |
            (uint32_t{1} << Flags::kSpareShift);
        const uint32_t kept = flags.word1 & kKept;
        flags = Flags::initial(default_kitty_keyboard_flags);
        flags.word1 = (flags.word1 & ~kKept) | kept;
        flags.word0 = 0;
        // The embedder's checksum flags are the terminal's default, which
        // a reset restores as the soft reset does, not the zero of creation.
        flags.setChecksum(flags.checksumDefault());
    }

    modes.current = modes.defaults & mode_bit::kAll;
    modes.saved = kInitialSavedModes;

    tabstops.reset();
    previous_char.reset();
    // Dropping the length clears both texts; the buffers stay allocated for the next set().
    pwd.len = 0;
    title.len = 0;
    glossary.clearAndFree(s.alloc);
    if (dnd_drop) dnd_drop->forgetChunk();

    status_display = StatusDisplay::main;
    scrolling_region = fullRegion();
    cursor_style_is_default = true;
    // Has to follow the reload of modes.current above, which would overwrite it.
    setModeBit(mode_bit::kCursorBlink, blinkDefault(default_cursor_blink));
    s.cursor.cursor_style = default_cursor_style;

    palette.current = *palette.default_palette;
    palette.mask.reset();

    flags.setScreenCleared(true);
}

// ---------------------------------------------------------------------------
// Cursor motions

void Terminal::cursorUp(uint16_t n) {
    Screen &s = activeScreen();
    s.cursor.pending_wrap = false;
    n = std::max<uint16_t>(n, 1);
    // A cursor on or below the top margin stops at it, one above it stops at row 0. With top 5, a
    // move of 10 from row 7 is cut to 2; from row 3 it is cut to 3.
    const uint16_t limit = s.cursor.y >= scrolling_region.top ? scrolling_region.top : 0;
    n = std::min<uint16_t>(n, static_cast<uint16_t>(s.cursor.y - limit));
    if (n) s.cursorUp(n);
}

// Moves in one of three ways: plainly up to the left limit, with reverse wrap back over
// soft-wrapped rows, or with the extended mode over rows however they ended, going round from the
// top margin to the bottom. With both reverse modes on, the extended one wins.
void Terminal::cursorLeft(uint16_t count) {
    Screen &s = activeScreen();
    Screen::Cursor &c = s.cursor;
    uint32_t n = std::max<uint16_t>(count, 1);
    const ScrollingRegion &m = scrolling_region;
    const bool extended = modeBit(mode_bit::kReverseWrapExtended);
    const bool reverse = modeBit(mode_bit::kReverseWrap);

    auto stepLeft = [&]() -> uint32_t {
        const uint16_t limit = c.x >= m.left ? m.left : 0;
        const uint32_t moved = std::min<uint32_t>(n, c.x - limit);
        s.cursorHorizontalAbsolute(static_cast<uint16_t>(c.x - moved));
        return moved;
    };

    if (!modeBit(mode_bit::kWraparound) || (!reverse && !extended)) {
        stepLeft();
        c.pending_wrap = false;
        return;
    }
    // Undoing a pending wrap uses up one step, so a count of 1 clears the flag and leaves the
    // cursor where it is.
    if (c.pending_wrap) {
        c.pending_wrap = false;
        if (--n == 0) return;
    }
    if (!extended) {
        const uint16_t limit = c.x >= m.left ? m.left : 0;
        if (c.x == limit && c.y <= m.top) {
            s.cursorAbsolute(c.x, m.top);
            return;
        }
        while (true) {
            const uint32_t moved = stepLeft();
            if (moved == n) return;
            n -= moved;
            if (c.y == m.top || c.y == 0) return;
            // Without the wrap mark the row above is a separate line, and the motion ends at the
            // left limit.
            auto above = c.page_pin->up(1);
            if (!above || !above->node->restore().getRow(above->y)->wrap()) return;
            // The jump is itself a step. With margins 0 and 79, five steps from column 2 of row 5
            // spend 2 reaching column 0, 1 on the jump to column 79 of row 4, and 2 more to reach
            // column 77.
            s.cursorAbsolute(m.right, static_cast<uint16_t>(c.y - 1));
            --n;
            if (n == 0) return;
        }
    }
    while (true) {
        const uint32_t moved = stepLeft();
        if (moved == n) return;
        n -= moved;
        // The top margin is tested before row 0: when the region starts at row 0 the cursor must
        // go round to the bottom, not stop. The loop ends because each jump takes one from n.
        if (c.y == m.top)
            s.cursorAbsolute(m.right, m.bottom);
        else if (c.y == 0)
            return;
        else
            s.cursorAbsolute(m.right, static_cast<uint16_t>(c.y - 1));
        --n;
        if (n == 0) return;
    }
}

void Terminal::saveCursor() {
    Screen &s = activeScreen();
    const Screen::Cursor &c = s.cursor;
    // There is one slot per screen, and a new save overwrites it. Origin mode is stored along with
    // the cursor; the cursor's shape and hyperlink are not.
    s.saved_cursor = Screen::SavedCursor{
        c.style, s.charset, c.x, c.y, c.protected_, c.pending_wrap, modeBit(mode_bit::kOrigin),
        true};
}

void Terminal::restoreCursor() {
    Screen &s = activeScreen();
    // With nothing saved, the defaults of SavedCursor apply. The slot is not emptied, so one save
    // can be restored repeatedly.
    const Screen::SavedCursor saved =
        s.saved_cursor.present ? s.saved_cursor : Screen::SavedCursor{};
    s.cursor.style = saved.style;
    if (auto st = s.manualStyleUpdate(); !st.ok()) {
        log::line(log::Level::err, kTerminalScope,
                  "restoreCursor error updating style err=", st.error());
        s.cursor.style = {};
        (void)s.manualStyleUpdate();
    }
    s.charset = saved.charset;
    setModeBit(mode_bit::kOrigin, saved.origin);
    s.cursor.pending_wrap = saved.pending_wrap;
    s.cursor.protected_ = saved.protected_;
    // The screen may have shrunk since the save: column 119 becomes 79 when 80 columns are left.
    s.cursorAbsolute(std::min<uint16_t>(saved.x, static_cast<uint16_t>(cols - 1)),
                     std::min<uint16_t>(saved.y, static_cast<uint16_t>(rows - 1)));
}

kitty::graphics_storage::ImageStorage::ScrollMargins
Terminal::kittyScrollMarginsBegin(int64_t delta, bool region_only) {
    return kitty::graphics_storage::ImageStorage::scrollMarginsBegin(*this, delta, region_only);
}

} // namespace terminal
