#include "formatter/screen_formatter.h"

#include <algorithm>
#include <string_view>

#include "formatter/page_formatter.h"
#include "lib/safe_utf8.h"
#include "page/style.h"

namespace terminal::formatter {

namespace {

#define VD_TRY(expr)                                                                               \
    do {                                                                                           \
        if (auto st_ = (expr); !st_.ok()) return st_.error();                                      \
    } while (0)

using page::Cell;

// "\x1b[" row ";" column "H", both 1-based.
lib::Status writeCursorPosition(lib::Writer &w, uint64_t row, uint64_t col) {
    VD_TRY(w.write("\x1b["));
    VD_TRY(w.printDecimal(row));
    VD_TRY(w.writeByte(';'));
    VD_TRY(w.printDecimal(col));
    return w.writeByte('H');
}

// An empty cell of a style of its own (not a background cell) is written as
// a space in that style, unless its row is blank, so it is printed again as
// one: erased, it would lose the style, and a page pass over it alone finds
// no text to write.
bool styledEmpty(Cell c) {
    const auto tag = c.contentTag();
    return (tag == Cell::ContentTag::codepoint || tag == Cell::ContentTag::codepoint_grapheme) &&
           !c.hasText() && c.styleId() != 0 && c.wide() == Cell::Wide::narrow;
}

// The cursor where a repaint leaves it, pending wrap included. A pending
// wrap cannot be set by a motion, only by printing into the wrap column, so
// the cell there is printed again: its own character when it has one (the
// whole wide character when the cursor stands on its second half, a space
// in its style when it is an empty cell of a style of its own), else a space
// that is erased again under DECSC/DECRC, which keep the pending wrap.
lib::Status writeCursor(const ScreenFormatter &f, lib::Writer &w) {
    const Screen &s = *f.screen;
    const Screen::Cursor &c = s.cursor;
    const int64_t wrap_col = f.right_margin ? int64_t{*f.right_margin} : int64_t{s.pages.cols} - 1;
    const int64_t row = std::max<int64_t>(int64_t{c.y} - f.origin_top, 0) + 1;
    if (!(c.pending_wrap && int64_t{c.x} == wrap_col)) {
        const int64_t col = std::max<int64_t>(int64_t{c.x} - f.origin_left, 0) + 1;
        return writeCursorPosition(w, static_cast<uint64_t>(row), static_cast<uint64_t>(col));
    }
    const Cell cell = vtShown(*c.page_cell);
    const bool tail = cell.wide() == Cell::Wide::spacer_tail;
    const int64_t col = std::max<int64_t>(wrap_col - (tail ? 1 : 0) - f.origin_left, 0) + 1;
    VD_TRY(writeCursorPosition(w, static_cast<uint64_t>(row), static_cast<uint64_t>(col)));
    const page::Page &page = c.page_pin->node->restore();
    if (!tail && styledEmpty(cell) && vtRowWritten(page, c.page_pin->y, 0, page.size.cols)) {
        const style::Style st = page.style(cell.styleId());
        VD_TRY(style::Style::VTFormatter::format(st, f.options.palette, w));
        return w.write(" \x1b[0m");
    }
    if (!tail && !cell.hasText()) {
        VD_TRY(w.write(" \x1b"
                       "7"));
        // ECH erases in the current background: a cell that holds only a
        // background colour is erased in that colour, or it would come back
        // empty. DECRC then brings back the style saved with the wrap.
        style::Style bg;
        if (cell.contentTag() == Cell::ContentTag::bg_color_palette)
            bg.bg_color = style::Style::Color::palette(cell.colorPalette());
        else if (cell.contentTag() == Cell::ContentTag::bg_color_rgb)
            bg.bg_color = style::Style::Color::rgb(cell.colorRgb());
        if (!bg.isDefault()) VD_TRY(style::Style::VTFormatter::format(bg, f.options.palette, w));
        return w.write("\x1b[X\x1b"
                       "8");
    }
    const PageList::Pin at = *f.reprintedCell();
    PageFormatter pf;
    pf.page = &at.node->restore();
    pf.options = f.options;
    pf.options.output_format = OutputFormat::vt;
    pf.start_x = c.x;
    pf.end_x = c.x;
    pf.start_y = at.y;
    pf.end_y = at.y;
    pf.cell_runs = f.cell_runs;
    auto r = pf.formatWithState(w);
    if (!r.ok()) return r.error();
    return {};
}

lib::Status writeHyperlink(const hyperlink::Hyperlink &link, lib::Writer &w) {
    const std::string_view uri(reinterpret_cast<const char *>(link.uri), link.uri_len);
    const bool explicit_id = link.kind == hyperlink::PageEntry::Kind::explicit_;
    const std::string_view id =
        explicit_id ? std::string_view(reinterpret_cast<const char *>(link.id), link.id_len)
                    : std::string_view();
    // A control byte in the URI or id would end the OSC string in the
    // reader's terminal and run the rest as commands: such a link is not
    // restored.
    if (!lib::isSafeUtf8(uri) || !lib::isSafeUtf8(id)) return {};
    if (explicit_id) {
        VD_TRY(w.write("\x1b]8;id="));
        VD_TRY(w.write(id));
        VD_TRY(w.writeByte(';'));
    } else {
        VD_TRY(w.write("\x1b]8;;"));
    }
    VD_TRY(w.write(uri));
    return w.write("\x1b\\");
}

lib::Status writeCharsets(const charsets::State &cs, lib::Writer &w) {
    using charsets::Charset;
    using charsets::Slot;
    static constexpr char kIntermediate[4] = {'(', ')', '*', '+'};
    for (size_t g = 0; g < 4; ++g) {
        char final_byte;
        switch (cs.charsets[g]) {
        case Charset::utf8:
            continue;
        case Charset::ascii:
            final_byte = 'B';
            break;
        case Charset::british:
            final_byte = 'A';
            break;
        case Charset::dec_special:
            final_byte = '0';
            break;
        default:
            continue;
        }
        const char seq[3] = {'\x1b', kIntermediate[g], final_byte};
        VD_TRY(w.write({seq, 3}));
    }
    switch (cs.gl) {
    case Slot::g0:
        break;
    case Slot::g1:
        VD_TRY(w.writeByte('\x0e'));
        break;
    case Slot::g2:
        VD_TRY(w.write("\x1bn"));
        break;
    case Slot::g3:
        VD_TRY(w.write("\x1bo"));
        break;
    }
    switch (cs.gr) {
    case Slot::g2:
        return {};
    case Slot::g3:
        return w.write("\x1b|");
    default:
        return w.write("\x1b~");
    }
}

lib::Status writeExtras(const ScreenFormatter &f, lib::Writer &w) {
    const Screen &s = *f.screen;
    const uint8_t x = f.screen_extras;
    if (x & ScreenExtras::cursor) VD_TRY(writeCursor(f, w));
    if (x & ScreenExtras::style)
        VD_TRY(style::Style::VTFormatter::format(s.cursor.style, nullptr, w));
    if ((x & ScreenExtras::hyperlink) && s.cursor.hyperlink)
        VD_TRY(writeHyperlink(*s.cursor.hyperlink, w));
    if ((x & ScreenExtras::protection) && s.cursor.protected_) VD_TRY(w.write("\x1b[1\"q"));
    if (x & ScreenExtras::kitty_keyboard) {
        const uint8_t flags =
            s.kitty_keyboard.flags[s.kitty_keyboard.idx % 8] & Screen::KittyKeyboard::kFlagMask;
        if (flags != 0) {
            VD_TRY(w.write("\x1b[="));
            VD_TRY(w.printDecimal(flags));
            VD_TRY(w.write(";1u"));
        }
    }
    if (x & ScreenExtras::charsets) VD_TRY(writeCharsets(s.charset, w));
    return {};
}

} // namespace

std::optional<PageList::Pin> ScreenFormatter::reprintedCell() const {
    const Screen::Cursor &c = screen->cursor;
    const int64_t wrap_col =
        right_margin ? int64_t{*right_margin} : int64_t{screen->pages.cols} - 1;
    if (!c.pending_wrap || int64_t{c.x} != wrap_col) return std::nullopt;
    const Cell cell = vtShown(*c.page_cell);
    const bool tail = cell.wide() == Cell::Wide::spacer_tail;
    if (!tail && !cell.hasText()) return std::nullopt;
    return PageList::Pin{c.page_pin->node, c.page_pin->y,
                         static_cast<uint16_t>(c.x - (tail && c.x > 0 ? 1 : 0))};
}

lib::Status ScreenFormatter::format(lib::Writer &w) const {
    const Screen &s = *screen;
    if (content) {
        RangeFormatter rf;
        if (content->selection) {
            rf.start = content->selection->topLeft(s);
            rf.end = content->selection->bottomRight(s);
            rf.rectangle = content->selection->rectangle;
        } else {
            const PageList::Node *last = s.pages.last;
            rf.start = {s.pages.first, 0, 0};
            rf.end = {s.pages.last,
                      static_cast<uint16_t>(std::max<int>(last->page.size.rows, 1) - 1),
                      static_cast<uint16_t>(std::max<int>(s.pages.cols, 1) - 1)};
        }
        rf.options = options;
        rf.pin_map = pin_map;
        rf.relink = relink;
        rf.cell_runs = cell_runs;
        auto r = rf.format(w);
        if (!r.ok()) return r.error();
    }

    if (options.output_format != OutputFormat::vt || (screen_extras & ScreenExtras::kMask) == 0)
        return {};
    VD_TRY(writeExtras(*this, w));
    if (!pin_map) return {};

    // Every byte of the extras stands where the content ended: counted by
    // writing them again into a sink that only counts.
    ScreenFormatter counted = *this;
    counted.content.reset();
    counted.pin_map.reset();
    lib::CountingWriter cw;
    VD_TRY(counted.format(cw));
    PinMap::Map &map = *pin_map->map;
    PageList::Pin at{s.pages.first, 0, 0};
    if (map.size() != 0) {
        if (auto loc = map.lookup(map.size() - 1))
            at = {loc->node, static_cast<uint16_t>(loc->coord.y), loc->coord.x};
    }
    if (!map.append(pin_map->alloc, at, cw.count()).ok()) return lib::Error::WriteFailed;
    return {};
}

#undef VD_TRY

} // namespace terminal::formatter
