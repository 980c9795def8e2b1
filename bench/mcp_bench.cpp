// The MCP relay against a direct loopback TCP connection measured in the
// same run: 1 GiB one way, 1 GiB each way at once, 32 pairs at once, the
// round trip of a 1 KiB echo, and the round trip of a request whose answer
// the upstream writes in two pieces 1 ms apart. Figures are medians of
// rounds that take the direct and the relayed case in turn.
#include "bench_util.h"
#include "platform/thread_name.h"
#include "server/mcp.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using platform::fs::Fd;

constexpr size_t kGiB = size_t{1} << 30;
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kEchoBytes = 1024;
constexpr int kEchoRounds = 20'000;
// A request line and its answer, written by the upstream as a head, then
// after a pause the rest: the shape of an answer streamed as headers, an
// event and a chunk end.
constexpr size_t kRequestBytes = 200;
constexpr size_t kAnswerHeadBytes = 120;
constexpr size_t kAnswerTailBytes = 300;
constexpr auto kAnswerPause = std::chrono::milliseconds(1);
constexpr int kTwoWriteRounds = 100;

class Listener {
  public:
    Listener() {
        fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            ::listen(fd_.get(), 128) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
    }
    uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }
    Fd accept() { return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

  private:
    Fd fd_;
    uint16_t port_ = 0;
};

Fd connect_to(uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) std::abort();
    return fd;
}

// The stand-in upstream, made once for the whole program.
Listener &upstream() {
    static Listener l;
    return l;
}

// A forwarder in front of the upstream for one benchmark run (so that no
// pair of an earlier run still holds a slot), or none for direct links.
std::shared_ptr<mcp::McpForwarder> forwarder_if(bool relayed) {
    if (!relayed) return nullptr;
    auto f = mcp::McpForwarder::start();
    if (!f || !(*f)->set_upstream(mcp::Address::localhost_v4(upstream().port()))) std::abort();
    return *f;
}

// Both ends of one connection, straight or through the forwarder.
struct Link {
    Fd client;
    Fd server;
};

Link make_link(const mcp::McpForwarder *forwarder) {
    Link l;
    l.client = connect_to(forwarder ? forwarder->port() : upstream().port());
    l.server = upstream().accept();
    int one = 1;
    ::setsockopt(l.client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(l.server.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return l;
}

void write_bytes(int fd, size_t total) {
    static const std::vector<char> block(kChunk, 'm');
    while (total > 0) {
        const ssize_t n = ::send(fd, block.data(), std::min(total, kChunk), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            std::abort();
        }
        total -= static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

size_t read_to_end(int fd) {
    std::vector<char> buf(kChunk);
    size_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            total += static_cast<size_t>(n);
        } else if (n == 0) {
            return total;
        } else if (errno != EINTR) {
            std::abort();
        }
    }
}

using bench_util::median;

// Seconds to carry `bytes` over one link: one way, or that many bytes each
// way at once.
double transfer(const mcp::McpForwarder *forwarder, size_t bytes, bool both_ways) {
    Link l = make_link(forwarder);
    const auto start = Clock::now();
    std::thread up_writer([&] { write_bytes(l.client.get(), bytes); });
    std::thread down_writer;
    size_t at_client = bytes;
    std::thread client_reader;
    if (both_ways) {
        down_writer = std::thread([&] { write_bytes(l.server.get(), bytes); });
        client_reader = std::thread([&] { at_client = read_to_end(l.client.get()); });
    } else {
        ::shutdown(l.server.get(), SHUT_WR);
    }
    const size_t at_server = read_to_end(l.server.get());
    if (both_ways) client_reader.join();
    const auto end = Clock::now();
    up_writer.join();
    if (both_ways) down_writer.join();
    if (at_client != bytes || at_server != bytes) std::abort();
    return std::chrono::duration<double>(end - start).count();
}

// Rounds of a direct and a relayed transfer taken in turn, so that both
// see the same load on a shared machine; the figures are medians.
void Throughput(benchmark::State &state) {
    const bool both_ways = state.range(0) != 0;
    const int rounds = static_cast<int>(state.range(1));
    const double carried = static_cast<double>(kGiB) * (both_ways ? 2 : 1);
    std::vector<double> direct, relayed;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            direct.push_back(carried / transfer(nullptr, kGiB, both_ways) / 1e6);
            const auto forwarder = forwarder_if(true);
            const double s = transfer(forwarder.get(), kGiB, both_ways);
            relayed.push_back(carried / s / 1e6);
        }
        state.SetIterationTime(carried / median(relayed) / 1e6);
    }
    state.counters["direct_MB/s"] = median(direct);
    state.counters["relayed_MB/s"] = median(relayed);
    state.counters["vs_direct"] = median(relayed) / median(direct);
}

