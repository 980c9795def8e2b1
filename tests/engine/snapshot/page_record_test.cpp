// The page record: row encodings, the style and hyperlink tables, graphemes
// and wide cells through encode and decode; crafted records for everything
// the decoder repairs or refuses; records that announce more than they hold;
// and a property over random pages (decode(encode(page)) has equal cells once
// ids are resolved; re-encoding a decoded page is stable).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/page_allocator.h"
#include "snapshot/hyperlink.h"
#include "snapshot/page.h"
#include "snapshot/record.h"
#include "snapshot/style.h"
#include "support/chunked_reader.h"
#include "support/page_integrity.h"

namespace page_record_test {

namespace record = terminal::snapshot::record;
namespace io = terminal::snapshot::io;
namespace spage = terminal::snapshot::page;
using terminal::page::Capacity;
using terminal::page::Cell;
using terminal::page::Page;
using terminal::page::Row;
using terminal::style::Style;
using test_support::ChunkedReader;
using test_support::OwnedPage;

namespace {

using Bytes = std::vector<uint8_t>;
using W = Cell::Wide;

// ---------------------------------------------------------------------------
// Building pages

Capacity capacity(uint16_t cols, uint16_t rows) {
    // The two hyperlink limits do not match on purpose: 48 * 64 = 3072 bytes make 64 entries,
    // enough for 64 * 16 = 1024 cells, while 2048 cells are asked for. The encoder raises the
    // bytes it writes to cover the cells, and BlankPageWritesThreeBytesPerRow expects that raised
    // figure.
    Capacity c = terminal::page::std_capacity;
    c.cols = cols;
    c.rows = rows;
    c.hyperlink_bytes = 48 * 64;
    c.hyperlink_cells = 2048;
    c.string_bytes = 16384;
    return c;
}

// The height is passed twice, once as the limit in the capacity and once as the number of rows in
// use, so a page from here starts with its rows present and blank.
std::unique_ptr<OwnedPage> blankPage(uint16_t cols, uint16_t rows) {
    return std::make_unique<OwnedPage>(capacity(cols, rows), rows);
}

Cell &cellAt(Page &p, uint16_t x, uint16_t y) { return *p.getCell(x, y); }

// Stores the code point and width as given and touches no neighbour. A caller that writes a wide
// cell must put its spacer tail in the next column itself; tests of broken structure rely on being
// able to leave it out.
void put(Page &p, uint16_t x, uint16_t y, uint32_t cp, W wide = W::narrow) {
    Cell &c = cellAt(p, x, y);
    c.setCodepoint(cp);
    c.setWide(wide);
}

// One code point goes to one cell, whatever its display width, and nothing is clipped, so x0 plus
// the length must stay within the page's columns.
void putText(Page &p, uint16_t y, std::u32string_view text, uint16_t x0 = 0) {
    for (size_t i = 0; i < text.size(); ++i)
        put(p, static_cast<uint16_t>(x0 + i), y, text[i]);
}

// Gives the cell a style, taking the reference a cell holds.
void setStyle(Page &p, uint16_t x, uint16_t y, const Style &s) {
    // addStyle returns an id together with one reference, and that reference now belongs to the
    // cell. An id the cell held before is overwritten without being released, so a test that
    // styles one cell repeatedly has to release the earlier ids itself.
    auto id = p.addStyle(s);
    // A fatal assertion in a helper ends the helper alone. The calling test carries on with the
    // cell unstyled, and the failure is still recorded.
    ASSERT_TRUE(id.ok());
    cellAt(p, x, y).setStyleId(id.value());
    p.getRow(y)->setStyled(true);
}

// Spreads the low 16 bits of n over red and green and repeats the low 8 bits in the flags, so
// numbers below 65536 give different styles. For n = 1000 (0x3E8) red is 232, green is 3 and the
// flags are 232. The fixed blue of 7 keeps even n = 0 apart from the default style.
Style styleN(uint32_t n) {
    Style s;
    s.fg_color = Style::Color::rgb({static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 7});
    s.flags = static_cast<uint16_t>(n & 0xFF);
    return s;
}

// Describes a link by value. An implicit link is identified by number and an explicit one by id;
// the field of the other kind is ignored when links are compared through resolve().
struct LinkSpec {
    bool implicit = true;
    uint32_t number = 0;
    std::string id;
    std::string uri;
};

// The Hyperlink built here borrows the strings of l, so l must live until insertHyperlink returns.
// The casts drop const merely because the struct holds plain pointers. As with styles, the
// insertion yields one reference, which setHyperlink hands over to the cell: five linked cells
// make a count of five.
void setLink(Page &p, uint16_t x, uint16_t y, const LinkSpec &l) {
    terminal::hyperlink::Hyperlink h;
    h.kind = l.implicit ? terminal::hyperlink::PageEntry::Kind::implicit
                        : terminal::hyperlink::PageEntry::Kind::explicit_;
    h.implicit_id = l.number;
    h.id = reinterpret_cast<uint8_t *>(const_cast<char *>(l.id.data()));
    h.id_len = l.id.size();
    h.uri = reinterpret_cast<uint8_t *>(const_cast<char *>(l.uri.data()));
    h.uri_len = l.uri.size();
    auto id = p.insertHyperlink(h);
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(p.setHyperlink(p.getRow(y), &cellAt(p, x, y), id.value()));
}

// Appends the code points one by one in the order given, after the cell's own character. The cell
// should already hold text, since the combining characters extend it.
void addGrapheme(Page &p, uint16_t x, uint16_t y, std::initializer_list<uint32_t> cps) {
    for (uint32_t cp : cps)
        ASSERT_TRUE(p.appendGrapheme(p.getRow(y), &cellAt(p, x, y), cp));
}

// ---------------------------------------------------------------------------
// Encoding and decoding

Bytes encodePage(const Page &p) {
    // Runs the encoder into memory. The encoder begins and finishes the record itself, which is
    // why the writer must not be open afterwards, and the result is a whole record including its
    // 10-byte record header.
    lib::StringWriter out;
    record::Writer w(out, lib::allocator::Allocator::cHeap());
    auto s = spage::encode(p, w);
    EXPECT_TRUE(s.ok()) << lib::errorName(s.error());
    EXPECT_FALSE(w.isOpen());
    return {out.out.begin(), out.out.end()};
}

Bytes frame(uint16_t tag, const Bytes &payload) {
    // Puts a correct record header around any payload, so a crafted record passes the framing and
    // checksum tests and the decoder's verdict concerns the payload alone.
    lib::StringWriter out;
    record::Writer w(out, lib::allocator::Allocator::cHeap());
    w.begin(tag);
    EXPECT_TRUE(w.payload().append(payload.data(), payload.size()));
    EXPECT_TRUE(w.finish());
    return {out.out.begin(), out.out.end()};
}

// The outcome of one decode. A page is present as soon as the page header was accepted, so after a
// later failure both an error and a partly filled page are here.
struct Decoded {
    lib::Error error = lib::Error::Unexpected; // Unexpected: none
    bool refused_header = false;               // failed before a page was allocated
    std::unique_ptr<OwnedPage> page;
    // Both halves are needed: the page is allocated before decode() runs, and the error alone
    // starts out with the value that stands for success.
    bool ok() const { return page && error == lib::Error::Unexpected; }
};

// piece 0: the record is in memory (read in place); otherwise it arrives in
// pieces of that many bytes (streamed).
Decoded decodeRecord(const Bytes &rec, size_t piece = 0,
                     lib::allocator::Allocator alloc = lib::allocator::Allocator::cHeap()) {
    io::FixedReader whole(rec);
    ChunkedReader pieces(rec, piece);
    // Both readers are built over the same bytes and one of them is picked. The chunked reader
    // made with a piece size of 0 is never read from.
    io::Reader &in = piece ? static_cast<io::Reader &>(pieces) : whole;
    Decoded out;
    // A failure at this point concerns the record header and leaves refused_header false. That
    // flag is kept for init(), which reads the page header inside the payload.
    auto h = record::nextHeader(in);
    if (!h) {
        out.error = h.error();
        return out;
    }
    // Decoding takes two steps in a fixed order. init() reads the page header and from it works
    // out the capacity; the caller then allocates a page of that capacity, and decode() fills it
    // from the same reader.
    spage::Decoder d;
    if (auto s = d.init(in, h.value()); !s) {
        out.error = s.error();
        out.refused_header = true;
        return out;
    }
    out.page = std::make_unique<OwnedPage>(d.capacity());
    // The allocator passed here serves what the decoder allocates while it works, not the page,
    // which OwnedPage has already provided. That lets a counting allocator measure the decoder by
    // itself.
    if (auto s = d.decode(out.page->page, alloc); !s) out.error = s.error();
    return out;
}

// A cell with its ids replaced by what they name.
struct Resolved {
    uint64_t raw = 0; // style id, hyperlink bit and grapheme tag cleared
    Style style;
    std::string link;
    std::vector<uint32_t> grapheme;
    friend bool operator==(const Resolved &, const Resolved &) = default;
};

// Ids may differ between two equal pages because the decoder hands out its own. This looks up what
// each id names, so that two cells can be compared across pages by content.
Resolved resolve(const Page &p, uint16_t x, uint16_t y) {
    const Cell *c = p.getCell(x, y);
    Resolved r;
    // The edits below are made to a copy; the page is const and its cell still supplies the ids
    // for the lookups.
    Cell plain = *c;
    plain.setStyleId(0);
    plain.setHyperlink(false);
    // The tag is set back to a plain code point and the cluster itself goes into the grapheme
    // list. A cluster lost on one side then shows up as a list of different length.
    if (plain.hasGrapheme()) plain.setContentTag(Cell::ContentTag::codepoint);
    r.raw = plain.raw;
    // Style id 0 means the default style and has no table entry, so r.style keeps its default
    // value.
    if (c->styleId()) r.style = p.style(c->styleId());
    if (c->hyperlink())
        if (auto id = p.lookupHyperlink(c)) {
            // The kind is spelled out in the text, so an implicit and an explicit link to one URI
            // compare as different. A cell marked as linked whose lookup finds nothing leaves the
            // text empty.
            const auto &e = p.hyperlink_set.get(p.memory, *id);
            r.link = e.kind == terminal::hyperlink::PageEntry::Kind::implicit
                         ? "implicit " + std::to_string(e.implicitId())
                         : "explicit " + std::string(p.hyperlinkExplicitId(*id));
            r.link += " -> " + std::string(p.hyperlinkUri(*id));
        }
    if (c->hasGrapheme())
        if (auto g = p.lookupGrapheme(c)) r.grapheme.assign(g->begin(), g->end());
    return r;
}

// The row bits that compareCells looks at. Marks such as styled, hyperlink and grapheme follow
// from the cells, and the cells are compared one by one anyway.
constexpr uint64_t kRowMarks =
    Row::kWrapBit | Row::kWrapContinuationBit | Row::kSemanticMask | Row::kKittyPlaceholderBit;

// Equal sizes, row marks and resolved cells; differences listed.
std::vector<std::string> compareCells(const Page &a, const Page &b) {
    std::vector<std::string> out;
    // The loops below index both pages with the size of the first, so pages of unequal size must
    // be turned away before them.
    if (a.size.cols != b.size.cols || a.size.rows != b.size.rows) {
        out.push_back("sizes differ");
        return out;
    }
    for (uint16_t y = 0; y < a.size.rows; ++y) {
        if ((a.getRow(y)->raw & kRowMarks) != (b.getRow(y)->raw & kRowMarks))
            out.push_back("row " + std::to_string(y) + ": marks differ");
        for (uint16_t x = 0; x < a.size.cols; ++x)
            if (!(resolve(a, x, y) == resolve(b, x, y)))
                out.push_back("cell " + std::to_string(x) + "," + std::to_string(y) + " differs");
        // Keeps a failure readable. The limit is tested after a whole row, so the list can pass
        // it: with 80 columns up to 10 + 1 + 80 = 91 entries.
        if (out.size() > 10) break;
    }
    return out;
}

// Encodes, decodes in place and streamed, and checks the decoded pages.
std::unique_ptr<OwnedPage> roundTrip(const Page &p) {
    // Encodes once and decodes the same bytes four ways. Pieces of 1 byte split every multi-byte
    // field, pieces of 7 line up with no 2, 4 or 8 byte field for long, and 300 lets many small
    // fields arrive together.
    const Bytes rec = encodePage(p);
    std::unique_ptr<OwnedPage> first;
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{300}}) {
        Decoded d = decodeRecord(rec, piece);
        EXPECT_TRUE(d.ok()) << "pieces of " << piece << ": " << lib::errorName(d.error);
        // ASSERT macros need a function that returns void, so a failure is reported with EXPECT
        // and left by hand. Callers that go on to use the page check for null first.
        if (!d.ok()) return nullptr;
        EXPECT_EQ(test_support::pageIntegrity(d.page->page), std::vector<std::string>{});
        EXPECT_EQ(compareCells(p, d.page->page), std::vector<std::string>{});
        // The page handed back is the one decoded in place. It is moved out last, after both
        // checks have read it.
        if (!first) first = std::move(d.page);
    }
    return first;
}

