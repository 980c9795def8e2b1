/*
 * Cells are moved here between the packed words of snapshot records and the cells of a page. The
 * wide encodings go through applyCell or applyCells, which sanitise each word and translate its
 * style and hyperlink ids through a Remap; an id without an entry leaves the cell without that
 * attribute. A Remap therefore has to be initialised and filled before cells are stored. The
 * narrow encodings carry only code points and are converted in bulk, touching neither row flags
 * nor page tables. repairWide judges cells by their neighbours, so it has to run once a row's
 * cells are in place.
 */
#include "snapshot/grid.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace terminal::snapshot::grid {

using ::terminal::page::Cell;
using ::terminal::page::Page;
using ::terminal::page::Row;

// ---------------------------------------------------------------------------
// Remap

lib::Status Remap::init(const lib::allocator::Allocator &alloc) {
    // Initialising again must not leak the earlier block, and a failed allocation below then
    // leaves the Remap absent, with get returning 0.
    deinit();
    // One block holds both arrays: 131072 bytes of ids followed by 8192 bytes of seen bits, 139264
    // in all. deinit has to free it with the same size and alignment.
    constexpr size_t kBytes = kIds * sizeof(uint16_t) + kIds / 8;
    auto *mem = static_cast<uint8_t *>(alloc.alloc(kBytes, 4));
    if (!mem) return lib::Error::OutOfMemory;
    alloc_ = alloc;
    map_ = reinterpret_cast<uint16_t *>(mem);
    seen_ = reinterpret_cast<uint64_t *>(mem + kIds * sizeof(uint16_t));
    // Only the bitmap is cleared. The map stays uninitialised, so every read of it must first test
    // the seen bit, as get and forEachMapped do.
    std::memset(seen_, 0, kIds / 8);
    return {};
}

// Calling it twice is harmless because map_ is null the second time. seen_ points into the same
// block and is never freed on its own.
void Remap::deinit() {
    if (!map_) return;
    alloc_.free(map_, kIds * sizeof(uint16_t) + kIds / 8, 4);
    map_ = nullptr;
    seen_ = nullptr;
}

// ---------------------------------------------------------------------------
// Cells of the wide encodings

namespace {

// The part of a word between the content field and the record's hyperlink id, which sits in bits
// 48 to 63.
constexpr uint64_t kBits26To47 = ((uint64_t{1} << 48) - 1) & ~((uint64_t{1} << 26) - 1);
// Tags 0 and 1: the tag and content are rebuilt from a checked code point;
// the hyperlink bit is set only by a successful hyperlink claim.
constexpr uint64_t kKeepText = kBits26To47 & ~Cell::kHyperlinkBit;
// Tag 2: a palette index is eight bits; the content bits above it go.
constexpr uint64_t kKeepPalette = 0x3FF | kKeepText;
// Tag 3 keeps its whole content field, unlike the palette case; only the hyperlink bit and the
// record's link id are dropped.
constexpr uint64_t kKeepRgb = ((uint64_t{1} << 48) - 1) & ~Cell::kHyperlinkBit;
constexpr uint32_t kKittyPlaceholder = 0x10EEEE;

inline bool isSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

} // namespace

