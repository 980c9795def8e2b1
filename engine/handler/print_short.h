// The short-run print's common case, inlined into the stream's loop: a word
// between sequences that ends before the margin, with no wrap pending, one
// cell written in place, or a word written as one eight-cell window: over
// text in one style after one test, over text in several styles with the
// style ids of all eight cells tested at once. Such words over wide cells
// or in rows with clustered or linked cells go to Handler::printShortOver,
// everything else to Handler::printShortWrapping.
#pragma once

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define REZEDED_PRINT_WORD_AVX3 1
#endif

#include "handler/print_window.h"
#include "handler/stream_terminal.h"
#include "lib/cpu.h"
#include "stream/utf8_simd.h"
#include "terminal/charsets.h"
#include "terminal/print_internal.h"

namespace terminal::stream_terminal {

namespace print_short {

// What decides whether a cell can be overwritten in place: its content tag,
// style, width and hyperlink mark.
inline constexpr uint64_t kShapeMask = page::Cell::kTagMask | page::Cell::kStyleMask |
                                       page::Cell::kWideMask | page::Cell::kHyperlinkBit;

// charsets::tableFor(c) == nullptr without its call: UTF-8 and ASCII are the
// sets that print through no table.
[[gnu::always_inline]] inline bool noTable(charsets::Charset c) {
    static_assert(static_cast<uint32_t>(charsets::Charset::utf8) == 0 &&
                  static_cast<uint32_t>(charsets::Charset::ascii) == 1);
    return static_cast<uint32_t>(c) <= static_cast<uint32_t>(charsets::Charset::ascii);
}

// No mode, charset, shift, link or display stands between the bytes and the
// cells.
[[gnu::always_inline]] inline bool plainPrinting(const Terminal &t, const Screen &s) {
    return t.status_display == StatusDisplay::main &&
           (t.modes.current & (mode_bit::kWraparound | mode_bit::kInsert)) ==
               mode_bit::kWraparound &&
           !s.charset.single_shift && s.cursor.hyperlink_id == 0 &&
           s.pages.cols >= Handler::kShortAsciiMax &&
           noTable(s.charset.charsets[static_cast<size_t>(s.charset.gl)]);
}

// The cursor's page, as Node::restore gives it, without a call: the stream's
// loop is past the compiler's inlining budget, and a call per cell written
// costs as much as the write.
[[gnu::always_inline]] inline page::Page &cursorPage(const Screen::Cursor &cur) {
    PageList::Node *node = cur.page_pin->node;
    if (node->compressed) [[unlikely]]
        return node->restore();
    return node->page;
}

// Gives back the references of the styled runs a word covers: a run starts
// at each lane of `starts` and ends at the next lane where the id changes
// (`differ`) or where the word ends.
[[gnu::always_inline]] inline void releaseWordRuns(const Screen::Cursor &cur,
                                                   const page::Cell *cells, unsigned starts,
                                                   unsigned differ, unsigned skip,
                                                   unsigned count) {
    starts &= differ | 1u << skip;
    if (starts == 0) return;
    const unsigned stops = differ | 1u << (skip + count);
    page::Page &p = cursorPage(cur);
    do {
        const unsigned at = unsigned(__builtin_ctz(starts));
        starts &= starts - 1;
        const unsigned end = unsigned(__builtin_ctz(stops & (~1u << at)));
        p.styles.releaseN(p.memory,
                          static_cast<uint16_t>(cells[at].raw >> page::Cell::kStyleShift),
                          end - at);
    } while (starts != 0);
}

// Takes the cursor style's references for the `count` cells of a word.
[[gnu::always_inline]] inline void useWordStyle(const Screen::Cursor &cur, unsigned count) {
    if (const uint16_t style = cur.style_id; style != 0) {
        page::Page &p = cursorPage(cur);
        p.styles.useN(p.memory, style, count);
    }
}

// t.previous_char = c, inline for the same reason.
[[gnu::always_inline]] inline void setPreviousChar(Terminal &t, uint8_t c) {
    if (t.previous_char.has_value())
        *t.previous_char = c;
    else
        t.previous_char.emplace(c);
}

// The references of `count` cells move from style `old` to the cursor's, as
// overwriting them one by one would move them.
[[gnu::noinline]] inline void moveStyleReferences(const Screen::Cursor &cur, uint16_t old,
                                                  unsigned count) {
    page::Page &p = cur.page_pin->node->restore();
    if (old != 0) p.styles.releaseN(p.memory, old, count);
    if (cur.style_id != 0) p.styles.useN(p.memory, cur.style_id, count);
}

// Writes `count` cells from the cursor's, byte k of `word` going to lane k
// of the window (the caller shifts the run's bytes up by `skip`), when all of
// them are plain narrow text without a link in one style, the first cell's
// (a known-blank row's zero cells are, in the default style); their
// references move to the cursor's style at once. The window is the eight
// cells from `skip` cells left of the cursor, all in the cursor row; its
// other cells keep what they hold. False, with nothing written, when a cell
// needs more.
//
// A window that overlaps the one before it (the next word on the same row
// after an erase or a short motion) is written as any other: by the time
// the sequence between the two words is handled the last window's stores
// have left the store buffer, and sending such words cell by cell cost more
// than it saved.
[[gnu::always_inline]] inline bool writeWindow(const Screen::Cursor &cur, unsigned skip,
                                               unsigned count, uint64_t word) {
    static_assert(print_window::kCells == Handler::kShortAsciiMax);
    page::Cell *cells = cur.page_cell;
    const uint64_t first = cells->raw & kShapeMask;
    if ((first & ~page::Cell::kStyleMask) != 0) return false;
    // A word repainted over two words (a coloured one and the blank after
    // it) fails the window's test on its last cell: seen there without the
    // window's loads, since the cell-by-cell path takes it either way.
    if ((cells[count - 1].raw & kShapeMask) != first) return false;
    if (!print_window::write(reinterpret_cast<uint64_t *>(cells - skip),
                             ((1u << count) - 1) << skip, word, kShapeMask, first,
                             print_detail::cellTemplate(cur)))
        return false;
    const auto old = static_cast<uint16_t>(first >> page::Cell::kStyleShift);
    if (old != cur.style_id) [[unlikely]]
        moveStyleReferences(cur, old, count);
    return true;
}

// The cells of an eight-cell window as writeWord sorts them, bit k for
// lane k: without a style, of another style id than the lane before, and
// wide or a spacer.
struct WindowMarks {
    unsigned unstyled, differ, wide;
};

#if defined(__SSE2__)
// Each cell's style id and width as the low 32 bits of its word shifted
// down to the id, four cells to a vector.
[[gnu::always_inline]] inline __m128i idAndWidth(__m128i a, __m128i b) {
    const __m128i la = _mm_shuffle_epi32(_mm_srli_epi64(a, page::Cell::kStyleShift), 0xD8);
    const __m128i lb = _mm_shuffle_epi32(_mm_srli_epi64(b, page::Cell::kStyleShift), 0xD8);
    return _mm_unpacklo_epi64(la, lb);
}
[[gnu::always_inline]] inline unsigned laneBits(__m128i lo, __m128i hi) {
    return unsigned(_mm_movemask_ps(_mm_castsi128_ps(lo))) |
           unsigned(_mm_movemask_ps(_mm_castsi128_ps(hi))) << 4;
}

// Cells 2v and 2v + 1 of the window: `text` (the bytes widened to 64 bits)
// over `base` where their lane bits are set in `lanes`, else as they were.
template <int V>
[[gnu::always_inline]] inline void writePair(__m128i *w, __m128i lanes, __m128i base,
                                             __m128i bytes) {
    const __m128i text = _mm_or_si128(base, _mm_slli_epi64(bytes, page::Cell::kContentShift));
    // Both halves of a 64-bit lane test that lane's bit.
    const __m128i bit = _mm_set_epi32(2 << (2 * V), 2 << (2 * V), 1 << (2 * V), 1 << (2 * V));
    const __m128i sel = _mm_cmpeq_epi32(_mm_and_si128(lanes, bit), bit);
    const __m128i old = _mm_loadu_si128(w + V);
    _mm_storeu_si128(w + V, _mm_or_si128(_mm_and_si128(sel, text), _mm_andnot_si128(sel, old)));
}
#endif

// Lane k of the window set to `base` with byte k of `bytes` in its code
// point field where bit k of `lanes` is set; the other lanes are written
// back as they were.
[[gnu::always_inline]] inline void writeLanes(page::Cell *cells, unsigned lanes, uint64_t bytes,
                                              uint64_t base) {
#if defined(__SSE2__)
    auto *w = reinterpret_cast<__m128i *>(cells);
    const __m128i zero = _mm_setzero_si128();
    const __m128i b16 = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(bytes)), zero);
    const __m128i b32[2] = {_mm_unpacklo_epi16(b16, zero), _mm_unpackhi_epi16(b16, zero)};
    const __m128i vbase = _mm_set1_epi64x(static_cast<long long>(base));
    const __m128i vlanes = _mm_set1_epi32(static_cast<int>(lanes));
    writePair<0>(w, vlanes, vbase, _mm_unpacklo_epi32(b32[0], zero));
    writePair<1>(w, vlanes, vbase, _mm_unpackhi_epi32(b32[0], zero));
    writePair<2>(w, vlanes, vbase, _mm_unpacklo_epi32(b32[1], zero));
    writePair<3>(w, vlanes, vbase, _mm_unpackhi_epi32(b32[1], zero));
#else
    for (unsigned k = 0; k < print_window::kCells; ++k)
        if ((lanes >> k) & 1u)
            cells[k].raw = base | (((bytes >> (8 * k)) & 0xFF) << page::Cell::kContentShift);
#endif
}

