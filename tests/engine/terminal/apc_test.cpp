// The APC demultiplexer: identification, limits, switches, terminators, and
// the equivalence of byte-by-byte feeding with runs.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "apc_fixture.h"
#include "stream/stream.h"
#include "support/effort.h"
#include "support/failing_alloc.h"
#include "support/log_capture.h"

namespace apc_test {

namespace {

using apc_test::ApcStreamHandler;
using apc_test::RecordingHost;
using terminal::apc::Handler;

const std::string E = "\x1b";
// The two-byte string terminator. The cases named for C1 terminators end the string with the
// single byte 9C instead.
const std::string ST = "\x1b\\";

// Handler configuration for one run. Table rows fill it by position, so the field order matters:
// {0, true, {}, 7} turns glyphs on, leaves the Kitty limit unset and caps a glyph request at 7
// bytes.
struct Settings {
    // Zero means that unidentified strings are not reported. Otherwise it is the number of bytes
    // kept: with 8, "hello world" is reported as "hello wo" and marked truncated, while with 5
    // "hello" fits exactly and carries no mark.
    uint64_t unknown_max = 0;
    bool glyph = false;
    std::optional<uint64_t> kitty_limit = {};
    std::optional<uint64_t> glyph_limit = {};
    bool kitty = true;
};

// The events text is compared with the whole of joined(), so order and absence count as well as
// content. Two events are separated by " | ", and an empty text asserts that nothing was reported,
// executed or answered.
struct DemuxCase {
    const char *name;
    Settings settings;
    std::string input;
    std::string events;
    // A "terminal_apc" warning expected, or empty for none at all.
    std::string warning = {};
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const DemuxCase &c, std::ostream *os) { *os << c.name; }

// The host's allocator must be in place before this call, because enabling glyphs passes it to the
// handler together with the glossary.
void apply(Handler &h, const Settings &s, RecordingHost &host) {
    h.setUnknownMaxBytes(s.unknown_max);
    h.setGlyphEnabled(s.glyph, host.glossary(), host.alloc);
    // This tests whether a limit is present, not its value, so a limit of 0 is applied and an
    // empty optional keeps the handler's default.
    if (s.kitty_limit) h.setKittyLimit(s.kitty_limit);
    if (s.glyph_limit) {
        h.glyph_max_bytes = *s.glyph_limit;
        h.glyph_max_set = true;
    }
    h.kitty_enabled = s.kitty;
}

class DemuxThroughStream : public ::testing::TestWithParam<DemuxCase> {};

TEST_P(DemuxThroughStream, DispatchesWhatTheStringIs) {
    const DemuxCase &c = GetParam();
    // Declared outside the inner block so that it outlives the stream, the handler and the host.
    // The live block count at the end is then taken after their destructors have run.
    test_support::FailingAllocator fa;
    {
        test_support::LogCapture log;
        terminal::stream::Stream<ApcStreamHandler> s;
        // Has to come before apply(), which reads host.alloc.
        s.handler.host.alloc = fa.handle();
        apply(s.handler.apc, c.settings, s.handler.host);
        s.consumeInput(c.input);
        EXPECT_EQ(s.handler.host.joined(), c.events) << c.name;
        std::vector<std::string> warnings;
        // Messages logged under other scopes are left out, so they can neither fail a case nor
        // satisfy it.
        for (const auto &l : log.lines())
            if (l.scope == "terminal_apc") warnings.push_back(l.message);
        // The streamed message is evaluated only when the expectation fails, so front() is reached
        // only with at least one warning in the list.
        if (c.warning.empty())
            EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings.front();
        else
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.name;
        // Whether the string was terminated, cut by a control byte or dropped for its size, the
        // handler must be ready for the next one.
        EXPECT_EQ(s.handler.apc.state(), Handler::State::inactive) << c.name;
    }
    // Every buffer of every string, kept or dropped, came back.
    EXPECT_EQ(fa.liveBlocks(), 0) << c.name;
}

// The answer to the request "25a1;s", in the form joined() shows it, with the escape byte spelled
// out as ESC.
const std::string kSupportReply = "reply ESC_25a1;s;fmt=glyf"
                                  "ESC\\";
// Going over the payload limit is reported as running out of memory. With a limit of 4, "AAAA"
// executes and "AAAAA" gives this warning and no command.
const std::string kKittyOom = "kitty graphics protocol error: error.OutOfMemory";
// The glyph limit counts what follows "25a1;". With a limit of 7, "s;abcde" is answered, while
// "s;abcdef" has 8 bytes and ends in this warning. A real allocation failure gives the same text.
const std::string kGlyphOom = "glyph protocol error: error.OutOfMemory";

// clang-format off
const DemuxCase kDemuxCases[] = {
    {"empty_string", {8, true}, E + "_" + ST, ""},
    {"kitty_keys_and_payload", {}, E + "_Gi=1,a=t;AAAA" + ST, "kitty a=116,i=1,;AAAA executed"},
    {"kitty_c1_terminator", {}, E + "_Gi=2;x\x9c", "kitty i=2,;x executed"},
    {"kitty_lower_g_is_not_kitty", {}, E + "_gi=1;AAAA" + ST, ""},
    {"lower_g_collected_as_unknown", {32}, E + "_gi=1" + ST, "unknown gi=1"},
    {"kitty_switched_off_is_silent", {32, false, {}, {}, false}, E + "_Gi=1" + ST, ""},
    {"kitty_payload_at_limit", {0, false, 4}, E + "_G;AAAA" + ST, "kitty ;AAAA executed"},
    {"kitty_payload_past_limit", {0, false, 4}, E + "_G;AAAAA" + ST, "", kKittyOom},
    {"kitty_bad_number", {}, E + "_Gi=x1;" + ST, "", "kitty graphics protocol error: error.InvalidCharacter"},
    {"kitty_cut_by_can", {}, E + "_Gi=1;AAAA\x18", ""},
    {"kitty_cut_by_c1", {}, E + "_Gi=1;AAAA\x85", ""},
    {"glyph_support", {0, true}, E + "_25a1;s" + ST, kSupportReply},
    {"glyph_in_sos", {0, true}, E + "X25a1;s" + ST, kSupportReply},
    {"glyph_in_pm", {0, true}, E + "^25a1;s" + ST, kSupportReply},
    {"glyph_c1_terminator", {0, true}, E + "_25a1;s\x9c", kSupportReply},
    {"glyph_cut_by_can", {0, true}, E + "_25a1;s\x18", ""},
    {"glyph_cut_by_sub", {0, true}, E + "_25a1;c\x1a", ""},
    {"glyph_off_ignored_even_when_collecting", {8, false}, E + "_25a1;s" + ST, ""},
    {"glyph_malformed", {0, true}, E + "_25a1;x" + ST, "", "glyph protocol error: error.InvalidFormat"},
    {"glyph_empty_request", {0, true}, E + "_25a1;" + ST, "", "glyph protocol error: error.InvalidFormat"},
    {"glyph_at_limit", {0, true, {}, 7}, E + "_25a1;s;abcde" + ST, kSupportReply},
    {"glyph_past_limit", {0, true, {}, 7}, E + "_25a1;s;abcdef" + ST, "", kGlyphOom},
    {"unknown_truncated", {8}, E + "_hello world" + ST, "unknown hello wo truncated"},
    {"unknown_short_mismatch", {8}, E + "_2x" + ST, "unknown 2x"},
    {"unknown_after_full_prefix", {8}, E + "_25a1x" + ST, "unknown 25a1x"},
    {"unknown_semicolon_early", {8}, E + "_25;x" + ST, "unknown 25;x"},
    {"unknown_semicolon_first", {8}, E + "_;abc" + ST, "unknown ;abc"},
    {"unknown_exactly_max", {5}, E + "_hello" + ST, "unknown hello"},
    {"unknown_prefix_past_max", {2}, E + "_25a1x" + ST, "unknown 25 truncated"},
    {"unknown_in_sos", {8}, E + "Xabc" + ST, "unknown abc"},
    {"unknown_cut_by_can", {8}, E + "_abc\x18", ""},
    {"prefix_alone_is_nothing", {8}, E + "_25a1" + ST, ""},
    {"not_collected_hello", {0}, E + "_hello world" + ST, ""},
    {"not_collected_2x", {0}, E + "_2x" + ST, ""},
    {"not_collected_25a1x", {0}, E + "_25a1x" + ST, ""},
    {"not_collected_25x", {0}, E + "_25;x" + ST, ""},
    {"new_string_restarts", {8}, E + "_abc" + E + "_def" + ST, "unknown abc | unknown def"},
    {"utf8_bytes_dropped_inside", {8}, E + "_a\xc3\xa9z" + ST, "unknown az"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, DemuxThroughStream, ::testing::ValuesIn(kDemuxCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Feeding a whole string by hand, byte by byte or in one run.
void feedString(Handler &h, RecordingHost &host, std::string_view payload, bool by_byte,
                bool terminated = true) {
    // Bypasses the stream parser, so start() and end() must bracket the payload here. The payload
    // carries neither an introducer nor a terminator.
    h.start();
    const auto *p = reinterpret_cast<const uint8_t *>(payload.data());
    if (by_byte)
        for (size_t i = 0; i < payload.size(); ++i)
            h.feed(host.alloc, p[i]);
    else
        h.feedSlice(host.alloc, std::span<const uint8_t>(p, payload.size()));
    // Passing false for terminated stands for a string that was cut off before its terminator.
    h.end(terminated, host);
}

TEST(DemuxOptions, LimitsAndSwitches) {
    RecordingHost host;
    Handler h;
    // The defaults are 65 MiB for Kitty payloads and 1 MiB for glyph requests.
    EXPECT_EQ(h.kittyLimit(), 68'157'440u);
    EXPECT_EQ(h.glyphLimit(), 1'048'576u);
    EXPECT_TRUE(h.kitty_enabled);
    EXPECT_FALSE(h.glyph_enabled);
    EXPECT_EQ(h.unknown_max_bytes, 0u);

    // One call sets both limits. The Kitty setter below then changes its own limit and must leave
    // the glyph limit at 10.
    h.setPayloadLimits(10);
    EXPECT_EQ(h.kittyLimit(), 10u);
    EXPECT_EQ(h.glyphLimit(), 10u);
    h.setKittyLimit(3);
    EXPECT_EQ(h.kittyLimit(), 3u);
    EXPECT_EQ(h.glyphLimit(), 10u);
    // An empty value goes back to the built-in default, not to the 10 that was set for both
    // protocols earlier.
    h.setKittyLimit(std::nullopt);
    EXPECT_EQ(h.kittyLimit(), 68'157'440u);
    EXPECT_EQ(h.glyphLimit(), 10u);
    h.setPayloadLimits(std::nullopt);
    EXPECT_EQ(h.kittyLimit(), 68'157'440u);
    EXPECT_EQ(h.glyphLimit(), 1'048'576u);

    h.setUnknownMaxBytes(5);
    EXPECT_EQ(h.unknown_max_bytes, 5u);
    // For unknown strings the default is 0, so an empty value stops their collection.
    h.setUnknownMaxBytes(std::nullopt);
    EXPECT_EQ(h.unknown_max_bytes, 0u);
}

TEST(DemuxOptions, SwitchingGlyphsOffEmptiesTheGlossaryEvenWhenOff) {
    RecordingHost host;
    Handler h;
    h.setGlyphEnabled(true, host.glossary(), host.alloc);
    // An empty outline registers with the smallest payload.
    feedString(h, host, "25a1;r;cp=e000;AAAAAAAAAAAAAA==", false);
    ASSERT_EQ(host.glossary().count(), 1u);
    // Both an explicit false and an empty optional must switch glyphs off.
    for (std::optional<bool> off : {std::optional<bool>(false), std::optional<bool>()}) {
        // Needed on each pass, because the glyph protocol has to be on for the registration that
        // follows, and the previous pass switched it off.
        h.setGlyphEnabled(true, host.glossary(), host.alloc);
        feedString(h, host, "25a1;r;cp=e001;AAAAAAAAAAAAAA==", false);
        // On the first pass e000 from above is still registered, so adding e001 makes 2. That pass
        // empties the glossary, so the second one finds only its own e001 and expects 1.
        ASSERT_EQ(host.glossary().count(), 1u + (off.has_value() ? 1u : 0u));
        h.setGlyphEnabled(off, host.glossary(), host.alloc);
        EXPECT_FALSE(h.glyph_enabled);
        EXPECT_EQ(host.glossary().count(), 0u);
    }
    // Already off: a program cannot have registered anything since, but the
    // host's own entries are dropped all the same.
    h.setGlyphEnabled(true, host.glossary(), host.alloc);
    feedString(h, host, "25a1;r;cp=e002;AAAAAAAAAAAAAA==", false);
    // Writing the field directly skips the setter's clearing, which leaves an entry in the
    // glossary while the protocol is off. The setter must clear it even though the switch does not
    // change.
    h.glyph_enabled = false;
    h.setGlyphEnabled(false, host.glossary(), host.alloc);
    EXPECT_EQ(host.glossary().count(), 0u);
}

TEST(DemuxOptions, LimitsAreFixedWhenTheProtocolIsIdentified) {
    RecordingHost host;
    Handler h;
    h.setGlyphEnabled(true, host.glossary(), host.alloc);
    // The limit of 4 is in force when "abc" is identified as unknown. Raising it to 100 must not
    // help the string in progress, so "def" adds one byte and the result is "abcd", truncated.
    h.setUnknownMaxBytes(4);
    h.start();
    h.feedSlice(host.alloc, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>("abc"), 3));
    h.setUnknownMaxBytes(100);
    h.feedSlice(host.alloc, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>("def"), 3));
    h.end(true, host);
    EXPECT_EQ(host.joined(), "unknown abcd truncated");
    host.events.clear();

    // The semicolon in "25a1;s" settles the protocol while the limit is 6. The complete request
    // "s;x" has 3 bytes, which fits 6 but not the 1 set halfway, so a reply proves that the first
    // limit was kept.
    h.setPayloadLimits(6);
    h.start();
    h.feedSlice(host.alloc,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t *>("25a1;s"), 6));
    h.setPayloadLimits(1);
    h.feedSlice(host.alloc, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(";x"), 2));
    h.end(true, host);
    EXPECT_EQ(host.joined(), kSupportReply);
}

TEST(DemuxEnd, KittyCompletionErrorIsLoggedAndNothingRuns) {
    test_support::LogCapture log;
    RecordingHost host;
    // Makes the host report this error when a Kitty command completes, whatever the payload says.
    host.kitty_error = lib::Error::InvalidFormat;
    Handler h;
    feedString(h, host, "Ga=x", true);
    EXPECT_EQ(host.joined(), "");
    EXPECT_EQ(log.count("terminal_apc", "kitty graphics protocol error: error.InvalidFormat"), 1u);
    // A cut-off string still completes (its errors are logged) but nothing
    // is executed.
    log.clear();
    // The log was cleared, so a count of 1 belongs to this cut-off string alone.
    feedString(h, host, "Ga=x", true, false);
    EXPECT_EQ(log.count("terminal_apc", "kitty graphics protocol error: error.InvalidFormat"), 1u);
    // With the injected error gone, the missing terminator is what keeps the next command from
    // being executed.
    host.kitty_error.reset();
    feedString(h, host, "Gi=1;AAAA", true, false);
    EXPECT_EQ(host.joined(), "");
}

TEST(DemuxEnd, RepliesNeedTheWritePtyEffectButChangesHappen) {
    RecordingHost host;
    // Without this effect there is nowhere to send a reply, but the registration must still reach
    // the glossary and raise the change flag.
    host.write_pty_installed = false;
    Handler h;
    h.setGlyphEnabled(true, host.glossary(), host.alloc);
    feedString(h, host, "25a1;r;cp=e000;AAAAAAAAAAAAAA==", true);
    EXPECT_EQ(host.joined(), "");
    EXPECT_TRUE(host.glyphs_changed);
    EXPECT_EQ(host.glossary().count(), 1u);
}

TEST(DemuxEnd, OutOfMemoryWhileCollectingIsContained) {
    test_support::FailingAllocator fa;
    {
        test_support::LogCapture log;
        RecordingHost host(fa.handle());
        Handler h;
        // Set-up is done before allocations start to fail, so the failures fall on the collecting
        // buffers.
        h.setGlyphEnabled(true, host.glossary(), host.alloc);
        h.setUnknownMaxBytes(64);
        // Unknown: the prefix buffer cannot be had; the sequence is still
        // reported, marked truncated.
        fa.failFrom(1);
        feedString(h, host, "hello", true);
        // The limit of 64 is far above the 5 bytes of "hello", so the mark comes from the failed
        // allocation. The two spaces surround the collected text, which is empty.
        EXPECT_EQ(host.joined(), "unknown  truncated");
        host.events.clear();
        // Glyph: the request buffer cannot grow.
        feedString(h, host, "25a1;s", true);
        EXPECT_EQ(log.count("terminal_apc", kGlyphOom), 1u);
        EXPECT_EQ(host.joined(), "");
        // Ends the forced failures before the host and the handler are destroyed.
        fa.never();
    }
    EXPECT_EQ(fa.liveBlocks(), 0);
}

// Random strings fed byte by byte and in random runs reach the same end:
// events, warnings, glossary.
TEST(DemuxProperty, RunsHaveTheOutcomeOfSingleBytes) {
    // Starts that complete, break off or miss a protocol prefix, so that identification can be
    // decided inside a run, at its edge or at the end of the string.
    static const std::vector<std::string> kStarts = {
        "G", "25a1;",           "25a1",           "25a",    "2",  "",         ";",
        "g", "25a1;r;cp=e000;", "25a1;q;cp=e000", "25a1;c", "G;", "Gi=1,q=2;"};
    // Contains the characters of the "25a1;" prefix, so a random tail can finish a partial start:
    // "25a" followed by "1;" becomes a glyph request.
    static const std::string kAlphabet = "AB=,;iqaGs25a1/+xyz0123456789";
    const unsigned seeds = test_support::scaled(3000u, 30u);
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        // A fresh generator for each seed lets a reported seed be replayed without the ones before
        // it.
        std::mt19937 rng(seed);
        std::string payload = kStarts[rng() % kStarts.size()];
        const size_t extra = rng() % 40;
        for (size_t i = 0; i < extra; ++i)
            payload.push_back(kAlphabet[rng() % kAlphabet.size()]);
        Settings s;
        // The ranges are small next to tails of up to 39 bytes, so payloads fall on both sides of
        // the limits, zero included.
        s.unknown_max = rng() % 3 == 0 ? 0 : rng() % 20;
        s.glyph = rng() % 4 != 0;
        s.kitty_limit = rng() % 12;
        s.glyph_limit = rng() % 30;
        const bool terminated = rng() % 5 != 0;

        // Each call builds its own log capture, host and handler, so the two ways of feeding share
        // no state. The cuts pointer is used only for runs, which is why the byte-by-byte call may
        // pass null.
        auto outcome = [&](bool by_byte, std::mt19937 *cuts) {
            test_support::LogCapture log;
            RecordingHost host;
            Handler h;
            apply(h, s, host);
            h.start();
            const auto *p = reinterpret_cast<const uint8_t *>(payload.data());
            size_t i = 0;
            while (i < payload.size()) {
                if (by_byte) {
                    h.feed(host.alloc, p[i++]);
                    continue;
                }
                // Runs are 0 to 8 bytes long, trimmed to what is left. An empty run does not
                // advance the index, so it also checks that an empty slice changes nothing.
                const size_t n = std::min(payload.size() - i, size_t((*cuts)() % 9));
                h.feedSlice(host.alloc, std::span<const uint8_t>(p + i, n));
                i += n;
            }
            h.end(terminated, host);
            std::string out = host.joined();
            // Log lines of all scopes are included, in order, so an extra or misplaced warning
            // breaks the equality.
            for (const auto &l : log.lines())
                out += " | log " + l.scope + " " + l.message;
            out += " | glossary " + std::to_string(host.glossary().count());
            return out;
        };
        // A separate generator for the cuts, so that choosing run lengths does not disturb the
        // payload or the settings.
        std::mt19937 cuts(seed * 31);
        const std::string single = outcome(true, nullptr);
        ASSERT_EQ(outcome(false, &cuts), single)
            << "seed " << seed << " payload " << apc_test::printable(payload);
    }
}

} // namespace

} // namespace apc_test
