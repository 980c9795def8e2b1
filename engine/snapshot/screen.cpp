/*
 * Turns one screen's cursor, pen, charsets and keyboard state into a screen record and back.
 * Encoding packs the charsets before it begins the record, then fills a fixed block by byte offset
 * and appends the cursor hyperlink. Decoding reads the same offsets and trades bad styles, indexes
 * and click values for defaults, while a bad key or a short payload is an error. The offsets stand
 * in both encode and decode and have to change together.
 */
#include "snapshot/screen.h"

#include <cstring>

#include "snapshot/hyperlink.h"
#include "snapshot/style.h"

namespace terminal::snapshot::screen {

namespace {

using ::terminal::Screen;
using ::terminal::charsets::State;

struct Fixed {
    uint8_t *p;
    template <typename T> void put(size_t at, T v) {
        static_assert(std::is_unsigned_v<T>);
        std::memcpy(p + at, &v, sizeof(T));
    }
};

// Semantic content takes two bits from bit 2 up: pending wrap with semantic content 2 gives 1 | 2
// << 2 = 9. The mask keeps a larger value out of the flag at bit 4.
uint8_t cursorFlags(const Screen::Cursor &c) {
    return static_cast<uint8_t>((c.pending_wrap ? 1 : 0) | (c.protected_ ? 2 : 0) |
                                (static_cast<unsigned>(c.semantic_content) & 3) << 2 |
                                (c.semantic_content_clear_eol ? 1 : 0) << 4);
}

// Protected and pending wrap trade places compared with cursorFlags, so the two bytes cannot share
// a reader.
uint8_t savedFlags(const Screen::SavedCursor &c) {
    return static_cast<uint8_t>((c.protected_ ? 1 : 0) | (c.pending_wrap ? 2 : 0) |
                                (c.origin ? 4 : 0));
}

} // namespace

// Each value is checked before it is shifted, since one above 3 would spill into its neighbour's
// bits. With all four charsets 0, GL 0, GR 2 and a single shift to slot 1, the result is 2 << 10 |
// 2 << 12 = 0x2800.
lib::Result<uint16_t> packCharsets(const State &s) {
    uint32_t packed = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const auto g = static_cast<uint32_t>(s.charsets[i]);
        if (g > 3) return lib::Error::InvalidCharsetState;
        packed |= g << (2 * i);
    }
    const auto gl = static_cast<uint32_t>(s.gl), gr = static_cast<uint32_t>(s.gr);
    if (gl > 3 || gr > 3) return lib::Error::InvalidCharsetState;
    packed |= gl << 8 | gr << 10;
    // Storing the slot plus one leaves 0 free to mean that no shift is pending.
    if (s.single_shift) {
        const auto ss = static_cast<uint32_t>(*s.single_shift);
        if (ss > 3) return lib::Error::InvalidCharsetState;
        packed |= (ss + 1) << 12;
    }
    return static_cast<uint16_t>(packed);
}

