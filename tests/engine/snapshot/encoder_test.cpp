// The snapshot encoder on terminals built through their own operations: the
// exact bytes of a fresh terminal, the terminal and screen records field by
// field, the record order with an alternate screen, history pages (also
// compressed ones, which must stay compressed), the continuation record and
// its canonical check, and every refusal, which leaves the output without a
// byte of the refused record.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/writer.h"
#include "snapshot/continuation.h"
#include "snapshot/crc32c.h"
#include "snapshot/page.h"
#include "snapshot/record.h"
#include "snapshot/screen.h"
#include "snapshot/snapshot.h"
#include "snapshot/style.h"
#include "snapshot/terminal.h"
#include "support/failing_alloc.h"
#include "support/model_scanner.h"
#include "support/page_integrity.h"
#include "support/terminal_fixture.h"
#include "terminal/terminal.h"

namespace encoder_test {

namespace record = terminal::snapshot::record;
namespace io = terminal::snapshot::io;
namespace spage = terminal::snapshot::page;
namespace sterm = terminal::snapshot::terminal;
namespace continuation = terminal::snapshot::continuation;
using terminal::PageList;
using terminal::Screen;
using terminal::ScreenKey;
using terminal::Terminal;
using terminal::color::RGB;
using terminal::page::Cell;
using terminal::style::Style;
using test_support::addAlternate;
using test_support::FailingAllocator;
using test_support::ModelScanner;
using test_support::TestTerminal;

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Encoding and reading back

lib::Result<Bytes> encode(const Terminal &t, std::optional<Bytes> cont = std::nullopt,
                          continuation::Scanner *scanner = nullptr) {
    lib::StringWriter out;
    std::optional<std::span<const uint8_t>> c;
    if (cont) c = std::span<const uint8_t>(*cont);
    if (auto s = terminal::snapshot::snapshot::encode(lib::allocator::Allocator::cHeap(), out, t, c,
                                                      scanner);
        !s)
        return s.error();
    return Bytes(out.out.begin(), out.out.end());
}

Bytes mustEncode(const Terminal &t) {
    auto r = encode(t);
    EXPECT_TRUE(r.ok()) << lib::errorName(r.error());
    return r.ok() ? r.value() : Bytes{};
}

struct Rec {
    uint16_t tag;
    uint32_t checksum;
    Bytes payload;
};

// Every record of a snapshot, read through the container's own reader (so
// every checksum is verified), up to the end record.
std::vector<Rec> records(const Bytes &snap) {
    std::vector<Rec> out;
    io::FixedReader in(snap);
    if (auto s = record::readFileHeader(in); !s) {
        ADD_FAILURE() << "file header: " << lib::errorName(s.error());
        return out;
    }
    for (;;) {
        auto h = record::nextHeader(in);
        if (!h) {
            ADD_FAILURE() << "header: " << lib::errorName(h.error());
            return out;
        }
        record::Reader r(in, h.value());
        Rec rec{h->tag, h->checksum, Bytes(h->length)};
        EXPECT_TRUE(r.payload().readExact(rec.payload.data(), rec.payload.size()));
        EXPECT_TRUE(r.finish()) << "record " << h->tag;
        out.push_back(std::move(rec));
        if (h->tag == record::kEnd) break;
    }
    EXPECT_EQ(in.bufferedLen(), 0u) << "bytes after the end record";
    return out;
}

std::vector<uint16_t> tags(const std::vector<Rec> &rs) {
    std::vector<uint16_t> out;
    for (const auto &r : rs)
        out.push_back(r.tag);
    return out;
}

template <typename T> T le(const Bytes &b, size_t at) {
    T v;
    EXPECT_LE(at + sizeof(T), b.size());
    if (at + sizeof(T) > b.size()) return T{};
    std::memcpy(&v, b.data() + at, sizeof(T));
    return v;
}

// The variable part of a terminal record after its 103 fixed bytes.
struct TerminalTail {
    Bytes tabs;
    Bytes palette;
    Bytes mask;
    Bytes changed;
    std::string pwd;
    std::string title;
};

TerminalTail terminalTail(const Bytes &p) {
    TerminalTail t;
    const uint16_t cols = le<uint16_t>(p, 0);
    size_t at = sterm::kFixedBytes;
    auto take = [&](size_t n) {
        EXPECT_LE(at + n, p.size());
        n = std::min(n, p.size() - std::min(at, p.size()));
        Bytes b(p.begin() + static_cast<ptrdiff_t>(at), p.begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
        return b;
    };
    t.tabs = take((cols + 7u) / 8u);
    t.palette = take(768);
    t.mask = take(32);
    size_t n = 0;
    for (uint8_t b : t.mask)
        n += static_cast<size_t>(__builtin_popcount(b));
    t.changed = take(3 * n);
    auto str = [&] {
        const auto len = le<uint32_t>(p, at);
        at += 4;
        const Bytes b = take(len);
        return std::string(b.begin(), b.end());
    };
    t.pwd = str();
    t.title = str();
    EXPECT_EQ(at, p.size()) << "terminal record longer than its fields";
    return t;
}

const Rec *firstOf(const std::vector<Rec> &rs, uint16_t tag, size_t nth = 0) {
    for (const auto &r : rs)
        if (r.tag == tag && nth-- == 0) return &r;
    return nullptr;
}

Bytes hex(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v)
        b.push_back(static_cast<uint8_t>(x));
    return b;
}

// ---------------------------------------------------------------------------
// Building terminals

void addHistory(Terminal &t, ScreenKey key, uint32_t rows) {
    auto &s = *t.screens.get(key);
    for (uint32_t i = 0; i < rows; ++i) {
        ASSERT_TRUE(s.pages.grow().ok());
        auto &p = s.pages.last->page;
        *p.getCell(0, p.size.rows - 1) = Cell::init('h');
    }
    s.cursorReload();
}

// A read-only reservation the encoder must never touch: stands in for a
// string of more bytes than a record can count.
struct Reservation {
    size_t len;
    void *mem;
    explicit Reservation(size_t n)
        : len(n),
          mem(mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
    ~Reservation() {
        if (mem != MAP_FAILED) munmap(mem, len);
    }
    bool ok() const { return mem != MAP_FAILED; }
};

constexpr size_t kPastU32 = (size_t{1} << 32) + 1;

// ---------------------------------------------------------------------------
// A fresh terminal, byte for byte

TEST(SnapshotEncode, FreshTerminalExactBytes) {
    TestTerminal t(80, 24);
    const Bytes snap = mustEncode(*t);
    ASSERT_EQ(snap.size(), 1157u);
    EXPECT_EQ(Bytes(snap.begin(), snap.begin() + 10),
              hex({'V', 'I', 'D', 'E', 'D', 'A', 'V', 'I', 1, 0}));

    const Bytes tail =
        hex({0x04, 0x00, 0x06, 0x00, 0x00, 0x00, 0xA1, 0x11, 0x8A, 0x5E, 0,    0,    0,
             0,    0,    0,    0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3E, 0xEB, 0x53, 0x3E});
    EXPECT_EQ(Bytes(snap.end() - static_cast<ptrdiff_t>(tail.size()), snap.end()), tail);

    const auto rs = records(snap);
    EXPECT_EQ(tags(rs), (std::vector<uint16_t>{1, 2, 3, 7, 5, 4, 6}));
    struct Empty {
        uint16_t tag;
        uint32_t checksum;
    } empties[] = {{record::kReady, 0x0AEF20E4},
                   {record::kEnd, 0x3E53EB3E},
                   {record::kContinuation, 0xD1638027}};
    for (const auto &e : empties) {
        const Rec *r = firstOf(rs, e.tag);
        ASSERT_NE(r, nullptr) << e.tag;
        EXPECT_TRUE(r->payload.empty()) << e.tag;
        EXPECT_EQ(r->checksum, e.checksum) << e.tag;
    }

    // The terminal record as the creation options made the terminal.
    const Bytes &tp = rs[0].payload;
    ASSERT_EQ(tp.size(), 103u + 10 + 768 + 32 + 4 + 4);
    EXPECT_EQ(le<uint16_t>(tp, 0), 80);
    EXPECT_EQ(le<uint16_t>(tp, 2), 24);
    EXPECT_EQ(le<uint16_t>(tp, 12), 0);
    EXPECT_EQ(le<uint16_t>(tp, 14), 23);
    EXPECT_EQ(le<uint16_t>(tp, 16), 0);
    EXPECT_EQ(le<uint16_t>(tp, 18), 79);
    EXPECT_EQ(le<uint16_t>(tp, 21), 0); // primary active
    EXPECT_EQ(le<uint16_t>(tp, 23), 1); // one screen
    EXPECT_EQ(le<uint32_t>(tp, 25), 0xFFFFFFFFu);
    EXPECT_EQ(tp[29], 1); // cursor style is the default
    EXPECT_EQ(tp[30], 1); // block
    EXPECT_EQ(tp[31], 1); // blink off
    EXPECT_EQ(tp[32], 1); // prompt redraw as the C constructor sets it
    EXPECT_EQ(tp[37], 8); // text pointer
    EXPECT_EQ(le<uint64_t>(tp, 39), 0x64002204u & ~(uint64_t{1} << 12)); // blink off clears 12
    EXPECT_EQ(le<uint64_t>(tp, 47), 0x64002204u);
    EXPECT_EQ(le<uint64_t>(tp, 55), 0x64002204u);
    EXPECT_EQ(le<uint64_t>(tp, 87), 10'000u); // the C constructor's scrollback
    EXPECT_EQ(le<uint64_t>(tp, 95), UINT64_MAX);
    const TerminalTail tt = terminalTail(tp);
    EXPECT_EQ(tt.tabs, hex({0, 1, 1, 1, 1, 1, 1, 1, 1, 1})); // every 8th column from 8
    for (size_t i = 0; i < 256; ++i) {
        const RGB c = terminal::color::kBuiltInPalette[i];
        EXPECT_EQ(Bytes(tt.palette.begin() + 3 * i, tt.palette.begin() + 3 * i + 3),
                  hex({c.r, c.g, c.b}))
            << i;
    }
    EXPECT_EQ(tt.mask, Bytes(32, 0));

    // One screen record: primary, one active page, cursor at the origin.
    const Bytes &sp = rs[1].payload;
    ASSERT_EQ(sp.size(), 54u);
    EXPECT_EQ(le<uint16_t>(sp, 0), 0);
    EXPECT_EQ(le<uint16_t>(sp, 2), 1);
    EXPECT_EQ(le<uint64_t>(sp, 4), 24u);
    EXPECT_EQ(le<uint16_t>(sp, 38), 0x0800); // G0-G3 UTF-8, GL G0, GR G2
    EXPECT_EQ(sp[52], 0);                    // no saved cursor
    EXPECT_EQ(sp[53], 0);                    // no cursor hyperlink
    // History record of the primary: key 0, no pages.
    EXPECT_EQ(firstOf(rs, record::kHistory)->payload, hex({0, 0, 0, 0, 0, 0}));
}

TEST(SnapshotEncode, TabStopBytesFollowTheWidth) {
    struct Case {
        uint16_t cols;
        size_t bytes;
    } cases[] = {{1, 1}, {8, 1}, {80, 10}, {81, 11}, {512, 64}, {513, 65}, {600, 75}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cols);
        TestTerminal t(c.cols, 4);
        // Stops the program set, and bits past the last column that only the
        // storage holds.
        t->tabstops.set(0);
        t->tabstops.set(c.cols - 1u);
        for (uint64_t x = c.cols; x % 8 != 0; ++x)
            t->tabstops.set(x);
        const auto rs = records(mustEncode(*t));
        ASSERT_FALSE(rs.empty());
        const TerminalTail tt = terminalTail(rs[0].payload);
        ASSERT_EQ(tt.tabs.size(), c.bytes);
        for (uint64_t x = 0; x < c.bytes * 8; ++x) {
            const bool bit = (tt.tabs[x / 8] >> (x % 8)) & 1;
            EXPECT_EQ(bit, x < c.cols && t->tabstops.get(x)) << "column " << x;
        }
    }
}

// ---------------------------------------------------------------------------
// Terminal record fields

TEST(SnapshotEncode, TerminalRecordCarriesTheTerminalState) {
    TestTerminal t(80, 24);
    Terminal &tm = *t;
    tm.width_px = 800;
    tm.height_px = 480;
    tm.scrolling_region = {2, 20, 1, 70};
    tm.status_display = terminal::StatusDisplay::status_line;
    tm.previous_char = 0x1F600;
    tm.cursor_style_is_default = false;
    tm.default_cursor_style = terminal::CursorStyle::underline;
    tm.default_cursor_blink = true;
    tm.flags.setPromptRedraw(2);
    tm.flags.setModifyOtherKeys2(true);
    tm.flags.setMouseEvent(3);
    tm.flags.setMouseFormat(2);
    tm.flags.setMouseShiftCapture(1);
    tm.flags.setSpare(true);
    tm.modes.current = ~uint64_t{0};
    tm.modes.saved = 0x5;
    tm.background.default_ = RGB{1, 2, 3};
    tm.foreground.override_ = RGB{4, 5, 6};
    tm.cursor_color.default_ = RGB{7, 8, 9};
    tm.cursor_color.override_ = RGB{10, 11, 12};
    tm.palette.current[3] = RGB{0xAA, 0xBB, 0xCC};
    tm.palette.mask.set(3);
    // Changed back to its default but still marked: carried as changed.
    tm.palette.mask.set(200);
    ASSERT_TRUE(tm.setPwd("file:///home/me").ok());
    ASSERT_TRUE(tm.setTitle("vim — notes").ok());

    const auto rs = records(mustEncode(tm));
    ASSERT_FALSE(rs.empty());
    const Bytes &p = rs[0].payload;
    EXPECT_EQ(le<uint32_t>(p, 4), 800u);
    EXPECT_EQ(le<uint32_t>(p, 8), 480u);
    EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 20), hex({2, 0, 20, 0, 1, 0, 70, 0}));
    EXPECT_EQ(p[20], 1);
    EXPECT_EQ(le<uint32_t>(p, 25), 0x1F600u);
    EXPECT_EQ(Bytes(p.begin() + 29, p.begin() + 39), hex({0, 2, 2, 2, 1, 3, 2, 1, 8, 1}));
    EXPECT_EQ(le<uint64_t>(p, 39), (uint64_t{1} << 43) - 1); // bits above 42 dropped
    EXPECT_EQ(le<uint64_t>(p, 47), 0x5u);
    EXPECT_EQ(Bytes(p.begin() + 63, p.begin() + 87),
              hex({1, 1, 2, 3, 0, 0,  0,  0,     // background: default only
                   0, 0, 0, 0, 1, 4,  5,  6,     // foreground: override only
                   1, 7, 8, 9, 1, 10, 11, 12})); // cursor: both
    const TerminalTail tt = terminalTail(p);
    Bytes mask(32, 0);
    mask[0] = 0x08;
    mask[25] = 0x01;
    EXPECT_EQ(tt.mask, mask);
    const RGB d200 = terminal::color::kBuiltInPalette[200];
    EXPECT_EQ(tt.changed, hex({0xAA, 0xBB, 0xCC, d200.r, d200.g, d200.b}));
    EXPECT_EQ(tt.pwd, "file:///home/me");
    EXPECT_EQ(tt.title, "vim — notes");
}

