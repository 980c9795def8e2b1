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
// stopped reading gave up on it and lost the exit. Pauses of its own (a
// loaded machine, a collector) are waited out as long as they are shorter
// than three seconds; one that stops reading is given up on after three
// seconds, and then gets nothing more, "fenced" included.
//
// An agent that has ended may have its exit announced late: its last
// records are logged and the log synced first (slow on a loaded machine),
// and the drain waits out a job of its own that keeps its output open. A
// fence that stopped waiting for the announcement three seconds after the
// stop wrote "fenced" past what the owner's writer still had, the records
// it was catching the owner up on and the exit.

#include "platform/proc.h"
#include "pty_test_util.h"

#include <atomic>
#include <csignal>
#include <map>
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
    // Every frame heard, by tag ("frame" for the records), and the last
    // record's "seq".
    std::map<std::string, int> by_tag;
    uint64_t last_seq = 0;
    // Whether the exit was seen announced before "fenced" was read.
    bool announced_first = false;

    // False for the frame that ends the reading: "fenced".
    bool add(const std::string &line) {
        boost::system::error_code ec;
        auto frame = json::parse(line, ec);
        const std::string tag = !ec && frame.is_object() ? tag_of(frame.as_object()) : line;
        ++by_tag[tag];
        if (is_record(line)) {
            ++records;
            const auto *seq =
                !ec && frame.is_object() ? frame.as_object().if_contains("seq") : nullptr;
            if (seq && seq->is_number()) last_seq = seq->to_number<uint64_t>();
            return true;
        }
        tags += (tags.empty() ? "" : " ") + tag;
        return tag != "fenced";
    }
};

// How the owner's reading went, besides what it heard.
struct Reading {
    // When its last read returned.
    std::chrono::steady_clock::time_point last_read;
    // The longest it went without asking for bytes: from a read's return to
    // the next look for more, its own pause and whatever the machine added
    // to it.
    std::chrono::steady_clock::duration longest_own_gap{};

    // Counts the gap from the last read's return to now, a look for more.
    void looking(bool read_once) {
        if (read_once)
            longest_own_gap =
                std::max(longest_own_gap, std::chrono::steady_clock::now() - last_read);
    }
};

// What the owner heard and how it read, for a failure message.
std::string what_it_heard(const Heard &heard, const Reading &reading) {
    std::string out = "the owner heard";
    for (const auto &[tag, n] : heard.by_tag) {
        out += " " + std::to_string(n) + " \"" + tag + "\"";
        if (tag == "frame") out += " (the last seq " + std::to_string(heard.last_seq) + ")";
        out += ",";
    }
    if (heard.by_tag.empty()) out += " nothing,";
    out += " the others in the order \"" + heard.tags + "\"; its longest gap between reads was " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(reading.longest_own_gap)
                   .count()) +
           " ms";
    return out;
}

Heard read_to_fenced(test_support::ControlClient &owner, Reading &reading) {
    Heard heard;
    bool read_once = false;
    for (;;) {
        reading.looking(read_once);
        auto line = owner.recv_line();
        reading.last_read = std::chrono::steady_clock::now();
        read_once = true;
        if (!line || !heard.add(*line)) break;
    }
    return heard;
}

