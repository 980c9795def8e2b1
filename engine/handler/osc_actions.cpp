// The handler's OSC entries: the title and working directory it stores, the
// hyperlink it starts, the colours it sets and reports (OSC 4/5/10-19/104/
// 105/110-119 and OSC 21), the clipboard it hands to the host (OSC 52), the
// prompt marks it applies and reports (OSC 133) and the program status it
// passes on or answers (OSC 7501).
//
// Every payload here is program output: lengths are bounded before anything
// is stored, and every reply is built whole and leaves in one write-pty call,
// so a program never reads half an answer.
#include <cstring>

#include "handler/reply.h"
#include "handler/stream_terminal.h"
#include "lib/log.h"
#include "stream/utf8_simd.h"
#include "terminal/kitty/color.h"

namespace terminal::stream_terminal {

using stream::Tag;

namespace {

constexpr size_t kMaxTitleBytes = 1024;
constexpr size_t kMaxPwdBytes = 4096;
// Enough for a dozen colour reports on the stack; longer lists of queries
// grow into the active screen's allocator.
constexpr size_t kColorReplyStackBytes = 1024;
// A short clipboard answer (about 180 bytes of text) stays on the stack.
constexpr size_t kClipboardReplyStackBytes = 256;

constexpr std::string_view kTextPlain = "text/plain";
constexpr std::string_view kClipboardTextTypes[] = {
    "text/plain", "text/plain;charset=utf-8", "UTF8_STRING", "TEXT", "STRING",
};

constexpr std::string_view kProgramStatusAnswerBel =
    "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\x07";
constexpr std::string_view kProgramStatusAnswerSt =
    "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\x1b\\";

std::string_view view(Bytes b) { return {reinterpret_cast<const char *>(b.data()), b.size()}; }

std::string_view terminatorText(osc::Terminator t) {
    return t == osc::Terminator::bel ? std::string_view("\x07") : std::string_view("\x1b\\");
}

// The reply buffers fail only when they cannot grow.
lib::Error replyError(lib::Error e) {
    return e == lib::Error::WriteFailed ? lib::Error::OutOfMemory : e;
}

void warnTruncated(std::string_view what, size_t len, size_t max) {
    log::emit(log::Level::warn, kLogScope, [&](log::Message &m) {
        m.text(what).number(len).text(" exceeds max length ").number(max).text(", truncating");
    });
}

void warn(std::string_view text) { log::line(log::Level::warn, kLogScope, text); }
// The colour reports, the clipboard read reply, the clipboard write buffer
// and the command line name their error bare, without the "error." prefix
// other lines put in front of it.
void warnBare(std::string_view text, lib::Error e) {
    log::emit(log::Level::warn, kLogScope,
              [&](log::Message &m) { m.text(text).text(lib::errorName(e)); });
}
// The buffers of a clipboard write and of a command line are only ever
// short of memory.
void warnOutOfMemory(std::string_view text) { warnBare(text, lib::Error::OutOfMemory); }

// ---------------------------------------------------------------------------
// Colour reports

// Two lowercase hex digits per channel: "rgb:rr/gg/bb".
lib::Status encodeRgb8(lib::Writer &w, color::RGB c) {
    constexpr char kHex[] = "0123456789abcdef";
    const char text[] = {'r',
                         'g',
                         'b',
                         ':',
                         kHex[c.r >> 4],
                         kHex[c.r & 15],
                         '/',
                         kHex[c.g >> 4],
                         kHex[c.g & 15],
                         '/',
                         kHex[c.b >> 4],
                         kHex[c.b & 15]};
    return w.write(std::string_view(text, sizeof text));
}

lib::Status appendXtermReport(lib::Writer &w, std::string_view prefix, uint8_t number, color::RGB c,
                              std::string_view terminator) {
    if (auto st = w.write(prefix); !st.ok()) return st;
    if (auto st = w.printDecimal(number); !st.ok()) return st;
    if (auto st = w.writeByte(';'); !st.ok()) return st;
    if (auto st = c.encodeRgb16(w); !st.ok()) return st;
    return w.write(terminator);
}

void setPaletteEntry(Terminal &t, uint8_t i, color::RGB c) {
    t.flags.setPaletteChanged(true);
    t.palette.current[i] = c;
    t.palette.mask.set(i);
}

void resetPaletteEntry(Terminal &t, uint8_t i) {
    t.flags.setPaletteChanged(true);
    t.palette.current[i] = (*t.palette.default_palette)[i];
    t.palette.mask.reset(i);
}

// The dynamic colour an OSC number 10-12 names; null for any other.
color::DynamicRGB *dynamicColor(Terminal &t, uint8_t number) {
    switch (number) {
    case 10:
        return &t.foreground;
    case 11:
        return &t.background;
    case 12:
        return &t.cursor_color;
    default:
        return nullptr;
    }
}

// The dynamic colour a kitty key names (foreground, background, cursor);
// null for the named colours the terminal does not keep.
color::DynamicRGB *kittyDynamicColor(Terminal &t, uint8_t kind) {
    using K = kitty::color::Kind;
    switch (K(kind)) {
    case K::foreground:
        return &t.foreground;
    case K::background:
        return &t.background;
    case K::cursor:
        return &t.cursor_color;
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Clipboard

// Standard base64 with "=" padding, written three input bytes at a time
// through a small stack chunk.
lib::Status writeBase64(lib::Writer &w, Bytes in) {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char chunk[256];
    size_t n = 0;
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        chunk[n++] = kAlphabet[v >> 18];
        chunk[n++] = kAlphabet[(v >> 12) & 63];
        chunk[n++] = kAlphabet[(v >> 6) & 63];
        chunk[n++] = kAlphabet[v & 63];
        if (n == sizeof chunk) {
            if (auto st = w.write(std::string_view(chunk, n)); !st.ok()) return st;
            n = 0;
        }
    }
    if (const size_t rest = in.size() - i; rest > 0) {
        const uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        chunk[n++] = kAlphabet[v >> 18];
        chunk[n++] = kAlphabet[(v >> 12) & 63];
        chunk[n++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        chunk[n++] = '=';
    }
    return w.write(std::string_view(chunk, n));
}

bool isClipboardText(Bytes mime) {
    for (std::string_view t : kClipboardTextTypes)
        if (view(mime) == t) return true;
    return false;
}

uint32_t clipboardKind(uint8_t letter) {
    switch (letter) {
    case 's':
        return 1;
    case 'p':
        return 2;
    default:
        return 0;
    }
}

// The decoded length a base64 text of `len` bytes with `pads` "=" must give:
// anything else means the decoder skipped or refused part of it.
bool decodedLengthMatches(size_t len, size_t pads, size_t decoded) {
    const size_t groups = len / 4 * 3;
    switch (len % 4) {
    case 0:
        return decoded == groups - pads;
    case 2:
        return decoded == groups + 1;
    case 3:
        return decoded == groups + 2;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Semantic prompt

int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A shell-quoted command line: bare, '...' or $'...', with backslash escapes
// in all three. Writes into `out` (at least as long as `value`) and returns
// the length, or nothing for a value that breaks the quoting or holds an
// unknown escape.
std::optional<size_t> decodeCmdline(std::string_view value, uint8_t *out) {
    if (value.size() >= 2 && value.starts_with("$'")) {
        if (value.size() <= 2 || value.back() != '\'') return std::nullopt;
        value = value.substr(2, value.size() - 3);
    } else if (value.starts_with('\'')) {
        if (value.size() < 2 || value.back() != '\'') return std::nullopt;
        value = value.substr(1, value.size() - 2);
    }
    size_t n = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '\\') {
            out[n++] = uint8_t(c);
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
        case ' ':
        case '"':
        case '$':
        case '\'':
        case '\\':
            out[n++] = uint8_t(value[i]);
            break;
        case 'e':
            out[n++] = 0x1b;
            break;
        case 'n':
            out[n++] = '\n';
            break;
        case 'r':
            out[n++] = '\r';
            break;
        case 't':
            out[n++] = '\t';
            break;
        case 'v':
            out[n++] = 0x0b;
            break;
        default:
            return std::nullopt;
        }
    }
    return n;
}

// A percent-encoded command line; "+" stays "+".
std::optional<size_t> decodeCmdlineUrl(std::string_view value, uint8_t *out) {
    size_t n = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out[n++] = uint8_t(value[i]);
            continue;
        }
        if (i + 2 >= value.size()) return std::nullopt;
        const int hi = hexValue(uint8_t(value[i + 1]));
        const int lo = hexValue(uint8_t(value[i + 2]));
        if (hi < 0 || lo < 0) return std::nullopt;
        out[n++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    return n;
}

// The exit status of "D;<status>...": a signed 32-bit decimal and nothing
// else in the first entry.
std::optional<int32_t> exitStatus(std::string_view options) {
    const std::string_view first = options.substr(0, options.find(';'));
    size_t i = 0;
    bool negative = false;
    if (i < first.size() && (first[i] == '+' || first[i] == '-')) negative = first[i++] == '-';
    if (i == first.size()) return std::nullopt;
    int64_t v = 0;
    for (; i < first.size(); ++i) {
        const char c = first[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > int64_t{INT32_MAX} + 1) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
    return int32_t(v);
}

} // namespace

// ---------------------------------------------------------------------------
// Title, working directory, hyperlink

void Handler::windowTitle(Bytes title) {
    if (title.size() > kMaxTitleBytes) {
        warnTruncated("title length ", title.size(), kMaxTitleBytes);
        // The stream admits only valid UTF-8 titles: step back over the
        // continuation bytes at the limit so the stored title never ends in
        // half a character.
        size_t cut = kMaxTitleBytes;
        while (cut > 0 && (title[cut] & 0xC0) == 0x80)
            --cut;
        title = title.first(cut);
    }
    if (auto st = terminal.setTitle(view(title)); !st.ok()) {
        vtFailed(Tag::window_title, st.error());
        return;
    }
    if (effects.title_changed) callEffect(effects.title_changed);
}

void Handler::reportPwd(Bytes url) {
    if (url.size() > kMaxPwdBytes) {
        warnTruncated("pwd url length ", url.size(), kMaxPwdBytes);
        url = url.first(kMaxPwdBytes);
    }
    if (auto st = terminal.setPwd(view(url)); !st.ok()) {
        vtFailed(Tag::report_pwd, st.error());
        return;
    }
    if (effects.pwd_changed) callEffect(effects.pwd_changed);
}

void Handler::startHyperlink(const stream::Action &a) {
    std::optional<std::string_view> id;
    if (a.flag) id = view(a.text2);
    if (auto st = terminal.activeScreen().startHyperlink(view(a.text), id); !st.ok())
        vtFailed(Tag::start_hyperlink, st.error());
}

// ---------------------------------------------------------------------------
// Colours

void Handler::colorOperation(const osc::ColorOperation &op) {
    using osc::parsers::color::Operation;
    using osc::parsers::color::Request;
    using osc::parsers::color::TargetKind;
    const auto &requests = op.requests;
    if (requests.empty()) return;
    Terminal &t = terminal;
    const std::string_view terminator = terminatorText(op.terminator);
    GrowingReply<kColorReplyStackBytes> reply(t.allocator());
    for (size_t i = 0; i < requests.size(); ++i) {
        const Request &r = requests.at(i);
        if (r.op == Operation::reset_special) continue;
        if (r.op == Operation::reset_palette) {
            if (t.palette.mask.none()) continue;
            for (size_t k = 0; k < 256; ++k)
                if (t.palette.mask.test(k)) resetPaletteEntry(t, uint8_t(k));
            t.palette.mask.reset();
            continue;
        }
        // Special colours and OSC 13-19 name colours this terminal does not
        // keep: neither stored nor answered.
        if (r.target.kind == TargetKind::special) continue;
        color::DynamicRGB *dynamic = nullptr;
        if (r.target.kind == TargetKind::dynamic) {
            dynamic = dynamicColor(t, r.target.value);
            if (!dynamic) continue;
        }
        const color::RGB rgb{r.r, r.g, r.b};
        switch (r.op) {
        case Operation::set:
            if (dynamic)
                dynamic->override_ = rgb;
            else
                setPaletteEntry(t, r.target.value, rgb);
            break;
        case Operation::reset:
            if (dynamic)
                dynamic->override_.reset();
            else
                resetPaletteEntry(t, r.target.value);
            break;
        case Operation::query: {
            if (!canReply()) break;
            std::optional<color::RGB> value;
            if (!dynamic)
                value = t.palette.current[r.target.value];
            else if (r.target.value == 12 && !dynamic->get())
                value = t.foreground.get();
            else
                value = dynamic->get();
            if (!value) break;
            const lib::Status st =
                dynamic ? appendXtermReport(reply, "\x1b]", r.target.value, *value, terminator)
                        : appendXtermReport(reply, "\x1b]4;", r.target.value, *value, terminator);
            if (!st.ok()) {
                warnBare("error reporting OSC color err=", replyError(st.error()));
                return;
            }
            break;
        }
        default:
            break;
        }
    }
    if (reply.buffered() > 0) writePty(reply.finish());
}

void Handler::kittyColorReport(const osc::KittyColorReport &report) {
    using kitty::color::OSC::Action;
    using kitty::color::OSC::Key;
    using kitty::color::OSC::Request;
    if (report.len == 0) return;
    Terminal &t = terminal;
    const auto *requests = static_cast<const Request *>(report.requests);
    GrowingReply<kColorReplyStackBytes> reply(t.allocator());
    auto fail = [&](lib::Status st) {
        warnBare("error reporting Kitty colors err=", replyError(st.error()));
    };
    for (size_t i = 0; i < report.len; ++i) {
        const Request &r = requests[i];
        const bool palette = r.key.tag == Key::Tag::palette;
        color::DynamicRGB *dynamic = palette ? nullptr : kittyDynamicColor(t, r.key.value);
        switch (r.action) {
        case Action::set:
            if (palette)
                setPaletteEntry(t, r.key.value, r.rgb);
            else if (dynamic)
                dynamic->override_ = r.rgb;
            break;
        case Action::reset:
            if (palette)
                resetPaletteEntry(t, r.key.value);
            else if (dynamic)
                dynamic->override_.reset();
            break;
        case Action::query: {
            if (!canReply() || (!palette && !dynamic)) break;
            const std::optional<color::RGB> value =
                palette ? std::optional<color::RGB>(t.palette.current[r.key.value])
                        : dynamic->get();
            lib::Status st;
            if (reply.buffered() == 0) st = reply.write("\x1b]21");
            if (st.ok()) st = reply.writeByte(';');
            if (st.ok())
                st = palette ? reply.printDecimal(r.key.value)
                             : reply.write(kitty::color::kKindNames[r.key.value]);
            if (st.ok()) st = reply.writeByte('=');
            if (st.ok() && value) st = encodeRgb8(reply, *value);
            if (!st.ok()) {
                fail(st);
                return;
            }
            break;
        }
        }
    }
    if (reply.buffered() == 0) return;
    if (auto st = reply.write(terminatorText(report.terminator)); !st.ok()) {
        fail(st);
        return;
    }
    writePty(reply.finish());
}

// ---------------------------------------------------------------------------
// Clipboard

void Handler::ignoreWriteReply(void *, const ClipboardWriteReply &) {}

lib::Status Handler::ClipboardReadState::respond(Bytes contents) {
    GrowingReply<kClipboardReplyStackBytes> reply(handler->terminal.allocator());
    constexpr char kLetters[] = {'c', 's', 'p'};
    lib::Status st = reply.write("\x1b]52;");
    if (st.ok()) st = reply.writeByte(kLetters[kind < 3 ? kind : 0]);
    if (st.ok()) st = reply.writeByte(';');
    if (st.ok()) st = writeBase64(reply, contents);
    if (st.ok()) st = reply.write(bel ? std::string_view("\x07") : std::string_view("\x1b\\"));
    if (!st.ok()) return replyError(st.error());
    handler->writePty(reply.finish());
    return {};
}

void Handler::ClipboardReadState::reply(void *context, const ClipboardReadReply &answer) {
    auto &state = *static_cast<ClipboardReadState *>(context);
    if (state.replied) {
        warn("clipboard read replied more than once, ignoring");
        return;
    }
    // The first text item in the host's order; any other answer is empty.
    Bytes contents;
    if (answer.result == ClipboardReadReply::Result::data) {
        for (const ClipboardItem &item : answer.items) {
            if (isClipboardText(item.mime)) {
                contents = item.data;
                break;
            }
        }
    }
    if (auto st = state.respond(contents); st.ok())
        state.replied = true;
    else
        warnBare("error replying to clipboard read err=", st.error());
}

void Handler::clipboardContents(const stream::Action &a) {
    const uint32_t kind = clipboardKind(a.byte);
    const Bytes data = a.text;
    if (data.size() == 1 && data[0] == '?') {
        if (!effects.clipboard_read) return;
        ClipboardReadState state{this, kind, a.terminator == osc::Terminator::bel, false};
        const Bytes mime_types[] = {bytesOf(kTextPlain)};
        ClipboardReadRequest request;
        request.mime_types = mime_types;
        request.reply_context = &state;
        request.reply = &ClipboardReadState::reply;
        request.clipboard = ClipboardKind(kind);
        callEffect(effects.clipboard_read, request);
        // A host that did not answer in time still leaves the program an
        // answer to read, so it never waits for one.
        if (!state.replied) {
            if (auto st = state.respond({}); !st.ok())
                warnBare("error replying to clipboard read err=", st.error());
        }
        return;
    }

    if (!effects.clipboard_write) return;
    ClipboardWriteRequest request;
    request.reply_context = this;
    request.reply = &ignoreWriteReply;
    request.clipboard = ClipboardKind(kind);
    if (data.empty()) {
        callEffect(effects.clipboard_write, request);
        return;
    }
    const lib::allocator::Allocator &alloc = terminal.allocator();
    const size_t cap = rezeded_simd_base64_max_length(data.data(), data.size());
    uint8_t *buf = nullptr;
    if (cap > 0) {
        buf = static_cast<uint8_t *>(alloc.alloc(cap, 0));
        if (!buf) {
            warnOutOfMemory("error handling clipboard operation err=");
            return;
        }
    }
    // The decoder forgives white space and missing padding; a clipboard
    // write is taken only when it is plain base64 whose length agrees with
    // what it decodes to.
    const size_t len = data.size();
    size_t pads = 0;
    if (data[len - 1] == '=') pads = len >= 2 && data[len - 2] == '=' ? 2 : 1;
    const bool length_ok = pads > 0 ? len % 4 == 0 : len % 4 != 1;
    const int64_t decoded =
        length_ok && buf ? rezeded_simd_base64_decode(data.data(), data.size(), buf) : -1;
    if (decoded < 0 || !decodedLengthMatches(len, pads, size_t(decoded))) {
        warn("OSC 52 clipboard write is not valid base64, ignoring");
        if (buf) alloc.free(buf, cap, 0);
        return;
    }
    const ClipboardItem item{bytesOf(kTextPlain), Bytes(buf, size_t(decoded))};
    request.items = std::span<const ClipboardItem>(&item, 1);
    callEffect(effects.clipboard_write, request);
    alloc.free(buf, cap, 0);
}

// ---------------------------------------------------------------------------
// Semantic prompt, program status

void Handler::semanticPrompt(const osc::parsers::semantic_prompt::Command &command) {
    using osc::parsers::semantic_prompt::Command;
    using osc::parsers::semantic_prompt::Kind;
    if (auto st = terminal.semanticPrompt(command); !st.ok()) {
        vtFailed(Tag::semantic_prompt, st.error());
        return;
    }
    if (!effects.semantic_prompt) return;
    SemanticPromptEvent event;
    switch (command.kind) {
    case Kind::L:
        return;
    case Kind::A:
    case Kind::N:
    case Kind::P:
        event.event_kind = 1;
        if (const auto k = Command::readOption(command.options)) event.prompt_kind = uint32_t(*k);
        break;
    case Kind::B:
    case Kind::I:
        event.event_kind = 2;
        break;
    case Kind::C: {
        event.event_kind = 3;
        const osc::Bytes options = command.options;
        if (options.len == 0) break;
        const lib::allocator::Allocator &alloc = terminal.allocator();
        auto *buf = static_cast<uint8_t *>(alloc.alloc(options.len, 0));
        if (!buf) {
            warnOutOfMemory("error allocating semantic prompt command line err=");
            break;
        }
        // Decoding only ever shortens, so the option text's length bounds
        // the command line.
        std::optional<size_t> len;
        if (const auto cmdline = Command::option(options, "cmdline"))
            len = decodeCmdline(*cmdline, buf);
        else if (const auto url = Command::option(options, "cmdline_url"))
            len = decodeCmdlineUrl(*url, buf);
        if (len) event.command_line = Bytes(buf, *len);
        callEffect(effects.semantic_prompt, event);
        alloc.free(buf, options.len, 0);
        return;
    }
    case Kind::D:
        event.event_kind = 4;
        event.exit_status = exitStatus(command.options.view());
        if (const auto err = Command::option(command.options, "err"))
            event.error_text = bytesOf(*err);
        break;
    }
    callEffect(effects.semantic_prompt, event);
}

void Handler::programStatus(const osc::parsers::program_status::Command &command) {
    using osc::parsers::program_status::Variant;
    if (command.variant == Variant::report) {
        if (effects.program_status)
            callEffect(effects.program_status,
                       ProgramStatusReport{command.text.span(), uint32_t(command.state)});
        return;
    }
    // Only a host that takes reports advertises them.
    if (!effects.program_status) return;
    // A string literal: the zero after the reply is its terminating NUL.
    writePty(bytesOf(command.terminator == osc::Terminator::bel ? kProgramStatusAnswerBel
                                                                : kProgramStatusAnswerSt));
}

} // namespace terminal::stream_terminal
