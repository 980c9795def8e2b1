// Switching between the primary and the alternate screen (DEC private modes
// 47, 1047 and 1049). The alternate screen is made on first use, without
// scrollback; the cursor's position, style and modes cross to the screen
// switched to, its hyperlink does not.
#include <algorithm>

#include "lib/log.h"
#include "terminal/terminal.h"

namespace terminal {

namespace {

constexpr std::string_view kSwitchScope = "terminal";

// Gives `to` the state of the cursor of `from`: style value, visual style,
// pending wrap, protection, semantic content and the implicit hyperlink
// counter. `to` keeps its own pin and references until the style is
// committed there; when that fails the copy is undone and the switch goes on.
void copyCursor(const Screen &from, Screen &to) {
    const Screen::Cursor &src = from.cursor;
    Screen::Cursor &dst = to.cursor;
    const Screen::Cursor before = dst;

    dst.style = src.style;
    dst.cursor_style = src.cursor_style;
    dst.pending_wrap = src.pending_wrap;
    dst.protected_ = src.protected_;
    dst.semantic_content = src.semantic_content;
    dst.semantic_content_clear_eol = src.semantic_content_clear_eol;
    dst.hyperlink_implicit_id = src.hyperlink_implicit_id;
    if (dst.semantic_content != Screen::SemanticContent::output) to.semantic_prompts_seen = true;

    if (auto st = to.manualStyleUpdate(); !st.ok()) {
        dst.style = before.style;
        dst.cursor_style = before.cursor_style;
        dst.pending_wrap = before.pending_wrap;
        dst.protected_ = before.protected_;
        dst.semantic_content = before.semantic_content;
        dst.semantic_content_clear_eol = before.semantic_content_clear_eol;
        dst.hyperlink_implicit_id = before.hyperlink_implicit_id;
        // The failed commit let go of the style the cursor held: take it
        // again, or keep none.
        if (!to.manualStyleUpdate().ok()) dst.style = {};
        log::line(log::Level::warn, kSwitchScope,
                  "cursor copy failed entering alt screen err=", st.error());
        return;
    }
    to.cursorAbsolute(src.x, src.y);
}

} // namespace

lib::Status Terminal::switchScreenMode(ScreenSwitch kind, bool value) {
    const ScreenKey target = value ? ScreenKey::alternate : ScreenKey::primary;
    const bool m1049 = kind == ScreenSwitch::mode_1049;

    if (m1049 && value) saveCursor();
    if (kind == ScreenSwitch::mode_1047 && !value && screens.active_key == ScreenKey::alternate)
        eraseDisplay(EraseDisplayMode::complete, false);

    if (screens.active_key == target) {
        if (m1049) {
            if (value)
                eraseDisplay(EraseDisplayMode::complete, false);
            else
                restoreCursor();
        }
        return {};
    }

    Screen &old = activeScreen();
    Screen *next = screens.get(target);
    if (!next) {
        // Made before anything else changes, so a failure leaves the terminal
        // as the save and erase above left it.
        const Screen &primary = *screens.slots[static_cast<size_t>(ScreenKey::primary)];
        Screen::Options so;
        so.max_scrollback_bytes = 0;
        so.image_limit = primary.kitty_images.total_limit;
        so.image_load_options = primary.kitty_images.load_options;
        so.cols = cols;
        so.rows = rows;
        so.page_alloc = primary.pages.pool.page_alloc;
        auto made = ScreenSet::createScreen(old.alloc, old.io, so);
        if (!made.ok()) return made.error();
        next = made.value();
        const auto i = static_cast<size_t>(target);
        screens.slots[i] = next;
        screens.present[i] = true;
    }
    old.endHyperlink();

    next->charset = old.charset;
    next->clearSelection();
    next->kitty_images.change_counter =
        std::max(old.kitty_images.change_counter, next->kitty_images.change_counter) + 1;
    flags.setScreenCleared(true);
    screens.active = next;
    screens.active_key = target;

    if (m1049) {
        if (!value) {
            restoreCursor();
            return {};
        }
        eraseDisplay(EraseDisplayMode::complete, false);
    }
    copyCursor(old, *next);
    return {};
}

} // namespace terminal
