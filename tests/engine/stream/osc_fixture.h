// Helpers of the OSC parser tests: an allocator that counts what is live and
// can be told to fail, a log capture, a feeder that runs one payload through
// a parser, and a one-line rendering of a command for tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/allocator.h"
#include "lib/log.h"
#include "stream/osc/parser.h"
#include "stream/osc/parsers.h"
#include "terminal/kitty/color.h"

namespace osc_test {

using terminal::osc::Command;
using terminal::osc::Kind;
using terminal::osc::Parser;

// malloc underneath; allocation number `fail_from` and every later one fail
// (counting from 0), so does every request for more than `fail_above` bytes,
// and so do resizes while `refuse_growth` is set. `live` is the byte count
// not yet freed, checked against each free's length.
class CountingAllocator {
  public:
    size_t live = 0;
    // Counts attempts, failed ones included; a resize turned away by refuse_growth is not counted,
    // as that test comes first in remap.
    size_t allocations = 0;
    size_t fail_from = SIZE_MAX;
    size_t fail_above = SIZE_MAX;
    bool refuse_growth = false;

    // The handle carries a bare pointer to this object, which must therefore stay where it is and
    // outlive whatever allocates through it.
    lib::allocator::Allocator handle() { return lib::allocator::Allocator(this, &kVTable); }

  private:
    static void *alloc(void *ctx, size_t len, uint8_t, uintptr_t) {
        auto *self = static_cast<CountingAllocator *>(ctx);
        // The number is compared before it is raised, so fail_from = 3 lets 0, 1 and 2 through and
        // fails from the fourth call on.
        if (self->allocations++ >= self->fail_from || len > self->fail_above) return nullptr;
        // malloc(0) may return null, which would look like a failure; one byte is taken instead,
        // and live still grows by the 0 asked for.
        void *p = std::malloc(len ? len : 1);
        if (p) self->live += len;
        return p;
    }
    static void *remap(void *ctx, void *mem, size_t len, uint8_t, size_t new_len, uintptr_t) {
        auto *self = static_cast<CountingAllocator *>(ctx);
        // On this return the old block is untouched and still counted in live, so the caller goes
        // on owning it.
        if (self->refuse_growth || self->allocations++ >= self->fail_from ||
            new_len > self->fail_above)
            return nullptr;
        void *p = std::realloc(mem, new_len);
        // The old length comes off first: with 100 live, growing that block to 300 gives 100 - 100
        // + 300 = 300. A failed realloc leaves both the block and the count as they were.
        if (p) self->live = self->live - len + new_len;
        return p;
    }
    static void free(void *ctx, void *mem, size_t len, uint8_t, uintptr_t) {
        auto *self = static_cast<CountingAllocator *>(ctx);
        // Catches a length larger than all that is live, which would wrap the unsigned count. A
        // smaller error passes here and shows as a wrong live at the end of a test.
        if (len > self->live) std::abort();
        self->live -= len;
        std::free(mem);
    }
    static constexpr lib::allocator::VTable kVTable = {alloc, nullptr, remap, free};
};

struct LogLine {
    std::string scope;
    std::string message;
};

// Installs a sink for the lifetime of the object.
class LogCapture {
  public:
    // The logger gets the address of lines, so the object must not move while the capture is
    // installed, and the destructor has to take the sink out before lines goes.
    LogCapture() { terminal::log::installSinkForTest(sink, &lines); }
    // Leaves no sink rather than the one before, so captures cannot be nested: the end of the
    // inner one would silence the outer.
    ~LogCapture() { terminal::log::installSinkForTest(nullptr, nullptr); }
    // A copy's destructor would remove the sink while the first object still relied on it.
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string joined() const {
        std::string out;
        for (const auto &l : lines)
            out += (out.empty() ? "" : " | ") + l.scope + ": " + l.message;
        return out;
    }
    std::vector<LogLine> lines;

