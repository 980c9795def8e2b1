// Snapshots of terminals driven by random program output, cut at a random
// byte so that every kind of continuation turns up (inside CSI, OSC, DCS and
// APC strings, escape sequences, UTF-8 characters): through the C interface
// the decoded terminal renders like the original, from the first decode on
// encoding is a fixed point, and the rest of the output, written to both,
// leaves them rendering alike again, which only holds when the continuation
// put the decoded parser exactly where the original's stood.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "capi/handle.h"
#include "formatter/terminal_formatter.h"
#include "lib/writer.h"
#include "rezeded.h"
#include "support/capi_snapshot.h"
#include "support/effort.h"

namespace snapshot_round_trip_test {

namespace {

using Bytes = std::vector<uint8_t>;

std::string randomOutput(std::mt19937 &rng, size_t approx_bytes) {
    std::string out;
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    auto num = [&](uint32_t n) { return std::to_string(pick(n)); };
    static const char *const kText[] = {"text", " ",  "é",  "日本", "👍",           "e\xcc\x81",
                                        "0123", "\t", "ab", "Ω",    "\xf0\x9f\x87"};
    static const char *const kSgr[] = {"1",  "3",  "4:3",     "7",  "0",
                                       "31", "42", "38;5;99", "22", "48;2;1;2;3"};
    static const char *const kModes[] = {"?7", "?25", "?1049", "?47", "4", "?6", "?2004", "?1000"};
    while (out.size() < approx_bytes) {
        switch (pick(21)) {
        case 0:
        case 1:
        case 2:
        case 3:
            for (uint32_t n = 1 + pick(6); n > 0; --n)
                out += kText[pick(std::size(kText))];
            break;
        case 4:
            out += "\r\n";
            break;
        case 5:
            out += "\x1b[" + num(30) + ";" + num(90) + "H";
            break;
        case 6:
            out += std::string("\x1b[") + kSgr[pick(std::size(kSgr))] + "m";
            break;
        case 7:
            out += "\x1b[" + num(3) + "JK"[pick(2)];
            break;
        case 8:
            out += std::string("\x1b[") + kModes[pick(std::size(kModes))] + "hl"[pick(2)];
            break;
        case 9:
            out += "\x1b]2;title " + num(1000) + (pick(2) ? "\x07" : "\x1b\\");
            break;
        case 10:
            out += "\x1b]8;;https://example.com/" + num(50) + "\x1b\\link\x1b]8;;\x1b\\";
            break;
        case 11:
            out += "\x1bP$qm\x1b\\";
            break;
        case 12:
            out += "\x1b_Gi=1;AAAA\x1b\\";
            break;
        case 13:
            out += "\x1b" + std::string(1, "78DEMc"[pick(6)]);
            break;
        case 14:
            out += "\x1b[" + num(8) + ";" + num(24) + "r";
            break;
        case 15:
            out += "\x1b]133;" + std::string(1, "ABCD"[pick(4)]) + "\x07";
            break;
        case 16:
            out += "\x1b(0qx\x1b(B";
            break;
        case 17:
            for (uint32_t n = 1 + pick(40); n > 0; --n)
                out += "line " + num(100000) + "\r\n";
            break;
        // A back tab, a soft reset and new left and right margins can leave
        // a pending wrap away from the last column and the right margin.
        case 18:
            out += "\x1b[" + num(3) + "Z";
            break;
        case 19:
            out += "\x1b[!p";
            break;
        case 20:
            out += "\x1b[?69h\x1b[" + num(40) + ";" + num(90) + "s";
            break;
        }
    }
    return out;
}

std::string render(RezededTerminal *h, terminal::formatter::OutputFormat f) {
    terminal::formatter::TerminalFormatter tf;
    tf.terminal = h->term;
    tf.options.output_format = f;
    tf.options.trim_trailing_spaces = false;
    tf.extras = terminal::formatter::Extras::kMask;
    lib::StringWriter w;
    EXPECT_TRUE(tf.format(w).ok());
    EXPECT_TRUE(w.flush().ok());
    return w.out;
}

std::string describe(RezededTerminal *h) {
    using terminal::formatter::OutputFormat;
    std::string d = render(h, OutputFormat::vt) + "\n--html--\n" + render(h, OutputFormat::html) +
                    "\n--plain--\n" + render(h, OutputFormat::plain);
    for (uint32_t key : {REZEDED_TERMINAL_GET_CURSOR_X, REZEDED_TERMINAL_GET_CURSOR_Y}) {
        uint16_t v = 0;
        EXPECT_EQ(rezeded_terminal_get(h, key, &v), 0);
        d += " " + std::to_string(v);
    }
    uint64_t rows = 0;
    EXPECT_EQ(rezeded_terminal_get(h, REZEDED_TERMINAL_GET_TOTAL_ROWS, &rows), 0);
    d += " rows " + std::to_string(rows);
    return d;
}

void write(RezededTerminal *h, std::string_view s) {
    rezeded_terminal_vt_write(h, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

TEST(SnapshotRoundTrip, RandomOutputCutAnywhere) {
    const uint32_t seeds = test_support::scaled(120u, 10u);
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const std::string out = randomOutput(rng, 200 + rng() % 6000);
        const size_t cut = rng() % (out.size() + 1);

        RezededTerminal *t = nullptr;
        ASSERT_EQ(rezeded_terminal_new(nullptr, &t, 30 + rng() % 60, 5 + rng() % 20), 0);
        const uint64_t max = 65'536, bytes = 400'000;
        ASSERT_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CONTINUATION_MAX_BYTES, &max), 0);
        ASSERT_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_BYTES, &bytes), 0);
        write(t, std::string_view(out).substr(0, cut));

