// The snapshot decoder: phase one on real and crafted snapshots (the
// terminal record's lenient values, the screen records in any order, the
// structure it refuses, the continuation), phase two item by item (history
// pages in order, limits that drop old pages, screens replaced or resized
// between the phases, kitty records passed over with their checksums
// verified, read-ahead errors), allocations the input does not justify,
// and round trips of random terminals: every decode is checked to leave
// nothing allocated once its terminal is freed, whatever the outcome.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "formatter/screen_formatter.h"
#include "formatter/terminal_formatter.h"
#include "lib/page_allocator.h"
#include "lib/writer.h"
#include "snapshot/continuation_scanner.h"
#include "snapshot/decoder.h"
#include "snapshot/page.h"
#include "snapshot/record.h"
#include "snapshot/snapshot.h"
#include "support/cell_writer.h"
#include "support/chunked_reader.h"
#include "support/effort.h"
#include "support/failing_alloc.h"
#include "support/model_scanner.h"
#include "support/page_integrity.h"
#include "support/snapshot_decoding.h"
#include "support/snapshot_writer.h"
#include "support/terminal_fixture.h"
#include "support/terminal_ops.h"
#include "support/vt_terminal.h"
#include "terminal/terminal.h"

namespace decoder_test {

namespace record = terminal::snapshot::record;
namespace io = terminal::snapshot::io;
namespace spage = terminal::snapshot::page;
namespace snap = terminal::snapshot::snapshot;
using terminal::PageList;
using terminal::Screen;
using terminal::ScreenKey;
using terminal::Terminal;
using terminal::color::RGB;
using terminal::page::Capacity;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::style::Style;
using test_support::addAlternate;
using test_support::Decoding;
using test_support::FailingAllocator;
using test_support::ModelScanner;
using test_support::SeededChooser;
using test_support::SnapshotBytes;
using test_support::SnapshotWriter;
using test_support::TestTerminal;

namespace {

using Bytes = std::vector<uint8_t>;
using Step = snap::Decoder::Step;

// ---------------------------------------------------------------------------
// Encoding, decoding, rendering

Bytes encode(const Terminal &t, std::string_view cont = {}) {
    lib::StringWriter out;
    ModelScanner scanner;
    // An empty cont is passed on as no continuation at all, not as one of zero bytes. The span
    // points into the caller's text, which must live until the encode below returns.
    std::optional<std::span<const uint8_t>> c;
    if (!cont.empty()) c = std::span(reinterpret_cast<const uint8_t *>(cont.data()), cont.size());
    auto st = snap::encode(lib::allocator::Allocator::cHeap(), out, t, c, &scanner);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns Bytes. After a failure the caller still gets whatever was
    // written, so a second failure further on is a consequence of this one.
    EXPECT_TRUE(st.ok()) << lib::errorName(st.error());
    return Bytes(out.out.begin(), out.out.end());
}

// A decoder driven by hand, phase by phase.
struct Stepper {
    // Members are initialised in the order they are declared: in reads the member bytes, not the
    // moved-from parameter, and decoder is built on in. Moving one of these lines changes what the
    // next one is built from.
    Decoding run;
    Bytes bytes;
    io::FixedReader in;
    snap::Decoder decoder;
    explicit Stepper(Bytes b) : bytes(std::move(b)), in(bytes), decoder(in) {}
    bool ready() {
        // Runs phase one alone and puts the outcome into run, so a test that steps by hand reads
        // the terminal and the error in the same place as one that calls run.decode.
        auto r = decoder.ready(run.alloc.handle(), nullptr, run.options);
        if (r)
            run.out = r.value();
        else
            run.error = r.error();
        return r.ok();
    }
    // Reads one item of phase two. It hands over the terminal of phase one on every call, so
    // ready() must have succeeded first; in return a test may change that terminal between two
    // calls and see how the next item is treated.
    lib::Result<Step> next() { return decoder.next(run.alloc.handle(), run.t()); }
};

std::string renderScreen(const Screen &s, terminal::formatter::OutputFormat f, uint8_t extras) {
    terminal::formatter::ScreenFormatter sf;
    sf.screen = &s;
    sf.options.output_format = f;
    // Trailing spaces are kept, so two screens that differ only in written blanks at the end of a
    // row give different text.
    sf.options.trim_trailing_spaces = false;
    sf.screen_extras = extras;
    lib::StringWriter w;
    EXPECT_TRUE(sf.format(w).ok());
    EXPECT_TRUE(w.flush().ok());
    return w.out;
}

std::string renderTerminal(const Terminal &t, terminal::formatter::OutputFormat f) {
    terminal::formatter::TerminalFormatter tf;
    tf.terminal = &t;
    tf.options.output_format = f;
    tf.options.trim_trailing_spaces = false;
    // Every extra is asked for, so state the formatter can express beyond the cells is part of the
    // text that two terminals are compared by.
    tf.extras = terminal::formatter::Extras::kMask;
    lib::StringWriter w;
    EXPECT_TRUE(tf.format(w).ok());
    EXPECT_TRUE(w.flush().ok());
    return w.out;
}

// Everything of a terminal that survives a snapshot, as text: every screen
// in plain text, VT with every extra and HTML (so styles, hyperlinks,
// graphemes and wide cells count by their values, not their page-local ids),
// and the state no rendering shows.
std::string describe(const Terminal &t) {
    using terminal::formatter::OutputFormat;
    std::string d = renderTerminal(t, OutputFormat::vt) + "\n--html--\n" +
                    renderTerminal(t, OutputFormat::html);
    // A terminal without an alternate screen simply has no section for key 1. A screen lost or
    // invented by a decode therefore shows up as a missing or additional header, not as a crash
    // here.
    for (size_t k = 0; k < 2; ++k) {
        const Screen *s = t.screens.get(static_cast<ScreenKey>(k));
        if (!s) continue;
        d += "\n--screen " + std::to_string(k) + "--\n";
        d += renderScreen(*s, OutputFormat::plain, 0);
        d += renderScreen(*s, OutputFormat::vt, 0x3F);
        const auto &c = s->cursor;
        // State that the renderings above may not show is added as labelled numbers. The labels
        // make the excerpt printed by sameDescription readable when one of the values differs.
        d += "\ncursor " + std::to_string(c.x) + "," + std::to_string(c.y) + " wrap " +
             std::to_string(c.pending_wrap) + " shape " +
             std::to_string(static_cast<int>(c.cursor_style)) + " semantic " +
             std::to_string(static_cast<int>(c.semantic_content)) + " next id " +
             std::to_string(c.hyperlink_implicit_id) + " rows " +
             std::to_string(s->pages.total_rows) + " saved " +
             std::to_string(s->saved_cursor.present) + " " + std::to_string(s->saved_cursor.x) +
             "," + std::to_string(s->saved_cursor.y) + " wrap " +
             std::to_string(s->saved_cursor.pending_wrap);
        // Only a cursor with an open hyperlink adds this part, so a link lost in the decode
        // changes the text. The URI is copied by pointer and length and needs no terminator.
        if (c.hyperlink)
            d +=
                " link " + std::to_string(static_cast<int>(c.hyperlink->kind)) + " " +
                std::to_string(c.hyperlink->implicit_id) + " " +
                std::string(reinterpret_cast<const char *>(c.hyperlink->uri), c.hyperlink->uri_len);
    }
    // The limits are read from slot 0 without a check, so describe needs a terminal with a primary
    // screen. The mode words and the flags word are compared as plain numbers, which catches a bit
    // that has no rendering.
    d += "\nmodes " + std::to_string(t.modes.current) + " " + std::to_string(t.modes.saved) + " " +
         std::to_string(t.modes.defaults) + " limits " +
         std::to_string(t.screens.slots[0]->pages.limits.max_bytes) + " " +
         std::to_string(t.screens.slots[0]->pages.limits.max_rows) + " active " +
         std::to_string(static_cast<int>(t.screens.active_key)) + " flags " +
         std::to_string(t.flags.word0) + " spare " + std::to_string(t.flags.spare());
    return d;
}

// Where two descriptions part, with some context, instead of both in full.
testing::AssertionResult sameDescription(const std::string &got, const std::string &want) {
    if (got == want) return testing::AssertionSuccess();
    size_t at = 0;
    // Stops at the first differing byte or at the end of the shorter text. If one text is a prefix
    // of the other, at equals the shorter length, which is still a valid start for substr.
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    // Shows up to 80 bytes before the difference. The test guards the unsigned subtraction: a
    // difference at byte 50 starts the excerpt at 0, one at byte 200 starts it at 120.
    // PrintToString escapes the control bytes, so the excerpt does not act on the terminal that
    // shows the log.
    const size_t from = at > 80 ? at - 80 : 0;
    return testing::AssertionFailure()
           << "descriptions part at byte " << at << "\n got: ..."
           << testing::PrintToString(got.substr(from, 200)) << "\nwant: ..."
           << testing::PrintToString(want.substr(from, 200));
}

// A history page record payload of a blank page, as an encoder writes one.
Bytes pagePayload(uint16_t cols, uint16_t rows, std::function<void(Page &)> fill = {}) {
    Capacity cap = Capacity::adjust(terminal::page::std_capacity, cols).value();
    // The capacity that fits the width is kept if it already has enough rows, and raised
    // otherwise. The page's own size is set to the requested rows further down, so capacity and
    // size may differ, as they do in a real page.
    cap.rows = std::max(cap.rows, rows);
    const size_t len = Page::layoutSize(cap);
    // The page lives in memory of its own, outside any list. The free below has to name the same
    // tag 240 and the same len, and comes after the encoded bytes are in out, since p points into
    // this memory.
    auto *mem = static_cast<uint8_t *>(os::mach::TaggedPageAllocator::alloc(240, len, 12));
    Page p = Page::initBuf(mem, cap);
    p.size.rows = rows;
    if (fill) fill(p);
    lib::StringWriter out;
    record::Writer w(out, lib::allocator::Allocator::cHeap());
    EXPECT_TRUE(spage::encode(p, w).ok());
    EXPECT_TRUE(out.flush().ok());
    os::mach::TaggedPageAllocator::free(240, mem, len);
    // Only the payload is returned. A SnapshotWriter record keeps tag, payload and checksum apart,
    // so the bytes can be assigned to a record's payload as they are.
    return Bytes(out.out.begin() + record::kHeaderBytes, out.out.end());
}

// Appends rows at the bottom of a screen, which pushes the older ones into the history. Each new
// row gets the mark in column 0 and a running digit in column 1: row 13 with the default mark
// reads h3. The changing digit makes swapped or missing rows visible in a text comparison.
void addHistory(Terminal &t, ScreenKey key, uint32_t rows, char mark = 'h') {
    Screen &s = *t.screens.get(key);
    for (uint32_t i = 0; i < rows; ++i) {
        // A failed ASSERT leaves only this helper, not the test that called it. The last page is
        // looked up anew in each round because growing may have started another one.
        ASSERT_TRUE(s.pages.grow().ok());
        Page &p = s.pages.last->page;
        *p.getCell(0, p.size.rows - 1) = Cell::init(static_cast<uint32_t>(mark));
        *p.getCell(1, p.size.rows - 1) = Cell::init('0' + i % 10);
    }
    // The list has grown under the cursor, so its position now stands for other rows. Reloading
    // makes the cursor take its place in the list from the current active area before the screen
    // is encoded or drawn on.
    s.cursorReload();
}

// The n-th page record after the first history record.
size_t historyPage(const SnapshotWriter &w, size_t nth = 0) {
    // The count nth goes down only at page records, because && skips the second test for other
    // tags: with nth 1 the first page lowers it to 0 and the second one is returned. The search
    // does not stop at the next history record, so a large nth runs on into the pages of the other
    // screen.
    for (size_t i = w.find(record::kHistory); i < w.records.size(); ++i)
        if (w.records[i].tag == record::kPage && nth-- == 0) return i;
    return SnapshotWriter::npos;
}

// Where record i starts in the written bytes.
size_t offsetOf(const SnapshotWriter &w, size_t i) {
    // Adds up the file header and, for each earlier record, its header and payload. Record 0
    // starts right behind the file header. The result fits w.bytes() only as long as no payload
    // changes in between.
    size_t at = record::kFileHeaderBytes;
    for (size_t j = 0; j < i; ++j)
        at += record::kHeaderBytes + w.records[j].payload.size();
    return at;
}

// The screen's rows as text, oldest first, scrollback included.
std::vector<std::string> allRows(const Screen &s) {
    // Joins history and visible rows into one list, so a row that is history in one terminal and
    // visible in another does not make a difference as long as the order is the same.
    auto rows = test_support::historyText(s);
    for (auto &r : test_support::screenText(s))
        rows.push_back(r);
    return rows;
}

// ---------------------------------------------------------------------------
// Phase one

TEST(SnapshotDecode, FreshTerminal) {
    TestTerminal t(80, 24);
    const Bytes s1 = encode(*t);
    Decoding run;
    ASSERT_TRUE(run.decode(s1)) << run.errorName();
    Terminal &d = run.t();
    EXPECT_EQ(d.cols, 80);
    EXPECT_EQ(d.rows, 24);
    EXPECT_FALSE(d.screens.present[1]);
    // The active pointer has to lead to the decoded terminal's own slot; a rendering alone would
    // not show that the two are the same screen.
    EXPECT_EQ(d.screens.active, d.screens.slots[0]);
    EXPECT_EQ(d.screens.active->cursor.x, 0);
    EXPECT_EQ(d.screens.active->cursor.y, 0);
    EXPECT_EQ(run.out->continuation_len, 0u);
    EXPECT_TRUE(sameDescription(describe(d), describe(*t)));
    EXPECT_TRUE(test_support::pageIntegrity(d.screens.active->pages.first->page).empty());
    // A fresh page already has every row a standard block holds: the
    // decoder's spare rows give back the same capacity, byte for byte.
    EXPECT_EQ(encode(d), s1);
}

// The terminal record's values as the terminal can hold them: one case per
// field of the lenient table, each a patch of a real record.
TEST(SnapshotDecode, TerminalRecordValuesAreMadeUsable) {
    // One case patches the payload of a real terminal record at fixed byte offsets and then looks
    // at the decoded terminal. Each of these decodes must succeed: a value out of range is
    // replaced, not refused.
    struct Case {
        const char *name;
        std::function<void(SnapshotBytes &)> patch;
        std::function<void(const Terminal &)> check;
    };
    using test_support::putLe;
    // Bottom 24 on 24 rows and right 80 on 80 columns are one past the last index. One bad bound
    // is enough to give the full region back; the other three are not kept.
    const auto full = [](const Terminal &d) { EXPECT_EQ(d.scrolling_region, d.fullRegion()); };
    const Case cases[] = {
        {"region bottom at rows", [](auto &p) { putLe<uint16_t>(p, 14, 24); }, full},
        {"region top below bottom",
         [](auto &p) {
             // Both values fit the screen on their own, but top 9 lies below bottom 3, so the pair
             // is unusable and the region becomes the full one.
             putLe<uint16_t>(p, 12, 9);
             putLe<uint16_t>(p, 14, 3);
         },
         full},
        {"region right at cols", [](auto &p) { putLe<uint16_t>(p, 18, 80); }, full},
        {"region kept",
         [](auto &p) {
             // Offsets 12, 14, 16 and 18 are top, bottom, left and right. All four fit 80 by 24
             // and stand in the right order, so the region is taken over as it is.
             putLe<uint16_t>(p, 12, 2);
             putLe<uint16_t>(p, 14, 20);
             putLe<uint16_t>(p, 16, 5);
             putLe<uint16_t>(p, 18, 70);
         },
         [](const Terminal &d) {
             EXPECT_EQ(d.scrolling_region, (terminal::ScrollingRegion{2, 20, 5, 70}));
         }},
        {"status display 7", [](auto &p) { p[20] = 7; },
         [](const Terminal &d) { EXPECT_EQ(d.status_display, terminal::StatusDisplay::main); }},
        {"status line", [](auto &p) { p[20] = 1; },
         [](const Terminal &d) {
             EXPECT_EQ(d.status_display, terminal::StatusDisplay::status_line);
         }},
        {"active key 1 with one screen", [](auto &p) { putLe<uint16_t>(p, 21, 1); },
         [](const Terminal &d) {
             // The record asks for the alternate screen, but only the primary was declared. Key
             // and pointer must fall back together, or the terminal would name one screen and work
             // on another.
             EXPECT_EQ(d.screens.active_key, ScreenKey::primary);
             EXPECT_EQ(d.screens.active, d.screens.slots[0]);
         }},
        {"previous code point", [](auto &p) { putLe<uint32_t>(p, 25, 0x1F600); },
         [](const Terminal &d) { EXPECT_EQ(d.previous_char, 0x1F600u); }},
        {"previous surrogate", [](auto &p) { putLe<uint32_t>(p, 25, 0xD800); },
         [](const Terminal &d) { EXPECT_FALSE(d.previous_char); }},
        {"previous past Unicode", [](auto &p) { putLe<uint32_t>(p, 25, 0x110000); },
         [](const Terminal &d) { EXPECT_FALSE(d.previous_char); }},
        {"style is default, any non-zero byte", [](auto &p) { p[29] = 0x80; },
         [](const Terminal &d) { EXPECT_TRUE(d.cursor_style_is_default); }},
        {"style is not default", [](auto &p) { p[29] = 0; },
         [](const Terminal &d) { EXPECT_FALSE(d.cursor_style_is_default); }},
        {"default shape 9", [](auto &p) { p[30] = 9; },
         [](const Terminal &d) {
             EXPECT_EQ(d.default_cursor_style, terminal::CursorStyle::block);
         }},
        {"default shape underline", [](auto &p) { p[30] = 2; },
         [](const Terminal &d) {
             EXPECT_EQ(d.default_cursor_style, terminal::CursorStyle::underline);
         }},
        {"blink on", [](auto &p) { p[31] = 2; },
         [](const Terminal &d) { EXPECT_EQ(d.default_cursor_blink, true); }},
        {"blink 3", [](auto &p) { p[31] = 3; },
         [](const Terminal &d) { EXPECT_FALSE(d.default_cursor_blink); }},
        {"redraw 3", [](auto &p) { p[32] = 3; },
         [](const Terminal &d) { EXPECT_EQ(d.flags.promptRedraw(), 0); }},
        {"redraw 2", [](auto &p) { p[32] = 2; },
         [](const Terminal &d) { EXPECT_EQ(d.flags.promptRedraw(), 2); }},
        {"modifyOtherKeys 2 only for 1", [](auto &p) { p[33] = 2; },
         [](const Terminal &d) { EXPECT_FALSE(d.flags.modifyOtherKeys2()); }},
        {"modifyOtherKeys 2", [](auto &p) { p[33] = 1; },
         [](const Terminal &d) { EXPECT_TRUE(d.flags.modifyOtherKeys2()); }},
        {"mouse modes kept",
         [](auto &p) {
             p[34] = 4;
             p[35] = 2;
             p[36] = 2;
         },
         [](const Terminal &d) {
             EXPECT_EQ(d.flags.mouseEvent(), 4);
             EXPECT_EQ(d.flags.mouseFormat(), 2);
             EXPECT_EQ(d.flags.mouseShiftCapture(), 2);
         }},
        {"mouse modes out of range",
         [](auto &p) {
             // Each byte is just or far past the values that the case before keeps (4, 2 and 2).
             // An unknown value becomes 0 and is not cut down to the bits that fit.
             p[34] = 5;
             p[35] = 200;
             p[36] = 3;
         },
         [](const Terminal &d) {
             EXPECT_EQ(d.flags.mouseEvent(), 0);
             EXPECT_EQ(d.flags.mouseFormat(), 0);
             EXPECT_EQ(d.flags.mouseShiftCapture(), 0);
         }},
        {"pointer shape 34", [](auto &p) { p[37] = 34; },
         [](const Terminal &d) { EXPECT_EQ(d.mouse_shape, terminal::mouse::Shape::text); }},
        {"pointer shape 33", [](auto &p) { p[37] = 33; },
         [](const Terminal &d) { EXPECT_EQ(static_cast<int>(d.mouse_shape), 33); }},
        {"spare flag only for 1", [](auto &p) { p[38] = 3; },
         [](const Terminal &d) { EXPECT_FALSE(d.flags.spare()); }},
        {"spare flag", [](auto &p) { p[38] = 1; },
         [](const Terminal &d) { EXPECT_TRUE(d.flags.spare()); }},
        {"mode words past the table",
         [](auto &p) {
             // Both words, the current modes at 39 and the saved ones at 47, have all 64 bits set.
             // Bits without a mode are masked off, so what is left is exactly kAll.
             putLe<uint64_t>(p, 39, ~uint64_t{0});
             putLe<uint64_t>(p, 47, ~uint64_t{0});
         },
         [](const Terminal &d) {
             EXPECT_EQ(d.modes.current, terminal::mode_bit::kAll);
             EXPECT_EQ(d.modes.saved, terminal::mode_bit::kAll);
         }},
        {"dynamic colours",
         [](auto &p) {
             // A dynamic colour takes 8 bytes: a presence byte and RGB for the default, then the
             // same for the override. Only presence 1 counts, so the background's override with
             // presence 2 is absent although its colour bytes are filled. The foreground follows
             // at 63 + 8 = 71.
             const uint8_t bg[8] = {1, 10, 20, 30, 2, 40, 50, 60};
             std::memcpy(p.data() + 63, bg, 8);
             const uint8_t fg[8] = {0, 1, 2, 3, 1, 4, 5, 6};
             std::memcpy(p.data() + 71, fg, 8);
         },
         [](const Terminal &d) {
             EXPECT_EQ(d.background.default_, (RGB{10, 20, 30}));
             EXPECT_FALSE(d.background.override_); // presence byte 2
             EXPECT_FALSE(d.foreground.default_);
             EXPECT_EQ(d.foreground.override_, (RGB{4, 5, 6}));
         }},
        {"no scrollback limits",
         [](auto &p) {
             // All bits set stands for no limit, and the decoded limits carry the same value. The
             // primary screen then keeps its scrollback.
             putLe<uint64_t>(p, 87, ~uint64_t{0});
             putLe<uint64_t>(p, 95, ~uint64_t{0});
         },
         [](const Terminal &d) {
             EXPECT_EQ(d.screens.slots[0]->pages.limits.max_bytes, UINT64_MAX);
             EXPECT_EQ(d.screens.slots[0]->pages.limits.max_rows, UINT64_MAX);
             EXPECT_FALSE(d.screens.slots[0]->no_scrollback);
         }},
        {"scrollback limits",
         [](auto &p) {
             // One less than the no-limit value is an ordinary number and must come through
             // unchanged, not be rounded to no limit.
             putLe<uint64_t>(p, 87, ~uint64_t{0} - 1);
             putLe<uint64_t>(p, 95, 1234);
         },
         [](const Terminal &d) {
             EXPECT_EQ(d.screens.slots[0]->pages.limits.max_bytes, UINT64_MAX - 1);
             EXPECT_EQ(d.screens.slots[0]->pages.limits.max_rows, 1234u);
         }},
        {"no scrollback", [](auto &p) { putLe<uint64_t>(p, 87, 0); },
         [](const Terminal &d) { EXPECT_TRUE(d.screens.slots[0]->no_scrollback); }},
        {"tab stops",
         [](auto &p) {
             // 80 columns take 10 bytes with one bit per column, lowest bit first. The stops of
             // the base snapshot are cleared, then 0x06 sets bits 1 and 2 of byte 0, and 0x80 sets
             // bit 7 of byte 9, which is column 9 * 8 + 7 = 79.
             for (size_t i = 0; i < 10; ++i)
                 p[103 + i] = 0;
             p[103] = 0x06;     // columns 1 and 2
             p[103 + 9] = 0x80; // column 79
         },
         [](const Terminal &d) {
             // Collecting every stop, instead of testing the three expected ones, also catches a
             // stop that should have been cleared.
             std::vector<int> stops;
             for (int c = 0; c < 80; ++c)
                 if (d.tabstops.get(c)) stops.push_back(c);
             EXPECT_EQ(stops, (std::vector<int>{1, 2, 79}));
         }},
    };
    TestTerminal t(80, 24);
    const Bytes base = encode(*t);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh parse of the same base, so one case's patch does not reach
        // the next.
        auto w = SnapshotWriter::parse(base).value();
        // The payload is patched before bytes() puts the snapshot together. A test that wants a
        // wrong checksum sets the record's checksum field itself, as the broken-structure cases
        // do.
        c.patch(w.at(record::kTerminal).payload);
        Decoding run;
        ASSERT_TRUE(run.decode(w.bytes())) << run.errorName();
        c.check(run.t());
    }
}

TEST(SnapshotDecode, TerminalStateRoundTrips) {
    // With 81 columns the tab stops need an eleventh byte, which holds column 80 alone. The stop
    // set there checks that a last, partly used byte is written and read.
    TestTerminal t(81, 5);
    Terminal &term = *t;
    term.tabstops.clearAll();
    term.tabstops.set(3);
    term.tabstops.set(80);
    ASSERT_TRUE(term.setTitle("a title").ok());
    ASSERT_TRUE(term.setPwd("file:///tmp").ok());
    terminal::color::Palette defaults = terminal::color::kBuiltInPalette;
    defaults[7] = RGB{1, 2, 3};
    ASSERT_TRUE(term.palette.changeDefault(t.alloc.handle(), defaults).ok());
    // The current colours and the mask are written directly, so the test has to keep them in step
    // itself: entry 200 is changed and marked. Entry 5 is marked without a different colour, which
    // a decoder that rebuilt the mask by comparing colours would lose.
    term.palette.current[200] = RGB{9, 9, 9};
    term.palette.mask.set(200);
    term.palette.mask.set(5); // changed back to its default, still marked
    term.foreground.override_ = RGB{7, 7, 7};
    term.cursor_color.default_ = RGB{8, 8, 8};
    term.previous_char = 'q';
    term.width_px = 810;
    term.height_px = 100;
    // Top 1, bottom 3, left 2 and right 70 all lie inside 5 rows and 81 columns. A region out of
    // range would be replaced by the full one and the comparison below would fail.
    term.scrolling_region = {1, 3, 2, 70};
    term.modes.current ^= terminal::mode_bit::kOrigin;
    term.flags.setMouseEvent(3);
    term.flags.setSpare(true);
    term.cursor_style_is_default = false;
    term.mouse_shape = terminal::mouse::Shape::pointer;

    const Bytes s1 = encode(term);
    Decoding run;
    ASSERT_TRUE(run.decode(s1)) << run.errorName();
    Terminal &d = run.t();
    EXPECT_EQ(d.title.view(), "a title");
    EXPECT_EQ(d.pwd.view(), "file:///tmp");
    EXPECT_EQ(d.palette.current, term.palette.current);
    // The default palette is reached through a pointer, so the contents are compared; the two
    // terminals hold separate copies.
    EXPECT_EQ(*d.palette.default_palette, *term.palette.default_palette);
    EXPECT_EQ(d.palette.mask, term.palette.mask);
    EXPECT_EQ(d.foreground, term.foreground);
    EXPECT_EQ(d.cursor_color, term.cursor_color);
    EXPECT_EQ(d.previous_char, term.previous_char);
    EXPECT_EQ(d.width_px, 810u);
    EXPECT_EQ(d.height_px, 100u);
    EXPECT_EQ(d.scrolling_region, term.scrolling_region);
    EXPECT_EQ(d.flags.word0, term.flags.word0);
    EXPECT_EQ(d.mouse_shape, term.mouse_shape);
    EXPECT_FALSE(d.cursor_style_is_default);
    for (int c = 0; c < 81; ++c)
        EXPECT_EQ(d.tabstops.get(c), term.tabstops.get(c)) << c;
    EXPECT_TRUE(sameDescription(describe(d), describe(term)));
    // Beyond equal values, encoding the decoded terminal gives the same bytes again, which also
    // covers fields that describe leaves out, such as the title's length.
    EXPECT_EQ(encode(d), s1);
}

// The screen record's values: the cursor clamped into the screen with its
// pending wrap wherever it lands, out-of-range fields at their defaults.
TEST(SnapshotDecode, ScreenRecordValuesAreMadeUsable) {
    using test_support::putLe;
    // Same scheme as for the terminal record, with the patch applied to the first screen record.
    // The base has one screen, so the checks can look at the active one.
    struct Case {
        const char *name;
        std::function<void(SnapshotBytes &)> patch;
        std::function<void(const Screen &)> check;
    };
    const Case cases[] = {
        {"cursor past the last column keeps its pending wrap",
         [](auto &p) {
             // Offsets 12 and 14 hold the cursor's column and row, and bit 0 of byte 17 is the
             // pending wrap. Column 200 is pulled back to 79; the wrap flag is kept, not dropped
             // because of the correction.
             putLe<uint16_t>(p, 12, 200);
             putLe<uint16_t>(p, 14, 3);
             p[17] |= 1;
         },
         [](const Screen &s) {
             EXPECT_EQ(s.cursor.x, 79);
             EXPECT_EQ(s.cursor.y, 3);
             EXPECT_TRUE(s.cursor.pending_wrap);
             // The cached cell pointer must belong to the corrected position. If it were taken
             // from the raw column 200, the next write would land outside the row.
             EXPECT_EQ(s.cursor.page_cell,
                       s.pages.pin({terminal::point::Tag::active, {79, 3}})->rowAndCell().cell);
         }},
        {"pending wrap away from the last column",
         [](auto &p) {
             // Here the row is the bad value: 500 becomes 23, the last of 24 rows. Column 5 is
             // valid and stays, and the wrap is kept even though the cursor is not at the margin.
             putLe<uint16_t>(p, 12, 5);
             putLe<uint16_t>(p, 14, 500);
             p[17] |= 1;
         },
         [](const Screen &s) {
             EXPECT_EQ(s.cursor.x, 5);
             EXPECT_EQ(s.cursor.y, 23);
             EXPECT_TRUE(s.cursor.pending_wrap);
         }},
        {"shape 7", [](auto &p) { p[16] = 7; },
         [](const Screen &s) { EXPECT_EQ(s.cursor.cursor_style, terminal::CursorStyle::block); }},
        {"flags", [](auto &p) { p[17] = 2 | (2 << 2) | 0x10; },
         [](const Screen &s) {
             // The byte is 2 + 8 + 16 = 26: bit 1 is protection, bits 2 and 3 hold the semantic
             // content (2, prompt) and bit 4 is the clear-at-end-of-line flag. A cursor inside a
             // prompt also marks the screen as having seen prompts.
             EXPECT_TRUE(s.cursor.protected_);
             EXPECT_EQ(s.cursor.semantic_content, Cell::SemanticContent::prompt);
             EXPECT_TRUE(s.cursor.semantic_content_clear_eol);
             EXPECT_TRUE(s.semantic_prompts_seen);
         }},
        {"semantic content 3", [](auto &p) { p[17] = 3 << 2; },
         [](const Screen &s) {
             // Content 3 has no meaning, so the cursor falls back to output. The screen must then
             // not be marked as having seen prompts.
             EXPECT_EQ(s.cursor.semantic_content, Cell::SemanticContent::output);
             EXPECT_FALSE(s.semantic_prompts_seen);
         }},
        {"pen style the codec refuses", [](auto &p) { p[18] = 3; },
         [](const Screen &s) {
             // The style is given up as a whole. The id has to be 0 together with it, since any
             // other id would refer to a style entry in the page.
             EXPECT_TRUE(s.cursor.style.isDefault());
             EXPECT_EQ(s.cursor.style_id, 0);
         }},
        {"pen style",
         [](auto &p) {
             p[18] = 1;  // palette foreground
             p[19] = 33; // index
             p[30] = 1;  // bold
         },
         [](const Screen &s) {
             // A decoded pen style has to be entered in the cursor's page as well: the id is not
             // 0, and looking it up in that page gives the same style back. Text printed next
             // relies on that id.
             EXPECT_EQ(s.cursor.style.fg_color, Style::Color::palette(33));
             EXPECT_NE(s.cursor.style_id, 0);
             EXPECT_EQ(s.cursor.page_pin->node->page.style(s.cursor.style_id), s.cursor.style);
         }},
        {"charsets with single shift 2", [](auto &p) { putLe<uint16_t>(p, 38, 0x2000 | 0x5B1); },
         [](const Screen &s) {
             // The word is 0x25B1. Its low byte 0xB1 holds two bits per charset from the bottom
             // up: 1, 0, 3, 2 for slots 0 to 3. The next two pairs, both 1, are gl and gr. The 2
             // above them is a slot number plus one, so it gives g1; by the same count the 5 of
             // the next case would be slot 4, and no shift is set.
             EXPECT_EQ(s.charset.charsets[0], terminal::charsets::Charset::ascii);
             EXPECT_EQ(s.charset.charsets[2], terminal::charsets::Charset::dec_special);
             EXPECT_EQ(s.charset.gl, terminal::charsets::Slot::g1);
             EXPECT_EQ(s.charset.gr, terminal::charsets::Slot::g1);
             EXPECT_EQ(s.charset.single_shift, terminal::charsets::Slot::g1);
         }},
        {"single shift past slot 3", [](auto &p) { putLe<uint16_t>(p, 38, 0x5000); },
         [](const Screen &s) { EXPECT_FALSE(s.charset.single_shift); }},
        {"protection 3", [](auto &p) { p[40] = 3; },
         [](const Screen &s) { EXPECT_EQ(s.protected_mode, Screen::ProtectedMode::off); }},
        {"protection DEC", [](auto &p) { p[40] = 2; },
         [](const Screen &s) { EXPECT_EQ(s.protected_mode, Screen::ProtectedMode::dec); }},
        {"keyboard index 9 and wide flags",
         [](auto &p) {
             // An index past the eight flag entries becomes 0. The flag byte is treated
             // differently: 0xFF is masked to the five known bits, 0x1F, and not reset.
             p[41] = 9;
             p[42] = 0xFF;
         },
         [](const Screen &s) {
             EXPECT_EQ(s.kitty_keyboard.idx, 0);
             EXPECT_EQ(s.kitty_keyboard.flags[0], 0x1F);
         }},
        {"click kind 1 value 2",
         [](auto &p) {
             // Which values are allowed depends on the kind: value 2 is refused for kind 1 and the
             // whole pair is cleared, while the next case keeps value 3 under kind 2.
             p[50] = 1;
             p[51] = 2;
         },
         [](const Screen &s) { EXPECT_EQ(s.semantic_prompt.click_kind, 0u); }},
        {"click kind 2 value 3",
         [](auto &p) {
             p[50] = 2;
             p[51] = 3;
         },
         [](const Screen &s) {
             EXPECT_EQ(s.semantic_prompt.click_kind, 2u);
             EXPECT_EQ(s.semantic_prompt.click_value, 3u);
         }},
    };
    TestTerminal t(80, 24);
    const Bytes base = encode(*t);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto w = SnapshotWriter::parse(base).value();
        c.patch(w.at(record::kScreen).payload);
        Decoding run;
        ASSERT_TRUE(run.decode(w.bytes())) << run.errorName();
        c.check(*run.t().screens.active);
    }
}

