// SGR parameter lists as the bulk path reads them whole (256 colours of three
// fields, direct colours of five, lists of exactly sixteen bytes) against the
// one-byte steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "stream/stream.h"
#include "support/effort.h"
#include "support/recording_handler.h"
#include "support/stream_traces.h"

namespace sgr_shapes_test {

namespace {

using Stream = terminal::stream::Stream<test_support::RecordingHandler>;

using test_support::referenceTrace;
using test_support::splitTrace;

// Sequences around the shapes read unrolled: two and four separators with
// empty, long and saturating fields and colons anywhere, and lists of 15 to 17
// bytes (sixteen is the edge of the classified window), each followed by a
// character, another sequence or a line end.
std::string sgrShapeStream(std::mt19937 &rng, size_t len) {
    static const char *const kFields[] = {"",    "0",   "2",     "5",        "38",
                                          "48",  "58",  "255",   "1",        "99",
                                          "100", "007", "65535", "12345678", "99999"};
    std::string s;
    while (s.size() < len) {
        switch (rng() % 4) {
        case 0:
        case 1: {
            s += "\x1b[";
            const unsigned fields = 1 + rng() % 7;
            for (unsigned f = 0; f < fields; ++f) {
                if (f != 0) s += rng() % 8 == 0 ? ':' : ';';
                s += kFields[rng() % std::size(kFields)];
            }
            // The list must start with a digit to take the bulk path.
            if (s.back() == '[') s += '1';
            s += rng() % 6 == 0 ? 'H' : 'm';
            break;
        }
        case 2: {
            // Direct colours of three-digit values: exactly sixteen bytes.
            s += rng() % 2 ? "\x1b[38;2;" : "\x1b[48;2;";
            for (int c = 0; c < 3; ++c) {
                if (c != 0) s += ';';
                s += std::to_string(100 + rng() % 156);
            }
            s += 'm';
            break;
        }
        default:
            s += rng() % 4 == 0 ? "\r\n" : std::string(1, char('!' + rng() % 94));
            break;
        }
    }
    return s;
}

TEST(SgrShapes, BulkReadMatchesTheByteStepsForEverySplit) {
    std::mt19937 rng(23230);
    const int rounds = test_support::scaled(400, 4);
    for (int round = 0; round < rounds; ++round) {
        const std::string bytes = sgrShapeStream(rng, round % 40 == 0 ? 9000 : 1 + rng() % 600);
        const auto reference = referenceTrace(bytes);
        ASSERT_EQ(splitTrace(bytes, rng, 1), reference) << "round " << round;
        for (int split = 0; split < 3; ++split)
            ASSERT_EQ(splitTrace(bytes, rng, 12), reference)
                << "round " << round << " split " << split;
    }
}

} // namespace

} // namespace sgr_shapes_test
