// The kitty family of OSC sub-parsers: colour control (21), text sizing
// (66), drag and drop (72), notifications (99) and the clipboard (5522):
// what each body becomes, what is refused, and the warnings on the way.
#include <gtest/gtest.h>

#include "osc_table.h"
#include "stream/stream.h"
#include "support/recording_handler.h"

namespace osc_kitty_test {

namespace {

using namespace osc_test;

// Joins n copies of s with no separator of its own; n of zero gives an empty string. The callers
// put the separator inside s and finish the body by hand, so that the number of items in it is
// exact.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// The prefix on each colour warning. Expected logs repeat it per line, because the capture joins
// its lines with " | ".
const std::string kColor = "osc_kitty_color: ";

// A row holds the payload, the expected description, the expected warnings (none if left out) and
// the terminator, with BEL as the default. For a key, "?" asks, a value sets, and an absent or
// empty value resets. Palette keys are decimal, so "0004" and "4" both give p4, and 255 is
// accepted while 256 is an unknown key. A bad item costs only itself: its neighbours still arrive,
// and a body with no good item still yields a command with an empty list.
TEST(OscKitty, ColourRequests) {
    runTable(
        "21",
        {
            {"21;foreground=?;background=#ff0000;cursor",
             "kitty_color bel [query foreground, set background=#ff0000, reset cursor]"},
            {"21;foreground=?", "kitty_color st [query foreground]", "", ESC},
            {"21;4=?;0004=?;255=", "kitty_color bel [query p4, query p4, reset p255]"},
            {"21;256=?;foo=?;4=?", "kitty_color bel [query p4]",
             kColor + "unknown key in kitty color protocol: 256 | " + kColor +
                 "unknown key in kitty color protocol: foo"},
            // Keys are not trimmed; values lose their spaces.
            {"21; =?;foreground=  ?  ", "kitty_color bel [query foreground]",
             kColor + "unknown key in kitty color protocol:  "},
            {"21;;foreground=?", "kitty_color bel [query foreground]",
             kColor + "zero length key in kitty color protocol"},
            {"21;=?", "kitty_color bel []", kColor + "zero length key in kitty color protocol"},
            {"21;", "kitty_color bel []", kColor + "zero length key in kitty color protocol"},
            {"21;cursor_text=bad colour ;visual_bell=rgb:00/80/ff",
             "kitty_color bel [set visual_bell=#0080ff]",
             kColor + "invalid color format in kitty color protocol: bad colour"},
            {"21;selection_foreground=red;selection_background=;second_transparent_background=?",
             "kitty_color bel [set selection_foreground=#ff0000, reset selection_background, "
             "query second_transparent_background]"},
            // Keys match whole names, bytewise.
            {"21;Foreground=?;foreground2=?;-1=?;+1=?", "kitty_color bel []",
             kColor + "unknown key in kitty color protocol: Foreground | " + kColor +
                 "unknown key in kitty color protocol: foreground2 | " + kColor +
                 "unknown key in kitty color protocol: -1 | " + kColor +
                 "unknown key in kitty color protocol: +1"},
            {"21;99999999999999999999=?", "kitty_color bel []",
             kColor + "unknown key in kitty color protocol: 99999999999999999999"},
            {"21", "none"},
        });
}

// 526 requests are kept; any further item, even an empty or invalid one,
// makes the whole sequence yield nothing.
TEST(OscKitty, ColourRequestLimit) {
    // 525 times "1;" and a final "1" make 526 items. The last has no ";" after it, since a
    // trailing separator would add an empty item and already break the limit. All items name the
    // same palette entry, which shows that duplicates are kept and not merged.
    const std::string kept = "21;" + repeat("1;", 525) + "1";
    // The allocator is declared outside the inner block so that it outlives the parser and can be
    // checked once the parser has been destroyed.
    CountingAllocator a;
    LogCapture log;
    {
        Parser p(a.handle());
        const Command *c = feed(p, kept);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->kitty_color_report.len, 526u);
        EXPECT_TRUE(log.lines.empty());
        // One valid, one empty and one unknown item as number 527. The expected log is the limit
        // warning alone, so the limit must be tested before the key is looked at; otherwise the
        // last two would also warn about their keys.
        for (const std::string &tail : {std::string("1"), std::string(""), std::string("x=?")}) {
            EXPECT_EQ(feed(p, kept + ";" + tail), nullptr) << tail;
            EXPECT_EQ(log.joined(),
                      kColor +
                          "exceeded limit for number of keys in kitty color protocol, ignoring");
            // Without this the next tail would be compared with the warnings of both rounds.
            log.lines.clear();
        }
        // Skipped items do not count towards the limit.
        c = feed(p, "21;" + repeat("x;", 100) + repeat("1;", 525) + "1");
        // This body has 626 items, but the 100 unknown keys are dropped before counting, which
        // leaves exactly the 526 allowed.
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->kitty_color_report.len, 526u);
    }
    EXPECT_EQ(a.live, 0u);
}

