// Latency of the agent-side helper commands, each run as the real
// executable:
//
// - one "--statusline" run (2 KB of status JSON, pass-through `printf x`,
//   an endpoint that answers at once) against `bash -c 'printf x'` run
//   directly, the two interleaved in the same loop so both see the same
//   machine; the figure that matters is the median overhead;
// - the inbox long-poll from the moment the endpoint answers with a wake
//   text to the process's exit;
// - the askpass relay from the moment the relay writes its reply to the
//   answer on the relay's standard output.
//
// Medians of the samples are reported as counters (ms); the machine is
// shared, so run with repetitions and read the medians.
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Handle for a process started by spawn. The caller owns both descriptors and the pid: it closes
// the two and passes the third to reap.
struct Child {
    pid_t pid = -1;
    int in = -1;  // write end of its standard input
    int out = -1; // read end of its standard output
};

// Starts argv[0] with pipes on its standard input and output. posix_spawn does no PATH search, so
// argv[0] is a path, and env replaces the parent's environment entirely. A failed pipe or start
// aborts the whole run.
Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child. A child that inherited in[1] would
    // hold its own input open and wait for an end of file that could not come.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates on 0 and 1 do not carry the close-on-exec flag, so they survive the exec
    // while the original descriptors close.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn wants arrays of mutable char pointers ending in null. The pointers refer to
    // these copies, so the copies must be complete before any pointer is taken and must live until
    // the call returns.
    std::vector<std::string> a = argv, e = env;
    std::vector<char *> ap, ep;
    for (auto &s : a)
        ap.push_back(s.data());
    ap.push_back(nullptr);
    for (auto &s : e)
        ep.push_back(s.data());
    ep.push_back(nullptr);
    Child c;
    if (::posix_spawn(&c.pid, a[0].c_str(), &fa, nullptr, ap.data(), ep.data()) != 0) std::abort();
    // The parent's copies of the child's ends are closed next. With out[1] still open here,
    // read_to_end would block even after the child had exited.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
}

// Repeats short writes until the view is empty. It gives up on an error without reporting it, so a
// cut-off write shows up in the caller's check of the result.
void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
    }
}

// Collects output until the last write end of the pipe is closed; a read error also ends it, with
// what has arrived so far.
std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Waits for the child and returns the raw wait status, which needs WIFEXITED and WEXITSTATUS to be
// read. A wait interrupted by a signal is repeated.
int reap(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench_util::median;

// Finds the path that spawn needs, before timing starts, so the search is not part of a sample.
// Empty and relative PATH entries are skipped.
std::string find_bash() {
    const char *path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    size_t pos = 0;
    // With "/usr/bin:/bin" the first colon is at 8, giving "/usr/bin", and pos moves to 9 for
    // "/bin". The bound is inclusive because a trailing colon leaves pos equal to the size; substr
    // then yields an empty entry, which is skipped.
    while (pos <= rest.size()) {
        const size_t colon = rest.find(':', pos);
        const std::string dir =
            rest.substr(pos, colon == std::string::npos ? rest.npos : colon - pos);
        struct stat st {};
        if (!dir.empty() && dir[0] == '/' && ::stat((dir + "/bash").c_str(), &st) == 0)
            return dir + "/bash";
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return "/bin/bash";
}

// A loopback HTTP endpoint. Each request is read whole; then either the
// answer goes out at once, or the request is held until `release`.
class Endpoint {
  public:
    explicit Endpoint(bool hold) : hold_(hold) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads it
        // back for url().
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 64) != 0)
            std::abort();
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once the socket listens and the members that loop uses are set.
        thread_ = std::thread([this] { loop(); });
    }
    // The shutdown makes the blocked accept4 fail, which ends loop and lets join return. Closing
    // comes after the join, so the thread cannot use a descriptor number that has been reused.
    ~Endpoint() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/inbox"; }

    // Held mode: waits for a request, then answers it with `response`;
    // returns the time the answer was written.
    Clock::time_point release(const std::string &response) {
        std::unique_lock lock(mu_);
        // The predicate also covers a request that was held before this wait began, so its
        // notification is not lost.
        cv_.wait(lock, [&] { return held_ >= 0; });
        // Takes over the connection and empties the slot, so the next release waits for a new
        // request.
        const int c = std::exchange(held_, -1);
        lock.unlock();
        // Read just before the write, so the cost of sending is part of the measured time.
        const auto t = Clock::now();
        write_all(c, response);
        ::close(c);
        return t;
    }

  private:
    // Serves one connection at a time on the endpoint's thread. It ignores the request's path and
    // content apart from finding where the request ends.
    void loop() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::string req;
            char buf[4096];
            for (;;) {
                const size_t end = req.find("\r\n\r\n");
                if (end != std::string::npos) {
                    const size_t at = req.find("Content-Length: ");
                    // The value starts 16 characters after the match, the length of
                    // "Content-Length: ", and a missing header means no body. With the blank line
                    // at 100 and a length of 2048, the request is whole at 100 + 4 + 2048 = 2152
                    // bytes.
                    const size_t len =
                        at == std::string::npos ? 0 : std::stoul(req.substr(at + 16));
                    if (req.size() >= end + 4 + len) break;
                }
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            if (!hold_) {
                write_all(c, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
                ::close(c);
                continue;
            }
            // Hands the open connection to release, which answers and closes it. The slot holds
            // one connection, so each held request is paired with one release.
            std::scoped_lock lock(mu_);
            held_ = c;
            cv_.notify_all();
        }
    }

    bool hold_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // Guards held_, the one member that both threads change; hold_ and fd_ are set before the
    // thread starts.
    std::mutex mu_;
    std::condition_variable cv_;
    int held_ = -1;
    std::thread thread_;
};

