// The handler's OSC actions driven through the real stream: what a title,
// working directory or hyperlink leaves stored, the exact colour and
// clipboard replies under both terminators, the semantic-prompt events with
// their decoded command lines, and the program-status answer. Effects are
// the fixture's recorders; the clipboard read has a double that answers
// during the call with chosen items or status, never, or twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base64.h"
#include "support/log_capture.h"
#include "support/vt_terminal.h"
#include "terminal/kitty/color.h"

namespace osc_actions_test {

namespace {

using terminal::stream_terminal::Bytes;
using terminal::stream_terminal::ClipboardItem;
using terminal::stream_terminal::ClipboardReadReply;
using terminal::stream_terminal::ClipboardReadRequest;
using terminal::stream_terminal::Handler;
using test_support::LogCapture;
using test_support::VtTerminal;

// ESC opens a sequence. ST is two bytes (ESC and a backslash) while BEL is one, so code that
// strips or measures a terminator has to know which of them was sent.
const std::string E = "\x1b";
const std::string ST = "\x1b\\";
const std::string BEL = "\x07";

// The result points into the caller's string and copies nothing. The string must outlive every use
// of the view, so a temporary may be passed only when the view is used up within the same
// expression.
Bytes bytes(std::string_view s) { return {reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

// Wraps a body as a complete sequence, so osc("2;hello") is ESC ] 2;hello BEL. BEL is the default,
// so a test that cares about the terminator has to pass ST itself.
std::string osc(const std::string &body, const std::string &end = BEL) {
    return E + "]" + body + end;
}

// The number of allocations `input` asks of the general allocator on a
// fresh terminal; the last of them is the one a test then refuses.
uint64_t allocationsOf(const std::string &setup, const std::string &input) {
    // A fresh terminal of the same size as the tests' own makes the count repeatable, so the
    // number returned can be given to failNth on another new terminal that gets the same input.
    VtTerminal vt(80, 24);
    vt.write(setup);
    // This stands between the two writes so that the count read at the end covers `input` and not
    // the construction or `setup`.
    vt.term.alloc.never();
    vt.write(input);
    return vt.term.alloc.calls();
}

// ---------------------------------------------------------------------------
// Title and working directory

TEST(OscActions, TitleAndPwdAreStoredBoundedAndAnnounced) {
    // One byte short of the 1024 limit, so what each case appends decides alone whether the title
    // fits, is cut at the limit or is cut before it.
    const std::string a1023(1023, 'a');
    // A three-byte character at bytes 1023-1025.
    const std::string euro = "\xe2\x82\xac";
    struct Case {
        const char *name;
        std::string input;
        std::string title;
        std::string pwd;
        std::string effects;
        std::string warning;
    };
    // The straddling title is 1023 + 3 = 1026 bytes. A plain cut at 1024 would keep one byte of
    // the three-byte character, so the whole character goes and 1023 bytes stay. With "b" and a
    // two-byte character the length is again 1026, but 1024 falls exactly between the two, so all
    // 1024 bytes stay. An empty or unchanged title still calls the effect, and a working directory
    // is stored as sent, with no check that it is a URL.
    const Case cases[] = {
        {"title", osc("2;hello"), "hello", "", "title_changed", ""},
        {"title st", osc("0;hi", ST), "hi", "", "title_changed", ""},
        {"exactly 1024", osc("2;" + a1023 + "b"), a1023 + "b", "", "title_changed", ""},
        {"1025 ascii", osc("2;" + a1023 + "bc"), a1023 + "b", "", "title_changed",
         "title length 1025 exceeds max length 1024, truncating"},
        // The cut falls before the character that straddles the limit.
        {"1026 straddling", osc("2;" + a1023 + euro), a1023, "", "title_changed",
         "title length 1026 exceeds max length 1024, truncating"},
        {"two-byte at 1024", osc("2;" + a1023 + "b\xc3\xa9"), a1023 + "b", "", "title_changed",
         "title length 1026 exceeds max length 1024, truncating"},
        {"empty clears", osc("2;x") + osc("2;"), "", "", "title_changed | title_changed", ""},
        {"same twice", osc("2;x") + osc("2;x"), "x", "", "title_changed | title_changed", ""},
        {"pwd url", osc("7;file://host/tmp"), "", "file://host/tmp", "pwd_changed", ""},
        {"pwd plain text", osc("7;not a url%zz"), "", "not a url%zz", "pwd_changed", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        VtTerminal vt(80, 24);
        vt.write(c.input);
        EXPECT_EQ(vt.terminal().title.view(), c.title);
        EXPECT_EQ(vt.terminal().pwd.view(), c.pwd);
        // The log joins the effects with " | " in call order, so this one comparison checks their
        // number and order as well as their names.
        EXPECT_EQ(vt.effectLog(), c.effects);
        EXPECT_EQ(log.count("stream_terminal", c.warning), c.warning.empty() ? 0u : 1u);
        EXPECT_FALSE(vt.handler().failed);

        // Without effects the values are stored all the same.
        VtTerminal bare(80, 24);
        bare.recordEffects(false);
        bare.write(c.input);
        EXPECT_EQ(bare.terminal().title.view(), c.title);
        EXPECT_EQ(bare.terminal().pwd.view(), c.pwd);
    }
}

// The OSC capture holds no working directory this long, but the limit
// stands for any caller of the action.
TEST(OscActions, LongWorkingDirectoriesAreCutAt4096Bytes) {
    // 4096 just fits, 4097 is the shortest length that gets cut, and 9000 lies far beyond the
    // limit.
    for (size_t len : {4096u, 4097u, 9000u}) {
        SCOPED_TRACE(len);
        LogCapture log;
        VtTerminal vt(80, 24);
        std::string url = "file://host/";
        // The filler is ASCII, so no character can straddle the limit and the cut falls at exactly
        // 4096 bytes.
        url.resize(len, 'p');
        // The action goes straight to the handler and skips the stream. Its text is a view of
        // `url`, which therefore has to live until the vt() call returns.
        terminal::stream::Action a{terminal::stream::Tag::report_pwd};
        a.text = bytes(url);
        vt.handler().vt(a);
        EXPECT_EQ(vt.terminal().pwd.view(), url.substr(0, 4096));
        EXPECT_EQ(vt.effectLog(), "pwd_changed");
        const std::string warning =
            "pwd url length " + std::to_string(len) + " exceeds max length 4096, truncating";
        EXPECT_EQ(log.count("stream_terminal", warning), len > 4096 ? 1u : 0u);
        // Counting all captured lines as well shows that the warning is the sole thing logged, and
        // that a length of 4096 logs nothing.
        EXPECT_EQ(log.lines().size(), len > 4096 ? 1u : 0u);
    }
}

// Runs the same check for both stored strings. The new value must be allocated before the old one
// is given up, since a refused allocation has to leave "old" readable.
TEST(OscActions, TitleOrPwdWithoutMemoryKeepsTheOldValueAndCallsNoEffect) {
    for (const std::string body : {"2;", "7;"}) {
        SCOPED_TRACE(body);
        LogCapture log;
        VtTerminal vt(80, 24);
        vt.write(osc(body + "old"));
        // Storing "old" called the effect once. Clearing that record lets the empty log below
        // speak for the refused write alone.
        vt.effects.clear();
        // Refuses every allocation from the first one on, so it does not matter how many the
        // handler tries. failNth, used further down, picks out a single one.
        vt.term.alloc.failFrom(1);
        // Longer than the room the old value's buffer keeps spare.
        vt.write(osc(body + std::string(300, 'n')));
        vt.term.alloc.never();
        const bool title = body == "2;";
        EXPECT_EQ(title ? vt.terminal().title.view() : vt.terminal().pwd.view(), "old");
        EXPECT_EQ(vt.effectLog(), "");
        EXPECT_TRUE(vt.handler().failed);
        // For "2;" the expected line reads "error handling VT action action=.window_title
        // err=error.OutOfMemory". The error reaches the handler's general reporting, which also
        // sets `failed`.
        EXPECT_EQ(log.count("stream_terminal", std::string("error handling VT action action=.") +
                                                   (title ? "window_title" : "report_pwd") +
                                                   " err=error.OutOfMemory"),
                  1u);
    }
}

// ---------------------------------------------------------------------------
// Hyperlinks

TEST(OscActions, HyperlinksStartWithExplicitOrImplicitIdsAndEnd) {
    VtTerminal vt(80, 24);
    // A reference to the live cursor, so each check below sees the state after the latest write. A
    // null `hyperlink` means that text printed now carries no link.
    auto &cursor = vt.screen().cursor;
    vt.write(osc("8;id=one;https://a.example/"));
    ASSERT_NE(cursor.hyperlink, nullptr);
    EXPECT_EQ(cursor.hyperlink->kind, terminal::hyperlink::PageEntry::Kind::explicit_);
    // The id and the URI are stored as pointer and length, so both are compared through views of
    // that length and not as C strings.
    EXPECT_EQ(
        std::string_view(reinterpret_cast<char *>(cursor.hyperlink->id), cursor.hyperlink->id_len),
        "one");
    EXPECT_EQ(std::string_view(reinterpret_cast<char *>(cursor.hyperlink->uri),
                               cursor.hyperlink->uri_len),
              "https://a.example/");
    // Prints while the link is open, so that cells refer to it when it is closed and the integrity
    // check at the end has linked cells to look at.
    vt.write("link");
    // Empty parameters with an empty URI close the link.
    vt.write(osc("8;;"));
    EXPECT_EQ(cursor.hyperlink, nullptr);

    // Read before the link opens because the counter holds the id to be given out next: the new
    // link takes `next` and the counter moves on to `next + 1`.
    const uint32_t next = cursor.hyperlink_implicit_id;
    vt.write(osc("8;;https://b.example/", ST));
    ASSERT_NE(cursor.hyperlink, nullptr);
    EXPECT_EQ(cursor.hyperlink->kind, terminal::hyperlink::PageEntry::Kind::implicit);
    EXPECT_EQ(cursor.hyperlink->implicit_id, next);
    EXPECT_EQ(cursor.hyperlink_implicit_id, next + 1);
    vt.write(osc("8;;"));
    EXPECT_EQ(cursor.hyperlink, nullptr);
    EXPECT_EQ(vt.effectLog(), "");
    EXPECT_FALSE(vt.handler().failed);
    EXPECT_TRUE(vt.integrity().empty());
}

// ---------------------------------------------------------------------------
// Colours

TEST(OscActions, ColorOperationsAnswerInOneWriteWithTheRequestsTerminator) {
    struct Case {
        const char *name;
        std::string setup;
        std::string body;
        std::string reply; // with "$" for the terminator; "" for no write
    };
    // Each eight-bit channel is doubled to sixteen bits in the reply, so #123456 comes back as
    // 1212/3434/5656. Operations run from left to right, which is why a query before a set sees
    // the old colour. In a dynamic sequence each further value belongs to the next number:
    // "10;?;?" asks for 10 and 11, and the setup with three colours fills 10, 11 and 12. A query
    // for a colour with no value gets no reply at all, not an empty one.
    const Case cases[] = {
        {"palette set then query", "", "4;1;#ff0000;1;?", "\x1b]4;1;rgb:ffff/0000/0000$"},
        {"query before set reports the old", "4;1;#123456", "4;1;?;1;#ff0000",
         "\x1b]4;1;rgb:1212/3434/5656$"},
        {"three digits", "4;255;#12ab00", "4;255;?", "\x1b]4;255;rgb:1212/abab/0000$"},
        {"one digit", "4;7;#010203", "4;7;?", "\x1b]4;7;rgb:0101/0202/0303$"},
        {"two dynamic queries, one write", "10;#aabbcc;#010203", "10;?;?",
         "\x1b]10;rgb:aaaa/bbbb/cccc$\x1b]11;rgb:0101/0202/0303$"},
        {"cursor falls back to foreground", "10;#aabbcc", "12;?", "\x1b]12;rgb:aaaa/bbbb/cccc$"},
        {"cursor of its own", "10;#aabbcc;#000000;#010101", "12;?", "\x1b]12;rgb:0101/0101/0101$"},
        {"no cursor, no foreground", "", "12;?", ""},
        {"no foreground", "", "10;?", ""},
        {"13 to 19 unanswered", "", "13;?;?;?;?;?;?;?", ""},
        {"special unanswered", "", "5;0;?", ""},
        {"reset of 10", "10;#aabbcc", "110;10;?", ""},
    };
    // Every case runs with both terminators, because a reply has to end the way its request did.
    for (const std::string &end : {BEL, ST}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (end == BEL ? " bel" : " st"));
            VtTerminal vt(80, 24);
            if (!c.setup.empty()) vt.write(osc(c.setup));
            // Drops whatever the setup recorded, so the log holds the effects of the tested body
            // alone.
            vt.effects.clear();
            vt.write(osc(c.body, end));
            std::string expected = c.reply;
            // Replaces every "$", since a reply may hold several reports that each end in the
            // terminator. The loop ends because neither terminator contains a "$".
            for (size_t at; (at = expected.find('$')) != std::string::npos;)
                expected.replace(at, 1, end);
            EXPECT_EQ(vt.effectLog(), expected.empty() ? "" : "write_pty " + expected);
        }
    }
}

// The steps share one terminal and build on each other: palette entries, mask bits and the changed
// flag carry over from one write to the next, so moving a step changes what later checks prove.
TEST(OscActions, ColorSetsAndResetsChangeThePaletteAndItsFlags) {
    VtTerminal vt(80, 24);
    terminal::Terminal &t = vt.terminal();
    // A copy, not a reference, so the later comparisons are made against the colours as they were
    // at the start.
    const auto defaults = *t.palette.default_palette;

    // Reset-all with nothing marked leaves the flag alone.
    vt.write(osc("104"));
    EXPECT_FALSE(t.flags.paletteChanged());
    // Resetting one entry sets it even when the entry never changed.
    vt.write(osc("104;5"));
    EXPECT_TRUE(t.flags.paletteChanged());
    // The flag stays set until someone clears it, so the test does this by hand before the next
    // steps.
    t.flags.setPaletteChanged(false);

    // One entry back to its default; the others keep their colours.
    vt.write(osc("4;3;#010203;4;#010203"));
    vt.write(osc("104;3"));
    EXPECT_EQ(t.palette.current[3], defaults[3]);
    // A mask bit marks an entry that was set away from its default. Resetting entry 3 clears its
    // bit, while entry 4 keeps its own.
    EXPECT_FALSE(t.palette.mask.test(3));
    EXPECT_TRUE(t.palette.mask.test(4));

    vt.write(osc("4;1;#010203;200;#040506"));
    EXPECT_TRUE(t.flags.paletteChanged());
    EXPECT_EQ(t.palette.current[1], (terminal::color::RGB{1, 2, 3}));
    EXPECT_EQ(t.palette.current[200], (terminal::color::RGB{4, 5, 6}));
    EXPECT_TRUE(t.palette.mask.test(1) && t.palette.mask.test(200));
    // At this point entries 1, 4 and 200 are marked. The reset without a list has to bring all
    // three back and leave no bit in the mask.
    vt.write(osc("104"));
    EXPECT_EQ(t.palette.current, defaults);
    EXPECT_TRUE(t.palette.mask.none());

    // Dynamic overrides come and go; the default stays.
    t.foreground.default_ = terminal::color::RGB{9, 9, 9};
    vt.write(osc("10;#aabbcc"));
    // The override is stored beside the default and wins over it while present. OSC 110 removes
    // the override alone, so the query after it finds 9, 9, 9 again and answers 0909/0909/0909.
    EXPECT_EQ(t.foreground.override_, (terminal::color::RGB{0xaa, 0xbb, 0xcc}));
    vt.write(osc("110"));
    EXPECT_FALSE(t.foreground.override_.has_value());
    vt.write(osc("10;?"));
    // The record was never cleared in this test, so a single entry here also shows that none of
    // the sets and resets above wrote anything.
    EXPECT_EQ(vt.effectLog(), "write_pty \x1b]10;rgb:0909/0909/0909\x07");

    // Without write-pty the set still happens and nothing is written.
    vt.recordEffects(false);
    vt.effects.clear();
    vt.write(osc("4;1;#00ff00;1;?"));
    EXPECT_EQ(t.palette.current[1], (terminal::color::RGB{0, 0xff, 0}));
    EXPECT_TRUE(vt.effects.empty());
}

// The reply is collected first and written once at the end. A failure halfway therefore sends no
// partial reply, though sets already carried out are not undone.
TEST(OscActions, ColorReplyWithoutMemoryStopsTheCommandAndWritesNothing) {
    // Enough queries to outgrow the stack part of the reply; the set before
    // them stays, the set after the failure is never applied.
    std::string body = "4;1;#010203";
    // A report is 25 bytes with a one-digit index and 26 with two, so the sixty queries give 10 *
    // 25 + 50 * 26 = 1550 bytes, well above the 1024 checked at the end.
    for (int i = 0; i < 60; ++i)
        body += ";" + std::to_string(i) + ";?";
    body += ";2;#040506";
    // Measured with the very same bytes that are sent below. Refusing an earlier allocation could
    // stop the command before its reply is being built, and the test would then prove something
    // else.
    const uint64_t n = allocationsOf("", osc(body));
    ASSERT_GT(n, 0u);

    LogCapture log;
    VtTerminal vt(80, 24);
    // Taken before the write, to show that the set placed after the queries never reached entry 2.
    const auto entry2 = vt.terminal().palette.current[2];
    vt.term.alloc.failNth(n);
    vt.write(osc(body));
    vt.term.alloc.never();
    EXPECT_EQ(vt.effectLog(), "");
    EXPECT_EQ(vt.terminal().palette.current[1], (terminal::color::RGB{1, 2, 3}));
    EXPECT_EQ(vt.terminal().palette.current[2], entry2);
    EXPECT_EQ(log.count("stream_terminal", "error reporting OSC color err=OutOfMemory"), 1u);

    // With memory the same command writes every report in one call.
    VtTerminal ok(80, 24);
    ok.write(osc(body));
    // One recorded effect for sixty queries shows that the reports are gathered into one write and
    // not sent one by one.
    ASSERT_EQ(ok.effects.size(), 1u);
    EXPECT_GT(ok.effects[0].size(), 1024u);
    EXPECT_EQ(ok.terminal().palette.current[2], (terminal::color::RGB{4, 5, 6}));
}

// Runs OSC 21 requests built directly, as the kitty colour parser would
// build them.
void kittyColors(VtTerminal &vt, std::vector<terminal::kitty::color::OSC::Request> requests,
                 terminal::osc::Terminator end) {
    // The command and the action live on this stack frame, and the command borrows the memory of
    // `requests`. All of it is gone when the function returns, so the handler may use it during
    // the vt() call only.
    terminal::osc::Command command{};
    command.kind = terminal::osc::Kind::kitty_color_report;
    command.kitty_color_report.requests = requests.data();
    command.kitty_color_report.len = requests.size();
    command.kitty_color_report.capacity = requests.size();
    command.kitty_color_report.terminator = end;
    terminal::stream::Action a{terminal::stream::Tag::kitty_color_report};
    a.osc = &command;
    // The terminator is set on the action as well as in the command, so the two agree whichever
    // one is read.
    a.terminator = end;
    vt.handler().vt(a);
}

// Keys of one request are worked through in order and answered in a single reply, joined by ";"
// behind one "21" and closed by one terminator.
TEST(OscActions, KittyColorReportsAnswerNamedAndPaletteKeys) {
    namespace kc = terminal::kitty::color;
    using kc::OSC::Action;
    using kc::OSC::Key;
    using kc::OSC::Request;
    auto query = [](Key k) { return Request{k, Action::query, 0, {}, {}}; };
    auto set = [](Key k, terminal::color::RGB c) { return Request{k, Action::set, 0, c, {}}; };
    auto reset = [](Key k) { return Request{k, Action::reset, 0, {}, {}}; };
    const Key fg = Key::named(kc::Kind::foreground);
    const Key cursor = Key::named(kc::Kind::cursor);

    for (auto end : {terminal::osc::Terminator::bel, terminal::osc::Terminator::st}) {
        const std::string term = end == terminal::osc::Terminator::bel ? BEL : ST;
        VtTerminal vt(80, 24);
        terminal::Terminal &t = vt.terminal();
        // The foreground and palette entry 3 are given values directly, while the cursor is left
        // without one. That yields the three kinds of answer below: a default, an empty value
        // after "cursor=", and a palette colour. Channels have two hex digits here, against four
        // in the OSC 4 and OSC 10 replies.
        t.foreground.default_ = terminal::color::RGB{0xff, 0xff, 0xff};
        t.palette.current[3] = terminal::color::RGB{0xcd, 0xcd, 0};
        kittyColors(vt, {query(fg), query(cursor), query(Key::palette(3))}, end);
        EXPECT_EQ(vt.effectLog(),
                  "write_pty \x1b]21;foreground=rgb:ff/ff/ff;cursor=;3=rgb:cd/cd/00" + term);

        // Keys the terminal does not keep are neither stored nor answered.
        vt.effects.clear();
        kittyColors(vt,
                    {query(Key::named(kc::Kind::selection_foreground)),
                     set(Key::named(kc::Kind::cursor_text), {1, 2, 3}),
                     set(Key::named(kc::Kind::visual_bell), {1, 2, 3})},
                    end);
        EXPECT_EQ(vt.effectLog(), "");

        // Sets and resets in order; the cursor has no fallback.
        vt.effects.clear();
        // Cleared so that the check after the request shows that the request itself set the flag.
        t.flags.setPaletteChanged(false);
        // Only the three queries show up in the reply: the cursor as 12/ab/00, entry 9 as
        // 01/02/03, and the cursor once more, now empty because its reset came first. Sets and
        // resets add nothing to the text.
        kittyColors(vt,
                    {set(cursor, {0x12, 0xab, 0}), query(cursor), set(Key::palette(9), {1, 2, 3}),
                     query(Key::palette(9)), reset(Key::palette(9)), reset(cursor), query(cursor)},
                    end);
        EXPECT_EQ(vt.effectLog(),
                  "write_pty \x1b]21;cursor=rgb:12/ab/00;9=rgb:01/02/03;cursor=" + term);
        EXPECT_TRUE(t.flags.paletteChanged());
        // Entry 9 ends where it began, with its mask bit clear, yet the changed flag is set. The
        // flag says that something was touched, not that the palette differs from its defaults.
        EXPECT_EQ(t.palette.current[9], (*t.palette.default_palette)[9]);
        EXPECT_FALSE(t.palette.mask.test(9));
    }
}

TEST(OscActions, KittyColorReplyWithoutMemoryStopsTheCommandAndWritesNothing) {
    // Through the stream: enough palette queries to outgrow the stack part
    // of the reply; the set before them stays, the one after the failure is
    // never applied.
    std::string body = "21;1=#010203";
    // An answer takes 15 bytes with a one-digit index and 16 with two, so a hundred of them give
    // 10 * 15 + 90 * 16 = 1590 bytes, again beyond 1024.
    for (int i = 0; i < 100; ++i)
        body += ";" + std::to_string(i) + "=?";
    body += ";2=#040506";
    const uint64_t n = allocationsOf("", osc(body, ST));
    ASSERT_GT(n, 0u);

    LogCapture log;
    VtTerminal vt(80, 24);
    const auto entry2 = vt.terminal().palette.current[2];
    vt.term.alloc.failNth(n);
    vt.write(osc(body, ST));
    vt.term.alloc.never();
    EXPECT_EQ(vt.effectLog(), "");
    EXPECT_EQ(vt.terminal().palette.current[1], (terminal::color::RGB{1, 2, 3}));
    EXPECT_EQ(vt.terminal().palette.current[2], entry2);
    EXPECT_EQ(log.count("stream_terminal", "error reporting Kitty colors err=OutOfMemory"), 1u);

    // With memory the same command writes every report in one call.
    VtTerminal ok(80, 24);
    ok.write(osc(body, ST));
    ASSERT_EQ(ok.effects.size(), 1u);
    EXPECT_GT(ok.effects[0].size(), 1024u);
    // The reply has one terminator at its very end, and it is the two-byte one the request used.
    EXPECT_EQ(ok.effects[0].substr(ok.effects[0].size() - 2), ST);
    EXPECT_EQ(ok.terminal().palette.current[2], (terminal::color::RGB{4, 5, 6}));
}

// ---------------------------------------------------------------------------
// Clipboard

// What the clipboard-read double does during its call.
struct ReadDouble {
    // `answer` replies once before the effect returns, `never` returns without a reply, and
    // `twice` replies two times with the same content. `items` are pairs of MIME type and data,
    // offered in this order, and `requests` collects one line for each call.
    enum class Mode { answer, never, twice } mode = Mode::answer;
    ClipboardReadReply::Result status = ClipboardReadReply::Result::data;
    std::vector<std::pair<std::string, std::string>> items;
    std::vector<std::string> requests;
};
// The effect is a lambda without captures, so it finds its double through this pointer. It owns
// nothing, and just one double is active at a time.
ReadDouble *g_read = nullptr;

// Installing a double replaces the previous one for every terminal. `d` must outlive each write to
// `vt` that can trigger a read.
void installReadDouble(VtTerminal &vt, ReadDouble &d) {
    g_read = &d;
    vt.handler().effects.clipboard_read = [](Handler &, const ClipboardReadRequest &r) {
        std::string line = "read " + std::to_string(uint32_t(r.clipboard));
        for (Bytes m : r.mime_types)
            line += " " + std::string(reinterpret_cast<const char *>(m.data()), m.size());
        // Adds a mark when any of the request's extra fields is set. The expected lines carry no
        // such mark, so they also check that a plain OSC 52 read leaves these fields empty.
        line += r.name.empty() && !r.list && !r.granted && !r.password_given ? "" : " flags";
        g_read->requests.push_back(line);
        // Returns without replying. The handler must then send the empty answer itself, or the
        // program would wait for one that never comes.
        if (g_read->mode == ReadDouble::Mode::never) return;
        std::vector<ClipboardItem> items;
        // Bound by reference, so the views made by bytes() point at the double's own strings and
        // stay valid through both replies.
        for (const auto &[mime, data] : g_read->items)
            items.push_back({bytes(mime), bytes(data)});
        ClipboardReadReply answer;
        answer.result = g_read->status;
        answer.items = items;
        r.reply(r.reply_context, answer);
        // The second reply reuses the same context, so the handler has to keep it usable until the
        // effect returns and must drop the repeat with a warning.
        if (g_read->mode == ReadDouble::Mode::twice) r.reply(r.reply_context, answer);
    };
}

TEST(OscActions, ClipboardReadsAlwaysGetOneAnswer) {
    using Status = ClipboardReadReply::Result;
    using Mode = ReadDouble::Mode;
    struct Case {
        const char *name;
        std::string body;
        Mode mode;
        Status status;
        std::vector<std::pair<std::string, std::string>> items;
        std::string request;
        std::string reply; // "$" for the terminator
    };
    // The letters c, s and p ask for clipboards 0, 1 and 2. Any other letter, here "0", is treated
    // as c and the reply names c, not the letter sent. The handler takes the first item with a
    // text type in the host's order: of PNG, "a" and "b" it skips the image and sends "a", which
    // is YQ==. Without a text item, or with a status other than data, the payload is empty even if
    // items were given.
    const Case cases[] = {
        {"text",
         "52;c;?",
         Mode::answer,
         Status::data,
         {{"text/plain", "hi"}},
         "read 0 text/plain",
         "\x1b]52;c;aGk=$"},
        {"selection",
         "52;s;?",
         Mode::answer,
         Status::data,
         {{"text/plain", "hi"}},
         "read 1 text/plain",
         "\x1b]52;s;aGk=$"},
        {"primary",
         "52;p;?",
         Mode::answer,
         Status::data,
         {{"TEXT", "h"}},
         "read 2 text/plain",
         "\x1b]52;p;aA==$"},
        {"other letter",
         "52;0;?",
         Mode::answer,
         Status::data,
         {{"UTF8_STRING", "abc"}},
         "read 0 text/plain",
         "\x1b]52;c;YWJj$"},
        {"never answered",
         "52;c;?",
         Mode::never,
         Status::data,
         {},
         "read 0 text/plain",
         "\x1b]52;c;$"},
        {"first text item in host order",
         "52;c;?",
         Mode::answer,
         Status::data,
         {{"image/png", "PNG"}, {"STRING", "a"}, {"text/plain", "b"}},
         "read 0 text/plain",
         "\x1b]52;c;YQ==$"},
        {"charset text",
         "52;c;?",
         Mode::answer,
         Status::data,
         {{"text/html", "<b>"}, {"text/plain;charset=utf-8", "\xc3\xa9"}},
         "read 0 text/plain",
         "\x1b]52;c;w6k=$"},
        {"no text item",
         "52;c;?",
         Mode::answer,
         Status::data,
         {{"image/png", "PNG"}},
         "read 0 text/plain",
         "\x1b]52;c;$"},
        {"denied",
         "52;c;?",
         Mode::answer,
         Status::denied,
         {{"text/plain", "hi"}},
         "read 0 text/plain",
         "\x1b]52;c;$"},
        {"failed",
         "52;c;?",
         Mode::answer,
         Status::failed,
         {{"text/plain", "hi"}},
         "read 0 text/plain",
         "\x1b]52;c;$"},
        {"twice",
         "52;c;?",
         Mode::twice,
         Status::data,
         {{"text/plain", "hi"}},
         "read 0 text/plain",
         "\x1b]52;c;aGk=$"},
    };
    for (const std::string &end : {BEL, ST}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (end == BEL ? " bel" : " st"));
            LogCapture log;
            VtTerminal vt(80, 24);
            ReadDouble d;
            d.mode = c.mode;
            d.status = c.status;
            d.items = c.items;
            installReadDouble(vt, d);
            vt.write(osc(c.body, end));
            // Compares the whole list, so a host asked twice for one sequence fails here too.
            EXPECT_EQ(d.requests, std::vector<std::string>{c.request});
            std::string reply = c.reply;
            // Each expected reply has exactly one "$", and base64 does not use that character, so
            // a single replacement is enough.
            reply.replace(reply.find('$'), 1, end);
            EXPECT_EQ(vt.effectLog(), "write_pty " + reply);
            EXPECT_EQ(
                log.count("stream_terminal", "clipboard read replied more than once, ignoring"),
                c.mode == Mode::twice ? 1u : 0u);
        }
    }

