// However the input is cut into writes, a terminal behind the C interface
// ends in the same state: one call, one byte per call and random pieces
// (slices of 4,096 bytes and sequences split at any byte included) give the
// same VT rendering with every extra and the same get-key values.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capi/handle.h"
#include "formatter/terminal_formatter.h"
#include "support/effort.h"

namespace write_split_test {

namespace {

// Draws pieces with repetition until at least `len` bytes are gathered. The last piece is appended
// whole, so the result can run a little past `len`; the same generator state gives the same
// string.
std::string randomOutput(std::mt19937 &rng, size_t len) {
    // Some entries are broken on purpose: a lone \xff, and \xc3 without its second byte, so
    // whatever is drawn next arrives in the middle of a character. ESC 7 and ESC 8 are written as
    // two literals because a hex escape takes in every hex digit that follows it.
    static const std::vector<std::string> kPieces = {
        "word ",
        "\r\n",
        "\t",
        "\x1b[31m",
        "\x1b[0m",
        "\x1b[1;4;7m",
        "\x1b[38;2;1;2;3m",
        "\x1b[48;5;200m",
        "\xc3\xa9",
        "\xe4\xb8\xad",
        "\xf0\x9f\x98\x80",
        "\xe2\x80\x8d",
        "\xcc\x81",
        "\x1b[5;10H",
        "\x1b[2K",
        "\x1b[J",
        "\x1b[3S",
        "\x1b[2T",
        "\x1b[L",
        "\x1b[M",
        "\x1b[4h",
        "\x1b[4l",
        "\x1b[?7l",
        "\x1b[?7h",
        "\x1b[?1049h",
        "\x1b[?1049l",
        "\x1b[3;20r",
        "\x1b[r",
        "\x1b"
        "7",
        "\x1b"
        "8",
        "\x1b]2;title\x07",
        "\x1b]8;;http://x\x1b\\",
        "\x1b]8;;\x1b\\",
        "\x1b]133;A\x07",
        "\x1b(0",
        "\x1b(B",
        "\x0e",
        "\x0f",
        "\x1bP$qm\x1b\\",
        "\x1b_Gi=1;\x1b\\",
        "\xff",
        "\xc3",
        "\x1b[?2004h",
        "\x1b[>1u",
        "\x1b[=5u",
        "\x1b[8;12;40t",
        "\x1b#8",
        "\x1b[?25l",
        "\x1bH",
        "\x1b[g",
        "\x1b[5X",
        "\x1b[3@",
        "\x1b[2P",
        "\x1b[b",
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
    };
    std::string out;
    while (out.size() < len)
        out += kPieces[rng() % kPieces.size()];
    return out;
}

// Owns one terminal handle for its lifetime, so pass it by reference: a copy would free the same
// handle twice. Each instance is created with identical arguments, which leaves the writes as the
// only difference between them.
struct Term {
    RezededTerminal *t = nullptr;
    Term() { EXPECT_EQ(rezeded_terminal_new(nullptr, &t, 61, 17), 0); }
    ~Term() { rezeded_terminal_free(t); }
    void write(const std::string &s, size_t at, size_t n) {
        rezeded_terminal_vt_write(t, reinterpret_cast<const uint8_t *>(s.data()) + at, n);
    }

    std::string state() const {
        terminal::formatter::TerminalFormatter f;
        f.terminal = t->term;
        f.options.output_format = terminal::formatter::OutputFormat::vt;
        // 4095 is 0xFFF, the low twelve bits all set.
        f.extras = 4095;
        lib::StringWriter w;
        EXPECT_TRUE(f.format(w).ok());
        EXPECT_TRUE(w.flush().ok());
        std::string out = w.out;
        // The return code goes into the text with the value, so a key that fails must fail alike
        // in each terminal.
        for (uint32_t key = 1; key <= REZEDED_TERMINAL_GET_LAST; ++key) {
            if (key == REZEDED_TERMINAL_GET_KITTY_GRAPHICS || key == REZEDED_TERMINAL_GET_MODE ||
                key == REZEDED_TERMINAL_GET_MEMORY_STATS || key == REZEDED_TERMINAL_GET_SELECTION)
                continue;
            // Zeroed anew for each key, so bytes the getter leaves alone compare equal.
            uint8_t value[1024] = {};
            const int r = rezeded_terminal_get(t, key, value);
            out += "\n" + std::to_string(key) + "=" + std::to_string(r) + ":";
            // These values are a pointer and a length. The pointer may differ between terminals,
            // so the bytes it refers to are compared instead.
            if (key == REZEDED_TERMINAL_GET_TITLE || key == REZEDED_TERMINAL_GET_PWD ||
                key == REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_TEMP_DIR) {
                RezededBytes b;
                std::memcpy(&b, value, sizeof b);
                out.append(reinterpret_cast<const char *>(b.ptr), b.len);
            } else {
                out.append(reinterpret_cast<const char *>(value), 800);
            }
        }
        return out;
    }
};

TEST(WriteSplit, AnyCutGivesTheSameTerminal) {
    const int seeds = test_support::scaled(12, 4);
    for (int seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // One generator supplies the input and then the cuts, so a seed reproduces both.
        const std::string input = randomOutput(rng, test_support::scaled<size_t>(20'000, 4));
        Term whole, bytes, pieces;
        whole.write(input, 0, input.size());
        for (size_t i = 0; i < input.size(); ++i)
            bytes.write(input, i, 1);
        for (size_t i = 0; i < input.size();) {
            // The draw is 1 to 9,000, never zero, so the loop always advances; with 5,000 bytes
            // left, a draw of 7,200 becomes 5,000.
            const size_t n = std::min<size_t>(input.size() - i, 1 + rng() % 9000);
            pieces.write(input, i, n);
            i += n;
        }
        const std::string expect = whole.state();
        EXPECT_EQ(bytes.state(), expect);
        EXPECT_EQ(pieces.state(), expect);
    }
}

} // namespace

} // namespace write_split_test
