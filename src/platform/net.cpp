#include "platform/net.h"

#include "platform/fs.h"
#include "platform/sock_diag.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <memory>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <vector>

namespace platform::net {
namespace {

constexpr std::array<uint8_t, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A socket that no process holds (closed, and lingering in a closing state
// or as a time-wait remnant, which is even listed with user 0 whoever made
// it; or a connection still waiting in its listener's queue, not yet
// accepted) is listed with inode 0. No process can read from it, so it
// never counts as an owner.
constexpr std::string_view kNoInode = "0";
// States in the tables' "st" column: a listening socket, and the two a
// connection waiting in its listener's queue is listed in: established
// once its handshake is done, half-open before.
constexpr uint32_t kListenState = 0x0A;
constexpr uint32_t kEstablishedState = 0x01;
constexpr uint32_t kSynReceivedState = 0x03;
// A socket bound to the wildcard address of its family (0.0.0.0 or ::)
// takes connections to every address of the port.
constexpr std::array<uint8_t, 16> kAnyAddress{};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool parse_hex32(std::string_view s, uint32_t &out) {
    uint32_t v = 0;
    for (char c : s) {
        const int d = hex_digit(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    out = v;
    return !s.empty() && s.size() <= 8;
}

// One end as the tables print it: the address as 32-bit words, each the
// word's bytes in memory read as a host-order integer, then ":" and the
// port in hex ("0100007F:0CEA" is 127.0.0.1:3306 on this machine). Copying
// each parsed word back into memory restores the network-order bytes.
bool parse_end(std::string_view s, bool v6, std::array<uint8_t, 16> &bytes, uint16_t &port) {
    const size_t words = v6 ? 4 : 1;
    if (s.size() != words * 8 + 5 || s[words * 8] != ':') return false;
    bytes.fill(0);
    for (size_t w = 0; w < words; ++w) {
        uint32_t word = 0;
        if (!parse_hex32(s.substr(w * 8, 8), word)) return false;
        std::memcpy(bytes.data() + w * 4, &word, 4);
    }
    uint32_t p = 0;
    if (!parse_hex32(s.substr(words * 8 + 1), p)) return false;
    port = static_cast<uint16_t>(p);
    return true;
}

// `a` as the bytes the table of the given kind would list it with: an
// IPv4 address in the IPv6 table is its mapped form ::ffff:a.b.c.d.
std::optional<std::array<uint8_t, 16>> table_bytes(const SocketAddress &a, bool v6) {
    if (a.family == SocketAddress::Family::V6) {
        if (!v6) return std::nullopt;
        return a.bytes;
    }
    std::array<uint8_t, 16> out{};
    if (!v6) {
        std::memcpy(out.data(), a.bytes.data(), 4);
        return out;
    }
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out.data() + 12, a.bytes.data(), 4);
    return out;
}

std::string_view next_field(std::string_view &line) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const size_t end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

// One line of a table, as far as the lookups here read it.
struct TcpRow {
    std::array<uint8_t, 16> local{};
    uint16_t local_port = 0;
    std::array<uint8_t, 16> remote{};
    uint16_t remote_port = 0;
    uint32_t state = 0;
    uid_t uid = 0;
    // Some process holds the socket (see kNoInode).
    bool held = false;
};

// "sl:" local remote st tx:rx tr:when retrnsmt uid timeout inode ...
bool parse_row(std::string_view line, bool v6, TcpRow &row) {
    (void)next_field(line);
    if (!parse_end(next_field(line), v6, row.local, row.local_port) ||
        !parse_end(next_field(line), v6, row.remote, row.remote_port) ||
        !parse_hex32(next_field(line), row.state))
        return false;
    (void)next_field(line); // tx_queue:rx_queue
    (void)next_field(line); // tr:tm->when
    (void)next_field(line); // retrnsmt
    const std::string_view uid_text = next_field(line);
    (void)next_field(line); // timeout
    const std::string_view inode = next_field(line);
    if (inode.empty() || uid_text.empty()) return false;
    uint64_t uid = 0;
    for (char c : uid_text) {
        if (c < '0' || c > '9' || uid > UINT32_MAX) return false;
        uid = uid * 10 + static_cast<uint64_t>(c - '0');
    }
    if (uid > UINT32_MAX) return false;
    row.uid = static_cast<uid_t>(uid);
    row.held = inode != kNoInode;
    return true;
}

// Calls `visit` with every well-formed row until it returns false.
template <class Visit> void for_each_row(std::string_view table, bool v6, Visit visit) {
    // The first line names the columns.
    size_t nl = table.find('\n');
    if (nl == std::string_view::npos) return;
    table.remove_prefix(nl + 1);
    while (!table.empty()) {
        nl = table.find('\n');
        const std::string_view line = table.substr(0, nl);
        table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
        TcpRow row;
        if (parse_row(line, v6, row) && !visit(row)) return;
    }
}

// The text of one table; empty when the kernel has none. It is no
// snapshot: the kernel hands a table out about a page per read, and starts
// each read where the last one ended by the place it had reached in one of
// its hash buckets of sockets. A socket opened or closed ahead of that
// place between two reads shifts the rest, so a row already read comes
// round again (beside a busy neighbour often, and several times over), or
// the row at the place is passed over (rarely).
error::Result<std::string> read_table(const char *path) {
    auto fd = fs::open_read(path);
    if (!fd) {
        // A kernel without IPv6 has no tcp6 table, and so no socket in it.
        if (fd.error().os_errno() == ENOENT) return std::string();
        return fd.error();
    }
    std::string text;
    if (auto st = fs::read_all(fd->get(), text); !st) return st.error();
    return text;
}

} // namespace

SocketAddress SocketAddress::v4(std::array<uint8_t, 4> address, uint16_t port) {
    SocketAddress a;
    a.family = Family::V4;
    std::memcpy(a.bytes.data(), address.data(), 4);
    a.port = port;
    return a;
}

SocketAddress SocketAddress::v6(std::array<uint8_t, 16> address, uint16_t port) {
    SocketAddress a;
    a.family = Family::V6;
    a.bytes = address;
    a.port = port;
    return a;
}

SocketAddress SocketAddress::localhost_v4(uint16_t port) { return v4({127, 0, 0, 1}, port); }

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr *address,
                                                          socklen_t length) {
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        SocketAddress a;
        a.family = Family::V4;
        std::memcpy(a.bytes.data(), &in.sin_addr, 4);
        a.port = ntohs(in.sin_port);
        return a;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in{};
        std::memcpy(&in, address, sizeof in);
        SocketAddress a;
        a.family = Family::V6;
        std::memcpy(a.bytes.data(), &in.sin6_addr, 16);
        a.port = ntohs(in.sin6_port);
        return a;
    }
    return std::nullopt;
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage &out) const {
    std::memset(&out, 0, sizeof out);
    if (family == Family::V4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, bytes.data(), 4);
        std::memcpy(&out, &in, sizeof in);
        return sizeof in;
    }
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    std::memcpy(&in.sin6_addr, bytes.data(), 16);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
}

