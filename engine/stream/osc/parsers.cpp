// The sub-parsers of the text, clipboard, hyperlink, notification, prompt
// and context commands. They work in place on the capture: a terminated
// text gets a NUL appended after it, separators become NUL, and results are
// slices of the capture.
#include "stream/osc/parsers.h"

#include <array>
#include <cstring>
#include <strings.h>

#include "lib/log.h"

namespace terminal::osc::parsers {

namespace {

// The length is compared first, so memcmp never reads past a payload shorter than the prefix. An
// empty payload matches only an empty prefix.
bool startsWith(std::span<const uint8_t> p, std::string_view prefix) {
    return p.size() >= prefix.size() && std::memcmp(p.data(), prefix.data(), prefix.size()) == 0;
}

// Searches the half-open range from `from` up to `to`. An empty range gives null, just like a
// missing byte, so callers need no separate check.
const uint8_t *find(const uint8_t *from, const uint8_t *to, uint8_t c) {
    const void *hit = std::memchr(from, c, size_t(to - from));
    return static_cast<const uint8_t *>(hit);
}

// Appends the NUL and returns the payload before it; false when it does not
// fit (the payload is then refused).
bool terminated(Parser &p, Bytes &out) {
    // Without a capture there is no buffer to append to. This is the case when the string ended
    // before the ";" that starts capturing, and the callers here turn it into a refusal.
    if (!p.capturing()) return false;
    // The length is taken before terminate, which adds the NUL to the capture, so the text handed
    // out does not count it.
    const size_t n = p.payload().size();
    if (!p.terminate()) return false;
    // The data pointer is read again after terminate, because appending to a growable capture may
    // move the buffer. A pointer or span taken before this call must not be used afterwards.
    out = Bytes{p.payload().data(), n};
    return true;
}

// The text after `skip` bytes of a terminated payload.
osc::Command *textAfter(Parser &p, Kind kind, size_t skip) {
    // The caller must already have checked that the payload holds at least `skip` bytes; otherwise
    // the subtraction below would wrap. The osc9 callers do so by matching a prefix of exactly
    // that length.
    Bytes all;
    if (!terminated(p, all)) return p.reject();
    p.command.kind = kind;
    p.command.text.text = Bytes{all.ptr + skip, all.len - skip};
    return &p.command;
}

} // namespace

// An empty payload is accepted and gives an empty text; only a missing capture or a NUL that does
// not fit is refused.
osc::Command *wholeText(Parser &p, Kind kind) { return textAfter(p, kind, 0); }

namespace change_window_icon {
osc::Command *parse(Parser &p) { return wholeText(p, Kind::window_icon); }
} // namespace change_window_icon

namespace report_pwd {
osc::Command *parse(Parser &p) { return wholeText(p, Kind::report_pwd); }
} // namespace report_pwd

namespace mouse_shape {
osc::Command *parse(Parser &p) { return wholeText(p, Kind::mouse_shape); }
} // namespace mouse_shape

namespace clipboard_operation {

osc::Command *parse(Parser &p, Terminated terminator) {
    // The NUL must fit under the capture's limit too: a payload of exactly
    // the limit is refused.
    Bytes all;
    if (!terminated(p, all) || all.empty()) return p.reject();
    uint8_t kind;
    size_t skip;
    // With nothing before the ";" the kind defaults to 'c', so ";QQ==" and "c;QQ==" both give kind
    // 'c' and data "QQ==".
    if (all.ptr[0] == ';') {
        kind = 'c';
        skip = 1;
    } else {
        // Exactly one kind byte may precede the ";". A lone "c" and a longer selector such as
        // "cp;QQ==" are both refused. The kind byte itself is passed on unchecked, and the data is
        // not decoded here.
        if (all.len < 2 || all.ptr[1] != ';') return p.reject();
        kind = all.ptr[0];
        skip = 2;
    }
    p.command.kind = Kind::clipboard_contents;
    p.command.clipboard_contents.data = Bytes{all.ptr + skip, all.len - skip};
    p.command.clipboard_contents.kind = kind;
    p.command.clipboard_contents.terminator = terminatorOf(terminator);
    return &p.command;
}

} // namespace clipboard_operation

namespace hyperlink {

osc::Command *parse(Parser &p) {
    Bytes all;
    if (!terminated(p, all)) return p.reject();
    auto *base = const_cast<uint8_t *>(all.ptr);
    uint8_t *end = base + all.len;
    // Only the first ";" separates options from URI, so later ones stay part of the URI.
    auto *semi = const_cast<uint8_t *>(find(base, end, ';'));
    if (semi == nullptr) return p.reject();
    const Bytes uri{semi + 1, size_t(end - (semi + 1))};
    *semi = 0;
    for (uint8_t *c = base; c < semi; ++c)
        if (*c == ':') *c = 0;

    Bytes id{};
    bool has_id = false;
    uint8_t *piece = base;
    // Each round handles one NUL-ended option. The NUL written over the ";" stops the inner scan
    // at `semi` at the latest, so that write must come before this loop.
    while (piece <= semi) {
        uint8_t *piece_end = piece;
        while (*piece_end != 0)
            ++piece_end;
        auto *eq = const_cast<uint8_t *>(find(piece, piece_end, '='));
        // A piece without "=" ends the whole scan, so options after it are not read. An empty
        // option part also leaves here on the first round.
        if (eq == nullptr) break;
        const std::string_view key(reinterpret_cast<const char *>(piece), size_t(eq - piece));
        if (key == "id") {
            // An empty "id=" counts as no id and does not clear an earlier one. With several
            // non-empty ids the last wins: "id=a:id=b" gives "b".
            if (eq + 1 < piece_end) {
                id = Bytes{eq + 1, size_t(piece_end - (eq + 1))};
                has_id = true;
            }
        } else {
            log::warn("osc_hyperlink", [&](log::Message &m) {
                m.text("unknown hyperlink option: '").text(key).text("'");
            });
        }
        if (piece_end == semi) break;
        piece = piece_end + 1;
    }

    // A URI starts a link, with or without an id. An empty URI ends the link, but only when no id
    // was given: ";" alone is an end, while "id=a;" is refused.
    if (!uri.empty()) {
        p.command.kind = Kind::start_hyperlink;
        p.command.start_hyperlink.id = has_id ? id : emptyBytes();
        p.command.start_hyperlink.has_id = has_id;
        p.command.start_hyperlink.uri = uri;
        return &p.command;
    }
    if (has_id) return p.reject();
    p.command.kind = Kind::end_hyperlink;
    return &p.command;
}

} // namespace hyperlink

namespace osc9 {

namespace {

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// An unsigned decimal of at most `max`; false for no bytes, a non-digit or
// a value above `max`.
bool decimal(std::span<const uint8_t> s, uint32_t max, uint32_t &out) {
    if (s.empty()) return false;
    uint32_t v = 0;
    for (uint8_t c : s) {
        if (!isDigit(c)) return false;
        v = v * 10 + uint32_t(c - '0');
        // Checking after each digit keeps the sum from wrapping: with a limit of 65535, the
        // largest in use here, the value never passes 655359 before the function returns.
        if (v > max) return false;
    }
    out = v;
    return true;
}

// The caller has checked that the payload starts with "4;" and that its third byte is '0' to '4'.
// That digit is cast straight to ProgressState, so the enumerators must keep matching these
// numbers.
osc::Command *progress(Parser &p, std::span<const uint8_t> all) {
    const uint8_t d = all[2];
    auto &r = p.command.progress_report;
    p.command.kind = Kind::progress_report;
    r.state = ProgressState(d - '0');
    r.has_progress = false;
    r.progress = 0;
    // States 0 and 3 carry no progress, and whatever follows the digit is ignored.
    if (d == '0' || d == '3') return &p.command;
    // State 1 reports a progress of 0 when no value is given, whereas 2 and 4 report none. So
    // "4;1" gives 0, "4;1;150" gives 100, and "4;1;300" or "4;1;" gives no progress.
    if (d == '1') r.has_progress = true;
    if (all.size() > 3 && all[3] == ';') {
        // The progress is an unsigned byte: a value past 255 is an overflow
        // and gives none, a value past 100 is capped.
        uint32_t v;
        if (decimal(all.subspan(4), 255, v)) {
            r.progress = uint8_t(v > 100 ? 100 : v);
            r.has_progress = true;
        } else {
            r.has_progress = false;
            r.progress = 0;
        }
    }
    return &p.command;
}

} // namespace

osc::Command *parse(Parser &p) {
    if (!p.capturing()) return p.reject();
    // This view is taken before any NUL is appended. Branches that end in textAfter must not read
    // it after that call, since the buffer may have moved.
    const std::span<const uint8_t> all = p.payload();
    auto &c = p.command;
    if (startsWith(all, "1;")) {
        uint32_t v;
        c.kind = Kind::osc9_1;
        // A duration above 10000 is capped, while one that is missing, not a number or above 65535
        // becomes 100: "1;20000" gives 10000, and "1;70000" gives 100.
        c.osc9_1.duration =
            decimal(all.subspan(2), 65535, v) ? uint16_t(v > 10000 ? 10000 : v) : uint16_t(100);
        return &c;
    }
    if (startsWith(all, "2;")) return textAfter(p, Kind::osc9_2, 2);
    if (startsWith(all, "3;")) {
        // A bare "3;" is kept apart from one with text through `has_text`, so a consumer can tell
        // the two without looking at the length.
        if (all.size() == 2) {
            c.kind = Kind::osc9_3;
            c.osc9_3.text = emptyBytes();
            c.osc9_3.has_text = 0;
            return &c;
        }
        Command *r = textAfter(p, Kind::osc9_3, 2);
        if (r != nullptr) r->osc9_3.has_text = 1;
        return r;
    }
    // A payload that fails this test, such as "4;7", is not refused. It falls through to the end
    // and becomes the body of a notification.
    if (startsWith(all, "4;") && all.size() >= 3 && all[2] >= '0' && all[2] <= '4')
        return progress(p, all);
    if (startsWith(all, "5")) {
        c.kind = Kind::osc9_5;
        return &c;
    }
    if (startsWith(all, "6;")) return textAfter(p, Kind::osc9_6, 2);
    if (startsWith(all, "7;")) return textAfter(p, Kind::osc9_7, 2);
    if (startsWith(all, "8;")) return textAfter(p, Kind::osc9_8, 2);
    if (startsWith(all, "9;")) return textAfter(p, Kind::report_pwd, 2);
    // A bare "10" gives the same result as "10;1". The size test keeps longer texts that begin
    // with "10" for the next check or for the notification.
    if (all.size() == 2 && startsWith(all, "10")) {
        c.kind = Kind::osc9_10;
        c.osc9_10.first = {true, true};
        c.osc9_10.second = {true, true};
        return &c;
    }
    if (startsWith(all, "10;") && all.size() >= 4 && all[3] >= '0' && all[3] <= '3') {
        c.kind = Kind::osc9_10;
        switch (all[3]) {
        case '0':
            c.osc9_10.first = {true, false};
            c.osc9_10.second = {true, false};
            break;
        case '1':
            c.osc9_10.first = {true, true};
            c.osc9_10.second = {true, true};
            break;
        case '2':
            c.osc9_10.first = {false, false};
            c.osc9_10.second = {true, false};
            break;
        default:
            c.osc9_10.first = {false, false};
            c.osc9_10.second = {true, true};
            break;
        }
        return &c;
    }
    if (startsWith(all, "11;")) return textAfter(p, Kind::osc9_11, 3);
    if (startsWith(all, "12")) {
        c.kind = Kind::semantic_prompt;
        c.semantic_prompt.kind = semantic_prompt::Kind::A;
        c.semantic_prompt.options = emptyBytes();
        return &c;
    }
    // Anything else is a notification with no title.
    Bytes body;
    // The whole payload is the body, including any leading digits that looked like a subcommand
    // but matched none of the checks above.
    if (!terminated(p, body)) return p.reject();
    c.kind = Kind::show_desktop_notification;
    c.show_desktop_notification.title = emptyBytes();
    c.show_desktop_notification.body = body;
    return &c;
}

} // namespace osc9

namespace semantic_prompt {

osc::Command *parse(Parser &p) {
    if (!p.capturing() || p.payload().empty()) return p.reject();
    const std::span<const uint8_t> all = p.payload();
    // The position of a letter in this string is cast to the enum further down, so the order must
    // match semantic_prompt::Kind: 'L' is 0, 'A' is 1, 'D' is 7. Reordering either one alone would
    // silently change the meaning of the marks.
    static constexpr std::string_view kLetters = "LANPBICD";
    const size_t k = kLetters.find(char(all[0]));
    if (k == std::string_view::npos) return p.reject();
    // 'L' takes no options, so even "L;" is refused, while "A;" is accepted with empty options.
    if (all[0] == 'L' && all.size() != 1) return p.reject();
    Bytes options = emptyBytes();
    if (all.size() > 1) {
        if (all[1] != ';') return p.reject();
        // The options are a raw slice with no NUL appended, so readers must go by the length.
        options = Bytes{all.data() + 2, all.size() - 2};
    }
    p.command.kind = osc::Kind::semantic_prompt;
    p.command.semantic_prompt.kind = semantic_prompt::Kind(k);
    p.command.semantic_prompt.options = options;
    return &p.command;
}

} // namespace semantic_prompt

namespace rxvt_extension {

osc::Command *parse(Parser &p) {
    Bytes all;
    if (!terminated(p, all)) return p.reject();
    auto *base = const_cast<uint8_t *>(all.ptr);
    uint8_t *end = base + all.len;
    auto *first = const_cast<uint8_t *>(find(base, end, ';'));
    if (first == nullptr) return p.reject();
    const std::string_view extension(reinterpret_cast<const char *>(base), size_t(first - base));
    if (extension != "notify") {
        log::warn("osc_rxvt_extension",
                  [&](log::Message &m) { m.text("unknown rxvt extension: ").text(extension); });
        return p.reject();
    }
    // The search for the title's end starts after the first ";", and the body runs to the end of
    // the payload. "notify;a;b;c" gives title "a" and body "b;c".
    auto *second = const_cast<uint8_t *>(find(first + 1, end, ';'));
    if (second == nullptr) {
        log::warn("osc_rxvt_extension",
                  [&](log::Message &m) { m.text("rxvt notify extension is missing the title"); });
        return p.reject();
    }
    *second = 0;
    p.command.kind = Kind::show_desktop_notification;
    p.command.show_desktop_notification.title = Bytes{first + 1, size_t(second - (first + 1))};
    p.command.show_desktop_notification.body = Bytes{second + 1, size_t(end - (second + 1))};
    return &p.command;
}

} // namespace rxvt_extension

namespace iterm2 {

namespace {

// Recognised and, apart from Copy and CurrentDir, dropped.
constexpr std::array<std::string_view, 35> kKeys = {
    "AddAnnotation",
    "AddHiddenAnnotation",
    "Block",
    "Button",
    "ClearCapturedOutput",
    "ClearScrollback",
    "Copy",
    "CopyToClipboard",
    "CurrentDir",
    "CursorShape",
    "Custom",
    "Disinter",
    "EndCopy",
    "File",
    "FileEnd",
    "FilePart",
    "HighlightCursorLine",
    "MultipartFile",
    "OpenURL",
    "PopKeyLabels",
    "PushKeyLabels",
    "RemoteHost",
    "ReportCellSize",
    "ReportVariable",
    "RequestAttention",
    "RequestUpload",
    "SetBackgroundImageFile",
    "SetBadgeFormat",
    "SetColors",
    "SetKeyLabel",
    "SetMark",
    "SetProfile",
    "SetUserVar",
    "StealFocus",
    "UnicodeVersion",
};

// The listed key equal to `key` without regard to ASCII case; only keys of
// the same length are compared.
std::optional<std::string_view> lookup(std::string_view key) {
    // The table's own spelling is returned, not the input's, which lets parse compare the result
    // exactly: "copy" and "COPY" both come back as "Copy".
    for (std::string_view k : kKeys)
        if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return k;
    return std::nullopt;
}

osc::Command *none(Parser &p) {
    // Not a refusal: the parser's state stays as it was.
    std::memset(static_cast<void *>(&p.command), 0, sizeof(p.command));
    return nullptr;
}

} // namespace

osc::Command *parse(Parser &p) {
    Bytes all;
    if (!terminated(p, all)) return p.reject();
    auto *base = const_cast<uint8_t *>(all.ptr);
    uint8_t *end = base + all.len;
    auto *eq = const_cast<uint8_t *>(find(base, end, '='));
    // Without an "=" the whole payload is the key. The view is bounded by length, so writing the
    // NUL over the "=" afterwards does not affect it.
    std::string_view key(reinterpret_cast<const char *>(base), size_t((eq ? eq : end) - base));
    Bytes value{};
    const bool has_value = eq != nullptr;
    if (has_value) {
        *eq = 0;
        value = Bytes{eq + 1, size_t(end - (eq + 1))};
    }
    const auto known = lookup(key);
    if (!known) return none(p);
    if (*known == "Copy") {
        // The value must be ":" followed by at least one byte, and ":?" is excluded. "Copy=:QQ=="
        // yields the data "QQ=="; only the first "=" splits key from value, so base64 padding
        // survives.
        if (!has_value || value.len < 2 || value.ptr[0] != ':' || value.view() == ":?")
            return none(p);
        p.command.kind = Kind::clipboard_contents;
        p.command.clipboard_contents.data = Bytes{value.ptr + 1, value.len - 1};
        p.command.clipboard_contents.kind = 'c';
        p.command.clipboard_contents.terminator = Terminator::st;
        return &p.command;
    }
    if (*known == "CurrentDir") {
        if (!has_value || value.empty()) return none(p);
        p.command.kind = Kind::report_pwd;
        p.command.text.text = value;
        return &p.command;
    }
    return none(p);
}

} // namespace iterm2

namespace hierarchical_context {

namespace {
constexpr std::string_view kScope = "osc_hierarchical_context";
constexpr size_t kMaxIdBytes = 64;
} // namespace

osc::Command *parse(Parser &p) {
    if (!p.capturing() || p.payload().empty()) return p.reject();
    const std::span<const uint8_t> all = p.payload();
    ContextKind kind;
    size_t skip;
    // `skip` is the length of the matched prefix, and the id starts right after it. In
    // "start=abc;x=y" it is 6, the id is "abc" and the rest is "x=y".
    if (all.size() >= 6 && startsWith(all, "start=")) {
        kind = ContextKind::start;
        skip = 6;
    } else if (startsWith(all, "end=")) {
        kind = ContextKind::end;
        skip = 4;
    } else {
        log::warn(kScope, [&](log::Message &m) {
            // At most ten bytes of the payload go into the message, so a long payload cannot flood
            // the log.
            m.text("OSC 3008: expected 'start=' or 'end=' prefix, got: ")
                .bytes(all.data(), all.size() < 10 ? all.size() : 10);
        });
        return p.reject();
    }
    if (all.size() == skip) {
        log::warn(kScope, [&](log::Message &m) { m.text("OSC 3008: missing context ID"); });
        return p.reject();
    }
    const uint8_t *id = all.data() + skip;
    const uint8_t *end = all.data() + all.size();
    const uint8_t *semi = find(id, end, ';');
    const size_t id_len = size_t((semi ? semi : end) - id);
    // The lower bound still matters after the check above: "end=;x" is longer than its prefix but
    // has an id of length 0.
    if (id_len < 1 || id_len > kMaxIdBytes) {
        log::warn(kScope, [&](log::Message &m) {
            m.text("OSC 3008: context ID length ")
                .number(id_len)
                .text(" out of range (1-")
                .number(kMaxIdBytes)
                .text(")");
        });
        return p.reject();
    }
    for (size_t i = 0; i < id_len; ++i) {
        // Only printable ASCII, space included, is allowed in an id. The rest after the ";" is
        // passed on without this check.
        if (id[i] < 0x20 || id[i] > 0x7E) {
            log::warn(kScope, [&](log::Message &m) {
                m.text("OSC 3008: invalid character 0x").hex(id[i]).text(" in context ID");
            });
            return p.reject();
        }
    }
    p.command.kind = Kind::hierarchical_context;
    // Both slices point into the capture and have no NUL after them, so they are bounded by length
    // alone and last until the parser is reset.
    p.command.hierarchical_context.id = Bytes{id, id_len};
    p.command.hierarchical_context.rest =
        semi ? Bytes{semi + 1, size_t(end - (semi + 1))} : emptyBytes();
    p.command.hierarchical_context.kind = kind;
    return &p.command;
}

} // namespace hierarchical_context

} // namespace terminal::osc::parsers