// ---------------------------------------------------------------------------
// Crafted payloads

struct Payload {
    // The payload under construction. The methods that append return the object, so a record reads
    // as one chain in the order of its bytes. Nothing is checked: counts may disagree with what
    // follows them, which is what most of the tests want.
    Bytes b;
    Payload &u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Copies the integer's memory as it stands, so the bytes come out in the host's order. The
    // tests read records back low byte first, which agrees with this on a little-endian machine.
    Payload &u16(uint16_t v) { return raw(&v, 2); }
    Payload &u32(uint32_t v) { return raw(&v, 4); }
    Payload &u64(uint64_t v) { return raw(&v, 8); }
    Payload &str(std::string_view s) { return raw(s.data(), s.size()); }
    Payload &raw(const void *p, size_t n) {
        const auto *c = static_cast<const uint8_t *>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    // The 20-byte header.
    Payload &header(uint16_t cols, uint16_t rows, uint16_t styles, uint16_t links,
                    uint16_t style_cap = 128, uint16_t link_bytes = 48 * 64,
                    uint32_t grapheme_bytes = 8192, uint32_t string_bytes = 2048) {
        // Six 16-bit fields and two 32-bit ones make 20 bytes. Within the payload the style count
        // is at offset 4, the link count at 6 and the hyperlink bytes at 10; the tests add 10 for
        // the record header and read rec[10 + 4], rec[10 + 6] and rec[10 + 10].
        return u16(cols)
            .u16(rows)
            .u16(styles)
            .u16(links)
            .u16(style_cap)
            .u16(link_bytes)
            .u32(grapheme_bytes)
            .u32(string_bytes);
    }
    // A style entry; the encoding's bytes not given are zero.
    Payload &style(uint16_t id, std::initializer_list<uint8_t> encoding) {
        // An entry is a 2-byte id and a 16-byte encoding, 18 bytes in all, which is the stride
        // used to skip a style table. The encoding may not be given more than 16 bytes, or every
        // later field would shift.
        u16(id);
        for (uint8_t v : encoding)
            u8(v);
        for (size_t i = encoding.size(); i < 16; ++i)
            u8(0);
        return *this;
    }
    // A row starts with a flags byte and a 16-bit cell count, 3 bytes together. Bit 0 of the flags
    // is the wrap mark, bits 2 and 3 hold the semantic mark and bits 4 and 5 the encoding. The
    // caller appends the cells in the width the encoding names.
    Payload &row(uint8_t flags, uint16_t n) { return u8(flags).u16(n); }
    // Frames a copy of the bytes and leaves the payload as it was, so one payload can be turned
    // into a record again for each piece size.
    Bytes record(uint16_t tag = record::kPage) const { return frame(tag, b); }
};

// Moves the encoding into bits 4 and 5 of the flags byte, so enc(3) is 0x30. Encodings 0 to 3
// write cells of 1, 2, 4 and 8 bytes.
constexpr uint8_t enc(unsigned e) { return static_cast<uint8_t>(e << 4); }

// Builds the 8-byte form of a cell; its low 32 bits serve as the 4-byte form. In the record the
// link id travels in bits 48 to 63 of the word, whereas a page finds it through a lookup.
uint64_t word(uint32_t cp, uint16_t style = 0, W wide = W::narrow, uint16_t link = 0) {
    Cell c = Cell::init(cp);
    c.setStyleId(style);
    c.setWide(wide);
    // The id is widened to 64 bits before the shift, as a shift by 48 is undefined for a 32-bit
    // int. A link of 0 adds neither an id nor the hyperlink bit.
    return c.raw | uint64_t{link} << 48 | (link ? Cell::kHyperlinkBit : 0);
}

// ---------------------------------------------------------------------------
// Tests

TEST(PageRecord, BlankPageWritesThreeBytesPerRow) {
    auto p = blankPage(80, 24);
    const Bytes rec = encodePage(p->page);
    // The parts are the record header, the page header, 24 rows of 3 bytes and the 4-byte grapheme
    // count, 106 bytes in total.
    ASSERT_EQ(rec.size(), 10 + 20 + 24 * 3 + 4u);
    Payload want;
    // 2048 hyperlink cells at 16 cells an entry need 128 entries of 48 bytes, so the header
    // carries 6144 rather than the 3072 the page was made with.
    want.header(80, 24, 0, 0, 128, 48 * 128, 8192, 16384);
    for (int y = 0; y < 24; ++y)
        want.row(0, 0);
    want.u32(0);
    // The comparison starts after the record header and covers the payload byte for byte.
    EXPECT_EQ(Bytes(rec.begin() + 10, rec.end()), want.b);
    auto back = roundTrip(p->page);
    ASSERT_TRUE(back);
    for (uint16_t y = 0; y < 24; ++y)
        for (uint16_t x = 0; x < 80; ++x)
            ASSERT_EQ(back->page.getCell(x, y)->raw, 0u);
}

// Where the first row's entry starts in a record without tables.
constexpr size_t kFirstRow = 10 + 20;

TEST(PageRecord, EachRowTakesItsNarrowestEncoding) {
    // The cases are captureless lambdas, which convert to the plain function pointer stored here.
    // The expected count runs from column 0 through the last cell that is not blank, so a single
    // cell in column 4 gives 5.
    struct Case {
        const char *what;
        void (*fill)(Page &);
        unsigned encoding;
        uint16_t cells;
    };
    // The widest need in a row decides for all its cells. Characters up to U+00FF fit one byte and
    // the rest of the BMP fits two. Above that, background colours and small style ids take four
    // bytes, and anything in the upper half of the cell word, such as width or protection, takes
    // eight.
    const Case cases[] = {
        {"ASCII", [](Page &p) { putText(p, 0, U"hello"); }, 0, 5},
        {"Latin-1, last cell in column 5", [](Page &p) { putText(p, 0, U"caf\u00e9 \u00ff"); }, 0,
         6},
        {"one box-drawing character", [](Page &p) { putText(p, 0, U"ab\u2500"); }, 1, 3},
        {"a character above the BMP", [](Page &p) { putText(p, 0, U"a\U0001F600"); }, 2, 2},
        {"palette background cell", [](Page &p) { cellAt(p, 2, 0).setColorPalette(200); }, 2, 3},
        {"style id 3",
         [](Page &p) {
             putText(p, 0, U"xyz");
             for (uint32_t i = 1; i <= 3; ++i)
                 setStyle(p, 1, 0, styleN(i)); // ids 1, 2, 3; cell keeps 3
             // Each setStyle call took a reference, but the cell holds just the last id. Giving
             // back the other two leaves style 3 as the one in use.
             p.releaseStyle(1);
             p.releaseStyle(2);
         },
         2, 3},
        {"style id 64",
         [](Page &p) {
             putText(p, 0, U"x");
             // 64 is the first id that no longer fits a 4-byte cell. The 2-bit tag and 24 bits of
             // content leave 6 bits for the style id, so 63 is the largest that does.
             for (uint32_t i = 1; i <= 64; ++i)
                 setStyle(p, 0, 0, styleN(i));
             for (uint16_t i = 1; i < 64; ++i)
                 p.releaseStyle(i);
         },
         3, 1},
        {"wide character",
         [](Page &p) {
             // The tail is part of the case: without it the encoder would refuse the page as
             // broken wide structure.
             put(p, 0, 0, U'\u4e00', W::wide);
             put(p, 1, 0, 0, W::spacer_tail);
         },
         3, 2},
        {"protected cell", [](Page &p) { cellAt(p, 4, 0).setProtected(true); }, 3, 5},
        {"RGB background cell",
         [](Page &p) {
             cellAt(p, 0, 0).setColorRgb({1, 2, 3});
         },
         2, 1},
    };
    for (const auto &c : cases) {
        auto p = blankPage(80, 1);
        c.fill(p->page);
        const Bytes rec = encodePage(p->page);
        // Skip the style table to reach the row.
        const size_t styles = rec[10 + 4] | rec[10 + 5] << 8;
        // None of these pages has links, so the first row follows the style table directly. With
        // one style the row starts at 30 + 18 = 48.
        const size_t at = kFirstRow + styles * 18;
        // Guards the reads of the flags and the count below against running past the end of the
        // record.
        ASSERT_GT(rec.size(), at + 3) << c.what;
        EXPECT_EQ((rec[at] >> 4) & 3, c.encoding) << c.what;
        EXPECT_EQ(rec[at + 1] | rec[at + 2] << 8, c.cells) << c.what;
        SCOPED_TRACE(c.what);
        // The returned page is not needed, as roundTrip reports its own failures. The trace above
        // adds the name of the case to them.
        roundTrip(p->page);
    }
}

TEST(PageRecord, RowMarksTravel) {
    auto p = blankPage(10, 4);
    Row *r0 = p->page.getRow(0);
    r0->setWrap(true);
    r0->setSemanticPrompt(Row::SemanticPrompt::prompt);
    putText(p->page, 0, U"$ ls");
    Row *r1 = p->page.getRow(1);
    r1->setWrapContinuation(true);
    r1->setSemanticPrompt(Row::SemanticPrompt::prompt_continuation);
    // These two cells have no text. Their semantic content alone makes them worth writing, so the
    // row cannot be stored as empty.
    cellAt(p->page, 0, 2).setSemanticContent(Cell::SemanticContent::prompt);
    cellAt(p->page, 1, 2).setSemanticContent(Cell::SemanticContent::input);
    putText(p->page, 3, U"\U0010EEEE");
    // The mark is set by hand to agree with the character. The decoder raises it when it meets
    // U+10EEEE, as CellWordsAreSanitised shows, and compareCells would report a page where the
    // cell had the character and the row lacked the mark.
    p->page.getRow(3)->setKittyVirtualPlaceholder(true);
    roundTrip(p->page);
}

TEST(PageRecord, HyperlinksTravelAsPageLocalIds) {
    auto p = blankPage(40, 3);
    putText(p->page, 0, U"docs here");
    // Inserting an equal link again yields the existing entry with one more reference, so the nine
    // linked cells end up sharing two entries.
    const LinkSpec docs{true, 7, "", "https://example.test/docs"};
    const LinkSpec named{false, 0, "anchor-1", "file:///tmp/x"};
    for (uint16_t x = 0; x < 4; ++x)
        setLink(p->page, x, 0, docs);
    for (uint16_t x = 5; x < 9; ++x)
        setLink(p->page, x, 0, named);
    // A hyperlinked cell with a style and a wide character.
    put(p->page, 0, 1, U'\u4e00', W::wide);
    put(p->page, 1, 1, 0, W::spacer_tail);
    setStyle(p->page, 0, 1, styleN(9));
    // The link is set on the wide cell and not on its spacer tail, so this pair adds one reference
    // rather than two.
    setLink(p->page, 0, 1, docs);

    const Bytes rec = encodePage(p->page);
    // The first row is encoding 3 and its first cell carries the id of the
    // first link in bits 48-63 with bit 45 set.
    const size_t styles = rec[10 + 4] | rec[10 + 5] << 8;
    size_t at = kFirstRow + styles * 18;
    const size_t links = rec[10 + 6] | rec[10 + 7] << 8;
    ASSERT_EQ(links, 2u);
    // The id is taken from the page being encoded, because the record keeps that page's ids; new
    // ones are given out on decoding.
    const auto docs_id =
        static_cast<uint16_t>(p->page.lookupHyperlink(&cellAt(p->page, 0, 0)).value());
    // Entries vary in length, so the table has to be walked. Each has a 2-byte id, a kind byte,
    // then a 4-byte number for kind 1 or a length and id string for kind 2, and last a length and
    // the URI. The first link takes 2 + 1 + 4 + 4 + 25 = 36 bytes and the named one 2 + 1 + 4 + 8
    // + 4 + 13 = 32.
    for (size_t i = 0; i < links; ++i) {
        at += 2;
        const uint8_t kind = rec[at];
        at += 1;
        if (kind == 1) {
            at += 4;
        } else {
            uint32_t n;
            // Copied rather than read through a pointer, since the strings before it can leave the
            // length at any alignment.
            std::memcpy(&n, &rec[at], 4);
            at += 4 + n;
        }
        uint32_t m;
        std::memcpy(&m, &rec[at], 4);
        at += 4 + m;
    }
    ASSERT_EQ((rec[at] >> 4) & 3, 3);
    uint64_t w0;
    // The first cell starts 3 bytes into the row entry, after the flags and the count.
    std::memcpy(&w0, &rec[at + 3], 8);
    EXPECT_EQ(w0 >> 48, docs_id);
    EXPECT_TRUE(w0 & Cell::kHyperlinkBit);

    auto back = roundTrip(p->page);
    ASSERT_TRUE(back);
    const Page &d = back->page;
    EXPECT_TRUE(d.getRow(0)->hyperlink());
    EXPECT_EQ(d.hyperlink_set.living, 2);
    const uint16_t id = d.lookupHyperlink(d.getCell(0, 0)).value();
    EXPECT_EQ(d.hyperlink_set.refCount(d.memory, id), 5); // four cells + the wide one
}

TEST(PageRecord, GraphemesTravelInTheirOwnSection) {
    auto p = blankPage(20, 3);
    // The escape takes exactly four hex digits, so this is three characters, with the last a in
    // column 2. That is the cell the second cluster below is attached to.
    putText(p->page, 0, U"e\u00f1a");
    addGrapheme(p->page, 0, 0, {0x301});
    addGrapheme(p->page, 2, 0, {0x200D, 0x1F467, 0xFE0F});
    // Column 19 is the last one of this page, which covers a cluster at the right edge.
    putText(p->page, 2, U"\U0001F469", 19);
    addGrapheme(p->page, 19, 2, {0x1F3FD});
    auto back = roundTrip(p->page);
    ASSERT_TRUE(back);
    // The map counts cells with a cluster, not code points: three entries for 1 + 3 + 1 appended
    // code points.
    EXPECT_EQ(back->page.grapheme_map.count(back->page.memory), 3u);
}

TEST(PageRecord, WidePairsAndSpacerHeadsTravel) {
    auto p = blankPage(6, 2);
    // Needed for the spacer head in column 5. The encoder accepts one only in the last column of a
    // row that wraps.
    p->page.getRow(0)->setWrap(true);
    put(p->page, 0, 0, U'\u4e00', W::wide);
    put(p->page, 1, 0, 0, W::spacer_tail);
    put(p->page, 2, 0, U'a');
    put(p->page, 5, 0, 0, W::spacer_head);
    put(p->page, 0, 1, U'\u4e8c', W::wide);
    put(p->page, 1, 1, 0, W::spacer_tail);
    roundTrip(p->page);
}

TEST(PageRecord, BrokenWideStructureIsRefusedAndLeavesTheWriterEmpty) {
    struct Case {
        const char *what;
        void (*fill)(Page &);
    };
    // Each case breaks a single rule on a page of 8 columns and 1 row, where column 7 is the last.
    const Case cases[] = {
        {"wide without its spacer tail", [](Page &p) { put(p, 0, 0, U'\u4e00', W::wide); }},
        {"wide followed by a plain cell",
         [](Page &p) {
             put(p, 0, 0, U'\u4e00', W::wide);
             put(p, 1, 0, U'a');
         }},
        {"spacer tail first", [](Page &p) { put(p, 0, 0, 0, W::spacer_tail); }},
        {"spacer tail after a plain cell",
         [](Page &p) {
             put(p, 0, 0, U'a');
             put(p, 1, 0, 0, W::spacer_tail);
         }},
        {"wide in the last column", [](Page &p) { put(p, 7, 0, U'\u4e00', W::wide); }},
        {"spacer head before the last column",
         [](Page &p) {
             // The row wraps, so the position of the spacer head is the one thing wrong with it.
             p.getRow(0)->setWrap(true);
             put(p, 3, 0, 0, W::spacer_head);
             put(p, 4, 0, U'a');
         }},
        {"spacer head in a row that does not wrap",
         [](Page &p) { put(p, 7, 0, 0, W::spacer_head); }},
    };
    for (const auto &c : cases) {
        auto p = blankPage(8, 1);
        c.fill(p->page);
        lib::StringWriter out;
        record::Writer w(out, lib::allocator::Allocator::cHeap());
        auto s = spage::encode(p->page, w);
        ASSERT_FALSE(s.ok()) << c.what;
        EXPECT_EQ(s.error(), lib::Error::InvalidWideCell) << c.what;
        // A refusal must leave no trace: no bytes in the output, no open record and no leftover
        // payload. Otherwise a caller that went on to write another record would mix the two.
        EXPECT_TRUE(out.out.empty()) << c.what;
        EXPECT_FALSE(w.isOpen()) << c.what;
        EXPECT_EQ(w.payload().size(), 0u) << c.what;
    }
}

TEST(PageRecord, HyperlinksThatCannotBeWrittenAreRefused) {
    const struct {
        const char *what;
        LinkSpec link;
        lib::Error want;
    } cases[] = {
        {"empty URI", {true, 1, "", ""}, lib::Error::InvalidUri},
        {"empty explicit id", {false, 0, "", "http://x"}, lib::Error::InvalidExplicitId},
    };
    // The page itself accepts such links, so setLink succeeds and the refusal has to come from the
    // encoder.
    for (const auto &c : cases) {
        auto p = blankPage(8, 1);
        putText(p->page, 0, U"ab");
        setLink(p->page, 0, 0, c.link);
        lib::StringWriter out;
        record::Writer w(out, lib::allocator::Allocator::cHeap());
        auto s = spage::encode(p->page, w);
        ASSERT_FALSE(s.ok()) << c.what;
        EXPECT_EQ(s.error(), c.want) << c.what;
        EXPECT_TRUE(out.out.empty()) << c.what;
        EXPECT_EQ(w.payload().size(), 0u) << c.what;
    }

    // The encoding a cursor's link gets, byte for byte.
    const std::string id = "ab", uri = "x:y";
    terminal::hyperlink::Hyperlink h;
    h.kind = terminal::hyperlink::PageEntry::Kind::explicit_;
    h.id = reinterpret_cast<uint8_t *>(const_cast<char *>(id.data()));
    h.id_len = id.size();
    h.uri = reinterpret_cast<uint8_t *>(const_cast<char *>(uri.data()));
    h.uri_len = uri.size();
    record::Payload out(lib::allocator::Allocator::cHeap());
    ASSERT_TRUE(terminal::snapshot::hyperlink::encode(
        terminal::snapshot::hyperlink::fromHyperlink(h), out));
    // Kind 2, a 4-byte length and the id, then a 4-byte length and the URI: 1 + 4 + 2 + 4 + 3 = 14
    // bytes. The 2-byte id that precedes an entry in the page's table is not part of this
    // encoding.
    EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().end()),
              (Bytes{2, 2, 0, 0, 0, 'a', 'b', 3, 0, 0, 0, 'x', ':', 'y'}));
}