bool SocketAddress::is_loopback() const {
    if (family == Family::V4) return bytes[0] == 127;
    return bytes == kIpv6Loopback;
}

std::string SocketAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(os_family(), bytes.data(), buf, sizeof buf);
    if (family == Family::V4) return std::string(buf) + ":" + std::to_string(port);
    return "[" + std::string(buf) + "]:" + std::to_string(port);
}

error::Result<SocketAddress> local_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return error::Error::last_os_error();
    auto a = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr *>(&ss), len);
    if (!a) return error::invalid_data("socket is neither IPv4 nor IPv6");
    return *a;
}

error::Result<uint64_t> send_queue_bytes(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return error::Error::last_os_error();
    return static_cast<uint64_t>(queued < 0 ? 0 : queued);
}

namespace {

// What a socket no process holds is, by its state: only a connection in
// its listener's queue is ever taken up by a process later. `uid` is the
// user it is listed with: for a connection whose handshake is done, its
// listener's owner, or 0 where the kernel does not tell (see
// SocketHolder::listener_owner). A half-open one is listed by the socket
// diagnostics with no owner at all, and is taken as such from both
// sources.
SocketHolder unheld(uint32_t state, uid_t uid) {
    if (state == kEstablishedState)
        return SocketHolder::queued(uid != 0 ? std::optional<uid_t>(uid) : std::nullopt);
    if (state == kSynReceivedState) return SocketHolder::queued();
    return {};
}

std::optional<uid_t> owner_of(const SocketHolder &h) {
    if (h.kind != SocketHolder::Kind::User) return std::nullopt;
    return h.uid;
}

} // namespace

SocketHolder find_tcp_holder(std::string_view table, bool v6, const SocketAddress &local,
                             const SocketAddress &remote) {
    const auto want_local = table_bytes(local, v6);
    const auto want_remote = table_bytes(remote, v6);
    if (!want_local || !want_remote) return {};
    // The same ends can be listed twice: a remnant of an earlier connection
    // beside the live one, or one row twice (see as_set). Only a held row
    // ends the search, and the first unheld one stands in for the rest, so
    // a repeat changes nothing.
    SocketHolder found;
    for_each_row(table, v6, [&](const TcpRow &row) {
        if (row.local_port != local.port || row.local != *want_local ||
            row.remote_port != remote.port || row.remote != *want_remote)
            return true;
        if (row.held) {
            found = SocketHolder::user(row.uid);
            return false;
        }
        if (found.kind == SocketHolder::Kind::Nobody) found = unheld(row.state, row.uid);
        return true;
    });
    return found;
}