TEST(SnapshotDecode, CursorStateRoundTrips) {
    TestTerminal t(30, 6);
    Screen &s = t.screen();
    // The cursor is prepared in two states. This one, at the last column with a pending wrap, a
    // style and a link, goes into the saved cursor; the moves after saveCursor give the live
    // cursor different values, so a decoder that mixed the two up would fail.
    s.cursorAbsolute(29, 4);
    s.cursor.pending_wrap = true;
    s.cursor.style.fg_color = Style::Color::rgb({1, 2, 3});
    s.cursor.style.flags = Style::Flags::italic;
    // The style fields were set directly, so the cursor's entry in its page has to be brought in
    // line before anything is encoded.
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    s.cursor.hyperlink_implicit_id = 7;
    ASSERT_TRUE(s.startHyperlink("https://a/", std::nullopt).ok()); // takes id 7
    // The counter is moved away from the link's own number. With 7 in the link and 12 in the
    // counter, neither can be restored from the other without the checks below noticing.
    s.cursor.hyperlink_implicit_id = 12;
    t->saveCursor();
    s.cursorAbsolute(3, 1);
    s.cursor.pending_wrap = false;
    s.charset.charsets[1] = terminal::charsets::Charset::dec_special;
    s.charset.single_shift = terminal::charsets::Slot::g3;
    s.kitty_keyboard.idx = 3;
    // Eight different values, so an entry shifted or copied from its neighbour does not go
    // unnoticed. Index 3 is in range and must stay.
    s.kitty_keyboard.flags = {1, 2, 3, 4, 5, 6, 7, 8};

    Decoding run;
    ASSERT_TRUE(run.decode(encode(*t))) << run.errorName();
    const Screen &d = *run.t().screens.active;
    ASSERT_NE(d.cursor.hyperlink, nullptr);
    EXPECT_EQ(d.cursor.hyperlink->kind, terminal::hyperlink::PageEntry::Kind::implicit);
    EXPECT_EQ(d.cursor.hyperlink->implicit_id, 7u); // its old number
    EXPECT_EQ(d.cursor.hyperlink_implicit_id, 12u); // the counter goes on
    // Having the link on the cursor is not enough: a non-zero id shows that it was entered in the
    // cursor's page too, ready for the cells printed next.
    EXPECT_NE(d.cursor.hyperlink_id, 0);
    EXPECT_EQ(d.cursor.style, s.cursor.style);
    EXPECT_TRUE(d.saved_cursor.present);
    EXPECT_EQ(d.saved_cursor.x, 29);
    EXPECT_EQ(d.saved_cursor.y, 4);
    EXPECT_TRUE(d.saved_cursor.pending_wrap);
    EXPECT_EQ(d.saved_cursor.style, s.saved_cursor.style);
    EXPECT_EQ(d.charset, s.charset);
    EXPECT_EQ(d.kitty_keyboard.flags, s.kitty_keyboard.flags);
    EXPECT_EQ(d.kitty_keyboard.idx, 3);
    EXPECT_TRUE(sameDescription(describe(run.t()), describe(*t)));
}

