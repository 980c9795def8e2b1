/*
 * Writes one terminal page as a record body and rebuilds a page from such a body. The body runs in
 * a fixed order that both directions share: sizes and capacities, style table, hyperlink table,
 * rows, then grapheme clusters. Cells name styles and links by the writing page's own ids, so
 * decoding reads both tables first and maps those ids to the ones the new page hands out; clusters
 * come last because they attach to cells already in place. Decoding takes two calls: the first
 * reads the header and works out the capacity, the caller then makes a page of that capacity, and
 * the second fills it.
 */
#include "snapshot/page.h"

#include <algorithm>

#include "lib/panic.h"
#include "snapshot/grid.h"
#include "snapshot/hyperlink.h"
#include "snapshot/style.h"

namespace terminal::snapshot::page {

using ::terminal::hyperlink::PageEntry;
using ::terminal::page::Capacity;
using ::terminal::page::Cell;
using ::terminal::page::HyperlinkCtx;
using ::terminal::page::Page;
using ::terminal::page::Row;

namespace {

// The top 16 bits of the 64-bit cell word, which carry a link's id on the wire.
constexpr uint64_t kHyperlinkIdBits = 0xFFFFull << 48;
// A row fits a narrow encoding when none of its cells has a bit set in that encoding's mask. The
// letter A (0x41) sits in the word as 0x104 and fits encoding 0; U+2500 sits as 0x9400, fails the
// first mask and passes the second.
constexpr uint64_t kOutsideEnc0 = ~uint64_t{0x3FC};   // code point bits 2-9
constexpr uint64_t kOutsideEnc1 = ~uint64_t{0x3FFFC}; // code point bits 2-17
constexpr uint64_t kOutsideEnc2 = ~uint64_t{0xFFFFFFFF};
// Indexed by the encoding number, 0 to 3.
constexpr size_t kBytesPerCell[4] = {1, 2, 4, 8};

// ---------------------------------------------------------------------------
// Encoding

uint8_t rowFlags(const Row &row, unsigned encoding) {
    // Bit 0 is wrap, bit 1 wrap continuation, bits 2-3 the prompt mark and bits 4-5 the encoding.
    // A wrapped row with mark 1 in encoding 2 gives 1 + 4 + 32 = 37. decodeRows takes the byte
    // apart the same way.
    return static_cast<uint8_t>((row.wrap() ? 1 : 0) | (row.wrapContinuation() ? 2 : 0) |
                                static_cast<unsigned>(row.semanticPrompt()) << 2 | encoding << 4);
}

// Wide cells are followed by their spacer tail; spacer tails follow a wide
// cell; a spacer head only ends a soft-wrapped row.
bool wideStructureValid(const Cell *cs, uint16_t n, uint16_t cols, bool wraps) {
    using W = Cell::Wide;
    // Only the n cells left after trimming are looked at. The trimmed ones are all zero, so a wide
    // cell at n - 1 has a blank where its tail belongs and fails.
    for (uint16_t x = 0; x < n; ++x) {
        switch (cs[x].wide()) {
        case W::narrow:
            break;
        case W::wide:
            if (x == cols - 1 || x + 1 >= n || cs[x + 1].wide() != W::spacer_tail) return false;
            break;
        case W::spacer_tail:
            if (x == 0 || cs[x - 1].wide() != W::wide) return false;
            break;
        case W::spacer_head:
            if (x != cols - 1 || !wraps) return false;
            break;
        }
    }
    return true;
}

// Drops trailing blank cells, then writes the rest in the narrowest encoding that holds every one
// of them. A single styled cell can therefore widen the whole row.
lib::Status encodeRow(const Page &page, const Row &row, record::Payload &out) {
    const Cell *cs = page.getCells(&row);
    uint16_t n = page.size.cols;
    // Four cells at a time first, then singly. With text in the first two of 80 columns this loop
    // stops at n = 4 and the next one at n = 2. Only cells whose whole word is zero are dropped,
    // so a styled blank stays.
    while (n >= 4 && (cs[n - 1].raw | cs[n - 2].raw | cs[n - 3].raw | cs[n - 4].raw) == 0)
        n = static_cast<uint16_t>(n - 4);
    while (n > 0 && cs[n - 1].raw == 0)
        --n;

    // The OR of all kept cells answers "does any cell have this bit" for the wide check, the
    // choice of encoding and the hyperlink test without further passes.
    uint64_t any = 0;
    for (uint16_t x = 0; x < n; ++x)
        any |= cs[x].raw;
    if ((any & Cell::kWideMask) != 0 && !wideStructureValid(cs, n, page.size.cols, row.wrap()))
        return lib::Error::InvalidWideCell;

    const unsigned enc = (any & kOutsideEnc0) == 0   ? 0
                         : (any & kOutsideEnc1) == 0 ? 1
                         : (any & kOutsideEnc2) == 0 ? 2
                                                     : 3;
    // Three bytes of flags and cell count come before the cells: 10 cells in encoding 1 take 3 +
    // 20 = 23 bytes.
    const size_t bytes = 3 + size_t{n} * kBytesPerCell[enc];
    auto dst = out.reserve(bytes);
    if (!dst) return dst.error();
    uint8_t *p = dst.value();
    p[0] = rowFlags(row, enc);
    std::memcpy(p + 1, &n, 2);
    p += 3;
    switch (enc) {
    case 0:
        grid::narrowToBytes(cs, p, n);
        break;
    case 1:
        grid::narrowToU16(cs, p, n);
        break;
    case 2:
        // The upper half of every word is known to be zero here, so cutting to 32 bits loses
        // nothing.
        for (uint16_t x = 0; x < n; ++x) {
            const auto w = static_cast<uint32_t>(cs[x].raw);
            std::memcpy(p + 4 * size_t{x}, &w, 4);
        }
        break;
    default:
        // Without links the words go out exactly as they lie in memory, in one copy.
        if ((any & (Cell::kHyperlinkBit | kHyperlinkIdBits)) == 0) {
            std::memcpy(p, cs, size_t{n} * 8);
            break;
        }
        // Hyperlinks travel as page-local ids in the bits the cell leaves
        // unused.
        for (uint16_t x = 0; x < n; ++x) {
            // Link bit and id are cleared first and set again only when the map yields a nonzero
            // id, so a cell marked as linked but without a usable entry is written as unlinked. Id
            // 5 becomes 0x0005 in the top 16 bits.
            uint64_t w = cs[x].raw & ~(Cell::kHyperlinkBit | kHyperlinkIdBits);
            if (cs[x].hyperlink()) {
                const uint16_t *id = page.hyperlink_map.get(page.memory, page.offsetOf(&cs[x]));
                if (id && *id != 0) w |= Cell::kHyperlinkBit | uint64_t{*id} << 48;
            }
            std::memcpy(p + 8 * size_t{x}, &w, 8);
        }
        break;
    }
    out.commit(bytes);
    return {};
}

// Appends the whole body to `out`. On an error the bytes written so far stay there, and encode()
// drops them with its reset.
lib::Status encodePayload(const Page &page, record::Payload &out) {
    // The counts are patched relative to this position, so the body need not begin at offset 0 of
    // the payload.
    const size_t start = out.size();
    {
        // Six 16-bit values followed by two 32-bit ones. Decoder::init reads them as two arrays,
        // so order and widths must change on both sides together.
        auto dst = out.reserve(kHeaderBytes);
        if (!dst) return dst.error();
        uint8_t *p = dst.value();
        const Capacity &cap = page.capacity;
        const uint16_t zero = 0, adjusted = adjustedHyperlinkBytes(cap);
        std::memcpy(p + 0, &page.size.cols, 2);
        std::memcpy(p + 2, &page.size.rows, 2);
        std::memcpy(p + 4, &zero, 2); // entry counts, patched below
        std::memcpy(p + 6, &zero, 2);
        std::memcpy(p + 8, &cap.styles, 2);
        std::memcpy(p + 10, &adjusted, 2);
        std::memcpy(p + 12, &cap.grapheme_bytes, 4);
        std::memcpy(p + 16, &cap.string_bytes, 4);
        out.commit(kHeaderBytes);
    }

    // The entry counts are those of the entries written, so the record stays
    // self-consistent even if a set's live count disagreed with its items.
    uint16_t styles = 0;
    // Id 0 stands for no style and is not written. Ids without references are passed over, so the
    // table may have gaps, which is why each entry carries its id. The counter is wider than the
    // id so that it cannot wrap at 65535.
    for (uint32_t id = 1; id < page.styles.next_id; ++id) {
        const auto sid = static_cast<uint16_t>(id);
        if (page.styles.refCount(page.memory, sid) == 0) continue;
        if (auto s = out.appendInt(sid); !s) return s;
        if (auto s = ::terminal::snapshot::style::encode(page.style(sid), out); !s) return s;
        ++styles;
    }
    out.patchInt(start + 4, styles);

    uint16_t links = 0;
    // Entries keep the page's own ids because encodeRow puts those same ids into the cells.
    for (uint32_t id = 1; id < page.hyperlink_set.next_id; ++id) {
        const auto lid = static_cast<uint16_t>(id);
        if (page.hyperlink_set.refCount(page.memory, lid) == 0) continue;
        const auto link = hyperlink::fromPageEntry(page.hyperlink_set.get(page.memory, lid), page);
        if (auto s = out.appendInt(lid); !s) return s;
        if (auto s = hyperlink::encode(link, out); !s) return s;
        ++links;
    }
    out.patchInt(start + 6, links);

    // Every row is written, blank ones too: decodeRows takes a row's position from its place in
    // the sequence. A blank row without flags costs three zero bytes.
    for (uint32_t y = 0; y < page.size.rows; ++y)
        if (auto s = encodeRow(page, *page.getRow(y), out); !s) return s;

    // The number of clusters is known only after the scan, so a zero holds its place until then.
    const size_t count_at = out.size();
    if (auto s = out.appendInt(uint32_t{0}); !s) return s;
    uint32_t graphemes = 0;
    for (uint32_t y = 0; y < page.size.rows; ++y) {
        const Row *row = page.getRow(y);
        // The row flag spares a look at every cell of rows without clusters.
        if (!row->grapheme()) continue;
        const Cell *cs = page.getCells(row);
        for (uint32_t x = 0; x < page.size.cols; ++x) {
            if (!cs[x].hasGrapheme()) continue;
            const auto cps = page.lookupGrapheme(&cs[x]);
            // A marked cell whose lookup finds nothing still gets an entry, with a length of 0;
            // the reader then appends nothing to it.
            const size_t k = cps ? cps->size() : 0;
            // The length travels in 16 bits, so 65535 code points is the most one entry can hold.
            if (k >= 65536) return lib::Error::TooManyGraphemes;
            auto dst = out.reserve(kGraphemeEntryHeaderBytes + 4 * k);
            if (!dst) return dst.error();
            uint8_t *p = dst.value();
            const uint16_t head[3] = {static_cast<uint16_t>(y), static_cast<uint16_t>(x),
                                      static_cast<uint16_t>(k)};
            std::memcpy(p, head, 6);
            for (size_t i = 0; i < k; ++i) {
                // 21 bits are enough for the highest code point, 0x10FFFF; anything above them is
                // cut off.
                const uint32_t cp = (*cps)[i] & 0x1FFFFF;
                std::memcpy(p + 6 + 4 * i, &cp, 4);
            }
            out.commit(kGraphemeEntryHeaderBytes + 4 * k);
            ++graphemes;
        }
    }
    out.patchInt(count_at, graphemes);
    return {};
}

// ---------------------------------------------------------------------------
// Decoding

// Calls convert(bytes, first cell, cell count) over n cells of `width` bytes
// each, in place while they are buffered and through a small copy across
// refills.
template <typename F> lib::Status readCells(io::Reader &r, size_t n, size_t width, F &&convert) {
    size_t done = 0;
    while (done < n) {
        // Only whole cells are taken in place. With 10 bytes buffered and 4-byte cells, two are
        // converted and 2 bytes stay; the next pass finds no whole cell and reads through `tmp`,
        // at most 512 / 4 = 128 cells at once.
        const size_t whole = std::min(r.bufferedLen() / width, n - done);
        if (whole > 0) {
            convert(r.bufferedData(), done, whole);
            r.toss(whole * width);
            done += whole;
            continue;
        }
        alignas(8) uint8_t tmp[512];
        const size_t k = std::min(n - done, sizeof(tmp) / width);
        if (auto s = r.readExact(tmp, k * width); !s) return s;
        convert(tmp, done, k);
        done += k;
    }
    return {};
}

bool rowHasGrapheme(const Page &page, const Row *row) {
    const Cell *cs = page.getCells(row);
    for (uint32_t x = 0; x < page.size.cols; ++x)
        if (cs[x].hasGrapheme()) return true;
    return false;
}

// One hyperlink table entry into the page; returns its page id (0 when the
// entry is unusable or does not fit).
lib::Result<uint16_t> decodeLink(io::Reader &r, Page &page) {
    // Reads the entry to its end even when it cannot be kept, so the next entry starts at the
    // right byte. Lack of room in the page yields 0; an unknown kind or a reader error ends
    // decoding.
    auto kind = io::readU8(r);
    if (!kind) return kind.error();
    // The kind decides the layout of what follows, so an entry of unknown kind cannot be skipped
    // over.
    if (kind.value() != hyperlink::kKindImplicit && kind.value() != hyperlink::kKindExplicit)
        return lib::Error::InvalidKind;

    PageEntry e;
    bool usable = true;
    bool id_copied = false;
    // An explicit id is already in the page's string storage while the URI is still being read, so
    // each exit before the entry is complete has to give it back. Without a copied id this does
    // nothing.
    auto freeId = [&] {
        if (id_copied) page.string_alloc.free(page.memory, e.id_offset, e.id_len);
        id_copied = false;
    };

    if (kind.value() == hyperlink::kKindImplicit) {
        auto v = io::readInt(r);
        if (!v) return v.error();
        e.kind = PageEntry::Kind::implicit;
        // For an implicit link this field holds the number itself, not an offset into the strings.
        e.id_offset = v.value();
    } else {
        auto n = io::readInt(r);
        if (!n) return n.error();
        e.kind = PageEntry::Kind::explicit_;
        // An empty explicit id makes the entry unusable, but reading goes on so that the URI is
        // skipped as well.
        if (n.value() == 0) {
            usable = false;
        } else if (auto s = hyperlink::decodePageString(page, r, n.value()); s) {
            e.id_offset = s->offset;
            e.id_len = s->len;
            id_copied = true;
        } else if (s.error() == lib::Error::StringsOutOfMemory) {
            // When the strings are full, the id's bytes are still unread and must be stepped over
            // to reach the URI length.
            if (auto d = r.discard(n.value()); !d) return d.error();
            usable = false;
        } else {
            return s.error();
        }
    }

    auto m = io::readInt(r);
    if (!m) {
        freeId();
        return m.error();
    }
    if (!usable || m.value() == 0) {
        freeId();
        if (auto d = r.discard(m.value()); !d) return d.error();
        return uint16_t{0};
    }
    auto uri = hyperlink::decodePageString(page, r, m.value());
    if (!uri) {
        freeId();
        if (uri.error() != lib::Error::StringsOutOfMemory) return uri.error();
        if (auto d = r.discard(m.value()); !d) return d.error();
        return uint16_t{0};
    }
    e.uri = {uri->len, uri->offset, 0};

    HyperlinkCtx ctx{&page, nullptr};
    // On success the returned id carries one reference, which decodePayloadBody later gives back.
    // On failure the entry's strings belong to nobody and are freed together.
    auto added = page.hyperlink_set.add(page.memory, e, ctx);
    if (!added) {
        ::terminal::page::freeEntry(e, page);
        return uint16_t{0};
    }
    return added.value();
}

lib::Status decodeRows(io::Reader &r, Page &page, const grid::Remap *styles,
                       const grid::Remap *links) {
    const uint16_t cols = page.size.cols;
    for (uint32_t y = 0; y < page.size.rows; ++y) {
        auto flags = io::readU8(r);
        if (!flags) return flags.error();
        auto count = io::readU16(r);
        if (!count) return count.error();
        const uint8_t f = flags.value();
        const uint16_t n = count.value();
        // Leaves the row as it is, which relies on the page arriving with blank rows.
        if (f == 0 && n == 0) continue;

        Row *row = page.getRow(y);
        row->setWrap(f & 1);
        row->setWrapContinuation(f & 2);
        const unsigned mark = (f >> 2) & 3;
        // Two bits can also hold 3, which is read as mark 0.
        row->setSemanticPrompt(static_cast<Row::SemanticPrompt>(mark == 3 ? 0 : mark));
        // Must come before any cell is converted, since the converters write n cells into a row
        // that has only `cols`.
        if (n > cols) return lib::Error::InvalidRowCellCount;

        Cell *cells = page.getCells(row);
        lib::Status s;
        // Encodings 0 and 1 carry bare code points, so they are widened directly; the wider two
        // may name styles or links and go through the id maps.
        switch ((f >> 4) & 3) {
        case 0:
            s = readCells(r, n, 1, [&](const uint8_t *b, size_t at, size_t k) {
                grid::widenBytes(b, cells + at, k);
            });
            break;
        case 1:
            s = readCells(r, n, 2, [&](const uint8_t *b, size_t at, size_t k) {
                grid::widenU16(b, cells + at, k);
            });
            break;
        case 2:
            s = readCells(r, n, 4, [&](const uint8_t *b, size_t at, size_t k) {
                grid::applyCells(page, row, cells, static_cast<uint16_t>(at), b, 4, k, styles,
                                 links);
            });
            break;
        default:
            s = readCells(r, n, 8, [&](const uint8_t *b, size_t at, size_t k) {
                grid::applyCells(page, row, cells, static_cast<uint16_t>(at), b, 8, k, styles,
                                 links);
            });
            // Runs once all n cells are in place, because a wide cell and its tail can arrive in
            // different batches of readCells. It is given the wrap flag set above.
            if (s) grid::repairWide(cells, n, cols, row->wrap());
            break;
        }
        if (!s) return s;
    }
    return {};
}

lib::Status decodeGraphemes(io::Reader &r, Page &page) {
    auto count = io::readInt(r);
    if (!count) return count.error();
    // Checked against what the record still holds before looping over it.
    const uint64_t left = r.remaining();
    // The product is formed in 64 bits so that a large count cannot wrap past the check. A reader
    // that does not know its remaining length skips it.
    if (left != io::Reader::kUnknown && uint64_t{count.value()} * kGraphemeEntryHeaderBytes > left)
        return lib::Error::EndOfStream;

    for (uint32_t i = 0; i < count.value(); ++i) {
        uint16_t head[3];
        if (auto s = r.readExact(head, sizeof(head)); !s) return s;
        const uint16_t y = head[0], x = head[1], k = head[2];
        const uint64_t bytes = uint64_t{k} * 4;
        if (const uint64_t rest = r.remaining(); rest != io::Reader::kUnknown && bytes > rest)
            return lib::Error::EndOfStream;

        Row *row = y < page.size.rows ? page.getRow(y) : nullptr;
        Cell *cell = row && x < page.size.cols ? page.getCells(row) + x : nullptr;
        // A cluster needs a base character to attach to. Entries outside the page or on a cell
        // without one are stepped over, and the following entries still decode.
        if (!cell || cell->codepoint() == 0 || cell->contentTag() != Cell::ContentTag::codepoint) {
            if (auto s = r.discard(bytes); !s) return s;
            continue;
        }
        bool failed = false;
        for (uint16_t j = 0; j < k; ++j) {
            auto cp = io::readInt(r);
            if (!cp) return cp.error();
            const uint32_t v = cp.value();
            // Zero, surrogates and values above 0x10FFFF are left out singly. After a failed
            // append the rest of the entry is still read, so that the next one begins where it
            // should.
            if (failed || v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) continue;
            if (!page.appendGrapheme(row, cell, v)) {
                // A full store drops this cell's cluster, never the page.
                page.clearGrapheme(cell);
                // The flag covers the whole row, so it goes only when no other cell still has a
                // cluster.
                if (!rowHasGrapheme(page, row)) row->setGrapheme(false);
                failed = true;
            }
        }
    }
    return {};
}

// Reads `body` bytes into a buffer that grows as the bytes arrive, so a
// record that claims more than its input holds costs no more memory than the
// bytes that were really there.
struct BodyCopy {
    const lib::allocator::Allocator *alloc = nullptr;
    uint8_t *bytes = nullptr;
    // The size of the current allocation, needed again to free it.
    size_t cap = 0;
    ~BodyCopy() {
        if (bytes) alloc->free(bytes, cap, 4);
    }
    // Each pass fills the buffer completely, so `len` equals `cap` at the top of the loop. A body
    // of 200000 bytes goes through buffers of 65536, 131072 and 200000 bytes. An empty body
    // allocates nothing.
    lib::Status read(io::Reader &r, size_t body) {
        constexpr size_t kFirst = 65536;
        size_t len = 0;
        while (len < body) {
            const size_t want = len == 0 ? std::min(body, kFirst) : std::min(body, cap * 2);
            auto *fresh = static_cast<uint8_t *>(alloc->alloc(want, 4));
            if (!fresh) return lib::Error::OutOfMemory;
            if (len) std::memcpy(fresh, bytes, len);
            if (bytes) alloc->free(bytes, cap, 4);
            // Pointer and size are replaced before the read that may fail, so the destructor frees
            // the right buffer.
            bytes = fresh;
            cap = want;
            if (auto s = r.readExact(bytes + len, cap - len); !s) return s;
            len = cap;
        }
        return {};
    }
};

} // namespace

// The record has no field for the hyperlink cell capacity, so the byte capacity is raised until
// the reader can derive enough cells from it, at 48 bytes per 16 cells. For 20 cells that is two
// groups, 96 bytes, from which derivedHyperlinkCells gets 32. The result is capped at what 16 bits
// hold.
uint16_t adjustedHyperlinkBytes(const Capacity &cap) {
    const uint64_t for_cells = 48 * ((uint64_t{cap.hyperlink_cells} + 15) / 16);
    return static_cast<uint16_t>(
        std::min<uint64_t>(65535, std::max<uint64_t>(cap.hyperlink_bytes, for_cells)));
}

uint16_t derivedHyperlinkCells(uint16_t hyperlink_bytes, uint16_t cols, uint16_t rows) {
    // From 65520 bytes on, the value may have been capped by adjustedHyperlinkBytes and no longer
    // tells the number of cells, so every cell of the page is allowed for, up to 65535. An 80 by
    // 24 page then gets 1920.
    if (hyperlink_bytes < 65520) return static_cast<uint16_t>(hyperlink_bytes / 48 * 16);
    return static_cast<uint16_t>(std::min<uint64_t>(uint64_t{cols} * rows, 65535));
}

lib::Status encode(const Page &page, record::Writer &writer) {
    writer.begin(record::kPage);
    if (auto s = encodePayload(page, writer.payload()); !s) {
        writer.reset();
        return s;
    }
    return writer.finish();
}

// Reads the fixed header and leaves in capacity_ what the caller needs to allocate the
// destination. No page is touched yet, and the reader stays at the first style entry for decode().
lib::Status Decoder::init(io::Reader &input, const record::Header &header) {
    if (header.tag != record::kPage) return lib::Error::UnexpectedRecordTag;
    header_ = header;
    reader_.emplace(input, header);
    io::Reader &r = reader_->payload();

    uint16_t small[6];
    uint32_t large[2];
    if (auto s = r.readExact(small, sizeof(small)); !s) return s;
    if (auto s = r.readExact(large, sizeof(large)); !s) return s;
    const uint16_t cols = small[0], rows = small[1];
    styles_ = small[2];
    hyperlinks_ = small[3];
    if (cols == 0 || rows == 0) return lib::Error::InvalidDimensions;

    capacity_ = Capacity{};
    capacity_.grapheme_bytes = large[0];
    capacity_.string_bytes = large[1];
    capacity_.cols = cols;
    capacity_.rows = rows;
    capacity_.styles = small[4];
    capacity_.hyperlink_bytes = small[5];
    capacity_.hyperlink_cells = derivedHyperlinkCells(small[5], cols, rows);
    // Checked before anything is allocated: a layout of 4 GiB or more is refused.
    if (Page::layoutSize(capacity_) >= (uint64_t{1} << 32)) return lib::Error::PageTooLarge;

    // The caller allocates the page from this header: refuse one the record
    // cannot fill with its rows, tables and grapheme count. A page no record
    // could describe is refused as such above, whatever the record holds.
    const uint64_t least = rows * kMinRowBytes + styles_ * kStyleEntryBytes +
                           hyperlinks_ * kMinHyperlinkEntryBytes + kGraphemeCountBytes;
    if (r.remaining() < least) return lib::Error::EndOfStream;
    return {};
}

// Needs a successful init() first. The page must have exactly the capacities init() derived,
// except that it may have more rows; its size is then set to the record's rows.
lib::Status Decoder::decode(Page &page, const lib::allocator::Allocator &alloc) {
    if (!reader_) lib::panic("page record decoded before its header was read");
    const Capacity &want = capacity_;
    const Capacity &have = page.capacity;
    if (have.cols != want.cols || have.styles != want.styles ||
        have.hyperlink_bytes != want.hyperlink_bytes ||
        have.hyperlink_cells != want.hyperlink_cells ||
        have.grapheme_bytes != want.grapheme_bytes || have.string_bytes != want.string_bytes ||
        have.rows < want.rows)
        return lib::Error::InvalidDestinationCapacity;
    page.size = {want.cols, want.rows};

    io::Reader &r = reader_->payload();
    // init() has already consumed the header, so this is what the tables, rows and clusters take
    // up.
    const uint64_t body = header_.length - kHeaderBytes;
    lib::Status s;
    // Parses straight from the input when the whole body is already buffered, or when it is too
    // large to be worth a second copy in memory. Otherwise the body is gathered first, so that it
    // can be parsed from contiguous memory.
    if (r.bufferedLen() >= body || body > kMaxBufferedBody) {
        s = decodePayloadBody(r, alloc, page, styles_, hyperlinks_);
    } else {
        BodyCopy copy{&alloc};
        s = copy.read(r, static_cast<size_t>(body));
        if (!s) return s;
        io::FixedReader fixed({copy.bytes, static_cast<size_t>(body)});
        s = decodePayloadBody(fixed, alloc, page, styles_, hyperlinks_);
        // The copy took the whole body from the record's reader, which therefore cannot notice
        // bytes the parser left over; they are only visible here.
        if (s && fixed.bufferedLen() != 0) s = lib::Error::PayloadNotExhausted;
    }
    if (!s) return s;
    return reader_->finish();
}

lib::Status decodePayloadBody(io::Reader &body, const lib::allocator::Allocator &alloc, Page &page,
                              uint16_t style_entries, uint16_t hyperlink_entries) {
    // A map is set up only when its table has entries; decodeRows gets null for an absent one.
    grid::Remap styles, links;
    if (style_entries > 0)
        if (auto s = styles.init(alloc); !s) return s;
    if (hyperlink_entries > 0)
        if (auto s = links.init(alloc); !s) return s;

    // Every table entry that reached the page holds one reference of its own
    // until the cells have taken theirs; dropping those at the end leaves each
    // count equal to its cells (and frees entries no cell uses). Also on
    // failure, where the page is discarded anyway.
    struct Release {
        Page &page;
        grid::Remap &styles, &links;
        ~Release() {
            // `release` is declared after both maps and so is destroyed before them, while they
            // can still be walked.
            styles.forEachMapped([&](uint16_t id) { page.releaseStyle(id); });
            links.forEachMapped([&](uint16_t id) { page.hyperlink_set.release(page.memory, id); });
        }
    } release{page, styles, links};

    for (uint32_t i = 0; i < style_entries; ++i) {
        auto id = io::readU16(body);
        if (!id) return id.error();
        auto st = ::terminal::snapshot::style::decodeOrNull(body);
        if (!st) return st.error();
        // The first entry for an id wins. The test comes after the style has been read, so a
        // skipped entry leaves the reader at the next one.
        if (id.value() == 0 || styles.seen(id.value())) continue;
        // Stays 0 for a default style, one that could not be decoded and one the page had no room
        // for; none of these ends decoding.
        uint16_t page_id = 0;
        if (st.value() && !st.value()->isDefault())
            if (auto added = page.addStyle(*st.value()); added) page_id = added.value();
        styles.set(id.value(), page_id);
    }

    for (uint32_t i = 0; i < hyperlink_entries; ++i) {
        auto id = io::readU16(body);
        if (!id) return id.error();
        auto page_id = decodeLink(body, page);
        if (!page_id) return page_id.error();
        if (id.value() == 0 || links.seen(id.value())) {
            // The link is already in the page by the time its id proves to be 0 or a repeat. Its
            // reference never enters `links`, so Release would miss it and it is given back here.
            if (page_id.value() != 0) page.hyperlink_set.release(page.memory, page_id.value());
            continue;
        }
        links.set(id.value(), page_id.value());
    }

    if (auto s = decodeRows(body, page, styles.present() ? &styles : nullptr,
                            links.present() ? &links : nullptr);
        !s)
        return s;
    return decodeGraphemes(body, page);
}

} // namespace terminal::snapshot::page
