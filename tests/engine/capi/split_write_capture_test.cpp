// Where a program's output is cut into writes must not matter, as the C
// formatter and the continuation capture see it: the same random output
// written in one call, a byte at a time and at random split points leaves
// terminals that format through the C formatter to the same VT bytes (every
// extra) on both screens, answer every get key alike and hold the same
// continuation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rezeded.h"
#include "support/effort.h"

namespace split_write_capture_test {

namespace {

// Random program output: text of every width, line ends, cursor motion,
// styles, erasing, scrolling regions, modes (the alternate screen among
// them), titles, working directories, hyperlinks, prompts, strings that
// are ignored, 8-bit introducers and broken UTF-8.
std::string randomOutput(std::mt19937 &rng, size_t approx_bytes) {
    std::string out;
    // All draws come from the caller's generator, so the caller's later draws depend on how much
    // was drawn here. n must not be 0, because it is the divisor.
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    auto num = [&](uint32_t n) { return std::to_string(pick(n)); };
    static const char *const kText[] = {"hello",     " ", "world",     "\t",           "é",
                                        "日本",      "👍", "e\xcc\x81", "\xe2\x80\x8b", "ok. ",
                                        "0123456789"};
    static const char *const kModes[] = {"?7",    "?25",   "?1049", "?47",  "?2004", "4",
                                         "?6",    "?1000", "?2026", "?1",   "?5",    "?1047",
                                         "?2027", "?45",   "?66",   "?1006"};
    // Whole pieces are added until the length is reached, so the result may run past approx_bytes
    // by part of the last piece, and the tail comes on top.
    while (out.size() < approx_bytes) {
        const uint32_t kind = pick(40);
        // Draws 0 to 16 all become case 0, which makes text the most frequent piece. The rest
        // shift down by 16: a draw of 30 lands in case 14, a title.
        switch (kind < 17 ? 0 : kind - 16) {
        case 0:
            for (uint32_t n = 1 + pick(6); n > 0; --n)
                out += kText[pick(sizeof kText / sizeof kText[0])];
            break;
        case 5:
            out += "\r\n";
            break;
        case 6:
            out += "\n";
            break;
        case 7:
            out += "\x1b[" + num(30) + ";" + num(100) + "H";
            break;
        case 8:
            out += "\x1b[" + num(5) + "ABCDEFG"[pick(7)];
            break;
        case 9: {
            static const char *const kSgr[] = {"1",         "3",     "4:3", "7", "0", "38;5;",
                                               "48;2;1;2;", "58;5;", "22",  "9", "53"};
            out += "\x1b[";
            out += kSgr[pick(sizeof kSgr / sizeof kSgr[0])];
            // Entries that end in a semicolon still lack their last number. "38;5;" with a draw of
            // 200 becomes "38;5;200", while "22" is complete as it stands.
            if (out.back() == ';') out += num(256);
            out += "m";
            break;
        }
        case 10:
            out += "\x1b[" + num(4) + "JK"[pick(2)];
            break;
        case 11:
            out += "\x1b[" + num(3) + "LMP@X"[pick(5)];
            break;
        case 12:
            // Top and bottom are drawn independently, so regions such as 5;2, with the top below
            // the bottom, occur as well.
            out += "\x1b[" + num(6) + ";" + num(30) + "r";
            break;
        case 13:
            // The explicit std::string is needed because the mode is a plain pointer, and two
            // character pointers cannot be added.
            out += std::string("\x1b[") + kModes[pick(sizeof kModes / sizeof kModes[0])] +
                   "hl"[pick(2)];
            break;
        case 14:
            out += "\x1b]" + std::string(pick(2) ? "0" : "2") + ";title " + num(1000) +
                   (pick(2) ? "\x07" : "\x1b\\");
            break;
        case 15:
            out += "\x1b]7;file:///tmp/d" + num(50) + "\x07";
            break;
        case 16:
            out += pick(2) ? "\x1b]8;;http://h/" + num(9) + "\x1b\\" : "\x1b]8;;\x1b\\";
            break;
        case 17:
            out += std::string("\x1b]133;") + "ABCD"[pick(4)] + "\x07";
            break;
        case 18:
            out += "\x1bP1$r" + num(1000) + "\x1b\\";
            break;
        case 19:
            // 0xff can never occur in UTF-8, and 0xc3 opens a two-byte character, so whatever
            // piece follows decides how that character ends.
            out += pick(2) ? "\x9b" + num(4) + "m" : "\xff\xc3";
            break;
        case 20:
            out += "\x1b[" + num(3) + "SM"[pick(2)];
            break;
        case 21:
            // The literals are cut after the escape because a hex escape takes every hex digit
            // that follows: "\x1b7" in one piece would be a single, different escape. The same
            // goes for "c", "D" and "E" below.
            out += pick(2) ? "\x1b"
                             "7"
                           : "\x1b"
                             "8";
            break;
        case 22:
            out += pick(8) ? "\x1b(0lqk\x1b(B" : "\x1b[?1049h\x1b[2J";
            break;
        case 23:
            // A full reset wipes what came before it, so it is kept to one in eight of these
            // draws. Otherwise most of the output would leave no trace to compare.
            if (pick(8) == 0)
                out += "\x1b"
                       "c";
            else
                out += "\x1bM\x1b"
                       "D\x1b"
                       "E";
            break;
        }
    }
    // Leave something open at the end, so the continuation is compared too.
    static const char *const kTails[] = {"",         "\x1b[3", "\x1b]0;unfinished",
                                         "\xe6\x97", "\x1bP",  "\x1b"};
    out += kTails[pick(sizeof kTails / sizeof kTails[0])];
    return out;
}

// Owns one terminal for the length of a scope. An implicit copy would share the handle and both
// destructors would free it, so pass it by pointer or reference.
struct Terminal {
    RezededTerminal *t = nullptr;
    Terminal(uint16_t cols, uint16_t rows) {
        // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(rezeded_terminal_new(nullptr, &t, cols, rows), REZEDED_RESULT_SUCCESS);
        // The limit on continuation bytes starts at 0 on a new terminal, so it is raised here
        // before anything is written.
        const uint64_t max = 65536;
        EXPECT_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CONTINUATION_MAX_BYTES, &max),
                  REZEDED_RESULT_SUCCESS);
    }
    ~Terminal() { rezeded_terminal_free(t); }
    // from + n must not exceed the size of s, as nothing here checks it. n may be 0.
    void write(const std::string &s, size_t from, size_t n) {
        rezeded_terminal_vt_write(t, reinterpret_cast<const uint8_t *>(s.data()) + from, n);
    }
};

