// A PTY agent writing flat out through the executable with no client
// attached, so that only the daemon's reader and its screen model stand
// between the program and the pseudo-terminal: a raw-mode `cat` of the
// 100 MB mixed stream (CR LF line ends), repeated to VD_FLATOUT_MB
// megabytes (default 1000). In the same run, the bare rate: the same
// program on a pseudo-terminal whose master is read by this process.
//
// Figures: the daemon's rate against the bare rate (floor: 95 %; also the
// median of the ratios of each bare run and the daemon run right after it,
// which a load that drifts between runs disturbs less), whether the screen
// model went stale (its stderr line, and a "pty_screen" that answers with a
// screen at the end), the daemon's RSS after the first 100 MB and at the
// end (floor: grows <= 4 MiB, stays under 32 MiB); per MB, the processor
// time of the output pump, the model thread and the bare reader, and of the
// writing program in either run, the sleeps of the pump and the model
// thread, the model thread's preemptions, and the pump's read system calls.
//
// BM_FlatOutClient: the same with the owner attached from output 1 and
// reading every "pty_output", while it asks "pty_screen" and "pty_text"
// (100 rows) in turn, one at a time and 20 ms apart, for as long as the
// program writes.
// Figures: the rate, the round trips' p50, p99 and maximum (ceiling for the
// p99: 50 ms), the replies that were declined (floor: none), and how often
// the daemon let the owner go for falling behind by more than it retains
// (the owner then attaches again).
#include "bench_util.h"
#include "pty_stream.h"
#include "workload_daemon.h"

#include "pty/terminal.h"
#include "base/queue.h"
#include "screen_model/live_model.h"
#include "screen_model/null_model.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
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

size_t repeats() {
    const char *mb = std::getenv("VD_FLATOUT_MB");
    const size_t total = mb && *mb ? std::strtoull(mb, nullptr, 10) : 1000;
    return std::max<size_t>(1, total * 1'000'000 / kStreamBytes);
}

// Runs of each benchmark (VD_FLATOUT_RUNS, default 3): more, shorter runs
// make the paired ratio steadier on a machine whose load drifts.
int runs() {
    const char *r = std::getenv("VD_FLATOUT_RUNS");
    return r && *r ? std::max(1, std::atoi(r)) : 3;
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

// Calls `each` with the /proc directory of every thread of `pid` whose name
// starts with `prefix`.
template <typename Each> void for_threads(pid_t pid, std::string_view prefix, Each each) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto &task : fs::directory_iterator(tasks, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with(prefix)) each(task.path());
    }
}

// CPU seconds (user and system) of the daemon's threads whose name starts
// with `prefix`, from /proc: the output pump's time against the bytes it
// moved shows its own cost whatever the load does to the rate.
double thread_cpu_seconds(pid_t pid, std::string_view prefix) {
    double secs = 0;
    for_threads(pid, prefix, [&](const fs::path &task) {
        std::ifstream stat(task / "stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        // Fields after the name in parentheses; utime and stime are the
        // 14th and 15th of the whole line.
        std::istringstream rest(all.substr(all.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i >= 14) ticks += std::stod(field);
        secs += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    });
    return secs;
}

// Voluntary and involuntary context switches of the daemon's threads whose
// name starts with `prefix`: each voluntary one is a sleep the thread was
// woken from, so against the bytes they show how often the pump wakes the
// model and waits for the program.
std::pair<double, double> thread_switches(pid_t pid, std::string_view prefix) {
    double vol = 0, invol = 0;
    for_threads(pid, prefix, [&](const fs::path &task) {
        std::ifstream status(task / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) vol += std::stod(line.substr(24));
            if (line.starts_with("nonvoluntary_ctxt_switches:"))
                invol += std::stod(line.substr(27));
        }
    });
    return {vol, invol};
}

// Read system calls of the daemon's threads whose name starts with
// `prefix` (the "syscr" of their I/O counters): against the bytes, how many
// reads of the master the pump made, the empty ones included.
double thread_reads(pid_t pid, std::string_view prefix) {
    double reads = 0;
    for_threads(pid, prefix, [&](const fs::path &task) {
        std::ifstream io(task / "io");
        for (std::string line; std::getline(io, line);)
            if (line.starts_with("syscr:")) reads += std::stod(line.substr(6));
    });
    return reads;
}

// CPU seconds of the writer: `pid`'s own time and that of the children it
// has waited for (the `cat`s of the script). The writer's share matters as
// much as the reader's: every time the reader leaves the master full, the
// writer's next write must wake the kernel's pty worker again, which it pays
// for in its own system time.
double writer_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the name in parentheses: utime, stime, cutime and cstime
    // are the 14th to 17th of the whole line.
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 17 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The children of `parent`: the daemon's agent.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        const size_t close = all.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(all.substr(close + 2));
        std::string state, ppid;
        if (rest >> state >> ppid && std::stol(ppid) == parent) out.push_back(std::stoi(name));
    }
    return out;
}

