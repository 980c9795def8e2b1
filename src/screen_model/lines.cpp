/*
 * Turns the terminal's rows into numbered logical lines and serves their text. place() pins an
 * anchor at row 0, advance_to() moves it down while counting line starts, and layout() walks the
 * wrap flags both ways from it to build a Layout. texts() and joined_texts() read line ranges
 * through each_text(), which relies on the rows in that Layout, so a Layout has to be used before
 * the terminal changes. read() ties these together for the primary screen and answers from
 * summary_ plus a fresh rendering while the alternate screen is active.
 */
#include "screen_model/lines.h"

#include "base/diag.h"

#include <algorithm>
#include <string>
#include <unistd.h>

namespace screen_model::lines {

namespace {

constexpr uint32_t kPlain = 0;

void log_text(std::string_view text) { diag::line(text); }

// Clamps instead of wrapping round, so a huge limit added to a start line still gives an upper
// bound at or above that line.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Splits at line feeds; a trailing line feed does not open another piece.
std::vector<std::string> split_rows(std::string_view text) {
    std::vector<std::string> rows;
    size_t at = 0;
    // Empty text gives no rows, while an empty row between two feeds is kept: "a\n\nb" gives "a",
    // "" and "b".
    while (at < text.size()) {
        const size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) {
            rows.emplace_back(text.substr(at));
            break;
        }
        rows.emplace_back(text.substr(at, lf - at));
        at = lf + 1;
    }
    return rows;
}

} // namespace

void log_code(std::string_view prefix, LibraryCode code) {
    std::string line(prefix);
    line += std::to_string(code.code);
    line += '\n';
    log_text(line);
}

void log_line(std::string_view text) { log_text(text); }

// ---- Layout ----

uint64_t Layout::line_containing(uint32_t row) const {
    // No start was found in either direction, so the anchor's line covers the rows.
    if (starts.empty()) return anchor_line;
    // The last start at or above the row.
    auto it = std::upper_bound(starts.begin(), starts.end(), row,
                               [](uint32_t r, const auto &s) { return r < s.first; });
    if (it != starts.begin()) return std::prev(it)->second;
    if (row < anchor_row) return starts.front().second > 0 ? starts.front().second - 1 : 0;
    // The row is at or below the anchor but above the first start, so the anchor's line still
    // covers it.
    return anchor_line;
}

uint64_t Layout::line_at(uint32_t row) const {
    // Rows below the last text map to `end`, one past the last line.
    if (!last.present || row > last.row) return end;
    return line_containing(row);
}

std::optional<uint32_t> Layout::start_row(uint64_t line) const {
    // Rows and line numbers ascend together in `starts`, so the same vector can be searched by
    // line. A line whose first row is not listed gives no result.
    auto it = std::lower_bound(starts.begin(), starts.end(), line,
                               [](const auto &s, uint64_t l) { return s.second < l; });
    if (it == starts.end() || it->second != line) return std::nullopt;
    return it->first;
}

Result<LastLineRow> last_line_row(Terminal &t, uint32_t cursor_row, uint32_t total, uint16_t cols) {
    const LastLineRow above = cursor_row == 0 ? LastLineRow{} : LastLineRow{true, cursor_row - 1};
    if (cursor_row >= total) return above;
    auto text = t.selected_text(
        {0, cursor_row}, {static_cast<uint16_t>(cols > 0 ? cols - 1 : 0), total - 1}, false, true);
    if (!text) return text.error();
    std::string_view s = *text;
    // Trailing feeds only stand for blank rows. Once they are gone, each remaining feed is one row
    // down from the cursor: at cursor row 10, "a\n\nb\n\n" becomes "a\n\nb", so the last row is
    // 12.
    while (!s.empty() && s.back() == '\n')
        s.remove_suffix(1);
    if (s.empty()) return above;
    return LastLineRow{true,
                       cursor_row + static_cast<uint32_t>(std::count(s.begin(), s.end(), '\n'))};
}

// ---- placing and counting ----

