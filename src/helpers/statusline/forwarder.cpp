/*
 * Reads a status payload from standard input and then does two jobs side by side: a forward thread
 * posts the payload, in canonical form, to a configured URL, while the main thread runs the user's
 * own command on the original input and copies its output through. run_inner fixes the order: read
 * everything, parse, collect directory and environment, start the forward thread, run the command,
 * join. The forward job is complete before its thread starts. Forwarding errors reach at most the
 * debug log and do not affect the exit status, which comes from the command.
 */
#include "helpers/statusline/forwarder.h"

#include "base/diag.h"
#include "base/panic.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "helpers/http.h"
#include "helpers/statusline/canonical.h"
#include "helpers/statusline/env.h"
#include "helpers/statusline/guard.h"
#include "helpers/statusline/statusline.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "protocol/json_member.h"
#include "protocol/json_write.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawn gets it below so that the command
// inherits the environment.
extern char **environ;

namespace statusline {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kForwardReadBytes = 4'096;
constexpr size_t kCopyBytes = 8'192;
constexpr std::string_view kPassThroughSpawnError = "pass-through spawn error: ";
constexpr std::string_view kForwardError = "forward error: ";
constexpr std::string_view kUnresolved = "could not resolve forward host";
constexpr std::string_view kBudgetExhausted = "forward budget exhausted";

// The threads beside the main one, unnamed, as a failure to start one
// names it.
constexpr std::string_view kForwardThread = "the forward thread";
constexpr std::string_view kStdoutCopierThread = "the pass-through command's stdout copier thread";
constexpr std::string_view kStderrCopierThread = "the pass-through command's stderr copier thread";

// The body runs under its own catch_panic, because a panic in a thread cannot be caught by the one
// in run. A thread that cannot be started is reported to the caller by an exception.
template <class F> std::thread start_thread(std::string_view what, F &&body) {
    auto t = thread::spawn_unnamed(what, [body = std::forward<F>(body)]() mutable {
        (void)catch_panic(body, log_panic<debug_log>);
    });
    if (!t) throw std::runtime_error(t.error().text());
    return std::move(*t);
}

bool path_exists(const std::string &path) {
    // A path with a NUL byte cannot name anything; the C call would look
    // at a prefix of it instead.
    if (path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Standard input in chunks until its end or a read error; what would pass
// the limit is read and dropped, so the writer is never left blocked.
bool read_input(std::string &kept) {
    bool too_large = false;
    char buf[kReadChunkBytes];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A read error ends the input just like end of file, and what has arrived so far is
            // kept.
            break;
        }
        if (n == 0) break;
        if (too_large) continue;
        // Checked before appending, so `kept` never exceeds the limit; the chunk that would cross
        // it is dropped whole. A true result means that `kept` is only the beginning of the input.
        if (kept.size() + static_cast<size_t>(n) > kMaxInputBytes) {
            too_large = true;
            continue;
        }
        kept.append(buf, static_cast<size_t>(n));
    }
    return too_large;
}

std::string current_dir() {
    std::vector<char> buf(4'096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
        // Only a buffer that is too small is worth another try. It doubles from 4096 bytes up to 1
        // MiB; after that, or on any other error, "." stands for the current directory.
        if (errno != ERANGE || buf.size() >= (1u << 20)) return ".";
        buf.resize(buf.size() * 2);
    }
}

// A missing file and an unreadable one give the same result, and settings_command moves on to the
// next.
std::optional<std::string> read_settings_file(const std::string &path) {
    auto fd = platform::fs::open_read(path);
    if (!fd) return std::nullopt;
    std::string text;
    if (!platform::fs::read_all(fd->get(), text)) return std::nullopt;
    return text;
}

// What the forward thread is handed when it starts; it shares nothing else.
struct ForwardJob {
    std::optional<std::string> url;
    std::optional<std::string> token;
    std::optional<std::string> session_var;
    std::string provider;
    // Stays false when the input was too large, did not parse or held a number without a finite
    // value, and that alone keeps forward_thread from sending.
    bool payload_is_object = false;
    std::string payload_json;
    std::optional<std::string> payload_session;
    std::optional<std::string> payload_cwd;
    std::string cwd_text;
};

void forward_thread(const ForwardJob &job) {
    // Without a URL, a token or an object as payload there is nothing to forward, and that is not
    // logged.
    if (!job.url || !job.token || !job.payload_is_object) return;
    // The session from the environment wins over the one in the payload; without either, nothing
    // is sent.
    const std::optional<std::string> &session =
        job.session_var ? job.session_var : job.payload_session;
    if (!session) return;
    const std::string &cwd = job.payload_cwd ? *job.payload_cwd : job.cwd_text;
    forward_payload(*job.url, *job.token, job.provider, *session, cwd, job.payload_json);
}

error::Status send_and_drain(const SocketAddr &addr, std::string_view request) {
    // One deadline covers connecting, sending and draining, and each step gets what the earlier
    // ones left over. Resolving the host happens before this in forward_payload and is not
    // counted.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kForwardBudgetMs);
    auto remaining = [&] {
        const auto left = deadline - Clock::now();
        return left > Clock::duration::zero()
                   ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                   : std::chrono::nanoseconds::zero();
    };
    auto left = remaining();
    if (left == std::chrono::nanoseconds::zero())
        return error::make(error::Kind::TimedOut, std::string(kBudgetExhausted));
    auto conn = connect_tcp(addr, left);
    if (!conn) return conn.error();
    const int fd = conn->get();
    // At least 1 ms, so a budget that ran out just now still gets one try.
    if (auto st = set_send_timeout(
            fd, std::max<std::chrono::nanoseconds>(remaining(), std::chrono::milliseconds(1)));
        !st)
        return st;
    if (auto st = send_all(fd, request); !st) return st;
    char buf[kForwardReadBytes];
    for (;;) {
        left = remaining();
        // Running out of time here is a success, since the request has already been sent. The test
        // also keeps a zero from reaching the socket, where a receive time-out of zero means
        // waiting without limit.
        if (left == std::chrono::nanoseconds::zero()) return {};
        if (auto st = set_recv_timeout(fd, left); !st) return st;
        // The reply is read only to be dropped; neither its status nor its body is looked at.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return {};
            return error::Error::last_os_error();
        }
    }
}

