#pragma once
// The whole client side of HTTP for the helper commands (the status-line
// forwarder and the inbox long-poll): parsing the configured URL, building
// the bytes of one POST, resolving the host, and a TCP connection with
// time-outs. HTTP/1.1 in clear, one connection per request, no redirects,
// no TLS, no proxy. Reading the response is each command's own business.

#include "base/error.h"
#include "platform/fs.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace statusline {

// A parsed forward URL. `host` is never empty and used unchanged (no case
// folding, no percent-decoding, brackets and user information kept);
// `path` begins with "/" and has no query or fragment.
struct ForwardUrl {
    std::string host;
    uint16_t port = 80;
    std::string path;
    bool operator==(const ForwardUrl &) const = default;
};

// Accepts only "http://authority[/path]" with a non-empty host and an
// optional decimal port (one leading "+" allowed, at most 65535). Every
// other URL is refused without a reason: the callers stay silent for it.
std::optional<ForwardUrl> parse_forward_url(std::string_view url);

// The whole request: six header lines in a fixed order ("Host:" carries the
// host alone, never the port), an empty line, then `body` unchanged.
std::string build_post_request(std::string_view host, std::string_view path, std::string_view token,
                               std::string_view body);

// One socket address (IPv4 or IPv6) with its length.
struct SocketAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;
    int family() const { return storage.ss_family; }
};

// A textual IPv4 or IPv6 literal (IPv6 without brackets) becomes that
// address without asking the resolver; anything else is resolved and the
// first answer taken, whatever its family. None when nothing resolves.
std::optional<SocketAddr> resolve_socket_addr(std::string_view host, uint16_t port);

// A TCP connection to `addr`, given up after `timeout` (a connect that
// times out is an error of kind timed out). The socket is close-on-exec and
// blocking once connected.
[[nodiscard]] error::Result<platform::fs::Fd> connect_tcp(const SocketAddr &addr,
                                                          std::chrono::nanoseconds timeout);

// SO_SNDTIMEO / SO_RCVTIMEO. A zero time-out would mean "never", so the
// shortest one applied is one microsecond.
[[nodiscard]] error::Status set_send_timeout(int fd, std::chrono::nanoseconds timeout);
[[nodiscard]] error::Status set_recv_timeout(int fd, std::chrono::nanoseconds timeout);

// Writes all of `data` to a socket (MSG_NOSIGNAL; EINTR retried). A send
// time-out shows up as an error of kind would block.
[[nodiscard]] error::Status send_all(int fd, std::string_view data);

} // namespace statusline