void Lines::place(Terminal &t, bool start_lost) {
    // The epoch moves before anything can fail, so cursors from the previous numbering stop
    // matching even when no anchor gets placed.
    ++epoch_;
    anchor_.reset();
    top_row_.reset();
    tracker_.unset();
    search_needed_ = true;
    // Set even if the steps below fail; whether the numbering exists is told by anchor_, and
    // layout() returns kInvalidValue without one.
    placed_ = true;
    auto fail = [&](LibraryCode code) {
        anchor_.reset();
        log_code(kNotNumberedPrefix, code);
    };
    auto cols = t.cols();
    if (!cols) return fail(cols.error());
    auto rows = t.rows();
    if (!rows) return fail(rows.error());
    height_ = *rows;
    auto alternate = t.alternate_active();
    if (!alternate) return fail(alternate.error());
    alternate_active_ = *alternate;
    if (alternate_active_) return;
    auto total = t.total_rows();
    if (!total) return fail(total.error());
    total_ = static_cast<uint32_t>(*total);
    uint64_t line = 0;
    if (start_lost) {
        auto continues = t.continues_row(0);
        if (!continues) return fail(continues.error());
        line = *continues ? 0 : 1;
    }
    auto ref = terminal::TrackedRef::track(t, 0);
    if (!ref) return fail(ref.error());
    Anchor a;
    a.ref = std::move(*ref);
    a.line = line;
    a.base = 0;
    a.row = 0;
    // The wrap flags of the existing rows have not been counted yet, so they are all marked for
    // advance_to() to read.
    if (total_ > 0) a.dirty.mark(0, total_);
    anchor_ = std::move(a);
}

Result<void> Lines::advance_to(Terminal &t, uint32_t target) {
    if (!anchor_) return LibraryCode{terminal::kInvalidValue};
    Anchor &a = *anchor_;
    // The anchor only moves down here; a target at or above it changes nothing.
    if (target <= a.row) return {};
    uint64_t n = target - a.row;
    const uint64_t base = a.base;
    // The dirty ranges are held in absolute rows, so screen rows are shifted by `base` on the way
    // in and back again for the engine: with base 500, screen row 10 is looked up as 510.
    const int64_t wrapped =
        a.dirty.take(a.row + base, target + base, [&](uint64_t from, uint64_t to) -> int64_t {
            wraps_.clear();
            auto r = t.read_wraps(static_cast<uint32_t>(from - base),
                                  static_cast<uint32_t>(to - base), wraps_);
            // Errors share the return value with the counts, so they have to be negative; a code
            // that is not becomes -2.
            if (!r) return r.error().code < 0 ? r.error().code : -2;
            return std::count_if(wraps_.begin(), wraps_.end(), [](uint8_t f) { return f != 0; });
        });
    if (wrapped < 0) return LibraryCode{static_cast<int32_t>(wrapped)};
    // Each row passed makes the next one start a line unless it wraps: moving from row 10 to 20
    // over 3 wrapped rows adds 7 to the line number.
    n -= static_cast<uint64_t>(wrapped);
    if (auto r = a.ref.set(t, target); !r) return r.error();
    a.line += n;
    a.row = target;
    return {};
}

bool Lines::top_row_valid() {
    if (!top_row_) return false;
    auto row = top_row_->row();
    if (row && *row == 0) return true;
    top_row_.reset();
    return false;
}