// Carries `per_link` bytes one way over every link at once, all writes
// from one thread and all reads in another (each around its own epoll, so
// that waiting costs the same for 1 link as for 32), leaving the relay the
// rest of the processors; returns each link's seconds.
std::vector<double> carry_all(std::vector<Link> &links, size_t per_link) {
    const size_t n = links.size();
    Fd writes(::epoll_create1(EPOLL_CLOEXEC)), reads(::epoll_create1(EPOLL_CLOEXEC));
    for (size_t i = 0; i < n; ++i) {
        ::fcntl(links[i].client.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(links[i].server.get(), F_SETFL, O_NONBLOCK);
        ::shutdown(links[i].server.get(), SHUT_WR);
        epoll_event out{EPOLLOUT, {.u64 = i}}, in{EPOLLIN, {.u64 = i}};
        ::epoll_ctl(writes.get(), EPOLL_CTL_ADD, links[i].client.get(), &out);
        ::epoll_ctl(reads.get(), EPOLL_CTL_ADD, links[i].server.get(), &in);
    }
    std::vector<double> seconds(n);
    const auto start = Clock::now();
    std::thread writer([&] {
        static const std::vector<char> block(kChunk, 'm');
        std::vector<size_t> left(n, per_link);
        std::vector<epoll_event> ev(n);
        for (size_t open = n; open > 0;) {
            const int k = ::epoll_wait(writes.get(), ev.data(), static_cast<int>(n), -1);
            for (int e = 0; e < k; ++e) {
                const size_t i = ev[static_cast<size_t>(e)].data.u64;
                const int fd = links[i].client.get();
                const ssize_t w = ::send(fd, block.data(), std::min(left[i], kChunk), MSG_NOSIGNAL);
                if (w < 0 && errno != EAGAIN && errno != EINTR) std::abort();
                if (w > 0) left[i] -= static_cast<size_t>(w);
                if (left[i] == 0) {
                    ::epoll_ctl(writes.get(), EPOLL_CTL_DEL, fd, nullptr);
                    ::shutdown(fd, SHUT_WR);
                    --open;
                }
            }
        }
    });
    std::vector<char> buf(kChunk);
    std::vector<size_t> got(n, 0);
    std::vector<epoll_event> ev(n);
    for (size_t open = n; open > 0;) {
        const int k = ::epoll_wait(reads.get(), ev.data(), static_cast<int>(n), -1);
        for (int e = 0; e < k; ++e) {
            const size_t i = ev[static_cast<size_t>(e)].data.u64;
            const int fd = links[i].server.get();
            const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            if (r > 0) {
                got[i] += static_cast<size_t>(r);
            } else if (r == 0) {
                if (got[i] != per_link) std::abort();
                seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
                ::epoll_ctl(reads.get(), EPOLL_CTL_DEL, fd, nullptr);
                --open;
            } else if (errno != EAGAIN && errno != EINTR) {
                std::abort();
            }
        }
    }
    writer.join();
    return seconds;
}

// Relayed pairs (32 in the figure that matters) each carrying their share
// of 2 GiB one way at the same time, against one relayed pair carrying
// 1 GiB through the same harness.
void ManyPairs(benchmark::State &state) {
    const size_t pairs = static_cast<size_t>(state.range(0));
    const int rounds = static_cast<int>(state.range(1));
    std::vector<double> one_pair, totals, spreads;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            {
                const auto forwarder = forwarder_if(true);
                std::vector<Link> one;
                one.push_back(make_link(forwarder.get()));
                one_pair.push_back(static_cast<double>(kGiB) / carry_all(one, kGiB)[0] / 1e6);
            }
            const auto forwarder = forwarder_if(true);
            std::vector<Link> links;
            for (size_t i = 0; i < pairs; ++i)
                links.push_back(make_link(forwarder.get()));
            const auto seconds = carry_all(links, 2 * kGiB / pairs);
            const double wall = *std::max_element(seconds.begin(), seconds.end());
            totals.push_back(2.0 * static_cast<double>(kGiB) / wall / 1e6);
            // Every pair carried the same bytes: the slowest pair's rate over
            // the fastest's is the fastest's time over the slowest's.
            spreads.push_back(*std::min_element(seconds.begin(), seconds.end()) / wall);
        }
        state.SetIterationTime(2.0 * static_cast<double>(kGiB) / median(totals) / 1e6);
    }
    state.counters["one_pair_MB/s"] = median(one_pair);
    state.counters["total_MB/s"] = median(totals);
    state.counters["total_vs_one_pair"] = median(totals) / median(one_pair);
    state.counters["slowest_vs_fastest"] = median(spreads);
}

