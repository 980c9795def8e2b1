// An owner attached to a pipe-mode agent is told of the agent's exit before
// the fence's answer, whenever the exit was announced before the fence
// answered. The announcement only queues "exit" for the owner's writer;
// "fenced" goes onto the socket from the fence itself, past that queue, and
// the daemon ends right after it. A fence that answered as soon as the exit
// was announced lost the exit to an owner whose writer had not run yet (a
// loaded machine) or was still writing what came before it.
//
// An owner that reads slowly after its "fence" is waited for as long as it
// keeps taking bytes: its writer, blocked on the full socket, is woken only
// once most of it has drained, and a fence that took that for an owner who
// stopped reading gave up on it and lost the exit. One that stops reading
// is given up on after half a second.

#include "platform/proc.h"
#include "pty_test_util.h"

#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace fence_exit_test {

namespace {

using namespace pty_test;
using test_support::describe;
using test_support::wait_until;

// Whether the daemon's probe says its agent's exit has been announced.
bool exit_announced(const Daemon &d) {
    return probe_until(d, [](const json::object &w) { return !w.at("exit").is_null(); });
}

bool is_record(const std::string &line) { return line.rfind(R"({"t":"frame",)", 0) == 0; }

// The record an agent writes once it is ready to be stopped.
constexpr std::string_view kReady = R"({"ready":true})";

// What an owner read up to "fenced" or the end of its stream: how many
// records, and the tags of the other frames in order.
struct Heard {
    int records = 0;
    std::string tags;
    // Whether the exit was seen announced before "fenced" was read.
    bool announced_first = false;

    // False for the frame that ends the reading: "fenced".
    bool add(const std::string &line) {
        if (is_record(line)) {
            ++records;
            return true;
        }
        auto frame = json::parse(line);
        const std::string tag = frame.is_object() ? tag_of(frame.as_object()) : line;
        tags += (tags.empty() ? "" : " ") + tag;
        return tag != "fenced";
    }
};

Heard read_to_fenced(test_support::ControlClient &owner) {
    Heard heard;
    while (auto line = owner.recv_line())
        if (!heard.add(*line)) break;
    return heard;
}

// The owner's own pace: 16 KiB each 50 ms, some 320 KB/s, far below what
// the daemon writes on any machine. Once `announced` is set, it reads on
// as fast as bytes come (`hurry`), or stops reading (`stop`), or keeps its
// pace. It reads up to "fenced" or the end of the stream; `last_read` is
// when its last read returned.
constexpr size_t kPacedReadBytes = 16'384;
constexpr auto kPacedReadEvery = 50ms;
enum class OnAnnounced { KeepPace, Hurry, Stop };

Heard read_paced(int fd, OnAnnounced then, const std::atomic<bool> &announced,
                 std::chrono::steady_clock::time_point &last_read) {
    Heard heard;
    std::string pending;
    auto next = std::chrono::steady_clock::now();
    std::vector<char> buf(kPacedReadBytes);
    for (;;) {
        if (then == OnAnnounced::Stop && announced) return heard;
        // Each read waits for what comes, as long as the daemon may take
        // to stop its agent and fence; the stream's end ends the reading.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0) break;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        last_read = std::chrono::steady_clock::now();
        if (n <= 0) break;
        pending.append(buf.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            const bool was_announced = announced;
            if (!heard.add(pending.substr(start, nl - start))) {
                heard.announced_first = was_announced;
                return heard;
            }
        }
        pending.erase(0, start);
        next += kPacedReadEvery;
        if (then != OnAnnounced::Hurry || !announced) std::this_thread::sleep_until(next);
    }
    return heard;
}

// The agent's records the daemon's frame log holds once it has ended: what
// the agent wrote before its end, however far its stop let it get.
int logged_records(const Daemon &d) {
    std::ifstream log(d.log_dir() + "/frames.jsonl");
    int n = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find(R"("d":"rx")") != std::string::npos) ++n;
    return n;
}

// `sh` text that writes `n` records of some 760 bytes each.
std::string records(int n) {
    return "i=0; while [ $i -lt " + std::to_string(n) + R"( ]; do printf "{\"n\":%d,\"p\":\")" +
           std::string(700, 'p') + R"(\"}\n" $i; i=$((i+1)); done)";
}

} // namespace

