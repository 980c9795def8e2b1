// The OSC parser's mechanics: number recognition, the unknown-command
// capture, inline and growable captures at their limits, missing or failing
// allocators, cancelled strings, reuse after reset, and the equivalence of
// the per-byte and bulk write paths.
#include <gtest/gtest.h>

#include <random>

#include "osc_fixture.h"

namespace osc_parser_test {

namespace {

using namespace osc_test;
using Storage = Parser::Capture::Storage;

// One string to feed and the description it must give. With unknown_limit at 0 unknown commands
// are dropped; otherwise it is the number of bytes kept of them. An empty terminator means that
// the string ended without one.
struct Case {
    const char *name;
    uint64_t unknown_limit;
    std::string payload;
    std::optional<uint8_t> terminator;
    std::string expected;
};

TEST(OscParser, RecognitionAndUnknownCapture) {
    // Unknown commands are kept with their number, since the number is all that identifies them.
    // The limit counts those digits too: with a limit of 4, "12345;x" is cut to "1234" and marked
    // truncated, while "1234;x" fits a limit of 6 exactly and is not. A known number that lacks
    // its payload, such as "52", gives none even when unknown commands are kept. CAN and SUB
    // discard known and unknown strings alike.
    const Case cases[] = {
        {"title bel", 0, "0;hello", BEL, "window_title \"hello\""},
        {"title st", 0, "2;hello", ESC, "window_title \"hello\""},
        {"title no terminator", 0, "2;hello", std::nullopt, "window_title \"hello\""},
        {"empty title", 0, "0;", BEL, "window_title \"\""},
        {"no semicolon", 0, "0", BEL, "none"},
        {"empty string", 100, "", BEL, "none"},
        {"unsupported dropped", 0, "1234;x", BEL, "none"},
        {"unsupported kept with its number", 100, "1234;x", BEL, "unknown \"1234;x\" bel"},
        {"unsupported st", 100, "1234;x", ESC, "unknown \"1234;x\" st"},
        {"C1 ST is not bel", 100, "1234;x", 0x9C, "unknown \"1234;x\" st"},
        {"bare prefix", 100, "3", BEL, "unknown \"3\" bel"},
        {"bare deep prefix", 100, "750", BEL, "unknown \"750\" bel"},
        {"bare prefix dropped", 0, "3", BEL, "none"},
        {"prefix then semicolon", 100, "55;x", BEL, "unknown \"55;x\" bel"},
        {"number past the trie", 100, "10000;x", BEL, "unknown \"10000;x\" bel"},
        {"letter in the number", 100, "1a;x", BEL, "unknown \"1a;x\" bel"},
        {"semicolon first", 100, ";x", BEL, "unknown \";x\" bel"},
        {"colon after number", 100, "8:x", BEL, "unknown \"8:x\" bel"},
        {"payload required", 100, "52", BEL, "none"},
        {"status without payload", 100, "7501", BEL, "none"},
        {"truncated at the limit", 4, "12345;x", BEL, "unknown \"1234\" truncated bel"},
        {"prefix longer than the limit", 2, "5523;x", BEL, "unknown \"55\" truncated bel"},
        {"limit exactly reached", 6, "1234;x", BEL, "unknown \"1234;x\" bel"},
        {"cancelled by CAN", 100, "0;hello", 0x18, "none"},
        {"cancelled by SUB", 100, "1234;x", 0x1A, "none"},
    };
    for (const auto &c : cases) {
        // Each case gets its own allocator and parser, so a failure cannot stem from the case
        // before it.
        CountingAllocator a;
        Parser p(a.handle(), Parser::kDefaultCaptureLimit, c.unknown_limit);
        EXPECT_EQ(describe(feed(p, c.payload, c.terminator)), c.expected) << c.name;
    }
}

TEST(OscParser, UnknownLimitsAndStorage) {
    // Long enough to overflow the 2,048-byte inline buffer, yet below the largest limit tested.
    const std::string payload = "9999;" + std::string(3995, 'u'); // 4,000 bytes
    // The settings of one run, then how many bytes are kept, whether the cut is flagged and where
    // they are stored.
    struct Limit {
        uint64_t limit;
        bool allocator;
        size_t kept;
        bool truncated;
        Storage storage;
    } limits[] = {
        {4, true, 4, true, Storage::fixed},        {100, true, 100, true, Storage::fixed},
        {2048, true, 2048, true, Storage::fixed},  {5000, true, 4000, false, Storage::growable},
        {5000, false, 2048, true, Storage::fixed},
    };
    // Storage follows the limit, not the payload: up to 2,048 the inline buffer is enough and the
    // heap is left alone even though an allocator is there. At 5,000 the capture is growable, but
    // without an allocator it falls back to the inline buffer and is cut at 2,048. Unlike a title,
    // an unknown command may fill all 2,048 bytes.
    for (const auto &l : limits) {
        CountingAllocator a;
        Parser p(l.allocator ? std::optional(a.handle()) : std::nullopt,
                 Parser::kDefaultCaptureLimit, l.limit);
        const Command *c = feed(p, payload);
        ASSERT_NE(c, nullptr) << l.limit;
        ASSERT_EQ(c->kind, Kind::unknown);
        // The data has to be compared before the reset below, which releases the storage behind
        // it.
        EXPECT_EQ(str(c->unknown.data), payload.substr(0, l.kept)) << l.limit;
        EXPECT_EQ(c->unknown.truncated, l.truncated) << l.limit;
        EXPECT_EQ(p.capture()->storage(), l.storage) << l.limit;
        if (l.storage == Storage::growable) {
            // 4,000 bytes do not fit in 2,048, and one doubling is enough.
            EXPECT_EQ(p.capture()->capacity(), 4096u);
        }
        p.reset();
        // Checked while the parser still exists, so it is the reset that must free the growable
        // capture and not the destructor.
        EXPECT_EQ(a.live, 0u) << l.limit;
    }
}

// A title is followed by a NUL in the 2,048-byte inline buffer, so 2,047 bytes is the longest that
// succeeds.
TEST(OscParser, InlineCaptureHoldsTitlesUpTo2047Bytes) {
    for (size_t len : {2047u, 2048u, 2049u}) {
        CountingAllocator a;
        Parser p(a.handle());
        p.reset();
        // A range-for over a string literal also visits its closing NUL; the test on c keeps that
        // byte out of the title.
        for (char c : "0;")
            if (c) p.next(uint8_t(c));
        for (size_t i = 0; i < len; ++i)
            p.next('t');
        // Three outcomes: 2,047 bytes succeed, 2,048 fill the buffer without an overflow and are
        // refused only at the end for want of room for the NUL, and 2,049 overflow while being
        // written.
        EXPECT_EQ(p.state == Parser::State::invalid, len > 2048) << len;
        const Command *c = p.end(BEL);
        if (len == 2047) {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->text.text.len, 2047u);
            // Reading one past the length is valid here because the terminator lies inside the
            // buffer.
            EXPECT_EQ(c->text.text.ptr[2047], 0) << "a terminated text";
        } else {
            EXPECT_EQ(c, nullptr) << len;
        }
        EXPECT_EQ(a.allocations, 0u) << "titles never touch the heap";
    }
}

TEST(OscParser, ClipboardCaptureGrowsToItsLimit) {
    // The NUL after the data must fit under the limit too.
    for (size_t data : {Parser::kDefaultCaptureLimit - 3, Parser::kDefaultCaptureLimit - 2}) {
        CountingAllocator a;
        Parser p(a.handle());
        p.reset();
        for (char c : std::string_view("52;c"))
            p.next(uint8_t(c));
        // Bulk writes are allowed only once a capture is open, which here has happened by the
        // first byte after "52;".
        ASSERT_TRUE(p.capturing());
        EXPECT_EQ(p.capture()->storage(), Storage::growable);
        // The starting size; it grows from here as data arrives.
        EXPECT_EQ(p.capture()->capacity(), 2048u);
        p.next(';');
        const std::string chunk(65536, 'Q');
        size_t left = data;
        while (left > 0) {
            size_t n = std::min(left, chunk.size());
            // writeSlice only reports that a run did not fit. Its caller has to pass that on
            // through overflow, or the parser would go on as if the data were complete.
            if (p.capture()->writeSlice({reinterpret_cast<const uint8_t *>(chunk.data()), n}) ==
                Parser::WriteResult::overflow)
                p.overflow();
            left -= n;
        }
        const Command *c = p.end(BEL);
        // "c;" plus the data: 8,388,607 bytes is the most that is accepted.
        if (2 + data == Parser::kDefaultCaptureLimit - 1) {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->clipboard_contents.data.len, data);
            // Growth is capped at the limit itself, so the last step does not overshoot it.
            EXPECT_EQ(p.capture()->capacity(), Parser::kDefaultCaptureLimit);
        } else {
            EXPECT_EQ(c, nullptr);
        }
        p.reset();
        EXPECT_EQ(a.live, 0u);
    }
}