    // Without write-pty the host is still asked, and the program gets nothing.
    VtTerminal vt(80, 24);
    // Taken away before the double is installed. The read effect is still called and its reply is
    // accepted, but there is nowhere to send the result.
    vt.handler().effects.write_pty = nullptr;
    ReadDouble d;
    d.items = {{"text/plain", "hi"}};
    installReadDouble(vt, d);
    vt.write(osc("52;c;?"));
    EXPECT_EQ(d.requests.size(), 1u);
    EXPECT_TRUE(vt.effects.empty());

    // Without a read effect nothing is written at all.
    VtTerminal none(80, 24);
    none.handler().effects.clipboard_read = nullptr;
    none.write(osc("52;c;?"));
    EXPECT_EQ(none.effectLog(), "");

    // A host's answer too long for the reply's stack part while memory is
    // refused: that reply is given up with a warning, and the program still
    // gets the empty answer.
    LogCapture log;
    VtTerminal refused(80, 24);
    ReadDouble big;
    // 4096 bytes encode to 1366 groups of four, or 5464 characters.
    big.items = {{"text/plain", std::string(4096, 'x')}};
    installReadDouble(refused, big);
    // Memory stays refused for the rest of the write, so the empty answer that follows the failed
    // one has to be sent without allocating.
    refused.term.alloc.failFrom(1);
    refused.write(osc("52;c;?"));
    refused.term.alloc.never();
    EXPECT_EQ(refused.effectLog(), "write_pty \x1b]52;c;" + BEL);
    EXPECT_EQ(log.count("stream_terminal", "error replying to clipboard read err=OutOfMemory"), 1u);
}

// Every length of answer, across the stack part of the reply and beyond it,
// decodes back to the host's bytes with the strict decoder.
TEST(OscActions, ClipboardReadAnswersRoundTripThroughBase64) {
    // Lengths 0 to 20 are all tried, then steps of 37 up to 686. Since 37 leaves a remainder of 1
    // when divided by 3, successive lengths go through all three padding cases.
    for (size_t len = 0; len < 700; len += (len < 20 ? 1 : 37)) {
        SCOPED_TRACE(len);
        std::string data(len, '\0');
        // The factor is odd, so every run of 256 bytes holds each byte value once, zero bytes
        // included. The pattern starts 7, 138, and from there every base64 digit comes into play
        // at the longer lengths.
        for (size_t i = 0; i < len; ++i)
            data[i] = char((i * 131 + 7) & 0xff);
        VtTerminal vt(80, 24);
        ReadDouble d;
        d.items = {{"text/plain", data}};
        installReadDouble(vt, d);
        vt.write(osc("52;c;?", ST));
        ASSERT_EQ(vt.effects.size(), 1u);
        const std::string prefix = "write_pty \x1b]52;c;";
        const std::string &line = vt.effects[0];
        ASSERT_EQ(line.rfind(prefix, 0), 0u);
        ASSERT_TRUE(line.ends_with(ST));
        // Removes the prefix and the two bytes of ST. For length 0 this leaves an empty string,
        // which must decode to nothing.
        const std::string b64 = line.substr(prefix.size(), line.size() - prefix.size() - 2);
        // Slightly larger than needed, so the buffer is not empty even for length 0. The decoder
        // returns the true length, and the comparison uses that and not the size of the buffer.
        std::vector<uint8_t> out(len + 3);
        auto decoded = lib::base64::decode(bytes(b64), out);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), decoded.value()), data);
    }
}

