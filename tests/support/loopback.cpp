/*
 * Gives tests real TCP sockets on this machine: listeners on ports the kernel picks, a port that
 * refuses, sockets tied to a device, an echo server, and helpers that move bytes. Socket failures
 * come back as an invalid Fd, an empty optional or a filled-in result rather than an exception.
 * The receiving helpers and exchange turn their timeout into one deadline at the start and poll
 * for what is left of it, so many small reads cannot stretch the total. EchoUpstream runs one
 * accepting thread and one thread per connection, which share the lists of descriptors and threads
 * under a mutex.
 */
#include "support/loopback.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

namespace {
using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever". Part milliseconds are
// cut off, so 0.9 ms left gives 0, which still polls once.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// An interrupted poll starts again with the time that is left. True can also mean a hangup or an
// error on the descriptor; the caller's next read tells which.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}
} // namespace

// The port stays zero in the cleared address, so bind lets the kernel choose one, and getsockname
// reads it back.
LoopbackListener::LoopbackListener(bool v6, int backlog) {
    fd_ = Fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        std::memcpy(&ss, &a, sizeof a);
        len = sizeof a;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::memcpy(&ss, &a, sizeof a);
        len = sizeof a;
    }
    if (::bind(fd_.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        ::listen(fd_.get(), backlog) != 0) {
        fd_.reset();
        return;
    }
    // getsockname takes the buffer's capacity in `len` and writes the address length back, so it
    // is set to the full size again.
    len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&ss), &len);
    port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

Fd LoopbackListener::accept(std::chrono::milliseconds timeout) {
    if (!wait_for(fd_.get(), POLLIN, Clock::now() + timeout)) return Fd();
    return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// The port is bound but never listened on, so connections to it are refused, and while the socket
// is held the kernel hands the port to nobody else. `port_` is set only when both calls succeed.
RefusingPort::RefusingPort() {
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), len) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
}

Fd connect_loopback(uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return Fd();
    return fd;
}

namespace {

Fd on_loopback_device() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The length 3 counts the terminating zero of "lo". A socket that could not be created is
    // returned as it is, and callers test for that.
    if (fd && ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) return Fd();
    return fd;
}

sockaddr_in localhost(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

} // namespace

Fd listen_on_loopback_device(uint16_t port) {
    Fd fd = on_loopback_device();
    const int reuse = 1;
    const sockaddr_in a = localhost(port);
    // SO_REUSEADDR has to be set before bind; it lets the port be taken while old connections on
    // it are still in TIME_WAIT.
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 8) != 0)
        return Fd();
    return fd;
}

Fd connect_on_loopback_device(uint16_t port) {
    Fd fd = on_loopback_device();
    const sockaddr_in a = localhost(port);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        return Fd();
    return fd;
}

namespace {

// listen_bound, with the error number of a failure in `error`.
Fd bind_and_listen(const platform::net::SocketAddress &at, bool v6_only, const char *device,
                   int &error) {
    Fd fd(::socket(at.os_family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    // `only` is written for both values, so the outcome does not depend on the system's default
    // for IPV6_V6ONLY.
    const int reuse = 1, only = v6_only ? 1 : 0;
    sockaddr_storage ss{};
    const socklen_t len = at.to_sockaddr(ss);
    // The chain stops at its first failure, so errno belongs to that step. The family test keeps
    // the IPv6 option away from IPv4 sockets, and a null device leaves the socket on all
    // interfaces.
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        (at.family == platform::net::SocketAddress::Family::V6 &&
         ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) ||
        (device && ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device,
                                static_cast<socklen_t>(std::strlen(device) + 1)) != 0) ||
        ::bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        ::listen(fd.get(), 8) != 0) {
        // Saved before `fd` is destroyed on return, since later calls may overwrite errno.
        error = errno;
        return Fd();
    }
    return fd;
}

// A socket bound to a port where no socket of either family is bound on
// any address, without listening; invalid when none can be had. An IPv6
// socket on the wildcard address that takes IPv4 connections too overlaps
// every address of both families, so the kernel gives it a port nothing
// else uses, and while it is bound gives that port to no other socket that
// asks for any port. Its SO_REUSEADDR lets a listener of this process bind
// the port beside it, as it does not listen. Without IPv6 the IPv4
// wildcard is the best there is.
Fd keep_a_free_port() {
    using platform::net::SocketAddress;
    // Port 0 asks for any free port. IPv4 is tried only when a step for IPv6 has failed.
    for (const auto &at : {SocketAddress::v6({}, 0), SocketAddress::v4({0, 0, 0, 0}, 0)}) {
        Fd fd(::socket(at.os_family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int reuse = 1, both = 0;
        sockaddr_storage ss{};
        const socklen_t len = at.to_sockaddr(ss);
        if (fd && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0 &&
            (at.family == SocketAddress::Family::V4 ||
             ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both) == 0) &&
            ::bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) == 0)
            return fd;
    }
    return Fd();
}

} // namespace

