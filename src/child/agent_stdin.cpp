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
    // Bytes of the front line (and its "\n") the pipe already took.
    size_t front_taken = 0;
    // The pipe is being written: by the writer, from taking a line until
    // it has told of it, or by `push` trying a line on the spot. Lines are
    // tried on the spot only when nothing is queued and this is clear, so
    // every line reaches the pipe, and is told of, in order.
    bool writing = false;
    std::optional<error::Error> stopped;
    // Set by the writer as it ends, after telling of its last line.
    bool writer_done = false;

    // The pipe, non-blocking (the writer waits for it in poll, beside the
    // wake-up) and closed by the writer when it ends; and the eventfd that
    // wakes the writer, open as long as anyone can still stop it.
    const int fd;
    const int wake_fd;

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

// Writes `line` and "\n" whole from byte `done` on. Waits for the pipe in
// poll together with the wake-up, so a stop ends the wait; returns the
// stop's error then.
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

// Waits until the pipe has room, or a stop. A pipe with room takes at
// least the first byte of the line written next: besides the writer only
// `push` writes it, and only while nothing is queued. A pipe whose reader
// has gone counts as having room: the write then fails and says why.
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

void end_writer(Shared &sh) {
    {
        std::scoped_lock lock(sh.mu);
        sh.writer_done = true;
    }
    sh.changed.notify_all();
}

void writer_loop(const std::shared_ptr<Shared> &sh,
                 const std::shared_ptr<StdinOutcomes> &outcomes) {
    for (;;) {
        server::StdinLine line;
        size_t taken = 0;
        bool begun;
        bool holding = false;
        {
            std::unique_lock lock(sh->mu);
            sh->changed.wait(lock, [&] { return sh->stopped || !sh->lines.empty(); });
            if (sh->stopped) break;
            begun = sh->front_taken > 0;
        }
        // A line not yet begun stays queued until the pipe has room for it,
        // so that `drop_unbegun` can still take it back; once taken out
        // here it is written at once.
        error::Status written = begun ? error::Status() : wait_for_room(*sh);
        if (written) {
            std::scoped_lock lock(sh->mu);
            if (sh->stopped) break;
            // Taken back meanwhile.
            if (sh->lines.empty()) continue;
            line = std::move(sh->lines.front());
            sh->lines.pop_front();
            taken = std::exchange(sh->front_taken, 0);
            sh->writing = true;
            holding = true;
        }
        if (written) written = write_whole(*sh, line.text, taken);
        std::deque<server::StdinLine> doomed;
        if (!written) {
            std::scoped_lock lock(sh->mu);
            doomed = sh->stop_locked(written.error());
        }
        // Told even when a stop came meanwhile: the agent has the line, so
        // it is logged and answered, never resent.
        if (written) {
            outcomes->written(std::move(line));
            {
                std::scoped_lock lock(sh->mu);
                sh->writing = false;
            }
            continue;
        }
        ::close(sh->fd);
        // Nothing was taken out when the wait for room failed.
        if (holding) doomed.push_front(std::move(line));
        outcomes->not_written(std::move(doomed), written.error());
        end_writer(*sh);
        return;
    }
    // Nothing can be written any more: the agent (or whatever inherited its
    // stdin) sees the end of its input.
    ::close(sh->fd);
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
    {
        std::scoped_lock lock(sh.mu);
        if (sh.stopped) return *sh.stopped;
        if (!sh.lines.empty() || sh.writing) {
            sh.lines.push_back(std::move(line));
            sh.changed.notify_all();
            return server::StdinHanded::Queued;
        }
        sh.writing = true;
    }
    size_t taken = 0;
    auto st = write_some(sh.fd, line.text, taken);
    {
        std::scoped_lock lock(sh.mu);
        sh.writing = false;
        // Written whole: the agent has it, whatever came meanwhile.
        if (st && taken == line.text.size() + 1) return server::StdinHanded::Written;
        // The writer would have failed on it too, and stops the same way.
        if (!st) (void)sh.stop_locked(st.error());
        if (sh.stopped) {
            sh.changed.notify_all();
            return *sh.stopped;
        }
        sh.front_taken = taken;
        sh.lines.push_back(std::move(line));
    }
    sh.changed.notify_all();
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
    // A stop has handed every queued line back already.
    if (sh.stopped) return out;
    out.one_begun = sh.writing || sh.front_taken > 0;
    const auto first = sh.lines.begin() + (sh.front_taken > 0 ? 1 : 0);
    out.lines.assign(std::make_move_iterator(first), std::make_move_iterator(sh.lines.end()));
    sh.lines.erase(first, sh.lines.end());
    return out;
}

bool AgentStdin::wait_writer_done(std::chrono::milliseconds budget) {
    Shared &sh = *shared_;
    std::unique_lock lock(sh.mu);
    return sh.changed.wait_for(lock, budget, [&] { return sh.writer_done; });
}

} // namespace child
