// Streams arbitrary PTY output through the scanners of evicted output and
// the lean resync cover. The mode tracker's state and the stored status
// report may not depend on how the bytes are split into chunks, and the
// vector scans leave both trackers exactly as their byte-at-a-time
// references do; the mode tracker stands where the engine's parser stands
// after every chunk, with as many strings opened, and with a string open
// its vector answer whether the next chunk holds nothing past the string's
// end is its byte walk's; retention never starts inside an escape or control
// sequence, and nothing else empties it (no chunk comes near the byte
// bound); and a lean cover stays within its byte limit, in stream order,
// made only of bytes of the covered output.
//
// Input: the chunk size (1 to 23, from the first byte), the repaint's screen
// (bit 0 of the second), then the output. Retention evicts only past its
// 8,192-chunk bound, so only inputs of more than 8,194 bytes cut one byte a
// chunk reach the eviction scan; -max_len lets inputs grow that far. Seeds
// are in seeds/pty_scanners_fuzz/ (screen switches, each kind of string
// ended each way, C1 controls, sequences cut across chunks, output past the
// chunk bound), the dictionary in pty_scanners_fuzz.dict:
//   build-fuzz/fuzz/pty_scanners_fuzz -dict=fuzz/pty_scanners_fuzz.dict -max_len=16384 \
//       CORPUS fuzz/seeds/pty_scanners_fuzz

#include "pty/output.h"
#include "pty/resync_controls.h"
#include "pty/status_report.h"
#include "pty/term_modes.h"
#include "support/parser_walk.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Whether `bytes` hold nothing past the end of the string open in `open`,
// read off the tracker's byte-at-a-time walk.
bool string_holds_bytewise(const term_modes::TerminalModeTracker &open, std::string_view bytes) {
    term_modes::TerminalModeTracker t = open;
    for (size_t k = 0; k < bytes.size(); ++k) {
        t.consume_bytewise(bytes.substr(k, 1));
        if (t.in_string() && t.strings_opened() == open.strings_opened()) continue;
        const auto b = static_cast<uint8_t>(bytes[k]);
        if (b == 0x1b) return k + 2 == bytes.size() && bytes[k + 1] == '\\';
        return k + 1 == bytes.size() &&
               t.state() == term_modes::TerminalModeTracker::State::Ground &&
               (b == 0x07 || b == 0x18 || b == 0x1a || b == 0x9c);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks the chunk size, the second the repaint's screen.
    const size_t step = data[0] % 23 + 1;
    const bool alternate = data[1] & 1;
    const std::string_view text(reinterpret_cast<const char *>(data + 2), size - 2);

    term_modes::TerminalModeTracker whole_modes, split_modes, bytewise_modes;
    status_report::EvictedStatusReport whole_report, split_report, bytewise_report;
    whole_modes.consume(text);
    whole_report.consume(1, text);
    pty::PtySnapshot snapshot;
    pty::PtyState state(24, 80);
    test_support::SilentStream engine;
    uint64_t engine_strings = 0;
    uint64_t seq = 0;
    for (size_t at = 0; at < text.size(); at += step) {
        const std::string_view chunk = text.substr(at, step);
        if (bytewise_modes.in_string() &&
            bytewise_modes.string_holds(chunk) != string_holds_bytewise(bytewise_modes, chunk))
            __builtin_trap();
        for (const char c : chunk) {
            const auto before = engine.parser.state;
            engine.consumeInput(std::string_view(&c, 1));
            engine_strings += test_support::opens_string(before, engine.parser.state);
        }
        split_modes.consume(chunk);
        split_report.consume(++seq, chunk);
        bytewise_modes.consume_bytewise(chunk);
        bytewise_report.consume_bytewise(seq, chunk);
        if (!(split_modes == bytewise_modes)) __builtin_trap();
        if (split_modes.state() != test_support::tracker_state(engine.parser.state) ||
            split_modes.strings_opened() != engine_strings)
            __builtin_trap();
        if (split_report.report() != bytewise_report.report() ||
            split_report.seq() != bytewise_report.seq() ||
            split_report.pending() != bytewise_report.pending())
            __builtin_trap();
        snapshot.chunks.push_back(pty::PtyOutput{std::string(chunk), seq});
        state.retain(pty::PtyOutput{std::string(chunk), seq});
        if (state.chunks.empty() != state.modes.in_escape_or_control_sequence()) __builtin_trap();
    }
    if (!(whole_modes == split_modes)) __builtin_trap();
    if (whole_modes.restore_sequence() != split_modes.restore_sequence()) __builtin_trap();
    if (whole_report.report() != split_report.report()) __builtin_trap();

    proto::PtyScreenFrame repaint;
    repaint.through_seq = seq;
    repaint.alternate = alternate;
    const auto cover = resync_controls::lean_cover(snapshot, repaint);
    if (cover) {
        size_t bytes = 0;
        uint64_t last_seq = 0;
        for (const auto &item : *cover) {
            if (item.seq <= last_seq || item.seq > seq || item.bytes.empty()) __builtin_trap();
            last_seq = item.seq;
            bytes += item.bytes.size();
        }
        if (bytes > resync_controls::kMaxCoverBytes || bytes > text.size()) __builtin_trap();
    }
    return 0;
}
