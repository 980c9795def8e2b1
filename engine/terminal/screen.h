// One screen buffer of a terminal: its page list, the cursor with its cached
// page pointers, the saved cursor, the character sets, the selection, the
// kitty image store and the kitty keyboard flag stack.
//
// The cursor's pin, row and cell pointers always name the same cell, which
// is (x, y) of the active area. Its style id and hyperlink id are references
// held in the stores of the page the pin lies on: whenever the pin moves to
// another page, or that page is rebuilt, the cursor gives them up there and
// takes them again in the new page. Every structural change of the page list
// is followed by `cursorReload` or `cursorPageReplaced`.
//
// Single-threaded: a screen belongs to its terminal's thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/tinyio.h"
#include "page/hyperlink.h"
#include "page/page_list.h"
#include "page/point.h"
#include "page/style.h"
#include "terminal/kitty/graphics_storage.h"
#include "terminal/selection.h"

namespace terminal {

// DECSCUSR shapes.
enum class CursorStyle : uint8_t { bar = 0, block = 1, underline = 2, block_hollow = 3 };

namespace charsets {

enum class Charset : uint32_t { utf8 = 0, ascii = 1, british = 2, dec_special = 3 };
enum class Slot : uint32_t { g0 = 0, g1 = 1, g2 = 2, g3 = 3 };

// G0-G3 designations, the slots invoked into GL and GR, and a single shift
// consumed by the next printed character.
struct State {
    std::array<Charset, 4> charsets{};
    Slot gl = Slot::g0;
    Slot gr = Slot::g2;
    std::optional<Slot> single_shift;
    friend bool operator==(const State &, const State &) = default;
};

} // namespace charsets

class Screen {
  public:
    using Pin = PageList::Pin;
    using Node = PageList::Node;
    using SemanticContent = page::Cell::SemanticContent;

    struct Cursor {
        // The style new cells get; all zero is the default style.
        style::Style style;
        // The OSC 8 link new cells get; owned, from the screen's allocator.
        hyperlink::Hyperlink *hyperlink = nullptr;
        Pin *page_pin = nullptr;
        page::Row *page_row = nullptr;
        page::Cell *page_cell = nullptr;
        // Next number for a hyperlink without an explicit id.
        uint32_t hyperlink_implicit_id = 0;
        uint16_t x = 0;
        uint16_t y = 0;
        // Ids in the stores of the pin's page; 0 holds nothing.
        uint16_t style_id = 0;
        uint16_t hyperlink_id = 0;
        CursorStyle cursor_style = CursorStyle::block;
        bool pending_wrap = false;
        bool protected_ = false;
        SemanticContent semantic_content = SemanticContent::output;
        // The next index returns the semantic content to output.
        bool semantic_content_clear_eol = false;
    };

    struct SavedCursor {
        style::Style style;
        charsets::State charset;
        uint16_t x = 0;
        uint16_t y = 0;
        bool protected_ = false;
        bool pending_wrap = false;
        bool origin = false;
        bool present = false;
    };

    enum class ProtectedMode : uint32_t { off = 0, iso = 1, dec = 2 };

    // The two values the semantic prompt operations keep per screen.
    struct SemanticPromptState {
        uint32_t click_kind = 0;
        uint32_t click_value = 0;
    };

    struct KittyKeyboard {
        static constexpr uint8_t kFlagMask = 0x1F;
        std::array<uint8_t, 8> flags{};
        uint8_t idx = 0;
        uint8_t current() const { return flags[idx]; }
    };

    static constexpr uint8_t kSelectionChanged = 1u << 0;

    struct Options {
        std::optional<uint64_t> max_scrollback_bytes;
        std::optional<uint64_t> max_scrollback_rows;
        uint64_t image_limit = kitty::graphics_storage::ImageStorage::kDefaultLimitBytes;
        kitty::graphics_storage::LoadOptions image_load_options;
        uint16_t cols = 0;
        uint16_t rows = 0;
        // Page memory; tagged terminal memory when unset.
        std::optional<lib::allocator::Allocator> page_alloc;
    };

    Cursor cursor;
    SavedCursor saved_cursor;
    const lib::TinyIo *io = nullptr;
    lib::allocator::Allocator alloc;
    PageList pages;
    std::optional<Selection> selection;
    kitty::graphics_storage::ImageStorage kitty_images;
    charsets::State charset;
    ProtectedMode protected_mode = ProtectedMode::off;
    SemanticPromptState semantic_prompt;
    bool semantic_prompts_seen = false;
    // The maximum scrollback bytes is set and 0.
    bool no_scrollback = false;
    KittyKeyboard kitty_keyboard;
    uint8_t flags = 0;
    // The pin line insertion and deletion walk, tracked once at construction
    // so that IL and DL, which any program may send, never allocate. Its
    // position means nothing between two of them.
    Pin *line_pin = nullptr;