namespace {

// Everything of a cell's store but its style: the cell gets the sanitised
// word without a style id, and its hyperlink when it names one. Returns the
// record's style id for the caller to map.
[[gnu::always_inline]] inline uint16_t storeUnstyled(Page &page, Row *row, Cell &c, uint64_t v,
                                                     const Remap *links) {
    // An all-zero word is a blank cell. The early return skips the checks, and the 0 tells the
    // caller that there is no style to reference.
    if (v == 0) {
        c.raw = 0;
        return 0;
    }
    uint64_t w;
    switch (v & Cell::kTagMask) {
    case 2:
        w = v & kKeepPalette;
        break;
    case 3:
        w = v & kKeepRgb;
        break;
    default: {
        uint32_t cp = static_cast<uint32_t>((v & Cell::kContentMask) >> Cell::kContentShift);
        // The content field has room for values beyond Unicode. 0x110000 or 0xD800, for example,
        // is stored as U+FFFD.
        if (cp > 0x10FFFF || isSurrogate(cp)) cp = 0xFFFD;
        if (cp == kKittyPlaceholder) row->setKittyVirtualPlaceholder(true);
        // The mask leaves the tag bits out, so a word with tag 1 is stored with tag 0.
        w = (v & kKeepText) | (uint64_t{cp} << Cell::kContentShift);
        break;
    }
    }
    // A semantic field with all its bits set is not accepted and falls back to zero.
    if ((w & Cell::kSemanticMask) == Cell::kSemanticMask) w &= ~Cell::kSemanticMask;
    // This is still the record's id. It is cut out of the stored word because it means nothing in
    // the page until the caller has mapped it.
    const auto s = static_cast<uint16_t>(w >> Cell::kStyleShift);
    c.raw = w & ~Cell::kStyleMask;

    if (const auto h = static_cast<uint16_t>(v >> 48); h != 0 && links) [[unlikely]] {
        if (const uint16_t id = links->get(h); id != 0) {
            // The reference is taken before the cell is linked and given back if linking fails, so
            // the set's count matches the cells that really hold the link.
            page.hyperlink_set.use(page.memory, id);
            if (!page.setHyperlink(row, &c, id)) page.hyperlink_set.release(page.memory, id);
        }
    }
    return s;
}

// Takes n references on a style at once, saturating as n single ones would.
inline void useStyleTimes(Page &page, uint16_t id, uint32_t n) {
    // The sum is formed in 32 bits: a count of 65530 plus 10 is held at 65535, where 16-bit
    // arithmetic would wrap to 4 and let the style be freed while in use.
    auto *m = page.styles.meta(page.memory, id);
    m->ref = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{m->ref} + n, 0xFFFF));
}

} // namespace

// The old cell word is overwritten without releasing anything, so the target cell must not hold a
// style or hyperlink reference.
void applyCell(Page &page, Row *row, Cell *cells, uint16_t x, uint64_t v, const Remap *styles,
               const Remap *links) {
    Cell &c = cells[x];
    const uint16_t s = storeUnstyled(page, row, c, v, links);
    if (s == 0) return;
    const uint16_t id = styles ? styles->get(s) : 0;
    if (id == 0) return;
    page.useStyle(id);
    c.raw |= uint64_t{id} << Cell::kStyleShift;
    row->setStyled(true);
}

namespace {

// Four-byte words are zero-extended, so their hyperlink id is always 0 and only the low bits of a
// style id can be present.
template <unsigned width>
void applyCellsOf(Page &page, Row *row, Cell *cells, uint16_t x, const uint8_t *words, size_t n,
                  const Remap *styles, const Remap *links) {
    // Neighbouring cells mostly share a style: map each run once and take its
    // references together instead of one dependent increment per cell.
    uint16_t run_record = 0, run_id = 0;
    // Cells stored with run_id whose references have not been taken yet. Each change of style and
    // the end of the loop must flush it.
    uint32_t run = 0;
    bool styled = false;
    for (size_t i = 0; i < n; ++i) {
        std::conditional_t<width == 4, uint32_t, uint64_t> v;
        std::memcpy(&v, words + i * width, width);
        Cell &c = cells[x + i];
        const uint16_t s = storeUnstyled(page, row, c, v, links);
        // Unstyled cells do not end a run: record styles 7, 0, 7 cost one lookup and one update by
        // 2.
        if (s == 0) continue;
        // run_record starts at 0, which no styled cell can match, so the first one always does a
        // lookup.
        if (s != run_record) {
            if (run) useStyleTimes(page, run_id, run);
            run_record = s;
            run_id = styles ? styles->get(s) : 0;
            run = 0;
        }
        // The style has no page id. The cell stays unstyled and is not counted, which also keeps
        // id 0 from ever being flushed.
        if (run_id == 0) continue;
        c.raw |= uint64_t{run_id} << Cell::kStyleShift;
        ++run;
        styled = true;
    }
    if (run) useStyleTimes(page, run_id, run);
    if (styled) row->setStyled(true);
}

} // namespace

// Any width other than 4 is read as 8 bytes per word.
void applyCells(Page &page, Row *row, Cell *cells, uint16_t x, const uint8_t *words, unsigned width,
                size_t n, const Remap *styles, const Remap *links) {
    if (width == 4)
        applyCellsOf<4>(page, row, cells, x, words, n, styles, links);
    else
        applyCellsOf<8>(page, row, cells, x, words, n, styles, links);
}