Fd listen_bound(const platform::net::SocketAddress &at, bool v6_only, const char *device) {
    int error = 0;
    return bind_and_listen(at, v6_only, device, error);
}

FreePortListener::FreePortListener(platform::net::SocketAddress at, bool v6_only,
                                   const char *device) {
    // Someone may still take the port between the keeper's bind and the
    // listener's: another is tried then.
    for (int attempt = 0; attempt < 100 && !listener_; ++attempt) {
        // The new keeper is bound before the assignment lets go of the previous one, so a retry
        // cannot be given the same port again.
        keeper_ = keep_a_free_port();
        auto kept = keeper_ ? platform::net::local_address(keeper_.get())
                            : error::Result<platform::net::SocketAddress>(error::other("no port"));
        if (!kept) return;
        at.port = kept->port;
        int error = 0;
        listener_ = bind_and_listen(at, v6_only, device, error);
        // Only a port taken in the meantime is worth another round; an unknown device or a missing
        // permission would fail the same way each time.
        if (!listener_ && error != EADDRINUSE) return;
    }
    // `port_` is set only with a working listener. The keeper stays bound beside it for as long as
    // the object holds it.
    if (listener_) port_ = at.port;
}

Fd FreePortListener::accept(std::chrono::milliseconds timeout) {
    if (!wait_for(listener_.get(), POLLIN, Clock::now() + timeout)) return Fd();
    return Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

std::optional<std::string> other_device() {
    struct if_nameindex *all = ::if_nameindex();
    if (!all) return std::nullopt;
    std::optional<std::string> found;
    // The array ends with an entry whose index is 0 and whose name is null.
    for (const struct if_nameindex *i = all; i->if_index != 0 && i->if_name; ++i)
        if (std::string_view(i->if_name) != "lo") {
            // Copies the name, since the list that holds it is freed below.
            found = i->if_name;
            break;
        }
    ::if_freenameindex(all);
    return found;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error; otherwise SIGPIPE would by default end
        // the test process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A non-blocking socket with a full buffer lands here. Whatever poll says, the send is
            // tried again, so there is no overall time limit.
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            return false;
        }
        // send may take only a part: if 4 of 10 bytes went out, the view now starts at the fifth,
        // with 6 left.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::optional<std::string> recv_exact(int fd, size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
        // Never asks for more than is missing, so bytes after the first n stay in the socket for
        // the next reader. For n = 70000, once 65536 bytes are in, it asks for 4464.
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
        if (r > 0) {
            out.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
            // An early end or an error gives no result at all; the bytes read so far are dropped.
            return std::nullopt;
        }
    }
    return out;
}

Ending read_to_end(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Ending e;
    char buf[65536];
    for (;;) {
        // On a timeout the bytes so far are returned without `ended` being set, which tells a
        // quiet connection from a finished one.
        if (!wait_for(fd, POLLIN, deadline)) return e;
        const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            e.bytes.append(buf, static_cast<size_t>(r));
        } else if (r == 0) {
            e.ended = true;
            return e;
        } else if (errno != EINTR && errno != EAGAIN) {
            // Any other receive error, such as ECONNRESET, counts as an end too, and `reset` sets
            // it apart from an orderly one.
            e.ended = true;
            e.reset = true;
            return e;
        }
    }
}

// An end of stream makes the socket readable as well, so a peer that closes is not silent.
bool stays_silent(int fd, std::chrono::milliseconds quiet) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

