#include "snapshot/terminal.h"

#include <bit>
#include <cstring>

namespace terminal::snapshot::terminal {

namespace {

using ::terminal::Terminal;
using ::terminal::color::DynamicRGB;
using ::terminal::color::RGB;

// Little-endian fields at fixed offsets of a byte array.
struct Fixed {
    uint8_t *p;
    template <typename T> void put(size_t at, T v) {
        static_assert(std::is_unsigned_v<T>);
        std::memcpy(p + at, &v, sizeof(T));
    }
};

void putRGB(uint8_t *p, const RGB &c) {
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

void putDynamicRGB(uint8_t *p, const DynamicRGB &c) {
    const std::optional<RGB> *parts[2] = {&c.default_, &c.override_};
    for (const auto *part : parts) {
        p[0] = part->has_value() ? 1 : 0;
        if (part->has_value())
            putRGB(p + 1, **part);
        else
            p[1] = p[2] = p[3] = 0;
        p += 4;
    }
}

uint8_t optionalBool(const std::optional<bool> &v) { return !v ? 0 : *v ? 2 : 1; }

size_t tabStopBytes(uint16_t cols) { return (size_t{cols} + 7) / 8; }

bool validCodepoint(uint32_t cp) { return cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF); }

} // namespace

lib::Status encodeRGB(const RGB &c, record::Payload &out) {
    auto dst = out.reserve(3);
    if (!dst) return dst.error();
    putRGB(dst.value(), c);
    out.commit(3);
    return {};
}

lib::Status encodeDynamicRGB(const DynamicRGB &c, record::Payload &out) {
    auto dst = out.reserve(kDynamicRGBBytes);
    if (!dst) return dst.error();
    putDynamicRGB(dst.value(), c);
    out.commit(kDynamicRGBBytes);
    return {};
}

lib::Status check(const Terminal &t) {
    if (t.cols == 0 || t.rows == 0) return lib::Error::InvalidDimensions;
    const auto &r = t.scrolling_region;
    if (r.top > r.bottom || r.bottom >= t.rows || r.left > r.right || r.right >= t.cols)
        return lib::Error::InvalidScrollingRegion;
    const bool alternate = t.screens.present[1];
    if (t.screens.active_key == ScreenKey::alternate && !alternate)
        return lib::Error::InvalidActiveScreenKey;
    if (t.previous_char && !validCodepoint(*t.previous_char))
        return lib::Error::InvalidPreviousCodepoint;
    if (t.tabstops.cols != t.cols) return lib::Error::InvalidTabStops;
    if (t.pwd.view().size() > UINT32_MAX || t.title.view().size() > UINT32_MAX)
        return lib::Error::StringTooLong;
    const auto &pal = t.palette;
    for (size_t i = 0; i < 256; ++i)
        if (!pal.mask[i] && pal.current[i] != (*pal.default_palette)[i])
            return lib::Error::InvalidPalette;
    return {};
}

lib::Status encode(const Terminal &t, record::Writer &writer) {
    if (auto s = check(t); !s) return s;

    const std::string_view pwd = t.pwd.view(), title = t.title.view();
    const auto &pal = t.palette;
    const size_t tab_bytes = tabStopBytes(t.cols);
    const size_t changed = pal.mask.count();
    const size_t len = kFixedBytes + tab_bytes + kPaletteBytes + kMaskBytes + 3 * changed + 4 +
                       pwd.size() + 4 + title.size();

    writer.begin(record::kTerminal);
    record::Payload &out = writer.payload();
    auto dst = out.reserve(len);
    if (!dst) {
        writer.reset();
        return dst.error();
    }
    uint8_t *p = dst.value();

    Fixed f{p};
    f.put<uint16_t>(0, t.cols);
    f.put<uint16_t>(2, t.rows);
    f.put<uint32_t>(4, t.width_px);
    f.put<uint32_t>(8, t.height_px);
    f.put<uint16_t>(12, t.scrolling_region.top);
    f.put<uint16_t>(14, t.scrolling_region.bottom);
    f.put<uint16_t>(16, t.scrolling_region.left);
    f.put<uint16_t>(18, t.scrolling_region.right);
    f.put<uint8_t>(20, static_cast<uint8_t>(t.status_display));
    f.put<uint16_t>(21, static_cast<uint16_t>(t.screens.active_key));
    f.put<uint16_t>(23, t.screens.present[1] ? 2 : 1);
    f.put<uint32_t>(25, t.previous_char ? *t.previous_char : kNoPreviousCodepoint);
    f.put<uint8_t>(29, t.cursor_style_is_default ? 1 : 0);
    f.put<uint8_t>(30, static_cast<uint8_t>(t.default_cursor_style));
    f.put<uint8_t>(31, optionalBool(t.default_cursor_blink));
    f.put<uint8_t>(32, t.flags.promptRedraw());
    f.put<uint8_t>(33, t.flags.modifyOtherKeys2() ? 1 : 0);
    f.put<uint8_t>(34, t.flags.mouseEvent());
    f.put<uint8_t>(35, t.flags.mouseFormat());
    f.put<uint8_t>(36, t.flags.mouseShiftCapture());
    f.put<uint8_t>(37, static_cast<uint8_t>(t.mouse_shape));
    f.put<uint8_t>(38, t.flags.spare() ? 1 : 0);
    f.put<uint64_t>(39, t.modes.current & mode_bit::kAll);
    f.put<uint64_t>(47, t.modes.saved & mode_bit::kAll);
    f.put<uint64_t>(55, t.modes.defaults & mode_bit::kAll);
    putDynamicRGB(p + 63, t.background);
    putDynamicRGB(p + 71, t.foreground);
    putDynamicRGB(p + 79, t.cursor_color);
    const auto &limits = t.screens.slots[0]->pages.limits;
    f.put<uint64_t>(87, limits.max_bytes);
    f.put<uint64_t>(95, limits.max_rows);
    p += kFixedBytes;

    const auto &tabs = t.tabstops;
    const size_t inline_part = std::min(tab_bytes, TabStops::kInlineBytes);
    std::memcpy(p, tabs.inline_bytes.data(), inline_part);
    if (tab_bytes > inline_part)
        std::memcpy(p + inline_part, tabs.overflow, tab_bytes - inline_part);
    // Bits past the last column are not stops, whatever the storage holds.
    if (const unsigned tail = t.cols % 8; tail != 0)
        p[tab_bytes - 1] &= static_cast<uint8_t>((1u << tail) - 1);
    p += tab_bytes;

    for (size_t i = 0; i < 256; ++i, p += 3)
        putRGB(p, (*pal.default_palette)[i]);
    for (size_t byte = 0; byte < kMaskBytes; ++byte) {
        uint8_t bits = 0;
        for (unsigned k = 0; k < 8; ++k)
            bits |= static_cast<uint8_t>(pal.mask[byte * 8 + k]) << k;
        *p++ = bits;
    }
    for (size_t i = 0; i < 256; ++i)
        if (pal.mask[i]) {
            putRGB(p, pal.current[i]);
            p += 3;
        }

    const std::string_view strings[2] = {pwd, title};
    for (const std::string_view s : strings) {
        const auto n = static_cast<uint32_t>(s.size());
        std::memcpy(p, &n, 4);
        if (n) std::memcpy(p + 4, s.data(), n);
        p += 4 + n;
    }
    out.commit(len);
    return writer.finish();
}

} // namespace terminal::snapshot::terminal
