// Resizing a terminal: pixel size and synchronized output, tab stops, the
// primary screen (reflowed while wraparound is on, the prompt the shell will
// redraw cleared), the alternate screen (never reflowed; dropped or replaced
// when it cannot follow), and the scrolling region.
//
// Through a screen's page-list resize the cursor holds no store reference:
// the list rebuilds, moves and frees pages, and a reference the cursor kept
// would be released in a page it was not taken from. The cursor's style and
// hyperlink are set aside first and committed again in whatever page the
// cursor lands on. The page that held them keeps one extra reference on
// each, so its entries cannot vanish meanwhile; those are given back only
// when that very page still exists, which the node and the generation of its
// layout tell (a node is reused for other pages, and a serial also changes
// when rows merely move).
#include <algorithm>

#include "lib/log.h"
#include "lib/panic.h"
#include "terminal/terminal.h"

namespace terminal {

using page::Page;
using Node = PageList::Node;
using Pin = PageList::Pin;

namespace {

constexpr std::string_view kResizeTerminalScope = "terminal";
constexpr std::string_view kResizeScreenScope = "screen";

uint32_t pixels(uint16_t cells, uint32_t cell_px) {
    const uint64_t v = uint64_t{cells} * cell_px;
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// One screen's resize: the pins tracked for it and the cursor state set
// aside while its page list is resized.
class ScreenResize {
  public:
    explicit ScreenResize(Screen &s) : s_(s) {}
    ScreenResize(const ScreenResize &) = delete;
    ScreenResize &operator=(const ScreenResize &) = delete;
    ~ScreenResize() { untrack(); }

    // Tracks the saved cursor's cell and, with a prompt redraw value, the
    // first row the shell will redraw. OutOfMemory leaves nothing tracked.
    [[nodiscard]] lib::Status track(std::optional<uint8_t> redraw) {
        if (s_.saved_cursor.present) {
            const auto at = s_.pages.pin(
                {point::Tag::active, {s_.saved_cursor.x, uint32_t{s_.saved_cursor.y}}});
            if (at) {
                auto t = s_.pages.trackPin(*at);
                if (!t.ok()) return t.error();
                saved_pin_ = t.value();
            }
        }
        if (redraw) {
            redraw_ = *redraw;
            if (const auto at = s_.promptRedrawStart(*redraw)) {
                auto t = s_.pages.trackPin(*at);
                if (!t.ok()) {
                    untrack();
                    return t.error();
                }
                prompt_pin_ = t.value();
            }
        }
        return {};
    }

    // Sets the cursor's style and hyperlink aside, keeping one reference on
    // each in the page that holds them.
    void detachCursor() {
        Screen::Cursor &c = s_.cursor;
        node_ = c.page_pin->node;
        generation_ = node_->generation;
        style_ = c.style;
        style_id_ = c.style_id;
        link_ = c.hyperlink;
        link_id_ = c.hyperlink_id;
        if (style_id_ || link_id_) {
            Page &p = node_->restore();
            if (style_id_) p.useStyle(style_id_);
            if (link_id_) p.hyperlink_set.use(p.memory, link_id_);
        }
        s_.releaseCursorReferences();
        c.style = {};
        c.hyperlink = nullptr;
        detached_ = true;
    }

    PageList::Resize request(uint16_t cols, uint16_t rows, bool reflow, bool anchored) const {
        const Screen::Cursor &c = s_.cursor;
        PageList::Resize r;
        r.cursor = PageList::Resize::Cursor{c.page_pin, c.x, c.y};
        if (prompt_pin_) r.prompt_clear = PageList::Resize::PromptClear{prompt_pin_, redraw_ == 0};
        r.cols = cols;
        r.rows = rows;
        r.reflow = reflow;
        r.cursor_anchored = anchored;
        // finish() erases the history of a screen that keeps none.
        r.erase_history = s_.no_scrollback;
        return r;
    }

    // Brings the screen back to a sound state after its page list's resize,
    // whatever size the list now has. `resized`: the resize succeeded; a
    // failed one clears no prompt and keeps the implicit number of the
    // cursor's hyperlink, since the cursor never left its line on purpose.
    // `list_changed`: the list no longer has the shape it had. While it
    // still has, the cursor and the saved cursor keep their pending wrap:
    // their last column did not move, and a wrap pending at a right margin
    // short of it would otherwise step off the margin.
    void finish(bool resized, bool list_changed) {
        Screen::Cursor &c = s_.cursor;
        const uint16_t cols = s_.pages.cols;
        if (list_changed) ++s_.kitty_images.change_counter;
        if (s_.no_scrollback) s_.pages.eraseHistory();
        s_.cursorReload();
        c.page_pin->garbage = false;

        if (list_changed && c.pending_wrap && c.x + 1u != cols) {
            c.pending_wrap = false;
            s_.cursorHorizontalAbsolute(static_cast<uint16_t>(c.x + 1));
        }

        if (resized && prompt_pin_) s_.clearPromptForRedraw(*prompt_pin_, redraw_);

        c.style = style_;
        if (auto st = s_.manualStyleUpdate(); !st.ok()) {
            log::line(log::Level::err, kResizeScreenScope,
                      "failed to update style on cursor reload err=", st.error());
            c.style = {};
        }

        if (saved_pin_) {
            Screen::SavedCursor &sc = s_.saved_cursor;
            if (const auto pt = s_.pages.pointFromPin(point::Tag::active, *saved_pin_)) {
                sc.x = pt->coord.x;
                sc.y = static_cast<uint16_t>(pt->coord.y);
                if (list_changed && sc.pending_wrap && sc.x + 1u != cols) {
                    sc.pending_wrap = false;
                    ++sc.x;
                }
            } else {
                sc.x = 0;
                sc.y = 0;
                sc.pending_wrap = false;
            }
        }

        if (link_) {
            const std::string_view uri(reinterpret_cast<const char *>(link_->uri), link_->uri_len);
            lib::Status st;
            if (link_->kind == hyperlink::PageEntry::Kind::explicit_) {
                st = s_.startHyperlink(
                    uri,
                    std::string_view(reinterpret_cast<const char *>(link_->id), link_->id_len));
            } else if (resized) {
                st = s_.startHyperlink(uri, std::nullopt);
            } else {
                // The same implicit number: cells written before and after
                // the failed resize stay one link.
                const uint32_t next = c.hyperlink_implicit_id;
                c.hyperlink_implicit_id = link_->implicit_id;
                st = s_.startHyperlink(uri, std::nullopt);
                c.hyperlink_implicit_id = next;
            }
            if (!st.ok())
                log::line(log::Level::err, kResizeScreenScope,
                          "failed to update hyperlink on resize err=", st.error());
            freeLink();
        }

        dropExtraReferences();
        detached_ = false;
        untrack();
    }

    // For a screen about to be dropped: the cursor gets its style value and
    // hyperlink back (its ids stay 0, its page list is going away).
    void abandon() {
        if (detached_) {
            s_.cursor.style = style_;
            s_.cursor.hyperlink = link_;
            link_ = nullptr;
            detached_ = false;
        }
        untrack();
    }

  private:
    // Gives back the references detachCursor took, when the page that holds
    // them is still in the list as it was laid out then. Anything else means
    // the page was freed or rebuilt, and the references went with it.
    void dropExtraReferences() {
        if (!style_id_ && !link_id_) return;
        for (Node *n = s_.pages.first; n; n = n->next) {
            if (n != node_) continue;
            if (n->generation != generation_) return;
            Page &p = n->restore();
            if (style_id_) p.releaseStyle(style_id_);
            if (link_id_) p.hyperlink_set.release(p.memory, link_id_);
            return;
        }
    }

    void freeLink() {
        link_->deinit(s_.alloc);
        s_.alloc.destroy(link_);
        link_ = nullptr;
    }

    void untrack() {
        if (prompt_pin_) s_.pages.untrackPin(prompt_pin_);
        if (saved_pin_) s_.pages.untrackPin(saved_pin_);
        prompt_pin_ = saved_pin_ = nullptr;
    }

    Screen &s_;
    Pin *saved_pin_ = nullptr;
    Pin *prompt_pin_ = nullptr;
    uint8_t redraw_ = 0;
    Node *node_ = nullptr;
    uint64_t generation_ = 0;
    style::Style style_;
    hyperlink::Hyperlink *link_ = nullptr;
    uint16_t style_id_ = 0;
    uint16_t link_id_ = 0;
    bool detached_ = false;
};

struct ListShape {
    uint64_t total_rows;
    uint16_t cols;
    uint16_t rows;
    explicit ListShape(const PageList &l) : total_rows(l.total_rows), cols(l.cols), rows(l.rows) {}
    friend bool operator==(const ListShape &, const ListShape &) = default;
};

// Resizes the alternate screen to (cols, rows) without reflow; when it cannot
// follow it is dropped, and when it was active a fresh one of the new size
// takes its place. Never fails.
void resizeAlternate(Terminal &t, const lib::allocator::Allocator &alloc, uint16_t cols,
                     uint16_t rows) {
    Screen *alt = t.screens.get(ScreenKey::alternate);
    if (!alt) return;

    lib::Status st;
    {
        ScreenResize r(*alt);
        st = r.track(std::nullopt);
        if (st.ok()) {
            r.detachCursor();
            st = alt->pages.resize(r.request(cols, rows, false, t.flags.cursorAnchored()));
        }
        if (st.ok()) {
            r.finish(true, true);
            return;
        }
        r.abandon();
    }
    log::line(log::Level::warn, kResizeTerminalScope,
              "alternate screen resize failed, replacing it err=", st.error());

    const bool active = t.screens.active_key == ScreenKey::alternate;
    const charsets::State charset = alt->charset;
    Screen &primary = *t.screens.slots[static_cast<size_t>(ScreenKey::primary)];
    if (active) {
        t.screens.active = &primary;
        t.screens.active_key = ScreenKey::primary;
    }
    t.screens.remove(ScreenKey::alternate, alloc);
    if (!active) return;

    Screen::Options so;
    so.max_scrollback_bytes = 0;
    so.image_limit = primary.kitty_images.total_limit;
    so.image_load_options = primary.kitty_images.load_options;
    so.cols = cols;
    so.rows = rows;
    so.page_alloc = primary.pages.pool.page_alloc;
    auto made = ScreenSet::createScreen(alloc, primary.io, so);
    if (!made.ok()) {
        log::line(
            log::Level::warn, kResizeTerminalScope,
            "alternate screen replacement failed, falling back to primary err=", made.error());
        return;
    }
    Screen *fresh = made.value();
    fresh->charset = charset;
    const auto i = static_cast<size_t>(ScreenKey::alternate);
    t.screens.slots[i] = fresh;
    t.screens.present[i] = true;
    t.screens.active = fresh;
    t.screens.active_key = ScreenKey::alternate;
}

} // namespace

lib::Status Terminal::resize(const lib::allocator::Allocator &alloc, const ResizeOptions &options) {
    if (options.cols == 0 || options.rows == 0) return lib::Error::InvalidValue;

    const uint32_t old_width_px = width_px, old_height_px = height_px;
    if (options.pixels_given) {
        width_px = pixels(options.cols, options.cell_width_px);
        height_px = pixels(options.rows, options.cell_height_px);
    }
    const bool synchronized = modeBit(mode_bit::kSynchronizedOutput);
    setModeBit(mode_bit::kSynchronizedOutput, false);
    if (options.cols == cols && options.rows == rows) return {};

    auto undo = [&] {
        width_px = old_width_px;
        height_px = old_height_px;
        setModeBit(mode_bit::kSynchronizedOutput, synchronized);
    };

    std::optional<TabStops> new_tabs;
    if (options.cols != cols) {
        auto made = TabStops::init(alloc, options.cols);
        if (!made.ok()) {
            undo();
            return lib::Error::OutOfMemory;
        }
        new_tabs = made.value();
    }

    Screen &primary = *screens.slots[static_cast<size_t>(ScreenKey::primary)];
    lib::Status failed;
    {
        ScreenResize r(primary);
        if (auto st = r.track(flags.promptRedraw()); !st.ok()) {
            if (new_tabs) new_tabs->deinit(alloc);
            undo();
            return st;
        }
        r.detachCursor();
        const ListShape before(primary.pages);
        failed = primary.pages.resize(r.request(
            options.cols, options.rows, modeBit(mode_bit::kWraparound), flags.cursorAnchored()));
        r.finish(failed.ok(), !failed.ok() ? ListShape(primary.pages) != before : true);
    }

    // A failed reflow can leave the list at the new width with fewer rows:
    // the terminal takes the size the list has, so every later operation
    // indexes cells that exist.
    const uint16_t new_cols = primary.pages.cols;
    const uint16_t new_rows = primary.pages.rows;
    if (!failed.ok() && new_cols == cols && new_rows == rows) {
        if (new_tabs) new_tabs->deinit(alloc);
        undo();
        return failed;
    }

    resizeAlternate(*this, alloc, new_cols, new_rows);

    if (new_cols != cols) {
        if (!new_tabs || new_tabs->cols != new_cols)
            lib::panic("page list resized to a width nobody asked for");
        tabstops.deinit(alloc);
        tabstops = *new_tabs;
    } else if (new_tabs) {
        new_tabs->deinit(alloc);
    }

    flags.setScreenCleared(true);
    rows = new_rows;
    cols = new_cols;
    scrolling_region = fullRegion();
    if (!failed.ok()) undo();
    return failed;
}

} // namespace terminal
