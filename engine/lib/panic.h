// The engine's fatal-error path: reports on standard error and traps, so the
// host's fatal-signal handler takes over. Only for broken invariants.
#pragma once

#include <string_view>

namespace lib_vt {
[[noreturn]] void tinyPanicImpl(std::string_view message);
}

namespace lib {
[[noreturn]] inline void panic(std::string_view message) { lib_vt::tinyPanicImpl(message); }
} // namespace lib
