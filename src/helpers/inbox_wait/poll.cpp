/*
 * Keeps one HTTP request open against the inbox endpoint, again and again, until the answer
 * settles the wait. run notes the parent's pid and guards run_inner, which reads the environment,
 * builds a single request and hands it to poll_loop. There exchange does the network work and
 * classify_response, fed the whole buffer, decides between ending, polling at once and backing
 * off. The parent pid is passed through all of them, because a departed parent ends the wait at
 * whichever stage notices it first.
 */
#include "helpers/inbox_wait/poll.h"

#include "base/diag.h"
#include "base/panic.h"
#include "helpers/inbox_wait/inbox_wait.h"
#include "helpers/inbox_wait/response.h"
#include "helpers/statusline/env.h"
#include "helpers/statusline/guard.h"
#include "platform/fs.h"
#include "protocol/json_write.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace inbox_wait {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kUnresolved = "could not resolve inbox host";
constexpr std::string_view kTooLarge = "response too large";
constexpr std::string_view kExchangeError = "exchange error: ";
constexpr std::string_view kResponseBytes = "response bytes: ";

// A process whose parent exits is adopted by another one, so getppid stops matching the pid
// recorded at the start of run.
bool parent_changed(pid_t parent) { return ::getppid() != parent; }

// Kept apart from an error so that poll_loop can end quietly, without a log line or a back-off.
struct ParentGone {};
using Exchange = std::variant<std::string, error::Error, ParentGone>;

// One connection, one request, one response.
Exchange exchange(const statusline::ForwardUrl &url, std::string_view request, pid_t parent) {
    // Resolving and connecting happen anew for every exchange; no connection is carried over from
    // one poll to the next.
    const auto addr = statusline::resolve_socket_addr(url.host, url.port);
    if (!addr) return error::invalid_input(std::string(kUnresolved));
    auto conn = statusline::connect_tcp(*addr, kIoTimeout);
    if (!conn) return conn.error();
    const int fd = conn->get();
    if (auto st = statusline::set_send_timeout(fd, kIoTimeout); !st) return st.error();
    if (auto st = statusline::set_recv_timeout(fd, kIoTimeout); !st) return st.error();
    // Silence is counted from before the send, so a server that takes the request and never
    // answers is given up as well.
    auto last_data = Clock::now();
    if (auto st = statusline::send_all(fd, request); !st) return st.error();

    std::string buf;
    size_t scan_from = 0; // where the end of the head may still start
    char block[kReadBlockBytes];
    for (;;) {
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT) {
                // The read time-out is the only clock while a request is
                // held open: it is when a departed parent is noticed.
                if (parent_changed(parent)) return ParentGone{};
                // With a 5 s read time-out and a 360 s limit, a silent server is dropped after
                // about 72 time-outs; any block received starts the count again.
                if (Clock::now() - last_data >= kSilenceLimit) return error::Error::from_errno(e);
                continue;
            }
            return error::Error::from_errno(e);
        }
        // The end of the stream is not an error here: without a length it is what completes a
        // response, and one cut short is judged Retry by classify_response.
        if (n == 0) break;
        last_data = Clock::now();
        buf.append(block, static_cast<size_t>(n));
        if (buf.size() > kMaxResponseBytes)
            return error::make(error::Kind::Other, std::string(kTooLarge));
        // Until the head's end has arrived only the new bytes (and the three
        // before them) can complete it.
        if (buf.find("\r\n\r\n", scan_from) == std::string::npos) {
            scan_from = buf.size() >= 3 ? buf.size() - 3 : 0;
            continue;
        }
        // The head is parsed again for each further block, because its `body` view must cover the
        // new bytes and the append may have moved the buffer.
        const auto head = parse_head(buf);
        if (head && response_complete(*head)) break;
    }
    std::string m(kResponseBytes);
    json_write::append_u64(m, buf.size());
    debug_log(m);
    return buf;
}

} // namespace

void debug_log(std::string_view message) {
    const char *path = std::getenv(kDebugVar);
    if (!path || !*path) return;
    // O_APPEND puts each line at the current end of the file, even when several processes log to
    // it.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::string line(kDebugPrefix);
    line.append(message);
    line.push_back('\n');
    (void)platform::fs::write_all(fd, line);
    ::close(fd);
}

std::string request_body(std::string_view session) {
    std::string body;
    json_write::Writer w(body);
    w.begin_object();
    w.key("sessionId");
    w.string(session);
    w.end_object();
    return body;
}

// Starting from 1 the waits run 1, 2, 4, 8, 16, 30, 30 and so on.
unsigned next_backoff(unsigned seconds) { return seconds >= 16 ? 30 : seconds * 2; }

std::optional<std::string> poll_loop(const statusline::ForwardUrl &url, std::string_view request,
                                     pid_t parent) {
    unsigned backoff = 1;
    for (;;) {
        if (parent_changed(parent)) return std::nullopt;
        Exchange result = exchange(url, request, parent);
        if (std::holds_alternative<ParentGone>(result)) return std::nullopt;
        if (auto *err = std::get_if<error::Error>(&result)) {
            debug_log(std::string(kExchangeError) + err->text());
        } else {
            Verdict v = classify_response(std::get<std::string>(result));
            switch (v.kind) {
            case Verdict::Kind::Wake:
                return std::move(v.text);
            case Verdict::Kind::Stop:
                return std::nullopt;
            case Verdict::Kind::PollAgain:
                // This `continue` belongs to the outer loop and skips the wait, whereas the
                // `break` for Retry leaves only the switch and falls through to it.
                backoff = 1;
                continue;
            case Verdict::Kind::Retry:
                break;
            }
        }
        // Sleeping in one-second steps lets a departed parent be noticed within about a second
        // instead of after up to 30.
        for (unsigned i = 0; i < backoff; ++i) {
            if (parent_changed(parent)) return std::nullopt;
            std::this_thread::sleep_for(1s);
        }
        backoff = next_backoff(backoff);
    }
}

namespace {

int run_inner(pid_t parent) {
    const auto url_text = statusline::env_text(kUrlVar);
    const auto token = statusline::env_text(kTokenVar);
    const auto session = statusline::env_text(kSessionVar);
    // A missing variable ends the command with status 0 and no message; so does a URL that does
    // not parse.
    if (!url_text || !token || !session) return 0;
    const auto url = statusline::parse_forward_url(*url_text);
    if (!url) return 0;
    const std::string request =
        statusline::build_post_request(url->host, url->path, *token, request_body(*session));
    const auto wake = poll_loop(*url, request, parent);
    if (!wake) return 0;
    diag::line(*wake + "\n");
    return kWakeStatus;
}

} // namespace

int run() {
    // Recorded before any other work, so that a parent leaving during the set-up already shows as
    // a change.
    const pid_t parent = ::getppid();
    panic::set_hook(statusline::exit_on_invariant_panic<debug_log>);
    int status = 0;
    if (statusline::catch_panic([&] { status = run_inner(parent); },
                                statusline::log_panic<debug_log>))
        return status;
    debug_log(statusline::kInternalError);
    return 0;
}

} // namespace inbox_wait
