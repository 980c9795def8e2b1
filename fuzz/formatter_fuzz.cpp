// Arbitrary bytes through the stream and its handler into a terminal of
// input-chosen size (optionally after enough lines to fill pages of
// scrollback), then several renderings with options the input chooses:
// plain, VT or HTML; any extras; joining and trimming; a code point map, a
// palette and default colours now and then; the whole screen, the extras
// alone, or a selection (rectangles too) anywhere in the scrollback and the
// active area, so ranges cross page boundaries; a pin map now and then.
//
// After each rendering: it succeeded; the per-cell path wrote the same bytes
// as the cell-run path; a pin map holds one coordinate per byte and every
// byte's lookup names a cell inside its page; a writer that fails part way
// gives WriteFailed with a prefix of the full output.
//
// Header: columns and rows (two bytes), half the number of lines of
// scrollback to write first, and the seed of the option choices. Seeds are in
// seeds/formatter_fuzz/: short cases, and pages of programs' output (a
// listing, an editor on the alternate screen, wide characters, links, a log
// of wrapped lines, diagnostics, prompts, a 300-column colour grid). The
// stream terminal's seeds have the same layout (their third and fourth
// bytes read here as scrollback and options) and longer output still.
// libFuzzer lengthens inputs past the largest one it starts from only
// slowly, and by default never past that one or 4 KiB, whichever is more;
// the run names -max_len:
//   build-fuzz/fuzz/formatter_fuzz -dict=fuzz/formatter_fuzz.dict -max_len=32768 CORPUS \
//       fuzz/seeds/formatter_fuzz fuzz/seeds/stream_terminal_fuzz
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "formatter/options.h"
#include "formatter/pin_map.h"
#include "formatter/terminal_formatter.h"
#include "lib/writer.h"
#include "support/limited_writer.h"
#include "support/vt_terminal.h"

namespace {

using terminal::formatter::CodepointReplacement;
using terminal::formatter::Content;
using terminal::formatter::OutputFormat;
using terminal::formatter::PinMap;
using terminal::formatter::TerminalFormatter;
using test_support::LimitedWriter;
using test_support::VtTerminal;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "formatter broken: %s\n", what.c_str());
    __builtin_trap();
}

const CodepointReplacement kCodepointMap[] = {
    {'a', 'z', CodepointReplacement::Replacement::cp('*')},
    {'A', 'A', CodepointReplacement::Replacement::utf8("xy\xC3\xA9")},
    {0x80, 0x10FFFF, CodepointReplacement::Replacement::cp(0xD800)},
    {' ', ' ', CodepointReplacement::Replacement::utf8("")},
    {'0', '9', CodepointReplacement::Replacement::utf8("\xFF\xE2\x82")},
};

terminal::PageList::Pin randomPin(const terminal::PageList &pages, std::mt19937 &rng) {
    const uint64_t rows = std::max<uint64_t>(1, pages.total_rows);
    const auto x = static_cast<uint16_t>(rng() % pages.cols);
    const auto y = static_cast<uint32_t>(rng() % rows);
    if (auto p = pages.pin({terminal::point::Tag::screen, {x, y}})) return *p;
    return pages.getTopLeft(terminal::point::Tag::screen);
}

std::string render(const TerminalFormatter &tf, PinMap::Map *map, bool runs) {
    TerminalFormatter f = tf;
    f.cell_runs = runs;
    if (map) f.pin_map = PinMap::Ref{lib::allocator::Allocator(), map};
    lib::StringWriter w;
    if (!f.format(w).ok() || !w.flush().ok()) fail("a rendering into a string failed");
    return w.out;
}