TEST(PageRecord, SeventyStylesRoundTrip) {
    auto p = blankPage(80, 2);
    // Seventy styles go past 63, the largest id a 4-byte cell can carry. Every third column
    // repeats its style in row 1, which adds references and no new styles.
    for (uint16_t i = 0; i < 70; ++i) {
        put(p->page, i, 0, U'A' + i % 26);
        setStyle(p->page, i, 0, styleN(i + 1));
        if (i % 3 == 0) {
            put(p->page, i, 1, U'a');
            setStyle(p->page, i, 1, styleN(i + 1));
        }
    }
    Style full;
    full.fg_color = Style::Color::palette(196);
    full.bg_color = Style::Color::rgb({10, 20, 30});
    full.underline_color = Style::Color::palette(3);
    // The flags are assigned as a whole first, so the underline set on the next line stands.
    full.flags = 0xFF;
    full.setUnderline(Style::Underline::dashed);
    put(p->page, 75, 1, U'z');
    setStyle(p->page, 75, 1, full);
    auto back = roundTrip(p->page);
    ASSERT_TRUE(back);
    // Seventy numbered styles and the one with all fields set.
    EXPECT_EQ(back->page.styles.living, 71);
}

TEST(PageRecord, HyperlinkCapacityIsCarriedSoTheDerivedCellsSuffice) {
    const struct {
        uint16_t bytes, cells;
        uint16_t written, derived;
    } cases[] = {
        {192, 64, 192, 64},        {0, 0, 0, 0},
        {100, 64, 192, 64}, // bytes too few for the cells: raised
        {48, 17, 96, 32},   // cells rounded up to a multiple of 16
        {60000, 10, 60000, 20000}, {65535, 0, 65535, 80 * 24},
    };
    // The written size is raised where needed to 48 bytes for every 16 cells, and the decoder
    // derives 16 cells from every full 48 bytes. For 100 bytes and 64 cells that is 4 * 48 = 192,
    // and back to 64. From 60000 bytes come 1250 * 16 = 20000 cells. 65535 is a case of its own:
    // it yields one cell for each of the 80 * 24 in the page.
    for (const auto &c : cases) {
        Capacity cap = capacity(80, 24);
        cap.hyperlink_bytes = c.bytes;
        cap.hyperlink_cells = c.cells;
        OwnedPage p(cap, 24);
        const Bytes rec = encodePage(p.page);
        EXPECT_EQ(rec[10 + 10] | rec[10 + 11] << 8, c.written);
        Decoded d = decodeRecord(rec);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d.page->page.capacity.hyperlink_bytes, c.written);
        EXPECT_EQ(d.page->page.capacity.hyperlink_cells, c.derived);
        // Whatever was raised or rounded, the decoded page must have room for at least as many
        // linked cells as the original asked for, rounded up to 16.
        EXPECT_GE(d.page->page.capacity.hyperlink_cells, (c.cells + 15) / 16 * 16);
    }
}