[[gnu::always_inline]] inline WindowMarks windowMarks(const page::Cell *cells) {
    static_assert(page::Cell::kWideShift - page::Cell::kStyleShift == 16);
#if defined(__SSE2__)
    const auto *w = reinterpret_cast<const __m128i *>(cells);
    const __m128i k0 = idAndWidth(_mm_loadu_si128(w), _mm_loadu_si128(w + 1));
    const __m128i k1 = idAndWidth(_mm_loadu_si128(w + 2), _mm_loadu_si128(w + 3));
    const __m128i id_mask = _mm_set1_epi32(0xFFFF);
    const __m128i zero = _mm_setzero_si128();
    const __m128i id0 = _mm_and_si128(k0, id_mask), id1 = _mm_and_si128(k1, id_mask);
    const __m128i wide_mask = _mm_set1_epi32(0x30000);
    const __m128i narrow0 = _mm_cmpeq_epi32(_mm_and_si128(k0, wide_mask), zero);
    const __m128i narrow1 = _mm_cmpeq_epi32(_mm_and_si128(k1, wide_mask), zero);
    // Each lane's id against the lane before it (lane 0 against 0: the
    // caller starts a run at its first lane whatever this says).
    const __m128i prev0 = _mm_slli_si128(id0, 4);
    const __m128i prev1 = _mm_or_si128(_mm_slli_si128(id1, 4), _mm_srli_si128(id0, 12));
    WindowMarks m;
    m.unstyled = laneBits(_mm_cmpeq_epi32(id0, zero), _mm_cmpeq_epi32(id1, zero));
    m.differ = ~laneBits(_mm_cmpeq_epi32(id0, prev0), _mm_cmpeq_epi32(id1, prev1)) & 0xFF;
    m.wide = ~laneBits(narrow0, narrow1) & 0xFF;
    return m;
#else
    WindowMarks m{};
    uint16_t prev = 0;
    for (unsigned k = 0; k < print_window::kCells; ++k) {
        const auto id = static_cast<uint16_t>(cells[k].raw >> page::Cell::kStyleShift);
        m.unstyled |= unsigned(id == 0) << k;
        m.differ |= unsigned(id != prev) << k;
        m.wide |= unsigned((cells[k].raw & page::Cell::kWideMask) != 0) << k;
        prev = id;
    }
    return m;
#endif
}

