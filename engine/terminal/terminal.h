// The whole emulator state the stream handler drives: the pair of screens,
// the size and scrolling region, tab stops, title and working directory, the
// mode words, the palette and dynamic colours, the glyph glossary, the
// drag-and-drop state and the cursor defaults.
//
// A terminal is a plain value from `init` to `deinit`; it keeps no
// allocator of its own (its operations use the active screen's) and takes no
// locks: it belongs to the one thread that uses it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/tinyio.h"
#include "terminal/apc/glyph.h"
#include "terminal/color.h"
#include "terminal/kitty/dnd_drop.h"
#include "terminal/kitty/graphics_storage.h"
#include "terminal/modes.h"
#include "terminal/mouse.h"
#include "terminal/osc/semantic_prompt.h"
#include "terminal/screen.h"

namespace terminal {

// Bits of the current mode word the terminal and screen operations read
// directly (positions in the packed mode table order).
namespace mode_bit {
inline constexpr uint64_t kInsert = uint64_t{1} << 1;               // ANSI 4
inline constexpr uint64_t kOrigin = uint64_t{1} << 8;               // DEC 6
inline constexpr uint64_t kWraparound = uint64_t{1} << 9;           // DEC 7
inline constexpr uint64_t kCursorBlink = uint64_t{1} << 12;         // DEC 12
inline constexpr uint64_t kReverseWrap = uint64_t{1} << 15;         // DEC 45
inline constexpr uint64_t kReverseWrapExtended = uint64_t{1} << 32; // DEC 1045
inline constexpr uint64_t kSynchronizedOutput = uint64_t{1} << 37;  // DEC 2026
inline constexpr uint64_t kGraphemeCluster = uint64_t{1} << 38;     // DEC 2027
// Every stored mode word keeps only the 43 bits of the mode table.
inline constexpr uint64_t kAll = (uint64_t{1} << modes::kModeCount) - 1;
} // namespace mode_bit

enum class ScreenKey : uint32_t { primary = 0, alternate = 1 };

// The active screen and the two screen slots. Each screen is a heap object
// of the terminal's allocator that the set owns. A slot's replacement
// counter grows by one whenever the screen in it is destroyed while the
// terminal lives on, so references into a screen can tell it was replaced.
struct ScreenSet {
    Screen *active = nullptr;
    std::array<Screen *, 2> slots{};
    std::array<bool, 2> present{};
    std::array<uint64_t, 2> generation{};
    std::array<bool, 2> generation_present{true, true};
    ScreenKey active_key = ScreenKey::primary;

    Screen *get(ScreenKey key) const {
        const auto i = static_cast<size_t>(key);
        return present[i] ? slots[i] : nullptr;
    }
    // Destroys the screen of a slot while the terminal lives on: the slot
    // becomes absent and its replacement counter grows by one.
    void remove(ScreenKey key, const lib::allocator::Allocator &alloc);
    // Destroys every present screen, primary first.
    void deinit(const lib::allocator::Allocator &alloc);

    static lib::Result<Screen *> createScreen(const lib::allocator::Allocator &alloc,
                                              const lib::TinyIo *io,
                                              const Screen::Options &options);
    // The same over a page list already built; the list is taken whatever
    // the outcome.
    static lib::Result<Screen *> createScreenWithPages(const lib::allocator::Allocator &alloc,
                                                       const lib::TinyIo *io,
                                                       const Screen::Options &options,
                                                       PageList &&pages);
    static void destroyScreen(Screen *screen, const lib::allocator::Allocator &alloc);
};

// One bit per column: column c is bit c % 8 of byte c / 8. Bytes 0-63
// (columns 0-511) live inline, byte k >= 64 at index k - 64 of the overflow.
struct TabStops {
    static constexpr size_t kInlineBytes = 64;
    static constexpr uint16_t kInterval = 8;

    uint64_t cols = 0;
    uint8_t *overflow = nullptr;
    size_t overflow_len = 0;
    std::array<uint8_t, kInlineBytes> inline_bytes{};

    // Stops at every 8th column below the last one (columns 0 and cols - 1
    // never hold a default stop).
    [[nodiscard]] static lib::Result<TabStops> init(const lib::allocator::Allocator &alloc,
                                                    uint16_t cols);
    void deinit(const lib::allocator::Allocator &alloc);
    // Clears every stop and sets the default ones again, reusing the memory.
    void reset();