TEST(OscParser, ClipboardOverTheLimitBecomesInvalidAndStoresNothingMore) {
    CountingAllocator a;
    // A small limit makes the overflow cheap to reach: "c;" and 5,000 bytes exceed 4,096.
    Parser p(a.handle(), 4096);
    p.reset();
    for (char c : std::string_view("52;c;"))
        p.next(uint8_t(c));
    const std::string big(5000, 'Q');
    EXPECT_EQ(p.capture()->writeSlice({reinterpret_cast<const uint8_t *>(big.data()), big.size()}),
              Parser::WriteResult::overflow);
    p.overflow();
    EXPECT_EQ(p.state, Parser::State::invalid);
    // Taken after the overflow, so the loop below shows that an endless string costs no further
    // memory once it has been refused.
    const size_t kept = p.capture()->length();
    for (int i = 0; i < 10000; ++i)
        p.next('x');
    EXPECT_EQ(p.capture()->length(), kept);
    EXPECT_EQ(p.end(BEL), nullptr);
}

TEST(OscParser, WithoutAllocator) {
    LogCapture log;
    // No allocator at all, as opposed to one that fails; what follows depends on whether the
    // command can manage with the inline buffer.
    Parser p(std::nullopt);
    // Colour requests are kept in a list that needs the heap, so the command is refused with a
    // warning that names its number.
    EXPECT_EQ(describe(feed(p, "4;1;?")), "none");
    EXPECT_EQ(log.joined(),
              "osc: An allocator is required to process OSC 4 but none was provided.");
    log.lines.clear();
    EXPECT_EQ(describe(feed(p, "21;foreground=?")), "none");
    EXPECT_EQ(log.joined(),
              "osc: An allocator is required to process OSC 21 but none was provided.");
    log.lines.clear();
    // A colour command without ";" is refused without a word.
    EXPECT_EQ(describe(feed(p, "104")), "none");
    EXPECT_TRUE(log.lines.empty());
    // The clipboard falls back to the inline buffer.
    EXPECT_EQ(describe(feed(p, "52;c;?")), "clipboard_contents c \"?\" bel");
    EXPECT_EQ(p.capture()->storage(), Storage::fixed);
    // The fallback brings the inline limit with it: 3,002 bytes do not fit in 2,048, and clipboard
    // data is refused rather than cut.
    EXPECT_EQ(describe(feed(p, "52;c;" + std::string(3000, 'Q'))), "none");
}

