// Soak: an agent streams numbered lines on its terminal while one client
// reads live, detaches, reattaches from its last output, stalls until the
// daemon catches it up, resyncs it or lets it go, and reattaches with every
// mix of "resync", "lean" and "screen". In sequence order the bytes received
// must be the stream itself, no sequence number may come twice, and every
// sequence number skipped must be declared by a snapshot's "outputStartSeq"
// or by its repaint's "throughSeq".
//
// Runs for VD_PTY_SOAK_SECONDS seconds (a few by default; minutes on
// demand).
#include "pty_test_util.h"

#include <cstdlib>
#include <poll.h>
#include <random>
#include <unistd.h>

namespace pty_soak_test {

using namespace pty_test;

namespace {

using Clock = std::chrono::steady_clock;

// Lines of the stream: "%09d\n", ten bytes each, numbered from 0.
constexpr uint64_t kLineBytes = 10;

const char *kStreamAgent = "import os, time\n"
                           "n = 0\n"
                           "while True:\n"
                           "    buf = b''.join(b'%09d\\n' % i for i in range(n, n + 4096))\n"
                           "    n += 4096\n"
                           "    while buf:\n"
                           "        buf = buf[os.write(1, buf):]\n"
                           "    time.sleep(0.004)\n";

char stream_byte(uint64_t offset) {
    const uint64_t line = offset / kLineBytes;
    const uint64_t pos = offset % kLineBytes;
    if (pos == kLineBytes - 1) return '\n';
    uint64_t v = line;
    for (uint64_t i = kLineBytes - 2; i > pos; --i)
        v /= 10;
    return static_cast<char>('0' + v % 10);
}

// Follows what the client has received, in sequence order.
struct ByteStreamCheck {
    uint64_t last = 0;              // the newest sequence number received
    std::optional<uint64_t> at = 0; // stream offset of the next byte, once known
    std::string unplaced;           // bytes received after a gap, not yet placed
    uint64_t bytes = 0, gaps = 0, snapshots = 0;

    void bytes_of(std::string_view b) {
        bytes += b.size();
        if (!at) {
            // Placed by the first line number that follows a line break.
            unplaced.append(b);
            const auto nl = unplaced.find('\n');
            if (nl == std::string::npos || unplaced.size() < nl + kLineBytes) return;
            const uint64_t line = std::stoull(unplaced.substr(nl + 1, kLineBytes - 1));
            ASSERT_GE(line * kLineBytes, nl + 1);
            at = line * kLineBytes - (nl + 1);
            std::string held;
            held.swap(unplaced);
            check(held);
            return;
        }
        check(b);
    }
    void check(std::string_view b) {
        for (size_t i = 0; i < b.size(); ++i)
            if (b[i] != stream_byte(*at + i)) {
                FAIL() << "byte " << *at + i << " of the stream is wrong after output " << last;
            }
        *at += b.size();
    }

    void chunk(uint64_t seq, const std::string &b) {
        ASSERT_EQ(seq, last + 1) << "output repeated or skipped without a declaration";
        last = seq;
        bytes_of(b);
    }

    void snapshot(const json::object &s) {
        ++snapshots;
        const uint64_t start = u64(s.at("outputStartSeq"));
        const uint64_t hwm = u64(s.at("outputHwm"));
        const auto &output = s.at("output").as_array();
        // A repaint stands for the output through its sequence: a skip up
        // to there is declared by it.
        std::optional<uint64_t> repainted;
        if (s.contains("screen")) repainted = u64(s.at("screen").at("throughSeq"));
        if (output.empty() && repainted && *repainted > last) {
            ASSERT_EQ(*repainted, hwm) << "a repaint with nothing after it shows the end";
            ++gaps;
            last = hwm;
            at.reset();
            unplaced.clear();
            return;
        }
        if (output.empty()) {
            ASSERT_EQ(hwm, last) << "a snapshot with nothing new must end where the client is";
            return;
        }
        const uint64_t first = u64(output.front().at("seq"));
        if (first != last + 1) {
            ASSERT_GT(first, last + 1) << "output repeated";
            if (!(repainted && first == *repainted + 1)) {
                ASSERT_EQ(first, start) << "a skip not declared by outputStartSeq";
            }
            ++gaps;
            last = first - 1;
            at.reset();
            unplaced.clear();
        }
        for (const auto &o : output) {
            chunk(u64(o.at("seq")), b64_bytes(o.at("b64")));
            if (::testing::Test::HasFatalFailure()) return;
        }
        ASSERT_EQ(last, hwm);
    }
};

// A connection read directly, so that stalls are real: nothing is read from
// the socket while the client stalls.
class Conn {
  public:
    explicit Conn(std::unique_ptr<ControlClient> c) : c_(std::move(c)) {}
    ControlClient &client() { return *c_; }

