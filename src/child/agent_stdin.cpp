#include "child/agent_stdin.h"

#include "base/thread.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace child {

namespace {

// Writes what the pipe takes at once of `line` and "\n" from byte `done`
// on, without waiting; `done` is moved past what was taken. An error other
// than a full pipe is returned.
error::Status write_some(int fd, const std::string &line, size_t &done) {
    static const char kNewline = '\n';
    const size_t total = line.size() + 1;
    while (done < total) {
        iovec iov[2];
        int n = 0;
        if (done < line.size())
            iov[n++] = {const_cast<char *>(line.data() + done), line.size() - done};
        iov[n++] = {const_cast<char *>(&kNewline), 1};
        const ssize_t w = ::writev(fd, iov, n);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w == 0) return error::make(error::Kind::WriteZero, "failed to write whole buffer");
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return {};
        return error::Error::last_os_error();
    }
    return {};
}

} // namespace

struct AgentStdin::Shared {
    Shared(int write_fd, int wake) : fd(write_fd), wake_fd(wake) {}
    ~Shared() { ::close(wake_fd); }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;

    std::mutex mu;
    // Woken when a line is queued, when writing stops and when the writer
    // ends.
    std::condition_variable changed;
    std::deque<server::StdinLine> lines;
    // Bytes of the front line (and its "\n") the pipe already took: the
    // front line has begun when this is above 0. Every other queued line
    // has not.
    size_t front_taken = 0;
    // The writer holds a begun line, writing the rest of it without the
    // mutex until it has told of it. `push` tries no line on the spot
    // meanwhile, nor while anything is queued, so every line reaches the
    // pipe, and is told of, in order.
    bool writing = false;
    std::optional<error::Error> stopped;
    // Set by the writer once it has closed the pipe, before it tells of a
    // line it cut short.
    bool input_closed = false;
    // Set by the writer as it ends, after telling of its last line.
    bool writer_done = false;
    // How many times the lines not yet begun were dropped.
    uint64_t drops = 0;
    // The lines begun and not yet settled by the session.
    const std::shared_ptr<server::BegunLines> begun = std::make_shared<server::BegunLines>(0);

    // The pipe, non-blocking (the writer waits for it in poll, beside the
    // wake-up) and closed by the writer when it ends; and the eventfd that
    // wakes the writer, open as long as anyone can still stop it.
    const int fd;
    const int wake_fd;

    // Under `mu`: writes what the pipe takes at once of `line` from byte
    // `done` on. A line whose first bytes go in here has begun, and is
    // counted until the session settles it.
    error::Status write_now(server::StdinLine &line, size_t &done) {
        const bool fresh = done == 0;
        auto st = write_some(fd, line.text, done);
        if (fresh && done > 0) {
            begun->fetch_add(1, std::memory_order_relaxed);
            line.begun = begun;
        }
        return st;
    }

    // Marks writing stopped and takes the queued lines out (not the one
    // being written). Under `mu`. Nothing when it had stopped already.
    std::deque<server::StdinLine> stop_locked(const error::Error &why) {
        std::deque<server::StdinLine> doomed;
        if (stopped) return doomed;
        stopped = why;
        doomed.swap(lines);
        front_taken = 0;
        return doomed;
    }

    void wake_writer() const {
        const uint64_t one = 1;
        // A full counter already wakes the writer; nothing else can fail.
        (void)!::write(wake_fd, &one, sizeof one);
    }
};