class Client {
  public:
    explicit Client(const std::string &socket) : fd_(workload_daemon::connect_to(socket)) {
        // Room for a few milliseconds of flat-out output while the reading
        // thread waits for a core on a busy machine.
        const int bytes = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    ~Client() { ::close(fd_); }
    // Ends a read blocked on the socket in another thread.
    void shut() { ::shutdown(fd_, SHUT_RDWR); }
    void send(std::string line) {
        line.push_back('\n');
        workload_daemon::send_all(fd_, line);
    }
    // `send` to a daemon that may have let this client go: false then.
    bool try_send(std::string line) {
        line.push_back('\n');
        for (size_t at = 0; at < line.size();) {
            const ssize_t n = ::send(fd_, line.data() + at, line.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // The next line without its line feed; empty once the socket ends. The
    // held bytes are only compacted when a read needs room, so a long
    // stream of frames is split without moving it byte by byte.
    std::string line() {
        for (;;) {
            if (const auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
                std::string out = buf_.substr(at_, nl - at_);
                at_ = scanned_ = nl + 1;
                return out;
            }
            scanned_ = buf_.size();
            if (at_ > 0) {
                buf_.erase(0, at_);
                scanned_ -= at_;
                at_ = 0;
            }
            const size_t held = buf_.size();
            buf_.resize(held + kReadBytes);
            const ssize_t n = ::read(fd_, buf_.data() + held, kReadBytes);
            buf_.resize(held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {};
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
    static constexpr size_t kReadBytes = 1 << 20;
    std::string buf_;
    size_t at_ = 0, scanned_ = 0;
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

// Waits for the writer to create `p`. Asleep until its directory changes:
// a waiter polling every millisecond would wake a thousand times a second
// on a processor the daemon's threads could have used, which the bare
// reader, asleep in its read, never does.
void wait_for(const fs::path &p) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch >= 0) (void)::inotify_add_watch(watch, p.parent_path().c_str(), IN_CREATE);
    while (!fs::exists(p)) {
        if (watch < 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        pollfd pfd{watch, POLLIN, 0};
        if (::poll(&pfd, 1, 100) > 0) {
            char events[4096];
            (void)!::read(watch, events, sizeof events);
        }
    }
    if (watch >= 0) ::close(watch);
}

double own_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The bare reader's and its writer's CPU microseconds per MB of its last
// run.
double g_bare_cpu_us_per_mb = 0;
double g_bare_writer_cpu_us_per_mb = 0;

double bare_mbps(size_t n) {
    const fs::path mark = scratch() / "bare.mark", done = scratch() / "bare.done";
    fs::remove(mark);
    fs::remove(done);
    Clock::time_point t0;
    pty_stream::BarePty b =
        pty_stream::bare_spawn({"/bin/sh", "-c", writer(n, mark, done, false)}, &t0);
    std::vector<char> buf(65'536);
    const double cpu0 = own_cpu_seconds();
    for (;;) {
        const ssize_t r = ::read(b.master, buf.data(), buf.size());
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        break;
    }
    const double secs = seconds_since(t0);
    const double mb = static_cast<double>(kStreamBytes * n) / 1e6;
    g_bare_cpu_us_per_mb = (own_cpu_seconds() - cpu0) * 1e6 / mb;
    // The writer has ended (the master reads end) but is not reaped yet.
    g_bare_writer_cpu_us_per_mb = writer_cpu_seconds(b.pid) * 1e6 / mb;
    pty_stream::bare_finish(b);
    return static_cast<double>(kStreamBytes * n) / 1e6 / secs;
}

// Readers of the bare pseudo-terminal that add, one step at a time, what
// the daemon's output pump does between the program and the screen model:
// to find which step costs the flat-out rate. Same writer, same stream.
enum class ReaderKind {
    Blocking,  // blocking 64 KiB reads, the bare reader above
    Polled,    // non-blocking 64 KiB reads, poll with an eventfd when empty
    Gathered,  // the pump's master reader: 16 KiB gathered, poll when empty
    Worked,    // + a copy and work_ns of busy work per chunk (about 6.5 us
               //   is the pump's own)
    HandedOff, // + each chunk queued to a thread that works taker_ns per
               //   byte on it (about 5 is the model's), woken once per 16
               //   chunks or when the reader would wait
    Pump,      // the output pump itself with a live screen model
    PumpNull,  // the output pump with the null model: no model thread
};

// Busy work of about `ns` nanoseconds.
void spin_for_ns(int64_t ns) {
    const auto until = Clock::now() + std::chrono::nanoseconds(ns);
    while (Clock::now() < until) {
    }
}

struct ReaderRun {
    double mbps = 0, reader_cpu_us_per_mb = 0;
    // The reader thread's context switches per MB: voluntary ones are its
    // sleeps (each a wake-up it waited for), involuntary ones preemptions.
    double sleeps_per_mb = 0, preempted_per_mb = 0;
    // The same of the model thread (the live model's readers only).
    double model_sleeps_per_mb = 0, model_preempted_per_mb = 0;
};

// Voluntary and involuntary context switches of the calling thread.
std::pair<double, double> own_switches() {
    std::ifstream in("/proc/thread-self/status");
    double vol = 0, invol = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("voluntary_ctxt_switches:")) vol = std::stod(line.substr(24));
        if (line.starts_with("nonvoluntary_ctxt_switches:")) invol = std::stod(line.substr(27));
    }
    return {vol, invol};
}

// How the Pump reader's model thread is scheduled, an experiment on a
// machine that packs runnable threads onto few processors: as started, or
// changed from outside through its thread id.
enum ModelSched : int64_t {
    kModelAsStarted = 0,
    kModelBatch = 1, // SCHED_BATCH at the same weight: its wake-ups never preempt
    // 2 … 19: that nice value
    kModelPinnedApart = 100, // the model on the upper half of the processors, the pump on the
                             // lower half
    kModelIdle = 101,        // SCHED_IDLE: runs only where nothing else wants the processor
};

std::vector<pid_t> model_thread_ids() {
    std::vector<pid_t> ids;
    std::error_code ec;
    for (const auto &task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == screen_model::kThreadName.substr(0, 15))
            ids.push_back(std::stoi(task.path().filename().string()));
    }
    return ids;
}

cpu_set_t half_of_the_processors(bool upper) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n = static_cast<int>(std::thread::hardware_concurrency());
    for (int c = upper ? n / 2 : 0; c < (upper ? n : std::max(1, n / 2)); ++c)
        CPU_SET(c, &set);
    return set;
}

// The model thread started after `before` was listed; 0 when none came.
pid_t new_model_thread(const std::vector<pid_t> &before) {
    pid_t tid = 0;
    for (auto deadline = Clock::now() + 5s; !tid && Clock::now() < deadline;) {
        for (pid_t id : model_thread_ids())
            if (std::find(before.begin(), before.end(), id) == before.end()) tid = id;
        if (!tid) std::this_thread::sleep_for(1ms);
    }
    return tid;
}

// Voluntary and involuntary context switches of thread `tid` of this
// process.
std::pair<double, double> task_switches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    double vol = 0, invol = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("voluntary_ctxt_switches:")) vol = std::stod(line.substr(24));
        if (line.starts_with("nonvoluntary_ctxt_switches:")) invol = std::stod(line.substr(27));
    }
    return {vol, invol};
}

// Applies `how` to the model thread `tid`.
void schedule_model(int64_t how, pid_t tid) {
    if (how == kModelAsStarted) return;
    if (!tid) {
        std::fprintf(stderr, "reader run: no model thread to schedule\n");
        return;
    }
    if (how == kModelBatch || how == kModelIdle) {
        const sched_param param{};
        (void)::sched_setscheduler(tid, how == kModelBatch ? SCHED_BATCH : SCHED_IDLE, &param);
    } else if (how == kModelPinnedApart) {
        const cpu_set_t set = half_of_the_processors(true);
        (void)::sched_setaffinity(tid, sizeof set, &set);
    } else {
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), static_cast<int>(how));
    }
}

