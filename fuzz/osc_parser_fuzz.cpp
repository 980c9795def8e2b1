// Feeds arbitrary OSC payloads to the OSC parser with limits and an
// allocator (present, absent, failing every request, or failing every
// request above 2,048 bytes, so that captures cannot grow) chosen by the
// input, once byte by byte and once with the payload after the number
// cut into runs at points taken from the input; both must give the same
// command, except that an unknown capture which cannot grow keeps only the
// runs stored whole before the failing one, so it may be cut at an earlier
// byte than the byte path's; nothing may stay allocated after reset or
// teardown.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/stream/osc_fixture.h"

namespace {

using namespace osc_test;

// First bytes of the input: the settings; the rest: the payload.
struct Settings {
    uint64_t unknown_limit;
    uint64_t capture_limit;
    // 0 present, 1 absent, 2 failing, 3 failing above 2,048 bytes. Both
    // paths make the same requests in these modes; a failure by count
    // would not be comparable, as a run may grow a capture in fewer steps
    // than its bytes.
    uint8_t alloc_mode;
    uint8_t split_seed;
    std::optional<uint8_t> terminator;
};

std::optional<lib::allocator::Allocator> allocator(const Settings &s, CountingAllocator &a) {
    if (s.alloc_mode == 1) return std::nullopt;
    if (s.alloc_mode == 2) a.fail_from = 0;
    if (s.alloc_mode == 3) a.fail_above = 2048;
    return a.handle();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    static const uint64_t kLimits[] = {0, 1, 4, 100, 2048, 2049, 5000, 65536};
    static const std::optional<uint8_t> kTerminators[] = {0x07, 0x1B, 0x9C,
                                                          0x18, 0x1A, std::nullopt};
    Settings s{};
    s.unknown_limit = kLimits[data[0] % 8];
    s.capture_limit = data[1] < 32 ? kLimits[data[1] % 8] : Parser::kDefaultCaptureLimit;
    s.alloc_mode = data[2] % 4;
    s.split_seed = data[4];
    s.terminator = kTerminators[data[5] % 6];
    const std::string payload(reinterpret_cast<const char *>(data + 6), size - 6);

    CountingAllocator a1, a2;
    std::string bytewise_result;
    bool want_cut = false;
    std::string want_data;
    terminal::osc::Terminator want_terminator{};
    {
        Parser bytewise(allocator(s, a1), s.capture_limit, s.unknown_limit);
        Parser bulk(allocator(s, a2), s.capture_limit, s.unknown_limit);
        // A used parser must behave as a fresh one.
        feed(bytewise, "4;1;?;2;?;3;?;4;?");
        feed(bulk, "52;c;" + std::string(data[3] * 64, 'Q'));
        const Command *want = feed(bytewise, payload, s.terminator);
        bytewise_result = describe(want);
        want_cut = want && want->kind == Kind::unknown && want->unknown.truncated;
        if (want_cut) {
            want_data = str(want->unknown.data);
            want_terminator = want->unknown.terminator;
        }

        bulk.reset();
        size_t i = 0;
        uint32_t r = s.split_seed * 2654435761u + 1;
        while (i < payload.size()) {
            if (bulk.state == Parser::State::invalid) break;
            if (!bulk.capturing()) {
                bulk.next(uint8_t(payload[i++]));
                continue;
            }
            r = r * 1103515245u + 12345u;
            const size_t run = 1 + (r >> 8) % (payload.size() - i);
            if (bulk.capture()->writeSlice({reinterpret_cast<const uint8_t *>(payload.data() + i),
                                            run}) == Parser::WriteResult::overflow)
                bulk.overflow();
            i += run;
        }
        const Command *got = bulk.end(s.terminator);
        if (s.alloc_mode == 3 && want_cut && got && got->kind == Kind::unknown &&
            got->unknown.truncated && got->unknown.terminator == want_terminator) {
            const std::string got_data = str(got->unknown.data);
            if (got_data.size() > want_data.size() ||
                want_data.compare(0, got_data.size(), got_data) != 0)
                std::abort();
        } else if (describe(got) != bytewise_result) {
            std::abort();
        }
        bulk.reset();
        if (a2.live != 0) std::abort();
        // Teardown with a command still held.
        feed(bulk, payload, s.terminator);
    }
    if (a1.live != 0 || a2.live != 0) std::abort();
    return 0;
}
