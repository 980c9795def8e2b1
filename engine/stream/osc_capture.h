// The stream's OSC recogniser: reads the command number, captures the
// payload up to a limit and, at the terminator, names the command and cuts
// its payload into the fields the stream's dispatch hands on. Parsing the
// payload further (colours, clipboard selections, prompt options, the kitty
// and status protocols) is the handler's work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "stream/action.h"

namespace terminal::stream {

class OscCapture {
  public:
    static constexpr size_t kDefaultCaptureLimit = 8'388'608;

    enum class Kind : uint8_t {
        window_title,
        window_icon,
        semantic_prompt,
        clipboard_contents,
        report_pwd,
        mouse_shape,
        color_operation,
        kitty_color_report,
        show_desktop_notification,
        start_hyperlink,
        end_hyperlink,
        progress_report,
        kitty_clipboard,
        kitty_dnd,
        program_status,
        // Recognised commands that the stream drops without a word.
        dropped,
        invalid,
    };

    struct Command {
        Kind kind;
        uint32_t number = 0;
        std::span<const uint8_t> text{};
        std::span<const uint8_t> text2{};
        bool has_text2 = false;
        uint8_t byte = 0;
        uint32_t value = 0;
        int16_t progress = -1;
        Terminator terminator = Terminator::st;
    };

    OscCapture() = default;
    explicit OscCapture(size_t limit) : limit_(limit) {}
    OscCapture(const OscCapture &) = delete;
    OscCapture &operator=(const OscCapture &) = delete;
    ~OscCapture() { std::free(data_); }

    void reset() {
        state_ = State::number;
        number_ = 0;
        digits_ = 0;
        len_ = 0;
    }

    bool capturing() const { return state_ == State::capture; }
    bool invalid() const { return state_ == State::invalid; }

    // One payload byte.
    void next(uint8_t b) {
        switch (state_) {
        case State::number:
            if (b >= '0' && b <= '9') {
                // Numbers past a few digits name no command.
                if (++digits_ > 9) {
                    state_ = State::invalid;
                    return;
                }
                number_ = number_ * 10 + (b - '0');
            } else if (b == ';' && digits_ > 0) {
                state_ = State::capture;
            } else {
                state_ = State::invalid;
            }
            return;
        case State::capture:
            write(&b, 1);
            return;
        case State::invalid:
            return;
        }
    }

    // Appends captured payload; past the limit, or when memory runs out, the
    // command becomes invalid and the rest of the string is skipped.
    bool write(const uint8_t *bytes, size_t n) {
        if (state_ != State::capture) return false;
        size_t needed = len_ + n;
        if (needed > limit_ || needed < len_) {
            fail();
            return false;
        }
        if (needed > cap_ && !grow(needed)) return false;
        std::memcpy(data_ + len_, bytes, n);
        len_ = needed;
        return true;
    }

    // The string ended on `terminator` (BEL, ESC, ST, CAN or SUB).
    std::optional<Command> end(uint8_t terminator);

  private:
    enum class State : uint8_t { number, capture, invalid };

    void fail() {
        state_ = State::invalid;
        len_ = 0;
    }

    bool grow(size_t needed) {
        size_t cap = needed + needed / 2 + 128;
        if (cap < needed || cap > limit_) cap = limit_;
        auto *p = static_cast<uint8_t *>(std::realloc(data_, cap));
        if (p == nullptr) {
            fail();
            return false;
        }
        data_ = p;
        cap_ = cap;
        return true;
    }

    State state_ = State::number;
    uint32_t number_ = 0;
    uint8_t digits_ = 0;
    uint8_t *data_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
    size_t limit_ = kDefaultCaptureLimit;
};

} // namespace terminal::stream