// Builds the numbering around the anchor, moving the anchor first if it lags. With `bounded`, the
// backward walk ends at the first start whose line is at or below `lowest`, and `complete` then
// normally stays false.
Result<Layout> Lines::layout(Terminal &t, bool bounded, uint64_t lowest) {
    auto cols = t.cols();
    if (!cols) return cols.error();
    auto rows = t.rows();
    if (!rows) return rows.error();
    auto total64 = t.total_rows();
    if (!total64) return total64.error();
    height_ = *rows;
    total_ = static_cast<uint32_t>(*total64);
    const uint32_t total = total_;
    const uint32_t history = total > height_ ? total - height_ : 0;
    // Keeping the anchor no higher than the last scrollback row limits the forward walk to about
    // one screen. With 1000 rows and a height of 40, history is 960 and an anchor at row 100 moves
    // to row 959.
    if (anchor_ && anchor_->row + 1 < history) {
        if (auto r = advance_to(t, history - 1); !r) return r.error();
    }
    const bool top_valid = top_row_valid();
    if (!anchor_) return LibraryCode{terminal::kInvalidValue};
    const Anchor &a = *anchor_;

    Layout out;
    out.epoch = epoch_;
    out.anchor_line = a.line;
    out.anchor_row = a.row;
    out.cols = *cols;
    out.total = total;

    // Backward from the anchor: a row belongs to the line of the row below
    // it, or to the one before when the row below starts a line.
    std::vector<std::pair<uint32_t, uint64_t>> back; // descending rows
    bool anchor_starts = false;
    bool stopped = false;
    uint32_t below = a.row; // the row whose line is known
    uint64_t line_below = a.line;
    while (below > 0 && !stopped) {
        // Reading flags in blocks lets a walk that stops early leave the rest of the scrollback
        // unread.
        const uint32_t lo = below > kWalkBlockRows ? below - kWalkBlockRows : 0;
        wraps_.clear();
        if (auto r = t.read_wraps(lo, below, wraps_); !r) return r.error();
        for (uint32_t row = below; row-- > lo;) {
            // Row `below` starts a line exactly when `row` is not wrapped.
            if (wraps_[row - lo] == 0) {
                if (below == a.row) anchor_starts = true;
                back.emplace_back(below, line_below);
                // Line 0 is the oldest line numbered: rows above it belong
                // to output that was lost before the numbering began.
                if ((bounded && line_below <= lowest) || line_below == 0) {
                    stopped = true;
                    below = row + 1;
                    break;
                }
                --line_below;
            }
            below = row;
        }
    }
    // Row 0 has no row above it whose flag could tell whether it starts a line. While the top-row
    // reference still stands there it is not listed as a start; otherwise the engine is asked.
    if (!stopped && below == 0) {
        out.complete = true;
        bool starts = false;
        if (!top_valid) {
            auto continues = t.continues_row(0);
            if (!continues) return continues.error();
            starts = !*continues;
        }
        if (starts) {
            if (a.row == 0) anchor_starts = true;
            back.emplace_back(0, line_below);
        }
    }
    // The walk collected starts from the bottom up; the binary searches need them ascending.
    out.starts.assign(back.rbegin(), back.rend());

    // Forward from the anchor: each unwrapped row makes the next one start
    // the next line.
    if (total > 0 && a.row + 1 < total) {
        wraps_.clear();
        // The last row is left out because no row below it could start a line.
        if (auto r = t.read_wraps(a.row, total - 1, wraps_); !r) return r.error();
        uint64_t line = a.line;
        for (uint32_t i = 0; i < wraps_.size(); ++i) {
            if (wraps_[i] == 0) out.starts.emplace_back(a.row + i + 1, ++line);
        }
    }

    out.first = out.starts.empty() ? a.line : out.starts.front().second;
    auto cursor = t.cursor();
    if (!cursor) return cursor.error();
    out.cursor_col = cursor->col;
    // The cursor is reported relative to the visible screen; adding the history puts it in the
    // same rows as `starts`.
    out.cursor_row = history + cursor->row;
    auto last = last_line_row(t, out.cursor_row, total, *cols);
    if (!last) return last.error();
    out.last = *last;
    // Without any text, the anchor's line is counted only if it began above the anchor row; if it
    // starts right there, `end` is its own number.
    if (!out.last.present)
        out.end = a.line + (anchor_starts ? 0 : 1);
    else
        out.end = out.line_containing(out.last.row) + 1;
    out.end = std::max(out.end, out.first);
    out.mutable_from = std::max(out.first, std::min(out.end, out.line_at(history)));
    // The last line is open only while the cursor stands on its last row; once the cursor is below
    // the text, it is closed.
    out.open = out.last.present && out.last.row == out.cursor_row;
    return out;
}

