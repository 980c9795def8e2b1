// Arbitrary program output through a model terminal: the DECCOLM guard into
// a real engine terminal, and the line numbering on top. After every write
// column switching must be off and the width the one the model was given;
// numbered reads and wait searches must not fail on what the output left.
#include "screen_model/lines.h"
#include "screen_model/terminal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

constexpr uint16_t kCols = 40;
constexpr uint16_t kRows = 8;

class QuietSink final : public screen_model::lines::WaitSink {
  public:
    bool pending(uint64_t) override { return true; }
    void answer(uint64_t, screen_model::lines::WaitOutcome) override {}
};

void check(screen_model::terminal::Terminal &t) {
    auto cols = t.cols();
    auto allowed = t.mode(40);
    if (!cols || *cols != kCols) std::abort();
    if (!allowed || *allowed) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks the write size, the second whether the lines are
    // numbered from the start, with a wait pending.
    const size_t step = 1 + data[0] % 97;
    const bool numbered = data[1] & 1;
    const std::string_view bytes(reinterpret_cast<const char *>(data + 2), size - 2);

    auto made = screen_model::terminal::Terminal::create(kCols, kRows);
    if (!made) std::abort();
    screen_model::terminal::Terminal &t = *made;
    screen_model::lines::Lines lines;
    if (numbered) {
        lines.place(t, false);
        screen_model::lines::WaitRequest r;
        r.sink = std::make_shared<QuietSink>();
        r.id = 1;
        r.needle = "xyz";
        lines.add_wait(t, std::move(r));
    }
    for (size_t at = 0; at < bytes.size(); at += step) {
        lines.write(t, bytes.substr(at, step));
        check(t);
        if (lines.search_needed()) lines.search_waits(t);
    }
    auto read = lines.read(t, 50, std::nullopt);
    if (!read) std::abort();
    check(t);
    return 0;
}