lib::Status encode(const Screen &s, ScreenKey key, uint16_t active_pages, record::Writer &writer) {
    // Both charset states are packed before writer.begin, so a refusal here needs no reset. The
    // saved one is looked at only when a cursor is saved; leftovers in an unused slot cannot fail
    // the encoding.
    auto charsets = packCharsets(s.charset);
    if (!charsets) return charsets.error();
    uint16_t saved_charsets = 0;
    if (s.saved_cursor.present) {
        auto packed = packCharsets(s.saved_cursor.charset);
        if (!packed) return packed.error();
        saved_charsets = packed.value();
    }

    // 53 bytes, or 53 + 23 = 76 with a saved cursor, whose last field is the u16 at 74.
    const size_t len = kFixedBytes + (s.saved_cursor.present ? kSavedCursorBytes : 0);
    writer.begin(record::kScreen);
    record::Payload &out = writer.payload();
    auto dst = out.reserve(len);
    if (!dst) {
        writer.reset();
        return dst.error();
    }
    const Screen::Cursor &c = s.cursor;
    Fixed f{dst.value()};
    f.put<uint16_t>(0, static_cast<uint16_t>(key));
    f.put<uint16_t>(2, active_pages);
    f.put<uint64_t>(4, s.pages.total_rows);
    f.put<uint16_t>(12, c.x);
    f.put<uint16_t>(14, c.y);
    f.put<uint8_t>(16, static_cast<uint8_t>(c.cursor_style));
    f.put<uint8_t>(17, cursorFlags(c));
    style::encodeTo(c.style, f.p + 18);
    f.put<uint32_t>(34, c.hyperlink_implicit_id);
    f.put<uint16_t>(38, charsets.value());
    f.put<uint8_t>(40, static_cast<uint8_t>(s.protected_mode));
    f.put<uint8_t>(41, s.kitty_keyboard.idx);
    std::memcpy(f.p + 42, s.kitty_keyboard.flags.data(), 8);
    const uint32_t click_kind = s.semantic_prompt.click_kind;
    f.put<uint8_t>(50, static_cast<uint8_t>(click_kind));
    // Kind 0 has no value, and writing 0 keeps a leftover one out of the record.
    f.put<uint8_t>(51, click_kind == 0 ? 0 : static_cast<uint8_t>(s.semantic_prompt.click_value));
    f.put<uint8_t>(52, s.saved_cursor.present ? 1 : 0);
    if (s.saved_cursor.present) {
        const Screen::SavedCursor &sc = s.saved_cursor;
        f.put<uint16_t>(53, sc.x);
        f.put<uint16_t>(55, sc.y);
        style::encodeTo(sc.style, f.p + 57);
        f.put<uint8_t>(73, savedFlags(sc));
        f.put<uint16_t>(74, saved_charsets);
    }
    out.commit(len);

    lib::Status linked;
    if (c.hyperlink == nullptr)
        linked = out.appendInt(uint8_t{0});
    else
        linked = hyperlink::encode(hyperlink::fromHyperlink(*c.hyperlink), out);
    // The fixed block is already committed at this point, so the reset is what keeps half a record
    // from staying in the writer.
    if (!linked) {
        writer.reset();
        return linked;
    }
    return writer.finish();
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

template <typename T> T at(const uint8_t *p, size_t off) {
    T v;
    std::memcpy(&v, p + off, sizeof(T));
    return v;
}

::terminal::style::Style styleOrDefault(const uint8_t *p) {
    // A style that parse rejects becomes the default style. Its 16 bytes are already in memory, so
    // the fields after it keep their place.
    auto s = style::parse(p);
    return s ? s.value() : ::terminal::style::Style{};
}

lib::Status skipRest(io::Reader &r) { return r.discard(r.remaining()); }

// Copies `n` bytes of the payload into a block of their own; null when the
// block cannot be had (the rest of the payload is skipped then).
lib::Result<uint8_t *> readString(io::Reader &r, const lib::allocator::Allocator &alloc,
                                  uint32_t n) {
    auto bytes = io::readOwned(r, alloc, n);
    // Lack of memory becomes a null pointer and costs just the link; other errors, such as a
    // length beyond the payload, stay errors and fail the decoding.
    if (!bytes && bytes.error() == lib::Error::OutOfMemory) return static_cast<uint8_t *>(nullptr);
    return bytes;
}

// The cursor hyperlink after its kind byte, or none (the rest of the payload
// skipped) when the screen could not use it.
lib::Result<std::optional<::terminal::hyperlink::Hyperlink>>
decodeLink(io::Reader &r, const lib::allocator::Allocator &alloc, uint8_t kind) {
    using ::terminal::hyperlink::Hyperlink;
    using ::terminal::hyperlink::PageEntry;
    using Out = std::optional<Hyperlink>;
    // Dropping the link still uses up the payload, so none of its bytes are left over when the
    // caller finishes the record.
    auto none = [&]() -> lib::Result<Out> {
        if (auto st = skipRest(r); !st) return st.error();
        return Out();
    };
    if (kind != hyperlink::kKindImplicit && kind != hyperlink::kKindExplicit) return none();

    Hyperlink link;
    if (kind == hyperlink::kKindImplicit) {
        auto id = io::readInt(r);
        if (!id) return id.error();
        link.kind = PageEntry::Kind::implicit;
        link.implicit_id = id.value();
    } else {
        auto n = io::readInt(r);
        if (!n) return n.error();
        if (n.value() == 0) return none();
        auto id = readString(r, alloc, n.value());
        if (!id) return id.error();
        if (!id.value()) return none();
        link.kind = PageEntry::Kind::explicit_;
        link.id = id.value();
        link.id_len = n.value();
    }
    auto m = io::readInt(r);
    lib::Result<uint8_t *> uri =
        m ? (m.value() == 0 ? lib::Result<uint8_t *>(nullptr) : readString(r, alloc, m.value()))
          : lib::Result<uint8_t *>(m.error());
    // An explicit id read above already belongs to link, so a missing URI has to release it before
    // leaving. A read error is passed on, while a zero length or a failed allocation arrives as
    // null and drops the link.
    if (!uri || !uri.value()) {
        link.deinit(alloc);
        if (!uri) return uri.error();
        return none();
    }
    link.uri = uri.value();
    link.uri_len = m.value();
    return Out(link);
}

} // namespace