TEST(SnapshotEncode, DynamicColourEncodings) {
    struct Case {
        terminal::color::DynamicRGB c;
        Bytes want;
    } cases[] = {
        {{}, Bytes(8, 0)},
        {{RGB{1, 2, 3}, std::nullopt}, hex({0, 0, 0, 0, 1, 1, 2, 3})},
        {{std::nullopt, RGB{0, 0, 0}}, hex({1, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto &c : cases) {
        record::Payload out(lib::allocator::Allocator::cHeap());
        ASSERT_TRUE(sterm::encodeDynamicRGB(c.c, out).ok());
        EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().end()), c.want);
    }
    record::Payload out(lib::allocator::Allocator::cHeap());
    ASSERT_TRUE(sterm::encodeRGB(RGB{9, 8, 7, 0}, out).ok());
    EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().end()), hex({9, 8, 7}));
}

// Each refusal of the terminal record comes before a byte of it is written:
// the output holds the file header alone.
TEST(SnapshotEncode, TerminalRecordRefusals) {
    struct Case {
        const char *name;
        std::function<void(Terminal &)> spoil;
        lib::Error want;
    } cases[] = {
        {"no columns", [](Terminal &t) { t.cols = 0; }, lib::Error::InvalidDimensions},
        {"no rows", [](Terminal &t) { t.rows = 0; }, lib::Error::InvalidDimensions},
        {"bottom at rows", [](Terminal &t) { t.scrolling_region.bottom = t.rows; },
         lib::Error::InvalidScrollingRegion},
        {"top below bottom",
         [](Terminal &t) { t.scrolling_region.top = 10, t.scrolling_region.bottom = 9; },
         lib::Error::InvalidScrollingRegion},
        {"left past right",
         [](Terminal &t) { t.scrolling_region.left = 5, t.scrolling_region.right = 4; },
         lib::Error::InvalidScrollingRegion},
        {"right at columns", [](Terminal &t) { t.scrolling_region.right = t.cols; },
         lib::Error::InvalidScrollingRegion},
        {"alternate active, none exists",
         [](Terminal &t) { t.screens.active_key = ScreenKey::alternate; },
         lib::Error::InvalidActiveScreenKey},
        {"surrogate previous", [](Terminal &t) { t.previous_char = 0xD800; },
         lib::Error::InvalidPreviousCodepoint},
        {"previous past Unicode", [](Terminal &t) { t.previous_char = 0x110000; },
         lib::Error::InvalidPreviousCodepoint},
        {"tab stops of another width", [](Terminal &t) { t.tabstops.cols = t.cols + 1u; },
         lib::Error::InvalidTabStops},
        {"entry differs from its default without its mark",
         [](Terminal &t) {
             t.palette.current[17] = RGB{1, 1, 1};
         },
         lib::Error::InvalidPalette},
        {"first fault wins",
         [](Terminal &t) {
             t.palette.current[17] = RGB{1, 1, 1};
             t.previous_char = 0xDFFF;
         },
         lib::Error::InvalidPreviousCodepoint},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(80, 24);
        Terminal saved = *t;
        c.spoil(*t);
        lib::StringWriter out;
        auto s = terminal::snapshot::snapshot::encode(lib::allocator::Allocator::cHeap(), out, *t,
                                                      std::nullopt);
        *t = saved;
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.want) << lib::errorName(s.error());
        EXPECT_EQ(out.out.size(), record::kFileHeaderBytes);
    }
    // The limits of the codepoint check.
    TestTerminal t(80, 24);
    for (uint32_t cp : {0u, 0xD7FFu, 0xE000u, 0x10FFFFu}) {
        t->previous_char = cp;
        EXPECT_TRUE(encode(*t).ok()) << cp;
    }
}

