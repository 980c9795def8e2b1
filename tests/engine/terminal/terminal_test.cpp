// The terminal object: creation with its options, teardown, title and
// working directory, and full reset (what it changes, what it keeps, its
// counters, and its behaviour when no memory is left for new pages).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/failing_alloc.h"
#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/row_dump.h"
#include "support/terminal_checks.h"
#include "support/terminal_fixture.h"
#include "terminal/terminal.h"

namespace terminal_test {

using terminal::CursorStyle;
using terminal::ScreenKey;
using terminal::Terminal;
using terminal::color::RGB;
using test_support::addAlternate;
using test_support::expectSound;
using test_support::FailingAllocator;
using test_support::TestTerminal;

namespace {

// Walks the columns below t.cols in ascending order, so the result can be compared whole with an
// expected list: a missing stop and an extra one both fail the test.
std::vector<uint16_t> stops(const Terminal &t) {
    std::vector<uint16_t> out;
    for (uint16_t c = 0; c < t.cols; ++c)
        if (t.tabstops.get(c)) out.push_back(c);
    return out;
}

// Gives the multiples of 8 strictly below the bound, leaving out column 0. Callers pass the width
// minus one, because the last column holds no stop: 17 columns means a bound of 16 and gives just
// 8, while 18 columns gives 8 and 16. The bound must not exceed 65528, or the 16-bit counter wraps
// to 0 and the loop does not end.
std::vector<uint16_t> every8(uint16_t below) {
    std::vector<uint16_t> out;
    for (uint16_t c = 8; c < below; c += 8)
        out.push_back(c);
    return out;
}

// Grows the primary screen's list by `rows` rows of text and keeps the
// cursor on the active area, as scrolling does.
void addHistory(Terminal &t, uint32_t rows) {
    // Takes slot 0 directly, so the rows go to the primary screen whichever screen is active.
    auto &s = *t.screens.slots[0];
    for (uint32_t i = 0; i < rows; ++i) {
        // A failed ASSERT leaves this helper alone, not the calling test, which runs on with fewer
        // rows than it asked for.
        ASSERT_TRUE(s.pages.grow().ok());
        // The last page is looked up again on each pass, because growth can append a page. The new
        // row is the bottom one of that page, hence the index size.rows - 1 below.
        auto &p = s.pages.last->page;
        *p.getCell(0, p.size.rows - 1) = terminal::page::Cell::init('h');
    }
    s.cursorReload();
}

TEST(TerminalCreate, TabStopsByWidth) {
    struct Case {
        uint16_t cols;
        std::vector<uint16_t> want;
        // Stops are held one bit per column, and widths up to 512 need no extra storage. Beyond
        // that the bytes round up: 513 columns need 1, and 600 need (600 - 512) / 8 = 11.
        size_t overflow_bytes;
    } cases[] = {
        {1, {}, 0},
        {9, {}, 0},
        {10, {8}, 0},
        {16, {8}, 0},
        {17, {8}, 0},
        {18, {8, 16}, 0},
        {80, every8(79), 0},
        {512, every8(511), 0},
        {513, every8(512), 1},
        {600, every8(599), 11},
    };
    for (const auto &c : cases) {
        TestTerminal t(c.cols, 4);
        EXPECT_EQ(stops(*t), c.want) << c.cols << " columns";
        EXPECT_EQ(t->tabstops.overflow_len, c.overflow_bytes) << c.cols << " columns";
        EXPECT_EQ(t->tabstops.cols, c.cols);
    }
}

TEST(TerminalCreate, StateAfterConstruction) {
    TestTerminal t(80, 24);
    EXPECT_EQ(t->cols, 80);
    EXPECT_EQ(t->rows, 24);
    // The bounds are zero-based and inclusive, so 24 rows and 80 columns end at 23 and 79.
    EXPECT_EQ(t->scrolling_region, (terminal::ScrollingRegion{0, 23, 0, 79}));
    EXPECT_EQ(t->screens.active, t->screens.slots[0]);
    EXPECT_TRUE(t->screens.present[0]);
    EXPECT_FALSE(t->screens.present[1]);
    EXPECT_EQ(t->screens.generation[0], 0u);
    EXPECT_EQ(t->screens.generation[1], 0u);
    // Both generation counters exist from the start, even though the alternate screen itself does
    // not. That lets a later removal of the alternate be counted.
    EXPECT_TRUE(t->screens.generation_present[0] && t->screens.generation_present[1]);
    EXPECT_EQ(t->screens.active_key, ScreenKey::primary);

    // The C constructor sets prompt redraw 1 once the terminal is built.
    EXPECT_EQ(t->flags.promptRedraw(), 1);
    EXPECT_TRUE(t->flags.visible());
    EXPECT_TRUE(t->flags.cursorAnchored());
    EXPECT_FALSE(t->flags.paletteChanged());
    EXPECT_FALSE(t->flags.screenCleared());
    EXPECT_EQ(t->flags.keyboard(), 0);
    EXPECT_EQ(t->flags.mouseEvent(), 0);

    // Blink option false: mode 12 off; the rest is the default word.
    EXPECT_EQ(t->modes.defaults, 0x64002204u);
    EXPECT_EQ(t->modes.current, 0x64002204u & ~terminal::mode_bit::kCursorBlink);
    // The defaults and the saved word are compared whole, which shows that the blink option alters
    // the current word alone.
    EXPECT_EQ(t->modes.saved, 0x64002204u);

    EXPECT_TRUE(t->pwd.view().empty());
    EXPECT_TRUE(t->title.view().empty());
    // A fresh terminal points at the shared built-in table itself. It owns a default palette of
    // its own once changeDefault has installed a different one.
    EXPECT_EQ(t->palette.default_palette, &terminal::color::kBuiltInPalette);
    EXPECT_EQ(t->palette.current, terminal::color::kBuiltInPalette);
    EXPECT_EQ(t->palette.mask.count(), 0u);
    EXPECT_FALSE(t->foreground.get() || t->background.get() || t->cursor_color.get());
    EXPECT_EQ(t->glossary.count(), 0u);
    EXPECT_EQ(t->dnd_drop, nullptr);
    EXPECT_EQ(t->status_display, terminal::StatusDisplay::main);
    EXPECT_EQ(t->width_px, 0u);
    EXPECT_EQ(t->height_px, 0u);
    EXPECT_FALSE(t->previous_char);
    EXPECT_EQ(t->mouse_shape, terminal::mouse::Shape::text);
    EXPECT_EQ(static_cast<uint32_t>(t->mouse_shape), 8u);
    EXPECT_TRUE(t->cursor_style_is_default);
    EXPECT_EQ(t->default_cursor_style, CursorStyle::block);

    auto &s = t.screen();
    EXPECT_EQ(s.cursor.x, 0);
    EXPECT_EQ(s.cursor.y, 0);
    EXPECT_EQ(s.cursor.cursor_style, CursorStyle::block);
    EXPECT_FALSE(s.saved_cursor.present);
    EXPECT_EQ(s.charset, terminal::charsets::State{});
    EXPECT_EQ(s.charset.gr, terminal::charsets::Slot::g2);
    EXPECT_FALSE(s.no_scrollback);
    EXPECT_EQ(s.pages.limits.max_bytes, 10'000u);
    EXPECT_EQ(s.kitty_images.total_limit, 10'000'000u);
    EXPECT_EQ(s.kitty_images.load_options,
              (terminal::kitty::graphics_storage::LoadOptions{nullptr, 0, 1, 0}));
    EXPECT_EQ(s.kitty_images.next_image_id, 2'147'483'647u);
    expectSound(*t);
}

TEST(TerminalCreate, OptionsThatShapeTheState) {
    struct Case {
        const char *name;
        // Unset differs from false here: the first row leaves the option empty and still expects
        // blinking, the last row passes false and expects none.
        std::optional<bool> blink;
        uint64_t default_modes;
        CursorStyle style;
        uint8_t keyboard;
        // A limit of exactly 0 is what turns scrollback off. Unset and even a limit of 1 byte both
        // leave no_scrollback false.
        std::optional<uint64_t> scrollback;
        // The blink option wins over the default word in both directions: row two starts from an
        // all-zero word and still ends with the bit set, row three starts from all ones and ends
        // with it clear.
        bool blink_on;
        // The word expected after construction, which can differ from the one passed in: all 64
        // bits set come back as the low 43 bits, (1 << 43) - 1.
        uint64_t defaults;
        bool no_scrollback;
    } cases[] = {
        {"blink unset", std::nullopt, 0x64002204, CursorStyle::bar, 0, std::nullopt, true,
         0x64002204, false},
        {"blink on", true, 0, CursorStyle::underline, 3, 0, true, 0, true},
        {"blink off", false, ~uint64_t{0}, CursorStyle::block, 31, 1, false,
         (uint64_t{1} << 43) - 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(20, 5, [&](Terminal::Options &o) {
            o.default_cursor_blink = c.blink;
            o.default_modes = c.default_modes;
            o.default_cursor_style = c.style;
            o.default_kitty_keyboard_flags = c.keyboard;
            o.max_scrollback_bytes = c.scrollback;
        });
        EXPECT_EQ(t->modes.defaults, c.defaults);
        EXPECT_EQ(t->modeBit(terminal::mode_bit::kCursorBlink), c.blink_on);
        // The blink bit is masked out of both sides because it follows its own option, checked
        // just above. All other bits must equal the defaults.
        EXPECT_EQ(t->modes.current & ~terminal::mode_bit::kCursorBlink,
                  c.defaults & ~terminal::mode_bit::kCursorBlink);
        // The saved word is the built-in constant whatever the defaults are.
        EXPECT_EQ(t->modes.saved, 0x64002204u);
        EXPECT_EQ(t.screen().cursor.cursor_style, c.style);
        EXPECT_EQ(t->flags.keyboard(), c.keyboard);
        EXPECT_EQ(t->default_kitty_keyboard_flags, c.keyboard);
        EXPECT_EQ(t.screen().no_scrollback, c.no_scrollback);
    }
}

// The bits the terminal reads directly are the mode table's bits.
TEST(TerminalModes, DirectBitsMatchTheModeTable) {
    namespace modes = terminal::modes;
    // Insert mode carries the ANSI flag because ANSI and private modes are numbered separately,
    // and the bare number 4 would name a different mode. The other entries are private mode
    // numbers.
    const std::pair<uint64_t, modes::ModeId> bits[] = {
        {terminal::mode_bit::kInsert, modes::kAnsiBit | 4},
        {terminal::mode_bit::kOrigin, 6},
        {terminal::mode_bit::kWraparound, 7},
        {terminal::mode_bit::kCursorBlink, 12},
        {terminal::mode_bit::kReverseWrap, 45},
        {terminal::mode_bit::kReverseWrapExtended, 1045},
        {terminal::mode_bit::kSynchronizedOutput, 2026},
        {terminal::mode_bit::kGraphemeCluster, 2027},
    };
    // bitOf gives a bit position while the constants are masks, hence the shift. A 64-bit one is
    // needed because positions reach past 31.
    for (const auto &[bit, mode] : bits)
        EXPECT_EQ(bit, uint64_t{1} << modes::bitOf(mode)) << mode;
}

TEST(TerminalCreate, ZeroSizeIsRefusedBeforeAllocating) {
    // Each dimension is zero once on its own and once together with the other, so a check of just
    // one of them would be caught.
    for (auto [cols, rows] : {std::pair<uint16_t, uint16_t>{0, 24}, {80, 0}, {0, 0}}) {
        FailingAllocator alloc, pages(FailingAllocator::Kind::pages);
        auto o = test_support::cTerminalOptions(cols, rows);
        // Page memory has an allocator of its own. Without this line its requests would bypass the
        // counter that is summed below.
        o.page_alloc = pages.handle();
        auto t = Terminal::init(alloc.handle(), nullptr, o);
        // Stops here on an unexpected success, because error() has a meaning only for a failed
        // result.
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error(), lib::Error::InvalidValue);
        EXPECT_EQ(alloc.calls() + pages.calls(), 0u);
    }
}

// Every allocation of construction refused in turn, of general memory and of
// page memory: construction reports OutOfMemory and gives everything back.
TEST(TerminalCreate, EveryAllocationFailureIsCleanedUp) {
    for (auto kind : {FailingAllocator::Kind::general, FailingAllocator::Kind::pages}) {
        // Has no upper bound in the header: each pass makes fresh allocators and refuses request
        // n. If construction makes k requests of this kind, passes 1 to k must fail and pass k + 1
        // succeeds and leaves the loop.
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(n);
            FailingAllocator alloc, pages(FailingAllocator::Kind::pages);
            (kind == FailingAllocator::Kind::general ? alloc : pages).failNth(n);
            // 600 columns make the tab stops need their overflow bytes, so that allocation is
            // among those refused.
            auto o = test_support::cTerminalOptions(600, 30);
            o.page_alloc = pages.handle();
            auto t = Terminal::init(alloc.handle(), nullptr, o);
            if (t.ok()) {
                expectSound(t.value());
                // The caller hands deinit the same allocator that init was given. The live counts
                // after it then cover the successful path as well as the failed ones.
                t.value().deinit(alloc.handle());
                EXPECT_EQ(alloc.liveBlocks(), 0);
                EXPECT_EQ(pages.liveBlocks(), 0);
                // Success on the first or second pass would mean that hardly anything had been
                // refused. Requiring n of at least 3 proves that two or more failures were really
                // exercised.
                EXPECT_GT(n, 2u);
                break;
            }
            EXPECT_EQ(t.error(), lib::Error::OutOfMemory);
            EXPECT_EQ(alloc.liveBlocks(), 0);
            EXPECT_EQ(pages.liveBlocks(), 0);
            // Ends the test if construction keeps failing, since the loop would otherwise run for
            // ever.
            ASSERT_LT(n, 100u);
        }
    }
}

TEST(TerminalTeardown, FreesEverythingItOwns) {
    FailingAllocator general, pages(FailingAllocator::Kind::pages);
    auto o = test_support::cTerminalOptions(600, 10);
    o.page_alloc = pages.handle();
    auto made = Terminal::init(general.handle(), nullptr, o);
    ASSERT_TRUE(made.ok());
    // Refers to the terminal inside the result object, so that object has to outlive every use of
    // t.
    Terminal &t = made.value();
    auto a = general.handle();

    terminal::Screen::Options so;
    so.cols = 600;
    so.rows = 10;
    so.max_scrollback_bytes = 0;
    so.page_alloc = pages.handle();
    auto alt = terminal::ScreenSet::createScreen(a, nullptr, so);
    ASSERT_TRUE(alt.ok());
    // The screen is installed by hand, which takes both the slot pointer and the presence flag.
    // From here the terminal owns it: nothing else in the test frees it, and the live counts must
    // still reach zero.
    t.screens.slots[1] = alt.value();
    t.screens.present[1] = true;
    ASSERT_TRUE(alt.value()->startHyperlink("https://alt", std::nullopt).ok());

    ASSERT_TRUE(t.setTitle("a title").ok());
    ASSERT_TRUE(t.setPwd("/some/dir").ok());
    terminal::color::Palette custom = terminal::color::kBuiltInPalette;
    // One changed entry makes the palette differ from the built-in one, so the terminal ends up
    // with a default palette of its own to free.
    custom[0] = RGB{1, 2, 3};
    ASSERT_TRUE(t.palette.changeDefault(a, custom).ok());
    ASSERT_TRUE(t.activeScreen().startHyperlink("https://example.com", "id").ok());
    // Created from the same allocator that deinit receives, because teardown has to return the
    // block to where it came from.
    t.dnd_drop = a.create<terminal::kitty::dnd_drop::State>();
    for (auto *b : {&t.dnd_drop->registration, &t.dnd_drop->accepted}) {
        // The recorded capacity has to match the 16 bytes allocated on the next line, as it
        // describes the size of the block.
        b->cap = 16;
        b->bytes = static_cast<uint8_t *>(a.alloc(16, 0));
    }
    {
        terminal::apc::glyph::Glossary::Entry e;
        e.codepoint = 0xE000;
        // The arrays come from the terminal's allocator and their counts equal the allocated
        // lengths. Once the entry is in the glossary they belong to it, and the test does not free
        // them itself.
        e.contour_ends = a.allocArray<uint16_t>(3);
        e.contour_count = 3;
        e.points = a.allocArray<terminal::apc::glyph::Point>(2);
        e.point_count = 2;
        // Room is reserved first because putAssumeCapacity relies on a free place being there
        // already.
        ASSERT_TRUE(t.glossary.ensureUnusedCapacity(a, 1).ok());
        t.glossary.putAssumeCapacity(e);
    }
    // Checks the hand-built state before teardown, so that a mistake in the setup is not taken for
    // a leak.
    expectSound(t);

    t.deinit(a);
    EXPECT_EQ(general.liveBlocks(), 0);
    EXPECT_EQ(pages.liveBlocks(), 0);
}

TEST(TerminalText, TitleAndWorkingDirectory) {
    TestTerminal t(80, 24);
    ASSERT_TRUE(t->setTitle("hello").ok());
    EXPECT_EQ(t->title.view(), "hello");
    // The length counts the terminating zero: five characters plus one. view() leaves it out.
    EXPECT_EQ(t->title.len, 6u);
    EXPECT_EQ(t->title.bytes[5], 0);
    // needed + needed / 2 + 128 bytes on first growth.
    EXPECT_EQ(t->title.cap, 6u + 3u + 128u);
    // Remembered so that later checks can tell a reused buffer from a new one, which equal
    // contents alone would not show.
    uint8_t *buffer = t->title.bytes;

    ASSERT_TRUE(t->setTitle("").ok());
    EXPECT_TRUE(t->title.view().empty());
    // Empty text has length 0, not 1, so no terminator is counted in this case. The buffer stays
    // for the next title.
    EXPECT_EQ(t->title.len, 0u);
    EXPECT_EQ(t->title.bytes, buffer);

    // A longer text that still fits keeps the buffer.
    const std::string fits(100, 'x');
    // 100 characters and the terminator need 101 bytes, which fit in the 137 allocated for
    // "hello".
    ASSERT_TRUE(t->setTitle(fits).ok());
    EXPECT_EQ(t->title.bytes, buffer);
    EXPECT_EQ(t->title.view(), fits);

    // Growing past the capacity: refused memory keeps the old value.
    const std::string big(1000, 'y');
    // 1001 bytes exceed the capacity of 137, so this title has to allocate, and every request from
    // the first one on is refused.
    t.alloc.failFrom(1);
    auto st = t->setTitle(big);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), lib::Error::OutOfMemory);
    // The old title must survive the failure, so the new memory has to be obtained before the old
    // text is touched.
    EXPECT_EQ(t->title.view(), fits);
    t.alloc.never();
    ASSERT_TRUE(t->setTitle(big).ok());
    EXPECT_EQ(t->title.view(), big);
    // Growth is worked out from the bytes needed, not from the old capacity: 1001 + 500 + 128 =
    // 1629, with the half rounded down.
    EXPECT_EQ(t->title.cap, 1001u + 500u + 128u);

