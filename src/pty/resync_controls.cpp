/*
 * Picks out of retained output the control sequences that a repaint would lose. The chunks up to
 * the repaint's through sequence are joined into one stream, which is scanned twice: chunk by
 * chunk for short controls and queries, then as a whole for full resets and OSC sequences with
 * longer payloads. Both scans append byte ranges of that stream to one list, which is sorted and
 * stripped of overlaps before the bytes are copied out under chunk sequence numbers. A mode
 * tracker then replays the result to decide whether it may be used at all.
 */
#include "pty/resync_controls.h"

#include "pty/status_report.h"
#include "pty/term_modes.h"

#include <algorithm>
#include <cstring>

namespace resync_controls {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
constexpr char kCan = '\x18';
constexpr char kSub = '\x1a';

constexpr std::string_view kColourQuery = "\x1b]11;?";
constexpr std::string_view kReportQuery = "\x1b]7501;?";

// Half-open byte offsets into the joined stream, not into a single chunk, so a range may span a
// chunk boundary.
struct Range {
    size_t start = 0;
    size_t end = 0;
    bool operator<(const Range &o) const {
        return start != o.start ? start < o.start : end < o.end;
    }
};

// The result is an offset from the start of `data`, not from `from`; an empty window gives npos.
size_t find_esc(std::string_view data, size_t from, size_t to) {
    if (from >= to) return std::string_view::npos;
    const void *p = std::memchr(data.data() + from, kEsc, to - from);
    return p == nullptr ? std::string_view::npos
                        : static_cast<size_t>(static_cast<const char *>(p) - data.data());
}

// h and l switch modes, p ends a soft reset (CSI ! p), u belongs to the keyboard protocol, and c
// and n ask the terminal for reports. Colours (m) and cursor moves fail here and stay out of the
// cover.
bool is_final_of_interest(char c) {
    return c == 'c' || c == 'h' || c == 'l' || c == 'n' || c == 'p' || c == 'u';
}

// The end of a query ("\x1b]11;?" or "\x1b]7501;?") at `at` followed at once
// by its terminator, within [at, to); npos otherwise.
size_t query_end(std::string_view s, size_t at, size_t to) {
    for (const auto q : {kColourQuery, kReportQuery}) {
        if (to - at < q.size() || s.substr(at, q.size()) != q) continue;
        const size_t t = at + q.size();
        if (t < to && s[t] == kBel) return t + 1;
        if (t + 1 < to && s[t] == kEsc && s[t + 1] == '\\') return t + 2;
        // Other text after the "?" means this is not a bare query. A terminator cut by the chunk's
        // end also lands here, and the carry in scan_chunk then brings the sequence back.
        return std::string_view::npos;
    }
    return std::string_view::npos;
}

// The chunk scan over s[from, to): ESC "=", ">", "c", the control sequences
// with a final byte of interest, and the two queries. Returns where the
// next chunk's scan starts when a sequence is cut by the chunk's end, or
// npos.
size_t scan_chunk(std::string_view s, size_t from, size_t to, std::vector<Range> &ranges) {
    size_t last_selected_end = from;
    size_t i = from;
    for (;;) {
        const size_t e = find_esc(s, i, to);
        if (e == std::string_view::npos || e + 1 >= to) break;
        const char next = s[e + 1];
        if (next == '=' || next == '>' || next == 'c') {
            ranges.push_back({e, e + 2});
            last_selected_end = i = e + 2;
            continue;
        }
        if (next == '[') {
            size_t k = e + 2;
            // Walks marker, parameters, then intermediates. For ESC [ ? 1 0 4 9 h at e = 0, k
            // passes the "?" to 3 and the digits to 7, finds "h" there, and the range is {0, 8}.
            if (k < to && (s[k] == '<' || s[k] == '=' || s[k] == '>' || s[k] == '?')) ++k;
            while (k < to && ((s[k] >= '0' && s[k] <= '9') || s[k] == ';'))
                ++k;
            while (k < to && s[k] >= 0x20 && s[k] <= 0x2f)
                ++k;
            if (k < to && is_final_of_interest(s[k])) {
                ranges.push_back({e, k + 1});
                last_selected_end = i = k + 1;
                continue;
            }
            // Steps over the ESC alone, so a new sequence that begins inside this one is still
            // found.
            i = e + 1;
            continue;
        }
        if (next == ']') {
            const size_t q = query_end(s, e, to);
            if (q != std::string_view::npos) {
                ranges.push_back({e, q});
                last_selected_end = i = q;
                continue;
            }
        }
        i = e + 1;
    }

    // Carry: a sequence the chunk's end cut, starting after what was
    // selected here and short enough to be worth finishing.
    auto carriable = [&](size_t at) {
        return at != std::string_view::npos && at >= last_selected_end &&
               units_within(s.substr(at, to - at), kMaxCarryUnits);
    };
    size_t last_osc = std::string_view::npos;
    size_t last_esc = std::string_view::npos;
    for (size_t k = to; k > last_selected_end && k > from;) {
        --k;
        if (s[k] != kEsc) continue;
        if (last_esc == std::string_view::npos) last_esc = k;
        if (k + 1 < to && s[k + 1] == ']') {
            last_osc = k;
            break;
        }
        // Anything further back lies outside the carry's reach.
        if (to - k > 4 * kMaxCarryUnits) break;
    }
    // The OSC is tried before the last ESC because that ESC may be the first half of its
    // terminator. If a chunk ends in ESC ]11;? ESC, carrying only the final ESC would lose the
    // query once the "\" arrives.
    if (carriable(last_osc)) {
        bool terminated = false;
        // CAN and SUB end it too, as the terminal drops it there.
        for (size_t k = last_osc + 2; k < to; ++k) {
            if (s[k] == kBel || s[k] == kCan || s[k] == kSub ||
                (s[k] == kEsc && k + 1 < to && s[k + 1] == '\\')) {
                terminated = true;
                break;
            }
        }
        if (!terminated) return last_osc;
    }
    if (carriable(last_esc)) {
        if (last_esc + 1 == to) return last_esc;
        if (s[last_esc + 1] == '[') {
            bool finished = false;
            for (size_t k = last_esc + 2; k < to; ++k)
                if (s[k] >= 0x40 && s[k] <= 0x7e) {
                    finished = true;
                    break;
                }
            // No final byte yet, as when a chunk ends in ESC [ ? 2 5 and the next one starts with
            // "l".
            if (!finished) return last_esc;
        }
    }
    return std::string_view::npos;
}

// The stream scan: full resets and the OSC sequences that hold state.
void scan_stream(std::string_view s, std::vector<Range> &ranges) {
    using status_report::kIconTitleIntro;
    using status_report::kPromptIntro;
    using status_report::kReportIntro;
    using status_report::kTitleIntro;
    static constexpr std::string_view kIntros[] = {kReportIntro, kPromptIntro, kIconTitleIntro,
                                                   kTitleIntro};
    const size_t n = s.size();
    size_t i = 0;
    for (;;) {
        const size_t e = find_esc(s, i, n);
        if (e == std::string_view::npos || e + 1 >= n) return;
        const char next = s[e + 1];
        if (next == 'c') {
            ranges.push_back({e, e + 2});
            i = e + 2;
            continue;
        }
        if (next != ']') {
            i = e + 1;
            continue;
        }
        const std::string_view rest = s.substr(e);
        std::string_view intro;
        for (const auto candidate : kIntros) {
            // The stream ends inside an introducer, so no complete sequence can follow.
            if (rest.size() < candidate.size() && candidate.starts_with(rest)) return;
            if (rest.starts_with(candidate)) {
                intro = candidate;
                break;
            }
        }
        if (intro.empty()) {
            i = e + 1;
            continue;
        }
        const size_t payload = e + intro.size();
        size_t end = std::string_view::npos; // end of the sequence's bytes
        size_t resume = 0;
        bool cut = false;
        bool abandoned = false;
        for (size_t k = payload; k < n; ++k) {
            if (s[k] == kBel) {
                end = resume = k + 1;
                break;
            }
            if (s[k] == kCan || s[k] == kSub) { // the terminal drops the sequence
                abandoned = true;
                resume = k + 1;
                break;
            }
            if (s[k] != kEsc) continue;
            // Taken as the first half of ESC \. The range stops before this ESC, and the limit
            // below drops by two units, the length of that terminator.
            if (k + 1 == n) { // the stream's last byte: the sequence ends before it
                end = resume = k;
                cut = true;
                break;
            }
            if (s[k + 1] == '\\') {
                end = resume = k + 2;
                break;
            }
            abandoned = true;
            // Resumes on this ESC, not after it, since it may open a sequence worth selecting.
            resume = k;
            break;
        }
        if (abandoned) {
            i = resume;
            continue;
        }
        // The payload ran to the stream's end without another ESC, so nothing is left to scan.
        if (end == std::string_view::npos) return; // no terminator at all
        const uint64_t limit =
            cut ? status_report::kMaxSequenceUnits - 2 : status_report::kMaxSequenceUnits;
        const std::string_view sequence = s.substr(e, end - e);
        if (units_within(sequence, limit)) {
            size_t body_end = end;
            if (!cut) body_end -= s[end - 1] == kBel ? 1 : 2;
            const std::string_view body = s.substr(payload, body_end - payload);
            bool select = false;
            if (intro == kPromptIntro) {
                // Of the prompt marks only A is kept, bare or with parameters.
                select = body == "A" || body.starts_with("A;");
            } else if (intro == kReportIntro) {
                // A body starting with "?" is a query, which the chunk scan selects. A report must
                // also fit the limit once decoded.
                select = (body.empty() || body.front() != '?') &&
                         status_report::measure(sequence).decoded_bytes <= limit;
            } else {
                select = true;
            }
            if (select) ranges.push_back({e, end});
        }
        if (cut) return;
        i = resume;
    }
}

} // namespace