    // Builds a screen in `into` (uninitialised memory). On failure
    // everything built is released and `into` is left for the caller to free.
    [[nodiscard]] static lib::Status init(Screen *into, const lib::TinyIo *io,
                                          const lib::allocator::Allocator &alloc,
                                          const Options &options);
    // The same over a page list already built (a decoded snapshot's): the
    // list is taken whatever the outcome, and the cursor starts at the top
    // left of its active area. The options' size and scrollback limits are
    // those the list was built with.
    [[nodiscard]] static lib::Status initWithPages(Screen *into, const lib::TinyIo *io,
                                                   const lib::allocator::Allocator &alloc,
                                                   const Options &options, PageList &&pages);
    // Frees the image store, the cursor's hyperlink and the page list, and
    // ends the object's lifetime; its memory stays the owner's.
    void deinit();

    // --- Cursor motions ---------------------------------------------------

    // Moves to (x, y) of the active area; x < cols and y < rows.
    [[gnu::always_inline]] void cursorAbsolute(uint16_t x, uint16_t y) {
        const Pin &from = *cursor.page_pin;
        const int32_t row = int32_t{from.y} + int32_t{y} - int32_t{cursor.y};
        if (row >= 0 && row < int32_t{from.node->page.size.rows} && referencesSettled())
            [[likely]] {
            cursor.x = x;
            cursor.y = y;
            cursorMoveSettled(static_cast<uint16_t>(row), x);
            return;
        }
        cursorAbsoluteSlow(x, y);
    }
    // Moves down n rows keeping x; y + n < rows.
    [[gnu::always_inline]] void cursorDown(uint16_t n) {
        const Pin &from = *cursor.page_pin;
        if (uint32_t{from.y} + n < from.node->page.size.rows && referencesSettled()) [[likely]] {
            cursor.y = static_cast<uint16_t>(cursor.y + n);
            cursorMoveSettled(static_cast<uint16_t>(from.y + n), from.x);
            return;
        }
        cursorDownSlow(n);
    }
    // Moves to column x of the cursor row; x < cols.
    [[gnu::always_inline]] void cursorHorizontalAbsolute(uint16_t x) {
        cursor.page_pin->x = x;
        cursor.page_cell = cursor.page_cell - cursor.x + x;
        cursor.x = x;
    }
    // The same motions out of line, every case: for callers where the
    // inline step would only add to the frame of a path that mostly scrolls.
    [[gnu::noinline]] void cursorAbsoluteSlow(uint16_t x, uint16_t y);
    [[gnu::noinline]] void cursorDownSlow(uint16_t n);
    [[gnu::noinline]] void cursorUpSlow(uint16_t n);
    // Moves up n rows keeping x; n <= y.
    [[gnu::always_inline]] void cursorUp(uint16_t n) {
        const Pin &from = *cursor.page_pin;
        if (n <= from.y && referencesSettled()) [[likely]] {
            cursor.y = static_cast<uint16_t>(cursor.y - n);
            cursorMoveSettled(static_cast<uint16_t>(from.y - n), from.x);
            return;
        }
        cursorUpSlow(n);
    }
    // Re-derives x, y and the cached pointers from the pin after a structural
    // change of the page list.
    void cursorReload();
    // Takes the cursor's style and hyperlink again after its page was
    // rebuilt, then reloads.
    void cursorPageReplaced();
    // Clears pending wrap and undoes the soft wrap of the cursor row.
    void cursorResetWrap();
    // Clears wide-character halves an edit boundary at column x of the cursor
    // row would split.
    void splitCellBoundary(uint16_t x);
    // The last cell of the row above the cursor; that row must exist.
    page::Cell *cursorCellEndOfPrev();
    // The pin-change step of every motion: moves the cursor's pin, carrying
    // its style and hyperlink references when the page changes.
    void cursorChangePin(const Pin &to);

    // --- Style, hyperlinks, graphemes ------------------------------------