// Writes `count` cells from the cursor's, byte k of `word` going to lane k
// of the window (the caller shifts the run's bytes up by `skip`), when none
// of them is wide or a spacer, in a row without clustered or linked cells;
// the window is the eight cells from `skip` cells left of the cursor, all
// in the cursor row, and its other cells keep what they hold. The
// overwritten cells' references go back one run of equal ids at a time and
// the cursor's style takes its new ones at once. False, with nothing
// written, when a cell needs more.
//
// Whatever the mix of styles under the word, the same steps: the tests
// run on the whole window at once, so the words of an editor's repaint
// (one style per word, the default between them, over the words of the
// last frame) cost no branch per cell.
//
// Out of the stream's loop: inlined there, its vectors took the registers
// the loop's other paths keep their state in, and text over text in one
// style, which never comes here, paid for it.
[[gnu::noinline]] inline bool writeWord(const Screen::Cursor &cur, unsigned skip, unsigned count,
                                        uint64_t word) {
    static_assert(print_window::kCells == Handler::kShortAsciiMax);
    const page::Row *row = cur.page_row;
    if ((row->raw & (page::Row::kGraphemeBit | page::Row::kHyperlinkBit)) != 0) return false;
    page::Cell *const cells = cur.page_cell - skip;
    const unsigned lanes = ((1u << count) - 1) << skip;
    // A known-blank row's cells are all zero: nothing to release or read.
    if (!row->knownBlank()) {
        const WindowMarks m = windowMarks(cells);
        if ((m.wide & lanes) != 0) [[unlikely]]
            return false;
        // Every styled run under the word gives its references back, the
        // cursor's own style included: the cursor holds a reference of its
        // own, so that count stays above zero until the word takes its
        // references again below. The walk then depends on the cells alone,
        // read long before the sequence that chose the cursor's style is
        // done with the style set, and its branches are settled early.
        //
        // A run starts at the first lane and wherever the id changes, and
        // ends where the next one starts or the word ends.
        releaseWordRuns(cur, cells, lanes & ~m.unstyled, m.differ, skip, count);
    }
    useWordStyle(cur, count);
    writeLanes(cells, lanes, word, print_detail::cellTemplate(cur));
    return true;
}