TEST(SnapshotEncode, StringsPastFourGibibytesAreRefused) {
    Reservation huge(kPastU32 + 1);
    ASSERT_TRUE(huge.ok());
    for (bool title : {false, true}) {
        TestTerminal t(80, 24);
        terminal::TextBuffer &buf = title ? t->title : t->pwd;
        const terminal::TextBuffer kept = buf;
        buf = {static_cast<uint8_t *>(huge.mem), kPastU32 + 1, kPastU32 + 1};
        lib::StringWriter out;
        auto s = terminal::snapshot::snapshot::encode(lib::allocator::Allocator::cHeap(), out, *t,
                                                      std::nullopt);
        buf = kept;
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), lib::Error::StringTooLong);
        EXPECT_EQ(out.out.size(), record::kFileHeaderBytes);
    }
}

// ---------------------------------------------------------------------------
// Screen records

TEST(SnapshotEncode, ScreenRecordCarriesCursorAndSavedCursor) {
    TestTerminal t(80, 24);
    Screen &s = t.screen();
    s.cursorAbsolute(79, 3);
    s.cursor.pending_wrap = true;
    s.cursor.protected_ = true;
    s.cursor.semantic_content = Cell::SemanticContent::input;
    s.cursor.semantic_content_clear_eol = true;
    s.cursor.cursor_style = terminal::CursorStyle::bar;
    s.cursor.style.fg_color = Style::Color::palette(9);
    s.cursor.style.bg_color = Style::Color::rgb({1, 2, 3});
    s.cursor.style.flags = Style::Flags::bold;
    ASSERT_TRUE(s.manualStyleUpdate().ok());
    s.charset.charsets[1] = terminal::charsets::Charset::dec_special;
    s.charset.gl = terminal::charsets::Slot::g1;
    s.charset.single_shift = terminal::charsets::Slot::g3;
    s.protected_mode = Screen::ProtectedMode::dec;
    s.kitty_keyboard.idx = 2;
    s.kitty_keyboard.flags = {1, 3, 31, 0, 0, 0, 0, 7};
    s.semantic_prompt = {2, 3};
    t->setModeBit(terminal::mode_bit::kOrigin, true);
    t->saveCursor();
    t->setModeBit(terminal::mode_bit::kOrigin, false);
    s.cursorAbsolute(5, 6);
    s.cursor.pending_wrap = false;
    ASSERT_TRUE(s.startHyperlink("https://example.org/a", std::nullopt).ok());

    const auto rs = records(mustEncode(*t));
    const Rec *sr = firstOf(rs, record::kScreen);
    ASSERT_NE(sr, nullptr);
    const Bytes &p = sr->payload;
    ASSERT_EQ(p.size(), 53u + 23 + 1 + 4 + 4 + 21);
    EXPECT_EQ(le<uint16_t>(p, 12), 5);
    EXPECT_EQ(le<uint16_t>(p, 14), 6);
    EXPECT_EQ(p[16], 0);                      // bar
    EXPECT_EQ(p[17], 0x02 | 1 << 2 | 1 << 4); // protected, input, prompt flag
    uint8_t style[16];
    terminal::snapshot::style::encodeTo(s.cursor.style, style);
    EXPECT_EQ(Bytes(p.begin() + 18, p.begin() + 34), Bytes(style, style + 16));
    EXPECT_EQ(le<uint32_t>(p, 34), s.cursor.hyperlink_implicit_id);
    EXPECT_EQ(le<uint16_t>(p, 38), 3 << 2 | 1 << 8 | 2 << 10 | 4 << 12);
    EXPECT_EQ(p[40], 2);
    EXPECT_EQ(p[41], 2);
    EXPECT_EQ(Bytes(p.begin() + 42, p.begin() + 50), hex({1, 3, 31, 0, 0, 0, 0, 7}));
    EXPECT_EQ(p[50], 2);
    EXPECT_EQ(p[51], 3);
    EXPECT_EQ(p[52], 1);
    EXPECT_EQ(le<uint16_t>(p, 53), 79);
    EXPECT_EQ(le<uint16_t>(p, 55), 3);
    EXPECT_EQ(Bytes(p.begin() + 57, p.begin() + 73), Bytes(style, style + 16));
    EXPECT_EQ(p[73], 1 | 2 | 4); // protected, pending wrap, origin
    EXPECT_EQ(le<uint16_t>(p, 74), 3 << 2 | 1 << 8 | 2 << 10 | 4 << 12);
    // The cursor hyperlink: implicit id 0, then the URI.
    EXPECT_EQ(p[76], 1);
    EXPECT_EQ(le<uint32_t>(p, 77), s.cursor.hyperlink->implicit_id);
    EXPECT_EQ(le<uint32_t>(p, 81), 21u);
    EXPECT_EQ(std::string(p.begin() + 85, p.end()), "https://example.org/a");
}