// An owner's own pace: `burst` bytes taken each `every`, in reads of at
// most 16 KiB. Far below what the daemon writes on any machine.
struct Pace {
    size_t burst;
    std::chrono::milliseconds every;
};
// 16 KiB each 50 ms, some 320 KB/s.
constexpr Pace kSteadyPace{16'384, 50ms};
// 64 KiB, then a pause of 0.6 s: longer than half a second, far shorter
// than the three seconds a fence waits for an owner that takes nothing.
constexpr Pace kPausingPace{65'536, 600ms};
constexpr size_t kReadBytes = 16'384;

// Once `announced` is set, the owner reads on as fast as bytes come
// (`Hurry`), or stops reading (`Stop`), or pauses for longer than a fence
// waits for an owner that takes nothing, then reads on at its pace
// (`PausePastTheBudget`), or keeps its pace.
enum class OnAnnounced { KeepPace, Hurry, Stop, PausePastTheBudget };
constexpr auto kPastTheBudget = 3500ms;

// Reads at `pace` up to "fenced" or the end of the stream.
Heard read_paced(int fd, Pace pace, OnAnnounced then, const std::atomic<bool> &announced,
                 Reading &reading) {
    Heard heard;
    std::string pending;
    auto next = std::chrono::steady_clock::now();
    std::vector<char> buf(kReadBytes);
    size_t in_burst = 0;
    bool read_once = false, paused = false;
    for (;;) {
        if (then == OnAnnounced::Stop && announced) return heard;
        if (then == OnAnnounced::PausePastTheBudget && announced && !paused) {
            paused = true;
            std::this_thread::sleep_for(kPastTheBudget);
            next = std::chrono::steady_clock::now();
        }
        reading.looking(read_once);
        // Each read waits for what comes, as long as the daemon may take
        // to stop its agent and fence; the stream's end ends the reading.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0) break;
        const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), pace.burst - in_burst), 0);
        reading.last_read = std::chrono::steady_clock::now();
        read_once = true;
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
        in_burst += static_cast<size_t>(n);
        if (in_burst < pace.burst) continue;
        in_burst = 0;
        next += pace.every;
        if (then != OnAnnounced::Hurry || !announced) std::this_thread::sleep_until(next);
    }
    return heard;
}