    bool get(uint64_t col) const { return (byteOf(col) >> (col % 8)) & 1u; }
    void set(uint64_t col) { mutableByteOf(col) |= static_cast<uint8_t>(1u << (col % 8)); }
    void unset(uint64_t col) { mutableByteOf(col) &= static_cast<uint8_t>(~(1u << (col % 8))); }
    void clearAll();

  private:
    uint8_t byteOf(uint64_t col) const {
        const uint64_t k = col / 8;
        return k < kInlineBytes ? inline_bytes[k] : overflow[k - kInlineBytes];
    }
    uint8_t &mutableByteOf(uint64_t col) {
        const uint64_t k = col / 8;
        return k < kInlineBytes ? inline_bytes[k] : overflow[k - kInlineBytes];
    }
};

// A growable byte string stored with one trailing NUL that the length
// counts; empty is length 0.
struct TextBuffer {
    uint8_t *bytes = nullptr;
    size_t len = 0;
    size_t cap = 0;

    // The text without its NUL.
    std::string_view view() const {
        return len ? std::string_view(reinterpret_cast<const char *>(bytes), len - 1)
                   : std::string_view();
    }
    // Replaces the text; OutOfMemory keeps the old one.
    [[nodiscard]] lib::Status set(const lib::allocator::Allocator &alloc, std::string_view text);
    void deinit(const lib::allocator::Allocator &alloc);
};

enum class StatusDisplay : uint32_t { main = 0, status_line = 1 };

// Erase line modes; other values are logged by number and ignored.
enum class EraseLineMode : uint8_t {
    right = 0,
    left = 1,
    complete = 2,
    right_unless_pending_wrap = 4
};
// Erase display modes.
enum class EraseDisplayMode : uint8_t {
    below = 0,
    above = 1,
    complete = 2,
    scrollback = 3,
    scroll_complete = 22
};

// Inclusive, 0-based.
struct ScrollingRegion {
    uint16_t top = 0;
    uint16_t bottom = 0;
    uint16_t left = 0;
    uint16_t right = 0;
    friend bool operator==(const ScrollingRegion &, const ScrollingRegion &) = default;
};

struct Terminal {
    // The switches record, shared with the stream handler, which owns most
    // of it. Word 0 holds the prompt redraw mode and the handler's mouse and
    // key-format state and is all zero after a full reset; word 1 (24 bits)
    // holds the keyboard flags and the terminal's switches.
    struct Flags {
        // Word 0.
        static constexpr unsigned kPromptRedrawShift = 0, kPromptRedrawWidth = 2;
        static constexpr unsigned kMouseEventShift = 2, kMouseEventWidth = 3;
        static constexpr unsigned kMouseFormatShift = 5, kMouseFormatWidth = 3;
        static constexpr unsigned kMouseShiftCaptureShift = 8, kMouseShiftCaptureWidth = 2;
        static constexpr unsigned kModifyOtherKeys2Shift = 10;
        // Word 1.
        static constexpr unsigned kKeyboardShift = 0, kKeyboardWidth = 5;
        static constexpr unsigned kVisibleShift = 5;
        static constexpr unsigned kCursorAnchoredShift = 6;
        static constexpr unsigned kPaletteChangedShift = 7;
        static constexpr unsigned kScreenClearedShift = 8;
        static constexpr unsigned kChecksumShift = 9, kChecksumWidth = 5;
        // The record's last three fields, which a full reset keeps.
        static constexpr unsigned kChecksumAllowedShift = 14;
        static constexpr unsigned kChecksumDefaultShift = 15, kChecksumDefaultWidth = 5;
        static constexpr unsigned kSpareShift = 20;
        static constexpr uint32_t kWord1Bits = 24;

        uint64_t word0 = 0;
        uint32_t word1 = 0;

        uint8_t promptRedraw() const { return field0(kPromptRedrawShift, kPromptRedrawWidth); }
        void setPromptRedraw(uint8_t v) { setField0(kPromptRedrawShift, kPromptRedrawWidth, v); }
        uint8_t mouseEvent() const { return field0(kMouseEventShift, kMouseEventWidth); }
        void setMouseEvent(uint8_t v) { setField0(kMouseEventShift, kMouseEventWidth, v); }
        uint8_t mouseFormat() const { return field0(kMouseFormatShift, kMouseFormatWidth); }
        void setMouseFormat(uint8_t v) { setField0(kMouseFormatShift, kMouseFormatWidth, v); }
        // 0 unset, 1 off, 2 on.
        uint8_t mouseShiftCapture() const {
            return field0(kMouseShiftCaptureShift, kMouseShiftCaptureWidth);
        }
        void setMouseShiftCapture(uint8_t v) {
            setField0(kMouseShiftCaptureShift, kMouseShiftCaptureWidth, v);
        }
        bool modifyOtherKeys2() const { return field0(kModifyOtherKeys2Shift, 1); }
        void setModifyOtherKeys2(bool v) { setField0(kModifyOtherKeys2Shift, 1, v); }

