// The continuation: what a write leaves open, its canonical form, and the
// boundary scanner that classifies bytes the way the stream parses them.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lib/writer.h"
#include "snapshot/continuation_scanner.h"
#include "stream/continuation.h"
#include "stream/stream.h"
#include "support/effort.h"
#include "support/failing_alloc.h"
#include "support/recording_handler.h"

namespace continuation_test {

namespace {

using Stream = terminal::stream::Stream<test_support::RecordingHandler>;
using terminal::Parser;
using terminal::stream_continuation::BoundaryScanner;
using terminal::stream_continuation::ByteClass;

// Kept apart from the text after it because a hex escape takes in every hex digit that follows:
// "\x1b7" would be read as one escape, while E + "7" is two bytes. It stands above the case tables
// since they are built from it during static initialization, which runs from top to bottom here.
const std::string E = "\x1b";

// The span borrows the view's bytes, so the string behind it must outlive the call it is passed
// to.
std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// One write as the terminal handle does it: the loop, then the tracker.
void write(Stream &s, std::string_view bytes) {
    s.consumeInput(bytes);
    // With tracking off the bytes go by unrecorded. The tests that turn tracking on in
    // mid-sequence depend on this.
    if (s.continuation.enabled()) s.trackContinuation(bytesOf(bytes));
}

// The written continuation, or the error's name.
std::string continuationOf(const Stream &s) {
    // Errors come back as text so that one column of expected strings can cover both outcomes. The
    // prefix cannot be taken for a continuation, which starts with ESC or a UTF-8 lead byte.
    lib::StringWriter w;
    auto st = s.writeContinuation(w);
    if (!st) return std::string("error.") + lib::errorName(st.error());
    if (auto f = w.flush(); !f) return "error.flush";
    return w.out;
}

// Makes control and non-ASCII bytes readable in failure messages: the bytes 1B 5B 33 come out as
// \x1b[3.
std::string hex(std::string_view s) {
    std::string out;
    // Unsigned matters: as a negative char, 0xE2 would be sign-extended in the call and printed as
    // ffffffe2. As it is, each escape takes four characters and a terminator, which fits the
    // buffer.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(char(c));
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

// A run of writes to one stream. Both vectors must have the same length, one expectation per
// write, and each expectation depends on all the writes before it.
struct TrackCase {
    // Also used as the gtest parameter name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    uint64_t max_bytes;
    std::vector<std::string> writes;
    // Expected continuation after each write.
    std::vector<std::string> after;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type.
// Without it a failing case would be shown as a dump of raw bytes.
void PrintTo(const TrackCase &c, std::ostream *os) { *os << c.name; }

class ContinuationTracking : public ::testing::TestWithParam<TrackCase> {};

// The expected text is the canonical form, not always the bytes written. ESC [ 0x9D 0;x is held as
// ESC ] 0;x, because the 8-bit introducer abandons the CSI and is rendered in its two-byte form. A
// BEL inside a CSI is left out, since it has already taken effect and would run again on replay.
TEST_P(ContinuationTracking, HoldsWhatEachWriteLeftOpen) {
    const TrackCase &c = GetParam();
    // Fatal on purpose: the loop indexes the second vector by positions of the first.
    ASSERT_EQ(c.writes.size(), c.after.size());
    Stream s;
    // The maximum is inclusive: with 4, the four bytes of ESC [ 1 2 are held and a further 3 makes
    // the continuation unavailable. It stays so until a new ESC gives a known start or the parser
    // gets back to ground.
    s.setContinuationMaxBytes(lib::allocator::Allocator::cHeap(), c.max_bytes);
    for (size_t i = 0; i < c.writes.size(); ++i) {
        write(s, c.writes[i]);
        EXPECT_EQ(hex(continuationOf(s)), hex(c.after[i]))
            << c.name << " after write " << i << " (" << hex(c.writes[i]) << ")";
    }
}

const std::string kUnavailable = "error.ContinuationUnavailable";

// clang-format off
const TrackCase kTrackCases[] = {
    {"csi_grows_then_ends", 65536, {E + "[3", "1", "m"}, {E + "[3", E + "[31", ""}},
    {"later_esc_restarts", 65536, {"abc" + E + "]0;tit", "le" + E + "]2;x"},
     {E + "]0;tit", E + "]2;x"}},
    {"character_two_of_three", 65536, {"ab\xe2\x82", "\xac"}, {"\xe2\x82", ""}},
    {"character_byte_per_write", 65536, {"\xf0", "\x9f", "\x98", "\x80"},
     {"\xf0", "\xf0\x9f", "\xf0\x9f\x98", ""}},
    {"lead_byte_is_third_last", 65536, {"x\xf0\x9f\x98"}, {"\xf0\x9f\x98"}},
    {"overflow_then_esc_restores", 4, {E + "]0;title", "more", E + "[1"},
     {kUnavailable, kUnavailable, E + "[1"}},
    {"exactly_the_maximum", 4, {E + "[12", "3"}, {E + "[12", kUnavailable}},
    {"overflow_then_ground_forgets", 4, {E + "]0;title", "\x07"}, {kUnavailable, ""}},
    {"bel_inside_csi_is_dropped", 65536, {E + "[1\x07"}, {E + "[1"}},
    {"c0_inside_escape_is_dropped", 65536, {E + "\x08"}, {E}},
    {"eight_bit_osc_inside_csi", 65536, {E + "[\x9d" "0;x"}, {E + "]0;x"}},
    {"eight_bit_introducer_restarts", 65536, {E + "[1;2\x9b" "5;"}, {E + "[5;"}},
    {"c1_in_dcs_passthrough_is_data", 65536, {E + "P1|ab\x9b" "5"}, {E + "P1|ab\x9b" "5"}},
    {"c1_reentering_apc_is_kept", 65536, {E + "_ab\x9f" "cd"}, {E + "_ab\x9f" "cd"}},
    {"dcs_passthrough_kept", 65536, {E + "P1$q", "m"}, {E + "P1$q", E + "P1$qm"}},
    {"apc_payload_kept", 65536, {E + "_Gi=1;AAAA", "BBBB"}, {E + "_Gi=1;AAAA", E + "_Gi=1;AAAABBBB"}},
    {"apc_drops_utf8_but_goes_on", 65536, {E + "_ab\xc3\xa9"}, {E + "_ab\xc3\xa9"}},
    {"empty_write_in_ground_empties", 65536, {"\xe2", ""}, {"\xe2", "\xe2"}},
    {"empty_write_inside_sequence_keeps", 65536, {E + "[5", ""}, {E + "[5", E + "[5"}},
    {"string_terminator_returns_to_ground", 65536, {E + "]0;x" + E, "\\"}, {E, ""}},
    {"broken_character_then_sequence", 65536, {"\xe2\x82" + E + "[2"}, {E + "[2"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, ContinuationTracking, ::testing::ValuesIn(kTrackCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ContinuationState, DisabledUntilAMaximumIsSetAndAfterZero) {
    Stream s;
    // Leaves the parser inside a CSI while nothing is being tracked, which sets up the unknown
    // start checked below.
    write(s, E + "[1");
    EXPECT_EQ(continuationOf(s), "error.ContinuationDisabled");
    // Enabled in the middle of a sequence: its start was never seen.
    s.setContinuationMaxBytes(lib::allocator::Allocator::cHeap(), 100);
    EXPECT_EQ(continuationOf(s), kUnavailable);
    write(s, "2");
    EXPECT_EQ(continuationOf(s), kUnavailable);
    // The final byte brings the parser to ground, where nothing is open whatever came before, so
    // the answer is known again and is empty.
    write(s, "m");
    EXPECT_EQ(continuationOf(s), "");
    write(s, E + "[7");
    EXPECT_EQ(continuationOf(s), E + "[7");
    // Lowering the maximum below what is held loses it; raising keeps it.
    s.setContinuationMaxBytes(lib::allocator::Allocator::cHeap(), 200);
    EXPECT_EQ(continuationOf(s), E + "[7");
    // ESC [ 7 is three bytes, one more than the new maximum allows. Nothing is cut to fit, as part
    // of a sequence would replay to a different state.
    s.setContinuationMaxBytes(lib::allocator::Allocator::cHeap(), 2);
    EXPECT_EQ(continuationOf(s), kUnavailable);
    s.setContinuationMaxBytes(lib::allocator::Allocator::cHeap(), 0);
    EXPECT_EQ(continuationOf(s), "error.ContinuationDisabled");
    // A maximum of zero also gives the buffer back, rather than just hiding its contents.
    EXPECT_EQ(s.continuation.capacity(), 0u);
    EXPECT_EQ(s.continuation.maximum(), 0u);
}

// The parser itself is in ground here and only the UTF-8 decoder is in the middle of something, so
// enabling has to look at both before it may report an empty continuation.
TEST(ContinuationState, EnabledMidCharacterIsUnavailableUntilTheCharacterEnds) {
    Stream s;
    write(s, "\xe2\x82");
    s.setContinuationMaxBytes(lib::allocator::Allocator::cHeap(), 100);
    EXPECT_EQ(continuationOf(s), kUnavailable);
    write(s, "\xac");
    EXPECT_EQ(continuationOf(s), "");
}

TEST(ContinuationState, AllocationFailuresLoseTheContinuationNotTheStream) {
    // Declared outside the inner block so that it outlives the stream that holds its handle. The
    // block ends the stream's life before the live blocks are counted.
    test_support::FailingAllocator fa;
    {
        Stream s;
        // The first buffer cannot be had: tracking is on with no room.
        fa.failNth(1);
        s.setContinuationMaxBytes(fa.handle(), 1 << 20);
        // A failed allocation does not turn tracking off. The stream reports unavailable, not
        // disabled, and can recover later.
        EXPECT_TRUE(s.continuation.enabled());
        EXPECT_EQ(s.continuation.capacity(), 0u);
        // The next write would otherwise be able to get its buffer late, so allocation has to go
        // on failing through it.
        fa.failFrom(1);
        write(s, E + "[1");
        EXPECT_EQ(continuationOf(s), kUnavailable);
        fa.never();
        // Recovery needs both a working allocator and a fresh ESC: the lost CSI is still open in
        // the parser, and the new ESC abandons it and starts a sequence that is seen from its
        // first byte.
        write(s, E + "[2");
        EXPECT_EQ(continuationOf(s), E + "[2");
        // Growth past the first buffer: copied into a new one when the
        // allocator cannot resize.
        const std::string big = E + "]0;" + std::string(10000, 'x');
        write(s, big);
        EXPECT_EQ(continuationOf(s), big);
        fa.failFrom(1);
        // 10,004 bytes are held and 30,000 more are needed. The total of 40,004 is far below the
        // maximum of 1 << 20, so the loss comes from the allocator alone. The parser stays inside
        // the OSC, which is why the BEL below still ends it.
        write(s, std::string(30000, 'y'));
        EXPECT_EQ(continuationOf(s), kUnavailable);
        write(s, "\x07");
        EXPECT_EQ(continuationOf(s), "");
    }
    // Covers the buffers replaced during growth as well as the last one.
    EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(ContinuationState, WriterFailureIsPassedOn) {
    Stream s;
    s.setContinuationMaxBytes(lib::allocator::Allocator::cHeap(), 100);
    write(s, E + "[1;2;3");
    // Room for three of the seven bytes held. The write fails, and what fitted, ESC [ 1, stays in
    // the writer, so a caller must not use the output after an error.
    char small[3];
    lib::FixedWriter w(small);
    auto st = s.writeContinuation(w);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), lib::Error::WriteFailed);
    EXPECT_EQ(w.written(), E + "[1");
}

TEST(ContinuationSearch, LastEscFoundAtEveryPositionAndWidth) {
    // The lengths lie at and on both sides of 16 and 64, where a search that works in blocks
    // passes from whole blocks to the remainder.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 130u, 4096u}) {
        std::string s(len, 'a');
        // The result is the position just after the last ESC, so 0 is free to mean none: an ESC at
        // index 0 gives 1.
        EXPECT_EQ(terminal::stream_continuation::lastEscEnd(bytesOf(s)), 0u) << len;
        for (size_t at = 0; at < len; ++at) {
            std::string t = s;
            t[at] = 0x1B;
            // An earlier ESC does not hide the last one.
            if (at > 3) t[at / 2] = 0x1B;
            // With the ESC at index 10 there is another at 5, and the answer must be 11. Fatal,
            // because one mistake could otherwise fail at thousands of positions.
            ASSERT_EQ(terminal::stream_continuation::lastEscEnd(bytesOf(t)), at + 1)
                << len << " " << at;
        }
    }
}

// ------------------------------------------------------------- scanner

struct ScanCase {
    const char *name;
    // Read side by side with the class letters. ESC [ 1 ; 2 H goes with pppppc: five bytes only
    // build up state, and the final H dispatches.
    std::string bytes;
    // One class letter per byte: p pending, c commit, i ignorable.
    std::string classes;
    // The introducer character after the last byte, or 0.
    char introducer = 0;
};
void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

class ScannerClasses : public ::testing::TestWithParam<ScanCase> {};

// Runs a fresh scanner over the bytes and spells out its answers as a string, so a mismatch shows
// at which byte the two part.
TEST_P(ScannerClasses, ClassifiesEachByte) {
    const ScanCase &c = GetParam();
    BoundaryScanner sc;
    std::string got;
    // The letter is picked by the enumerator's numeric value, so the string "pci" has to follow
    // the order of ByteClass: pending, commit, ignorable.
    for (unsigned char b : c.bytes)
        got.push_back("pci"[unsigned(sc.next(b))]);
    EXPECT_EQ(got, c.classes) << c.name;
    // This is asked after the last byte only. ESC [ 0x9D ends on the introducer and expects ],
    // whereas ESC 0x9F a b expects none because string bytes have followed it.
    EXPECT_EQ(sc.introducerValid(), c.introducer != 0) << c.name;
    if (c.introducer) {
        EXPECT_EQ(char(sc.introducer()), c.introducer) << c.name;
    }
}

// clang-format off
const ScanCase kScanCases[] = {
    {"ascii_commits", "ab", "cc"},
    {"csi_pending_until_final", E + "[1;2H", "pppppc"},
    {"c0_in_csi_ignorable", E + "[1\x07" "m", "pppic"},
    {"can_in_csi_commits", E + "[1\x18", "pppc"},
    {"utf8_pending_then_commit", "\xe2\x82\xac", "ppc"},
    {"stray_continuation_commits", "\x80", "c"},
    {"broken_character_restarting", "\xe2\xe2", "pi"},
    {"broken_character_other_lead", "\xe2\x82\xe2", "ppc"},
    {"broken_character_then_esc", "\xe2" + E, "pc"},
    {"raw_c1_in_ground_is_utf8", "\x9b", "c"},
    {"c1_csi_in_escape", E + "\x9b", "pp", '['},
    {"c1_osc_in_csi", E + "[\x9d", "ppp", ']'},
    {"c1_apc_in_escape", E + "\x9f" "ab", "pppp"},
    {"osc_title_terminated_commits", E + "]0;x" + E, "pppppc"},
    {"osc_without_command_ends_pending", E + "]4;1;?" + E, "pppppppp"},
    {"osc_bel", E + "]2;t\x07", "pppppc"},
    {"apc_string_and_end", E + "_ab" + E, "ppppc"},
    {"dcs_hook_and_put_pending", E + "P1$qm" + E, "ppppppc"},
    {"esc_dispatch_commits", E + "7", "pc"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, ScannerClasses, ::testing::ValuesIn(kScanCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------- the snapshot's check

// The snapshot codec checks a stored continuation with the stream's own
// scanner: what the stream would do on replay decides, not a model of it.
TEST(SnapshotContinuationCheck, DecidesByTheStreamsScanner) {
    using terminal::snapshot::continuation::BoundaryScannerAdapter;
    using terminal::snapshot::continuation::checkCanonical;
    struct Case {
        const char *name;
        std::string bytes;
        // Empty means the bytes are accepted. A BEL inside a CSI leaves the parse state alone but
        // is still refused, as replaying it would ring again. A lone 0x9B counts as a stray UTF-8
        // byte in ground, so it leaves nothing pending.
        std::optional<lib::Error> want;
    } cases[] = {
        {"open csi", E + "[1;2", std::nullopt},
        {"open osc", E + "]2;a title", std::nullopt},
        {"osc with raw c1 as data", E + "]2;a\x9d", std::nullopt},
        {"dcs passthrough", E + "P1$qm", std::nullopt},
        {"apc string", E + "_Ga=T;", std::nullopt},
        {"partial character", "\xf0\x9f\x98", std::nullopt},
        {"bel inside csi would run again", E + "[1\x07", lib::Error::ReplayWouldCommit},
        {"lf inside osc is data", E + "]2;a\nb", std::nullopt},
        {"c1 osc after esc", E + "[\x9d" + "0;x", lib::Error::NonCanonicalContinuation},
        {"c1 csi alone", "\x9b", lib::Error::NoPendingState},
        {"a second esc", E + "]0;a" + E + "[", lib::Error::NonCanonicalContinuation},
        {"finished osc", E + "]0;a\x07", lib::Error::NoPendingState},
        {"broken character then lead", "\xe2\xe2", lib::Error::NonCanonicalContinuation},
        {"lead not first", "\x80\xe2", lib::Error::NonCanonicalContinuation},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Shared by both checks below. The test does no reset of its own, so checkCanonical must
        // not be affected by what the first pass left in the adapter.
        BoundaryScannerAdapter scanner;
        const auto st = checkCanonical(bytesOf(c.bytes), scanner);
        if (!c.want) {
            // The message is evaluated only when the expectation fails, so error() is not read
            // from a successful status.
            EXPECT_TRUE(st.ok()) << lib::errorName(st.error());
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error(), *c.want) << lib::errorName(st.error());
        }
        // Reused after reset, it decides the same.
        const auto again = checkCanonical(bytesOf(c.bytes), scanner);
        EXPECT_EQ(again.ok(), st.ok());
    }
}

// ----------------------------------------------------------- properties

// A handler that only counts the actions that commit something: anything
// but the string and DCS bookkeeping.
struct CommitCounter {
    // Only compared before and after a byte, so what matters is whether it moved, not by how much.
    uint64_t commits = 0;
    void vt(const terminal::stream::Action &a) {
        using terminal::stream::Tag;
        switch (a.tag) {
        case Tag::apc_start:
        case Tag::apc_put:
        case Tag::apc_put_slice:
        case Tag::dcs_hook:
        case Tag::dcs_put:
            return;
        // Everything not listed counts, including the end of an APC or DCS string and any tag
        // added later. A new bookkeeping action must be listed above, or pending bytes that raise
        // it will fail the scanner test.
        default:
            ++commits;
        }
    }
    // Printed ASCII arrives here rather than through vt, so it has to be counted separately.
    void vtPrintAscii(std::span<const uint8_t>) { ++commits; }
};

// Random VT-like bytes: sequences of every kind, cut anywhere, with
// controls, 8-bit introducers and UTF-8 (broken too) mixed in.
std::string randomStream(std::mt19937 &rng, size_t pieces) {
    // Pieces are joined with no regard for grammar: an introducer may land inside a string, or a
    // lone lead byte in front of an ESC. That is where the tracker and the scanner are most easily
    // wrong.
    static const std::vector<std::string> kPieces = {
        E,
        E + "[",
        E + "[?",
        E + "]",
        E + "P",
        E + "_",
        E + "^",
        E + "X",
        E + "(",
        E + " ",
        "0",
        "1",
        "25",
        "65536",
        ";",
        ":",
        "m",
        "H",
        "q",
        "$",
        "|",
        "a",
        "G",
        "i=1,",
        "=",
        "\x07",
        "\x08",
        "\x0a",
        "\x18",
        "\x1a",
        "\x7f",
        "\x90",
        "\x9b",
        "\x9c",
        "\x9d",
        "\x9e",
        "\x9f",
        "\x98",
        "\x80",
        "\xc3\xa9",
        "\xe2\x82\xac",
        "\xf0\x9f\x98\x80",
        "\xe2",
        "\xf0\x9f",
        "\xc3",
        E + "\\",
        "0;title",
        "52;c;",
        "4;1;?",
        "8;;http://x",
        "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25",
        "!\"#%",
    };
    // Both bounds are inclusive, hence the minus one. How the distribution uses the generator is
    // left to the standard library, so a seed repeats its input only with the same library.
    std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
    std::string out;
    for (size_t i = 0; i < pieces; ++i)
        out += kPieces[pick(rng)];
    return out;
}

// The canonical forms the snapshot codec accepts.
::testing::AssertionResult canonical(std::string_view c) {
    // Nothing open is a valid answer and has no form to check.
    if (c.empty()) return ::testing::AssertionSuccess();
    // An 8-bit introducer is a byte that entered the state it introduces;
    // the same byte as string data, or re-entering its state, is none.
    BoundaryScanner sc;
    // introducerValid speaks only of the latest byte, so the answer is gathered over the loop.
    // Asking once at the end would miss an introducer with parameters after it.
    bool introducer = false;
    for (size_t i = 0; i < c.size(); ++i) {
        // Ignorable bytes are refused along with committing ones: a tracked continuation must have
        // dropped them.
        if (sc.next(uint8_t(c[i])) != ByteClass::pending)
            return ::testing::AssertionFailure() << "byte " << i << " not pending in " << hex(c);
        introducer = introducer || sc.introducerValid();
    }
    if (!sc.inGround()) {
        // A second ESC would have abandoned whatever stood before it, so those earlier bytes could
        // be left out and the form would not be the shortest.
        if (c[0] != 0x1B || c.find('\x1b', 1) != std::string_view::npos)
            return ::testing::AssertionFailure() << "ESC not first and alone in " << hex(c);
        if (introducer) return ::testing::AssertionFailure() << "8-bit introducer in " << hex(c);
        return ::testing::AssertionSuccess();
    }
    // In ground the only thing that can be open is a partly decoded character.
    if (!sc.midCharacter()) return ::testing::AssertionFailure() << "nothing pending " << hex(c);
    // Bytes from 0xC0 up are leads, and anything below cannot begin a multi-byte character. Three
    // is the limit because the longest character has four bytes and the fourth would complete it.
    if (uint8_t(c[0]) < 0xC0 || c.size() > 3)
        return ::testing::AssertionFailure() << "not a character " << hex(c);
    for (size_t i = 1; i < c.size(); ++i)
        if (uint8_t(c[i]) >= 0xC0)
            return ::testing::AssertionFailure() << "second lead byte " << hex(c);
    return ::testing::AssertionSuccess();
}

// Compares only what can influence how the next byte is parsed, and names the first difference
// found. Handlers and trackers are left out.
template <class H>
::testing::AssertionResult sameState(const terminal::stream::Stream<H> &a,
                                     const terminal::stream::Stream<H> &b) {
    auto fail = [&](const char *what) { return ::testing::AssertionFailure() << what; };
    const Parser &p = a.parser, &q = b.parser;
    if (p.state != q.state) return fail("parser state");
    if (a.utf8_state != b.utf8_state) return fail("utf-8 state");
    if (a.utf8_codepoint != b.utf8_codepoint) return fail("utf-8 code point");
    // The record is read only by the sequence states; in ground, in a
    // string and past a DCS hook it is what an earlier sequence left.
    using S = Parser::State;
    const bool record_read = p.state != S::ground && p.state != S::osc_string &&
                             p.state != S::sos_pm_apc_string && p.state != S::dcs_passthrough &&
                             p.state != S::dcs_ignore && p.state != S::csi_ignore;
    if (p.state == S::osc_string) {
        // The streams come in as const references, and the cast is there to call payload(). It is
        // allowed only because the caller's streams are not const objects themselves.
        auto &oa = const_cast<terminal::osc::Parser &>(a.osc);
        auto &ob = const_cast<terminal::osc::Parser &>(b.osc);
        if (oa.state != ob.state) return fail("osc state");
        auto pa = oa.payload(), pb = ob.payload();
        if (!std::equal(pa.begin(), pa.end(), pb.begin(), pb.end())) return fail("osc capture");
    }
    if (!record_read) return ::testing::AssertionSuccess();
    // Entries past the count are leftovers and may differ. Comparing the counts first also ensures
    // that both ranges have the same length.
    if (p.intermediate_count != q.intermediate_count ||
        !std::equal(p.intermediates.begin(), p.intermediates.begin() + p.intermediate_count,
                    q.intermediates.begin()))
        return fail("intermediates");
    if (p.param_count != q.param_count ||
        !std::equal(p.params.begin(), p.params.begin() + p.param_count, q.params.begin()))
        return fail("parameters");
    // The parameter still being typed is not yet in the list above, and it decides what further
    // digits will add up to.
    if (p.accumulator != q.accumulator || p.digits != q.digits) return fail("current parameter");
    if (p.colon_mask != q.colon_mask) return fail("colon mask");
    return ::testing::AssertionSuccess();
}

TEST(ContinuationProperty, ReplayReproducesTheParserAndIsCanonical) {
    const unsigned seeds = test_support::scaled(400u, 20u);
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        std::mt19937 rng(seed);
        // At most 40 pieces of up to 65 bytes, about 2,600 bytes in all, so the maximum of 1 << 20
        // cannot be exceeded and any error below is a real failure.
        const std::string input = randomStream(rng, 40);
        Stream a;
        a.setContinuationMaxBytes(lib::allocator::Allocator::cHeap(), 1 << 20);
        size_t pos = 0;
        while (pos < input.size()) {
            // Gives 0 to 11 bytes, so sequences and characters are cut at arbitrary points and
            // empty writes occur too. A zero does not advance, but later draws do, so the loop
            // ends.
            const size_t n = std::min(input.size() - pos, size_t(rng() % 12));
            write(a, std::string_view(input).substr(pos, n));
            pos += n;
            const std::string c = continuationOf(a);
            // rfind with position 0 is a prefix test: it returns 0 only if the text starts with
            // "error.".
            ASSERT_NE(c.rfind("error.", 0), 0u) << seed << ": " << c;
            ASSERT_TRUE(canonical(c)) << "seed " << seed << " input " << hex(input.substr(0, pos));
            // The snapshot codec's own check accepts it.
            if (!c.empty()) {
                terminal::snapshot::continuation::BoundaryScannerAdapter scanner;
                auto st = terminal::snapshot::continuation::checkCanonical(bytesOf(c), scanner);
                ASSERT_TRUE(st.ok()) << lib::errorName(st.error()) << " for " << hex(c);
            }
            // Sees nothing but the continuation, in a single write. When that is empty, the
            // comparison demands that the first stream be in the same parse state as a new one.
            Stream b;
            b.setContinuationMaxBytes(lib::allocator::Allocator::cHeap(), 1 << 20);
            write(b, c);
            ASSERT_TRUE(sameState(a, b)) << "seed " << seed << " input "
                                         << hex(input.substr(0, pos)) << " continuation " << hex(c);
            // Re-encoding the replay gives the same bytes: the replay check
            // of a restored snapshot holds.
            ASSERT_EQ(hex(continuationOf(b)), hex(c)) << seed;
        }
    }
}

TEST(ContinuationProperty, ScannerAgreesWithTheStreamByteByByte) {
    const unsigned seeds = test_support::scaled(400u, 20u);
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        // Multiplying the seed makes this test start the generator elsewhere than the replay test
        // does for the same loop count.
        std::mt19937 rng(seed * 7919);
        const std::string input = randomStream(rng, 60);
        terminal::stream::Stream<CommitCounter> s;
        // The scanner's OSC parser has no allocator: colour commands give
        // no command there, so the stream's must not either.
        s.osc.alloc = std::nullopt;
        BoundaryScanner sc;
        for (size_t i = 0; i < input.size(); ++i) {
            const uint8_t b = uint8_t(input[i]);
            // Taken before the byte is consumed, since the ignorable and pending checks below are
            // about what this one byte changed.
            const auto state_before = s.parser.state;
            const auto utf8_before = s.utf8_state;
            const uint64_t commits_before = s.handler.commits;
            s.consumeInput(std::string_view(input).substr(i, 1));
            const ByteClass cls = sc.next(b);
            // Compared first and fatally: once the states differ, the finer comparisons and the
            // class of the byte mean nothing.
            ASSERT_EQ(sc.parser().state, s.parser.state) << seed << " at " << i;
            ASSERT_EQ(sc.utf8State(), s.utf8_state) << seed << " at " << i;
            ASSERT_EQ(sc.utf8Codepoint(), s.utf8_codepoint) << seed << " at " << i;
            // In ground these counts are what an earlier sequence left, and the next sequence does
            // not build on them.
            if (s.parser.state != Parser::State::ground) {
                ASSERT_EQ(sc.parser().param_count, s.parser.param_count) << seed << " at " << i;
                ASSERT_EQ(sc.parser().intermediate_count, s.parser.intermediate_count)
                    << seed << " at " << i;
                ASSERT_EQ(sc.parser().colon_mask, s.parser.colon_mask) << seed << " at " << i;
            }
            // Checked in one direction: a pending byte must not have caused an action, while
            // nothing is demanded of the counter for a byte classed as commit.
            if (cls == ByteClass::pending) {
                ASSERT_EQ(s.handler.commits, commits_before)
                    << seed << " at " << i << " in " << hex(input.substr(0, i + 1));
            }
            // Dropping such a byte from a continuation is harmless to the parse only if it leaves
            // both states as they were. The second byte of E2 E2 qualifies: it discards the first
            // lead, but the decoder ends up waiting for the same bytes. The byte may still have
            // had an effect, as BEL in a CSI does, so the counter is not checked.
            if (cls == ByteClass::ignorable) {
                ASSERT_EQ(s.parser.state, state_before) << seed << " at " << i;
                ASSERT_EQ(s.utf8_state, utf8_before) << seed << " at " << i;
            }
        }
    }
}

} // namespace

} // namespace continuation_test
