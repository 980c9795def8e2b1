// The queries a program sends to learn about the terminal: device
// attributes, device status, the version, the XTWINOPS size and title
// reports, the kitty keyboard flags, the rectangle checksum and ENQ.
//
// Every answer leaves in one write-pty call. A reply that cannot be built
// (out of memory, or too long for its buffer) is dropped without a message:
// the program asked and gets no answer, which is what it gets from a terminal
// that does not know the query.
#include <algorithm>

#include "handler/reply.h"
#include "handler/reply_format.h"
#include "handler/stream_terminal.h"
#include "lib/log.h"

namespace terminal::stream_terminal {

using stream::Tag;

namespace {

// Stands in when the xtversion effect is unset or returns an empty name.
constexpr std::string_view kDefaultXtversion = "zirozodevo";

// The checksum option bits of DECRQCRA.
constexpr uint8_t kChecksumPlain = 1;     // the sum, not its negation
constexpr uint8_t kChecksumNoWeights = 2; // no attribute weights
constexpr uint8_t kChecksumEveryCell = 4; // no blank suppression, graphemes added
constexpr uint8_t kChecksumEmptyAsSpace = 8;
constexpr uint8_t kChecksumRawCodepoints = 16; // low 16 bits, no spacers, no graphemes

// What one codepoint adds to the checksum. Raw keeps the low 16 bits, so 0x1F600 gives 0xF600.
// Otherwise ASCII counts as itself, the upper Latin-1 ranges fold to seven bits (0xE9 gives 0x69),
// 0x7F and 0xFF add nothing, and everything else, 0xA0 included, counts 27.
uint16_t checksumValueOf(uint32_t cp, bool raw) {
    if (raw) return static_cast<uint16_t>(cp);
    if (cp == 0x7F || cp == 0xFF) return 0;
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0xA1 && cp <= 0xFE))
        return static_cast<uint16_t>(cp & 0x7F);
    return 27;
}

// Adds in 32 bits and caps the result: 65535 + 10 stays 65535, where a 16-bit wrap to 9 would put
// a rectangle's end before its start.
uint16_t saturatingAdd(uint32_t a, uint32_t b) {
    return static_cast<uint16_t>(std::min<uint32_t>(a + b, 0xFFFF));
}

} // namespace

void Handler::deviceAttributes(stream::DeviceAttributes kind) {
    if (!effects.device_attributes) return;
    // The feature list is borrowed from the host, so it is formatted here before anything else can
    // run.
    const DeviceAttributes da = callEffect(effects.device_attributes);
    GrowingReply<128> reply(terminal.allocator());
    ReplyFormat f(reply);
    switch (kind) {
    case stream::DeviceAttributes::primary:
        f.text("\x1b[?").decimal(da.conformance_level);
        for (uint16_t feature : da.features)
            f.text(";").decimal(feature);
        f.text("c");
        break;
    case stream::DeviceAttributes::secondary:
        f.text("\x1b[>")
            .decimal(da.device_type)
            .text(";")
            .decimal(da.firmware_version)
            .text(";")
            .decimal(da.rom_cartridge)
            .text("c");
        break;
    case stream::DeviceAttributes::tertiary:
        f.text("\x1bP!|").hex(da.unit_id, 8).text("\x1b\\");
        break;
    }
    sendReply(reply, f.status());
}

void Handler::deviceStatus(uint32_t request) {
    if (!canReply()) return;
    // The request packs the "?" form into a flag bit; splitting it off lets the switch compare
    // plain numbers.
    const bool question = request & stream::kDeviceStatusQuestion;
    const uint32_t number = request & ~uint32_t{stream::kDeviceStatusQuestion};
    FixedReply<63> reply;
    ReplyFormat f(reply);
    switch (number) {
    case 5:
        if (question) return;
        f.text("\x1b[0n");
        break;
    case 6: {
        // The origin helpers count from 0 and the reply from 1: row 4, column 9 goes out as 5;10.
        // The "?" form adds a constant third parameter of 1.
        f.text(question ? "\x1b[?" : "\x1b[")
            .decimal(originRow() + 1u)
            .text(";")
            .decimal(originCol() + 1u)
            .text(question ? ";1R" : "R");
        break;
    }
    case 996: {
        if (!question || !effects.color_scheme) return;
        const std::optional<uint32_t> scheme = callEffect(effects.color_scheme);
        if (!scheme) return;
        // Host value 1 is reported as 1 and any other value as 2, so a host's 0 is not sent as 0.
        f.text(*scheme == 1 ? "\x1b[?997;1n" : "\x1b[?997;2n");
        break;
    }
    case 998:
        if (!question) return;
        // This helper writes its own reply; breaking out instead would go on to send the empty
        // buffer.
        sendVisibilityReport();
        return;
    default:
        return;
    }
    sendReply(reply, f.status());
}

