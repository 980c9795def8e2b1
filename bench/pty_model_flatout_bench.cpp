// A PTY agent writing flat out through the executable with no client
// attached, so that only the daemon's reader and its screen model stand
// between the program and the pseudo-terminal: a raw-mode `cat` of the
// 100 MB mixed stream (CR LF line ends), repeated to VD_FLATOUT_MB
// megabytes (default 1000). In the same run, the bare rate: the same
// program on a pseudo-terminal whose master is read by this process.
//
// Figures: the daemon's rate against the bare rate (floor: 95 %), whether
// the screen model went stale (its stderr line, and a "pty_screen" that
// answers with a screen at the end), the daemon's RSS after the first
// 100 MB and at the end (floor: grows <= 4 MiB, stays under 32 MiB).
#include "bench_util.h"
#include "pty_stream.h"
#include "workload_daemon.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench_util::median;
using bench_util::seconds_since;
using pty_stream::kStreamBytes;
using pty_stream::scratch;
using pty_stream::stream_file;

size_t repeats() {
    const char *mb = std::getenv("VD_FLATOUT_MB");
    const size_t total = mb && *mb ? std::strtoull(mb, nullptr, 10) : 1000;
    return std::max<size_t>(1, total * 1'000'000 / kStreamBytes);
}

// The writer: raw mode, the stream once, a mark file, the rest of the
// repeats, then a done file; it then idles so that the daemon still has a
// live agent (and a model) to ask at the end.
std::string writer(size_t n, const fs::path &mark, const fs::path &done, bool idle) {
    std::string s = "stty raw -echo; f=" + stream_file() + "; cat $f; : > " + mark.string() +
                    "; i=1; while [ $i -lt " + std::to_string(n) +
                    " ]; do cat $f; i=$((i+1)); done; : > " + done.string();
    if (idle) s += "; exec sleep 600";
    return s;
}

double process_rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

class Client {
  public:
    explicit Client(const std::string &socket) : fd_(workload_daemon::connect_to(socket)) {}
    ~Client() { ::close(fd_); }
    void send(std::string line) {
        line.push_back('\n');
        workload_daemon::send_all(fd_, line);
    }
    std::string line() {
        for (;;) {
            if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string out = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return out;
            }
            char tmp[1 << 16];
            const ssize_t n = ::read(fd_, tmp, sizeof tmp);
            if (n <= 0) return {};
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    std::string until(std::string_view prefix) {
        for (;;) {
            std::string l = line();
            if (l.empty() || l.starts_with(prefix)) return l;
        }
    }

  private:
    int fd_;
    std::string buf_;
};

constexpr std::string_view kHello = R"({"t":"hello","proto":1,"token":"bench"})";

// The daemon with its stderr in a file, to read its diagnostic lines.
struct LoggedDaemon {
    LoggedDaemon() : err(scratch() / "daemon.err") {
        std::fflush(stderr);
        const int saved = ::dup(2);
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
        daemon = std::make_unique<workload_daemon::RunningDaemon>();
        ::dup2(saved, 2);
        ::close(saved);
    }
    std::string stderr_text() const {
        std::ifstream in(err);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    fs::path err;
    std::unique_ptr<workload_daemon::RunningDaemon> daemon;
};

void wait_for(const fs::path &p) {
    while (!fs::exists(p))
        std::this_thread::sleep_for(1ms);
}

double bare_mbps(size_t n) {
    const fs::path mark = scratch() / "bare.mark", done = scratch() / "bare.done";
    fs::remove(mark);
    fs::remove(done);
    Clock::time_point t0;
    pty_stream::BarePty b =
        pty_stream::bare_spawn({"/bin/sh", "-c", writer(n, mark, done, false)}, &t0);
    std::vector<char> buf(65'536);
    for (;;) {
        const ssize_t r = ::read(b.master, buf.data(), buf.size());
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        break;
    }
    const double secs = seconds_since(t0);
    pty_stream::bare_finish(b);
    return static_cast<double>(kStreamBytes * n) / 1e6 / secs;
}

void BM_FlatOut(benchmark::State &st) {
    const size_t n = repeats();
    (void)stream_file();
    std::vector<double> ours, bare, rss100, rss_end;
    bool stale = false, screen_ok = true;
    for (auto _ : st) {
        bare.push_back(bare_mbps(n));

        LoggedDaemon d;
        const fs::path mark = scratch() / "d.mark", done = scratch() / "d.done";
        fs::remove(mark);
        fs::remove(done);
        {
            // The owner spawns and goes: nobody reads the output.
            Client c(d.daemon->socket);
            c.send(std::string(kHello));
            c.until(R"({"t":"welcome")");
            c.send(R"({"t":"spawn","spec":{"argv":["/bin/sh","-c",")" +
                   writer(n, mark, done, true) +
                   R"("],"env":{"PATH":"/usr/bin:/bin"},"cwd":"/","mode":"pty"}})");
            const std::string spawned = c.until(R"({"t":"spawn)");
            if (!spawned.starts_with(R"({"t":"spawned")")) {
                st.SkipWithError(("spawn failed: " + spawned).c_str());
                return;
            }
        }
        const auto t0 = Clock::now();
        wait_for(mark);
        rss100.push_back(process_rss_mib(d.daemon->pid));
        wait_for(done);
        const double secs = seconds_since(t0);
        rss_end.push_back(process_rss_mib(d.daemon->pid));
        ours.push_back(static_cast<double>(kStreamBytes * n) / 1e6 / secs);

        // The model still answers with a screen once the output is in.
        std::unique_ptr<Client> c;
        for (;;) {
            c = std::make_unique<Client>(d.daemon->socket);
            c->send(std::string(kHello));
            if (c->line().starts_with(R"({"t":"welcome")")) break;
            c.reset();
            std::this_thread::sleep_for(1ms);
        }
        c->send(R"({"t":"pty_attach"})");
        c->until(R"({"t":"live")");
        c->send(R"({"t":"pty_screen","id":1})");
        const std::string screen = c->until(R"({"t":"pty_screen)");
        if (screen.find(R"("screen":)") == std::string::npos) {
            screen_ok = false;
            std::fprintf(stderr, "pty_screen at the end: %.300s\n", screen.c_str());
        }
        {
            // A fence stops the agent; the daemon then exits.
            Client fence(d.daemon->socket);
            fence.send(std::string(kHello));
            fence.send(R"({"t":"fence"})");
            fence.until(R"({"t":"fenced")");
        }
        c.reset();
        const std::string err = d.stderr_text();
        if (err.find("screen model is stale") != std::string::npos) {
            stale = true;
            std::fprintf(stderr, "%s", err.c_str());
        }
    }
    st.counters["MB"] = static_cast<double>(kStreamBytes * n) / 1e6;
    st.counters["MB_per_s"] = median(ours);
    st.counters["bare_MB_per_s"] = median(bare);
    st.counters["x_bare"] = median(ours) / median(bare);
    st.counters["rss_at_100MB_MiB"] = median(rss100);
    st.counters["rss_end_MiB"] = median(rss_end);
    st.counters["rss_growth_MiB"] = median(rss_end) - median(rss100);
    st.counters["stale"] = stale ? 1 : 0;
    st.counters["screen_at_end"] = screen_ok ? 1 : 0;
}
BENCHMARK(BM_FlatOut)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
