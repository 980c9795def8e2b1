/*
 * Runs the relay's receive side against an in-memory port and checks which frames, pauses and
 * messages come out. Most tests push bytes through a pipe: a writer thread fills it while rx_pump
 * reads on the test's own thread until end of file, calling back into FakePort to log and deliver
 * records. FakePort writes what it sees into one ordered event list, so a test can compare order
 * as well as content. Tests that block the relay on a full log or a storage error must change the
 * port's state first and then call notify_gate from another thread.
 */
#include "child/rx_pump.h"

#include "child/launch.h"
#include "child_test_util.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <thread>

namespace rx_pump_test {

using child::AppendResult;
using child::PauseReason;
using child_test::TempDir;

namespace {

// An in-memory frame log and owner: records what the relay logs, delivers
// and announces, with room and storage failures under the test's control.
class FakePort : public child::RelayPort {
  public:
    // AfterWrite reports an error although the record did reach the log; BeforeWrite reports it
    // with nothing logged. The caller gets the same error for both and can tell them apart only by
    // looking in the log.
    enum class Fail { None, AfterWrite, BeforeWrite };

    // Guards the fields down to killed while a relay is running. It is not recursive, so touch,
    // frames and pause_record_too_large, which lock it themselves, must not be called by a thread
    // that already holds it through lock_state.
    std::mutex mu;
    std::vector<std::pair<uint64_t, std::string>> log;
    std::vector<std::string> events;
    // With this default every record fits; a test lowers it to make the log full.
    uint64_t quota = UINT64_MAX;
    uint64_t used = 0;
    uint64_t last_seq = 0;
    int hwm = 0;
    Fail fail_next = Fail::None;
    // Number of coming recovery attempts that fail with EIO before one succeeds.
    int recover_failures = 0;
    bool paused = false;
    uint64_t touches = 0;
    std::optional<int> kill_pid;
    std::vector<int> killed;

    std::mutex gate_mu;
    std::condition_variable gate_cv;
    // Counts gate changes. A waiter compares it with the value pause returned, so a change made
    // between pause and wait_gate is still noticed.
    uint64_t generation = 0;

    void touch() override {
        std::scoped_lock lock(mu);
        ++touches;
    }
    std::unique_lock<std::mutex> lock_state() override { return std::unique_lock(mu); }
    error::Status recover_after_storage_error() override {
        if (recover_failures > 0) {
            --recover_failures;
            return error::Error::from_errno(EIO);
        }
        return {};
    }
    bool logged_rx(uint64_t seq, std::string_view text) override {
        // Both the number and the text must match, so another record under the same number does
        // not count as this one.
        for (auto &[s, t] : log)
            if (s == seq && t == text) return true;
        return false;
    }
    bool can_fit(std::string_view text) override { return used + text.size() <= quota; }
    AppendResult append(std::string_view text) override {
        AppendResult r;
        // The failure is used up by one call, so a retry succeeds. An AfterWrite failure advances
        // last_seq and stores the text, but leaves used unchanged and returns no sequence number,
        // so the caller has to find the record through last_rx_seq and logged_rx.
        if (fail_next != Fail::None) {
            if (fail_next == Fail::AfterWrite) log.emplace_back(++last_seq, std::string(text));
            fail_next = Fail::None;
            r.kind = AppendResult::Kind::Failed;
            r.error = error::Error::from_errno(ENOSPC);
            return r;
        }
        used += text.size();
        log.emplace_back(++last_seq, std::string(text));
        r.seq = last_seq;
        return r;
    }
    uint64_t last_rx_seq() override { return last_seq; }
    std::pair<uint64_t, uint64_t> usage() override { return {used, quota}; }
    void deliver(uint64_t seq, std::string_view text, bool resume) override {
        // The resume event goes in ahead of the frame that caused it, and a delivery without the
        // resume flag leaves the pause standing.
        if (resume && paused) {
            paused = false;
            events.push_back("resumed");
        }
        events.push_back("frame " + std::to_string(seq) + " " + std::string(text));
    }
    uint64_t pause(PauseReason reason, uint64_t, uint64_t) override {
        const char *word = reason == PauseReason::Quota     ? "quota"
                           : reason == PauseReason::Storage ? "storage"
                                                            : "record-too-large";
        // Repeated pauses before a resume add no further event, which lets a test expect a single
        // announcement however many times the relay retries.
        if (!paused) events.push_back(std::string("paused ") + word);
        paused = true;
        // Taken while the caller may hold mu, so the lock order is mu, then gate_mu. Code that
        // holds gate_mu must not go on to take mu.
        std::scoped_lock lock(gate_mu);
        return generation;
    }
    void wait_gate(uint64_t seen) override {
        std::unique_lock lock(gate_mu);
        // Returns after one second even if nothing changed, so a return does not prove there is
        // room and the caller has to check again. The limit also keeps a missed notification from
        // hanging the test.
        gate_cv.wait_for(lock, std::chrono::seconds(1), [&] { return generation != seen; });
    }
    std::optional<int> pause_record_too_large() override {
        std::scoped_lock lock(mu);
        // pause takes no lock on mu itself, so it relies on the one held here.
        pause(PauseReason::RecordTooLarge, used, quota);
        return kill_pid;
    }
    void end_agent(std::optional<int> pid) override {
        // Only records the pid and sends no signal, so tests can use made-up numbers such as 4242.
        if (pid) killed.push_back(*pid);
    }

