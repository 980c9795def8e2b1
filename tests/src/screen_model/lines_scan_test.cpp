#include "screen_model/lines_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace lines_scan_test {

namespace {

using namespace screen_model::lines;

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

TEST(Occurrences, CountsNonOverlappingLeftToRight) {
    struct Case {
        std::string_view text, needle;
        uint64_t want;
    };
    const Case cases[] = {
        {"abc", "", 0}, // an empty needle never loops and never matches
        {"", "", 0},          {"", "a", 0},     {"aaaa", "aa", 2}, {"aaa", "aa", 1},
        {"xabxabx", "ab", 2}, {"ab", "abc", 0}, {"abc", "abc", 1}, {"héllo héllo", "é", 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(occurrences(c.text, c.needle), c.want) << c.text << " / " << c.needle;
}

// The prepared counter the searches use must count exactly as the plain
// left-to-right scan: small alphabets make overlaps and near misses common.
TEST(Occurrences, PreparedCounterAgreesWithThePlainScan) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 20'000; ++round) {
        const int alphabet = 1 + int(rng() % 3);
        std::string text(rng() % 40, 'a'), needle(rng() % 6, 'a');
        for (char &c : text)
            c = char('a' + rng() % alphabet);
        for (char &c : needle)
            c = char('a' + rng() % alphabet);
        const NeedleCounter counter(needle);
        ASSERT_EQ(counter.count(text), occurrences(text, needle)) << text << " / " << needle;
        uint64_t seen = 0;
        size_t next_free = 0;
        counter.each(text, [&](size_t at) {
            EXPECT_GE(at, next_free); // non-overlapping, left to right
            EXPECT_EQ(text.compare(at, needle.size(), needle), 0);
            next_free = at + needle.size();
            ++seen;
            return true;
        });
        ASSERT_EQ(seen, occurrences(text, needle)) << text << " / " << needle;
    }
}

// Every non-overlapping occurrence, left to right, found one by one.
std::vector<size_t> naive_positions(std::string_view text, std::string_view needle) {
    std::vector<size_t> out;
    if (needle.empty()) return out;
    for (size_t at = 0; at + needle.size() <= text.size();) {
        if (text.compare(at, needle.size(), needle) == 0) {
            out.push_back(at);
            at += needle.size();
        } else {
            ++at;
        }
    }
    return out;
}

std::vector<size_t> counted_positions(std::string_view text, std::string_view needle) {
    std::vector<size_t> out;
    NeedleCounter(needle).each(text, [&](size_t at) {
        out.push_back(at);
        return true;
    });
    return out;
}

// Texts long enough for the block search, needles up to and beyond a
// block, hits on block edges and at the very end.
TEST(Occurrences, LongTextsAgreeWithTheNaiveSearch) {
    std::mt19937_64 rng(29);
    for (int round = 0; round < 5'000; ++round) {
        const int alphabet = 1 + int(rng() % 4);
        std::string text(rng() % 300, 'a'), needle(1 + rng() % 40, 'a');
        for (char &c : text)
            c = char('a' + rng() % alphabet);
        for (char &c : needle)
            c = char('a' + rng() % alphabet);
        // Plant copies, some at the very end.
        for (int k = int(rng() % 3); k > 0 && needle.size() <= text.size(); --k) {
            const size_t at =
                rng() % 2 ? text.size() - needle.size() : rng() % (text.size() - needle.size() + 1);
            text.replace(at, needle.size(), needle);
        }
        ASSERT_EQ(counted_positions(text, needle), naive_positions(text, needle))
            << text << " / " << needle;
    }
}

// Text that matches a needle's first and last bytes everywhere, and its
// middle up to the last byte but one, must still be searched in linear
// time (a compare per position would take billions of byte compares here)
// and find the one real occurrence at the end.
TEST(Occurrences, NearMissesEverywhereStillFindTheLastOccurrence) {
    const std::string needle = std::string(2'000, 'a') + "ba";
    std::string text(2'000'000, 'a');
    text += needle;
    const std::vector<size_t> want = {2'000'000};
    EXPECT_EQ(counted_positions(text, needle), want);
}

TEST(FastScan, FollowsTextCrLfAndSgrOnly) {
    struct Case {
        std::string_view bytes;
        uint16_t cols;
        size_t end;      // first byte not accepted
        uint32_t column; // tracked column after the accepted bytes
        uint8_t state;
    };
    const Case cases[] = {
        {"abc\r\nde", 80, 7, 2, ColumnTracker::kText},
        {"\x1b[1;31mab\x1b[m", 80, 12, 2, ColumnTracker::kText},
        {"\x1b[38:5:1mx", 80, 10, 1, ColumnTracker::kText},
        // Text may reach cols - 2 but never the last column.
        {"abcdefgh", 10, 8, 8, ColumnTracker::kText},
        {"abcdefghi", 10, 8, 8, ColumnTracker::kText},
        // A CR takes the column back, so the line can go on.
        {"abcdefgh\rabcdefgh", 10, 17, 8, ColumnTracker::kText},
        // Other controls and sequences end the fast part at their first byte
        // the scan cannot follow.
        {"ab\tc", 80, 2, 2, ColumnTracker::kText},
        {"ab\x1b[2Jc", 80, 5, 2, ColumnTracker::kControl},
        {"ab\x1b"
         "7",
         80, 3, 2, ColumnTracker::kEscape},
        {"ab\x1b[?25h", 80, 4, 2, ColumnTracker::kControl},
        // A sequence cut at the chunk's end leaves the state for the next.
        {"ab\x1b[3", 80, 5, 2, ColumnTracker::kControl},
        // Bytes of multi-byte characters each count as a column.
        {"\xc3\xa9\xc3\xa9", 5, 3, 3, ColumnTracker::kText},
    };
    for (const Case &c : cases) {
        ColumnTracker t;
        t.state = ColumnTracker::kText;
        const FastScan s = fast_scan(bytes_of(c.bytes), 0, 0, c.cols, t);
        EXPECT_EQ(s.end, c.end) << c.bytes;
        EXPECT_EQ(t.column, c.column) << c.bytes;
        EXPECT_EQ(t.state, c.state) << c.bytes;
        EXPECT_FALSE(s.piece_done);
    }
}

TEST(FastScan, EndsAPieceOnItsLastLineFeed) {
    std::string text;
    for (int i = 0; i < 3'000; ++i)
        text += "x\r\n";
    ColumnTracker t;
    t.state = ColumnTracker::kText;
    FastScan s = fast_scan(bytes_of(text), 0, 0, 80, t);
    EXPECT_TRUE(s.piece_done);
    EXPECT_EQ(s.newlines, kPieceNewlines);
    EXPECT_EQ(s.end, size_t(kPieceNewlines) * 3);
    // Counting goes on from a count carried in.
    t.state = ColumnTracker::kText;
    s = fast_scan(bytes_of(text), 0, kPieceNewlines - 1, 80, t);
    EXPECT_TRUE(s.piece_done);
    EXPECT_EQ(s.end, 3u);
}

TEST(CountLineFeeds, AgreesWithAPlainCountAtAnyLengthAndDensity) {
    std::mt19937_64 rng(5);
    for (const size_t size : {0u, 1u, 15u, 16u, 17u, 4'080u, 4'096u, 10'000u, 70'001u}) {
        for (const unsigned density : {1u, 2u, 50u}) {
            std::string text(size, 'a');
            for (char &c : text)
                if (rng() % density == 0) c = '\n';
            EXPECT_EQ(count_line_feeds(bytes_of(text)),
                      uint64_t(std::count(text.begin(), text.end(), '\n')))
                << size << " / " << density;
        }
    }
}

TEST(SlowCut, CutsAfterTheLastAllowedLineFeedAndNotesEscapes) {
    std::string text;
    for (int i = 0; i < 2'100; ++i)
        text += "ab\n";
    text += "\x1b[2J";
    SlowCut c = slow_cut(bytes_of(text), 0, 0, false);
    EXPECT_EQ(c.end, 2'048u * 3);
    EXPECT_EQ(c.newlines, kPieceNewlines);
    EXPECT_FALSE(c.escape_seen);
    c = slow_cut(bytes_of(text), c.end, 0, false);
    EXPECT_EQ(c.end, text.size());
    EXPECT_EQ(c.newlines, 52u);
    EXPECT_TRUE(c.escape_seen);
    // A count carried in from the fast part ends the piece sooner.
    c = slow_cut(bytes_of("a\nb\nc\n"), 0, kPieceNewlines - 2, false);
    EXPECT_EQ(c.end, 4u);
    EXPECT_EQ(c.newlines, kPieceNewlines);
    // Exactly one line feed short of the limit: the chunk's end.
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += "x\n";
    c = slow_cut(bytes_of(ten), 0, kPieceNewlines - 11, false);
    EXPECT_EQ(c.end, ten.size());
    EXPECT_EQ(c.newlines, kPieceNewlines - 1);
    c = slow_cut(bytes_of(ten), 0, kPieceNewlines - 10, false);
    EXPECT_EQ(c.end, ten.size());
    EXPECT_EQ(c.newlines, kPieceNewlines);
    // A flag carried in stays set.
    c = slow_cut(bytes_of("abc"), 0, 5, true);
    EXPECT_EQ(c.end, 3u);
    EXPECT_EQ(c.newlines, 5u);
    EXPECT_TRUE(c.escape_seen);
}

TEST(NextErase, FindsOnlyTheSingleDigitEraseSequences) {
    struct Case {
        std::string_view bytes;
        size_t at, end;
        EraseKind kind;
    };
    const Case cases[] = {
        {"ab\x1b[J", 2, 5, EraseKind::Below},
        {"ab\x1b[0J", 2, 6, EraseKind::Below},
        {"\x1b[2J", 0, 4, EraseKind::Screen},
        {"\x1b[3J", 0, 4, EraseKind::Scrollback},
        {"\x1b[?2J", 0, 5, EraseKind::Screen},
        {"\x1b[?J", 0, 4, EraseKind::Below},
        {"x\x1b"
         "cy",
         1, 3, EraseKind::Reset},
        {"\x1b[1J\x1b[2J", 4, 8, EraseKind::Screen}, // erase above is skipped
        {"\x1b[02J", 5, 5, EraseKind::None},         // two digits: not considered
        {"\x1b[2K\x1b[22J", 9, 9, EraseKind::None},
        {"\x1b[2", 3, 3, EraseKind::None},
    };
    for (const Case &c : cases) {
        const Erase e = next_erase(bytes_of(c.bytes), 0);
        EXPECT_EQ(e.kind, c.kind) << c.bytes.size();
        if (c.kind != EraseKind::None) {
            EXPECT_EQ(e.at, c.at);
            EXPECT_EQ(e.end, c.end);
        }
    }
}

// The erase search passes most bytes in blocks: on long random runs of
// the bytes erase sequences are made of, it must stop exactly where a
// byte-by-byte reading of the same rules does, from any start.
TEST(NextErase, BlockSearchAgreesWithAByteByByteReading) {
    auto reference = [](std::string_view s, size_t from) {
        for (size_t at = from; at < s.size(); ++at) {
            if (s[at] != '\x1b' || at + 1 >= s.size()) continue;
            if (s[at + 1] == 'c') return Erase{at, at + 2, EraseKind::Reset};
            if (s[at + 1] != '[') continue;
            size_t j = at + 2;
            if (j < s.size() && s[j] == '?') ++j;
            char digit = '0';
            if (j < s.size() && s[j] >= '0' && s[j] <= '9') digit = s[j++];
            if (j >= s.size() || s[j] != 'J') continue;
            if (digit == '0') return Erase{at, j + 1, EraseKind::Below};
            if (digit == '2') return Erase{at, j + 1, EraseKind::Screen};
            if (digit == '3') return Erase{at, j + 1, EraseKind::Scrollback};
        }
        return Erase{s.size(), s.size(), EraseKind::None};
    };
    // Whole sequences, their pieces and plain text, so that near misses
    // and every form land on and across block edges.
    const std::string_view pieces[] = {
        "\x1b[J",
        "\x1b[0J",
        "\x1b[2J",
        "\x1b[3J",
        "\x1b[?J",
        "\x1b[?0J",
        "\x1b[?3J",
        "\x1b[1J",
        "\x1b[?1J",
        "\x1b[22J",
        "\x1b"
        "c",
        "\x1b[1;31m",
        "\x1b[m",
        "\x1b",
        "[",
        "?",
        "2",
        "J",
        "c",
        "word ",
        "\r\n",
        "some longer text ",
    };
    std::mt19937_64 rng(41);
    for (int round = 0; round < 20'000; ++round) {
        std::string s;
        for (int k = int(rng() % 24); k > 0; --k)
            s += pieces[rng() % std::size(pieces)];
        const size_t from = s.empty() ? 0 : rng() % s.size();
        const Erase got = next_erase(bytes_of(s), from);
        const Erase want = reference(s, from);
        ASSERT_EQ(got.kind, want.kind) << round;
        if (want.kind != EraseKind::None) {
            ASSERT_EQ(got.at, want.at) << round;
            ASSERT_EQ(got.end, want.end) << round;
        }
    }
}

TEST(SetsAlternateScreen, NamesOfTheSwitch) {
    EXPECT_TRUE(sets_alternate_screen(bytes_of("x\x1b[?1049h")));
    EXPECT_TRUE(sets_alternate_screen(bytes_of("\x1b[?25;1047h")));
    EXPECT_TRUE(sets_alternate_screen(bytes_of("\x1b[?47h")));
    EXPECT_FALSE(sets_alternate_screen(bytes_of("\x1b[?1049l")));
    EXPECT_FALSE(sets_alternate_screen(bytes_of("\x1b[?10490h")));
    EXPECT_FALSE(sets_alternate_screen(bytes_of("\x1b[1049h")));
    EXPECT_FALSE(sets_alternate_screen(bytes_of("\x1b[?1049")));
}

// The dirty ranges against a plain set of rows: every row marked and not
// yet taken is handed to `take` exactly once, and rows never marked never.
TEST(DirtyRanges, TakeHandsOverExactlyTheMarkedRows) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        DirtyRanges ranges;
        std::vector<bool> dirty(4'000, false);
        uint64_t lo = 0;
        for (int step = 0; step < 30; ++step) {
            if (rng() % 2) {
                const uint64_t a = lo + rng() % 60;
                const uint64_t b = a + rng() % 40;
                ranges.mark(a, b);
                for (uint64_t r = a; r < b && r < dirty.size(); ++r)
                    dirty[r] = true;
            } else {
                const uint64_t hi = lo + rng() % 40;
                std::vector<bool> seen(dirty.size(), false);
                const int64_t got = ranges.take(lo, hi, [&](uint64_t from, uint64_t to) {
                    for (uint64_t r = from; r < to; ++r) {
                        EXPECT_FALSE(seen[r]);
                        seen[r] = true;
                    }
                    return int64_t(to - from);
                });
                int64_t want = 0;
                for (uint64_t r = lo; r < hi; ++r) {
                    // Marking may widen a range over rows between two marks:
                    // more reads, never fewer.
                    if (dirty[r]) {
                        ++want;
                        EXPECT_TRUE(seen[r]) << r;
                    }
                    dirty[r] = false;
                }
                EXPECT_GE(got, want);
                lo = hi;
            }
            for (const auto &r : ranges.ranges())
                EXPECT_GE(r.start, lo);
        }
    }
}

TEST(DirtyRanges, AnEngineFailureEndsTheWalk) {
    DirtyRanges ranges;
    ranges.mark(0, 5);
    ranges.mark(10, 20);
    const int64_t got =
        ranges.take(0, 30, [](uint64_t from, uint64_t) -> int64_t { return from == 10 ? -2 : 1; });
    EXPECT_EQ(got, -2);
}

} // namespace

} // namespace lines_scan_test
