/*
 * Turns a finished OSC string into a Command: the number read before the first ';' picks the kind,
 * and the captured payload is cut into the fields that kind uses. The spans in the result point
 * into the capture buffer, so they must be used before more payload is written or the object is
 * destroyed. An empty result means there is nothing to dispatch, while Kind::dropped marks a
 * command that was recognised on purpose. end leaves the state as it is, so reset has to run
 * before the next string is fed in.
 */
#include "stream/osc_capture.h"

#include <string_view>

namespace terminal::stream {

namespace {

using Bytes = std::span<const uint8_t>;

// Splits at the first ';': the part before and, when found, the part after.
bool splitAt(Bytes all, uint8_t sep, Bytes &head, Bytes &tail) {
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == sep) {
            head = all.first(i);
            tail = all.subspan(i + 1);
            return true;
        }
    }
    // Without a separator everything is the head, so callers with an optional tail can ignore the
    // result. "a" and "a;" give the same parts and differ only in the return value.
    head = all;
    tail = {};
    return false;
}

bool equals(Bytes b, std::string_view s) {
    return b.size() == s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}

// Nine digits reach 999999999 at most, which fits in 32 bits, so the sum needs no overflow test.
// `out` is untouched on failure.
bool parseSmall(Bytes b, uint32_t &out) {
    if (b.empty() || b.size() > 9) return false;
    uint32_t v = 0;
    for (uint8_t c : b) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

} // namespace

std::optional<OscCapture::Command> OscCapture::end(uint8_t terminator) {
    // CAN and SUB cancel the string.
    if (terminator == 0x18 || terminator == 0x1A || state_ == State::invalid) return std::nullopt;
    if (state_ == State::number && digits_ == 0) return std::nullopt;

    Command c{Kind::invalid};
    c.number = number_;
    c.terminator = terminator == 0x07 ? Terminator::bel : Terminator::st;
    // A string that ended while still in its number, such as a bare "104", is a command with an
    // empty body.
    Bytes body = state_ == State::capture ? Bytes(data_, len_) : Bytes();
    Bytes head, tail;

    switch (number_) {
    case 0:
    case 2:
        c.kind = Kind::window_title;
        c.text = body;
        return c;
    case 1:
        c.kind = Kind::window_icon;
        c.text = body;
        return c;
    case 7:
        c.kind = Kind::report_pwd;
        c.text = body;
        return c;
    case 8: {
        if (!splitAt(body, ';', head, tail)) return std::nullopt;
        // An empty URI closes the link, as in "8;;".
        if (tail.empty()) {
            c.kind = Kind::end_hyperlink;
            return c;
        }
        c.kind = Kind::start_hyperlink;
        c.text = tail;
        // Parameters are key=value pairs separated by ':'; only id matters.
        Bytes rest = head;
        while (!rest.empty()) {
            Bytes pair, after;
            splitAt(rest, ':', pair, after);
            // Needs more than three bytes, so an empty "id=" does not count; of several ids the
            // last wins.
            if (pair.size() > 3 && equals(pair.first(3), "id=")) {
                c.text2 = pair.subspan(3);
                c.has_text2 = true;
            }
            rest = after;
        }
        return c;
    }
    case 9: {
        // OSC 9 ; <n> [; ...] is a sub-command; anything else is a
        // notification body.
        splitAt(body, ';', head, tail);
        uint32_t sub = 0;
        // For "9;4;1;50" the head is "4" and the tail "1;50", giving state 1 and progress 50. A
        // body whose first part is not a short number falls through to the notification.
        if (parseSmall(head, sub)) {
            if (sub != 4) {
                c.kind = Kind::dropped;
                return c;
            }
            Bytes state_text, progress_text;
            splitAt(tail, ';', state_text, progress_text);
            uint32_t state = 0;
            if (!parseSmall(state_text, state) || state > 4) return std::nullopt;
            c.kind = Kind::progress_report;
            c.value = state;
            uint32_t progress = 0;
            // Missing or unreadable progress keeps the default of -1; 250 is cut to 100.
            if (parseSmall(progress_text, progress))
                c.progress = int16_t(progress > 100 ? 100 : progress);
            return c;
        }
        c.kind = Kind::show_desktop_notification;
        c.text2 = body;
        return c;
    }
    case 777: {
        Bytes what;
        splitAt(body, ';', what, tail);
        if (!equals(what, "notify")) return std::nullopt;
        c.kind = Kind::show_desktop_notification;
        // With no second ';' the whole tail becomes text and text2 stays empty.
        splitAt(tail, ';', c.text, c.text2);
        return c;
    }
    case 22:
        c.kind = Kind::mouse_shape;
        c.text = body;
        return c;
    case 52: {
        if (!splitAt(body, ';', head, tail)) return std::nullopt;
        c.kind = Kind::clipboard_contents;
        // Only the first selection byte is kept, and an empty selection stands for 'c'.
        c.byte = head.empty() ? uint8_t('c') : head[0];
        c.text = tail;
        return c;
    }
    case 133:
        if (body.empty()) return std::nullopt;
        c.kind = Kind::semantic_prompt;
        c.byte = body[0];
        // "A;k=v" gives byte 'A' and text "k=v"; without the ';' the text starts right after the
        // letter.
        c.text = body.size() > 1 && body[1] == ';' ? body.subspan(2) : body.subspan(1);
        return c;
    case 4:
    case 5:
    case 104:
    case 105:
        c.kind = Kind::color_operation;
        c.text = body;
        // Many numbers share this kind, so the number goes along for the handler to tell them
        // apart.
        c.value = number_;
        return c;
    case 21:
        c.kind = Kind::kitty_color_report;
        c.text = body;
        return c;
    case 66:
    case 99:
    case 3008:
        c.kind = Kind::dropped;
        return c;
    case 72:
        c.kind = Kind::kitty_dnd;
        c.text = body;
        return c;
    case 5522:
        c.kind = Kind::kitty_clipboard;
        c.text = body;
        return c;
    case 7501:
        c.kind = Kind::program_status;
        c.text = body;
        return c;
    default:
        break;
    }
    if ((number_ >= 10 && number_ <= 19) || (number_ >= 110 && number_ <= 119)) {
        c.kind = Kind::color_operation;
        c.text = body;
        c.value = number_;
        return c;
    }
    // Unknown commands are collected only when the unknown-sequence limit is
    // above zero; it is zero here.
    return std::nullopt;
}

} // namespace terminal::stream