// Expects n to be at most cols. Cells are only ever narrowed, keeping their contents; no missing
// spacer is added.
void repairWide(Cell *cells, uint16_t n, uint16_t cols, bool wraps) {
    if (n == 0) return;
    uint64_t any = 0;
    for (uint16_t i = 0; i < n; ++i)
        any |= cells[i].raw;
    // Rows without wide characters or spacers are the common case and need no second pass.
    if ((any & Cell::kWideMask) == 0) return;

    using W = Cell::Wide;
    const uint16_t last = static_cast<uint16_t>(cols - 1);
    auto narrow = [](Cell &c) { c.setWide(W::narrow); };

    // The first cell has no left neighbour, so the loop below never checks it as next. A tail here
    // has nothing to belong to, and a head is valid only in the last column of a wrapping row,
    // which column 0 is only when cols is 1.
    switch (cells[0].wide()) {
    case W::wide:
        if (cols == 1) narrow(cells[0]);
        break;
    case W::spacer_tail:
        narrow(cells[0]);
        break;
    case W::spacer_head:
        if (!(cols == 1 && wraps)) narrow(cells[0]);
        break;
    case W::narrow:
        break;
    }
    // Each step settles next against cur, which the step before has already settled. In three
    // columns, wide, wide, tail becomes narrow, wide, tail: the first loses its missing tail, the
    // second keeps its own.
    for (uint16_t i = 0; i + 1 < n; ++i) {
        Cell &cur = cells[i];
        Cell &next = cells[i + 1];
        if (cur.wide() == W::wide && next.wide() != W::spacer_tail) narrow(cur);
        const uint16_t nx = static_cast<uint16_t>(i + 1);
        switch (next.wide()) {
        case W::wide:
            // A wide character in the last column has no room for its tail.
            if (nx == last) narrow(next);
            break;
        case W::spacer_tail:
            if (cur.wide() != W::wide) narrow(next);
            break;
        case W::spacer_head:
            if (nx != last || !wraps) narrow(next);
            break;
        case W::narrow:
            break;
        }
    }
    // With n below cols, the tail of a wide cell at n - 1 would lie outside the given cells, so
    // the pair cannot be complete.
    if (n < cols && cells[n - 1].wide() == W::wide) narrow(cells[n - 1]);
}

// ---------------------------------------------------------------------------
// Bulk conversions of the narrow encodings

void widenBytes(const uint8_t *bytes, Cell *cells, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i z = _mm_setzero_si128();
    // Sixteen bytes become eight vectors of two cells. Interleaving with zero widens them to 64
    // bits, and the shift by 2 moves the value into the content field: 0x41 is stored as 0x104.
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        const __m128i h[2] = {_mm_unpacklo_epi8(b, z), _mm_unpackhi_epi8(b, z)};
        auto *out = reinterpret_cast<__m128i *>(cells + i);
        for (int k = 0; k < 2; ++k) {
            const __m128i d0 = _mm_unpacklo_epi16(h[k], z);
            const __m128i d1 = _mm_unpackhi_epi16(h[k], z);
            _mm_storeu_si128(out + 4 * k + 0, _mm_slli_epi64(_mm_unpacklo_epi32(d0, z), 2));
            _mm_storeu_si128(out + 4 * k + 1, _mm_slli_epi64(_mm_unpackhi_epi32(d0, z), 2));
            _mm_storeu_si128(out + 4 * k + 2, _mm_slli_epi64(_mm_unpacklo_epi32(d1, z), 2));
            _mm_storeu_si128(out + 4 * k + 3, _mm_slli_epi64(_mm_unpackhi_epi32(d1, z), 2));
        }
    }
#endif
    // Finishes the last cells, or does all of them without SSE2.
    for (; i < n; ++i)
        cells[i].raw = uint64_t{bytes[i]} << Cell::kContentShift;
}

void widenU16(const uint8_t *bytes, Cell *cells, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i z = _mm_setzero_si128();
    const __m128i high5 = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
    const __m128i replacement = _mm_set1_epi16(static_cast<short>(0xFFFD));
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 2 * i));
        // Surrogates are exactly the values whose top five bits are 11011: 0xDBFF masks to 0xD800
        // and is replaced, while 0xE000 stays 0xE000 and passes.
        const __m128i bad = _mm_cmpeq_epi16(_mm_and_si128(v, high5), surrogate);
        v = _mm_or_si128(_mm_andnot_si128(bad, v), _mm_and_si128(bad, replacement));
        const __m128i d0 = _mm_unpacklo_epi16(v, z);
        const __m128i d1 = _mm_unpackhi_epi16(v, z);
        auto *out = reinterpret_cast<__m128i *>(cells + i);
        _mm_storeu_si128(out + 0, _mm_slli_epi64(_mm_unpacklo_epi32(d0, z), 2));
        _mm_storeu_si128(out + 1, _mm_slli_epi64(_mm_unpackhi_epi32(d0, z), 2));
        _mm_storeu_si128(out + 2, _mm_slli_epi64(_mm_unpacklo_epi32(d1, z), 2));
        _mm_storeu_si128(out + 3, _mm_slli_epi64(_mm_unpackhi_epi32(d1, z), 2));
    }
