// Random operations on a terminal's active screen for property tests and
// fuzz targets: motions across pages, style commits, hyperlinks, cell writes,
// graphemes, clears, DECSC/DECRC, splits, capacity increases, growth, row
// copies, selections, full resets, and scrolls, line and character edits,
// erases and semantic prompt marks within random regions. No gtest here, so fuzz targets can
// link it.
#pragma once

#include <cstdint>
#include <random>

#include "support/terminal_fixture.h"

namespace test_support {

// Where the choices come from: a seeded generator or a fuzzer's bytes.
class Chooser {
  public:
    virtual ~Chooser() = default;
    // A number in [0, n); n > 0.
    virtual uint32_t below(uint32_t n) = 0;
};

// Choices from a generator seeded with `seed`, so a failing seed replays.
class SeededChooser final : public Chooser {
  public:
    explicit SeededChooser(uint32_t seed) : rng_(seed) {}
    uint32_t below(uint32_t n) override { return static_cast<uint32_t>(rng_() % n); }
    std::mt19937 &rng() { return rng_; }

  private:
    std::mt19937 rng_;
};

// Applies one operation chosen by `c`. Failures of the operations (memory
// refused by the fixture's allocators) are part of the game and ignored;
// the caller checks the terminal afterwards.
void randomTerminalOperation(TestTerminal &t, Chooser &c);

// Refuses memory now and then, for a while: called every few operations it
// makes the fixture's allocators fail from a chosen call on, or not at all.
void randomMemoryPressure(TestTerminal &t, Chooser &c);

} // namespace test_support
