#pragma once
// The pipe-mode stamp file, "stamp.json" in the log directory: the agent's
// pid and start identity, the daemon's socket, the version, the agent's
// exit once known and whether agent output is paused. It is replaced whole
// on every change through a temporary file in the same directory, synced
// with its directory, so a reader sees the old stamp or the new one, never
// a torn one.
//
// Lock order: `STAMP_WRITES` is taken after the state lock when the caller
// holds it, never before; nothing else is taken inside it.

#include "base/error.h"
#include "protocol/proto.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace child {

inline constexpr std::string_view kStampFileName = "stamp.json";
inline constexpr std::string_view kDorvaneVersion = "0.0.1";

// Serialises every stamp write of the process.
extern std::mutex STAMP_WRITES;
// Numbers the temporary files (guarded by STAMP_WRITES), so two writes
// naming the same pid never share a temporary name.
extern uint64_t STAMP_WRITE_COUNTER;

// The file's text: one member per line, two-space indent, no newline after
// the closing brace. `socket_path` is raw bytes; invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string stamp_text(const proto::ProcessIdentity &identity,
                                     std::string_view socket_path,
                                     const std::optional<proto::AgentExit> &exit, bool paused);

// Writes `dir`/stamp.json. On failure the temporary file is removed and the
// first error returned; the previous stamp stays unless the failure was the
// directory sync after the rename.
[[nodiscard]] error::Status write_stamp(std::string_view dir,
                                        const proto::ProcessIdentity &identity,
                                        std::string_view socket_path,
                                        const std::optional<proto::AgentExit> &exit, bool paused);

} // namespace child
