/*
 * Drives a terminal through its input stream and turns the effects its handler calls into lines of
 * text that a test can compare. The effect callbacks get only a handler, so each one looks up the
 * fixture owning that handler in a shared list of live fixtures, then appends its line there.
 * Effects that need an answer return it from the fixture's `answers`. Construction registers the
 * fixture and turns recording on; destruction takes it off the list.
 */
#include "support/vt_terminal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/list_integrity.h"

namespace test_support {

namespace {

using namespace terminal::stream_terminal;

// Live fixtures, to find the one an effect's handler belongs to.
std::vector<VtTerminal *> &live() {
    static std::vector<VtTerminal *> all;
    return all;
}

// Copies by length, so the log keeps zero bytes and does not depend on how long the effect's bytes
// live.
std::string text(Bytes b) {
    return std::string(reinterpret_cast<const char *>(b.data()), b.size());
}

// A view, not a copy: it holds only while `s` lives unchanged, which is why the effects below pass
// members of `answers` and not temporaries.
Bytes bytesOf(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

} // namespace

VtTerminal::VtTerminal(uint16_t cols, uint16_t rows, const TestTerminal::Adjust &adjust)
    : term(cols, rows, adjust), stream(*term) {
    stream.osc.alloc = term->allocator();
    // The list holds this address, so the fixture must stay where it was constructed.
    live().push_back(this);
    recordEffects(true);
}

VtTerminal::~VtTerminal() {
    auto &all = live();
    // Without this, a later lookup would walk over a dangling pointer.
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

// Matches by the handler's address, not its contents. With no match there is no fixture to return
// or to log to, so the program ends.
VtTerminal &VtTerminal::owner(Handler &h) {
    for (VtTerminal *f : live())
        if (&f->stream.handler == &h) return *f;
    std::fprintf(stderr, "effect called on a handler without a fixture\n");
    std::abort();
}

void VtTerminal::note(std::string line) {
    // Stored before the hook runs, so `during_effect` already finds the line of the effect it is
    // called for.
    effects.push_back(std::move(line));
    if (during_effect) during_effect(*this);
}

void VtTerminal::write(std::string_view bytes) { stream.consumeInput(bytes); }

// "bell" followed by "reset" gives "bell | reset"; no effects give an empty string.
std::string VtTerminal::effectLog() const {
    std::string out;
    for (const auto &line : effects) {
        if (!out.empty()) out += " | ";
        out += line;
    }
    return out;
}

std::vector<std::string> VtTerminal::integrity() const { return terminalIntegrity(term.t); }

void VtTerminal::recordEffects(bool on) {
    Handler &h = stream.handler;
    if (!on) {
        h.effects = Effects{};
        // Set apart from `effects`, so resetting that does not clear it. Lines already recorded
        // stay.
        h.unknown_sequence = nullptr;
        return;
    }
    Effects &e = h.effects;
    e.write_pty = [](Handler &h, Bytes reply) {
        std::string line = "write_pty " + text(reply);
        // Looks at the byte just past the reply, so a reply must have a readable byte there; a
        // nonzero one is marked in the log.
        if (reply.data()[reply.size()] != 0) line += " (not terminated)";
        owner(h).note(std::move(line));
    };
    e.bell = [](Handler &h) { owner(h).note("bell"); };
    e.desktop_notification = [](Handler &h, const DesktopNotification &n) {
        owner(h).note("desktop_notification " + text(n.title) + "|" + text(n.body));
    };
    e.drop_status = [](Handler &h, uint8_t status) {
        owner(h).note("drop_status " + std::to_string(status));
    };
    e.color_scheme = [](Handler &h) {
        VtTerminal &f = owner(h);
        f.note("color_scheme");
        // Read after the note, so a `during_effect` hook can still change the answer to this very
        // query. The other answering effects keep the same order.
        return f.answers.color_scheme;
    };
    e.device_attributes = [](Handler &h) {
        VtTerminal &f = owner(h);
        f.note("device_attributes");
        return f.answers.device_attributes;
    };
    e.enquiry = [](Handler &h) {
        VtTerminal &f = owner(h);
        f.note("enquiry");
        return bytesOf(f.answers.enquiry);
    };
    e.size = [](Handler &h) {
        VtTerminal &f = owner(h);
        f.note("size");
        return f.answers.size;
    };
    e.title_changed = [](Handler &h) { owner(h).note("title_changed"); };
    e.pwd_changed = [](Handler &h) { owner(h).note("pwd_changed"); };
    e.progress_report = [](Handler &h, const ProgressReport &r) {
        // State 1 with progress 50 gives "progress_report 1 50", and without progress
        // "progress_report 1 none".
        owner(h).note("progress_report " + std::to_string(r.state) + " " +
                      (r.progress ? std::to_string(*r.progress) : std::string("none")));
    };
    e.program_status = [](Handler &h, const ProgramStatusReport &r) {
        owner(h).note("program_status " + std::to_string(r.state) + " \"" + text(r.text) + "\"");
    };
    e.semantic_prompt = [](Handler &h, const SemanticPromptEvent &ev) {
        owner(h).note("semantic_prompt " + std::to_string(ev.event_kind) + " " +
                      std::to_string(ev.prompt_kind) + " " +
                      (ev.exit_status ? std::to_string(*ev.exit_status) : std::string("none")) +
                      " \"" + text(ev.command_line) + "\" \"" + text(ev.error_text) + "\"");
    };
    e.reset = [](Handler &h) { owner(h).note("reset"); };
    e.resize_window = [](Handler &h, const ResizeWindow &r) {
        owner(h).note("resize_window " + std::to_string(r.rows) + " " + std::to_string(r.columns));
    };
    e.clipboard_write = [](Handler &h, const ClipboardWriteRequest &r) {
        // One "text/plain" item holding "hi" for clipboard 0 gives "clipboard_write 0
        // text/plain=hi".
        std::string line = "clipboard_write " + std::to_string(uint32_t(r.clipboard));
        for (const auto &item : r.items)
            line += " " + text(item.mime) + "=" + text(item.data);
        owner(h).note(std::move(line));
    };
    e.clipboard_read = [](Handler &h, const ClipboardReadRequest &r) {
        std::string line = "clipboard_read " + std::to_string(uint32_t(r.clipboard));
        for (const auto &mime : r.mime_types)
            line += " " + text(mime);
        owner(h).note(std::move(line));
    };
    e.xtversion = [](Handler &h) {
        VtTerminal &f = owner(h);
        f.note("xtversion");
        return bytesOf(f.answers.xtversion);
    };
    e.render_hold = [](Handler &h, bool on) {
        owner(h).note(std::string("render_hold ") + (on ? "true" : "false"));
    };
    h.unknown_sequence = [](Handler &h, const UnknownSequence &u) {
        owner(h).note(std::string("unknown_sequence ") +
                      (u.kind == UnknownSequence::kOsc ? "osc " : "apc ") + text(u.bytes) +
                      (u.truncated ? " truncated" : "") + (u.bel ? " bel" : ""));
    };
}

} // namespace test_support