    // The first step of a commit on the fast path: the cursor's page, with
    // the cursor's reference on its old style given back (before the add,
    // which may then trim or evict the old style's item when this was its
    // last reference). Null, with nothing changed, when the references'
    // page is not the cursor's own or is compressed: the slow path then
    // restores it.
    [[nodiscard, gnu::always_inline]] page::Page *cursorStylePage() {
        Node *node = cursor.page_pin->node;
        if (cursor.page_pin->garbage || refs_node_ != node || node->compressed) [[unlikely]]
            return nullptr;
        page::Page &p = node->page;
        if (cursor.style_id != 0) {
            p.releaseStyle(cursor.style_id);
            cursor.style_id = 0;
        }
        return &p;
    }
    // Commits the cursor's style into the cursor's page. Inline for the
    // rule (the references held in the pin's own page, the style stored
    // without growth): every SGR that changes the style comes here.
    [[nodiscard, gnu::always_inline]] lib::Status manualStyleUpdate() {
        page::Page *const pp = cursorStylePage();
        if (pp == nullptr) [[unlikely]]
            return manualStyleUpdateSlow();
        page::Page &p = *pp;
        if (cursor.style.isDefault()) return {};
        auto id = p.addStyle(cursor.style);
        if (!id.ok()) [[unlikely]]
            return growForStyle(id.error());
        cursor.style_id = id.value();
        return {};
    }
    // manualStyleUpdate for the default style, which the caller has just
    // written to the cursor: the old style's reference given back is the
    // whole commit (the default style takes no item).
    [[nodiscard, gnu::always_inline]] lib::Status commitDefaultCursorStyle() {
        if (cursorStylePage() == nullptr) [[unlikely]]
            return manualStyleUpdateSlow();
        return {};
    }
    // manualStyleUpdate for a style the caller has just written to the
    // cursor and still holds as its two eight-byte words (foreground and
    // background colour words; underline colour word and flags), with the
    // caller's guess at its id in `guess`. The SGR palette colours come
    // here: a program switches among a few, and the next word written waits
    // for the style's id, which a table of the caller's, at an address it
    // needs no load for, gives sooner than the page's hints behind the pin
    // and its node. A guess that misses is replaced by the id the page
    // gives.
    [[nodiscard, gnu::always_inline]] lib::Status commitCursorStyle(uint64_t lo, uint64_t hi,
                                                                    uint16_t &guess) {
        page::Page *const pp = cursorStylePage();
        if (pp == nullptr) [[unlikely]]
            return manualStyleUpdateSlow();
        page::Page &p = *pp;
        if ((lo | hi) == 0) return {};
        // The guess counts only when it names a live item of this page
        // holding the same value, which a set holds once: a hit is the id
        // the set's own lookup would give, whichever page the guess came
        // from.
        const uint16_t id = guess;
        if (id != 0 && id < p.styles.next_id && p.styles.refCount(p.memory, id) != 0 &&
            p.styleIs(id, lo, hi)) [[likely]] {
            p.useStyle(id);
            cursor.style_id = id;
            return {};
        }
        return commitCursorStyleMissed(guess);
    }
    // Commits the cursor's style after it changed from `previous`, putting
    // `previous` back (or the default style) when that fails. The first
    // failure is returned.
    [[nodiscard]] lib::Status commitStyle(const style::Style &previous);
    // The recovery after a failed commit of a changed style: `previous`
    // committed again, or the default style when even that fails.
    void restoreStyleAfterFailure(const style::Style &previous);
    // Makes (uri, id) the cursor's hyperlink; an absent id takes the next
    // implicit number, given back when the start fails.
    [[nodiscard]] lib::Status startHyperlink(std::string_view uri,
                                             std::optional<std::string_view> id);
    // One attempt with a complete hyperlink value; returns the store errors
    // for the caller to fix.
    [[nodiscard]] lib::Status startHyperlinkOnce(const hyperlink::Hyperlink &link);
    void endHyperlink();
    // Attaches the cursor's hyperlink to the cursor's cell.
    [[nodiscard]] lib::Status cursorSetHyperlink();

    [[nodiscard]] lib::Status appendGrapheme(page::Cell *cell, uint32_t cp);
    [[nodiscard]] lib::Status setGraphemes(page::Cell *cell, std::span<const uint32_t> cps);

    // --- Capacity ----------------------------------------------------------

    // Rebuilds `node` with the dimension doubled (none: same capacity) and
    // returns its replacement.
    [[nodiscard]] lib::Result<Node *> increaseCapacity(Node *node,
                                                       std::optional<PageList::Dimension> dim);
    // Splits the pin's page so its row lands in a page with room.
    [[nodiscard]] lib::Status splitForCapacity(const Pin &pin);

    struct CloneResult {
        Node *node;
        // The destination could not grow: the cells were copied with their
        // text, widths and colours but without styles, hyperlinks and extra
        // code points.
        bool degraded = false;
    };
    // Copies columns [x0, x1) of a source row into a destination row,
    // growing the destination page as needed. Never fails.
    CloneResult clonePartialRowGrowCapacity(Node *dst, uint16_t dst_y, const page::Page &src,
                                            uint16_t src_y, uint16_t x0, uint16_t x1);

    // --- Clearing ----------------------------------------------------------

    // Releases what the cells reference and fills them with the cursor's
    // background (or blanks).
    void clearCells(page::Page &page, page::Row *row, std::span<page::Cell> cells);
    // Clears the rows from `top` to `bottom` (or to the end of top's space);
    // `protect` keeps cells with the protected mark.
    void clearRows(point::Point top, std::optional<point::Point> bottom, bool protect);