// Printing up to the right margin leaves the cursor there with a pending
// wrap. The decoded cursor keeps it, so the next character wraps to the left
// margin of the next row as it would have, instead of overwriting the
// margin cell.
TEST(SnapshotDecode, PendingWrapAtTheRightMarginSurvives) {
    TestTerminal t(20, 4);
    t->scrolling_region.left = 2;
    t->scrolling_region.right = 6;
    // Positions given here count from 1, so this is row 0, column 2, the left margin. The five
    // letters fill columns 2 to 6; after the last one the cursor stays on column 6 with the wrap
    // pending.
    t->setCursorPos(1, 3);
    for (char32_t cp : std::u32string_view(U"abcde"))
        ASSERT_TRUE(t->print(cp).ok());
    ASSERT_EQ(t.screen().cursor.x, 6);
    ASSERT_TRUE(t.screen().cursor.pending_wrap);

    Decoding run;
    ASSERT_TRUE(run.decode(encode(*t))) << run.errorName();
    Terminal &d = run.t();
    EXPECT_TRUE(d.screens.active->cursor.pending_wrap);
    // The same character is printed on the original and on the decoded terminal. With the wrap
    // kept, it goes to row 1, column 2, and the cursor ends at column 3; without it, the e in
    // column 6 would be overwritten.
    ASSERT_TRUE(t->print('f').ok());
    ASSERT_TRUE(d.print('f').ok());
    EXPECT_EQ(allRows(*d.screens.active), allRows(t.screen()));
    EXPECT_EQ(d.screens.active->cursor.x, 3);
    EXPECT_EQ(d.screens.active->cursor.y, 1);
}

