// Vector UTF-8 decoding for the stream's ground-state fast path, and the
// engine's base64 decoder.
//
// The decoder exists once per compiled vector target (SSSE3, SSE4, AVX2) and
// once as a portable fallback; the variant is chosen once per process from
// the processor probe below. A processor that reports none of the vector
// targets runs the portable fallback, never an SSSE3 variant it cannot
// execute.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {

// Finds the next ESC and decodes the UTF-8 before it. Returns the bytes
// consumed. With *ascii_only set, the consumed bytes are all below 0x80 and
// nothing was written. Otherwise `output` (room for `length` entries) holds
// *count code points; ill-formed input became one U+FFFD per maximal
// ill-formed subpart, and a valid but unfinished character at the very end
// of the input is left unconsumed.
uint64_t rezeded_simd_decode_utf8_until_control_seq(const uint8_t *input, uint64_t length,
                                                    uint32_t *output, uint64_t *count,
                                                    bool *ascii_only);

// The processor's supported targets as a mask of Highway target bits.
int64_t rezeded_hwy_detect_targets(void);

// Upper bound of the decoded size of a base64 text.
uint64_t rezeded_simd_base64_max_length(const uint8_t *input, uint64_t length);

// Forgiving base64 decoding (standard alphabet, ASCII white space ignored,
// padding optional on the last group). Returns the bytes written to
// `output` (sized with the maximal length) or -1 when the input is not
// base64.
int64_t rezeded_simd_base64_decode(const uint8_t *input, uint64_t length, uint8_t *output);
}

namespace rezeded::utf8 {

// Length of the maximal subpart starting at `s`: the longest prefix that is
// the start of a well-formed sequence, or 1.
size_t maximalSubpart(const uint8_t *s, size_t n);

// True when the bytes are well-formed UTF-8.
bool isValid(const uint8_t *s, size_t n);

// Replacement decoding of a whole buffer with the chosen variant; returns
// the number of code points written (at most n).
size_t decodeUtf8(const uint8_t *s, size_t n, uint32_t *out);

// The stream's form of rezeded_simd_decode_utf8_until_control_seq: the
// same bytes consumed and code points written, and, when not ASCII-only,
// the indexes of the C0 and C1 control code points among them in
// ascending order (`controls` has room for `length` entries; `length` is at
// most 65,536, the indexes being 16-bit).
uint64_t decodeUntilControlSeqMarked(const uint8_t *input, uint64_t length, uint32_t *output,
                                     uint64_t *count, bool *ascii_only, uint16_t *controls,
                                     uint64_t *control_count);

// First decoded code point that is a C0 (below 0x20) or C1 (0x80-0x9F)
// control, or n.
size_t findControlCodepoint(const uint32_t *cps, size_t n);

// The Highway targets compiled into the decoder (the portable fallback
// included).
int64_t compiledTargets();

// The variants for tests and benchmarks: the variant that a processor
// reporting exactly `targets` would run.
uint64_t decodeUntilControlSeqFor(int64_t targets, const uint8_t *input, uint64_t length,
                                  uint32_t *output, uint64_t *count, bool *ascii_only);
uint64_t decodeUntilControlSeqMarkedFor(int64_t targets, const uint8_t *input, uint64_t length,
                                        uint32_t *output, uint64_t *count, bool *ascii_only,
                                        uint16_t *controls, uint64_t *control_count);
size_t decodeUtf8For(int64_t targets, const uint8_t *s, size_t n, uint32_t *out);

// Name of the variant that runs on this processor.
const char *chosenTargetName();

// The index into a Highway dispatch table of the variant this processor
// runs, for every vector kernel of the engine. It is chosen once from the
// processor probe above, so a processor lacking a target never runs its
// variant; two threads racing to choose it compute and store the same value.
inline constexpr size_t kUnchosenIndex = ~size_t(0);
extern std::atomic<size_t> g_dispatch_index;
size_t chooseDispatchIndex();
inline size_t dispatchIndex() {
    const size_t index = g_dispatch_index.load(std::memory_order_relaxed);
    return index != kUnchosenIndex ? index : chooseDispatchIndex();
}

} // namespace rezeded::utf8