TEST(FenceExit, AnAttachedOwnerGetsTheExitBeforeFenced) {
    // More than the owner's writer may hold queued (so it catches the owner
    // up from the frame log, taking the state lock the fence takes too),
    // and far more than its socket takes while it is not read.
    constexpr int kRecords = 3'000;
    enum class Ready { Spawned, FirstThreadEnded, ReadyRecord };
    enum class Read {
        AtOnce,
        Late,   // nothing after its "fence" until the exit is announced
        Slowly, // at its own pace after its "fence"
        Stops,  // at its own pace, then nothing from some point on
    };
    struct Case {
        const char *name;
        std::string script;
        Ready ready; // what shows the agent ready to be stopped
        bool writes; // it writes records after that, before its exit
        Read read;
        bool replayed; // the exit is announced before the owner attaches, and replayed to it
        int rounds;
    };
    const std::string program = "'" + test_support::first_thread_ends_path() + "'";
    const std::string ready = "echo '" + std::string(kReady) + "'; ";
    const std::string writes_as_it_stops =
        "trap '" + records(kRecords) + "; exit 0' TERM; " + ready + "sleep 1000 & wait";
    const Case cases[] = {
        {"ends on the stop", "exec sleep 1000", Ready::Spawned, false, Read::AtOnce, false, 1},
        {"its first thread ended, ends on the stop", "exec " + program, Ready::FirstThreadEnded,
         false, Read::AtOnce, false, 1},
        // The exit comes while the writer is still catching the owner up:
        // a fence that did not wait for it took the socket in between.
        {"writes records as it stops, read late", writes_as_it_stops, Ready::ReadyRecord, true,
         Read::Late, false, 6},
        // Seconds of reading: its writer, blocked on the full socket, hears
        // of it only each time most of the socket has drained.
        {"writes records as it stops, read slowly", writes_as_it_stops, Ready::ReadyRecord, true,
         Read::Slowly, false, 1},
        {"writes records as it stops, stops reading", writes_as_it_stops, Ready::ReadyRecord, true,
         Read::Stops, false, 1},
        {"exit replayed to an owner that fences behind its attach", records(kRecords) + "; exit 0",
         Ready::Spawned, true, Read::AtOnce, true, 1},
    };
    for (const Case &c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            auto d = test_support::start_agent_daemon();
            ASSERT_TRUE(d);
            auto owner = become_owner(*d);
            ASSERT_TRUE(owner);
            auto spawned = spawn(*owner, {"/bin/sh", "-c", c.script});
            ASSERT_TRUE(spawned);
            const auto pid = static_cast<pid_t>(agent_pid(*spawned));
            if (c.ready == Ready::FirstThreadEnded) {
                ASSERT_TRUE(wait_until([&] {
                    auto st = platform::proc::read_stat(pid);
                    return st && st->zombie() && st->running();
                })) << "the program's first thread did not end";
            }
            const std::string attach = R"({"t":"attach","fromRx":0,"fromTx":0})";
            const std::string fence = R"({"t":"fence"})";
            // Records the owner read before its "fence".
            int before = 0;
            if (c.replayed) {
                ASSERT_TRUE(exit_announced(*d)) << "the agent's exit was not announced";
                ASSERT_TRUE(owner->send_raw(attach + "\n" + fence + "\n"));
            } else {
                // Attached, so that the exit reaches this connection live.
                ASSERT_TRUE(owner->send_line(attach));
                bool live = false, is_ready = c.ready != Ready::ReadyRecord;
                while (!live || !is_ready) {
                    auto line = owner->recv_line();
                    ASSERT_TRUE(line)
                        << "no \"live\" or the agent was not ready (live: " << live << ")";
                    if (*line == R"({"t":"live"})") live = true;
                    if (is_record(*line)) ++before;
                    if (is_record(*line) && line->find(R"(\"ready\")") != std::string::npos)
                        is_ready = true;
                }
                ASSERT_TRUE(owner->send_line(fence));
            }
            Heard heard;
            std::chrono::steady_clock::time_point last_read;
            if (c.read == Read::AtOnce) {
                heard = read_to_fenced(*owner);
            } else {
                // The agent writes nothing more until it is stopped: the
                // paced reading begins with nothing read ahead of it.
                ASSERT_EQ(owner->buffered(), 0u);
                // Read late, the writer is still catching the owner up from
                // the frame log, the records and then "exit" waiting behind
                // its full socket, when the exit is announced and the fence
                // goes on.
                // Looks until the exit is announced or the reading is over:
                // a daemon that has answered and ended is not looked for.
                std::atomic<bool> announced = false;
                std::jthread prober([&](std::stop_token reading_over) {
                    while (!reading_over.stop_requested() && !announced) {
                        auto probe = test_support::ControlClient::connect(d->socket_path(), 1s);
                        auto w = probe ? probe->hello(d->token(), true) : std::nullopt;
                        if (w && w->contains("exit") && !w->at("exit").is_null()) announced = true;
                        std::this_thread::sleep_for(10ms);
                    }
                });
                heard = read_paced(owner->fd(),
                                   c.read == Read::Late    ? OnAnnounced::Hurry
                                   : c.read == Read::Stops ? OnAnnounced::Stop
                                                           : OnAnnounced::KeepPace,
                                   announced, last_read);
            }
            auto status = d->wait_exit(60s);
            const auto ended = std::chrono::steady_clock::now();
            ASSERT_TRUE(status) << "the daemon did not end";
            EXPECT_EQ(describe(*status), "exit 0");
            if (c.read == Read::Stops) {
                // Given up on once it has taken nothing for half a second,
                // no sooner: its last reads finished a piece the daemon had
                // queued at most 150 ms (four reads of 16 KiB) before the
                // last one. It stopped once the exit was announced, as the
                // fence began to wait for it: not later than the budgets of
                // an owner that stopped reading always were (0.5 s for the
                // exit, 3 s for the socket, 3 s for "fenced"), with room for
                // a loaded machine's flush of the frame log, and far from
                // the 30 s a reading owner gets. (A stop so slow that the
                // owner read "fenced" before the exit was announced tells
                // nothing.)
                if (heard.tags.empty()) {
                    const auto waited = ended - last_read;
                    EXPECT_GE(waited, 300ms);
                    EXPECT_LE(waited, 10s);
                }
                EXPECT_LE(heard.records, logged_records(*d) - before);
            } else {
                // The agent may be stopped before it has written them all
                // (a slow machine): the owner gets what it wrote. "exit"
                // comes before "fenced" whenever it was announced before the
                // fence answered; an agent whose stop outlasted the fence's
                // wait for its exit (a loaded machine) is answered without.
                const int written = c.writes ? logged_records(*d) - before : 0;
                if (c.writes) {
                    EXPECT_GT(written, 0);
                }
                EXPECT_EQ(heard.records, written);
                if (c.read == Read::AtOnce || heard.announced_first || heard.tags != "fenced") {
                    EXPECT_EQ(heard.tags, c.replayed ? "exit live fenced" : "exit fenced");
                }
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

} // namespace fence_exit_test
