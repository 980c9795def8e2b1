// The vector variant of the short-run print window against its scalar
// reference: every lane set (and only those) decides and is written, the
// others keep their words bit for bit, and a refused window is untouched.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "handler/print_window.h"
#include "page/cell.h"
#include "support/effort.h"

namespace print_window_test {

namespace {

namespace pw = terminal::stream_terminal::print_window;

using terminal::page::Cell;

// What the print decides on: tag, style, width and link mark.
constexpr uint64_t kMask =
    Cell::kTagMask | Cell::kStyleMask | Cell::kWideMask | Cell::kHyperlinkBit;
constexpr uint64_t kPattern = uint64_t{7} << Cell::kStyleShift;

TEST(PrintWindow, MatchesTheScalarReference) {
    std::mt19937_64 g(42);
    const int rounds = test_support::scaled(20000, 10);
    for (int round = 0; round < rounds; ++round) {
        std::array<uint64_t, pw::kCells> cells;
        // Most lanes match the pattern, so both answers come up often.
        for (uint64_t &c : cells)
            c = g() % 5 == 0 ? g() : (g() & ~kMask) | kPattern;
        const unsigned skip = unsigned(g() % pw::kCells);
        const unsigned count = 1 + unsigned(g() % (pw::kCells - skip));
        const uint32_t lanes = ((1u << count) - 1) << skip;
        uint64_t bytes = 0;
        for (size_t k = 0; k < pw::kCells; ++k)
            bytes |= uint64_t(0x20 + g() % 0x60) << (8 * k);
        const uint64_t base =
            kPattern | (g() & Cell::kSemanticMask) | (g() % 2 ? Cell::kProtectedBit : 0);
        auto vector = cells, scalar = cells;
        const bool vector_ok = pw::write(vector.data(), lanes, bytes, kMask, kPattern, base);
        const bool scalar_ok =
            pw::scalar::write(scalar.data(), lanes, bytes, kMask, kPattern, base);
        ASSERT_EQ(vector_ok, scalar_ok) << "round " << round << " on " << pw::targetName();
        ASSERT_EQ(vector, scalar) << "round " << round << " on " << pw::targetName();
        if (!vector_ok) {
            ASSERT_EQ(vector, cells) << "round " << round;
        }
    }
}

} // namespace

} // namespace print_window_test
