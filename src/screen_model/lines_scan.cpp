#include "screen_model/lines_scan.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace screen_model::lines {

namespace {

bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

} // namespace

uint64_t occurrences(std::string_view text, std::string_view needle) {
    // An empty needle would match at every position without advancing.
    if (needle.empty() || needle.size() > text.size()) return 0;
    uint64_t count = 0;
    const char *p = text.data();
    const char *end = text.data() + text.size();
    while (static_cast<size_t>(end - p) >= needle.size()) {
        const void *hit = memmem(p, static_cast<size_t>(end - p), needle.data(), needle.size());
        if (hit == nullptr) break;
        ++count;
        p = static_cast<const char *>(hit) + needle.size();
    }
    return count;
}

NeedleCounter::NeedleCounter(std::string_view needle) : needle_(needle) {
    const size_t m = needle.size();
    skip_.fill(static_cast<uint32_t>(m));
    for (size_t i = 0; i + 1 < m; ++i)
        skip_[static_cast<uint8_t>(needle[i])] = static_cast<uint32_t>(m - 1 - i);
}

uint64_t NeedleCounter::count(std::string_view text) const {
    const size_t m = needle_.size();
    if (m == 0 || m > text.size()) return 0;
    if (m == 1) return static_cast<uint64_t>(std::count(text.begin(), text.end(), needle_[0]));
    const char *t = text.data();
    const char *n = needle_.data();
    const uint8_t last = static_cast<uint8_t>(n[m - 1]);
    uint64_t found = 0;
    size_t at = 0;
    while (at + m <= text.size()) {
        const uint8_t c = static_cast<uint8_t>(t[at + m - 1]);
        if (c == last && memcmp(t + at, n, m - 1) == 0) {
            ++found;
            at += m; // occurrences do not overlap
            continue;
        }
        at += skip_[c];
    }
    return found;
}

const char *NeedleCounter::find(const char *p, const char *end) const {
    const size_t m = needle_.size();
    const char *n = needle_.data();
    if (static_cast<size_t>(end - p) < m) return nullptr;
    if (m == 1) return static_cast<const char *>(memchr(p, n[0], static_cast<size_t>(end - p)));
#if defined(__SSE2__)
    // Positions where the needle's first and last bytes both match, 16 at a
    // time; only those are compared whole. Between two rare bytes most
    // blocks have none. Text that keeps matching both ends without the
    // middle would make this quadratic: once the comparisons outweigh the
    // bytes passed, the C library's linear search takes the rest.
    const __m128i first = _mm_set1_epi8(n[0]);
    const __m128i last = _mm_set1_epi8(n[m - 1]);
    auto both = [&](const char *at) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + m - 1));
        return unsigned(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    };
    const char *const start = p;
    size_t compared = 0;
    while (end - p >= static_cast<ptrdiff_t>(m - 1 + 32)) {
        const uint32_t mask = both(p) | (uint32_t(both(p + 16)) << 16);
        if (mask == 0) {
            p += 32;
            continue;
        }
        for (uint32_t left = mask; left != 0; left &= left - 1) {
            const char *at = p + __builtin_ctz(left);
            if (m == 2 || memcmp(at + 1, n + 1, m - 2) == 0) return at;
            compared += m;
        }
        p += 32;
        if (compared > 2 * static_cast<size_t>(p - start) + 4'096) break;
    }
#endif
    if (static_cast<size_t>(end - p) < m) return nullptr;
    return static_cast<const char *>(memmem(p, static_cast<size_t>(end - p), n, m));
}

FastScan fast_scan(std::span<const uint8_t> bytes, size_t start, uint64_t newlines, uint16_t cols,
                   ColumnTracker &tracker) {
    const uint8_t *p = bytes.data();
    const size_t n = bytes.size();
    // Text must stay left of the last column: a byte there could leave a
    // pending wrap, and the next one would soft-wrap the row.
    const uint32_t limit = cols > 0 ? uint32_t(cols) - 1 : 0;
    uint32_t column = tracker.column;
    uint8_t state = tracker.state;
    size_t i = start;
    FastScan out;
    while (i < n) {
        const uint8_t b = p[i];
        if (state == ColumnTracker::kText) {
            if (b >= 0x20) {
                // Every byte counts as a column: never fewer than the cells
                // the text takes.
                if (column + 1 >= limit) break;
                ++column;
                ++i;
                continue;
            }
            if (b == '\n') {
                ++i;
                if (++newlines == kPieceNewlines) {
                    out.piece_done = true;
                    break;
                }
                continue;
            }
            if (b == '\r') {
                column = 0;
                ++i;
                continue;
            }
            if (b == kEsc) {
                state = ColumnTracker::kEscape;
                ++i;
                continue;
            }
            break;
        }
        if (state == ColumnTracker::kEscape) {
            if (b != '[') break;
            state = ColumnTracker::kControl;
            ++i;
            continue;
        }
        // Inside a control sequence: only SGR is followed.
        if (is_digit(b) || b == ':' || b == ';') {
            ++i;
            continue;
        }
        if (b != 'm') break;
        state = ColumnTracker::kText;
        ++i;
    }
    tracker.column = column;
    tracker.state = state;
    out.end = i;
    out.newlines = newlines;
    return out;
}

