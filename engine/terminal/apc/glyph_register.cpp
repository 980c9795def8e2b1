// The register command of the glyph protocol: options, base64 payload, one
// simple outline in the TrueType "glyf" record format, namespace, store.
// Every failure is answered only through the reply; nothing is logged.
#include <cstring>

#include "lib/base64.h"
#include "terminal/apc/glyph.h"

namespace terminal::apc::glyph {

namespace {

// Compared with the size worked out from the payload's length before anything is decoded, so it
// also bounds the stack buffer in registerEntry. Exactly 65,536 bytes still pass.
inline constexpr size_t kMaxDecodedBytes = 65'536;
// 5,461 points of 12 bytes keep the points array within 64 KiB.
inline constexpr size_t kMaxPoints = 5'461;
// Flags of this many points are kept on the stack, more on the heap.
inline constexpr size_t kStackFlags = 4'096;

// The initial values are what an absent key means. register_ reads `reply` from here even after
// readOptions has failed, so the fields must be usable when only partly filled.
struct Options {
    uint8_t reply = 1;
    uint32_t cp = 0;
    bool glyf = true;
    uint32_t upm = 1000, advance = 1000, line_height = 1000;
    uint8_t width = 1;
    uint8_t size_code = 0;
    uint8_t halign_code = 3, valign_code = 3;
    double pad[4] = {0, 0, 0, 0}; // p1, p2, p3, p4 as given
};

// An absent key yields `absent`; a key that is present but does not parse is an error and never
// falls back to the default.
lib::Result<uint32_t> optionalDecimal(std::string_view options, std::string_view key,
                                      uint32_t absent) {
    const auto v = request::optionValue(options, key);
    if (!v) return absent;
    auto n = request::parseDecimal(*v);
    if (!n) return lib::Error::InvalidOptions;
    return n.value();
}

// Options in their fixed order; the first failure is the registration's.
lib::Status readOptions(std::string_view options, Options &o) {
    using request::optionValue;
    // Read before anything that can fail, so register_ knows the requested reply mode for every
    // later error. Any value other than 0 or 2 leaves the mode at 1 without an error.
    if (const auto v = optionValue(options, "reply"); v && v->size() == 1) {
        if ((*v)[0] == '0') o.reply = 0;
        if ((*v)[0] == '2') o.reply = 2;
    }
    // Only the number's form is checked here. Whether it lies in a Private Use Area is decided in
    // registerEntry, after the outline has been decoded.
    const auto cp_text = optionValue(options, "cp");
    if (!cp_text) return lib::Error::MalformedPayload;
    const auto cp = request::parseCodepoint(*cp_text);
    if (!cp) return lib::Error::MalformedPayload;
    o.cp = cp.value();
    // The colr formats are recognised but only noted; registerEntry refuses them once the
    // remaining options have passed. So "fmt=colrv0;width=3" fails for its width, not for its
    // format.
    if (const auto v = optionValue(options, "fmt")) {
        if (*v == "glyf")
            o.glyf = true;
        else if (*v == "colrv0" || *v == "colrv1")
            o.glyf = false;
        else
            return lib::Error::InvalidOptions;
    }
    auto upm = optionalDecimal(options, "upm", 1000);
    if (!upm) return upm.error();
    o.upm = upm.value();
    // Advance and line height default to the units per em just read, not to 1000, so this must
    // follow `upm`: "upm=2048" alone makes all three 2048.
    auto aw = optionalDecimal(options, "aw", o.upm);
    if (!aw) return aw.error();
    o.advance = aw.value();
    auto lh = optionalDecimal(options, "lh", o.upm);
    if (!lh) return lh.error();
    o.line_height = lh.value();
    if (o.upm == 0 || o.advance == 0 || o.line_height == 0) return lib::Error::InvalidOptions;
    if (const auto v = optionValue(options, "width")) {
        if (*v == "1")
            o.width = 1;
        else if (*v == "2")
            o.width = 2;
        else
            return lib::Error::InvalidOptions;
    }
    if (const auto v = optionValue(options, "size")) {
        if (*v == "height" || *v == "advance")
            o.size_code = 0;
        else if (*v == "contain" || *v == "cover")
            o.size_code = 2;
        else if (*v == "stretch")
            o.size_code = 4;
        else
            return lib::Error::InvalidOptions;
    }
    if (const auto v = optionValue(options, "align")) {
        const size_t comma = v->find(',');
        if (comma == std::string_view::npos) return lib::Error::InvalidOptions;
        const std::string_view h = v->substr(0, comma), vert = v->substr(comma + 1);
        if (h == "start")
            o.halign_code = 1;
        else if (h == "center")
            o.halign_code = 3;
        else if (h == "end")
            o.halign_code = 2;
        else
            return lib::Error::InvalidOptions;
        // A third part makes the vertical text "end,end" and fails here.
        if (vert == "start" || vert == "baseline")
            o.valign_code = 1;
        else if (vert == "center")
            o.valign_code = 3;
        else if (vert == "end")
            o.valign_code = 2;
        else
            return lib::Error::InvalidOptions;
    }
    // Needs exactly four parts: "0.1,0.1,0.1" fails at the third, which has no comma after it.
    // "0.5,0,0.5,0" parses, but its first and third parts add up to 1, so all four become 0.
    if (auto v = optionValue(options, "pad")) {
        std::string_view rest = *v;
        for (int i = 0; i < 4; ++i) {
            const size_t comma = rest.find(',');
            const bool last = i == 3;
            if (last != (comma == std::string_view::npos)) return lib::Error::InvalidOptions;
            const auto f = request::Pad::parseFraction(last ? rest : rest.substr(0, comma));
            if (!f) return lib::Error::InvalidOptions;
            o.pad[i] = f.value();
            if (!last) rest = rest.substr(comma + 1);
        }
        // Paddings that leave no room for the glyph are dropped, not refused.
        if (o.pad[0] + o.pad[2] >= 1 || o.pad[1] + o.pad[3] >= 1)
            o.pad[0] = o.pad[1] = o.pad[2] = o.pad[3] = 0;
    }
    return {};
}

// Bounds-checked big-endian reads over the decoded payload.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    bool u8(uint8_t &v) {
        if (pos_ >= data_.size()) return false;
        v = data_[pos_++];
        return true;
    }
    bool u16(uint16_t &v) {
        // Relies on `pos_` never exceeding the size, or the subtraction would wrap to a huge
        // value. A failed read consumes nothing.
        if (data_.size() - pos_ < 2) return false;
        v = uint16_t(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    size_t remaining() const { return data_.size() - pos_; }
    // Unchecked: the caller must already know that `n` bytes remain.
    void skip(size_t n) { pos_ += n; }

  private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

// Flag bits of a simple glyph's points.
constexpr uint8_t kOnCurve = 0x01, kXShort = 0x02, kYShort = 0x04, kRepeat = 0x08,
                  kXSameOrPositive = 0x10, kYSameOrPositive = 0x20;

// One coordinate per point: deltas summed into absolute values. A sum
// that leaves the 32-bit range is a malformed outline.
bool readCoordinates(Reader &r, const uint8_t *flags, Point *points, size_t count, bool x) {
    // The second bit's meaning depends on the first. For a one-byte delta it gives the sign: byte
    // 5 is +5 when set and -5 when clear. Otherwise, set means a delta of 0 with no bytes stored,
    // and clear means a signed two-byte delta follows.
    const uint8_t short_bit = x ? kXShort : kYShort;
    const uint8_t same_bit = x ? kXSameOrPositive : kYSameOrPositive;
    int32_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t f = flags[i];
        int32_t delta = 0;
        if (f & short_bit) {
            uint8_t v;
            if (!r.u8(v)) return false;
            delta = (f & same_bit) ? int32_t(v) : -int32_t(v);
        } else if (!(f & same_bit)) {
            uint16_t v;
            if (!r.u16(v)) return false;
            // The cast restores the sign: bytes FF FE are read as 65534 and become -2.
            delta = int16_t(v);
        }
        if (__builtin_add_overflow(sum, delta, &sum)) return false;
        (x ? points[i].x : points[i].y) = sum;
    }
    return true;
}

// Decodes the outline into `entry`'s arrays (allocated here; freed by the
// caller on any later failure).
lib::Status decodeOutline(const lib::allocator::Allocator &alloc, std::span<const uint8_t> data,
                          Glossary::Entry &entry) {
    // Two bytes of contour count plus eight of bounding box; this check is what lets the next read
    // and the skip go without their own.
    if (data.size() < 10) return lib::Error::MalformedPayload;
    Reader r(data);
    uint16_t raw_contours = 0;
    (void)r.u16(raw_contours);
    const int16_t contours = int16_t(raw_contours);
    if (contours < 0) return lib::Error::CompositeUnsupported;
    r.skip(8); // the bounding box is not used
    // An outline without contours is accepted and leaves both arrays null with zero counts. The
    // instruction length may be missing here, while an outline with contours must have it.
    if (contours == 0) {
        uint16_t instructions;
        if (r.remaining() >= 2 && r.u16(instructions) && instructions != 0)
            return lib::Error::HintingUnsupported;
        return {};
    }
    const size_t n = size_t(contours);
    // Covers the whole array of contour ends, so the reads in the loop below cannot fail, and a
    // short payload is refused before allocating.
    if (r.remaining() < n * 2) return lib::Error::MalformedPayload;
    entry.contour_ends = alloc.allocArray<uint16_t>(n);
    if (!entry.contour_ends) return lib::Error::OutOfMemory;
    entry.contour_count = n;
    for (size_t i = 0; i < n; ++i) {
        uint16_t end = 0;
        (void)r.u16(end);
        // Strictly rising ends make the last one the largest, which is why the point count can be
        // taken from it alone. An equal end would describe a contour with no points.
        if (i > 0 && end <= entry.contour_ends[i - 1]) return lib::Error::MalformedPayload;
        entry.contour_ends[i] = end;
    }
    uint16_t instructions;
    if (!r.u16(instructions)) return lib::Error::MalformedPayload;
    if (instructions != 0) return lib::Error::HintingUnsupported;
    // Ends 3 and 7 give 8 points. Widening before adding keeps an end of 65535 from wrapping to 0,
    // so it reaches the limit check as 65536.
    const size_t count = size_t(entry.contour_ends[n - 1]) + 1;
    if (count > kMaxPoints) return lib::Error::PayloadTooLarge;

    uint8_t stack_flags[kStackFlags];
    uint8_t *flags = stack_flags;
    if (count > kStackFlags) {
        flags = alloc.allocArray<uint8_t>(count);
        if (!flags) return lib::Error::OutOfMemory;
    }
    // Releases a heap flag buffer on every return below, including the failures in the middle of
    // parsing.
    struct FreeFlags {
        const lib::allocator::Allocator &alloc;
        uint8_t *flags, *stack;
        size_t count;
        ~FreeFlags() {
            if (flags != stack) alloc.freeArray(flags, count);
        }
    } free_flags{alloc, flags, stack_flags, count};

    for (size_t i = 0; i < count;) {
        uint8_t f;
        if (!r.u8(f)) return lib::Error::MalformedPayload;
        flags[i++] = f;
        if (f & kRepeat) {
            uint8_t repeat;
            if (!r.u8(repeat)) return lib::Error::MalformedPayload;
            // `i` has already moved past the flag itself, so `count - i` is the room left. With 5
            // points and the first flag repeating, 4 more fit and 5 are refused; without this the
            // memset would run past the buffer.
            if (repeat > count - i) return lib::Error::MalformedPayload;
            std::memset(flags + i, f, repeat);
            i += repeat;
        }
    }
    entry.points = alloc.allocArray<Point>(count);
    if (!entry.points) return lib::Error::OutOfMemory;
    entry.point_count = count;
    for (size_t i = 0; i < count; ++i)
        entry.points[i] = Point{0, 0, (flags[i] & kOnCurve) != 0};
    // All x deltas come before all y deltas, and the shared reader carries its position from one
    // pass to the next, so the two calls cannot be swapped.
    if (!readCoordinates(r, flags, entry.points, count, true) ||
        !readCoordinates(r, flags, entry.points, count, false))
        return lib::Error::MalformedPayload;
    return {};
}

// On failure `entry` may already own arrays, which register_ frees. On success the glossary's copy
// owns them and the caller must leave them alone.
lib::Status registerEntry(const lib::allocator::Allocator &alloc, Glossary &glossary,
                          const Request &request, const Options &o, Glossary::Entry &entry) {
    if (!o.glyf) return lib::Error::UnsupportedFormat;

    const std::string_view text = request.text();
    const std::string_view payload = text.substr(request.last_semicolon + 1);
    if (payload.size() % 4 != 0) return lib::Error::MalformedPayload;
    size_t padding = 0;
    while (padding < 2 && padding < payload.size() && payload[payload.size() - 1 - padding] == '=')
        ++padding;
    // Eight characters ending in one "=" give 8 / 4 * 3 - 1 = 5 bytes. The subtraction cannot
    // wrap: padding is only counted in a non-empty payload, which is at least four characters long
    // here.
    if (payload.size() / 4 * 3 - padding > kMaxDecodedBytes) return lib::Error::PayloadTooLarge;
    uint8_t decoded[kMaxDecodedBytes];
    const auto size = lib::base64::decode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(payload.data()), payload.size()),
        std::span<uint8_t>(decoded, sizeof decoded));
    if (!size) return lib::Error::MalformedPayload;

