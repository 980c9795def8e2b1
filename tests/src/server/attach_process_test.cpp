// Reattach through the real executable: what a client that comes back gets,
// in which order, and what a client that never attached gets.
#include "replay_test_util.h"

#include "platform/proc.h"
#include "support/process_group.h"

namespace attach_process_test {

using namespace replay_test;

namespace {

// Answers each stdin line with a record, says hello first, and on "quit"
// writes to stderr and exits with status 3.
const char *kEchoAgent = "import sys\n"
                         "sys.stdout.write('{\"hello\":1}\\n'); sys.stdout.flush()\n"
                         "n = 0\n"
                         "for line in sys.stdin:\n"
                         "    if 'quit' in line: break\n"
                         "    n += 1\n"
                         "    sys.stdout.write('{\"echo\":%d}\\n' % n); sys.stdout.flush()\n"
                         "sys.stderr.write('oops\\n'); sys.stderr.flush()\n"
                         "sys.exit(3)\n";

std::string send_line(int id) {
    return R"({"t":"send","line":)" +
           json_quoted(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"m"})") +
           "}";
}

// Runs the echo agent to its end with an attached owner that sends two
// lines and "quit", then detaches once it has seen the exit and stderr.
void run_echo_agent_to_its_end(const Daemon &d) {
    auto c = become_owner(d);
    ASSERT_TRUE(c);
    ASSERT_TRUE(spawn(*c, {"/usr/bin/python3", write_script(d, "echo.py", kEchoAgent)}));
    ASSERT_TRUE(c->send_line(attach_line(0, 0)));
    ASSERT_TRUE(c->send_line(send_line(1)));
    ASSERT_TRUE(c->send_line(send_line(2)));
    ASSERT_TRUE(c->send_line(R"({"t":"send","line":"{\"quit\":true}"})"));
    bool exited = false, stderr_seen = false;
    while (!(exited && stderr_seen)) {
        auto f = c->recv_json();
        ASSERT_TRUE(f) << "the agent did not finish";
        exited |= tag_of(*f) == "exit";
        stderr_seen |= tag_of(*f) == "stderr";
    }
}

// Reattaches as owner until the welcome counts `hwm` agent records in the
// log, for about ten seconds at most; `welcome` keeps the last welcome.
// False when no owner could be had.
bool reattach_until_logged(const Daemon &d, std::unique_ptr<ControlClient> &c, uint64_t hwm,
                           json::object &welcome) {
    for (int i = 0; i < 500; ++i) {
        c.reset();
        c = become_owner(d, &welcome);
        if (!c) return false;
        if (u64(welcome.at("rx").at("hwm")) == hwm) break;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

} // namespace

TEST(Attach, ZeroWatermarksReplayRecordsSendsStderrAndExitInOrder) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    run_echo_agent_to_its_end(*d);

    // Every owner that comes back with zero watermarks gets the same
    // replay: records, then client lines, then stderr, then the exit, then
    // "live", and nothing after.
    for (int round = 0; round < 2; ++round) {
        auto c = become_owner(*d);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send_line(attach_line(0, 0)));
        auto got = serialized(frames_until(*c, "live"));
        const std::vector<std::string> want = {
            R"({"t":"frame","dir":"rx","seq":1,"line":"{\"hello\":1}"})",
            R"({"t":"frame","dir":"rx","seq":2,"line":"{\"echo\":1}"})",
            R"({"t":"frame","dir":"rx","seq":3,"line":"{\"echo\":2}"})",
            R"({"t":"frame","dir":"tx","seq":1,"line":"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}"})",
            R"({"t":"frame","dir":"tx","seq":2,"line":"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"m\"}"})",
            R"({"t":"frame","dir":"tx","seq":3,"line":"{\"quit\":true}"})",
            R"({"t":"stderr","seq":1,"b64":"b29wcwo="})",
            R"({"t":"exit","code":3,"signal":null})",
            R"({"t":"live"})",
        };
        EXPECT_EQ(got, want) << "round " << round;
        EXPECT_TRUE(c->silent_for(200ms));
    }
}