    void notify_gate() {
        {
            std::scoped_lock lock(gate_mu);
            // Changed under gate_mu so that a waiter cannot test the old value and then fall
            // asleep past the notification.
            ++generation;
        }
        gate_cv.notify_all();
    }
    std::vector<std::string> frames() {
        std::scoped_lock lock(mu);
        std::vector<std::string> out;
        // Keeps frame events and leaves out pauses and resumes; tests that care about those read
        // events directly.
        for (auto &e : events)
            if (e.rfind("frame ", 0) == 0) out.push_back(e);
        return out;
    }
};

// Feeds `input` through a pipe into the relay and returns its counters.
child::RelayCounters pump(const std::string &input, FakePort &port, child::RxDrained &drained) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A separate thread is needed because a pipe holds far less than the largest inputs: writing
    // them before reading would block for good. Closing the write end afterwards is what gives the
    // relay its end of file.
    std::thread writer([&, w = fds[1]] {
        std::string_view rest = input;
        while (!rest.empty()) {
            ssize_t n = ::write(w, rest.data(), std::min<size_t>(rest.size(), 100'000));
            if (n <= 0) break;
            rest.remove_prefix(static_cast<size_t>(n));
        }
        ::close(w);
    });
    auto counters = child::rx_pump(fds[0], port, drained);
    writer.join();
    return counters;
}

std::string frame(uint64_t seq, std::string_view text) {
    return "frame " + std::to_string(seq) + " " + std::string(text);
}

} // namespace

TEST(RxPump, SplitsLinesStripsOneCarriageReturnAndSkipsEmptyRecords) {
    FakePort port;
    child::RxDrained drained;
    // Six records: a, an empty one, one that is empty once its carriage return is gone, b, c and
    // an unterminated last one. Only one carriage return is stripped, so b keeps the first of its
    // two, and the empty records use up no sequence number.
    pump("{\"a\":1}\r\n\n\r\n{\"b\":2}\r\r\n{\"c\":3}\n{\"last\":true}", port, drained);
    EXPECT_EQ(port.frames(),
              (std::vector<std::string>{frame(1, "{\"a\":1}"), frame(2, "{\"b\":2}\r"),
                                        frame(3, "{\"c\":3}"), frame(4, "{\"last\":true}")}));
    // Empty lines count as records for the lifetime and the drain counter.
    EXPECT_EQ(port.touches, 6u);
    // One more than the six records in the input.
    EXPECT_EQ(drained.state.records_started, 7u);
    EXPECT_TRUE(drained.state.ended);
}

TEST(RxPump, RecordsOfAnySplitArriveWhole) {
    // Lines straddling the 8 KiB read buffer, a 200 KB record, and many small ones.
    std::string input;
    std::vector<std::string> expect;
    std::string big(200'000, 'y');
    // With its newline the first record is exactly 8192 bytes and ends on a buffer boundary. The
    // second then fills a whole buffer and leaves its newline to the next one, and the third
    // starts one byte into a buffer.
    std::vector<std::string> records = {std::string(8191, 'a'), std::string(8192, 'b'),
                                        std::string(8193, 'c'), big};
    for (int i = 0; i < 1000; ++i)
        records.push_back("{\"n\":" + std::to_string(i) + "}");
    uint64_t seq = 0;
    for (auto &r : records) {
        input += r + "\n";
        expect.push_back(frame(++seq, r));
    }
    FakePort port;
    child::RxDrained drained;
    pump(input, port, drained);
    EXPECT_EQ(port.frames(), expect);
}

TEST(RxPump, InvalidUtf8IsReplacedWithOneMessageAndASummary) {
    TempDir dir;
    FakePort port;
    child::RxDrained drained;
    child_test::StderrCapture err(dir);
    // Two invalid bytes give two replacement characters, while the cut-off sequence e2 82 gives
    // one. The valid accented letter passes unchanged and is not counted, so the summary says
    // three.
    pump("ok\n\xff\xfe\n\xe2\x82 bad\nfine \xc3\xa9\n\xc0\n", port, drained);
    err.restore();
    EXPECT_EQ(port.frames(),
              (std::vector<std::string>{frame(1, "ok"), frame(2, "\xEF\xBF\xBD\xEF\xBF\xBD"),
                                        frame(3, "\xEF\xBF\xBD bad"), frame(4, "fine \xc3\xa9"),
                                        frame(5, "\xEF\xBF\xBD")}));
    EXPECT_EQ(err.text(), std::string(child::kMsgNotUtf8) +
                              "dorvane: 3 agent records were not UTF-8 and were forwarded with "
                              "the invalid bytes replaced\n");
}

TEST(RxPump, LinesThatCannotBeJsonAreDroppedOnceReported) {
    TempDir dir;
    std::string controls(2'800'000, '\x01');
    struct Case {
        int lines;
        // A single dropped line gives just the first message. With two, the summary counts both,
        // including the one already reported.
        std::string summary;
    } cases[] = {
        {1, ""},
        {2, "dorvane: 2 agent lines were too large to relay and were dropped\n"},
    };
    for (auto &c : cases) {
        std::string input;
        for (int i = 0; i < c.lines; ++i)
            input += controls + "\n";
        input += "after\n";
        FakePort port;
        child::RxDrained drained;
        child_test::StderrCapture err(dir);
        pump(input, port, drained);
        err.restore();
        // Dropped lines take no sequence number, so the line after them is still frame 1.
        EXPECT_EQ(port.frames(), std::vector<std::string>{frame(1, "after")});
        EXPECT_EQ(err.text(), std::string(child::kMsgCannotBeJson) + c.summary);
    }
}

TEST(RxPump, HeldRecordBoundIsExact) {
    // Exactly the bound with its newline: held and relayed. One more byte:
    // streamed through the scanner and never logged whole.
    std::string at_bound(child::kHeldRecordBytes - 1, 'z');
    std::string over(child::kHeldRecordBytes, 'z');
    {
        FakePort port;
        child::RxDrained drained;
        pump(at_bound + "\nnext\n", port, drained);
        auto frames = port.frames();
        ASSERT_EQ(frames.size(), 2u);
        // Comparing sizes keeps megabytes of text out of the output when this fails.
        EXPECT_EQ(frames[0].size(), frame(1, at_bound).size());
        EXPECT_EQ(frames[1], frame(2, "next"));
    }
    {
        TempDir dir;
        FakePort port;
        port.kill_pid = 4242;
        child::RxDrained drained;
        child_test::StderrCapture err(dir);
        auto counters = pump(over + "\nnext\n", port, drained);
        err.restore();
        // Not valid JSON: cannot be replaced; the agent is ended, and what it
        // writes afterwards is still relayed.
        EXPECT_TRUE(counters.ended);
        EXPECT_EQ(port.killed, std::vector<int>{4242});
        EXPECT_EQ(port.frames(), std::vector<std::string>{frame(1, "next")});
        EXPECT_EQ(err.text(), child::kMsgTooLargeToLog);
        EXPECT_TRUE(port.paused); // never resumed once the agent was ended
    }
}

TEST(RxPump, FullLogPausesThenDeliversAfterTheGateChanges) {
    FakePort port;
    // The first record is 10 bytes and fits exactly, 0 + 10 <= 10. The second would need 10 + 6 =
    // 16.
    port.quota = 10;
    child::RxDrained drained;
    std::thread pumping([&] { pump("0123456789\nsecond\n", port, drained); });
    // The second record does not fit: one pause, no frame, until room is made.
    for (int i = 0; i < 500; ++i) {
        {
            std::scoped_lock lock(port.mu);
            if (port.paused) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::scoped_lock lock(port.mu);
        EXPECT_EQ(port.events, (std::vector<std::string>{frame(1, "0123456789"), "paused quota"}));
        // Room has to be made before the gate changes; otherwise the relay could wake, find the
        // log still full and wait again.
        port.used = 0;
    }
    port.notify_gate();
    pumping.join();
    EXPECT_EQ(port.events, (std::vector<std::string>{frame(1, "0123456789"), "paused quota",
                                                     "resumed", frame(2, "second")}));
}

TEST(RxPump, StorageErrorNeverLogsARecordTwice) {
    for (auto fail : {FakePort::Fail::AfterWrite, FakePort::Fail::BeforeWrite}) {
        FakePort port;
        port.fail_next = fail;
        port.recover_failures = 1; // the first reopen fails as well
        // Several nudges are sent because the failed reopen makes the relay wait more than once.
        // Without them each wait would last until the port's one-second limit.
        std::thread nudger([&] {
            for (int i = 0; i < 3; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                port.notify_gate();
            }
        });
        child::relay_text(port, "{\"id\":1}", false);
        nudger.join();
        // After AfterWrite the record must be found in the log and not appended again; after
        // BeforeWrite it must be appended. Either way one copy remains, as number 1.
        ASSERT_EQ(port.log.size(), 1u);
        EXPECT_EQ(port.log[0], (std::pair<uint64_t, std::string>{1, "{\"id\":1}"}));
        EXPECT_EQ(port.events,
                  (std::vector<std::string>{"paused storage", "resumed", frame(1, "{\"id\":1}")}));
    }
}

TEST(RxPump, RelaysARealAgentsOutputToItsEnd) {
    // A JSON-RPC echo agent: answers each request line with a response.
    TempDir dir;
    std::string agent = dir.script("echo-agent", "#!/usr/bin/env python3\n"
                                                 "import sys, json\n"
                                                 "for line in sys.stdin:\n"
                                                 "    req = json.loads(line)\n"
                                                 "    print(json.dumps({'jsonrpc': '2.0', 'id': "
                                                 "req['id'], 'result': req['params']}), "
                                                 "flush=True)\n");
    child::LaunchRequest req;
    req.argv = {agent};
    // The script's first line looks up python3 through PATH.
    req.env = {{"PATH", "/usr/bin:/bin"}};
    req.cwd = dir.path();
    auto p = child::start_process(req);
    ASSERT_TRUE(p);
    int in = p->take_stdin();
    std::string input;
    for (int i = 1; i <= 50; ++i)
        input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) +
                 ",\"params\":" + std::to_string(i * 10) + "}\n";
    // Fifty short lines fit in the pipe, so they can be written in full before any output is read.
    // Closing the input afterwards ends the agent's loop, and with it the output the relay reads.
    ASSERT_EQ(::write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in);
    FakePort port;
    child::RxDrained drained;
    child::rx_pump(p->take_stdout(), port, drained);
    int status = 0;
    ::waitpid(p->pid(), &status, 0);
    auto frames = port.frames();
    ASSERT_EQ(frames.size(), 50u);
    // The spaces after colons and commas come from json.dumps; the requests had none, so this text
    // is the agent's answer and not an echo of the input.
    EXPECT_EQ(frames[40], frame(41, "{\"jsonrpc\": \"2.0\", \"id\": 41, \"result\": 410}"));
}

TEST(RxPump, OversizedRecordsGetTheirScannerOutcome) {
    TempDir dir;
    std::string pad(9'000'000, 'p');
    std::string update =
        "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":"
        "\"s1\",\"update\":{\"sessionUpdate\":\"tool_call_update\",\"toolCallId\":"
        "\"t9\",\"status\":\"completed\",\"content\":\"" +
        pad + "\"}}}";
    std::string response = "{\"jsonrpc\":\"2.0\",\"id\":\"abc\",\"result\":\"" + pad + "\"}";
    std::string other = "{\"jsonrpc\":\"2.0\",\"method\":\"log\",\"params\":\"" + pad + "\"}";
    std::string request =
        "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"x\",\"params\":\"" + pad + "\"}";
    auto n = [](const std::string &s) { return std::to_string(s.size()); };
    struct Case {
        std::string line;
        std::vector<std::string> frames;
        std::string stderr_text;
        bool ended;
    } cases[] = {
        {update + "\r\n",
         {frame(1, "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":"
                   "\"s1\",\"update\":{\"_meta\":{\"dorvane/outputTooLarge\":{\"bytes\":" +
                       std::to_string(update.size() + 1) +
                       "}},\"sessionUpdate\":\"tool_call_update\",\"status\":\"completed\","
                       "\"toolCallId\":\"t9\"}}}"),
          frame(2, "tail")},
         "",
         false},
        {response + "\n",
         {frame(1, "{\"error\":{\"code\":-32603,\"message\":\"Agent response too large to relay (" +
                       n(response) + " bytes)\"},\"id\":\"abc\",\"jsonrpc\":\"2.0\"}"),
          frame(2, "tail")},
         "",
         false},
        {other + "\n",
         {frame(1, "tail")},
         "dorvane: dropped an oversized agent notification (" + n(other) + " bytes)\n",
         false},
        {request + "\n", {frame(1, "tail")}, std::string(child::kMsgTooLargeToLog), true},
        // Unterminated at end of output: the scanner sees a record that never closed.
        {"{\"jsonrpc\":\"2.0\",\"method\":\"log\",\"params\":\"" + pad, {}, "", true},
    };
    for (auto &c : cases) {
        FakePort port;
        port.kill_pid = 77;
        child::RxDrained drained;
        child_test::StderrCapture err(dir);
        // A tail after the unterminated record would become part of it, so one is added only where
        // the line is closed.
        auto counters = pump(c.line + (c.line.back() == '\n' ? "tail\n" : ""), port, drained);
        err.restore();
        auto frames = port.frames();
        if (c.line.back() == '\n') {
            EXPECT_EQ(frames, c.frames);
        } else {
            EXPECT_TRUE(frames.empty());
        }
        EXPECT_EQ(counters.ended, c.ended);
        // Cases that end the agent share one message, so it is compared here directly and their
        // stderr_text is not consulted.
        if (c.ended) {
            EXPECT_EQ(port.killed, std::vector<int>{77});
            EXPECT_EQ(err.text(), child::kMsgTooLargeToLog);
        } else {
            EXPECT_EQ(err.text(), c.stderr_text);
        }
    }
}

TEST(RxPump, LossyRecordThatOutgrowsTheBoundIsScannedWithItsWrittenSize) {
    // 3,000,000 invalid bytes inside a response's string: 9,000,000 bytes once
    // replaced, over what may be held, so the scanner decides, reporting the
    // size the agent wrote.
    TempDir dir;
    std::string bad(3'000'000, '\xff');
    // The text around the bad bytes adds 36, so the reported size is 3,000,036 and not the
    // 9,000,036 it would be after replacement.
    std::string line = "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"" + bad + "\"}";
    FakePort port;
    child::RxDrained drained;
    child_test::StderrCapture err(dir);
    pump(line + "\n", port, drained);
    err.restore();
    EXPECT_EQ(
        port.frames(),
        std::vector<std::string>{frame(
            1, "{\"error\":{\"code\":-32603,\"message\":\"Agent response too large to relay (" +
                   std::to_string(line.size()) + " bytes)\"},\"id\":7,\"jsonrpc\":\"2.0\"}")});
    // The substitute is not a record decoded with replacement: no message.
    EXPECT_EQ(err.text(), "");
}

TEST(RxPump, AnySplitOfTheStreamGivesTheSameRecords) {
    // Records of every length class around the read buffer, written in
    // random pieces: what arrives must equal a plain split of the bytes.
    std::mt19937 rng(12345);
    std::string input;
    std::vector<std::string> expect;
    uint64_t seq = 0;
    for (int i = 0; i < 400; ++i) {
        // Zero is a possible length, giving records that must vanish without using a number. Every
        // tenth record may be as long as 40,000 bytes, several times the read buffer.
        size_t len = std::uniform_int_distribution<size_t>(0, i % 10 == 0 ? 40'000 : 9'000)(rng);
        std::string r(len, 'a' + static_cast<char>(i % 26));
        bool crlf = i % 3 == 0;
        input += r + (crlf ? "\r\n" : "\n");
        if (!r.empty()) expect.push_back(frame(++seq, r));
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&, w = fds[1]] {
        // Fixed seeds make a failing run repeatable. Pieces are cut without regard to records, so
        // a cut may fall between a carriage return and its newline.
        std::mt19937 split(99);
        std::string_view rest = input;
        while (!rest.empty()) {
            size_t n =
                std::min(rest.size(), std::uniform_int_distribution<size_t>(1, 20'000)(split));
            ssize_t done = ::write(w, rest.data(), n);
            if (done <= 0) break;
            rest.remove_prefix(static_cast<size_t>(done));
            if (split() % 8 == 0) std::this_thread::yield();
        }
        ::close(w);
    });
    FakePort port;
    child::RxDrained drained;
    child::rx_pump(fds[0], port, drained);
    writer.join();
    EXPECT_EQ(port.frames(), expect);
}

} // namespace rx_pump_test
