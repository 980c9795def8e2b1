// A PTY agent through the real executable and its socket: spawn refusals,
// the launched process, attach snapshots, eviction, ordered and plain
// actions, and the exit.
#include "pty_test_util.h"

#include "base/base64.h"
#include "platform/proc.h"
#include "support/process_group.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sched.h>
#include <set>
#include <sys/wait.h>

namespace pty_daemon_test {

using namespace pty_test;

namespace {

// Sixty-four characters, the length a digest must have. B is in upper case but is a different
// value from A, so it serves as "another digest" and not as a case variant.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'B');

// Only the producer is quoted and escaped; the digest and the action are pasted in as given. The
// tests can therefore send control characters in a name or a malformed digest. Nothing here ties
// the digest to the action, so one digest may go with quite different actions.
std::string action_line(std::string_view producer, uint64_t seq, const std::string &digest,
                        const std::string &action) {
    return R"({"t":"pty_action","producerId":)" + json_quoted(producer) + R"(,"seq":)" +
           std::to_string(seq) + R"(,"digest":")" + digest + R"(","action":)" + action + "}";
}

// Takes raw bytes, not text already in base64: "abc" is sent as "YWJj".
std::string input_action(std::string_view bytes) {
    return R"({"kind":"input","b64":")" + base64::encode(bytes) + R"("})";
}

// An owner attached to a running PTY agent, past its snapshot and "live".
struct Attached {
    std::unique_ptr<ControlClient> client;
    json::object snapshot;
};

// Becomes the owner, sends the attach line and reads up to "live", so later reads on the client
// start with what follows the snapshot. A refused connection or send gives nullopt with no failure
// recorded here, so callers must assert on the result. Callers that already hold a client release
// it first.
std::optional<Attached> attach(const Daemon &d, const std::string &line = pty_attach_line({})) {
    Attached a;
    a.client = become_owner(d);
    if (!a.client || !a.client->send_line(line)) return std::nullopt;
    auto frames = frames_until(*a.client, "live");
    // Frames may have arrived without "live" among them, so the last one is checked too, and the
    // failure carries the daemon's stderr.
    if (frames.empty() || tag_of(frames.back()) != "live") {
        ADD_FAILURE() << "no live after " << frames.size() << " frames: "
                      << (frames.empty() ? "" : json::serialize(frames.back()).substr(0, 300))
                      << "\n"
                      << d.stderr_text();
        return std::nullopt;
    }
    for (auto &f : frames)
        if (tag_of(f) == "pty_snapshot") a.snapshot = f;
    // Not fatal: the caller still gets an Attached, with an empty snapshot, and the test is marked
    // as failed.
    EXPECT_FALSE(a.snapshot.empty()) << "no snapshot before live";
    return a;
}

// The next frame other than "pty_output".
std::optional<json::object> next_not_output(ControlClient &c, std::chrono::milliseconds t = 30s) {
    // The timeout applies to each frame and starts again after every skipped output frame, so a
    // steady stream of output can hold this call longer than `t`. An empty result means that no
    // frame came.
    for (;;) {
        auto f = c.recv_json(t);
        if (!f || tag_of(*f) != "pty_output") return f;
    }
}

// The immediate answer, then the announced outcome, each once.
void expect_answer_and_announcement(ControlClient &c, const std::string &answer,
                                    const std::string &announced) {
    // A frame that does not come leaves the vector shorter, so the comparison shows what was
    // missing. The order counts: the answer must come first. A third frame would go unnoticed
    // here; callers look for extras afterwards.
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i)
        if (auto f = next_not_output(c)) got.push_back(json::serialize(*f));
    EXPECT_EQ(got, (std::vector<std::string>{answer, announced}));
}

// Keeps the calling thread on the first processor it may use while it
// lives; a process started meanwhile, and every thread it starts, stays
// there.
class OnOneProcessor {
  public:
    // Works through inheritance: on Linux a new thread or child process takes over the affinity
    // mask of the thread that creates it, and exec keeps it. Whatever is to be pinned must
    // therefore be started while this object lives.
    OnOneProcessor() {
        CPU_ZERO(&saved_);
        if (::sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            // The processor is taken from the allowed mask and not assumed to be 0, which the test
            // may be barred from using. With 2 and 3 allowed, 2 is chosen.
            if (!CPU_ISSET(cpu, &saved_)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            // Stays false when either system call fails; callers must check pinned() before
            // relying on the placement.
            pinned_ = ::sched_setaffinity(0, sizeof(one), &one) == 0;
            return;
        }
    }
    ~OnOneProcessor() {
        // Restores the whole former mask of the calling thread, so the object must be destroyed on
        // the thread that made it. Processes started meanwhile keep the single processor.
        if (pinned_) ::sched_setaffinity(0, sizeof(saved_), &saved_);
    }
    // A copy would restore the mask a second time, possibly while the other object still counts on
    // the pin.
    OnOneProcessor(const OnOneProcessor &) = delete;
    OnOneProcessor &operator=(const OnOneProcessor &) = delete;
    bool pinned() const { return pinned_; }

  private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

} // namespace

// Each bad request must get its exact reply and a line on stderr, and must leave the daemon able
// to spawn afterwards.
TEST(PtySpawn, RefusesBadSpecificationsInOrderAndStartsNothing) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    struct Case {
        std::vector<std::string> argv;
        std::string extra;
        std::string message;
    };
    // Some entries break two rules at once to fix the order of the checks: an empty argv is
    // reported ahead of a windowsShell, even when both are present.
    const std::vector<Case> cases = {
        {{}, "", "PTY spawn specification has an empty argv"},
        {{}, R"("windowsShell":"cmd /c x")", "PTY spawn specification has an empty argv"},
        {{"/bin/true"},
         R"("windowsShell":"cmd /c x")",
         "a PTY spawn cannot run a cmd.exe command line"},
        {{"/bin/true"}, R"("cols":0,"rows":24)", "PTY rows and columns must be nonzero"},
        {{"/bin/true"}, R"("rows":0)", "PTY rows and columns must be nonzero"},
        {{"/bin/true"},
         R"("hostScope":{"base":"a","control":["b"]})",
         "a host scope needs the host's systemd, which only Linux has"},
    };
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    // All the refusals go over one connection, so this also shows that a bad specification does
    // not end it.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.extra);
        ASSERT_TRUE(c->send_line(pty_spawn_line(k.argv, R"({})", k.extra)));
        EXPECT_EQ(c->recv_line(), R"({"t":"spawnfailed","code":"invalid-spec","message":)" +
                                      json_quoted(k.message) + "}");
        EXPECT_TRUE(d->wait_for_stderr("dorvane: failed to spawn agent: " + k.message + "\n"));
    }
    // A successful spawn writes this file, so its absence shows that no refused request got that
    // far.
    EXPECT_FALSE(std::filesystem::exists(d->log_dir() + "/stamp.json"));
    // Nothing was recorded: a good spawn still goes ahead.
    EXPECT_TRUE(spawn_pty(*c, {"/bin/sleep", "60"}));
}