TEST(OscKitty, ColourRequestThatCannotBeAppendedIsSkipped) {
    CountingAllocator a;
    LogCapture log;
    {
        Parser p(a.handle());
        // The threshold is a request count, so taking the current count makes the very next
        // request fail, whatever construction has already used.
        a.fail_from = a.allocations;
        // Running out of memory loses the requests, not the command: it is still reported, with an
        // empty list and one warning for each request lost.
        EXPECT_EQ(describe(feed(p, "21;1=?;2=?")), "kitty_color bel []");
        EXPECT_EQ(log.joined(),
                  kColor + "unable to append kitty color protocol option: error.OutOfMemory | " +
                      kColor + "unable to append kitty color protocol option: error.OutOfMemory");
        // Growth past the first block fails; the requests kept stay.
        a.fail_from = a.allocations + 1;
        // Both switches are needed: the first block is granted, and after that it can be neither
        // replaced by a new one nor enlarged.
        a.refuse_growth = true;
        log.lines.clear();
        // Nine requests, of which the first block holds eight. The ninth needs growth, so it is
        // dropped with a single warning and the eight before it survive.
        const Command *c = feed(p, "21;" + repeat("1=?;", 8) + "2=?");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->kitty_color_report.len, 8u);
        EXPECT_EQ(log.lines.size(), 1u);
    }
    EXPECT_EQ(a.live, 0u);
}

const std::string kSizing = "kitty_text_sizing: ";

// Builds the warning for a value that is malformed or out of range. The sum starts from a
// std::string, so key is appended as a character and not added to a pointer as a number.
std::string invalidValue(char key) {
    return kSizing + "invalid value for key '" + key + "': error.InvalidValue";
}

