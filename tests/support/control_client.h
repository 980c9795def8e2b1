#pragma once
// A client of the daemon's control socket for tests: connects, sends lines,
// receives lines with timeouts, and parses them as JSON.

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

using namespace std::chrono_literals;

class ControlClient {
  public:
    // Connects to the socket at `path`; null on failure, with what the last
    // attempt met in `why` when given.
    static std::unique_ptr<ControlClient> connect(const std::string &path,
                                                  std::chrono::milliseconds timeout = 10s,
                                                  std::string *why = nullptr);
    ~ControlClient();
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;

    // Sends `line` followed by "\n". False when the socket failed.
    bool send_line(std::string_view line);
    // Sends bytes as they are.
    bool send_raw(std::string_view bytes);

    // The next line without its "\n"; none on timeout or end of stream.
    std::optional<std::string> recv_line(std::chrono::milliseconds timeout = 30s);
    // The next line parsed as a JSON object; none when there is none or it
    // is not an object.
    std::optional<boost::json::object> recv_json(std::chrono::milliseconds timeout = 30s);
    // True once the daemon closed the connection (after reading and
    // discarding anything still sent) within `timeout`.
    bool wait_closed(std::chrono::milliseconds timeout = 30s);
    // True when nothing arrives within `quiet` (and the socket is open).
    bool silent_for(std::chrono::milliseconds quiet);

    // "hello" with this token; returns the first reply parsed.
    std::optional<boost::json::object> hello(std::string_view token, bool probe = false,
                                             uint32_t proto = 1);

    void shutdown_write();
    int fd() const { return fd_; }
    // Bytes already buffered after the last line returned.
    size_t buffered() const { return buf_.size(); }

  private:
    explicit ControlClient(int fd) : fd_(fd) {}
    // Reads more into buf_; 1 data, 0 end of stream, -1 timeout/error.
    int fill(std::chrono::milliseconds timeout);

    int fd_;
    std::string buf_;
    bool eof_ = false;
};

// The "t" of a frame, or "" when there is none.
std::string tag_of(const boost::json::object &frame);

} // namespace test_support
