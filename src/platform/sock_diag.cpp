#include "platform/sock_diag.h"

#include "platform/fs.h"

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <sys/time.h>

namespace platform::sock_diag {
namespace {

using net::SocketAddress;

// Room for one read of answers: the kernel fills a dump's reads up to the
// size of the reads it is offered, at most 32 KiB.
constexpr size_t kAnswerBytes = 32 * 1024;
// The kernel answers while the request is sent, or as the answers are read;
// a read that waits longer than this means it never will.
constexpr time_t kAnswerWaitSeconds = 1;

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// One end as a diagnostics id carries it: the address in network order, in
// the first word for IPv4.
void put_end(const SocketAddress &a, __be16 &port, __be32 (&address)[4]) {
    port = htons(a.port);
    std::memset(address, 0, sizeof address);
    std::memcpy(address, a.bytes.data(), a.family == SocketAddress::Family::V4 ? 4 : 16);
}

SocketAddress take_end(uint8_t family, __be16 port, const __be32 (&address)[4]) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), address, 16);
    if (family == AF_INET)
        return SocketAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}, ntohs(port));
    return SocketAddress::v6(bytes, ntohs(port));
}

// One answer: the socket, then its attributes. The kernel adds whether an
// IPv6 socket takes IPv6 connections only to every answer about a
// listener, asked or not.
TcpSocket take_socket(const nlmsghdr &h) {
    inet_diag_msg m;
    std::memcpy(&m, NLMSG_DATA(&h), sizeof m);
    TcpSocket s;
    s.local = take_end(m.idiag_family, m.id.idiag_sport, m.id.idiag_src);
    s.remote = take_end(m.idiag_family, m.id.idiag_dport, m.id.idiag_dst);
    s.state = m.idiag_state;
    s.uid = m.idiag_uid;
    s.inode = m.idiag_inode;
    const size_t head = NLMSG_LENGTH(sizeof m);
    auto *attr =
        reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(&h) + NLMSG_ALIGN(head));
    int left = static_cast<int>(h.nlmsg_len) - static_cast<int>(NLMSG_ALIGN(head));
    for (; left > 0 && RTA_OK(attr, left); attr = RTA_NEXT(attr, left))
        if (attr->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attr) >= 1)
            s.v6_only = *static_cast<const uint8_t *>(RTA_DATA(attr)) != 0;
    return s;
}

bool same_end(const SocketAddress &reported, const SocketAddress &wanted) {
    if (reported.port != wanted.port) return false;
    if (reported.family == wanted.family) return reported.bytes == wanted.bytes;
    // An IPv6 socket carrying an IPv4 connection.
    if (reported.family != SocketAddress::Family::V6) return false;
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(reported.bytes.data(), kMappedPrefix, 12) == 0 &&
           std::memcmp(reported.bytes.data() + 12, wanted.bytes.data(), 4) == 0;
}

} // namespace

Session::Session(fs::Fd fd)
    : fd_(std::move(fd)), answers_(std::make_unique<char[]>(kAnswerBytes)) {}

error::Result<Session> Session::open() {
    fs::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return error::Error::last_os_error();
    const timeval wait{kAnswerWaitSeconds, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
        return error::Error::last_os_error();
    return Session(std::move(fd));
}

template <class Visit>
error::Status Session::ask(int family, bool dump, uint32_t states, const void *id, Visit visit) {
    Request r{};
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.header.nlmsg_flags = static_cast<__u16>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    r.header.nlmsg_seq = ++seq_;
    r.body.sdiag_family = static_cast<__u8>(family);
    r.body.sdiag_protocol = IPPROTO_TCP;
    r.body.idiag_states = states;
    std::memcpy(&r.body.id, id, sizeof r.body.id);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        if (::sendto(fd_.get(), &r, sizeof r, 0, reinterpret_cast<sockaddr *>(&kernel),
                     sizeof kernel) == static_cast<ssize_t>(sizeof r))
            break;
        if (errno != EINTR) return error::Error::last_os_error();
    }
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), answers_.get(), kAnswerBytes, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error::Error::last_os_error();
        }
        if (n == 0) return error::invalid_data("socket diagnostics ended without an answer");
        int left = static_cast<int>(n);
        for (auto *h = reinterpret_cast<const nlmsghdr *>(answers_.get()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != r.header.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) {
                // Both carry the request's outcome first: 0 or a negated
                // error number.
                int outcome = 0;
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof outcome))
                    std::memcpy(&outcome, NLMSG_DATA(h), sizeof outcome);
                if (outcome < 0) return error::Error::from_errno(-outcome);
                return {};
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return error::invalid_data("socket diagnostics answered out of form");
            visit(*h);
            if (!dump) return {};
        }
    }
}

error::Result<std::optional<TcpSocket>> Session::find(const SocketAddress &local,
                                                      const SocketAddress &remote) {
    if (local.family != remote.family) return std::optional<TcpSocket>();
    inet_diag_sockid id{};
    put_end(local, id.idiag_sport, id.idiag_src);
    put_end(remote, id.idiag_dport, id.idiag_dst);
    // Asked with no device, the kernel matches no socket bound to one, and
    // any user may bind a socket to the loopback device. Asked on it, the
    // kernel matches sockets bound to it and those bound to none.
    id.idiag_if = kLoopbackIndex;
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<TcpSocket> found;
    auto asked =
        ask(local.os_family(), false, ~0u, &id, [&](const nlmsghdr &h) { found = take_socket(h); });
    if (!asked) {
        if (asked.error().os_errno() == ENOENT) return std::optional<TcpSocket>();
        return asked.error();
    }
    // Without a connection of these ends the kernel offers the listener on
    // the local end instead.
    if (found && (found->state == TCP_LISTEN || !same_end(found->local, local) ||
                  !same_end(found->remote, remote)))
        found.reset();
    return found;
}

error::Result<std::vector<TcpSocket>> Session::listeners(int family, uint16_t port) {
    inet_diag_sockid id{};
    id.idiag_sport = htons(port);
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::vector<TcpSocket> found;
    // Only listeners: the kernel then walks its listening table alone, not
    // its table of connections.
    auto asked = ask(family, true, 1u << TCP_LISTEN, &id, [&](const nlmsghdr &h) {
        TcpSocket s = take_socket(h);
        if (s.state == TCP_LISTEN) found.push_back(std::move(s));
    });
    if (!asked) return asked.error();
    return found;
}

} // namespace platform::sock_diag
