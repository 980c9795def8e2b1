#pragma once
// The askpass relay role, chosen when VELMAR_ASKPASS_SESSION is set.

#include <string_view>

namespace askpass {

// `session`: the variable's raw value (never empty); `argument`: the first
// argument's raw bytes, empty when there is none. Returns the exit status.
int run(std::string_view session, std::string_view argument);

} // namespace askpass