    // Reads frames for `span`; false once the daemon closed the connection.
    template <class F> bool read_for(std::chrono::milliseconds span, F &&on_frame) {
        const auto until = Clock::now() + span;
        for (;;) {
            for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
                boost::system::error_code ec;
                auto v = json::parse(std::string_view(buf_).substr(0, nl), ec);
                buf_.erase(0, nl + 1);
                EXPECT_FALSE(ec);
                if (ec || !v.is_object()) return false;
                on_frame(v.as_object());
                if (::testing::Test::HasFatalFailure()) return false;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return true;
            pollfd p{c_->fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char tmp[1 << 16];
            const ssize_t n = ::read(c_->fd(), tmp, sizeof tmp);
            if (n <= 0) return false;
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }

  private:
    std::unique_ptr<ControlClient> c_;
    std::string buf_;
};

double soak_seconds() {
    if (const char *v = std::getenv("VD_PTY_SOAK_SECONDS"); v && *v) return std::atof(v);
    return 6;
}

} // namespace

TEST(PtySoak, EveryByteOnceAndInOrderAcrossDetachesStallsAndResyncs) {
    // A client that takes nothing for 300 ms while its writer waits is let go.
    auto d = start_agent_daemon({{"VELMAR_DORVANE_CLIENT_STALL_MS", "300"}});
    ASSERT_TRUE(d);
    const std::string gen = write_script(*d, "gen.py", kStreamAgent);
    {
        auto c = become_owner(*d);
        ASSERT_TRUE(c);
        ASSERT_TRUE(
            spawn_pty(*c, {"/bin/sh", "-c", "stty -onlcr -echo; exec /usr/bin/python3 " + gen}));
    }

    std::mt19937 rng(17);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    ByteStreamCheck check;
    uint64_t reattaches = 0, let_go = 0, stalls = 0;
    std::optional<Conn> conn;
    auto on_frame = [&](const json::object &f) {
        const std::string tag = tag_of(f);
        if (tag == "pty_output")
            check.chunk(u64(f.at("seq")), b64_bytes(f.at("b64")));
        else if (tag == "pty_snapshot")
            check.snapshot(f);
        else
            ASSERT_EQ(tag, "live") << json::serialize(f);
    };
    auto reattach = [&] {
        conn.reset();
        auto c = become_owner(*d);
        ASSERT_TRUE(c);
        std::string flags;
        for (const char *flag : {"\"resync\":true", "\"lean\":true", "\"screen\":true"})
            if (pick(2)) flags += std::string(flags.empty() ? "" : ",") + flag;
        ASSERT_TRUE(c->send_line(
            pty_attach_line(check.last ? std::optional(check.last) : std::nullopt, flags)));
        conn.emplace(std::move(c));
        ++reattaches;
    };

    reattach();
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(soak_seconds() * 1000));
    while (Clock::now() < deadline && !::testing::Test::HasFatalFailure()) {
        const int what = pick(10);
        if (what < 6) {
            if (!conn->read_for(std::chrono::milliseconds(20 + pick(200)), on_frame)) {
                ++let_go;
                reattach();
            }
        } else if (what < 8) {
            conn.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(400)));
            reattach();
        } else {
            // Stop reading: the queue fills, the client falls behind, and its
            // writer catches it up, resyncs it or lets it go.
            ++stalls;
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + pick(700)));
        }
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // A last owner follows to the end of what was retained.
    reattach();
    ASSERT_TRUE(conn->read_for(500ms, on_frame));
    EXPECT_GT(check.bytes, 0u);
    std::cout << "soak: " << check.bytes << " bytes through output " << check.last << ", "
              << reattaches << " attaches, " << check.snapshots << " snapshots, " << check.gaps
              << " declared gaps, " << stalls << " stalls, " << let_go << " let go\n";
}

} // namespace pty_soak_test
