// The lean resync cover: which sequences of the covered output are kept,
// how they are grouped by chunk, when the cover gives up, and that it does
// not depend on how the output was split into chunks.
#include "pty/resync_controls.h"

#include <gtest/gtest.h>

#include <random>

namespace resync_controls_test {

namespace {

// Kept apart from the text after it because a hex escape in a literal takes in all the hex digits
// that follow: "\x1bc" would be read as one oversized character, while kEsc + "c" gives the two
// intended bytes.
const std::string kEsc = "\x1b";
const std::string kBel = "\x07";

// Takes the seqs as the caller gives them, so a case can begin at 5 or 9 or place a chunk past the
// repaint. Apart from `restore` and the chunks, the snapshot keeps its defaults.
pty::PtySnapshot snapshot_of(const std::vector<std::pair<uint64_t, std::string>> &chunks,
                             std::string restore = {}) {
    pty::PtySnapshot s;
    s.restore = std::move(restore);
    for (const auto &[seq, bytes] : chunks)
        s.chunks.push_back(pty::PtyOutput{bytes, seq});
    return s;
}

// Sets just the two fields the cases vary: `through`, the last seq the repaint accounts for, and
// which screen it shows. The rest of the frame keeps its defaults.
proto::PtyScreenFrame repaint(uint64_t through, bool alternate = false) {
    proto::PtyScreenFrame f;
    f.through_seq = through;
    f.alternate = alternate;
    return f;
}

using Cover = std::vector<pty::PtyOutput>;

} // namespace

// Each case feeds chunks and a repaint to lean_cover and compares the entire result, seqs
// included. In the first case chunk 5 loses its plain text "hello" and keeps the screen switch
// under seq 5, while the title stays under seq 6.
TEST(LeanCover, SelectsWhatARepaintDoesNotCarry) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint64_t, std::string>> chunks;
        // Chunks with a higher seq are left out of the cover: with through 1, the mode set in
        // chunk 2 does not appear.
        uint64_t through;
        bool alternate;
        // nullopt means no cover could be given; an empty Cover means there was one and it had
        // nothing to send. The two must not be confused when adding a case.
        std::optional<Cover> want;
    };
    // The first two cases share their bytes and differ only in the screen the repaint shows. The
    // stream ends on the alternate screen, so a repaint of the primary contradicts it and the
    // result is nullopt.
    const Case cases[] = {
        {"screen switch and title, alternate shown",
         {{5, kEsc + "[?1049hhello"}, {6, kEsc + "]0;title" + kBel}},
         6,
         true,
         Cover{{kEsc + "[?1049h", 5}, {kEsc + "]0;title" + kBel, 6}}},
        {"screen switch and title, primary shown",
         {{5, kEsc + "[?1049hhello"}, {6, kEsc + "]0;title" + kBel}},
         6,
         false,
         std::nullopt},
        {"colours never, queries always",
         {{1, kEsc + "[1;31mred" + kEsc + "[6n" + kEsc + "[c" + kEsc + "[>4;2m"}},
         1,
         false,
         Cover{{kEsc + "[6n" + kEsc + "[c", 1}}},
        {"a mode split across chunks goes with the second",
         {{1, "a" + kEsc + "[?20"}, {2, "04hb"}},
         2,
         false,
         Cover{{kEsc + "[?2004h", 2}}},
        {"keypad, soft and full reset",
         {{1, kEsc + "=x" + kEsc + "[!py" + kEsc + "c"}},
         1,
         false,
         Cover{{kEsc + "=" + kEsc + "[!p" + kEsc + "c", 1}}},
        {"report queries only with their terminator",
         {{1, kEsc + "]11;?" + kBel + kEsc + "]7501;?" + kEsc + "\\" + kEsc + "]7501;?x" + kBel}},
         1,
         false,
         Cover{{kEsc + "]11;?" + kBel + kEsc + "]7501;?" + kEsc + "\\", 1}}},
        {"reports and prompt marks",
         {{1, kEsc + "]7501;busy" + kBel + "x" + kEsc + "]133;A" + kBel + kEsc + "]133;B" + kBel}},
         1,
         false,
         Cover{{kEsc + "]7501;busy" + kBel + kEsc + "]133;A" + kBel, 1}}},
        {"a query ends the stream before its terminator",
         {{1, "x" + kEsc + "]11;?" + kEsc}},
         1,
         false,
         Cover{{kEsc + "]11;?", 1}}},
        {"a title cut by the stream's end",
         {{1, kEsc + "]2;name" + kEsc}},
         1,
         false,
         Cover{{kEsc + "]2;name", 1}}},
        // The terminal drops an OSC at CAN or SUB and shows what follows:
        // replaying it up to a later BEL would show that text again.
        {"a title and a report cut by CAN and SUB",
         {{1,
           kEsc + "]2;name\x18text" + kBel + kEsc + "]7501;busy\x1amore" + kBel + kEsc + "[?1h"}},
         1,
         false,
         Cover{{kEsc + "[?1h", 1}}},
        {"nothing after the repaint",
         {{1, kEsc + "[?1h"}, {2, kEsc + "[?2004h"}},
         1,
         false,
         Cover{{kEsc + "[?1h", 1}}},
        {"a full reset found by both scans is sent once",
         {{1, kEsc + "c"}},
         1,
         false,
         Cover{{kEsc + "c", 1}}},
        {"empty stream, restore leaves the primary", {{7, "x"}}, 6, false, Cover{}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            resync_controls::lean_cover(snapshot_of(c.chunks), repaint(c.through, c.alternate)),
            c.want);
    }
}

