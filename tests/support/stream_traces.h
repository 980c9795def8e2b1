// The action traces of one byte stream, fed as the one-byte reference steps
// or through the main loop in random pieces, for tests that hold a fast path
// to the byte steps.
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "stream/stream.h"
#include "support/recording_handler.h"

namespace test_support {

using TraceStream = terminal::stream::Stream<RecordingHandler>;

inline std::vector<std::string> referenceTrace(const std::string &bytes) {
    TraceStream s;
    for (unsigned char b : bytes)
        s.stepReference(b);
    return s.handler.trace;
}

// Up to `max_pieces` writes, cut at random places (1: the whole at once).
inline std::vector<std::string> splitTrace(const std::string &bytes, std::mt19937 &rng,
                                           unsigned max_pieces) {
    TraceStream s;
    std::vector<size_t> cuts;
    const unsigned pieces = 1 + rng() % max_pieces;
    for (unsigned i = 1; i < pieces; ++i)
        cuts.push_back(rng() % (bytes.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    size_t at = 0;
    for (size_t cut : cuts) {
        s.consumeInput(std::string_view(bytes).substr(at, cut - at));
        at = cut;
    }
    s.consumeInput(std::string_view(bytes).substr(at));
    return s.handler.trace;
}

} // namespace test_support
