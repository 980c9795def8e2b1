// The spawn server through the real executable ("--spawn-server"), each
// figure beside its peer measured in the same run:
//
// BM_StdoutThroughput: a child writes 1 GiB on its standard output in
// 64 KiB writes; the bench reads the server's data events and discards
// them. Peer: the same child's output through a plain relay process that
// copies its standard input to its standard output 64 KiB at a time.
// Counters: server_MB_s, relay_MB_s, ratio (server / relay).
//
// BM_SpawnToExit: /bin/true from the spawn request to its exit event.
// Peer: posix_spawn + waitpid of /bin/true in the bench process.
// Counters: server_p50_us, direct_p50_us, ratio (server / direct).
//
// BM_PingRoundTrip: an idle server's ping to pong. Counters: p50_us, p99_us.
//
// The bench program is its own child: "--emit N" writes N bytes, "--relay"
// copies standard input to standard output.

#include "bench_util.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Measures a spawn server by acting as its client over a pair of pipes. Requests are packed by
// spawn_payload and frame and written by Server::send; Server::next_event parses the replies,
// counting data events and returning the others. Each benchmark starts its own Server, whose
// constructor consumes the greeting before any timing. The throughput and spawn benchmarks run the
// server and its peer in turn within one iteration and compare medians. main must set g_self
// before the benchmarks run, because the streaming children are this same program started by path.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kCopyBytes = 65'536;
constexpr uint64_t kStreamBytes = 1ull << 30;

std::string g_self;

double since_us(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

using bench_util::percentile;

// A pipe may take only part of a buffer, so the loop advances past what was written until nothing
// is left. An interrupted write is retried; a result of zero counts as failure, so the loop cannot
// spin without progress.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int emit_main(uint64_t n) {
    std::vector<char> buf(kCopyBytes, 'x');
    while (n > 0) {
        // The last write is cut to what remains: 1 GiB is 16,384 full buffers, while an N of
        // 70,000 gives 65,536 and then 4,464 bytes.
        const size_t len = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
        if (!write_all(1, buf.data(), len)) return 1;
        n -= len;
    }
    return 0;
}

