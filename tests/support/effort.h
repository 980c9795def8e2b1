// How much of a randomized or exhaustive test's work a build can afford.
// Unoptimised and sanitizer builds run every case with fewer seeds, steps or
// rows: they are there to catch memory and undefined-behaviour errors on
// each path, which a shorter run still walks, and they run many times slower.
#pragma once

#include <algorithm>

namespace test_support {

#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSlowBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSlowBuild = true;
#else
inline constexpr bool kSlowBuild = false;
#endif
#else
inline constexpr bool kSlowBuild = false;
#endif

// `n` in an optimised build, `n / divisor` (at least 1) in a slow one.
template <typename T> constexpr T scaled(T n, T divisor) {
    return kSlowBuild ? std::max<T>(1, n / divisor) : n;
}

} // namespace test_support
