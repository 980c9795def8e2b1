// The two device control strings the handler answers: DECRQSS (DCS $ q),
// which asks for the sequence that would set the SGR attributes, the
// scrolling margins or the cursor style, and XTGETTCAP (DCS + q), which asks
// for terminfo capabilities by their hex-encoded names. Every other DCS is
// dropped.
//
// The payload arrives a byte at a time between the hook and the unhook. A
// DECRQSS keeps at most two bytes inline; an XTGETTCAP request grows a
// buffer of the active screen's allocator up to `xtgettcap_max_bytes`, and
// the buffer is the handler's until the unhook (or a put failure, or the
// handler's end).
#include <cstring>

#include "handler/reply.h"
#include "handler/reply_format.h"
#include "handler/stream_terminal.h"
#include "handler/xtgettcap.h"
#include "lib/log.h"

namespace terminal::stream_terminal {

using stream::Tag;

namespace {

constexpr std::string_view kDcsScope = "terminal_dcs";
// "TN" in hex: answered from the host's terminal name, not the table.
constexpr std::string_view kTerminalNameKey = "544E";

void logHeader(log::Message &m, const stream::Action &a) {
    m.text(".{ .intermediates = { ");
    for (size_t i = 0; i < a.intermediates.size(); ++i) {
        if (i) m.text(", ");
        m.number(a.intermediates[i]);
    }
    m.text(" }, .params = { ");
    for (size_t i = 0; i < a.params.size(); ++i) {
        if (i) m.text(", ");
        m.number(a.params[i]);
    }
    m.text(" }, .final = ").number(a.final).text(" }");
}

// The SGR sequence that sets `s`, underline colour aside.
void formatSgr(ReplyFormat &f, const style::Style &s) {
    using F = style::Style::Flags;
    using Underline = style::Style::Underline;
    f.text("0");
    if (s.flags & F::bold) f.text(";1");
    if (s.flags & F::faint) f.text(";2");
    if (s.flags & F::italic) f.text(";3");
    switch (const Underline u = s.underline()) {
    case Underline::none:
        break;
    case Underline::single:
        f.text(";4");
        break;
    default:
        f.text(";4:").decimal(uint8_t(u));
        break;
    }
    if (s.flags & F::overline) f.text(";53");
    if (s.flags & F::blink) f.text(";5");
    if (s.flags & F::inverse) f.text(";7");
    if (s.flags & F::invisible) f.text(";8");
    if (s.flags & F::strikethrough) f.text(";9");
    const auto color = [&](const style::Style::Color &c, std::string_view basic,
                           std::string_view bright, std::string_view extended) {
        using Kind = style::Style::Color::Kind;
        if (c.kind == Kind::palette) {
            const uint8_t i = c.paletteIndex();
            if (i < 8)
                f.text(basic).decimal(i);
            else if (i < 16)
                f.text(bright).decimal(i - 8u);
            else
                f.text(extended).text(":5:").decimal(i);
        } else if (c.kind == Kind::rgb) {
            const color::RGB v = c.rgbValue();
            f.text(extended).text(":2::").decimal(v.r).text(":").decimal(v.g).text(":").decimal(
                v.b);
        }
    };
    color(s.fg_color, ";3", ";9", ";38");
    color(s.bg_color, ";4", ";10", ";48");
    f.text("m");
}

} // namespace

void Handler::dcsRelease(DcsState::Kind next) {
    DcsState::Xtgettcap &x = dcs.xtgettcap;
    if (x.cap != 0) x.alloc.free(x.data, x.cap, 0);
    x = DcsState::Xtgettcap{};
    dcs.kind = next;
}

void Handler::dcsHook(const stream::Action &a) {
    // A request still open is replaced; its buffer must not leak.
    dcsRelease(DcsState::Kind::ignore);
    const bool one = a.intermediates.size() == 1;
    if (one && a.intermediates[0] == '$' && a.final == 'q') {
        dcs.decrqss = DcsState::Decrqss{};
        dcs.kind = DcsState::Kind::decrqss;
        return;
    }
    if (one && a.intermediates[0] == '+' && a.final == 'q') {
        const lib::allocator::Allocator &alloc = terminal.allocator();
        auto *data = static_cast<uint8_t *>(alloc.alloc(DcsState::kXtgettcapInitialBytes, 0));
        if (!data) {
            log::line(
                log::Level::info, kDcsScope,
                "error initializing DCS hook, will ignore hook err=", lib::Error::OutOfMemory);
            return;
        }
        dcs.xtgettcap = {alloc, data, 0, DcsState::kXtgettcapInitialBytes};
        dcs.kind = DcsState::Kind::xtgettcap;
        return;
    }
    log::emit(log::Level::info, kDcsScope, [&](log::Message &m) {
        m.text("unknown DCS hook: ");
        logHeader(m, a);
    });
}

void Handler::dcsPut(uint8_t byte) {
    lib::Error error = lib::Error::OutOfMemory;
    switch (dcs.kind) {
    case DcsState::Kind::inactive:
    case DcsState::Kind::ignore:
        return;
    case DcsState::Kind::decrqss: {
        DcsState::Decrqss &d = dcs.decrqss;
        if (d.len < d.data.size()) {
            d.data[d.len++] = byte;
            return;
        }
        error = lib::Error::OutOfMemory;
        break;
    }
    case DcsState::Kind::xtgettcap: {
        DcsState::Xtgettcap &x = dcs.xtgettcap;
        // The limit holds whatever the buffer's capacity: a host may set it
        // below the first allocation.
        if (x.len >= xtgettcap_max_bytes) {
            error = lib::Error::OutOfMemory;
            break;
        }
        if (x.len < x.cap) {
            x.data[x.len++] = byte;
            return;
        }
        const size_t grown = std::min<uint64_t>(x.cap * 2, xtgettcap_max_bytes);
        auto *fresh = static_cast<uint8_t *>(x.alloc.alloc(grown, 0));
        if (!fresh) {
            error = lib::Error::WriteFailed;
            break;
        }
        std::memcpy(fresh, x.data, x.len);
        x.alloc.free(x.data, x.cap, 0);
        x.data = fresh;
        x.cap = grown;
        x.data[x.len++] = byte;
        return;
    }
    }
    log::line(log::Level::info, kDcsScope, "error putting byte into DCS handler err=", error);
    dcsRelease(DcsState::Kind::ignore);
}

void Handler::dcsUnhook() {
    switch (dcs.kind) {
    case DcsState::Kind::inactive:
    case DcsState::Kind::ignore:
        dcs.kind = DcsState::Kind::inactive;
        return;
    case DcsState::Kind::decrqss: {
        const DcsState::Decrqss request = dcs.decrqss;
        dcs.kind = DcsState::Kind::inactive;
        decrqssReply(request);
        return;
    }
    case DcsState::Kind::xtgettcap: {
        // Taken out of the handler first: an effect that feeds the stream a
        // new DCS must not find this buffer still attached.
        DcsState::Xtgettcap x = dcs.xtgettcap;
        dcs.xtgettcap = DcsState::Xtgettcap{};
        dcs.kind = DcsState::Kind::inactive;
        xtgettcapReply({x.data, x.len});
        x.alloc.free(x.data, x.cap, 0);
        return;
    }
    }
}

void Handler::decrqssReply(DcsState::Decrqss request) {
    const Terminal &t = terminal;
    const std::string_view asked(reinterpret_cast<const char *>(request.data.data()), request.len);
    // The setting is written after the validity digit, which depends on
    // whether there is one: build it first in its own buffer.
    FixedReply<255> setting;
    ReplyFormat s(setting);
    if (asked == "m") {
        formatSgr(s, t.activeScreen().cursor.style);
    } else if (asked == "r") {
        s.decimal(t.scrolling_region.top + 1u)
            .text(";")
            .decimal(t.scrolling_region.bottom + 1u)
            .text("r");
    } else if (asked == "s") {
        if (modes::getPacked(t.modes.current, 69))
            s.decimal(t.scrolling_region.left + 1u)
                .text(";")
                .decimal(t.scrolling_region.right + 1u)
                .text("s");
    } else if (asked == " q") {
        const bool blink = t.modeBit(mode_bit::kCursorBlink);
        unsigned n;
        switch (t.activeScreen().cursor.cursor_style) {
        case CursorStyle::underline:
            n = 3;
            break;
        case CursorStyle::bar:
            n = 5;
            break;
        default:
            n = 1;
            break;
        }
        s.decimal(blink ? n : n + 1).text(" q");
    }
    FixedReply<255> reply;
    ReplyFormat f(reply);
    if (s.status().ok()) {
        const Bytes body = setting.finish();
        f.text("\x1bP")
            .text(body.empty() ? "0" : "1")
            .text("$r")
            .bytes(body.data(), body.size())
            .text("\x1b\\");
    }
    const lib::Status built = s.status().ok() ? f.status() : s.status();
    if (!built.ok()) {
        vtFailed(Tag::dcs_unhook, built.error());
        return;
    }
    writePty(reply.finish());
}

void Handler::xtgettcapReply(std::span<uint8_t> names) {
    for (uint8_t &b : names)
        if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
    if (!canReply()) return;
    const std::string_view all(reinterpret_cast<const char *>(names.data()), names.size());
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(all.find(';', start), all.size());
        const std::string_view key = all.substr(start, end - start);
        if (key == kTerminalNameKey) {
            if (terminal_name && terminal_name->len != 0) {
                FixedReply<268> reply;
                ReplyFormat f(reply);
                const Bytes name = terminal_name->view();
                f.text("\x1bP1+r544E=").hexBytes(name.data(), name.size()).text("\x1b\\");
                sendReply(reply, f.status());
            }
        } else if (auto found = xtgettcap::lookup(key)) {
            writePty({reinterpret_cast<const uint8_t *>(found->data()), found->size()});
        }
        if (end == all.size()) break;
        start = end + 1;
    }
}

} // namespace terminal::stream_terminal