// Sets `announced` once the daemon's probe says the agent's exit has been
// announced; looks until then or until it is stopped (the reading over: a
// daemon that has answered and ended is not looked for).
std::jthread watch_announcement(const Daemon &d, std::atomic<bool> &announced) {
    return std::jthread([&d, &announced](std::stop_token reading_over) {
        while (!reading_over.stop_requested() && !announced) {
            auto probe = test_support::ControlClient::connect(d.socket_path(), 1s);
            auto w = probe ? probe->hello(d.token(), true) : std::nullopt;
            if (w && w->contains("exit") && !w->at("exit").is_null()) announced = true;
            std::this_thread::sleep_for(10ms);
        }
    });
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

// An agent that says it is ready, then, stopped, writes `n` records and
// exits.
std::string writes_as_it_stops(int n) {
    return "trap '" + records(n) + "; exit 0' TERM; echo '" + std::string(kReady) +
           "'; sleep 1000 & wait";
}

// As writes_as_it_stops, after it has started a job in a session of its
// own, which keeps the agent's output open and which no stop ends: its
// exit is announced only once the drain stall has passed since its last
// record. The job's pid comes first, as the record {"job":<pid>}, once the
// job has left the agent's group (it says its pid from its new session).
std::string writes_as_it_stops_leaving_a_job(int n) {
    return R"(exec 3>&1; j=$(setsid sh -c 'echo $$; exec sleep 1000 >&3 3>&-' &); exec 3>&-; )"
           R"(echo "{\"job\":$j}"; )" +
           writes_as_it_stops(n);
}

// The pid in a record {"job":<pid>}, if `line` is one.
std::optional<int32_t> job_of(const std::string &line) {
    if (!is_record(line) || line.find(R"(\"job\")") == std::string::npos) return std::nullopt;
    boost::system::error_code ec;
    auto frame = json::parse(line, ec);
    if (ec || !frame.is_object() || !frame.as_object().at("line").is_string()) return std::nullopt;
    auto record = json::parse(frame.as_object().at("line").as_string(), ec);
    if (ec || !record.is_object()) return std::nullopt;
    const auto *pid = record.as_object().if_contains("job");
    if (!pid || !pid->is_number()) return std::nullopt;
    return pid->to_number<int32_t>();
}

// Ends the agent's job when the round ends, however it ends: held from the
// moment its number is learnt, while it runs.
struct JobGuard {
    test_support::HeldGroup held;
    JobGuard() = default;
    JobGuard(const JobGuard &) = delete;
    JobGuard &operator=(const JobGuard &) = delete;
    ~JobGuard() {
        if (held.signal(SIGKILL)) (void)wait_until([&] { return held.gone(); }, 10s);
    }
};

// Attaches `owner`, so that the exit reaches it live, and reads until
// "live" and, where `ready_record`, until the agent's ready record; the
// number of records read, or none when they did not come. A job the agent
// names before it is ready is held in `job`.
std::optional<int> attach_until_ready(test_support::ControlClient &owner, bool ready_record = true,
                                      JobGuard *job = nullptr) {
    if (!owner.send_line(R"({"t":"attach","fromRx":0,"fromTx":0})")) return std::nullopt;
    int records = 0;
    bool live = false, ready = !ready_record;
    while (!live || !ready) {
        auto line = owner.recv_line();
        if (!line) return std::nullopt;
        if (*line == R"({"t":"live"})") live = true;
        if (is_record(*line)) ++records;
        if (is_record(*line) && line->find(R"(\"ready\")") != std::string::npos) ready = true;
        if (auto pid = job_of(*line); pid && job)
            job->held = test_support::HeldGroup::of_lineage(*pid);
    }
    return records;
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
        Stops,  // at its own pace, then nothing from some point on
        Pauses, // at its own pace, with a pause longer than the fence waits
    };
    struct Case {
        const char *name;
        std::string script;
        Ready ready; // what shows the agent ready to be stopped
        bool writes; // it writes records after that, before its exit
        Read read;
        bool replayed; // the exit is announced before the owner attaches, and replayed to it
        // A job of the agent's own keeps its output open after its end, so
        // that its exit is announced only once the drain stall has passed,
        // long after the stop: the owner gets it all the same.
        bool job_keeps_output;
        int rounds;
    };
    const std::string program = "'" + test_support::first_thread_ends_path() + "'";
    const Case cases[] = {
        {"ends on the stop", "exec sleep 1000", Ready::Spawned, false, Read::AtOnce, false, false,
         1},
        {"its first thread ended, ends on the stop", "exec " + program, Ready::FirstThreadEnded,
         false, Read::AtOnce, false, false, 1},
        // The exit comes while the writer is still catching the owner up:
        // a fence that did not wait for it took the socket in between.
        {"writes records as it stops, read late", writes_as_it_stops(kRecords), Ready::ReadyRecord,
         true, Read::Late, false, false, 6},
        {"writes records as it stops, stops reading", writes_as_it_stops(kRecords),
         Ready::ReadyRecord, true, Read::Stops, false, false, 1},
        // Given up on during its pause, it gets nothing more: a fence that
        // answered once it read again put "fenced" ahead of "exit".
        {"writes records as it stops, pauses past the budget", writes_as_it_stops(kRecords),
         Ready::ReadyRecord, true, Read::Pauses, false, false, 1},
        {"exit replayed to an owner that fences behind its attach", records(kRecords) + "; exit 0",
         Ready::Spawned, true, Read::AtOnce, true, false, 1},
        // Its exit is announced seconds after the fence stopped it: a fence
        // that answered three seconds after the stop wrote "fenced" without
        // the exit, and past the records a slow owner was still due.
        {"writes records as it stops, its exit announced late, read at once",
         writes_as_it_stops_leaving_a_job(kRecords), Ready::ReadyRecord, true, Read::AtOnce, false,
         true, 1},
        {"writes records as it stops, its exit announced late, read late",
         writes_as_it_stops_leaving_a_job(kRecords), Ready::ReadyRecord, true, Read::Late, false,
         true, 1},
    };
    for (const Case &c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            // With a job keeping its output, the agent's exit is announced
            // 8 s after its last record: well past the 3 s for which a
            // fence waits for any agent's exit after its stop, which itself
            // takes up to 2 s.
            auto d = c.job_keeps_output ? test_support::start_agent_daemon(
                                              {{"VELMAR_DORVANE_RX_DRAIN_STALL_MS", "8000"}})
                                        : test_support::start_agent_daemon();
            ASSERT_TRUE(d);
            JobGuard job;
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
            } else if (c.ready == Ready::ReadyRecord) {
                const auto read = attach_until_ready(*owner, true, &job);
                ASSERT_TRUE(read) << "no \"live\" or the agent was not ready";
                if (c.job_keeps_output) {
                    ASSERT_TRUE(job.held.held()) << "the agent named no job";
                }
                before = *read;
                ASSERT_TRUE(owner->send_line(fence));
            } else {
                ASSERT_TRUE(attach_until_ready(*owner, false)) << "no \"live\"";
                ASSERT_TRUE(owner->send_line(fence));
            }
            Heard heard;
            Reading reading;
            if (c.read == Read::AtOnce) {
                heard = read_to_fenced(*owner, reading);
            } else {
                // The agent writes nothing more until it is stopped: the
                // paced reading begins with nothing read ahead of it.
                ASSERT_EQ(owner->buffered(), 0u);
                // Read late, the writer is still catching the owner up from
                // the frame log, the records and then "exit" waiting behind
                // its full socket, when the exit is announced and the fence
                // goes on.
                std::atomic<bool> announced = false;
                const auto prober = watch_announcement(*d, announced);
                heard = read_paced(owner->fd(), kSteadyPace,
                                   c.read == Read::Late    ? OnAnnounced::Hurry
                                   : c.read == Read::Stops ? OnAnnounced::Stop
                                                           : OnAnnounced::PausePastTheBudget,
                                   announced, reading);
            }
            auto status = d->wait_exit(60s);
            const auto ended = std::chrono::steady_clock::now();
            ASSERT_TRUE(status) << "the daemon did not end";
            EXPECT_EQ(describe(*status), "exit 0");
            if (c.read == Read::Stops) {
                // Given up on once it has taken nothing for three seconds,
                // no sooner: its last reads finished a piece the daemon had
                // queued at most 150 ms (four reads of 16 KiB) before the
                // last one. It stopped once the exit was announced, as the
                // fence began to wait for it: the daemon ends within the
                // budgets of an owner that stopped reading (3 s for the
                // exit, 3 s for the socket, 3 s for "fenced") and the sync
                // and compaction of its 2 MB frame log, which a loaded
                // machine stretches to seconds (3.1 to 3.6 s in all beside
                // 5,000 processes, but once 10.25 s), and long before the
                // 30 s a reading owner gets. (A stop so slow that the owner
                // read "fenced" before the exit was announced tells
                // nothing.)
                if (heard.tags.empty()) {
                    const auto waited = ended - reading.last_read;
                    EXPECT_GE(waited, 2500ms) << what_it_heard(heard, reading);
                    EXPECT_LE(waited, 20s) << what_it_heard(heard, reading);
                }
                EXPECT_LE(heard.records, logged_records(*d) - before)
                    << what_it_heard(heard, reading);
            } else if (c.read == Read::Pauses) {
                // Whether it was given up on or not, "fenced" comes only
                // after "exit".
                EXPECT_TRUE(heard.tags == "" || heard.tags == "exit" || heard.tags == "exit fenced")
                    << what_it_heard(heard, reading);
                EXPECT_LE(heard.records, logged_records(*d) - before)
                    << what_it_heard(heard, reading);
            } else {
                // The agent may be stopped before it has written them all
                // (a slow machine): the owner gets what it wrote. "exit"
                // comes before "fenced" whenever it was announced before the
                // fence answered; an agent not seen to end within the
                // fence's wait for its exit (a loaded machine) is answered
                // without.
                const int written = c.writes ? logged_records(*d) - before : 0;
                if (c.writes) {
                    EXPECT_GT(written, 0);
                }
                EXPECT_EQ(heard.records, written) << what_it_heard(heard, reading);
                if (c.read == Read::AtOnce || heard.announced_first || heard.tags != "fenced") {
                    EXPECT_EQ(heard.tags, c.replayed ? "exit live fenced" : "exit fenced")
                        << what_it_heard(heard, reading);
                }
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// An owner that keeps reading after its "fence", whatever its pace and its
// pauses, gets every record the agent wrote as it stopped, "exit", then
// "fenced": slowly and steadily; in bursts with pauses longer than half a
// second; and while another connection, refused as busy, fences too, whose
// "fenced" must not end the daemon before the owner's. The verdict rests
// on the owner's own pace: a round in which the machine held the owner
// itself for two seconds (two thirds of what the fence waits for an owner
// that takes nothing, less the pieces the daemon counts its reading in)
// tells nothing and is run again.
TEST(FenceExit, AReadingOwnerGetsEveryRecordExitAndFencedThroughItsPauses) {
    constexpr auto kTellsNothingGap = 2s;
    constexpr int kAttempts = 5;
    struct Case {
        const char *name;
        int records;
        Pace pace;
        bool second_fence; // another connection, refused as busy, fences too
    };
    // The records are more than the owner's writer may hold queued (1 MiB),
    // so that it catches the owner up from the frame log.
    const Case cases[] = {
        {"16 KiB each 50 ms", 3'000, kSteadyPace, false},
        {"64 KiB, then a pause of 0.6 s", 1'500, kPausingPace, false},
        {"16 KiB each 50 ms, a refused connection fencing too", 3'000, kSteadyPace, true},
    };
    std::string untold;
    for (const Case &c : cases) {
        std::string gaps;
        bool told = false;
        for (int attempt = 0; attempt < kAttempts && !told; ++attempt) {
            SCOPED_TRACE(std::string(c.name) + ", attempt " + std::to_string(attempt));
            auto d = test_support::start_agent_daemon();
            ASSERT_TRUE(d);
            auto owner = become_owner(*d);
            ASSERT_TRUE(owner);
            ASSERT_TRUE(spawn(*owner, {"/bin/sh", "-c", writes_as_it_stops(c.records)}));
            const auto before = attach_until_ready(*owner);
            ASSERT_TRUE(before) << "no \"live\" or the agent was not ready";
            ASSERT_TRUE(owner->send_line(R"({"t":"fence"})"));
            ASSERT_EQ(owner->buffered(), 0u);
            std::atomic<bool> announced = false;
            auto prober = watch_announcement(*d, announced);
            // The refused connection fences once the owner's fence is under
            // way: its answer may come at once, the owner's only once it has
            // read everything before it.
            std::unique_ptr<test_support::ControlClient> refused;
            if (c.second_fence) {
                refused = test_support::ControlClient::connect(d->socket_path());
                ASSERT_TRUE(refused);
                auto answer = refused->hello(d->token());
                ASSERT_TRUE(answer);
                ASSERT_EQ(tag_of(*answer), "reject");
                ASSERT_TRUE(refused->send_line(R"({"t":"fence"})"));
            }
            Reading reading;
            const Heard heard =
                read_paced(owner->fd(), c.pace, OnAnnounced::KeepPace, announced, reading);
            prober.request_stop();
            auto status = d->wait_exit(60s);
            ASSERT_TRUE(status) << "the daemon did not end";
            EXPECT_EQ(describe(*status), "exit 0");
            const auto gap_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(reading.longest_own_gap);
            gaps += (gaps.empty() ? "" : ", ") + std::to_string(gap_ms.count()) + " ms";
            if (c.second_fence) {
                // Its stream: the refusal (read above), then "fenced".
                std::string tags;
                while (auto line = refused->recv_line(5s)) {
                    auto frame = json::parse(*line);
                    tags += (tags.empty() ? "" : " ") +
                            (frame.is_object() ? tag_of(frame.as_object()) : *line);
                }
                EXPECT_EQ(tags, "fenced") << "on the refused connection";
            }
            if (reading.longest_own_gap >= kTellsNothingGap) continue;
            told = true;
            EXPECT_EQ(heard.records, logged_records(*d) - *before) << what_it_heard(heard, reading);
            EXPECT_EQ(heard.tags, "exit fenced") << what_it_heard(heard, reading);
            if (::testing::Test::HasFailure()) return;
        }
        if (!told)
            untold += std::string(untold.empty() ? "" : "; ") + c.name + ": the owner's longest " +
                      "own gaps were " + gaps;
    }
    if (!untold.empty())
        GTEST_SKIP() << "the machine held the owner too long in every attempt (" << untold << ")";
}

} // namespace fence_exit_test