TEST(OscParser, FailingAllocatorFallsBackOrRefuses) {
    // The growable capture cannot start: the inline buffer serves, silently.
    {
        CountingAllocator a;
        // Zero makes every request fail, the first included.
        a.fail_from = 0;
        LogCapture log;
        Parser p(a.handle());
        EXPECT_EQ(describe(feed(p, "52;c;aGk=")), "clipboard_contents c \"aGk=\" bel");
        EXPECT_EQ(p.capture()->storage(), Storage::fixed);
        EXPECT_TRUE(log.lines.empty());
    }
    // It started but cannot grow: the command is refused.
    {
        CountingAllocator a;
        a.refuse_growth = true;
        // The first request succeeds and later ones fail; with growth refused as well, the capture
        // is stuck at its starting size.
        a.fail_from = 1;
        Parser p(a.handle());
        EXPECT_EQ(describe(feed(p, "52;c;" + std::string(3000, 'Q'))), "none");
        // The refused command may still hold its first block, which the reset must give back.
        p.reset();
        EXPECT_EQ(a.live, 0u);
    }
    // An unknown command whose growable capture cannot start keeps 2,048 bytes.
    {
        CountingAllocator a;
        a.fail_from = 0;
        Parser p(a.handle(), Parser::kDefaultCaptureLimit, 5000);
        const Command *c = feed(p, "9999;" + std::string(3000, 'u'));
        ASSERT_NE(c, nullptr);
        // Under the same failure that refuses an overlong clipboard, an unknown command is
        // delivered cut and flagged.
        EXPECT_EQ(c->unknown.data.len, 2048u);
        EXPECT_TRUE(c->unknown.truncated);
    }
}