TEST(Attach, WatermarksSkipWhatTheClientHasAndTheExitIsAlwaysReplayed) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    run_echo_agent_to_its_end(*d);
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_line(attach_line(2, 3, 1)));
    EXPECT_EQ(serialized(frames_until(*c, "live")),
              (std::vector<std::string>{
                  R"({"t":"frame","dir":"rx","seq":3,"line":"{\"echo\":2}"})",
                  R"({"t":"exit","code":3,"signal":null})",
                  R"({"t":"live"})",
              }));
}

TEST(Attach, AtTheHighWaterMarksOnlyLiveThenLiveOutput) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    json::object welcome;
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    ASSERT_TRUE(spawn(*c, {"/usr/bin/python3", write_script(*d, "echo.py", kEchoAgent)}));
    ASSERT_TRUE(c->send_line(attach_line(0, 0)));
    ASSERT_TRUE(c->send_line(send_line(1)));
    StreamCheck seen;
    while (seen.rx < 2) {
        auto f = c->recv_json();
        ASSERT_TRUE(f);
        ASSERT_TRUE(seen.take(*f));
    }
    c.reset();

    c = become_owner(*d, &welcome);
    ASSERT_TRUE(c);
    const uint64_t rx = u64(welcome.at("rx").at("hwm"));
    const uint64_t tx = u64(welcome.at("tx").at("hwm"));
    EXPECT_EQ(rx, 2u);
    EXPECT_EQ(tx, 1u);
    ASSERT_TRUE(c->send_line(attach_line(rx, tx, 0)));
    EXPECT_EQ(c->recv_line(), R"({"t":"live"})");
    EXPECT_TRUE(c->silent_for(200ms));

    // Live from here on: the next record follows directly.
    ASSERT_TRUE(c->send_line(send_line(2)));
    std::vector<std::string> got;
    while (got.size() < 2) {
        auto line = c->recv_line();
        ASSERT_TRUE(line);
        got.push_back(*line);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"({"t":"frame","dir":"rx","seq":3,"line":"{\"echo\":2}"})",
                       R"({"t":"sent","seq":2})",
                   }));
}

TEST(Attach, WatermarkBeyondTheMarkEndsTheConnection) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    run_echo_agent_to_its_end(*d);
    // rx 3, tx 3 and stderr 1 are the marks.
    const std::string cases[] = {attach_line(4, 0), attach_line(0, 4), attach_line(3, 3, 2)};
    for (const auto &line : cases) {
        auto c = become_owner(*d);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send_line(line));
        EXPECT_TRUE(c->wait_closed()) << line;
    }
    const std::string msg = "dorvane: dropped a client that broke the protocol: dorvane replay "
                            "watermark exceeds high-water mark\n";
    auto count = [&] {
        const std::string text = d->stderr_text();
        size_t n = 0;
        for (size_t at = text.find(msg); at != std::string::npos; at = text.find(msg, at + 1))
            ++n;
        return n;
    };
    for (int i = 0; i < 1000 && count() < 3; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count(), 3u);
    // The daemon is none the worse: a proper attach still replays.
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_line(attach_line(3, 3, 1)));
    auto got = frames_until(*c, "live");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(tag_of(got[0]), "exit");
}

TEST(Attach, FreshOwnerGetsRepliesButNoAgentOutputUntilItAttaches) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    ASSERT_TRUE(spawn(*c, {"/usr/bin/python3", write_script(*d, "echo.py", kEchoAgent)}));
    ASSERT_TRUE(c->send_line(send_line(1)));
    EXPECT_EQ(c->recv_line(), R"({"t":"sent","seq":1})");
    ASSERT_TRUE(c->send_line(R"({"t":"send","line":"{\"quit\":true}"})"));
    EXPECT_EQ(c->recv_line(), R"({"t":"sent","seq":2})");
    // The records, stderr and exit wait for the attach.
    EXPECT_TRUE(c->silent_for(1500ms));
    ASSERT_TRUE(c->send_line(attach_line(0, 2)));
    StreamCheck seen;
    for (auto &f : frames_until(*c, "live"))
        ASSERT_TRUE(seen.take(f));
    EXPECT_TRUE(seen.live);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{R"({"hello":1})", R"({"echo":1})"}));
    // Stderr and the exit arrive either in the replay or right after it.
    while (!seen.exited || seen.stderr_bytes.size() < 5) {
        auto f = c->recv_json();
        ASSERT_TRUE(f);
        ASSERT_TRUE(seen.take(*f));
    }
    EXPECT_EQ(seen.stderr_bytes, "oops\n");
}

