/*
 * Answers a request to list the process tree under a pid without making the caller wait for the
 * listing itself. A request is either declined at once on the caller's thread, or it claims the
 * shared busy flag and hands the listing to a detached thread. That thread builds the reply,
 * clears the flag and passes the reply to the stored sender. The flag and the sender are copied
 * into the thread, so it does not depend on the object that started it. An error status comes only
 * from a zero id or from an immediate reply that cannot be queued; a failed listing is an ordinary
 * declined reply.
 */
#include "server/process_lists_pipe.h"

#include "base/diag.h"
#include "base/thread.h"
#include "containment/process_list.h"

#include <chrono>
#include <string>

namespace server {
namespace {

// Bounded, as every diagnostic line: see base/diag.h.
void write_stderr(const std::string &line) { diag::line(line); }

ProcessListReply declined(uint64_t id, proto::ProcessListDecline word) {
    ProcessListReply r;
    r.id = id;
    r.declined = word;
    return r;
}

} // namespace

ProcessListReply answer_pipe_process_list(uint64_t id, uint32_t root) {
    // Read before the listing starts, so the logged duration covers the whole listing.
    const auto started = std::chrono::steady_clock::now();
    return answer_listing(id, root, process_list::list(root), started);
}

ProcessListReply answer_listing(uint64_t id, uint32_t root, process_list::ListResult listed,
                                std::chrono::steady_clock::time_point started) {
    if (!listed) {
        const process_list::ListFailure &f = listed.error();
        if (f.kind == process_list::ListFailure::Kind::TooLarge) {
            write_stderr("dorvane: process list " + std::to_string(id) +
                         " declined: " + std::to_string(f.count) + " is over the limit\n");
            return declined(id, proto::ProcessListDecline::TooLarge);
        }
        write_stderr("dorvane: process list " + std::to_string(id) +
                     " declined: " + f.error.text() + "\n");
        return declined(id, proto::ProcessListDecline::Failed);
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    write_stderr("dorvane: process list " + std::to_string(id) + ": " +
                 std::to_string(listed->size()) + " under " + std::to_string(root) + " in " +
                 std::to_string(us) + " us\n");
    ProcessListReply r;
    r.id = id;
    r.root = root;
    // Moves the rows out of `listed`, so their count has to be read for the diagnostic line before
    // this.
    r.processes = std::move(*listed);
    return r;
}

PipeProcessLists::PipeProcessLists(Send send)
    : send_(std::move(send)), busy_(std::make_shared<std::atomic<bool>>(false)) {}

error::Status PipeProcessLists::reply_now(ProcessListReply reply) {
    if (!send_(std::move(reply))) return error::make(error::Kind::BrokenPipe, "client writer gone");
    return {};
}

error::Status PipeProcessLists::request(uint64_t id, std::optional<uint32_t> root) {
    std::optional<Listing> listing;
    if (root)
        listing = [pid = *root](uint64_t request) {
            return answer_pipe_process_list(request, pid);
        };
    return request_listing(id, std::move(listing));
}

error::Status PipeProcessLists::request_listing(uint64_t id, std::optional<Listing> listing) {
    // Checked before the flag is touched, so a rejected id leaves a running listing undisturbed.
    if (id == 0) return error::invalid_data("invalid process list request");
    if (!listing) return reply_now(declined(id, proto::ProcessListDecline::Unavailable));
    bool expected = false;
    // Tests and claims the flag in one step, so two requests at once cannot both start a listing.
    // From here on the flag must be cleared on each path: by the worker, or below when no thread
    // starts.
    if (!busy_->compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return reply_now(declined(id, proto::ProcessListDecline::Busy));
    auto worker = thread::spawn(std::string(kProcessListThreadName),
                                [send = send_, busy = busy_, id, list = std::move(*listing)] {
                                    ProcessListReply reply = list(id);
                                    // Released before the reply goes out, so a
                                    // client that asks again on seeing it is
                                    // not told "busy".
                                    busy->store(false, std::memory_order_release);
                                    send(std::move(reply)); // a gone writer drops it
                                });
    if (!worker) {
        // No worker exists to clear the flag, and leaving it set would have later listings
        // declined as busy.
        busy_->store(false, std::memory_order_release);
        write_stderr("dorvane: process list " + std::to_string(id) +
                     " declined: no thread: " + worker.error().text() + "\n");
        return reply_now(declined(id, proto::ProcessListDecline::Failed));
    }
    worker->detach();
    return {};
}

} // namespace server