namespace {

// Hands each line of [from, to) to `emit` as a view valid for the call: a
// one-row line is the row with its trailing spaces trimmed, a wrapped one
// its rows unwrapped. One engine read covers every one-row line; only
// wrapped lines are read apart.
template <typename F>
Result<void> each_text(Terminal &t, const Layout &layout, uint64_t from, uint64_t to, F &&emit) {
    // This has to come before the lookup, since an empty range at `end` has no start row to find.
    if (from >= to) return {};
    const auto first_row = layout.start_row(from);
    if (!first_row) return LibraryCode{terminal::kInvalidValue};
    uint32_t last_row = 0;
    // The final line has no following start to bound it, so it ends at the last text row. `to`
    // must not exceed layout.end, or the loop below would step past the known starts.
    if (to >= layout.end) {
        if (!layout.last.present) return LibraryCode{terminal::kInvalidValue};
        last_row = layout.last.row;
    } else {
        const auto next = layout.start_row(to);
        if (!next || *next == 0) return LibraryCode{terminal::kInvalidValue};
        last_row = *next - 1;
    }
    if (last_row < *first_row) return LibraryCode{terminal::kInvalidValue};
    const uint16_t last_col = layout.cols > 0 ? layout.cols - 1 : 0;
    auto all = t.selected_text({0, *first_row}, {last_col, last_row}, false, false);
    if (!all) return all.error();
    const std::string_view text = *all;

    // Rows are visited in ascending order: a cursor walks the read text
    // once. A row past the text's last line feed is empty.
    uint32_t row_index = 0;
    size_t row_at = 0;
    auto row_text = [&](uint32_t index) {
        while (row_index < index && row_at < text.size()) {
            const size_t lf = text.find('\n', row_at);
            row_at = lf == std::string_view::npos ? text.size() : lf + 1;
            ++row_index;
        }
        if (row_index < index) return std::string_view();
        const size_t lf = text.find('\n', row_at);
        return text.substr(row_at,
                           lf == std::string_view::npos ? std::string_view::npos : lf - row_at);
    };

    auto it = std::lower_bound(layout.starts.begin(), layout.starts.end(), from,
                               [](const auto &s, uint64_t l) { return s.second < l; });
    // `starts` holds consecutive line numbers, so advancing the iterator once per line keeps both
    // on the same line.
    for (uint64_t line = from; line < to; ++line, ++it) {
        const uint32_t a = it->first;
        uint32_t b = last_row;
        if (line + 1 < to) b = std::next(it)->first - 1;
        if (a == b) {
            std::string_view row = row_text(a - *first_row);
            while (!row.empty() && row.back() == ' ')
                row.remove_suffix(1);
            emit(row);
            continue;
        }
        auto joined = t.selected_text({0, a}, {last_col, b}, true, true);
        if (!joined) return joined.error();
        std::string wrapped = std::move(*joined);
        // Leaves no line feed inside a line, which joined_texts() needs for its separators to be
        // unambiguous.
        std::erase(wrapped, '\n');
        emit(std::string_view(wrapped));
    }
    return {};
}

} // namespace

Result<std::vector<std::string>> Lines::texts(Terminal &t, const Layout &layout, uint64_t from,
                                              uint64_t to) {
    std::vector<std::string> out;
    if (from < to) out.reserve(to - from);
    auto r = each_text(t, layout, from, to, [&](std::string_view line) { out.emplace_back(line); });
    if (!r) return r.error();
    return out;
}

Result<void> Lines::joined_texts(Terminal &t, const Layout &layout, uint64_t from, uint64_t to,
                                 std::string &joined, std::vector<size_t> &offsets) {
    // Both outputs are refilled from scratch; after an error they may hold the lines handed over
    // before it.
    joined.clear();
    offsets.clear();
    return each_text(t, layout, from, to, [&](std::string_view line) {
        // offsets[i] belongs to line from + i: "ab" and "c" give "ab\nc\n" with offsets 0 and 3.
        offsets.push_back(joined.size());
        joined += line;
        joined += '\n';
    });
}

