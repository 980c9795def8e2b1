// What the processor offers beyond the build's baseline, for the few paths
// that keep a variant of their own for it.
#pragma once

namespace lib::cpu {

#if defined(__x86_64__) && defined(__GNUC__)
// Whether this processor runs AVX-512 (F, BW, VL and DQ, beside AVX2 and the
// bit manipulation instructions every such processor has), from the same
// probe the stream's decoder chooses its variant by; settled once per
// process.
extern const bool kAvx512;
#endif

} // namespace lib::cpu
