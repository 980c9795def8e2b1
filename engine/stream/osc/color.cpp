// The colour commands: OSC 4, 5, 10-19, 104, 105 and 110-119 read as a list
// of requests (set, query, reset) on palette, special and dynamic colours.
// A colour or index that does not parse ends the list without a word; the
// requests gathered until then stay.
#include "page/color.h"
#include "lib/log.h"
#include "stream/osc/parsers.h"

namespace terminal::osc::parsers::color {

namespace {

using lib::allocator::Allocator;
using S = Parser::State;

// The highest number index() accepts. With v held this low, the next step reaches at most 5119, so
// a long run of digits cannot wrap. Numbers from 261 to 511 pass index() but are then refused by
// paletteOrSpecial or by the special-only check.
constexpr uint32_t kMaxIndex = 511;

// Takes plain decimal digits: an empty token, a sign or a blank gives nullopt. Leading zeros are
// accepted, so "007" reads as 7.
std::optional<uint32_t> index(std::string_view token) {
    if (token.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint32_t(c - '0');
        if (v > kMaxIndex) return std::nullopt;
    }
    return v;
}

// Palette 0-255, then the five special colours as 256-260.
std::optional<Target> paletteOrSpecial(uint32_t i) {
    if (i <= 255) return Target{TargetKind::palette, uint8_t(i)};
    if (i <= 260) return Target{TargetKind::special, uint8_t(i - 256)};
    return std::nullopt;
}

// Writes to r only once the whole token has parsed, so a bad colour leaves the caller's request as
// it was.
bool parseRgb(std::string_view token, Request &r) {
    auto rgb = terminal::color::RGB::parse(token);
    if (!rgb) return false;
    r.r = rgb->r;
    r.g = rgb->g;
    r.b = rgb->b;
    return true;
}

// Appends one request. Without a colour, r, g and b are not written here, so they carry meaning
// only for `set`.
lib::Status add(const Allocator &alloc, List &list, Operation op, Target target,
                const Request *colour = nullptr) {
    auto slot = list.addOne(alloc);
    if (!slot) return slot.error();
    Request &r = **slot;
    // The copy replaces the whole request, including op and target, which are still zero in the
    // caller's copy. It has to come before the two assignments below.
    if (colour) r = *colour;
    r.op = op;
    r.target = target;
    return {};
}

// A colour token: "?" queries, anything else must parse as a colour.
enum class Token : uint8_t { query, set, bad };
Token colourToken(std::string_view token, Request &r) {
    if (token == "?") return Token::query;
    return parseRgb(token, r) ? Token::set : Token::bad;
}

// Reads index and colour in pairs and stops at the first incomplete or bad pair: "1;?;256;?;2"
// queries palette 1 and special 0, then drops the lone 2. With special_only the index is the
// special colour itself, 0 to 4. An error comes back only from a failed append.
lib::Status indexed(const Allocator &alloc, TokenIterator &tokens, List &list, bool special_only) {
    for (;;) {
        auto index_token = tokens.next();
        if (!index_token) return {};
        auto colour = tokens.next();
        if (!colour) return {};
        auto i = index(*index_token);
        if (!i) return {};
        std::optional<Target> target;
        if (special_only) {
            if (*i > 4) return {};
            target = Target{TargetKind::special, uint8_t(*i)};
        } else {
            target = paletteOrSpecial(*i);
            if (!target) return {};
        }
        Request r{};
        switch (colourToken(*colour, r)) {
        case Token::query:
            if (auto s = add(alloc, list, Operation::query, *target); !s) return s;
            break;
        case Token::set:
            if (auto s = add(alloc, list, Operation::set, *target, &r); !s) return s;
            break;
        case Token::bad:
            return {};
        }
    }
}

// Unlike indexed(), this skips a bad index and goes on: "1;x;3" resets 1 and 3.
lib::Status resets(const Allocator &alloc, TokenIterator &tokens, List &list, bool special_only) {
    while (auto token = tokens.next()) {
        auto i = index(*token);
        if (!i) continue;
        std::optional<Target> target;
        if (special_only) {
            if (*i <= 4) target = Target{TargetKind::special, uint8_t(*i)};
        } else {
            target = paletteOrSpecial(*i);
        }
        if (!target) continue;
        if (auto s = add(alloc, list, Operation::reset, *target); !s) return s;
    }
    // No valid index was named, either because there were no tokens or because none was usable, as
    // in "999". One request for the whole set is added, and its Target is only a filler.
    if (list.empty())
        return add(alloc, list, special_only ? Operation::reset_special : Operation::reset_palette,
                   Target{});
    return {};
}

struct Number {
    uint8_t source;
    uint16_t osc;
};

// Offsets are taken by subtraction, so n10 to n19 and n110 to n119 must stay consecutive in State.
// n13 gives k = 3, hence source 5 and OSC 13; n112 gives k = 2, hence source 16 and OSC 112. The
// last branch assumes n110 to n119, so this must be called with colour states only.
Number numberOf(S s) {
    if (s == S::n4) return {0, 4};
    if (s == S::n5) return {1, 5};
    if (s >= S::n10 && s <= S::n19) {
        const auto k = uint8_t(uint8_t(s) - uint8_t(S::n10));
        return {uint8_t(2 + k), uint16_t(10 + k)};
    }
    if (s == S::n104) return {12, 104};
    if (s == S::n105) return {13, 105};
    const auto k = uint8_t(uint8_t(s) - uint8_t(S::n110));
    return {uint8_t(14 + k), uint16_t(110 + k)};
}

} // namespace

// Empty tokens are skipped, so "1;;?" yields "1" and then "?". Tokens are views into the payload
// and live no longer than it does. After the last token rest_ is empty, and further calls give
// nullopt.
std::optional<std::string_view> TokenIterator::next() {
    while (!rest_.empty()) {
        const auto *p = reinterpret_cast<const char *>(rest_.data());
        const std::string_view all(p, rest_.size());
        const size_t semi = all.find(';');
        const std::string_view token = all.substr(0, semi);
        rest_ =
            semi == std::string_view::npos ? std::span<const uint8_t>() : rest_.subspan(semi + 1);
        if (!token.empty()) return token;
    }
    return std::nullopt;
}

// Each token applies to the next colour number, starting at `first`: "?;?" with first 10 queries
// 10 and 11. Tokens left over after 19 are ignored.
lib::Status parseGetSetDynamicColor(const Allocator &alloc, uint8_t first, TokenIterator &tokens,
                                    List &list) {
    for (unsigned n = first; n <= 19; ++n) {
        auto token = tokens.next();
        if (!token) return {};
        const Target target{TargetKind::dynamic, uint8_t(n)};
        Request r{};
        switch (colourToken(*token, r)) {
        case Token::query:
            if (auto s = add(alloc, list, Operation::query, target); !s) return s;
            break;
        case Token::set:
            if (auto s = add(alloc, list, Operation::set, target, &r); !s) return s;
            break;
        case Token::bad:
            return {};
        }
    }
    return {};
}

// Needs an allocator, which Parser::end checks before calling. A failed append frees the gathered
// list and logs a warning, but the command is still returned. For 110 to 119 the target is the
// number less 100, so 112 resets dynamic colour 12.
osc::Command *parse(Parser &p, Terminated terminator) {
    const Allocator &alloc = *p.alloc;
    const std::span<const uint8_t> payload = p.payload();
    const Number number = numberOf(p.state);
    auto &op = p.command.color_operation;
    p.command.kind = Kind::color_operation;
    op.source = number.source;
    op.terminator = terminatorOf(terminator);
    List &list = op.requests;

    TokenIterator tokens(payload);
    lib::Status status;
    if (number.osc == 4 || number.osc == 5) {
        status = indexed(alloc, tokens, list, number.osc == 5);
    } else if (number.osc <= 19) {
        status = parseGetSetDynamicColor(alloc, uint8_t(number.osc), tokens, list);
    } else if (number.osc == 104 || number.osc == 105) {
        status = resets(alloc, tokens, list, number.osc == 105);
    } else {
        // A reset of one dynamic colour takes no arguments.
        if (!tokens.next())
            status = add(alloc, list, Operation::reset,
                         Target{TargetKind::dynamic, uint8_t(number.osc - 100)});
    }
    if (!status) {
        list.deinit(alloc);
        log::emit(log::Level::warn, "osc_color", [&](log::Message &m) {
            m.text("failed to parse OSC ")
                .text(Parser::stateName(p.state))
                .text(" color request err=")
                .text("error.")
                .text(lib::errorName(status.error()))
                .text(" data=")
                .bytes(payload.data(), payload.size());
        });
    }
    return &p.command;
}

} // namespace terminal::osc::parsers::color
