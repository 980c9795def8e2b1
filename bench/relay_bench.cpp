// Record relay, end to end: an agent writes JSON-RPC records on a pipe; the
// stdout relay cuts them, logs each in a frame log on a real file, and hands
// each "frame" to a writer thread that writes it on a Unix socket; a client
// thread reads the socket and takes each record's send time from it.
//
// The floor is the same bytes through the same pipe and socket with nothing
// in between but a read and a write, measured in the same run.
//
// BM_DaemonRelay runs the same agent through the real executable: the bench
// program itself, started with "--agent", is spawned by the daemon as its
// pipe-mode agent, and the bench is the owning client on the control socket
// (acknowledging as it reads, so the log never fills).
//
// Counters: items_per_second = records/s; bytes_per_second = record bytes/s;
// p50_us / p99_us = agent write to client read, in microseconds.
//
// BM_DaemonSend is the other direction through the real executable: the
// owner sends lines to an agent that reads them all ("cat" into /dev/null),
// `batch` "send" frames in one write, then reads their "sent" replies
// before the next batch (1: a client that waits for each line; more: one
// that sends ahead). items_per_second = lines/s, bytes_per_second = line
// bytes/s.

#include "child/rx_pump.h"
#include "protocol/envelope.h"
#include "protocol/proto.h"
#include "server/framelog.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// {"t":<19 digits>,"jsonrpc":"2.0","method":"n","params":"ppp..."} of `size` bytes.
std::string make_record(size_t size) {
    std::string head =
        "{\"t\":0000000000000000000,\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":\"";
    std::string tail = "\"}";
    size_t pad = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    return head + std::string(pad, 'p') + tail;
}

void stamp_time(std::string &record) {
    std::string digits = std::to_string(now_ns());
    digits.insert(0, 19 - digits.size(), '0');
    std::memcpy(record.data() + 5, digits.data(), 19);
}

void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
    }
}

// The agent: writes `count` records, each stamped with its send time.
// With `gap_us`, one record every gap_us microseconds (an agent that is not
// saturating the path, so the latency is the path's own).
void agent(int fd, size_t size, size_t count, unsigned gap_us = 0) {
    std::string record = make_record(size);
    record.push_back('\n');
    auto next = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        if (gap_us) {
            next += std::chrono::microseconds(gap_us);
            while (Clock::now() < next) {
            }
        }
        stamp_time(record);
        write_all(fd, record);
    }
}

// The client: reads lines until `count` records arrived, noting latencies.
// `marker` is what precedes the 19 time digits in a line.
void client(int fd, size_t count, std::string_view marker, std::vector<int64_t> &latencies) {
    std::vector<char> buf(1 << 20);
    std::string partial;
    size_t seen = 0;
    auto take_line = [&](std::string_view line) {
        size_t at = line.find(marker);
        if (at == std::string_view::npos || at + marker.size() + 19 > line.size()) return;
        int64_t t = 0;
        for (char c : line.substr(at + marker.size(), 19))
            t = t * 10 + (c - '0');
        latencies.push_back(now_ns() - t);
        ++seen;
    };
    while (seen < count) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf.data(), static_cast<size_t>(n));
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                partial.append(chunk);
                break;
            }
            if (partial.empty()) {
                take_line(chunk.substr(0, nl));
            } else {
                partial.append(chunk.substr(0, nl));
                take_line(partial);
                partial.clear();
            }
            chunk.remove_prefix(nl + 1);
        }
    }
}

// The session side of the relay: a real frame log, classification and an
// outbound queue served by a writer thread, acknowledged by the client
// often enough that the log never runs out of room.
class BenchPort : public child::RelayPort {
  public:
    BenchPort(framelog::FrameLog log, int socket) : log_(std::move(log)), socket_(socket) {
        writer_ = std::thread([this] { write_loop(); });
    }
    ~BenchPort() override {
        {
            std::scoped_lock lock(queue_mu_);
            closing_ = true;
        }
        queue_cv_.notify_all();
        writer_.join();
    }

