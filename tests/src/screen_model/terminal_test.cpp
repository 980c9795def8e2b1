#include "screen_model/terminal.h"

#include <rezeded.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace terminal_test {

namespace {

using screen_model::terminal::Corner;
using screen_model::terminal::library_text;
using screen_model::terminal::take_library_bytes;
using screen_model::terminal::Terminal;

template <typename T> T get(Terminal &t, uint32_t key) {
    T value{};
    EXPECT_EQ(rezeded_terminal_get(t.handle(), key, &value), 0) << key;
    return value;
}

TEST(ModelTerminal, CreatesWithTheModelsLimits) {
    auto made = Terminal::create(0, 0);
    ASSERT_TRUE(made);
    Terminal &t = *made;
    EXPECT_EQ(get<uint16_t>(t, REZEDED_TERMINAL_GET_COLS), 1);
    EXPECT_EQ(get<uint16_t>(t, REZEDED_TERMINAL_GET_ROWS), 1);
    EXPECT_EQ(get<uint64_t>(t, REZEDED_TERMINAL_GET_SCROLLBACK_MAX_ROWS), 5'750u);
    EXPECT_EQ(get<uint64_t>(t, REZEDED_TERMINAL_GET_CONTINUATION_MAX_BYTES), 65'536u);
    EXPECT_EQ(get<uint64_t>(t, REZEDED_TERMINAL_GET_KITTY_IMAGE_STORAGE_LIMIT), 0u);
    uint64_t bytes = 0;
    // All bits set is no byte limit at all.
    EXPECT_EQ(rezeded_terminal_get(t.handle(), REZEDED_TERMINAL_GET_SCROLLBACK_MAX_BYTES, &bytes),
              REZEDED_RESULT_NO_VALUE);
    auto graphemes = t.mode(2027);
    ASSERT_TRUE(graphemes);
    EXPECT_TRUE(*graphemes);
    // Grapheme clustering is in the default set too: a full reset keeps it.
    t.write("\x1b"
            "c");
    EXPECT_TRUE(*t.mode(2027));
}

// Column switching can only ever be allowed for the span of one sequence:
// whatever a program writes, the width stays what the daemon set.
TEST(ModelTerminal, GuardKeepsTheWidthWhateverTheProgramWrites) {
    const std::vector<std::string> streams = {
        "\x1b[?40h\x1b[?3h",
        "\x1b[?40;3h",
        "\x1b[?3;40h\x1b[?3h",
        // 0x9B starts a control sequence inside an APC string for the
        // engine's parser; the guard must see it too.
        "\x1b_\x9b?40h\x1b\\\x1b[?3h",
        "\x1bP\x9b?40h\x1b\\\x1b[?3h",
        "\x1b(\x9b?40h\x1b[?3h",
        "\x1b[?40h\x1b[?3l",
    };
    for (const std::string &s : streams) {
        auto made = Terminal::create(100, 30);
        ASSERT_TRUE(made);
        Terminal &t = *made;
        for (size_t split = 0; split <= s.size(); ++split) {
            t.write(std::string_view(s).substr(0, split));
            t.write(std::string_view(s).substr(split));
            EXPECT_EQ(get<uint16_t>(t, REZEDED_TERMINAL_GET_COLS), 100) << split;
            EXPECT_FALSE(*t.mode(40));
        }
    }
}

TEST(ModelTerminal, CursorFormatAndSelection) {
    auto made = Terminal::create(10, 4);
    ASSERT_TRUE(made);
    Terminal &t = *made;
    t.write("ab\r\ncdef");
    auto cursor = t.cursor();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(*cursor, (screen_model::terminal::Cursor{4, 1}));
    auto plain = t.format(REZEDED_FORMAT_PLAIN, 0, false, true);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "ab\ncdef");
    auto sel = t.selected_text(Corner{1, 0}, Corner{2, 1}, false, true);
    ASSERT_TRUE(sel);
    EXPECT_EQ(*sel, "b\ncde"); // both corners are inside the selection
    // A corner outside the screen is the engine's refusal, passed through.
    auto bad = t.selected_text(Corner{10, 0}, Corner{2, 1}, false, true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, REZEDED_RESULT_INVALID_VALUE);
}

TEST(ModelTerminal, WrapFlagsAcrossPagesMatchRowByRow) {
    auto made = Terminal::create(40, 10);
    ASSERT_TRUE(made);
    Terminal &t = *made;
    // Enough rows for several pages, with a soft-wrapped line every third.
    std::string out;
    for (int i = 0; i < 3'000; ++i) {
        if (i % 3 == 0)
            out += std::string(60, char('a' + i % 26)) + "\r\n";
        else
            out += "L" + std::to_string(i) + "\r\n";
    }
    t.write(out);
    auto total = t.total_rows();
    ASSERT_TRUE(total);
    const uint32_t rows = static_cast<uint32_t>(*total);
    std::vector<uint8_t> all;
    ASSERT_TRUE(t.read_wraps(0, rows, all));
    ASSERT_EQ(all.size(), rows);
    size_t wrapped = 0;
    for (uint32_t r = 0; r < rows; ++r) {
        std::vector<uint8_t> one;
        ASSERT_TRUE(t.read_wraps(r, r + 1, one));
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0], all[r]) << r;
        wrapped += all[r];
    }
    EXPECT_GT(wrapped, 900u);
    // Odd ranges that start and end anywhere give the same flags.
    for (uint32_t start = 0; start + 700 < rows; start += 523) {
        std::vector<uint8_t> part;
        ASSERT_TRUE(t.read_wraps(start, start + 700, part));
        EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + start)) << start;
    }
    std::vector<uint8_t> none;
    ASSERT_TRUE(t.read_wraps(5, 5, none));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(t.read_wraps(rows, rows + 1, none));
}

TEST(LibraryText, ReplacesInvalidSequencesOnly) {
    EXPECT_EQ(library_text("plain é"), "plain é");
    EXPECT_EQ(library_text(std::string("a\xff"
                                       "b")),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(library_text(std::string("\xe2\x82")), "\xef\xbf\xbd");
    EXPECT_EQ(take_library_bytes(nullptr, 0), "");
}

} // namespace

} // namespace terminal_test
