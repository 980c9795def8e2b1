#include "lib/cpu.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cstdint>

#include <hwy/detect_targets.h>

// The engine's processor probe, exported with C linkage beside the stream's
// decoder, which a lower layer may not include.
extern "C" int64_t rezeded_hwy_detect_targets(void);

namespace lib::cpu {

const bool kAvx512 =
    (rezeded_hwy_detect_targets() & (HWY_AVX2 | HWY_AVX3)) == (HWY_AVX2 | HWY_AVX3);

} // namespace lib::cpu
#endif
