#include "protocol/transport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace transport {
namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

[[nodiscard]] error::Result<sockaddr_un> unix_address(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return error::Error::from_errno(ENAMETOOLONG, "socket path " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// Creates `dir` with its missing ancestors. Ancestors get 0777 less the
// umask, as any directory would; only `dir`, the socket's own directory, is
// created private (0700) from the start, so it is never open to others.
// Returns whether `dir` itself was created here.
[[nodiscard]] error::Result<bool> create_dirs(const std::filesystem::path &dir,
                                              mode_t mode = 0700) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return false;
    if (errno != ENOENT) return error::Error::last_os_error();
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        auto made = create_dirs(parent, 0777);
        if (!made) return made.error();
    }
    if (::mkdir(dir.c_str(), mode) == 0) return true;
    // Someone else made it meanwhile: it is not ours to assume private, so
    // the caller's ownership and sharing checks apply to it.
    if (errno == EEXIST) return false;
    return error::Error::last_os_error();
}

[[nodiscard]] error::Status make_dir_private(const std::filesystem::path &dir, bool created_here) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return error::Error::last_os_error();
    if (!S_ISDIR(st.st_mode)) return error::Error::from_errno(ENOTDIR, dir.string());
    if (!created_here) {
        const bool ours = st.st_uid == ::geteuid();
        const bool shared = (st.st_mode & (S_IWOTH | S_ISVTX)) != 0;
        if (!ours || shared)
            return error::Error::from_errno(
                EACCES, "socket directory " + dir.string() +
                            " is shared or belongs to another user; it is left as it is");
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return error::Error::last_os_error();
    return {};
}

// One connect to `addr`, closed at once: 0 when something listens there,
// else the error of the socket or the connect.
int probe_connect(const sockaddr_un &addr) {
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return errno;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        return 0;
    return errno;
}

// Something is at `path`: a live daemon refuses the bind, a dead daemon's
// socket is removed, anything else is left alone and fails the bind.
[[nodiscard]] error::Status clear_leftover(const std::string &path, const sockaddr_un &addr) {
    const int connect_errno = probe_connect(addr);
    if (connect_errno == 0)
        return error::make(error::Kind::AddrInUse, std::string(kAlreadyRunning));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {}; // went away meanwhile
        return error::Error::last_os_error();
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        return error::Error::from_errno(EEXIST, "refusing to replace " + path +
                                                    ", which is not a socket of this user");
    if (connect_errno != ECONNREFUSED) return error::Error::from_errno(connect_errno, path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return error::Error::last_os_error();
    return {};
}

} // namespace

namespace platform {

bool endpoint_answers(const std::string &path) {
    auto addr = unix_address(path);
    return addr && probe_connect(*addr) == 0;
}

error::Result<Listener> Listener::bind(const std::string &path) {
    const std::filesystem::path p(path);
    const auto parent = p.parent_path();
    if (path.empty() || parent == p || (p.has_root_path() && p.relative_path().empty()))
        return error::invalid_input(std::string(kNoParent));
    // A bare file name lives in the current directory, which is not ours to
    // make private; such a path is refused as the OS refuses an empty path.
    if (parent.empty()) return error::Error::from_errno(ENOENT);

    auto created = create_dirs(parent);
    if (!created) return created.error();
    if (auto st = make_dir_private(parent, *created); !st) return st.error();

    auto addr = unix_address(path);
    if (!addr) return addr.error();

    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || ::lstat(path.c_str(), &st) == 0) {
        if (auto cleared = clear_leftover(path, *addr); !cleared) return cleared.error();
    }

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return error::Error::last_os_error();
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&*addr), sizeof *addr) != 0)
        return error::Error::last_os_error();
    if (::listen(fd.get(), SOMAXCONN) != 0) return error::Error::last_os_error();
    if (::chmod(path.c_str(), 0600) != 0) return error::Error::last_os_error();
    if (::lstat(path.c_str(), &st) != 0) return error::Error::last_os_error();
    return Listener(fd.release(), path, st.st_dev, st.st_ino);
}

Listener &Listener::operator=(Listener &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        socket_dev_ = other.socket_dev_;
        socket_ino_ = other.socket_ino_;
    }
    return *this;
}

void Listener::remove_socket_file() const {
    struct stat st {};
    if (fd_ < 0 || ::lstat(path_.c_str(), &st) != 0) return;
    if (!S_ISSOCK(st.st_mode) || st.st_dev != socket_dev_ || st.st_ino != socket_ino_) return;
    (void)::unlink(path_.c_str());
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

error::Result<Stream> Listener::accept() const {
    // The wait is made in poll, and accept only takes what has arrived: a
    // signal's handler must run while the main thread waits here, and the
    // thread sanitizer's runtime runs it at once only for a thread blocked
    // in a call it knows as a wait, which poll is and accept is not.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) return error::Error::last_os_error();
    if (p.revents & POLLNVAL) return error::Error::from_errno(EBADF);
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return error::Error::last_os_error();
    return Stream(fd);
}

Stream &Stream::operator=(Stream &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        recorded_ = std::exchange(other.recorded_, {});
        applied_ = std::exchange(other.applied_, 0);
    }
    return *this;
}

Stream::~Stream() {
    if (fd_ >= 0) ::close(fd_);
}

error::Status Stream::apply_timeout(Timeout timeout) {
    timeval tv{};
    if (timeout) {
        const auto ns = timeout->count();
        tv.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        // Round up so a 1 ms timeout never becomes a zero (endless) one.
        tv.tv_usec = static_cast<suseconds_t>((ns % 1'000'000'000 + 999) / 1000);
        if (tv.tv_usec >= 1'000'000) {
            tv.tv_sec += 1;
            tv.tv_usec -= 1'000'000;
        }
    }
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return error::Error::last_os_error();
    recorded_ = timeout;
    ++applied_;
    return {};
}

error::Result<size_t> Stream::write_waiting(std::span<const char> bytes, Timeout timeout,
                                            Patience patience) {
    for (;;) {
        if (timeout && *timeout <= kMinSendTimeout) timeout = kMinSendTimeout;
        if (!recorded_ || timeout != recorded_) {
            if (auto st = apply_timeout(timeout); !st) return st.error();
        }
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n);
        const int e = errno;
        if (e != EAGAIN && e != EWOULDBLOCK && e != ETIMEDOUT) return error::Error::from_errno(e);
        timeout = patience();
        if (!timeout) return error::make(error::Kind::TimedOut, std::string(kPeerTookNothing));
    }
}

error::Status Stream::write_all_blocking(std::span<const char> bytes) {
    if (recorded_) {
        if (auto st = apply_timeout(std::nullopt); !st) return st.error();
    }
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error::Error::last_os_error();
        }
        if (n == 0) return error::make(error::Kind::WriteZero, "failed to write whole buffer");
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

error::Result<Stream> Stream::try_clone() const {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return error::Error::last_os_error();
    return Stream(fd);
}

void Stream::shutdown_both() const { (void)::shutdown(fd_, SHUT_RDWR); }

} // namespace platform
} // namespace transport
