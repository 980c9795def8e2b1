#pragma once
// The last program-status report (OSC 7501) found in evicted PTY output.
//
// A client that attaches late replays only the retained output; when the
// agent's last status report has already been evicted, the copy of the
// retained output carries it instead. Evicted chunks are scanned in order;
// a report split across chunks is carried over in `pending`. A prompt mark
// (OSC 133 "A") seen after the stored report is appended to it once, so the
// replayed report is followed by the prompt state.
//
// Lives inside the PTY state and is touched only under the PTY state lock.
//
// Text limits are counted in units: the UTF-16 code units of the bytes
// decoded as UTF-8 with every invalid sequence replaced by U+FFFD. The same
// count serves the lean resync cover.

#include "pty/escape_scan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace status_report {

// What lossy UTF-8 decoding makes of some bytes: its UTF-16 code units and
// its length in bytes (each replacement character is 3 bytes).
struct TextMeasure {
    uint64_t units = 0;
    uint64_t decoded_bytes = 0;
};
[[nodiscard]] TextMeasure measure(std::string_view bytes);

// Whether `bytes` are at most `limit` units. Decodes only when the byte
// count alone cannot tell.
[[nodiscard]] bool units_within(std::string_view bytes, uint64_t limit);

// Longest OSC 7501 report or prompt sequence taken, in units.
inline constexpr uint64_t kMaxSequenceUnits = 4'096;
// Longest unterminated tail carried over to the next chunk, in units.
inline constexpr uint64_t kMaxPendingUnits = 4'095;

inline constexpr std::string_view kReportIntro = "\x1b]7501;";
inline constexpr std::string_view kPromptIntro = "\x1b]133;";
inline constexpr std::string_view kIconTitleIntro = "\x1b]0;";
inline constexpr std::string_view kTitleIntro = "\x1b]2;";
inline constexpr std::string_view kPromptMark = "\x1b]133;A\x07";

class EvictedStatusReport {
  public:
    // Scans one evicted chunk.
    void consume(uint64_t seq, std::string_view bytes);
    // The same with a given variant of the vector scans (for tests).
    void consume_with(const escape_scan::Variant &scan, uint64_t seq, std::string_view bytes);
    // The same looking at every ESC: the reference the vector path must
    // match for any bytes and any split of them.
    void consume_bytewise(uint64_t seq, std::string_view bytes);

    // The stored report (raw bytes from its ESC through its terminator,
    // perhaps followed by one prompt mark), or none.
    const std::optional<std::string> &report() const { return report_; }
    // The sequence number of the evicted chunk in which the report ended.
    uint64_t seq() const { return seq_; }
    bool prompt_marked() const { return prompt_marked_; }
    const std::string &pending() const { return pending_; }

  private:
    // Scans from the first byte; `Finder` says where the next ESC worth a
    // look and the next BEL or ESC are.
    template <class Finder> void scan(uint64_t seq, std::string_view data, const Finder &finder);

    std::string pending_;
    std::optional<std::string> report_;
    uint64_t seq_ = 0;
    bool prompt_marked_ = false;
};

} // namespace status_report