std::optional<uid_t> find_tcp_owner(std::string_view table, bool v6, const SocketAddress &local,
                                    const SocketAddress &remote) {
    return owner_of(find_tcp_holder(table, v6, local, remote));
}

namespace {

// A listening socket as a source lists it.
struct ListedListener {
    // Its address, as its table lists it (an IPv4 address in the first four
    // bytes), and its port.
    std::array<uint8_t, 16> local{};
    uint16_t port = 0;
    // Listed among the IPv6 sockets.
    bool v6 = false;
    // Some process holds it.
    bool held = false;
    // What only the socket diagnostics tell: whether an IPv6 listener takes
    // IPv6 connections only. Where a source cannot tell, the listener is
    // taken to accept whatever its address lets it: counting a listener
    // that cannot take the connection only refuses it, missing one that can
    // would relay to it.
    std::optional<bool> v6_only;
};

// Whether `l` may hold a connection from this machine to `address` in its
// queue. An IPv4 socket takes it on the address or on 0.0.0.0; an IPv6 one
// on the address or on ::, and for an IPv4 address, unless it takes IPv6
// connections only, on the mapped form of the address or of 0.0.0.0
// (::ffff:a.b.c.d, ::ffff:0.0.0.0), which the kernel looks up as the IPv4
// address they map. Neither a listener's address nor IPV6_V6ONLY changes
// once it is bound, but its device does: any user may bind a listening
// socket to a device, which leaves the connections already in its queue
// there. So a listener bound to a device other than the loopback one, which
// takes no new connection from this machine, may still hold one it took
// before, and counts all the same.
bool may_hold_connections_to(const ListedListener &l, const SocketAddress &address) {
    static constexpr std::array<uint8_t, 16> kAnyMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!l.held || l.port != address.port) return false;
    const auto exact = table_bytes(address, l.v6);
    if (!exact) return false;
    if (!l.v6) return l.local == *exact || l.local == kAnyAddress;
    if (address.family == SocketAddress::Family::V6)
        return l.local == *exact || l.local == kAnyAddress;
    if (l.v6_only.value_or(false)) return false;
    return l.local == *exact || l.local == kAnyAddress || l.local == kAnyMapped;
}

// The owners of a port's listeners are a set: one user holding several
// listeners there is one owner, and so is a listener whose row a table
// lists twice (see read_table).
void as_set(std::vector<uid_t> &owners) {
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
}

} // namespace

std::vector<uid_t> find_tcp_listener_owners(std::string_view table, bool v6,
                                            const SocketAddress &address) {
    std::vector<uid_t> owners;
    for_each_row(table, v6, [&](const TcpRow &row) {
        // The tables do not show IPV6_V6ONLY.
        if (row.state == kListenState &&
            may_hold_connections_to({row.local, row.local_port, v6, row.held, {}}, address))
            owners.push_back(row.uid);
        return true;
    });
    as_set(owners);
    return owners;
}

namespace {

// Errors that say nothing of what the kernel offers, only of this moment.
bool passing(int os_errno) {
    return os_errno == EMFILE || os_errno == ENFILE || os_errno == ENOBUFS || os_errno == ENOMEM ||
           os_errno == EINTR || os_errno == EAGAIN;
}

error::Result<SocketHolder> table_socket_holder_once(const SocketAddress &local,
                                                     const SocketAddress &remote) {
    SocketHolder v4;
    if (local.family == SocketAddress::Family::V4 && remote.family == SocketAddress::Family::V4) {
        auto text = read_table("/proc/net/tcp");
        if (!text) return text.error();
        v4 = find_tcp_holder(*text, false, local, remote);
        // A connection is listed in one table only.
        if (v4.kind != SocketHolder::Kind::Nobody) return v4;
    }
    auto text = read_table("/proc/net/tcp6");
    if (!text) return text.error();
    return find_tcp_holder(*text, true, local, remote);
}

// A read of the tables can pass over a socket's row (see read_table), and
// a connection taken for nobody's is refused, so one not found is looked
// for once more: two reads passing over the same row need two sockets
// closed at the same place at the same moments. A row found is the
// socket's own, as a live socket has no other.
error::Result<SocketHolder> table_socket_holder(const SocketAddress &local,
                                                const SocketAddress &remote) {
    auto found = table_socket_holder_once(local, remote);
    if (!found || found->kind != SocketHolder::Kind::Nobody) return found;
    return table_socket_holder_once(local, remote);
}

// The listeners listed by either of two reads of the tables: one read can
// pass over a listener's row (see read_table), and another user's listener
// missed would let its connection through. Each listed existed while the
// lookup ran.
error::Result<std::vector<uid_t>> table_listener_owners(const SocketAddress &address) {
    std::vector<uid_t> owners;
    for (int read = 0; read < 2; ++read) {
        for (const bool v6 : {false, true}) {
            if (!v6 && address.family != SocketAddress::Family::V4) continue;
            auto text = read_table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
            if (!text) return text.error();
            const auto listed = find_tcp_listener_owners(*text, v6, address);
            owners.insert(owners.end(), listed.begin(), listed.end());
        }
    }
    as_set(owners);
    return owners;
}

} // namespace