        uint8_t keyboard() const { return field1(kKeyboardShift, kKeyboardWidth); }
        void setKeyboard(uint8_t v) { setField1(kKeyboardShift, kKeyboardWidth, v); }
        bool visible() const { return field1(kVisibleShift, 1); }
        void setVisible(bool v) { setField1(kVisibleShift, 1, v); }
        bool cursorAnchored() const { return field1(kCursorAnchoredShift, 1); }
        void setCursorAnchored(bool v) { setField1(kCursorAnchoredShift, 1, v); }
        bool paletteChanged() const { return field1(kPaletteChangedShift, 1); }
        void setPaletteChanged(bool v) { setField1(kPaletteChangedShift, 1, v); }
        bool screenCleared() const { return field1(kScreenClearedShift, 1); }
        void setScreenCleared(bool v) { setField1(kScreenClearedShift, 1, v); }
        uint8_t checksum() const { return field1(kChecksumShift, kChecksumWidth); }
        void setChecksum(uint8_t v) { setField1(kChecksumShift, kChecksumWidth, v); }
        bool checksumAllowed() const { return field1(kChecksumAllowedShift, 1); }
        void setChecksumAllowed(bool v) { setField1(kChecksumAllowedShift, 1, v); }
        uint8_t checksumDefault() const {
            return field1(kChecksumDefaultShift, kChecksumDefaultWidth);
        }
        void setChecksumDefault(uint8_t v) {
            setField1(kChecksumDefaultShift, kChecksumDefaultWidth, v);
        }
        bool spare() const { return field1(kSpareShift, 1); }
        void setSpare(bool v) { setField1(kSpareShift, 1, v); }

        // The record at creation, given the default keyboard flags.
        static Flags initial(uint8_t keyboard);
        friend bool operator==(const Flags &, const Flags &) = default;

      private:
        uint8_t field0(unsigned shift, unsigned width) const {
            return static_cast<uint8_t>((word0 >> shift) & ((1u << width) - 1));
        }
        void setField0(unsigned shift, unsigned width, uint64_t v) {
            const uint64_t mask = ((uint64_t{1} << width) - 1) << shift;
            word0 = (word0 & ~mask) | ((v << shift) & mask);
        }
        uint8_t field1(unsigned shift, unsigned width) const {
            return static_cast<uint8_t>((word1 >> shift) & ((1u << width) - 1));
        }
        void setField1(unsigned shift, unsigned width, uint32_t v) {
            const uint32_t mask = ((uint32_t{1} << width) - 1) << shift;
            word1 = (word1 & ~mask) | ((v << shift) & mask);
        }
    };

    // Read once by `init`.
    struct Options {
        // Unset: unlimited; 0: no scrollback.
        std::optional<uint64_t> max_scrollback_bytes;
        std::optional<uint64_t> max_scrollback_rows;
        color::DynamicPalette palette;
        color::DynamicRGB foreground;
        color::DynamicRGB background;
        color::DynamicRGB cursor_color;
        uint64_t default_modes = modes::kBuiltInDefault;
        uint64_t image_limit = kitty::graphics_storage::ImageStorage::kDefaultLimitBytes;
        kitty::graphics_storage::LoadOptions image_load_options;
        uint16_t cols = 0;
        uint16_t rows = 0;
        CursorStyle default_cursor_style = CursorStyle::block;
        std::optional<bool> default_cursor_blink;
        uint8_t default_kitty_keyboard_flags = 0;
        // Page memory of the screens; tagged terminal memory when unset.
        std::optional<lib::allocator::Allocator> page_alloc;
    };