// Adds number and string pairs such as 1.250000,"entry 1" until the text reaches 1900 bytes, then
// closes the JSON, which brings it to about 2 KB.
std::string status_json() {
    std::string j =
        R"({"session_id":"bench-session","cwd":"/tmp","model":{"id":"m","display_name":"M"},)"
        R"("workspace":{"current_dir":"/tmp","project_dir":"/tmp"},"transcript":[)";
    for (int i = 0; j.size() < 1900; ++i)
        j += (i ? "," : "") + std::to_string(i * 1.25) + ",\"entry " + std::to_string(i) + "\"";
    j += "],\"cost\":{\"total_cost_usd\":0.0123,\"total_duration_ms\":45678}}";
    return j;
}

// Both timings run from before the spawn to after the reap, so they include process start and
// exit. The iteration time is the statusline run's; the direct run appears in the counters.
void BM_StatuslineOverBash(benchmark::State &state) {
    Endpoint endpoint(false);
    const std::string bash = find_bash();
    const std::string input = status_json();
    const char *path = std::getenv("PATH");
    const std::vector<std::string> env = {
        std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
        "VELMAR_STATUSLINE_URL=" + endpoint.url(),
        "VELMAR_STATUSLINE_TOKEN=bench-token",
        "VELMAR_STATUSLINE_PASSTHROUGH=printf x",
        "CLAUDE_CONFIG_DIR=/nonexistent",
        "HOME=/nonexistent",
    };
    std::vector<double> sl, direct;
    for (auto _ : state) {
        auto t0 = Clock::now();
        Child b = spawn({bash, "-c", "printf x"}, env);
        ::close(b.in);
        // Output is drained before the reap, since a child blocked on a full pipe could not exit.
        const std::string bout = read_to_end(b.out);
        ::close(b.out);
        reap(b.pid);
        direct.push_back(ms(Clock::now() - t0));

        t0 = Clock::now();
        Child s = spawn({VD_EXECUTABLE, "--statusline"}, env);
        // The text fits in a pipe's buffer, so this does not wait for the child to read. The close
        // that follows gives the child its end of file.
        write_all(s.in, input);
        ::close(s.in);
        const std::string sout = read_to_end(s.out);
        ::close(s.out);
        reap(s.pid);
        const auto took = Clock::now() - t0;
        sl.push_back(ms(took));
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        if (bout != "x" || sout != "x") state.SkipWithError("unexpected output");
    }
    state.counters["statusline_ms"] = median(sl);
    state.counters["bash_ms"] = median(direct);
    // A difference of two medians, not the median of paired differences: 5.0 ms against 3.0 ms
    // gives 2.0.
    state.counters["overhead_ms"] = median(sl) - median(direct);
}
BENCHMARK(BM_StatuslineOverBash)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