TEST(PtySpawn, RunsTheAgentAsTheDaemonsChildInItsOwnSessionWithExactlyItsEnvironment) {
    // The first variable is for the stage lines parsed further down. The second sits in the
    // daemon's environment only to show, in the comparison of environ, that it does not reach the
    // agent.
    auto d = start_agent_daemon({{"VELMAR_DORVANE_STARTUP_TRACE", ""}, {"LEAKED_VAR", "1"}});
    ASSERT_TRUE(d);
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_line(pty_spawn_line(
        {"/bin/sleep", "60"}, R"({"PATH":"/usr/bin:/bin","B":"two words","A":"","Z":"=x"})")));
    auto spawned = c->recv_json();
    ASSERT_TRUE(spawned && tag_of(*spawned) == "spawned");
    const auto pid = static_cast<pid_t>(agent_pid(*spawned));
    const std::string identity(spawned->at("processIdentity").at("startIdentity").as_string());

    // Released, the launcher replaces itself with the agent.
    const std::string proc = "/proc/" + std::to_string(pid);
    // The literal is split because "\060" would be read as one octal escape. The length of 13 is
    // 10 for the path, 1 for the NUL and 2 for "60"; without it the string would end at the NUL.
    // This has to hold before environ is read, since until the exec that file describes the
    // launcher.
    ASSERT_TRUE(file_holds(proc + "/cmdline", std::string("/bin/sleep\0"
                                                          "60",
                                                          13)));
    auto stat = platform::proc::read_stat(pid);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->ppid, d->pid());
    // Group and session both equal to the pid mean that the agent leads its own session, apart
    // from the daemon's.
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(::getsid(pid), pid);
    // Exactly the request's environment, in byte order of the names.
    EXPECT_EQ(slurp(proc + "/environ"),
              std::string("A=\0B=two words\0PATH=/usr/bin:/bin\0Z==x\0", 39));

    const std::string stamp = slurp(d->log_dir() + "/stamp.json");
    EXPECT_NE(stamp.find("\"agentPid\": " + std::to_string(pid)), std::string::npos) << stamp;
    EXPECT_NE(stamp.find("\"agentStartIdentity\": " + json_quoted(identity)), std::string::npos);
    EXPECT_NE(stamp.find("\"mode\": \"pty\""), std::string::npos);
    // The agent is still running, so no exit may be recorded yet.
    EXPECT_EQ(stamp.find("exitCode"), std::string::npos);

    // The start-up stages of a PTY spawn, in their order.
    std::vector<std::string> stages;
    // The prefix "dorvane-startup-trace " is 22 characters long, so the stage name runs from
    // position 22 to the next space. Only stages beginning with "pty-" are collected; other trace
    // lines are passed over.
    std::istringstream err(d->stderr_text());
    for (std::string line; std::getline(err, line);)
        if (line.starts_with("dorvane-startup-trace pty-"))
            stages.push_back(line.substr(22, line.find(' ', 22) - 22));
    EXPECT_EQ(stages,
              (std::vector<std::string>{"pty-spawn-request", "pty-launcher-spawned", "pty-identity",
                                        "pty-stamp", "pty-released", "pty-spawned"}));

    // A new owner is told of the agent.
    c.reset();
    json::object welcome;
    auto again = become_owner(*d, &welcome);
    ASSERT_TRUE(again);
    // The agent outlives the connection that spawned it, and the next owner learns of it from the
    // welcome alone, without attaching. Both high-water marks are 0 because sleep prints nothing
    // and no action was sent.
    EXPECT_EQ(u64(welcome.at("agentPid")), static_cast<uint64_t>(pid));
    EXPECT_TRUE(welcome.at("alive").as_bool());
    EXPECT_EQ(json::serialize(welcome.at("pty")),
              R"({"cols":80,"rows":24,"actionHwm":0,"outputHwm":0})");
    // One agent per daemon.
    ASSERT_TRUE(again->send_line(pty_spawn_line({"/bin/true"})));
    EXPECT_EQ(
        again->recv_line(),
        R"({"t":"spawnfailed","code":"busy","message":"dorvane already owns an agent spawn"})");
}