ReaderRun reader_run(size_t n, ReaderKind kind, int64_t work_ns = 0, int64_t taker_ns = 0,
                     int64_t model_sched = kModelAsStarted) {
    const fs::path mark = scratch() / "r.mark", done = scratch() / "r.done";
    fs::remove(mark);
    fs::remove(done);
    Clock::time_point t0;
    pty_stream::BarePty b =
        pty_stream::bare_spawn({"/bin/sh", "-c", writer(n, mark, done, false)}, &t0);
    const double mb = static_cast<double>(kStreamBytes * n) / 1e6;
    double cpu0 = own_cpu_seconds();
    auto sw0 = own_switches();
    if (kind == ReaderKind::Blocking) {
        std::vector<char> buf(65'536);
        for (;;) {
            const ssize_t r = ::read(b.master, buf.data(), buf.size());
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
            break;
        }
    } else if (kind == ReaderKind::Polled) {
        ::fcntl(b.master, F_SETFL, ::fcntl(b.master, F_GETFL) | O_NONBLOCK);
        const int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::vector<char> buf(65'536);
        for (;;) {
            const ssize_t r = ::read(b.master, buf.data(), buf.size());
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
            if (r < 0 && errno == EAGAIN) {
                pollfd fds[2] = {{b.master, POLLIN, 0}, {ev, POLLIN, 0}};
                ::poll(fds, 2, -1);
                continue;
            }
            break;
        }
        ::close(ev);
    } else if (kind != ReaderKind::Pump && kind != ReaderKind::PumpNull) {
        ::fcntl(b.master, F_SETFL, ::fcntl(b.master, F_GETFL) | O_NONBLOCK);
        auto reader = pty::MasterReader::clone_of(b.master);
        auto buf = std::make_unique<char[]>(pty::kReadBufferBytes);
        std::string copy;
        copy.reserve(pty::kReadBufferBytes);
        // The hand-off: a queue to a thread that spends about the model's
        // time per byte on each chunk.
        auto [tx, rx] = queue::bounded<std::string>(1'024);
        std::thread taker;
        uint64_t held = 0;
        if (kind == ReaderKind::HandedOff)
            taker = std::thread([rx = std::move(rx), taker_ns]() mutable {
                while (auto got = rx.recv())
                    spin_for_ns(static_cast<int64_t>(got->size()) * taker_ns);
            });
        for (;;) {
            const std::span<char> into(buf.get(), pty::kReadBufferBytes);
            auto ready = (*reader)->read_ready(into);
            if (!ready) {
                if (held) tx.wake_receiver();
                held = 0;
                ready = (*reader)->read(into);
            }
            if (!*ready || **ready == 0) break;
            if (kind == ReaderKind::Gathered) continue;
            copy.assign(buf.get(), **ready);
            spin_for_ns(work_ns);
            if (kind == ReaderKind::HandedOff) {
                (void)tx.try_send_quiet(std::string(copy));
                if (++held == 16) {
                    tx.wake_receiver();
                    held = 0;
                }
            }
        }
        tx.reset();
        if (taker.joinable()) taker.join();
    } else {
        ::fcntl(b.master, F_SETFL, ::fcntl(b.master, F_GETFL) | O_NONBLOCK);
        auto reader = pty::MasterReader::clone_of(b.master);
        const std::vector<pid_t> before = model_thread_ids();
        auto model = screen_model::start_live(screen_model::pack_geometry(24, 80));
        const pid_t model_tid = new_model_thread(before);
        if (kind == ReaderKind::Pump) schedule_model(model_sched, model_tid);
        auto null = screen_model::start_null(24, 80);
        auto shared = std::make_shared<pty::SharedPty>(24, 80);
        pty::OutputSink sink = [](const pty::PtyOutput &) -> error::Status { return {}; };
        cpu0 = 0;
        std::pair<double, double> sw;
        std::thread pump([&] {
            if (model_sched == kModelPinnedApart) {
                const cpu_set_t set = half_of_the_processors(false);
                (void)::sched_setaffinity(0, sizeof set, &set);
            }
            pty::pump_output(*reader, sink, shared, std::make_shared<pty::PumpControl>(),
                             kind == ReaderKind::PumpNull ? null.feed : model.feed);
            cpu0 = own_cpu_seconds();
            sw = own_switches();
        });
        pump.join();
        const double secs = seconds_since(t0);
        const auto model_sw = model_tid ? task_switches(model_tid) : std::pair<double, double>{};
        if (model.shared->stale()) std::fprintf(stderr, "reader run: the model went stale\n");
        pty_stream::bare_finish(b);
        return {mb / secs,      cpu0 * 1e6 / mb,     sw.first / mb,
                sw.second / mb, model_sw.first / mb, model_sw.second / mb};
    }
    const double secs = seconds_since(t0);
    const double cpu = own_cpu_seconds() - cpu0;
    const auto sw = own_switches();
    pty_stream::bare_finish(b);
    return {mb / secs, cpu * 1e6 / mb, (sw.first - sw0.first) / mb, (sw.second - sw0.second) / mb};
}

// args: the reader (ReaderKind), work_ns, taker_ns, model_sched (ModelSched). Each run pairs the
// reader with a bare blocking run right before it; the figures are the
// paired ratio, the reader's CPU time per MB and its context switches per
// MB.
void BM_FlatOutReader(benchmark::State &st) {
    const size_t n = repeats();
    (void)stream_file();
    const auto kind = static_cast<ReaderKind>(st.range(0));
    std::vector<double> ours, bare, paired, cpu, sleeps, preempted, model_sleeps, model_preempted;
    for (auto _ : st) {
        bare.push_back(reader_run(n, ReaderKind::Blocking).mbps);
        const ReaderRun r = reader_run(n, kind, st.range(1), st.range(2), st.range(3));
        ours.push_back(r.mbps);
        cpu.push_back(r.reader_cpu_us_per_mb);
        sleeps.push_back(r.sleeps_per_mb);
        preempted.push_back(r.preempted_per_mb);
        model_sleeps.push_back(r.model_sleeps_per_mb);
        model_preempted.push_back(r.model_preempted_per_mb);
        paired.push_back(r.mbps / bare.back());
    }
    st.counters["MB_per_s"] = median(ours);
    st.counters["bare_MB_per_s"] = median(bare);
    st.counters["x_bare_paired"] = median(paired);
    st.counters["cpu_us_per_MB"] = median(cpu);
    st.counters["sleeps_per_MB"] = median(sleeps);
    st.counters["preempted_per_MB"] = median(preempted);
    if (kind == ReaderKind::Pump) {
        st.counters["model_sleeps_per_MB"] = median(model_sleeps);
        st.counters["model_preempted_per_MB"] = median(model_preempted);
    }
}
BENCHMARK(BM_FlatOutReader)
    ->Args({0, 0, 0, 0})
    ->Args({1, 0, 0, 0})
    ->Args({2, 0, 0, 0})
    ->Args({3, 0, 0, 0})
    ->Args({3, 6'500, 0, 0})
    ->Args({3, 20'000, 0, 0})
    ->Args({4, 6'500, 0, 0})
    ->Args({4, 6'500, 5, 0})
    ->Args({5, 0, 0, 0})
    ->Args({5, 0, 0, kModelBatch})
    ->Args({5, 0, 0, 5})
    ->Args({5, 0, 0, kModelPinnedApart})
    ->Args({5, 0, 0, kModelIdle})
    ->Args({6, 0, 0, 0})
    ->ArgNames({"reader", "work_ns", "taker_ns", "model_sched"})
    ->Iterations(runs())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The owner that stays attached: a thread reads every frame, counts the
// output and hands the replies to requests to whoever waits for them.
class AttachedOwner {
  public:
    explicit AttachedOwner(std::unique_ptr<Client> c) : c_(std::move(c)) {}
    ~AttachedOwner() {
        stop_ = true;
        c_->shut();
        if (reader_.joinable()) reader_.join();
    }

    // Attaches from output 1; from then on every frame goes to the reader.
    bool attach() {
        if (!c_->try_send(R"({"t":"pty_attach","fromOutput":0})")) return false;
        if (c_->until(R"({"t":"live")").empty()) return false;
        reader_ = std::thread([this] { read_all(); });
        return true;
    }

    // Sends a request and waits for the reply with its id: the round trip
    // in milliseconds and whether it was declined; none when the daemon
    // went away.
    std::optional<std::pair<double, bool>> ask(const std::string &line, uint64_t id) {
        const auto t0 = Clock::now();
        {
            std::scoped_lock lock(mu_);
            waiting_ = id;
            reply_.reset();
        }
        if (!c_->try_send(line)) return std::nullopt;
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return reply_.has_value() || ended_; });
        if (!reply_) return std::nullopt;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        return std::make_pair(ms, reply_->find(R"("declined")") != std::string::npos);
    }

    uint64_t output_frames() const { return outputs_.load(); }

  private:
    void read_all() {
        while (!stop_) {
            std::string l = c_->line();
            if (l.empty()) break;
            if (l.starts_with(R"({"t":"pty_output")")) {
                outputs_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            std::scoped_lock lock(mu_);
            if (waiting_ &&
                l.find(R"("id":)" + std::to_string(*waiting_) + ",") != std::string::npos) {
                waiting_.reset();
                reply_ = std::move(l);
                cv_.notify_all();
            }
        }
        std::scoped_lock lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    std::unique_ptr<Client> c_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> outputs_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<uint64_t> waiting_;
    std::optional<std::string> reply_;
    bool ended_ = false;
};

constexpr auto kAskEvery = 20ms;

struct Requests {
    std::vector<double> screen_ms, text_ms;
    uint64_t declined = 0, let_go = 0;
};

struct DaemonRun {
    double mbps = 0, rss100 = 0, rss_end = 0;
    // CPU microseconds per MB of the output pump and of the model thread.
    double pump_us_per_mb = 0, model_us_per_mb = 0;
    // The same of the writing program.
    double writer_us_per_mb = 0;
    // Their sleeps (voluntary context switches) per MB.
    double pump_sleeps_per_mb = 0, model_sleeps_per_mb = 0;
    double pump_reads_per_mb = 0;
    // The model thread's preemptions (involuntary context switches) per MB.
    double model_preempted_per_mb = 0;
    bool stale = false, screen_ok = true, spawned = true;
    std::string why;
};

std::unique_ptr<Client> hello(const std::string &socket) {
    for (;;) {
        auto c = std::make_unique<Client>(socket);
        c->send(std::string(kHello));
        if (c->line().starts_with(R"({"t":"welcome")")) return c;
        std::this_thread::sleep_for(1ms);
    }
}

// One run of `n` repeats through a fresh daemon; with `requests`, the owner
// stays attached and asks for screens and texts while the program writes.
DaemonRun daemon_run(size_t n, Requests *requests) {
    DaemonRun out;
    LoggedDaemon d;
    const fs::path mark = scratch() / "d.mark", done = scratch() / "d.done";
    fs::remove(mark);
    fs::remove(done);
    std::unique_ptr<AttachedOwner> owner;
    {
        auto c = hello(d.daemon->socket);
        c->send(R"({"t":"spawn","spec":{"argv":["/bin/sh","-c",")" + writer(n, mark, done, true) +
                R"("],"env":{"PATH":"/usr/bin:/bin"},"cwd":"/","mode":"pty"}})");
        const std::string spawned = c->until(R"({"t":"spawn)");
        if (!spawned.starts_with(R"({"t":"spawned")")) {
            out.spawned = false;
            out.why = "spawn failed: " + spawned;
            return out;
        }
        // Without requests the owner goes: nobody reads the output.
        if (requests) {
            owner = std::make_unique<AttachedOwner>(std::move(c));
            if (!owner->attach()) {
                out.spawned = false;
                out.why = "pty_attach failed";
                return out;
            }
        }
    }
    const auto t0 = Clock::now();
    std::thread asker;
    std::atomic<bool> writing{true};
    if (requests) {
        asker = std::thread([&] {
            for (uint64_t id = 1; writing.load(); ++id) {
                const bool screen = id % 2 == 1;
                const std::string line =
                    screen ? R"({"t":"pty_screen","id":)" + std::to_string(id) + "}"
                           : R"({"t":"pty_text","id":)" + std::to_string(id) + R"(,"rows":100})";
                const auto got = owner->ask(line, id);
                if (!got) {
                    // Let go after falling behind by more than the daemon
                    // retains: attach again, as a client would.
                    ++requests->let_go;
                    owner.reset();
                    owner = std::make_unique<AttachedOwner>(hello(d.daemon->socket));
                    if (!owner->attach()) return;
                    continue;
                }
                (screen ? requests->screen_ms : requests->text_ms).push_back(got->first);
                if (got->second) ++requests->declined;
                // A client that looks now and then: a screen with its
                // history runs to most of a megabyte, and back to back they
                // would crowd the output off the socket.
                std::this_thread::sleep_for(kAskEvery);
            }
        });
    }
    wait_for(mark);
    out.rss100 = bench_util::rss_mib(d.daemon->pid);
    wait_for(done);
    const double secs = seconds_since(t0);
    writing = false;
    if (asker.joinable()) asker.join();
    out.rss_end = bench_util::rss_mib(d.daemon->pid);
    out.mbps = static_cast<double>(kStreamBytes * n) / 1e6 / secs;
    const double mb = static_cast<double>(kStreamBytes * n) / 1e6;
    out.pump_us_per_mb = thread_cpu_seconds(d.daemon->pid, "dorvane-pty-out") * 1e6 / mb;
    out.model_us_per_mb = thread_cpu_seconds(d.daemon->pid, "dorvane-screen") * 1e6 / mb;
    out.pump_sleeps_per_mb = thread_switches(d.daemon->pid, "dorvane-pty-out").first / mb;
    const auto model_switches = thread_switches(d.daemon->pid, "dorvane-screen");
    out.model_sleeps_per_mb = model_switches.first / mb;
    out.model_preempted_per_mb = model_switches.second / mb;
    out.pump_reads_per_mb = thread_reads(d.daemon->pid, "dorvane-pty-out") / mb;
    // The agent idles once done, having waited for every writer.
    for (const pid_t agent : children_of(d.daemon->pid))
        out.writer_us_per_mb += writer_cpu_seconds(agent) * 1e6 / mb;
    owner.reset();

    // The model still answers with a screen once the output is in.
    auto c = hello(d.daemon->socket);
    c->send(R"({"t":"pty_attach"})");
    c->until(R"({"t":"live")");
    c->send(R"({"t":"pty_screen","id":1})");
    const std::string screen = c->until(R"({"t":"pty_screen)");
    if (screen.find(R"("screen":)") == std::string::npos) {
        out.screen_ok = false;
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
        out.stale = true;
        std::fprintf(stderr, "%s", err.c_str());
    }
    return out;
}

void BM_FlatOut(benchmark::State &st) {
    const size_t n = repeats();
    (void)stream_file();
    std::vector<double> ours, bare, paired, rss100, rss_end, pump_cpu, model_cpu, bare_cpu,
        pump_sleeps, model_sleeps, pump_reads, model_preempted, writer_cpu, bare_writer_cpu;
    bool stale = false, screen_ok = true;
    for (auto _ : st) {
        bare.push_back(bare_mbps(n));
        bare_cpu.push_back(g_bare_cpu_us_per_mb);
        bare_writer_cpu.push_back(g_bare_writer_cpu_us_per_mb);
        const DaemonRun r = daemon_run(n, nullptr);
        if (!r.spawned) {
            st.SkipWithError(r.why.c_str());
            return;
        }
        ours.push_back(r.mbps);
        paired.push_back(r.mbps / bare.back());
        rss100.push_back(r.rss100);
        rss_end.push_back(r.rss_end);
        pump_cpu.push_back(r.pump_us_per_mb);
        writer_cpu.push_back(r.writer_us_per_mb);
        model_cpu.push_back(r.model_us_per_mb);
        pump_sleeps.push_back(r.pump_sleeps_per_mb);
        model_sleeps.push_back(r.model_sleeps_per_mb);
        pump_reads.push_back(r.pump_reads_per_mb);
        model_preempted.push_back(r.model_preempted_per_mb);
        stale = stale || r.stale;
        screen_ok = screen_ok && r.screen_ok;
    }
    st.counters["MB"] = static_cast<double>(kStreamBytes * n) / 1e6;
    st.counters["MB_per_s"] = median(ours);
    st.counters["bare_MB_per_s"] = median(bare);
    st.counters["pump_cpu_us_per_MB"] = median(pump_cpu);
    st.counters["bare_cpu_us_per_MB"] = median(bare_cpu);
    st.counters["writer_cpu_us_per_MB"] = median(writer_cpu);
    st.counters["bare_writer_cpu_us_per_MB"] = median(bare_writer_cpu);
    st.counters["model_cpu_us_per_MB"] = median(model_cpu);
    st.counters["pump_sleeps_per_MB"] = median(pump_sleeps);
    st.counters["model_sleeps_per_MB"] = median(model_sleeps);
    st.counters["pump_reads_per_MB"] = median(pump_reads);
    st.counters["model_preempted_per_MB"] = median(model_preempted);
    st.counters["x_bare"] = median(ours) / median(bare);
    st.counters["x_bare_paired"] = median(paired);
    st.counters["rss_at_100MB_MiB"] = median(rss100);
    st.counters["rss_end_MiB"] = median(rss_end);
    st.counters["rss_growth_MiB"] = median(rss_end) - median(rss100);
    st.counters["stale"] = stale ? 1 : 0;
    st.counters["screen_at_end"] = screen_ok ? 1 : 0;
}
BENCHMARK(BM_FlatOut)->Iterations(runs())->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlatOutClient(benchmark::State &st) {
    const size_t n = repeats();
    (void)stream_file();
    std::vector<double> ours;
    Requests all;
    bool stale = false, screen_ok = true;
    for (auto _ : st) {
        Requests req;
        const DaemonRun r = daemon_run(n, &req);
        if (!r.spawned) {
            st.SkipWithError(r.why.c_str());
            return;
        }
        ours.push_back(r.mbps);
        stale = stale || r.stale;
        screen_ok = screen_ok && r.screen_ok;
        all.screen_ms.insert(all.screen_ms.end(), req.screen_ms.begin(), req.screen_ms.end());
        all.text_ms.insert(all.text_ms.end(), req.text_ms.begin(), req.text_ms.end());
        all.declined += req.declined;
        all.let_go += req.let_go;
    }
    st.counters["MB"] = static_cast<double>(kStreamBytes * n) / 1e6;
    st.counters["MB_per_s"] = median(ours);
    st.counters["screens"] = static_cast<double>(all.screen_ms.size());
    st.counters["screen_p50_ms"] = percentile(all.screen_ms, 0.5);
    st.counters["screen_p99_ms"] = percentile(all.screen_ms, 0.99);
    st.counters["screen_max_ms"] = percentile(all.screen_ms, 1.0);
    st.counters["texts"] = static_cast<double>(all.text_ms.size());
    st.counters["text_p50_ms"] = percentile(all.text_ms, 0.5);
    st.counters["text_p99_ms"] = percentile(all.text_ms, 0.99);
    st.counters["text_max_ms"] = percentile(all.text_ms, 1.0);
    st.counters["declined"] = static_cast<double>(all.declined);
    st.counters["let_go"] = static_cast<double>(all.let_go);
    st.counters["stale"] = stale ? 1 : 0;
    st.counters["screen_at_end"] = screen_ok ? 1 : 0;
}
BENCHMARK(BM_FlatOutClient)->Iterations(runs())->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