void Handler::xtversion() {
    Bytes name;
    if (effects.xtversion) name = callEffect(effects.xtversion);
    if (name.empty())
        name = {reinterpret_cast<const uint8_t *>(kDefaultXtversion.data()),
                kDefaultXtversion.size()};
    // The framing takes six bytes, which leaves 281 for the host's name; a longer one gets no
    // answer.
    FixedReply<287> reply;
    ReplyFormat f(reply);
    f.text("\x1bP>|").bytes(name.data(), name.size()).text("\x1b\\");
    sendReply(reply, f.status());
}

// Request 4 is the title, which depends on title_report and not on the size effect; 0 to 3 are the
// size reports.
void Handler::sizeReport(uint32_t which) {
    if (which == 4) {
        if (!title_report) return;
        const std::string_view title = terminal.title.view();
        // A stored title can be up to 1024 bytes, so this buffer must be able to grow past its
        // first 256.
        GrowingReply<256> reply(terminal.allocator());
        ReplyFormat f(reply);
        f.text("\x1b]l").text(title).text("\x1b\\");
        sendReply(reply, f.status());
        return;
    }
    if (which > 3 || !effects.size) return;
    const std::optional<size_report::Size> size = callEffect(effects.size);
    if (!size) return;
    GrowingReply<256> reply(terminal.allocator());
    // The check above limits which to 0-3, so the cast yields kinds 1 to 4.
    if (auto st = size_report::encode(reply, size_report::Kind(which + 1), *size); !st.ok()) {
        log::line(log::Level::warn, kLogScope, "error encoding size report err=", st.error());
        return;
    }
    writePty(reply.finish());
}

void Handler::kittyKeyboardQuery() {
    if (!canReply()) return;
    FixedReply<31> reply;
    ReplyFormat f(reply);
    f.text("\x1b[?").decimal(terminal.activeScreen().kitty_keyboard.current()).text("u");
    sendReply(reply, f.status());
}

// The flags form a ring with idx at the current entry. Popping clears that entry and steps back,
// so a slot reached again after wrapping reads 0.
void Handler::kittyKeyboardPop(uint16_t n) {
    Screen::KittyKeyboard &k = terminal.activeScreen().kitty_keyboard;
    constexpr size_t kDepth = std::tuple_size_v<decltype(k.flags)>;
    if (n == 0) return;
    // Bounds the loop for a large n, and also returns idx to 0, which a full turn of the ring
    // would not do.
    if (n >= kDepth) {
        k.flags.fill(0);
        k.idx = 0;
        return;
    }
    for (uint16_t i = 0; i < n; ++i) {
        k.flags[k.idx] = 0;
        // Adding kDepth - 1 steps back without going below zero: with a depth of 8, idx 0 becomes
        // 7 and 3 becomes 2.
        k.idx = static_cast<uint8_t>((k.idx + kDepth - 1) % kDepth);
    }
}