  private:
    static void sink(void *ctx, uint32_t, const char *scope, size_t scope_len, const char *msg,
                     size_t msg_len) {
        static_cast<std::vector<LogLine> *>(ctx)->push_back(
            {std::string(scope, scope_len), std::string(msg, msg_len)});
    }
};

inline constexpr uint8_t BEL = 0x07;
inline constexpr uint8_t ESC = 0x1B;

// reset, every byte through next, end.
inline Command *feed(Parser &p, std::string_view payload, std::optional<uint8_t> term = BEL) {
    // Starts from a known state whatever the last payload left. A command returned earlier has to
    // be read before this, since reset gives up what it holds.
    p.reset();
    for (char c : payload)
        p.next(uint8_t(c));
    // The terminator byte goes to end and not through next; nullopt stands for a sequence that
    // ends without one.
    return p.end(term);
}

inline std::string str(terminal::osc::Bytes b) { return std::string(b.view()); }
inline std::string quoted(terminal::osc::Bytes b) { return "\"" + str(b) + "\""; }
inline std::string term(terminal::osc::Terminator t) {
    return t == terminal::osc::Terminator::bel ? "bel" : "st";
}

// "[query foreground, set p1=#ff0000, reset cursor]".
inline std::string kittyColors(const terminal::osc::KittyColorReport &r) {
    using namespace terminal::kitty::color;
    std::string s = "[";
    // The cast is unchecked and must name the type the parser stored behind requests.
    const auto *items = static_cast<const OSC::Request *>(r.requests);
    for (size_t i = 0; i < r.len; ++i) {
        const OSC::Request &q = items[i];
        // Indexed by the value of action, so the order must follow the enum; kKindNames is used
        // the same way for named keys.
        static const char *kActions[] = {"query", "set", "reset"};
        s += std::string(i ? ", " : "") + kActions[unsigned(q.action)] + " ";
        s += q.key.tag == OSC::Key::Tag::named ? std::string(kKindNames[q.key.value])
                                               : "p" + std::to_string(q.key.value);
        if (q.action == OSC::Action::set) {
            char rgb[16];
            std::snprintf(rgb, sizeof rgb, "=#%02x%02x%02x", q.rgb.r, q.rgb.g, q.rgb.b);
            s += rgb;
        }
    }
    return s + "]";
}

// " \"metadata\" \"payload\" bel", the payload "none" when absent.
inline std::string kittyPayload(const terminal::osc::KittyPayload &k) {
    return " \"" + std::string(k.metadata.view()) + "\" " +
           (k.has_payload ? "\"" + std::string(k.payload.view()) + "\"" : std::string("none")) +
           (k.terminator == terminal::osc::Terminator::bel ? " bel" : " st");
}

// One line per command; "none" for no command.
inline std::string describe(const Command *c) {
    using namespace terminal::osc;
    if (c == nullptr) return "none";
    // Three outcomes, as osc9_10 can leave a flag unsaid: OSC 9;10;2 reads none false.
    auto optBool = [](OptionalBool b) {
        return std::string(b.present ? (b.value ? "true" : "false") : "none");
    };
    // kind decides which member holds the data, so each case reads the member that belongs to it.
    // A case that shares text with others must start with its own word, or a table could not tell
    // the kinds apart.
    switch (c->kind) {
    case Kind::window_title:
        return "window_title " + quoted(c->text.text);
    case Kind::window_icon:
        return "window_icon " + quoted(c->text.text);
    case Kind::report_pwd:
        return "report_pwd " + quoted(c->text.text);
    case Kind::mouse_shape:
        return "mouse_shape " + quoted(c->text.text);
    case Kind::osc9_2:
        return "osc9_2 " + quoted(c->text.text);
    case Kind::osc9_6:
        return "osc9_6 " + quoted(c->text.text);
    case Kind::osc9_7:
        return "osc9_7 " + quoted(c->text.text);
    case Kind::osc9_8:
        return "osc9_8 " + quoted(c->text.text);
    case Kind::osc9_11:
        return "osc9_11 " + quoted(c->text.text);
    case Kind::semantic_prompt:
        return std::string("semantic_prompt ") + c->semantic_prompt.letter() + " " +
               quoted(c->semantic_prompt.options);
    case Kind::clipboard_contents:
        return std::string("clipboard_contents ") + char(c->clipboard_contents.kind) + " " +
               quoted(c->clipboard_contents.data) + " " + term(c->clipboard_contents.terminator);
    case Kind::color_operation: {
        using namespace parsers::color;
        const auto &op = c->color_operation;
        std::string s =
            "color_operation " + std::to_string(op.source) + " " + term(op.terminator) + " [";
        for (size_t i = 0; i < op.requests.size(); ++i) {
            const Request &r = op.requests.at(i);
            static const char *kOps[] = {"set", "query", "reset", "reset_palette", "reset_special"};
            s += std::string(i ? ", " : "") + kOps[unsigned(r.op)];
            // The two whole-set resets have no target, so none is printed.
            if (r.op == Operation::reset_palette || r.op == Operation::reset_special) continue;
            // The kind picks one letter from the literal, 0 p, 1 s, 2 d, and the number follows:
            // palette entry 7 reads p7.
            s += std::string(" ") + "psd"[unsigned(r.target.kind)] + std::to_string(r.target.value);
            if (r.op == Operation::set) {
                char rgb[16];
                std::snprintf(rgb, sizeof rgb, "=#%02x%02x%02x", r.r, r.g, r.b);
                s += rgb;
            }
        }
        return s + "]";
    }
    case Kind::show_desktop_notification:
        return "notification " + quoted(c->show_desktop_notification.title) + " " +
               quoted(c->show_desktop_notification.body);
    case Kind::start_hyperlink:
        return "start_hyperlink " + quoted(c->start_hyperlink.uri) +
               (c->start_hyperlink.has_id ? " id=" + quoted(c->start_hyperlink.id) : "");
    case Kind::end_hyperlink:
        return "end_hyperlink";
    case Kind::osc9_1:
        return "osc9_1 " + std::to_string(c->osc9_1.duration);
    case Kind::osc9_3:
        return c->osc9_3.has_text ? "osc9_3 " + quoted(c->osc9_3.text) : "osc9_3 reset";
    case Kind::progress_report:
        // A report without a value prints none, so that it differs from a progress of 0.
        return "progress " + std::to_string(unsigned(c->progress_report.state)) +
               (c->progress_report.has_progress ? " " + std::to_string(c->progress_report.progress)
                                                : std::string(" none"));
    case Kind::osc9_5:
        return "osc9_5";
    case Kind::osc9_10:
        return "osc9_10 " + optBool(c->osc9_10.first) + " " + optBool(c->osc9_10.second);
    case Kind::hierarchical_context:
        return std::string("context ") +
               (c->hierarchical_context.kind == ContextKind::start ? "start " : "end ") +
               quoted(c->hierarchical_context.id) + " " + quoted(c->hierarchical_context.rest);
    case Kind::unknown:
        return "unknown " + quoted(c->unknown.data) + (c->unknown.truncated ? " truncated " : " ") +
               term(c->unknown.terminator);
    case Kind::program_status: {
        const auto &ps = c->program_status;
        // A query has no state or text to show, so it returns before they are read.
        if (ps.variant == parsers::program_status::Variant::query)
            return "status query " + term(ps.terminator);
        return "status report " + std::to_string(unsigned(ps.state)) + " " + quoted(ps.text);
    }
    case Kind::kitty_color_report:
        return "kitty_color " + term(c->kitty_color_report.terminator) + " " +
               kittyColors(c->kitty_color_report);
    case Kind::kitty_text_sizing: {
        const auto &t = c->kitty_text_sizing;
        // All six numbers are printed, so a table also pins the ones a payload leaves out.
        return "text_sizing s=" + std::to_string(t.scale) + " w=" + std::to_string(t.width) +
               " n=" + std::to_string(t.numerator) + " d=" + std::to_string(t.denominator) +
               " v=" + std::to_string(t.vertical_align) +
               " h=" + std::to_string(t.horizontal_align) + " " + quoted(t.text);
    }
    case Kind::kitty_clipboard:
        return "kitty_clipboard" + kittyPayload(c->kitty_clipboard);
    case Kind::kitty_dnd:
        return "kitty_dnd" + kittyPayload(c->kitty_dnd);
    case Kind::kitty_desktop_notification:
        return "kitty_notification" + kittyPayload(c->kitty_desktop_notification);
    // Kinds without a case show their number, so an unexpected one fails a comparison with
    // something to look up, and is not taken for none.
    default:
        return "kind " + std::to_string(unsigned(c->kind));
    }
}

} // namespace osc_test
