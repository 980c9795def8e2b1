// The sub-parsers of the kitty family: colour control (OSC 21), text sizing
// (OSC 66), drag and drop (OSC 72), desktop notifications (OSC 99) and the
// clipboard (OSC 5522). The clipboard and drag-and-drop bodies are only cut
// at their first ";": their metadata is read where the command is carried
// out. Text sizing and notifications are checked here and then dropped by
// the stream.
#include <cstring>

#include "lib/log.h"
#include "stream/osc/parsers.h"
#include "terminal/kitty/color.h"

namespace terminal::osc::parsers {

namespace {

// Only reinterprets the bytes, so the view lives as long as the capture behind it.
std::string_view view(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char *>(b.data()), b.size()};
}

void warnLine(std::string_view scope, std::string_view text) {
    log::line(log::Level::warn, scope, text);
}

// Cuts the captured body at its first ";" into a kitty payload command.
osc::Command *splitPayload(Parser &p, Kind kind, Terminated terminator) {
    // Without a capture no ";" followed the number, so there is no body to cut.
    if (!p.capturing()) return p.reject();
    const std::span<const uint8_t> body = p.payload();
    // memchr is skipped for an empty body, whose data pointer may be null.
    const void *semi = body.empty() ? nullptr : std::memchr(body.data(), ';', body.size());
    KittyPayload c{};
    if (semi == nullptr) {
        c.metadata = Bytes{body.data(), body.size()};
        c.payload = emptyBytes();
    } else {
        // For "a=1;xyz" `at` is 3: metadata is "a=1" and payload is the 3 bytes after the
        // separator. Later ";" bytes stay in the payload.
        const size_t at = size_t(static_cast<const uint8_t *>(semi) - body.data());
        c.metadata = Bytes{body.data(), at};
        c.payload = Bytes{body.data() + at + 1, body.size() - at - 1};
        c.has_payload = true;
    }
    // Zero-length pieces are pointed at the shared empty string instead of into or past the body.
    // has_payload keeps its value, so "a=1;" still differs from "a=1".
    if (c.metadata.len == 0) c.metadata = emptyBytes();
    if (c.payload.len == 0) c.payload = emptyBytes();
    c.terminator = terminatorOf(terminator);
    p.command.kind = kind;
    // Only the clipboard and drag-and-drop parsers call this, so the else branch stands for
    // kitty_dnd. A new kind would need its own branch to fill the right union member.
    if (kind == Kind::kitty_clipboard)
        p.command.kitty_clipboard = c;
    else
        p.command.kitty_dnd = c;
    return &p.command;
}

// An empty string is not a number here, which keeps a missing value from being read as 0 by
// digitsValue.
bool isDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The value of a digit string, saturating at `cap` + 1 so that any run of
// digits above `cap` reads as out of range.
uint32_t digitsValue(std::string_view s, uint32_t cap) {
    uint32_t v = 0;
    for (char c : s) {
        v = v * 10 + uint32_t(c - '0');
        // Checked after each digit, so v never exceeds cap when it is multiplied. With cap 255,
        // "300" stops at 300 and returns 256, and a much longer run cannot wrap round into range.
        if (v > cap) return cap + 1;
    }
    return v;
}

} // namespace

namespace kitty_color {

namespace {

using terminal::kitty::color::OSC::Action;
using terminal::kitty::color::OSC::Key;
using terminal::kitty::color::OSC::Request;

constexpr std::string_view kScope = "osc_kitty_color";
// Every palette entry and named colour twice over, and a few more: what a
// program could sensibly ask in one sequence.
constexpr size_t kMaxRequests = 526;

// A growable array laid over the report inside the parser's command. It holds a reference, so each
// growth is visible in the command at once, and Parser::release can free the array from requests
// and capacity alone.
struct RequestArray {
    const lib::allocator::Allocator &alloc;
    KittyColorReport &report;

    Request *items() { return static_cast<Request *>(report.requests); }