// Copies `from` to `to` until end of file or the first error on either
// side, then closes `from`, so a writer on the far side sees the pipe close.
void copy_stream(int from, int to) {
    char buf[kCopyBytes];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        // Must come before the next test, which would take an interrupted read for the end of the
        // stream.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!platform::fs::write_all(to, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::close(from);
}

// -1 marks an end that is not open or has been given away; close_fd skips it.
struct Pipe {
    int read = -1;
    int write = -1;
};

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    // Clearing the number makes a second close harmless; otherwise close_all could hit an
    // unrelated descriptor that has since received the same number.
    fd = -1;
}

} // namespace

void debug_log(std::string_view message) {
    const auto on = env_text(kDebugVar);
    if (!on || on->empty()) return;
    std::string line(kDebugPrefix);
    line.append(message);
    line.push_back('\n');
    diag::line(line);
}

std::string forward_body(std::string_view cwd, std::string_view payload_json,
                         std::string_view provider, std::string_view session) {
    std::string out;
    // Only an estimate, with 64 bytes for braces, keys and quotes; escaping may make the text
    // longer.
    out.reserve(payload_json.size() + cwd.size() + provider.size() + session.size() + 64);
    json_write::Writer w(out);
    w.begin_object();
    w.key("cwd");
    w.string(cwd);
    w.key("payload");
    // Inserted without escaping, so `payload_json` must already be valid JSON. It comes from
    // write_canonical by way of the forward job.
    w.raw(payload_json);
    w.key("providerId");
    w.string(provider);
    w.key("sessionId");
    w.string(session);
    w.end_object();
    return out;
}

void forward_payload(std::string_view url, std::string_view token, std::string_view provider,
                     std::string_view session, std::string_view cwd,
                     std::string_view payload_json) {
    // A URL that does not parse ends the forward without a message, while later failures go to the
    // debug log.
    const auto parsed = parse_forward_url(url);
    if (!parsed) return;
    const std::string body = forward_body(cwd, payload_json, provider, session);
    const std::string request = build_post_request(parsed->host, parsed->path, token, body);
    error::Status st;
    if (const auto addr = resolve_socket_addr(parsed->host, parsed->port))
        st = send_and_drain(*addr, request);
    else
        st = error::invalid_input(std::string(kUnresolved));
    if (!st) debug_log(std::string(kForwardError) + st.error().text());
}

