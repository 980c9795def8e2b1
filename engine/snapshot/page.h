// The page record (tag 3): one page of a screen as a compact payload.
//
//   u16 cols, u16 rows, u16 style entries S, u16 hyperlink entries H,
//   u16 style capacity, u16 hyperlink byte capacity, u32 grapheme bytes,
//   u32 string bytes;
//   S × {u16 id, 16-byte style}; H × {u16 id, hyperlink};
//   rows × {u8 flags, u16 cell count n, n cells in the row's encoding};
//   u32 G, G × {u16 row, u16 column, u16 k, k × u32 code point}.
//
// Row flags: bit 0 wrap, 1 wrap continuation, 2-3 semantic prompt mark, 4-5
// cell encoding: 0 one byte of code point, 1 two bytes, 2 the low 32 bits of
// the cell word (style ids below 64), 3 the whole word with the page-local
// hyperlink id in bits 48-63. Trailing zero cells are not written.
//
// The decoder is strict about structure (counts, dimensions, kinds) and
// lenient about content: missing table entries, unusable styles, invalid code
// points and broken wide pairs are repaired, never rejected. Every count and
// length is checked against the bytes left in the record before anything is
// allocated or copied for it.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/allocator.h"
#include "lib/error.h"
#include "page/page.h"
#include "snapshot/io.h"
#include "snapshot/record.h"

namespace terminal::snapshot::page {

inline constexpr size_t kHeaderBytes = 20;
// Bodies up to this size that are not already in memory are copied once and
// parsed from the copy rather than through the streaming reader.
inline constexpr uint64_t kMaxBufferedBody = 8'388'608;
// Least bytes of a row entry, a style entry, a hyperlink entry and the
// grapheme count.
inline constexpr uint64_t kMinRowBytes = 3;
inline constexpr uint64_t kStyleEntryBytes = 18;
inline constexpr uint64_t kMinHyperlinkEntryBytes = 11;
inline constexpr uint64_t kGraphemeCountBytes = 4;
inline constexpr uint64_t kGraphemeEntryHeaderBytes = 6;

// The hyperlink byte capacity a record carries: room for the page's
// hyperlinked cells as the decoder derives them.
uint16_t adjustedHyperlinkBytes(const ::terminal::page::Capacity &cap);
// The hyperlink cell capacity the decoder derives from the byte capacity.
uint16_t derivedHyperlinkCells(uint16_t hyperlink_bytes, uint16_t cols, uint16_t rows);

// Writes the page as one record. On any failure ("InvalidWideCell",
// "TooManyGraphemes", "InvalidUri", "InvalidExplicitId", "StringTooLong",
// "OutOfMemory", "PayloadTooLarge", the output's error) nothing is emitted and
// the writer is left empty. The page is only read.
[[nodiscard]] lib::Status encode(const ::terminal::page::Page &page, record::Writer &writer);

// Reads one page record: init reads the header, the caller allocates a fresh
// (all-zero) page of capacity(), decode fills it and finishes the record. A
// decoder is used for one record and never moved.
class Decoder {
  public:
    Decoder() = default;
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // "UnexpectedRecordTag", "InvalidDimensions", "PageTooLarge",
    // "EndOfStream" (the record cannot hold the rows and tables its header
    // announces), or the input's error, in that order.
    [[nodiscard]] lib::Status init(io::Reader &input, const record::Header &header);

    const ::terminal::page::Capacity &capacity() const { return capacity_; }

    // "InvalidDestinationCapacity", the body's errors, "PayloadNotExhausted",
    // "InvalidChecksum".
    [[nodiscard]] lib::Status decode(::terminal::page::Page &page,
                                     const lib::allocator::Allocator &alloc);

  private:
    record::Header header_;
    std::optional<record::Reader> reader_;
    ::terminal::page::Capacity capacity_;
    uint16_t styles_ = 0;
    uint16_t hyperlinks_ = 0;
};

// Everything after the 20-byte header, into a page whose size is already set.
// "OutOfMemory", "InvalidKind", "InvalidRowCellCount", or the reader's error.
[[nodiscard]] lib::Status decodePayloadBody(io::Reader &body,
                                            const lib::allocator::Allocator &alloc,
                                            ::terminal::page::Page &page, uint16_t style_entries,
                                            uint16_t hyperlink_entries);

} // namespace terminal::snapshot::page
