#pragma once
// A scripted HTTP endpoint on 127.0.0.1 for the helper commands' tests.
// Every connection is served on a thread of its own: the request (head and
// Content-Length body) is read and recorded, then the script's reply for
// that connection is played piece by piece, with a pause before each
// piece, and the connection is closed or held open until the server stops.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class LoopbackHttp {
  public:
    struct Piece {
        std::chrono::milliseconds pause{0};
        std::string bytes;
    };
    struct Reply {
        std::vector<Piece> pieces;
        bool hold_open = false;
        bool read_request = true; // false: reply (or hold) without reading
    };
    struct Request {
        std::string bytes; // head and body as received
        std::chrono::steady_clock::time_point accepted;
    };

    // Connection i gets replies[min(i, size - 1)].
    explicit LoopbackHttp(std::vector<Reply> replies);
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp &) = delete;
    LoopbackHttp &operator=(const LoopbackHttp &) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string &path = "/") const;

    // Requests received so far (a connection counts once its request has
    // been read, or at once when it is not read).
    std::vector<Request> requests() const;
    bool wait_requests(size_t n, std::chrono::milliseconds timeout) const;
    // Connections accepted so far.
    size_t connections() const;

    // A whole response with a Content-Length.
    static std::string response(int status, const std::string &body,
                                const std::string &reason = "OK");

  private:
    void accept_loop();
    void serve(int fd, size_t index);

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::vector<Reply> replies_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Request> requests_;
    std::vector<int> open_fds_;
    size_t accepted_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace test_support