TEST(Attach, StderrWatermarkGetsTheGapOfEvictedChunks) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    // 20 chunks of 4,096 bytes, written one by one so that each read takes
    // one: the ring keeps the last 16.
    std::string agent = write_script(*d, "err.py",
                                     "import os, sys, time\n"
                                     "for i in range(20):\n"
                                     "    os.write(2, bytes([65 + i]) * 4096)\n"
                                     "    time.sleep(0.02)\n"
                                     "sys.stdout.write('{\"done\":1}\\n'); sys.stdout.flush()\n"
                                     "time.sleep(60)\n");
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    ASSERT_TRUE(spawn(*c, {"/usr/bin/python3", agent}));
    json::object welcome;
    ASSERT_TRUE(reattach_until_logged(*d, c, 1, welcome));
    ASSERT_TRUE(welcome.contains("stderr"));
    const uint64_t hwm = u64(welcome.at("stderr").at("hwm"));
    ASSERT_GE(hwm, 20u);
    auto stderr_frames = [&](std::optional<uint64_t> mark) {
        c.reset();
        c = become_owner(*d);
        EXPECT_TRUE(c);
        std::vector<json::object> chunks;
        if (!c || !c->send_line(attach_line(1, 0, mark))) return chunks;
        for (auto &f : frames_until(*c, "live"))
            if (tag_of(f) == "stderr") chunks.push_back(f);
        return chunks;
    };

    // A client that never acknowledged stderr gets every chunk held, and
    // no gap: it cannot tell what it missed anyway.
    auto chunks = stderr_frames(std::nullopt);
    ASSERT_FALSE(chunks.empty());
    const uint64_t first = u64(chunks.front().at("seq"));
    ASSERT_GT(first, 3u);
    EXPECT_EQ(u64(chunks.back().at("seq")), hwm);
    EXPECT_FALSE(chunks.front().contains("gap"));

    // With a watermark, the first chunk tells what the ring no longer has.
    chunks = stderr_frames(2);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(u64(chunks.front().at("seq")), first);
    ASSERT_TRUE(chunks.front().contains("gap"));
    const auto &gap = chunks.front().at("gap").as_object();
    EXPECT_EQ(u64(gap.at("from")), 3u);
    EXPECT_EQ(u64(gap.at("to")), first - 1);
    EXPECT_GE(u64(gap.at("bytes")), (first - 1) * 4096);
    for (size_t i = 1; i < chunks.size(); ++i)
        EXPECT_FALSE(chunks[i].contains("gap"));

    // Once the client has acknowledged stderr, an attach without a
    // watermark starts from nothing and reports the gap from the first.
    chunks = stderr_frames(std::nullopt);
    ASSERT_FALSE(chunks.empty());
    ASSERT_TRUE(chunks.front().contains("gap"));
    EXPECT_EQ(u64(chunks.front().at("gap").at("from")), 1u);
    EXPECT_EQ(u64(chunks.front().at("gap").at("to")), first - 1);
}

TEST(Attach, LiveIsHeldUntilTheExitOfAnEndedAgentIsAnnounced) {
    // A child keeps the agent's stdout open, so its exit is announced only
    // after the drain stall.
    auto d = start_agent_daemon({{"VELMAR_DORVANE_RX_DRAIN_STALL_MS", "4000"}});
    ASSERT_TRUE(d);
    std::string agent = write_script(*d, "orphan.sh",
                                     "#!/bin/sh\n"
                                     "echo '{\"last\":1}'\n"
                                     "sleep 30 &\n"
                                     "exit 5\n");
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    ASSERT_TRUE(spawn(*c, {"/bin/sh", agent}));
    // Attach once the agent's record is logged and the daemon has collected
    // its exit: the stamp names the exit then, before it is announced.
    const std::string stamp = d->log_dir() + "/stamp.json";
    ASSERT_TRUE(test_support::wait_until([&] {
        std::ifstream in(stamp);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("\"exitCode\": 5") != std::string::npos;
    }));
    json::object welcome;
    ASSERT_TRUE(test_support::wait_until([&] {
        c.reset();
        c = become_owner(*d, &welcome);
        return c && u64(welcome.at("rx").at("hwm")) == 1;
    }));
    ASSERT_TRUE(c->send_line(attach_line(0, 0)));
    auto got = serialized(frames_until(*c, "live"));
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"({"t":"frame","dir":"rx","seq":1,"line":"{\"last\":1}"})",
                       R"({"t":"exit","code":5,"signal":null})",
                       R"({"t":"live"})",
                   }));
    EXPECT_NE(d->stderr_text().find("dorvane: holding a reattach's `live` until the exit of the "
                                    "agent it replays, which has ended, is announced\n"),
              std::string::npos);
}