TEST(SnapshotEncode, ExplicitCursorHyperlinkAndClickKindNone) {
    TestTerminal t(10, 3);
    Screen &s = t.screen();
    ASSERT_TRUE(s.startHyperlink("u", "id-7").ok());
    s.semantic_prompt = {0, 5}; // a value without a kind is not carried
    const auto rs = records(mustEncode(*t));
    const Bytes &p = firstOf(rs, record::kScreen)->payload;
    EXPECT_EQ(p[50], 0);
    EXPECT_EQ(p[51], 0);
    EXPECT_EQ(Bytes(p.begin() + 53, p.end()),
              hex({2, 4, 0, 0, 0, 'i', 'd', '-', '7', 1, 0, 0, 0, 'u'}));
}

TEST(SnapshotEncode, CharsetRefusals) {
    using terminal::charsets::Charset;
    using terminal::charsets::Slot;
    struct Case {
        const char *name;
        std::function<void(Screen &)> spoil;
        bool refused;
    } cases[] = {
        {"G2 charset 4", [](Screen &s) { s.charset.charsets[2] = static_cast<Charset>(4); }, true},
        {"GL slot 4", [](Screen &s) { s.charset.gl = static_cast<Slot>(4); }, true},
        {"GR slot 7", [](Screen &s) { s.charset.gr = static_cast<Slot>(7); }, true},
        {"single shift 4", [](Screen &s) { s.charset.single_shift = static_cast<Slot>(4); }, true},
        {"saved cursor's G0",
         [](Screen &s) {
             s.saved_cursor.present = true;
             s.saved_cursor.charset.charsets[0] = static_cast<Charset>(9);
         },
         true},
        {"saved cursor's single shift",
         [](Screen &s) {
             s.saved_cursor.present = true;
             s.saved_cursor.charset.single_shift = static_cast<Slot>(4);
         },
         true},
        {"a saved cursor that is not present is not looked at",
         [](Screen &s) { s.saved_cursor.charset.charsets[0] = static_cast<Charset>(9); }, false},
        {"single shift 3", [](Screen &s) { s.charset.single_shift = Slot::g3; }, false},
    };
    for (bool alternate : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (alternate ? " (alternate)" : ""));
            TestTerminal t(20, 4);
            Screen *target = &t.screen();
            if (alternate) {
                target = addAlternate(t, false);
                ASSERT_NE(target, nullptr);
            }
            c.spoil(*target);
            lib::StringWriter out;
            auto s = terminal::snapshot::snapshot::encode(lib::allocator::Allocator::cHeap(), out,
                                                          *t, std::nullopt);
            if (!c.refused) {
                EXPECT_TRUE(s.ok()) << lib::errorName(s.error());
                continue;
            }
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), lib::Error::InvalidCharsetState);
            // Nothing of the refused screen record was written: the output
            // ends with a whole record of the screen before it, or of the
            // terminal.
            const Bytes got(out.out.begin(), out.out.end());
            io::FixedReader in(got);
            ASSERT_TRUE(record::readFileHeader(in));
            uint16_t last = 0;
            while (in.bufferedLen()) {
                auto h = record::nextHeader(in);
                ASSERT_TRUE(h.ok());
                record::Reader r(in, h.value());
                ASSERT_TRUE(r.payload().discard(h->length));
                ASSERT_TRUE(r.finish());
                last = h->tag;
            }
            EXPECT_EQ(last, alternate ? record::kPage : record::kTerminal);
        }
    }
}

