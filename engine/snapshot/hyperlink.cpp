/*
 * Turns a hyperlink held by a page or by a cursor into one borrowed Link view, and writes such a
 * view into a record payload. The reading half copies string bytes from a reader into a page's
 * string store and hands back their offset. A Link owns no bytes, so it has to be encoded before
 * the page or hyperlink behind it changes.
 */
#include "snapshot/hyperlink.h"

namespace terminal::snapshot::hyperlink {

using ::terminal::hyperlink::PageEntry;

Link fromPageEntry(const PageEntry &e, const ::terminal::page::Page &page) {
    Link l;
    // Entry offsets count from the start of the page's memory, so both views dangle once that
    // block goes away.
    const auto *b = reinterpret_cast<const char *>(page.memory);
    l.implicit = e.kind == PageEntry::Kind::implicit;
    if (l.implicit)
        l.implicit_id = e.implicitId();
    else
        l.explicit_id = {b + e.id_offset, e.id_len};
    l.uri = {b + e.uri.offset, e.uri.len};
    return l;
}

Link fromHyperlink(const ::terminal::hyperlink::Hyperlink &h) {
    Link l;
    l.implicit = h.kind == PageEntry::Kind::implicit;
    if (l.implicit)
        l.implicit_id = h.implicit_id;
    else
        l.explicit_id = {reinterpret_cast<const char *>(h.id), h.id_len};
    l.uri = {reinterpret_cast<const char *>(h.uri), h.uri_len};
    return l;
}

lib::Status encode(const Link &link, record::Payload &out) {
    if (link.uri.empty()) return lib::Error::InvalidUri;
    if (!link.implicit && link.explicit_id.empty()) return lib::Error::InvalidExplicitId;
    if (link.uri.size() > UINT32_MAX || link.explicit_id.size() > UINT32_MAX)
        return lib::Error::StringTooLong;

    // An explicit id of 3 bytes takes 4 + 3 = 7, so with a 10-byte URI the entry reserves 1 + 7 +
    // 4 + 10 = 22 bytes, exactly what the writes below fill.
    const size_t id_bytes = link.implicit ? 4 : 4 + link.explicit_id.size();
    auto dst = out.reserve(1 + id_bytes + 4 + link.uri.size());
    if (!dst) return dst.error();
    uint8_t *p = dst.value();
    *p++ = link.implicit ? kKindImplicit : kKindExplicit;
    if (link.implicit) {
        std::memcpy(p, &link.implicit_id, 4);
        p += 4;
    } else {
        const auto n = static_cast<uint32_t>(link.explicit_id.size());
        std::memcpy(p, &n, 4);
        std::memcpy(p + 4, link.explicit_id.data(), n);
        p += 4 + n;
    }
    const auto m = static_cast<uint32_t>(link.uri.size());
    std::memcpy(p, &m, 4);
    std::memcpy(p + 4, link.uri.data(), m);
    p += 4 + m;
    out.commit(static_cast<size_t>(p - dst.value()));
    return {};
}

lib::Result<PageString> decodePageString(::terminal::page::Page &page, io::Reader &r,
                                         uint64_t length) {
    // The length comes from the record: never take room for bytes the record
    // cannot still hold.
    if (const uint64_t left = r.remaining(); left != io::Reader::kUnknown && length > left)
        return lib::Error::EndOfStream;
    auto off = page.string_alloc.alloc(page.memory, length);
    if (!off) return lib::Error::StringsOutOfMemory;
    // The room is already taken here, so a failed read gives it back before the error goes up.
    if (auto s = r.readExact(page.memory + off.value(), static_cast<size_t>(length)); !s) {
        page.string_alloc.free(page.memory, off.value(), length);
        return s.error();
    }
    return PageString{off.value(), length};
}

} // namespace terminal::snapshot::hyperlink