int relay_main() {
    std::vector<char> buf(kCopyBytes);
    for (;;) {
        const ssize_t r = ::read(0, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        // A zero read is end of input, reached once every write end of the pipe is closed, and
        // ends the relay with success; a read error gives exit status 1.
        if (r <= 0) return r == 0 ? 0 : 1;
        if (!write_all(1, buf.data(), static_cast<size_t>(r))) return 1;
    }
}

// Starts argv with the given descriptors as its standard streams (-1
// keeps the bench's own).
pid_t start(std::vector<std::string> argv, int in, int out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
    // posix_spawn wants writable char pointers, so they point into the by-value argv, which lives
    // until the call has returned. The list must end in a null pointer.
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    // No PATH search is made, so args[0] must be a usable path. Failure comes back as the return
    // value, and pid is reset to -1 so callers have one value to test.
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Low byte first, whatever the host's byte order: 65,541 (0x00010005) goes out as 05 00 01 00.
void le32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string frame(uint8_t type, uint32_t id, const std::string &payload) {
    std::string f;
    // The length counts the type byte, the four id bytes and the payload, but not its own four
    // bytes. An empty payload gives length 5 and 9 bytes on the wire.
    le32(f, static_cast<uint32_t>(5 + payload.size()));
    f.push_back(static_cast<char>(type));
    le32(f, id);
    return f + payload;
}

// Strings carry a length prefix and no terminator, and the count covers only the arguments after
// argv[0], which must exist. For {"/bin/true"} this is 1 + 4 + 9 + 4 = 18 bytes, so the frame's
// length field is 23.
std::string spawn_payload(const std::vector<std::string> &argv) {
    std::string p(1, '\0');
    le32(p, static_cast<uint32_t>(argv[0].size()));
    p += argv[0];
    le32(p, static_cast<uint32_t>(argv.size() - 1));
    for (size_t i = 1; i < argv.size(); ++i) {
        le32(p, static_cast<uint32_t>(argv[i].size()));
        p += argv[i];
    }
    return p;
}

// The spawn server on pipes, with a streaming event reader.
class Server {
  public:
    Server() {
        int in[2], out[2];
        // Close-on-exec keeps the bench's pipe ends out of the server, which would otherwise hold
        // its own input open and never see it end. The copies made by dup2 in start lose the flag
        // and survive the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = start({VD_EXECUTABLE, "--spawn-server"}, in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        buf_ = std::make_unique<char[]>(kReadBytes);
        // Blocks until the server's first event and drops it, so that the first event a benchmark
        // reads answers its own request.
        next_event(); // hello
    }
    // The pipes are closed before the wait, so a server reading its input sees end of file instead
    // of both sides waiting on each other.
    ~Server() {
        ::close(in_);
        ::close(out_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return pid_ > 0; }

    bool send(const std::string &f) { return write_all(in_, f.data(), f.size()); }

    struct Event {
        // Zero marks the end of the stream or a read error; next_event returns a default Event for
        // both, losing any count gathered in that call.
        uint8_t type = 0;
        uint32_t id = 0;
        uint64_t data_bytes = 0; // payload bytes of data events skipped before it
    };
    // The next non-data event; the data events before it are counted, not kept.
    Event next_event() {
        Event e;
        for (;;) {
            // Nine bytes are the whole header: length, type and id.
            while (avail() >= 9) {
                const auto *h = reinterpret_cast<const unsigned char *>(buf_.get() + pos_);
                // The top byte is widened first because shifting an int by 24 could reach its sign
                // bit; the lower shifts fit.
                const uint32_t len = h[0] | h[1] << 8 | h[2] << 16 | uint32_t(h[3]) << 24;
                const uint8_t type = h[4];
                const uint32_t id = h[5] | h[6] << 8 | h[7] << 16 | uint32_t(h[8]) << 24;
                if (type == 0x84 || type == 0x85) {
                    // Skip the payload, also across reads.
                    pos_ += 9;
                    uint64_t left = len - 5;
                    e.data_bytes += left;
                    const uint64_t here = std::min<uint64_t>(left, avail());
                    pos_ += here;
                    left -= here;
                    // Whatever was buffered is used up here, so each read may overwrite the buffer
                    // from its start. With 65,436 payload bytes left and a read of 70,000, pos_
                    // becomes 65,436 and the other 4,564 bytes stay as the next frames.
                    while (left > 0) {
                        const ssize_t r = ::read(out_, buf_.get(), kReadBytes);
                        if (r <= 0) return Event{};
                        const uint64_t take = std::min<uint64_t>(left, static_cast<uint64_t>(r));
                        left -= take;
                        pos_ = take;
                        end_ = static_cast<size_t>(r);
                    }
                    continue;
                }
                // Other events are consumed only when complete, so the position stays on the
                // header until more bytes arrive. Such a frame has to fit in the buffer.
                if (avail() < 4 + static_cast<size_t>(len)) break;
                pos_ += 4 + len;
                e.type = type;
                e.id = id;
                return e;
            }
            // Moves the partial frame to the front, which makes the whole rest of the buffer free
            // for the next read.
            std::memmove(buf_.get(), buf_.get() + pos_, avail());
            end_ = avail();
            pos_ = 0;
            const ssize_t r = ::read(out_, buf_.get() + end_, kReadBytes - end_);
            if (r <= 0) return Event{};
            end_ += static_cast<size_t>(r);
        }
    }

  private:
    static constexpr size_t kReadBytes = 1 << 20;
    size_t avail() const { return end_ - pos_; }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0, end_ = 0;
};

// Seconds to stream kStreamBytes through a plain relay process.
double relay_seconds() {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) return 0;
    // The clock covers starting both processes and reaping them, as the server's figure covers its
    // child from request to exit event.
    const auto t0 = Clock::now();
    const pid_t emitter = start({g_self, "--emit", std::to_string(kStreamBytes)}, -1, a[1]);
    // The bench must close its own copies of these ends after the spawns: an open a[1] would keep
    // the relay from seeing end of input, and an open b[1] would keep the loop below from ending.
    const pid_t relay = start({g_self, "--relay"}, a[0], b[1]);
    ::close(a[0]);
    ::close(a[1]);
    ::close(b[1]);
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    for (;;) {
        const ssize_t r = ::read(b[0], buf.data(), buf.size());
        if (r <= 0) break;
        got += static_cast<uint64_t>(r);
    }
    ::close(b[0]);
    ::waitpid(emitter, nullptr, 0);
    ::waitpid(relay, nullptr, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Zero stands for a failed run, so a truncated stream never yields a rate.
    return got == kStreamBytes ? s : 0;
}

// Seconds to stream kStreamBytes of a child's stdout through the server.
double server_seconds(Server &server, uint32_t id) {
    const auto t0 = Clock::now();
    server.send(frame(0x01, id, spawn_payload({g_self, "--emit", std::to_string(kStreamBytes)})));
    uint64_t got = 0;
    for (;;) {
        const auto e = server.next_event();
        // Added before the type is tested, because the exit event itself carries the count of data
        // skipped ahead of it.
        got += e.data_bytes;
        if (e.type == 0 || (e.type == 0x86 && e.id == id)) break;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return got == kStreamBytes ? s : 0;
}

void BM_StdoutThroughput(benchmark::State &state) {
    Server server;
    if (!server.ok()) {
        state.SkipWithError("cannot start the spawn server");
        return;
    }
    std::vector<double> relay_mb, server_mb;
    uint32_t id = 0;
    for (auto _ : state) {
        const double r = relay_seconds();
        const double s = server_seconds(server, ++id);
        if (r <= 0 || s <= 0) {
            state.SkipWithError("short stream");
            return;
        }
        // Megabytes are decimal here: 1 GiB is about 1,073.7 MB, so half a second gives about
        // 2,147 MB/s.
        relay_mb.push_back(static_cast<double>(kStreamBytes) / 1e6 / r);
        server_mb.push_back(static_cast<double>(kStreamBytes) / 1e6 / s);
    }
    const double relay = percentile(relay_mb, 0.5), served = percentile(server_mb, 0.5);
    state.counters["relay_MB_s"] = relay;
    state.counters["server_MB_s"] = served;
    state.counters["ratio"] = served / relay;
}
BENCHMARK(BM_StdoutThroughput)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpawnToExit(benchmark::State &state) {
    Server server;
    if (!server.ok()) {
        state.SkipWithError("cannot start the spawn server");
        return;
    }
    const std::string request = spawn_payload({"/bin/true"});
    std::vector<double> served, direct;
    uint32_t id = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        server.send(frame(0x01, ++id, request));
        for (;;) {
            const auto e = server.next_event();
            if (e.type == 0) {
                state.SkipWithError("server ended");
                return;
            }
            if (e.type == 0x86 || e.type == 0x83) break;
        }
        served.push_back(since_us(t0));

        t0 = Clock::now();
        const pid_t pid = start({"/bin/true"}, -1, -1);
        ::waitpid(pid, nullptr, 0);
        direct.push_back(since_us(t0));
    }
    const double s = percentile(served, 0.5), d = percentile(direct, 0.5);
    state.counters["server_p50_us"] = s;
    state.counters["direct_p50_us"] = d;
    state.counters["ratio"] = s / d;
}
BENCHMARK(BM_SpawnToExit)->Iterations(400)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PingRoundTrip(benchmark::State &state) {
    Server server;
    if (!server.ok()) {
        state.SkipWithError("cannot start the spawn server");
        return;
    }
    std::vector<double> rtt;
    uint32_t id = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        server.send(frame(0x08, ++id, ""));
        // With one ping outstanding, the next event that is not data has to be the pong; the end
        // of the stream fails this test too.
        if (server.next_event().type != 0x87) {
            state.SkipWithError("no pong");
            return;
        }
        rtt.push_back(since_us(t0));
    }
    state.counters["p50_us"] = percentile(rtt, 0.5);
    state.counters["p99_us"] = percentile(rtt, 0.99);
}
BENCHMARK(BM_PingRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // The child modes return before the benchmark library sees the arguments.
    if (argc == 3 && std::string_view(argv[1]) == "--emit") return emit_main(std::stoull(argv[2]));
    if (argc == 2 && std::string_view(argv[1]) == "--relay") return relay_main();
    ::signal(SIGPIPE, SIG_IGN);
    // Resolved to a real path because the server would follow /proc/self/exe to its own program,
    // not to this one.
    g_self = std::filesystem::canonical("/proc/self/exe").string();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
