// Reading one SGR sequence (CSI ... m) as a series of attributes.
//
// The parser borrows the parameter list and the colon mask of the CSI record
// and yields one attribute per call of `next` until the list is used up. It
// decides which parameters belong together (colour selectors with their
// values, underline styles, colon groups) and how far each step advances; it
// changes nothing itself. Sub-parameters written with ':' count only after
// 4, 38, 48 and 58; any other colon group is skipped whole.
//
// Nothing here fails or allocates: every call of `next` moves the index on
// by at least one, and whatever cannot be used comes back as `unrecognized`
// with the parameters it covers, which the handler ignores. Reads stay inside
// the list whatever the mask says; mask bits from 24 up count as clear.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "page/color.h"
#include "page/style.h"

namespace terminal::sgr {

using Underline = style::Style::Underline;

struct Attribute {
    // The order is fixed: the kinds are numbered by it.
    enum class Kind : uint8_t {
        reset = 0,
        unrecognized,
        bold,
        bold_faint_off,
        italic,
        italic_off,
        faint,
        underline_style,
        underline_color_rgb,
        underline_color_index,
        underline_color_off, // 10
        overline,
        overline_off,
        blink,
        blink_off,
        inverse,
        inverse_off,
        invisible,
        invisible_off,
        strikethrough,
        strikethrough_off, // 20
        fg_rgb,
        bg_rgb,
        bg_basic,
        fg_basic,
        fg_default,
        bg_default,
        bg_bright,
        fg_bright,
        bg_index,
        fg_index, // 30
    };
    static constexpr unsigned kKinds = 31;

    Kind kind = Kind::reset;
    // The palette index of the basic, bright and index kinds; the underline
    // style of underline_style.
    uint8_t value = 0;
    // The colour of the three rgb kinds.
    color::RGB rgb{};
    // unrecognized: the whole list is params[0, count); the parameters that
    // could not be used are params[from, from + length).
    uint8_t count = 0, from = 0, length = 0;
    const uint16_t *params = nullptr;

    uint8_t index() const { return value; }
    Underline underline() const { return Underline(value & 7); }
    std::span<const uint16_t> full() const { return {params, count}; }
    std::span<const uint16_t> partial() const { return {params + from, length}; }
};

namespace detail {

struct Simple {
    Attribute::Kind kind = Attribute::Kind::reset;
    uint8_t value = 0;
    bool plain = false;
};

// The codes that stand alone, by code; `plain` is false for the codes
// that take sub-parameters and for the unknown ones.
inline constexpr auto kSimple = [] {
    std::array<Simple, 108> t{};
    using K = Attribute::Kind;
    auto set = [&](unsigned code, Attribute::Kind kind, uint8_t value = 0) {
        t[code] = {kind, value, true};
    };
    set(0, K::reset);
    set(1, K::bold);
    set(2, K::faint);
    set(3, K::italic);
    set(5, K::blink);
    set(6, K::blink);
    set(7, K::inverse);
    set(8, K::invisible);
    set(9, K::strikethrough);
    set(21, K::underline_style, uint8_t(Underline::double_));
    set(22, K::bold_faint_off);
    set(23, K::italic_off);
    set(24, K::underline_style, uint8_t(Underline::none));
    set(25, K::blink_off);
    set(27, K::inverse_off);
    set(28, K::invisible_off);
    set(29, K::strikethrough_off);
    set(39, K::fg_default);
    set(49, K::bg_default);
    set(53, K::overline);
    set(55, K::overline_off);
    set(59, K::underline_color_off);
    for (unsigned i = 0; i < 8; ++i) {
        set(30 + i, K::fg_basic, uint8_t(i));
        set(40 + i, K::bg_basic, uint8_t(i));
        set(90 + i, K::fg_bright, uint8_t(8 + i));
        set(100 + i, K::bg_bright, uint8_t(8 + i));
    }
    return t;
}();

} // namespace detail

class Parser {
  public:
    using Kind = Attribute::Kind;
    // Which colour a 38, 48 or 58 group sets.
    enum class Target : uint8_t { fg, bg, underline };

    static constexpr unsigned kMaskBits = 24;
    // A CSI record holds at most 24 parameters; an attribute records
    // positions in one byte, so a longer list is read only this far.
    static constexpr size_t kMaxParams = 255;

    Parser(std::span<const uint16_t> params, uint32_t colon_mask)
        : params_(params.first(std::min(params.size(), kMaxParams))),
          colon_mask_(colon_mask & ((1u << kMaskBits) - 1)) {}

    // Index of the next parameter to read; after the end it keeps counting
    // one per call.
    uint32_t idx() const { return idx_; }
    std::span<const uint16_t> params() const { return params_; }
    uint32_t colonMask() const { return colon_mask_; }

