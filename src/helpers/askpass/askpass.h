#pragma once
// The askpass relay role, chosen when VELMAR_ASKPASS_SESSION is set: the
// prompt goes to the session's relay over a Unix socket and the answer is
// printed for the asking program; a non-ssh parent may be served by the
// user's own askpass program instead.

#include <atomic>
#include <string_view>

namespace askpass {

// `session`: the variable's raw value (never empty); `argument`: the first
// argument's raw bytes (the prompt), empty when there is none. Returns the
// exit status.
int run(std::string_view session, std::string_view argument);

// Set the first time "askpass: internal error" is printed: however many
// threads fail, the line appears once.
extern std::atomic<bool> INTERNAL_ERROR_REPORTED;
void report_internal_error();

} // namespace askpass