// A cursor hyperlink the screen cannot use leaves the cursor without one;
// the record, and the snapshot, still decode.
TEST(SnapshotDecode, UnusableCursorHyperlinks) {
    struct Case {
        const char *name;
        SnapshotBytes link; // replaces the record's last byte (0: no link)
    };
    // Three unusable links. The first has kind 2 with an id of length 0 and a three-byte URI; the
    // second has kind 1 with implicit id 5 and a URI of length 0; the third has kind 3, whose
    // remaining bytes have no known layout.
    SnapshotBytes explicit_empty_id{2, 0, 0, 0, 0, 3, 0, 0, 0, 'u', 'r', 'i'};
    SnapshotBytes empty_uri{1, 5, 0, 0, 0, 0, 0, 0, 0};
    SnapshotBytes kind3{3, 1, 2, 3, 4, 5, 6, 7};
    const Case cases[] = {
        {"kind 3", kind3}, {"empty explicit id", explicit_empty_id}, {"empty uri", empty_uri}};
    TestTerminal t(20, 4);
    const Bytes base = encode(*t);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto w = SnapshotWriter::parse(base).value();
        auto &p = w.at(record::kScreen).payload;
        // A screen without a cursor link ends in a single 0 byte. The test makes sure of it before
        // replacing it, because the link fields start at that very byte.
        ASSERT_EQ(p.back(), 0);
        p.pop_back();
        p.insert(p.end(), c.link.begin(), c.link.end());
        Decoding run;
        ASSERT_TRUE(run.decode(w.bytes())) << run.errorName();
        EXPECT_EQ(run.t().screens.active->cursor.hyperlink, nullptr);
    }

    // And one it can use, with an explicit id.
    auto w = SnapshotWriter::parse(base).value();
    auto &p = w.at(record::kScreen).payload;
    p.pop_back();
    // Kind 2, an id of 2 bytes, then a URI of 3 bytes, each with a four-byte length in front. It
    // differs from the refused explicit link only in its id, so the refusal above is due to the
    // empty id.
    const SnapshotBytes link{2, 2, 0, 0, 0, 'i', 'd', 3, 0, 0, 0, 'u', 'r', 'i'};
    p.insert(p.end(), link.begin(), link.end());
    Decoding run;
    ASSERT_TRUE(run.decode(w.bytes())) << run.errorName();
    const auto *h = run.t().screens.active->cursor.hyperlink;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h->id), h->id_len), "id");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h->uri), h->uri_len), "uri");
}

TEST(SnapshotDecode, ScreensInAnyOrder) {
    TestTerminal t(20, 4);
    test_support::putText(t.screen(), 0, 0, "primary");
    // The alternate is made the active screen here, so the order of the screen records and the
    // choice of the active one can be told apart in the checks below.
    Screen *alt = addAlternate(t, true);
    ASSERT_NE(alt, nullptr);
    test_support::putText(*alt, 0, 1, "alternate");
    const Bytes base = encode(*t);

    Decoding run;
    ASSERT_TRUE(run.decode(base)) << run.errorName();
    EXPECT_EQ(run.t().screens.active_key, ScreenKey::alternate);
    EXPECT_EQ(run.t().screens.active, run.t().screens.slots[1]);
    EXPECT_TRUE(run.t().screens.slots[1]->no_scrollback);
    EXPECT_TRUE(sameDescription(describe(run.t()), describe(*t)));

    // The alternate's screen record and page first.
    auto w = SnapshotWriter::parse(base).value();
    // The second screen record belongs to the alternate and is followed by its single page record.
    // Both are copied before anything is erased.
    const size_t alt_at = w.find(record::kScreen, 1);
    auto alt_screen = w.records[alt_at], alt_page = w.records[alt_at + 1];
    // The later record is erased first, so alt_at still points at the screen record for the second
    // erase.
    w.erase(alt_at + 1);
    w.erase(alt_at);
    // Both inserts go to index 1, the page first. The screen record then pushes it back, which
    // gives terminal, alternate screen, alternate page, primary screen.
    w.records.insert(w.records.begin() + 1, alt_page);
    w.records.insert(w.records.begin() + 1, alt_screen);
    Decoding swapped;
    ASSERT_TRUE(swapped.decode(w.bytes())) << swapped.errorName();
    EXPECT_TRUE(sameDescription(describe(swapped.t()), describe(*t)));

    // Active key 1 names the primary once only one screen is declared.
    auto one = SnapshotWriter::parse(encode(*t)).value();
    // The screen count at offset 23 becomes 1 while the active key in the same record still says
    // 1. The alternate's screen record, page and history record must go too, or the decoder would
    // meet records it was not told about.
    test_support::putLe<uint16_t>(one.at(record::kTerminal).payload, 23, 1);
    const size_t second = one.find(record::kScreen, 1);
    one.erase(second + 1);
    one.erase(second);
    // Erasing the history record alone is enough, since this alternate has no history pages behind
    // it.
    one.erase(one.find(record::kHistory, 1));
    Decoding single;
    ASSERT_TRUE(single.decode(one.bytes())) << single.errorName();
    EXPECT_EQ(single.t().screens.active_key, ScreenKey::primary);
    EXPECT_FALSE(single.t().screens.present[1]);
}

// Snapshots whose structure is broken: each fails with its error and leaves
// nothing allocated.
TEST(SnapshotDecode, BrokenStructure) {
    using test_support::putLe;
    // The byte limit is lifted, so the rows added next stay in the list. The cases need both a
    // primary history with more than one page and a second screen.
    TestTerminal t(80, 24, [](auto &o) { o.max_scrollback_bytes.reset(); });
    addHistory(*t, ScreenKey::primary, 1500); // two history pages
    ASSERT_NE(addAlternate(t, false), nullptr);
    const Bytes base = encode(*t);
    // Returns a reference into the writer, so the patches made through it reach the record and not
    // a copy.
    const auto primaryScreen = [](SnapshotWriter &w) -> SnapshotBytes & {
        return w.at(record::kScreen, 0).payload;
    };

    // A case changes the parsed records and names the one error expected. The options function is
    // left empty by most cases and is called only if set, to lower a limit or remove the scanner.
    struct Case {
        const char *name;
        std::function<void(SnapshotWriter &)> change;
        lib::Error want;
        std::function<void(snap::DecodeOptions &)> options = {};
    };
    const Case cases[] = {
        {"magic", [](auto &w) { w.file_header[0] = 'X'; }, lib::Error::InvalidMagic},
        {"version", [](auto &w) { w.file_header[8] = 2; }, lib::Error::UnsupportedVersion},
        {"no terminal record first", [](auto &w) { w.erase(0); }, lib::Error::UnexpectedRecordTag},
        {"zero columns", [](auto &w) { putLe<uint16_t>(w.records[0].payload, 0, 0); },
         lib::Error::InvalidDimensions},
        {"zero rows", [](auto &w) { putLe<uint16_t>(w.records[0].payload, 2, 0); },
         lib::Error::InvalidDimensions},
        {"three screens", [](auto &w) { putLe<uint16_t>(w.records[0].payload, 23, 3); },
         lib::Error::InvalidScreenCount},
        {"no screen", [](auto &w) { putLe<uint16_t>(w.records[0].payload, 23, 0); },
         lib::Error::InvalidScreenCount},
        {"terminal record too long", [](auto &w) { w.records[0].payload.push_back(0); },
         lib::Error::PayloadNotExhausted},
        {"screen key 2", [&](auto &w) { putLe<uint16_t>(primaryScreen(w), 0, 2); },
         lib::Error::InvalidKey},
        {"no active page", [&](auto &w) { putLe<uint16_t>(primaryScreen(w), 2, 0); },
         lib::Error::InvalidPageCount},
        {"two key 0 screens",
         [](auto &w) { putLe<uint16_t>(w.at(record::kScreen, 1).payload, 0, 0); },
         lib::Error::DuplicateScreen},
        {"key 1 in a one-screen snapshot",
         [](auto &w) {
             // The count is lowered to one and that one screen calls itself the alternate. A
             // snapshot with a single screen may hold only the primary.
             putLe<uint16_t>(w.records[0].payload, 23, 1);
             putLe<uint16_t>(w.at(record::kScreen, 0).payload, 0, 1);
         },
         lib::Error::UnexpectedScreenKey},
        {"a second screen record where one is declared",
         [](auto &w) { putLe<uint16_t>(w.records[0].payload, 23, 1); },
         lib::Error::UnexpectedRecordTag},
        {"a page record missing", [](auto &w) { w.erase(w.find(record::kPage, 0)); },
         lib::Error::UnexpectedRecordTag},
        {"active page narrower than the screen",
         [](auto &w) { w.at(record::kPage, 0).payload = pagePayload(79, 24); },
         lib::Error::InvalidPageDimensions},
        {"active page wider than the screen",
         [](auto &w) { w.at(record::kPage, 0).payload = pagePayload(81, 24); },
         lib::Error::InvalidPageDimensions},
        {"too few rows", [](auto &w) { w.at(record::kPage, 0).payload = pagePayload(80, 23); },
         lib::Error::InsufficientRows},
        {"screen record checksum", [](auto &w) { w.at(record::kScreen, 0).checksum = 12345; },
         lib::Error::InvalidChecksum},
        {"no continuation record", [](auto &w) { w.erase(w.find(record::kContinuation)); },
         lib::Error::UnexpectedRecordTag},
        {"continuation that is not one",
         [](auto &w) { w.at(record::kContinuation).payload = {'a'}; }, lib::Error::NoPendingState},
        {"continuation that commits",
         [](auto &w) {
             // The newline is a control character inside an open CSI sequence. Feeding these bytes
             // to a terminal again would run it a second time, so the decoder refuses them.
             w.at(record::kContinuation).payload = {0x1b, '[', '\n'};
         },
         lib::Error::ReplayWouldCommit},
        {"continuation with two ESC",
         [](auto &w) {
             w.at(record::kContinuation).payload = {0x1b, '[', 0x1b, '['};
         },
         lib::Error::NonCanonicalContinuation},
        {"continuation past the limit",
         [](auto &w) {
             // Three bytes against a limit of 2. The same sequence would be an ordinary open CSI,
             // so the limit alone causes the failure.
             w.at(record::kContinuation).payload = {0x1b, '[', '1'};
         },
         lib::Error::ContinuationLimitExceeded, [](auto &o) { o.max_continuation_bytes = 2; }},
        {"continuation without a scanner",
         [](auto &w) {
             // These two bytes merely open a CSI sequence. They are refused because nobody is
             // there to check them: without a scanner a continuation that is not empty cannot be
             // accepted.
             w.at(record::kContinuation).payload = {0x1b, '['};
         },
         lib::Error::NonCanonicalContinuation, [](auto &o) { o.scanner = nullptr; }},
        {"no ready record", [](auto &w) { w.erase(w.find(record::kReady)); },
         lib::Error::UnexpectedRecordTag},
        {"ready record with a payload", [](auto &w) { w.at(record::kReady).payload = {0}; },
         lib::Error::PayloadNotExhausted},
        {"kitty storage of another screen",
         [](auto &w) {
             // The record names key 1 but stands before the second screen record, among the
             // records of the primary. The key decides the outcome, so the two bytes behind it
             // need not form a valid storage record.
             w.insert(w.find(record::kScreen, 1), record::kKittyStorage, {1, 0, 9, 9});
         },
         lib::Error::UnexpectedKittyKey},
        {"cut inside a page", [](auto &w) { w.at(record::kPage, 0).payload.resize(30); },
         lib::Error::EndOfStream},
        // Phase two.
        {"history of an undeclared screen",
         [](auto &w) {
             // The alternate is removed from the declaration and from the records, page first so
             // that the index stays right. The first history record then claims key 1, a screen
             // that phase one never built.
             putLe<uint16_t>(w.records[0].payload, 23, 1);
             const size_t at = w.find(record::kScreen, 1);
             w.erase(at + 1);
             w.erase(at);
             putLe<uint16_t>(w.at(record::kHistory, 0).payload, 0, 1);
         },
         lib::Error::UnexpectedHistoryKey},
        {"two histories of one screen",
         [](auto &w) { putLe<uint16_t>(w.at(record::kHistory, 1).payload, 0, 0); },
         lib::Error::DuplicateHistory},
        {"history key 2", [](auto &w) { putLe<uint16_t>(w.at(record::kHistory, 0).payload, 0, 2); },
         lib::Error::InvalidKey},
        {"history page of another width",
         [](auto &w) { w.records[historyPage(w)].payload = pagePayload(81, 10); },
         lib::Error::InvalidPageDimensions},
        {"history page checksum", [](auto &w) { w.records[historyPage(w)].checksum = 1; },
         lib::Error::InvalidChecksum},
        {"history page missing", [](auto &w) { w.erase(historyPage(w)); },
         lib::Error::UnexpectedRecordTag},
        {"image payload of screen 2",
         [](auto &w) {
             // The fields are the screen key, the image id, the slot and the data length. Only the
             // key 2 is wrong; the length 0 agrees with there being no data.
             SnapshotBytes p;
             test_support::appendLe<uint16_t>(p, 2);
             test_support::appendLe<uint32_t>(p, 1);
             test_support::appendLe<uint32_t>(p, 1);
             test_support::appendLe<uint64_t>(p, 0);
             w.insert(w.find(record::kHistory), record::kKittyPayload, p);
         },
         lib::Error::UnexpectedKittyKey},
        {"placements of another screen after a page",
         [](auto &w) {
             // The insert puts the record right behind a page of the primary's history, while its
             // first two bytes name key 1. Placements may follow a page only for the screen that
             // page belongs to.
             w.insert(historyPage(w) + 1, record::kKittyPlacements, {1, 0, 0, 0, 0, 0});
         },
         lib::Error::UnexpectedKittyKey},
        {"a ready record in the history",
         [](auto &w) { w.insert(w.find(record::kHistory, 1), record::kReady, {}); },
         lib::Error::UnexpectedRecordTag},
        {"no end record", [](auto &w) { w.erase(w.find(record::kEnd)); }, lib::Error::EndOfStream},
        {"end record with a payload", [](auto &w) { w.at(record::kEnd).payload = {0}; },
         lib::Error::PayloadNotExhausted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto w = SnapshotWriter::parse(base).value();
        c.change(w);
        Decoding run;
        if (c.options) c.options(run.options);
        // The decode runs both phases, so cases of either kind can share this loop. Comparing the
        // names of the errors instead of their values makes a mismatch readable.
        EXPECT_FALSE(run.decode(w.bytes()));
        EXPECT_EQ(run.errorName(), lib::errorName(c.want));
    }
}

TEST(SnapshotDecode, UnknownRecordsAreSkippedOnlyWhenIntact) {
    TestTerminal t(20, 4);
    auto w = SnapshotWriter::parse(encode(*t)).value();
    // Tags 11 and 0 stand for no known record. One is put between the terminal record and the
    // first screen, the other further on and without a payload, and both must be stepped over.
    w.insert(1, 11, {1, 2, 3});
    w.insert(3, 0, {});
    Decoding run;
    ASSERT_TRUE(run.decode(w.bytes())) << run.errorName();

    // Record 1 is the unknown one with tag 11. Its content is of no use to the decoder, but its
    // checksum is still verified, so damage there fails the decode.
    w.records[1].checksum = 7;
    Decoding damaged;
    EXPECT_FALSE(damaged.decode(w.bytes()));
    EXPECT_EQ(damaged.error, lib::Error::InvalidChecksum);
}

TEST(SnapshotDecode, ContinuationUpToTheLimit) {
    TestTerminal t(20, 4);
    for (std::string_view cont : {"\x1b[3", "\xe2\x82", "\x1b]2;title"}) {
        SCOPED_TRACE(cont);
        const Bytes s1 = encode(*t, cont);
        Decoding run;
        // The limit is inclusive. For ESC [ 3, which is 3 bytes long, a limit of 3 decodes and the
        // limit of 2 used further down fails.
        run.options.max_continuation_bytes = cont.size();
        ASSERT_TRUE(run.decode(s1)) << run.errorName();
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(run.out->continuation),
                              run.out->continuation_len),
                  cont);
        Decoding shorter;
        shorter.options.max_continuation_bytes = cont.size() - 1;
        EXPECT_FALSE(shorter.decode(s1));
        EXPECT_EQ(shorter.error, lib::Error::ContinuationLimitExceeded);
    }
}

