#include "server/state.h"

#include "server/args.h"

#include <cstdlib>

namespace server {

std::chrono::milliseconds duration_override(const char *var, std::chrono::milliseconds fallback) {
    const char *value = std::getenv(var);
    if (!value) return fallback;
    const auto ms = parse_decimal_u64(value);
    if (!ms || *ms == 0) return fallback;
    // Larger than any clock can add to: keep the default rather than wrap.
    if (*ms > static_cast<uint64_t>(INT64_MAX / 1'000'000)) return fallback;
    return std::chrono::milliseconds(static_cast<int64_t>(*ms));
}

} // namespace server
