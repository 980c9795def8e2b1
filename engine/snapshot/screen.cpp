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

uint8_t cursorFlags(const Screen::Cursor &c) {
    return static_cast<uint8_t>((c.pending_wrap ? 1 : 0) | (c.protected_ ? 2 : 0) |
                                (static_cast<unsigned>(c.semantic_content) & 3) << 2 |
                                (c.semantic_content_clear_eol ? 1 : 0) << 4);
}

uint8_t savedFlags(const Screen::SavedCursor &c) {
    return static_cast<uint8_t>((c.protected_ ? 1 : 0) | (c.pending_wrap ? 2 : 0) |
                                (c.origin ? 4 : 0));
}

} // namespace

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
    if (s.single_shift) {
        const auto ss = static_cast<uint32_t>(*s.single_shift);
        if (ss > 3) return lib::Error::InvalidCharsetState;
        packed |= (ss + 1) << 12;
    }
    return static_cast<uint16_t>(packed);
}

lib::Status encode(const Screen &s, ScreenKey key, uint16_t active_pages, record::Writer &writer) {
    auto charsets = packCharsets(s.charset);
    if (!charsets) return charsets.error();
    uint16_t saved_charsets = 0;
    if (s.saved_cursor.present) {
        auto packed = packCharsets(s.saved_cursor.charset);
        if (!packed) return packed.error();
        saved_charsets = packed.value();
    }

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
    if (!linked) {
        writer.reset();
        return linked;
    }
    return writer.finish();
}

} // namespace terminal::snapshot::screen
