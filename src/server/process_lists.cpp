/*
 * Answers requests for an agent's process list: the source, a terminal's controller or a running
 * pipe agent's pid, is picked under the state lock, and the replies leave through the connection's
 * outbound queue.
 */
#include "server/process_lists.h"

#include "server/output.h"

#include <chrono>

namespace server {

ProcessListReply answer_pty_process_list(uint64_t id, uint32_t root,
                                         pty::PtyController &controller) {
    const auto started = std::chrono::steady_clock::now();
    auto listed = controller.list_processes();
    if (!listed) {
        ProcessListReply r;
        r.id = id;
        r.declined = proto::ProcessListDecline::Unavailable;
        return r;
    }
    return answer_listing(id, root, std::move(*listed), started);
}

ProcessLists::ProcessLists(OutboundSender sender)
    : lists_([sender = std::move(sender)](ProcessListReply reply) mutable {
          // Waits while the queue is full; false means the writer is gone.
          return enqueue(sender, proto::ServerFrame{std::move(reply)}).has_value();
      }) {}

error::Status ProcessLists::request(uint64_t id, const StateRef &state) {
    // Stays empty for id 0, host scope, or a pipe agent that has exited; the request is still
    // passed on.
    std::optional<PipeProcessLists::Listing> listing;
    if (id != 0) {
        std::scoped_lock lock(state->mutex);
        const State &s = state->state;
        if (s.host_scope) {
            // Listed by nobody here.
        } else if (s.pty_controller) {
            // The closure shares ownership, so the controller outlives the lock even if the state
            // drops it.
            std::shared_ptr<pty::PtyController> controller = s.pty_controller;
            const auto root = static_cast<uint32_t>(controller->pid());
            listing = [controller, root](uint64_t request) {
                return answer_pty_process_list(request, root, *controller);
            };
        } else if (s.pipe_agent && !s.pipe_agent->exit) {
            listing = [pid = s.pipe_agent->identity.pid](uint64_t request) {
                return answer_pipe_process_list(request, pid);
            };
        }
    }
    return lists_.request_listing(id, std::move(listing));
}

} // namespace server
