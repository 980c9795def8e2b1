// Semantic prompts (OSC 133): the marks a shell sets on where its prompt,
// the typed input and the command's output begin. The cursor carries the
// content kind that printing writes into cells; rows carry the prompt marks
// that the complete display erase and a resize look for.
#include <algorithm>

#include "lib/log.h"
#include "terminal/terminal.h"

namespace terminal {

using page::Cell;
using page::Page;
using page::Row;
using Pin = PageList::Pin;
namespace sp = osc::parsers::semantic_prompt;

namespace {

// Starts a new line unless the cursor already stands where a carriage
// return would put it.
lib::Status freshLine(Terminal &t) {
    Screen &s = t.activeScreen();
    Screen::Cursor &c = s.cursor;
    const ScrollingRegion &m = t.scrolling_region;
    const uint16_t column = c.x < m.left ? 0 : m.left;
    if (c.x == column) return {};
    c.pending_wrap = false;
    s.cursorHorizontalAbsolute(t.modeBit(mode_bit::kOrigin) ? m.left : column);
    return t.index();
}

// The cursor starts a prompt: its content becomes prompt and its row is the
// first row of a prompt, or a further row of one for the "c" and "s" kinds.
void startPrompt(Screen &s, osc::Bytes options) {
    Screen::Cursor &c = s.cursor;
    const auto k = sp::Command::readOption(options);
    c.semantic_content = Screen::SemanticContent::prompt;
    c.semantic_content_clear_eol = false;
    s.semantic_prompts_seen = true;
    const bool continuation = k && (*k == sp::PromptKind::c || *k == sp::PromptKind::s);
    c.page_row->setSemanticPrompt(continuation ? Row::SemanticPrompt::prompt_continuation
                                               : Row::SemanticPrompt::prompt);
}

void setContent(Screen &s, Screen::SemanticContent content, bool clear_eol) {
    s.cursor.semantic_content = content;
    s.cursor.semantic_content_clear_eol = clear_eol;
}

// Click behaviour kinds: 1 set by "click_events", 2 by "cl".
constexpr uint32_t kClickEvents = 1;
constexpr uint32_t kClickLine = 2;

void applyPromptOptions(Terminal &t, Screen &s, osc::Bytes options) {
    if (auto v = sp::Command::option(options, "redraw")) {
        if (*v == "0")
            t.flags.setPromptRedraw(1);
        else if (*v == "1")
            t.flags.setPromptRedraw(0);
        else if (*v == "last")
            t.flags.setPromptRedraw(2);
    }
    if (auto v = sp::Command::option(options, "click_events"); v && (*v == "1" || *v == "2")) {
        s.semantic_prompt = {kClickEvents, *v == "1" ? 0u : 1u};
        return;
    }
    if (auto v = sp::Command::option(options, "cl")) {
        constexpr std::string_view kValues[] = {"line", "m", "v", "w"};
        for (uint32_t i = 0; i < std::size(kValues); ++i)
            if (*v == kValues[i]) s.semantic_prompt = {kClickLine, i};
    }
}

} // namespace

lib::Status Terminal::semanticPrompt(const sp::Command &command) {
    Screen &s = activeScreen();
    switch (command.kind) {
    case sp::Kind::L:
        return freshLine(*this);
    case sp::Kind::A:
    case sp::Kind::N:
        if (auto st = freshLine(*this); !st.ok()) return st;
        // The line feed may have moved the cursor to another page.
        startPrompt(activeScreen(), command.options);
        applyPromptOptions(*this, activeScreen(), command.options);
        return {};
    case sp::Kind::P:
        startPrompt(s, command.options);
        return {};
    case sp::Kind::B:
        setContent(s, Screen::SemanticContent::input, false);
        s.semantic_prompts_seen = true;
        return {};
    case sp::Kind::I:
        setContent(s, Screen::SemanticContent::input, true);
        s.semantic_prompts_seen = true;
        return {};
    case sp::Kind::C:
        setContent(s, Screen::SemanticContent::output, false);
        if (s.cursor.x == 0 && s.cursor.page_row->semanticPrompt() != Row::SemanticPrompt::none)
            s.cursor.page_row->setSemanticPrompt(Row::SemanticPrompt::none);
        return {};
    case sp::Kind::D:
        setContent(s, Screen::SemanticContent::output, false);
        return {};
    }
    return {};
}

std::optional<Pin> Screen::promptRedrawStart(uint8_t redraw) {
    if (cursor.semantic_content == SemanticContent::output) return std::nullopt;
    switch (redraw) {
    case 0: {
        PageList::PromptIterator it;
        it.current = *cursor.page_pin;
        it.direction = PageList::PageIterator::Direction::up;
        if (auto found = it.next()) return found;
        log::line(log::Level::warn, "screen",
                  "cursor on prompt line but promptIterator found no prompt");
        return std::nullopt;
    }
    case 2:
        return Pin{cursor.page_pin->node, cursor.page_pin->y, 0, false};
    default:
        return std::nullopt;
    }
}

void Screen::clearPromptForRedraw(const Pin &pin, uint8_t redraw) {
    PageList::PageIterator it;
    it.row = Pin{pin.node, pin.y, 0, false};
    if (redraw != 0) {
        it.limit.kind = PageList::PageIterator::Limit::Kind::count;
        it.limit.count = 1;
    }
    while (auto chunk = it.next()) {
        Page &p = chunk->node->restore();
        for (uint16_t y = chunk->start; y < chunk->end; ++y) {
            Row *row = p.getRow(y);
            clearCells(p, row, {p.getCells(row), p.size.cols});
            row->setDirty(true);
        }
    }
}

} // namespace terminal
