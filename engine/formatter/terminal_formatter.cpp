#include "formatter/terminal_formatter.h"

#include <string_view>

#include "lib/safe_utf8.h"
#include "terminal/modes.h"

namespace terminal::formatter {

namespace {

#define VD_TRY(expr)                                                                               \
    do {                                                                                           \
        if (auto st_ = (expr); !st_.ok()) return st_.error();                                      \
    } while (0)

constexpr char kHex[] = "0123456789abcdef";

inline char *hex2(char *p, uint8_t v) {
    p[0] = kHex[v >> 4];
    p[1] = kHex[v & 0xF];
    return p + 2;
}

inline char *decimal(char *p, unsigned v) {
    char tmp[10];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        *p++ = tmp[--n];
    return p;
}

inline char *put(char *p, std::string_view s) {
    for (char c : s)
        *p++ = c;
    return p;
}

// All 256 entries, changed or not: the reader's palette may differ from
// this terminal's defaults.
lib::Status writePalette(const Terminal &t, OutputFormat fmt, lib::Writer &w) {
    const color::Palette &pal = t.palette.current;
    if (fmt == OutputFormat::vt) {
        for (unsigned i = 0; i < pal.size(); ++i) {
            char buf[32];
            char *p = put(buf, "\x1b]4;");
            p = decimal(p, i);
            p = put(p, ";rgb:");
            p = hex2(p, pal[i].r);
            *p++ = '/';
            p = hex2(p, pal[i].g);
            *p++ = '/';
            p = hex2(p, pal[i].b);
            p = put(p, "\x1b\\");
            VD_TRY(w.write({buf, static_cast<size_t>(p - buf)}));
        }
        return {};
    }
    VD_TRY(w.write("<style>:root{"));
    for (unsigned i = 0; i < pal.size(); ++i) {
        char buf[32];
        char *p = put(buf, "--vt-palette-");
        p = decimal(p, i);
        p = put(p, ": #");
        p = hex2(p, pal[i].r);
        p = hex2(p, pal[i].g);
        p = hex2(p, pal[i].b);
        *p++ = ';';
        VD_TRY(w.write({buf, static_cast<size_t>(p - buf)}));
    }
    return w.write("}</style>");
}

// The mode of a bit of the packed set: bits 0-3 the ANSI modes, which close
// the sorted table, bits 4-42 the DEC modes in table order.
constexpr modes::ModeId modeOfBit(unsigned bit) {
    constexpr unsigned kDecCount = modes::kModeCount - 4;
    return bit < 4 ? modes::kModeTable[kDecCount + bit] : modes::kModeTable[bit - 4];
}

// Only the modes that differ from the terminal's defaults: a reader that was
// made with the same defaults needs nothing else.
lib::Status writeModes(const Terminal &t, lib::Writer &w) {
    const uint64_t changed = (t.modes.current ^ t.modes.defaults);
    for (unsigned bit = 0; bit < modes::kModeCount; ++bit) {
        if (!((changed >> bit) & 1)) continue;
        const modes::ModeId id = modeOfBit(bit);
        char buf[16];
        char *p = put(buf, "\x1b[");
        if (!(id & modes::kAnsiBit)) *p++ = '?';
        p = decimal(p, id & ~modes::kAnsiBit);
        *p++ = ((t.modes.current >> bit) & 1) ? 'h' : 'l';
        VD_TRY(w.write({buf, static_cast<size_t>(p - buf)}));
    }
    return {};
}

// Written even for the default stops: the reader's may differ.
lib::Status writeTabstops(const Terminal &t, lib::Writer &w) {
    VD_TRY(w.write("\x1b[3g"));
    for (uint32_t x = 0; x < t.cols; ++x) {
        if (!t.tabstops.get(x)) continue;
        char buf[16];
        char *p = put(buf, "\x1b[");
        p = decimal(p, x + 1);
        p = put(p, "G\x1bH");
        VD_TRY(w.write({buf, static_cast<size_t>(p - buf)}));
    }
    return w.write("\x1b[H");
}

lib::Status writeAfterContent(const Terminal &t, uint16_t extras, lib::Writer &w) {
    if (extras & Extras::scrolling_region) {
        const ScrollingRegion &r = t.scrolling_region;
        if (r.top != 0 || r.bottom != t.rows - 1) {
            VD_TRY(w.write("\x1b["));
            VD_TRY(w.printDecimal(uint64_t{r.top} + 1));
            VD_TRY(w.writeByte(';'));
            VD_TRY(w.printDecimal(uint64_t{r.bottom} + 1));
            VD_TRY(w.writeByte('r'));
        }
        if (r.left != 0 || r.right != t.cols - 1) {
            VD_TRY(w.write("\x1b["));
            VD_TRY(w.printDecimal(uint64_t{r.left} + 1));
            VD_TRY(w.writeByte(';'));
            VD_TRY(w.printDecimal(uint64_t{r.right} + 1));
            VD_TRY(w.writeByte('s'));
        }
    }
    if ((extras & Extras::keyboard) && t.flags.modifyOtherKeys2()) VD_TRY(w.write("\x1b[>4;2m"));
    if (extras & Extras::pwd) {
        const std::string_view pwd = t.pwd.view();
        // A control byte stored by the program would end the OSC string in
        // the reader's terminal and run the rest as commands: such a
        // directory is not restored.
        if (!pwd.empty() && lib::isSafeUtf8(pwd)) {
            VD_TRY(w.write("\x1b]7;"));
            VD_TRY(w.write(pwd));
            VD_TRY(w.write("\x1b\\"));
        }
    }
    return {};
}

} // namespace

lib::Status TerminalFormatter::format(lib::Writer &w) const {
    const Terminal &t = *terminal;
    const Screen &screen = t.activeScreen();
    const OutputFormat fmt = options.output_format;
    const bool vt = fmt == OutputFormat::vt;

    // The bytes of one group of terminal extras, counted by formatting this
    // terminal again with that group alone and no content, get the
    // coordinate `at`.
    auto record = [&](uint16_t group, const PageList::Pin &at) -> lib::Status {
        if (!pin_map) return {};
        TerminalFormatter counted = *this;
        counted.content.reset();
        counted.pin_map.reset();
        counted.extras = group;
        lib::CountingWriter cw;
        VD_TRY(counted.format(cw));
        if (!pin_map->map->append(pin_map->alloc, at, cw.count()).ok())
            return lib::Error::WriteFailed;
        return {};
    };
    const PageList::Pin first{screen.pages.first, 0, 0};

    if ((extras & Extras::palette) && fmt != OutputFormat::plain) {
        VD_TRY(writePalette(t, fmt, w));
        VD_TRY(record(Extras::palette, first));
    }
    if (vt && (extras & Extras::modes)) {
        VD_TRY(writeModes(t, w));
        VD_TRY(record(Extras::modes, first));
    }
    if (vt && (extras & Extras::tabstops)) {
        VD_TRY(writeTabstops(t, w));
        VD_TRY(record(Extras::tabstops, first));
    }

    // The screen extras restore the cursor and so come last. Origin-relative
    // cursor coordinates are right only when the reader gets this terminal's
    // origin mode and region too.
    ScreenFormatter xf;
    xf.screen = &screen;
    xf.options = options;
    xf.content.reset();
    xf.pin_map = pin_map;
    xf.screen_extras = ScreenExtras::fromExtras(extras);
    xf.cell_runs = cell_runs;
    if (vt && (extras & Extras::modes) && (extras & Extras::scrolling_region)) {
        const ScrollingRegion &r = t.scrolling_region;
        if (t.modeBit(mode_bit::kOrigin)) {
            xf.origin_top = r.top;
            xf.origin_left = r.left;
        }
        if (screen.cursor.x <= r.right) xf.right_margin = r.right;
    }

    if (content) {
        ScreenFormatter sf;
        sf.screen = &screen;
        sf.options = options;
        sf.content = content;
        sf.pin_map = pin_map;
        sf.cell_runs = cell_runs;
        if (vt && (xf.screen_extras & ScreenExtras::cursor)) sf.relink = xf.reprintedCell();
        VD_TRY(sf.format(w));
    }

    constexpr uint16_t kAfterContent = Extras::scrolling_region | Extras::keyboard | Extras::pwd;
    if (vt && (extras & kAfterContent)) {
        VD_TRY(writeAfterContent(t, extras, w));
        if (pin_map) {
            // Where the content ended, or the first cell when nothing was
            // recorded.
            PageList::Pin at = first;
            const PinMap::Map &map = *pin_map->map;
            if (map.size() != 0) {
                if (auto loc = map.lookup(map.size() - 1))
                    at = {loc->node, static_cast<uint16_t>(loc->coord.y), loc->coord.x};
            }
            VD_TRY(record(extras & kAfterContent, at));
        }
    }

    return xf.format(w);
}

#undef VD_TRY

} // namespace terminal::formatter
