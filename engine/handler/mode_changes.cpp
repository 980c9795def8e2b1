// The mode actions: SM/RM, DECSET/DECRST, XTSAVE/XTRESTORE and DECRQM, the
// side effects some modes carry, and the two reports a mode change sends by
// itself (visibility for DEC 2033, the in-band size for DEC 2048).
//
// Everything lives in the terminal's mode set and settings; the handler keeps
// no mode state of its own.
#include "handler/reply.h"
#include "handler/stream_terminal.h"

namespace terminal::stream_terminal {

using stream::Tag;

namespace {

constexpr modes::ModeId kSynchronizedOutput = 2026;
constexpr modes::ModeId kClipboardMode = 5522;
constexpr modes::ModeId kAllowColumnSwitch = 40;
constexpr uint16_t kWideColumns = 132;
constexpr uint16_t kNarrowColumns = 80;

// NUL-terminated literals: the zero after the reply is the literal's own.
constexpr std::string_view kVisible = "\x1b[?999;1n";
constexpr std::string_view kHidden = "\x1b[?999;2n";

} // namespace

lib::Status Handler::setMode(modes::ModeId mode, bool enabled) {
    Terminal &t = terminal;
    uint64_t &current = t.modes.current;
    if (mode == kSynchronizedOutput) {
        // The render-hold effect sees changes only.
        if (modes::getPacked(current, mode) == enabled) return {};
        modes::setPacked(current, mode, enabled);
        if (effects.render_hold) callEffect(effects.render_hold, enabled);
        return {};
    }

    const bool was = modes::getPacked(current, mode);
    modes::setPacked(current, mode, enabled);
    lib::Status st;
    switch (mode) {
    case 3:
        // DECCOLM only while DEC 40 allows it; otherwise it reads reset
        // whatever was asked.
        if (!modes::getPacked(current, kAllowColumnSwitch)) {
            modes::setPacked(current, mode, false);
            break;
        }
        st = switchColumns(enabled ? kWideColumns : kNarrowColumns);
        break;
    case 47:
        st = t.switchScreenMode(Terminal::ScreenSwitch::mode_47, enabled);
        break;
    case 1047:
        st = t.switchScreenMode(Terminal::ScreenSwitch::mode_1047, enabled);
        break;
    case 1049:
        st = t.switchScreenMode(Terminal::ScreenSwitch::mode_1049, enabled);
        break;
    case 6:
        // The cursor goes home, which is the scrolling region's top left
        // once origin mode is on.
        t.setCursorPos(1, 1);
        break;
    case 9:
        t.flags.setMouseEvent(enabled ? 1 : 0);
        break;
    case 1000:
        t.flags.setMouseEvent(enabled ? 2 : 0);
        break;
    case 1002:
        t.flags.setMouseEvent(enabled ? 3 : 0);
        break;
    case 1003:
        t.flags.setMouseEvent(enabled ? 4 : 0);
        break;
    case 1005:
        t.flags.setMouseFormat(enabled ? 1 : 0);
        break;
    case 1006:
        t.flags.setMouseFormat(enabled ? 2 : 0);
        break;
    case 1015:
        t.flags.setMouseFormat(enabled ? 3 : 0);
        break;
    case 1016:
        t.flags.setMouseFormat(enabled ? 4 : 0);
        break;
    case 1048:
        if (enabled)
            t.saveCursor();
        else
            t.restoreCursor();
        break;
    case 69:
        if (!enabled) {
            t.scrolling_region.left = 0;
            t.scrolling_region.right = static_cast<uint16_t>(t.cols - 1);
        }
        break;
    case 2033:
        if (enabled) sendVisibilityReport();
        break;
    case 2048:
        if (enabled) st = reportMode2048();
        break;
    default:
        break;
    }
    // A mode whose side effect failed is not in force: its bit must not say
    // it is, or DECRQM, snapshots and repaints would act on a mode the
    // screen does not show.
    if (!st.ok()) modes::setPacked(current, mode, was);
    return st;
}

lib::Status Handler::switchColumns(uint16_t cols) {
    Terminal &t = terminal;
    Terminal::ResizeOptions options;
    options.cols = cols;
    options.rows = t.rows;
    // A copy: the allocator handle lives in the active screen, which the
    // resize may destroy and replace when that is the alternate one.
    const lib::allocator::Allocator alloc = t.allocator();
    if (auto st = t.resize(alloc, options); !st.ok()) return st;
    t.eraseDisplay(EraseDisplayMode::complete, false);
    t.setCursorPos(1, 1);
    return {};
}

void Handler::modeAction(Tag tag, modes::ModeId mode, bool enabled) {
    if (auto st = setMode(mode, enabled); !st.ok()) vtFailed(tag, st.error());
}

void Handler::saveMode(modes::ModeId mode) {
    modes::ModeState &m = terminal.modes;
    modes::setPacked(m.saved, mode, modes::getPacked(m.current, mode));
}

void Handler::restoreMode(modes::ModeId mode) {
    // setMode writes the bit first and reruns the side effects; for DEC 2026
    // it announces only a change from the current value.
    const bool value = modes::getPacked(terminal.modes.saved, mode);
    if (auto st = setMode(mode, value); !st.ok()) vtFailed(Tag::restore_mode, st.error());
}

void Handler::requestMode(modes::ModeId mode) {
    const bool ansi = mode & modes::kAnsiBit;
    modes::Report report =
        terminal.modes.getReport({static_cast<uint16_t>(mode & ~modes::kAnsiBit), ansi});
    // Without a clipboard to read from, the clipboard protocol is not
    // recognised whatever its bit says.
    if (mode == kClipboardMode && !effects.clipboard_read) report.value = 0;
    sendModeReport(report);
}

void Handler::requestModeUnknown(uint16_t number, bool ansi) {
    sendModeReport(terminal.modes.getReport({number, ansi}));
}

void Handler::sendModeReport(const modes::Report &report) {
    if (!canReply()) return;
    // The longest reply is 12 bytes; encoding into this buffer cannot fail.
    std::array<char, modes::kMaxReportBytes + 1> buf{};
    const size_t n = report.encode(buf);
    buf[n] = 0;
    writePty({reinterpret_cast<const uint8_t *>(buf.data()), n});
}

void Handler::sendVisibilityReport() {
    if (!canReply()) return;
    writePty(bytesOf(terminal.flags.visible() ? kVisible : kHidden));
}

lib::Status Handler::reportMode2048() {
    if (!effects.size) return {};
    const std::optional<size_report::Size> size = callEffect(effects.size);
    if (!size) return {};
    FixedReply<126> reply;
    if (auto st = size_report::encode(reply, size_report::Kind::mode_2048, *size); !st.ok())
        return st;
    writePty(reply.finish());
    return {};
}

} // namespace terminal::stream_terminal
