/*
 * Packs a text style into 16 bytes and reads it back. Encoding writes zero wherever a colour kind
 * or the layout leaves a byte unused, and parse refuses an encoding where such a byte is not zero,
 * so the two have to stay in step.
 */
#include "snapshot/style.h"

namespace terminal::snapshot::style {

namespace {

using ::terminal::style::Style;
using Kind = Style::Color::Kind;

void encodeColor(const Style::Color &c, uint8_t *out) {
    // Clearing all four first matters because parseColor rejects leftovers: palette index 200 must
    // come out as 1, 200, 0, 0.
    out[0] = out[1] = out[2] = out[3] = 0;
    switch (c.kind) {
    case Kind::none:
        return;
    case Kind::palette:
        out[0] = 1;
        out[1] = c.a;
        return;
    default:
        out[0] = 2;
        out[1] = c.a;
        out[2] = c.b;
        out[3] = c.c;
        return;
    }
}

lib::Result<Style::Color> parseColor(const uint8_t *in) {
    switch (in[0]) {
    case 0:
        if (in[1] | in[2] | in[3]) return lib::Error::InvalidColor;
        return Style::Color::none();
    case 1:
        if (in[2] | in[3]) return lib::Error::InvalidColor;
        return Style::Color::palette(in[1]);
    case 2:
        return Style::Color::rgb({in[1], in[2], in[3]});
    default:
        return lib::Error::InvalidColorKind;
    }
}

} // namespace

void encodeTo(const Style &s, uint8_t out[kEncodedBytes]) {
    encodeColor(s.fg_color, out);
    encodeColor(s.bg_color, out + 4);
    encodeColor(s.underline_color, out + 8);
    // The mask keeps the low eight bits; the underline travels in byte 13.
    out[12] = static_cast<uint8_t>(s.flags & 0xFF);
    out[13] = static_cast<uint8_t>(s.underline());
    out[14] = out[15] = 0;
}

lib::Status encode(const Style &s, record::Payload &out) {
    auto dst = out.reserve(kEncodedBytes);
    if (!dst) return dst.error();
    encodeTo(s, dst.value());
    out.commit(kEncodedBytes);
    return {};
}

lib::Result<Style> parse(const uint8_t in[kEncodedBytes]) {
    Style s;
    const uint8_t *colors[3] = {in, in + 4, in + 8};
    Style::Color *fields[3] = {&s.fg_color, &s.bg_color, &s.underline_color};
    for (int i = 0; i < 3; ++i) {
        auto c = parseColor(colors[i]);
        if (!c) return c.error();
        *fields[i] = c.value();
    }
    // The low bits are judged first: 0x0E has 6 there and is InvalidUnderline, while 0x09 has a
    // valid 1 and fails on its high bits as InvalidFlags. What passes both tests is a plain
    // underline kind, so the cast below needs no further check.
    if ((in[13] & 0x7) > static_cast<uint8_t>(Style::Underline::dashed))
        return lib::Error::InvalidUnderline;
    if (in[13] & ~0x7) return lib::Error::InvalidFlags;
    if (in[14] | in[15]) return lib::Error::InvalidReserved;
    s.flags = in[12];
    s.setUnderline(static_cast<Style::Underline>(in[13]));
    return s;
}

lib::Result<std::optional<Style>> decodeOrNull(io::Reader &r) {
    uint8_t raw[kEncodedBytes];
    // Either way exactly 16 bytes are used up, even for a style that parse then rejects, so the
    // reader stands at the next field.
    if (r.bufferedLen() >= kEncodedBytes) {
        std::memcpy(raw, r.bufferedData(), kEncodedBytes);
        r.toss(kEncodedBytes);
    } else if (auto s = r.readExact(raw, kEncodedBytes); !s) {
        return s.error();
    }
    auto parsed = parse(raw);
    if (!parsed) return std::optional<Style>();
    return std::optional<Style>(parsed.value());
}

} // namespace terminal::snapshot::style