// With the stream's own boundary scanner as the decoder's scanner, a
// continuation of every kind the stream leaves open comes out as it was
// stored; one that replay would run, or that leaves nothing open, fails the
// decode and leaves nothing allocated.
TEST(SnapshotDecode, ContinuationCheckedByTheStreamsScanner) {
    const std::string esc = "\x1b";
    struct Case {
        const char *name;
        std::string bytes;
        // No value means that the continuation must be accepted and come out byte for byte.
        std::optional<lib::Error> want;
    } cases[] = {
        {"open csi", esc + "[1;2", std::nullopt},
        {"open osc", esc + "]2;a title", std::nullopt},
        {"osc with raw c1 as data", esc + "]2;a\x9d", std::nullopt},
        {"dcs", esc + "P1$qm", std::nullopt},
        {"apc", esc + "_Ga=T;", std::nullopt},
        {"escape alone", esc, std::nullopt},
        {"partial character", "\xf0\x9f\x98", std::nullopt},
        {"bel inside csi would run again", esc + "[1\x07", lib::Error::ReplayWouldCommit},
        {"finished osc", esc + "]0;a\x07", lib::Error::NoPendingState},
        {"a second esc", esc + "]0;a" + esc + "[", lib::Error::NonCanonicalContinuation},
    };
    TestTerminal t(20, 4);
    const Bytes base = encode(*t);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto w = SnapshotWriter::parse(base).value();
        // The base has a continuation record even though nothing was open when it was encoded, so
        // each case only has to replace its payload.
        w.at(record::kContinuation).payload.assign(c.bytes.begin(), c.bytes.end());
        // A new scanner for each case, so an open sequence from one case cannot leak into the
        // check of the next.
        terminal::snapshot::continuation::BoundaryScannerAdapter scanner;
        Decoding run;
        run.options.scanner = &scanner;
        const bool ok = run.decode(w.bytes());
        if (!c.want) {
            ASSERT_TRUE(ok) << run.errorName();
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(run.out->continuation),
                                  run.out->continuation_len),
                      c.bytes);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(run.error, c.want) << run.errorName();
        }
    }
}

// An encoder may write history among a screen's active pages: every row
// above the active area is history, in order, as if phase two had brought
// it, and the decoded terminal encodes as the one that wrote its history in
// phase two.
TEST(SnapshotDecode, ActivePagesPastTheScreenHoldHistory) {
    using test_support::getLe;
    using test_support::putLe;
    struct Case {
        uint16_t rows;
        uint32_t history;
    };
    const Case cases[] = {{24, 700}, {6, 1500}}; // one page of history, and two
    for (const Case &c : cases) {
        SCOPED_TRACE(c.history);
        TestTerminal t(80, c.rows, [](auto &o) { o.max_scrollback_bytes.reset(); });
        addHistory(*t, ScreenKey::primary, c.history);
        // Text in the bottom row and a cursor away from the origin make a shifted active area
        // visible: if the extra pages were counted wrongly, both would end up in another row.
        test_support::putText(t.screen(), 0, static_cast<uint16_t>(c.rows - 1), "bottom");
        t.screen().cursorAbsolute(3, 2);
        const Bytes base = encode(*t);

        // The history pages, newest first after their header, move in front
        // of the active pages, oldest first.
        auto w = SnapshotWriter::parse(base).value();
        const size_t header = w.find(record::kHistory);
        // A history record holds the screen key and then the number of pages that follow it, at
        // offset 2. Those n records come directly after it, which the loop over their tags
        // confirms.
        const uint32_t n = getLe<uint32_t>(w.records[header].payload, 2);
        ASSERT_GE(n, 1u);
        const auto from = w.records.begin() + static_cast<ptrdiff_t>(header + 1);
        // The pages are copied before the erase, which invalidates the iterator from for
        // everything behind it.
        std::vector<test_support::SnapshotRecord> pages(from, from + n);
        for (const auto &p : pages)
            ASSERT_EQ(p.tag, record::kPage);
        w.records.erase(from, from + n);
        // Both counts have to follow the move: the history record now announces no pages, and the
        // screen record, whose page count is also at offset 2, announces n more. Otherwise the
        // decoder would stop at an unexpected record.
        putLe<uint32_t>(w.records[header].payload, 2, 0);
        auto &screen = w.at(record::kScreen).payload;
        putLe<uint16_t>(screen, 2, static_cast<uint16_t>(getLe<uint16_t>(screen, 2) + n));
        const size_t first = w.find(record::kPage);
        // Each page goes in at the same index, so the order is reversed: newest-first 2, 1 becomes
        // 1, 2 in front of the active page. An index is used, not an iterator, because every
        // insert may move the vector.
        for (const auto &p : pages)
            w.records.insert(w.records.begin() + static_cast<ptrdiff_t>(first), p);

        // 0 hands the decoder the whole input at once, 7 hands it over seven bytes at a time, so
        // both ways of reading a page record are covered.
        for (size_t piece : {0, 7}) {
            SCOPED_TRACE(piece);
            Decoding run;
            ASSERT_TRUE(run.decode(w.bytes(), piece)) << run.errorName();
            const Screen &d = *run.t().screens.active;
            EXPECT_EQ(d.pages.total_rows, t.screen().pages.total_rows);
            EXPECT_EQ(allRows(d), allRows(t.screen()));
            EXPECT_EQ(d.cursor.x, 3);
            EXPECT_EQ(d.cursor.y, 2);
            EXPECT_TRUE(sameDescription(describe(run.t()), describe(*t)));
            // The result is compared with the snapshot before the pages were moved, so how the
            // history arrived leaves no trace in the terminal.
            EXPECT_EQ(encode(run.t()), base);
        }
    }
}

