// The handler's entries for the kitty clipboard (OSC 5522) and drag-and-drop
// (OSC 72) protocols: each command goes to its component with the handler's
// effects as they are installed at this moment (a host may remove the
// clipboard-write effect between a write and its commit), and every effect
// the component calls runs through `callEffect`, so the handler is busy
// while the host has control.
#include "handler/stream_terminal.h"
#include "kitty/dnd_protocol.h"

namespace terminal::stream_terminal {

namespace {

Handler &handlerOf(void *context) { return *static_cast<Handler *>(context); }

void writePtyEffect(void *context, std::span<const uint8_t> bytes) {
    handlerOf(context).writePty(bytes);
}

void clipboardReadEffect(void *context, const ClipboardReadRequest &request) {
    Handler &h = handlerOf(context);
    if (h.effects.clipboard_read) h.callEffect(h.effects.clipboard_read, request);
}

void clipboardWriteEffect(void *context, const ClipboardWriteRequest &request) {
    Handler &h = handlerOf(context);
    if (h.effects.clipboard_write) h.callEffect(h.effects.clipboard_write, request);
}

void dropStateEffect(void *context, uint8_t value) {
    Handler &h = handlerOf(context);
    if (h.effects.drop_status) h.callEffect(h.effects.drop_status, value);
}

} // namespace

void Handler::kittyClipboard(const osc::KittyPayload &command) {
    kitty::clipboard_protocol::Effects e;
    e.context = this;
    if (effects.write_pty) e.write_pty = &writePtyEffect;
    if (effects.clipboard_read) e.read = &clipboardReadEffect;
    if (effects.clipboard_write) e.write = &clipboardWriteEffect;
    kitty_clipboard.vt(e, command);
}

void Handler::kittyDnd(const osc::KittyPayload &command) {
    kitty::dnd_protocol::Effects e;
    e.context = this;
    if (effects.write_pty) e.write_pty = &writePtyEffect;
    if (effects.drop_status) e.drop_state = &dropStateEffect;
    kitty::dnd_protocol::vt(terminal.dnd_drop, terminal.allocator(), e, command);
}

} // namespace terminal::stream_terminal