#endif
    for (; i < n; ++i) {
        uint16_t v;
        // The record data need not be aligned for 16-bit reads.
        std::memcpy(&v, bytes + 2 * i, 2);
        const uint32_t cp = isSurrogate(v) ? 0xFFFD : v;
        cells[i].raw = uint64_t{cp} << Cell::kContentShift;
    }
}

void narrowToBytes(const Cell *cells, uint8_t *bytes, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    // Each 64-bit lane holds a value below 256 once shifted; gather the low
    // dwords, then pack with saturation that never triggers.
    const auto *in = reinterpret_cast<const __m128i *>(cells);
    auto low4 = [](__m128i a, __m128i b) {
        // After the shift, dwords 0 and 2 hold the two values; the shuffle brings them into the
        // low half, where the unpack joins them with those of b.
        a = _mm_shuffle_epi32(_mm_srli_epi64(a, 2), _MM_SHUFFLE(3, 1, 2, 0));
        b = _mm_shuffle_epi32(_mm_srli_epi64(b, 2), _MM_SHUFFLE(3, 1, 2, 0));
        return _mm_unpacklo_epi64(a, b);
    };
    for (; i + 16 <= n; i += 16) {
        // A vector covers two cells, hence i / 2.
        const __m128i *p = in + i / 2;
        const __m128i d0 = low4(_mm_loadu_si128(p + 0), _mm_loadu_si128(p + 1));
        const __m128i d1 = low4(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
        const __m128i d2 = low4(_mm_loadu_si128(p + 4), _mm_loadu_si128(p + 5));
        const __m128i d3 = low4(_mm_loadu_si128(p + 6), _mm_loadu_si128(p + 7));
        const __m128i w0 = _mm_packs_epi32(d0, d1);
        const __m128i w1 = _mm_packs_epi32(d2, d3);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + i), _mm_packus_epi16(w0, w1));
    }
#endif
    // Here larger values would be truncated, whereas the packs above saturate; the two agree only
    // for cells that meet the header's condition.
    for (; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(cells[i].raw >> Cell::kContentShift);
}

void narrowToU16(const Cell *cells, uint8_t *bytes, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    // Signed packing: bias the 16-bit values into the signed range and back.
    const auto *in = reinterpret_cast<const __m128i *>(cells);
    // SSE2 packs dwords to words only with signed saturation, which would turn 0xE000 into 0x7FFF.
    // Subtracting 0x8000 gives 0x6000, which fits, and the final xor restores 0xE000.
    const __m128i bias32 = _mm_set1_epi32(0x8000);
    const __m128i bias16 = _mm_set1_epi16(static_cast<short>(0x8000));
    auto low4 = [&](__m128i a, __m128i b) {
        a = _mm_shuffle_epi32(_mm_srli_epi64(a, 2), _MM_SHUFFLE(3, 1, 2, 0));
        b = _mm_shuffle_epi32(_mm_srli_epi64(b, 2), _MM_SHUFFLE(3, 1, 2, 0));
        return _mm_sub_epi32(_mm_unpacklo_epi64(a, b), bias32);
    };
    for (; i + 8 <= n; i += 8) {
        const __m128i *p = in + i / 2;
        const __m128i d0 = low4(_mm_loadu_si128(p + 0), _mm_loadu_si128(p + 1));
        const __m128i d1 = low4(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + 2 * i),
                         _mm_xor_si128(_mm_packs_epi32(d0, d1), bias16));
    }
#endif
    for (; i < n; ++i) {
        const auto v = static_cast<uint16_t>(cells[i].raw >> Cell::kContentShift);
        std::memcpy(bytes + 2 * i, &v, 2);
    }
}

} // namespace terminal::snapshot::grid
