// The hyperlink encoding of snapshots, as the page record's table entries and
// the cursor hyperlink carry it after their id: u8 kind (1 implicit, 2
// explicit); an implicit u32 number, or an explicit u32 length and id bytes;
// then a u32 URI length and the URI bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/error.h"
#include "page/page.h"
#include "snapshot/io.h"
#include "snapshot/record.h"

namespace terminal::snapshot::hyperlink {

inline constexpr uint8_t kKindImplicit = 1;
inline constexpr uint8_t kKindExplicit = 2;
// Kind byte, an implicit id and an empty URI's length: the least an entry
// after its id takes.
inline constexpr uint64_t kMinEncodedBytes = 9;

struct Link {
    bool implicit = true;
    uint32_t implicit_id = 0;
    std::string_view explicit_id;
    std::string_view uri;
};

// The link a page's hyperlink set item describes, strings in place.
Link fromPageEntry(const ::terminal::hyperlink::PageEntry &e, const ::terminal::page::Page &page);
// The link a cursor carries, strings in place.
Link fromHyperlink(const ::terminal::hyperlink::Hyperlink &h);

// "InvalidUri" for an empty URI, "InvalidExplicitId" for an empty explicit id,
// "StringTooLong" for a string of 2^32 bytes or more; nothing is written then.
[[nodiscard]] lib::Status encode(const Link &link, record::Payload &out);

struct PageString {
    size::Offset offset = 0;
    uint64_t len = 0;
};

// Copies `length` bytes of the reader into the page's string store.
// "StringsOutOfMemory" when the store has no room (nothing is read then);
// "EndOfStream" at once when fewer bytes than that remain in a bounded reader,
// before any room is taken; otherwise the reader's error.
[[nodiscard]] lib::Result<PageString> decodePageString(::terminal::page::Page &page, io::Reader &r,
                                                       uint64_t length);

} // namespace terminal::snapshot::hyperlink