::terminal::charsets::State unpackCharsets(uint16_t packed) {
    using ::terminal::charsets::Charset;
    using ::terminal::charsets::Slot;
    ::terminal::charsets::State s;
    for (unsigned i = 0; i < 4; ++i)
        s.charsets[i] = static_cast<Charset>((packed >> (2 * i)) & 3);
    s.gl = static_cast<Slot>((packed >> 8) & 3);
    s.gr = static_cast<Slot>((packed >> 10) & 3);
    // 0 is none and slot s is s + 1; what lies past slot 3 is none too.
    const unsigned shift = ((packed >> 12) & 7) + 7;
    // The field plus 7, modulo 8, is the slot: field 1 gives 8 % 8 = 0 and field 4 gives 3, while
    // 0 gives 7 and 5 gives 4, both of which fail the test.
    if (shift % 8 < 4) s.single_shift = static_cast<Slot>(shift % 8);
    return s;
}

void DecodedScreen::deinit(const lib::allocator::Allocator &alloc) {
    if (hyperlink) hyperlink->deinit(alloc);
    hyperlink.reset();
}

lib::Result<DecodedScreen> decode(io::Reader &r, const lib::allocator::Allocator &alloc) {
    using SemanticContent = ::terminal::page::Cell::SemanticContent;
    DecodedScreen d;
    auto key = io::readU16(r);
    if (!key) return key.error();
    if (key.value() >= 2) return lib::Error::InvalidKey;
    d.key = key.value();

    uint8_t f[kFixedBytes];
    // The key was read ahead so that a bad one stops the decoding at once; putting it back at the
    // front keeps the offsets below equal to those in encode.
    std::memcpy(f, &d.key, 2);
    if (auto st = r.readExact(f + 2, kFixedBytes - 2); !st) return st.error();
    d.active_pages = at<uint16_t>(f, 2);
    d.total_rows = at<uint64_t>(f, 4);
    d.cursor_x = at<uint16_t>(f, 12);
    d.cursor_y = at<uint16_t>(f, 14);
    d.cursor_style = static_cast<CursorStyle>(f[16] <= 3 ? f[16] : 1);
    const uint8_t flags = f[17];
    d.pending_wrap = flags & 1;
    d.protected_ = flags & 2;
    const unsigned semantic = (flags >> 2) & 3;
    d.semantic_content =
        semantic == 3 ? SemanticContent::output : static_cast<SemanticContent>(semantic);
    d.semantic_content_clear_eol = flags & 0x10;
    d.style = styleOrDefault(f + 18);
    d.hyperlink_implicit_id = at<uint32_t>(f, 34);
    d.charset = unpackCharsets(at<uint16_t>(f, 38));
    d.protected_mode = static_cast<Screen::ProtectedMode>(f[40] <= 2 ? f[40] : 0);
    // The index has to stay within the eight flag bytes, so anything above 7 falls back to 0.
    d.kitty_keyboard.idx = f[41] <= 7 ? f[41] : 0;
    for (size_t i = 0; i < 8; ++i)
        d.kitty_keyboard.flags[i] = f[42 + i] & Screen::KittyKeyboard::kFlagMask;
    const uint8_t click_kind = f[50], click_value = f[51];
    // Kind 1 takes values 0-1 and kind 2 values 0-3. Any other pair, for example kind 1 with value
    // 2, leaves the prompt state at its default.
    if ((click_kind == 1 && click_value <= 1) || (click_kind == 2 && click_value <= 3))
        d.semantic_prompt = {click_kind, click_value};

    if (f[52] != 0) {
        uint8_t sc[kSavedCursorBytes];
        if (auto st = r.readExact(sc, sizeof(sc)); !st) return st.error();
        Screen::SavedCursor &s = d.saved_cursor;
        s.present = true;
        // Offsets count from the start of the saved block: flags at 20 and charsets at 21 are
        // encode's 73 and 74 less 53.
        s.x = at<uint16_t>(sc, 0);
        s.y = at<uint16_t>(sc, 2);
        s.style = styleOrDefault(sc + 4);
        s.protected_ = sc[20] & 1;
        s.pending_wrap = sc[20] & 2;
        s.origin = sc[20] & 4;
        s.charset = unpackCharsets(at<uint16_t>(sc, 21));
    }

    auto kind = io::readU8(r);
    if (!kind) return kind.error();
    if (kind.value() != 0) {
        // The link comes last, so the earlier error returns have no strings to free.
        auto link = decodeLink(r, alloc, kind.value());
        if (!link) return link.error();
        d.hyperlink = link.value();
    }
    return d;
}

} // namespace terminal::snapshot::screen