// A fault in the metadata affects only its own key: the field keeps its default, or an earlier
// valid value, and the text is still delivered. A fault in the payload refuses the whole command.
// The rows fix the ranges at their edges: s takes 7 but neither 0 nor 8, w takes 7 but not 8, n
// takes 15 but not 16, v takes 2 but not 3. When a key is repeated the last value wins, and
// anything after a second "=" is ignored without a warning.
TEST(OscKitty, TextSizing) {
    // Ends in a space because the rows append the quoted payload directly.
    const std::string defaults = "text_sizing s=1 w=0 n=0 d=0 v=0 h=0 ";
    // The split literal in the ESC row is deliberate: written as one, the hex escape would take in
    // the "B" as another digit. The row after it holds U+0085, a C1 control that is valid UTF-8
    // and refused all the same, while the three bytes of the euro sign pass.
    runTable("66",
             {
                 {"66;s=2:w=3;AB", "text_sizing s=2 w=3 n=0 d=0 v=0 h=0 \"AB\""},
                 {"66;n=15:d=15:v=2:h=1:s=7:w=7;x", "text_sizing s=7 w=7 n=15 d=15 v=2 h=1 \"x\""},
                 {"66;;AB", defaults + "\"AB\""},
                 {"66;s=2;", "text_sizing s=2 w=0 n=0 d=0 v=0 h=0 \"\""},
                 {"66;s=0;AB", defaults + "\"AB\"", invalidValue('s')},
                 {"66;s=8;AB", defaults + "\"AB\"", invalidValue('s')},
                 {"66;w=8;AB", defaults + "\"AB\"", invalidValue('w')},
                 {"66;v=3;AB", defaults + "\"AB\"", invalidValue('v')},
                 {"66;n=16;AB", defaults + "\"AB\"", invalidValue('n')},
                 {"66;s=;AB", defaults + "\"AB\"", invalidValue('s')},
                 {"66;s=+2;AB", defaults + "\"AB\"", invalidValue('s')},
                 // The value is checked before the key is known.
                 {"66;x=q;AB", defaults + "\"AB\"", invalidValue('x')},
                 {"66;x=1;AB", defaults + "\"AB\"", kSizing + "unknown key: 'x'"},
                 {"66;s=2=5;AB", "text_sizing s=2 w=0 n=0 d=0 v=0 h=0 \"AB\""},
                 {"66;s=007;AB", "text_sizing s=7 w=0 n=0 d=0 v=0 h=0 \"AB\""},
                 {"66;s=3:s=4;AB", "text_sizing s=4 w=0 n=0 d=0 v=0 h=0 \"AB\""},
                 {"66;ss=1;AB", defaults + "\"AB\"", kSizing + "key must be a single character"},
                 {"66;s;AB", defaults + "\"AB\"", kSizing + "missing value"},
                 {"66;s=2:;AB", "text_sizing s=2 w=0 n=0 d=0 v=0 h=0 \"AB\"",
                  kSizing + "key must be a single character"},
                 {"66;:s=2;AB", "text_sizing s=2 w=0 n=0 d=0 v=0 h=0 \"AB\"",
                  kSizing + "key must be a single character"},
                 // The payload: a ";" must start it, 4,096 safe bytes at most.
                 {"66;AB", "none", kSizing + "missing semicolon before payload"},
                 {"66", "none"},
                 {"66;;" + std::string(4096, 'a'), defaults + "\"" + std::string(4096, 'a') + "\""},
                 {"66;;" + std::string(4097, 'a'), "none", kSizing + "payload is too long"},
                 {"66;;A\x1b"
                  "B",
                  "none", kSizing + "payload is not escape code safe UTF-8"},
                 {"66;;A\xc2\x85", "none", kSizing + "payload is not escape code safe UTF-8"},
                 {"66;;\xe2\x82\xac", defaults + "\"\xe2\x82\xac\""},
             });
}

const std::string kNotify = "kitty_desktop_notification: ";

TEST(OscKitty, DesktopNotification) {
    // 3,000 bytes lie between the two limits, 2,048 for plain and 4,096 for encoded payloads, so
    // whether such a payload is accepted shows if "e=1" was found.
    const std::string a2048(2048, 'a'), a3000(3000, 'a'), a4096(4096, 'a');
    // The metadata is handed on byte for byte, white space included; here it is read only to
    // choose the size limit. Each limit is tested at its last accepted length and one byte beyond.
    runTable(
        "99",
        {
            {"99;i=1;hello", "kitty_notification \"i=1\" \"hello\" bel"},
            {"99;i=1:d=0;hello", "kitty_notification \"i=1:d=0\" \"hello\" st", "", ESC},
            {"99;;" + a2048, "kitty_notification \"\" \"" + a2048 + "\" bel"},
            {"99;;" + a2048 + "b", "none", kNotify + "payload is too large: size=2049 max=2048"},
            {"99;e=1;" + a4096, "kitty_notification \"e=1\" \"" + a4096 + "\" bel"},
            {"99;e=1;" + a4096 + "b", "none", kNotify + "payload is too large: size=4097 max=4096"},
            // The "e" value is found despite white space around it.
            {"99;e=1 :d=0;" + a3000, "kitty_notification \"e=1 :d=0\" \"" + a3000 + "\" bel"},
            {"99;\te = 1\n;" + a3000, "kitty_notification \"\te = 1\n\" \"" + a3000 + "\" bel"},
            // An unacceptable "e" value is passed over; an empty
            // one ends the scan.
            {"99;e=a b:e=1;" + a3000, "kitty_notification \"e=a b:e=1\" \"" + a3000 + "\" bel"},
            {"99;e=:e=1;" + a3000, "none", kNotify + "payload is too large: size=3000 max=2048"},
            {"99;e=0;" + a3000, "none", kNotify + "payload is too large: size=3000 max=2048"},
            {"99;i=1;line\nbreak", "none", kNotify + "payload is not escape code safe UTF-8"},
            {"99;i=1", "none", kNotify + "missing semicolon before payload"},
            {"99;", "none", kNotify + "missing semicolon before payload"},
            {"99", "none"},
        });
}