// Lengths the snapshot gives for what the decoder must allocate are checked
// against the bytes really there before anything is allocated.
TEST(SnapshotDecode, ForgedLengthsAllocateNothing) {
    using test_support::putLe;
    TestTerminal t(20, 4);
    ASSERT_TRUE(t.screen().startHyperlink("https://x/", std::string_view("id")).ok());
    const Bytes base = encode(*t);
    struct Case {
        const char *name;
        std::function<void(SnapshotWriter &)> change;
    };
    // The pwd and title lengths stand after the palette's mask and changed
    // entries; a fresh terminal has none changed and both strings empty.
    const size_t pwd_at = 103 + 3 + 768 + 32;
    // pwd_at comes to 906: 103 bytes before the tab stops, 3 bytes for the stops of 20 columns,
    // 256 colours of 3 bytes and a mask of 256 bits. With an empty directory the title's length
    // follows 4 bytes later.
    const Case cases[] = {
        {"working directory",
         [&](auto &w) { putLe<uint32_t>(w.records[0].payload, pwd_at, 0xFFFFFF00); }},
        {"title", [&](auto &w) { putLe<uint32_t>(w.records[0].payload, pwd_at + 4, 0xFFFFFF00); }},
        {"cursor hyperlink id",
         [](auto &w) {
             auto &p = w.at(record::kScreen).payload;
             // Counted from the end of the record: 10 bytes of URI, its 4-byte length, the 2 bytes
             // of the id, and then the id's own 4-byte length, which is the one overwritten. The
             // next case stops after the first two steps and hits the URI's length.
             putLe<uint32_t>(p, p.size() - 4 - 10 - 4 - 2, 0xFFFFFF00);
         }},
        {"cursor hyperlink uri",
         [](auto &w) {
             auto &p = w.at(record::kScreen).payload;
             putLe<uint32_t>(p, p.size() - 4 - 10, 0xFFFFFF00);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto w = SnapshotWriter::parse(base).value();
        c.change(w);
        for (size_t piece : {0, 7}) {
            SCOPED_TRACE(piece);
            Decoding run;
            // The continuation limit is opened fully, so a failure here cannot come from that
            // option and must come from the missing bytes.
            run.options.max_continuation_bytes = UINT64_MAX;
            EXPECT_FALSE(run.decode(w.bytes(), piece));
            EXPECT_EQ(run.error, lib::Error::EndOfStream) << run.errorName();
            // The forged length is close to 4 GiB, so a largest request below 1 MiB shows that it
            // was not used as a size to allocate.
            EXPECT_LT(run.alloc.largestRequest(), uint64_t{1} << 20);
        }
    }

    // A record whose header claims four gigabytes the input does not hold.
    auto w = SnapshotWriter::parse(base).value();
    const size_t index = w.find(record::kContinuation);
    w.records[index].payload = {0x1b, '['};
    Bytes bytes = w.bytes();
    // The offset is worked out after the payload was replaced. The record header starts with a
    // two-byte tag, so the length to overwrite is at at + 2.
    const size_t at = offsetOf(w, index);
    const uint32_t huge = 0xFFFFFF00;
    std::memcpy(bytes.data() + at + 2, &huge, 4);
    // The input ends right behind the two payload bytes that really exist. The records after the
    // continuation are cut off as well, so they cannot be taken for its payload.
    bytes.resize(at + record::kHeaderBytes + 2);
    for (size_t piece : {0, 7}) {
        SCOPED_TRACE(piece);
        Decoding run;
        run.options.max_continuation_bytes = UINT64_MAX;
        EXPECT_FALSE(run.decode(bytes, piece));
        EXPECT_EQ(run.error, lib::Error::EndOfStream) << run.errorName();
        EXPECT_LT(run.alloc.largestRequest(), uint64_t{1} << 20);
    }
}

// The same snapshot read whole (records parsed in place) and in small
// pieces (records streamed through their checksums) decodes the same.
TEST(SnapshotDecode, WholeOrInPiecesAlike) {
    TestTerminal t(80, 6, [](auto &o) { o.max_scrollback_bytes.reset(); });
    addHistory(*t, ScreenKey::primary, 1500);
    // Title, URI and continuation are made longer than the smaller piece sizes, so single fields,
    // and not only records, are spread over several reads.
    ASSERT_TRUE(t->setTitle(std::string(3000, 't')).ok());
    ASSERT_TRUE(t.screen().startHyperlink("https://x/" + std::string(700, 'u'), "i").ok());
    const Bytes s1 = encode(*t, "\x1b]2;" + std::string(5000, 'o'));
    Decoding whole;
    ASSERT_TRUE(whole.decode(s1)) << whole.errorName();
    for (size_t piece : {1, 3, 256, 4096}) {
        SCOPED_TRACE(piece);
        Decoding run;
        ASSERT_TRUE(run.decode(s1, piece)) << run.errorName();
        EXPECT_TRUE(sameDescription(describe(run.t()), describe(whole.t())));
        // Four bytes of ESC ] 2 ; and 5000 letters. Checking the length here matters because
        // describe covers the terminal but not the continuation.
        EXPECT_EQ(run.out->continuationBytes().size(), 5004u);
    }
}

// A page record whose capacity is far larger than what it holds costs
// address space from the page allocator, never general memory.
TEST(SnapshotDecode, LargePageCapacityComesFromThePageAllocator) {
    TestTerminal t(80, 4, [](auto &o) { o.max_scrollback_bytes.reset(); });
    addHistory(*t, ScreenKey::primary, 700); // an active page and a history page
    auto w = SnapshotWriter::parse(encode(*t)).value();
    // The first page record is the active page and the second belongs to the history, so the two
    // phases each meet an oversized capacity.
    for (size_t nth : {0, 1}) {
        auto &p = w.at(record::kPage, nth).payload;
        test_support::putLe<uint32_t>(p, 16, 256u << 20); // string bytes
    }
    Decoding run;
    ASSERT_TRUE(run.decode(w.bytes())) << run.errorName();
    // General and page memory are counted by separate allocators. The 256 MiB of string capacity
    // must appear in the second one and leave requests in the first below 1 MiB.
    EXPECT_LT(run.alloc.largestRequest(), uint64_t{1} << 20);
    EXPECT_GE(run.pages.largestRequest(), uint64_t{256} << 20);
    const Screen &s = *run.t().screens.active;
    // A page this large does not fit a standard block, so the list has to know it as non-standard.
    // The rows compared below show that its contents are still read as usual.
    EXPECT_TRUE(s.pages.first->non_standard);
    EXPECT_TRUE(s.pages.last->non_standard);
    EXPECT_EQ(allRows(s), allRows(t.screen()));
}

// Every allocation of a decode refused in turn, general and page memory:
// the decode either succeeds or fails with OutOfMemory, and leaves nothing.
TEST(SnapshotDecode, OutOfMemoryAnywhereLeavesNothing) {
    TestTerminal t(80, 5, [](auto &o) { o.max_scrollback_bytes.reset(); });
    // Text, a link, a style, a title, history, a second screen and a continuation are all present,
    // so that the decode allocates for each of them and every such allocation gets its turn to
    // fail.
    test_support::putText(t.screen(), 0, 0, "text");
    ASSERT_TRUE(t.screen().startHyperlink("https://x/", std::nullopt).ok());
    t.screen().cursor.style.flags = Style::Flags::bold;
    ASSERT_TRUE(t.screen().manualStyleUpdate().ok());
    ASSERT_TRUE(t->setTitle("title").ok());
    addHistory(*t, ScreenKey::primary, 700);
    Screen *alt = addAlternate(t, true);
    ASSERT_NE(alt, nullptr);
    test_support::putText(*alt, 0, 2, "alt");
    const Bytes snapshot = encode(*t, "\x1b[1");
    for (bool pages : {false, true}) {
        // There is no upper bound in the loop itself. Once n is larger than the number of
        // allocations a decode makes, nothing is refused, the decode must succeed, and the loop
        // ends.
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE((pages ? "page allocation " : "allocation ") + std::to_string(n));
            Decoding run;
            (pages ? run.pages : run.alloc).failNth(n);
            const bool ok = run.decode(snapshot);
            if ((pages ? run.pages : run.alloc).refused() == 0) {
                ASSERT_TRUE(ok) << run.errorName();
                break;
            }
            // Success after a refusal is allowed, as an allocation may be one the decoder can do
            // without. A failure, though, must be reported as OutOfMemory and not as damaged
            // input.
            if (!ok) {
                EXPECT_EQ(run.error, lib::Error::OutOfMemory) << run.errorName();
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Phase two

TEST(SnapshotDecode, HistoryOfBothScreensInOrder) {
    TestTerminal t(80, 6, [](auto &o) { o.max_scrollback_bytes.reset(); });
    addHistory(*t, ScreenKey::primary, 2000, 'p'); // three history pages
    Screen *alt = addAlternate(t, false);
    ASSERT_NE(alt, nullptr);
    // The alternate keeps no scrollback of its own making; give it one
    // page, which fits the two pages a list without scrollback may hold.
    alt->pages.limits.max_bytes = UINT64_MAX;
    addHistory(*t, ScreenKey::alternate, 700, 'a');
    const Bytes s1 = encode(*t);

    Stepper st(s1);
    ASSERT_TRUE(st.ready()) << st.run.errorName();
    const PageList &primary = st.run.t().screens.slots[0]->pages;
    // Kept as an anchor: pages from phase two have to be linked in front of this one.
    const PageList::Node *first_active = primary.first;
    // Only the active pages so far.
    EXPECT_EQ(primary.total_rows, primary.first->page.size.rows);

    std::vector<std::pair<int, uint32_t>> items;
    const PageList::Node *prev_first = first_active;
    for (;;) {
        auto step = st.next();
        ASSERT_TRUE(step.ok()) << lib::errorName(step.error());
        if (!step->more) break;
        ASSERT_EQ(step->kind, Step::Kind::page);
        items.emplace_back(static_cast<int>(step->page.key), step->page.remaining);
        ASSERT_NE(step->page.node, nullptr);
        const PageList &pl = st.run.t().screens.slots[static_cast<size_t>(step->page.key)]->pages;
        if (step->page.key == ScreenKey::primary) {
            // History arrives newest first, so each page becomes the new head and its successor
            // must be the head of the round before. For the first page that is the first active
            // page.
            EXPECT_EQ(pl.first->next, prev_first); // in front of the last one
            prev_first = pl.first;
        }
        EXPECT_EQ(pl.first, step->page.node);
    }
    // One item per page, each screen's history counted down to 0.
    const std::vector<std::pair<int, uint32_t>> want_items{{0, 2}, {0, 1}, {0, 0}, {1, 0}};
    EXPECT_EQ(items, want_items);
    EXPECT_EQ(st.decoder.phase(), snap::Decoder::Phase::done);
    // Calling on after the end is allowed and repeats the same answer: success, nothing more, no
    // item.
    auto again = st.next();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->more);
    EXPECT_EQ(again->kind, Step::Kind::none);

    for (size_t k = 0; k < 2; ++k) {
        const Screen &want = *t->screens.slots[k], &got = *st.run.t().screens.slots[k];
        EXPECT_EQ(allRows(got), allRows(want)) << "screen " << k;
        EXPECT_EQ(got.pages.total_rows, want.pages.total_rows);
    }
    EXPECT_TRUE(sameDescription(describe(st.run.t()), describe(*t)));
}

TEST(SnapshotDecode, PhaseTwoBeforeAndAfter) {
    TestTerminal t(20, 4);
    Stepper st(encode(*t));
    TestTerminal other(5, 5);
    // No terminal exists before phase one, so an unrelated one is passed just to make the call.
    // The refusal does no harm to the decoder, as the ready() that follows succeeds.
    auto early = st.decoder.next(st.run.alloc.handle(), *other);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error(), lib::Error::DecoderNotReady);
    ASSERT_TRUE(st.ready());
    // Phase one can run only once per decoder; a second call is refused even though the first went
    // well.
    auto again = st.decoder.ready(st.run.alloc.handle(), nullptr, st.run.options);
    EXPECT_FALSE(again.ok());
}

// A snapshot cut right after the ready record is whole for phase one; the
// first history record is missing for phase two.
TEST(SnapshotDecode, CutAfterReady) {
    TestTerminal t(20, 4);
    auto w = SnapshotWriter::parse(encode(*t)).value();
    // The ready record itself is kept; the continuation, history and end records are placed around
    // it so that only phase two is affected by the cut.
    w.records.resize(w.find(record::kReady) + 1);
    Stepper st(w.bytes());
    ASSERT_TRUE(st.ready()) << st.run.errorName();
    auto step = st.next();
    ASSERT_FALSE(step.ok());
    EXPECT_EQ(step.error(), lib::Error::EndOfStream);
    // The first failure carries the real cause. After it the decoder stays failed and says only
    // that, so a caller must keep the first error.
    auto after = st.next();
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(), lib::Error::DecoderFailed);
}

// A read error met while reading ahead after a page is the next call's: the
// page just read is attached and stays.
TEST(SnapshotDecode, ReadAheadErrorIsReportedByTheNextCall) {
    TestTerminal t(80, 4, [](auto &o) { o.max_scrollback_bytes.reset(); });
    addHistory(*t, ScreenKey::primary, 2000);
    auto w = SnapshotWriter::parse(encode(*t)).value();
    const size_t second_history_page = historyPage(w, 1);
    ASSERT_NE(second_history_page, SnapshotWriter::npos);
    w.records[second_history_page].checksum = 99; // header fine, checksum not
    Bytes bytes = w.bytes();

    // Cut inside the record header right after the first history page.
    auto cut = SnapshotWriter::parse(bytes).value();
    // The second history page and everything behind it are dropped, which leaves the first history
    // page as the last whole record.
    cut.records.resize(second_history_page);
    Bytes short_bytes = cut.bytes();
    short_bytes.push_back(3); // half a tag

    Stepper st(short_bytes);
    ASSERT_TRUE(st.ready());
    // The page is complete, so this call succeeds although the bytes after it are broken. If the
    // error were reported here, the caller would not learn of a page that is already in the list.
    auto page = st.next();
    ASSERT_TRUE(page.ok()) << lib::errorName(page.error());
    ASSERT_EQ(page->kind, Step::Kind::page);
    ASSERT_NE(page->page.node, nullptr);
    EXPECT_EQ(st.run.t().screens.slots[0]->pages.first, page->page.node);
    auto failed = st.next();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), lib::Error::EndOfStream);
    // The failed call must not take back what was attached earlier: the head of the list is still
    // the same page.
    EXPECT_EQ(st.run.t().screens.slots[0]->pages.first, page->page.node);

    // The damaged page itself fails the call that reads it.
    Decoding whole;
    // This run uses the full bytes, in which the second page is present with a checksum of 99. Its
    // header can be read ahead without trouble, so the error appears when the payload is read.
    EXPECT_FALSE(whole.decode(bytes));
    EXPECT_EQ(whole.error, lib::Error::InvalidChecksum);
}