bool units_within(std::string_view bytes, uint64_t limit) {
    return status_report::units_within(bytes, limit);
}

std::optional<std::vector<pty::PtyOutput>> lean_cover(const pty::PtySnapshot &snapshot,
                                                      const proto::PtyScreenFrame &repaint) {
    struct Bound {
        size_t end = 0;
        uint64_t seq = 0;
    };
    size_t total = 0;
    size_t count = 0;
    for (const auto &c : snapshot.chunks) {
        if (c.seq > repaint.through_seq) break;
        total += c.bytes.size();
        ++count;
    }
    std::string stream;
    stream.reserve(total);
    std::vector<Bound> bounds;
    bounds.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        stream += snapshot.chunks[k].bytes;
        bounds.push_back({stream.size(), snapshot.chunks[k].seq});
    }
    const std::string_view s = stream;

    std::vector<Range> ranges;
    size_t carry = std::string_view::npos;
    size_t chunk_start = 0;
    for (const auto &b : bounds) {
        // A carried sequence is rescanned from its ESC in the earlier chunk. With chunks "ab" ESC
        // "[?25" and "l", the first scan returns 2 and the second covers 2 to 8, yielding {2, 8}.
        const size_t from = carry != std::string_view::npos ? carry : chunk_start;
        carry = scan_chunk(s, from, b.end, ranges);
        chunk_start = b.end;
    }
    scan_stream(s, ranges);
    if (s.size() >= 7 && s.back() == kEsc) {
        const std::string_view before = s.substr(0, s.size() - 1);
        for (const auto q : {kColourQuery, kReportQuery})
            if (before.ends_with(q)) ranges.push_back({before.size() - q.size(), before.size()});
    }

    std::sort(ranges.begin(), ranges.end());
    std::vector<pty::PtyOutput> out;
    uint64_t selected = 0;
    size_t prev_end = 0;
    size_t bound = 0;
    for (const Range &r : ranges) {
        // Drops bytes already taken. A full reset found by both scans gives {5, 7} twice; the
        // second time start becomes 7 and the range is skipped.
        const size_t start = std::max(r.start, prev_end);
        if (start >= r.end) continue;
        prev_end = r.end;
        selected += r.end - start;
        if (selected > kMaxCoverBytes) return std::nullopt;
        // Ranges come in stream order, so the chunk search only moves on.
        while (bounds[bound].end < r.end)
            ++bound;
        // A range is filed under the chunk holding its last byte, even if it began in an earlier
        // one. Accepted ranges have rising ends, so sequence numbers in the cover rise too.
        const uint64_t seq = bounds[bound].seq;
        if (out.empty() || out.back().seq != seq) out.push_back(pty::PtyOutput{{}, seq});
        out.back().bytes.append(s.substr(start, r.end - start));
    }

    // Replays in the order a terminal would receive it, because the last switch decides which
    // screen is showing. With nothing selected, a matching screen still yields an empty cover,
    // which differs from nullopt.
    term_modes::TerminalModeTracker check;
    check.consume(snapshot.restore);
    if (snapshot.theme_notify_at_buffer_start) check.consume("\x1b[?2031h");
    for (const auto &item : out)
        check.consume(item.bytes);
    if (check.alternate_screen() != repaint.alternate) return std::nullopt;
    return out;
}

} // namespace resync_controls
