// Catch-up and reattach under a continuous stream, through the real
// executable: slow readers are caught up and never let go, readers that
// take nothing are let go after the stall budget, and a client that comes
// and goes sees every record exactly once.
#include "replay_test_util.h"

#include "pty_test_util.h"
#include "server/output_credit.h"
#include "support/process_group.h"

#include <random>
#include <sys/ioctl.h>

namespace replay_flow_test {

using namespace replay_test;

namespace {

// Writes `count` records of about `pad` bytes as fast as it can, a stderr
// line every `err_every` records, then exits. With `wait_for_go` it first
// waits for one line from the client.
std::string flood_agent(const Daemon &d, int count, int pad, int err_every = 0,
                        double pause_every_200 = 0, bool wait_for_go = false) {
    std::string body = "import sys, time\n"
                       "out = sys.stdout\n";
    if (wait_for_go) body += "sys.stdin.readline()\n";
    body += "pad = 'x' * " + std::to_string(pad) +
            "\n"
            "for i in range(" +
            std::to_string(count) +
            "):\n"
            "    out.write('{\"n\":%d,\"p\":\"%s\"}\\n' % (i, pad))\n";
    if (err_every > 0)
        body += "    if i % " + std::to_string(err_every) +
                " == 0:\n"
                "        out.flush(); sys.stderr.write('err %d\\n' % i); sys.stderr.flush()\n";
    if (pause_every_200 > 0)
        body += "    if i % 200 == 0:\n"
                "        out.flush(); time.sleep(" +
                std::to_string(pause_every_200) + ")\n";
    body += "out.flush()\n";
    return write_script(d, "flood.py", body);
}

std::string expected_line(int n, int pad) {
    return "{\"n\":" + std::to_string(n) + ",\"p\":\"" + std::string(pad, 'x') + "\"}";
}

// The agent records the daemon has logged, as a probe's welcome tells; none
// when no probe got a welcome. A record is logged and offered to the owner
// under one lock: every record counted here was offered.
std::optional<uint64_t> logged_records(const Daemon &d) {
    auto w = pty_test::probe(d);
    if (!w || tag_of(*w) != "welcome") return std::nullopt;
    return u64(w->at("rx").at("hwm"));
}

std::string expected_stderr(int count, int every) {
    std::string s;
    for (int i = 0; i < count; i += every)
        s += "err " + std::to_string(i) + "\n";
    return s;
}

} // namespace

TEST(CatchUp, SlowReaderIsCaughtUpAndNeverLetGo) {
    auto d = start_agent_daemon({{"VELMAR_DORVANE_CLIENT_STALL_MS", "2000"}});
    ASSERT_TRUE(d);
    const int kCount = 40'000, kPad = 200;
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    // The agent starts only on the line sent after the attach: records
    // written before it would make the attach a reattach instead.
    ASSERT_TRUE(spawn(*c, {"/usr/bin/python3", flood_agent(*d, kCount, kPad, 1000, 0, true)}));
    ASSERT_TRUE(c->send_line(attach_line(0, 0)));
    ASSERT_TRUE(c->send_line(R"({"t":"send","line":"{}"})"));
    // The client takes nothing until it has fallen behind, however fast
    // the machine lets it read: until the daemon has offered it more
    // records than it can have written to the socket and still hold
    // queued. Every record's frame carries its pad, so the socket holds at
    // most one whole record per kPad bytes; it is counted after the probe,
    // as it only grows while nothing is read.
    const int fd = c->fd();
    std::optional<uint64_t> logged;
    uint64_t bound = 0;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            logged = logged_records(*d);
            int waiting = 0;
            if (!logged || ::ioctl(fd, FIONREAD, &waiting) != 0) return false;
            bound = static_cast<uint64_t>(waiting) / kPad + output_credit::kMaxQueuedFrames;
            return *logged > bound || *logged == static_cast<uint64_t>(kCount);
        },
        60s))
        << "records logged: " << (logged ? std::to_string(*logged) : "none");
    ASSERT_GT(*logged, bound) << "every record fitted in the socket and the queue";
    // Read slowly from here on, about 4 MB/s at most: the catch-ups that
    // follow take a while, and a client that keeps taking what it is given
    // is never let go, however long it stays behind.
    SlowReader reader(*c);
    StreamCheck seen;
    while (!seen.exited || seen.stderr_bytes.size() < expected_stderr(kCount, 1000).size()) {
        auto line = reader.next(8192, 2ms);
        ASSERT_TRUE(line) << "stream ended after record " << seen.rx;
        auto v = json::parse(*line);
        ASSERT_TRUE(seen.take(v.as_object()));
    }
    ASSERT_EQ(seen.lines.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; i += 997)
        ASSERT_EQ(seen.lines[static_cast<size_t>(i)], expected_line(i, kPad));
    EXPECT_EQ(seen.stderr_bytes, expected_stderr(kCount, 1000));
    const std::string err = d->stderr_text();
    EXPECT_EQ(err.find("letting go"), std::string::npos) << err;
    EXPECT_NE(err.find("dorvane: catching up a client that fell behind at record "),
              std::string::npos)
        << err;
}