// The process starts outside the measured time: release blocks until its request has arrived, and
// the clock starts there.
void BM_InboxWakeToExit(benchmark::State &state) {
    Endpoint endpoint(true);
    const char *path = std::getenv("PATH");
    const std::vector<std::string> env = {
        std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
        "VELMAR_INBOX_WAIT_URL=" + endpoint.url(),
        "VELMAR_STATUSLINE_TOKEN=bench-token",
        "VELMAR_STATUSLINE_SESSION=bench-session",
    };
    const std::string body = R"({"wake":"a message arrived"})";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<double> samples;
    for (auto _ : state) {
        Child c = spawn({VD_EXECUTABLE, "--inbox-wait"}, env);
        ::close(c.in);
        const auto t0 = endpoint.release(response);
        const int st = reap(c.pid);
        const auto took = Clock::now() - t0;
        ::close(c.out);
        samples.push_back(ms(took));
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        // A wake is a normal exit with status 2. Any other status, or death by a signal, fails the
        // run.
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 2) state.SkipWithError("no wake exit");
    }
    state.counters["wake_to_exit_ms"] = median(samples);
}
BENCHMARK(BM_InboxWakeToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

// Plays the relay itself: a private directory holds the socket and a relay.json naming it, and the
// child is pointed there through its environment.
void BM_AskpassReplyToAnswer(benchmark::State &state) {
    char tmpl[] = "/tmp/vd-askpass-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    const std::string dir = ::mkdtemp(tmpl);
    const std::string sock = dir + "/relay.sock";
    const std::string token(64, 'c');
    {
        // The inner scope closes the stream, so the file is fully written before any child starts.
        std::ofstream f(dir + "/relay.json");
        f << R"({"v":1,"token":")" << token << R"(","endpoint":")" << sock << R"("})";
    }
    ::chmod((dir + "/relay.json").c_str(), 0600);
    const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address keeps its terminator after this bounded copy. The path has 39 characters,
    // well within sun_path.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(lfd, 8) != 0)
        std::abort();
    const char *path = std::getenv("PATH");
    const std::vector<std::string> env = {
        std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
        "VELMAR_ASKPASS_SESSION=" + dir,
    };
    const std::string reply = "{\"ok\":true,\"answer\":\"correct horse battery staple\"}\n";
    std::vector<double> samples;
    for (auto _ : state) {
        Child c = spawn({VD_EXECUTABLE, "Password: "}, env);
        ::close(c.in);
        const int conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        std::string line;
        char ch;
        // Takes the request byte by byte up to its newline, so the clock starts after the child
        // has sent the whole line.
        while (::read(conn, &ch, 1) == 1 && ch != '\n')
            line.push_back(ch);
        const auto t0 = Clock::now();
        write_all(conn, reply);
        std::string out;
        char buf[256];
        ssize_t n;
        // The answer may arrive in pieces; timing stops at its newline, so the child's exit is not
        // included.
        while (out.find('\n') == std::string::npos && (n = ::read(c.out, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        const auto took = Clock::now() - t0;
        ::close(conn);
        ::close(c.out);
        reap(c.pid);
        samples.push_back(ms(took));
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        if (out != "correct horse battery staple\n") state.SkipWithError("no answer");
    }
    state.counters["reply_to_answer_ms"] = median(samples);
    ::close(lfd);
    ::unlink(sock.c_str());
    ::unlink((dir + "/relay.json").c_str());
    ::rmdir(dir.c_str());
}
BENCHMARK(BM_AskpassReplyToAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

} // namespace

BENCHMARK_MAIN();