namespace {

using Shared = AgentStdin::Shared;

// Writes the rest of `line` and "\n" from byte `done` on. Waits for the
// pipe in poll together with the wake-up, so a stop ends the wait; returns
// the stop's error then.
error::Status write_whole(Shared &sh, const std::string &line, size_t done) {
    const size_t total = line.size() + 1;
    for (;;) {
        if (auto st = write_some(sh.fd, line, done); !st) return st;
        if (done == total) return {};
        pollfd p[2] = {{sh.fd, POLLOUT, 0}, {sh.wake_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return error::Error::last_os_error();
        if (p[1].revents & POLLIN) {
            std::scoped_lock lock(sh.mu);
            if (sh.stopped) return *sh.stopped;
        }
    }
}

// Waits until the pipe has room, or a stop. A pipe whose reader has gone
// counts as having room: the next write then fails and says why.
error::Status wait_for_room(Shared &sh) {
    for (;;) {
        pollfd p[2] = {{sh.fd, POLLOUT, 0}, {sh.wake_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return error::Error::last_os_error();
        }
        if (p[0].revents != 0 || p[1].revents != 0) return {};
    }
}

// The agent (or whatever inherited its stdin) sees the end of its input.
void close_input(Shared &sh) {
    ::close(sh.fd);
    {
        std::scoped_lock lock(sh.mu);
        sh.input_closed = true;
    }
    sh.changed.notify_all();
}

void end_writer(Shared &sh) {
    {
        std::scoped_lock lock(sh.mu);
        sh.writer_done = true;
    }
    sh.changed.notify_all();
}

// Tells of the lines that will never be written and ends the writer.
void fail_writer(Shared &sh, StdinOutcomes &outcomes, std::deque<server::StdinLine> doomed,
                 const error::Error &why) {
    close_input(sh);
    outcomes.not_written(std::move(doomed), why);
    end_writer(sh);
}

void writer_loop(const std::shared_ptr<Shared> &sh,
                 const std::shared_ptr<StdinOutcomes> &outcomes) {
    for (;;) {
        server::StdinLine line;
        size_t taken = 0;
        bool full = false;
        error::Status started;
        std::deque<server::StdinLine> doomed;
        {
            std::unique_lock lock(sh->mu);
            sh->changed.wait(lock, [&] { return sh->stopped || !sh->lines.empty(); });
            if (sh->stopped) break;
            // A line not yet begun is begun here or not at all: until the
            // pipe takes its first bytes it stays queued, where
            // `drop_unbegun` can still take it back.
            if (sh->front_taken == 0) started = sh->write_now(sh->lines.front(), sh->front_taken);
            if (!started) {
                doomed = sh->stop_locked(started.error());
            } else if (sh->front_taken == 0) {
                full = true;
            } else {
                line = std::move(sh->lines.front());
                sh->lines.pop_front();
                taken = std::exchange(sh->front_taken, 0);
                sh->writing = true;
            }
        }
        if (!started) return fail_writer(*sh, *outcomes, std::move(doomed), started.error());
        if (full) {
            if (auto room = wait_for_room(*sh); !room) {
                {
                    std::scoped_lock lock(sh->mu);
                    doomed = sh->stop_locked(room.error());
                }
                return fail_writer(*sh, *outcomes, std::move(doomed), room.error());
            }
            continue;
        }
        // Told even when a stop came meanwhile: the agent has the line, so
        // it is logged and answered, never resent.
        if (auto written = write_whole(*sh, line.text, taken); !written) {
            {
                std::scoped_lock lock(sh->mu);
                doomed = sh->stop_locked(written.error());
            }
            doomed.push_front(std::move(line));
            return fail_writer(*sh, *outcomes, std::move(doomed), written.error());
        }
        outcomes->written(std::move(line));
        std::scoped_lock lock(sh->mu);
        sh->writing = false;
    }
    // Nothing can be written any more.
    close_input(*sh);
    end_writer(*sh);
}

} // namespace

error::Result<std::shared_ptr<AgentStdin>>
AgentStdin::start(int fd, std::shared_ptr<StdinOutcomes> outcomes) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        auto e = error::Error::last_os_error();
        ::close(fd);
        return e;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        auto e = error::Error::last_os_error();
        ::close(fd);
        return e;
    }
    auto sh = std::make_shared<Shared>(fd, wake);
    auto t = thread::spawn(std::string(kStdinThreadName),
                           [sh, outcomes = std::move(outcomes)] { writer_loop(sh, outcomes); });
    if (!t) {
        ::close(fd);
        return t.error();
    }
    // It ends once writing stops; the agent's record keeps the handle for
    // the daemon's life, so nobody joins it.
    t->detach();
    return std::shared_ptr<AgentStdin>(new AgentStdin(std::move(sh)));
}

AgentStdin::~AgentStdin() { (void)stop(error::Error::from_errno(EPIPE)); }

std::optional<error::Error> AgentStdin::stopped() const {
    std::scoped_lock lock(shared_->mu);
    return shared_->stopped;
}

error::Result<server::StdinHanded> AgentStdin::push(server::StdinLine &line) {
    Shared &sh = *shared_;
    std::optional<error::Error> failed;
    {
        std::scoped_lock lock(sh.mu);
        if (sh.stopped) return *sh.stopped;
        if (line.drops_seen != sh.drops) return server::StdinHanded::Dropped;
        if (!sh.lines.empty() || sh.writing) {
            sh.lines.push_back(std::move(line));
        } else {
            size_t taken = 0;
            auto st = sh.write_now(line, taken);
            if (!st) {
                // The writer would have failed on it too, and stops the same
                // way; the line stays with the caller.
                (void)sh.stop_locked(st.error());
                failed = st.error();
            } else if (taken == line.text.size() + 1) {
                // Written whole: the agent has it, whatever comes next.
                return server::StdinHanded::Written;
            } else {
                sh.front_taken = taken;
                sh.lines.push_back(std::move(line));
            }
        }
    }
    sh.changed.notify_all();
    if (failed) {
        sh.wake_writer();
        return *failed;
    }
    return server::StdinHanded::Queued;
}

std::deque<server::StdinLine> AgentStdin::stop(const error::Error &why) {
    Shared &sh = *shared_;
    std::deque<server::StdinLine> doomed;
    bool now;
    {
        std::scoped_lock lock(sh.mu);
        now = !sh.stopped;
        doomed = sh.stop_locked(why);
    }
    if (now) {
        sh.changed.notify_all();
        sh.wake_writer();
    }
    return doomed;
}

server::AgentStdin::Unbegun AgentStdin::drop_unbegun() {
    Shared &sh = *shared_;
    Unbegun out;
    std::scoped_lock lock(sh.mu);
    // A line reserved before now and handed on later is left out as well.
    ++sh.drops;
    out.begun = sh.begun->load(std::memory_order_relaxed);
    // A stop has handed every queued line back already.
    if (sh.stopped) return out;
    const auto first = sh.lines.begin() + (sh.front_taken > 0 ? 1 : 0);
    out.lines.assign(std::make_move_iterator(first), std::make_move_iterator(sh.lines.end()));
    sh.lines.erase(first, sh.lines.end());
    return out;
}

uint64_t AgentStdin::drops() const {
    std::scoped_lock lock(shared_->mu);
    return shared_->drops;
}

bool AgentStdin::wait_writer_done(std::chrono::milliseconds budget) {
    Shared &sh = *shared_;
    std::unique_lock lock(sh.mu);
    return sh.changed.wait_for(lock, budget, [&] { return sh.writer_done; });
}

bool AgentStdin::wait_input_closed(std::chrono::milliseconds budget) {
    Shared &sh = *shared_;
    std::unique_lock lock(sh.mu);
    return sh.changed.wait_for(lock, budget, [&] { return sh.input_closed; });
}

} // namespace child