TEST(OscParser, RunThatCannotGrowTheCaptureStoresNone) {
    // Growth above 2,048 bytes is refused: a run that needs it reports
    // overflow and leaves the capture as the earlier writes left it.
    const std::string head = "9999;";
    // The same writes are made to both kinds of capture, since they part only in what follows an
    // overflow: the unknown command is kept as truncated, the clipboard is lost.
    for (const bool unknown : {true, false}) {
        SCOPED_TRACE(unknown ? "unknown" : "clipboard");
        CountingAllocator a;
        // The limit is on the size of a request, so the starting block of 2,048 bytes is granted
        // and each enlargement is refused.
        a.fail_above = 2048;
        Parser p(a.handle(), Parser::kDefaultCaptureLimit, 5000);
        p.reset();
        for (char c : unknown ? head : std::string("52;c;"))
            p.next(uint8_t(c));
        ASSERT_TRUE(p.capturing());
        ASSERT_EQ(p.capture()->storage(), Storage::growable);
        // 5 for the unknown command, whose number is captured, and 2 for the clipboard, which
        // holds just "c;".
        const size_t start = p.capture()->length();
        const std::string first(1000, 'u'), second(2000, 'v');
        auto write = [&](const std::string &run) {
            return p.capture()->writeSlice(
                {reinterpret_cast<const uint8_t *>(run.data()), run.size()});
        };
        EXPECT_EQ(write(first), Parser::WriteResult::ok);
        // With the unknown head, 1,005 bytes are in use and 1,043 free. The run of 2,000 would
        // need 3,005, and it is not stored in part to fill the gap.
        EXPECT_EQ(write(second), Parser::WriteResult::overflow);
        EXPECT_EQ(p.capture()->length(), start + first.size());
        p.overflow();
        const Command *c = p.end(BEL);
        if (unknown) {
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(c->kind, Kind::unknown);
            // 5 and 1,000 bytes: exactly what was there before the failed run.
            EXPECT_EQ(c->unknown.data.len, head.size() + first.size());
            EXPECT_TRUE(str(c->unknown.data) == head + first);
            EXPECT_TRUE(c->unknown.truncated);
        } else {
            EXPECT_EQ(c, nullptr);
        }
        p.reset();
        EXPECT_EQ(a.live, 0u);
    }
}