    Flags flags;
    ScreenSet screens;
    TabStops tabstops;
    TextBuffer pwd;
    TextBuffer title;
    color::DynamicPalette palette;
    color::DynamicRGB foreground;
    color::DynamicRGB background;
    color::DynamicRGB cursor_color;
    modes::ModeState modes;
    apc::glyph::Glossary glossary;
    // Set by every glyph register and clear command, whatever its outcome;
    // whoever renders registered glyphs clears it once it has looked.
    bool glyphs_changed = false;
    kitty::dnd_drop::State *dnd_drop = nullptr;
    StatusDisplay status_display = StatusDisplay::main;
    uint32_t width_px = 0;
    uint32_t height_px = 0;
    // The last printed character, for REP.
    std::optional<uint32_t> previous_char;
    mouse::Shape mouse_shape = mouse::Shape::text;
    uint16_t rows = 0;
    uint16_t cols = 0;
    ScrollingRegion scrolling_region;
    bool cursor_style_is_default = true;
    CursorStyle default_cursor_style = CursorStyle::block;
    std::optional<bool> default_cursor_blink;
    uint8_t default_kitty_keyboard_flags = 0;

    // The saved mode word of a new or fully reset terminal, whatever the
    // default modes are.
    static constexpr uint64_t kInitialSavedModes = 0x64002204;

    // InvalidValue (cols or rows 0, nothing allocated), OutOfMemory, or an
    // error of the primary screen's construction.
    [[nodiscard]] static lib::Result<Terminal> init(const lib::allocator::Allocator &alloc,
                                                    const lib::TinyIo *io, const Options &options);
    void deinit(const lib::allocator::Allocator &alloc);

    // RIS. Never fails: when fresh pages cannot be had for the primary screen
    // its pages are reset in place.
    void fullReset();

    [[nodiscard]] lib::Status setTitle(std::string_view text);
    [[nodiscard]] lib::Status setPwd(std::string_view text);

    // Margin-aware motions of the active screen.
    void cursorUp(uint16_t n);
    void cursorLeft(uint16_t n);
    // CUP, 1-based; 0 counts as 1. Inline: CUP and CHA are the commonest
    // sequences of a full-screen program, and a jump within the cursor's
    // page is a few stores.
    void setCursorPos(uint16_t row, uint16_t col) {
        Screen &s = activeScreen();
        const bool origin = modeBit(mode_bit::kOrigin);
        const uint32_t left = origin ? scrolling_region.left : 0;
        const uint32_t top = origin ? scrolling_region.top : 0;
        const uint32_t max_x = origin ? scrolling_region.right + 1u : cols;
        const uint32_t max_y = origin ? scrolling_region.bottom + 1u : rows;
        const uint32_t r = std::max<uint32_t>(row, 1), c = std::max<uint32_t>(col, 1);
        const auto x = static_cast<uint16_t>(std::min(c + left, max_x) - 1);
        const auto y = static_cast<uint16_t>(std::min(r + top, max_y) - 1);
        s.cursor.pending_wrap = false;
        if (y == s.cursor.y)
            s.cursorHorizontalAbsolute(x);
        else
            s.cursorAbsolute(x, y);
    }
    // DECSC and DECRC.
    void saveCursor();
    void restoreCursor();

    // --- Scrolling and line insertion ---------------------------------------

    // IND and LF: down one row, scrolling at the bottom margin. A scroll error
    // is returned after the cursor's semantic content has been stepped.
    [[nodiscard]] lib::Status index();
    // SU and SD: the scrolling region moves n rows; cursor and pending wrap
    // stay.
    [[nodiscard]] lib::Status scrollUp(uint16_t n);
    void scrollDown(uint16_t n);
    // IL and DL at the cursor row, within the margins; the cursor ends at the
    // left margin. Nothing happens with the cursor outside the margins.
    void insertLines(uint16_t n);
    void deleteLines(uint16_t n);
    // Splits wide characters at the left and right margins before the cells
    // between them move.
    void rowWillBeShifted(page::Page &page, page::Row *row);
    // index's scroll while image placements exist: into the history, or a
    // rotation of the region.
    enum class ImageScroll : uint8_t { history, region };
    [[nodiscard]] lib::Status indexScrollWithImages(ImageScroll form);

    // --- Erasing and character editing --------------------------------------

    // ICH and DCH within the margins; the cursor does not move.
    void insertBlanks(uint16_t n);
    void deleteChars(uint16_t n);
    // EL and ED; `protect` asks for the selective forms (DECSEL, DECSED),
    // which spare protected cells.
    void eraseLine(EraseLineMode mode, bool protect);
    void eraseDisplay(EraseDisplayMode mode, bool protect);

    // --- Semantic prompts -----------------------------------------------------

    // OSC 133. The only error is that of a fresh line's index.
    [[nodiscard]] lib::Status semanticPrompt(const osc::parsers::semantic_prompt::Command &command);

