/*
 * Binds a loopback listener, hands its descriptor to a detached thread that closes each connection
 * it accepts, and keeps the upstream port in an atomic that the accept loop does not read. The
 * destructor ends that thread through the socket itself, as nothing joins it.
 */
#include "mcp.h"

#include "thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mcp {

error::Result<std::shared_ptr<McpForwarder>> McpForwarder::start() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error::Error::last_os_error();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        // Built before the close, which may overwrite errno.
        auto err = error::Error::last_os_error();
        ::close(fd);
        return err;
    }
    std::shared_ptr<McpForwarder> fwd(new McpForwarder(fd, ntohs(addr.sin_port)));
    // The listener lives as long as the daemon; the thread is never joined.
    auto t = thread::spawn(kCoreThreadName, [fd] {
        // Captures only the descriptor number, so the thread does not keep the forwarder alive and
        // its destructor can run.
        for (;;) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                ::close(c);
            } else if (errno == EBADF || errno == EINVAL) {
                // On Linux, accept on a listening socket that was shut down fails with EINVAL,
                // which is how the destructor's shutdown gets here.
                return;
            }
        }
    });
    if (!t) return t.error();
    t->detach();
    return fwd;
}

McpForwarder::~McpForwarder() {
    // The accept thread owns the descriptor's use for the daemon's life;
    // shutting it down ends the thread's accept.
    ::shutdown(fd_, SHUT_RDWR);
}

error::Status McpForwarder::set_upstream(std::optional<uint16_t> port) {
    // The wider signed type leaves -1 free to mean none, so 65535 stays a port.
    upstream_.store(port ? static_cast<int32_t>(*port) : -1);
    return {};
}

error::Status McpForwarder::request_park() { return {}; }

std::optional<uint16_t> McpForwarder::upstream() const {
    const int32_t v = upstream_.load();
    if (v < 0) return std::nullopt;
    return static_cast<uint16_t>(v);
}

} // namespace mcp