uint64_t count_line_feeds(std::span<const uint8_t> bytes) {
    const uint8_t *p = bytes.data();
    const size_t n = bytes.size();
    uint64_t count = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (n - i >= 16) {
        // Byte counters, summed before any of them can overflow.
        __m128i acc = zero;
        const size_t blocks = std::min<size_t>((n - i) / 16, 255);
        for (size_t b = 0; b < blocks; ++b, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, lf));
        }
        const __m128i sums = _mm_sad_epu8(acc, zero);
        count += uint64_t(_mm_cvtsi128_si64(sums)) +
                 uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; i < n; ++i)
        count += p[i] == '\n';
    return count;
}

SlowCut slow_cut(std::span<const uint8_t> bytes, size_t start, uint64_t newlines,
                 bool escape_seen) {
    const uint8_t *p = bytes.data();
    const size_t n = bytes.size();
    size_t end = n;
    const uint64_t room = newlines < kPieceNewlines ? kPieceNewlines - newlines : 0;
    // Most pieces end with the chunk: one counting pass, no stop per line.
    const uint64_t in_rest = count_line_feeds(bytes.subspan(start));
    if (in_rest < room) {
        newlines += in_rest;
    } else {
        size_t i = start;
        while (i < n) {
            const void *lf = memchr(p + i, '\n', n - i);
            if (lf == nullptr) break;
            i = size_t(static_cast<const uint8_t *>(lf) - p) + 1;
            if (++newlines == kPieceNewlines) {
                end = i;
                break;
            }
        }
    }
    if (!escape_seen && start < end) escape_seen = memchr(p + start, kEsc, end - start) != nullptr;
    return SlowCut{end, newlines, escape_seen};
}

namespace {

// From p[i]: the first ESC that may begin an erase sequence, or where the
// blocks end (n - i < 20 there). Every erase sequence has "c" right after
// its ESC or "J" two to four bytes after it; the colour changes between
// words have neither, so most ESCs are passed 16 at a time.
size_t skip_to_erase_candidate(const uint8_t *p, size_t i, size_t n) {
#if defined(__SSE2__)
    const __m128i esc = _mm_set1_epi8(char(kEsc));
    const __m128i reset = _mm_set1_epi8('c');
    const __m128i final_j = _mm_set1_epi8('J');
    auto at = [&](size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k)); };
    while (n - i >= 20) {
        const __m128i tail = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(at(i + 1), reset), _mm_cmpeq_epi8(at(i + 2), final_j)),
            _mm_or_si128(_mm_cmpeq_epi8(at(i + 3), final_j), _mm_cmpeq_epi8(at(i + 4), final_j)));
        const unsigned mask =
            unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at(i), esc), tail)));
        if (mask != 0) return i + unsigned(__builtin_ctz(mask));
        i += 16;
    }
#endif
    return i;
}

} // namespace

Erase next_erase(std::span<const uint8_t> bytes, size_t from) {
    const uint8_t *p = bytes.data();
    const size_t n = bytes.size();
    size_t i = from;
    while (i < n) {
        i = skip_to_erase_candidate(p, i, n);
        if (i >= n) break;
        const void *esc = memchr(p + i, kEsc, n - i);
        if (esc == nullptr) break;
        const size_t at = size_t(static_cast<const uint8_t *>(esc) - p);
        i = at + 1;
        if (i >= n) break;
        if (p[i] == 'c') return Erase{at, at + 2, EraseKind::Reset};
        if (p[i] != '[') continue;
        size_t j = i + 1;
        if (j < n && p[j] == '?') ++j;
        uint8_t digit = '0';
        if (j < n && is_digit(p[j])) digit = p[j++];
        if (j >= n || p[j] != 'J') continue;
        switch (digit) {
        case '0':
            return Erase{at, j + 1, EraseKind::Below};
        case '2':
            return Erase{at, j + 1, EraseKind::Screen};
        case '3':
            return Erase{at, j + 1, EraseKind::Scrollback};
        default:
            break; // ESC [ 1 J erases above: nothing a wait has seen goes
        }
    }
    return Erase{n, n, EraseKind::None};
}

bool sets_alternate_screen(std::span<const uint8_t> bytes) {
    const uint8_t *p = bytes.data();
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        // Colour changes are the common sequences here and "?" is rare in
        // text: stopping at each "?" skips them without a stop each.
        const void *mark = memchr(p + i, '?', n - i);
        if (mark == nullptr) return false;
        const size_t q = size_t(static_cast<const uint8_t *>(mark) - p);
        i = q + 1;
        if (q < 2 || p[q - 2] != kEsc || p[q - 1] != '[') continue;
        size_t j = q + 1;
        bool names = false;
        uint32_t value = 0;
        bool digits = false;
        for (; j < n; ++j) {
            const uint8_t b = p[j];
            if (is_digit(b)) {
                if (value < 100'000) value = value * 10 + (b - '0');
                digits = true;
            } else if (b == ';' || b == 'h') {
                if (digits && (value == 47 || value == 1047 || value == 1049)) names = true;
                value = 0;
                digits = false;
                if (b == 'h') break;
            } else {
                break;
            }
        }
        if (j < n && p[j] == 'h' && names) return true;
    }
    return false;
}

void DirtyRanges::mark(uint64_t start, uint64_t end) {
    if (start >= end) return;
    // Ranges stay disjoint and ascending: whatever the new one reaches is
    // folded into it.
    while (!ranges_.empty() && ranges_.back().end >= start) {
        if (ranges_.back().start < start) start = ranges_.back().start;
        if (ranges_.back().end > end) end = ranges_.back().end;
        ranges_.pop_back();
    }
    ranges_.push_back(Range{start, end});
}

} // namespace screen_model::lines