std::string find_shell(const std::optional<std::string> &path_var) {
    if (path_var) {
        std::string_view rest = *path_var;
        for (;;) {
            const size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            // Empty and relative entries are skipped, as they would depend on the current
            // directory. With "bin:/usr/bin" only /usr/bin/bash is tried.
            if (!entry.empty() && entry.front() == '/') {
                std::string candidate = path_join(entry, "bash");
                if (path_exists(candidate)) return candidate;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return "/bin/sh";
}

std::optional<std::string> settings_command(std::string_view work_dir) {
    std::string dir;
    // The user's directory comes from the variable, else from HOME, else it is ".claude" relative
    // to the current directory.
    if (auto config = env_text(kConfigDirVar)) {
        dir = *config;
    } else if (auto home = env_bytes("HOME"); home && !home->empty()) {
        dir = path_join(*home, ".claude");
    } else {
        dir = ".claude";
    }
    const std::string project = path_join(work_dir, ".claude");
    const std::string files[] = {path_join(dir, "settings.json"),
                                 path_join(project, "settings.json"),
                                 path_join(project, "settings.local.json")};
    std::optional<std::string> command;
    // The order is the precedence: a later file replaces the command of an earlier one, and a file
    // that is missing, unreadable or without a command leaves the choice as it is. If the user's
    // file says "a" and only the local project file says "b", the result is "b".
    for (const std::string &file : files) {
        if (file.find('\0') != std::string::npos) continue;
        const auto text = read_settings_file(file);
        if (!text || !utf8::valid(*text)) continue;
        auto doc = json_member::parse(*text);
        if (!doc) continue;
        const auto status_line = json_member::last(doc->root(), "statusLine");
        if (!status_line) continue;
        if (auto cmd = json_member::last_string(*status_line, "command"))
            command = std::string(*cmd);
    }
    return command;
}

// Returns the command's own exit status, or 0 when it could not be started or did not exit
// normally. The caller keeps ownership of the input, which is written to the command unchanged.
int run_pass_through(const std::string &command, const std::string &work_dir,
                     std::string_view input) {
    const std::string shell = find_shell(env_bytes("PATH"));
    // An argument ends at its first NUL, so the shell would otherwise run just the beginning of
    // the command.
    if (command.find('\0') != std::string::npos) {
        debug_log(std::string(kPassThroughSpawnError) + "the command holds a NUL byte");
        return 0;
    }
    // Indexed like the command's descriptors: 0 is its input, 1 its output, 2 its error output.
    Pipe pipes[3];
    auto close_all = [&] {
        for (Pipe &p : pipes) {
            close_fd(p.read);
            close_fd(p.write);
        }
    };
    for (Pipe &p : pipes) {
        int fds[2];
        // Close-on-exec keeps the original pipe ends out of the command, while the copies made by
        // dup2 stay open. If the command inherited the write end of its own input, it would never
        // see the end of that input.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            // Saved before close_all, whose calls to close may change errno.
            const auto e = error::Error::last_os_error();
            close_all();
            debug_log(std::string(kPassThroughSpawnError) + e.text());
            return 0;
        }
        p.read = fds[0];
        p.write = fds[1];
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // The posix_spawn family returns the error number instead of setting errno, hence
    // from_errno(rc) in the messages below.
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        close_all();
        debug_log(std::string(kPassThroughSpawnError) + error::Error::from_errno(rc).text());
        return 0;
    }
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        close_all();
        debug_log(std::string(kPassThroughSpawnError) + error::Error::from_errno(rc).text());
        return 0;
    }
    // This process ignores SIGPIPE; the user's command gets the default
    // back, and a clean signal mask, as if started from a shell.
    rc = platform::signals::set_spawn_signal_defaults(attr);
    // A work directory that is not one fails the spawn itself.
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
    // From the first failure on, `rc` makes the remaining steps fall through, so that the clean-up
    // after the spawn serves every case.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, pipes[0].read, STDIN_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, pipes[1].write, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, pipes[2].write, STDERR_FILENO);
    pid_t pid = -1;
    // argv wants writable char pointers, so the strings are copied into locals that outlive the
    // spawn call.
    std::string arg_c = "-c";
    std::string arg_cmd = command;
    std::string arg0 = shell;
    char *argv[] = {arg0.data(), arg_c.data(), arg_cmd.data(), nullptr};
    if (rc == 0) rc = posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        close_all();
        debug_log(std::string(kPassThroughSpawnError) + error::Error::from_errno(rc).text());
        return 0;
    }
    // The parent must drop the command's ends. With the write ends still open here, the copiers
    // would never reach end of file; with the read end open, writing to a command that has quit
    // would not fail and could block.
    close_fd(pipes[0].read);
    close_fd(pipes[1].write);
    close_fd(pipes[2].write);

    // Both copiers run before the input is written: a command that prints
    // much before it reads cannot block on a full output pipe.
    const int out_read = std::exchange(pipes[1].read, -1);
    const int err_read = std::exchange(pipes[2].read, -1);
    {
        ScopedThread out_copier(start_thread(kStdoutCopierThread,
                                             [out_read] { copy_stream(out_read, STDOUT_FILENO); }));
        ScopedThread err_copier(start_thread(kStderrCopierThread,
                                             [err_read] { copy_stream(err_read, STDERR_FILENO); }));
        // A command that does not read its input breaks the pipe; that is
        // its business, not an error here.
        (void)platform::fs::write_all(pipes[0].write, input);
        // Has to precede the joins: a command such as cat reads until its input ends and would
        // keep its output open, so both sides would wait for each other.
        close_fd(pipes[0].write);
        // A copier ends once no process holds the write end any longer, so a background process
        // started by the command can delay this as well.
        out_copier.join();
        err_copier.join();
    }
    int wstatus = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &wstatus, 0);
    } while (r < 0 && errno == EINTR);
    // A command killed by a signal has no exit status of its own and counts as 0.
    if (r != pid || !WIFEXITED(wstatus)) return 0;
    return WEXITSTATUS(wstatus);
}