    void touch() override {}
    std::unique_lock<std::mutex> lock_state() override { return std::unique_lock(state_mu_); }
    error::Status recover_after_storage_error() override {
        return log_.recover_after_storage_error();
    }
    bool logged_rx(uint64_t seq, std::string_view text) override {
        for (const auto &f : log_.frames())
            if (f.dir == framelog::Dir::Rx && f.seq == seq && f.line == text) return true;
        return false;
    }
    bool can_fit(std::string_view text) override {
        return log_.can_fit_with_reserved(framelog::Dir::Rx, text, 0);
    }
    child::AppendResult append(std::string_view text) override {
        child::AppendResult r;
        auto a = log_.append_bounded(framelog::Dir::Rx, text);
        if (!a) {
            r.kind = child::AppendResult::Kind::Failed;
            r.error = a.error();
        } else if (!a->appended) {
            r.kind = child::AppendResult::Kind::OverQuota;
            r.used = a->used;
            r.quota = a->quota;
        } else {
            r.seq = a->seq;
        }
        return r;
    }
    uint64_t last_rx_seq() override { return log_.hwm(framelog::Dir::Rx); }
    std::pair<uint64_t, uint64_t> usage() override { return {log_.used(), log_.quota()}; }
    void deliver(uint64_t seq, std::string_view text, bool) override {
        hwm_.observe(envelope::classify(text));
        proto::ServerFrame f{proto::ServerFrame::Frame{proto::Dir::Rx, seq, std::string(text)}};
        {
            std::scoped_lock lock(queue_mu_);
            queue_.push_back(std::move(f));
        }
        queue_cv_.notify_one();
        // The client acknowledges what it has been sent, as a live owner does.
        if (log_.used() > log_.quota() / 2) (void)log_.truncate_upto(seq, 0);
    }
    uint64_t pause(proto::PauseReason, uint64_t, uint64_t) override {
        (void)log_.truncate_upto(log_.hwm(framelog::Dir::Rx), 0);
        return 0;
    }
    void wait_gate(uint64_t) override {}
    std::optional<int> pause_record_too_large() override { return std::nullopt; }
    void end_agent(std::optional<int>) override {}

  private:
    void write_loop() {
        std::string line;
        std::deque<proto::ServerFrame> batch;
        for (;;) {
            {
                std::unique_lock lock(queue_mu_);
                queue_cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
                if (queue_.empty() && closing_) return;
                batch.swap(queue_);
            }
            line.clear();
            for (auto &f : batch) {
                f.serialize(line);
                line.push_back('\n');
                if (line.size() >= 256 * 1024) {
                    write_all(socket_, line);
                    line.clear();
                }
            }
            batch.clear();
            if (!line.empty()) write_all(socket_, line);
        }
    }

    std::mutex state_mu_;
    framelog::FrameLog log_;
    envelope::IdHwm hwm_;
    int socket_;
    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<proto::ServerFrame> queue_;
    bool closing_ = false;
    std::thread writer_;
};

void report(benchmark::State &state, size_t size, size_t records, std::vector<int64_t> &latencies) {
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.SetBytesProcessed(static_cast<int64_t>(records * size));
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[latencies.size() / 2] / 1000.0;
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100] / 1000.0;
}

