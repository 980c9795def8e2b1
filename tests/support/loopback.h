#pragma once
// Loopback TCP for tests of the MCP relay and its owner lookups: a listener
// standing in for the owner's upstream, an echoing upstream, client
// connections (also bound to the loopback device), a two-way exchange that
// writes and reads at the same time so that neither side's full buffers can
// stall the other, and the sources the owner lookups ask.

#include "platform/fs.h"
#include "platform/net.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;
using platform::fs::Fd;

// A listener on 127.0.0.1 (or ::1) at a port the system chooses.
class LoopbackListener {
  public:
    explicit LoopbackListener(bool v6 = false, int backlog = 64);
    uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }
    // The next connection (blocking); invalid when none came in time.
    Fd accept(std::chrono::milliseconds timeout = 10s);

  private:
    Fd fd_;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens: bound and held without
// listening, so that no other program can take it while it is held.
class RefusingPort {
  public:
    RefusingPort();
    uint16_t port() const { return port_; }

  private:
    Fd fd_;
    uint16_t port_ = 0;
};

// A blocking connection to 127.0.0.1:port; invalid on failure.
Fd connect_loopback(uint16_t port);

// The same two, with the socket bound to the loopback device first, as any
// user may bind one: a listener on 127.0.0.1:port (port 0: one the system
// chooses; the address reusable at once), and a connection to it.
Fd listen_on_loopback_device(uint16_t port = 0);
Fd connect_on_loopback_device(uint16_t port);

// A listener bound to `at` (port 0: one the system chooses), an IPv6 one
// taking IPv4 connections too unless `v6_only`, and bound to the device
// named `device` when given; the address reusable at once. Invalid on
// failure (IPv6 missing, no such device).
Fd listen_bound(const platform::net::SocketAddress &at, bool v6_only = false,
                const char *device = nullptr);

// A listener bound as listen_bound binds it (`at`'s port ignored), on a
// port that no other socket of either family uses on any address, and that
// the kernel gives to no socket asking for any port while it lives. Tests
// that count a port's listeners, or try which of them takes a connection,
// or bind other forms on the same port, use it so that other programs'
// sockets cannot take part.
class FreePortListener {
  public:
    explicit FreePortListener(platform::net::SocketAddress at, bool v6_only = false,
                              const char *device = nullptr);
    // False when no listener could be made (IPv6 missing, no such device).
    explicit operator bool() const { return static_cast<bool>(listener_); }
    int fd() const { return listener_.get(); }
    uint16_t port() const { return port_; }
    // The next connection (blocking); invalid when none came in time.
    Fd accept(std::chrono::milliseconds timeout = 10s);

  private:
    // Bound to the whole port without listening: the kernel gives no other
    // socket that port for an address of its own, as it would once only
    // the listener's own address is taken.
    Fd keeper_;
    Fd listener_;
    uint16_t port_ = 0;
};

// The name of a network device other than the loopback one; none when this
// machine has no other.
std::optional<std::string> other_device();

// Where the owner lookups learn of the kernel's sockets: the daemon asks
// the socket diagnostics, and reads the tables on a kernel without them.
// Tests of the lookups and of the checks built on them run on both.
struct OwnerSourceCase {
    platform::net::OwnerSource source;
    const char *name;
};
inline constexpr OwnerSourceCase kOwnerSources[] = {
    {platform::net::OwnerSource::SocketDiagnostics, "socket diagnostics"},
    {platform::net::OwnerSource::Tables, "tables"}};

bool send_all(int fd, std::string_view bytes);
// Exactly `n` bytes, or none when the stream ends or fails first or the
// time runs out.
std::optional<std::string> recv_exact(int fd, size_t n, std::chrono::milliseconds timeout = 10s);

// How a stream ended for its reader.
struct Ending {
    std::string bytes;  // everything read before the end
    bool ended = false; // end of stream or reset seen in time
    bool reset = false; // the end was a reset
};
Ending read_to_end(int fd, std::chrono::milliseconds timeout = 10s);

// True when nothing arrives and the stream stays open for `quiet`.
bool stays_silent(int fd, std::chrono::milliseconds quiet);

// Writes `payload` in chunks of `chunk()` bytes (on a non-blocking copy of
// the descriptor's mode), shuts the write side down when `half_close`,
// and reads at the same time until end of stream, or until `stop_after`
// bytes arrived when given. Fails on a timeout or error.
struct Exchange {
    std::string received;
    bool ok = false;
    std::string why;
};
Exchange exchange(int fd, std::string_view payload, const std::function<size_t()> &chunk,
                  bool half_close = true, std::optional<size_t> stop_after = std::nullopt,
                  std::chrono::milliseconds timeout = 60s);

// Random bytes from a seeded generator.
std::string random_bytes(size_t n, uint64_t seed);

// An upstream that sends back every byte it reads and shuts its write side
// once its reader has ended; one thread per connection.
class EchoUpstream {
  public:
    EchoUpstream();
    ~EchoUpstream();
    EchoUpstream(const EchoUpstream &) = delete;
    EchoUpstream &operator=(const EchoUpstream &) = delete;
    uint16_t port() const { return listener_.port(); }
    size_t accepted() const { return accepted_.load(); }

  private:
    void serve(int fd);

    LoopbackListener listener_;
    std::atomic<size_t> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::vector<int> open_; // connections being served, for shutting down
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Descriptors open in this process (entries of /proc/self/fd).
size_t open_descriptor_count();

} // namespace test_support