// ---------------------------------------------------------------------------
// Screens, pages and history

TEST(SnapshotEncode, AlternateScreenWritesBothScreensInKeyOrder) {
    for (bool alternate_active : {true, false}) {
        SCOPED_TRACE(alternate_active);
        TestTerminal t(40, 10);
        addHistory(*t, ScreenKey::primary, 30);
        Screen *alt = addAlternate(t, alternate_active);
        ASSERT_NE(alt, nullptr);
        alt->cursorAbsolute(7, 9);

        const auto rs = records(mustEncode(*t));
        EXPECT_EQ(tags(rs), (std::vector<uint16_t>{1, 2, 3, 2, 3, 7, 5, 4, 4, 6}));
        EXPECT_EQ(le<uint16_t>(rs[0].payload, 21), alternate_active ? 1 : 0);
        EXPECT_EQ(le<uint16_t>(rs[0].payload, 23), 2);
        EXPECT_EQ(le<uint16_t>(rs[1].payload, 0), 0);
        EXPECT_EQ(le<uint64_t>(rs[1].payload, 4), 40u);
        EXPECT_EQ(le<uint16_t>(rs[3].payload, 0), 1);
        EXPECT_EQ(le<uint64_t>(rs[3].payload, 4), 10u);
        EXPECT_EQ(le<uint16_t>(rs[3].payload, 12), 7);
        EXPECT_EQ(le<uint16_t>(rs[3].payload, 14), 9);
        // The primary's 30 history rows share its one page: no history page.
        EXPECT_EQ(rs[7].payload, hex({0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(rs[8].payload, hex({1, 0, 0, 0, 0, 0}));
    }
}

// Writes a page number into the first cell of every row of every page, so
// page records can be matched to nodes.
std::vector<const PageList::Node *> markPages(Screen &s) {
    std::vector<const PageList::Node *> nodes;
    uint32_t n = 0;
    for (PageList::Node *node = s.pages.first; node; node = node->next, ++n) {
        auto &p = node->restore();
        for (uint16_t y = 0; y < p.size.rows; ++y) {
            *p.getCell(0, y) = Cell::init(0x4E00 + n);
            *p.getCell(1, y) = Cell::init('0' + y % 10);
        }
        nodes.push_back(node);
    }
    return nodes;
}

uint32_t pageMark(const Bytes &record_payload) {
    // Decode the page record back into a page and read its first cell.
    Bytes framed(record::kHeaderBytes);
    const auto len = static_cast<uint32_t>(record_payload.size());
    const uint16_t tag = record::kPage;
    const uint32_t crc = record::checksumOf(tag, record_payload);
    std::memcpy(framed.data(), &tag, 2);
    std::memcpy(framed.data() + 2, &len, 4);
    std::memcpy(framed.data() + 6, &crc, 4);
    framed.insert(framed.end(), record_payload.begin(), record_payload.end());
    io::FixedReader in(framed);
    auto h = record::nextHeader(in);
    EXPECT_TRUE(h.ok());
    spage::Decoder d;
    EXPECT_TRUE(d.init(in, h.value()));
    test_support::OwnedPage page(d.capacity(), 0);
    EXPECT_TRUE(d.decode(page.page, lib::allocator::Allocator::cHeap()));
    return page.page.getCell(0, 0)->codepoint();
}

TEST(SnapshotEncode, HistoryPagesNewestFirstAndCompressedPagesStayCompressed) {
    TestTerminal t(80, 24, [](Terminal::Options &o) { o.max_scrollback_bytes.reset(); });
    addHistory(*t, ScreenKey::primary, 3000);
    Screen &s = t.screen();
    const auto nodes = markPages(s);
    ASSERT_GE(nodes.size(), 5u);
    // A styled, hyperlinked row in the oldest page, so compression has more
    // than text to keep.
    {
        auto &p = s.pages.first->restore();
        Cell *c = p.getCell(5, 3);
        *c = Cell::init('S');
        auto id = p.addStyle([] {
            Style st;
            st.flags = Style::Flags::italic;
            return st;
        }());
        ASSERT_TRUE(id.ok());
        c->setStyleId(id.value());
        p.getRow(3)->setStyled(true);
    }

    const Bytes plain = mustEncode(*t);
    const auto rs = records(plain);
    const size_t pages = nodes.size();
    // Active pages first (oldest first), then the history newest first.
    const Bytes &screen_rec = firstOf(rs, record::kScreen)->payload;
    const uint16_t active = le<uint16_t>(screen_rec, 2);
    ASSERT_GE(active, 1);
    ASSERT_LT(active, pages);
    const Rec *hist = firstOf(rs, record::kHistory);
    ASSERT_NE(hist, nullptr);
    EXPECT_EQ(le<uint32_t>(hist->payload, 2), pages - active);
    std::vector<uint32_t> order;
    for (size_t i = 0;; ++i) {
        const Rec *r = firstOf(rs, record::kPage, i);
        if (!r) break;
        order.push_back(pageMark(r->payload) - 0x4E00);
    }
    std::vector<uint32_t> want;
    for (size_t i = pages - active; i < pages; ++i)
        want.push_back(static_cast<uint32_t>(i));
    for (size_t i = pages - active; i-- > 0;)
        want.push_back(static_cast<uint32_t>(i));
    EXPECT_EQ(order, want);

    // Compressed history reads the same and is left compressed.
    size_t compressed = 0;
    for (PageList::Node *n = s.pages.first; n && n->next; n = n->next)
        if (n->next->next && s.pages.compressPage(n)) ++compressed;
    ASSERT_GE(compressed, 2u);
    FailingAllocator scratch;
    lib::StringWriter out;
    ASSERT_TRUE(terminal::snapshot::snapshot::encode(scratch.handle(), out, *t, std::nullopt));
    EXPECT_EQ(Bytes(out.out.begin(), out.out.end()), plain);
    size_t still = 0;
    for (PageList::Node *n = s.pages.first; n; n = n->next)
        still += n->compressed ? 1 : 0;
    EXPECT_EQ(still, compressed);
    EXPECT_EQ(scratch.liveBlocks(), 0);

    // The temporary page is the encoder's only large need: refused, the
    // encoding fails cleanly.
    scratch.failFrom(1);
    lib::StringWriter refused;
    auto st = terminal::snapshot::snapshot::encode(scratch.handle(), refused, *t, std::nullopt);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), lib::Error::OutOfMemory);
    EXPECT_EQ(scratch.liveBlocks(), 0);
}

TEST(SnapshotEncode, CompressedActivePageIsReadWithoutRestoring) {
    TestTerminal t(80, 24);
    Screen &s = t.screen();
    markPages(s);
    const Bytes plain = mustEncode(*t);
    ASSERT_TRUE(s.pages.compressPage(s.pages.last));
    EXPECT_EQ(mustEncode(*t), plain);
    EXPECT_TRUE(s.pages.last->compressed);
}

TEST(SnapshotEncode, InvalidWideCellInAPageStopsTheEncoding) {
    TestTerminal t(10, 3);
    Screen &s = t.screen();
    Cell *c = s.pages.last->restore().getCell(9, 1);
    c->setCodepoint(0x4E00);
    c->setWide(Cell::Wide::wide); // a wide cell in the last column
    auto r = encode(*t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), lib::Error::InvalidWideCell);
}

