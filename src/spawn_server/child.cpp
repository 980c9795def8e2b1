#include "spawn_server/child.h"

#include "base/diag.h"
#include "spawn_server/launch.h"
#include "spawn_server/workers.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <sys/wait.h>
#include <unistd.h>

namespace spawn_server {

namespace {

using platform::fs::Fd;

constexpr std::string_view kThreadCode = "EAGAIN";

// Starts the stdin writer thread; it owns `fd` once started. When the
// thread cannot be started the descriptor is closed here.
error::Status start_stdin_writer(Fd fd, queue::Receiver<std::string> chunks,
                                 std::shared_ptr<std::atomic<bool>> stop) {
    const int raw = fd.release();
    auto shared_chunks = std::make_shared<queue::Receiver<std::string>>(std::move(chunks));
    auto started = run_on_worker([raw, shared_chunks, stop] {
        write_stdin_chunks(raw, *shared_chunks, *stop);
        ::close(raw);
        // Chunks sent from here on are refused, so they are dropped.
        shared_chunks->close();
    });
    if (!started) ::close(raw);
    return started;
}

// Starts one output-stream thread: it waits for its pipe's reading end and
// ends at once when the channel closes without one. The completion marks
// the thread's end, for the supervisor's join.
error::Result<std::shared_ptr<Completion>> start_reader(std::shared_ptr<Hub> hub,
                                                        std::shared_ptr<ChildEntry> entry,
                                                        uint32_t id, int stream,
                                                        queue::Receiver<int> channel) {
    auto shared_channel = std::make_shared<queue::Receiver<int>>(std::move(channel));
    auto done = std::make_shared<Completion>();
    auto started = run_on_worker(
        [hub = std::move(hub), entry = std::move(entry), id, stream, shared_channel, done] {
            if (auto fd = shared_channel->recv()) pump(*entry, hub->outbox(), id, stream, Fd(*fd));
            shared_channel->close();
            done->finish();
        });
    if (!started) return started.error();
    return done;
}

// Hands a reading end to its stream thread; a thread that is gone leaves
// the descriptor here to be closed.
void hand_over(queue::Sender<int> &channel, Fd fd) {
    int raw = fd.release();
    if (channel.send(std::move(raw)) != queue::SendStatus::Sent) ::close(raw);
    channel.reset();
}

// The exit event of a collected wait status; both fields null for any
// other status or when nothing could be collected.
std::string exit_event_for(uint32_t id, std::optional<int> status) {
    if (status && WIFEXITED(*status))
        return protocol::exit_event(id, WEXITSTATUS(*status), std::nullopt);
    if (status && WIFSIGNALED(*status))
        return protocol::exit_event(id, std::nullopt,
                                    protocol::exit_signal_text(WTERMSIG(*status)));
    return protocol::exit_event(id, std::nullopt, std::nullopt);
}

} // namespace

// ---- Hub ---------------------------------------------------------------

std::shared_ptr<ChildEntry> Hub::child(uint32_t id) {
    std::scoped_lock lock(mu_);
    auto it = children_.find(id);
    return it == children_.end() ? nullptr : it->second;
}

bool Hub::insert(uint32_t id, std::shared_ptr<ChildEntry> entry) {
    std::scoped_lock lock(mu_);
    return children_.try_emplace(id, std::move(entry)).second;
}

void Hub::forget(uint32_t id) {
    std::shared_ptr<ChildEntry> gone;
    {
        std::scoped_lock lock(mu_);
        auto it = children_.find(id);
        if (it == children_.end()) return;
        gone = std::move(it->second);
        children_.erase(it);
    }
    // The map's share is dropped outside the map lock.
}

// ---- Requests ----------------------------------------------------------

void ChildState::apply(ChildRequest req) {
    if (auto *sig = std::get_if<SignalRequest>(&req)) {
        // Only a running child is signalled, and the phase leaves running
        // under this lock before the pid is collected.
        if (phase == Phase::Running && pid > 0) (void)::kill(pid, sig->signal);
        return;
    }
    if (auto *in = std::get_if<StdinRequest>(&req)) {
        if (auto *held = std::get_if<StdinHeldPipe>(&stdin_writer)) {
            auto [tx, rx] = queue::bounded<std::string>(std::numeric_limits<size_t>::max());
            (void)tx.send(std::move(in->bytes));
            auto stop = std::make_shared<std::atomic<bool>>(false);
            Fd fd = std::move(held->fd);
            stdin_writer = StdinClosed{};
            if (auto started = start_stdin_writer(std::move(fd), std::move(rx), stop); !started) {
                diag::line("spawn server cannot start a stdin writer: " + started.error().text() +
                           "\n");
                if (phase == Phase::Running && pid > 0) (void)::kill(pid, SIGKILL);
                return;
            }
            stdin_writer = StdinWriting{std::move(tx), std::move(stop)};
        } else if (auto *writing = std::get_if<StdinWriting>(&stdin_writer)) {
            // A writer that has ended (write error, stop) drops the bytes.
            (void)writing->chunks.send(std::move(in->bytes));
        }
        return;
    }
    // Close: a held pipe closes now; a writer finishes what is queued
    // first, so bytes sent before the close still reach the child.
    stdin_writer = StdinClosed{};
}

void request(Hub &hub, uint32_t id, ChildRequest req) {
    auto entry = hub.child(id);
    if (!entry) return;
    std::scoped_lock lock(entry->mu);
    switch (entry->state.phase) {
    case Phase::Pending:
        entry->state.pending.push_back(std::move(req));
        break;
    case Phase::Running:
        entry->state.apply(std::move(req));
        break;
    case Phase::Ended:
        break;
    }
}

void change_stream(Hub &hub, uint32_t id, int stream, StreamChange change) {
    auto entry = hub.child(id);
    if (!entry) return;
    {
        std::scoped_lock lock(entry->mu);
        auto &flags = entry->streams[stream];
        switch (change) {
        case StreamChange::Pause:
            flags.paused = true;
            break;
        case StreamChange::Resume:
            flags.paused = false;
            break;
        case StreamChange::Stop:
            flags.stopped = true;
            break;
        }
    }
    entry->cv.notify_all();
}

// ---- Threads -----------------------------------------------------------

error::Status start_child(std::shared_ptr<Hub> hub, std::shared_ptr<ChildEntry> entry, uint32_t id,
                          protocol::SpawnSpec spec) {
    return run_on_worker([hub = std::move(hub), entry = std::move(entry), id,
                          spec = std::move(spec)] { run_child(hub, entry, id, spec); });
}

void run_child(const std::shared_ptr<Hub> &hub, const std::shared_ptr<ChildEntry> &entry,
               uint32_t id, const protocol::SpawnSpec &spec) {
    auto [out_tx, out_rx] = queue::bounded<int>(1);
    auto out_thread = start_reader(hub, entry, id, 0, std::move(out_rx));
    if (!out_thread) {
        out_tx.reset();
        fail_spawn(*hub, id, kThreadCode, out_thread.error());
        return;
    }
    auto [err_tx, err_rx] = queue::bounded<int>(1);
    auto err_thread = start_reader(hub, entry, id, 1, std::move(err_rx));
    if (!err_thread) {
        out_tx.reset();
        err_tx.reset();
        (*out_thread)->wait();
        fail_spawn(*hub, id, kThreadCode, err_thread.error());
        return;
    }

    auto started = start_process(spec);
    if (!started) {
        out_tx.reset();
        err_tx.reset();
        (*out_thread)->wait();
        (*err_thread)->wait();
        fail_spawn(*hub, id, protocol::code_word(started.error()), started.error());
        return;
    }
    const pid_t pid = started->pid;

    {
        std::scoped_lock lock(entry->mu);
        auto &state = entry->state;
        state.phase = Phase::Running;
        state.pid = pid;
        if (started->stdin_write)
            state.stdin_writer = StdinHeldPipe{std::move(started->stdin_write)};
        auto queued = std::move(state.pending);
        state.pending.clear();
        for (auto &req : queued)
            state.apply(std::move(req));
    }
    // Queued before the readers get their pipes: no data event of this
    // child can precede it.
    hub->outbox().push_control(protocol::spawned_event(id, pid));
    hand_over(out_tx, std::move(started->stdout_read));
    hand_over(err_tx, std::move(started->stderr_read));

    // Waited for without being collected, so the pid stays this child's
    // until the phase has left running.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }

    {
        std::scoped_lock lock(entry->mu);
        if (auto *writing = std::get_if<StdinWriting>(&entry->state.stdin_writer))
            writing->stop->store(true);
        entry->state.stdin_writer = StdinClosed{};
    }

    // The last data event of both streams is queued once these return.
    (*out_thread)->wait();
    (*err_thread)->wait();

    std::string exit_event;
    {
        std::scoped_lock lock(entry->mu);
        entry->state.phase = Phase::Ended;
        int status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        const int reap_errno = errno;
        if (reaped == pid) {
            exit_event = exit_event_for(id, status);
        } else {
            diag::line("spawn server could not reap a child: " +
                       error::Error::from_errno(reap_errno).text() + "\n");
            exit_event = exit_event_for(id, std::nullopt);
        }
    }
    hub->forget(id);
    hub->outbox().push_control(exit_event);
}

void pump(ChildEntry &entry, Outbox &outbox, uint32_t id, int stream, Fd fd) {
    constexpr size_t kFrameBytes = protocol::kHeaderBytes + protocol::kMaxDataPayload;
    const auto type = static_cast<uint8_t>(protocol::kStdoutData + stream);
    OutFrame frame = OutFrame::with_capacity(kFrameBytes);
    for (;;) {
        {
            std::unique_lock lock(entry.mu);
            const auto &flags = entry.streams[stream];
            entry.cv.wait(lock, [&] { return !flags.paused || flags.stopped; });
            if (flags.stopped) return;
        }
        const ssize_t n =
            ::read(fd.get(), frame.data() + protocol::kHeaderBytes, protocol::kMaxDataPayload);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) return;
        {
            // Bytes read after a stop are dropped; a pause that came in
            // meanwhile still lets them through.
            std::scoped_lock lock(entry.mu);
            if (entry.streams[stream].stopped) return;
        }
        const auto len = static_cast<size_t>(n);
        protocol::put_header(frame.data(), type, id, len);
        if (len >= protocol::kMaxDataPayload / 2) {
            // A big read travels in the buffer it was read into (at most
            // twice its size); the next read gets a fresh one.
            frame.truncate(protocol::kHeaderBytes + len);
            outbox.push_data(std::move(frame));
            frame = OutFrame::with_capacity(kFrameBytes);
        } else {
            outbox.push_data(
                OutFrame(std::string_view(frame.data(), protocol::kHeaderBytes + len)));
        }
    }
}

void write_stdin_chunks(int fd, queue::Receiver<std::string> &chunks,
                        const std::atomic<bool> &stop) {
    for (;;) {
        auto chunk = chunks.recv();
        if (!chunk) return;
        if (stop.load()) return;
        if (auto s = platform::fs::write_all(fd, *chunk); !s) return;
    }
}

void fail_spawn(Hub &hub, uint32_t id, std::string_view code, const error::Error &error) {
    hub.forget(id);
    std::optional<int> os_errno;
    if (error.os_errno() != 0) os_errno = error.os_errno();
    hub.outbox().push_control(protocol::spawn_failed_event(id, code, os_errno, error.text()));
}

} // namespace spawn_server
