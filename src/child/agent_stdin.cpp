#include "child/agent_stdin.h"

#include "base/thread.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

namespace child {

struct AgentStdin::Shared {
    Shared(int write_fd, int wake, uint64_t limit_bytes)
        : fd(write_fd), wake_fd(wake), limit(limit_bytes) {}
    ~Shared() { ::close(wake_fd); }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;

    std::mutex mu;
    // Woken when a line is queued, when the writer has written one whole,
    // and when writing stops.
    std::condition_variable changed;
    std::deque<server::StdinLine> lines;
    // Bytes of the queued lines and of the one being written, each with its
    // "\n": what a waiting connection measures room by.
    uint64_t bytes = 0;
    // Bytes of the line the writer has taken and not yet written whole.
    uint64_t in_flight = 0;
    std::optional<error::Error> stopped;
    // Set by the writer as it ends, after telling of its last line.
    bool writer_done = false;

    // The pipe, non-blocking (the writer waits for it in poll, beside the
    // wake-up) and closed by the writer when it ends; and the eventfd that
    // wakes the writer, open as long as anyone can still stop it.
    const int fd;
    const int wake_fd;
    const uint64_t limit;

    // Marks writing stopped and takes the queued lines out (not the one
    // being written). Under `mu`. Nothing when it had stopped already.
    std::deque<server::StdinLine> stop_locked(const error::Error &why) {
        std::deque<server::StdinLine> doomed;
        if (stopped) return doomed;
        stopped = why;
        doomed.swap(lines);
        bytes = 0;
        in_flight = 0;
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

// True once the peer of `fd` has closed or shut down its side (or the
// socket failed): the client is gone, or will send nothing more.
bool hung_up(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Writes `line` and "\n" whole. Waits for the pipe in poll together with
// the wake-up, so a stop ends the wait; returns the stop's error then.
error::Status write_whole(Shared &sh, const std::string &line) {
    static const char kNewline = '\n';
    const size_t total = line.size() + 1;
    size_t done = 0;
    while (done < total) {
        iovec iov[2];
        int n = 0;
        if (done < line.size())
            iov[n++] = {const_cast<char *>(line.data() + done), line.size() - done};
        iov[n++] = {const_cast<char *>(&kNewline), 1};
        const ssize_t w = ::writev(sh.fd, iov, n);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w == 0) return error::make(error::Kind::WriteZero, "failed to write whole buffer");
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return error::Error::last_os_error();
        pollfd p[2] = {{sh.fd, POLLOUT, 0}, {sh.wake_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return error::Error::last_os_error();
        if (p[1].revents & POLLIN) {
            std::scoped_lock lock(sh.mu);
            if (sh.stopped) return *sh.stopped;
        }
    }
    return {};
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
        {
            std::unique_lock lock(sh->mu);
            sh->changed.wait(lock, [&] { return sh->stopped || !sh->lines.empty(); });
            if (sh->stopped) break;
            line = std::move(sh->lines.front());
            sh->lines.pop_front();
            sh->in_flight = line.text.size() + 1;
        }
        auto written = write_whole(*sh, line.text);
        std::deque<server::StdinLine> doomed;
        {
            std::scoped_lock lock(sh->mu);
            // A stop has already cleared the count.
            if (!sh->stopped) sh->bytes -= sh->in_flight;
            sh->in_flight = 0;
            if (!written) doomed = sh->stop_locked(written.error());
        }
        sh->changed.notify_all();
        // Told even when a stop came meanwhile: the agent has the line, so
        // it is logged and answered, never resent.
        if (written) {
            outcomes->written(std::move(line));
            continue;
        }
        ::close(sh->fd);
        doomed.push_front(std::move(line));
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
AgentStdin::start(int fd, std::shared_ptr<StdinOutcomes> outcomes, uint64_t queue_bytes) {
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
    auto sh = std::make_shared<Shared>(fd, wake, queue_bytes);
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

error::Status AgentStdin::wait_for_room(size_t line_bytes, int watch_fd) {
    Shared &sh = *shared_;
    std::unique_lock lock(sh.mu);
    for (;;) {
        if (sh.stopped) return *sh.stopped;
        if (sh.bytes == 0 || sh.bytes + line_bytes <= sh.limit) return {};
        sh.changed.wait_for(lock, kStdinHangUpPoll);
        if (sh.stopped) return *sh.stopped;
        if (sh.bytes == 0 || sh.bytes + line_bytes <= sh.limit) return {};
        lock.unlock();
        // A client that left while its line waited is detached as usual:
        // the line is queued beyond the bound (one per line it had sent,
        // at most what its socket still held).
        const bool gone = hung_up(watch_fd);
        lock.lock();
        if (gone) return sh.stopped ? error::Status(*sh.stopped) : error::Status();
    }
}

std::optional<error::Error> AgentStdin::stopped() const {
    std::scoped_lock lock(shared_->mu);
    return shared_->stopped;
}

std::optional<error::Error> AgentStdin::push(server::StdinLine &line) {
    Shared &sh = *shared_;
    {
        std::scoped_lock lock(sh.mu);
        if (sh.stopped) return sh.stopped;
        sh.bytes += line.text.size() + 1;
        sh.lines.push_back(std::move(line));
    }
    sh.changed.notify_all();
    return std::nullopt;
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

bool AgentStdin::wait_writer_done(std::chrono::milliseconds budget) {
    Shared &sh = *shared_;
    std::unique_lock lock(sh.mu);
    return sh.changed.wait_for(lock, budget, [&] { return sh.writer_done; });
}

uint64_t AgentStdin::queued_bytes() const {
    std::scoped_lock lock(shared_->mu);
    return shared_->bytes;
}

} // namespace child