// Microseconds of each 1 KiB echo round trip over one link.
std::vector<double> echo_round_trips(const mcp::McpForwarder *forwarder) {
    Link l = make_link(forwarder);
    std::thread echo([&] {
        std::vector<char> buf(kChunk);
        for (;;) {
            const ssize_t n = ::recv(l.server.get(), buf.data(), buf.size(), 0);
            if (n <= 0) return;
            if (::send(l.server.get(), buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                return;
        }
    });
    std::vector<char> msg(kEchoBytes, 'e'), back(kEchoBytes);
    std::vector<double> us;
    us.reserve(kEchoRounds);
    for (int r = 0; r < kEchoRounds; ++r) {
        const auto t0 = Clock::now();
        if (::send(l.client.get(), msg.data(), msg.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(msg.size()))
            std::abort();
        size_t got = 0;
        while (got < kEchoBytes) {
            const ssize_t n = ::recv(l.client.get(), back.data() + got, kEchoBytes - got, 0);
            if (n <= 0) std::abort();
            got += static_cast<size_t>(n);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::shutdown(l.client.get(), SHUT_WR);
    echo.join();
    std::sort(us.begin(), us.end());
    return us;
}

void EchoRoundTrip(benchmark::State &state) {
    const int rounds = static_cast<int>(state.range(0));
    std::vector<double> d50, d99, r50, r99;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            auto d = echo_round_trips(nullptr);
            d50.push_back(d[d.size() / 2]);
            d99.push_back(d[d.size() * 99 / 100]);
            const auto forwarder = forwarder_if(true);
            auto x = echo_round_trips(forwarder.get());
            r50.push_back(x[x.size() / 2]);
            r99.push_back(x[x.size() * 99 / 100]);
        }
        state.SetIterationTime(median(r50) * kEchoRounds / 1e6);
    }
    state.counters["direct_p50_us"] = median(d50);
    state.counters["direct_p99_us"] = median(d99);
    state.counters["relayed_p50_us"] = median(r50);
    state.counters["relayed_p99_us"] = median(r99);
    state.counters["p50_over_direct_us"] = median(r50) - median(d50);
}

// Milliseconds of each request's round trip over one link, against an
// upstream that answers every request line with two writes a pause apart.
// A relay that holds the second small piece until the first is
// acknowledged adds the client's delayed-ACK time to every answer.
std::vector<double> two_write_round_trips(const mcp::McpForwarder *forwarder) {
    Link l = make_link(forwarder);
    std::thread answer([&] {
        std::vector<char> buf(kChunk);
        const std::vector<char> head(kAnswerHeadBytes, 'h'), tail(kAnswerTailBytes, 't');
        size_t line = 0;
        for (;;) {
            const ssize_t n = ::recv(l.server.get(), buf.data(), buf.size(), 0);
            if (n <= 0) return;
            line += static_cast<size_t>(n);
            // One answer per complete request line.
            for (; line >= kRequestBytes; line -= kRequestBytes) {
                if (::send(l.server.get(), head.data(), head.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(head.size()))
                    return;
                std::this_thread::sleep_for(kAnswerPause);
                if (::send(l.server.get(), tail.data(), tail.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(tail.size()))
                    return;
            }
        }
    });
    std::vector<char> request(kRequestBytes, 'q'), back(kAnswerHeadBytes + kAnswerTailBytes);
    request.back() = '\n';
    std::vector<double> ms;
    ms.reserve(kTwoWriteRounds);
    for (int r = 0; r < kTwoWriteRounds; ++r) {
        const auto t0 = Clock::now();
        if (::send(l.client.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            std::abort();
        size_t got = 0;
        while (got < back.size()) {
            const ssize_t n = ::recv(l.client.get(), back.data() + got, back.size() - got, 0);
            if (n <= 0) std::abort();
            got += static_cast<size_t>(n);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    ::shutdown(l.client.get(), SHUT_WR);
    answer.join();
    return ms;
}

void TwoWriteRoundTrip(benchmark::State &state) {
    const int rounds = static_cast<int>(state.range(0));
    std::vector<double> d50, d90, r50, r90;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            const auto d = two_write_round_trips(nullptr);
            d50.push_back(bench_util::percentile(d, 0.5));
            d90.push_back(bench_util::percentile(d, 0.9));
            const auto forwarder = forwarder_if(true);
            const auto x = two_write_round_trips(forwarder.get());
            r50.push_back(bench_util::percentile(x, 0.5));
            r90.push_back(bench_util::percentile(x, 0.9));
        }
        state.SetIterationTime(median(r50) * kTwoWriteRounds / 1e3);
    }
    state.counters["direct_p50_ms"] = median(d50);
    state.counters["direct_p90_ms"] = median(d90);
    state.counters["relayed_p50_ms"] = median(r50);
    state.counters["relayed_p90_ms"] = median(r90);
    state.counters["p50_vs_direct"] = median(r50) / median(d50);
}

// Sockets held open for the length of a benchmark, so that the kernel's TCP
// tables hold as many rows as a busy workstation's: the ends of loopback
// connections to a listener of their own.
class HeldSockets {
  public:
    explicit HeldSockets(size_t sockets) {
        // Two descriptors a connection, beside the benchmark's own.
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
            (void)::setrlimit(RLIMIT_NOFILE, &lim);
        }
        Listener l;
        for (size_t i = 0; i + 1 < sockets; i += 2) {
            ends_.push_back(connect_to(l.port()));
            ends_.push_back(l.accept());
            if (!ends_.back()) std::abort();
        }
    }

  private:
    std::vector<Fd> ends_;
};

// An upstream that echoes every connection's bytes and closes each
// connection once its client has ended its side; one thread around epoll,
// so that a burst of connections costs it no thread starts.
class EchoServer {
  public:
    EchoServer() {
        // Accepted until none is left, each time the listener is readable.
        ::fcntl(listener_.fd(), F_SETFL, O_NONBLOCK);
        stop_ = Fd(::eventfd(0, EFD_CLOEXEC));
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer() {
        const uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
    uint16_t port() const { return listener_.port(); }

  private:
    void run() {
        Fd poll(::epoll_create1(EPOLL_CLOEXEC));
        epoll_event l{EPOLLIN, {.fd = listener_.fd()}}, s{EPOLLIN, {.fd = stop_.get()}};
        ::epoll_ctl(poll.get(), EPOLL_CTL_ADD, listener_.fd(), &l);
        ::epoll_ctl(poll.get(), EPOLL_CTL_ADD, stop_.get(), &s);
        std::array<epoll_event, 64> ev{};
        std::vector<char> buf(kChunk);
        for (;;) {
            const int k = ::epoll_wait(poll.get(), ev.data(), static_cast<int>(ev.size()), -1);
            for (int e = 0; e < k; ++e) {
                const int fd = ev[static_cast<size_t>(e)].data.fd;
                if (fd == stop_.get()) {
                    for (int c : open_)
                        ::close(c);
                    return;
                }
                if (fd == listener_.fd()) {
                    for (;;) {
                        const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                        if (c < 0) break;
                        int one = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        epoll_event in{EPOLLIN, {.fd = c}};
                        ::epoll_ctl(poll.get(), EPOLL_CTL_ADD, c, &in);
                        open_.insert(c);
                    }
                    continue;
                }
                const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n > 0 && ::send(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) == n)
                    continue;
                if (n < 0 && errno == EINTR) continue;
                ::epoll_ctl(poll.get(), EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                open_.erase(fd);
            }
        }
    }

    Listener listener_;
    Fd stop_;
    std::set<int> open_;
    std::thread thread_;
};

constexpr size_t kTinyBytes = 64;

// `at_once` connections to `port`, opened together: each sends a tiny
// message, reads its echo, ends its side and reads to the end. Returns the
// seconds from the first connect to the last end.
double connect_echo_close(uint16_t port, size_t at_once) {
    const std::vector<char> msg(kTinyBytes, 't');
    std::vector<char> back(kTinyBytes);
    std::vector<Fd> links;
    const auto start = Clock::now();
    for (size_t i = 0; i < at_once; ++i) {
        links.push_back(connect_to(port));
        int one = 1;
        ::setsockopt(links.back().get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::send(links.back().get(), msg.data(), msg.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(msg.size()))
            std::abort();
    }
    for (auto &l : links) {
        size_t got = 0;
        while (got < kTinyBytes) {
            const ssize_t n = ::recv(l.get(), back.data() + got, kTinyBytes - got, 0);
            if (n <= 0) std::abort();
            got += static_cast<size_t>(n);
        }
        ::shutdown(l.get(), SHUT_WR);
    }
    // The end comes once the pair is gone from the relay, so the next
    // connection finds its place free.
    for (auto &l : links)
        if (::recv(l.get(), back.data(), back.size(), 0) != 0) std::abort();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<mcp::McpForwarder> forwarder_to(uint16_t upstream_port) {
    auto f = mcp::McpForwarder::start();
    if (!f || !(*f)->set_upstream(mcp::Address::localhost_v4(upstream_port))) std::abort();
    return *f;
}

// A new connection with one tiny exchange, straight to the upstream and
// through the forwarder in turn, with a number of other TCP sockets held
// open on the machine; one at a time, or 32 opened together. Also the
// forwarder thread's processor time per relayed connection.
void NewConnection(benchmark::State &state) {
    const HeldSockets held(static_cast<size_t>(state.range(0)));
    const size_t at_once = static_cast<size_t>(state.range(1));
    const int batches = static_cast<int>(state.range(2));
    EchoServer echo;
    const auto forwarder = forwarder_to(echo.port());
    std::vector<double> direct, relayed;
    double core_cpu = 0;
    const std::string core_thread = platform::truncated_thread_name(mcp::kCoreThreadName);
    for (auto _ : state) {
        for (int b = 0; b < batches; ++b) {
            direct.push_back(connect_echo_close(echo.port(), at_once) * 1e6);
            const double cpu0 = bench_util::threads_cpu(::getpid(), core_thread);
            relayed.push_back(connect_echo_close(forwarder->port(), at_once) * 1e6);
            core_cpu += bench_util::threads_cpu(::getpid(), core_thread) - cpu0;
        }
        state.SetIterationTime(median(relayed) / 1e6);
    }
    state.counters["direct_us"] = median(direct);
    state.counters["relayed_us"] = median(relayed);
    state.counters["relayed_p90_us"] = bench_util::percentile(relayed, 0.9);
    state.counters["over_direct_us"] = median(relayed) - median(direct);
    state.counters["core_cpu_us_per_conn"] =
        core_cpu * 1e6 / static_cast<double>(batches) / static_cast<double>(at_once);
}

// Round trips of a pair already relaying, while newcomers arrive through
// the same forwarder one after another or in batches opened together,
// against as long a stretch with no newcomer; with a number of other TCP
// sockets held open on the machine.
// A newcomer's checks run on the thread that pumps every pair: what they
// cost shows up as the established pair's longest round trip.
void NewcomerStall(benchmark::State &state) {
    const HeldSockets held(static_cast<size_t>(state.range(0)));
    const size_t at_once = static_cast<size_t>(state.range(1));
    const int batches = static_cast<int>(state.range(2));
    EchoServer echo;
    const auto forwarder = forwarder_to(echo.port());
    Fd pair = connect_to(forwarder->port());
    int one = 1;
    ::setsockopt(pair.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Microseconds of each round trip of the established pair while `phase`
    // runs.
    auto round_trips_during = [&](auto phase) {
        std::atomic<bool> done{false};
        std::vector<double> us;
        std::thread pinger([&] {
            const std::vector<char> msg(kTinyBytes, 'p');
            std::vector<char> back(kTinyBytes);
            while (!done.load()) {
                const auto t0 = Clock::now();
                if (::send(pair.get(), msg.data(), msg.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(msg.size()))
                    std::abort();
                size_t got = 0;
                while (got < kTinyBytes) {
                    const ssize_t n = ::recv(pair.get(), back.data() + got, kTinyBytes - got, 0);
                    if (n <= 0) std::abort();
                    got += static_cast<size_t>(n);
                }
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
        phase();
        done.store(true);
        pinger.join();
        return us;
    };
    std::vector<double> quiet, busy;
    for (auto _ : state) {
        const auto start = Clock::now();
        busy = round_trips_during([&] {
            for (int i = 0; i < batches; ++i)
                (void)connect_echo_close(forwarder->port(), at_once);
        });
        const auto took = Clock::now() - start;
        quiet = round_trips_during([&] { std::this_thread::sleep_for(took); });
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    state.counters["quiet_p99_us"] = bench_util::percentile(quiet, 0.99);
    state.counters["quiet_max_us"] = *std::max_element(quiet.begin(), quiet.end());
    state.counters["busy_p99_us"] = bench_util::percentile(busy, 0.99);
    state.counters["busy_max_us"] = *std::max_element(busy.begin(), busy.end());
}

// One owner lookup of each kind, from the kernel's socket diagnostics and
// from its TCP tables, with a number of other TCP sockets held open: the
// owner of a live connection's far end, and the owners of the listeners a
// connection to a port can have reached.
void OwnerLookup(benchmark::State &state) {
    using platform::net::OwnerSource;
    const HeldSockets held(static_cast<size_t>(state.range(0)));
    const auto source = static_cast<OwnerSource>(state.range(1));
    const bool listeners = state.range(2) != 0;
    Listener l;
    Fd client = connect_to(l.port());
    Fd accepted = l.accept();
    const auto far = platform::net::local_address(client.get());
    const auto ours = platform::net::local_address(accepted.get());
    if (!far || !ours) std::abort();
    // As the forwarder asks: through one kept session.
    platform::net::TcpOwners lookups(source);
    for (auto _ : state) {
        if (listeners) {
            auto owners = lookups.listener_owners(*ours);
            if (!owners || owners->size() != 1) std::abort();
        } else {
            auto owner = lookups.socket_owner(*far, *ours);
            if (!owner || !*owner) std::abort();
        }
    }
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Throughput arguments: both ways (0 or 1), rounds.
BENCHMARK(Throughput)
    ->ArgNames({"both_ways", "rounds"})
    ->Args({0, 5})
    ->Args({1, 5})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ManyPairs)
    ->ArgNames({"pairs", "rounds"})
    ->Args({32, 3})
    ->Args({4, 3})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(EchoRoundTrip)
    ->ArgName("rounds")
    ->Arg(5)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(TwoWriteRoundTrip)
    ->ArgName("rounds")
    ->Arg(3)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(OwnerLookup)
    ->ArgNames({"extra_sockets", "tables", "listeners"})
    ->ArgsProduct({{0, 10'000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(NewConnection)
    ->ArgNames({"extra_sockets", "at_once", "batches"})
    ->Args({0, 1, 400})
    ->Args({10'000, 1, 400})
    ->Args({0, 32, 40})
    ->Args({10'000, 32, 40})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(NewcomerStall)
    ->ArgNames({"extra_sockets", "at_once", "batches"})
    ->Args({0, 1, 400})
    ->Args({10'000, 1, 400})
    // With the pair already relaying, 31 fill every place.
    ->Args({10'000, 31, 20})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
