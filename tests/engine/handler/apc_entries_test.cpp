// APC, SOS and PM strings through the real stream, its handler and the
// terminal: which strings reply, what they log, and that the bulk path and
// byte-by-byte input end the same.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/kitty_store.h"
#include "support/log_capture.h"
#include "support/vt_terminal.h"

namespace apc_entries_test {

namespace {

using test_support::VtTerminal;

constexpr std::string_view kExclusive =
    "write_pty \x1b_Gi=1,I=2;EINVAL: image ID and number are mutually exclusive\x1b\\";

// Held by value because the terminal and the log capture in run() are gone once it returns.
struct Outcome {
    std::string effects;
    std::vector<test_support::LogLine> log;
};

// Writes `input` in one piece, or one byte per write.
Outcome run(std::string_view input, bool per_byte, uint64_t image_limit = 10'000'000,
            bool glyphs = false, uint64_t unknown_max = 0) {
    // Declared before the terminal, so it is destroyed after it and catches what the terminal logs
    // from construction to destruction.
    test_support::LogCapture log;
    VtTerminal vt(20, 5);
    // A limit of 0 makes kitty strings silent: the i=1,I=2 command that otherwise earns EINVAL
    // then gives neither a reply nor a warning.
    vt.screen().kitty_images.total_limit = image_limit;
    vt.handler().apc.glyph_enabled = glyphs;
    // With 0, the default here, unknown strings are not collected and so cause no effect.
    vt.handler().apc.setUnknownMaxBytes(unknown_max);
    if (per_byte) {
        for (char c : input)
            vt.write(std::string_view(&c, 1));
    } else {
        vt.write(input);
    }
    // An expectation, not an assertion, so the outcome is still returned and compared when the
    // integrity check fails.
    EXPECT_TRUE(vt.integrity().empty());
    return {vt.effectLog(), log.lines()};
}

// Runs each row of the table whole and byte by byte and compares the complete effect text, so an
// extra reply fails as surely as a missing one.
TEST(ApcEntries, KittyStrings) {
    // The q key thins out replies, not warnings: q=1 silences OK but lets EINVAL through, and q=2
    // silences EINVAL too while the warning is still logged. For the size checks, AAAA decodes to
    // 3 bytes: enough for s=1,v=1 at three bytes a pixel, but s=2,v=1 needs 6 and gets "invalid
    // data".
    const struct {
        std::string_view input;
        std::string_view effects;
        // Left empty, these two mean that no warning is expected, not that warnings go unchecked.
        std::string_view log_scope = {};
        std::string_view log_message = {};
        uint64_t image_limit = 10'000'000;
    } cases[] = {
        {"\x1b_Ga=q,i=31;AAAA\x1b\\", "", {}, {}, 0},
        {"\x1b_Gi=1,I=2;AAAA\x1b\\", "", {}, {}, 0},
        {"\x1b_Gi=1,I=2;AAAA\x1b\\", kExclusive, "kitty_gfx",
         "erroneous kitty graphics response: EINVAL: image ID and number are mutually exclusive"},
        {"\x1b_Gi=1,I=2,q=1;AAAA\x1b\\", kExclusive, "kitty_gfx",
         "erroneous kitty graphics response: EINVAL: image ID and number are mutually exclusive"},
        {"\x1b_Gi=1,I=2,q=2;AAAA\x1b\\", "", "kitty_gfx",
         "erroneous kitty graphics response: EINVAL: image ID and number are mutually exclusive"},
        // Ended by the C1 string terminator.
        {"\x1b_Gi=1,I=2;AAAA\x9c", kExclusive, "kitty_gfx",
         "erroneous kitty graphics response: EINVAL: image ID and number are mutually exclusive"},
        // Cut off by CAN: built, dropped.
        {"\x1b_Gi=1,I=2;AAAA\x18", ""},
        {"\x1b_Ga=q;AAAA\x1b\\", "", "kitty_gfx",
         "erroneous kitty graphics response: EINVAL: image ID required"},
        {"\x1b_Ga=x\x1b\\", "", "terminal_apc",
         "kitty graphics protocol error: error.InvalidFormat"},
        {"\x1b_G\x1b\\", "", "terminal_apc", "kitty graphics protocol error: error.InvalidFormat"},
        {"\x1b_Gi=1,\x1b\\", "", "terminal_apc",
         "kitty graphics protocol error: error.InvalidFormat"},
        {"\x1b_Ga=d,d=k\x1b\\", "", "terminal_apc",
         "kitty graphics protocol error: error.InvalidFormat"},
        {"\x1b_Ga=d\x1b\\", ""},
        {"\x1b_Ga=t,i=5;!!!!\x1b\\", "", "terminal_apc",
         "kitty graphics protocol error: error.InvalidData"},
        // A query loads the data for real and stores nothing: a 1×1 RGB
        // image is 3 bytes.
        {"\x1b_Ga=q,i=31,f=24,s=1,v=1;AAAA\x1b\\", "write_pty \x1b_Gi=31;OK\x1b\\"},
        {"\x1b_Ga=q,i=31,f=24,s=2,v=1;AAAA\x1b\\",
         "write_pty \x1b_Gi=31;EINVAL: invalid data\x1b\\", "kitty_gfx",
         "erroneous kitty graphics response: EINVAL: invalid data"},
        {"\x1b_Ga=q,i=31,f=24,s=1,v=1,q=1;AAAA\x1b\\", ""},
        {"\x1b_Ga=q,i=31,t=f;L3RtcC94\x1b\\",
         "write_pty \x1b_Gi=31;EINVAL: unsupported medium\x1b\\", "kitty_gfx",
         "erroneous kitty graphics response: EINVAL: unsupported medium"},
        // Animation control on an image the store does not hold.
        {"\x1b_Ga=a,i=3,s=3\x1b\\", "write_pty \x1b_Gi=3;ENOENT: image not found\x1b\\",
         "kitty_gfx", "erroneous kitty graphics response: ENOENT: image not found"},
    };
    for (const auto &c : cases) {
        for (bool per_byte : {false, true}) {
            const Outcome o = run(c.input, per_byte, c.image_limit);
            EXPECT_EQ(o.effects, c.effects) << c.input << (per_byte ? " per byte" : "");
            std::string warning;
            // The outcome's own warnings; the loader's details and the
            // stream's notes on CAN are not this test's.
            for (const auto &l : o.log)
                if (l.message.rfind("erroneous kitty graphics response: ", 0) == 0 ||
                    l.message.rfind("kitty graphics protocol error: ", 0) == 0)
                    warning += l.scope + ": " + l.message + "\n";
            // Built in the form used for the collected warnings, "scope: message" and a line
            // break. The collected text holds every match, so the same warning logged twice fails
            // the comparison.
            const std::string want = c.log_message.empty() ? std::string()
                                                           : std::string(c.log_scope) + ": " +
                                                                 std::string(c.log_message) + "\n";
            EXPECT_EQ(warning, want) << c.input << (per_byte ? " per byte" : "");
        }
    }
}

// The limit counts the encoded characters after the semicolon. Eight pass a limit of 8 although
// the keys before them are longer than that; the ninth makes the whole command fail.
TEST(ApcEntries, KittyPayloadPastTheLimitIsDropped) {
    for (bool per_byte : {false, true}) {
        test_support::LogCapture log;
        VtTerminal vt(20, 5);
        vt.handler().apc.setKittyLimit(8);
        vt.write("\x1b_Ga=q,i=1,f=24,s=1,v=1;AAAAAAAA\x1b\\");
        // Eight characters decode to 6 bytes where a 1×1 RGB image needs 3, so this error comes
        // from the image data and shows that the command got past the limit.
        EXPECT_EQ(vt.effectLog(), "write_pty \x1b_Gi=1;EINVAL: invalid data\x1b\\");
        // Without this the first command's reply would still be in the log checked for the second.
        vt.effects.clear();
        const std::string over = "\x1b_Ga=q,i=1,f=24,s=1,v=1;AAAAAAAAA\x1b\\";
        if (per_byte) {
            for (char c : over)
                vt.write(std::string_view(&c, 1));
        } else {
            vt.write(over);
        }
        EXPECT_EQ(vt.effectLog(), "");
        // The capture is new for each mode, so the count of one also shows that byte-by-byte input
        // does not repeat the error for each byte after the limit.
        EXPECT_EQ(log.count("terminal_apc", "kitty graphics protocol error: error.OutOfMemory"),
                  1u);
    }
}

TEST(ApcEntries, GlyphAndUnknownStringsReachTheTerminalAndTheHost) {
    // The glyph protocol is off by default: ignored silently, also with
    // unknown collection on.
    EXPECT_EQ(run("\x1b_25a1;s\x1b\\", false, 10'000'000, false, 64).effects, "");

    // Kept as the reference for the SOS and PM runs below, which must give the same effects
    // character for character.
    const Outcome apc = run("\x1b_25a1;s\x1b\\", false, 10'000'000, true);
    // Searching from position 0 only makes this a prefix test; the rest of the reply is left open
    // and shown on failure.
    EXPECT_EQ(apc.effects.rfind("write_pty \x1b_25a1;", 0), 0u) << apc.effects;
    // SOS and PM strings are demultiplexed the same way.
    EXPECT_EQ(run("\x1bX25a1;s\x1b\\", false, 10'000'000, true).effects, apc.effects);
    // PM goes in byte by byte and SOS in one piece. Both replies open with ESC _, as the one to
    // the APC string does, whatever opened the request.
    EXPECT_EQ(run("\x1b^25a1;s\x1b\\", true, 10'000'000, true).effects, apc.effects);

    {
        // The changed flag lives on the terminal, which run() does not hand back, so this needs a
        // terminal of its own.
        VtTerminal vt(20, 5);
        vt.handler().apc.glyph_enabled = true;
        EXPECT_FALSE(vt.terminal().glyphs_changed);
        vt.write("\x1b_25a1;c\x1b\\");
        EXPECT_TRUE(vt.terminal().glyphs_changed);
    }

    // The text has 11 bytes and the limit is 8, so "hello wo" is kept and the cut is marked. The 4
    // bytes of "25;x" below fit and carry no mark.
    EXPECT_EQ(run("\x1b_hello world\x1b\\", false, 10'000'000, false, 8).effects,
              "unknown_sequence apc hello wo truncated");
    EXPECT_EQ(run("\x1b_hello world\x1b\\", true, 10'000'000, false, 8).effects,
              "unknown_sequence apc hello wo truncated");
    EXPECT_EQ(run("\x1b_25;x\x1b\\", false, 10'000'000, false, 8).effects,
              "unknown_sequence apc 25;x");
    EXPECT_EQ(run("\x1b_hello world\x1b\\", false).effects, "");
    // An empty string reports nothing even with both the glyph protocol and collection on.
    EXPECT_EQ(run("\x1b_\x1b\\", false, 10'000'000, true, 8).effects, "");
    // Cut off: nothing is reported.
    EXPECT_EQ(run("\x1b_hello\x18", false, 10'000'000, false, 8).effects, "");
}

TEST(ApcEntries, KittyCommandsOnStoredImages) {
    VtTerminal vt(20, 5);
    auto &store = vt.screen().kitty_images;
    // A 2×2 RGBA image with two more frames.
    ASSERT_TRUE(test_support::addImage(vt.terminal(), {.id = 3, .number = 8, .frames = {16, 16}}));
    // A second image that the commands leave alone, so the delete below can be seen to take only
    // image 3.
    ASSERT_TRUE(test_support::addImage(vt.terminal(), {.id = 4}));
    auto *image = store.imagePtrByIdOrNumber(3, 0);
    ASSERT_NE(image, nullptr);

    // Animation control: success is silent, every change counts.
    const uint64_t before = store.change_counter;
    // I=8 finds the image by its number. Frame numbers in commands start at 1 with the image
    // itself: c=2 gives current_frame 1, and r=3 is the second added frame, frames[1], whose gap
    // z=40 sets. s=3 means running, and v=3 is stored as two loops.
    vt.write("\x1b_Ga=a,I=8,s=3,c=2,r=3,z=40,v=3\x1b\\");
    EXPECT_EQ(vt.effectLog(), "");
    image = store.imagePtrByIdOrNumber(3, 0);
    ASSERT_NE(image->animation, nullptr);
    EXPECT_EQ(image->animation->state, terminal::kitty::graphics_animation::State::running);
    EXPECT_EQ(image->animation->current_frame, 1u);
    EXPECT_EQ(image->animation->frames[1].gap_ms, 40u);
    EXPECT_EQ(image->animation->loop_count, 2u);
    // The four are the gap, the frame, the state and the loop count. The last two move the store's
    // generation on without stamping the image, which leaves the image two behind.
    EXPECT_EQ(store.change_counter, before + 4);
    // Gap, frame, state, loops: the image took the generation of the
    // second change.
    EXPECT_EQ(image->generation, store.generation - 2);

    // Composition onto the shown frame, replacing one pixel.
    image->data.ptr[0] = 0x11;
    // r=1 is the source, the image's own data, and c=2 the destination, frames[0]. The 1×1
    // rectangle at the origin carries the 0x11 byte set above.
    vt.write("\x1b_Ga=c,i=3,r=1,c=2,w=1,h=1,C=1\x1b\\");
    EXPECT_EQ(vt.effectLog(), "write_pty \x1b_Gi=3;OK\x1b\\");
    EXPECT_EQ(image->animation->frames[0].data.ptr[0], 0x11);
    // Frame 2 is the one being shown, so changing its pixels must give the image the newest
    // generation.
    EXPECT_EQ(image->generation, store.generation);
    vt.effects.clear();
    // Source and destination are the same frame and the 2×2 rectangle covers all of it, so the two
    // areas overlap and nothing may be composed.
    vt.write("\x1b_Ga=c,i=3,r=2,c=2,w=2,h=2,X=0\x1b\\");
    EXPECT_EQ(vt.effectLog(),
              "write_pty \x1b_Gi=3;EINVAL: source and destination rectangles overlap\x1b\\");
    vt.effects.clear();

    // Delete is silent; the image is gone afterwards.
    vt.write("\x1b_Ga=d,d=I,i=3\x1b\\");
    EXPECT_EQ(vt.effectLog(), "");
    EXPECT_EQ(store.imagePtrByIdOrNumber(3, 0), nullptr);
    EXPECT_NE(store.imagePtrByIdOrNumber(4, 0), nullptr);
    // The same animation command that worked by number before now finds no image, so the error
    // reply confirms the delete from the protocol's side.
    vt.write("\x1b_Ga=a,i=3,s=3\x1b\\");
    EXPECT_EQ(vt.effectLog(), "write_pty \x1b_Gi=3;ENOENT: image not found\x1b\\");
    EXPECT_TRUE(test_support::storeIntegrity(vt.screen()).empty());
}

TEST(ApcEntries, TextAroundStringsStillPrints) {
    VtTerminal vt(20, 5);
    vt.write("ab\x1b_Gi=1,I=2;AAAA\x1b\\cd");
    EXPECT_EQ(vt.effectLog(), kExclusive);
    // Four letters, four columns: the bytes of the string between them took no cell and did not
    // move the cursor.
    EXPECT_EQ(vt.screen().cursor.x, 4);
}

} // namespace

} // namespace apc_entries_test
