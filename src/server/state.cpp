#include "server/state.h"

#include "server/args.h"

#include <cstdlib>

namespace server {

std::chrono::milliseconds duration_override(const char *var, std::chrono::milliseconds fallback) {
    const char *value = std::getenv(var);
    if (!value) return fallback;
    const auto ms = parse_decimal_u64(value);
    if (!ms || *ms == 0) return fallback;
    // Every budget is added to a monotonic time point in nanoseconds; a
    // value near the 64-bit limit would wrap there into a deadline long
    // past, which ends at once what was meant to wait for ages.
    if (*ms > static_cast<uint64_t>(kLongestBudget.count())) return kLongestBudget;
    return std::chrono::milliseconds(static_cast<int64_t>(*ms));
}

} // namespace server
