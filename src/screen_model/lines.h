#pragma once
// Stable numbering of the primary screen's logical lines, the text waits
// that search them, and the write side that keeps both right while output
// scrolls, is trimmed, reflows and is rebuilt.
//
// A logical line is a row with the rows it soft-wraps onto. One tracked
// grid reference, the anchor, pins a row whose line number is known; every
// other number follows by counting line starts from it, so the scrollback is
// never walked as a whole. Absolute rows (screen row + base) stay put while
// the engine trims the oldest rows; `base` grows by what was trimmed.
//
// When numbers cannot be kept continuous the epoch changes, so that a
// client's line cursor {epoch, line} from before never names another line.
//
// Everything here runs on the thread that owns the live terminal.

#include "protocol/proto.h"
#include "pty/output.h"
#include "screen_model/fingerprint.h"
#include "screen_model/lines_scan.h"
#include "screen_model/screen_model.h"
#include "screen_model/terminal.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace screen_model::lines {

using terminal::LibraryCode;
using terminal::Result;
using terminal::Terminal;

// Line text a reply carries at most, separators included.
inline constexpr uint64_t kReplyTextBytes = 524'289;
// The anchor jumps to the end of the scrollback once it grew this far past.
inline constexpr uint32_t kAnchorLagRows = 1'024;
// Pending waits are searched during long output after this many line feeds.
inline constexpr uint64_t kSearchNewlines = 4'096;
// Rows of one block of the backward walk.
inline constexpr uint32_t kWalkBlockRows = 256;

inline constexpr std::string_view kNotNumberedPrefix =
    "dorvane: screen lines were not numbered: zirozodevo result ";
inline constexpr std::string_view kSearchFailedPrefix =
    "dorvane: a screen wait's search failed: zirozodevo result ";
inline constexpr std::string_view kLinesNotReadPrefix =
    "dorvane: a screen wait's lines were not read: zirozodevo result ";
inline constexpr std::string_view kNotJoinedPrefix =
    "dorvane: rebuilt screen lines were not joined: zirozodevo result ";
inline constexpr std::string_view kDifferLine =
    "dorvane: rebuilt screen lines differ from those they would join\n";

// One line on stderr: the prefix and the engine code.
void log_code(std::string_view prefix, LibraryCode code);
void log_line(std::string_view text);

struct Anchor {
    DirtyRanges dirty;
    terminal::TrackedRef ref; // column 0 of the anchor row
    uint64_t line = 0;        // the line that starts at or covers the anchor row
    uint64_t base = 0;        // absolute row = screen row + base
    uint32_t row = 0;         // the anchor's screen row as last observed
};

struct LastLineRow {
    bool present = false;
    uint32_t row = 0;
    bool operator==(const LastLineRow &) const = default;
};

// The numbering of the present screen.
struct Layout {
    // (row, line) of every line start from the lowest numbered row on.
    std::vector<std::pair<uint32_t, uint64_t>> starts;
    LastLineRow last;
    uint64_t epoch = 0;
    uint64_t first = 0;
    uint64_t end = 0;
    uint64_t mutable_from = 0;
    bool open = false;
    uint64_t anchor_line = 0;
    uint32_t anchor_row = 0;
    uint32_t cursor_row = 0;
    uint16_t cursor_col = 0;
    uint16_t cols = 0;
    uint32_t total = 0;
    bool complete = false;

    [[nodiscard]] uint64_t line_containing(uint32_t row) const;
    [[nodiscard]] uint64_t line_at(uint32_t row) const;
    // The row where a line starts, when it is among the starts.
    [[nodiscard]] std::optional<uint32_t> start_row(uint64_t line) const;
    // The line of the first start, or `end` when there is none.
    [[nodiscard]] uint64_t first_start_line() const {
        return starts.empty() ? end : starts.front().second;
    }
};

// The last row of the last line: the rows from the cursor on, when they
// hold text, else the row above the cursor.
[[nodiscard]] Result<LastLineRow> last_line_row(Terminal &t, uint32_t cursor_row, uint32_t total,
                                                uint16_t cols);

struct Wait {
    WaitRequest request;
    // Occurrences already accounted for, per line; a missing line is 0.
    std::unordered_map<uint64_t, uint64_t> memo;
    uint64_t searched_epoch = 0; // 0: never searched
    uint64_t floor = 0;
    uint64_t next = 0;
};

