// A terminal driven by the real stream and its handler, built as the C
// interface builds them (handler limits and flags at their initial values,
// the OSC parser on the terminal's allocator), over the failing allocators
// of TestTerminal, with every effect recorded as one line of text. No gtest
// here, so fuzz targets can link it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handler/stream_terminal.h"
#include "stream/stream.h"
#include "support/terminal_fixture.h"

// The library holds this stream's members (the C interface's terminal
// instantiates it whole). Compiled again here, in each file that writes to
// one, they were most of those files' compile time, minutes of it under
// the sanitizers.
extern template class terminal::stream::Stream<terminal::stream_terminal::Handler>;

namespace test_support {

class VtTerminal {
  public:
    using Handler = terminal::stream_terminal::Handler;

    VtTerminal(uint16_t cols, uint16_t rows, const TestTerminal::Adjust &adjust = {});
    ~VtTerminal();
    VtTerminal(const VtTerminal &) = delete;
    VtTerminal &operator=(const VtTerminal &) = delete;

    // Declared first: the stream's handler and OSC parser use its memory
    // until they are gone.
    TestTerminal term;
    terminal::stream::Stream<Handler> stream;

    // One line per effect call, in order: the effect's name and what it was
    // handed ("write_pty <bytes>", "render_hold false", "progress_report 0
    // none", "resize_window 24 80", ...). A write-pty reply without its zero
    // byte after it is recorded as "write_pty <bytes> (not terminated)".
    std::vector<std::string> effects;

    // What the query effects answer.
    struct Answers {
        std::optional<uint32_t> color_scheme;
        terminal::stream_terminal::DeviceAttributes device_attributes;
        std::string enquiry;
        std::optional<terminal::size_report::Size> size;
        std::string xtversion;
    } answers;

    // Runs inside every effect call, after it is recorded (to write into the
    // stream from an effect, for instance).
    std::function<void(VtTerminal &)> during_effect;

    // Installs the recording effects (all nineteen and the unknown-sequence
    // effect), or with false clears every effect.
    void recordEffects(bool on = true);

    void write(std::string_view bytes);
    std::string effectLog() const;

    Handler &handler() { return stream.handler; }
    terminal::Terminal &terminal() { return *term; }
    terminal::Screen &screen() { return term.screen(); }
    // The whole terminal's integrity problems, both screens included.
    std::vector<std::string> integrity() const;

  private:
    static VtTerminal &owner(Handler &h);
    void note(std::string line);
};

} // namespace test_support
