// A handler-less parser reduced to what the continuation check looks at, for
// tests of the snapshot codec while the stream's own boundary scanner is not
// at hand: ESC and CSI sequences, OSC strings, C1 CSI and OSC introducers, C0
// controls and UTF-8 characters. No gtest here, so fuzz targets can link it.
#pragma once

#include <cstdint>

#include "snapshot/continuation.h"

namespace test_support {

class ModelScanner final : public terminal::snapshot::continuation::Scanner {
  public:
    int resets = 0;
    int bytes = 0;

    void reset() override {
        ++resets;
        state_ = State::ground;
        utf8_left_ = 0;
    }
    Step next(uint8_t b) override {
        ++bytes;
        Step step;
        if (utf8_left_ > 0 && b >= 0x80 && b < 0xC0) {
            if (--utf8_left_ == 0) step.commits = true; // prints
            return step;
        }
        utf8_left_ = 0;
        if (b == 0x1B) {
            state_ = State::escape;
            return step;
        }
        if (b == 0x9B || b == 0x9D) {
            state_ = b == 0x9B ? State::csi : State::osc;
            step.c1_introducer = true;
            return step;
        }
        switch (state_) {
        case State::ground:
            if (b >= 0xC2 && b <= 0xF4)
                utf8_left_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
            else
                step.commits = true; // prints or executes
            break;
        case State::escape:
            if (b == '[')
                state_ = State::csi;
            else if (b == ']')
                state_ = State::osc;
            else if (b < 0x20)
                step.commits = true;
            else if (b >= 0x30) {
                step.commits = true;
                state_ = State::ground;
            }
            break;
        case State::csi:
            if (b < 0x20) {
                step.commits = true; // executed inside the sequence
            } else if (b >= 0x40 && b <= 0x7E) {
                step.commits = true;
                state_ = State::ground;
            }
            break;
        case State::osc:
            if (b == 0x07) {
                step.commits = true;
                state_ = State::ground;
            }
            break;
        }
        return step;
    }
    bool inSequence() const override { return state_ != State::ground; }
    bool inCharacter() const override { return utf8_left_ > 0; }

  private:
    enum class State { ground, escape, csi, osc };
    State state_ = State::ground;
    int utf8_left_ = 0;
};

} // namespace test_support