// Sends and receives in one loop, because a peer that echoes stops reading once its own output is
// stuck; sending everything first could leave both sides waiting.
Exchange exchange(int fd, std::string_view payload, const std::function<size_t()> &chunk,
                  bool half_close, std::optional<size_t> stop_after,
                  std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Exchange x;
    size_t sent = 0;
    bool shut = false;
    // The other side may finish first; what is left is still sent.
    bool eof = false;
    char buf[65536];
    for (;;) {
        // Runs once, after the last byte, or at once for an empty payload. The receiving side
        // stays open.
        if (sent == payload.size() && half_close && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        if (sent == payload.size()) {
            // Reads are not cut at `stop_after`, so more bytes than that may have been received.
            if (stop_after && x.received.size() >= *stop_after) {
                x.ok = true;
                return x;
            }
            if (eof) {
                // Without an expected count the end of the stream is the success; with one, it
                // came too early.
                x.ok = !stop_after;
                if (!x.ok) x.why = "end of stream before the expected bytes";
                return x;
            }
        }
        pollfd p{fd, 0, 0};
        // After the end of the stream the socket stays readable for ever, and asking for POLLIN
        // would make the loop spin. Unsent bytes are then still there to wait for, as otherwise
        // the loop has returned above.
        if (!eof) p.events |= POLLIN;
        if (sent < payload.size()) p.events |= POLLOUT;
        const int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r == 0) {
            x.why = "timed out after sending " + std::to_string(sent) + " and receiving " +
                    std::to_string(x.received.size());
            return x;
        }
        if (r < 0) continue;
        if ((p.revents & (POLLOUT | POLLERR)) && sent < payload.size()) {
            // A chunk of 0 is raised to 1 so that every round makes progress, and a chunk of 64
            // with 10 bytes left becomes 10.
            const size_t n = std::clamp<size_t>(chunk(), 1, payload.size() - sent);
            // MSG_DONTWAIT keeps a large chunk from blocking here while the other side waits for
            // its output to be read.
            const ssize_t w = ::send(fd, payload.data() + sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                sent += static_cast<size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                x.why = std::string("send failed: ") + std::strerror(errno);
                return x;
            }
        }
        // poll reports a hangup or an error without being asked; recv then yields the remaining
        // bytes, the end or the error.
        if (!eof && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0) {
                x.received.append(buf, static_cast<size_t>(got));
            } else if (got == 0) {
                eof = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                x.why = std::string("recv failed: ") + std::strerror(errno);
                return x;
            }
        }
    }
}

// The same seed and length give the same bytes. For 19 bytes, two generator values fill 16 and
// three more give one byte each.
std::string random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < n; ++i)
        out[i] = static_cast<char>(rng());
    return out;
}

EchoUpstream::EchoUpstream() {
    acceptor_ = std::thread([this] {
        for (;;) {
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // ECONNABORTED means a client left before it was accepted, which must not stop the
                // server.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return; // the listener was shut down
            }
            if (stopping_.load()) {
                ::close(fd);
                return;
            }
            accepted_.fetch_add(1);
            // Held over both additions, so the destructor sees a connection's descriptor and
            // thread together, and `serve` cannot look for its descriptor before it is listed.
            std::scoped_lock lock(mu_);
            open_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

void EchoUpstream::serve(int fd) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Answers the client's end with an end of its own, after everything received has been
            // echoed.
            if (n == 0) ::shutdown(fd, SHUT_WR);
            break;
        }
        if (!send_all(fd, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    // Removing and closing happen under one lock. Otherwise the destructor could shut down a
    // number that was already closed and given to another socket.
    std::scoped_lock lock(mu_);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    ::close(fd);
}

// The order matters: the flag and the shutdown stop the acceptor, and joining it first ensures no
// connection is added afterwards. Shutting down the open sockets then wakes threads blocked in
// recv or send.
EchoUpstream::~EchoUpstream() {
    stopping_.store(true);
    ::shutdown(listener_.fd(), SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::scoped_lock lock(mu_);
        for (int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
        // The threads are moved out so they can be joined without the lock, which each `serve`
        // needs in order to finish.
        threads.swap(threads_);
    }
    for (auto &t : threads)
        t.join();
}

// Counts the entries of /proc/self/fd, leaving out "." and "..". With descriptors 0, 1 and 2 open
// it sees four, as reading the directory opens one more, and returns 3.
size_t open_descriptor_count() {
    DIR *d = ::opendir("/proc/self/fd");
    size_t n = 0;
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1; // the directory's own descriptor
}

} // namespace test_support
