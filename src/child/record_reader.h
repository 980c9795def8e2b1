#pragma once
// Cuts an agent's standard output into records. A line is held whole while
// its bytes (newline included) stay within kHeldRecordBytes; a longer line
// is never held: its bytes stream through the oversized record scanner,
// which decides whether a small substitute can stand in for it. The record
// text is the line without its newline and without one carriage return
// before it.
//
// Lines that fit in one read are handed out as views into the read buffer,
// so the common record costs no copy and no allocation.

#include "base/error.h"
#include "child/oversized.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace child {

inline constexpr size_t kReadBufferBytes = 8192;
inline constexpr size_t kHeldRecordBytes = 8'323'072;
inline constexpr uint64_t kFrameOverheadBytes = 62;
inline constexpr uint64_t kRelayBoundBytes = 16'646'207;

// Whether a held record can be relayed at all: 62 plus its JSON-escaped
// length must stay below the relay bound. The escaped length is computed
// only when the cheap bound (six bytes per byte) does not already settle it.
[[nodiscard]] bool within_relay_bound(std::string_view text);

enum class ReadKind {
    Record,                 // `text`; `replaced` when decoded lossily
    SubstituteNotification, // `text` stands in for an oversized record
    SubstituteResponse,     // `text` stands in for an oversized response
    OversizedNotification,  // dropped; `bytes` is its size
    Unrelayable,            // neither replaceable nor droppable
    CannotBeJson,           // held line over the relay bound; dropped
    ReadError,              // `error`
    EndOfOutput,
};

struct ReadStep {
    ReadKind kind = ReadKind::EndOfOutput;
    std::string_view text; // valid until the next call
    uint64_t bytes = 0;
    bool replaced = false;
    error::Error error;
};

class RecordReader {
  public:
    explicit RecordReader(int fd);

    // The next record, or how the output ended. After ReadError or
    // EndOfOutput the reader must not be asked again.
    ReadStep next();

  private:
    // The bytes of a line that spans reads. Reads go straight into its
    // tail, so a long line is copied once, from the pipe.
    struct Held {
        std::unique_ptr<char[]> data;
        size_t size = 0;
        size_t capacity = 0;
        void reserve(size_t n);
        std::string_view view() const { return {data.get(), size}; }
    };

    bool refill(ReadStep &step); // false: end of file or error (in step)
    bool read_into_held(ReadStep &step);
    ReadStep finish_held(std::string_view line);
    ReadStep scan_rest(std::string_view first);
    ReadStep from_scan(ScanResult result);
    void release_held(size_t last_line);

    int fd_;
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
    Held held_;
    std::string decoded_;
    std::string substitute_;
};

} // namespace child
