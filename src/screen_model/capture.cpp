/*
 * Turns a terminal's state into bytes that redraw it in another terminal, or into plain text. For
 * a repaint, `snapshot::take` reads the live terminal into a `ScreenSnapshot`, and
 * `Formatted::finish` later does the string work on that copy alone, without the live terminal.
 * `finish` has `reorder` move modes, tab stops and the cursor position into a safe order, with
 * `brighten_sgr` rewriting colours on the way. When the alternate screen was active, it also
 * decodes the captured snapshot into a second terminal to draw the primary screen first.
 * `text::take` is separate and does its work in one step.
 */
#include "screen_model/capture.h"

#include <rezeded.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

namespace screen_model {

namespace {

using terminal::LibraryCode;
using terminal::Terminal;

constexpr char kEsc = '\x1b';

SnapshotError library(LibraryCode code) { return SnapshotError::library(code.code); }

// Compares with ASCII directly, so neither the locale nor a negative `char` matters, as they would
// with `std::isdigit`.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of a run of digits at `at`.
size_t digits_at(std::string_view s, size_t at) {
    size_t n = 0;
    // An `at` at or past the end gives 0, so callers need no bounds check before asking.
    while (at + n < s.size() && is_digit(s[at + n]))
        ++n;
    return n;
}

// DEC private modes a repaint never switches: column mode and the screen
// switches (the repaint draws the screens itself), and the reports a client
// terminal would answer on its own.
bool dropped_private_mode(std::string_view number) {
    // Matched as text, so a number written with leading zeros would not be found here.
    static constexpr std::string_view kDropped[] = {"3",    "47",   "1047", "1048",
                                                    "1049", "2031", "2048"};
    return std::find(std::begin(kDropped), std::end(kDropped), number) != std::end(kDropped);
}

// The length of ESC [ [?] digits (h|l) at the start of `s`; the number and
// whether it is private through the out parameters.
size_t mode_sequence(std::string_view s, std::string_view &number, bool &private_mode) {
    // Four bytes is the shortest match, ESC [ 4 h, and makes reading `s[2]` valid. For ESC [ ? 2 5
    // h the digits start at 3 and run for 2, so the result is 6 and `number` is "25". `number` is
    // set only on a match, while `private_mode` may change without one.
    if (s.size() < 4 || s[0] != kEsc || s[1] != '[') return 0;
    size_t at = 2;
    private_mode = s[at] == '?';
    if (private_mode) ++at;
    const size_t n = digits_at(s, at);
    if (n == 0 || at + n >= s.size()) return 0;
    const char final = s[at + n];
    // A list such as ESC [ 4 ; 20 h stops at the semicolon and counts as no match, which ends the
    // caller's run of modes.
    if (final != 'h' && final != 'l') return 0;
    number = s.substr(at, n);
    return at + n + 1;
}

// The length of the tab-stop block at the start of `s` (0 when there is
// none) and whether its stops are the default ones for `cols` columns.
size_t tab_block(std::string_view s, uint16_t cols, bool &is_default) {
    // The block is the clear, then pairs of ESC [ column G and ESC H, then a bare home. Anything
    // else on the way makes the whole block count as absent.
    static constexpr std::string_view kClear = "\x1b[3g";
    static constexpr std::string_view kSet = "\x1bH";
    static constexpr std::string_view kHome = "\x1b[H";
    if (!s.starts_with(kClear)) return 0;
    size_t at = kClear.size();
    // Default stops stand every 8 columns from column 9, and none at the
    // last column.
    uint64_t expected = 9;
    is_default = true;
    for (;;) {
        // Tested before the column, because the home also begins with ESC [ but has no digits and
        // would be rejected below.
        if (s.substr(at).starts_with(kHome)) {
            at += kHome.size();
            break;
        }
        if (at + 2 > s.size() || s[at] != kEsc || s[at + 1] != '[') return 0;
        const size_t n = digits_at(s, at + 2);
        if (n == 0 || at + 2 + n >= s.size() || s[at + 2 + n] != 'G') return 0;
        uint64_t col = 0;
        const auto [ptr, ec] = std::from_chars(s.data() + at + 2, s.data() + at + 2 + n, col);
        const bool parsed = ec == std::errc() && ptr == s.data() + at + 2 + n;
        at += 3 + n;
        if (!s.substr(at).starts_with(kSet)) return 0;
        at += kSet.size();
        // A column too large for 64 bits fails to parse; the block is still consumed whole, just
        // not as the default one.
        if (!parsed || col != expected) is_default = false;
        expected += 8;
    }
    // Catches stops missing at the end. With 80 columns the defaults run 9, 17 and so on to 73,
    // leaving `expected` at 81, which passes; without the stop at 73 it stays at 73, below 80, and
    // the block is kept.
    if (expected < cols) is_default = false;
    return at;
}

// Where the screen content of a body ends: before the state sequences that
// end exactly at the last cursor position. `npos` without a cursor position.
size_t content_end(std::string_view body) {
    // The last cursor position stands near the end: looked for from there,
    // a repaint of a long history is not walked sequence by sequence.
    size_t cursor = std::string_view::npos;
    // The test for 0 matters: `at - 1` would wrap to `npos` and the search would start again from
    // the end.
    for (size_t at = body.rfind(kEsc); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : body.rfind(kEsc, at - 1)) {
        if (snapshot::numbers_then(body.substr(at), 'H')) {
            cursor = at;
            break;
        }
    }
    if (cursor == std::string_view::npos) return cursor;
    static constexpr std::string_view kModifyOtherKeys = "\x1b[>4;2m";
    static constexpr std::string_view kWorkingDirectory = "\x1b]7;";
    static constexpr std::string_view kStringEnd = "\x1b\\";
    // Bounds the backward walk to `kPeelBytes` before the cursor position, and avoids an unsigned
    // wrap in a short body.
    const size_t limit = cursor > snapshot::kPeelBytes ? cursor - snapshot::kPeelBytes : 0;
    size_t end = cursor;
    while (end > limit) {
        const std::string_view before = body.substr(0, end);
        if (before.ends_with(kStringEnd) && end >= 3) {
            // The terminator's own ESC is at `end - 2`, so the search starts one byte earlier to
            // find the one that opens the string. A string other than a working directory falls
            // through and ends the loop.
            const size_t start = body.rfind(kEsc, end - 3);
            if (start != std::string_view::npos && start >= limit &&
                body.substr(start).starts_with(kWorkingDirectory)) {
                end = start;
                continue;
            }
        }
        const size_t start = body.rfind(kEsc, end - 1);
        if (start == std::string_view::npos || start < limit) break;
        const std::string_view seq = body.substr(start, end - start);
        // The length must equal all of `seq`, so text after the sequence stops the peeling: ESC [
        // 1 ; 24 r is 7 bytes, but with "ok" behind it `seq` is 9. A failed match is an empty
        // optional, which equals no size.
        if (seq == kModifyOtherKeys || snapshot::numbers_then(seq, 'r') == seq.size() ||
            snapshot::numbers_then(seq, 's') == seq.size()) {
            end = start;
            continue;
        }
        break;
    }
    return end;
}

// Steps 1 to 4 of a repaint: modes lifted behind the content, tab stops in
// front, colours rewritten.
Outcome<std::string> reorder(std::string_view vt, uint16_t cols) {
    // Modes at the front would already be in force while the content is drawn; insert mode, for
    // one, would shift text instead of overwriting it.
    std::string modes;
    for (;;) {
        std::string_view number;
        bool private_mode = false;
        const size_t n = mode_sequence(vt, number, private_mode);
        if (n == 0) break;
        // A dropped mode is still removed from the input, so the loop reaches the ones behind it.
        // A non-private mode with the same number, such as ESC [ 3 h, is kept.
        if (!(private_mode && dropped_private_mode(number))) modes.append(vt.substr(0, n));
        vt.remove_prefix(n);
    }
    bool default_stops = false;
    const size_t tabs = tab_block(vt, cols, default_stops);
    // With no block `tabs` is 0, so both branches give an empty view whatever `default_stops`
    // says. Default stops are left out of the result but still cut from `body`.
    const std::string_view tab_stops = default_stops ? std::string_view() : vt.substr(0, tabs);
    const std::string_view body = vt.substr(tabs);
    const size_t split = content_end(body);
    // Without a cursor position there is no place to put the modes, so the repaint fails instead
    // of coming out in a wrong order.
    if (split == std::string_view::npos) return SnapshotError::library(-2);

    // Rewritten piece by piece into the one result: every piece but the
    // first begins with ESC and every piece ends with a whole sequence or
    // before an ESC, so no colour sequence spans two pieces and the result
    // is that of rewriting them joined.
    std::string out;
    // Enough for the whole result, because rewriting a colour only shortens it: 38;5;9 becomes 91.
    out.reserve(tab_stops.size() + body.size() + modes.size());
    snapshot::brighten_sgr(tab_stops, out);
    snapshot::brighten_sgr(body.substr(0, split), out);
    // Modes go before the cursor position, because setting origin mode or a scroll region moves
    // the cursor home.
    snapshot::brighten_sgr(modes, out);
    snapshot::brighten_sgr(body.substr(split), out);
    return out;
}

// Frees a decoder on every path.
struct DecoderHolder {
    RezededSnapshotDecoder *d = nullptr;
    ~DecoderHolder() { rezeded_snapshot_decoder_free(d); }
};

// The primary screen under an alternate-screen capture, rendered from the
// capture's snapshot in a terminal of this thread's own.
Outcome<std::string> primary_under(const std::string &snapshot_bytes, bool has_continuation) {
    DecoderHolder decoder;
    int code = rezeded_snapshot_decoder_new_buf(
        nullptr, &decoder.d, reinterpret_cast<const uint8_t *>(snapshot_bytes.data()),
        snapshot_bytes.size());
    if (code != REZEDED_RESULT_SUCCESS) return SnapshotError::library(code);
    if (decoder.d == nullptr) return SnapshotError::library(-2);
    // The limit has to be set before the decode, the call that builds the terminal.
    const uint64_t no_images = 0;
    code =
        rezeded_snapshot_decoder_set(decoder.d, REZEDED_SNAPSHOT_DECODER_IMAGE_LIMIT, &no_images);
    if (code != REZEDED_RESULT_SUCCESS) return SnapshotError::library(code);
    RezededTerminal *handle = nullptr;
    code = rezeded_snapshot_decoder_decode(decoder.d, &handle);
    if (code != REZEDED_RESULT_SUCCESS) {
        rezeded_terminal_free(handle);
        return SnapshotError::library(code);
    }
    if (handle == nullptr) return SnapshotError::library(-2);
    // Nothing below frees the raw handle, so the adopted `Terminal` has to own it from here on.
    Terminal decoded = Terminal::adopt(handle);
    // The decoder replayed the open sequence; CAN abandons it so the switch
    // below is not swallowed by it.
    if (has_continuation) decoded.write(std::string_view("\x18"));
    // The switch must come before the format, which would otherwise render the alternate screen.
    decoded.write(snapshot::kLeaveForPrimary);
    auto rendered = decoded.format(REZEDED_FORMAT_VT, snapshot::kPrimaryExtras, true, false);
    if (!rendered) return library(rendered.error());
    return std::move(*rendered);
}

} // namespace

namespace snapshot {

// Gives the length of ESC [ number ; number `final` at the start of `bytes`. For ESC [ 1 2 ; 4 0 H
// the semicolon is at 4 and the final byte at 7, so the result is 8. Bytes after the match are
// ignored, and a missing number, as in ESC [ H, is no match.
std::optional<size_t> numbers_then(std::string_view bytes, char final) {
    if (bytes.size() < 6 || bytes[0] != kEsc || bytes[1] != '[') return std::nullopt;
    const size_t first = digits_at(bytes, 2);
    if (first == 0) return std::nullopt;
    size_t at = 2 + first;
    if (at >= bytes.size() || bytes[at] != ';') return std::nullopt;
    const size_t second = digits_at(bytes, at + 1);
    if (second == 0) return std::nullopt;
    at += 1 + second;
    if (at >= bytes.size() || bytes[at] != final) return std::nullopt;
    return at + 1;
}

// Appends `bytes` to `out` with palette colours 0 to 15 in their short form: ESC [ 1;38;5;9;48;5;4
// m becomes ESC [ 1;91;44 m. Other bytes pass through unchanged, and what `out` already holds is
// kept.
void brighten_sgr(std::string_view bytes, std::string &out) {
    size_t copied = 0;
    std::vector<std::string_view> params;
    std::string rebuilt;
    for (size_t at = bytes.find(kEsc); at != std::string_view::npos;
         at = bytes.find(kEsc, at + 1)) {
        if (at + 1 >= bytes.size() || bytes[at + 1] != '[') continue;
        size_t end = at + 2;
        // The range covers digits, colon and semicolon. A colon form such as 38:5:1 stays one
        // parameter and is copied as it is, and a private marker like the one in ESC [ > 4;2 m
        // ends the scan before the final byte.
        while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= ';')
            ++end;
        if (end >= bytes.size() || bytes[end] != 'm') continue;
        const std::string_view inner = bytes.substr(at + 2, end - at - 2);
        // A cheap filter: a rewrite needs a parameter "5", so a sequence without that digit is
        // left for the bulk copy.
        if (inner.find('5') == std::string_view::npos) continue;

        params.clear();
        for (size_t from = 0;;) {
            const size_t semi = inner.find(';', from);
            params.push_back(
                inner.substr(from, semi == std::string_view::npos ? inner.npos : semi - from));
            if (semi == std::string_view::npos) break;
            from = semi + 1;
        }
        rebuilt.clear();
        bool first = true;
        auto emit = [&](std::string_view p) {
            // A flag rather than a test for an empty `rebuilt`: an empty first parameter, as in
            // ";5", still needs its semicolon.
            if (!first) rebuilt.push_back(';');
            first = false;
            rebuilt.append(p);
        };
        for (size_t i = 0; i < params.size();) {
            const std::string_view p = params[i];
            if ((p == "38" || p == "48") && i + 1 < params.size()) {
                const std::string_view kind = params[i + 1];
                if (kind == "5" && i + 2 < params.size()) {
                    const std::string_view n = params[i + 2];
                    unsigned value = 0;
                    const bool numeric =
                        !n.empty() && std::all_of(n.begin(), n.end(), is_digit) &&
                        std::from_chars(n.data(), n.data() + n.size(), value).ec == std::errc();
                    if (numeric && value < 16) {
                        // Palette 3 as foreground gives 33 and 12 gives 94; as background 12 gives
                        // 104.
                        const unsigned base =
                            p == "38" ? (value < 8 ? 30 : 90) : (value < 8 ? 40 : 100);
                        emit(std::to_string(base + (value < 8 ? value : value - 8)));
                    } else {
                        // The three go out together, so an index is not read as a new colour: the
                        // second 38 in 38;5;38 is a palette number.
                        emit(p);
                        emit(kind);
                        emit(n);
                    }
                    i += 3;
                    continue;
                }
                if (kind == "2") {
                    // Steps over the red, green and blue values as a unit. In 38;2;48;5;1 the last
                    // three would otherwise look like a background colour and become 41. The
                    // minimum covers a list that is cut short.
                    const size_t last = std::min(params.size(), i + 5);
                    for (; i < last; ++i)
                        emit(params[i]);
                    continue;
                }
            }
            emit(p);
            ++i;
        }
        // `copied` marks the first input byte not yet in `out`, so skipped sequences travel along
        // in this stretch.
        out.append(bytes.substr(copied, at - copied));
        out.append("\x1b[");
        out.append(rebuilt);
        out.push_back('m');
        copied = end + 1;
        at = end;
    }
    out.append(bytes.substr(copied));
}

Outcome<ScreenSnapshot> take(Terminal &t, uint64_t through, uint64_t since) {
    // The values come from separate calls on `t`, so nothing may write to the terminal until this
    // returns, or they would describe different moments.
    ScreenSnapshot out;
    out.through = through;
    out.since = since;
    auto cols = t.cols();
    if (!cols) return library(cols.error());
    auto rows = t.rows();
    if (!rows) return library(rows.error());
    auto ground = t.parser_at_ground();
    if (!ground) return library(ground.error());
    out.cols = *cols;
    out.rows = *rows;
    // Output stopped inside an escape sequence. Its continuation is captured too, so that whoever
    // takes over the stream can finish the sequence.
    if (!*ground) {
        uint8_t *bytes = nullptr;
        size_t len = 0;
        const int code = rezeded_terminal_continuation_alloc(t.handle(), nullptr, &bytes, &len);
        if (code != REZEDED_RESULT_SUCCESS) {
            rezeded_free(nullptr, bytes, len);
            return SnapshotError::mid_sequence();
        }
        out.continuation = terminal::take_library_bytes(bytes, len);
        // Empty bytes count as a failure, because `finish` reads an empty continuation as a parser
        // at ground.
        if (out.continuation.empty()) return SnapshotError::mid_sequence();
    }
    auto alternate = t.alternate_active();
    if (!alternate) return library(alternate.error());
    out.alternate = *alternate;
    // The encoded snapshot is taken just for the alternate screen, and its presence is what makes
    // `finish` draw the primary screen as well.
    if (out.alternate) {
        uint8_t *bytes = nullptr;
        size_t len = 0;
        const int code = rezeded_snapshot_encode_alloc(t.handle(), nullptr, &bytes, &len);
        if (code != REZEDED_RESULT_SUCCESS) {
            rezeded_free(nullptr, bytes, len);
            return SnapshotError::library(code);
        }
        out.snapshot = terminal::take_library_bytes(bytes, len);
    }
    auto vt = t.format(REZEDED_FORMAT_VT, kRepaintExtras, true, false);
    if (!vt) return library(vt.error());
    out.vt = std::move(*vt);
    return out;
}

Outcome<Formatted> Formatted::finish(ScreenSnapshot capture) {
    Formatted out;
    out.through = capture.through;
    out.since = capture.since;
    out.cols = capture.cols;
    out.rows = capture.rows;
    out.alternate = capture.alternate;
    auto repaint = reorder(capture.vt, capture.cols);
    if (!repaint) return repaint.error();
    // No snapshot means the primary screen was active, so its repaint is the whole result.
    if (!capture.snapshot) {
        out.repaint = std::move(*repaint);
        out.continuation = std::move(capture.continuation);
        return out;
    }
    auto primary = primary_under(*capture.snapshot, !capture.continuation.empty());
    if (!primary) return primary.error();
    out.repaint.reserve(primary->size() + kEnterAlternate.size() + repaint->size());
    // The primary screen is drawn first, then the switch, then the alternate screen on top.
    // `repaint` went through `brighten_sgr` inside `reorder`, so it is appended as it is, while
    // `primary` still needs the rewrite.
    brighten_sgr(*primary, out.repaint);
    out.repaint.append(kEnterAlternate);
    out.repaint.append(*repaint);
    out.continuation = std::move(capture.continuation);
    return out;
}

} // namespace snapshot

namespace text {

Outcome<ScreenText> take(Terminal &t, uint64_t through, uint64_t since) {
    // Unlike `snapshot::take` this does not ask whether the parser is at ground: plain text
    // carries no continuation, so a half-received sequence is no reason to fail.
    ScreenText out;
    out.through = through;
    out.since = since;
    auto cols = t.cols();
    if (!cols) return library(cols.error());
    auto rows = t.rows();
    if (!rows) return library(rows.error());
    auto alternate = t.alternate_active();
    if (!alternate) return library(alternate.error());
    uint64_t scrollback = 0;
    const int code =
        rezeded_terminal_get(t.handle(), REZEDED_TERMINAL_GET_SCROLLBACK_ROWS, &scrollback);
    if (code != REZEDED_RESULT_SUCCESS) return SnapshotError::library(code);
    auto rendered = t.format(REZEDED_FORMAT_PLAIN, 0, true, true);
    if (!rendered) return library(rendered.error());
    out.text = std::move(*rendered);
    out.scrollback_rows = scrollback;
    out.cols = *cols;
    out.rows = *rows;
    out.alternate = *alternate;
    return out;
}

} // namespace text

} // namespace screen_model
