#include "formatter/page_formatter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "lib/safe_utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace terminal::formatter {

namespace {

using page::Cell;
using page::Row;
using style::Style;

// Fixed texts of the three formats.
constexpr std::string_view kVtStyleReset = "\x1b[0m";
constexpr std::string_view kVtLinkClose = "\x1b]8;;\x1b\\";
constexpr std::string_view kHtmlStyleClose = "</div>";
constexpr std::string_view kHtmlLinkClose = "</a>";
constexpr std::string_view kHtmlPageEnd = "</div>";

// Bytes of cell text a run stages before handing them to the writer.
constexpr size_t kStagingBytes = 512;
// Room kept free in the staging buffer before a cell is staged: a blank step
// (23 bytes) and one character escaped for HTML (at most 13 bytes).
constexpr size_t kStagingReserve = 48;

// UTF-8, with U+FFFD for surrogates and values above U+10FFFF.
inline size_t encodeUtf8(char *out, uint32_t cp) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

inline size_t appendDecimal(char *out, uint64_t v) {
    char tmp[20];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    return n;
}

// One code point as HTML text: the five markup characters as entities, other
// ASCII as itself (controls included), everything else as a numeric
// character reference. At most 13 bytes.
inline size_t encodeHtml(char *out, uint32_t cp) {
    auto put = [out](std::string_view s) {
        std::memcpy(out, s.data(), s.size());
        return s.size();
    };
    switch (cp) {
    case '"':
        return put("&quot;");
    case '&':
        return put("&amp;");
    case '\'':
        return put("&#39;");
    case '<':
        return put("&lt;");
    case '>':
        return put("&gt;");
    default:
        break;
    }
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    size_t n = put("&#");
    n += appendDecimal(out + n, cp);
    out[n++] = ';';
    return n;
}

// Decodes one UTF-8 sequence at s[i]; an invalid or truncated sequence
// yields U+FFFD and consumes one byte.
uint32_t decodeUtf8(std::string_view s, size_t &i) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t len;
    uint32_t cp, min;
    if (c < 0x80) {
        ++i;
        return c;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (s.size() - i < len) {
        ++i;
        return 0xFFFD;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto t = static_cast<uint8_t>(s[i + k]);
        if ((t & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (t & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

size_t appendHex2(char *out, uint8_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    out[0] = kHex[v >> 4];
    out[1] = kHex[v & 0xF];
    return 2;
}

// The style a cell is painted with: a background cell's colour alone, else
// its style id's style.
inline Style cellStyle(const page::Page &page, Cell c) {
    Style s;
    switch (c.contentTag()) {
    case Cell::ContentTag::bg_color_palette:
        s.bg_color = Style::Color::palette(c.colorPalette());
        return s;
    case Cell::ContentTag::bg_color_rgb:
        s.bg_color = Style::Color::rgb(c.colorRgb());
        return s;
    default:
        return c.styleId() == 0 ? s : page.style(c.styleId());
    }
}

inline bool isBackground(Cell c) { return (c.raw & 0x2) != 0; }
inline bool isSpacer(Cell c) {
    const auto w = c.wide();
    return w == Cell::Wide::spacer_tail || w == Cell::Wide::spacer_head;
}

// VT: whether any cell of the span has text as a rendering writes it (a
// text tag and a code point other than 0 and DEL). Eight cells without a
// code point are passed over at once.
inline bool hasVtText(std::span<const Cell> span) {
    constexpr uint64_t kText = 0x2 | Cell::kCodepointMask;
    constexpr uint64_t kDel = uint64_t{0x7F} << Cell::kContentShift;
    const auto text = [](uint64_t raw) {
        const uint64_t t = raw & kText;
        return (t & 0x2) == 0 && t != 0 && t != kDel;
    };
    const Cell *c = span.data();
    const size_t n = span.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t any_cp = 0;
        for (size_t k = 0; k < 8; ++k)
            any_cp |= c[i + k].raw & Cell::kCodepointMask;
        if (any_cp == 0) continue;
        for (size_t k = 0; k < 8; ++k)
            if (text(c[i + k].raw)) return true;
    }
    for (; i < n; ++i)
        if (text(c[i].raw)) return true;
    return false;
}

} // namespace

bool vtRowWritten(const page::Page &page, uint32_t y, uint16_t first, uint16_t end) {
    if (y >= page.size.rows || first >= page.size.cols) return false;
    const Cell *cells = page.getCells(page.getRow(y));
    if (first != 0) {
        const auto w = cells[first].wide();
        if (w == Cell::Wide::spacer_head) return false;
        if (w == Cell::Wide::spacer_tail) --first;
    }
    end = std::min(end, page.size.cols);
    if (first >= end) return false;
    const std::span<const Cell> span(cells + first, end - first);
    return hasVtText(span) ||
           std::any_of(span.begin(), span.end(), [](Cell c) { return isBackground(c); });
}

namespace {

// VT and HTML: an empty narrow cell of the default style. Spaces, background
// cells and styled empty cells are painted.
constexpr uint64_t kStyledBlankMask =
    0x2 | Cell::kCodepointMask | Cell::kStyleMask | Cell::kWideMask;
inline bool isStyledBlank(Cell c) { return (c.raw & kStyledBlankMask) == 0; }

// Eight cells at a time. A cell word whose tag, wide value and code point
// bits 7 and up are all clear is a narrow ASCII character (or empty); its
// byte sits in bits 2 to 8.
constexpr uint64_t kNotNarrowAscii = Cell::kTagMask | Cell::kWideMask | (0x1FFF80ull << 2);
constexpr uint64_t kBytes01 = 0x0101010101010101ull;
constexpr uint64_t kBytes7F = 0x7F7F7F7F7F7F7F7Full;

// When all eight cell words equal `want` under `mask`, their bytes (bits 2
// to 8 of each word) packed into one word, else false.
inline bool ascii8(const Cell *c, uint64_t mask, uint64_t want, uint64_t &bytes) {
#if defined(__SSE2__)
    const __m128i m = _mm_set1_epi64x(static_cast<long long>(mask));
    const __m128i wv = _mm_set1_epi64x(static_cast<long long>(want));
    const auto *p = reinterpret_cast<const __m128i *>(c);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
    const __m128i d = _mm_loadu_si128(p + 2), e = _mm_loadu_si128(p + 3);
    const __m128i diff =
        _mm_and_si128(_mm_or_si128(_mm_or_si128(_mm_xor_si128(a, wv), _mm_xor_si128(b, wv)),
                                   _mm_or_si128(_mm_xor_si128(d, wv), _mm_xor_si128(e, wv))),
                      m);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) != 0xFFFF) return false;
    // Each word's byte to the bottom of its 64-bit lane, the rest cleared,
    // then three narrowing packs gather the eight bytes in order.
    const __m128i low = _mm_set1_epi64x(0x7F);
    const __m128i a7 = _mm_and_si128(_mm_srli_epi64(a, 2), low);
    const __m128i b7 = _mm_and_si128(_mm_srli_epi64(b, 2), low);
    const __m128i d7 = _mm_and_si128(_mm_srli_epi64(d, 2), low);
    const __m128i e7 = _mm_and_si128(_mm_srli_epi64(e, 2), low);
    const __m128i ab = _mm_packs_epi32(a7, b7);
    const __m128i de = _mm_packs_epi32(d7, e7);
    const __m128i abde = _mm_packus_epi16(ab, de);
    bytes = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(abde, abde)));
    return true;
#else
    uint64_t diff = 0, w = 0;
    for (int i = 0; i < 8; ++i) {
        diff |= (c[i].raw ^ want) & mask;
        w |= ((c[i].raw >> 2) & 0x7F) << (8 * i);
    }
    bytes = w;
    return diff == 0;
#endif
}
// 0x80 in every byte of w (all bytes at most 0x7F) that is zero.
inline uint64_t zeroBytes(uint64_t w) { return ~(((w & kBytes7F) + kBytes7F) | w | kBytes7F); }
// 0x80 in every byte of w (all bytes at most 0x7F) that is zero or DEL: one
// added to such a byte leaves none of the bits 1 to 6 set.
inline uint64_t zeroOrDelBytes(uint64_t w) {
    const uint64_t x = (w + kBytes01) & (kBytes7F ^ kBytes01);
    return ~((x + kBytes7F) | x | kBytes7F);
}

// The output counted as it is handed to the writer, so the pin map can give
// every byte one coordinate.
struct Out {
    lib::Writer &w;
    uint64_t n = 0;
    lib::Status write(std::string_view s) {
        n += s.size();
        return w.write(s);
    }
};

#define VD_TRY(expr)                                                                               \
    do {                                                                                           \
        if (auto st_ = (expr); !st_.ok()) return st_.error();                                      \
    } while (0)

// Page blocks are mapped in small pages, where the hardware prefetcher stops
// at every page boundary; asking for the cells of a row a little ahead keeps
// a long rendering from waiting on memory at each one.
constexpr uint32_t kPrefetchRows = 2;

inline void prefetchRow(const Cell *cells, uint16_t cols) {
    const auto *p = reinterpret_cast<const char *>(cells);
    const size_t lines = std::min<size_t>((size_t{cols} * sizeof(Cell) + 63) / 64, 32);
    for (size_t i = 0; i < lines; ++i)
        __builtin_prefetch(p + i * 64);
}

template <OutputFormat F> class Pass {
  public:
    Pass(const PageFormatter &pf, lib::Writer &w)
        : pf_(pf), page_(*pf.page), opt_(pf.options), out_{w, 0},
          pm_(pf.pin_map ? &*pf.pin_map : nullptr), cols_(pf.page->size.cols),
          has_links_(pf.page->hyperlink_map.count(pf.page->memory) != 0) {}

    lib::Result<FormatState> run();

  private:
    static constexpr bool kPlain = F == OutputFormat::plain;
    static constexpr bool kVt = F == OutputFormat::vt;
    static constexpr bool kHtml = F == OutputFormat::html;

    // -- pin map ----------------------------------------------------------
    // Gives every byte written since the last recording the coordinate c.
    lib::Status pinTo(point::Coordinate c) {
        if (!pm_) return {};
        const uint64_t target = pm_->first_index + out_.n;
        const uint64_t have = pm_->map->size();
        if (target <= have) return {};
        if (!pm_->map->appendCoordinate(pm_->alloc, c, target - have).ok())
            return lib::Error::WriteFailed;
        return {};
    }
    lib::Status pinCell(uint16_t x) { return pinTo({x, y_}); }
    // Closing markup stands where the output before it ended.
    lib::Status pinLast() {
        if (!pm_) return {};
        const auto coords = pm_->map->coordinates();
        return pinTo(coords.empty() ? point::Coordinate{} : coords.back());
    }
    std::optional<point::Coordinate> lastSincePageStart() const {
        const auto coords = pm_->map->coordinates();
        if (coords.size() <= pm_->first_index) return std::nullopt;
        return coords.back();
    }

    // -- writing ----------------------------------------------------------
    lib::Status writeCodepoint(uint32_t cp) {
        char buf[16];
        const size_t n = kHtml ? encodeHtml(buf, cp) : encodeUtf8(buf, cp);
        return out_.write({buf, n});
    }
    lib::Status writeCodepointWithReplacement(uint32_t cp) {
        const auto &map = opt_.codepoint_map;
        for (size_t i = map.size(); i-- > 0;) {
            const auto &e = map[i];
            if (cp < e.first || cp > e.last) continue;
            if (e.replacement.kind == CodepointReplacement::Replacement::Kind::codepoint)
                return writeCodepoint(e.replacement.codepoint);
            const std::string_view t = e.replacement.text;
            for (size_t k = 0; k < t.size();)
                VD_TRY(writeCodepoint(decodeUtf8(t, k)));
            return {};
        }
        return writeCodepoint(cp);
    }
    // A cell with text: its code point and the rest of its grapheme cluster.
    lib::Status writeCell(const Cell *cell) {
        if (!cell->hasText()) return out_.write(" ");
        VD_TRY(writeCodepointWithReplacement(cell->codepoint()));
        if (cell->hasGrapheme()) {
            if (auto extra = page_.lookupGrapheme(cell)) {
                for (uint32_t cp : *extra)
                    VD_TRY(writeCodepointWithReplacement(cp));
            }
        }
        return {};
    }
    lib::Status writeSpaces(uint64_t n) {
        out_.n += n;
        return out_.w.splatByte(' ', n);
    }
    lib::Status writeBlankStep(uint64_t n, uint16_t x) {
        char buf[32];
        size_t k = appendBlankStep(buf, n);
        VD_TRY(out_.write({buf, k}));
        return pinCell(static_cast<uint16_t>(x - n));
    }
    static size_t appendBlankStep(char *buf, uint64_t n) {
        buf[0] = '\x1b';
        buf[1] = '[';
        size_t k = 2 + appendDecimal(buf + 2, n);
        buf[k++] = 'C';
        return k;
    }
    lib::Status blankPoints(uint64_t n, uint16_t x) {
        if (!pm_) return {};
        return pf_.appendBlankPoints(*pm_, n, x, y_);
    }
    lib::Status closeStyle() {
        if (cur_style_.isDefault()) return {};
        VD_TRY(out_.write(kVt ? kVtStyleReset : kHtmlStyleClose));
        cur_style_ = Style{};
        cur_style_id_ = 0;
        return pinLast();
    }
    lib::Status closeLink() {
        cur_link_.reset();
        if (!link_open_) return {};
        link_open_ = false;
        VD_TRY(out_.write(kVt ? kVtLinkClose : kHtmlLinkClose));
        return pinLast();
    }

    lib::Status preamble();
    lib::Status lineBreaks();
    lib::Status styleStep(Cell c, uint16_t x);
    lib::Status linkStep(const Cell *cell, uint16_t x);
    lib::Status formatStyleOpen(const Style &s);
    lib::Status hyperlinkOpen(uint16_t id);

    // One cell (a VT background run: every cell of it). Returns the cells
    // consumed.
    lib::Result<uint16_t> cellStep(const Cell *cells, uint16_t x, uint16_t end);
    // The staged fast path from x; stops before a cell it does not take.
    template <bool kLinks>
    lib::Result<uint16_t> cellRun(const Cell *cells, uint16_t x, uint16_t end);
    // Plain text without a pin map, staging blanks as tentative spaces.
    lib::Result<uint16_t> plainRun(const Cell *cells, uint16_t x, uint16_t end);
    // VT: the cell of this row whose implicit link is opened afresh.
    bool relinkAt(uint16_t x) const {
        return kVt && pf_.relink && pf_.relink->y == y_ && pf_.relink->x == x;
    }
    bool relinkRow() const { return kVt && has_links_ && pf_.relink && pf_.relink->y == y_; }
    // VT: the row after the current one is written by this range.
    bool nextRowWritten() const {
        if (y_ < last_y_) {
            const uint32_t y = y_ + 1;
            const uint16_t first = pf_.rectangle ? pf_.start_x : 0;
            const uint16_t end = (y == last_y_ || pf_.rectangle) ? last_x_ + 1 : cols_;
            return vtRowWritten(page_, y, first, end);
        }
        const auto &n = pf_.next_row;
        return n && n->page && vtRowWritten(*n->page, n->y, n->first, n->end);
    }
    bool runAllowed(uint16_t x) const {
        if (!pf_.cell_runs || !opt_.codepoint_map.empty()) return false;
        if constexpr (kPlain) return true;
        if (cur_style_id_ < 0) return false;
        if constexpr (kVt)
            return !continues_line_ && pending_blanks_ <= static_cast<uint64_t>(x - span_first_);
        return true;
    }

    const PageFormatter &pf_;
    const page::Page &page_;
    const Options &opt_;
    Out out_;
    const PageFormatter::PinMapRef *pm_;
    const uint16_t cols_;
    const bool has_links_;

    uint64_t pending_rows_ = 0;
    uint64_t pending_blanks_ = 0;
    Style cur_style_{};
    // The style id the current style came from; -1 for a background cell's.
    int32_t cur_style_id_ = 0;
    // The link of the last cell looked at (written or, when unsafe, left
    // out), or kFreshLink after the cell to relink: equal to no cell's link.
    std::optional<uint32_t> cur_link_;
    static constexpr uint32_t kFreshLink = 0x10000;
    bool link_open_ = false;
    uint32_t y_ = 0;
    uint16_t last_x_ = 0;
    uint32_t last_y_ = 0;
    uint16_t span_first_ = 0;
    // The row is soft-wrapped into the next one on the same line and its
    // span reaches the last column.
    bool row_joins_next_ = false;
    // VT: nothing of this row is written yet and the cursor waits in the
    // last column of the row above to wrap into it.
    bool continues_line_ = false;
};

template <OutputFormat F> lib::Status Pass<F>::preamble() {
    if constexpr (kPlain) return {};
    char buf[kVt ? 512 : 1024];
    lib::FixedWriter fw({buf, sizeof buf});
    auto hex = [&](const char *prefix, color::RGB c) -> lib::Status {
        char t[8];
        VD_TRY(fw.write(prefix));
        if constexpr (kVt) {
            appendHex2(t, c.r);
            t[2] = '/';
            appendHex2(t + 3, c.g);
            t[5] = '/';
            appendHex2(t + 6, c.b);
            return fw.write({t, 8});
        } else {
            appendHex2(t, c.r);
            appendHex2(t + 2, c.g);
            appendHex2(t + 4, c.b);
            t[6] = ';';
            return fw.write({t, 7});
        }
    };
    if constexpr (kVt) {
        if (opt_.foreground) {
            VD_TRY(hex("\x1b]10;rgb:", *opt_.foreground));
            VD_TRY(fw.write("\x1b\\"));
        }
        if (opt_.background) {
            VD_TRY(hex("\x1b]11;rgb:", *opt_.background));
            VD_TRY(fw.write("\x1b\\"));
        }
    } else {
        VD_TRY(fw.write("<div style=\"font-family: monospace; white-space: pre;"));
        if (opt_.background) VD_TRY(hex("background-color: #", *opt_.background));
        if (opt_.foreground) VD_TRY(hex("color: #", *opt_.foreground));
        VD_TRY(fw.write("\">"));
    }
    VD_TRY(out_.write(fw.written()));
    return pinTo({0, 0});
}

// The owed line breaks in front of a row that has text.
template <OutputFormat F> lib::Status Pass<F>::lineBreaks() {
    if constexpr (!kPlain) VD_TRY(closeStyle());
    constexpr std::string_view brk = kVt ? std::string_view("\r\n") : std::string_view("\n");
    const uint64_t n = pending_rows_;
    if (!pm_) {
        if constexpr (kVt) {
            for (uint64_t k = 0; k < n; ++k)
                VD_TRY(out_.write(brk));
            return {};
        } else {
            out_.n += n;
            return out_.w.splatByte('\n', n);
        }
    }
    // The first break stands where the output before it ended; each further
    // one for the start of a row it skips. Breaks carried from the previous
    // page skip rows of that page too: counted back from the row about to be
    // written they stay on rows of this page above it (the first row at
    // most), where counting on from the first would name rows past it, even
    // past the page's end.
    const point::Coordinate first = lastSincePageStart().value_or(point::Coordinate{});
    for (uint64_t k = 0; k < n; ++k) {
        VD_TRY(out_.write(brk));
        if (k == 0) {
            VD_TRY(pinTo(first));
            continue;
        }
        const uint64_t back = n - k;
        const uint64_t before_row = back <= y_ ? y_ - back : 0;
        VD_TRY(pinTo({0, static_cast<uint32_t>(std::min<uint64_t>(first.y + k, before_row))}));
    }
    return {};
}

template <OutputFormat F> lib::Status Pass<F>::formatStyleOpen(const Style &s) {
    char buf[512];
    lib::FixedWriter fw({buf, sizeof buf});
    VD_TRY(fw.write("<div style=\"display: inline;"));
    VD_TRY(Style::HtmlFormatter::formatColor(opt_.palette, fw, "color", s.fg_color));
    VD_TRY(Style::HtmlFormatter::formatColor(opt_.palette, fw, "background-color", s.bg_color));
    VD_TRY(Style::HtmlFormatter::formatColor(opt_.palette, fw, "text-decoration-color",
                                             s.underline_color));
    using Fl = Style::Flags;
    const auto ul = s.underline();
    if (ul != Style::Underline::none ||
        (s.flags & (Fl::strikethrough | Fl::overline | Fl::blink))) {
        VD_TRY(fw.write("text-decoration-line:"));
        if (ul != Style::Underline::none) VD_TRY(fw.write(" underline"));
        if (s.flags & Fl::strikethrough) VD_TRY(fw.write(" line-through"));
        if (s.flags & Fl::overline) VD_TRY(fw.write(" overline"));
        if (s.flags & Fl::blink) VD_TRY(fw.write(" blink"));
        VD_TRY(fw.write(";"));
    }
    switch (ul) {
    case Style::Underline::none:
        break;
    case Style::Underline::single:
        VD_TRY(fw.write("text-decoration-style: solid;"));
        break;
    case Style::Underline::double_:
        VD_TRY(fw.write("text-decoration-style: double;"));
        break;
    case Style::Underline::curly:
        VD_TRY(fw.write("text-decoration-style: wavy;"));
        break;
    case Style::Underline::dotted:
        VD_TRY(fw.write("text-decoration-style: dotted;"));
        break;
    case Style::Underline::dashed:
        VD_TRY(fw.write("text-decoration-style: dashed;"));
        break;
    }
    if (s.flags & Fl::bold) VD_TRY(fw.write("font-weight: bold;"));
    if (s.flags & Fl::italic) VD_TRY(fw.write("font-style: italic;"));
    if (s.flags & Fl::faint) VD_TRY(fw.write("opacity: 0.5;"));
    if (s.flags & Fl::invisible) VD_TRY(fw.write("visibility: hidden;"));
    if (s.flags & Fl::inverse) VD_TRY(fw.write("filter: invert(100%);"));
    VD_TRY(fw.write("\">"));
    return out_.write(fw.written());
}

template <OutputFormat F> lib::Status Pass<F>::styleStep(Cell c, uint16_t x) {
    const Style s = cellStyle(page_, c);
    const int32_t sid = isBackground(c) ? -1 : c.styleId();
    if (!(s == cur_style_)) {
        if constexpr (kVt) {
            if (s.isDefault()) {
                VD_TRY(out_.write(kVtStyleReset));
            } else {
                // The SGR text goes through a stack buffer so its length is
                // known for the pin map.
                char buf[192];
                lib::FixedWriter fw({buf, sizeof buf});
                VD_TRY(Style::VTFormatter::format(s, opt_.palette, fw));
                VD_TRY(out_.write(fw.written()));
            }
            VD_TRY(pinCell(x));
        } else {
            if (!cur_style_.isDefault()) {
                VD_TRY(out_.write(kHtmlStyleClose));
                VD_TRY(pinLast());
            }
            if (!s.isDefault()) {
                VD_TRY(formatStyleOpen(s));
                VD_TRY(pinCell(x));
            }
        }
        cur_style_ = s;
    }
    cur_style_id_ = sid;
    return {};
}

template <OutputFormat F> lib::Status Pass<F>::hyperlinkOpen(uint16_t id) {
    const std::string_view uri = page_.hyperlinkUri(id);
    if constexpr (kVt) {
        const auto &entry = page_.hyperlink_set.get(page_.memory, id);
        if (entry.kind == hyperlink::PageEntry::Kind::explicit_) {
            VD_TRY(out_.write("\x1b]8;id="));
            VD_TRY(out_.write(page_.hyperlinkExplicitId(id)));
            VD_TRY(out_.write(";"));
        } else {
            VD_TRY(out_.write("\x1b]8;;"));
        }
        VD_TRY(out_.write(uri));
        return out_.write("\x1b\\");
    } else {
        // The URI is escaped like text; bytes that do not form UTF-8 become
        // U+FFFD rather than being read as single characters.
        VD_TRY(out_.write("<a href=\""));
        char buf[kStagingBytes];
        size_t n = 0;
        for (size_t i = 0; i < uri.size();) {
            if (n + 16 > sizeof buf) {
                VD_TRY(out_.write({buf, n}));
                n = 0;
            }
            n += encodeHtml(buf + n, decodeUtf8(uri, i));
        }
        VD_TRY(out_.write({buf, n}));
        return out_.write("\">");
    }
}

template <OutputFormat F> lib::Status Pass<F>::linkStep(const Cell *cell, uint16_t x) {
    std::optional<uint16_t> id;
    if (cell->hyperlink()) id = page_.lookupHyperlink(cell);
    if (id == cur_link_) return {};
    if constexpr (kVt) {
        // A new link replaces the open one without closing it first.
        if (id) {
            const auto &entry = page_.hyperlink_set.get(page_.memory, *id);
            // A URI or id holding a control byte would end the OSC string in
            // the reader's terminal and run the rest as commands: such a link
            // is left out and its cells are written as plain text.
            const bool safe = lib::isSafeUtf8(page_.hyperlinkUri(*id)) &&
                              (entry.kind != hyperlink::PageEntry::Kind::explicit_ ||
                               lib::isSafeUtf8(page_.hyperlinkExplicitId(*id)));
            if (safe) {
                cur_link_ = id;
                link_open_ = true;
                VD_TRY(hyperlinkOpen(*id));
                return pinCell(x);
            }
        }
        VD_TRY(closeLink());
        cur_link_ = id;
        return {};
    } else {
        VD_TRY(closeLink());
        cur_link_ = id;
        if (id) {
            link_open_ = true;
            VD_TRY(hyperlinkOpen(*id));
            VD_TRY(pinCell(x));
        }
        return {};
    }
}

template <OutputFormat F>
lib::Result<uint16_t> Pass<F>::cellStep(const Cell *cells, uint16_t x, uint16_t end) {
    const Cell *cell = &cells[x];
    const Cell c = kVt ? vtShown(*cell) : *cell;
    if (isSpacer(c)) return uint16_t{1};
    if constexpr (kPlain) {
        if (!c.hasText() || (c.codepoint() == ' ' && opt_.trim_trailing_spaces)) {
            ++pending_blanks_;
            return uint16_t{1};
        }
        if (pending_blanks_ != 0) {
            VD_TRY(writeSpaces(pending_blanks_));
            VD_TRY(blankPoints(pending_blanks_, x));
            pending_blanks_ = 0;
        }
        VD_TRY(writeCell(cell));
        VD_TRY(pinCell(x));
        return uint16_t{1};
    } else {
        if (isStyledBlank(c)) {
            ++pending_blanks_;
            return uint16_t{1};
        }
        if (pending_blanks_ != 0) {
            if constexpr (kVt) {
                if (pending_blanks_ > static_cast<uint64_t>(x - span_first_) || continues_line_) {
                    // Some were owed by the row this one continues, or the
                    // cursor still waits to wrap into this row: they are
                    // painted as spaces, in the default style and outside any
                    // link, since a cursor step would not cross the wrap.
                    VD_TRY(closeStyle());
                    VD_TRY(closeLink());
                    VD_TRY(writeSpaces(pending_blanks_));
                    VD_TRY(blankPoints(pending_blanks_, x));
                    // Spaces that only fill the row above leave the cursor
                    // waiting to wrap again, as its own text would have.
                    continues_line_ = continues_line_ && x == span_first_;
                } else {
                    VD_TRY(writeBlankStep(pending_blanks_, x));
                }
            } else {
                VD_TRY(writeSpaces(pending_blanks_));
                VD_TRY(blankPoints(pending_blanks_, x));
            }
            pending_blanks_ = 0;
        }
        // The cursor waits to wrap into this row: erasing or stepping there
        // would act on the row above, and a wrap on the last row scrolls in a
        // row painted in the current background.
        bool clear_rest = false;
        if constexpr (kVt) {
            if (continues_line_ && cellStyle(page_, c).bg_color.kind != Style::Color::Kind::none) {
                if (c.wide() == Cell::Wide::wide) {
                    // It takes the wrap itself, also from the placeholder it
                    // left at the end of the row above (where a space would
                    // land); the rest of the row is cleared after it.
                    clear_rest = cols_ > 2;
                } else {
                    // A space in the default style takes the wrap, a
                    // backspace returns to the first column and ECH empties
                    // the cell again (in insert mode a space left there would
                    // be pushed along).
                    VD_TRY(closeStyle());
                    VD_TRY(out_.write(" \b\x1b[X"));
                    VD_TRY(pinCell(x));
                }
                continues_line_ = false;
            }
        }
        VD_TRY(styleStep(c, x));
        bool relinked = false;
        if (has_links_) {
            if (relinkAt(x) && c.hyperlink()) {
                const auto id = page_.lookupHyperlink(cell);
                relinked = id && page_.hyperlink_set.get(page_.memory, *id).kind ==
                                     hyperlink::PageEntry::Kind::implicit;
                // Compares unequal to the cell's link, which is then opened
                // without closing the one before, as any change of link.
                if (relinked) cur_link_ = kFreshLink;
            }
            VD_TRY(linkStep(cell, x));
        }
        if (isBackground(c)) {
            if constexpr (kVt) {
                // One erase and one step over the whole run of this colour.
                const uint64_t content = c.raw & (Cell::kTagMask | Cell::kContentMask);
                uint16_t n = 1;
                while (x + n < end &&
                       (cells[x + n].raw & (Cell::kTagMask | Cell::kContentMask)) == content)
                    ++n;
                char buf[32];
                size_t k = 0;
                buf[k++] = '\x1b';
                buf[k++] = '[';
                k += appendDecimal(buf + k, n);
                buf[k++] = 'X';
                buf[k++] = '\x1b';
                buf[k++] = '[';
                k += appendDecimal(buf + k, n);
                buf[k++] = 'C';
                if (row_joins_next_ && x + n == cols_ && nextRowWritten()) {
                    // The step stops in the last column without the pending
                    // wrap, so the joined row's first character would land
                    // on this cell. A space sets the wrap, DECSC keeps it,
                    // ECH turns the space back into this background and
                    // DECRC brings the wrap back. (When nothing of the next
                    // row is written, nothing takes the wrap: the reader's
                    // row stays unwrapped, as a repaint of it would say.)
                    constexpr std::string_view kWrap = " \x1b"
                                                       "7\x1b[X\x1b"
                                                       "8";
                    std::memcpy(buf + k, kWrap.data(), kWrap.size());
                    k += kWrap.size();
                }
                VD_TRY(out_.write({buf, k}));
                VD_TRY(pinCell(x));
                return n;
            } else {
                VD_TRY(out_.write(" "));
                VD_TRY(pinCell(x));
                return uint16_t{1};
            }
        }
        VD_TRY(c.hasText() ? writeCell(cell) : out_.write(" "));
        VD_TRY(pinCell(x));
        continues_line_ = false;
        // The next cell's link is opened afresh as well, even when it is this
        // cell's: in the reader's terminal this cell's link is its own.
        if (relinked) cur_link_ = kFreshLink;
        if (clear_rest) {
            VD_TRY(closeStyle());
            VD_TRY(out_.write("\x1b[K"));
            VD_TRY(pinLast());
        }
        return uint16_t{1};
    }
}

template <OutputFormat F>
template <bool kLinks>
lib::Result<uint16_t> Pass<F>::cellRun(const Cell *cells, const uint16_t x0, const uint16_t end) {
    char stage[kStagingBytes];
    size_t sp = 0;
    auto flush = [&]() -> lib::Status {
        if (sp == 0) return {};
        const lib::Status st = out_.write({stage, sp});
        sp = 0;
        return st;
    };
    const bool trim = opt_.trim_trailing_spaces;
    const uint64_t cur_id = static_cast<uint64_t>(cur_style_id_ < 0 ? 0 : cur_style_id_);
    auto pinN = [&](point::Coordinate c, uint64_t n) -> lib::Status {
        if (!pm_->map->appendCoordinate(pm_->alloc, c, n).ok()) return lib::Error::WriteFailed;
        return {};
    };
    uint16_t x = x0;
    // The cell word of a narrow ASCII character in the current style (and,
    // in pages with links, outside any link).
    const uint64_t block_mask =
        kNotNarrowAscii | Cell::kStyleMask | (kLinks ? Cell::kHyperlinkBit : 0);
    const uint64_t block_want = cur_id << Cell::kStyleShift;
    const bool blocks = kVt && !(kLinks && cur_link_);
    for (; x < end; ++x) {
        // Eight VT characters at once, none of them empty.
        if constexpr (kVt) {
            uint64_t w;
            while (blocks && pending_blanks_ == 0 && x + 8 <= end &&
                   sizeof stage - sp >= kStagingReserve + 8 &&
                   ascii8(cells + x, block_mask, block_want, w)) {
                // Empty cells are blanks, DEL ones too.
                if (zeroOrDelBytes(w) != 0) break;
                std::memcpy(stage + sp, &w, 8);
                sp += 8;
                if (pm_) {
                    for (uint16_t i = 0; i < 8; ++i)
                        VD_TRY(pinN({static_cast<uint16_t>(x + i), y_}, 1));
                }
                x += 8;
            }
            if (x >= end) break;
        }
        const Cell *cell = &cells[x];
        const uint64_t raw = kVt ? vtShown(*cell).raw : cell->raw;
        if (raw & Cell::kWideMask) {
            const auto w = cell->wide();
            if (w == Cell::Wide::spacer_tail || w == Cell::Wide::spacer_head) continue;
        }
        if (raw & 0x2) break; // background cells take the per-cell path
        if constexpr (kPlain) {
            const uint32_t cp = static_cast<uint32_t>((raw & Cell::kCodepointMask) >> 2);
            if (cp == 0 || (cp == ' ' && trim)) {
                ++pending_blanks_;
                continue;
            }
        } else {
            if ((raw & kStyledBlankMask) == 0) {
                ++pending_blanks_;
                continue;
            }
            if (((raw & Cell::kStyleMask) >> Cell::kStyleShift) != cur_id) break;
        }
        if constexpr (kLinks) {
            std::optional<uint16_t> id;
            if (raw & Cell::kHyperlinkBit) id = page_.lookupHyperlink(cell);
            if (id != cur_link_) break;
        }
        // Owed blanks, then the cell.
        if (sizeof stage - sp < kStagingReserve) VD_TRY(flush());
        if (pending_blanks_ != 0) {
            const uint64_t n = pending_blanks_;
            pending_blanks_ = 0;
            if constexpr (kVt) {
                const size_t k = appendBlankStep(stage + sp, n);
                sp += k;
                if (pm_) VD_TRY(pinN({static_cast<uint16_t>(x - n), y_}, k));
            } else {
                if (n <= sizeof stage - sp - kStagingReserve) {
                    std::memset(stage + sp, ' ', n);
                    sp += n;
                } else {
                    VD_TRY(flush());
                    VD_TRY(writeSpaces(n));
                }
                if (pm_) VD_TRY(blankPoints(n, x));
            }
        }
        size_t before = sp;
        const uint32_t cp = static_cast<uint32_t>((raw & Cell::kCodepointMask) >> 2);
        if (cp == 0) {
            stage[sp++] = ' ';
        } else if (kHtml) {
            sp += encodeHtml(stage + sp, cp);
        } else if (cp < 0x80) {
            stage[sp++] = static_cast<char>(cp);
        } else {
            sp += encodeUtf8(stage + sp, cp);
        }
        if ((raw & Cell::kTagMask) == static_cast<uint64_t>(Cell::ContentTag::codepoint_grapheme) &&
            cp != 0) {
            if (auto extra = page_.lookupGrapheme(cell)) {
                for (uint32_t g : *extra) {
                    if (sizeof stage - sp < kStagingReserve) {
                        if (pm_) VD_TRY(pinN({x, y_}, sp - before));
                        VD_TRY(flush());
                        before = 0;
                    }
                    sp += kHtml ? encodeHtml(stage + sp, g) : encodeUtf8(stage + sp, g);
                }
            }
        }
        if (pm_) VD_TRY(pinN({x, y_}, sp - before));
    }
    VD_TRY(flush());
    return static_cast<uint16_t>(x - x0);
}

// Plain text needs no markup, so every cell but a spacer can be staged at
// once: text as itself, a blank as a space that is only tentative. Text
// commits everything staged before it (blanks before text are written as
// spaces); what stands after the last text when the run ends is taken back
// and owed. Printable ASCII thus takes no branch on the blank test.
template <OutputFormat F>
lib::Result<uint16_t> Pass<F>::plainRun(const Cell *cells, const uint16_t x0, const uint16_t end) {
    // Longer stretches of owed blanks are counted, not staged.
    constexpr size_t kTentativeMax = 256;
    // Room kept for one cell of at most four bytes past the chunk bound.
    constexpr size_t kChunkLimit = kStagingBytes - 64;
    if (pending_blanks_ > kTentativeMax) return uint16_t{0};
    char stage[kStagingBytes];
    size_t sp = static_cast<size_t>(pending_blanks_);
    std::memset(stage, ' ', sp);
    size_t commit = 0;
    const bool trim = opt_.trim_trailing_spaces;
    uint16_t x = x0;
    while (x < end) {
        if (sp >= kChunkLimit) {
            VD_TRY(out_.write({stage, commit}));
            std::memmove(stage, stage + commit, sp - commit);
            sp -= commit;
            commit = 0;
            if (sp > kTentativeMax) break;
        }
        // Every cell of the fast case stages one byte.
        const uint16_t chunk_end =
            static_cast<uint16_t>(std::min<size_t>(end, x + (kChunkLimit - sp)));
        // Eight narrow ASCII cells at once: empty cells become spaces, and
        // the last one that is not blank commits the block up to itself.
        uint64_t w;
        while (x + 8 <= chunk_end && ascii8(cells + x, kNotNarrowAscii, 0, w)) {
            const uint64_t zeros = zeroBytes(w);
            w |= zeros >> 2;
            const uint64_t blanks = trim ? zeroBytes(w ^ (0x20 * kBytes01)) : zeros;
            const uint64_t text = ~blanks & (kBytes01 << 7);
            std::memcpy(stage + sp, &w, 8);
            sp += 8;
            if (text != 0) commit = sp - 8 + (63 - std::countl_zero(text)) / 8 + 1;
            x += 8;
        }
        for (; x < chunk_end; ++x) {
            const uint64_t raw = cells[x].raw;
            if ((raw & (Cell::kTagMask | Cell::kWideMask)) == 0) {
                const auto cp = static_cast<uint32_t>((raw & Cell::kCodepointMask) >> 2);
                if (cp < 0x80) {
                    const bool blank = cp == 0 || (cp == ' ' && trim);
                    stage[sp++] = cp == 0 ? ' ' : static_cast<char>(cp);
                    commit = blank ? commit : sp;
                    continue;
                }
            }
            if (raw & 0x2) goto stop; // a background cell takes the per-cell path
            const Cell c = cells[x];
            if (isSpacer(c)) continue;
            if (!c.hasText() || (c.codepoint() == ' ' && trim)) {
                stage[sp++] = ' ';
                continue;
            }
            commit = sp;
            sp += encodeUtf8(stage + sp, c.codepoint());
            commit = sp;
            if (c.hasGrapheme()) {
                if (auto extra = page_.lookupGrapheme(&cells[x])) {
                    for (uint32_t g : *extra) {
                        if (sp + 4 > sizeof stage) {
                            VD_TRY(out_.write({stage, sp}));
                            sp = commit = 0;
                        }
                        sp += encodeUtf8(stage + sp, g);
                        commit = sp;
                    }
                }
            }
            // A wider cell may have used the room the chunk counted on.
            ++x;
            break;
        }
    }
stop:
    pending_blanks_ = sp - commit;
    VD_TRY(out_.write({stage, commit}));
    return static_cast<uint16_t>(x - x0);
}

template <OutputFormat F> lib::Result<FormatState> Pass<F>::run() {
    const PageFormatter &pf = pf_;
    const uint16_t rows = page_.size.rows;
    // Starting state. The carried state applies when this page continues a
    // range at its first cell, or continues a rectangle at any column: the
    // line break owed by the previous page's last row must not depend on
    // where pages end.
    if (pf.state && pf.start_y == 0 && (pf.start_x == 0 || pf.rectangle)) {
        pending_rows_ = pf.state->pending_rows;
        pending_blanks_ = pf.state->pending_blanks;
    }
    const FormatState start_state{pending_rows_, pending_blanks_};
    if (cols_ == 0 || rows == 0) return start_state;
    const uint16_t last_x = pf.end_x ? std::min<uint16_t>(*pf.end_x, cols_ - 1) : cols_ - 1;
    const uint16_t last_y = pf.end_y ? std::min<uint16_t>(*pf.end_y, rows - 1) : rows - 1;
    if (pf.start_x >= cols_ || pf.start_y >= rows || pf.start_y > last_y ||
        (pf.start_y == last_y && pf.start_x > last_x))
        return start_state;

    VD_TRY(preamble());
    last_x_ = last_x;
    last_y_ = last_y;

    for (uint32_t y = pf.start_y; y <= last_y; ++y) {
        y_ = y;
        const Row *row = page_.getRow(y);
        const Cell *cells = page_.getCells(row);
        if (y + kPrefetchRows <= last_y)
            prefetchRow(page_.getCells(page_.getRow(y + kPrefetchRows)), cols_);
        uint16_t first = (y == pf.start_y || pf.rectangle) ? pf.start_x : 0;
        const uint16_t end = (y == last_y || pf.rectangle) ? last_x + 1 : cols_;
        if (first != 0) {
            // A row starting on the placeholder of a wide character that
            // wrapped belongs to the row below; one starting on the second
            // half of a wide character takes the whole character.
            const auto w = cells[first].wide();
            if (w == Cell::Wide::spacer_head) continue;
            if (w == Cell::Wide::spacer_tail) --first;
        }
        bool blank = first >= end;
        if (!blank) {
            const std::span<const Cell> span(cells + first, end - first);
            blank = kVt ? !hasVtText(span) : !Cell::hasTextAny(span);
            if (blank && kVt)
                blank =
                    std::none_of(span.begin(), span.end(), [](Cell c) { return isBackground(c); });
        }
        if (blank) {
            // Blanks owed by an earlier row reach only the rows that continue
            // it: a blank row that starts a line of its own ends the debt.
            // (Without joining no row takes them anyway.)
            if (opt_.join_soft_wraps && !row->wrapContinuation()) pending_blanks_ = 0;
            // VT breaks move the cursor by rows, and after a joined row it
            // still stands on that row: this one is two breaks away.
            const bool after_joined =
                kVt && pending_rows_ == 0 && (y != pf.start_y || pf.state.has_value());
            pending_rows_ += after_joined ? 2 : 1;
            continue;
        }
        // VT: the row above ended in the last column, so the cursor stands
        // there waiting to wrap until this row's first character is printed.
        // (No owed break after a written row means it was joined, whatever
        // this row's own continuation flag says.)
        continues_line_ = kVt && pending_rows_ == 0 && first == 0 && !pf.rectangle &&
                          (y != pf.start_y || pf.state.has_value());
        // VT places by position: the blanks owed by the row above are painted
        // exactly when that row was joined to this one (a line break starts
        // this row in its first column, where they would shift it), whatever
        // this row's own continuation flag says.
        const bool takes_blanks =
            kVt ? pending_rows_ == 0 : row->wrapContinuation() && opt_.join_soft_wraps;
        if (!takes_blanks) pending_blanks_ = 0;
        if (pending_rows_ != 0) VD_TRY(lineBreaks());
        pending_rows_ = (row->wrap() && opt_.join_soft_wraps) ? 0 : 1;
        row_joins_next_ = pending_rows_ == 0 && end == cols_;

        span_first_ = first;
        // Empty cells (all bits clear) closing the span are blank in every
        // format and are only counted: a row of a wide screen is often
        // mostly such a tail.
        uint16_t stop = end;
        while (stop - first >= 8) {
            const Cell *c = cells + stop - 8;
            if ((c[0].raw | c[1].raw | c[2].raw | c[3].raw | c[4].raw | c[5].raw | c[6].raw |
                 c[7].raw) != 0)
                break;
            stop = static_cast<uint16_t>(stop - 8);
        }
        while (stop > first && cells[stop - 1].raw == 0)
            --stop;
        uint16_t x = first;
        while (x < stop) {
            if (runAllowed(x)) {
                // A run ends in front of the cell to relink: the per-cell
                // path takes it.
                const uint16_t run_end =
                    relinkRow() && x <= pf.relink->x ? std::min(stop, pf.relink->x) : stop;
                lib::Result<uint16_t> r = uint16_t{0};
                if (kPlain && !pm_)
                    r = plainRun(cells, x, run_end);
                else if (has_links_)
                    r = cellRun<true>(cells, x, run_end);
                else
                    r = cellRun<false>(cells, x, run_end);
                if (!r.ok()) return r.error();
                x += r.value();
                if (x >= stop) break;
            }
            auto r = cellStep(cells, x, stop);
            if (!r.ok()) return r.error();
            x += r.value();
        }
        pending_blanks_ += end - stop;
    }

    // End of page: styles and links never cross a page.
    if constexpr (!kPlain) {
        VD_TRY(closeStyle());
        VD_TRY(closeLink());
    }
    if constexpr (kHtml) {
        VD_TRY(out_.write(kHtmlPageEnd));
        VD_TRY(pinLast());
        // The page element's end stands for one line break.
        if (pending_rows_ != 0) --pending_rows_;
    }
    return FormatState{pending_rows_, pending_blanks_};
}

#undef VD_TRY

} // namespace