TEST(Attach, ReattachesKeepTheDaemonSmall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps what it frees";
#endif
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    // About 27 MiB of records, small ones and some of a megabyte, then it
    // reads its input to the end.
    constexpr int kSmall = 3'000, kLarge = 24, kSends = 300;
    std::string agent =
        write_script(*d, "bulk.py",
                     "import sys\n"
                     "o = sys.stdout\n"
                     "for i in range(" +
                         std::to_string(kSmall) +
                         "):\n"
                         "    o.write('{\"n\":%d,\"p\":\"%s\"}\\n' % (i, 'p' * 980))\n"
                         "    if i % 125 == 0:\n"
                         "        o.write('{\"big\":\"%s\"}\\n' % ('b' * 1000000))\n"
                         "o.flush()\n"
                         "for line in sys.stdin: pass\n");
    auto c = become_owner(*d);
    ASSERT_TRUE(c);
    // It ends with its input, when the daemon does.
    ASSERT_TRUE(spawn(*c, {"/usr/bin/python3", agent}));
    // Client lines too, so that the replay goes through both directions.
    for (int i = 1; i <= kSends; ++i) {
        ASSERT_TRUE(c->send_line(send_line(i)));
        ASSERT_EQ(c->recv_line(), R"({"t":"sent","seq":)" + std::to_string(i) + "}");
    }
    constexpr uint64_t kRecords = kSmall + kLarge;
    json::object welcome;
    ASSERT_TRUE(reattach_until_logged(*d, c, kRecords, welcome));
    ASSERT_EQ(u64(welcome.at("rx").at("hwm")), kRecords);

    // Each reattach replays everything, in order, and goes live.
    for (int round = 0; round < 40; ++round) {
        c.reset();
        c = become_owner(*d);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send_line(attach_line(0, 0)));
        uint64_t rx = 0, tx = 0;
        for (;;) {
            auto line = c->recv_line();
            ASSERT_TRUE(line) << "round " << round;
            if (*line == R"({"t":"live"})") break;
            const std::string next_rx =
                R"({"t":"frame","dir":"rx","seq":)" + std::to_string(rx + 1) + ",";
            const std::string next_tx =
                R"({"t":"frame","dir":"tx","seq":)" + std::to_string(tx + 1) + ",";
            if (tx == 0 && line->rfind(next_rx, 0) == 0) {
                ++rx;
            } else {
                ASSERT_EQ(line->rfind(next_tx, 0), 0u)
                    << "round " << round << ": rx " << rx << " tx " << tx << ": "
                    << line->substr(0, 80);
                ++tx;
            }
        }
        ASSERT_EQ(rx, kRecords);
        ASSERT_EQ(tx, static_cast<uint64_t>(kSends));
    }
    c.reset();

    // Once the last reattach is over and written, the daemon is idle: it
    // holds its records and no copy of a replay (each as large as the
    // log). Beside them, its own code, thread stacks and the allocator's
    // arenas take 12 to 17 MiB, more when a loaded machine keeps more
    // threads' arenas busy at once.
    const auto log_bytes = std::filesystem::file_size(d->log_dir() + "/frames.jsonl");
    uint64_t resident = 0;
    EXPECT_TRUE(test_support::wait_until(
        [&] {
            auto mem = platform::proc::read_memory(d->pid());
            EXPECT_TRUE(mem);
            resident = mem ? mem->rss_bytes : 0;
            return mem && resident <= log_bytes + 24 * 1024 * 1024;
        },
        10s))
        << "resident " << resident / 1024 << " KiB over a log of " << log_bytes / 1024 << " KiB";
}

} // namespace attach_process_test