// ---------------------------------------------------------------------------
// Continuation

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SnapshotEncode, ContinuationCanonicalCheck) {
    struct Case {
        const char *name;
        std::string_view bytes;
        std::optional<lib::Error> want;
    } cases[] = {
        {"open CSI", "\x1b[1", std::nullopt},
        {"open OSC", "\x1b]2;a title", std::nullopt},
        {"lone ESC", "\x1b", std::nullopt},
        {"partial two-byte character", "\xc3", std::nullopt},
        {"partial three-byte character", "\xe2", std::nullopt},
        {"two of three bytes", "\xe2\x82", std::nullopt},
        {"three of four bytes", "\xf0\x9f\x98", std::nullopt},
        {"second ESC", "\x1b[1\x1b[", lib::Error::NonCanonicalContinuation},
        {"text before the ESC", "a\x1b[", lib::Error::NonCanonicalContinuation},
        {"C1 CSI",
         "\x9b"
         "1",
         lib::Error::NonCanonicalContinuation},
        {"ESC then C1 CSI", "\x1b[\x9b", lib::Error::NonCanonicalContinuation},
        {"text before the lead byte", "a\xe2", lib::Error::NonCanonicalContinuation},
        {"C1 before a partial character",
         "\x9b"
         "m\xe2",
         lib::Error::NonCanonicalContinuation},
        {"printable", "a", lib::Error::NoPendingState},
        {"finished sequence", "\x1b[1m", lib::Error::NoPendingState},
        {"whole character", "\xe2\x82\xac", lib::Error::NoPendingState},
        {"control inside the sequence", "\x1b[1\n2", lib::Error::ReplayWouldCommit},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ModelScanner scanner;
        EXPECT_EQ(continuation::checkCanonical(bytesOf(c.bytes), scanner).ok(), !c.want);
        TestTerminal t(80, 24);
        lib::StringWriter out;
        const Bytes cont = bytesOf(c.bytes);
        auto s = terminal::snapshot::snapshot::encode(lib::allocator::Allocator::cHeap(), out, *t,
                                                      std::span<const uint8_t>(cont), &scanner);
        if (c.want) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), *c.want) << lib::errorName(s.error());
            EXPECT_TRUE(out.out.empty()) << "refused before the file header";
            continue;
        }
        ASSERT_TRUE(s.ok()) << lib::errorName(s.error());
        const auto rs = records(Bytes(out.out.begin(), out.out.end()));
        EXPECT_EQ(tags(rs), (std::vector<uint16_t>{1, 2, 3, 7, 5, 4, 6}));
        EXPECT_EQ(firstOf(rs, record::kContinuation)->payload, cont);
    }
}