size_t records_for(size_t size) {
    return std::max<size_t>(64, std::min<size_t>(200'000, (256u << 20) / size));
}

void BM_Relay(benchmark::State &state) {
    size_t size = static_cast<size_t>(state.range(0));
    size_t count = records_for(size);
    std::string dir = (std::filesystem::temp_directory_path() / "vd-relay-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    size_t total = 0;
    std::vector<int64_t> latencies;
    latencies.reserve(count * 4);
    for (auto _ : state) {
        std::filesystem::remove(dir + "/frames.jsonl");
        auto log = framelog::FrameLog::open(dir, 33'554'432, std::chrono::milliseconds(5),
                                            std::chrono::milliseconds(50));
        if (!log) {
            state.SkipWithError("frame log open failed");
            break;
        }
        int pipe_fds[2], sock[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0 ||
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) != 0) {
            state.SkipWithError("pipe or socket failed");
            break;
        }
        std::vector<int64_t> lat;
        lat.reserve(count);
        std::thread reader([&] { client(sock[1], count, "{\\\"t\\\":", lat); });
        {
            BenchPort port(std::move(*log), sock[0]);
            child::RxDrained drained;
            std::thread relay([&] { child::rx_pump(pipe_fds[0], port, drained); });
            agent(pipe_fds[1], size, count);
            ::close(pipe_fds[1]);
            relay.join();
        }
        reader.join();
        ::close(sock[0]);
        ::close(sock[1]);
        total += count;
        latencies.insert(latencies.end(), lat.begin(), lat.end());
    }
    std::filesystem::remove_all(dir);
    report(state, size, total, latencies);
}

// The physical floor: pipe, one read-and-write hop, socket.
void BM_PipeSocketFloor(benchmark::State &state) {
    size_t size = static_cast<size_t>(state.range(0));
    size_t count = records_for(size);
    size_t total = 0;
    std::vector<int64_t> latencies;
    for (auto _ : state) {
        int pipe_fds[2], sock[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0 ||
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) != 0) {
            state.SkipWithError("pipe or socket failed");
            break;
        }
        std::vector<int64_t> lat;
        lat.reserve(count);
        std::thread reader([&] { client(sock[1], count, "{\"t\":", lat); });
        std::thread hop([&] {
            std::vector<char> buf(8192);
            for (;;) {
                ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
                if (n <= 0) break;
                write_all(sock[0], std::string_view(buf.data(), static_cast<size_t>(n)));
            }
        });
        agent(pipe_fds[1], size, count);
        ::close(pipe_fds[1]);
        hop.join();
        reader.join();
        for (int fd : {pipe_fds[0], sock[0], sock[1]})
            ::close(fd);
        total += count;
        latencies.insert(latencies.end(), lat.begin(), lat.end());
    }
    report(state, size, total, latencies);
}

// ---- Through the real executable ------------------------------------------

std::string g_self; // path of this program, for the agent role

// Starts the daemon in `dir`; returns its pid once it is ready, or -1.
pid_t start_daemon(const std::string &dir) {
    std::string sock = dir + "/run/d.sock", logs = dir + "/logs";
    std::filesystem::create_directories(logs);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ready[1], 1);
        ::setenv("VELMAR_DORVANE_TOKEN", "bench-token", 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::execl(VD_EXECUTABLE, VD_EXECUTABLE, "--socket", sock.c_str(), "--log-dir", logs.c_str(),
                "--no-mcp", "--ready-stdout", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    char c;
    ssize_t n = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    return n == 1 ? pid : -1;
}

int connect_socket(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Buffered lines of the control socket.
struct LineReader {
    int fd = -1;
    std::string buf;
    size_t head = 0; // start of the unread bytes
    std::vector<char> chunk = std::vector<char>(1 << 20);

    // The next line without "\n" (valid until the next call); empty on end
    // of stream.
    std::string_view next() {
        size_t scanned = head;
        for (;;) {
            auto nl = buf.find('\n', scanned);
            if (nl != std::string::npos) {
                std::string_view line(buf.data() + head, nl - head);
                head = nl + 1;
                return line;
            }
            if (head > 0 && head >= buf.size() / 2) {
                buf.erase(0, head);
                head = 0;
            }
            scanned = buf.size();
            ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n <= 0) return {};
            buf.append(chunk.data(), static_cast<size_t>(n));
        }
    }
};

std::string wait_for(LineReader &in, std::string_view tag) {
    std::string want = "{\"t\":\"" + std::string(tag) + "\"";
    for (;;) {
        std::string_view line = in.next();
        if (line.empty() || line.substr(0, want.size()) == want) return std::string(line);
    }
}

// The agent role: waits for one line on stdin, then writes its records.
int agent_main(size_t size, size_t count, unsigned gap_us) {
    std::string go;
    char c;
    while (::read(0, &c, 1) == 1 && c != '\n') {
    }
    agent(1, size, count, gap_us);
    return 0;
}

// A daemon of its own in a fresh directory, and its owner's connection past
// the welcome.
struct Session {
    std::string dir;
    pid_t daemon = -1;
    int fd = -1;
    LineReader in;

    // False, with the benchmark skipped, when the daemon does not start.
    bool open(benchmark::State &state, const char *pattern) {
        dir = (std::filesystem::temp_directory_path() / pattern).string();
        if (!::mkdtemp(dir.data())) {
            state.SkipWithError("mkdtemp failed");
            return false;
        }
        daemon = start_daemon(dir);
        fd = daemon > 0 ? connect_socket(dir + "/run/d.sock") : -1;
        if (fd < 0) {
            state.SkipWithError("daemon did not start");
            if (daemon > 0) ::kill(daemon, SIGKILL);
            return false;
        }
        in.fd = fd;
        write_all(fd, "{\"t\":\"hello\",\"proto\":1,\"token\":\"bench-token\"}\n");
        wait_for(in, "welcome");
        return true;
    }

    // Fences the daemon and waits for it to end.
    void fence() {
        write_all(fd, "{\"t\":\"fence\"}\n");
        wait_for(in, "fenced");
        ::close(fd);
        int status = 0;
        ::waitpid(daemon, &status, 0);
        std::filesystem::remove_all(dir);
    }
};

void BM_DaemonRelay(benchmark::State &state) {
    size_t size = static_cast<size_t>(state.range(0));
    unsigned gap_us = static_cast<unsigned>(state.range(1));
    size_t count = gap_us ? 20'000 : records_for(size);
    std::vector<int64_t> latencies;
    size_t total = 0;
    for (auto _ : state) {
        Session session;
        if (!session.open(state, "vd-relay-d-XXXXXX")) break;
        const int fd = session.fd;
        LineReader &in = session.in;
        std::string spawn = "{\"t\":\"spawn\",\"spec\":{\"argv\":[\"" + g_self +
                            "\",\"--agent\",\"" + std::to_string(size) + "\",\"" +
                            std::to_string(count) + "\",\"" + std::to_string(gap_us) +
                            "\"],\"cwd\":\"/\"}}\n";
        write_all(fd, spawn);
        wait_for(in, "spawned");
        write_all(fd, "{\"t\":\"attach\",\"fromRx\":0,\"fromTx\":0}\n");
        wait_for(in, "live");
        write_all(fd, "{\"t\":\"send\",\"line\":\"go\"}\n");

        auto begin = Clock::now();
        std::vector<int64_t> lat;
        lat.reserve(count);
        const std::string marker = "\"line\":\"{\\\"t\\\":";
        uint64_t seq = 0, unacked = 0;
        while (seq < count) {
            std::string_view line = in.next();
            if (line.empty()) break;
            if (line.substr(0, 12) != "{\"t\":\"frame\"") continue;
            ++seq;
            size_t at = line.find(marker);
            if (at != std::string::npos && at + marker.size() + 19 <= line.size()) {
                int64_t t = 0;
                for (char ch : line.substr(at + marker.size(), 19))
                    t = t * 10 + (ch - '0');
                lat.push_back(now_ns() - t);
            }
            unacked += line.size();
            if (unacked >= (4u << 20)) {
                write_all(fd, "{\"t\":\"ack\",\"rx\":" + std::to_string(seq) + ",\"tx\":1}\n");
                unacked = 0;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        session.fence();
        if (seq < count) {
            state.SkipWithError("records were lost");
            break;
        }
        total += count;
        latencies.insert(latencies.end(), lat.begin(), lat.end());
    }
    report(state, size, total, latencies);
}

void BM_DaemonSend(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const size_t batch = static_cast<size_t>(state.range(1));
    const size_t count = std::max<size_t>(batch, std::min<size_t>(20'000, (64u << 20) / size));
    // The record escaped as a JSON string (it holds quotes and nothing else
    // to escape).
    std::string escaped;
    for (char c : make_record(size)) {
        if (c == '"') escaped.push_back('\\');
        escaped.push_back(c);
    }
    const std::string frame = "{\"t\":\"send\",\"line\":\"" + escaped + "\"}\n";
    std::string burst;
    for (size_t i = 0; i < batch; ++i)
        burst += frame;
    size_t total = 0;
    for (auto _ : state) {
        Session session;
        if (!session.open(state, "vd-send-d-XXXXXX")) break;
        const int fd = session.fd;
        LineReader &in = session.in;
        write_all(fd, "{\"t\":\"spawn\",\"spec\":{\"argv\":[\"/bin/sh\",\"-c\","
                      "\"exec cat >/dev/null\"],\"cwd\":\"/\"}}\n");
        wait_for(in, "spawned");

        auto begin = Clock::now();
        size_t sent = 0, acked_bytes = 0;
        bool lost = false;
        while (sent < count && !lost) {
            write_all(fd, burst);
            for (size_t i = 0; i < batch; ++i) {
                std::string_view line = in.next();
                if (line.substr(0, 11) != "{\"t\":\"sent\"") {
                    lost = true;
                    break;
                }
            }
            sent += batch;
            // The "tx" records are acknowledged now and then, so the frame
            // log never fills.
            acked_bytes += batch * size;
            if (acked_bytes >= (4u << 20)) {
                write_all(fd, "{\"t\":\"ack\",\"rx\":0,\"tx\":" + std::to_string(sent) + "}\n");
                acked_bytes = 0;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        session.fence();
        if (lost) {
            state.SkipWithError("a line was not answered \"sent\"");
            break;
        }
        total += sent;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.SetBytesProcessed(static_cast<int64_t>(total * size));
}

} // namespace

BENCHMARK(BM_Relay)
    ->Arg(200)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PipeSocketFloor)
    ->Arg(200)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Second argument: microseconds between records (0: as fast as the path
// takes them; 50: a paced agent, for the path's own latency).
BENCHMARK(BM_DaemonRelay)
    ->Args({200, 0})
    ->Args({4096, 0})
    ->Args({1 << 20, 0})
    ->Args({200, 50})
    ->Args({4096, 50})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
// Line bytes, and "send" frames written at once before their replies are read.
BENCHMARK(BM_DaemonSend)
    ->Args({200, 1})
    ->Args({200, 64})
    ->Args({65536, 1})
    ->Args({65536, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

int main(int argc, char **argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--agent")
        return agent_main(std::stoul(argv[2]), std::stoul(argv[3]),
                          static_cast<unsigned>(std::stoul(argv[4])));
    ::signal(SIGPIPE, SIG_IGN);
    g_self = std::filesystem::canonical("/proc/self/exe").string();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