// Turns the request into a rectangle clamped to the screen, then sums one value per counted cell
// modulo 65536. Zero for bottom or right means the screen's last row or column, and origin mode
// shifts all four edges by the scrolling region's top left.
uint16_t Handler::rectangleChecksum(uint16_t top, uint16_t left, uint16_t bottom,
                                    uint16_t right) const {
    const Terminal &t = terminal;
    Screen &s = t.activeScreen();
    const uint8_t options = t.flags.checksum();
    const bool origin = t.modeBit(mode_bit::kOrigin);
    const uint16_t row_off = origin ? t.scrolling_region.top : 0;
    const uint16_t col_off = origin ? t.scrolling_region.left : 0;
    const uint16_t rows = t.rows, cols = t.cols;

    uint16_t sum = 0;
    const auto finish = [&] {
        // Negation modulo 65536: 0x0041 becomes 0xFFBF. A sum of 0 stays 0, so an empty rectangle
        // gives 0 with either option.
        return (options & kChecksumPlain) ? sum : static_cast<uint16_t>(0x10000u - sum);
    };
    // On an empty screen the clamped first row or column would be 0, and subtracting 1 below would
    // wrap.
    if (rows == 0 || cols == 0) return finish();

    // 1-based, inclusive.
    const uint16_t first_row = std::min(saturatingAdd(std::max<uint16_t>(top, 1), row_off), rows);
    const uint16_t first_col = std::min(saturatingAdd(std::max<uint16_t>(left, 1), col_off), cols);
    const uint16_t last_row = saturatingAdd(bottom == 0 ? rows : bottom, row_off);
    const uint16_t last_col = saturatingAdd(right == 0 ? cols : right, col_off);
    // Compared before the ends are clamped. On 80 columns, left 100 and right 90 still cover
    // column 80, while left 10 and right 5 are empty.
    if (last_row < first_row || last_col < first_col) return finish();
    const uint16_t end_row = std::min(last_row, rows);
    const uint16_t end_col = std::min(last_col, cols);

    const bool weights = !(options & kChecksumNoWeights);
    const bool every = options & kChecksumEveryCell;
    const bool empty_as_space = options & (kChecksumEveryCell | kChecksumEmptyAsSpace);
    const bool raw = options & kChecksumRawCodepoints;
    // Without the every-cell option, blanks are suppressed except for the
    // first cell of the rectangle's first row that gets this far.
    bool exempt = true;

    // From 1-based inclusive to 0-based half-open: rows 1 to 24 run y from 0 to 23.
    for (uint32_t y = first_row - 1u; y < end_row; ++y) {
        auto pin = s.pages.pin({point::Tag::active, {0, y}});
        if (!pin) break;
        const page::Page &p = pin->node->restore();
        const page::Row *row = p.getRow(pin->y);
        const page::Cell *cells = p.getCells(row);
        for (uint32_t x = first_col - 1u; x < end_col; ++x) {
            const page::Cell &cell = cells[x];
            uint32_t v;
            // The second half of a wide character has no codepoint to count, so it adds 27, or
            // nothing in raw mode.
            if (cell.wide() == page::Cell::Wide::spacer_tail) {
                if (raw) continue;
                v = 27;
            } else if (cell.contentTag() == page::Cell::ContentTag::bg_color_palette ||
                       cell.contentTag() == page::Cell::ContentTag::bg_color_rgb ||
                       cell.codepoint() == 0) {
                // Skipping here leaves the exemption unused, so it passes to the next cell that
                // has a value.
                if (!empty_as_space) continue;
                v = 32;
            } else {
                v = checksumValueOf(cell.codepoint(), raw);
            }
            const style::Style *st = cell.styleId() != 0 ? &p.style(cell.styleId()) : nullptr;
            // Weights add to the character's value: a bold "A" is 65 + 128 = 193. A bold space
            // becomes 160 and so escapes the blank test below. Protection belongs to the cell and
            // counts even without a style.
            if (weights) {
                if (st) {
                    using F = style::Style::Flags;
                    if (st->flags & F::bold) v += 128;
                    if (st->flags & F::blink) v += 64;
                    if (st->flags & F::inverse) v += 32;
                    if (st->underline() != style::Style::Underline::none) v += 16;
                    if (st->flags & F::invisible) v += 8;
                }
                if (cell.isProtected()) v += 4;
            }
            if (every) {
                sum = static_cast<uint16_t>(sum + v);
                // Combining codepoints add their low 16 bits and carry no weights.
                if (!raw && cell.hasGrapheme())
                    if (auto extra = p.lookupGrapheme(&cell))
                        for (uint32_t cp : *extra)
                            sum = static_cast<uint16_t>(sum + (cp & 0xFFFF));
                continue;
            }
            if (exempt) {
                exempt = false;
                sum = static_cast<uint16_t>(sum + v);
                continue;
            }
            if (v == 32) {
                using F = style::Style::Flags;
                // Italic, faint and strikethrough have no weight, so a space showing them still
                // has the value 32 and must be recognised by its style. The double underline
                // matters here only with weights off, since otherwise it has already added 16.
                const bool marked =
                    st && ((st->flags & (F::italic | F::faint | F::strikethrough)) ||
                           st->underline() == style::Style::Underline::double_);
                if (!marked) continue;
            }
            sum = static_cast<uint16_t>(sum + v);
        }
        // The exemption ends with the first row even if no cell used it.
        exempt = false;
    }
    return finish();
}

void Handler::decrqcra(const stream::Action &a) {
    if (!checksum_reports) return;
    const uint16_t checksum = rectangleChecksum(a.top, a.left, a.bottom, a.right);
    // A five-digit id with four checksum digits and the framing fills these 15 bytes exactly. The
    // id is echoed so the program can match the answer to its request.
    FixedReply<15> reply;
    ReplyFormat f(reply);
    f.text("\x1bP").decimal(a.id).text("!~").hex(checksum, 4).text("\x1b\\");
    sendReply(reply, f.status());
}

void Handler::enquiry() {
    if (!effects.enquiry) return;
    const Bytes answer = callEffect(effects.enquiry);
    // The answer goes out raw, without framing; one over 255 bytes is dropped whole, not cut
    // short.
    if (answer.empty() || answer.size() > 255) return;
    FixedReply<255> reply;
    ReplyFormat f(reply);
    f.bytes(answer.data(), answer.size());
    sendReply(reply, f.status());
}

} // namespace terminal::stream_terminal
