// Snapshots of terminal handles through the C interface, for tests that
// check a round trip: the allocating encoder, and the decoder with
// continuation tracking on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "rezeded.h"

namespace test_support {

inline std::vector<uint8_t> encodeSnapshot(RezededTerminal *h) {
    uint8_t *p = nullptr;
    size_t len = 0;
    EXPECT_EQ(rezeded_snapshot_encode_alloc(h, nullptr, &p, &len), 0);
    std::vector<uint8_t> out(p, p + len);
    rezeded_free(nullptr, p, len);
    return out;
}

// The decoded terminal, or null; `max_continuation` sets the decoder's
// continuation limit when given, else its default holds.
inline RezededTerminal *decodeSnapshot(const std::vector<uint8_t> &s,
                                       std::optional<uint64_t> max_continuation = std::nullopt) {
    RezededSnapshotDecoder *d = nullptr;
    EXPECT_EQ(rezeded_snapshot_decoder_new_buf(nullptr, &d, s.data(), s.size()), 0);
    const uint8_t on = 1;
    EXPECT_EQ(rezeded_snapshot_decoder_set(d, REZEDED_SNAPSHOT_DECODER_TRACK_CONTINUATION, &on), 0);
    if (max_continuation) {
        EXPECT_EQ(rezeded_snapshot_decoder_set(d, REZEDED_SNAPSHOT_DECODER_MAX_CONTINUATION,
                                               &*max_continuation),
                  0);
    }
    RezededTerminal *t = nullptr;
    EXPECT_EQ(rezeded_snapshot_decoder_decode(d, &t), 0);
    rezeded_snapshot_decoder_free(d);
    return t;
}

} // namespace test_support
