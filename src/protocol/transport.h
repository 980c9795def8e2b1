#pragma once
// The control endpoint: a Unix-domain stream socket at the daemon's socket
// path, and the connected streams accepted from it.
//
// Linux has no per-socket "no SIGPIPE" option: the executable ignores
// SIGPIPE from start-up and every socket write here passes MSG_NOSIGNAL, so
// writing to a peer that has gone fails with a broken-pipe error instead of
// killing the daemon.

#include "base/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

namespace transport {

// A send timeout; none means a write may block without limit.
using Timeout = std::optional<std::chrono::nanoseconds>;

// The shortest send timeout ever applied: shorter ones (zero included)
// become this, so a timeout never turns into "block forever".
inline constexpr std::chrono::nanoseconds kMinSendTimeout = std::chrono::milliseconds(1);

inline constexpr std::string_view kAlreadyRunning = "dorvane already running on this endpoint";
inline constexpr std::string_view kNoParent = "dorvane endpoint has no parent";
inline constexpr std::string_view kPeerTookNothing =
    "dorvane peer took nothing for as long as the write would wait";

// A non-owning reference to the caller's patience callback: asked each time
// a send timeout expires, it returns the next timeout to wait or none to
// give up. Kept allocation-free because the writer calls it per chunk.
class Patience {
  public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Patience>)
        Patience(F &f) // NOLINT(google-explicit-constructor)
        : ctx_(static_cast<void *>(&f)),
          call_([](void *c) -> Timeout { return (*static_cast<F *>(c))(); }) {}
    Timeout operator()() const { return call_(ctx_); }

  private:
    void *ctx_;
    Timeout (*call_)(void *);
};

namespace platform {

class Stream;

// Whether something listens at the socket path `path` now: a connect there
// succeeds, as in the check a bind makes before it replaces a leftover
// socket.
[[nodiscard]] bool endpoint_answers(const std::string &path);

// The listening socket of the endpoint: close-on-exec, listening with the
// system's maximum backlog. Lives as long as the daemon.
class Listener {
  public:
    // Makes the socket's directory private, refuses to start beside a live
    // daemon, replaces a dead daemon's socket, binds and listens, and makes
    // the socket file private (0600).
    //
    // The directory's mode is changed only when the directory belongs to
    // this user and is neither world-writable nor sticky: a socket placed
    // in a shared directory such as /tmp must never make that directory
    // private. Only a socket of this user whose connect is refused is
    // removed; anything else at the path fails the bind.
    [[nodiscard]] static error::Result<Listener> bind(const std::string &path);

    Listener(Listener &&other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
          socket_dev_(other.socket_dev_), socket_ino_(other.socket_ino_) {}
    Listener &operator=(Listener &&other) noexcept;
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    ~Listener();

    // Waits for a connection and accepts it; the error is the OS's,
    // unchanged (EINTR included), so the accept loop can tell its cases
    // apart.
    [[nodiscard]] error::Result<Stream> accept() const;

    int fd() const { return fd_; }

    // Removes the socket file this listener bound, as long as its path
    // still names that file; for a start that fails after binding, so that
    // it leaves no socket behind. While this listener listens, no other
    // daemon can have replaced the file: a start probes the path and
    // refuses a socket that answers.
    void remove_socket_file() const;

  private:
    Listener(int fd, std::string path, uint64_t socket_dev, uint64_t socket_ino)
        : fd_(fd), path_(std::move(path)), socket_dev_(socket_dev), socket_ino_(socket_ino) {}
    int fd_ = -1;
    // The bound path and the identity of the socket file made there.
    std::string path_;
    uint64_t socket_dev_ = 0;
    uint64_t socket_ino_ = 0;
};

// One connected socket and the send timeout last applied to it. Not
// thread-safe: the connection keeps its writing stream behind a mutex.
class Stream {
  public:
    // Takes ownership of a connected socket descriptor.
    explicit Stream(int fd) : fd_(fd) {}
    Stream(Stream &&other) noexcept
        : fd_(std::exchange(other.fd_, -1)), recorded_(std::exchange(other.recorded_, {})),
          applied_(std::exchange(other.applied_, 0)) {}
    Stream &operator=(Stream &&other) noexcept;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream();

    // One write of `bytes` under the send timeout `timeout`; returns how
    // many bytes were taken (possibly fewer than given). When the timeout
    // expires, `patience` decides: another timeout to wait, or none, which
    // fails with kind timed out and kPeerTookNothing. Other failures
    // (broken pipe, reset, interrupted) return at once without asking.
    [[nodiscard]] error::Result<size_t> write_waiting(std::span<const char> bytes, Timeout timeout,
                                                      Patience patience);

    // Writes all of `bytes` blocking without a send timeout (the "fenced"
    // line); interrupted writes are retried.
    [[nodiscard]] error::Status write_all_blocking(std::span<const char> bytes);

    // A second descriptor on the same socket (close-on-exec).
    [[nodiscard]] error::Result<Stream> try_clone() const;

    // Shuts the socket down in both directions; the descriptor stays open.
    void shutdown_both() const;

    int fd() const { return fd_; }

    // The send timeout last applied (none before the first).
    Timeout recorded_timeout() const { return recorded_; }
    // How many times a send timeout was applied to the socket.
    uint64_t timeout_applications() const { return applied_; }

  private:
    [[nodiscard]] error::Status apply_timeout(Timeout timeout);

    int fd_ = -1;
    // A recorded "none" is applied again on every write: it cannot be told
    // apart from a stream that never had a timeout set.
    Timeout recorded_;
    uint64_t applied_ = 0;
};

} // namespace platform
} // namespace transport
