#pragma once
// The session server's answer to "process_list": the agent's process tree,
// listed on a short-lived thread, one listing at a time per connection
// whatever the target.
//
// The target is chosen under the state lock: a host-scoped agent's
// processes live on the host, so none; a PTY agent is listed through its
// controller, which discards rows taken while the agent was reaped; a
// pipe-mode agent by its pid while its exit is unrecorded. Replies go on
// the connection's queue and are never spliced into a replay or resync.

#include "pty/pty.h"
#include "server/process_lists_pipe.h"
#include "server/state.h"

namespace server {

// The reply to a listing through a PTY agent's controller: "unavailable"
// (with no line on stderr) once the agent has been reaped.
[[nodiscard]] ProcessListReply answer_pty_process_list(uint64_t id, uint32_t root,
                                                       pty::PtyController &controller);

class ProcessLists {
  public:
    explicit ProcessLists(OutboundSender sender);
    // Errors end the connection: invalid data for id 0, a broken pipe when
    // an immediate reply finds the writer gone.
    [[nodiscard]] error::Status request(uint64_t id, const StateRef &state);

  private:
    PipeProcessLists lists_;
};

} // namespace server
