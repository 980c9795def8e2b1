/*
 * Turns colour text into 8-bit RGB values, writes a value back as 16-bit hex text, and swaps the
 * default table under a palette. RGB::parse trims blanks, then tries '#' hex, a colour name, bare
 * hex and the rgb: and rgbi: forms in that order, and the first bad channel ends the parse with
 * its error. The palette methods tell an owned default from the static one by address alone.
 */
#include "terminal/color.h"

#include <cstring>

#include "terminal/x11_colors.h"

namespace terminal::color {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An n-digit hex value scaled to 8 bits: floor(v * 255 / (16^n - 1)).
lib::Result<uint8_t> scaledHex(std::string_view digits) {
    // An empty string would leave max at zero and divide by it. Four digits keep v * 255 well
    // inside 32 bits: 0xFFFF * 255 is 16,711,425.
    if (digits.empty() || digits.size() > 4) return lib::Error::InvalidFormat;
    uint32_t v = 0;
    for (char c : digits) {
        const int d = hexDigit(c);
        if (d < 0) return lib::Error::InvalidFormat;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    // For one digit max is 15, so 8 becomes 8 * 255 / 15 = 136; for three it is 4095, so 800
    // becomes 127.
    const uint32_t max = (uint32_t{1} << (4 * digits.size())) - 1;
    return static_cast<uint8_t>(v * 255 / max);
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares ASCII case-insensitively; both are the same length.
int compareFolded(const char *a, std::string_view b) {
    for (size_t i = 0; i < b.size(); ++i) {
        const char x = fold(a[i]), y = fold(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    }
    return 0;
}

std::optional<RGB> lookupName(std::string_view name) {
    const size_t len = name.size();
    if (len < 3 || len >= x11::kLengthSlots) return std::nullopt;
    // Entries are grouped by name length, so the search covers only [lo, hi) for this length; the
    // longest group ends at the table's end. Inside a group they must be sorted by folded bytes,
    // or the halving below misses names.
    size_t lo = x11::kFirstOfLength[len];
    size_t hi = len + 1 < x11::kLengthSlots ? x11::kFirstOfLength[len + 1] : x11::kEntryCount;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const int c = compareFolded(x11::kEntries[mid].name, name);
        if (c == 0) {
            const uint32_t v = x11::kEntries[mid].rgb;
            return RGB{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                       static_cast<uint8_t>(v >> 16)};
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return std::nullopt;
}

} // namespace

lib::Result<uint8_t> RGB::fromHex(std::string_view text) { return scaledHex(text); }

lib::Result<uint8_t> RGB::fromIntensity(std::string_view text) {
    if (text.empty()) return lib::Error::InvalidFormat;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
        if (text.empty()) return lib::Error::InvalidFormat;
    }
    // A lone "." has no digit on either side.
    if (text[0] == '.' && text.size() < 2) return lib::Error::InvalidFormat;
    double value = 0;
    double divisor = 1;
    bool fraction = false;
    for (char c : text) {
        if (c == '.') {
            if (fraction) return lib::Error::InvalidFormat;
            fraction = true;
            continue;
        }
        if (c < '0' || c > '9') return lib::Error::InvalidFormat;
        const int d = c - '0';
        if (!fraction) {
            value = value * 10 + d;
        } else if (divisor < 1e15) {
            // Digits past this precision are still checked but change nothing.
            divisor *= 10;
            value += d / divisor;
        }
    }
    if (negative) value = -value;
    // Minus zero passes, as -0.0 >= 0 holds, while a digit run long enough to reach infinity is
    // refused. The cast below truncates: 0.5 gives 127.
    if (!(value >= 0 && value <= 1)) return lib::Error::InvalidFormat;
    return static_cast<uint8_t>(value * 255);
}

lib::Result<RGB> RGB::parse(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    if (text.empty()) return lib::Error::InvalidFormat;

    if (text[0] == '#') {
        const size_t n = text.size();
        if (n != 4 && n != 7 && n != 10 && n != 13) return lib::Error::InvalidFormat;
        const size_t per = (n - 1) / 3;
        RGB out;
        uint8_t *parts[3] = {&out.r, &out.g, &out.b};
        for (size_t i = 0; i < 3; ++i) {
            auto v = scaledHex(text.substr(1 + i * per, per));
            if (!v.ok()) return v.error();
            *parts[i] = v.value();
        }
        return out;
    }

    // Names come before bare hex because the branch below returns an error on a bad digit: a
    // three- or six-letter name would fail there.
    if (auto named = lookupName(text)) return *named;

    if (text.size() == 3 || text.size() == 6) {
        const size_t per = text.size() / 3;
        RGB out;
        uint8_t *parts[3] = {&out.r, &out.g, &out.b};
        for (size_t i = 0; i < 3; ++i) {
            auto v = scaledHex(text.substr(i * per, per));
            if (!v.ok()) return v.error();
            *parts[i] = v.value();
        }
        return out;
    }

    // The shortest valid text is rgb:0/0/0, nine characters, and that length also keeps the reads
    // at index 3 and 4 in range.
    if (text.size() > 8 && text.substr(0, 3) == "rgb") {
        size_t at = 3;
        const bool intensity = text[at] == 'i';
        if (intensity) ++at;
        if (text[at] != ':') return lib::Error::InvalidFormat;
        std::string_view rest = text.substr(at + 1);
        const size_t s1 = rest.find('/');
        if (s1 == std::string_view::npos) return lib::Error::InvalidFormat;
        const size_t s2 = rest.find('/', s1 + 1);
        if (s2 == std::string_view::npos) return lib::Error::InvalidFormat;
        // A third slash stays in the last part, where it fails as a digit.
        const std::string_view parts_text[3] = {
            rest.substr(0, s1), rest.substr(s1 + 1, s2 - s1 - 1), rest.substr(s2 + 1)};
        RGB out;
        uint8_t *parts[3] = {&out.r, &out.g, &out.b};
        for (size_t i = 0; i < 3; ++i) {
            auto v = intensity ? fromIntensity(parts_text[i]) : fromHex(parts_text[i]);
            if (!v.ok()) return v.error();
            *parts[i] = v.value();
        }
        return out;
    }
    return lib::Error::InvalidFormat;
}

lib::Status RGB::encodeRgb16(lib::Writer &w) const {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The prefix takes 4 bytes, the digits 12 and the slashes 2, which fills all 18; there is no
    // terminator, so the view carries the length.
    char buf[18] = {'r', 'g', 'b', ':'};
    size_t n = 4;
    const uint8_t parts[3] = {r, g, b};
    for (size_t i = 0; i < 3; ++i) {
        if (i) buf[n++] = '/';
        // v * 257 repeats the byte: ff -> ffff, 12 -> 1212.
        const char hi = kDigits[parts[i] >> 4], lo = kDigits[parts[i] & 0xF];
        buf[n++] = hi;
        buf[n++] = lo;
        buf[n++] = hi;
        buf[n++] = lo;
    }
    return w.write(std::string_view(buf, n));
}

lib::Status DynamicPalette::changeDefault(const lib::allocator::Allocator &alloc,
                                          const Palette &table) {
    bool builtin = true;
    for (size_t i = 0; i < 256 && builtin; ++i)
        builtin = table[i].r == kBuiltInPalette[i].r && table[i].g == kBuiltInPalette[i].g &&
                  table[i].b == kBuiltInPalette[i].b;
    if (builtin) {
        deinit(alloc);
    } else {
        // An owned copy is reused, so later changes do not allocate. The one step that can fail
        // comes before any write to the palette.
        Palette *copy = ownsDefault() ? const_cast<Palette *>(default_palette) : nullptr;
        if (!copy) {
            copy = static_cast<Palette *>(alloc.alloc(sizeof(Palette), 2));
            if (!copy) return lib::Error::OutOfMemory;
        }
        for (size_t i = 0; i < 256; ++i)
            (*copy)[i] = RGB{table[i].r, table[i].g, table[i].b};
        default_palette = copy;
    }
    // Runs after both branches: deinit only repoints the default, so `current` holds the old
    // colours until here. Entries set by the program just get their pad byte cleared.
    for (size_t i = 0; i < 256; ++i) {
        if (mask.test(i))
            current[i].pad_ = 0;
        else
            current[i] = (*default_palette)[i];
    }
    return {};
}

void DynamicPalette::deinit(const lib::allocator::Allocator &alloc) {
    // The free must come first, since ownsDefault() tests the pointer that the next line resets; a
    // second call then finds nothing to free.
    if (ownsDefault()) alloc.free(const_cast<Palette *>(default_palette), sizeof(Palette), 2);
    default_palette = &kBuiltInPalette;
}

} // namespace terminal::color