    // Drops the selection, untracking its pins.
    void clearSelection();

    // --- Scrolling -----------------------------------------------------------

    // With the cursor on the bottom margin of a full-width region starting at
    // row 0: the rows from the top of the active area through the cursor row
    // move up one (the top one into the scrollback, or dropped on a screen
    // without it when the cursor is on the last row) and the cursor stands on
    // a blank row at the same position. Errors are the page list's growth's.
    [[nodiscard]] lib::Status cursorScrollAbove();
    // The part of cursorScrollAbove that rotates rows across pages, once the
    // list has grown by one row (`fresh`: the node growth added, if any).
    void cursorScrollAboveRotate(Node *fresh);
    // Rotates the n + 1 rows ending at the cursor row up by one in place: the
    // first of them is cleared and becomes the cursor row.
    void cursorScrollRegionUp(uint16_t n);

    // --- Semantic prompts ----------------------------------------------------

    // Where a resize starts clearing the prompt the shell will redraw, for a
    // prompt redraw value (0 whole prompt, 1 none, 2 last line); none when
    // the cursor is on output or nothing is to be cleared.
    std::optional<Pin> promptRedrawStart(uint8_t redraw);
    // Clears the cells of the pin's row, and with redraw value 0 of every row
    // below it to the end of the list.
    void clearPromptForRedraw(const Pin &pin, uint8_t redraw);

    // Gives up the style and hyperlink references the cursor holds in its
    // page, keeping the style value and the hyperlink itself.
    void releaseCursorReferences();

    // The cell a blank of the cursor's style is: the background colour of
    // its style, or the empty cell.
    page::Cell blankCell() const;

  private:
    Screen(PageList &&list) : pages(std::move(list)) {}

    // The cursor's references live in the page of `refs_node_`. Screen
    // operations keep that the pin's node. When the page list drops the
    // cursor's row (growth recycling or pruning its page) it moves the pin to
    // another node with the garbage mark; when it rebuilds the page (a
    // capacity increase) it moves the pin to the new node. Either way the
    // page that held the references is gone with them: nothing may be
    // released, they are taken again where the pin is.
    bool referencesLost() const {
        return cursor.page_pin->garbage || refs_node_ != cursor.page_pin->node;
    }
    page::Page *heldPage() const { return referencesLost() ? nullptr : &refs_node_->restore(); }
    void settleReferences() {
        if ((cursor.style_id | cursor.hyperlink_id) != 0 && referencesLost()) retakeReferences();
        if (cursor.page_pin->garbage) cursor.page_pin->garbage = false;
    }
    void retakeReferences();
    // Whether the cursor's page has string room for the cursor's link to be
    // started again beside the copy it holds (true without a link).
    bool linkRestartFits();
    [[nodiscard]] lib::Status manualStyleUpdateSlow();
    // commitCursorStyle past its guess: the page's add, whose id replaces
    // the guess.
    [[nodiscard]] lib::Status commitCursorStyleMissed(uint16_t &guess);
    // Grows or splits the cursor's page after the style set refused the
    // cursor's style with `add_error`, and adds it again.
    [[nodiscard]] lib::Status growForStyle(lib::Error add_error);
    // cursorChangePin's step within the pin's own page, with the row and
    // column in registers rather than in a pin read back from memory.
    inline void cursorMoveInPage(uint16_t y, uint16_t x);
    // True when settleReferences has nothing to do: the pin carries no
    // garbage mark and the cursor holds no references outside its page.
    bool referencesSettled() const {
        const Pin &pin = *cursor.page_pin;
        return !pin.garbage &&
               ((cursor.style_id | cursor.hyperlink_id) == 0 || refs_node_ == pin.node);
    }
    // cursorMoveInPage once the references are known settled: the motions of
    // a full-screen program take this step inline, so a jump costs no call.
    [[gnu::always_inline]] void cursorMoveSettled(uint16_t y, uint16_t x) {
        Pin &cur = *cursor.page_pin;
        page::Page &p = cur.node->restore();
        page::Row *row = p.getRow(y);
        if (y != cur.y || x != cur.x) {
            p.getRow(cur.y)->setDirty(true);
            row->setDirty(true);
        }
        cur.y = y;
        cur.x = x;
        cursor.page_row = row;
        cursor.page_cell = p.getCells(row) + x;
    }
    // cursorScrollAbove on the last row of a screen without scrollback: the
    // active area rotates up one row in place.
    void rotateActiveUp();

    Node *refs_node_ = nullptr;
    void refreshCursorPointers() {
        auto rc = cursor.page_pin->rowAndCell();
        cursor.page_row = rc.row;
        cursor.page_cell = rc.cell;
    }
    Node *cursorNode() const { return cursor.page_pin->node; }
};

} // namespace terminal