TEST(LeanCover, RestoreAndThemeNotifyDecideTheScreenOfAnEmptyStream) {
    // Chunk 9 lies past the repaint's seq 3, so no output is covered and the screen is known from
    // `restore` alone. That switches to the alternate screen: a repaint showing it yields an empty
    // cover, one showing the primary yields nullopt.
    auto snap = snapshot_of({{9, "x"}}, kEsc + "[?1049h");
    EXPECT_EQ(resync_controls::lean_cover(snap, repaint(3, true)), Cover{});
    EXPECT_EQ(resync_controls::lean_cover(snap, repaint(3, false)), std::nullopt);
}

TEST(LeanCover, GivesUpPastTheByteLimit) {
    std::string modes;
    // Runs until the size is strictly above the limit. The text is nothing but kept sequences, so
    // the cover would be as long as the input.
    while (modes.size() <= resync_controls::kMaxCoverBytes)
        modes += kEsc + "[?1h";
    EXPECT_EQ(resync_controls::lean_cover(snapshot_of({{1, modes}}), repaint(1)), std::nullopt);
    // Each sequence is 5 bytes, so rounding down to a multiple of 5 gives the longest run within
    // the limit that cuts none in half. Were the limit 64, this would leave 60 bytes, or 12
    // sequences.
    modes.resize(resync_controls::kMaxCoverBytes / 5 * 5);
    const auto within = resync_controls::lean_cover(snapshot_of({{1, modes}}), repaint(1));
    ASSERT_TRUE(within);
    EXPECT_EQ(within->at(0).bytes, modes);
}

// Sequences short enough for the carry are covered whatever the split, and
// always under the seq of the chunk in which they end.
TEST(LeanCover, CoveredBytesNeverDependOnTheChunking) {
    // Mixes kept sequences with text, colours and cancelled strings that the cover drops. The
    // longest token is the 12-byte busy report, which one-byte chunks can spread over 12 seqs.
    static const std::string kTokens[] = {"text ",
                                          "\n",
                                          kEsc + "[?1049h",
                                          kEsc + "[?1049l",
                                          kEsc + "[?2004h",
                                          kEsc + "[1;31m",
                                          kEsc + "[6n",
                                          kEsc + "=",
                                          kEsc + "[>1u",
                                          kEsc + "c",
                                          kEsc + "]0;title" + kBel,
                                          kEsc + "]7501;busy" + kBel,
                                          kEsc + "]133;A" + kBel,
                                          kEsc + "]11;?" + kBel,
                                          kEsc + "]7501;?" + kEsc + "\\",
                                          kEsc + "[!p",
                                          kEsc + "]8;;x" + kBel,
                                          kEsc + "]2;t\x18",
                                          kEsc + "]7501;b\x1a"};
    // A fixed seed repeats the same streams on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::string stream;
        // At least one token, so the stream and the chunk list are never empty and the last seq
        // below is at least 1.
        const int n = std::uniform_int_distribution<int>(1, 60)(rng);
        for (int i = 0; i < n; ++i)
            stream +=
                kTokens[std::uniform_int_distribution<size_t>(0, std::size(kTokens) - 1)(rng)];
        std::vector<std::pair<uint64_t, std::string>> chunks;
        std::vector<size_t> ends;
        // `at` may step past the end on the last chunk, where substr returns just the bytes left.
        // With 10 bytes and lengths 7 and 8, the chunks hold 7 and 3 bytes.
        for (size_t at = 0; at < stream.size();) {
            const size_t len = std::uniform_int_distribution<size_t>(1, 16)(rng);
            // Seqs run from 1 without gaps, so chunks.size() is also the last seq, and a repaint
            // through it covers the whole stream.
            chunks.push_back({chunks.size() + 1, stream.substr(at, len)});
            at += len;
            ends.push_back(std::min(at, stream.size()));
        }
        // One of the two values disagrees with the screen the stream ends on, so giving up is
        // compared between the two chunkings as well as succeeding.
        for (const bool alternate : {false, true}) {
            const auto whole =
                resync_controls::lean_cover(snapshot_of({{1, stream}}), repaint(1, alternate));
            const auto split =
                resync_controls::lean_cover(snapshot_of(chunks), repaint(chunks.size(), alternate));
            // Must come before the dereferences below: if just one side gave up, reading the
            // other's value would be undefined. When both gave up there are no bytes to compare.
            ASSERT_EQ(whole.has_value(), split.has_value()) << testing::PrintToString(stream);
            if (!whole) continue;
            // The covers cannot be compared item by item, since the whole stream has a single seq
            // and the split one has many. Joining the bytes leaves out the grouping and keeps
            // content and order.
            std::string whole_bytes, split_bytes;
            for (const auto &o : *whole)
                whole_bytes += o.bytes;
            for (const auto &o : *split)
                split_bytes += o.bytes;
            ASSERT_EQ(split_bytes, whole_bytes) << testing::PrintToString(stream);
            // Items are in stream order, one per chunk at most.
            for (size_t k = 1; k < split->size(); ++k)
                ASSERT_LT((*split)[k - 1].seq, (*split)[k].seq);
        }
    }
}

} // namespace resync_controls_test