TEST(OscParser, CancelledStringLeavesNextStringIntact) {
    CountingAllocator a;
    Parser p(a.handle());
    // Cancelled in the middle of a link. The next feed must give the second address alone, with
    // nothing left over from the first.
    EXPECT_EQ(feed(p, "8;;http://first", 0x18), nullptr);
    EXPECT_EQ(describe(feed(p, "8;;http://second")), "start_hyperlink \"http://second\"");
}

TEST(OscParser, ReuseAfterResetMatchesAFreshParser) {
    // Neighbours differ in what they leave behind: request lists, a growable capture, an
    // overflowed title, a bare number. Each must leave nothing that the next can see.
    const std::vector<std::string> payloads = {
        "0;one",
        "4;1;?;2;?;3;?;4;?;5;?;6;?;7;?",
        "52;c;" + std::string(5000, 'Q'),
        "1234;unknown",
        "8;id=x;http://a",
        "104;1;2;3;4;5;6;7;8;9",
        "7501;state=idle",
        "9;4;1;50",
        "0;" + std::string(3000, 't'),
        "133;A;k=s",
        "110",
        "12345",
    };
    CountingAllocator shared;
    Parser reused(shared.handle(), Parser::kDefaultCaptureLimit, 100);
    // Going round again also lets the first payload follow the last, and repeats everything on a
    // parser that has been through all of them.
    for (int round = 0; round < 3; ++round) {
        for (const auto &payload : payloads) {
            CountingAllocator fresh_alloc;
            Parser fresh(fresh_alloc.handle(), Parser::kDefaultCaptureLimit, 100);
            // Both results are turned into strings before they are compared, so it does not matter
            // that they live in different parsers.
            EXPECT_EQ(describe(feed(reused, payload)), describe(feed(fresh, payload))) << payload;
        }
    }
    reused.reset();
    EXPECT_EQ(shared.live, 0u);
}

TEST(OscParser, TeardownFreesWhatTheLastCommandHolds) {
    CountingAllocator a;
    {
        Parser p(a.handle(), Parser::kDefaultCaptureLimit, 5000);
        ASSERT_NE(feed(p, "4;1;?;2;?;3;?;4;?;5;?;6;?;7;?;8;?"), nullptr);
        // Makes sure that the command really holds heap memory; otherwise the check after the
        // block would prove nothing.
        EXPECT_GT(a.live, 0u);
    }
    EXPECT_EQ(a.live, 0u);
    {
        Parser p(a.handle(), Parser::kDefaultCaptureLimit, 5000);
        // 4,005 bytes under a limit of 5,000 need a growable capture. No reset follows, so the
        // destructor has to free it.
        ASSERT_NE(feed(p, "9999;" + std::string(4000, 'u')), nullptr);
    }
    EXPECT_EQ(a.live, 0u);
}