    // Capacity goes 8, 16, 32 and so on to 512, and then 526 instead of 1024. At 526 entries it
    // cannot grow further, so the caller must check len against kMaxRequests before appending.
    [[nodiscard]] lib::Status append(const Request &r) {
        if (report.len == report.capacity) {
            size_t cap = report.capacity == 0 ? 8 : report.capacity * 2;
            if (cap > kMaxRequests) cap = kMaxRequests;
            constexpr uint8_t kAlign = lib::allocator::Allocator::alignLog(alignof(Request));
            void *grown = nullptr;
            // remap is tried first; a null result means the block could not be resized, and a new
            // one is allocated and filled. The old block is freed only after the copy, so running
            // out of memory leaves the existing requests and the report intact.
            if (report.capacity > 0)
                grown = alloc.remap(report.requests, report.capacity * sizeof(Request), kAlign,
                                    cap * sizeof(Request));
            if (grown == nullptr) {
                grown = alloc.alloc(cap * sizeof(Request), kAlign);
                if (grown == nullptr) return lib::Error::OutOfMemory;
                if (report.len > 0)
                    std::memcpy(grown, report.requests, report.len * sizeof(Request));
                if (report.capacity > 0)
                    alloc.free(report.requests, report.capacity * sizeof(Request), kAlign);
            }
            report.requests = grown;
            report.capacity = cap;
        }
        items()[report.len++] = r;
        return {};
    }

    // Zeroing the report afterwards sets capacity to 0, so a second release finds nothing to free.
    void release() {
        if (report.capacity > 0)
            alloc.free(report.requests, report.capacity * sizeof(Request),
                       lib::allocator::Allocator::alignLog(alignof(Request)));
        report = KittyColorReport{};
    }
};

// Strips the space character only; tabs and line breaks stay and make the value fail to parse as
// "?" or as empty.
std::string_view trimSpaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

} // namespace

// Each item between ";" is "key=value" and is judged alone: a bad one draws a warning and the
// others stay. "1=?;300=?;2=" queries palette 1, warns about 300 and resets palette 2. An item
// with no "=" has an empty value, so it is a reset too. An empty body still gives a command, with
// no requests.
osc::Command *parse(Parser &p, Terminated terminator) {
    if (!p.capturing() || !p.alloc) return p.reject();
    std::string_view body = view(p.payload());
    // The kind is set and the report zeroed before the first append, since the list writes
    // straight into the command and the parser frees the array by looking at the kind.
    p.command.kind = Kind::kitty_color_report;
    p.command.kitty_color_report = KittyColorReport{};
    RequestArray list{*p.alloc, p.command.kitty_color_report};
    while (true) {
        const size_t semi = body.find(';');
        const std::string_view item = body.substr(0, semi);
        // Counts stored requests, not items, so items that were skipped do not use up the limit.
        // The test runs before the item is read: after 526 stored requests even a trailing ";"
        // leads here, and the whole command is refused.
        if (list.report.len == kMaxRequests) {
            warnLine(kScope, "exceeded limit for number of keys in kitty color protocol, ignoring");
            // The array must be released while it is still reachable: once the kind is no longer
            // kitty_color_report, Parser::release would not free it.
            list.release();
            p.command.kind = Kind::invalid;
            return p.reject();
        }
        const size_t eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        // Wrapped in a lambda so that a return gives up this item only; the step to the next ";"
        // below still runs.
        [&] {
            if (key.empty()) {
                warnLine(kScope, "zero length key in kitty color protocol");
                return;
            }
            Request r{};
            // Names are tried first, then palette numbers from 0 to 255. The key is not trimmed,
            // unlike the value, so "1 =?" fails the digit test.
            if (auto named = terminal::kitty::color::kindFromName(key)) {
                r.key = Key::named(*named);
            } else if (isDigits(key) && digitsValue(key, 255) <= 255) {
                r.key = Key::palette(uint8_t(digitsValue(key, 255)));
            } else {
                log::warn(kScope, [&](log::Message &m) {
                    m.text("unknown key in kitty color protocol: ").text(key);
                });
                return;
            }
            const std::string_view v = trimSpaces(value);
            if (v.empty()) {
                r.action = Action::reset;
            } else if (v == "?") {
                r.action = Action::query;
            } else {
                auto rgb = terminal::color::RGB::parse(v);
                if (!rgb) {
                    log::warn(kScope, [&](log::Message &m) {
                        m.text("invalid color format in kitty color protocol: ").text(v);
                    });
                    return;
                }
                r.action = Action::set;
                r.rgb = *rgb;
            }
            // A failed append loses this one request; those already stored stay and the loop goes
            // on.
            if (auto s = list.append(r); !s) {
                log::warn(kScope, [&](log::Message &m) {
                    m.text("unable to append kitty color protocol option: ")
                        .text("error.")
                        .text(lib::errorName(s.error()));
                });
            }
        }();
        if (semi == std::string_view::npos) break;
        body.remove_prefix(semi + 1);
    }
    p.command.kitty_color_report.terminator = terminatorOf(terminator);
    return &p.command;
}

} // namespace kitty_color