// Output numbers count chunks, not bytes: the five bytes of "hello" arrive as one chunk with the
// number 1.
TEST(PtyAttach, OutputWaitsForTheAttachAndTheSnapshotIsExact) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        spawn_pty(*c, {"/bin/sh", "-c", "printf hello; exec sleep 60"}, R"("cols":100,"rows":30)"));
    // Waits until the daemon holds the output. Without this the silence checked next would prove
    // nothing, as the shell might not have printed yet.
    ASSERT_TRUE(probe_until(*d, [](const json::object &w) {
        return w.contains("pty") && u64(w.at("pty").at("outputHwm")) == 1;
    }));
    // Retained, never pushed before an attach.
    EXPECT_TRUE(c->silent_for(300ms));

    ASSERT_TRUE(c->send_line(pty_attach_line({})));
    EXPECT_EQ(c->recv_line(),
              R"({"t":"pty_snapshot","cols":100,"rows":30,"actionHwm":0,"inputSeenOutputSeq":0,)"
              R"("inputBytes":0,"altAtBufferStart":false,"restoreAtBufferStart":"",)"
              R"("themeNotifyAtBufferStart":false,"outputStartSeq":1,"outputHwm":1,)"
              R"("output":[{"seq":1,"b64":"aGVsbG8="}],"exit":null})");
    EXPECT_EQ(c->recv_line(), R"({"t":"live"})");

    // At the high-water mark nothing is replayed; above it the client broke
    // the protocol.
    c.reset();
    // The client claims to have output up to 1, which is exactly the high-water mark, so the
    // replay is empty. The screen is asked for and still left out.
    auto at = attach(*d, pty_attach_line(1, R"("screen":true)"));
    ASSERT_TRUE(at);
    EXPECT_TRUE(at->snapshot.at("output").as_array().empty());
    EXPECT_FALSE(at->snapshot.contains("screen"));
    at.reset();
    auto above = become_owner(*d);
    ASSERT_TRUE(above);
    // The mark is 1, so claiming 2 names output that never existed. The daemon closes the
    // connection instead of replying.
    ASSERT_TRUE(above->send_line(pty_attach_line(2)));
    EXPECT_TRUE(above->wait_closed());
    EXPECT_TRUE(d->wait_for_stderr("dorvane: dropped a client that broke the protocol: PTY "
                                   "replay watermark exceeds high-water mark"));
}