// The stream feeds the number through next and the rest in runs through
// writeSlice, applying the overflow rule itself; any split must give what
// the byte path gives, except that an unknown capture which cannot grow
// keeps only the runs stored whole before the failing one: then it is cut
// at an earlier byte than the byte path's.
TEST(OscParser, BulkWritesMatchTheBytePath) {
    // Known numbers with and without their separator, unknown ones, bare prefixes and no number at
    // all, so that captures open at different points or not at all.
    const std::vector<std::string> heads = {
        "0;",   "2;",  "8;",  "9;",   "52;",   "52;c;", "133;", "1337;", "3008;", "7501;", "4;",
        "110;", "12;", "22;", "777;", "1234;", "3",     "55;",  "",      "52",    "1;",
    };
    // Rich in separators and digits to reach the sub-parsers' branches, with two bytes that are
    // not valid UTF-8 by themselves.
    const std::string alphabet = "abc;:=?/09 \x80\xff";
    // The fixed seed makes each run produce the same payloads, so a failure can be repeated.
    std::mt19937 rng(25);
    for (int round = 0; round < 4000; ++round) {
        std::string payload = heads[rng() % heads.size()];
        // About one payload in seven may reach 5,999 bytes and so pass the inline size; the rest
        // stay below 40 to keep 4,000 rounds fast.
        const size_t len = rng() % 7 == 0 ? rng() % 6000 : rng() % 40;
        for (size_t i = 0; i < len; ++i)
            payload += alphabet[rng() % alphabet.size()];
        const uint64_t limits[] = {0, 1, 4, 100, 2048, 5000};
        const uint64_t unknown = limits[rng() % 6];
        // A third of the rounds take a capture limit from 1 to 5,000, which the long payloads can
        // exceed; the default is far out of their reach.
        const uint64_t capture = rng() % 3 == 0 ? 1 + rng() % 5000 : Parser::kDefaultCaptureLimit;
        // Present, absent, failing every request, failing above 2,048 bytes
        // (captures cannot grow). A failure by count would not compare: a
        // run may grow a capture in fewer steps than its bytes.
        const int alloc_kind = int(rng() % 4);

        // Sets up an allocator for this round's kind. It is called once for each parser with
        // separate counters, so both meet the same failures and leaks can be told apart.
        auto makeAlloc = [&](CountingAllocator &a) -> std::optional<lib::allocator::Allocator> {
            if (alloc_kind == 1) return std::nullopt;
            if (alloc_kind == 2) a.fail_from = 0;
            if (alloc_kind == 3) a.fail_above = 2048;
            return a.handle();
        };
        CountingAllocator a1, a2;
        Parser bytewise(makeAlloc(a1), capture, unknown);
        Parser bulk(makeAlloc(a2), capture, unknown);
        const Command *want = feed(bytewise, payload);
        // Described at once; the pointer stays usable as well, since bytewise is not reset until
        // the end of the round.
        const std::string expected = describe(want);
        const bool want_cut = want && want->kind == Kind::unknown && want->unknown.truncated;
        const std::string want_data = want_cut ? str(want->unknown.data) : "";

        bulk.reset();
        size_t i = 0;
        while (i < payload.size()) {
            // An invalid string stays invalid whatever follows, so the remaining bytes need not be
            // fed.
            if (bulk.state == Parser::State::invalid) break;
            // Until a capture opens, bytes must go through next one at a time, because they decide
            // which command this is.
            if (!bulk.capturing()) {
                bulk.next(uint8_t(payload[i++]));
                continue;
            }
            // From 1 byte to all that is left. The loop condition keeps the divisor above zero.
            const size_t run = 1 + rng() % (payload.size() - i);
            if (bulk.capture()->writeSlice({reinterpret_cast<const uint8_t *>(payload.data() + i),
                                            run}) == Parser::WriteResult::overflow)
                bulk.overflow();
            // Moves past the whole run even when it overflowed: what did not fit is lost and must
            // not be offered again.
            i += run;
        }
        const Command *got = bulk.end(BEL);
        // The looser comparison applies only if growth was refused and both paths kept a truncated
        // unknown command with the same terminator. Byte by byte the capture fills up to 2,048,
        // while a run that does not fit is dropped whole, so the bulk result may be shorter.
        if (alloc_kind == 3 && want_cut && got && got->kind == Kind::unknown &&
            got->unknown.truncated && got->unknown.terminator == want->unknown.terminator) {
            const std::string got_data = str(got->unknown.data);
            // The bulk data may be shorter but has to be a prefix of the other; any differing byte
            // is an error.
            ASSERT_LE(got_data.size(), want_data.size());
            ASSERT_TRUE(want_data.compare(0, got_data.size(), got_data) == 0)
                << payload.substr(0, 40) << " " << unknown;
        } else {
            ASSERT_EQ(describe(got), expected) << payload.substr(0, 40) << " " << unknown;
        }
        // Both parsers are emptied before the counts are read; from here on want and got must not
        // be used.
        bytewise.reset();
        bulk.reset();
        ASSERT_EQ(a1.live, 0u);
        ASSERT_EQ(a2.live, 0u);
    }
}

} // namespace

} // namespace osc_parser_test