TEST(SnapshotEncode, ContinuationWithoutAScannerOrEmpty) {
    TestTerminal t(80, 24);
    const Bytes fresh = mustEncode(*t);
    // Empty counts as none, scanner or not.
    const Bytes none;
    auto empty = encode(*t, none);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value(), fresh);
    ModelScanner scanner;
    auto empty_scanned = encode(*t, none, &scanner);
    ASSERT_TRUE(empty_scanned.ok());
    EXPECT_EQ(empty_scanned.value(), fresh);
    EXPECT_EQ(scanner.bytes, 0);
    // Bytes nobody can vouch for are never written.
    auto unchecked = encode(*t, bytesOf("\x1b["));
    ASSERT_FALSE(unchecked.ok());
    EXPECT_EQ(unchecked.error(), lib::Error::NonCanonicalContinuation);
}

TEST(SnapshotEncode, ContinuationPastFourGibibytesOverflows) {
    Reservation huge(kPastU32);
    ASSERT_TRUE(huge.ok());
    TestTerminal t(80, 24);
    ModelScanner scanner;
    lib::StringWriter out;
    auto s = terminal::snapshot::snapshot::encode(
        lib::allocator::Allocator::cHeap(), out, *t,
        std::span<const uint8_t>(static_cast<const uint8_t *>(huge.mem), kPastU32), &scanner);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), lib::Error::Overflow);
    EXPECT_EQ(scanner.bytes, 0);
    EXPECT_TRUE(out.out.empty());
}