TEST(PtyAttach, EvictedOutputIsDeclaredWithTheModesAndTheStatusReportInForce) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    // Modes and a status report, then 2 MiB that push them out of the
    // retained output.
    const std::string agent = write_script(*d, "evict.py",
                                           "import os, time\n"
                                           "os.write(1, b'\\x1b[?2004h\\x1b[?1049h')\n"
                                           "os.write(1, b'\\x1b]7501;state=busy\\x07')\n"
                                           "time.sleep(0.2)\n"
                                           "for i in range(2048): os.write(1, b'x' * 1024)\n"
                                           "time.sleep(60)\n");
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    ASSERT_TRUE(spawn_pty(*c, {"/usr/bin/python3", agent}));
    c.reset();
    // Reattaches until the filler has pushed the modes and the report out.
    uint64_t hwm = 0;
    // Polls with a 10 ms pause, so it waits at least 30 seconds before giving up. Each attached
    // client is released at the end of its round, before the next one becomes the owner.
    for (int i = 0; i < 3000; ++i) {
        auto a = attach(*d, pty_attach_line(std::nullopt, R"("screen":true)"));
        ASSERT_TRUE(a);
        const auto &s = a->snapshot;
        hwm = u64(s.at("outputHwm"));
        uint64_t retained = output_bytes(s).size();
        // The report is only kept once its chunk was evicted; what stays
        // retained then lacks less than one read of the full 1 MiB.
        if (s.contains("statusReport")) {
            const uint64_t start = u64(s.at("outputStartSeq"));
            // A start above 1 shows that chunks were dropped from the front, and the first
            // replayed chunk must carry that same number.
            EXPECT_GT(start, 1u);
            EXPECT_EQ(u64(s.at("output").as_array().front().at("seq")), start);
            // Whole chunks are evicted, so the total may fall short of the limit by less than one
            // read: it must lie above 1,032,192 and at most at 1,048,576 bytes.
            EXPECT_LE(retained, 1'048'576u);
            EXPECT_GT(retained, 1'048'576u - 16'384u);
            // The switch to the alternate screen was evicted but is still in force, so it has to
            // be declared beside the output. The restore string carries the sequences themselves,
            // for a client that starts from the retained part.
            EXPECT_TRUE(s.at("altAtBufferStart").as_bool());
            const std::string restore(s.at("restoreAtBufferStart").as_string());
            EXPECT_NE(restore.find("\x1b[?2004h"), std::string::npos) << restore;
            EXPECT_NE(restore.find("\x1b[?1049h"), std::string::npos) << restore;
            const auto &report = s.at("statusReport").as_object();
            EXPECT_EQ(b64_bytes(report.at("b64")), "\x1b]7501;state=busy\x07");
            // The report comes from a chunk before the retained range, so a client will not meet
            // it again in the replayed output.
            EXPECT_LT(u64(report.at("seq")), start);
            // The live model repaints the screen the evicted output drew.
            EXPECT_TRUE(s.contains("screen"));
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the filler never evicted the modes; output hwm " << hwm;
}

// A client that stops reading while the program writes a long clipboard
// string falls behind. An open string does not empty the retained output,
// so the output the client missed is still there when it reads again: it
// is caught up, not let go.
TEST(PtyCatchUp, AClientPausedInsideALongStringIsNotLetGo) {
    // No stall ends the pause, however slow the machine.
    auto d = start_agent_daemon({{"VELMAR_DORVANE_CLIENT_STALL_MS", "600000"}});
    ASSERT_TRUE(d);
    const std::string written = d->dir() + "/written";
    // Must match the 1536 writes of 1 KiB in the script below. At 1.5 MiB it is larger than the 1
    // MiB of output normally retained, so ordinary eviction would have lost part of it.
    constexpr size_t kPayload = 1536 * 1024;
    // Raw mode comes before "ready", so that the single input bytes arrive without a newline, are
    // not echoed and leave the output unaltered. The first read holds back the payload; the second
    // keeps the string open until the client has caught up. Only then does BEL close it.
    const std::string agent = write_script(*d, "clipboard.py",
                                           "import os, sys, time, tty\n"
                                           "tty.setraw(0)\n"
                                           "os.write(1, b'ready')\n"
                                           "os.read(0, 1)\n"
                                           "os.write(1, b'\\x1b]52;c;')\n"
                                           "for i in range(1536): os.write(1, b'A' * 1024)\n"
                                           "open(sys.argv[1], 'w').close()\n"
                                           "os.read(0, 1)\n"
                                           "os.write(1, b'\\x07done')\n"
                                           "time.sleep(60)\n");
    auto owner = become_owner(*d);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(spawn_pty(*owner, {"/usr/bin/python3", agent, written}));
    owner.reset();
    auto a = attach(*d);
    ASSERT_TRUE(a);
    ControlClient &c = *a->client;
    // Output goes on from the snapshot, whose own bytes are put into `out` first, because "ready"
    // may already be in there.
    uint64_t next = u64(a->snapshot.at("outputHwm")) + 1;
    std::string out = output_bytes(a->snapshot);
    // Takes frames until `done` holds; output must come without a gap.
    auto take_until = [&](auto done) {
        // The condition is tested before reading, so text that has already arrived needs no
        // further frame. False means that 60 seconds passed without a frame.
        while (!done()) {
            auto f = c.recv_json(60s);
            if (!f) return false;
            if (tag_of(*f) != "pty_output") {
                // The only other frame expected is the answer to an input; anything else is
                // reported and skipped.
                EXPECT_EQ(tag_of(*f), "pty_applied") << json::serialize(*f).substr(0, 300);
                continue;
            }
            EXPECT_EQ(u64(f->at("seq")), next);
            // Taken from the frame received and not merely counted up, so one gap is reported once
            // instead of failing every later frame.
            next = u64(f->at("seq")) + 1;
            out += b64_bytes(f->at("b64"));
        }
        return true;
    };
    auto holds = [&](std::string_view text) {
        return [&out, text] { return out.find(text) != std::string::npos; };
    };
    ASSERT_TRUE(take_until(holds("ready")));
    // One byte, "g", which ends the script's first read.
    ASSERT_TRUE(c.send_line(R"({"t":"pty_input","b64":"Zw=="})"));
    // Nothing is read until the program has written the whole payload.
    ASSERT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(written); }, 60s));
    const std::string before = "ready\x1b]52;c;";
    // The target is 12 bytes for "ready" and the opening sequence plus 1,572,864 of payload. The
    // string is still open here, so the missed output has to arrive before the terminator is
    // written.
    EXPECT_TRUE(take_until([&] { return out.size() >= before.size() + kPayload; }))
        << d->stderr_text();
    ASSERT_TRUE(c.send_line(R"({"t":"pty_input","b64":"Zw=="})"));
    // Written with \a because "\x07done" would take the "d" as a further hex digit. The Python
    // script can use \x07, where the escape has exactly two digits.
    EXPECT_TRUE(take_until(holds("\adone"))) << d->stderr_text();
    // Compared inside EXPECT_TRUE so that a failure prints the size and the last 16 bytes and not
    // megabytes of text.
    EXPECT_TRUE(out == before + std::string(kPayload, 'A') + "\adone")
        << out.size() << " bytes, ending "
        << testing::PrintToString(out.substr(out.size() - std::min<size_t>(out.size(), 16)));
    // Guards the test itself: had the client never fallen behind, the checks above would pass
    // without touching the catch-up.
    EXPECT_TRUE(d->wait_for_stderr("dorvane: catching up a client that fell behind at output "))
        << "the pause never made the client fall behind";
    EXPECT_EQ(d->stderr_text().find("letting go"), std::string::npos) << d->stderr_text();
}