// Builds a formatter for one call, copies its output into a string and releases both. The buffer
// goes back with the same null allocator and the length it was handed out with, and the copy must
// be made before that.
std::string formatted(RezededTerminal *t, uint32_t format, uint32_t extras) {
    RezededFormatter *f = nullptr;
    EXPECT_EQ(rezeded_formatter_terminal_new(nullptr, &f, t), REZEDED_RESULT_SUCCESS);
    EXPECT_EQ(rezeded_formatter_set(f, REZEDED_FORMATTER_FORMAT, &format), 0);
    EXPECT_EQ(rezeded_formatter_set(f, REZEDED_FORMATTER_EXTRAS, &extras), 0);
    uint8_t *buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(rezeded_formatter_format_alloc(f, nullptr, &buf, &len), REZEDED_RESULT_SUCCESS);
    std::string s(reinterpret_cast<const char *>(buf), len);
    rezeded_free(nullptr, buf, len);
    rezeded_formatter_free(f);
    return s;
}

// Every get key whose value is plain data, and the continuation, as text.
std::string observed(RezededTerminal *t) {
    // The result is one long text, so a single string comparison covers both formats, each key
    // with its result code, and the continuation.
    std::string s = formatted(t, REZEDED_FORMAT_VT, REZEDED_EXTRA_ALL);
    s += "\n--plain--\n" + formatted(t, REZEDED_FORMAT_PLAIN, 0);
    char line[96];
    for (uint32_t key = 1; key <= REZEDED_TERMINAL_GET_LAST; ++key) {
        // These values cannot be compared as bytes: the graphics value is a pointer and a
        // selection holds node pointers, which differ between terminals, and the mode key expects
        // a mode number in the buffer first.
        if (key == REZEDED_TERMINAL_GET_KITTY_GRAPHICS || key == REZEDED_TERMINAL_GET_SELECTION ||
            key == REZEDED_TERMINAL_GET_MODE)
            continue;
        // Room for the largest value, the palette. Zeroing it makes the bytes a shorter value
        // leaves unwritten equal in all three terminals.
        alignas(8) uint8_t out[sizeof(RezededPalette) + 16] = {};
        if (key == REZEDED_TERMINAL_GET_MEMORY_STATS) continue; // page layout may differ
        const int rc = rezeded_terminal_get(t, key, out);
        std::snprintf(line, sizeof line, "\nkey %u rc %d:", key, rc);
        s += line;
        // These keys yield a pointer and a length. Dumping them raw would compare addresses, so
        // the bytes they point to are added instead, and only when the call succeeded.
        if (key == REZEDED_TERMINAL_GET_TITLE || key == REZEDED_TERMINAL_GET_PWD ||
            key == REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_TEMP_DIR) {
            RezededBytes b;
            std::memcpy(&b, out, sizeof b);
            if (rc == 0) s.append(reinterpret_cast<const char *>(b.ptr), b.len);
            continue;
        }
        // A fixed 32 bytes per key, whatever its size. For a palette of three-byte colours that is
        // ten colours and two bytes of the eleventh.
        for (size_t i = 0; i < 32; ++i) {
            std::snprintf(line, sizeof line, " %02x", out[i]);
            s += line;
        }
    }
    uint8_t *buf = nullptr;
    size_t len = 0;
    const int rc = rezeded_terminal_continuation_alloc(t, nullptr, &buf, &len);
    s += "\ncontinuation rc " + std::to_string(rc) + ": ";
    s.append(reinterpret_cast<const char *>(buf), len);
    rezeded_free(nullptr, buf, len);
    return s;
}