        const Bytes s1 = test_support::encodeSnapshot(t);
        RezededTerminal *d1 = test_support::decodeSnapshot(s1, 65'536);
        ASSERT_NE(d1, nullptr);
        EXPECT_EQ(describe(d1), describe(t));

        const Bytes s2 = test_support::encodeSnapshot(d1);
        RezededTerminal *d2 = test_support::decodeSnapshot(s2, 65'536);
        ASSERT_NE(d2, nullptr);
        EXPECT_EQ(test_support::encodeSnapshot(d2), s2);
        rezeded_terminal_free(d2);

        // The rest of the output completes whatever was open in both.
        write(t, std::string_view(out).substr(cut));
        write(d1, std::string_view(out).substr(cut));
        EXPECT_EQ(describe(d1), describe(t)) << "cut at " << cut;
        rezeded_terminal_free(d1);
        rezeded_terminal_free(t);
        if (HasFailure()) break;
    }
}

// A live cursor may wait with a pending wrap away from the last column and
// the right margin: a back tab moves it without clearing the wrap, a soft
// reset or the end of DEC 69 takes the margin from under it, a saved cursor
// comes back under other margins. The decoded terminal resumes exactly: the
// next character starts the second row in both.
TEST(SnapshotRoundTrip, PendingWrapAwayFromTheMarginResumes) {
    struct Case {
        const char *name;
        std::string before; // written before the snapshot
        std::string after;  // written to both afterwards
    };
    const Case cases[] = {
        {"back tab", "0123456789\x1b[Z", "X"},
        {"soft reset under the right margin", "\x1b[?69h\x1b[1;5s01234\x1b[!p", "X"},
        {"DEC 69 reset under the right margin", "\x1b[?69h\x1b[1;5s01234\x1b[?69l", "X"},
        {"saved at the margin, margins moved",
         "\x1b[?69h\x1b[1;5s01234\x1b"
         "7\x1b[1;8s",
         "\x1b"
         "8X"},
        {"saved at the margin, restored under new margins",
         "\x1b[?69h\x1b[1;5s01234\x1b"
         "7\x1b[1;8s\x1b"
         "8",
         "X"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RezededTerminal *t = nullptr;
        ASSERT_EQ(rezeded_terminal_new(nullptr, &t, 10, 4), 0);
        write(t, c.before);
        RezededTerminal *d = test_support::decodeSnapshot(test_support::encodeSnapshot(t));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(describe(d), describe(t));
        write(t, c.after);
        write(d, c.after);
        EXPECT_EQ(describe(d), describe(t));
        for (RezededTerminal *h : {t, d}) {
            uint16_t x = 0, y = 0;
            EXPECT_EQ(rezeded_terminal_get(h, REZEDED_TERMINAL_GET_CURSOR_X, &x), 0);
            EXPECT_EQ(rezeded_terminal_get(h, REZEDED_TERMINAL_GET_CURSOR_Y, &y), 0);
            EXPECT_EQ(x, 1);
            EXPECT_EQ(y, 1);
        }
        rezeded_terminal_free(d);
        rezeded_terminal_free(t);
    }
}

} // namespace

} // namespace snapshot_round_trip_test