TEST(PtyActions, OrderedActionsAnswerAtOnceAndAnnounceTheirOutcome) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto a0 = become_owner(*d);
    ASSERT_TRUE(a0);
    // The shell turns off echo and cat discards the input, so the actions cause no output of their
    // own.
    auto spawned = spawn_pty(*a0, {"/bin/sh", "-c", "stty raw -echo; exec cat >/dev/null"});
    ASSERT_TRUE(spawned);
    // The daemon collects the agent: it is held while it runs.
    const auto agent =
        test_support::HeldProcess::of_lineage(static_cast<int32_t>(agent_pid(*spawned)));
    a0.reset();
    auto a = attach(*d);
    ASSERT_TRUE(a);
    ControlClient &c = *a->client;

    // One byte over the limit of 65,536.
    const std::string big(65'537, 'x');
    struct Case {
        std::string name;
        std::string line;
        std::string immediate;
        std::string announced; // empty: nothing announced
    };
    // `rest` starts at the value of "status" and may add further fields, so it brings its own
    // quotes.
    auto result = [](std::string_view producer, uint64_t seq, std::string_view rest) {
        return R"({"t":"pty_action_result","producerId":")" + std::string(producer) +
               R"(","seq":)" + std::to_string(seq) + R"(,"status":)" + std::string(rest) + "}";
    };
    // The cases share one connection and build on each other, so their order matters. serverOrder
    // counts applied actions over all producers: 1 and 2 for "p", 3 for "t". inputBytes is a
    // running total: 3 after "abc", still 3 after the resize, 5 after "de". A rejected action does
    // not move its producer forward, so "q" is still expected at 1 after its failure.
    const std::vector<Case> cases = {
        // The owner's very first action: its announcement must not be lost.
        {"first action applied", action_line("p", 1, kDigestA, input_action("abc")),
         result("p", 1, R"("pending")"),
         result("p", 1, R"("applied","serverOrder":1,"inputBytes":3)")},
        {"resent with its digest", action_line("p", 1, kDigestA, input_action("abc")),
         result("p", 1, R"("applied","serverOrder":1,"inputBytes":3)"), ""},
        // Hex in either case is the same digest.
        {"resent with its digest in upper case",
         action_line("p", 1, std::string(64, 'A'), input_action("abc")),
         result("p", 1, R"("applied","serverOrder":1,"inputBytes":3)"), ""},
        {"resent with its digest in mixed case",
         action_line("p", 1, "aA" + std::string(62, 'a'), input_action("abc")),
         result("p", 1, R"("applied","serverOrder":1,"inputBytes":3)"), ""},
        {"resent with another digest", action_line("p", 1, kDigestB, input_action("abc")),
         result("p", 1, R"("rejected","code":"sequence-conflict")"), ""},
        {"skipping ahead", action_line("p", 3, kDigestA, input_action("z")),
         result("p", 3, R"("rejected","code":"sequence-gap","expectedSeq":2)"), ""},
        {"a resize in sequence",
         action_line("p", 2, kDigestA, R"({"kind":"resize","cols":90,"rows":20})"),
         result("p", 2, R"("pending")"),
         result("p", 2, R"("applied","serverOrder":2,"inputBytes":3)")},
        {"a new producer not at 1", action_line("q", 2, kDigestA, input_action("z")),
         result("q", 2, R"("rejected","code":"sequence-gap","expectedSeq":1)"), ""},
        {"input over 65536 bytes", action_line("q", 1, kDigestA, input_action(big)),
         result("q", 1, R"("rejected","code":"invalid-action")"), ""},
        {"after its failure", action_line("q", 2, kDigestA, input_action("z")),
         result("q", 2, R"("rejected","code":"sequence-gap","expectedSeq":1)"), ""},
        {"the failure resent", action_line("q", 1, kDigestA, input_action(big)),
         result("q", 1, R"("rejected","code":"invalid-action")"), ""},
        {"a resize to zero",
         action_line("r", 1, kDigestA, R"({"kind":"resize","cols":0,"rows":20})"),
         result("r", 1, R"("rejected","code":"invalid-action")"), ""},
        {"undecodable input", action_line("s", 1, kDigestA, R"({"kind":"input","b64":"QR=="})"),
         result("s", 1, R"("rejected","code":"invalid-action")"), ""},
        {"another producer", action_line("t", 1, kDigestA, input_action("de")),
         result("t", 1, R"("pending")"),
         result("t", 1, R"("applied","serverOrder":3,"inputBytes":5)")},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c.send_line(k.line));
        // Only the immediate answer is read here. An unexpected announcement would turn up as the
        // answer to the next case, or in the check for extra frames after the loop.
        if (k.announced.empty()) {
            EXPECT_EQ(json::serialize(*next_not_output(c)), k.immediate);
            continue;
        }
        expect_answer_and_announcement(c, k.immediate, k.announced);
    }
    {
        auto extra = next_not_output(c, 200ms);
        EXPECT_FALSE(extra) << json::serialize(*extra);
    }
    // The resize took effect.
    auto w = probe(*d);
    ASSERT_TRUE(w);
    EXPECT_EQ(u64(w->at("pty").at("cols")), 90u);
    EXPECT_EQ(u64(w->at("pty").at("rows")), 20u);
    // Three actions were applied, two from "p" and one from "t"; the rejected ones took no number.
    EXPECT_EQ(u64(w->at("pty").at("actionHwm")), 3u);

    // Once the agent is gone, what was queued fails for good.
    ASSERT_TRUE(agent.signal(SIGKILL));
    EXPECT_EQ(json::serialize(*next_not_output(c)),
              R"({"t":"pty_exit","code":1,"signal":"SIGKILL"})");
    // 3 is the next number for "p", so the action is still accepted as pending and fails only when
    // it is carried out.
    ASSERT_TRUE(c.send_line(action_line("p", 3, kDigestA, input_action("z"))));
    expect_answer_and_announcement(c, result("p", 3, R"("pending")"),
                                   result("p", 3, R"("rejected","code":"write-failed")"));
    // The failed action did not advance the sequence: 4 and 5 are both told that 3 is expected.
    for (uint64_t seq : {4, 5}) {
        ASSERT_TRUE(c.send_line(action_line("p", seq, kDigestA, input_action("z"))));
        EXPECT_EQ(json::serialize(*next_not_output(c)),
                  result("p", seq, R"("rejected","code":"sequence-gap","expectedSeq":3)"));
    }
    // Resending the failed action brings its final outcome at once, with no "pending" and no
    // second attempt announced.
    ASSERT_TRUE(c.send_line(action_line("p", 3, kDigestA, input_action("z"))));
    EXPECT_EQ(json::serialize(*next_not_output(c)),
              result("p", 3, R"("rejected","code":"write-failed")"));
}