TEST(OscKitty, ClipboardAndDropBodiesAreCutAtTheirFirstSemicolon) {
    // Only the first ";" separates, so "a;b;c" gives metadata "a" and payload "b;c". A missing
    // payload is told apart from an empty one: "type=read" gives none, "type=wdata;" gives "".
    runTable("72 and 5522",
             {
                 {"5522;type=read;dGV4dC9wbGFpbg==",
                  "kitty_clipboard \"type=read\" \"dGV4dC9wbGFpbg==\" bel"},
                 {"5522;type=read", "kitty_clipboard \"type=read\" none st", "", ESC},
                 {"5522;type=wdata;", "kitty_clipboard \"type=wdata\" \"\" bel"},
                 {"5522;a;b;c", "kitty_clipboard \"a\" \"b;c\" bel"},
                 {"5522;", "kitty_clipboard \"\" none bel"},
                 {"5522", "none"},
                 {"72;t=a;", "kitty_dnd \"t=a\" \"\" bel"},
                 {"72;t=q:i=7", "kitty_dnd \"t=q:i=7\" none bel"},
                 {"72;;payload", "kitty_dnd \"\" \"payload\" st", "", ESC},
                 {"72", "none"},
             });
    // Recognised, so they never become unknown commands, even when those
    // are kept.
    CountingAllocator a;
    {
        // The third argument lets unknown commands of up to 100 bytes be kept, so a body wrongly
        // treated as unknown would show up here instead of vanishing.
        Parser p(a.handle(), Parser::kDefaultCaptureLimit, 100);
        // The number is known but the ";" before the payload is missing.
        EXPECT_EQ(describe(feed(p, "99;i=1")), "none");
        EXPECT_EQ(describe(feed(p, "5522")), "none");
    }
    EXPECT_EQ(a.live, 0u);
}

// Through the stream: the bodies arrive the same however the bytes are cut,
// and a body larger than the inline buffer is captured whole.
TEST(OscKitty, ThroughTheStreamAtEveryCut) {
    // More than twice the 2,048 bytes of the inline buffer, so the capture has to grow on the
    // heap.
    const std::string big(5000, 'Q');
    // Sequences ended by BEL and by ESC "\" alternate, so a cut can also fall between the two
    // bytes of a terminator.
    const std::string input = "\x1b]5522;type=wdata:mime=dGV4dC9wbGFpbg==;aGVsbG8=\x07"
                              "\x1b]72;t=m:o=2;text/plain text/uri-list\x1b\\"
                              "\x1b]21;foreground=?;4=red\x07"
                              "\x1b]66;s=2;AB\x07"
                              "\x1b]99;;hi\x07"
                              "\x1b]5522;type=write;" +
                              big + "\x07";
    // The sizing and notification sequences in the input have no entry here; they must pass
    // without disturbing the reports around them.
    const std::string expected =
        "kitty_clipboard \"type=wdata:mime=dGV4dC9wbGFpbg==\" \"aGVsbG8=\" bel | "
        "kitty_dnd \"t=m:o=2\" \"text/plain text/uri-list\" st | "
        "kitty_color_report bel 2 requests | "
        "kitty_clipboard \"type=write\" \"" +
        big + "\" bel";
    // Single steps up to 200 cover all the short sequences and the head of the last one. Beyond
    // that lies only the run of "Q", where neighbouring cuts are alike, so steps of 97 keep the
    // test quick.
    for (size_t cut = 0; cut <= input.size(); cut += cut < 200 ? 1 : 97) {
        // A new stream for each cut, so that nothing recorded or half parsed carries over.
        terminal::stream::Stream<test_support::RecordingHandler> s;
        s.consumeInput(std::string_view(input).substr(0, cut));
        // Continues in whatever state the first part left, be it inside the introducer, the
        // number, the body or the terminator.
        s.consumeInput(std::string_view(input).substr(cut));
        ASSERT_EQ(s.handler.joined(), expected) << cut;
    }
}

} // namespace

} // namespace osc_kitty_test