    // --- Screen switching and resize -----------------------------------------

    // The DEC private modes that switch screens.
    enum class ScreenSwitch : uint8_t { mode_47 = 0, mode_1047 = 1, mode_1049 = 2 };
    // Sets (`value`) or resets one of them: creates the alternate screen on
    // first use and carries the cursor across. Fails only when the alternate
    // screen cannot be created.
    [[nodiscard]] lib::Status switchScreenMode(ScreenSwitch kind, bool value);

    struct ResizeOptions {
        // The cell size in pixels, used only when `pixels_given`.
        uint32_t cell_width_px = 0;
        uint32_t cell_height_px = 0;
        bool pixels_given = false;
        uint16_t cols = 0;
        uint16_t rows = 0;
    };
    // A new cell size for both screens: the primary reflowed while wraparound
    // is on, the alternate never (dropped or replaced when it cannot follow).
    // `alloc` serves the tab stops and a replacement alternate screen.
    // InvalidValue (cols or rows 0, nothing changed), OutOfMemory, or the
    // primary page list's error; after that error the terminal has the size
    // the primary list was left with.
    [[nodiscard]] lib::Status resize(const lib::allocator::Allocator &alloc,
                                     const ResizeOptions &options);

    // Around the row movement of a scroll inside a partial region: moves,
    // clips or removes the active screen's placements the scroll of `delta`
    // rows (negative: up) affects, and records where the others must stand.
    // `end()` on the result once the rows moved; a failed scroll just drops
    // it. Nothing is done for a whole-screen region.
    kitty::graphics_storage::ImageStorage::ScrollMargins kittyScrollMarginsBegin(int64_t delta,
                                                                                 bool region_only);

    // --- Printing -------------------------------------------------------------

    // Prints one code point at the cursor: charsets, grapheme clustering,
    // zero-width attachment, emoji presentation selectors, insert mode,
    // wraparound and wide characters at the margin. Every run operation
    // below leaves exactly what calling this once per code point leaves.
    [[nodiscard]] lib::Status print(uint32_t cp);
    // Soft-wraps the cursor to the left margin of the next row.
    [[nodiscard]] lib::Status printWrap();
    // Writes one cell at the cursor with the cursor's attributes.
    void writeCell(uint32_t cp, page::Cell::Wide wide);
    // Prints a run of code points in order, stopping at the first error.
    [[nodiscard]] lib::Status printSlice(std::span<const uint32_t> cps);
    // The run operations while the cursor has a hyperlink: over code points
    // (from printSlice) and over ASCII bytes (from the stream's ASCII path,
    // which has checked the run conditions: main display, wraparound on,
    // insert mode off, no single shift).
    [[nodiscard]] lib::Status printSliceBatched(std::span<const uint32_t> cps);
    [[nodiscard]] lib::Status printSliceBatched(std::span<const uint8_t> ascii);

    // Internal run paths of printSlice and printSliceBatched. Each returns
    // the code points it consumed; a capacity limit only ends the run early.
    // `link`: the run began with the cursor's link, and links its cells for
    // as long as the cursor keeps it.
    struct PrintSliceMixedRow;
    [[nodiscard]] lib::Result<size_t> printSliceFill(std::span<const uint32_t> run, bool link);
    [[nodiscard]] lib::Result<size_t> printSliceWide(std::span<const uint32_t> run, bool link);
    [[nodiscard]] lib::Result<size_t> printSliceMixed(std::span<const uint32_t> run, bool link);
    bool printSliceRestyle(page::Page &page, page::Cell *cells, uint16_t count);
    [[nodiscard]] lib::Status printSliceWalk(std::span<const uint32_t> cps, bool link);
    // A clustering step of print: whether cp joined (or was dropped on) the
    // cluster left of the cursor.
    [[nodiscard]] lib::Result<bool> printJoin(uint32_t cp, uint16_t limit);

    Screen &activeScreen() const { return *screens.active; }
    const lib::allocator::Allocator &allocator() const { return screens.active->alloc; }
    bool modeBit(uint64_t bit) const { return modes.current & bit; }
    void setModeBit(uint64_t bit, bool on) {
        modes.current = on ? modes.current | bit : modes.current & ~bit;
    }
    ScrollingRegion fullRegion() const {
        return {0, static_cast<uint16_t>(rows - 1), 0, static_cast<uint16_t>(cols - 1)};
    }
};

} // namespace terminal