// Records the decoder repairs: what a cell of the decoded page holds.
TEST(PageRecord, ContentIsRepairedNotRefused) {
    // The first byte of a colour is its kind; 2 stands for RGB and the components follow.
    const uint8_t red[16] = {2, 255, 0, 0};
    const uint8_t blue[16] = {2, 0, 0, 255};
    Style red_style;
    red_style.fg_color = Style::Color::rgb({255, 0, 0});

    // The styles list may be shorter than the codepoints list. Cells beyond its end have their
    // style left unchecked.
    struct Case {
        const char *what;
        Payload payload;
        // Expected contents of the first cells of row 0.
        std::vector<uint32_t> codepoints;
        std::vector<Style> styles;
    };
    auto one = [](Payload body) { return body; };
    // Every record here is well framed and must decode to a sound page, with the bad value
    // replaced. The surrogate row has 11 cells, so processing in groups of 2, 4 or 8 leaves a
    // remainder and both paths meet surrogates. The valid neighbours U+D7FF and U+E000 must
    // survive. A grapheme tag without a cluster turns back into a plain code point, and a wide
    // character in the last column stays but becomes narrow.
    const std::vector<Case> cases = {
        {"style entry with colour kind 3: its cells get the default style",
         one(Payload()
                 .header(4, 1, 1, 0)
                 .style(5, {3, 0, 0, 0})
                 .row(enc(2), 1)
                 .u32(static_cast<uint32_t>(word('a', 5)))
                 .u32(0)),
         {'a'},
         {Style{}}},
        {"two entries with one id: the first wins",
         one(Payload()
                 .header(4, 1, 2, 0)
                 .style(5, {red[0], red[1], red[2], red[3]})
                 .style(5, {blue[0], blue[1], blue[2], blue[3]})
                 .row(enc(2), 1)
                 .u32(static_cast<uint32_t>(word('a', 5)))
                 .u32(0)),
         {'a'},
         {red_style}},
        {"a cell naming a style id without an entry",
         one(Payload()
                 .header(4, 1, 1, 0)
                 .style(5, {red[0], red[1], red[2], red[3]})
                 .row(enc(2), 2)
                 .u32(static_cast<uint32_t>(word('a', 9)))
                 .u32(static_cast<uint32_t>(word('b', 5)))
                 .u32(0)),
         {'a', 'b'},
         {Style{}, red_style}},
        {"entry id 0 is ignored",
         one(Payload()
                 .header(4, 1, 1, 0)
                 .style(0, {red[0], red[1], red[2], red[3]})
                 .row(enc(2), 1)
                 .u32(static_cast<uint32_t>(word('a', 0)))
                 .u32(0)),
         {'a'},
         {Style{}}},
        {"surrogates in two-byte cells, in bulk and in the tail",
         one(Payload()
                 .header(12, 1, 0, 0)
                 .row(enc(1), 11)
                 .u16('a')
                 .u16(0xD800)
                 .u16('b')
                 .u16(0xDBFF)
                 .u16(0xDC00)
                 .u16(0xDFFF)
                 .u16(0xD7FF)
                 .u16(0xE000)
                 .u16(0xDABC)
                 .u16(0xFFFF)
                 .u16(0xD800)
                 .u32(0)),
         {'a', 0xFFFD, 'b', 0xFFFD, 0xFFFD, 0xFFFD, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0xFFFD},
         {}},
        {"code point above U+10FFFF in a four-byte cell",
         one(Payload()
                 .header(4, 1, 0, 0)
                 .row(enc(2), 2)
                 .u32(0x110000u << 2)
                 .u32((0xD900u << 2) | 1) // grapheme tag, surrogate
                 .u32(0)),
         {0xFFFD, 0xFFFD},
         {}},
        {"wide cell in the last column",
         one(Payload()
                 .header(2, 1, 0, 0)
                 .row(enc(3), 2)
                 .u64(word('a'))
                 .u64(word(0x4E00, 0, W::wide))
                 .u32(0)),
         {'a', 0x4E00},
         {}},
    };
    for (const auto &c : cases) {
        for (size_t piece : {size_t{0}, size_t{1}}) {
            Decoded d = decodeRecord(c.payload.record(), piece);
            ASSERT_TRUE(d.ok()) << c.what << ": " << lib::errorName(d.error);
            const Page &p = d.page->page;
            EXPECT_EQ(test_support::pageIntegrity(p), std::vector<std::string>{}) << c.what;
            for (size_t x = 0; x < c.codepoints.size(); ++x) {
                const Cell *cell = p.getCell(static_cast<uint16_t>(x), 0);
                EXPECT_EQ(cell->codepoint(), c.codepoints[x]) << c.what << " cell " << x;
                EXPECT_EQ(cell->contentTag(), Cell::ContentTag::codepoint) << c.what;
                EXPECT_EQ(cell->wide(), W::narrow) << c.what;
                if (x < c.styles.size()) {
                    // A cell whose style was dropped has id 0, which has no entry to look up, so
                    // the default is supplied here.
                    const Style got = cell->styleId() ? p.style(cell->styleId()) : Style{};
                    EXPECT_TRUE(got == c.styles[x]) << c.what << " cell " << x;
                }
            }
        }
    }
}

