/*
 * Talks to a daemon over a Unix stream socket, one JSON object per line. Bytes read by fill()
 * gather in buf_, from which recv_line cuts lines for recv_json and hello to parse; whatever
 * follows a line stays for the next call. Once fill() meets the end of the stream, eof_ stays set,
 * yet whole lines already buffered can still be taken. The receiving loops turn their timeout into
 * a deadline, so partial or interrupted reads do not extend it.
 */
#include "support/control_client.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace test_support {

namespace {
using Clock = std::chrono::steady_clock;
}

std::unique_ptr<ControlClient> ControlClient::connect(const std::string &path,
                                                      std::chrono::milliseconds timeout,
                                                      std::string *why) {
    const auto begin = Clock::now();
    unsigned attempts = 0;
    // What the last attempt met, how long the attempts took, and how many
    // there were: a listener gone refuses each at once, while one whose
    // queue is full holds a single attempt until it has room.
    const auto failed = [&](std::string_view what, int e) {
        if (why) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
            *why = std::string(what) + " " + path + ": " + std::strerror(e) + " (" +
                   std::to_string(attempts) + " attempts in " + std::to_string(spent.count()) +
                   " ms)";
        }
        return nullptr;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be at least one byte shorter than sun_path, because the zeroed address
    // supplies the ending null byte.
    if (path.size() >= sizeof addr.sun_path) return failed("connect to", ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.data(), path.size());
    const auto deadline = begin + timeout;
    for (;;) {
        // Each attempt gets a fresh socket, as one whose connect failed cannot be relied on for
        // another.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return failed("a socket to connect to", errno);
        ++attempts;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return std::unique_ptr<ControlClient>(new ControlClient(fd));
        // Saved first, since close may overwrite errno.
        const int e = errno;
        ::close(fd);
        // Checked only after an attempt, so even a zero timeout tries once.
        if (Clock::now() >= deadline) return failed("connect to", e);
        std::this_thread::sleep_for(10ms);
    }
}

ControlClient::~ControlClient() { ::close(fd_); }

bool ControlClient::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part: if 10 of 25 bytes go out, the loop goes on with the other 15.
        // MSG_NOSIGNAL makes a closed peer a false return instead of a SIGPIPE that could end the
        // test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool ControlClient::send_line(std::string_view line) {
    std::string l(line);
    l.push_back('\n');
    return send_raw(l);
}

int ControlClient::fill(std::chrono::milliseconds timeout) {
    if (eof_) return 0;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return -1;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
        buf_.append(buf, static_cast<size_t>(n));
        return 1;
    }
    // A reset also means that the peer is gone, so it counts as the end of the stream.
    if (n == 0 || errno == ECONNRESET) {
        eof_ = true;
        return 0;
    }
    // An interrupted read reports 1 although it added nothing; the callers then just look at the
    // buffer and deadline again.
    return errno == EINTR ? 1 : -1;
}

std::optional<std::string> ControlClient::recv_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Bytes already searched hold no "\n": only what each read adds is
    // searched, as a line of megabytes comes in many reads.
    size_t searched = 0;
    for (;;) {
        // The search comes before the deadline check, so a line already held is returned even with
        // a zero timeout or after the end of the stream.
        const auto nl = buf_.find('\n', searched);
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        searched = buf_.size();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (fill(left) <= 0 && (eof_ || Clock::now() >= deadline)) return std::nullopt;
    }
}

std::optional<boost::json::object> ControlClient::recv_json(std::chrono::milliseconds timeout) {
    // The line is consumed even if it then fails to parse.
    auto line = recv_line(timeout);
    if (!line) return std::nullopt;
    boost::system::error_code ec;
    auto v = boost::json::parse(*line, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
}

bool ControlClient::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Cleared on every round, so unread lines are lost and a talkative daemon does not make
        // the buffer grow.
        buf_.clear();
        if (eof_) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (fill(left) == 0) return true;
    }
}

bool ControlClient::silent_for(std::chrono::milliseconds quiet) {
    // Bytes that came in along with an earlier line count as noise too. A closed connection polls
    // as readable, so it also gives false.
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

std::optional<boost::json::object> ControlClient::hello(std::string_view token, bool probe,
                                                        uint32_t proto) {
    boost::json::object h;
    h["t"] = "hello";
    h["proto"] = proto;
    h["token"] = token;
    if (probe) h["probe"] = true;
    if (!send_line(boost::json::serialize(h))) return std::nullopt;
    // Takes the next line whatever it is, so nothing else should be pending when hello is called.
    return recv_json();
}

// Closes only the sending half: the peer sees the end of the stream, while its replies can still
// be received.
void ControlClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::string tag_of(const boost::json::object &frame) {
    auto it = frame.find("t");
    if (it == frame.end() || !it->value().is_string()) return "";
    return std::string(it->value().as_string());
}

} // namespace test_support
