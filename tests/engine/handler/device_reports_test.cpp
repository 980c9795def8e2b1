// Queries through the stream and its handler into a real terminal, with the
// exact effect calls they cause: device attributes, device status, the
// version, XTWINOPS size and title reports, the kitty keyboard flags, the
// rectangle checksum and ENQ. Every write-pty call is recorded with its
// bytes and checked for the zero byte after them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/vt_terminal.h"

namespace device_reports_test {

namespace {

using test_support::VtTerminal;

// The C interface's answer when the host installs no attributes callback.
const std::vector<uint16_t> kDefaultFeatures = {22};

// Sets the answers that the DA replies are built from: level 62 and feature 22 give DA1 "?62;22c",
// type 1 with firmware 0 and cartridge 0 give DA2 ">1;0;0c", and the unit id becomes the eight hex
// digits of DA3.
void defaultAttributes(VtTerminal &vt) {
    auto &da = vt.answers.device_attributes;
    da.conformance_level = 62;
    da.features = kDefaultFeatures;
    da.unit_id = 0;
    da.device_type = 1;
    da.firmware_version = 0;
    da.rom_cartridge = 0;
}

// One row of a test table. The rows are filled by position, so trailing members may be left out,
// but a row that sets its own screen size must also give prepare.
struct Case {
    const char *name;
    std::string input;
    // The effect log, lines joined by " | ".
    std::string effects;
    // Runs after the default answers are in place and before the input is written. An empty
    // function means the defaults are enough.
    std::function<void(VtTerminal &)> prepare = {};
    uint16_t cols = 80, rows = 24;
};

// Runs one case on a terminal of its own, so modes, margins, pushed keyboard flags or armed
// allocation failures cannot carry over into the next case.
void run(const Case &c) {
    SCOPED_TRACE(c.name);
    VtTerminal vt(c.cols, c.rows);
    defaultAttributes(vt);
    // Must follow defaultAttributes, or the defaults would overwrite what the case changed, such
    // as an empty feature list.
    if (c.prepare) c.prepare(vt);
    // A prepare step may itself feed the terminal, as the 16-bit wrap case does. Clearing here
    // limits the log to what the input caused.
    vt.effects.clear();
    vt.write(c.input);
    // The whole log is compared, so an extra call, a missing one or a different order fails the
    // case, not just wrong bytes.
    EXPECT_EQ(vt.effectLog(), c.effects);
    // Also holds for the cases whose reply is dropped: a reply that is too long or cannot be
    // allocated must not mark the handler as failed.
    EXPECT_FALSE(vt.handler().failed);
}

// Builds both the host's answer and the expected reply, so the length limits are tested to the
// byte: a version name of 281 bytes is sent and one of 282 is not, an ENQ answer of 255 bytes is
// sent and one of 256 is not.
std::string repeat(char ch, size_t n) { return std::string(n, ch); }

// Rows, columns, cell width, cell height. CSI 14 t therefore answers 24 * 20 = 480 high by 80 * 10
// = 800 wide, and CSI 16 t answers the cell as 20;10, height first.
const terminal::size_report::Size kSize{24, 80, 10, 20};

TEST(DeviceReports, AttributesStatusAndVersion) {
    // Static so that the lambdas below can use it without a capture.
    static const std::vector<uint16_t> many(40, 65535);
    // The first 65535 is the conformance level and the forty in the loop are the features. The
    // reply comes to 8 + 40 * 6 + 1 = 249 bytes.
    std::string many_reply = "\x1b[?65535";
    for (int i = 0; i < 40; ++i)
        many_reply += ";65535";
    many_reply += "c";
    // Where a case removes an effect, its name must also vanish from the log. Where the effect
    // stays but has no usable answer, the log shows the call without a write after it.
    const Case cases[] = {
        {"DA1", "\x1b[c", "device_attributes | write_pty \x1b[?62;22c"},
        {"DA1 ignores its parameters", "\x1b[0c", "device_attributes | write_pty \x1b[?62;22c"},
        {"ESC Z is DA1", "\x1bZ", "device_attributes | write_pty \x1b[?62;22c"},
        {"DA2", "\x1b[>c", "device_attributes | write_pty \x1b[>1;0;0c"},
        {"DA3", "\x1b[=c", "device_attributes | write_pty \x1bP!|00000000\x1b\\"},
        {"DA3 upper-case hex unit id", "\x1b[=c",
         "device_attributes | write_pty \x1bP!|00001A2B\x1b\\",
         [](VtTerminal &vt) { vt.answers.device_attributes.unit_id = 0x1A2B; }},
        {"DA1 without features", "\x1b[c", "device_attributes | write_pty \x1b[?62c",
         [](VtTerminal &vt) { vt.answers.device_attributes.features = {}; }},
        {"DA1 past the stack part of its buffer", "\x1b[c",
         "device_attributes | write_pty " + many_reply,
         [](VtTerminal &vt) {
             // Replaces level 62 from the defaults, to match the first number of many_reply.
             vt.answers.device_attributes.conformance_level = 65535;
             vt.answers.device_attributes.features = many;
         }},
        {"DA1 that cannot grow is dropped", "\x1b[c", "device_attributes",
         [](VtTerminal &vt) {
             vt.answers.device_attributes.features = many;
             // Armed only now, after the terminal has been built, so the failure hits the growth
             // of the reply and not the setup. The long feature list is what makes the reply need
             // memory at all. The effect is still called, but no partial reply may go out.
             vt.term.alloc.failFrom(1);
         }},
        {"no attributes effect", "\x1b[c\x1b[>c\x1b[=c", "",
         [](VtTerminal &vt) { vt.handler().effects.device_attributes = nullptr; }},
        {"DSR 5", "\x1b[5n", "write_pty \x1b[0n"},
        {"DSR 6 and ?6", "\x1b[5;10H\x1b[6n\x1b[?6n",
         "write_pty \x1b[5;10R | write_pty \x1b[?5;10;1R"},
        {"DSR 6 relative to the margins in origin mode",
         "\x1b[?69h\x1b[3;24r\x1b[4;80s\x1b[?6h\x1b[3;7H\x1b[6n\x1b[?6n",
         "write_pty \x1b[3;7R | write_pty \x1b[?3;7;1R"},
        {"DSR 6 above and left of the margins counts as the first cell",
         "\x1b[?69h\x1b[3;24r\x1b[4;80s\x1b[1;1H\x1b[6n", "write_pty \x1b[1;1R",
         [](VtTerminal &vt) { vt.terminal().modes.current |= terminal::mode_bit::kOrigin; }},
        {"DSR ?996 without a colour-scheme effect", "\x1b[?996n", "",
         [](VtTerminal &vt) { vt.handler().effects.color_scheme = nullptr; }},
        {"DSR ?996 with no answer", "\x1b[?996n", "color_scheme"},
        {"DSR ?996 dark", "\x1b[?996n", "color_scheme | write_pty \x1b[?997;1n",
         [](VtTerminal &vt) { vt.answers.color_scheme = 1; }},
        {"DSR ?996 light", "\x1b[?996n", "color_scheme | write_pty \x1b[?997;2n",
         [](VtTerminal &vt) { vt.answers.color_scheme = 0; }},
        {"DSR ?998 visible", "\x1b[?998n", "write_pty \x1b[?999;1n",
         [](VtTerminal &vt) { vt.terminal().flags.setVisible(true); }},
        {"DSR ?998 hidden", "\x1b[?998n", "write_pty \x1b[?999;2n",
         [](VtTerminal &vt) { vt.terminal().flags.setVisible(false); }},
        {"XTVERSION with an empty answer", "\x1b[>q",
         "xtversion | write_pty \x1bP>|zirozodevo\x1b\\"},
        {"XTVERSION without the effect", "\x1b[>q", "write_pty \x1bP>|zirozodevo\x1b\\",
         [](VtTerminal &vt) { vt.handler().effects.xtversion = nullptr; }},
        {"XTVERSION with a 281-byte name", "\x1b[>q",
         "xtversion | write_pty \x1bP>|" + repeat('v', 281) + "\x1b\\",
         [](VtTerminal &vt) { vt.answers.xtversion = repeat('v', 281); }},
        {"XTVERSION with a 282-byte name", "\x1b[>q", "xtversion",
         [](VtTerminal &vt) { vt.answers.xtversion = repeat('v', 282); }},
    };
    for (const auto &c : cases)
        run(c);
}

TEST(DeviceReports, WindowReportsKittyFlagsAndAnswerback) {
    const auto sized = [](VtTerminal &vt) { vt.answers.size = kSize; };
    // The kitty cases work on a ring of eight entries with an index that starts at 0. After one
    // push the index is 1; popping two wraps it to 7, an entry nobody wrote, so the query answers
    // 0. A pop of eight or more clears everything instead of coming full circle to the same entry.
    const Case cases[] = {
        {"CSI 14 t", "\x1b[14t", "size | write_pty \x1b[4;480;800t", sized},
        {"CSI 16 t", "\x1b[16t", "size | write_pty \x1b[6;20;10t", sized},
        {"CSI 18 t", "\x1b[18t", "size | write_pty \x1b[8;24;80t", sized},
        {"CSI 19 t", "\x1b[19t", "size | write_pty \x1b[9;24;80t", sized},
        {"size effect without an answer", "\x1b[18t", "size"},
        {"no size effect", "\x1b[14t\x1b[16t\x1b[18t\x1b[19t", "",
         [](VtTerminal &vt) { vt.handler().effects.size = nullptr; }},
        {"CSI 21 t needs the title report flag", "\x1b[21t", ""},
        {"CSI 21 t without a title", "\x1b[21t", "write_pty \x1b]l\x1b\\",
         [](VtTerminal &vt) { vt.handler().title_report = true; }},
        {"CSI 21 t with a title past the stack part", "\x1b[21t",
         "write_pty \x1b]l" + repeat('t', 300) + "\x1b\\",
         [](VtTerminal &vt) {
             vt.handler().title_report = true;
             // A fatal assertion leaves only this lambda, so the case would still run on and then
             // fail on its log too. With 300 bytes of title the reply is 305 bytes long.
             ASSERT_TRUE(vt.terminal().setTitle(repeat('t', 300)).ok());
         }},
        {"CSI 22 t and 23 t do nothing", "\x1b[22;0t\x1b[23;0t", ""},
        {"kitty query with nothing pushed", "\x1b[?u", "write_pty \x1b[?0u"},
        {"kitty query after pushes", "\x1b[>5u\x1b[>3u\x1b[?u", "write_pty \x1b[?3u"},
        {"kitty pop of two", "\x1b[>1u\x1b[>2u\x1b[>3u\x1b[<2u\x1b[?u", "write_pty \x1b[?1u"},
        {"kitty pop of zero does nothing", "\x1b[>7u\x1b[<0u\x1b[?u", "write_pty \x1b[?7u"},
        {"kitty pop of eight clears the stack", "\x1b[>1u\x1b[>2u\x1b[<8u\x1b[?u\x1b[<1u\x1b[?u",
         "write_pty \x1b[?0u | write_pty \x1b[?0u"},
        {"kitty pop wraps below the first entry", "\x1b[>1u\x1b[<2u\x1b[?u\x1b[<1u\x1b[?u",
         "write_pty \x1b[?0u | write_pty \x1b[?0u"},
        {"ENQ with an empty answer", "\x05", "enquiry"},
        {"ENQ of one byte", "\x05", "enquiry | write_pty A",
         [](VtTerminal &vt) { vt.answers.enquiry = "A"; }},
        {"ENQ of 255 bytes", "\x05", "enquiry | write_pty " + repeat('e', 255),
         [](VtTerminal &vt) { vt.answers.enquiry = repeat('e', 255); }},
        {"ENQ of 256 bytes", "\x05", "enquiry",
         [](VtTerminal &vt) { vt.answers.enquiry = repeat('e', 256); }},
    };
    for (const auto &c : cases)
        run(c);
}

// Looks at the stack itself, because a query shows only the current entry and could not tell
// whether popped entries were cleared.
TEST(DeviceReports, KittyPopStackState) {
    VtTerminal vt(10, 3);
    // Entries 1..7 hold 1..7, the index is 7; popping three leaves index 4
    // with entries 5, 6, 7 cleared.
    vt.write("\x1b[>1u\x1b[>2u\x1b[>3u\x1b[>4u\x1b[>5u\x1b[>6u\x1b[>7u\x1b[<3u");
    const auto &k = vt.screen().kitty_keyboard;
    EXPECT_EQ(k.idx, 4);
    // Entry 0 stays 0 because a push advances the index before it stores. The popped entries must
    // be zero as well, since an index that wraps can land on them again.
    const std::array<uint8_t, 8> want = {0, 1, 2, 3, 4, 0, 0, 0};
    EXPECT_EQ(k.flags, want);
}

// Gives the host answers and turns on the optional reports, so that the missing write-pty effect
// is the one thing left to keep these queries silent.
TEST(DeviceReports, NothingIsWrittenWithoutWritePty) {
    VtTerminal vt(20, 5);
    defaultAttributes(vt);
    vt.answers.size = kSize;
    vt.answers.color_scheme = 1;
    vt.answers.enquiry = "hi";
    vt.handler().title_report = true;
    vt.handler().checksum_reports = true;
    vt.handler().effects.write_pty = nullptr;
    // Besides the queries, this sets DEC 2033, which sends a visibility report without being
    // asked.
    vt.write("\x1b[c\x1b[>c\x1b[=c\x1b[5n\x1b[6n\x1b[?6n\x1b[?996n\x1b[?998n\x1b[>q\x1b[14t"
             "\x1b[18t\x1b[21t\x1b[?u\x1b[1;1;1;1;2;2*y\x05\x1b[?1$p\x1b[?2033h");
    // Searches instead of comparing the whole log, because the other effects may still be called
    // to fetch their answers.
    EXPECT_EQ(vt.effectLog().find("write_pty"), std::string::npos) << vt.effectLog();
    EXPECT_FALSE(vt.handler().failed);
}

// DECRQCRA: the checksum of a rectangle under each option bit.
TEST(DeviceReports, RectangleChecksum) {
    // Checksum reports are off by default, so a case without this step expects silence.
    const auto on = [](VtTerminal &vt) { vt.handler().checksum_reports = true; };
    // The id is the request's first parameter and comes back in the reply. Most requests here use
    // 1, hence the default.
    const auto reply = [](const char *hex, int id = 1) {
        return "write_pty \x1bP" + std::to_string(id) + "!~" + hex + "\x1b\\";
    };
    // The request's parameters are id, page, top, left, bottom, right. The option number is a sum
    // of bits: 1 leaves out the negation, 2 the style weights, 4 counts every cell, 8 takes empty
    // cells as spaces and 16 uses raw code points. One A is 0x41, negated in 16 bits 0xFFBF. Bold
    // adds 0x80, blink 0x40, inverse 0x20, underline 0x10, invisible 0x08 and protected 0x04, so
    // the five styles together give 0x41 + 0xF8 = 0x139.
    const Case cases[] = {
        {"off without the flag", "A\x1b[1;1;1;1;1;1*y", ""},
        {"one A, negated", "A\x1b[1;1;1;1;1;1*y", reply("FFBF"), on},
        {"one A, plain", "A\x1b[1#y\x1b[1;1;1;1;1;1*y", reply("0041"), on},
        {"the id is echoed", "A\x1b[1#y\x1b[65535;1;1;1;1;1*y", reply("0041", 65535), on},
        {"bottom above top", "A\x1b[1;1;3;1;2;1*y", reply("0000"), on},
        {"right left of left", "AB\x1b[1#y\x1b[1;1;1;2;1;1*y", reply("0000"), on},
        {"three empty cells are skipped", "\x1b[1;1;1;1;1;3*y", reply("0000"), on},
        // Spaces, so blank suppression keeps only the first.
        {"empty cells as spaces", "\x1b[9#y\x1b[1;1;1;1;1;3*y", reply("0020"), on},
        {"every cell counts empty cells", "\x1b[5#y\x1b[1;1;1;1;1;3*y", reply("0060"), on},
        {"blanks after the first cell are skipped", "A B\x1b[1#y\x1b[1;1;1;1;1;3*y", reply("0083"),
         on},
        {"the first cell counts even blank", " A\x1b[1#y\x1b[1;1;1;1;1;2*y", reply("0061"), on},
        {"an italic blank counts", "A\x1b[3m \x1b[mB\x1b[1#y\x1b[1;1;1;1;1;3*y", reply("00A3"), on},
        {"a double-underlined blank counts", "A\x1b[21m \x1b[mB\x1b[3#y\x1b[1;1;1;1;1;3*y",
         reply("00A3"), on},
        {"a single-underlined blank is skipped", "A\x1b[4m \x1b[mB\x1b[3#y\x1b[1;1;1;1;1;3*y",
         reply("0083"), on},
        {"an underlined blank weighs more than a blank",
         "A\x1b[4m \x1b[mB\x1b[1#y\x1b[1;1;1;1;1;3*y", reply("00B3"), on},
        {"no exemption when the first row has nothing to count",
         "\x1b[2;1H A\x1b[1#y\x1b[1;1;1;1;2;2*y", reply("0041"), on},
        {"every cell counts blanks", "A B\x1b[5#y\x1b[1;1;1;1;1;3*y", reply("00A3"), on},
        {"bold weight", "\x1b[1mA\x1b[1#y\x1b[1;1;1;1;1;1*y", reply("00C1"), on},
        {"all style weights", "\x1b[1;5;7;4;8mA\x1b[1#y\x1b[1;1;1;1;1;1*y", reply("0139"), on},
        {"curly underline weighs like single", "\x1b[4:3mA\x1b[1#y\x1b[1;1;1;1;1;1*y",
         reply("0051"), on},
        {"protected weight", "\x1b[1\"qA\x1b[1#y\x1b[1;1;1;1;1;1*y", reply("0045"), on},
        {"no weights", "\x1b[1;7mA\x1b[3#y\x1b[1;1;1;1;1;1*y", reply("0041"), on},
        {"wide character and its spacer", "\xe4\xb8\xad\x1b[1#y\x1b[1;1;1;1;1;2*y", reply("0036"),
         on},
        {"wide character raw, spacer skipped", "\xe4\xb8\xad\x1b[17#y\x1b[1;1;1;1;1;2*y",
         reply("4E2D"), on},
        {"seven-bit mapping", "\xc2\xa0\xc2\xa1\xc3\xbf\x1b[1#y\x1b[1;1;1;1;1;3*y", reply("003C"),
         on},
        {"grapheme extras with every cell", "e\xcc\x81\x1b[5#y\x1b[1;1;1;1;1;1*y", reply("0366"),
         on},
        {"no grapheme extras raw", "e\xcc\x81\x1b[21#y\x1b[1;1;1;1;1;1*y", reply("0065"), on},
        {"origin mode offsets by the margins",
         "\x1b[2;1HX\x1b[?69h\x1b[2;5r\x1b[1;5s\x1b[?6h\x1b[1#y\x1b[1;1;1;1;1;1*y", reply("0058"),
         on, 10, 6},
        {"clamped to the screen", "\x1b[10;10HZ\x1b[1#y\x1b[1;1;1;1;999;999*y", reply("005A"), on,
         10, 10},
        {"a first row below the screen clamps to the last row",
         "\x1b[10;1HQ\x1b[1#y\x1b[1;1;900;1;950;1*y", reply("0051"), on, 10, 10},
        {"the sum wraps at 16 bits", "\x1b[1;1;1;1;0;0*y",
         // 300 wide U+4E2D counted raw, spacers skipped: 300 * 0x4E2D =
         // 0x5B9CBC.
         reply("9CBC"),
         [](VtTerminal &vt) {
             // Needed here because this step takes the place of the shared "on" step.
             vt.handler().checksum_reports = true;
             std::string wide;
             // Ten wide characters fill a row of 20 columns, so 300 of them fill the 30 rows
             // exactly and nothing scrolls away. The request's bottom and right of 0 stand for the
             // full extent of the screen.
             for (int i = 0; i < 300; ++i)
                 wide += "\xe4\xb8\xad";
             vt.write(wide);
             // 17 is 16 + 1, raw code points without negation. The reply keeps the low 16 bits of
             // the sum.
             vt.write("\x1b[17#y");
         },
         20, 30},
    };
    for (const auto &c : cases)
        run(c);
}

} // namespace

} // namespace device_reports_test