TEST(PageRecord, WideRepair) {
    // Each row: the record's wide bits, and what survives.
    const struct {
        const char *what;
        // The cells written in the record, which may be fewer than the columns; the others are
        // blank. In the last case the first wide cell is followed by another wide one and is
        // narrowed, while the second has its tail and is kept.
        std::vector<W> in;
        bool wraps;
        uint16_t cols;
        std::vector<W> out;
    } cases[] = {
        {"wide and tail", {W::wide, W::spacer_tail}, false, 4, {W::wide, W::spacer_tail}},
        {"wide then plain", {W::wide, W::narrow}, false, 4, {W::narrow, W::narrow}},
        {"tail first", {W::spacer_tail, W::narrow}, false, 4, {W::narrow, W::narrow}},
        {"orphan tail", {W::narrow, W::spacer_tail}, false, 4, {W::narrow, W::narrow}},
        {"wide as the last written cell", {W::narrow, W::wide}, false, 4, {W::narrow, W::narrow}},
        {"spacer head at the end of a wrapped row",
         {W::narrow, W::narrow, W::narrow, W::spacer_head},
         true,
         4,
         {W::narrow, W::narrow, W::narrow, W::spacer_head}},
        {"spacer head in a row that does not wrap",
         {W::narrow, W::narrow, W::narrow, W::spacer_head},
         false,
         4,
         {W::narrow, W::narrow, W::narrow, W::narrow}},
        {"spacer head before the end",
         {W::spacer_head, W::narrow},
         true,
         4,
         {W::narrow, W::narrow}},
        {"wide alone in one column", {W::wide}, false, 1, {W::narrow}},
        {"spacer head alone in one wrapped column", {W::spacer_head}, true, 1, {W::spacer_head}},
        {"tail of a narrowed wide cell",
         {W::wide, W::wide, W::spacer_tail},
         false,
         4,
         {W::narrow, W::wide, W::spacer_tail}},
    };
    for (const auto &c : cases) {
        Payload body;
        // Width needs the 8-byte encoding. Bit 0 of the flags makes the row wrap, so a wrapped
        // case has flags 0x31.
        body.header(c.cols, 1, 0, 0)
            .row(static_cast<uint8_t>(enc(3) | (c.wraps ? 1 : 0)),
                 static_cast<uint16_t>(c.in.size()));
        // Spacers carry no character of their own, so they get code point 0 and the other cells
        // get an x.
        for (W w : c.in)
            body.u64(word(w == W::spacer_tail || w == W::spacer_head ? 0 : 'x', 0, w));
        body.u32(0);
        Decoded d = decodeRecord(body.record());
        ASSERT_TRUE(d.ok()) << c.what;
        for (size_t x = 0; x < c.out.size(); ++x)
            EXPECT_EQ(d.page->page.getCell(static_cast<uint16_t>(x), 0)->wide(), c.out[x])
                << c.what << " cell " << x;
    }
}

TEST(PageRecord, CellWordsAreSanitised) {
    Payload body;
    // Sets every semantic bit, a value outside the three defined kinds. The cell is expected to
    // fall back to output.
    const uint64_t bad_semantic = word('a') | Cell::kSemanticMask;
    // Tag 2 is a palette background, with its index in the 8 bits above the tag. The ones from bit
    // 10 up mean nothing for this tag and must be cleared, leaving 0x2AE.
    const uint64_t palette_junk = 2 | (uint64_t{0xAB} << 2) | (uint64_t{0xFFFF} << 10);
    const uint64_t stray_link_bit = word('b') | Cell::kHyperlinkBit; // no id in bits 48-63
    const uint64_t placeholder = word(0x10EEEE);
    // The flags byte is 0x3C: encoding 3, and 3 as the semantic mark, which names no prompt kind
    // and is read as none. The placeholder mark is not given here; the row gets it from its fourth
    // cell.
    body.header(8, 2, 0, 0)
        .row(0x0C /* mark 3 */ | enc(3), 4)
        .u64(bad_semantic)
        .u64(palette_junk)
        .u64(stray_link_bit)
        .u64(placeholder)
        .row(0, 0)
        .u32(0);
    Decoded d = decodeRecord(body.record());
    ASSERT_TRUE(d.ok()) << lib::errorName(d.error);
    const Page &p = d.page->page;
    EXPECT_EQ(p.getRow(0)->semanticPrompt(), Row::SemanticPrompt::none);
    EXPECT_TRUE(p.getRow(0)->kittyVirtualPlaceholder());
    EXPECT_EQ(p.getCell(0, 0)->semanticContent(), Cell::SemanticContent::output);
    EXPECT_EQ(p.getCell(1, 0)->raw, 2 | (uint64_t{0xAB} << 2));
    EXPECT_FALSE(p.getCell(2, 0)->hyperlink());
    EXPECT_FALSE(p.getRow(0)->hyperlink());
    EXPECT_EQ(test_support::pageIntegrity(p), std::vector<std::string>{});
}