TEST(CatchUp, ClientThatTakesNothingIsLetGoAfterTheStallBudget) {
    struct Case {
        const char *name;
        bool attach_before_output; // behind while live, or during its replay
        const char *expected;
    };
    const Case cases[] = {
        {"live", true,
         "dorvane: letting go of a client that took nothing for 400 ms after falling behind\n"},
        {"reattach", false,
         "dorvane: letting go of a reattaching client that took nothing for 400 ms while its "
         "reattach was being written\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        auto d = start_agent_daemon(
            {{"VELMAR_DORVANE_CLIENT_STALL_MS", "400"}, {"VELMAR_DORVANE_REPLAY_STALL_MS", "400"}});
        ASSERT_TRUE(d);
        // 12 MB of records: more than the credit, the queue and the socket
        // buffers hold together.
        auto c = become_owner(*d);
        ASSERT_TRUE(c);
        if (tc.attach_before_output) {
            // The agent starts only on the line sent after the attach, so
            // the client is live before the first record.
            ASSERT_TRUE(spawn(*c, {"/usr/bin/python3", flood_agent(*d, 60'000, 200, 0, 0, true)}));
            ASSERT_TRUE(c->send_line(attach_line(0, 0)));
            ASSERT_TRUE(c->send_line(R"({"t":"send","line":"{}"})"));
        } else {
            ASSERT_TRUE(spawn(*c, {"/usr/bin/python3", flood_agent(*d, 60'000, 200)}));
            // Wait for the whole flood to be logged, then reattach.
            json::object welcome;
            for (int i = 0; i < 3000; ++i) {
                c.reset();
                c = become_owner(*d, &welcome);
                ASSERT_TRUE(c);
                if (!welcome.at("exit").is_null()) break;
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_FALSE(welcome.at("exit").is_null());
            ASSERT_TRUE(c->send_line(attach_line(0, 0)));
        }
        // Take nothing: the daemon gives up on the client and closes it.
        EXPECT_TRUE(d->wait_for_stderr(tc.expected, 60s)) << d->stderr_text();
        EXPECT_TRUE(c->wait_closed(60s));
        const std::string err = d->stderr_text();
        EXPECT_EQ(err.find("letting go"), err.rfind("letting go")) << "let go twice: " << err;

        // The records are still there for the next client. The short stall
        // budget holds for this reader too, and a loaded machine can pause
        // it past the budget: when it is let go, it reattaches from the last
        // record it took, as any client would.
        StreamCheck seen;
        for (int attaches = 0; !seen.exited && attaches < 50; ++attaches) {
            c.reset();
            c = become_owner(*d);
            ASSERT_TRUE(c);
            ASSERT_TRUE(c->send_line(attach_line(seen.rx, 0)));
            seen.live = false;
            while (!seen.exited) {
                auto f = c->recv_json();
                if (!f) break;
                ASSERT_TRUE(seen.take(*f));
            }
        }
        ASSERT_TRUE(seen.exited) << "after record " << seen.rx;
        EXPECT_EQ(seen.rx, 60'000u);
    }
}

TEST(Soak, EveryRecordAndStderrByteOnceAcrossManyReattaches) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    const int kCount = 60'000, kPad = 40, kErrEvery = 300;
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    ASSERT_TRUE(spawn(*c, {"/usr/bin/python3", flood_agent(*d, kCount, kPad, kErrEvery, 0.01)}));
    StreamCheck seen;
    std::mt19937 rng(11);
    int rounds = 0;
    for (; rounds < 2000 && !seen.exited; ++rounds) {
        if (!c) c = become_owner(*d);
        ASSERT_TRUE(c);
        seen.live = false;
        ASSERT_TRUE(c->send_line(attach_line(seen.rx, 0, seen.stderr_seq)));
        // Sometimes acknowledge what was seen, so the log and the ring
        // shrink under the stream.
        if (rounds % 3 == 0) {
            ASSERT_TRUE(c->send_line(R"({"t":"ack","rx":)" + std::to_string(seen.rx) +
                                     R"(,"tx":0,"stderr":)" + std::to_string(seen.stderr_seq) +
                                     "}"));
        }
        const auto until =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 40)(rng));
        while (std::chrono::steady_clock::now() < until && !seen.exited) {
            auto f = c->recv_json(5ms);
            if (!f) continue;
            ASSERT_FALSE(f->contains("gap")) << "the ring dropped unacknowledged stderr";
            ASSERT_TRUE(seen.take(*f)) << "round " << rounds;
        }
        c.reset(); // detach
    }
    // A loaded machine (the sanitizers, many tests at once) can leave the
    // rounds short of the end: the rest is taken in one attachment, and a
    // reader let go on a stall reattaches from the last record it took.
    for (int attaches = 0; !seen.exited && attaches < 50; ++attaches) {
        c = become_owner(*d);
        ASSERT_TRUE(c);
        seen.live = false;
        ASSERT_TRUE(c->send_line(attach_line(seen.rx, 0, seen.stderr_seq)));
        while (!seen.exited) {
            auto f = c->recv_json();
            if (!f) break;
            ASSERT_FALSE(f->contains("gap")) << "the ring dropped unacknowledged stderr";
            ASSERT_TRUE(seen.take(*f)) << "after record " << seen.rx;
        }
        c.reset();
    }
    EXPECT_TRUE(seen.exited);
    EXPECT_GT(rounds, 20);
    ASSERT_EQ(seen.lines.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(seen.lines[static_cast<size_t>(i)], expected_line(i, kPad));
    // Stderr written right before the exit may still be on its way.
    if (seen.stderr_bytes != expected_stderr(kCount, kErrEvery)) {
        c = become_owner(*d);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send_line(attach_line(seen.rx, 0, seen.stderr_seq)));
        for (auto &f : frames_until(*c, "live"))
            ASSERT_TRUE(seen.take(f));
    }
    EXPECT_EQ(seen.stderr_bytes, expected_stderr(kCount, kErrEvery));
    // A client that leaves while output is pushed to it may be let go for
    // its lost writer; none may be let go for being slow.
    EXPECT_EQ(d->stderr_text().find("took nothing"), std::string::npos) << d->stderr_text();
}

} // namespace replay_flow_test
