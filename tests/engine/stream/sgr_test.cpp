// The SGR parser: the attributes each parameter list yields, read both
// directly and from the list the stream hands over for CSI ... m, and the
// properties that hold for any list and colon mask.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "stream/sgr.h"
#include "stream/stream.h"
#include "support/recording_handler.h"

namespace sgr_test {

namespace {

using terminal::sgr::Attribute;
using terminal::sgr::Parser;
using test_support::RecordingHandler;

// A parameter list as the CSI parser records it: every ';' or ':' ends a
// parameter (an empty one is 0), ':' sets the parameter's colon bit, and the
// digits after the last separator count only when there are some.
struct List {
    std::vector<uint16_t> params;
    uint32_t colon_mask = 0;
};

List listOf(std::string_view text) {
    List l;
    uint32_t acc = 0;
    bool digits = false;
    for (char c : text) {
        if (c == ';' || c == ':') {
            if (c == ':') l.colon_mask |= 1u << l.params.size();
            l.params.push_back(uint16_t(acc));
            acc = 0;
            digits = false;
        } else {
            acc = std::min<uint32_t>(acc * 10 + uint32_t(c - '0'), 65535);
            digits = true;
        }
    }
    if (digits) l.params.push_back(uint16_t(acc));
    return l;
}

// The attributes the recording handler reads from the list the stream hands
// over, checked to be the same on the stream's three ways to a CSI: the
// vector path (the sequence with text after it), the parameter loop (the
// sequence alone at the end of a write) and the one-byte table step.
std::string readWithStream(std::string_view text) {
    const std::string seq = "\x1b[" + std::string(text) + "m";
    const std::string padded = seq + std::string(32, 'x');
    terminal::stream::Stream<RecordingHandler> alone, fast, table;
    alone.consumeInput(seq);
    fast.consumeInput(padded);
    for (char c : seq)
        table.stepReference(uint8_t(c));
    EXPECT_EQ(alone.handler.attributes.size(), 1u) << text;
    EXPECT_EQ(fast.handler.attributes, alone.handler.attributes) << text;
    EXPECT_EQ(table.handler.attributes, alone.handler.attributes) << text;
    return alone.handler.attributes.empty() ? "" : alone.handler.attributes[0];
}

struct Case {
    const char *name;
    const char *params; // between ESC [ and m
    const char *attributes;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SgrList : public ::testing::TestWithParam<Case> {};

TEST_P(SgrList, YieldsTheseAttributes) {
    const Case &c = GetParam();
    const List l = listOf(c.params);
    EXPECT_EQ(RecordingHandler::readAttributes(l.params, l.colon_mask), c.attributes);
    EXPECT_EQ(readWithStream(c.params), c.attributes);
}

// clang-format off
const Case kCases[] = {
    // Resets.
    {"empty_list", "", "reset"},
    {"zero", "0", "reset"},
    {"one_empty_parameter", ";", "reset"},
    {"empty_between", "1;;3", "bold | reset | italic"},
    // Single codes and the four colour ranges at their edges.
    {"several", "1;3;4", "bold | italic | underline_style 1"},
    {"every_single_code",
     "2;5;6;7;8;9;21;22;23;24;25;27;28;29;39;49;53;55;59",
     "faint | blink | blink | inverse | invisible | strikethrough | underline_style 2 | "
     "bold_faint_off | italic_off | underline_style 0 | blink_off | inverse_off | invisible_off | "
     "strikethrough_off | fg_default | bg_default | overline | overline_off | underline_color_off"},
    {"colour_ranges", "30;37;40;47;90;97;100;107",
     "fg_basic 0 | fg_basic 7 | bg_basic 0 | bg_basic 7 | fg_bright 8 | fg_bright 15 | "
     "bg_bright 8 | bg_bright 15"},
    {"bright_fg", "91", "fg_bright 9"},
    {"bright_bg", "107", "bg_bright 15"},
    // Unknown codes: each one covers the rest of the list, which is then
    // read on one by one.
    {"unknown_codes", "10;26;60;108;65535",
     "unrecognized 10,26,60,108,65535 | unrecognized 26,60,108,65535 | "
     "unrecognized 60,108,65535 | unrecognized 108,65535 | unrecognized 65535"},
    {"around_ranges", "29;38;50;89;98;99", "strikethrough_off | unrecognized 38,50,89,98,99 | "
     "unrecognized 50,89,98,99 | unrecognized 89,98,99 | unrecognized 98,99 | unrecognized 99"},
    // Underline styles.
    {"underline_curly", "4:3", "underline_style 3"},
    {"underline_none", "4:0", "underline_style 0"},
    {"underline_dashed", "4:5", "underline_style 5"},
    {"underline_large_is_single", "4:9", "underline_style 1"},
    {"underline_sub_group", "4:3:1", "unrecognized 4,3,1"},
    {"underline_colon_at_end", "4:", "unrecognized 4"},
    {"underline_then_more", "4;4:2;1", "underline_style 1 | underline_style 2 | bold"},
    // Indexed colours.
    {"fg_index_low_8_bits", "38;5;300", "fg_index 44"},
    {"bg_index", "48;5;17", "bg_index 17"},
    {"underline_index", "58;5;9", "underline_color_index 9"},
    {"index_colon_form", "38:5:196", "fg_index 196"},
    {"index_without_value", "38;5", "unrecognized 38,5 | blink"},
    {"colour_code_alone", "38", "unrecognized 38"},
    {"unknown_selector", "48;7;1", "unrecognized 48,7,1 | inverse | bold"},
    // Direct colours.
    {"fg_rgb_semicolons", "38;2;255;128;0", "fg_rgb 255 128 0"},
    {"fg_rgb_colons", "38:2:255:128:0", "fg_rgb 255 128 0"},
    {"fg_rgb_colour_space", "38:2:0:255:128:0", "fg_rgb 255 128 0"},
    {"fg_rgb_empty_colour_space", "38:2::255:128:0", "fg_rgb 255 128 0"},
    {"bg_rgb", "48:2:1:2:3", "bg_rgb 1 2 3"},
    {"underline_rgb", "58;2;4;5;6", "underline_color_rgb 4 5 6"},
    {"rgb_then_code", "38;2;1;2;3;1", "fg_rgb 1 2 3 | bold"},
    {"rgb_colons_then_code", "38:2:1:2:3;1", "fg_rgb 1 2 3 | bold"},
    {"rgb_low_8_bits", "38;2;300;0;256", "fg_rgb 44 0 0"},
    {"rgb_too_short_read_again", "38;2;1;2", "unrecognized 38,2,1,2 | faint | bold | faint"},
    {"rgb_colon_group_too_short", "38:2:1:2;5", "unrecognized 38,2,1,2,5 | blink"},
    {"rgb_colon_group_too_long", "38:2:1:2:3:4:5;1", "unrecognized 38,2,1,2,3,4,5,1 | bold"},
    {"rgb_colon_after_code_only", "38:2;1;2;3", "unrecognized 38,2,1,2,3 | bold | faint | italic"},
    {"underline_and_colour", "4:3;58:2::255:0:0", "underline_style 3 | underline_color_rgb 255 0 0"},
    {"index_and_rgb", "38;5;196;48;2;10;20;30", "fg_index 196 | bg_rgb 10 20 30"},
    // Colon groups after codes that take none are skipped whole.
    {"colon_group_then_code", "1:2;3", "unrecognized 1,2 | italic"},
    {"longer_colon_group", "3:1:2;1", "unrecognized 3,1,2 | bold"},
    {"colon_group_at_end", "0:", "unrecognized 0"},
    {"colon_group_cut_at_end", "7:1:", "unrecognized 7,1"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Sgr, SgrList, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Masks the stream never produces: bits past the list and past 24.
TEST(SgrMask, BitsPastTheListOrPastTwentyFourChangeNothing) {
    struct MaskCase {
        std::vector<uint16_t> params;
        uint32_t mask;
        const char *attributes;
    };
    const MaskCase cases[] = {
        {{1, 2}, 0xFF000000u, "bold | faint"},
        {{4}, 0xFFFFFFFFu, "unrecognized 4"},
        {{38, 2, 1, 2, 3}, 0xFFFFFFFFu, "fg_rgb 1 2 3"},
        {{38, 2, 0, 1, 2, 3}, 0x00FFFFFFu, "fg_rgb 1 2 3"},
        {{4, 3, 1, 7}, 0x00FFFFFFu, "unrecognized 4,3,1,7"},
        {{1, 4, 5}, 0xFFFFFFF8u, "bold | underline_style 1 | blink"},
        {{1, 4, 5}, 0xFFFFFFFAu, "bold | underline_style 5"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RecordingHandler::readAttributes(c.params, c.mask), c.attributes)
            << "mask " << std::hex << c.mask;

    // Twenty-four parameters all followed by ':' form one group, cut at the
    // end of the list.
    std::vector<uint16_t> all(24, 1);
    std::string want = "unrecognized 1";
    for (int i = 1; i < 24; ++i)
        want += ",1";
    EXPECT_EQ(RecordingHandler::readAttributes(all, 0xFFFFFFFFu), want);
}

std::vector<std::string> attributesOf(std::span<const uint16_t> params, uint32_t mask) {
    Parser p(params, mask);
    std::vector<std::string> out;
    while (auto a = p.next())
        out.push_back(RecordingHandler::describe(*a));
    return out;
}

// Any list of up to 24 parameters with any mask: every step advances, the
// iteration ends, every unrecognized attribute covers a part of the list
// that reaches its end or ends where a colon group does, and only the mask
// bits of the list's first parameters count. The list lives in its own heap
// block, so a read past it shows under AddressSanitizer.
TEST(SgrProperty, EveryStepAdvancesAndStaysInsideTheList) {
    std::mt19937 rng(20240523);
    static const uint16_t kCodes[] = {0,  1,  2,  4,  5,  21, 22,  24,  30,  38,  39,  48,
                                      49, 53, 58, 59, 90, 97, 100, 107, 108, 255, 256, 300,
                                      3,  7,  9,  29, 37, 40, 47,  55,  60,  99,  6,   8};
    for (int round = 0; round < 20000; ++round) {
        const size_t n = rng() % 25;
        auto block = std::make_unique<uint16_t[]>(n == 0 ? 1 : n);
        std::span<const uint16_t> params(block.get(), n);
        for (size_t i = 0; i < n; ++i)
            block[i] = rng() % 4 == 0 ? uint16_t(rng()) : kCodes[rng() % std::size(kCodes)];
        uint32_t mask = rng();
        if (rng() % 2) mask &= rng(); // fewer colons, more of each path
        if (rng() % 4 == 0) mask = 0;

        Parser p(params, mask);
        size_t calls = 0;
        while (true) {
            const uint32_t before = p.idx();
            auto a = p.next();
            ++calls;
            ASSERT_GT(p.idx(), before) << "round " << round;
            if (!a) break;
            ASSERT_LE(calls, n + 1) << "round " << round;
            ASSERT_LE(unsigned(a->kind), unsigned(Attribute::Kind::fg_index));
            if (a->kind == Attribute::Kind::unrecognized) {
                ASSERT_EQ(a->full().data(), params.data());
                ASSERT_EQ(a->full().size(), n);
                ASSERT_GE(a->partial().size(), 1u);
                ASSERT_LE(a->from + a->partial().size(), n);
                // It starts at the parameter this step read.
                ASSERT_EQ(a->from, before);
            }
        }
        // Once used up, the parser stays used up.
        ASSERT_FALSE(p.next().has_value());

        const uint32_t inside = n == 0 ? 0 : mask & ((uint32_t(1) << std::min<size_t>(n, 24)) - 1);
        ASSERT_EQ(attributesOf(params, mask), attributesOf(params, inside))
            << "round " << round << " mask " << std::hex << mask;
    }
}

// Where the first step leaves the index: past a group it read, past a colon
// group it could not use (which ends at the list's last parameter even when
// that one is followed by ':'), or just after the code so that the following
// parameters are read again.
TEST(SgrIndex, WhereTheFirstStepLeavesIt) {
    struct IndexCase {
        const char *params;
        const char *first;
        uint32_t idx;
    };
    // clang-format off
    const IndexCase cases[] = {
        {"38;2", "unrecognized 38,2", 1},
        {"38;2;1;2", "unrecognized 38,2,1,2", 1},
        {"38;2;1;2;3", "fg_rgb 1 2 3", 5},
        {"38:2:1:2:3", "fg_rgb 1 2 3", 5},
        {"38;2:1:2:3", "fg_rgb 1 2 3", 5},
        {"38:2:0:1:2:3", "fg_rgb 1 2 3", 6},
        {"38:2:1:2;3", "unrecognized 38,2,1,2,3", 4},
        {"38:2;1;2;3", "unrecognized 38,2,1,2,3", 2},
        {"38:2:1:2:3:4:5", "unrecognized 38,2,1,2,3,4,5", 7},
        {"38:2:1:2:3:4:5:", "unrecognized 38,2,1,2,3,4,5", 7},
        {"48;5;1", "bg_index 1", 3},
        {"48;5", "unrecognized 48,5", 1},
        {"4:3", "underline_style 3", 2},
        {"4:3:1", "unrecognized 4,3,1", 3},
        {"4:3:1:", "unrecognized 4,3,1", 3},
        {"4:", "unrecognized 4", 1},
        {"1:2:3;4", "unrecognized 1,2,3", 3},
        {"1:2:", "unrecognized 1,2", 3},
    };
    // clang-format on
    for (const auto &c : cases) {
        const List l = listOf(c.params);
        Parser p(l.params, l.colon_mask);
        auto a = p.next();
        ASSERT_TRUE(a.has_value()) << c.params;
        EXPECT_EQ(RecordingHandler::describe(*a), c.first) << c.params;
        EXPECT_EQ(p.idx(), c.idx) << c.params;
    }
}

} // namespace

} // namespace sgr_test