// ---------------------------------------------------------------------------
// Output and memory failures

TEST(SnapshotEncode, EveryShortOutputFailsWithWriteFailed) {
    TestTerminal t(30, 5);
    ASSERT_TRUE(t->setTitle("a title").ok());
    ASSERT_TRUE(t.screen().startHyperlink("https://h", std::nullopt).ok());
    const Bytes whole = mustEncode(*t);
    std::vector<char> buf(whole.size());
    for (size_t n = 0; n < whole.size(); ++n) {
        lib::FixedWriter out(std::span<char>(buf.data(), n));
        auto s = terminal::snapshot::snapshot::encode(lib::allocator::Allocator::cHeap(), out, *t,
                                                      std::nullopt);
        ASSERT_FALSE(s.ok()) << n;
        ASSERT_EQ(s.error(), lib::Error::WriteFailed) << n;
    }
    lib::FixedWriter out(std::span<char>(buf.data(), buf.size()));
    ASSERT_TRUE(terminal::snapshot::snapshot::encode(lib::allocator::Allocator::cHeap(), out, *t,
                                                     std::nullopt));
    EXPECT_EQ(Bytes(buf.begin(), buf.end()), whole);
}

TEST(SnapshotEncode, RefusedPayloadMemoryIsOutOfMemoryAndNothingLeaks) {
    TestTerminal t(80, 24);
    // Enough changed palette entries and title to need more than the
    // writer's inline bytes.
    ASSERT_TRUE(t->setTitle(std::string(600, 't')).ok());
    FailingAllocator a;
    const Bytes want = mustEncode(*t);
    for (uint64_t n = 1;; ++n) {
        const uint64_t refused_before = a.refused();
        a.failNth(n);
        lib::StringWriter out;
        auto s = terminal::snapshot::snapshot::encode(a.handle(), out, *t, std::nullopt);
        EXPECT_EQ(a.liveBlocks(), 0);
        if (a.refused() == refused_before) {
            // Fewer than n allocations: the whole snapshot came out.
            ASSERT_TRUE(s.ok()) << lib::errorName(s.error());
            EXPECT_EQ(Bytes(out.out.begin(), out.out.end()), want);
            break;
        }
        ASSERT_FALSE(s.ok()) << n;
        EXPECT_EQ(s.error(), lib::Error::OutOfMemory);
        ASSERT_LT(n, 100u);
    }
}

} // namespace

} // namespace encoder_test
