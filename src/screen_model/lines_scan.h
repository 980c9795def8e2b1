#pragma once
// The parts of the line numbering that look only at bytes and numbers, never
// at the engine: the scans that cut an output chunk into pieces, the search
// for a needle in a line, and the bookkeeping of rows whose soft-wrap flags
// may have changed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <string_view>

namespace screen_model::lines {

inline constexpr uint8_t kEsc = 0x1B;

// A piece holds at most this many line feeds: one re-count per piece bounds
// the work after sequences the fast scan cannot follow.
inline constexpr uint64_t kPieceNewlines = 2'048;

// The number of non-overlapping occurrences of `needle` in `text`, scanning
// left to right. An empty needle occurs nowhere.
[[nodiscard]] uint64_t occurrences(std::string_view text, std::string_view needle);

// A needle prepared once for counting in many lines: a skip table over its
// bytes, so that a line is mostly stepped through a needle length at a time.
class NeedleCounter {
  public:
    explicit NeedleCounter(std::string_view needle);
    // `occurrences(text, needle)`.
    [[nodiscard]] uint64_t count(std::string_view text) const;

    // Calls `f(position)` for every non-overlapping occurrence in `text`,
    // left to right, while it returns true.
    template <typename F> void each(std::string_view text, F &&f) const {
        const size_t m = needle_.size();
        if (m == 0 || m > text.size()) return;
        const char *begin = text.data();
        const char *p = begin;
        const char *end = begin + text.size();
        while (static_cast<size_t>(end - p) >= m) {
            const char *at = find(p, end);
            if (at == nullptr) return;
            if (!f(static_cast<size_t>(at - begin))) return;
            p = at + m;
        }
    }

  private:
    // The first occurrence in [p, end), or null; the needle is not empty.
    [[nodiscard]] const char *find(const char *p, const char *end) const;

    std::string_view needle_;
    std::array<uint32_t, 256> skip_{};
};

// The column tracker of the fast scan: the cursor column after the bytes
// written so far, while only text, CR, LF and SGR sequences were seen.
struct ColumnTracker {
    static constexpr uint8_t kText = 0;
    static constexpr uint8_t kEscape = 1;
    static constexpr uint8_t kControl = 2;
    static constexpr uint8_t kUnset = 3;

    uint32_t column = 0;
    uint8_t state = kUnset;

    bool set() const { return state != kUnset; }
    void unset() {
        state = kUnset;
        column = 0;
    }
};

struct FastScan {
    size_t end = 0;          // the first byte not accepted
    uint64_t newlines = 0;   // line feeds in the piece so far
    bool piece_done = false; // the piece ended on its last allowed line feed
};

// Runs the fast scan over bytes[start, ...): text that stays left of the
// last column, CR, LF and SGR sequences. Stops at the first byte it cannot
// follow (`end` names it), at the line feed that brings the piece's count to
// kPieceNewlines (included, `piece_done` set), or at the end. The tracker is
// left as it stands after the accepted bytes.
[[nodiscard]] FastScan fast_scan(std::span<const uint8_t> bytes, size_t start, uint64_t newlines,
                                 uint16_t cols, ColumnTracker &tracker);

// The line feeds in the bytes.
[[nodiscard]] uint64_t count_line_feeds(std::span<const uint8_t> bytes);

struct SlowCut {
    size_t end = 0;
    uint64_t newlines = 0;
    bool escape_seen = false;
};

// The end of a slow piece that begins (or goes on) at `start`: up to and
// including the line feed that brings the piece's count to kPieceNewlines,
// or the end of the bytes; notes whether an ESC occurs on the way.
[[nodiscard]] SlowCut slow_cut(std::span<const uint8_t> bytes, size_t start, uint64_t newlines,
                               bool escape_seen);

// The erase sequences that a pending wait must see the screen before.
enum class EraseKind : uint8_t { None, Below, Screen, Scrollback, Reset };

struct Erase {
    size_t at = 0;  // where the sequence begins
    size_t end = 0; // one past its last byte
    EraseKind kind = EraseKind::None;
};

// The first erase sequence in bytes[from, ...): ESC [ J, ESC [ 0 J,
// ESC [ 2 J, ESC [ 3 J, each also with "?" after "[", and ESC c. Sequences
// with more than one digit are not erase sequences here. Kind None when
// there is none.
[[nodiscard]] Erase next_erase(std::span<const uint8_t> bytes, size_t from);

// Whether the bytes hold a DEC private mode set (ESC [ ? digits and ";"
// then "h") naming 47, 1047 or 1049: a switch to the alternate screen.
[[nodiscard]] bool sets_alternate_screen(std::span<const uint8_t> bytes);

// Half-open ranges of absolute rows whose soft-wrap flags may have changed,
// ascending and disjoint. Rows outside them are known not to be wrapped.
class DirtyRanges {
  public:
    struct Range {
        uint64_t start = 0;
        uint64_t end = 0;
        bool operator==(const Range &) const = default;
    };

    void clear() { ranges_.clear(); }
    bool empty() const { return ranges_.empty(); }
    const std::deque<Range> &ranges() const { return ranges_; }

    // Marks [start, end) dirty, folding in the ranges it reaches.
    void mark(uint64_t start, uint64_t end);

    // Hands every dirty part of [lo, hi) to `wrapped(from, to)`, which
    // returns how many of those rows are soft-wrapped (negative: an engine
    // code, which ends the walk and is returned with nothing changed past
    // the ranges already taken). Ranges are then forgotten below `hi`: a
    // range that ends at or before it is removed, one that reaches beyond
    // starts at `hi`. Returns the wrapped rows in all, or the code.
    template <typename F> int64_t take(uint64_t lo, uint64_t hi, F &&wrapped) {
        int64_t total = 0;
        while (!ranges_.empty() && ranges_.front().start < hi) {
            Range &r = ranges_.front();
            const uint64_t from = r.start > lo ? r.start : lo;
            const uint64_t to = r.end < hi ? r.end : hi;
            if (from < to) {
                const int64_t n = wrapped(from, to);
                if (n < 0) return n;
                total += n;
            }
            if (r.end <= hi) {
                ranges_.pop_front();
            } else {
                r.start = hi;
                break;
            }
        }
        return total;
    }

  private:
    std::deque<Range> ranges_;
};

} // namespace screen_model::lines
