// The effects the handle installs in its handler, in place of the full C
// trampolines: write-pty, bell, title and working-directory changes, render
// hold and reset reach their callbacks; every other permanent effect answers
// as it does when its callback is unset. Drop state, program status and the
// two clipboard effects stay absent.
#include <array>

#include "capi/handle.h"

namespace terminal::c::terminal {

namespace {

using stream_terminal::Bytes;
using stream_terminal::Handler;

void writePty(Handler &h, Bytes reply) {
    TerminalHandle &t = handleOf(h);
    if (t.callbacks.write_pty)
        t.callbacks.write_pty(&t, t.callbacks.userdata, reply.data(), reply.size());
}

void bell(Handler &h) {
    TerminalHandle &t = handleOf(h);
    if (t.callbacks.bell) t.callbacks.bell(&t, t.callbacks.userdata);
}

void titleChanged(Handler &h) {
    TerminalHandle &t = handleOf(h);
    if (t.callbacks.title_changed) t.callbacks.title_changed(&t, t.callbacks.userdata);
}

void pwdChanged(Handler &h) {
    TerminalHandle &t = handleOf(h);
    if (t.callbacks.pwd_changed) t.callbacks.pwd_changed(&t, t.callbacks.userdata);
}

void renderHold(Handler &h, bool hold) {
    TerminalHandle &t = handleOf(h);
    if (t.callbacks.render_hold) t.callbacks.render_hold(&t, t.callbacks.userdata, hold);
}

void reset(Handler &h) {
    TerminalHandle &t = handleOf(h);
    if (t.callbacks.reset) t.callbacks.reset(&t, t.callbacks.userdata);
}

void desktopNotification(Handler &, const stream_terminal::DesktopNotification &) {}

std::optional<uint32_t> colorScheme(Handler &) { return std::nullopt; }

// Conformance level 62 with the one feature 22, device type 1.
constexpr std::array<uint16_t, 1> kDefaultFeatures = {22};
stream_terminal::DeviceAttributes deviceAttributes(Handler &) {
    stream_terminal::DeviceAttributes da;
    da.conformance_level = 62;
    da.features = kDefaultFeatures;
    da.device_type = 1;
    return da;
}

Bytes enquiry(Handler &) { return {}; }

std::optional<size_report::Size> size(Handler &) { return std::nullopt; }

void progressReport(Handler &, const stream_terminal::ProgressReport &) {}

void semanticPrompt(Handler &, const stream_terminal::SemanticPromptEvent &) {}

void resizeWindow(Handler &, const stream_terminal::ResizeWindow &) {}

Bytes xtversion(Handler &) { return {}; }

} // namespace

void installEffects(TerminalHandle &h) {
    stream_terminal::Effects &e = h.stream.handler.effects;
    e = stream_terminal::Effects{};
    e.write_pty = writePty;
    e.bell = bell;
    e.desktop_notification = desktopNotification;
    e.color_scheme = colorScheme;
    e.device_attributes = deviceAttributes;
    e.enquiry = enquiry;
    e.size = size;
    e.title_changed = titleChanged;
    e.pwd_changed = pwdChanged;
    e.progress_report = progressReport;
    e.semantic_prompt = semanticPrompt;
    e.reset = reset;
    e.resize_window = resizeWindow;
    e.xtversion = xtversion;
    e.render_hold = renderHold;
}

} // namespace terminal::c::terminal
