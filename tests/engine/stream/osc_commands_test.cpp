// The OSC sub-parsers, family by family: what each payload becomes, what is
// refused, and the messages logged on the way.
#include <gtest/gtest.h>

#include "osc_table.h"
#include "terminal/mouse.h"

namespace osc_commands_test {

namespace {

using namespace osc_test;

// The first semicolon ends the number and the rest is the text as it stands: 2;a;b;c gives a;b;c.
// Nothing after the semicolon gives an empty text, but a number without one gives no command.
TEST(OscCommands, WholePayloadTexts) {
    runTable("text", {
                         {"0;hello", "window_title \"hello\""},
                         {"2;a;b;c", "window_title \"a;b;c\""},
                         {"0;", "window_title \"\""},
                         {"1;icon", "window_icon \"icon\""},
                         {"7;file://host/tmp", "report_pwd \"file://host/tmp\""},
                         {"22;pointer", "mouse_shape \"pointer\""},
                         {"22;", "mouse_shape \"\""},
                         {"1", "none"},
                         {"7", "none"},
                         {"22", "none"},
                     });
}

// 104 and 105 with no usable index reset the whole set: 104;x equals 104, and 105;9 equals 105.
// 110 takes no index, so 110;1 carries no request.
TEST(OscCommands, Colours) {
    // In the expected text p, s and d mark palette, special and dynamic colours. OSC 4 counts the
    // special ones on from the palette: 256 is s0, 260 is s4 and 261 is refused. From 10 on each
    // further value belongs to the next dynamic colour, so 10;red;blue sets d10 and d11, and what
    // would go past d19 is dropped. A bad value ends the list in 4, 5 and 11 with the requests
    // before it kept, while 104;1;x;2 passes over it and resets p1 and p2.
    runTable("colour",
             {
                 {"4;1;red;2;?", "color_operation 0 bel [set p1=#ff0000, query p2]"},
                 {"4;1;notacolour;2;?", "color_operation 0 bel []"},
                 {"4;256;?", "color_operation 0 bel [query s0]"},
                 {"4;260;#00ff00", "color_operation 0 bel [set s4=#00ff00]"},
                 {"4;261;?", "color_operation 0 bel []"},
                 {"4;512;?", "color_operation 0 bel []"},
                 {"4;;1;;red", "color_operation 0 bel [set p1=#ff0000]"},
                 {"4;0007;?", "color_operation 0 bel [query p7]"},
                 {"4;1", "color_operation 0 bel []"},
                 {"4;x;?", "color_operation 0 bel []"},
                 {"4;1;?;2", "color_operation 0 bel [query p1]"},
                 {"5;0;?;4;rgb:ff/00/00;5;?", "color_operation 1 bel [query s0, set s4=#ff0000]"},
                 {"10;?;?", "color_operation 2 bel [query d10, query d11]"},
                 {"10;red;blue", "color_operation 2 bel [set d10=#ff0000, set d11=#0000ff]"},
                 {"19;?;?", "color_operation 11 bel [query d19]"},
                 {"18;?;?;?", "color_operation 10 bel [query d18, query d19]"},
                 {"11;?;nope;?", "color_operation 3 bel [query d11]"},
                 {"12;?", "color_operation 4 st [query d12]", "", ESC},
                 {"104", "color_operation 12 bel [reset_palette]"},
                 {"104;x", "color_operation 12 bel [reset_palette]"},
                 {"104;1;x;2", "color_operation 12 bel [reset p1, reset p2]"},
                 {"104;258", "color_operation 12 bel [reset s2]"},
                 {"105;9", "color_operation 13 bel [reset_special]"},
                 {"105;3", "color_operation 13 bel [reset s3]"},
                 {"105", "color_operation 13 bel [reset_special]"},
                 {"110", "color_operation 14 bel [reset d10]"},
                 {"110;;", "color_operation 14 bel [reset d10]"},
                 {"119", "color_operation 23 bel [reset d19]"},
                 {"110;1", "color_operation 14 bel []"},
             });
}

TEST(OscCommands, ColourListOutOfMemoryKeepsTheCommandWithNoRequests) {
    // Two requests live inline; the third needs the first block.
    const std::string payload = "4;1;?;2;?;3;?";
    CountingAllocator a;
    // Allocation 0 is the first, so the third request finds no memory. The two that fit inline are
    // dropped as well: the list is emptied as a whole, and the failure shows in the log while the
    // command still comes out.
    a.fail_from = 0;
    LogCapture log;
    Parser p(a.handle());
    EXPECT_EQ(describe(feed(p, payload)), "color_operation 0 bel []");
    EXPECT_EQ(
        log.joined(),
        "osc_color: failed to parse OSC 4 color request err=error.OutOfMemory data=1;?;2;?;3;?");
    p.reset();
    EXPECT_EQ(a.live, 0u);

    // A failure at a later block frees the blocks already taken.
    CountingAllocator b;
    b.fail_from = 3; // table and block 0, then table for block 1 fails
    Parser q(b.handle());
    std::string many = "4";
    for (int i = 0; i < 10; ++i)
        many += ";" + std::to_string(i) + ";?";
    EXPECT_EQ(describe(feed(q, many)), "color_operation 0 bel []");
    // No reset has run since the failure, so the blocks must have been freed by the failing parse
    // itself.
    EXPECT_EQ(b.live, 0u);
}

TEST(OscCommands, ColourListKeepsManyRequestsInOrder) {
    CountingAllocator a;
    Parser p(a.handle());
    std::string payload = "104";
    for (int i = 0; i < 256; ++i)
        payload += ";" + std::to_string(i);
    const Command *c = feed(p, payload);
    ASSERT_NE(c, nullptr);
    const auto &list = c->color_operation.requests;
    ASSERT_EQ(list.size(), 256u);
    for (size_t i = 0; i < 256; ++i)
        EXPECT_EQ(list.at(i).target.value, i);
}

TEST(OscCommands, Clipboard) {
    // An empty kind means c. A kind of two letters is refused, and so is a payload without the
    // second semicolon. The ending is recorded: ESC gives st, and so does a payload that ends with
    // no terminator at all.
    runTable("52", {
                       {"52;;aGk=", "clipboard_contents c \"aGk=\" bel"},
                       {"52;c;aGk=", "clipboard_contents c \"aGk=\" bel"},
                       {"52;p;?", "clipboard_contents p \"?\" st", "", ESC},
                       {"52;p;?", "clipboard_contents p \"?\" st", "", std::nullopt},
                       {"52;s;", "clipboard_contents s \"\" bel"},
                       {"52;;", "clipboard_contents c \"\" bel"},
                       {"52;pc;x", "none"},
                       {"52;c", "none"},
                       {"52;", "none"},
                       {"52", "none"},
                   });
}

TEST(OscCommands, Hyperlinks) {
    // The first semicolon after the number ends the options, and later ones belong to the URI. An
    // empty URI ends the link, unless an id was given, in which case nothing results. Options are
    // split at colons and the last id that is not empty counts: id=a:id=b gives b, id=a:id= keeps
    // a. An unknown option is logged and passed over; one without '=' makes the id after it go
    // unread.
    runTable("8", {
                      {"8;;http://a", "start_hyperlink \"http://a\""},
                      {"8;;", "end_hyperlink"},
                      {"8;;http://a;b?c=d", "start_hyperlink \"http://a;b?c=d\""},
                      {"8;id=a;", "none"},
                      {"8;id=a:foo=b;U", "start_hyperlink \"U\" id=\"a\"",
                       "osc_hyperlink: unknown hyperlink option: 'foo'"},
                      {"8;x:id=a;U", "start_hyperlink \"U\""},
                      {"8;id=;U", "start_hyperlink \"U\""},
                      {"8;id=a:id=b;U", "start_hyperlink \"U\" id=\"b\""},
                      {"8;id=a:id=;U", "start_hyperlink \"U\" id=\"a\""},
                      {"8;no-uri", "none"},
                      {"8", "none"},
                  });
}

// Numbers are treated case by case. For progress, 250 is capped at 100 but 300 gives none; a
// missing value is 0 in state 1 and none in state 2, and states 0 and 3 ignore it. For 9;1, 20000
// is capped at 10000, while 70000 gives the default 100, as x does. After 9;10 only the first
// digit is read, 2xyz as 2.
TEST(OscCommands, Osc9) {
    // Text that fits no subcommand becomes a notification with the whole payload as its body,
    // digits included: 4;9 for an unlisted progress state, 10x for a malformed 10.
    runTable("9", {
                      {"9;hello", "notification \"\" \"hello\""},
                      {"9;", "notification \"\" \"\""},
                      {"9;4;1;50", "progress 1 50"},
                      {"9;4;1", "progress 1 0"},
                      {"9;4;1;", "progress 1 none"},
                      {"9;4;1;x", "progress 1 none"},
                      {"9;4;1;250", "progress 1 100"},
                      {"9;4;1;300", "progress 1 none"},
                      {"9;4;1x", "progress 1 0"},
                      {"9;4;2", "progress 2 none"},
                      {"9;4;2;40", "progress 2 40"},
                      {"9;4;4;7", "progress 4 7"},
                      {"9;4;3;50", "progress 3 none"},
                      {"9;4;0;50", "progress 0 none"},
                      {"9;4;9", "notification \"\" \"4;9\""},
                      {"9;4;", "notification \"\" \"4;\""},
                      {"9;1;20000", "osc9_1 10000"},
                      {"9;1;250", "osc9_1 250"},
                      {"9;1;x", "osc9_1 100"},
                      {"9;1;70000", "osc9_1 100"},
                      {"9;1;", "osc9_1 100"},
                      {"9;2;text", "osc9_2 \"text\""},
                      {"9;3;", "osc9_3 reset"},
                      {"9;3;name", "osc9_3 \"name\""},
                      {"9;5 minutes", "osc9_5"},
                      {"9;5", "osc9_5"},
                      {"9;6;a", "osc9_6 \"a\""},
                      {"9;7;b", "osc9_7 \"b\""},
                      {"9;8;c", "osc9_8 \"c\""},
                      {"9;9;/home", "report_pwd \"/home\""},
                      {"9;10", "osc9_10 true true"},
                      {"9;10;0", "osc9_10 false false"},
                      {"9;10;1", "osc9_10 true true"},
                      {"9;10;2xyz", "osc9_10 none false"},
                      {"9;10;3", "osc9_10 none true"},
                      {"9;10;4", "notification \"\" \"10;4\""},
                      {"9;10x", "notification \"\" \"10x\""},
                      {"9;11;", "osc9_11 \"\""},
                      {"9;12", "semantic_prompt A \"\""},
                      {"9;12anything", "semantic_prompt A \"\""},
                      {"9", "none"},
                  });
}

TEST(OscCommands, Osc9TextThatCannotBeTerminatedIsRefused) {
    CountingAllocator a;
    Parser p(a.handle());
    // The capture is what follows "9;": 2,048 bytes leave no room for the NUL.
    EXPECT_EQ(describe(feed(p, "9;" + std::string(2048, 'n'))), "none");
    // One byte less leaves the last place for the NUL.
    EXPECT_EQ(describe(feed(p, "9;" + std::string(2047, 'n'))),
              "notification \"\" \"" + std::string(2047, 'n') + "\"");
    // The capture is again 2,048 bytes, the 5 and 2,047 more, but osc9_5 carries no text and so
    // needs no NUL.
    EXPECT_EQ(describe(feed(p, "9;5" + std::string(2047, 'n'))), "osc9_5");
}

TEST(OscCommands, SemanticPrompts) {
    // A letter must be followed by the end or a semicolon, so Ax is refused. The options are
    // handed on unread: C with an empty list and A with none both give an empty text. L takes no
    // options, and L;x is refused.
    runTable("133", {
                        {"133;A;k=s", "semantic_prompt A \"k=s\""},
                        {"133;A", "semantic_prompt A \"\""},
                        {"133;L", "semantic_prompt L \"\""},
                        {"133;D;0;aid=1", "semantic_prompt D \"0;aid=1\""},
                        {"133;C;", "semantic_prompt C \"\""},
                        {"133;L;x", "none"},
                        {"133;Z", "none"},
                        {"133;Ax", "none"},
                        {"133;", "none"},
                        {"133", "none"},
                    });
}

TEST(OscCommands, ReadOption) {
    using terminal::osc::Bytes;
    using terminal::osc::parsers::semantic_prompt::Command;
    using terminal::osc::parsers::semantic_prompt::PromptKind;
    // The first k field decides, even when its value is no good: k=x;k=i gives nothing rather than
    // i. Empty fields and other keys before it are passed over. The key must match exactly, so K
    // and a key with a leading space do not count, and the value must be a single listed letter.
    const struct {
        std::string options;
        std::optional<PromptKind> kind;
    } cases[] = {
        {"k=s", PromptKind::s},   {"k=i", PromptKind::i},     {"aid=1;k=c", PromptKind::c},
        {";;k=r", PromptKind::r}, {"k=ss;k=i", std::nullopt}, {"k=x;k=i", std::nullopt},
        {"k", std::nullopt},      {"k=", std::nullopt},       {"", std::nullopt},
        {"K=s", std::nullopt},    {" k=s", std::nullopt},     {"x;k=i", PromptKind::i},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Command::readOption(Bytes::of(c.options)), c.kind) << c.options;
}

TEST(OscCommands, RxvtNotify) {
    // The title runs to the first semicolon after notify and the body takes the rest, semicolons
    // included. What counts is that semicolon, not the text: notify;; gives two empty strings,
    // while notify; is refused with the message about the title.
    runTable("777",
             {
                 {"777;notify;T;B;C", "notification \"T\" \"B;C\""},
                 {"777;notify;;", "notification \"\" \"\""},
                 {"777;notify;T", "none",
                  "osc_rxvt_extension: rxvt notify extension is missing the title"},
                 {"777;notify;", "none",
                  "osc_rxvt_extension: rxvt notify extension is missing the title"},
                 {"777;other;x", "none", "osc_rxvt_extension: unknown rxvt extension: other"},
                 {"777;notify", "none"},
             });
}

TEST(OscCommands, Iterm2) {
    // Keys match in either case and the value starts after the first '=', so /a=b stays whole.
    // Copy needs a colon before its data and refuses both '?' and empty data. Its terminator reads
    // st where the OSC 52 rows with the same default ending read bel.
    runTable("1337", {
                         {"1337;copy=:aGk=", "clipboard_contents c \"aGk=\" st"},
                         {"1337;COPY=:aGk=", "clipboard_contents c \"aGk=\" st"},
                         {"1337;Copy=:?", "none"},
                         {"1337;Copy=:", "none"},
                         {"1337;Copy=aGk=", "none"},
                         {"1337;Copy", "none"},
                         {"1337;SetMark", "none"},
                         {"1337;NotAKey=1", "none"},
                         {"1337;CurrentDir=/tmp", "report_pwd \"/tmp\""},
                         {"1337;currentdir=/a=b", "report_pwd \"/a=b\""},
                         {"1337;CurrentDir=", "none"},
                         {"1337;CurrentDir", "none"},
                         {"1337", "none"},
                     });
    // Dropping a listed key is not a refusal: the parser's state stays.
    CountingAllocator a;
    Parser p(a.handle());
    EXPECT_EQ(feed(p, "1337;SetMark"), nullptr);
    EXPECT_EQ(p.state, Parser::State::n1337);
    EXPECT_EQ(p.command.kind, Kind::invalid);
}

TEST(OscCommands, HierarchicalContext) {
    const std::string id64(64, 'i');
    // An empty id is reported in two ways: start=;x has length 0, while end= with nothing after it
    // is a missing id. For a character outside the allowed set the message names the first byte,
    // 0xc3 of a two-byte sequence. An unknown prefix is quoted up to 10 bytes: begin=0123456789abc
    // is cut to begin=0123.
    runTable(
        "3008",
        {
            {"3008;start=abc;x=1", "context start \"abc\" \"x=1\""},
            {"3008;end=abc", "context end \"abc\" \"\""},
            {"3008;start=" + id64, "context start \"" + id64 + "\" \"\""},
            {"3008;start=" + id64 + "i", "none",
             "osc_hierarchical_context: OSC 3008: context ID length 65 out of range (1-64)"},
            {"3008;start=;x", "none",
             "osc_hierarchical_context: OSC 3008: context ID length 0 out of range (1-64)"},
            {"3008;end=", "none", "osc_hierarchical_context: OSC 3008: missing context ID"},
            {"3008;start=ab\xc3\xa9", "none",
             "osc_hierarchical_context: OSC 3008: invalid character 0xc3 in context ID"},
            {"3008;begin=0123456789abc", "none",
             "osc_hierarchical_context: OSC 3008: expected 'start=' or 'end=' prefix, got: "
             "begin=0123"},
            {"3008;st", "none",
             "osc_hierarchical_context: OSC 3008: expected 'start=' or 'end=' prefix, got: st"},
            {"3008;", "none"},
        });
}

// An id has at most eight parts of at most 32 characters, and a key of 17 characters is too long.
// Base64 may come without padding: aGk passes with its two spare bits zero, while aG has 0110 left
// over and is refused, and a single a does not fill a byte.
TEST(OscCommands, ProgramStatus) {
    // state=idle:pad= is 15 bytes, so 4,087 - 15 bytes of p bring the report to the limit of 4,087
    // exactly, and one more makes the 4,088 in the log.
    const std::string too_long = "state=idle:pad=" + std::string(4087 - 15 + 1, 'p');
    const std::string just_fits = "state=idle:pad=" + std::string(4087 - 15, 'p');
    // "QUFB" decodes to "AAA"; "QUE=" to "AA".
    auto groups = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += "QUFB";
        return s;
    };
    // 682 groups decode to 2,046 bytes and the last group to 2, which meets the limit on decoded
    // text. Without padding the last group holds one byte more, so the same 2,732 characters
    // decode to 2,049 and are refused.
    const std::string msg_2732_padded = groups(682) + "QUE=";     // 2,048 bytes
    const std::string msg_2732_unpadded = std::string(2732, 'A'); // 2,049 bytes
    const std::string msg_2733 = std::string(2733, 'A');
    // 256 bytes as sent can decode to at most 192, so the sent limit is what
    // refuses a long title.
    const std::string title_192 = groups(64);
    auto err = [](const char *name) {
        return std::string("osc_program_status: invalid OSC 7501 report err=error.") + name;
    };
    // A value with a character that is not allowed is passed over and an earlier one stands:
    // state=idle:state=b!d is idle. A well-formed value that means nothing refuses the report, as
    // state=bogus does. Accepted text comes out as sent, spaces and base64 included, and the
    // number after report is the state: 0 idle, 1 working, 2 done, 5 clear.
    runTable(
        "7501",
        {
            {"7501;?", "status query bel"},
            {"7501;?", "status query st", "", ESC},
            {"7501;??", "none", err("InvalidState")},
            {"7501;state=working", "status report 1 \"state=working\""},
            {"7501; state = done ", "status report 2 \" state = done \""},
            {"7501;state=Idle", "none", err("InvalidState")},
            {"7501;state=", "none", err("InvalidState")},
            {"7501;app=x", "none", err("InvalidState")},
            {"7501;state=idle:state=bogus", "none", err("InvalidState")},
            {"7501;state=idle:state=b!d", "status report 0 \"state=idle:state=b!d\""},
            {"7501;state=clear:noequals", "status report 5 \"state=clear:noequals\""},
            {"7501;state=idle:id=a/b-c.d_e+f", "status report 0 \"state=idle:id=a/b-c.d_e+f\""},
            {"7501;state=idle:id=a//b", "none", err("InvalidId")},
            {"7501;state=idle:id=/a", "none", err("InvalidId")},
            {"7501;state=idle:id=a/", "none", err("InvalidId")},
            {"7501;state=idle:id=", "none", err("InvalidId")},
            {"7501;state=idle:id=a b", "none", err("InvalidId")},
            {"7501;state=idle:id=1/2/3/4/5/6/7/8",
             "status report 0 \"state=idle:id=1/2/3/4/5/6/7/8\""},
            {"7501;state=idle:id=1/2/3/4/5/6/7/8/9", "none", err("TooLong")},
            {"7501;state=idle:id=" + std::string(33, 'a'), "none", err("TooLong")},
            {"7501;state=idle:id=" + std::string(32, 'a'),
             "status report 0 \"state=idle:id=" + std::string(32, 'a') + "\""},
            {"7501;state=idle:id=" + std::string(129, 'a'), "none", err("TooLong")},
            {"7501;state=idle:" + std::string(17, 'k') + "=v", "none", err("TooLong")},
            {"7501;state=idle:app=" + std::string(33, 'a'), "none", err("TooLong")},
            {"7501;state=idle:title=aGk=", "status report 0 \"state=idle:title=aGk=\""},
            {"7501;state=idle:title=aGk", "status report 0 \"state=idle:title=aGk\""},
            {"7501;state=idle:title=a", "none", err("InvalidText")},
            {"7501;state=idle:title=aG", "none", err("InvalidText")},
            {"7501;state=idle:title=aGk:title=!!",
             "status report 0 \"state=idle:title=aGk:title=!!\""},
            {"7501;state=idle:title=" + title_192,
             "status report 0 \"state=idle:title=" + title_192 + "\""},
            {"7501;state=idle:title=" + std::string(257, 'Q'), "none", err("TooLong")},
            {"7501;state=idle:msg=" + msg_2732_padded,
             "status report 0 \"state=idle:msg=" + msg_2732_padded + "\""},
            {"7501;state=idle:msg=" + msg_2732_unpadded, "none", err("TooLong")},
            {"7501;state=idle:msg=" + msg_2733, "none", err("TooLong")},
            // "a\n", "a\t", DEL, U+0085 and a lone continuation byte.
            {"7501;state=idle:msg=YQo=", "none", err("InvalidText")},
            {"7501;state=idle:msg=YQk=", "none", err("InvalidText")},
            {"7501;state=idle:msg=fw==", "none", err("InvalidText")},
            {"7501;state=idle:msg=woU=", "none", err("InvalidText")},
            {"7501;state=idle:msg=gA==", "none", err("InvalidText")},
            {"7501;state=idle:msg=", "status report 0 \"state=idle:msg=\""},
            {"7501;state=idle:msg=8J+YgA==", "status report 0 \"state=idle:msg=8J+YgA==\""},
            {"7501;" + just_fits, "status report 0 \"" + just_fits + "\""},
            {"7501;" + too_long, "none", "osc_program_status: OSC 7501 sequence too long len=4088"},
            {"7501", "none"},
        });
}

TEST(OscCommands, LastValue) {
    using terminal::osc::parsers::program_status::lastValue;
    // An empty value is well formed and wins as the last one, and the explicit optional keeps it
    // apart from no value at all.
    EXPECT_EQ(lastValue("msg=aGk=:msg=", "msg"), std::optional<std::string_view>(""));
    // The space makes "h i" malformed, so the search falls back to the value before it; alone, as
    // below, it gives nothing.
    EXPECT_EQ(lastValue("msg=aGk=:msg=h i", "msg"), std::optional<std::string_view>("aGk="));
    EXPECT_EQ(lastValue(" title = aGk :x=1", "title"), std::optional<std::string_view>("aGk"));
    EXPECT_EQ(lastValue("msg=h i", "msg"), std::nullopt);
    EXPECT_EQ(lastValue("state=idle", "msg"), std::nullopt);
    EXPECT_EQ(lastValue("Msg=aGk=", "msg"), std::nullopt);
}

TEST(PointerShapes, NamesAndAliases) {
    using terminal::mouse::fromString;
    using terminal::mouse::Shape;
    // Several names lead to one shape, as left_ptr and default do. The whole name must match: a
    // capital, a trailing space or one letter more than a listed name gives nothing.
    const struct {
        const char *name;
        std::optional<Shape> shape;
    } cases[] = {
        {"default", Shape::default_},
        {"left_ptr", Shape::default_},
        {"hand", Shape::pointer},
        {"pointer", Shape::pointer},
        {"Pointer", std::nullopt},
        {"text", Shape::text},
        {"xterm", Shape::text},
        {"bottom_right_corner", Shape::se_resize},
        {"zoom-out", Shape::zoom_out},
        {"nwse-resize", Shape::nwse_resize},
        {"crossed_circle", Shape::not_allowed},
        {"cel", std::nullopt},
        {"bottom_right_corners", std::nullopt},
        {"", std::nullopt},
        {"grab ", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fromString(c.name), c.shape) << c.name;
}

} // namespace

} // namespace osc_commands_test