#if defined(REZEDED_PRINT_WORD_AVX3)
// writeWord on processors with AVX-512 (F, BW, VL and DQ): the eight-cell
// window is one vector, its tests are one mask instruction each, and the
// word's cells are written through the lane mask, the window's other cells
// neither read back nor written. The same cells and counts as writeWord.
//
// The compiler's own AVX-512 intrinsics start their unused results from a
// self-initialised value, which it then reports as maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::noinline, gnu::target("avx512f,avx512bw,avx512vl,avx512dq,bmi")]] inline bool
writeWordAvx3(const Screen::Cursor &cur, unsigned skip, unsigned count, uint64_t word) {
    static_assert(print_window::kCells == 8);
    const page::Row *row = cur.page_row;
    if ((row->raw & (page::Row::kGraphemeBit | page::Row::kHyperlinkBit)) != 0) return false;
    page::Cell *const cells = cur.page_cell - skip;
    const unsigned lanes = ((1u << count) - 1) << skip;
    // Read before the row's mark is looked at, so the load starts sooner; a
    // known-blank row's zero cells are then simply not looked at.
    const __m512i c = _mm512_loadu_si512(cells);
    if (!row->knownBlank()) {
        if (_mm512_mask_test_epi64_mask(__mmask8(lanes), c,
                                        _mm512_set1_epi64(page::Cell::kWideMask)) != 0) [[unlikely]]
            return false;
        const __m512i ids = _mm512_and_si512(_mm512_srli_epi64(c, page::Cell::kStyleShift),
                                             _mm512_set1_epi64(0xFFFF));
        const unsigned unstyled =
            _mm512_testn_epi64_mask(c, _mm512_set1_epi64(page::Cell::kStyleMask));
        // Each lane's id against the lane before it, lane 0 against 0.
        const unsigned differ =
            _mm512_cmpneq_epi64_mask(ids, _mm512_alignr_epi64(ids, _mm512_setzero_si512(), 7));
        // As writeWord: every styled run gives its references back.
        releaseWordRuns(cur, cells, lanes & ~unstyled, differ, skip, count);
    }
    useWordStyle(cur, count);
    const __m512i bytes = _mm512_cvtepu8_epi64(_mm_cvtsi64_si128(static_cast<long long>(word)));
    const __m512i text =
        _mm512_or_si512(_mm512_slli_epi64(bytes, page::Cell::kContentShift),
                        _mm512_set1_epi64(static_cast<long long>(print_detail::cellTemplate(cur))));
    _mm512_mask_storeu_epi64(cells, __mmask8(lanes), text);
    return true;
}
#pragma GCC diagnostic pop
#endif

