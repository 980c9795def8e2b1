/*
 * Plays a scripted list of HTTP replies to clients on 127.0.0.1. The constructor starts an
 * acceptor thread, which gives each connection an index and a worker; the worker picks its reply
 * by that index, records the request and sends the pieces. One mutex guards the recorded requests,
 * open descriptors, accepted count and stop flag, and one condition variable wakes both callers
 * waiting for requests and workers pausing between pieces.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Reads until the head and its Content-Length body are in; stops early on
// end of input.
std::string read_request(int fd) {
    std::string buf;
    char block[4096];
    for (;;) {
        // The whole buffer is searched again after each block, so a blank line split across two
        // reads is still found.
        const size_t head_end = buf.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            size_t length = 0;
            std::string lower = buf.substr(0, head_end);
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Matching from the preceding line break finds the name only at the start of a header
            // line; 17 is the length of the search text. Without the header the length stays 0.
            if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                length = std::stoul(lower.substr(at + 17));
            // With the blank line found at offset 100 and a length of 20, the request is complete
            // at 124 bytes.
            if (buf.size() >= head_end + 4 + length) return buf;
        }
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return buf;
        buf.append(block, static_cast<size_t>(n));
    }
}

} // namespace

LoopbackHttp::LoopbackHttp(std::vector<Reply> replies) : replies_(std::move(replies)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("cannot listen on loopback");
    // The address was bound with port 0, so the port the kernel chose is read back here.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttp::~LoopbackHttp() {
    {
        // The acceptor registers connections under this same lock, so each one is either listed
        // here and shut down, or meets the flag and is closed.
        std::scoped_lock lock(mu_);
        stopping_ = true;
        for (int fd : open_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Only the acceptor adds to the workers, so it has to end before they are walked. The lock is
    // released by now because workers take it to finish.
    acceptor_.join();
    for (auto &t : workers_)
        t.join();
    ::close(listen_fd_);
}

std::string LoopbackHttp::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<LoopbackHttp::Request> LoopbackHttp::requests() const {
    std::scoped_lock lock(mu_);
    return requests_;
}

bool LoopbackHttp::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t LoopbackHttp::connections() const {
    std::scoped_lock lock(mu_);
    return accepted_;
}

std::string LoopbackHttp::response(int status, const std::string &body, const std::string &reason) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

void LoopbackHttp::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return; // shut down
        }
        std::scoped_lock lock(mu_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        const size_t index = accepted_++;
        workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void LoopbackHttp::serve(int fd, size_t index) {
    const auto accepted = Clock::now();
    // Needs at least one reply. With three, index 5 gets the last one, replies_[2].
    const Reply &reply = replies_[std::min(index, replies_.size() - 1)];
    std::string request = reply.read_request ? read_request(fd) : std::string();
    {
        std::scoped_lock lock(mu_);
        requests_.push_back({std::move(request), accepted});
    }
    cv_.notify_all();
    for (const Piece &piece : reply.pieces) {
        if (piece.pause.count() > 0) {
            std::unique_lock lock(mu_);
            // The wait releases the mutex, and yields true only when the server is stopping, which
            // drops the remaining pieces.
            if (cv_.wait_for(lock, piece.pause, [&] { return stopping_; })) break;
        }
        size_t off = 0;
        while (off < piece.bytes.size()) {
            // A send may take only part of the piece. MSG_NOSIGNAL makes a vanished client an
            // error return instead of a SIGPIPE.
            const ssize_t n =
                ::send(fd, piece.bytes.data() + off, piece.bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    }
    if (reply.hold_open) {
        // Held until the client goes or the server stops.
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
    }
    // Clearing the entry and closing under one lock keeps the destructor from shutting down a
    // reused descriptor number.
    std::scoped_lock lock(mu_);
    for (auto &o : open_fds_)
        if (o == fd) o = -1;
    ::close(fd);
}

} // namespace test_support