// The primary numbering as it stood when the program switched to the
// alternate screen.
struct AlternateSummary {
    static constexpr uint8_t kNone = 2;
    uint64_t epoch = 0;
    uint64_t first = 0;
    uint64_t end = 0;
    uint64_t mutable_from = 0;
    bool open = false;
    uint8_t state = kNone;
    bool present() const { return state != kNone; }
};

class Lines {
  public:
    // ---- numbering ----

    // (Re)starts the numbering at the top of the screen in a new epoch.
    // With `start_lost` the first whole line is 1 (0 is the lost one).
    void place(Terminal &t, bool start_lost);
    [[nodiscard]] Result<void> advance_to(Terminal &t, uint32_t target);
    [[nodiscard]] Result<Layout> layout(Terminal &t, bool bounded, uint64_t lowest);
    [[nodiscard]] Result<std::vector<std::string>> texts(Terminal &t, const Layout &layout,
                                                         uint64_t from, uint64_t to);
    // The texts of [from, to) as one text, each line followed by a line
    // feed (no line holds one), and where each line begins in it.
    [[nodiscard]] Result<void> joined_texts(Terminal &t, const Layout &layout, uint64_t from,
                                            uint64_t to, std::string &joined,
                                            std::vector<size_t> &offsets);
    [[nodiscard]] Result<ScreenLines> read(Terminal &t, uint64_t limit,
                                           std::optional<proto::LineCursorFrame> cursor);

    // ---- waits ----

    void add_wait(Terminal &t, WaitRequest request);
    void search_waits(Terminal &t);
    // Answers every pending wait whose sink still wants it; drops the rest.
    void end_waits(WaitOutcome outcome);

    // ---- write side ----

    void write(Terminal &t, std::span<const uint8_t> chunk);
    void write(Terminal &t, std::string_view chunk) {
        write(t, std::span(reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size()));
    }
    // Re-finds the anchor after a resize; true when the numbering was lost.
    [[nodiscard]] bool settle_after_reflow(Terminal &t);
    // The numbering's reaction to a resize the terminal took.
    void resized(Terminal &t);
    [[nodiscard]] Result<Fingerprint> print(Terminal &t);
    // Fingerprints the numbering before its terminal is dropped.
    void let_go(Terminal &t, uint64_t seq);
    // Replays retained output into a fresh terminal, joining the old
    // numbering when the fingerprint says the lines are the same.
    void rebuilt(Terminal &t, uint64_t first_seq, bool ended_with_line_feed,
                 std::span<const pty::PtyOutput> chunks);

    // A teardown for staleness: per-terminal state goes; the epoch counter,
    // the placed flag and a fingerprint stay.
    void drop_terminal_state();

    bool placed() const { return placed_; }
    uint64_t epoch() const { return epoch_; }
    bool search_needed() const { return search_needed_; }
    bool waits_pending() const { return !waits_.empty(); }
    size_t wait_count() const { return waits_.size(); }
    bool has_anchor() const { return anchor_.has_value(); }
    bool alternate_active() const { return alternate_active_; }
    const std::optional<Anchor> &anchor() const { return anchor_; }
    const std::optional<Fingerprint> &fingerprint() const { return fingerprint_; }

  private:
    enum class Piece : uint8_t { Fast, Slow };

    void write_placed(Terminal &t, std::span<const uint8_t> chunk);
    void write_slow(Terminal &t, std::span<const uint8_t> piece, uint64_t newlines,
                    bool escape_seen);
    void write_piece(Terminal &t, std::span<const uint8_t> piece, uint64_t newlines, Piece kind);
    void forget_erased(Terminal &t, EraseKind kind);
    void save_alternate_summary(Terminal &t);
    void left_alternate(Terminal &t);
    void drop_numbering();
    // Whether the top-row reference still stands on row 0; released once
    // it does not.
    [[nodiscard]] bool top_row_valid();

    void fail_waits(std::string_view prefix, LibraryCode code);

    std::optional<terminal::TrackedRef> top_row_;
    std::vector<Wait> waits_;
    std::optional<Anchor> anchor_;
    std::optional<Fingerprint> fingerprint_;
    AlternateSummary summary_;
    ColumnTracker tracker_;
    uint64_t epoch_ = 0;
    uint64_t newlines_since_search_ = 0;
    uint32_t height_ = 0;
    uint32_t total_ = 0;
    bool placed_ = false;
    bool alternate_active_ = false;
    bool search_needed_ = false;
    // Scratch for wrap flags, kept to spare an allocation per read.
    std::vector<uint8_t> wraps_;
    // Scratch of the wait search, kept to spare allocations per pass.
    std::string search_text_;
    std::vector<size_t> search_offsets_;
};

} // namespace screen_model::lines
