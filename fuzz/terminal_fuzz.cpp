// Random operation sequences on a terminal, chosen by the input: motions
// across pages, style commits, hyperlinks, cell writes, graphemes, clears,
// DECSC/DECRC, splits, capacity increases, growth, row copies, selections
// and full resets, with allocations refused now and then. After every
// operation the whole terminal is checked (references recounted from cells
// and cursors, tracked pins on live nodes, cursors naming their cells); at
// the end every block must have been given back.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <string>

#include "support/list_integrity.h"
#include "support/terminal_ops.h"

namespace {

class FuzzChooser : public test_support::Chooser {
  public:
    explicit FuzzChooser(FuzzedDataProvider &in) : in_(in) {}
    uint32_t below(uint32_t n) override { return in_.ConsumeIntegralInRange<uint32_t>(0, n - 1); }

  private:
    FuzzedDataProvider &in_;
};

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "terminal broken: %s\n", what.c_str());
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const auto cols = in.ConsumeIntegralInRange<uint16_t>(1, 700);
    const auto rows = in.ConsumeIntegralInRange<uint16_t>(1, 60);
    const bool unlimited = in.ConsumeBool();
    FuzzChooser chooser(in);
    {
        test_support::TestTerminal t(cols, rows, [&](terminal::Terminal::Options &o) {
            if (unlimited) o.max_scrollback_bytes.reset();
        });
        for (int step = 0; step < 300 && in.remaining_bytes() > 0; ++step) {
            if (step % 40 == 0) test_support::randomMemoryPressure(t, chooser);
            test_support::randomTerminalOperation(t, chooser);
            const auto problems = test_support::terminalIntegrity(*t);
            if (!problems.empty()) fail(test_support::describe(problems));
        }
        t.release();
        if (t.alloc.liveBlocks() != 0 || t.pages.liveBlocks() != 0)
            fail("teardown left " + std::to_string(t.alloc.liveBlocks()) + " general and " +
                 std::to_string(t.pages.liveBlocks()) + " page blocks");
    }
    return 0;
}