TEST(OscActions, ClipboardWritesTakeOnlyPlainBase64) {
    const std::string invalid = "OSC 52 clipboard write is not valid base64, ignoring";
    struct Case {
        std::string body;
        std::string effect; // "" for none
        std::string warning;
    };
    const Case cases[] = {
        {"52;c;aGk=", "clipboard_write 0 text/plain=hi", ""},
        {"52;c;aGk", "clipboard_write 0 text/plain=hi", ""},
        {"52;s;aGk=", "clipboard_write 1 text/plain=hi", ""},
        {"52;p;aGVsbG8=", "clipboard_write 2 text/plain=hello", ""},
        {"52;c;aGVsbA==", "clipboard_write 0 text/plain=hell", ""},
        {"52;c;", "clipboard_write 0", ""},
        {"52;c;aGkx=", "", invalid},
        {"52;c;a", "", invalid},
        {"52;c;??", "", invalid},
        {"52;c;aG k", "", invalid},
        {"52;c;aG=k", "", invalid},
        {"52;c;a===", "", invalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        LogCapture log;
        VtTerminal vt(80, 24);
        vt.write(osc(c.body));
        EXPECT_EQ(vt.effectLog(), c.effect);
        // Always counts the text of `invalid`, so the accepted rows also show that this warning is
        // absent. The row's own `warning` merely chooses between 0 and 1.
        EXPECT_EQ(log.count("stream_terminal", invalid), c.warning.empty() ? 0u : 1u);
        // The decoded bytes are given back whatever happened.
        vt.term.alloc.never();
        // Taken after the first write, so anything the terminal keeps for reuse is already
        // counted. Sending the same body again must then leave the number of live blocks
        // unchanged, for rejected payloads too.
        const int64_t live = vt.term.alloc.liveBlocks();
        vt.write(osc(c.body));
        EXPECT_EQ(vt.term.alloc.liveBlocks(), live);
    }

    // No memory for the decoded bytes: the host is not called.
    {
        LogCapture log;
        VtTerminal vt(80, 24);
        // The payload is valid and small, so what is under test is the refused buffer: the host
        // must not be called with missing or partial data.
        vt.term.alloc.failFrom(1);
        vt.write(osc("52;c;aGk="));
        vt.term.alloc.never();
        EXPECT_EQ(vt.effectLog(), "");
        EXPECT_EQ(
            log.count("stream_terminal", "error handling clipboard operation err=OutOfMemory"), 1u);
    }
    // Without a write effect a write is dropped silently.
    LogCapture log;
    VtTerminal vt(80, 24);
    vt.handler().effects.clipboard_write = nullptr;
    vt.write(osc("52;c;aGk="));
    // This payload is not valid base64, yet no warning is logged. With no effect to call, the
    // handler says nothing about the payload either way.
    vt.write(osc("52;c;!!"));
    EXPECT_EQ(vt.effectLog(), "");
    EXPECT_TRUE(log.lines().empty());
}

// ---------------------------------------------------------------------------
// Semantic prompt

TEST(OscActions, SemanticPromptEventsDecodeTheirOptions) {
    // "semantic_prompt <event> <prompt kind> <exit status> "<cmdline>" "<err>"".
    const std::pair<std::string, std::string> cases[] = {
        {"133;A", "semantic_prompt 1 0 none \"\" \"\""},
        {"133;N;k=i", "semantic_prompt 1 0 none \"\" \"\""},
        {"133;P;k=s", "semantic_prompt 1 3 none \"\" \"\""},
        {"133;A;k=right", "semantic_prompt 1 0 none \"\" \"\""},
        {"133;A;k=c;k=s", "semantic_prompt 1 2 none \"\" \"\""},
        {"133;B", "semantic_prompt 2 0 none \"\" \"\""},
        {"133;I", "semantic_prompt 2 0 none \"\" \"\""},
        {"133;L", ""},
        {"133;C", "semantic_prompt 3 0 none \"\" \"\""},
        {"133;C;cmdline=echo\\ hi", "semantic_prompt 3 0 none \"echo hi\" \"\""},
        {"133;C;cmdline=$'a\\tb'", "semantic_prompt 3 0 none \"a\tb\" \"\""},
        {"133;C;cmdline='x\\ny'", "semantic_prompt 3 0 none \"x\ny\" \"\""},
        {"133;C;cmdline='abc", "semantic_prompt 3 0 none \"\" \"\""},
        {"133;C;cmdline=$'", "semantic_prompt 3 0 none \"\" \"\""},
        {"133;C;cmdline='", "semantic_prompt 3 0 none \"\" \"\""},
        {"133;C;cmdline=a\\qb", "semantic_prompt 3 0 none \"\" \"\""},
        {"133;C;cmdline=ab\\", "semantic_prompt 3 0 none \"\" \"\""},
        {"133;C;cmdline=\\e\\r\\v\\\\\\\"\\$\\'",
         "semantic_prompt 3 0 none \"\x1b\r\v\\\"$'\" \"\""},
        {"133;C;cmdline_url=ls%20-l", "semantic_prompt 3 0 none \"ls -l\" \"\""},
        {"133;C;cmdline_url=%4", "semantic_prompt 3 0 none \"\" \"\""},
        {"133;C;cmdline_url=%zz", "semantic_prompt 3 0 none \"\" \"\""},
        {"133;C;cmdline_url=a+b%2f%2F", "semantic_prompt 3 0 none \"a+b//\" \"\""},
        {"133;C;cmdline_url=x;cmdline=y", "semantic_prompt 3 0 none \"y\" \"\""},
        {"133;C;other=1", "semantic_prompt 3 0 none \"\" \"\""},
        {"133;D;0", "semantic_prompt 4 0 0 \"\" \"\""},
        {"133;D;-1;err=boom", "semantic_prompt 4 0 -1 \"\" \"boom\""},
        {"133;D;+7", "semantic_prompt 4 0 7 \"\" \"\""},
        {"133;D;2147483647", "semantic_prompt 4 0 2147483647 \"\" \"\""},
        {"133;D;-2147483648", "semantic_prompt 4 0 -2147483648 \"\" \"\""},
        {"133;D;2147483648", "semantic_prompt 4 0 none \"\" \"\""},
        {"133;D;99999999999999999999", "semantic_prompt 4 0 none \"\" \"\""},
        {"133;D;+", "semantic_prompt 4 0 none \"\" \"\""},
        {"133;D;1x", "semantic_prompt 4 0 none \"\" \"\""},
        {"133;D", "semantic_prompt 4 0 none \"\" \"\""},
    };
    // The first "k" wins, so "k=c;k=s" gives kind 2, while of two command lines the later one
    // does, so "cmdline_url=x;cmdline=y" gives "y". Backslash escapes are decoded inside quotes as
    // well: 'x\ny' becomes two lines. In the URL form %20 becomes a space but "+" stays a plus.
    // Exit statuses are signed 32-bit numbers, so 2147483647 is kept and 2147483648 becomes none.
    for (const auto &[body, event] : cases) {
        SCOPED_TRACE(body);
        VtTerminal vt(80, 24);
        vt.write(osc(body));
        EXPECT_EQ(vt.effectLog(), event);
        // A malformed option is not an error for the handler. The event is still delivered, with
        // an empty command line or no status, so the host never misses the event itself.
        EXPECT_FALSE(vt.handler().failed);
    }
}

TEST(OscActions, SemanticPromptCommandLineAllocatesOnlyWithOptions) {
    // A command start without options allocates nothing.
    EXPECT_EQ(allocationsOf("", osc("133;C")), 0u);

    // No memory for the command line: a warning and an empty command line.
    const std::string input = osc("133;C;cmdline=ls");
    // The last allocation for this input is the one for the command line. Refusing it leaves the
    // event to be sent with an empty string.
    const uint64_t n = allocationsOf("", input);
    ASSERT_GT(n, 0u);
    LogCapture log;
    VtTerminal vt(80, 24);
    vt.term.alloc.failNth(n);
    vt.write(input);
    vt.term.alloc.never();
    EXPECT_EQ(vt.effectLog(), "semantic_prompt 3 0 none \"\" \"\"");
    EXPECT_EQ(log.count("stream_terminal",
                        "error allocating semantic prompt command line err=OutOfMemory"),
              1u);
}

// The event's strings are valid during the call only: a host copies them.
TEST(OscActions, SemanticPromptEventIsCopiedDuringTheCall) {
    VtTerminal vt(80, 24);
    // Static so that the lambda can use it without a capture. It is read after write() has
    // returned, when the event's own strings may be gone.
    static std::string seen;
    vt.handler().effects.semantic_prompt =
        [](Handler &, const terminal::stream_terminal::SemanticPromptEvent &e) {
            // Copies by length, since the command line comes as a view and not as a C string.
            seen.assign(reinterpret_cast<const char *>(e.command_line.data()),
                        e.command_line.size());
        };
    vt.write(osc("133;C;cmdline_url=make%20all"));
    EXPECT_EQ(seen, "make all");
}

// ---------------------------------------------------------------------------
// Program status

TEST(OscActions, ProgramStatusReportsGoToTheHostAndQueriesAreAnswered) {
    // Kept without a terminator, so the same text serves both requests and each expected reply
    // adds the one its query used.
    const std::string answer =
        "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth";
    {
        VtTerminal vt(80, 24);
        vt.write(osc("7501;?"));
        vt.write(osc("7501;?", ST));
        ASSERT_EQ(vt.effects.size(), 2u);
        EXPECT_EQ(vt.effects[0], "write_pty " + answer + BEL);
        EXPECT_EQ(vt.effects[1], "write_pty " + answer + ST);
        EXPECT_EQ((answer + BEL).size(), 79u);
        EXPECT_EQ((answer + ST).size(), 80u);
        vt.effects.clear();
        // The host receives the report's text as it was sent: the msg value is still base64 and
        // has not become "hi". A report also causes no write back to the program.
        vt.write(osc("7501;state=done:msg=aGk="));
        EXPECT_EQ(vt.effectLog(), "program_status 2 \"state=done:msg=aGk=\"");
    }
    {
        // Without the program-status effect a query learns nothing and a
        // report is dropped.
        VtTerminal vt(80, 24);
        // Only this effect is removed and write-pty stays in place, so the silence below comes
        // from the missing host support and not from having nowhere to write.
        vt.handler().effects.program_status = nullptr;
        vt.write(osc("7501;?"));
        vt.write(osc("7501;state=done"));
        EXPECT_EQ(vt.effectLog(), "");
    }
}

} // namespace

} // namespace osc_actions_test
