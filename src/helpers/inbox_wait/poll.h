#pragma once
// The inbox long-poll's loop: one exchange after another with the inbox
// endpoint until it delivers a wake text or tells the command to stop, or
// until the command's parent goes away.

#include "helpers/http.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace inbox_wait {

inline constexpr const char *kUrlVar = "VELMAR_INBOX_WAIT_URL";
inline constexpr const char *kTokenVar = "VELMAR_STATUSLINE_TOKEN";
inline constexpr const char *kSessionVar = "VELMAR_STATUSLINE_SESSION";
inline constexpr const char *kDebugVar = "VELMAR_INBOX_WAIT_DEBUG";
inline constexpr std::string_view kDebugPrefix = "[inbox-wait] ";

inline constexpr int kWakeStatus = 2;
// Connect, write and read time-out of one exchange; a held-open request
// wakes this often to see whether the parent is still there.
inline constexpr std::chrono::seconds kIoTimeout{5};
// A held-open request that sends nothing for this long is given up.
inline constexpr std::chrono::seconds kSilenceLimit{360};
inline constexpr size_t kReadBlockBytes = 8'192;
inline constexpr size_t kMaxResponseBytes = 4'194'304;

// One diagnostic line appended to the file named by VELMAR_INBOX_WAIT_DEBUG
// (opened anew for every line); nothing when it is unset or empty.
void debug_log(std::string_view message);

// {"sessionId":<session>}
std::string request_body(std::string_view session);

// The wait after the one of `seconds`: doubling to 16, then 30 for good.
unsigned next_backoff(unsigned seconds);

// Polls until a wake text (returned) or a stop (none).
std::optional<std::string> poll_loop(const statusline::ForwardUrl &url, std::string_view request,
                                     pid_t parent);

} // namespace inbox_wait