OwnerSource owner_source() {
    // 0: not yet known.
    static std::atomic<uint8_t> known{0};
    if (const uint8_t k = known.load(std::memory_order_relaxed); k != 0)
        return static_cast<OwnerSource>(k - 1);
    // Any listener will do: the question is only whether the kernel answers.
    auto session = sock_diag::Session::open();
    error::Status probe;
    if (!session) {
        probe = session.error();
    } else if (auto listeners = session->listeners(AF_INET, 0); !listeners) {
        probe = listeners.error();
    }
    if (!probe && passing(probe.error().os_errno())) return OwnerSource::SocketDiagnostics;
    const OwnerSource source = probe ? OwnerSource::SocketDiagnostics : OwnerSource::Tables;
    known.store(static_cast<uint8_t>(static_cast<uint8_t>(source) + 1), std::memory_order_relaxed);
    return source;
}

TcpOwners::TcpOwners(OwnerSource source) : source_(source) {
    // Opened now so that the first lookup costs no more than the rest; a
    // failure here is met again, and reported, by that lookup.
    if (source_ == OwnerSource::SocketDiagnostics)
        if (auto opened = sock_diag::Session::open())
            session_ = std::make_unique<sock_diag::Session>(std::move(*opened));
}

TcpOwners::~TcpOwners() = default;

namespace {

// Runs `ask` on the kept session, opening one when there is none. A failed
// request may have left answers, or a dump half read that would turn the
// next dump away, so its session is closed and the next lookup opens
// another.
template <class Ask>
auto on_session(std::unique_ptr<sock_diag::Session> &session, Ask ask)
    -> decltype(ask(std::declval<sock_diag::Session &>())) {
    if (!session) {
        auto opened = sock_diag::Session::open();
        if (!opened) return opened.error();
        session = std::make_unique<sock_diag::Session>(std::move(*opened));
    }
    auto result = ask(*session);
    if (!result) session.reset();
    return result;
}

} // namespace

error::Result<std::optional<uid_t>> OwnerLookups::socket_owner(const SocketAddress &local,
                                                               const SocketAddress &remote) {
    auto holder = socket_holder(local, remote);
    if (!holder) return holder.error();
    return owner_of(*holder);
}

error::Result<SocketHolder> TcpOwners::socket_holder(const SocketAddress &local,
                                                     const SocketAddress &remote) {
    if (source_ == OwnerSource::Tables) return table_socket_holder(local, remote);
    const auto found = on_session(
        session_, [&](sock_diag::Session &session) { return session.find(local, remote); });
    if (!found) return found.error();
    if (!*found) return SocketHolder{};
    const sock_diag::TcpSocket &s = **found;
    if (s.inode != 0) return SocketHolder::user(s.uid);
    // The kernel's state numbers are the tables' "st" column.
    return unheld(s.state, s.uid);
}

error::Result<std::vector<uid_t>> TcpOwners::listener_owners(const SocketAddress &address) {
    if (source_ == OwnerSource::Tables) return table_listener_owners(address);
    std::vector<uid_t> owners;
    // An IPv4 address is reached by IPv4 listeners and by IPv6 ones that
    // take IPv4 connections too, which the kernel lists apart.
    for (const bool v6 : {false, true}) {
        if (!v6 && address.family != SocketAddress::Family::V4) continue;
        const auto listeners = on_session(session_, [&](sock_diag::Session &session) {
            return session.listeners(v6 ? AF_INET6 : AF_INET, address.port);
        });
        if (!listeners) return listeners.error();
        for (const auto &l : *listeners)
            if (may_hold_connections_to({l.local.bytes, l.local.port, v6, l.inode != 0, l.v6_only},
                                        address))
                owners.push_back(l.uid);
    }
    as_set(owners);
    return owners;
}

error::Result<SocketHolder> tcp_socket_holder(const SocketAddress &local,
                                              const SocketAddress &remote, OwnerSource source) {
    return TcpOwners(source).socket_holder(local, remote);
}

error::Result<std::optional<uid_t>>
tcp_socket_owner(const SocketAddress &local, const SocketAddress &remote, OwnerSource source) {
    return TcpOwners(source).socket_owner(local, remote);
}

error::Result<std::vector<uid_t>> tcp_listener_owners(const SocketAddress &address,
                                                      OwnerSource source) {
    return TcpOwners(source).listener_owners(address);
}

} // namespace platform::net