TEST(PageRecord, HyperlinkTableEntries) {
    // Entries: usable implicit (id 1), usable explicit (id 2), empty URI
    // (id 3), empty explicit id (id 4), a duplicate of id 1 with another
    // link, id 0, and a second entry equal to id 2 under id 6.
    Payload body;
    // The header promises seven entries, and unusable ones count too. Each must still be read to
    // its full length, or the entries and the row after it would be read from the wrong place.
    body.header(8, 1, 0, 7)
        .u16(1)
        .u8(1)
        .u32(42)
        .u32(5)
        .str("http:")
        .u16(2)
        .u8(2)
        .u32(3)
        .str("abc")
        .u32(4)
        .str("ftp:")
        .u16(3)
        .u8(1)
        .u32(1)
        .u32(0)
        .u16(4)
        .u8(2)
        .u32(0)
        .u32(6)
        .str("skipme")
        .u16(1)
        .u8(1)
        .u32(99)
        .u32(4)
        .str("nope")
        .u16(0)
        .u8(1)
        .u32(1)
        .u32(3)
        .str("zer")
        .u16(6)
        .u8(2)
        .u32(3)
        .str("abc")
        .u32(4)
        .str("ftp:")
        .row(enc(3), 6);
    // Columns 0 to 5 name the ids 1, 2, 3, 4, 6 and 9. There is no entry 9, so the last cell must
    // lose its link just like those that name a rejected entry.
    for (uint16_t link : {1, 2, 3, 4, 6, 9})
        body.u64(word('x', 0, W::narrow, link));
    body.u32(0);
    Decoded d = decodeRecord(body.record());
    ASSERT_TRUE(d.ok()) << lib::errorName(d.error);
    const Page &p = d.page->page;
    EXPECT_EQ(test_support::pageIntegrity(p), std::vector<std::string>{});
    auto linkOf = [&](uint16_t x) { return resolve(p, x, 0).link; };
    // The first entry for id 1 wins over the later one with the number 99.
    EXPECT_EQ(linkOf(0), "implicit 42 -> http:");
    EXPECT_EQ(linkOf(1), "explicit abc -> ftp:");
    EXPECT_EQ(linkOf(2), "");
    EXPECT_EQ(linkOf(3), "");
    // Ids 2 and 6 describe the same link and resolve to one entry of the page, so the living count
    // below is 2 and not 3.
    EXPECT_EQ(linkOf(4), "explicit abc -> ftp:");
    EXPECT_EQ(linkOf(5), "");
    EXPECT_EQ(p.hyperlink_set.living, 2);
}

TEST(PageRecord, StringsThatDoNotFitAreDropped) {
    // A string store of 64 chunks of 32 bytes (the least it lays out): the
    // second entry's URI does not fit and is skipped, the third still decodes.
    const std::string long_uri(3000, 'u');
    // The store holds 64 * 32 = 2048 bytes, and the second URI alone would need 94 chunks for its
    // 3000 bytes.
    Payload body;
    body.header(4, 1, 0, 3, 128, 48 * 16, 8192, 64)
        .u16(1)
        .u8(1)
        .u32(1)
        .u32(10)
        .str("0123456789")
        .u16(2)
        .u8(2)
        .u32(2)
        .str("id")
        .u32(3000)
        .str(long_uri)
        .u16(3)
        .u8(1)
        .u32(3)
        .u32(3)
        .str("abc")
        .row(enc(3), 3)
        .u64(word('a', 0, W::narrow, 1))
        .u64(word('b', 0, W::narrow, 2))
        .u64(word('c', 0, W::narrow, 3))
        .u32(0);
    Decoded d = decodeRecord(body.record());
    ASSERT_TRUE(d.ok()) << lib::errorName(d.error);
    const Page &p = d.page->page;
    EXPECT_EQ(test_support::pageIntegrity(p), std::vector<std::string>{});
    EXPECT_EQ(resolve(p, 0, 0).link, "implicit 1 -> 0123456789");
    // The entry is dropped as a whole, though its explicit id would have fitted, and the cell
    // stays without a link.
    EXPECT_EQ(resolve(p, 1, 0).link, "");
    EXPECT_EQ(resolve(p, 2, 0).link, "implicit 3 -> abc");
}

TEST(PageRecord, GraphemeEntriesThatAreSkipped) {
    // A grapheme entry is a row, a column and a count, 16 bits each, followed by that many 32-bit
    // code points. The skipped ones must be read through to the end, so that the entry after them
    // starts in the right place.
    Payload body;
    body.header(4, 2, 0, 0)
        .row(enc(0), 3)
        .u8('a')
        .u8(0)
        .u8('c')
        .row(0, 0)
        .u32(7)
        // A usable entry, with an invalid code point among valid ones.
        .u16(0)
        .u16(0)
        .u16(3)
        .u32(0x301)
        .u32(0xD800)
        .u32(0x302)
        // A second entry for the same cell: a no-op.
        .u16(0)
        .u16(0)
        .u16(1)
        .u32(0x303)
        // A blank cell, a column beyond cols, a row beyond rows.
        .u16(0)
        .u16(1)
        .u16(1)
        .u32(0x301)
        .u16(0)
        .u16(4)
        .u16(1)
        .u32(0x301)
        .u16(5)
        .u16(0)
        .u16(1)
        .u32(0x301)
        // Only invalid code points: nothing appended.
        .u16(0)
        .u16(2)
        .u16(2)
        .u32(0)
        .u32(0x110000)
        // Row 1 has no cells.
        .u16(1)
        .u16(0)
        .u16(0);
    for (size_t piece : {size_t{0}, size_t{1}}) {
        Decoded d = decodeRecord(body.record(), piece);
        ASSERT_TRUE(d.ok()) << lib::errorName(d.error);
        const Page &p = d.page->page;
        EXPECT_EQ(test_support::pageIntegrity(p), std::vector<std::string>{});
        // The surrogate between them is left out and the two valid ones keep their order. The
        // 0x303 of the repeated entry must not be appended.
        EXPECT_EQ(resolve(p, 0, 0).grapheme, (std::vector<uint32_t>{0x301, 0x302}));
        EXPECT_TRUE(resolve(p, 1, 0).grapheme.empty());
        // Code points 0 and 0x110000 are both rejected, and a cell that gained nothing must not be
        // tagged as having a cluster.
        EXPECT_FALSE(p.getCell(2, 0)->hasGrapheme());
        EXPECT_EQ(p.grapheme_map.count(p.memory), 1u);
    }
}

TEST(PageRecord, GraphemesThatDoNotFitAreRemoved) {
    // 16 grapheme bytes lay out a map of one entry: the first cell keeps its
    // cluster, the second cell's is removed whole and its row mark with it.
    Payload body;
    body.header(4, 2, 0, 0, 128, 48 * 16, 16, 2048)
        .row(enc(0), 1)
        .u8('a')
        .row(enc(0), 1)
        .u8('b')
        .u32(2)
        .u16(0)
        .u16(0)
        .u16(2)
        .u32(0x301)
        .u32(0x302)
        .u16(1)
        .u16(0)
        .u16(3)
        .u32(0x303)
        .u32(0x304)
        .u32(0x305);
    for (size_t piece : {size_t{0}, size_t{1}}) {
        Decoded d = decodeRecord(body.record(), piece);
        ASSERT_TRUE(d.ok()) << lib::errorName(d.error);
        const Page &p = d.page->page;
        EXPECT_EQ(resolve(p, 0, 0).grapheme, (std::vector<uint32_t>{0x301, 0x302}));
        // The row mark has to agree with the cells: it stays where a cluster was kept and goes
        // where the only one was removed.
        EXPECT_TRUE(p.getRow(0)->grapheme());
        EXPECT_FALSE(p.getCell(0, 1)->hasGrapheme());
        EXPECT_FALSE(p.getRow(1)->grapheme());
        EXPECT_EQ(test_support::pageIntegrity(p), std::vector<std::string>{});
    }
}