// History past the decoded list's limits: the newest pages are attached,
// every older one is dropped, and the decode succeeds.
TEST(SnapshotDecode, LimitsDropTheOldestHistory) {
    TestTerminal t(80, 5, [](auto &o) { o.max_scrollback_bytes.reset(); });
    addHistory(*t, ScreenKey::primary, 5000); // nine pages of 573 rows
    const Bytes base = encode(*t);
    const auto want = allRows(t.screen());

    // Offsets 95 and 87 are the row and byte limits of the terminal record. Patching them in the
    // snapshot gives the decoded list tighter limits than the terminal that wrote it.
    struct Case {
        const char *name;
        size_t offset;
        uint64_t limit;
    };
    const Case cases[] = {{"rows", 95, 2000}, {"bytes", 87, 6 * 397'312}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto w = SnapshotWriter::parse(base).value();
        test_support::putLe<uint64_t>(w.records[0].payload, c.offset, c.limit);
        Stepper st(w.bytes());
        ASSERT_TRUE(st.ready());
        uint32_t attached = 0, dropped = 0;
        for (;;) {
            auto step = st.next();
            ASSERT_TRUE(step.ok()) << lib::errorName(step.error());
            if (!step->more) break;
            // A page past the limit is still reported as a step, but without a node: it was read
            // and then dropped.
            if (step->page.node) {
                // Pages arrive newest first. Attaching an older one after a drop would leave a
                // hole in the history, so once a page is dropped the older ones must be dropped
                // too.
                EXPECT_EQ(dropped, 0u) << "a page attached after one was dropped";
                ++attached;
            } else {
                ++dropped;
            }
        }
        EXPECT_GT(attached, 0u);
        EXPECT_GT(dropped, 0u);
        const PageList &pl = st.run.t().screens.slots[0]->pages;
        // The row limit applies to the history alone, so the visible rows are subtracted. With a
        // limit of 2000 and 5 visible rows the list may hold 2005.
        EXPECT_LE(pl.total_rows - pl.rows, pl.limits.effectiveRows());
        EXPECT_LE(pl.page_bytes, pl.limits.effectiveBytes());
        // What is left is the newest part of the history.
        const auto got = allRows(*st.run.t().screens.slots[0]);
        // Stops the test here if there are more rows than expected, because the iterator below
        // would then lie before the start of want.
        ASSERT_LE(got.size(), want.size());
        EXPECT_TRUE(
            std::equal(got.begin(), got.end(), want.end() - static_cast<ptrdiff_t>(got.size())));
    }
}

// Between the phases the caller may change the terminal: history goes only
// to the screen phase one built, at the width phase one had.
TEST(SnapshotDecode, ScreenChangedBetweenPhases) {
    TestTerminal t(80, 4, [](auto &o) { o.max_scrollback_bytes.reset(); });
    addHistory(*t, ScreenKey::primary, 1500);
    Screen *alt = addAlternate(t, false);
    ASSERT_NE(alt, nullptr);
    // Without this the alternate would not keep the rows added next, and there would be no second
    // history for the cases to tell apart.
    alt->pages.limits.max_bytes = UINT64_MAX;
    addHistory(*t, ScreenKey::alternate, 700);
    const Bytes s1 = encode(*t);

    struct Case {
        const char *name;
        std::function<void(Terminal &, const lib::allocator::Allocator &)> change;
        // For each screen, whether its history is expected to be attached: index 0 is the primary,
        // index 1 the alternate.
        std::array<bool, 2> attached;
    };
    const Case cases[] = {
        {"nothing", [](Terminal &, auto &) {}, {true, true}},
        {"alternate removed",
         [](Terminal &d, auto &a) { d.screens.remove(ScreenKey::alternate, a); },
         {true, false}},
        {"primary replaced",
         [](Terminal &d, auto &) { ++d.screens.generation[0]; }, // what a replacement does
         {false, true}},
        {"width changed", [](Terminal &d, auto &) { d.cols = 30; }, {false, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stepper st(s1);
        ASSERT_TRUE(st.ready());
        Terminal &d = st.run.t();
        // One of the cases changes the width by hand. It is remembered here and put back after the
        // loop, so the terminal matches its screens again by the time it is destroyed.
        const uint16_t cols = d.cols;
        c.change(d, st.run.alloc.handle());
        std::array<uint32_t, 2> attached{}, items{};
        for (;;) {
            auto step = st.next();
            ASSERT_TRUE(step.ok()) << lib::errorName(step.error());
            if (!step->more) break;
            const auto k = static_cast<size_t>(step->page.key);
            // Every page counts as an item, attached or not. The records of a removed or replaced
            // screen are still read, as the decoder has to get past them to reach what follows.
            ++items[k];
            if (step->page.node) ++attached[k];
        }
        d.cols = cols;
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_GT(items[k], 0u) << k;
            // Together the two checks demand all or nothing: a screen's pages are either all
            // attached or none are. A mixture would fail one of them.
            EXPECT_EQ(attached[k] == items[k], c.attached[k]) << k;
            EXPECT_EQ(attached[k] == 0, !c.attached[k]) << k;
        }
    }
}

TEST(SnapshotDecode, CompressedHistoryButTheViewportsPage) {
    TestTerminal t(80, 5, [](auto &o) { o.max_scrollback_bytes.reset(); });
    addHistory(*t, ScreenKey::primary, 3000);
    // The reference is a decode without compression, so any difference found below comes from
    // compressing and not from the round trip.
    Decoding plain;
    ASSERT_TRUE(plain.decode(encode(*t)));
    const std::string want = describe(plain.t());

    // With the viewport on the active area every history page is cold; with
    // it at the top of the history, each page is the viewport's when it
    // arrives.
    for (const auto viewport : {PageList::Viewport::active, PageList::Viewport::top}) {
        Stepper st(encode(*t));
        // The option is set before ready(), since that is the call that receives it; it takes
        // effect on the pages of phase two.
        st.run.options.compress_history = true;
        ASSERT_TRUE(st.ready());
        PageList &pl = st.run.t().screens.slots[0]->pages;
        // The viewport is moved between the phases, so the choice has to be made when a page
        // arrives and not once in phase one.
        pl.viewport = viewport;
        for (;;) {
            auto step = st.next();
            ASSERT_TRUE(step.ok());
            if (!step->more) break;
        }
        size_t compressed = 0, pages = 0;
        for (const PageList::Node *n = pl.first; n; n = n->next, ++pages)
            if (n->compressed) ++compressed;
        ASSERT_GT(pages, 3u);
        // In the first round every page but the last, which holds the active area, is compressed.
        // In the second each page becomes the head of the list on arrival, where the viewport
        // stands, so the count is 0.
        EXPECT_EQ(compressed, viewport == PageList::Viewport::active ? pages - 1 : 0);
        EXPECT_FALSE(pl.last->compressed);
        // The viewport goes back to where the reference terminal has it, so that the descriptions
        // differ only if compression changed the contents.
        pl.viewport = PageList::Viewport::active;
        EXPECT_TRUE(sameDescription(describe(st.run.t()), want));
    }
}

TEST(SnapshotDecode, AttachingMovesTheListOn) {
    TestTerminal t(80, 4, [](auto &o) { o.max_scrollback_bytes.reset(); });
    addHistory(*t, ScreenKey::primary, 1500);
    Stepper st(encode(*t));
    ASSERT_TRUE(st.ready());
    PageList &pl = st.run.t().screens.slots[0]->pages;
    // Set to the largest value, so the single step made by attaching one page shows both that the
    // counter moves and that it wraps to 0.
    pl.generation = PageList::kGenerationMask; // wraps at 48 bits
    pl.viewport = PageList::Viewport::pin;
    pl.viewport_row_cache = 5;
    auto step = st.next();
    ASSERT_TRUE(step.ok());
    ASSERT_NE(step->page.node, nullptr);
    EXPECT_EQ(pl.generation, 0u);
    // The cached row counts from the top of the list. A page added in front moves the same place
    // down by that page's rows, so 5 has to become 5 plus that number.
    EXPECT_EQ(*pl.viewport_row_cache, 5u + step->page.node->page.size.rows);
    pl.viewport = PageList::Viewport::active;
}

TEST(SnapshotDecode, PromptsInTheHistoryMarkTheScreen) {
    TestTerminal t(80, 4, [](auto &o) { o.max_scrollback_bytes.reset(); });
    addHistory(*t, ScreenKey::primary, 1500);
    // The mark is put in the oldest page, which arrives in phase two. After phase one the flag
    // must still be false, and only reading the history may set it.
    t->screens.slots[0]->pages.first->page.getRow(3)->setSemanticPrompt(
        Row::SemanticPrompt::prompt);
    Stepper st(encode(*t));
    ASSERT_TRUE(st.ready());
    EXPECT_FALSE(st.run.t().screens.slots[0]->semantic_prompts_seen);
    for (;;) {
        auto step = st.next();
        ASSERT_TRUE(step.ok());
        if (!step->more) break;
    }
    EXPECT_TRUE(st.run.t().screens.slots[0]->semantic_prompts_seen);
}

// Kitty records that name no stored image reach nothing: an empty storage
// record, a history placement and payloads of an image never stored are
// read through with their checksums verified, and a payload is reported as
// 0 bytes installed.
TEST(SnapshotDecode, KittyRecordsOfUnknownImagesArePassedOver) {
    TestTerminal t(80, 4, [](auto &o) { o.max_scrollback_bytes.reset(); });
    addHistory(*t, ScreenKey::primary, 1500);
    auto w = SnapshotWriter::parse(encode(*t)).value();
    SnapshotBytes payload;
    // Screen key 0, image id 42, slot 1 and a data length of 4, followed by the four data bytes.
    // The id and slot come back in the step even though nothing is installed.
    test_support::appendLe<uint16_t>(payload, 0);
    test_support::appendLe<uint32_t>(payload, 42);
    test_support::appendLe<uint32_t>(payload, 1);
    test_support::appendLe<uint64_t>(payload, 4);
    test_support::appendBytes(payload, "rgba");
    SnapshotBytes storage;
    test_support::appendLe<uint16_t>(storage, 0);
    test_support::appendLe<uint32_t>(storage, 7);
    test_support::appendLe<uint32_t>(storage, 3);
    test_support::appendLe<uint32_t>(storage, 0);
    test_support::appendLe<uint32_t>(storage, 0);
    test_support::appendLe<uint8_t>(storage, 0);
    SnapshotBytes placements;
    test_support::appendLe<uint16_t>(placements, 0);
    // One placement is announced and it names image 42, the same image as the payload. No storage
    // record declares that image, so the placement has nothing to refer to.
    test_support::appendLe<uint32_t>(placements, 1);
    test_support::appendLe<uint32_t>(placements, 42);
    test_support::appendLe<uint8_t>(placements, 1);
    test_support::appendLe<uint32_t>(placements, 5);
    test_support::appendLe<uint8_t>(placements, 0);
    test_support::appendLe<uint16_t>(placements, 0);
    test_support::appendLe<uint16_t>(placements, 0);
    for (int i = 0; i < 9; ++i)
        test_support::appendLe<uint32_t>(placements, 0);
    // The four inserts cover the places where such records may stand: before the continuation,
    // behind a history page, before the end record and before the first history record. Each
    // position is searched for at the moment of its insert, so earlier inserts do not shift it.
    w.insert(w.find(record::kContinuation), record::kKittyStorage, storage);
    w.insert(historyPage(w) + 1, record::kKittyPlacements, placements);
    w.insert(w.find(record::kEnd), record::kKittyPayload, payload);
    w.insert(w.find(record::kHistory), record::kKittyPayload, payload);

    Stepper st(w.bytes());
    ASSERT_TRUE(st.ready()) << st.run.errorName();
    std::vector<Step::Kind> kinds;
    for (;;) {
        auto step = st.next();
        ASSERT_TRUE(step.ok()) << lib::errorName(step.error());
        if (!step->more) break;
        kinds.push_back(step->kind);
        if (step->kind == Step::Kind::payload) {
            EXPECT_EQ(step->payload.bytes, 0u);
            EXPECT_EQ(step->payload.image_id, 42u);
            EXPECT_EQ(step->payload.slot, 1u);
        }
    }
    ASSERT_GE(kinds.size(), 3u);
    // The first and last steps are the payloads placed before the history and before the end
    // record. The pages lie between them, so steps are reported in the order of the records.
    EXPECT_EQ(kinds.front(), Step::Kind::payload);
    EXPECT_EQ(kinds.back(), Step::Kind::payload);

    for (uint16_t tag : {record::kKittyStorage, record::kKittyPlacements, record::kKittyPayload}) {
        SCOPED_TRACE(tag);
        // Each round damages a copy, so exactly one record has a wrong checksum. Being of no use
        // to the terminal does not exempt a record from the check.
        auto damaged = w;
        damaged.at(tag).checksum = 5;
        Decoding run;
        EXPECT_FALSE(run.decode(damaged.bytes()));
        EXPECT_EQ(run.error, lib::Error::InvalidChecksum);
    }
}

// ---------------------------------------------------------------------------
// Round trips

// Text as a program prints it: runs of narrow, wide, combining, joining and
// emoji code points, one at a time or as a run, wrapping at the margin and
// scrolling rows into the history at the bottom.
void randomPrint(TestTerminal &t, test_support::Chooser &c) {
    // Beside a space and some narrow and wide characters, these include a combining accent, the
    // zero width joiner, the emoji variation selector and two regional indicators that form a flag
    // when they meet.
    static constexpr uint32_t kOthers[] = {' ',    0xE9,   0x2500,  0x4E00, 0xFF21,  0x301,
                                           0x200D, 0xFE0F, 0x1F600, 0x2764, 0x1F1FA, 0x1F1F8};
    // Between one code point and three rows' worth, so a run often wraps, and near the bottom it
    // scrolls rows into the history.
    std::vector<uint32_t> run(1 + c.below(3u * t->cols));
    // About three in four are letters; the rest come from the table, which puts joining and
    // combining characters behind arbitrary neighbours.
    for (auto &cp : run)
        cp = c.below(4) ? 'a' + c.below(26) : kOthers[c.below(std::size(kOthers))];
    // A refused allocation ends the run; the terminal stays consistent.
    if (c.below(2)) {
        (void)t->printSlice(run);
    } else {
        for (uint32_t cp : run)
            if (!t->print(cp).ok()) break;
    }
}

// Random terminals built through their own operations, on both screens:
// S1 = encode(T), S2 = encode(decode(S1)), S3 = encode(decode(S2)). The first
// decode renders like T; S2 and S3 are the same bytes.
TEST(SnapshotDecode, RandomTerminalsRoundTrip) {
    const uint32_t seeds = test_support::scaled(60u, 12u);
    uint32_t encoded = 0;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Every random choice is drawn from the seed that the trace names, so a failing terminal
        // can be built again from its number.
        SeededChooser c(seed);
        const auto cols = static_cast<uint16_t>(10 + c.below(110));
        const auto rows = static_cast<uint16_t>(3 + c.below(30));
        TestTerminal t(cols, rows, [](auto &o) { o.max_scrollback_bytes.reset(); });
        const uint32_t steps = test_support::scaled(400u, 8u);
        const auto step = [&] {
            if (c.below(4) == 0)
                randomPrint(t, c);
            else
                test_support::randomTerminalOperation(t, c);
        };
        for (uint32_t i = 0; i < steps; ++i)
            step();
        if (c.below(2)) {
            // The pointer is taken before the alternate becomes active, because it is needed to
            // switch back. The steps that follow act on the alternate.
            Screen *primary = t->screens.slots[0];
            ASSERT_NE(addAlternate(t, true), nullptr);
            for (uint32_t i = 0; i < steps / 2; ++i)
                step();
            // The operations grow pages freely; an alternate screen keeps no
            // scrollback, and a decoded one drops what it would not keep. (A
            // full reset among the operations removed the screen.)
            if (Screen *alt = t->screens.get(ScreenKey::alternate)) {
                alt->pages.eraseHistory();
                // Erasing rows above the active area changes the list under the cursor, so it
                // takes its position anew before the encoder reads it.
                alt->cursorReload();
            }
            if (c.below(2)) {
                // Pointer and key describe the same choice and have to be changed together. Half
                // of these terminals are thus encoded with the alternate present but not active.
                t->screens.active = primary;
                t->screens.active_key = ScreenKey::primary;
            }
        }
        // Some cold pages, compressed.
        for (PageList::Node *n = t->screens.slots[0]->pages.first; n; n = n->next)
            if (c.below(3) == 0 && n->next) t->screens.slots[0]->pages.compressPage(n);

        lib::StringWriter out;
        ModelScanner scanner;
        // The encoder is called directly, as the helper above would report a refused state as a
        // failure.
        if (!snap::encode(lib::allocator::Allocator::cHeap(), out, *t, std::nullopt, &scanner))
            continue; // a state the format refuses; the encoder's tests cover those
        ++encoded;
        const Bytes s1(out.out.begin(), out.out.end());

        Decoding r1;
        ASSERT_TRUE(r1.decode(s1)) << r1.errorName();
        EXPECT_TRUE(sameDescription(describe(r1.t()), describe(*t)));
        for (size_t k = 0; k < 2; ++k) {
            const Screen *s = r1.t().screens.get(static_cast<ScreenKey>(k));
            for (const PageList::Node *n = s ? s->pages.first : nullptr; n; n = n->next) {
                // The cursor holds one reference of its own on its page.
                test_support::HeldReferences held;
                // The integrity check compares counted references with those held by cells. The
                // cursor's own style and link references would look like surplus, so they are
                // declared; id 0 means none and holds no reference.
                if (n == s->cursor.page_pin->node) {
                    if (s->cursor.style_id) held.styles[s->cursor.style_id] = 1;
                    if (s->cursor.hyperlink_id) held.hyperlinks[s->cursor.hyperlink_id] = 1;
                }
                const auto problems = test_support::pageIntegrity(n->page, held);
                ASSERT_TRUE(problems.empty()) << "screen " << k << ": " << problems.front();
            }
        }
        const Bytes s2 = encode(r1.t());
        Decoding r2;
        ASSERT_TRUE(r2.decode(s2)) << r2.errorName();
        const Bytes s3 = encode(r2.t());
        // From the second encoding on the bytes no longer change. S1 is compared by description
        // only, because the original's pages may be laid out differently from the decoded ones.
        EXPECT_EQ(s2, s3);
        EXPECT_TRUE(sameDescription(describe(r2.t()), describe(*t)));
    }
    // Refused states are skipped above, so this keeps the test from passing with little tested: of
    // 60 seeds at least 45 must have been encoded.
    EXPECT_GE(encoded, seeds * 3 / 4);
}

// A random VT stream as programs write one: text of every width, SGR,
// hyperlinks, cursor motion, margins, erasing and editing, scrolling,
// titles, prompt marks, modes and alternate-screen switches.
std::string randomVt(std::mt19937 &rng, uint16_t cols, uint16_t rows, size_t pieces) {
    // pick gives 0 to n - 1 and num gives 1 to n as text, which suits parameters counted from 1. n
    // must not be 0, as it is the divisor.
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const auto num = [&](uint32_t n) { return std::to_string(1 + pick(n)); };
    const std::string E = "\x1b";
    std::string out;
    for (size_t i = 0; i < pieces; ++i) {
        // Text takes four of the 22 numbers, so it is more frequent than any other kind of output.
        switch (pick(22)) {
        case 0:
        case 1:
        case 2:
        case 3: {
            static const char *const kText[] = {"a",
                                                "Zq",
                                                " ",
                                                "\xc3\xa9",
                                                "\xe2\x94\x80",
                                                "\xe4\xb8\x80",
                                                "\xef\xbc\xa1",
                                                "e\xcc\x81",
                                                "\xf0\x9f\x98\x80",
                                                "\xe2\x9d\xa4\xef\xb8\x8f",
                                                "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8",
                                                "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"};
            // Each round appends a letter two times out of three and otherwise an entry of the
            // table, whose 12 strings are whole characters or clusters in UTF-8.
            for (uint32_t n = 1 + pick(2u * cols); n > 0; --n)
                out += pick(3) ? std::string(1, char('a' + pick(26))) : kText[pick(12)];
            break;
        }
        case 4: {
            static const char *const kSgr[] = {"0",     "1",         "3",      "4",  "4:3",
                                               "7",     "9",         "22",     "31", "42",
                                               "38;5;", "48;2;1;2;", "58;5;9", "53"};
            std::string p = kSgr[pick(14)];
            // Entries that end in a semicolon lack their last number: 38;5; becomes a random
            // palette index and 48;2;1;2; gets a random blue part.
            if (p.back() == ';') p += std::to_string(pick(256));
            out += E + "[" + p + "m";
            break;
        }
        case 5:
            // Half the links carry one of three ids, and the URIs come from a pool of 20, so the
            // same id turns up with different URIs and the same URI under different ids.
            out += E + "]8;" + (pick(2) ? "id=" + num(3) : "") + ";https://h/" + num(20) + E + "\\";
            break;
        case 6:
            out += E + "]8;;" + E + "\\";
            break;
        case 7:
            // Up to two rows and columns past the screen, so positions that have to be clamped
            // occur as well.
            out += E + "[" + num(rows + 2) + ";" + num(cols + 2) + "H";
            break;
        case 8:
            out += "\r\n";
            break;
        case 9:
            out += std::string(1 + pick(rows), '\n');
            break;
        case 10:
            out += E + "[" + std::to_string(pick(4)) + (pick(2) ? "J" : "K");
            break;
        case 11:
            out += E + "[" + num(4) + "LMP@XST"[pick(7)];
            break;
        case 12:
            // Top and bottom are drawn independently, so reversed or one-row regions are part of
            // the stream and have to be handled by the terminal.
            out += E + "[" + num(rows) + ";" + num(rows) + "r";
            break;
        case 13:
            // The margin mode is switched on first. Without it the sequence ending in s would save
            // the cursor instead of setting the left and right margins.
            out += E + "[?69h" + E + "[" + num(cols) + ";" + num(cols) + "s";
            break;
        case 14:
            out += E + "[?69l";
            break;
        case 15:
            out += E + "[?1049" + (pick(2) ? "h" : "l");
            break;
        case 16:
            out += E + (pick(2) ? "7" : "8");
            break;
        case 17:
            out += E + "]2;title " + num(9) + "\x07";
            break;
        case 18:
            out += E + "]133;" + "ABC"[pick(3)] + E + "\\";
            break;
        case 19:
            // Switches automatic wrapping (?7) or insert mode (4) on or off, both of which change
            // how the text printed afterwards is placed.
            out += E + "[" + (pick(2) ? "?7" : "4") + (pick(2) ? "h" : "l");
            break;
        case 20:
            out += "\t";
            break;
        case 21:
            out += E + "[" + std::to_string(pick(7)) + " q";
            break;
        }
    }
    return out;
}

// Terminals built from random VT streams written in random pieces and cut
// anywhere, so the stream holds a continuation of its own:
// S1 = encode(T, continuation), S2 = encode(decode(S1)), S3 =
// encode(decode(S2)). The first decode renders like T and gives the
// continuation back; S2 and S3 are the same bytes. Continuations are checked
// by the stream's own boundary scanner.
TEST(SnapshotDecode, RandomVtStreamsRoundTrip) {
    using terminal::snapshot::continuation::BoundaryScannerAdapter;
    const uint32_t seeds = test_support::scaled(150u, 10u);
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed * 7919);
        const auto cols = static_cast<uint16_t>(10 + rng() % 100);
        const auto rows = static_cast<uint16_t>(3 + rng() % 30);
        test_support::VtTerminal vt(cols, rows, [](auto &o) { o.max_scrollback_bytes.reset(); });
        // Must be set before the first write, so that the stream can keep what is left open. 1 MiB
        // is far more than any sequence written here needs.
        vt.stream.setContinuationMaxBytes(lib::allocator::Allocator::cHeap(), 1 << 20);
        std::string input = randomVt(rng, cols, rows, test_support::scaled(300u, 6u));
        // Cut inside a last sequence or character.
        static const char *const kOpen[] = {
            "\x1b[1;3", "\x1b]2;half a title", "\x1b]8;;https://h/", "\xe4\xb8", "\x1bP1$q", "\x1b",
            ""};
        // A prefix without its end is appended, so the stream is left inside a sequence or a
        // character. The empty entry keeps the case with nothing open.
        input += kOpen[rng() % std::size(kOpen)];
        for (size_t pos = 0; pos < input.size();) {
            // Pieces of 1 to 64 bytes, so sequences and characters are split at arbitrary places
            // and the tracked continuation has to be put together from several writes.
            const size_t n = std::min(input.size() - pos, size_t{1 + rng() % 64});
            const auto piece = std::string_view(input).substr(pos, n);
            vt.write(piece);
            // As the terminal handle does after every write.
            vt.stream.trackContinuation(
                std::span(reinterpret_cast<const uint8_t *>(piece.data()), piece.size()));
            pos += n;
        }
        // Checked before encoding, so a page already inconsistent after the writes is not taken
        // for an error of the snapshot code.
        ASSERT_TRUE(vt.integrity().empty()) << vt.integrity().front();
        lib::StringWriter cont;
        ASSERT_TRUE(vt.stream.writeContinuation(cont).ok());
        ASSERT_TRUE(cont.flush().ok());
        const Terminal &t = vt.terminal();

        std::optional<std::span<const uint8_t>> c;
        // When nothing is open the encoder gets no continuation, just as the file-level encode
        // does for an empty text.
        if (!cont.out.empty())
            c = std::span(reinterpret_cast<const uint8_t *>(cont.out.data()), cont.out.size());
        // Hides the file-level encode inside this test. All three encodings use the same
        // continuation c and the stream's own scanner, made anew for each call.
        const auto encode = [&](const Terminal &from) {
            BoundaryScannerAdapter scanner;
            lib::StringWriter out;
            const auto st =
                snap::encode(lib::allocator::Allocator::cHeap(), out, from, c, &scanner);
            EXPECT_TRUE(st.ok()) << lib::errorName(st.error());
            return Bytes(out.out.begin(), out.out.end());
        };
        const Bytes s1 = encode(t);

        // One scanner per decode, declared before the decodings that keep a pointer to it in their
        // options, so that it is destroyed after them.
        BoundaryScannerAdapter scanner1, scanner2;
        Decoding r1;
        r1.options.scanner = &scanner1;
        ASSERT_TRUE(r1.decode(s1)) << r1.errorName();
        EXPECT_TRUE(sameDescription(describe(r1.t()), describe(t)));
        // The continuation is not part of the terminal's description, so it is compared on its
        // own, by length and bytes.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(r1.out->continuation),
                              r1.out->continuation_len),
                  cont.out);
        const Bytes s2 = encode(r1.t());
        Decoding r2;
        r2.options.scanner = &scanner2;
        ASSERT_TRUE(r2.decode(s2)) << r2.errorName();
        EXPECT_EQ(s2, encode(r2.t()));
    }
}

} // namespace

} // namespace decoder_test
