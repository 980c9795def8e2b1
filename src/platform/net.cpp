#include "platform/net.h"

#include "platform/fs.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>

namespace platform::net {
namespace {

constexpr std::array<uint8_t, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A socket that no process holds any more (closed, and lingering in a
// closing state or as a time-wait remnant, which is even listed with user
// 0 whoever made it) is listed with inode 0. It can be nobody's live end,
// so it never counts as an owner.
constexpr std::string_view kNoInode = "0";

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

error::Result<std::optional<uid_t>> lookup(const char *path, bool v6, const SocketAddress &local,
                                           const SocketAddress &remote) {
    auto fd = fs::open_read(path);
    if (!fd) {
        // A kernel without IPv6 has no tcp6 table, and so no socket in it.
        if (fd.error().os_errno() == ENOENT) return std::optional<uid_t>();
        return fd.error();
    }
    std::string text;
    if (auto st = fs::read_all(fd->get(), text); !st) return st.error();
    return find_tcp_owner(text, v6, local, remote);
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

std::optional<uid_t> find_tcp_owner(std::string_view table, bool v6, const SocketAddress &local,
                                    const SocketAddress &remote) {
    const auto want_local = table_bytes(local, v6);
    const auto want_remote = table_bytes(remote, v6);
    if (!want_local || !want_remote) return std::nullopt;
    // The first line names the columns.
    size_t nl = table.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    table.remove_prefix(nl + 1);
    while (!table.empty()) {
        nl = table.find('\n');
        std::string_view line = table.substr(0, nl);
        table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
        // "sl:" local remote st tx:rx tr:when retrnsmt uid ...
        (void)next_field(line);
        std::array<uint8_t, 16> bytes{};
        uint16_t port = 0;
        if (!parse_end(next_field(line), v6, bytes, port) || port != local.port ||
            bytes != *want_local)
            continue;
        if (!parse_end(next_field(line), v6, bytes, port) || port != remote.port ||
            bytes != *want_remote)
            continue;
        (void)next_field(line); // st
        (void)next_field(line); // tx_queue:rx_queue
        (void)next_field(line); // tr:tm->when
        (void)next_field(line); // retrnsmt
        const std::string_view uid_text = next_field(line);
        (void)next_field(line); // timeout
        const std::string_view inode = next_field(line);
        if (inode.empty() || inode == kNoInode) continue;
        uint64_t uid = 0;
        bool ok = !uid_text.empty();
        for (char c : uid_text) {
            if (c < '0' || c > '9' || uid > (uint64_t{1} << 32)) {
                ok = false;
                break;
            }
            uid = uid * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!ok || uid > UINT32_MAX) continue;
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

error::Result<std::optional<uid_t>> tcp_socket_owner(const SocketAddress &local,
                                                     const SocketAddress &remote) {
    if (local.family == SocketAddress::Family::V4 && remote.family == SocketAddress::Family::V4) {
        auto found = lookup("/proc/net/tcp", false, local, remote);
        if (!found || *found) return found;
    }
    return lookup("/proc/net/tcp6", true, local, remote);
}

} // namespace platform::net
