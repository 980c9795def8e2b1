/*
 * Writes the terminal-wide state, from size and modes to palette and strings, as one record and
 * reads it back. encode runs check, computes the exact payload length, reserves it once and fills
 * it front to back. decode expects the same layout; it refuses a zero size or a screen count other
 * than 1 or 2, replaces other out-of-range values in the fixed part with defaults, and gathers the
 * tab stops, palette and strings in a payload that owns them. The byte offsets appear in both
 * functions and have to change together.
 */
#include "snapshot/terminal.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstring>

namespace terminal::snapshot::terminal {

namespace {

using ::terminal::Terminal;
using ::terminal::color::DynamicRGB;
using ::terminal::color::RGB;
namespace color = ::terminal::color;
namespace mouse = ::terminal::mouse;

// Little-endian fields at fixed offsets of a byte array.
struct Fixed {
    uint8_t *p;
    // memcpy allows fields at odd offsets, such as the u16 at 21. Signed values and enums fail the
    // assertion, so callers cast them first.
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
    // Eight bytes in all: a presence byte and three colour bytes for the default, then the same
    // for the override. An absent colour is written as zeros, so the fields behind it do not move.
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

// One bit per column, rounded up: 80 columns take 10 bytes and 81 take 11.
size_t tabStopBytes(uint16_t cols) { return (size_t{cols} + 7) / 8; }

// Surrogates, 0xD800 to 0xDFFF, are not characters of their own and are refused along with values
// past 0x10FFFF.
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

// Refuses a terminal whose fields contradict each other. encode calls it before it begins a
// record, so a failure leaves the writer as it was.
lib::Status check(const Terminal &t) {
    if (t.cols == 0 || t.rows == 0) return lib::Error::InvalidDimensions;
    const auto &r = t.scrolling_region;
    // Both ends of the region are inclusive, so on 24 rows the largest bottom is 23.
    if (r.top > r.bottom || r.bottom >= t.rows || r.left > r.right || r.right >= t.cols)
        return lib::Error::InvalidScrollingRegion;
    const bool alternate = t.screens.present[1];
    if (t.screens.active_key == ScreenKey::alternate && !alternate)
        return lib::Error::InvalidActiveScreenKey;
    if (t.previous_char && !validCodepoint(*t.previous_char))
        return lib::Error::InvalidPreviousCodepoint;
    // encode sizes the tab stop bytes by t.cols and copies that many from this storage, so the two
    // widths have to agree.
    if (t.tabstops.cols != t.cols) return lib::Error::InvalidTabStops;
    if (t.pwd.view().size() > UINT32_MAX || t.title.view().size() > UINT32_MAX)
        return lib::Error::StringTooLong;
    const auto &pal = t.palette;
    // The current colour of an entry outside the mask is not written, just its default; one that
    // differed from the default would be lost.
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
    // This sum has to match what is written below byte for byte, because commit(len) takes it all
    // at once. 80 columns and 2 changed colours, for example, add 10 and 6 bytes. A new field
    // needs its share here too.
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
    // Bits outside mode_bit::kAll are dropped here and again in decode.
    f.put<uint64_t>(39, t.modes.current & mode_bit::kAll);
    f.put<uint64_t>(47, t.modes.saved & mode_bit::kAll);
    f.put<uint64_t>(55, t.modes.defaults & mode_bit::kAll);
    putDynamicRGB(p + 63, t.background);
    putDynamicRGB(p + 71, t.foreground);
    putDynamicRGB(p + 79, t.cursor_color);
    // Both limits come from slot 0, the primary screen; the record has no place for separate ones
    // of the alternate.
    const auto &limits = t.screens.slots[0]->pages.limits;
    f.put<uint64_t>(87, limits.max_bytes);
    f.put<uint64_t>(95, limits.max_rows);
    p += kFixedBytes;

    const auto &tabs = t.tabstops;
    // The first stops live in the inline array and the rest in overflow, which is read only when
    // the width needs it.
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
    // Entry i is bit i % 8 of byte i / 8, so entry 10 is bit 2 of byte 1; decode tests the same
    // bit.
    for (size_t byte = 0; byte < kMaskBytes; ++byte) {
        uint8_t bits = 0;
        for (unsigned k = 0; k < 8; ++k)
            bits |= static_cast<uint8_t>(pal.mask[byte * 8 + k]) << k;
        *p++ = bits;
    }
    // The changed colours carry no index of their own. Going through the mask in rising order, as
    // decode does, is what ties each one to its entry.
    for (size_t i = 0; i < 256; ++i)
        if (pal.mask[i]) {
            putRGB(p, pal.current[i]);
            p += 3;
        }

    const std::string_view strings[2] = {pwd, title};
    for (const std::string_view s : strings) {
        const auto n = static_cast<uint32_t>(s.size());
        std::memcpy(p, &n, 4);
        // The test keeps an empty view, whose data pointer may be null, away from memcpy.
        if (n) std::memcpy(p + 4, s.data(), n);
        p += 4 + n;
    }
    out.commit(len);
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

RGB rgbAt(const uint8_t *p) { return RGB{p[0], p[1], p[2]}; }

// A presence byte other than exactly 1 means absent; the colour bytes are
// there either way.
DynamicRGB dynamicAt(const uint8_t *p) {
    DynamicRGB c;
    if (p[0] == 1) c.default_ = rgbAt(p + 1);
    if (p[4] == 1) c.override_ = rgbAt(p + 5);
    return c;
}

// Reverses optionalBool; a value other than 1 or 2 reads as unset.
std::optional<bool> optionalBoolOf(uint8_t v) {
    if (v == 1) return false;
    if (v == 2) return true;
    return std::nullopt;
}

// An excess value is replaced, not clamped: upTo(9, 3, 1) is 1.
uint8_t upTo(uint8_t v, uint8_t max, uint8_t otherwise) { return v <= max ? v : otherwise; }

// A string of the record as the terminal keeps it: its bytes and a NUL, in a
// block that belongs to the buffer.
lib::Status readText(io::Reader &r, const lib::allocator::Allocator &alloc, TextBuffer &out) {
    auto len = io::readInt(r);
    if (!len) return len.error();
    const uint64_t n = len.value();
    if (n == 0) return {};
    // The extra byte asked for here holds the NUL. Length and capacity both count it, so a text of
    // 3 bytes gives 4.
    auto bytes = io::readOwned(r, alloc, n, 1);
    if (!bytes) return bytes.error();
    bytes.value()[n] = 0;
    out.bytes = bytes.value();
    out.cap = out.len = n + 1;
    return {};
}

} // namespace

void DecodedPayload::deinit(const lib::allocator::Allocator &alloc) {
    tabstops.deinit(alloc);
    palette.deinit(alloc);
    pwd.deinit(alloc);
    title.deinit(alloc);
}

lib::Result<RGB> decodeRGB(io::Reader &r) {
    uint8_t b[3];
    if (auto st = r.readExact(b, sizeof(b)); !st) return st.error();
    return rgbAt(b);
}

lib::Result<DynamicRGB> decodeDynamicRGB(io::Reader &r) {
    uint8_t b[kDynamicRGBBytes];
    if (auto st = r.readExact(b, sizeof(b)); !st) return st.error();
    return dynamicAt(b);
}

lib::Result<DecodedPayload> decode(io::Reader &r, const lib::allocator::Allocator &alloc) {
    uint8_t f[kFixedBytes];
    if (auto st = r.readExact(f, sizeof(f)); !st) return st.error();

    DecodedPayload d;
    d.cols = at<uint16_t>(f, 0);
    d.rows = at<uint16_t>(f, 2);
    d.screen_count = at<uint16_t>(f, 23);
    // The size has to be checked before the region is read, whose fallbacks compute rows - 1 and
    // cols - 1 and would wrap to 65535 for a zero size.
    if (d.cols == 0 || d.rows == 0) return lib::Error::InvalidDimensions;
    if (d.screen_count != 1 && d.screen_count != 2) return lib::Error::InvalidScreenCount;

    d.width_px = at<uint32_t>(f, 4);
    d.height_px = at<uint32_t>(f, 8);
    const uint16_t top = at<uint16_t>(f, 12), bottom = at<uint16_t>(f, 14);
    const uint16_t left = at<uint16_t>(f, 16), right = at<uint16_t>(f, 18);
    // Each axis is judged by itself. On 24 rows a top of 5 with a bottom of 30 is discarded as a
    // pair and the bottom becomes 23, while a good left and right are kept.
    if (top <= bottom && bottom < d.rows) {
        d.region.top = top;
        d.region.bottom = bottom;
    } else {
        d.region.bottom = static_cast<uint16_t>(d.rows - 1);
    }
    if (left <= right && right < d.cols) {
        d.region.left = left;
        d.region.right = right;
    } else {
        d.region.right = static_cast<uint16_t>(d.cols - 1);
    }
    d.status_display = f[20] == 1 ? StatusDisplay::status_line : StatusDisplay::main;
    // The alternate screen counts as active only if the record also says that there are two
    // screens.
    d.active_key =
        at<uint16_t>(f, 21) == 1 && d.screen_count == 2 ? ScreenKey::alternate : ScreenKey::primary;
    if (const uint32_t cp = at<uint32_t>(f, 25); validCodepoint(cp)) d.previous_char = cp;
    d.cursor_style_is_default = f[29] != 0;
    d.default_cursor_style = static_cast<CursorStyle>(upTo(f[30], 3, 1));
    d.default_cursor_blink = optionalBoolOf(f[31]);
    d.prompt_redraw = upTo(f[32], 2, 0);
    d.modify_other_keys2 = f[33] == 1;
    d.mouse_event = upTo(f[34], 4, 0);
    d.mouse_format = upTo(f[35], 4, 0);
    d.mouse_shift_capture = f[36] == 1 || f[36] == 2 ? f[36] : 0;
    d.mouse_shape = static_cast<mouse::Shape>(upTo(f[37], 33, 8));
    d.spare = f[38] == 1;
    d.modes_current = at<uint64_t>(f, 39) & mode_bit::kAll;
    d.modes_saved = at<uint64_t>(f, 47) & mode_bit::kAll;
    d.modes_default = at<uint64_t>(f, 55) & mode_bit::kAll;
    d.background = dynamicAt(f + 63);
    d.foreground = dynamicAt(f + 71);
    d.cursor_color = dynamicAt(f + 79);
    // All ones is no limit; any other value is one.
    if (const uint64_t v = at<uint64_t>(f, 87); v != UINT64_MAX) d.max_scrollback_bytes = v;
    if (const uint64_t v = at<uint64_t>(f, 95); v != UINT64_MAX) d.max_scrollback_rows = v;

    // Releases what d has gathered so far on each early return below. It is set up before the
    // first allocation and disarmed at the very end, because the returned payload takes over the
    // same memory.
    struct Guard {
        DecodedPayload &d;
        const lib::allocator::Allocator &alloc;
        bool armed = true;
        ~Guard() {
            if (armed) d.deinit(alloc);
        }
    } guard{d, alloc};

    // The rest of the record holds at least the tab stops, the palette, its
    // mask and two string lengths: nothing is allocated for a record that
    // cannot.
    if (r.remaining() < tabStopBytes(d.cols) + kPaletteBytes + kMaskBytes + 8)
        return lib::Error::EndOfStream;
    auto tabs = TabStops::init(alloc, d.cols);
    if (!tabs) return tabs.error();
    // Stored in d at once so that the guard covers them. The clearing comes before the read
    // because just the bytes for d.cols columns are overwritten.
    d.tabstops = tabs.value();
    d.tabstops.clearAll();
    {
        const size_t bytes = tabStopBytes(d.cols);
        const size_t inline_part = std::min(bytes, TabStops::kInlineBytes);
        if (auto st = r.readExact(d.tabstops.inline_bytes.data(), inline_part); !st)
            return st.error();
        if (bytes > inline_part)
            if (auto st = r.readExact(d.tabstops.overflow, bytes - inline_part); !st)
                return st.error();
        // Bits past the last column are not stops.
        if (const unsigned tail = d.cols % 8; tail != 0) {
            // The last byte lies in overflow if the stops reach that far, else in the inline
            // array. For 81 columns the tail is 1 and the mask 0x01, which keeps one stop of that
            // byte.
            uint8_t &last = bytes > inline_part ? d.tabstops.overflow[bytes - inline_part - 1]
                                                : d.tabstops.inline_bytes[bytes - 1];
            last &= static_cast<uint8_t>((1u << tail) - 1);
        }
    }

    {
        uint8_t raw[kPaletteBytes];
        if (auto st = r.readExact(raw, sizeof(raw)); !st) return st.error();
        color::Palette table;
        for (size_t i = 0; i < 256; ++i)
            table[i] = rgbAt(raw + 3 * i);
        // The default table goes in before the changed entries, which are then laid over current
        // and marked in the mask one by one.
        if (auto st = d.palette.changeDefault(alloc, table); !st) return st.error();
        uint8_t mask[kMaskBytes];
        if (auto st = r.readExact(mask, sizeof(mask)); !st) return st.error();
        for (size_t i = 0; i < 256; ++i) {
            if (!((mask[i / 8] >> (i % 8)) & 1)) continue;
            auto c = decodeRGB(r);
            if (!c) return c.error();
            d.palette.current[i] = c.value();
            d.palette.mask.set(i);
        }
    }

    if (auto st = readText(r, alloc, d.pwd); !st) return st.error();
    if (auto st = readText(r, alloc, d.title); !st) return st.error();
    guard.armed = false;
    return d;
}

} // namespace terminal::snapshot::terminal