Result<ScreenLines> Lines::read(Terminal &t, uint64_t limit,
                                std::optional<proto::LineCursorFrame> cursor) {
    bool alternate = alternate_active_;
    // A set flag is enough; when it is clear the engine is asked, so a switch not yet recorded
    // here is noticed too.
    if (!alternate) {
        auto screen = t.alternate_active();
        if (!screen) return screen.error();
        alternate = *screen;
    }
    if (alternate) {
        // No primary numbering was saved for this epoch, so an empty one is set up in a new epoch.
        // Its state 1 makes present() true, and later reads reuse it while the epoch stays the
        // same.
        if (!summary_.present() || summary_.epoch != epoch_) {
            ++epoch_;
            anchor_.reset();
            summary_ = AlternateSummary{epoch_, 0, 0, 0, false, 1};
        }
        auto rendered = t.format(kPlain, 0, true, true);
        if (!rendered) return rendered.error();
        std::string_view s = *rendered;
        while (!s.empty() && s.back() == '\n')
            s.remove_suffix(1);
        std::vector<std::string> lines = split_rows(s);
        if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - ptrdiff_t(limit));
        uint64_t bytes = 0;
        size_t keep = 0;
        // Counts from the bottom, so the newest rows survive the byte cap.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (bytes + it->size() + 1 > kReplyTextBytes) break;
            bytes += it->size() + 1;
            ++keep;
        }
        lines.erase(lines.begin(), lines.end() - ptrdiff_t(keep));
        ScreenLines out;
        out.lines = std::move(lines);
        out.epoch = summary_.epoch;
        out.first = summary_.first;
        out.end = summary_.end;
        out.mutable_from = summary_.mutable_from;
        out.open = summary_.open;
        // Alternate rows have no line numbers; `from` is the primary's end however many rows are
        // returned.
        out.from = summary_.end;
        out.alternate = true;
        out.truncated = cursor && (cursor->epoch != summary_.epoch || cursor->line > summary_.end ||
                                   cursor->line < summary_.first);
        return out;
    }

    if (!anchor_) place(t, true);
    auto lay = layout(t, false, 0);
    if (!lay) {
        // One fresh numbering in a new epoch is tried before the error is returned; the client's
        // old cursor no longer matches after it.
        place(t, true);
        lay = layout(t, false, 0);
        if (!lay) return lay.error();
    }
    const Layout &l = *lay;
    ScreenLines out;
    // A cursor equal to `end` is usable and yields an empty range: nothing new yet.
    const bool usable = cursor && cursor->epoch == l.epoch && cursor->line <= l.end;
    if (usable) {
        // Lines below `first` are gone, so reading resumes at the oldest one left and the reply is
        // marked truncated.
        const uint64_t from = std::max(l.first, cursor->line);
        const uint64_t to = std::min(saturating_add(from, limit), l.end);
        auto texts_read = texts(t, l, from, to);
        if (!texts_read) return texts_read.error();
        std::vector<std::string> &lines = *texts_read;
        uint64_t bytes = 0;
        size_t keep = 0;
        for (const std::string &line : lines) {
            // Going forward, the oldest lines are kept, so the reply stays contiguous from `from`.
            // A line of 524,288 bytes plus its separator just fits; a longer first line leaves the
            // reply without lines.
            if (bytes + line.size() + 1 > kReplyTextBytes) break;
            bytes += line.size() + 1;
            ++keep;
        }
        lines.resize(keep);
        out.lines = std::move(lines);
        out.from = from;
        out.truncated = cursor->line < l.first;
    } else {
        const uint64_t back = l.end > limit ? l.end - limit : 0;
        uint64_t from = std::max(back, l.first);
        auto texts_read = texts(t, l, from, l.end);
        if (!texts_read) return texts_read.error();
        std::vector<std::string> &lines = *texts_read;
        uint64_t bytes = 0;
        size_t keep = 0;
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (bytes + it->size() + 1 > kReplyTextBytes) break;
            bytes += it->size() + 1;
            ++keep;
        }
        const size_t dropped = lines.size() - keep;
        lines.erase(lines.begin(), lines.begin() + ptrdiff_t(dropped));
        out.lines = std::move(lines);
        // Lines dropped from the front move the start: 20 lines read from 30 with 5 dropped begin
        // at 35.
        out.from = from + dropped;
        // An unusable cursor always reports a gap, as does a limit reaching below the oldest line
        // left or a cut by the byte cap.
        out.truncated = cursor.has_value() || back < l.first || dropped > 0;
    }
    out.epoch = l.epoch;
    out.first = l.first;
    out.end = l.end;
    out.mutable_from = l.mutable_from;
    out.open = l.open;
    out.alternate = false;
    return out;
}

// epoch_ is left alone, so the next place() counts on from it and no earlier epoch is reused.
void Lines::drop_numbering() {
    anchor_.reset();
    top_row_.reset();
    tracker_.unset();
    summary_ = AlternateSummary{};
}

void Lines::drop_terminal_state() {
    drop_numbering();
    // The flag described the terminal being let go. Pending waits are not touched here.
    alternate_active_ = false;
    newlines_since_search_ = 0;
}

} // namespace screen_model::lines
