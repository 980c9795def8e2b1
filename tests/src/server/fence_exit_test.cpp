// An owner attached to a pipe-mode agent is told of the agent's exit before
// the fence's answer, whenever the exit was announced before the fence
// answered. The announcement only queues "exit" for the owner's writer;
// "fenced" goes onto the socket from the fence itself, past that queue, and
// the daemon ends right after it. A fence that answered as soon as the exit
// was announced lost the exit to an owner whose writer had not run yet (a
// loaded machine) or was still writing what came before it.

#include "platform/proc.h"
#include "pty_test_util.h"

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
};

Heard read_to_fenced(test_support::ControlClient &owner) {
    Heard heard;
    while (auto line = owner.recv_line()) {
        if (is_record(*line)) {
            ++heard.records;
            continue;
        }
        auto frame = json::parse(*line);
        const std::string tag = frame.is_object() ? tag_of(frame.as_object()) : *line;
        heard.tags += (heard.tags.empty() ? "" : " ") + tag;
        if (tag == "fenced") break;
    }
    return heard;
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
    struct Case {
        const char *name;
        std::string script;
        Ready ready;    // what shows the agent ready to be stopped
        int records;    // what it writes after that, before its exit
        bool read_late; // the owner reads nothing after its "fence" until the exit is announced
        bool replayed;  // the exit is announced before the owner attaches, and replayed to it
        int rounds;
    };
    const std::string program = "'" + test_support::first_thread_ends_path() + "'";
    const std::string ready = "echo '" + std::string(kReady) + "'; ";
    const Case cases[] = {
        {"ends on the stop", "exec sleep 1000", Ready::Spawned, 0, false, false, 1},
        {"its first thread ended, ends on the stop", "exec " + program, Ready::FirstThreadEnded, 0,
         false, false, 1},
        // The exit comes while the writer is still catching the owner up:
        // a fence that did not wait for it took the socket in between.
        {"writes records as it stops, read late",
         "trap '" + records(kRecords) + "; exit 0' TERM; " + ready + "sleep 1000 & wait",
         Ready::ReadyRecord, kRecords, true, false, 6},
        {"exit replayed to an owner that fences behind its attach", records(kRecords) + "; exit 0",
         Ready::Spawned, kRecords, false, true, 1},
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
                    if (is_record(*line) && line->find(R"(\"ready\")") != std::string::npos)
                        is_ready = true;
                }
                ASSERT_TRUE(owner->send_line(fence));
                // Meanwhile the writer stalls on the full socket, the records
                // and then "exit" waiting behind it, and the fence goes on.
                if (c.read_late) {
                    ASSERT_TRUE(exit_announced(*d)) << "the agent's exit was not announced";
                }
            }
            const Heard heard = read_to_fenced(*owner);
            EXPECT_EQ(heard.records, c.records);
            EXPECT_EQ(heard.tags, c.replayed ? "exit live fenced" : "exit fenced");
            auto status = d->wait_exit(60s);
            ASSERT_TRUE(status) << "the daemon did not end";
            EXPECT_EQ(describe(*status), "exit 0");
            if (::testing::Test::HasFailure()) return;
        }
    }
}

} // namespace fence_exit_test