TEST(SplitWrite, AnySplitGivesTheSameTerminal) {
    const int seeds = test_support::scaled(24, 8);
    const size_t bytes = test_support::scaled<size_t>(12'000, 4);
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The seed alone fixes the generator, so a failing seed named by the trace can be run
        // again by itself.
        std::mt19937 rng(static_cast<uint32_t>(seed));
        const std::string input = randomOutput(rng, bytes);
        // Sizes run from 8 to 107 columns and 2 to 41 rows, drawn once so that all three terminals
        // wrap and scroll at the same places.
        const uint16_t cols = static_cast<uint16_t>(8 + rng() % 100);
        const uint16_t rows = static_cast<uint16_t>(2 + rng() % 40);

        Terminal whole(cols, rows), bytewise(cols, rows), split(cols, rows);
        whole.write(input, 0, input.size());
        for (size_t i = 0; i < input.size(); ++i)
            bytewise.write(input, i, 1);
        for (size_t i = 0; i < input.size();) {
            // Mostly short pieces, sometimes empty, sometimes past a slice.
            size_t n = rng() % 4 == 0 ? rng() % 9000 : rng() % 40;
            // The clamp keeps the last piece inside the input. A piece of 0 bytes still makes a
            // write but does not advance i, so the loop just draws again.
            n = std::min(n, input.size() - i);
            split.write(input, i, n);
            i += n;
        }

        // Then the primary screen too: abandon what is open, leave the
        // alternate screen and look again.
        for (int pass = 0; pass < 2; ++pass) {
            // The first pass looks at whichever screen the output ended on, with its tail still
            // open. The whole terminal is the reference for both others.
            const std::string want = observed(whole.t);
            ASSERT_EQ(observed(bytewise.t), want);
            ASSERT_EQ(observed(split.t), want);
            // CAN cancels an unfinished sequence, so the mode resets are not taken as part of it.
            // All three modes are reset because the output may have entered the alternate screen
            // through any of them.
            const std::string back = "\x18\x1b[?1049l\x1b[?1047l\x1b[?47l";
            for (Terminal *t : {&whole, &bytewise, &split})
                t->write(back, 0, back.size());
        }
    }
}

} // namespace

} // namespace split_write_capture_test