// Records the decoder refuses, in memory and streamed.
TEST(PageRecord, StructuralErrors) {
    // Builds a valid record body of empty rows, to be spoiled by the cases below. With 0 for the
    // rows it writes just the header and the grapheme count.
    auto plain = [](uint16_t cols, uint16_t rows) {
        Payload b;
        b.header(cols, rows, 0, 0);
        for (uint16_t y = 0; y < rows; ++y)
            b.row(0, 0);
        // The deduced return type is a value, so the reference that u32 returns is copied out
        // before b goes away.
        return b.u32(0);
    };
    Payload bad_kind;
    bad_kind.header(4, 1, 0, 1).u16(1).u8(3).u32(0).u32(0).row(0, 0).u32(0);
    Payload too_many_cells;
    too_many_cells.header(4, 1, 0, 0).row(enc(0), 5).str("abcde").u32(0);
    Payload trailing = plain(4, 1);
    trailing.u8(0);
    Payload short_cells;
    // Four 2-byte cells are announced and two are present. The row therefore swallows the 3 bytes
    // of the next row and 1 of the grapheme count, the second row takes the last 3, and nothing is
    // left for the count.
    short_cells.header(4, 2, 0, 0).row(enc(1), 4).u16('a').u16('b').row(0, 0).u32(0);

    const struct {
        const char *what;
        Bytes rec;
        lib::Error want;
    } cases[] = {
        {"cols 0", plain(0, 1).record(), lib::Error::InvalidDimensions},
        {"rows 0", plain(4, 0).record(), lib::Error::InvalidDimensions},
        {"hyperlink kind 3", bad_kind.record(), lib::Error::InvalidKind},
        {"cell count cols + 1", too_many_cells.record(), lib::Error::InvalidRowCellCount},
        {"another tag", plain(4, 1).record(record::kScreen), lib::Error::UnexpectedRecordTag},
        {"a byte after the grapheme section", trailing.record(), lib::Error::PayloadNotExhausted},
        {"a row that ends early", short_cells.record(), lib::Error::EndOfStream},
        {"page of more than 4 GiB",
         Payload().header(1, 1, 0, 0, 0, 0, 0xFFFFFFFF, 0).row(0, 0).u32(0).record(),
         lib::Error::PageTooLarge},
        // Too large a page is refused as such before the record is found
        // short of the rows it announces.
        {"page of more than 4 GiB without its rows",
         Payload().header(65535, 65535, 0, 0).u32(0).record(), lib::Error::PageTooLarge},
        {"header cut short", Payload().u16(4).u16(1).record(), lib::Error::EndOfStream},
    };
    for (const auto &c : cases)
        for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
            Decoded d = decodeRecord(c.rec, piece);
            EXPECT_EQ(d.error, c.want)
                << c.what << ", pieces of " << piece << ": " << lib::errorName(d.error);
        }

    // A damaged byte anywhere in the body fails the checksum at the end.
    auto p = blankPage(10, 2);
    putText(p->page, 0, U"checksum");
    Bytes rec = encodePage(p->page);
    // The row's 3-byte start is followed by the c, so this is the h, which becomes H. The record
    // still decodes to valid cells and nothing but the checksum can tell.
    rec[kFirstRow + 4] ^= 0x20;
    for (size_t piece : {size_t{0}, size_t{1}})
        EXPECT_EQ(decodeRecord(rec, piece).error, lib::Error::InvalidChecksum);
}

TEST(PageRecord, DestinationCapacityMustMatch) {
    auto p = blankPage(10, 3);
    putText(p->page, 0, U"x");
    const Bytes rec = encodePage(p->page);
    // The destination must have the capacity the decoder announced in every field, except that it
    // may have more rows.
    const struct {
        const char *what;
        void (*change)(Capacity &);
        bool ok;
    } cases[] = {
        {"exact", [](Capacity &) {}, true},
        {"more rows", [](Capacity &c) { c.rows = static_cast<uint16_t>(c.rows + 5); }, true},
        {"fewer rows", [](Capacity &c) { c.rows = 2; }, false},
        {"other cols", [](Capacity &c) { c.cols = 11; }, false},
        {"other styles", [](Capacity &c) { c.styles = 64; }, false},
        {"other hyperlink bytes", [](Capacity &c) { c.hyperlink_bytes = 96; }, false},
        {"other hyperlink cells", [](Capacity &c) { c.hyperlink_cells = 16; }, false},
        {"other grapheme bytes", [](Capacity &c) { c.grapheme_bytes = 16; }, false},
        {"other string bytes", [](Capacity &c) { c.string_bytes = 32; }, false},
    };
    for (const auto &c : cases) {
        // Decoding consumes the input, so each case starts over with a new reader and decoder.
        io::FixedReader in(rec);
        auto h = record::nextHeader(in);
        ASSERT_TRUE(h.ok());
        spage::Decoder d;
        ASSERT_TRUE(d.init(in, h.value()));
        Capacity cap = d.capacity();
        c.change(cap);
        OwnedPage dst(cap);
        auto s = d.decode(dst.page, lib::allocator::Allocator::cHeap());
        EXPECT_EQ(s.ok(), c.ok) << c.what;
        if (c.ok) {
            // The destination has room for 8 rows in one of these cases, but the page must come
            // out with the 3 the record holds.
            EXPECT_EQ(dst.page.size.rows, 3) << c.what;
        } else {
            EXPECT_EQ(s.error(), lib::Error::InvalidDestinationCapacity) << c.what;
        }
    }
}

// An allocator over the C heap that remembers the largest request.
struct CountingHeap {
    size_t largest = 0;
    size_t total = 0;
    static void *alloc(void *ctx, size_t len, uint8_t align_log, uintptr_t) {
        auto *self = static_cast<CountingHeap *>(ctx);
        self->largest = std::max(self->largest, len);
        self->total += len;
        // The alignment comes as a power of two exponent and is raised to at least 16 bytes, since
        // aligned_alloc may reject very small alignments.
        const size_t align = size_t{1} << std::max<uint8_t>(align_log, 4);
        // aligned_alloc wants a size that is a multiple of the alignment: 20 bytes at 16 become
        // 32. The figures above record the request before this rounding.
        return std::aligned_alloc(align, (len + align - 1) / align * align);
    }
    static void free(void *, void *mem, size_t, uint8_t, uintptr_t) { std::free(mem); }
    // The two middle operations are left null; this heap offers allocation and release.
    static constexpr lib::allocator::VTable kTable{alloc, nullptr, nullptr, free};
    // The handle points back at this object, which must outlive it and stay where it is.
    lib::allocator::Allocator handle() { return {this, &kTable}; }
};

// Counts and lengths that the record's remaining bytes cannot cover end the
// decode as a short record would, before anything is allocated for them.
TEST(PageRecord, AnnouncedSizesAreCheckedAgainstTheRecord) {
    // Gives the record some bytes after the false count, so the decoder has data to read and must
    // compare the count with what remains.
    const std::string padding(64, 'p');
    const struct {
        const char *what;
        Payload body;
        // True for the counts that stand in the page header, which init() can check at once: 65535
        // rows need at least 196605 bytes and 60000 styles need 1080000. Lengths further inside
        // are met only during decode().
        bool at_header; // refused before the caller allocates the page
    } cases[] = {
        {"rows beyond the record", Payload().header(80, 65535, 0, 0).row(0, 0).u32(0), true},
        {"style entries beyond the record",
         Payload().header(4, 1, 60000, 0).row(0, 0).u32(0).str(padding), true},
        {"hyperlink entries beyond the record",
         Payload().header(4, 1, 0, 60000).row(0, 0).u32(0).str(padding), true},
        {"an explicit id longer than the record",
         Payload().header(4, 1, 0, 1).u16(1).u8(2).u32(0xFFFFFFF0).str(padding), false},
        {"a URI longer than the record",
         Payload().header(4, 1, 0, 1).u16(1).u8(1).u32(1).u32(0x10000).str(padding), false},
        {"grapheme entries beyond the record",
         Payload().header(4, 1, 0, 0).row(enc(0), 1).u8('a').u32(0xFFFFFFFF).str(padding), false},
        {"code points beyond the record",
         Payload()
             .header(4, 1, 0, 0)
             .row(enc(0), 1)
             .u8('a')
             .u32(1)
             .u16(0)
             .u16(0)
             .u16(0xFFFF)
             .str(padding),
         false},
    };
    for (const auto &c : cases)
        for (size_t piece : {size_t{0}, size_t{1}}) {
            Decoded d = decodeRecord(c.body.record(), piece);
            EXPECT_EQ(d.error, lib::Error::EndOfStream)
                << c.what << ", pieces of " << piece << ": " << lib::errorName(d.error);
            EXPECT_EQ(d.refused_header, c.at_header) << c.what;
        }

    // A streamed record that claims an 8 MiB body but stops after a few
    // bytes: the copy of the body grows with what arrives, never to the
    // claimed size.
    Payload head;
    // Valid as far as it goes, but the grapheme count is missing; the claimed length below then
    // makes the record end early.
    head.header(4, 1, 0, 0).row(enc(0), 1).u8('a');
    Bytes rec = frame(record::kPage, head.b);
    const uint32_t claimed = 8'000'000;
    // The payload length is a 32-bit field at offset 2 of the record, after the tag. The checksum
    // is not renewed, and the input runs out before it could matter.
    std::memcpy(&rec[2], &claimed, 4);
    CountingHeap heap;
    Decoded d = decodeRecord(rec, 3, heap.handle());
    EXPECT_EQ(d.error, lib::Error::EndOfStream);
    // 64 KiB is far below the 8,000,000 bytes claimed, so an allocation based on the claim would
    // fail here.
    EXPECT_LE(heap.largest, size_t{65536});
    // From memory the input's end is known: the header is refused at once.
    Decoded from_memory = decodeRecord(rec, 0, heap.handle());
    EXPECT_EQ(from_memory.error, lib::Error::EndOfStream);
    EXPECT_TRUE(from_memory.refused_header);
}

