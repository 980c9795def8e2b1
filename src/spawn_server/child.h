#pragma once
// One child of the spawn server, from its accepted spawn request to its
// last event, and the registry of live children.
//
// Threads per child, none named: the supervisor (starts the process, waits
// for its exit, reaps it and queues the final event; never joined), two
// output-stream threads (started before the process, reading only once the
// spawned event is queued, joined by the supervisor) and at most one stdin
// writer (started on the first stdin bytes; never joined). Each runs on a
// worker of the pool in workers.h; a join waits for the job's end.
//
// Events of one child, in queue order: one spawn-failed event and nothing
// else, or one spawned event, the data events of both streams, then one
// exit event. The spawned event is queued before the readers get their
// descriptors; the exit event only after both readers have been joined; and
// the id leaves the Hub before the final event is queued, so a parent that
// has seen it may reuse the id at once.
//
// Signals never reach a recycled pid: the process is waited for without
// being collected, signals are sent only while the phase is running, and
// the phase becomes ended under the same entry lock in which the exit
// status is collected.
//
// Lock order: the Hub's map lock, each entry's lock and the outbox lock are
// never held together. An entry's lock is held while a request is applied
// (starting a stdin writer, sending a signal) and while the exit status is
// collected, never while output is read or an event is queued.

#include "base/error.h"
#include "base/queue.h"
#include "platform/fs.h"
#include "spawn_server/outbox.h"
#include "spawn_server/protocol.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <variant>
#include <vector>

namespace spawn_server {

// A request routed to a child.
struct SignalRequest {
    int signal = 0; // a number from the protocol's table
};
struct StdinRequest {
    std::string bytes;
};
struct CloseRequest {};
using ChildRequest = std::variant<SignalRequest, StdinRequest, CloseRequest>;

// The server's side of a child's standard input.
struct StdinClosed {};
struct StdinHeldPipe {
    platform::fs::Fd fd;
};
struct StdinWriting {
    queue::Sender<std::string> chunks;
    std::shared_ptr<std::atomic<bool>> stop;
};
using StdinWriter = std::variant<StdinClosed, StdinHeldPipe, StdinWriting>;

enum class Phase { Pending, Running, Ended };

struct ChildState {
    Phase phase = Phase::Pending;
    pid_t pid = -1;
    std::vector<ChildRequest> pending; // arrived while pending, in order
    StdinWriter stdin_writer;

    // Applies one request to a running child; the entry's lock is held.
    void apply(ChildRequest request);
};

struct StreamFlags {
    bool paused = false;
    bool stopped = false;
};

struct ChildEntry {
    std::mutex mu;
    std::condition_variable cv; // output streams wait here while paused
    ChildState state;
    StreamFlags streams[2]; // 0 standard output, 1 standard error
};

// The registry of children by id, and the outbox.
class Hub {
  public:
    Outbox &outbox() { return outbox_; }

    std::shared_ptr<ChildEntry> child(uint32_t id);
    // Inserts the entry; false when the id already has one.
    bool insert(uint32_t id, std::shared_ptr<ChildEntry> entry);
    void forget(uint32_t id);

  private:
    std::mutex mu_;
    std::unordered_map<uint32_t, std::shared_ptr<ChildEntry>> children_;
    Outbox outbox_;
};

// Routes a request: queued while pending, applied while running, dropped
// once ended or when the id has no entry.
void request(Hub &hub, uint32_t id, ChildRequest req);

// Sets or clears a stream flag of a child (pause, resume, stop) and wakes
// its stream threads. Nothing happens for an id without an entry.
enum class StreamChange { Pause, Resume, Stop };
void change_stream(Hub &hub, uint32_t id, int stream, StreamChange change);

// Starts the supervisor thread of an accepted spawn.
[[nodiscard]] error::Status start_child(std::shared_ptr<Hub> hub, std::shared_ptr<ChildEntry> entry,
                                        uint32_t id, protocol::SpawnSpec spec);

// The supervisor's body.
void run_child(const std::shared_ptr<Hub> &hub, const std::shared_ptr<ChildEntry> &entry,
               uint32_t id, const protocol::SpawnSpec &spec);

// An output-stream loop: reads up to 65,536 bytes at a time and queues a
// data event per read, honouring the stream's pause and stop flags; closes
// the descriptor when it ends.
void pump(ChildEntry &entry, Outbox &outbox, uint32_t id, int stream, platform::fs::Fd fd);

// The stdin writer loop: writes every chunk until the queue is closed and
// drained, the stop flag is found set, or a write fails.
void write_stdin_chunks(int fd, queue::Receiver<std::string> &chunks,
                        const std::atomic<bool> &stop);

// Reports a spawn that produced no running child: forgets the id, then
// queues the spawn-failed event.
void fail_spawn(Hub &hub, uint32_t id, std::string_view code, const error::Error &error);

} // namespace spawn_server
