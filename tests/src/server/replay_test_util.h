#pragma once
// Fixtures of the reattach tests: a daemon running the real executable,
// small agents written by the tests, owners that spawn and reattach, and a
// reader that checks what a client receives.

#include "support/agent_daemon.h"
#include "support/control_client.h"
#include "support/daemon.h"
#include "support/frames.h"

#include "lib/base64.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace replay_test {

using namespace std::chrono_literals;
using test_support::become_owner;
using test_support::ControlClient;
using test_support::Daemon;
using test_support::DaemonOptions;
using test_support::frames_until;
using test_support::json_quoted;
using test_support::spawn_line;
using test_support::start_agent_daemon;
using test_support::tag_of;
using test_support::write_script;
namespace json = boost::json;

inline std::string attach_line(uint64_t rx, uint64_t tx,
                               std::optional<uint64_t> stderr_mark = std::nullopt) {
    std::string s =
        R"({"t":"attach","fromRx":)" + std::to_string(rx) + R"(,"fromTx":)" + std::to_string(tx);
    if (stderr_mark) s += R"(,"fromStderr":)" + std::to_string(*stderr_mark);
    return s + "}";
}

// Spawns `argv` as the owner `c`; the "spawned" frame or nothing.
inline std::optional<json::object> spawn(ControlClient &c, const std::vector<std::string> &argv) {
    if (!c.send_line(spawn_line(argv))) return std::nullopt;
    auto r = c.recv_json();
    EXPECT_TRUE(r && tag_of(*r) == "spawned") << (r ? json::serialize(*r) : "nothing");
    if (!r || tag_of(*r) != "spawned") return std::nullopt;
    return r;
}

inline std::vector<std::string> serialized(const std::vector<json::object> &frames) {
    std::vector<std::string> out;
    for (const auto &f : frames)
        out.push_back(json::serialize(f));
    return out;
}

inline uint64_t u64(const json::value &v) {
    return v.is_uint64() ? v.as_uint64() : static_cast<uint64_t>(v.as_int64());
}

// The bytes of a payload the daemon sent. Not `base64::decode`: that
// reads client input and refuses anything over the input limit, while a
// repaint of a long scrollback can be larger.
inline std::string payload_bytes(const json::value &b64) {
    const auto &text = b64.as_string();
    std::string out(text.size() / 4 * 3, '\0');
    auto n = lib::base64::decodePadded(
        std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()),
        std::span(reinterpret_cast<uint8_t *>(out.data()), out.size()));
    EXPECT_TRUE(n) << "not padded base64: " << text.size() << " characters";
    out.resize(n ? n.value() : 0);
    return out;
}

inline std::string decode_b64(const json::object &stderr_frame) {
    return payload_bytes(stderr_frame.at("b64"));
}

// Checks every frame a client receives: agent records strictly consecutive
// from the watermark on, stderr chunks strictly consecutive, at most one
// "live" per attach. Keeps the record lines and the stderr bytes received.
struct StreamCheck {
    uint64_t rx = 0;
    uint64_t stderr_seq = 0;
    std::vector<std::string> lines;
    std::string stderr_bytes;
    bool exited = false;
    bool live = false;

    // False (with a failure) when a frame breaks the order.
    bool take(const json::object &f) {
        const std::string tag = tag_of(f);
        if (tag == "frame" && f.at("dir").as_string() == "rx") {
            const uint64_t seq = u64(f.at("seq"));
            EXPECT_EQ(seq, rx + 1) << "record out of order or repeated";
            if (seq != rx + 1) return false;
            rx = seq;
            lines.emplace_back(f.at("line").as_string());
        } else if (tag == "stderr") {
            const uint64_t seq = u64(f.at("seq"));
            EXPECT_EQ(seq, stderr_seq + 1) << "stderr chunk out of order or repeated";
            if (seq != stderr_seq + 1) return false;
            stderr_seq = seq;
            stderr_bytes += decode_b64(f);
        } else if (tag == "exit") {
            exited = true;
        } else if (tag == "live") {
            EXPECT_FALSE(live) << "a second live";
            live = true;
        }
        return true;
    }
};

// Reads a client's socket directly, a few bytes at a time with a pause
// between reads, splitting lines itself.
class SlowReader {
  public:
    explicit SlowReader(ControlClient &c) : fd_(c.fd()) { EXPECT_EQ(c.buffered(), 0u); }

    // The next line, reading at most `step` bytes per read and sleeping
    // `pause` after each read; none at end of stream or after `timeout`
    // without data.
    std::optional<std::string> next(size_t step, std::chrono::microseconds pause,
                                    std::chrono::milliseconds timeout = 30s) {
        for (;;) {
            auto nl = buf_.find('\n', scanned_);
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                scanned_ = 0;
                return line;
            }
            scanned_ = buf_.size();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
            char tmp[65536];
            ssize_t n = ::read(fd_, tmp, std::min(step, sizeof tmp));
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<size_t>(n));
            std::this_thread::sleep_for(pause);
        }
    }

  private:
    int fd_;
    std::string buf_;
    size_t scanned_ = 0;
};

} // namespace replay_test
