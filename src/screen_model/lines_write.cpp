// The write side of the numbering: output goes to the terminal in pieces,
// and after each piece the anchor follows what scrolled and what the engine
// trimmed. Text, CR, LF and colour changes are followed without engine
// calls; anything else marks the rows it may have re-wrapped for a re-count.

#include "screen_model/lines.h"

#include <algorithm>
#include <cstring>

namespace screen_model::lines {

namespace {

uint64_t count_newlines(std::span<const uint8_t> bytes) { return count_line_feeds(bytes); }

bool holds_escape(std::span<const uint8_t> bytes) {
    // An empty span may carry a null pointer, which memchr must not be given even with length
    // zero.
    return !bytes.empty() && memchr(bytes.data(), kEsc, bytes.size()) != nullptr;
}

} // namespace

// Until the numbering is placed, bytes pass straight through. Afterwards search_needed_ is raised
// once per chunk, so that the model thread's idle step can search a whole burst at once.
void Lines::write(Terminal &t, std::span<const uint8_t> chunk) {
    if (!placed_) {
        t.write(chunk);
        return;
    }
    write_placed(t, chunk);
    search_needed_ = true;
}

// Takes one piece per turn of the loop: a slow one on the alternate screen, otherwise a fast one
// if the scan can follow the bytes, or a slow one.
void Lines::write_placed(Terminal &t, std::span<const uint8_t> chunk) {
    const size_t n = chunk.size();
    size_t at = 0;
    while (at < n) {
        // Compared again after the piece: if the epoch changed meanwhile, pending waits are
        // searched at once rather than at the next newline threshold or idle moment.
        const uint64_t epoch_before = epoch_;
        if (alternate_active_) {
            // Cut only at line feeds; the numbering waits for the primary
            // screen.
            const SlowCut cut = slow_cut(chunk, at, 0, false);
            write_piece(t, chunk.subspan(at, cut.end - at), cut.newlines, Piece::Slow);
            at = cut.end;
        } else {
            auto cols = t.cols();
            auto rows = cols ? t.rows() : Result<uint16_t>(cols.error());
            if (!cols || !rows) {
                // The bytes always reach the terminal, numbered or not.
                t.write(chunk.subspan(at));
                return;
            }
            height_ = *rows;
            if (!anchor_) {
                place(t, true);
                // Nothing of the chunk has been written in this turn, so going round with the same
                // `at` sends these bytes down the alternate branch.
                if (alternate_active_) continue;
            }
            bool slow = false;
            if (!tracker_.set()) {
                auto ground = t.parser_at_ground();
                auto cursor = t.cursor();
                // The scan starts in its text state, so the parser must be between sequences. The
                // cursor must also stand left of the last column, where more text could wrap: with
                // 80 columns, column 78 passes and 79 takes the slow path. A failed query takes it
                // too.
                if (ground && cursor && *ground && cursor->col + 1 < *cols) {
                    tracker_.column = cursor->col;
                    tracker_.state = ColumnTracker::kText;
                } else {
                    slow = true;
                }
            }
            SlowCut cut;
            if (!slow) {
                const FastScan scan = fast_scan(chunk, at, 0, *cols, tracker_);
                // If the scan stops anywhere else, its accepted bytes are not written yet. They
                // become the head of the slow piece, whose count goes on from theirs: after 100
                // accepted line feeds the cut falls at the 1,948th further one.
                if (scan.piece_done || scan.end == n) {
                    write_piece(t, chunk.subspan(at, scan.end - at), scan.newlines, Piece::Fast);
                    at = scan.end;
                    goto after_piece;
                }
                // slow_cut looks only from scan.end on, so an ESC among the accepted bytes, or a
                // sequence still open from an earlier chunk, has to be passed in here.
                cut = slow_cut(chunk, scan.end, scan.newlines,
                               holds_escape(chunk.subspan(at, scan.end - at)) ||
                                   tracker_.state != ColumnTracker::kText);
            } else {
                cut = slow_cut(chunk, at, 0, false);
            }
            // A slow piece may move the cursor in ways the tracker does not follow, so the column
            // is read from the terminal again before the next fast scan.
            tracker_.unset();
            write_slow(t, chunk.subspan(at, cut.end - at), cut.newlines, cut.escape_seen);
            at = cut.end;
        }
    after_piece:
        if (epoch_ != epoch_before && !waits_.empty() && !alternate_active_) search_waits(t);
    }
}

// The scans for erases and screen switches look for sequences that begin with ESC, so a piece
// without one is written whole. Otherwise it is split at erases, but only while waits are pending.
void Lines::write_slow(Terminal &t, std::span<const uint8_t> piece, uint64_t newlines,
                       bool escape_seen) {
    if (!escape_seen) {
        write_piece(t, piece, newlines, Piece::Slow);
        return;
    }
    auto segment = [&](std::span<const uint8_t> bytes, uint64_t lines) {
        if (bytes.empty()) return;
        // The summary has to be taken before the bytes are written, while the primary screen can
        // still be laid out.
        if (!alternate_active_ && anchor_ && sets_alternate_screen(bytes))
            save_alternate_summary(t);
        write_piece(t, bytes, lines, Piece::Slow);
    };
    if (waits_.empty()) {
        segment(piece, newlines);
        return;
    }
    // Each erase stands alone, so that pending waits see the text before
    // it goes. An erase sequence holds no line feed: the piece's count less
    // those of the text segments already written is what the rest holds.
    size_t pos = 0;
    uint64_t left = newlines;
    while (pos < piece.size()) {
        const Erase e = next_erase(piece, pos);
        if (e.kind == EraseKind::None) {
            segment(piece.subspan(pos), left);
            break;
        }
        if (e.at > pos) {
            const auto before = piece.subspan(pos, e.at - pos);
            const uint64_t in_before = count_newlines(before);
            // With 5 line feeds in the piece and 3 before the erase, 2 are left for what follows.
            left -= in_before;
            segment(before, in_before);
        }
        if (!alternate_active_ && !waits_.empty()) {
            // These two remove history, so the waits are searched first. The other kinds clear
            // part of the screen, and only the waits' memo entries for the affected lines are
            // dropped.
            if (e.kind == EraseKind::Scrollback || e.kind == EraseKind::Reset)
                search_waits(t);
            else
                forget_erased(t, e.kind);
        }
        segment(piece.subspan(e.at, e.end - e.at), 0);
        pos = e.end;
    }
}

// Drops memo entries from the first line that the erase removes from its start. Without an anchor
// or a layout the memos stay as they are.
void Lines::forget_erased(Terminal &t, EraseKind kind) {
    if (!anchor_) return;
    auto lay = layout(t, true, anchor_->line);
    if (!lay) return;
    const Layout &l = *lay;
    const uint32_t history = l.total > height_ ? l.total - height_ : 0;
    const uint32_t row = kind == EraseKind::Below ? l.cursor_row : history;
    bool inside = kind == EraseKind::Below && l.cursor_col != 0;
    if (!inside) {
        auto continues = t.continues_row(row);
        inside = continues && *continues;
    }
    const uint64_t from = l.line_containing(row) + (inside ? 1 : 0);
    for (Wait &w : waits_)
        std::erase_if(w.memo, [&](const auto &e) { return e.first >= from; });
}

void Lines::save_alternate_summary(Terminal &t) {
    auto lay = layout(t, false, 0);
    if (!lay) {
        summary_ = AlternateSummary{};
        return;
    }
    summary_ = AlternateSummary{epoch_, lay->first, lay->end, lay->mutable_from, lay->open, 1};
}

void Lines::left_alternate(Terminal &t) {
    alternate_active_ = false;
    search_needed_ = true;
    summary_ = AlternateSummary{};
    tracker_.unset();
    // settle_after_reflow returns true when the anchor could not be kept, and the numbering is
    // then placed anew.
    const bool lost = !anchor_ || settle_after_reflow(t);
    if (lost) place(t, true);
}

void Lines::write_piece(Terminal &t, std::span<const uint8_t> piece, uint64_t newlines,
                        Piece kind) {
    if (alternate_active_) {
        t.write(piece);
        newlines_since_search_ += newlines;
        auto alternate = t.alternate_active();
        if (alternate && !*alternate) left_alternate(t);
        return;
    }
    if (!anchor_) {
        t.write(piece);
        newlines_since_search_ += newlines;
        return;
    }
    const bool had_history = total_ > height_;
    // The absolute row where the active screen starts, read before the write because total_ and
    // base change afterwards. With 100 rows, height 24 and base 10 it is 86.
    const uint64_t history_before = (had_history ? total_ - height_ : 0) + anchor_->base;
    t.write(piece);
    newlines_since_search_ += newlines;
    // Fast pieces hold nothing that could switch screens, which spares them this call. On a
    // switch, total_ and the anchor stay as they were until left_alternate settles them.
    if (kind == Piece::Slow) {
        auto alternate = t.alternate_active();
        if (alternate && *alternate) {
            alternate_active_ = true;
            tracker_.unset();
            return;
        }
    }
    auto total = t.total_rows();
    if (!total) return place(t, true);
    Anchor &a = *anchor_;
    auto row = a.ref.row();
    if (!row) return place(t, true);
    if (had_history) {
        if (*row > a.row) return place(t, true);
        // Rows trimmed from the top move the reference up, and base takes up the difference, so
        // row plus base stays the same: row 50 with base 0 becomes row 42 with base 8 after 8
        // trimmed rows. Trimming cannot move it down, hence the new placement above.
        a.base += a.row - *row;
        a.row = *row;
    } else if (*row != a.row || *row != 0) {
        // Without history the anchor stands for row 0, so a reference that the piece moved is put
        // back there.
        if (auto r = a.ref.set(t, 0); !r) return place(t, true);
        a.row = 0;
    }
    total_ = static_cast<uint32_t>(*total);
    // Rows already in history before the piece keep their known flags. From there to the new end
    // they are counted again: [86, 140) for 130 rows and base 10.
    if (kind == Piece::Slow && total_ + a.base > history_before)
        a.dirty.mark(history_before, total_ + a.base);
    const uint32_t history = total_ > height_ ? total_ - height_ : 0;
    // The permitted lag avoids moving the anchor after every piece. History is above zero inside
    // this branch, so the subtraction cannot wrap.
    if (history > a.row + kAnchorLagRows) {
        if (auto r = advance_to(t, history - 1); !r) return place(t, true);
    }
    if (newlines_since_search_ >= kSearchNewlines && !waits_.empty()) search_waits(t);
}

// Returns true when the anchor is lost, false when it was carried over to the new layout.
bool Lines::settle_after_reflow(Terminal &t) {
    auto total = t.total_rows();
    auto rows = t.rows();
    if (!total || !rows) return true;
    total_ = static_cast<uint32_t>(*total);
    height_ = *rows;
    // The cursor may have moved with the reflow: the tracked column is
    // read again before the next fast scan.
    tracker_.unset();
    if (!anchor_) return true;
    Anchor &a = *anchor_;
    auto at = a.ref.row();
    if (!at) return true;
    const uint32_t history = total_ > height_ ? total_ - height_ : 0;
    // Keeps the anchor above the active screen: with 100 rows and height 24, an anchor at row 90
    // moves to 75.
    const uint32_t new_row = std::min(*at, history > 0 ? history - 1 : 0);
    if (new_row < *at) {
        wraps_.clear();
        if (auto r = t.read_wraps(new_row, *at, wraps_); !r) return true;
        // A row with flag 0 ends its line, so moving up past such rows lowers the line number by
        // their count.
        const uint64_t ended =
            std::count_if(wraps_.begin(), wraps_.end(), [](uint8_t f) { return f == 0; });
        a.line = a.line > ended ? a.line - ended : 0;
    }
    if (new_row != *at) {
        if (auto r = a.ref.set(t, new_row); !r) return true;
    }
    // The old ranges name rows of the former layout, so everything from the anchor down is marked
    // again.
    a.dirty.clear();
    if (total_ > new_row) a.dirty.mark(new_row + a.base, total_ + a.base);
    a.row = new_row;
    return false;
}

// ---- rebuilds ----

Result<Fingerprint> Lines::print(Terminal &t) {
    auto lay = layout(t, false, 0);
    if (!lay) return lay.error();
    const Layout &l = *lay;
    auto line_texts = texts(t, l, l.first, l.end);
    if (!line_texts) return line_texts.error();
    auto cursor = t.cursor();
    if (!cursor) return cursor.error();
    auto rows = t.rows();
    if (!rows) return rows.error();
    const uint32_t history = l.total > *rows ? l.total - *rows : 0;
    const uint16_t last_col = l.cols > 0 ? l.cols - 1 : 0;
    std::string active;
    std::vector<uint8_t> wraps;
    // Skipped when the active part is empty, where `l.total - 1` could wrap below zero.
    if (l.total > history) {
        auto text = t.selected_text({0, history}, {last_col, l.total - 1}, false, false);
        if (!text) return text.error();
        active = std::move(*text);
        if (auto r = t.read_wraps(history, l.total, wraps); !r) return r.error();
    }
    const ScreenRecord screen{l.cols, *rows, cursor->col, cursor->row, active, wraps};
    return lines::print(*line_texts, l.first, l.line_containing(l.cursor_row), screen);
}

// Must run while the terminal still holds its content. The old fingerprint goes first, so a
// failure leaves none; the epoch and sequence number stamped here are what rebuilt checks.
void Lines::let_go(Terminal &t, uint64_t seq) {
    fingerprint_.reset();
    if (!placed_ || !anchor_) return;
    auto alternate = t.alternate_active();
    if (!alternate || *alternate) return;
    auto fp = print(t);
    if (!fp) return;
    fp->epoch = epoch_;
    fp->seq = seq;
    fingerprint_ = std::move(*fp);
}

// Replays up to the output the fingerprint was taken at, derives an anchor and compares. On a
// match the old numbers go on, otherwise numbering starts afresh.
void Lines::rebuilt(Terminal &t, uint64_t first_seq, bool ended_with_line_feed,
                    std::span<const pty::PtyOutput> chunks) {
    drop_numbering();
    alternate_active_ = false;
    std::optional<Fingerprint> old = std::move(fingerprint_);
    fingerprint_.reset();

    size_t through = chunks.size();
    if (placed_ && old && old->seq >= first_seq && old->epoch == epoch_) {
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (chunks[i].seq == old->seq) {
                through = i;
                break;
            }
        }
    }
    // No chunk matches the fingerprint. With chunks 10 to 20 and a fingerprint at 15, `through`
    // would be 5.
    if (through == chunks.size()) {
        for (const pty::PtyOutput &c : chunks)
            t.write(c.bytes);
        if (placed_) place(t, true);
        return;
    }