// With every thread of the daemon on one processor, the worker and the
// announcer run as soon as the action is queued, ahead of the connection
// thread that submitted it; the answer must still come first.
TEST(PtyActions, PendingComesBeforeTheOutcomeOnOneProcessor) {
    // Declared outside the block so that the daemon outlives the pin. It is started inside and
    // stays on the one processor, while the test thread gets its own mask back.
    std::unique_ptr<Daemon> d;
    {
        OnOneProcessor pin;
        ASSERT_TRUE(pin.pinned());
        d = start_agent_daemon();
    }
    ASSERT_TRUE(d);
    {
        auto c = become_owner(*d);
        ASSERT_TRUE(c);
        ASSERT_TRUE(spawn_pty(*c, {"/bin/sh", "-c", "stty raw -echo; exec cat >/dev/null"}));
    }
    auto a = attach(*d);
    ASSERT_TRUE(a);
    ControlClient &c = *a->client;

    constexpr uint64_t kActions = 400;
    // Swapped pairs are counted, not failed one by one, so the result tells how often the order
    // was lost. Any other mismatch stops the test at once.
    uint64_t overtaken = 0;
    for (uint64_t seq = 1; seq <= kActions; ++seq) {
        ASSERT_TRUE(c.send_line(action_line("p", seq, kDigestA, input_action("x"))));
        const std::string head = R"({"t":"pty_action_result","producerId":"p","seq":)" +
                                 std::to_string(seq) + R"(,"status":)";
        const std::string pending = head + R"("pending"})";
        // With one producer sending one byte each time, sequence number, server order and total
        // input are equal: the 400th action reports 400 for all three.
        const std::string applied = head + R"("applied","serverOrder":)" + std::to_string(seq) +
                                    R"(,"inputBytes":)" + std::to_string(seq) + "}";
        std::vector<std::string> got;
        for (int i = 0; i < 2; ++i) {
            auto f = next_not_output(c);
            ASSERT_TRUE(f) << "action " << seq << " after " << got.size() << " frames\n"
                           << d->stderr_text();
            got.push_back(json::serialize(*f));
        }
        if (got == std::vector<std::string>{applied, pending}) {
            ++overtaken;
            continue;
        }
        ASSERT_EQ(got, (std::vector<std::string>{pending, applied})) << "action " << seq;
    }
    EXPECT_EQ(overtaken, 0u) << "of " << kActions << " outcomes came before their answer";
    {
        auto extra = next_not_output(c, 200ms);
        EXPECT_FALSE(extra) << json::serialize(*extra);
    }
    auto w = probe(*d);
    ASSERT_TRUE(w);
    EXPECT_EQ(u64(w->at("pty").at("actionHwm")), kActions) << "nothing was applied twice";
}

