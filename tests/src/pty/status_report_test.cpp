// The status report kept from evicted output, and the unit count of text
// limits it shares with the lean resync cover.
#include "pty/status_report.h"

#include <gtest/gtest.h>

#include <random>

namespace status_report_test {

using status_report::EvictedStatusReport;

namespace {

// Kept as separate strings so that text joined with + cannot run into the escape: a literal
// "\x1bc" would be read as one long hex number, not ESC followed by c.
const std::string kEsc = "\x1b";
const std::string kBel = "\x07";

// What one run leaves behind: the stored report, and the number of the chunk it belongs to, 0 when
// there is none.
struct Fed {
    std::optional<std::string> report;
    uint64_t seq = 0;
};

// Feeds chunks numbered from 1.
Fed feed(const std::vector<std::string> &chunks) {
    // A new instance for each call, so no table row sees state from the row before.
    EvictedStatusReport r;
    uint64_t seq = 0;
    for (const auto &c : chunks)
        r.consume(++seq, c);
    // The sequence number is read only when a report exists, so rows without a report expect 0
    // whatever the object holds then.
    return {r.report(), r.report() ? r.seq() : 0};
}

} // namespace

// The expected seq is the number of the chunk in which the report ended. A report split over two
// chunks gives 2, and a prompt mark arriving in chunk 2 leaves the report's 1 in place.
TEST(EvictedStatusReport, KeepsTheLastReportAndOnePromptMark) {
    const std::string report = kEsc + "]7501;state=busy" + kBel;
    const std::string prompt = kEsc + "]133;A" + kBel;
    const std::string newer = kEsc + "]7501;state=idle" + kBel;
    struct Case {
        const char *name;
        std::vector<std::string> chunks;
        std::optional<std::string> report;
        uint64_t seq;
    };
    // The stored mark is the plain form even when the stream's mark had options: 133;A;x=1 is kept
    // as 133;A. A terminator is kept as it came, BEL or ESC backslash. An ESC inside a report that
    // is not followed by a backslash drops what was gathered, so the later BEL completes nothing,
    // while a new introducer at that ESC starts the next report.
    const Case cases[] = {
        {"a report", {"x" + report + "y"}, report, 1},
        {"then a prompt mark", {report, prompt}, report + prompt, 1},
        {"a second mark adds nothing", {report, prompt, "z" + prompt}, report + prompt, 1},
        {"a newer report replaces both", {report, prompt, newer}, newer, 3},
        {"a mark without a report", {prompt}, std::nullopt, 0},
        {"a mark with options", {report, kEsc + "]133;A;x=1" + kBel}, report + prompt, 1},
        {"another prompt kind", {report, kEsc + "]133;B" + kBel}, report, 1},
        {"a query", {kEsc + "]7501;?query" + kBel}, std::nullopt, 0},
        {"split in the introducer", {kEsc + "]75", "01;x" + kBel}, kEsc + "]7501;x" + kBel, 2},
        {"split before the terminator",
         {kEsc + "]7501;x" + kEsc, "\\"},
         kEsc + "]7501;x" + kEsc + "\\",
         2},
        {"ST terminator kept", {kEsc + "]7501;s" + kEsc + "\\"}, kEsc + "]7501;s" + kEsc + "\\", 1},
        {"aborted by another sequence",
         {kEsc + "]7501;abc" + kEsc + "[1m" + kBel},
         std::nullopt,
         0},
        // CAN and SUB end an OSC: the terminal never took these reports.
        {"cut by CAN", {kEsc + "]7501;busy\x18text" + kBel}, std::nullopt, 0},
        {"cut by SUB, then a report", {kEsc + "]7501;a\x1a" + report}, report, 1},
        {"aborted, then a report",
         {kEsc + "]7501;abc" + kEsc + "]7501;d" + kBel},
         kEsc + "]7501;d" + kBel,
         1},
        {"full reset removes it", {report, kEsc + "c"}, std::nullopt, 0},
        {"titles change nothing", {report, kEsc + "]0;t" + kBel + kEsc + "]2;t" + kBel}, report, 1},
        {"other OSC skipped", {kEsc + "]8;;http://x" + kBel + report}, report, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = feed(c.chunks);
        EXPECT_EQ(got.report, c.report);
        EXPECT_EQ(got.seq, c.seq);
    }
}

TEST(EvictedStatusReport, LengthLimits) {
    // The introducer is 7 bytes, so with the one-byte BEL the filler for 4,096 bytes is 4,088
    // characters.
    const std::string intro = kEsc + "]7501;";
    // Plain ASCII: 4,096 bytes in all is stored, 4,097 is not.
    const std::string at_limit = intro + std::string(4096 - intro.size() - 1, 'a') + kBel;
    // One filler character more: 7 + 4,089 + 1 = 4,097.
    const std::string over = intro + std::string(4096 - intro.size(), 'a') + kBel;
    EXPECT_EQ(feed({at_limit}).report, at_limit);
    EXPECT_EQ(feed({over}).report, std::nullopt);
    // Two-byte characters count one unit but two decoded bytes: within the
    // units, over the decoded length.
    std::string accented = intro;
    // 2,100 characters give 7 + 2,100 + 1 = 2,108 units, but 7 + 4,200 + 1 = 4,208 decoded bytes,
    // so only the byte limit can reject this report.
    for (int i = 0; i < 2100; ++i)
        accented += "\xc3\xa9";
    accented += kBel;
    EXPECT_EQ(feed({accented}).report, std::nullopt);

    // An unterminated report over 4,095 units is dropped with no pending
    // bytes; one within is carried over.
    EvictedStatusReport r;
    // 7 + 5,000 units with no terminator. The same object then takes a short report, which shows
    // that the drop does not block what follows.
    r.consume(1, intro + std::string(5000, 'a'));
    EXPECT_TRUE(r.pending().empty());
    r.consume(2, intro + "abc");
    EXPECT_EQ(r.pending(), intro + "abc");
    // The terminator arrives alone, so the report can only be complete if the pending bytes were
    // put in front of it.
    r.consume(3, kBel);
    EXPECT_EQ(r.report(), intro + "abc" + kBel);
}

// Malformed input is measured as if decoded with U+FFFD in its place, which is one unit and three
// bytes. Thus E2 82 followed by x gives 1 + 1 units and 3 + 1 bytes, and a surrogate half gives
// three replacements, 3 units and 9 bytes. A character above U+FFFF takes a surrogate pair, hence
// two units.
TEST(TextUnits, CountUtf16UnitsWithReplacement) {
    struct Case {
        const char *name;
        std::string bytes;
        uint64_t units;
        uint64_t decoded;
    };
    const Case cases[] = {
        {"ascii", "abc", 3, 3},
        {"two-byte", "\xc3\xa9", 1, 2},
        {"three-byte", "\xe2\x82\xac", 1, 3},
        {"four-byte counts two", "\xf0\x9f\x98\x80", 2, 4},
        {"lone continuation", "\x80", 1, 3},
        {"truncated three-byte is one replacement", "\xe2\x82", 1, 3},
        {"truncated then ascii", "\xe2\x82x", 2, 4},
        {"surrogate half", "\xed\xa0\x80", 3, 9},
        {"overlong", "\xc0\xaf", 2, 6},
        {"above the range", "\xf4\x90\x80\x80", 4, 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = status_report::measure(c.bytes);
        EXPECT_EQ(m.units, c.units);
        EXPECT_EQ(m.decoded_bytes, c.decoded);
        // The bound is inclusive: the exact count passes and one less fails. No row has 0 units,
        // so the subtraction cannot wrap.
        EXPECT_TRUE(status_report::units_within(c.bytes, c.units));
        EXPECT_FALSE(status_report::units_within(c.bytes, c.units - 1));
    }
}

// The stored report's bytes never depend on how evicted output is split.
TEST(EvictedStatusReport, ReportNeverDependsOnTheChunking) {
    // Loose pieces mixed with whole sequences, so random joins yield finished reports as well as
    // cut, nested and reset ones.
    static const std::string kTokens[] = {kEsc,
                                          "]",
                                          "7501;",
                                          "133;",
                                          "A",
                                          ";",
                                          "?",
                                          kBel,
                                          "\\",
                                          "c",
                                          "0;",
                                          "2;",
                                          "x",
                                          "é",
                                          "[1m",
                                          kEsc + "]7501;ok" + kBel,
                                          kEsc + "]133;A" + kBel,
                                          kEsc + "c",
                                          kEsc + "]7501;s" + kEsc + "\\",
                                          kEsc + "]0;title" + kBel};
    // A fixed seed, so each run draws the same values from the generator.
    std::mt19937 rng(99);
    for (int round = 0; round < 400; ++round) {
        std::string stream;
        const int n = std::uniform_int_distribution<int>(1, 150)(rng);
        for (int i = 0; i < n; ++i)
            stream +=
                kTokens[std::uniform_int_distribution<size_t>(0, std::size(kTokens) - 1)(rng)];
        EvictedStatusReport whole;
        whole.consume(1, stream);
        EvictedStatusReport split;
        uint64_t seq = 0;
        // Chunks of 1 to 12 bytes can cut an introducer, a terminator or a multi-byte character.
        // The last one may be shorter, as substr stops at the end of the stream.
        for (size_t at = 0; at < stream.size();) {
            const size_t len = std::uniform_int_distribution<size_t>(1, 12)(rng);
            split.consume(++seq, std::string_view(stream).substr(at, len));
            at += len;
        }
        // Only the reports are compared. The sequence numbers count chunks, so they may differ
        // between the two.
        ASSERT_EQ(split.report(), whole.report()) << testing::PrintToString(stream);
    }
}

} // namespace status_report_test
