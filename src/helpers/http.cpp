/*
 * Supplies the steps of one plain HTTP POST, to be joined by the caller. parse_forward_url splits
 * the URL; its host and path go into build_post_request, and its host and port into
 * resolve_socket_addr, whose result connect_tcp opens. The send time-out is set on the connected
 * descriptor before send_all, and the receive time-out before reading. Nothing is remembered
 * between calls, and apart from the connect deadline a time-out covers a single socket call, not
 * the exchange.
 */
#include "helpers/http.h"

#include "protocol/json_write.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace statusline {
namespace {

constexpr std::string_view kScheme = "http://";
constexpr uint16_t kDefaultPort = 80;

// Decimal digits with one optional leading "+", at most 65535; leading
// zeros are fine.
std::optional<uint16_t> parse_port(std::string_view text) {
    // Only one sign is removed, so "+080" gives 80 while "++80" fails at the second plus. A lone
    // "+" is then empty and refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after every digit, so value is at most 65535 before the next one and the product
        // stays below 655360, far from overflowing 32 bits. "65536" is refused at its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

timeval to_timeval(std::chrono::nanoseconds t) {
    using namespace std::chrono;
    // Rounds down to whole microseconds: 1.5 s becomes tv_sec 1 and tv_usec 500000, while 999 ns
    // becomes 0 and is raised to 1, as is a negative time.
    auto us = duration_cast<microseconds>(t).count();
    if (us < 1) us = 1; // zero would disable the time-out altogether
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    return tv;
}

error::Status set_timeout(int fd, int option, std::chrono::nanoseconds t) {
    const timeval tv = to_timeval(t);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
        return error::Error::last_os_error();
    return {};
}

} // namespace

std::optional<ForwardUrl> parse_forward_url(std::string_view url) {
    if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme)
        return std::nullopt;
    const std::string_view rest = url.substr(kScheme.size());
    const size_t slash = rest.find('/');
    // Without a slash, find gives npos and substr takes all of the rest, so the authority is
    // complete and the path becomes "/".
    const std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
    if (authority.empty()) return std::nullopt;
    // The path begins with "/", so cutting it never leaves it empty.
    path = path.substr(0, path.find_first_of("?#"));

    ForwardUrl out;
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
        out.host = std::string(authority);
        out.port = kDefaultPort;
    } else {
        // A colon at the start means an empty host, as in ":8080". A colon at the end is refused
        // by parse_port, which wants at least one digit.
        if (colon == 0) return std::nullopt;
        const auto port = parse_port(authority.substr(colon + 1));
        if (!port) return std::nullopt;
        out.host = std::string(authority.substr(0, colon));
        out.port = *port;
    }
    out.path = std::string(path);
    return out;
}

std::string build_post_request(std::string_view host, std::string_view path, std::string_view token,
                               std::string_view body) {
    std::string out;
    // Only an allocation hint: 160 allows for the fixed header text, and a longer request would
    // still be built correctly.
    out.reserve(160 + host.size() + path.size() + token.size() + body.size());
    out.append("POST ").append(path).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(host).append("\r\n");
    out.append("Content-Type: application/json\r\n");
    out.append("Content-Length: ");
    // Counts the bytes of the body, not its characters, which is what Content-Length requires.
    json_write::append_u64(out, body.size());
    out.append("\r\n");
    out.append("Authorization: Bearer ").append(token).append("\r\n");
    // Asks the server to close after its response, in keeping with one connection per request.
    out.append("Connection: close\r\n");
    out.append("\r\n");
    out.append(body);
    return out;
}

std::optional<SocketAddr> resolve_socket_addr(std::string_view host, uint16_t port) {
    // A host with a NUL byte cannot be passed to the C resolver intact, and
    // no name holds one.
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string h(host);
    SocketAddr out;
    in_addr v4{};
    // inet_pton takes only the full dotted form, so a short form such as "127.1" is not matched
    // here and goes on to getaddrinfo.
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        auto *sa = reinterpret_cast<sockaddr_in *>(&out.storage);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        sa->sin_addr = v4;
        out.len = sizeof(sockaddr_in);
        return out;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        auto *sa = reinterpret_cast<sockaddr_in6 *>(&out.storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        sa->sin6_addr = v6;
        sa->sin6_flowinfo = 0;
        sa->sin6_scope_id = 0;
        out.len = sizeof(sockaddr_in6);
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    // This call can block on name lookups, and the time-out given to connect_tcp does not cover
    // it.
    if (::getaddrinfo(h.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return std::nullopt;
    std::optional<SocketAddr> first;
    // The address is copied because the list is freed below, and the size test keeps the copy
    // within storage.
    if (found->ai_addr && found->ai_addrlen <= sizeof(out.storage)) {
        std::memcpy(&out.storage, found->ai_addr, found->ai_addrlen);
        out.len = found->ai_addrlen;
        first = out;
    }
    ::freeaddrinfo(found);
    return first;
}

error::Result<platform::fs::Fd> connect_tcp(const SocketAddr &addr,
                                            std::chrono::nanoseconds timeout) {
    using clock = std::chrono::steady_clock;
    // Non-blocking from the start, so that connect returns at once and the wait can be bounded by
    // ppoll.
    platform::fs::Fd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return error::Error::last_os_error();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr.storage), addr.len) != 0) {
        // After EINTR the connection attempt goes on in the background just as with EINPROGRESS,
        // so both are waited for and connect is not called again.
        if (errno != EINPROGRESS && errno != EINTR) return error::Error::last_os_error();
        const auto deadline = clock::now() + timeout;
        for (;;) {
            // Recomputed on every turn from a fixed deadline, so repeated signals cannot stretch
            // the wait.
            const auto left = deadline - clock::now();
            if (left <= clock::duration::zero()) return error::Error::from_errno(ETIMEDOUT);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
            pollfd p{fd.get(), POLLOUT, 0};
            const int r = ::ppoll(&p, 1, &ts, nullptr);
            if (r < 0) {
                if (errno == EINTR) continue;
                return error::Error::last_os_error();
            }
            if (r == 0) return error::Error::from_errno(ETIMEDOUT);
            break;
        }
        // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
        // succeeded or, for example, was refused.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
            return error::Error::last_os_error();
        if (so_error != 0) return error::Error::from_errno(so_error);
    }
    // Blocking mode is restored because the send and receive time-outs only matter for calls that
    // block; otherwise a full buffer would make send_all fail at once. The other flags are kept.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return error::Error::last_os_error();
    return fd;
}

error::Status set_send_timeout(int fd, std::chrono::nanoseconds timeout) {
    return set_timeout(fd, SO_SNDTIMEO, timeout);
}

error::Status set_recv_timeout(int fd, std::chrono::nanoseconds timeout) {
    return set_timeout(fd, SO_RCVTIMEO, timeout);
}

// On an error part of the data may already have been sent, and the count is not reported. A send
// time-out applies to each call, so the whole transfer can take longer.
error::Status send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error::Error::last_os_error();
        }
        // Data remains at this point, so retrying on a result of zero could loop forever.
        if (n == 0) return error::make(error::Kind::WriteZero, "failed to write whole buffer");
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

} // namespace statusline