// A malformed identity costs the client its connection, unlike a bad action under a valid
// identity, which is merely rejected.
TEST(PtyActions, IdentityBreachesEndTheConnection) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    {
        auto c = become_owner(*d);
        ASSERT_TRUE(c);
        ASSERT_TRUE(spawn_pty(*c, {"/bin/sleep", "60"}));
    }
    // In order: an empty name, one over 128 bytes, an ASCII control character, a control character
    // encoded in UTF-8 (U+0085), the sequence numbers 0 and 2^64 - 1, a digest one character
    // short, and one of the right length with a character that is not hex.
    const std::vector<std::string> breaches = {
        action_line("", 1, kDigestA, input_action("x")),
        action_line(std::string(129, 'p'), 1, kDigestA, input_action("x")),
        action_line("p\x01", 1, kDigestA, input_action("x")),
        action_line("p\xc2\x85", 1, kDigestA, input_action("x")),
        action_line("p", 0, kDigestA, input_action("x")),
        action_line("p", 18'446'744'073'709'551'615u, kDigestA, input_action("x")),
        action_line("p", 1, std::string(63, 'a'), input_action("x")),
        action_line("p", 1, std::string(63, 'a') + "g", input_action("x")),
    };
    for (const auto &line : breaches) {
        SCOPED_TRACE(line);
        // Each breach closes its connection, so every line needs a new owner.
        auto c = become_owner(*d);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send_line(line));
        EXPECT_TRUE(c->wait_closed());
    }
    EXPECT_TRUE(d->wait_for_stderr("dorvane: dropped a client that broke the protocol: invalid "
                                   "ordered PTY action identity"));
    // The longest name and the largest sequence number are fine.
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    // Both values sit right at their limits: 128 bytes and 2^64 - 2. The answer is a sequence gap
    // because a new producer has to begin at 1, which shows that the identity itself was accepted.
    ASSERT_TRUE(c->send_line(action_line(std::string(128, 'p'), 18'446'744'073'709'551'614u,
                                         kDigestA, input_action("x"))));
    auto r = c->recv_json();
    ASSERT_TRUE(r);
    EXPECT_EQ(json::serialize(r->at("code")), R"("sequence-gap")");
}