    if (auto s = decodeOutline(alloc, std::span<const uint8_t>(decoded, size.value()), entry); !s)
        return s;
    if (!inNamespace(o.cp)) return lib::Error::OutOfNamespace;

    entry.codepoint = o.cp;
    // Reorders to the entry's p1, p4, p2, p3: options 0.1,0.2,0.3,0.4 are stored as 0.1, 0.4, 0.2,
    // 0.3.
    entry.pad[0] = o.pad[0];
    entry.pad[1] = o.pad[3];
    entry.pad[2] = o.pad[1];
    entry.pad[3] = o.pad[2];
    entry.size_code = o.size_code;
    entry.valign_code = o.valign_code;
    entry.halign_code = o.halign_code;
    entry.upm = o.upm;
    entry.advance = o.advance;
    entry.line_height = o.line_height;
    entry.width = o.width;

    const Glossary::Entry *old = glossary.get(o.cp);
    // The replaced entry's arrays are about to be freed, so they do not count against the limit.
    const uint64_t kept = glossary.arrayBytes() - (old ? old->arrayBytes() : 0);
    if (kept + entry.arrayBytes() > kMaxGlossaryArrayBytes) return lib::Error::OutOfMemory;
    // Failing to grow is tolerated when replacing, since the removal below frees a place. Growing
    // may move the entries, so from here `old` is only tested for null, never dereferenced.
    if (auto s = glossary.ensureUnusedCapacity(alloc, 1); !s && !old) return s;
    // A replaced registration goes to the end of the insertion order.
    if (old) (void)glossary.remove(alloc, o.cp);
    glossary.putAssumeCapacity(entry);
    return {};
}

} // namespace

namespace execute {

GlyphReply register_(const lib::allocator::Allocator &alloc, Glossary &glossary,
                     const Request &request) {
    GlyphReply reply;
    reply.kind = Request::Kind::register_;
    Options o;
    Glossary::Entry entry;
    lib::Status result = readOptions(request.options(), o);
    if (result) result = registerEntry(alloc, glossary, request, o, entry);
    if (result) {
        // Mode 2 stays silent on success and answers failures only; mode 0 answers neither.
        reply.send = o.reply == 1;
        reply.cp = o.cp;
        return reply;
    }
    // Comes before the reply mode is looked at, so a failure that is not answered still releases
    // whatever the decoder had allocated.
    entry.freeArrays(alloc);
    if (o.reply == 0) return reply;
    reply.send = true;
    reply.status = 1;
    reply.reason = reasonOf(result.error());
    // The failure names the code point as given, or 0 when it is not one.
    if (const auto v = request::optionValue(request.options(), "cp"))
        if (const auto cp = request::parseCodepoint(*v)) reply.cp = cp.value();
    return reply;
}

} // namespace execute

} // namespace terminal::apc::glyph