// A body larger than the copy limit streams straight through the record
// reader; an equal page must come out.
TEST(PageRecord, LargeBodiesStreamThrough) {
    OwnedPage p(capacity(1200, 1000), 1000);
    for (uint16_t y = 0; y < 1000; ++y)
        for (uint16_t x = 0; x < 1200; ++x) {
            // These characters are stored as narrow cells, which spares the page the spacer tails.
            put(p.page, x, y, 0x4E00 + (x + y) % 500);
            cellAt(p.page, x, y).setProtected(true); // every row in encoding 3
        }
    const Bytes rec = encodePage(p.page);
    // Confirms that the test reaches the streaming path. With 8 bytes a cell the record has 30 +
    // 1000 * 9603 + 4 = 9603034 bytes, and 30 of them are the two headers.
    ASSERT_GT(rec.size(), spage::kMaxBufferedBody + 30);
    Decoded d = decodeRecord(rec, 4096);
    ASSERT_TRUE(d.ok()) << lib::errorName(d.error);
    EXPECT_EQ(compareCells(p.page, d.page->page), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Random pages

class RandomPage {
  public:
    // The seed fixes the sequence of draws, so a failing page can be made again. Adding or
    // removing a draw changes everything generated after it.
    explicit RandomPage(uint64_t seed) : rng_(seed) {}

    std::unique_ptr<OwnedPage> make() {
        const auto cols = static_cast<uint16_t>(1 + rng_() % 120);
        const auto rows = static_cast<uint16_t>(1 + rng_() % 40);
        auto p = std::make_unique<OwnedPage>(capacity(cols, rows), rows);
        Page &pg = p->page;
        // Ids held only while the page fills and released at the end, so
        // both sets have dead ids between live ones and the record's ids
        // are sparse.
        std::vector<uint16_t> held_styles, held_links;
        // Numbers from 1000 up lie outside the pool of at most 80 used for cells, so no cell
        // shares these styles and their ids really die when released.
        for (uint32_t i = 0, n = rng_() % 5; i < n; ++i)
            if (auto id = pg.addStyle(styleN(1000 + i))) held_styles.push_back(id.value());
        for (uint32_t i = 0, n = rng_() % 3; i < n; ++i) {
            const std::string uri = "held:" + std::to_string(i);
            terminal::hyperlink::Hyperlink h;
            h.implicit_id = i;
            h.uri = reinterpret_cast<uint8_t *>(const_cast<char *>(uri.data()));
            h.uri_len = uri.size();
            if (auto id = pg.insertHyperlink(h)) held_links.push_back(id.value());
        }
        // About one page in four draws from up to 80 styles and can pass id 63, which pushes rows
        // into the 8-byte encoding. The rest stay at 12 or fewer.
        const uint32_t style_pool = 1 + rng_() % (rng_() % 4 == 0 ? 80 : 12);
        for (uint16_t y = 0; y < rows; ++y) {
            Row *row = pg.getRow(y);
            row->setWrap(rng_() % 4 == 0);
            row->setWrapContinuation(rng_() % 4 == 0);
            row->setSemanticPrompt(static_cast<Row::SemanticPrompt>(rng_() % 3));
            // Kind 0 gives printable ASCII rows with blanks, kind 1 rows that fit two bytes, and
            // the other four kinds mixed rows, so the narrow encodings get tested too.
            const unsigned kind = rng_() % 6;
            const uint16_t len = static_cast<uint16_t>(rng_() % (cols + 1));
            for (uint16_t x = 0; x < len; ++x) {
                const unsigned roll = rng_() % 100;
                if (kind == 0) {
                    put(pg, x, y, roll < 10 ? 0 : 0x20 + rng_() % 95);
                    continue;
                }
                if (kind == 1) {
                    put(pg, x, y, roll < 50 ? 0x20 + rng_() % 0xE0 : 0x100 + rng_() % 0xFE00);
                    // The decoder would turn a surrogate into U+FFFD and the round trip would
                    // differ, so such draws are replaced by a valid character.
                    if (pg.getCell(x, y)->codepoint() >= 0xD800 &&
                        pg.getCell(x, y)->codepoint() <= 0xDFFF)
                        put(pg, x, y, 0x2500);
                    continue;
                }
                // The column test leaves room for the spacer tail, which may fall just past len
                // but not past the page.
                if (roll < 5 && x + 1 < cols) {
                    put(pg, x, y, 0x4E00 + rng_() % 100, W::wide);
                    put(pg, static_cast<uint16_t>(x + 1), y, 0, W::spacer_tail);
                    if (rng_() % 3 == 0) setStyle(pg, x, y, styleN(rng_() % style_pool));
                    // Steps over the tail, which the next pass would otherwise overwrite.
                    ++x;
                    continue;
                }
                if (roll < 8) {
                    cellAt(pg, x, y).setColorPalette(static_cast<uint8_t>(rng_()));
                } else if (roll < 10) {
                    cellAt(pg, x, y).setColorRgb({static_cast<uint8_t>(rng_()), 9, 200});
                } else {
                    put(pg, x, y, rng_() % 3 == 0 ? 0x1F300 + rng_() % 500 : 'a' + rng_() % 26);
                }
                if (rng_() % 3 == 0) setStyle(pg, x, y, styleN(1 + rng_() % style_pool));
                // The small ranges make at most 5 * 4 = 20 implicit and 3 * 4 = 12 explicit links,
                // so many cells share an entry and the table has room for all.
                if (rng_() % 10 == 0) {
                    LinkSpec l;
                    l.implicit = rng_() % 2;
                    l.number = static_cast<uint32_t>(rng_() % 5);
                    l.id = "id" + std::to_string(rng_() % 3);
                    l.uri = "https://h.test/" + std::to_string(rng_() % 4);
                    setLink(pg, x, y, l);
                }
                // Clusters go on cells with text, since the decoder skips them for blank cells.
                // The loop draws its bound anew on each pass, giving one to three code points. A
                // failed append is ignored, as a shorter cluster is just as good for the test.
                if (rng_() % 12 == 0 &&
                    pg.getCell(x, y)->contentTag() == Cell::ContentTag::codepoint &&
                    pg.getCell(x, y)->codepoint() != 0)
                    for (uint32_t k = 0; k < 1 + rng_() % 3; ++k)
                        (void)pg.appendGrapheme(row, &cellAt(pg, x, y), 0x300 + rng_() % 100);
                if (rng_() % 20 == 0) cellAt(pg, x, y).setProtected(true);
                if (rng_() % 15 == 0)
                    cellAt(pg, x, y).setSemanticContent(
                        static_cast<Cell::SemanticContent>(rng_() % 3));
            }
            // Both conditions keep the page encodable: the row must wrap, and the last cell must
            // be wholly blank so that no text or tail is overwritten.
            if (row->wrap() && pg.getCell(static_cast<uint16_t>(cols - 1), y)->raw == 0 &&
                rng_() % 4 == 0)
                put(pg, static_cast<uint16_t>(cols - 1), y, 0, W::spacer_head);
        }
        for (uint16_t id : held_styles)
            pg.releaseStyle(id);
        for (uint16_t id : held_links)
            pg.hyperlink_set.release(pg.memory, id);
        return p;
    }

  private:
    std::mt19937_64 rng_;
};

TEST(PageRecord, RandomPagesRoundTripAndReencodeStably) {
    RandomPage gen(3107);
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        auto original = gen.make();
        // Checks the generator first, so a later failure points at the encoder or decoder and not
        // at a badly built page.
        ASSERT_EQ(test_support::pageIntegrity(original->page), std::vector<std::string>{});
        auto second = roundTrip(original->page);
        ASSERT_TRUE(second);
        // The first decode renumbers ids densely; from then on the bytes
        // settle.
        const Bytes e2 = encodePage(second->page);
        for (size_t piece : {size_t{0}, size_t{13}}) {
            Decoded third = decodeRecord(e2, piece);
            ASSERT_TRUE(third.ok());
            // One more decode and encode must reproduce the record exactly, whether it was read in
            // place or in pieces.
            EXPECT_EQ(encodePage(third.page->page), e2) << "pieces of " << piece;
        }
    }
}

} // namespace

} // namespace page_record_test
