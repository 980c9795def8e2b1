#pragma once
// The stamp of a PTY agent: "stamp.json" in the daemon's log directory,
// telling processes outside the daemon which agent it holds (pid and start
// identity, so a later reap kills exactly that tree), the daemon's socket
// and version, and, once the agent has exited, its exit code or signal.
//
// Written first when the launcher is adopted, before it may run the agent
// (not synced), then once more with the exit (file and directory synced).
// The text goes to "stamp.json.<pid>.pty.tmp" and is renamed over the
// stamp, so readers see the previous stamp or the complete new one. Every
// stamp write of the process is serialised by `child::STAMP_WRITES`, so the
// two writers of one pid never share the temporary file at once.

#include "base/error.h"
#include "protocol/proto.h"
#include "pty/output.h"

#include <optional>
#include <string>
#include <string_view>

namespace containment {

inline constexpr std::string_view kPtyStampTempSuffix = ".pty.tmp";

// The stamp's bytes: "{", one member per line indented by two spaces, "}"
// without a final line break. `socket_path` is raw bytes; invalid UTF-8
// becomes U+FFFD.
[[nodiscard]] std::string pty_stamp_text(const proto::ProcessIdentity &agent,
                                         std::string_view socket_path,
                                         const std::optional<pty::PtyExit> &exit);

// Replaces `log_dir`/stamp.json. On failure the temporary file stays and
// the previous stamp is unchanged unless the rename had already happened.
[[nodiscard]] error::Status write_pty_stamp(const std::string &log_dir,
                                            std::string_view socket_path,
                                            const proto::ProcessIdentity &agent,
                                            const std::optional<pty::PtyExit> &exit);

} // namespace containment
