#pragma once
// Vector byte scans for the scanners of evicted PTY output.
//
// The mode tracker and the status-report tracker run under the PTY state
// lock on every evicted chunk; output dense with colour changes has an
// escape sequence every dozen bytes, almost none of which either tracker
// keeps. These scans classify 64 bytes at a time and stop only where a
// tracker has something to do, so the trackers look at single bytes only
// around the sequences they act on.
//
// Each scan exists once per compiled vector target (SSSE3, SSE4, AVX2) and
// once as a portable fallback; the variant is chosen once per process with
// the engine's processor probe.

#include <cstddef>
#include <cstdint>

namespace escape_scan {

// One compiled variant of the scans.
struct Variant {
    // For a scan that starts at ground: the offset of the first ESC from
    // which the mode tracker must follow the bytes itself, or `n` when the
    // tracker, fed [p, p + n) byte by byte, would change nothing and end at
    // ground. Everything before the returned ESC is inert: ground text, ESC
    // followed by a byte from 0x30 to 0x7E that starts nothing the tracker
    // keeps, by CAN or SUB, or by one intermediate byte and such a byte, and
    // control sequences (abandoned ones included) whose final byte is not
    // "h", "l", "u" or "p". The ESC returned starts an escape the tracker
    // keeps ("=", ">", "c") or a string ("]", "P", "X", "^", "_"), or a
    // control sequence with one of those finals or holding DEL or a byte
    // from 0x80 up (a C1 byte may open a string), or is followed by a byte
    // that keeps the escape going or may open something (a C0 control, a
    // byte from 0x7F up, intermediates not followed at once by a final
    // byte), or is a sequence still open at the end of the bytes (an ESC as
    // the last byte included).
    size_t (*mode_event)(const char *p, size_t n);
    // The offset of the first ESC that is the last byte or is followed by
    // "c" or "]", or `n`: the only ESCs the status-report tracker acts on.
    // Each of them starts something the mode tracker keeps as well, so
    // from ground `mode_event` never stops later than this.
    size_t (*report_event)(const char *p, size_t n);
    // The offset of the first byte equal to one of the four bytes of `set`
    // (repeat a byte to look for fewer), or `n`.
    size_t (*find_any)(const char *p, size_t n, uint32_t set);
    // The offset of the first ESC, CAN, SUB or C1 byte (0x80 to 0x9F), or
    // `n`: where an SOS, PM or APC string may end.
    size_t (*apc_stop)(const char *p, size_t n);
};

// The variant this processor runs, chosen once.
[[nodiscard]] const Variant &chosen();

// For tests and benchmarks: the variant a processor reporting exactly
// `targets` (a mask of Highway target bits) would run, and the targets
// compiled in (the portable fallback included).
[[nodiscard]] Variant variant_for(int64_t targets);
[[nodiscard]] int64_t compiled_targets();
[[nodiscard]] const char *target_name(int64_t targets);

// Packs up to four bytes for `find_any`.
constexpr uint32_t byte_set(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

} // namespace escape_scan
