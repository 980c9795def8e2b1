// A PTY agent end to end through the executable, with a client attached
// and reading every frame, against peers measured in the same run:
//   - output: `cat` of the 100 MB mixed stream as the agent, with default
//     termios and after `stty raw`: MB/s, the daemon's CPU per MB and its
//     RSS growth while retention fills; against tmux (`new-window`, no
//     client), dtach without a client and a bare reader of the same `cat`
//     on a pseudo-terminal;
//   - random bytes: `cat` of 50 MB from a fixed seed (a binary file, as
//     one is printed by mistake), default termios: MB/s against tmux, the
//     daemon's CPU per MB and its peak RSS, and whether the screen model
//     went stale on the stray sequences (its stderr line, or an exit frame
//     without the final screen);
//   - "pty_attach" over a full megabyte of retention until "live";
//   - "pty_input" until its "pty_applied";
//   - an agent's write until the client has read it.
// Each figure is the median of the iterations.
#include "base/base64.h"
#include "bench_util.h"
#include "pty_stream.h"
#include "workload_daemon.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench_util::median;
using bench_util::percentile;
using bench_util::seconds_since;
using pty_stream::kStreamBytes;
using pty_stream::scratch;
using pty_stream::stream_file;

std::string cat_command(bool raw) {
    return std::string(raw ? "stty raw; " : "") + "exec cat " + stream_file();
}

constexpr size_t kRandomBytes = 50'000'000;

const std::string &random_file() {
    static const std::string path = [] {
        const std::string p = (scratch() / "random.bin").string();
        std::ofstream(p, std::ios::binary) << workload_vt::randomBytes(kRandomBytes);
        return p;
    }();
    return path;
}

int run(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), ::environ) != 0) return -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return st;
}

// ---- a client of the daemon ----

