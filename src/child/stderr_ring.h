#pragma once
// The agent's standard error, kept as numbered base64 chunks in a bounded
// ring. Chunks follow reads, not lines. The newest chunk is always kept;
// older ones are evicted while more than kStderrRingBytes raw bytes are
// retained, and what was evicted before a client acknowledged it is summed
// up in the gap record, so a reattaching client can be told what it missed.
//
// The ring lives in the session state and is guarded by the state lock.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace child {

inline constexpr size_t kStderrChunkBytes = 4096;
inline constexpr uint64_t kStderrRingBytes = 65536;

struct StderrChunk {
    std::string text; // base64 of the raw bytes
    uint64_t seq = 0;
    uint64_t raw_len = 0;
};

struct StderrGap {
    uint64_t through = 0; // sequence number of the newest evicted chunk
    uint64_t bytes = 0;   // raw bytes evicted since the gap was last cleared
};

struct StderrRing {
    std::optional<StderrGap> gap;
    std::deque<StderrChunk> chunks;
    uint64_t bytes = 0;
    uint64_t next_seq = 1;

    // The stderr high-water mark: 0 before any chunk.
    uint64_t high_water() const { return next_seq - 1; }

    // Numbers and keeps one read's bytes (1 to kStderrChunkBytes of them)
    // and evicts the oldest chunks beyond the bound. Returns the new chunk.
    const StderrChunk &push(std::span<const uint8_t> raw);

    // A client has seen everything through `upto`.
    void truncate_upto(uint64_t upto);
};

// Where the stderr reader hands each read. Called with no lock held; the
// implementation takes the state lock, pushes into the ring and offers the
// chunk to the owner as one step, so sequence numbers reach the owner in
// order.
class StderrSink {
  public:
    virtual ~StderrSink() = default;
    virtual void on_chunk(std::span<const uint8_t> raw) = 0;
};

// Reads the agent's stderr until end of file or a read error (neither is
// reported), one chunk per read, then closes `fd`.
void stderr_pump(int fd, StderrSink &sink);

} // namespace child