    ASSERT_TRUE(t->setPwd("/home/user").ok());
    EXPECT_EQ(t->pwd.view(), "/home/user");
    EXPECT_EQ(t->title.view(), big);
}

// Everything a full reset changes, keeps and counts, in one busy terminal.
TEST(TerminalFullReset, ChangedKeptAndCounted) {
    TestTerminal t(600, 24, [](Terminal::Options &o) {
        // An empty limit means unlimited history, which the last check of this test sees as
        // UINT64_MAX. The options below differ from the usual defaults, so a reset to the
        // configured values can be told from one to fixed values.
        o.max_scrollback_bytes.reset();
        o.default_cursor_style = CursorStyle::underline;
        o.default_kitty_keyboard_flags = 5;
        o.default_modes = 0x64002204 | terminal::mode_bit::kInsert;
    });
    addHistory(*t, 2000);
    auto *alt = addAlternate(t, true);
    ASSERT_NE(alt, nullptr);
    // Taken before the reset and used after it, which holds only because the reset reuses the
    // primary screen object instead of replacing it.
    auto &primary = *t->screens.slots[0];

    // State that reset changes.
    t->width_px = 1234;
    t->height_px = 567;
    t->foreground.override_ = RGB{1, 1, 1};
    t->background.default_ = RGB{2, 2, 2};
    t->cursor_color.override_ = RGB{3, 3, 3};
    terminal::color::Palette custom = terminal::color::kBuiltInPalette;
    // Entry 1 goes into the default palette, entry 2 just into the current one with its mask bit.
    // After the reset entry 1 is still 4, 4, 4, while entry 2 falls back to the built-in colour.
    custom[1] = RGB{4, 4, 4};
    ASSERT_TRUE(t->palette.changeDefault(t.alloc.handle(), custom).ok());
    t->palette.current[2] = RGB{5, 5, 5};
    t->palette.mask.set(2);
    t->flags.setPaletteChanged(true);
    t->flags.setVisible(false);
    t->flags.setCursorAnchored(false);
    t->flags.setMouseEvent(3);
    t->flags.setKeyboard(31);
    t->flags.setSpare(true);
    // The default and the current checksum value differ on purpose: the reset has to copy 7 over
    // the 3.
    t->flags.setChecksumDefault(7);
    t->flags.setChecksum(3);
    t->modes.current = 0;
    t->modes.saved = 0;
    // Column 3 lies in the inline part, and column 590 in overflow byte (590 - 512) / 8 = 9. With
    // stop 8 removed as well, the reset must both clear stray stops and restore missing ones.
    t->tabstops.set(3);
    t->tabstops.set(590);
    t->tabstops.unset(8);
    uint8_t *overflow = t->tabstops.overflow;
    ASSERT_TRUE(t->setTitle("title").ok());
    ASSERT_TRUE(t->setPwd("/pwd").ok());
    uint8_t *title_buf = t->title.bytes;
    t->previous_char = 'x';
    t->status_display = terminal::StatusDisplay::status_line;
    t->scrolling_region = {2, 10, 3, 50};
    t->cursor_style_is_default = false;
    t->mouse_shape = static_cast<terminal::mouse::Shape>(3);
    auto a = t.alloc.handle();
    t->dnd_drop = a.create<terminal::kitty::dnd_drop::State>();
    t->dnd_drop->registration.cap = 8;
    t->dnd_drop->registration.bytes = static_cast<uint8_t *>(a.alloc(8, 0));
    t->dnd_drop->chunk_in_progress = true;
    t->dnd_drop->saved.t = 'a';
    t->dnd_drop->saved.i = 99;
    // Reserves room without adding an entry. The reset is expected to give this storage up,
    // leaving capacity 0, unlike the title and directory buffers, which it keeps.
    ASSERT_TRUE(t->glossary.ensureUnusedCapacity(a, 1).ok());

    primary.cursor.style.flags = terminal::style::Style::Flags::bold;
    ASSERT_TRUE(primary.manualStyleUpdate().ok());
    ASSERT_TRUE(primary.startHyperlink("https://x", std::nullopt).ok());
    primary.cursorAbsolute(5, 7);
    primary.cursor.pending_wrap = true;
    primary.cursor.protected_ = true;
    primary.cursor.cursor_style = CursorStyle::bar;
    primary.saved_cursor.present = true;
    primary.charset.charsets[0] = terminal::charsets::Charset::dec_special;
    primary.kitty_keyboard.flags[1] = 3;
    primary.kitty_keyboard.idx = 1;
    primary.protected_mode = terminal::Screen::ProtectedMode::dec;
    primary.semantic_prompt = {1, 2};
    primary.semantic_prompts_seen = true;
    // The selection takes over these two tracked pins, so dropping the selection must also stop
    // tracking them.
    auto *sel_a = primary.pages.trackPin(*primary.cursor.page_pin).value();
    auto *sel_b = primary.pages.trackPin(*primary.cursor.page_pin).value();
    primary.selection = terminal::Selection::tracked(sel_a, sel_b, false);
    // Starting from 10 tells a counter that goes on from one that starts again: the expected value
    // is 11, where a restart would give 1.
    primary.kitty_images.change_counter = 10;
    primary.kitty_images.next_image_id = 7;
    // Counted after the selection pins were added, so the reset has to bring the number down by
    // exactly those two.
    const size_t tracked_before = primary.pages.trackedPins().size();
    // A copy, not a reference, as the images are reset before the comparison.
    const auto load_options = primary.kitty_images.load_options;
    expectSound(*t);

    t->fullReset();
    expectSound(*t);

    // Screens: primary active, alternate dropped and counted.
    EXPECT_EQ(t->screens.active, &primary);
    EXPECT_EQ(t->screens.active_key, ScreenKey::primary);
    EXPECT_FALSE(t->screens.present[1]);
    EXPECT_EQ(t->screens.generation[1], 1u);
    // The primary screen is reset in place and so keeps its generation. Just the alternate, which
    // is removed, moves on.
    EXPECT_EQ(t->screens.generation[0], 0u);

    // Pages: one blank active area, no history.
    EXPECT_EQ(primary.pages.total_rows, 24u);
    EXPECT_EQ(primary.pages.first, primary.pages.last);
    for (const auto &row : test_support::activeRows(primary))
        EXPECT_EQ(row, "");
    EXPECT_EQ(primary.pages.viewport, terminal::PageList::Viewport::active);
    // The pages of 2000 rows of history must not pile up as parked blocks. At most one page block
    // and one node may stay behind.
    EXPECT_LE(primary.pages.pool.pages.free_len, 1u);
    EXPECT_LE(primary.pages.pool.nodes.free_len, 1u);

    // Cursor.
    const auto &c = primary.cursor;
    EXPECT_EQ(c.x, 0);
    EXPECT_EQ(c.y, 0);
    EXPECT_TRUE(c.style.isDefault());
    EXPECT_EQ(c.style_id, 0);
    EXPECT_EQ(c.hyperlink, nullptr);
    EXPECT_EQ(c.hyperlink_id, 0);
    EXPECT_EQ(c.hyperlink_implicit_id, 0u);
    EXPECT_FALSE(c.pending_wrap || c.protected_);
    // The shape comes from the configured default, underline, and not from the bar that was set
    // before the reset.
    EXPECT_EQ(c.cursor_style, CursorStyle::underline);
    EXPECT_FALSE(c.page_pin->garbage);

    // Screen state.
    EXPECT_FALSE(primary.saved_cursor.present);
    EXPECT_EQ(primary.charset, terminal::charsets::State{});
    EXPECT_EQ(primary.kitty_keyboard.idx, 0);
    EXPECT_EQ(primary.kitty_keyboard.flags[1], 0);
    EXPECT_EQ(primary.protected_mode, terminal::Screen::ProtectedMode::off);
    EXPECT_EQ(primary.semantic_prompt.click_kind, 0u);
    EXPECT_FALSE(primary.semantic_prompts_seen);
    EXPECT_FALSE(primary.selection);
    EXPECT_TRUE(primary.flags & terminal::Screen::kSelectionChanged);
    EXPECT_EQ(primary.pages.trackedPins().size(), tracked_before - 2);

    // Images: emptied, limit and options kept, change counter + 1.
    const auto &img = primary.kitty_images;
    EXPECT_EQ(img.placementCount(), 0u);
    EXPECT_EQ(img.change_counter, 11u);
    EXPECT_EQ(img.generation, 0u);
    EXPECT_EQ(img.total_limit, 10'000'000u);
    EXPECT_EQ(img.load_options, load_options);
    EXPECT_EQ(img.next_image_id, 2'147'483'647u);

    // Flags: word 0 zero (prompt redraw too), visible and anchored kept.
    EXPECT_EQ(t->flags.word0, 0u);
    EXPECT_FALSE(t->flags.visible());
    EXPECT_FALSE(t->flags.cursorAnchored());
    EXPECT_TRUE(t->flags.spare());
    EXPECT_EQ(t->flags.checksumDefault(), 7);
    EXPECT_EQ(t->flags.checksum(), 7);
    EXPECT_EQ(t->flags.keyboard(), 5);
    EXPECT_FALSE(t->flags.paletteChanged());
    EXPECT_TRUE(t->flags.screenCleared());

    // Modes.
    EXPECT_EQ(t->modes.current, 0x64002204u | terminal::mode_bit::kInsert);
    EXPECT_EQ(t->modes.saved, 0x64002204u);

    // Tab stops reset in the same overflow bytes.
    EXPECT_EQ(stops(*t), every8(599));
    EXPECT_EQ(t->tabstops.overflow, overflow);

    // Texts emptied, buffers kept.
    EXPECT_TRUE(t->title.view().empty());
    EXPECT_TRUE(t->pwd.view().empty());
    EXPECT_EQ(t->title.bytes, title_buf);
    EXPECT_FALSE(t->previous_char);
    EXPECT_EQ(t->glossary.capacity(), 0u);
    ASSERT_NE(t->dnd_drop, nullptr);
    EXPECT_FALSE(t->dnd_drop->chunk_in_progress);
    EXPECT_EQ(t->dnd_drop->saved, terminal::kitty::dnd_drop::Metadata{});
    EXPECT_NE(t->dnd_drop->registration.bytes, nullptr);

    EXPECT_EQ(t->status_display, terminal::StatusDisplay::main);
    EXPECT_EQ(t->scrolling_region, (terminal::ScrollingRegion{0, 23, 0, 599}));
    EXPECT_TRUE(t->cursor_style_is_default);

    // Palette: current is the default again; the default, the dynamic
    // colours, the size and the pointer shape stay.
    EXPECT_EQ(t->palette.mask.count(), 0u);
    EXPECT_EQ(t->palette.current[1], (RGB{4, 4, 4}));
    EXPECT_EQ(t->palette.current[2], terminal::color::kBuiltInPalette[2]);
    EXPECT_TRUE(t->palette.ownsDefault());
    EXPECT_EQ(t->foreground.override_, (RGB{1, 1, 1}));
    EXPECT_EQ(t->background.default_, (RGB{2, 2, 2}));
    EXPECT_EQ(t->cursor_color.override_, (RGB{3, 3, 3}));
    EXPECT_EQ(t->width_px, 1234u);
    EXPECT_EQ(t->height_px, 567u);
    EXPECT_EQ(static_cast<uint32_t>(t->mouse_shape), 3u);
    EXPECT_EQ(t->cols, 600);
    EXPECT_EQ(t->rows, 24);
    EXPECT_EQ(primary.pages.limits.max_bytes, UINT64_MAX);
}

// Pages for the fresh chain come from the pool's parked blocks first, so a
// reset works even when no new mapping can be had.
TEST(TerminalFullReset, UsesParkedBlocksWhenMappingsAreRefused) {
    TestTerminal t(80, 24);
    addHistory(*t, 100);
    // The test means something only if a block is parked at this point, so a missing one stops it
    // before the reset.
    ASSERT_GT(t.screen().pages.pool.pages.free_len, 0u);
    t.pages.failFrom(1);
    test_support::LogCapture log;
    t->fullReset();
    // Zero refusals means that no new mapping was even asked for. Together with the empty log this
    // shows the normal path was taken, not the erase in place.
    EXPECT_EQ(t.pages.refused(), 0u);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(t.screen().pages.total_rows, 24u);
    expectSound(*t);
}

// Under memory pressure (no parked block, every mapping refused) a reset
// cannot build new pages: it erases the old ones in place instead of
// stopping the process, and says so in the log.
TEST(TerminalFullReset, NoMemoryForNewPagesResetsInPlace) {
    for (auto refuse : {FailingAllocator::Kind::pages, FailingAllocator::Kind::general}) {
        SCOPED_TRACE(refuse == FailingAllocator::Kind::pages ? "page memory" : "general memory");
        // Without a limit the history can grow until nothing is left parked, instead of old pages
        // being pruned and reused.
        TestTerminal t(80, 24, [](Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
        auto &s = t.screen();
        // Enough history that every parked block and node is in use.
        addHistory(*t, 6 * 573);
        // Guards the row count chosen above: if a block or node were still parked, the reset could
        // build new pages and this test would no longer reach the in-place path.
        ASSERT_EQ(s.pages.pool.pages.free_len, 0u);
        ASSERT_EQ(s.pages.pool.nodes.free_len, 0u);
        s.cursorAbsolute(3, 20);
        s.cursor.style.flags = terminal::style::Style::Flags::italic;
        ASSERT_TRUE(s.manualStyleUpdate().ok());
        ASSERT_TRUE(s.startHyperlink("https://y", "i").ok());
        // Text on the active area.
        for (uint16_t y = 0; y < 24; ++y) {
            // Gives the 24 active rows the letters a to x, so that the blank rows expected after
            // the reset prove that text was erased.
            auto pin = s.pages.pin({terminal::point::Tag::active, {0, y}});
            *pin->rowAndCell().cell = terminal::page::Cell::init('a' + y % 26);
        }
        // Screen coordinates start at the oldest row, so row 5 lies deep in the history and not in
        // the active area. The reset erases that row under the pin.
        auto *other =
            s.pages.trackPin(*s.pages.pin({terminal::point::Tag::screen, {1, 5}})).value();
        const uint64_t serial_before = s.pages.next_page_serial;

        (refuse == FailingAllocator::Kind::pages ? t.pages : t.alloc).failFrom(1);
        test_support::LogCapture log;
        t->fullReset();
        // Both allocators work again before the checks, because the history added at the end needs
        // memory.
        t.pages.never();
        t.alloc.never();

        EXPECT_EQ(log.count("terminal", "full reset kept the old pages: no memory for new ones, "
                                        "erased them in place"),
                  1u);
        EXPECT_EQ(s.pages.total_rows, 24u);
        for (const auto &row : test_support::activeRows(s))
            EXPECT_EQ(row, "");
        EXPECT_EQ(s.cursor.x, 0);
        EXPECT_EQ(s.cursor.y, 0);
        EXPECT_EQ(s.cursor.style_id, 0);
        EXPECT_EQ(s.cursor.hyperlink, nullptr);
        // A pin whose row was erased stays tracked, but is marked as garbage and moved to the top
        // of the first page, so it does not point into memory that is gone.
        EXPECT_TRUE(other->garbage);
        EXPECT_EQ(other->node, s.pages.first);
        EXPECT_EQ(other->y, 0);
        // Serials may advance or stand still during the reset but must not go back, or a later
        // page could be given a number already used.
        EXPECT_GE(s.pages.next_page_serial, serial_before);
        expectSound(*t);

        // The terminal goes on working once memory is back.
        addHistory(*t, 1000);
        t->fullReset();
        expectSound(*t);
    }
}

} // namespace

} // namespace terminal_test