    auto fail = [&](LibraryCode code) { log_code(kNotJoinedPrefix, code); };
    if (!ended_with_line_feed) {
        // The first retained row continues a line whose start is gone.
        auto top = terminal::TrackedRef::track(t, 0);
        if (top) top_row_ = std::move(*top);
    }
    for (size_t i = 0; i <= through; ++i)
        t.write(chunks[i].bytes);

    bool joined = false;
    [&] {
        auto alternate = t.alternate_active();
        if (!alternate) return fail(alternate.error());
        if (*alternate) return;
        auto cols = t.cols();
        if (!cols) return fail(cols.error());
        auto rows = t.rows();
        if (!rows) return fail(rows.error());
        auto total = t.total_rows();
        if (!total) return fail(total.error());
        auto cursor = t.cursor();
        if (!cursor) return fail(cursor.error());
        height_ = *rows;
        total_ = static_cast<uint32_t>(*total);
        const uint32_t history = total_ > height_ ? total_ - height_ : 0;
        const uint32_t cursor_row = history + cursor->row;
        wraps_.clear();
        if (auto r = t.read_wraps(0, cursor_row, wraps_); !r) return fail(r.error());
        const uint64_t ended =
            std::count_if(wraps_.begin(), wraps_.end(), [](uint8_t f) { return f == 0; });
        // The lines ended above the cursor, taken from its old line number, give the line of row
        // 0: 500 less 120 is 380. A larger count would wrap below zero, so it rules out a join.
        if (ended > old->cursor_line) return;
        auto ref = terminal::TrackedRef::track(t, 0);
        if (!ref) return fail(ref.error());
        Anchor a;
        a.ref = std::move(*ref);
        a.line = old->cursor_line - ended;
        a.base = 0;
        a.row = 0;
        if (total_ > 0) a.dirty.mark(0, total_);
        anchor_ = std::move(a);
        alternate_active_ = false;
        search_needed_ = true;
        auto fresh = print(t);
        if (fresh && joins(*old, *fresh)) {
            joined = true;
            return;
        }
        log_line(kDifferLine);
        // The anchor was set on trial so that print could number the lines.
        anchor_.reset();
    }();

    if (joined) {
        // The rest goes through the numbering, so that anchor and waits follow it.
        for (size_t i = through + 1; i < chunks.size(); ++i)
            write(t, chunks[i].bytes);
        return;
    }
    for (size_t i = through + 1; i < chunks.size(); ++i)
        t.write(chunks[i].bytes);
    drop_numbering();
    if (placed_) place(t, true);
}

} // namespace screen_model::lines