void checkPinMap(const PinMap::Map &map, const std::string &out) {
    if (map.size() != out.size())
        fail("pin map holds " + std::to_string(map.size()) + " coordinates for " +
             std::to_string(out.size()) + " bytes");
    uint64_t previous = 0;
    for (size_t i = 0; i < map.nodes().size(); ++i) {
        const auto &e = map.nodes()[i];
        if (i == 0 ? e.first_index != 0 : e.first_index < previous)
            fail("pin map node table out of order");
        if (i > 0 && map.nodes()[i - 1].node == e.node) fail("pin map names a node twice");
        previous = e.first_index;
    }
    for (uint64_t i = 0; i < map.size(); ++i) {
        const auto loc = map.lookup(i);
        if (!loc) fail("no cell for output byte " + std::to_string(i));
        const auto &size = loc->node->page.size;
        if (loc->coord.x >= size.cols || loc->coord.y >= size.rows)
            fail("output byte " + std::to_string(i) + " maps outside its page");
    }
}

void formatOnce(VtTerminal &vt, std::mt19937 &rng) {
    const terminal::Terminal &t = vt.terminal();
    const terminal::Screen &s = *t.screens.active;
    TerminalFormatter tf;
    tf.terminal = &t;
    tf.options.output_format = static_cast<OutputFormat>(rng() % 3);
    tf.options.join_soft_wraps = rng() & 1;
    tf.options.trim_trailing_spaces = rng() & 1;
    tf.extras = static_cast<uint16_t>(rng());
    if (rng() % 4 == 0) tf.options.codepoint_map = kCodepointMap;
    if (rng() % 4 == 0) tf.options.palette = &t.palette.current;
    if (rng() % 4 == 0) tf.options.background = terminal::color::RGB{1, 2, 3};
    if (rng() % 4 == 0) tf.options.foreground = terminal::color::RGB{250, 251, 252};
    switch (rng() % 4) {
    case 0:
        tf.content.reset();
        break;
    case 1:
        tf.content = Content{};
        break;
    default:
        tf.content = Content{terminal::Selection::untracked(
            randomPin(s.pages, rng), randomPin(s.pages, rng), rng() % 2 == 0)};
        break;
    }

    std::optional<PinMap::Map> map;
    if (rng() % 4 == 0) map.emplace();
    const std::string out = render(tf, map ? &*map : nullptr, true);
    if (map) {
        checkPinMap(*map, out);
        map->deinit(lib::allocator::Allocator());
    }
    if (render(tf, nullptr, false) != out) fail("the per-cell path differs from the cell runs");

    if (!out.empty()) {
        const size_t limit = rng() % out.size();
        LimitedWriter w(limit, 13);
        TerminalFormatter f = tf;
        const lib::Status st = f.format(w);
        const lib::Status flushed = st.ok() ? w.flush() : st;
        if (flushed.ok()) fail("a writer that fails was not noticed");
        if (flushed.error() != lib::Error::WriteFailed) fail("a failing writer gave another error");
        if (out.compare(0, w.taken.size(), w.taken) != 0)
            fail("a failing writer did not get a prefix of the output");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const auto cols = static_cast<uint16_t>(1 + (data[0] | (data[1] & 0x80) << 1) % 300);
    const auto rows = static_cast<uint16_t>(1 + (data[1] & 0x7F) % 60);
    // Up to 510 lines: a page of 300 columns holds about 150 rows.
    const unsigned lines = data[2] * 2u;
    const std::string_view bytes(reinterpret_cast<const char *>(data + 4), size - 4);

    // Unlimited scrollback, so what the lines wrote stays in the page list.
    VtTerminal vt(cols, rows, [](terminal::Terminal::Options &o) {
        o.max_scrollback_bytes.reset();
        o.max_scrollback_rows.reset();
    });
    std::string prefill;
    for (unsigned i = 0; i < lines; ++i) {
        prefill += "\x1b[" + std::to_string(31 + i % 7) + "m" + std::to_string(i) + " ";
        prefill.append(i % 5, static_cast<char>('a' + i % 26));
        prefill += i % 3 ? "\x1b[0m\r\n" : "\xe4\xb8\x80\x1b[0m\r\n";
    }
    vt.write(prefill);
    vt.write(bytes);

    std::mt19937 rng(data[3] * 2654435761u ^ static_cast<uint32_t>(size));
    for (int i = 0; i < 6; ++i)
        formatOnce(vt, rng);
    return 0;
}
