#pragma once
// A sink for the DECCOLM guard that records every call and feeds the bytes
// to the engine's own stream, whose handler follows modes 40 and 3 the way
// the terminal would and records every other action as text.

#include "screen_model/deccolm.h"
#include "stream/stream.h"
#include "support/recording_handler.h"

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace guard_test {

// One call of the guard on its sink: bytes written, or mode 40 turned off.
struct Event {
    bool off = false;
    std::string bytes;
    bool operator==(const Event &) const = default;
};

inline Event W(std::string bytes) { return Event{false, std::move(bytes)}; }
inline const Event kOff{true, {}};

inline std::string escaped(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(char(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

inline void PrintTo(const Event &e, std::ostream *os) {
    if (e.off)
        *os << "<off>";
    else
        *os << '"' << escaped(e.bytes) << '"';
}

// Modes 40 and 3 as the terminal keeps them, on top of the text trace.
class ColumnModeHandler : public test_support::RecordingHandler {
  public:
    bool allowed = false;
    bool saved = false;
    // DECCOLM set or reset while column switching was allowed: the model's
    // width would have changed.
    int switched = 0;

    void vt(const terminal::stream::Action &a) {
        using screen_model::deccolm::kAllowColumnSwitching;
        using screen_model::deccolm::kColumnMode;
        using terminal::stream::Tag;
        switch (a.tag) {
        case Tag::set_mode:
        case Tag::reset_mode:
            if (a.mode == kAllowColumnSwitching)
                allowed = a.tag == Tag::set_mode;
            else if (a.mode == kColumnMode && allowed)
                ++switched;
            break;
        case Tag::save_mode:
            if (a.mode == kAllowColumnSwitching) saved = allowed;
            break;
        case Tag::restore_mode:
            if (a.mode == kAllowColumnSwitching) allowed = saved;
            break;
        case Tag::full_reset:
            allowed = false;
            break;
        default:
            break;
        }
        RecordingHandler::vt(a);
    }
};

class EngineSink final : public screen_model::deccolm::Sink {
  public:
    terminal::stream::Stream<ColumnModeHandler> stream;
    std::vector<Event> events;
    // A write that found column switching still allowed by an earlier one.
    int left_allowed = 0;
    int empty_writes = 0;
    // The guard's closing probe found column switching allowed.
    int backstop = 0;

    void vt_write(std::span<const uint8_t> bytes) override {
        if (stream.handler.allowed) ++left_allowed;
        if (bytes.empty()) ++empty_writes;
        events.push_back(
            W(std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size())));
        stream.consumeInput(bytes);
    }
    void allow_column_switching_off() override {
        events.push_back(kOff);
        stream.handler.allowed = false;
    }
    bool allow_column_switching_on() override {
        if (!stream.handler.allowed) return false;
        ++backstop;
        return true;
    }

    int switched() const { return stream.handler.switched; }
};

} // namespace guard_test
