/*
 * Starts the executable as a spawn server and speaks its framing from the parent's side. start()
 * forks and execs the child, write() pushes request bytes, and next() takes whole events out of
 * buf_, which fill() tops up from the child's output until a deadline. Descriptors go to -1 once
 * closed, and eof_ and exit_ keep the end of output and the collected status, so later calls
 * answer from them.
 */
#include "support/spawn_client.h"

#include "platform/proc.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

uint32_t get_le32(const char *p) {
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

std::string str(std::string_view s) {
    return le32(static_cast<uint32_t>(s.size())) + std::string(s);
}

std::vector<std::string> server_environment(const SpawnServerOptions &o) {
    std::vector<std::string> out;
    for (char **e = environ; *e; ++e) {
        std::string_view kv(*e);
        if (kv.starts_with("VELMAR_")) continue;
        const auto eq = kv.find('=');
        // A name listed in the options is skipped even when it has no value; the loop below adds
        // back only those with one, which is how a variable gets removed.
        if (eq != std::string_view::npos && o.env.count(std::string(kv.substr(0, eq)))) continue;
        out.emplace_back(kv);
    }
    for (const auto &[k, v] : o.env)
        if (v) out.push_back(k + "=" + *v);
    return out;
}

} // namespace

boost::json::object SpawnEvent::json() const {
    // Given an error code, the parser reports bad text there instead of throwing.
    boost::system::error_code ec;
    auto v = boost::json::parse(payload, ec);
    if (ec || !v.is_object()) return {};
    return v.as_object();
}

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

std::string request_frame(uint8_t type, uint32_t id, std::string_view payload) {
    // The length counts the type byte, the four id bytes and the payload but not itself: a 3-byte
    // payload gives length 8 and a 12-byte frame.
    return le32(static_cast<uint32_t>(5 + payload.size())) +
           std::string(1, static_cast<char>(type)) + le32(id) + std::string(payload);
}

std::string spawn_payload(const SpawnRequest &r) {
    // The flags come first because they tell the reader which optional fields follow. An
    // environment that is set but empty still sends its flag and a count of zero, unlike one that
    // is not set.
    uint8_t flags = 0;
    if (r.stdin_piped) flags |= 0x01;
    if (r.cwd) flags |= 0x02;
    if (r.env) flags |= 0x04;
    std::string p(1, static_cast<char>(flags));
    p += str(r.file);
    if (r.cwd) p += str(*r.cwd);
    p += le32(static_cast<uint32_t>(r.args.size()));
    for (const auto &a : r.args)
        p += str(a);
    if (r.env) {
        p += le32(static_cast<uint32_t>(r.env->size()));
        for (const auto &[k, v] : *r.env)
            p += str(k) + str(v);
    }
    return p;
}

std::unique_ptr<SpawnServer> SpawnServer::start(SpawnServerOptions options) {
    // A server that stops reading must make our writes fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<SpawnServer> s(new SpawnServer());
    s->dir_ = std::make_unique<TempDir>("vd-spawn");
    s->stderr_path_ = s->dir_->path() + "/stderr.txt";

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    const int err = ::open(s->stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) return nullptr;
    const int in_file =
        options.stdin_path.empty() ? -1 : ::open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);

    // Strings and pointer arrays are built before the fork, as allocating in the child could hang
    // on a lock another thread held. envp points into env_store, which must not change from here
    // on.
    std::string exe = executable_path();
    std::string role = "--spawn-server";
    char *argv[] = {exe.data(), role.data(), nullptr};
    auto env_store = server_environment(options);
    std::vector<char *> envp;
    for (auto &e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(in_file >= 0 ? in_file : in[0], 0);
        if (options.stdout_closed) {
            ::close(1);
        } else {
            ::dup2(out[1], 1);
        }
        ::dup2(err, 2);
        if (options.ignore_sigchld) ::signal(SIGCHLD, SIG_IGN);
        ::signal(SIGPIPE, SIG_IGN);
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        // Nothing of the test process beyond the three streams.
        ::close_range(3, ~0U, 0);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    // With the parent's copies of the child's ends gone, the server's exit can show as end of file
    // on out[0].
    if (in_file >= 0) ::close(in_file);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return nullptr;
    }
    s->pid_ = pid;
    s->held_ = HeldProcess::child(pid);
    s->in_ = in[1];
    s->out_ = out[0];
    return s;
}

SpawnServer::~SpawnServer() {
    // With a piped input this gives the server an end of file to exit on, so the kill is left for
    // when no status could be collected.
    close_stdin();
    if (pid_ > 0 && !wait_exit(10s)) {
        // Through the descriptor: a wait that failed may have met the server
        // collected by another, its number since handed on.
        (void)held_.signal(SIGKILL);
        (void)wait_exit(30s);
    }
    close_stdout();
}

bool SpawnServer::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The pipe may take only part of the bytes; the loop offers the rest again.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void SpawnServer::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void SpawnServer::close_stdout() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

// Adds at most one read to buf_ and returns true only if bytes came. False covers the deadline, an
// error and the end of output, and of these only the end sets eof_.
bool SpawnServer::fill(Clock::time_point deadline) {
    if (eof_ || out_ < 0) return false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Less than a millisecond left rounds to zero and counts as expired. A negative timeout
        // would make poll wait without limit.
        if (left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

std::optional<SpawnEvent> SpawnServer::next(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The buffer is checked before reading, so an event already received is returned even with
        // no time left or after the output ended.
        if (buf_.size() >= 4) {
            const uint32_t len = get_le32(buf_.data());
            // A frame is taken only when whole: length 8 needs 12 bytes, with the type at 4, the
            // id at 5 to 8 and the payload at 9 to 11. Bytes after it stay for the next call.
            if (len >= 5 && buf_.size() >= 4 + static_cast<size_t>(len)) {
                SpawnEvent e;
                e.type = static_cast<uint8_t>(buf_[4]);
                e.id = get_le32(buf_.data() + 5);
                e.payload = buf_.substr(9, len - 5);
                buf_.erase(0, 4 + static_cast<size_t>(len));
                return e;
            }
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

bool SpawnServer::output_ended(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!eof_)
        if (!fill(deadline) && !eof_) return false;
    return true;
}

std::optional<ExitStatus> SpawnServer::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_ || pid_ <= 0) return exit_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A child can be collected only once, so the status is kept for later calls.
            exit_ = exit_status_of(status);
            return exit_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        // Checked after waitpid, so even a zero timeout makes one attempt.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

std::string SpawnServer::stderr_text() const {
    std::ifstream in(stderr_path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool SpawnServer::wait_for_stderr(std::string_view needle,
                                  std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (stderr_text().find(needle) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

bool process_alive(pid_t pid) {
    // A zombie still has a stat entry, so finding one is not enough.
    auto st = platform::proc::read_stat(pid);
    return st && !st->zombie();
}

} // namespace test_support
