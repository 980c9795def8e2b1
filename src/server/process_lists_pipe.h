#pragma once
// The session server's answer to "process_list" for a pipe-mode agent: the
// agent's tree listed with its pid as the root, on a short-lived thread,
// one listing at a time per connection.
//
// The caller chooses the root under the state lock (the pipe-mode agent's
// pid while its exit is unrecorded and no host scope is recorded; none
// otherwise) and releases the lock before `request`; no lock is held while
// listing.

#include "base/error.h"
#include "containment/process_list.h"
#include "protocol/proto.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace server {

inline constexpr std::string_view kProcessListThreadName = "dorvane-process-list";

using ProcessListReply = proto::ServerFrame::ProcessListResult;

// Lists the tree under `root` and turns the outcome into the reply,
// writing the outcome's diagnostic line on stderr.
ProcessListReply answer_pipe_process_list(uint64_t id, uint32_t root);

// The reply to a listing of the tree under `root` that began at `started`,
// with its diagnostic line on stderr.
ProcessListReply answer_listing(uint64_t id, uint32_t root, process_list::ListResult listed,
                                std::chrono::steady_clock::time_point started);

// Per connection: the busy flag and the way to the connection's outbound
// queue.
class PipeProcessLists {
  public:
    // Queues a reply on the connection (blocking); false when the
    // connection's writer has gone.
    using Send = std::function<bool(ProcessListReply)>;

    explicit PipeProcessLists(Send send);

    // Handles one request. Errors end the connection: id 0 is invalid
    // data; an immediate reply that cannot be queued is a broken pipe
    // ("client writer gone").
    [[nodiscard]] error::Status request(uint64_t id, std::optional<uint32_t> root);

    // Makes the reply of one listing, on the listing's own thread.
    using Listing = std::function<ProcessListReply(uint64_t id)>;
    // The same for any target: none is declined "unavailable", a listing
    // runs on its thread under the connection's one busy flag.
    [[nodiscard]] error::Status request_listing(uint64_t id, std::optional<Listing> listing);

    // True while a listing of this connection runs.
    bool busy() const { return busy_->load(std::memory_order_acquire); }

  private:
    error::Status reply_now(ProcessListReply reply);
    Send send_;
    std::shared_ptr<std::atomic<bool>> busy_;
};

} // namespace server