namespace {

int run_inner() {
    std::string input;
    const bool too_large = read_input(input);

    ForwardJob job;
    std::optional<std::string> payload_dir;
    // Input over the limit is not parsed, so nothing is forwarded, yet the command below still
    // receives the part that was kept.
    if (!too_large) {
        if (auto doc = json_member::parse(input)) {
            const json_read::View root = doc->root();
            std::string canonical;
            // The job's payload fields are set only after this succeeds, so a half-written text is
            // never forwarded.
            if (write_canonical(root, canonical)) {
                job.payload_is_object = root.is_object();
                job.payload_json = std::move(canonical);
                if (auto c = json_member::last_string(root, "cwd")) {
                    // Copied into a string because the document ends with this block, while the
                    // directory is needed until the command runs.
                    payload_dir = std::string(*c);
                    job.payload_cwd = payload_dir;
                }
                if (auto s = json_member::last_string(root, "session_id"))
                    job.payload_session = std::string(*s);
            }
        }
    }
    // The raw bytes serve as the directory for the command; the forwarded JSON needs valid text
    // and gets the lossy form.
    const std::string cwd = current_dir();
    job.cwd_text = utf8::decode_lossy(cwd);
    job.url = env_text(kUrlVar);
    job.token = env_text(kTokenVar);
    job.session_var = env_text(kSessionVar);
    const auto provider = env_text(kProviderVar);
    // An empty provider counts as unset and gives the default.
    job.provider = provider && !provider->empty() ? *provider : std::string(kDefaultProvider);
    const auto pass_through_var = env_text(kPassThroughVar);

    // Started before the command, so that forwarding overlaps with its run time instead of adding
    // to it.
    ScopedThread forward(
        start_thread(kForwardThread, [job = std::move(job)] { forward_thread(job); }));

    // The payload's directory is used only if it exists; path_exists also refuses a NUL byte, so
    // the name can later be passed on as a C string.
    const std::string work_dir = payload_dir && path_exists(*payload_dir) ? *payload_dir : cwd;
    std::optional<std::string> command;
    // Three cases: a variable with text is the command, an empty one turns the pass-through off,
    // and an unset one leaves the choice to the settings files.
    if (pass_through_var) {
        if (!pass_through_var->empty()) command = *pass_through_var;
    } else {
        command = settings_command(work_dir);
    }
    int status = 0;
    if (command) status = run_pass_through(*command, work_dir, input);
    // Leaving earlier would end the process and could cut off a request still being sent.
    forward.join();
    return status;
}

} // namespace

int run() {
    panic::set_hook(exit_on_invariant_panic<debug_log>);
    int status = 0;
    // The status set by run_inner counts only when it finished; after a panic a line is logged and
    // 0 returned.
    if (catch_panic([&] { status = run_inner(); }, log_panic<debug_log>)) return status;
    debug_log(kInternalError);
    return 0;
}

} // namespace statusline
