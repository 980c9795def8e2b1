#include "pty/terminal.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace pty {

namespace {

using platform::fs::Fd;

winsize winsize_of(const PtySize &size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    ws.ws_xpixel = size.pixel_width;
    ws.ws_ypixel = size.pixel_height;
    return ws;
}

error::Result<Fd> new_eventfd() {
    Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return error::Error::last_os_error();
    return fd;
}

// posix_spawn's own error numbers, which it returns instead of setting errno.
error::Status spawn_status(int rc) {
    if (rc == 0) return {};
    return error::Error::from_errno(rc);
}

} // namespace

error::Result<std::shared_ptr<WakeLatch>> WakeLatch::create() {
    auto fd = new_eventfd();
    if (!fd) return fd.error();
    return std::make_shared<WakeLatch>(std::move(*fd));
}

void WakeLatch::set() {
    set_.store(true, std::memory_order_release);
    // The counter only grows and is never read, so the descriptor stays
    // readable for good (a full counter also leaves it readable).
    const uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

error::Result<OpenedPty> open_pty(const PtySize &size) {
    OpenedPty out;
    out.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!out.master) return error::Error::last_os_error();
    if (::grantpt(out.master.get()) != 0 || ::unlockpt(out.master.get()) != 0)
        return error::Error::last_os_error();
    char name[128];
    if (int rc = ::ptsname_r(out.master.get(), name, sizeof name); rc != 0)
        return error::Error::from_errno(rc);
    out.slave_path = name;
    out.slave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!out.slave) return error::Error::last_os_error();
    if (auto s = resize_pty(out.master.get(), size); !s) return s.error();
    const int flags = ::fcntl(out.master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(out.master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return error::Error::last_os_error();
    return out;
}

error::Status resize_pty(int master, const PtySize &size) {
    const winsize ws = winsize_of(size);
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return error::Error::last_os_error();
    return {};
}

error::Result<std::shared_ptr<MasterReader>> MasterReader::clone_of(int master) {
    Fd fd(::fcntl(master, F_DUPFD_CLOEXEC, 0));
    if (!fd) return error::Error::last_os_error();
    auto event = new_eventfd();
    if (!event) return event.error();
    Fd waiter(::epoll_create1(EPOLL_CLOEXEC));
    if (!waiter) return error::Error::last_os_error();
    for (const int watched : {fd.get(), event->get()}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = watched;
        if (::epoll_ctl(waiter.get(), EPOLL_CTL_ADD, watched, &ev) != 0)
            return error::Error::last_os_error();
    }
    return std::make_shared<MasterReader>(std::move(fd), std::move(*event), std::move(waiter));
}

std::optional<error::Result<size_t>> MasterReader::gather(std::span<char> buf, bool wait) {
    // The master hands out at most what its line discipline holds (4 KiB)
    // per read; reads go on while they find more, so a busy program's
    // output arrives in fewer, larger chunks. Waiting happens only when
    // nothing at all has been read.
    //
    // They stop once less room is left than one read can bring: a read
    // costs the same system call and hand-off to the kernel's worker
    // whatever it moves, and one for the last few bytes of the buffer (or
    // one that finds the master momentarily empty and ends the chunk
    // anyway) makes a flat-out program's output cost a quarter or more reads
    // than a plain reader of the master needs.
    auto wait_readable = [&]() -> std::optional<error::Result<size_t>> {
        epoll_event ready[2];
        const int n = ::epoll_wait(waiter_.get(), ready, 2, -1);
        if (n < 0 && errno != EINTR) return error::Error::last_os_error();
        for (int i = 0; i < n; ++i)
            if (ready[i].data.fd == event_.get()) return size_t{0};
        return std::nullopt;
    };
    if (wait && poll_first_) {
        poll_first_ = false;
        if (auto ended = wait_readable()) return ended;
    }
    skip_ready_ = false;
    size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf.data() + got, buf.size() - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            if (buf.size() - got < kMasterReadBytes) return got;
            continue;
        }
        if (n == 0) return got;
        const int e = errno;
        if (e == EINTR) continue;
        const bool empty = e == EAGAIN || e == EWOULDBLOCK;
        if (got > 0) {
            // The error, if it stays, comes with the next read.
            skip_ready_ = empty;
            return got;
        }
        if (e == EIO) return size_t{0};
        if (!empty) return error::Error::from_errno(e);
        if (!wait) {
            poll_first_ = true;
            return std::nullopt;
        }
        if (auto ended = wait_readable()) return ended;
    }
}

std::optional<error::Result<size_t>> MasterReader::read_ready(std::span<char> buf) {
    if (skip_ready_) {
        skip_ready_ = false;
        poll_first_ = true;
        return std::nullopt;
    }
    poll_first_ = false;
    return gather(buf, false);
}

error::Result<size_t> MasterReader::read(std::span<char> buf) { return *gather(buf, true); }

void MasterReader::interrupt() {
    const uint64_t one = 1;
    (void)!::write(event_.get(), &one, sizeof one);
}

namespace detail {

RoomWait wait_for_room(int master, const WakeLatch &wake, int tick_ms, int &err) {
    pollfd fds[2] = {{master, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, tick_ms > 0 ? tick_ms : -1);
    if (r < 0) {
        if (errno == EINTR) return RoomWait::Ready;
        err = errno;
        return RoomWait::Failed;
    }
    if (fds[1].revents != 0) return RoomWait::Woken;
    if (r == 0) return RoomWait::Tick;
    // Writable, or an error or hang-up the next write reports.
    return RoomWait::Ready;
}

} // namespace detail

error::Result<int32_t> spawn_on_slave(const LaunchCommand &command, const std::string &slave_path) {
    // Everything the child needs exists before it does.
    std::vector<char *> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char *>(command.program.c_str()));
    for (const auto &a : command.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    envp.reserve(command.env.size() + 1);
    for (const auto &e : command.env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) return error::Error::from_errno(rc);
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return error::Error::from_errno(rc);
    }
    sigset_t none, all;
    sigemptyset(&none);
    // Every signal back to its default, the C library's two internal ones
    // included: sigfillset leaves them out, and the spawn then hands them to
    // the program ignored, which an exec keeps.
    std::memset(&all, 0xff, sizeof all);
    // The new session is made before the file actions run, so opening the
    // slave (without O_NOCTTY) makes it the session's controlling terminal.
    const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    error::Status st = spawn_status(posix_spawnattr_setflags(&attr, flags));
    if (st) st = spawn_status(posix_spawnattr_setsigmask(&attr, &none));
    if (st) st = spawn_status(posix_spawnattr_setsigdefault(&attr, &all));
    if (st) st = spawn_status(posix_spawn_file_actions_addchdir_np(&fa, command.cwd.c_str()));
    if (st)
        st = spawn_status(posix_spawn_file_actions_addopen(&fa, 0, slave_path.c_str(), O_RDWR, 0));
    if (st) st = spawn_status(posix_spawn_file_actions_adddup2(&fa, 0, 1));
    if (st) st = spawn_status(posix_spawn_file_actions_adddup2(&fa, 0, 2));
    // Every descriptor of the daemon is close-on-exec; this also keeps out
    // one that a library opened without the flag.
    if (st) st = spawn_status(posix_spawn_file_actions_addclosefrom_np(&fa, 3));
    pid_t pid = -1;
    if (st)
        st = spawn_status(
            ::posix_spawn(&pid, command.program.c_str(), &fa, &attr, argv.data(), envp.data()));
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (!st) return st.error();
    return static_cast<int32_t>(pid);
}

} // namespace pty
