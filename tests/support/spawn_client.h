#pragma once
// A parent of the real spawn server ("velmar-dorvane --spawn-server") for
// process-level tests: it starts the executable on three pipes, writes
// request frames, reads event frames with deadlines, and collects the
// server's exit status and standard error.

#include "support/daemon.h"
#include "support/helper_process.h"

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// One event frame as read from the server.
struct SpawnEvent {
    uint8_t type = 0;
    uint32_t id = 0;
    std::string payload;
    // The payload as a JSON object (empty when it is not one).
    boost::json::object json() const;
};

// A spawn request's fields, encoded by spawn_payload.
struct SpawnRequest {
    std::string file{};
    std::vector<std::string> args{};
    std::optional<std::string> cwd{};
    std::optional<std::vector<std::pair<std::string, std::string>>> env{};
    bool stdin_piped = false;
};

// The payload of a spawn request.
std::string spawn_payload(const SpawnRequest &r);
// A request frame.
std::string request_frame(uint8_t type, uint32_t id, std::string_view payload);
// The little-endian bytes of a u32.
std::string le32(uint32_t v);

struct SpawnServerOptions {
    // Environment changes on top of the test's own (minus every VELMAR_
    // variable): a value sets the variable, none removes it.
    std::map<std::string, std::optional<std::string>> env{};
    // Start the server with SIGCHLD ignored, as a careless parent would.
    bool ignore_sigchld = false;
    // Working directory of the server (empty: the test's).
    std::string cwd{};
    // Start the server with its standard output closed.
    bool stdout_closed = false;
    // Give the server this file as standard input instead of a pipe.
    std::string stdin_path{};
};

class SpawnServer {
  public:
    static std::unique_ptr<SpawnServer> start(SpawnServerOptions options = {});
    ~SpawnServer();
    SpawnServer(const SpawnServer &) = delete;
    SpawnServer &operator=(const SpawnServer &) = delete;

    pid_t pid() const { return pid_; }

    // Writes raw bytes or one frame to the server's standard input; false
    // once the server no longer reads it.
    bool write(std::string_view bytes);
    bool send(uint8_t type, uint32_t id, std::string_view payload = {}) {
        return write(request_frame(type, id, payload));
    }
    bool spawn(uint32_t id, const SpawnRequest &r) { return send(0x01, id, spawn_payload(r)); }
    void close_stdin();
    // Closes the reading end of the server's standard output.
    void close_stdout();

    // The next event, or none when none arrived in time or the output ended.
    std::optional<SpawnEvent> next(std::chrono::milliseconds timeout = 30s);
    // Events until (and including) the first for which `stop` holds.
    template <class Pred>
    std::vector<SpawnEvent> until(Pred stop, std::chrono::milliseconds timeout = 60s) {
        std::vector<SpawnEvent> out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            auto e = next(left);
            if (!e) return out;
            out.push_back(std::move(*e));
            if (stop(out.back())) return out;
        }
    }
    // True when standard output has ended (every byte before the end read).
    bool output_ended(std::chrono::milliseconds timeout = 30s);
    // Bytes that arrived but do not yet form a whole event.
    size_t pending_bytes() const { return buf_.size(); }

    std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = 30s);
    std::string stderr_text() const;
    bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout = 30s) const;

  private:
    SpawnServer() = default;
    bool fill(std::chrono::steady_clock::time_point deadline);

    std::unique_ptr<TempDir> dir_;
    std::string stderr_path_;
    pid_t pid_ = -1;
    HeldProcess held_;
    int in_ = -1;
    int out_ = -1;
    std::string buf_;
    bool eof_ = false;
    std::optional<ExitStatus> exit_;
};

// Whether a pid names a live (not zombie) process.
bool process_alive(pid_t pid);

} // namespace test_support