lib::Result<FormatState> PageFormatter::formatWithState(lib::Writer &w) const {
    switch (options.output_format) {
    case OutputFormat::plain:
        return Pass<OutputFormat::plain>(*this, w).run();
    case OutputFormat::vt:
        return Pass<OutputFormat::vt>(*this, w).run();
    case OutputFormat::html:
        return Pass<OutputFormat::html>(*this, w).run();
    }
    return lib::Error::InvalidValue;
}

lib::Status PageFormatter::appendBlankPoints(const PinMapRef &ref, uint64_t n, uint16_t x,
                                             uint32_t y) const {
    if (n == 0) return {};
    if (!ref.map->reserve(ref.alloc, n).ok()) return lib::Error::WriteFailed;
    const uint16_t cols = page->size.cols;
    for (uint64_t i = 0; i < n; ++i) {
        if (x == 0 && y == 0) {
            // Stays at the page's first cell.
        } else if (x == 0) {
            x = static_cast<uint16_t>(cols - 1);
            --y;
        } else {
            --x;
        }
        ref.map->push({x, y});
    }
    return {};
}

// ---------------------------------------------------------------------------

lib::Result<FormatState> RangeFormatter::format(lib::Writer &w) const {
    PageList::Pin last = end;
    // A range ending on the placeholder of a wide character that wrapped
    // takes that character from the next row, so joined text keeps it whole.
    if (options.join_soft_wraps && !rectangle) {
        const page::Page &p = last.node->restore();
        if (last.y < p.size.rows && last.x < p.size.cols &&
            p.getCell(last.x, last.y)->wide() == Cell::Wide::spacer_head) {
            if (last.x + 1 < p.size.cols) {
                ++last.x;
            } else if (last.y + 1 < p.size.rows) {
                last = {last.node, static_cast<uint16_t>(last.y + 1), 0};
            } else {
                PageList::Node *n = last.node->next;
                while (n && n->page.size.rows == 0)
                    n = n->next;
                if (n) last = {n, 0, 0};
            }
        }
    }

    PageList::PageIterator it;
    it.row = PageList::Pin{start.node, start.y, 0};
    it.limit.kind = PageList::PageIterator::Limit::Kind::row;
    it.limit.row = last;
    std::optional<FormatState> state;
    std::optional<PageList::Chunk> chunk = it.next();
    while (chunk) {
        const std::optional<PageList::Chunk> following = it.next();
        const page::Page &p = chunk->node->restore();
        PageFormatter pf;
        pf.page = &p;
        pf.options = options;
        pf.cell_runs = cell_runs;
        if (pin_map) {
            if (!pin_map->map->setNode(pin_map->alloc, chunk->node).ok())
                return lib::Error::WriteFailed;
            pf.pin_map =
                PageFormatter::PinMapRef{pin_map->alloc, pin_map->map, pin_map->map->size()};
        }
        pf.state = state;
        if (relink && relink->node == chunk->node)
            pf.relink = point::Coordinate{relink->x, relink->y};
        pf.start_y = chunk->start;
        pf.end_y = static_cast<uint16_t>(chunk->end - 1);
        pf.rectangle = rectangle;
        if (rectangle) {
            pf.start_x = start.x;
            pf.end_x = last.x;
        } else {
            pf.start_x = state ? 0 : start.x;
            if (chunk->node == last.node) pf.end_x = last.x;
        }
        if (following && options.output_format == OutputFormat::vt) {
            PageFormatter::NextRow next;
            next.page = &following->node->restore();
            next.y = following->start;
            next.first = rectangle ? start.x : 0;
            const uint16_t cols = next.page->size.cols;
            next.end = rectangle || (following->node == last.node && following->start == last.y)
                           ? static_cast<uint16_t>(std::min<uint32_t>(last.x + 1u, cols))
                           : cols;
            pf.next_row = next;
        }
        auto r = pf.formatWithState(w);
        if (!r.ok()) return r.error();
        state = r.value();
        chunk = following;
    }
    const FormatState result = state.value_or(FormatState{});

    // Trailing blank rows of a repaint: the last row's own break is not
    // written, so the cursor ends on the range's last row.
    if (options.output_format == OutputFormat::vt && !options.trim_trailing_spaces &&
        result.pending_rows >= 2) {
        const uint64_t n = result.pending_rows - 1;
        for (uint64_t k = 0; k < n; ++k) {
            if (auto st = w.write("\r\n"); !st.ok()) return st.error();
            if (!pin_map) continue;
            PinMap::Map &map = *pin_map->map;
            // Break k stands for the row n - k rows above the range's last.
            PageList::Pin row = last.upOverflow(n - k).pin;
            lib::Status st;
            if (k == 0 && map.size() != 0) {
                const auto at = map.lookup(map.size() - 1);
                st = map.setNode(pin_map->alloc, at->node);
                if (st.ok()) st = map.appendCoordinate(pin_map->alloc, at->coord, 2);
            } else if (k == 0) {
                row.x = std::min<uint16_t>(last.x, row.node->page.size.cols - 1);
                st = map.append(pin_map->alloc, row, 2);
            } else {
                row.x = 0;
                st = map.append(pin_map->alloc, row, 2);
            }
            if (!st.ok()) return lib::Error::WriteFailed;
        }
    }
    return result;
}

} // namespace terminal::formatter