class Client {
  public:
    explicit Client(const std::string &socket) : fd_(workload_daemon::connect_to(socket)) {}
    ~Client() { ::close(fd_); }
    void send(std::string line) {
        line.push_back('\n');
        workload_daemon::send_all(fd_, line);
    }
    // The next line; empty at the end of the stream.
    std::string line() {
        for (;;) {
            if (const auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
                std::string out = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                scanned_ = 0;
                return out;
            }
            scanned_ = buf_.size();
            char tmp[1 << 16];
            const ssize_t n = ::read(fd_, tmp, sizeof tmp);
            if (n <= 0) return {};
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    // Lines until one starting with `prefix`, which is returned.
    std::string until(std::string_view prefix) {
        for (;;) {
            std::string l = line();
            if (l.empty() || l.starts_with(prefix)) return l;
        }
    }

  private:
    int fd_;
    std::string buf_;
    size_t scanned_ = 0;
};

constexpr std::string_view kHello = R"({"t":"hello","proto":1,"token":"bench"})";

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// A daemon whose PTY agent runs `command` under sh, with an owner that has
// attached (fresh: nothing replayed) and is live; with `exit_screen`, the
// exit frame is to carry the final screen.
struct Session {
    explicit Session(const std::string &command, bool exit_screen = false)
        : owner(std::make_unique<Client>(daemon.socket)), client(*owner) {
        client.send(std::string(kHello));
        client.until(R"({"t":"welcome")");
        client.send(R"({"t":"spawn","spec":{"argv":["/bin/sh","-c",)" + json_string(command) +
                    R"(],"env":{"PATH":"/usr/bin:/bin"},"cwd":"/","mode":"pty"}})");
        spawned = client.until(R"({"t":"spawn)");
        client.send(exit_screen ? R"({"t":"pty_attach","exitScreen":true})"
                                : R"({"t":"pty_attach"})");
        client.until(R"({"t":"live")");
    }
    ~Session() {
        // A fence stops the agent; the daemon then exits.
        Client fence(daemon.socket);
        fence.send(std::string(kHello));
        fence.send(R"({"t":"fence"})");
        fence.until(R"({"t":"fenced")");
    }
    workload_daemon::RunningDaemon daemon;
    std::unique_ptr<Client> owner;
    Client &client;
    std::string spawned;
};

// The decoded length of a "pty_output" line's base64, or 0.
size_t output_bytes_of(std::string_view line) {
    constexpr std::string_view kKey = R"("b64":")";
    const auto at = line.find(kKey);
    if (!line.starts_with(R"({"t":"pty_output")") || at == std::string_view::npos) return 0;
    const auto start = at + kKey.size();
    const auto end = line.find('"', start);
    size_t n = (end - start) / 4 * 3;
    if (end > start && line[end - 1] == '=') --n;
    if (end > start + 1 && line[end - 2] == '=') --n;
    return n;
}

// ---- peers ----

// Reads the master of a bare pseudo-terminal running `cat` until EIO.
double bare_mbps(bool raw) {
    Clock::time_point t0;
    pty_stream::BarePty b = pty_stream::bare_spawn({"/bin/sh", "-c", cat_command(raw)}, &t0);
    std::vector<char> buf(16'384);
    for (;;) {
        const ssize_t n = ::read(b.master, buf.data(), buf.size());
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    const double secs = seconds_since(t0);
    pty_stream::bare_finish(b);
    return static_cast<double>(kStreamBytes) / 1e6 / secs;
}

// tmux: a detached server, the stream in a new window, no client. The
// window marks its end with a file: a signalled wait channel could fire
// before anyone waits on it.
double tmux_mbps(const std::string &command, size_t bytes) {
    const std::string sock = (scratch() / "tmux.sock").string();
    const fs::path done = scratch() / "tmux.done";
    fs::remove(done);
    run({"tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24",
         "sleep 600"});
    const auto t0 = Clock::now();
    run({"tmux", "-S", sock, "new-window", "(" + command + "); : > " + done.string()});
    while (!fs::exists(done))
        std::this_thread::sleep_for(1ms);
    const double secs = seconds_since(t0);
    run({"tmux", "-S", sock, "kill-server"});
    return static_cast<double>(bytes) / 1e6 / secs;
}

// dtach: a detached master that nobody attaches to; it ends with `cat`.
double dtach_mbps(bool raw) {
    const std::string sock = (scratch() / "dtach.sock").string();
    const auto t0 = Clock::now();
    run({"dtach", "-n", sock, "-E", "/bin/sh", "-c", cat_command(raw)});
    while (fs::exists(sock))
        std::this_thread::sleep_for(1ms);
    return static_cast<double>(kStreamBytes) / 1e6 / seconds_since(t0);
}

// ---- benchmarks ----

// Fd 2 goes to a file while this lives: a daemon started meanwhile keeps
// writing its stderr there.
class StderrToFile {
  public:
    explicit StderrToFile(const fs::path &path) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }

  private:
    int saved_ = -1;
};

// The daemon's stderr, shown when a run went wrong.
void show_stderr(const fs::path &err) {
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::fprintf(stderr, "%s", text.c_str());
}

// args: raw (0 default termios, 1 after stty raw).
void BM_EndToEndCat(benchmark::State &st) {
    const bool raw = st.range(0) != 0;
    (void)stream_file();
    std::vector<double> ours, cpu, pump, model, rss, bare, tmux, dtach;
    for (auto _ : st) {
        bare.push_back(bare_mbps(raw));
        tmux.push_back(tmux_mbps(cat_command(raw), kStreamBytes));
        dtach.push_back(dtach_mbps(raw));

        // The agent waits for one byte, so that the client is attached and
        // live before the first byte of the stream is written.
        const fs::path err = scratch() / "cat.err";
        std::unique_ptr<Session> session;
        {
            StderrToFile to_file(err);
            session = std::make_unique<Session>(std::string(raw ? "stty raw -echo" : "stty -echo") +
                                                "; head -c 1 >/dev/null; " + cat_command(false));
        }
        Session &s = *session;
        const double rss0 = bench_util::rss_mib(s.daemon.pid);
        const double cpu0 = bench_util::process_cpu(s.daemon.pid);
        const double pump0 = bench_util::threads_cpu(s.daemon.pid, "dorvane-pty-out");
        const double model0 = bench_util::threads_cpu(s.daemon.pid, "dorvane-screen");
        const auto t0 = Clock::now();
        s.client.send(R"({"t":"pty_input","b64":"Cg=="})");
        size_t bytes = 0;
        bool exited = false;
        // The pump's thread is gone once the program is: its time is taken
        // now and then while it runs.
        double pump1 = pump0;
        for (size_t lines = 0;; ++lines) {
            const std::string l = s.client.line();
            if (l.empty()) break;
            if (lines % 256 == 0)
                pump1 = std::max(pump1, bench_util::threads_cpu(s.daemon.pid, "dorvane-pty-out"));
            if (l.starts_with(R"({"t":"pty_exit")")) {
                exited = true;
                break;
            }
            if (l.starts_with(R"({"t":"pty_snapshot")")) st.SkipWithError("the client fell behind");
            bytes += output_bytes_of(l);
        }
        const double secs = seconds_since(t0);
        const double mb = static_cast<double>(kStreamBytes) / 1e6;
        // A reader starved of CPU for long enough falls behind what is
        // retained and, without "resync", is let go: that is no loss.
        if (!exited) {
            st.SkipWithError("the client was let go before the exit");
            show_stderr(err);
        } else if (bytes < kStreamBytes) {
            st.SkipWithError("bytes lost");
        }
        ours.push_back(mb / secs);
        cpu.push_back((bench_util::process_cpu(s.daemon.pid) - cpu0) * 1e3 / mb);
        pump.push_back((pump1 - pump0) * 1e3 / mb);
        model.push_back((bench_util::threads_cpu(s.daemon.pid, "dorvane-screen") - model0) * 1e3 / mb);
        rss.push_back(bench_util::rss_mib(s.daemon.pid) - rss0);
    }
    st.counters["MB_per_s"] = median(ours);
    st.counters["daemon_cpu_ms_per_MB"] = median(cpu);
    // The output pump's and the screen model's threads; the rest is mostly
    // the owner's writer.
    st.counters["pump_cpu_ms_per_MB"] = median(pump);
    st.counters["model_cpu_ms_per_MB"] = median(model);
    st.counters["rss_growth_MiB"] = median(rss);
    st.counters["bare_MB_per_s"] = median(bare);
    st.counters["tmux_MB_per_s"] = median(tmux);
    st.counters["dtach_MB_per_s"] = median(dtach);
    st.counters["x_tmux"] = median(ours) / median(tmux);
    st.counters["x_dtach"] = median(ours) / median(dtach);
    st.counters["x_bare"] = median(ours) / median(bare);
}
BENCHMARK(BM_EndToEndCat)
    ->ArgName("raw")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `cat` of 50 MB of random bytes with default termios, the client reading.
void BM_EndToEndRandom(benchmark::State &st) {
    (void)random_file();
    const std::string command = "exec cat " + random_file();
    std::vector<double> ours, cpu, peak, tmux;
    bool stale = false;
    for (auto _ : st) {
        tmux.push_back(tmux_mbps(command, kRandomBytes));

        const fs::path err = scratch() / "random.err";
        std::unique_ptr<Session> s;
        {
            StderrToFile to_file(err);
            s = std::make_unique<Session>("stty -echo; head -c 1 >/dev/null; " + command, true);
        }
        const double cpu0 = bench_util::process_cpu(s->daemon.pid);
        const auto t0 = Clock::now();
        s->client.send(R"({"t":"pty_input","b64":"Cg=="})");
        size_t bytes = 0;
        bool exited = false;
        for (;;) {
            const std::string l = s->client.line();
            if (l.empty()) break;
            if (l.starts_with(R"({"t":"pty_exit")")) {
                exited = true;
                // The final screen is left out of the exit unless the model
                // is live and has every chunk.
                if (l.find(R"("screen":{)") == std::string::npos) stale = true;
                break;
            }
            if (l.starts_with(R"({"t":"pty_snapshot")")) st.SkipWithError("the client fell behind");
            bytes += output_bytes_of(l);
        }
        const double secs = seconds_since(t0);
        const double mb = static_cast<double>(kRandomBytes) / 1e6;
        if (!exited)
            st.SkipWithError("the client was let go before the exit");
        else if (bytes < kRandomBytes)
            st.SkipWithError("bytes lost");
        ours.push_back(mb / secs);
        cpu.push_back((bench_util::process_cpu(s->daemon.pid) - cpu0) * 1e3 / mb);
        peak.push_back(bench_util::peak_rss_mib(s->daemon.pid));
        s.reset();
        std::ifstream in(err);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find("screen model is stale") != std::string::npos || !exited) {
            stale = true;
            std::fprintf(stderr, "%s", text.c_str());
        }
    }
    st.counters["MB_per_s"] = median(ours);
    st.counters["daemon_cpu_ms_per_MB"] = median(cpu);
    st.counters["peak_rss_MiB"] = *std::max_element(peak.begin(), peak.end());
    st.counters["tmux_MB_per_s"] = median(tmux);
    st.counters["x_tmux"] = median(ours) / median(tmux);
    st.counters["stale"] = stale ? 1 : 0;
}
BENCHMARK(BM_EndToEndRandom)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// "pty_attach" of a new owner while a megabyte and more is retained.
void BM_AttachFullRetention(benchmark::State &st) {
    Session s("stty -echo; head -c 1 >/dev/null; head -c 2000000 /dev/zero | tr '\\0' x; "
              "exec sleep 600");
    s.client.send(R"({"t":"pty_input","b64":"Cg=="})");
    // Read until the filler is all out.
    size_t bytes = 0;
    while (bytes < 2'000'000) {
        const std::string l = s.client.line();
        if (l.empty()) break;
        bytes += output_bytes_of(l);
    }
    std::vector<double> ms;
    size_t snapshot_bytes = 0;
    s.owner.reset();
    for (auto _ : st) {
        // The previous owner's slot frees once the daemon has seen it go.
        std::unique_ptr<Client> c;
        for (;;) {
            c = std::make_unique<Client>(s.daemon.socket);
            c->send(std::string(kHello));
            if (c->line().starts_with(R"({"t":"welcome")")) break;
            c.reset();
            std::this_thread::sleep_for(1ms);
        }
        const auto t0 = Clock::now();
        c->send(R"({"t":"pty_attach"})");
        snapshot_bytes = c->until(R"({"t":"pty_snapshot")").size();
        c->until(R"({"t":"live")");
        ms.push_back(seconds_since(t0) * 1e3);
    }
    st.counters["attach_to_live_ms_p50"] = median(ms);
    st.counters["snapshot_bytes"] = static_cast<double>(snapshot_bytes);
}

// "pty_input" of one byte until its "pty_applied".
void BM_InputApplied(benchmark::State &st) {
    Session s("stty raw -echo; exec cat >/dev/null");
    std::vector<double> us;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        s.client.send(R"({"t":"pty_input","b64":"eA=="})");
        s.client.until(R"({"t":"pty_applied")");
        us.push_back(seconds_since(t0) * 1e6);
    }
    st.counters["p50_us"] = percentile(us, 0.5);
    st.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_InputApplied)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The agent writes its monotonic clock; the client compares on reading.
void BM_WriteToClient(benchmark::State &st) {
    Session s("stty -echo; exec python3 -c 'import os, time\n"
              "while True:\n"
              "    os.write(1, b\"%d\\n\" % time.monotonic_ns()); time.sleep(0.002)'");
    std::vector<double> us;
    for (auto _ : st) {
        const std::string l = s.client.until(R"({"t":"pty_output")");
        const auto now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count();
        const auto at = l.find(R"("b64":")");
        const auto b64 = l.substr(at + 7, l.find('"', at + 7) - at - 7);
        auto bytes = base64::decode(b64);
        if (!bytes || bytes->empty()) continue;
        // The last number the chunk carries.
        std::string text(bytes->begin(), bytes->end());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        const auto nl = text.find_last_of("\r\n");
        const long long written = std::stoll(text.substr(nl == std::string::npos ? 0 : nl + 1));
        us.push_back(static_cast<double>(now - written) / 1e3);
    }
    st.counters["p50_us"] = percentile(us, 0.5);
    st.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_WriteToClient)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK(BM_AttachFullRetention)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