namespace kitty_text_sizing {

namespace {
constexpr std::string_view kScope = "kitty_text_sizing";
// Limit in bytes, not characters, on the text after the first ";".
constexpr size_t kMaxText = 4096;
} // namespace

// Faults in the overall shape (no ";", text too long or not acceptable UTF-8) refuse the command,
// while a faulty metadata pair only warns and leaves its field alone. "s=2:w=9:h=1;Hi" gives scale
// 2, width still 0 because 9 is above 7, horizontal_align 1 and the text "Hi".
osc::Command *parse(Parser &p) {
    if (!p.capturing()) return p.reject();
    const std::string_view body = view(p.payload());
    const size_t semi = body.find(';');
    if (semi == std::string_view::npos) {
        warnLine(kScope, "missing semicolon before payload");
        return p.reject();
    }
    std::string_view metadata = body.substr(0, semi);
    const std::string_view text = body.substr(semi + 1);
    if (text.size() > kMaxText) {
        warnLine(kScope, "payload is too long");
        return p.reject();
    }
    if (!encoding::isSafeUtf8({reinterpret_cast<const uint8_t *>(text.data()), text.size()})) {
        warnLine(kScope, "payload is not escape code safe UTF-8");
        return p.reject();
    }
    KittyTextSizing c{};
    c.text = text.empty() ? emptyBytes()
                          : Bytes{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
    // Scale is the one field whose default is not zero, since its range starts at 1.
    c.scale = 1;
    // Empty metadata, as in ";Hi", never enters the loop, so it gives the defaults without a
    // warning.
    while (!metadata.empty()) {
        const size_t colon = metadata.find(':');
        const std::string_view pair = metadata.substr(0, colon);
        metadata =
            colon == std::string_view::npos ? std::string_view() : metadata.substr(colon + 1);
        // Taken from the missing ":" and not from metadata being empty, because metadata is also
        // empty after a trailing ":".
        const bool last = colon == std::string_view::npos;
        const size_t eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        // Returns inside the lambda drop this pair only, and the loop goes on to the next.
        [&] {
            if (key.size() != 1) {
                warnLine(kScope, "key must be a single character");
                return;
            }
            if (eq == std::string_view::npos) {
                warnLine(kScope, "missing value");
                return;
            }
            // The value ends at a second "=", so "s=2=5" reads as 2.
            std::string_view value = pair.substr(eq + 1);
            value = value.substr(0, value.find('='));
            auto invalid = [&] {
                log::warn(kScope, [&](log::Message &m) {
                    m.text("invalid value for key '")
                        .text(key)
                        .text("': ")
                        .text("error.")
                        .text(lib::errorName(lib::Error::InvalidValue));
                });
            };
            // 15 is the widest range among the keys, so this rejects what no key could take and
            // lets the value fit a uint8_t. The narrower ranges are checked per key by take().
            if (!isDigits(value) || digitsValue(value, 15) > 15) {
                invalid();
                return;
            }
            const auto v = uint8_t(digitsValue(value, 15));
            // An out-of-range value leaves the field as it was, which is the default or what an
            // earlier pair stored. When a key repeats, the last valid pair wins: "s=2:s=9" keeps 2
            // and "s=2:s=3" ends at 3. The field type is generic because the alignments are 32-bit
            // and the others 8-bit.
            auto take = [&](uint8_t lo, uint8_t hi, auto &field) {
                if (v < lo || v > hi) {
                    invalid();
                    return;
                }
                field = v;
            };
            switch (key[0]) {
            case 's':
                take(1, 7, c.scale);
                return;
            case 'w':
                take(0, 7, c.width);
                return;
            case 'n':
                take(0, 15, c.numerator);
                return;
            case 'd':
                take(0, 15, c.denominator);
                return;
            case 'v':
                take(0, 2, c.vertical_align);
                return;
            case 'h':
                take(0, 2, c.horizontal_align);
                return;
            default:
                log::warn(kScope,
                          [&](log::Message &m) { m.text("unknown key: '").text(key).text("'"); });
                return;
            }
        }();
        // A trailing ":" leaves one empty pair, which draws its warning.
        if (!last && metadata.empty()) warnLine(kScope, "key must be a single character");
    }
    p.command.kind = Kind::kitty_text_sizing;
    p.command.kitty_text_sizing = c;
    return &p.command;
}

} // namespace kitty_text_sizing

namespace kitty_dnd_protocol {
osc::Command *parse(Parser &p, Terminated terminator) {
    return splitPayload(p, Kind::kitty_dnd, terminator);
}
} // namespace kitty_dnd_protocol

namespace kitty_clipboard_protocol {
osc::Command *parse(Parser &p, Terminated terminator) {
    return splitPayload(p, Kind::kitty_clipboard, terminator);
}
} // namespace kitty_clipboard_protocol

namespace kitty_desktop_notification {

namespace {

constexpr std::string_view kScope = "kitty_desktop_notification";
// The payload limit unless the metadata has e=1, which raises it to the value below.
constexpr size_t kMaxPayload = 2048;
constexpr size_t kMaxPayloadWithE1 = 4096;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// "=" is in the set, so a value may contain it; blanks, control characters, ";" and non-ASCII
// bytes are not. ":" is absent too, but it could not occur in a value, as it separates the pairs.
bool isEncodingChar(char c) {
    constexpr std::string_view kExtra = "-_+./,(){}[]*&^%$#@!`~=?";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
}

// The value of the first acceptable "e" pair: made only of the encoding
// characters (an empty value counts).
std::optional<std::string_view> encodingOf(std::string_view metadata) {
    // "i=5: e = 1 :e=2" gives "1", as blanks round key and value are trimmed and the first match
    // ends the search. A value with a foreign character, such as "1 2", is passed over and later
    // pairs are tried. "e=:e=1" gives the empty value, so the smaller payload limit applies.
    while (true) {
        const size_t colon = metadata.find(':');
        const std::string_view pair = metadata.substr(0, colon);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == "e") {
            const std::string_view value = trim(pair.substr(eq + 1));
            bool ok = true;
            for (char c : value)
                ok = ok && isEncodingChar(c);
            if (ok) return value;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        metadata.remove_prefix(colon + 1);
    }
}

} // namespace

// The metadata is looked at before the payload because its "e" value decides the payload limit.
// The length test then runs before the UTF-8 scan, so an oversized payload is refused without
// being read through.
osc::Command *parse(Parser &p, Terminated terminator) {
    if (!p.capturing()) return p.reject();
    const std::string_view body = view(p.payload());
    const size_t semi = body.find(';');
    if (semi == std::string_view::npos) {
        warnLine(kScope, "missing semicolon before payload");
        return p.reject();
    }
    const std::string_view metadata = body.substr(0, semi);
    const std::string_view payload = body.substr(semi + 1);
    // A missing "e" compares unequal to "1", so it gets the smaller limit like any other value.
    const size_t max = encodingOf(metadata) == std::optional<std::string_view>("1")
                           ? kMaxPayloadWithE1
                           : kMaxPayload;
    if (payload.size() > max) {
        log::warn(kScope, [&](log::Message &m) {
            m.text("payload is too large: size=").number(payload.size()).text(" max=").number(max);
        });
        return p.reject();
    }
    if (!encoding::isSafeUtf8(
            {reinterpret_cast<const uint8_t *>(payload.data()), payload.size()})) {
        warnLine(kScope, "payload is not escape code safe UTF-8");
        return p.reject();
    }
    KittyPayload c{};
    auto bytes = [](std::string_view s) {
        return s.empty() ? emptyBytes()
                         : Bytes{reinterpret_cast<const uint8_t *>(s.data()), s.size()};
    };
    c.metadata = bytes(metadata);
    c.payload = bytes(payload);
    // Constant here, since a body without ";" was refused above.
    c.has_payload = true;
    c.terminator = terminatorOf(terminator);
    p.command.kind = Kind::kitty_desktop_notification;
    p.command.kitty_desktop_notification = c;
    return &p.command;
}

} // namespace kitty_desktop_notification

} // namespace terminal::osc::parsers