// Writes the cursor's cell with `byte` when it is plain or background-only
// narrow text without a link, moving its reference to the cursor's style,
// and marks the row; false, with nothing written, when it needs more.
[[gnu::always_inline]] inline bool writeOne(const Screen::Cursor &cur, uint8_t byte) {
    page::Cell *cell = cur.page_cell;
    const uint64_t raw = cell->raw;
    if ((raw & (page::Cell::kWideMask | page::Cell::kHyperlinkBit)) != 0 ||
        ((raw ^ uint64_t(page::Cell::ContentTag::codepoint_grapheme)) & page::Cell::kTagMask) == 0)
        return false;
    const auto old = static_cast<uint16_t>(raw >> page::Cell::kStyleShift);
    if (old != cur.style_id) {
        page::Page &p = cursorPage(cur);
        if (old != 0) p.styles.release(p.memory, old);
        if (cur.style_id != 0) p.styles.use(p.memory, cur.style_id);
    }
    cell->raw = print_detail::cellTemplate(cur) | (uint64_t{byte} << page::Cell::kContentShift);
    page::Row *row = cur.page_row;
    row->raw = (row->raw & ~page::Row::kKnownBlankBit) | page::Row::kDirtyBit |
               (cur.style_id != 0 ? page::Row::kStyledBit : 0);
    return true;
}

} // namespace print_short

inline void Handler::vtPrintAsciiShort(const uint8_t *bytes, size_t len) {
    Terminal &t = terminal;
    Screen &s = t.activeScreen();
    Screen::Cursor &cur = s.cursor;
    const uint32_t x = cur.x;
    const uint32_t limit =
        x > t.scrolling_region.right ? t.cols : uint32_t{t.scrolling_region.right} + 1;
    if (x + len < limit && !cur.pending_wrap && print_short::plainPrinting(t, s)) [[likely]] {
        if (len == 1) {
            // One cell after a colour change: no window to build.
            if (print_short::writeOne(cur, bytes[0])) [[likely]] {
                print_short::setPreviousChar(t, bytes[0]);
                s.cursorHorizontalAbsolute(static_cast<uint16_t>(x + 1));
                return;
            }
            vtPrintAscii(std::span<const uint8_t>(bytes, 1));
            return;
        }
        const uint32_t cols = s.pages.cols;
        const unsigned skip = x + kShortAsciiMax <= cols ? 0 : x - (cols - kShortAsciiMax);
        uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        // A word in the default style mostly lands on text in one style
        // (plain output, a prompt, text placed by cursor motion), and a
        // word on a blank cell on blank cells: both take the window's one
        // test. A word in a style of its own (a keyword, a line number)
        // written over text lands on whatever the last frame had there, as
        // often words in other styles as not: a test that fails that often
        // is a guess lost every other word, so such words go straight to
        // the test of every cell's id at once.
        if (((cur.style_id == 0 || cur.page_cell->raw == 0) &&
             print_short::writeWindow(cur, skip, static_cast<unsigned>(len), word << (8 * skip))) ||
#if defined(REZEDED_PRINT_WORD_AVX3)
            (lib::cpu::kAvx512 ? print_short::writeWordAvx3(
                                          cur, skip, static_cast<unsigned>(len), word << (8 * skip))
                                    : print_short::writeWord(cur, skip, static_cast<unsigned>(len),
                                                             word << (8 * skip))))
#else
            print_short::writeWord(cur, skip, static_cast<unsigned>(len), word << (8 * skip)))
#endif
            [[likely]] {
            page::Row *row = cur.page_row;
            row->raw = (row->raw & ~page::Row::kKnownBlankBit) | page::Row::kDirtyBit |
                       (cur.style_id != 0 ? page::Row::kStyledBit : 0);
            print_short::setPreviousChar(t, bytes[len - 1]);
            s.cursorHorizontalAbsolute(static_cast<uint16_t>(x + len));
            return;
        }
        // Wide cells, or a row with clustered or linked ones.
        printShortOver(bytes, len);
        return;
    }
    printShortWrapping(bytes, len);
}

} // namespace terminal::stream_terminal