    // The next attribute, or none once the list is used up. An empty list
    // yields one reset.
    [[gnu::always_inline]] std::optional<Attribute> next() {
        const uint32_t n = uint32_t(params_.size());
        if (idx_ >= n) {
            const bool first = idx_ == 0;
            ++idx_;
            if (first) return Attribute{Kind::reset};
            return std::nullopt;
        }
        const uint32_t b = idx_;
        const uint16_t code = params_[b];
        idx_ = b + 1;
        const uint32_t rest = n - b;
        if (colonAt(b) && !acceptsColon(code)) {
            // The group runs to the first parameter not followed by ':'.
            const uint32_t c = b + 1 + colonRun(b + 1, kMaskBits);
            idx_ = c + 1;
            return unrecognized(b, std::min(c - b + 1, rest));
        }
        if (code < detail::kSimple.size()) {
            const detail::Simple s = detail::kSimple[code];
            if (s.plain) return Attribute{s.kind, s.value};
        }
        switch (code) {
        case 4:
            return underlineStyle(b, rest);
        case 38:
            return color<Target::fg>(b, rest);
        case 48:
            return color<Target::bg>(b, rest);
        case 58:
            return color<Target::underline>(b, rest);
        default:
            return unrecognized(b, rest);
        }
    }

    // The direct-colour forms after a 38, 48 or 58 whose selector is 2:
    // 38;2;r;g;b, 38:2:r:g:b and 38:2:space:r:g:b (the colour space is
    // ignored and may be empty). `from_code` starts at the colour code and
    // runs to the end of the list; idx is the index after the colour code.
    // No colour when too few parameters remain (idx unmoved) or the colon
    // group has another length (the group is skipped).
    template <Target T>
    [[gnu::always_inline]] std::optional<Attribute>
    parseDirectColor(std::span<const uint16_t> from_code, bool colon) {
        const uint32_t rest = uint32_t(from_code.size());
        if (rest < 5) return std::nullopt;
        const uint32_t b = idx_ - 1;
        uint32_t first = 2;
        if (!colon) {
            idx_ = b + 5;
        } else {
            const uint32_t k = colonRun(b + 1, rest - 2);
            if (k == 3) {
                idx_ = b + 5;
            } else if (k == 4) {
                idx_ = b + 6;
                first = 3;
            } else {
                consumeUnknownColon();
                return std::nullopt;
            }
        }
        Attribute a{kRgbKind[size_t(T)]};
        a.rgb = {uint8_t(from_code[first]), uint8_t(from_code[first + 1]),
                 uint8_t(from_code[first + 2])};
        return a;
    }

    // Moves idx past the colon group that starts at idx: to the first
    // parameter after the last one that is followed by ':'.
    void consumeUnknownColon() {
        const uint32_t d = idx_;
        const uint32_t n = uint32_t(params_.size());
        if (d + 1 >= n) {
            idx_ = d + 1;
            return;
        }
        idx_ = d + colonRun(d, n - 1 - d) + 1;
    }

  private:
    static constexpr Kind kRgbKind[3] = {Kind::fg_rgb, Kind::bg_rgb, Kind::underline_color_rgb};
    static constexpr Kind kIndexKind[3] = {Kind::fg_index, Kind::bg_index,
                                           Kind::underline_color_index};

    // 4, 38, 48 and 58: the codes whose ':' sub-parameters are read.
    static constexpr bool acceptsColon(uint16_t code) {
        constexpr uint64_t kMask = (1ull << 4) | (1ull << 38) | (1ull << 48) | (1ull << 58);
        return code < 64 && ((kMask >> code) & 1u);
    }

    bool colonAt(uint32_t i) const { return i < kMaskBits && ((colon_mask_ >> i) & 1u); }

    // Consecutive set colon bits from bit i on, at most `cap`.
    uint32_t colonRun(uint32_t i, uint32_t cap) const {
        if (i >= kMaskBits) return 0;
        return std::min(uint32_t(std::countr_one(colon_mask_ >> i)), cap);
    }

    [[gnu::always_inline]] Attribute unrecognized(uint32_t from, uint32_t length) const {
        Attribute a{Kind::unrecognized};
        a.params = params_.data();
        a.count = uint8_t(params_.size());
        a.from = uint8_t(from);
        a.length = uint8_t(length);
        return a;
    }

    [[gnu::always_inline]] Attribute underlineStyle(uint32_t b, uint32_t rest) {
        if (!colonAt(b)) return Attribute{Kind::underline_style, uint8_t(Underline::single)};
        if (rest == 1) return unrecognized(b, rest);
        if (colonAt(b + 1)) {
            consumeUnknownColon();
            return unrecognized(b, rest);
        }
        idx_ = b + 2;
        const uint16_t style = params_[b + 1];
        return Attribute{Kind::underline_style,
                         style <= 5 ? uint8_t(style) : uint8_t(Underline::single)};
    }

    template <Target T> [[gnu::always_inline]] Attribute color(uint32_t b, uint32_t rest) {
        if (rest == 1) return unrecognized(b, rest);
        switch (params_[b + 1]) {
        case 5:
            if (rest < 3) return unrecognized(b, rest);
            idx_ = b + 3;
            return Attribute{kIndexKind[size_t(T)], uint8_t(params_[b + 2])};
        case 2:
            if (auto a = parseDirectColor<T>(params_.subspan(b), colonAt(b))) return *a;
            return unrecognized(b, rest);
        default:
            return unrecognized(b, rest);
        }
    }

    std::span<const uint16_t> params_;
    uint32_t colon_mask_;
    uint32_t idx_ = 0;
};

} // namespace terminal::sgr