TEST(PtyActions, PlainActionsShareTheNumberingAndFailuresAreOnlyLogged) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    // Without a terminal: no reply, one line.
    ASSERT_TRUE(c->send_line(R"({"t":"pty_resize","cols":80,"rows":24})"));
    EXPECT_TRUE(d->wait_for_stderr("dorvane: dropping a terminal action with no terminal\n"));
    ASSERT_TRUE(c->send_line(R"({"t":"pty_continue"})"));
    EXPECT_TRUE(c->silent_for(200ms));

    ASSERT_TRUE(spawn_pty(*c, {"/bin/sh", "-c", "stty raw -echo; exec cat >/dev/null"}));
    // Plain and ordered actions draw on one count. The ordered action takes number 3 without
    // showing it, so the next plain input is answered with 4.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {R"({"t":"pty_input","b64":"aGk="})", R"({"t":"pty_applied","seq":1})"},
        {R"({"t":"pty_resize","cols":81,"rows":25})", R"({"t":"pty_applied","seq":2})"},
        {action_line("p", 1, kDigestA, input_action("x")),
         R"({"t":"pty_action_result","producerId":"p","seq":1,"status":"pending"})"},
        {R"({"t":"pty_input","b64":"aGk="})", R"({"t":"pty_applied","seq":4})"},
    };
    for (const auto &[line, reply] : steps) {
        ASSERT_TRUE(c->send_line(line));
        EXPECT_EQ(c->recv_line(), reply);
    }
    // Not attached: the ordered outcome (serverOrder 3) is not announced.
    EXPECT_TRUE(c->silent_for(200ms));
    // A resize that cannot be applied gets no reply and leaves the connection open; the only trace
    // is the line on stderr.
    ASSERT_TRUE(c->send_line(R"({"t":"pty_resize","cols":0,"rows":25})"));
    EXPECT_TRUE(d->wait_for_stderr(
        "dorvane: terminal action was not applied: PTY rows and columns must be nonzero\n"));
    EXPECT_TRUE(c->silent_for(200ms));
    // Input that decodes to more than one command's worth breaks the
    // protocol.
    ASSERT_TRUE(c->send_line(R"({"t":"pty_input","b64":")" +
                             base64::encode(std::string(65'537, 'x')) + R"("})"));
    EXPECT_TRUE(c->wait_closed());
    EXPECT_TRUE(d->wait_for_stderr("dorvane: dropped a client that broke the protocol: PTY input "
                                   "exceeds the command limit\n"));
}

TEST(PtyExit, IsDeliveredOnceAndStampedWithTheCodeOrTheSignal) {
    struct Case {
        std::string script;
        bool exit_screen;
        std::string exit;
        std::string stamp;
    };
    // Each script waits in `read`, so the agent cannot end before the client has attached and sent
    // its input. Death by a signal is reported as code 1 with the signal's name, and is stamped
    // under a key of its own.
    const std::vector<Case> cases = {
        {"read x; exit 7", false, R"({"code":7,"signal":null})", "\"exitCode\": 7"},
        {"read x; kill -KILL $$", true, R"({"code":1,"signal":"SIGKILL"})",
         "\"ptyExitSignal\": \"SIGKILL\""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.script);
        auto d = start_agent_daemon();
        ASSERT_TRUE(d);
        {
            auto c = become_owner(*d);
            ASSERT_TRUE(c);
            ASSERT_TRUE(spawn_pty(*c, {"/bin/sh", "-c", k.script}));
        }
        auto a = attach(*d, pty_attach_line({}, k.exit_screen ? R"("exitScreen":true)" : ""));
        ASSERT_TRUE(a);
        // "go" and a newline. The newline completes the shell's `read`, and the terminal's echo
        // puts "go" on the screen, where the exit's text is expected to show it.
        ASSERT_TRUE(a->client->send_line(R"({"t":"pty_input","b64":"Z28K"})"));
        // The exit's code and signal; its screen and text when asked for.
        auto without_screen = [](json::object o, bool screen) {
            EXPECT_EQ(o.contains("screen"), screen);
            EXPECT_EQ(o.contains("text"), screen);
            if (screen) {
                EXPECT_EQ(o.at("text").at("text").as_string(), "go");
                EXPECT_NE(b64_bytes(o.at("screen").at("b64")).find("go"), std::string::npos);
            }
            o.erase("screen");
            o.erase("text");
            return json::serialize(o);
        };
        // The input's answer and the exit are queued by two threads, so
        // either may come first; the echo of the input may come before both.
        std::optional<json::object> applied, exited;
        while (!applied || !exited) {
            auto f = next_not_output(*a->client);
            ASSERT_TRUE(f) << (applied ? "no exit" : exited ? "no answer to the input" : "neither");
            // Any frame other than an exit lands in `applied`, so an unknown one fails in the
            // comparison after the loop, and a second frame of either sort fails right here.
            auto &slot = tag_of(*f) == "pty_exit" ? exited : applied;
            ASSERT_FALSE(slot) << "twice: " << json::serialize(*f);
            slot = std::move(*f);
        }
        EXPECT_EQ(json::serialize(*applied), R"({"t":"pty_applied","seq":1})");
        // substr(1) drops the opening brace, so that the type can be put in front of the expected
        // code and signal.
        EXPECT_EQ(without_screen(*exited, k.exit_screen), R"({"t":"pty_exit",)" + k.exit.substr(1));
        {
            auto extra = next_not_output(*a->client, 300ms);
            EXPECT_FALSE(extra) << json::serialize(*extra);
        }
        EXPECT_TRUE(file_holds(d->log_dir() + "/stamp.json", k.stamp));

        // A later owner finds the exit in its snapshot, once.
        a.reset();
        // The screen is asked for in both cases, including the one whose first client did not want
        // it: it must be available to a later owner all the same.
        auto again = attach(*d, pty_attach_line({}, R"("exitScreen":true)"));
        ASSERT_TRUE(again);
        EXPECT_EQ(without_screen(again->snapshot.at("exit").as_object(), true), k.exit);
        EXPECT_TRUE(again->client->silent_for(300ms));
    }
}

TEST(PtyExit, AnAgentThatEndsAtOnceIsStampedAndReplayed) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    ASSERT_TRUE(spawn_pty(*c, {"/bin/sh", "-c", "exit 5"}));
    // Waits until the exit has been stamped; only then does the silence that follows show that the
    // exit frame was held back.
    EXPECT_TRUE(file_holds(d->log_dir() + "/stamp.json", "\"exitCode\": 5"));
    // Not attached: no exit frame now.
    EXPECT_TRUE(c->silent_for(300ms));
    ASSERT_TRUE(c->send_line(pty_attach_line({})));
    auto frames = frames_until(*c, "live");
    ASSERT_FALSE(frames.empty());
    // The first frame is the snapshot, which carries the exit. The silence after "live" shows that
    // it is not sent again as a frame of its own.
    EXPECT_EQ(json::serialize(frames.front().at("exit")), R"({"code":5,"signal":null})");
    EXPECT_TRUE(c->silent_for(300ms));
    json::object welcome;
    c.reset();
    ASSERT_TRUE(become_owner(*d, &welcome));
    // The daemon outlives its agent and still reports the exit to a new owner, before any attach.
    EXPECT_FALSE(welcome.at("alive").as_bool());
    EXPECT_EQ(json::serialize(welcome.at("exit")), R"({"code":5,"signal":null})");
}

} // namespace pty_daemon_test
