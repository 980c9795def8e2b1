// Small pure pieces of the session server: accept backoff, the bounded
// state lock, time budgets from the environment, ordered-producer names,
// and id high-water marks rebuilt from a real frame log.
#include "server/pty_services.h"
#include "server/server.h"
#include "server/state.h"
#include "server/welcome.h"

#include "support/daemon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace state_test {

using namespace std::chrono_literals;

// With n failures in a row the wait is 2^(n-1) ms: 1 gives 1, 8 gives 128, 9 gives 256. Ten would
// give 512 and is held at 500. The count of 255 checks that doubling so often ends at the cap
// instead of overflowing.
TEST(AcceptBackoff, DoublesToTheCap) {
    const std::vector<std::pair<uint32_t, int>> cases = {
        {1, 1}, {2, 2}, {3, 4}, {8, 128}, {9, 256}, {10, 500}, {11, 500}, {255, 500}};
    for (const auto &[failures, ms] : cases)
        EXPECT_EQ(server::accept_backoff(failures), std::chrono::milliseconds(ms)) << failures;
}

// A deadline bounds the wait for the lock, not the first try: with the mutex free, a deadline one
// second in the past still yields the lock. With the mutex held elsewhere, the call comes back
// empty once its 20 ms are over.
TEST(LockStateUntil, PastDeadlineStillTriesOnceAndBusyLockGivesUp) {
    test_support::TempDir tmp;
    auto log = framelog::FrameLog::open(tmp.path(), 1 << 20, 100ms, 1s);
    ASSERT_TRUE(log);
    server::SharedState shared{server::State(std::move(*log))};
    auto got = server::lock_state_until(shared, server::Clock::now() - 1s);
    ASSERT_TRUE(got);
    // The returned lock still owns the state mutex, and the next line locks that mutex directly
    // from this same thread, so it has to be let go first.
    got.reset();
    std::unique_lock held(shared.mutex);
    std::optional<server::StateLock> other;
    // The second attempt needs a thread of its own because this one already owns the mutex. Only
    // that thread writes the result, and it is read after the join, so it needs no guard.
    std::thread t([&] { other = server::lock_state_until(shared, server::Clock::now() + 20ms); });
    t.join();
    EXPECT_FALSE(other);
}

TEST(DurationOverride, OnlyPositiveDecimalReplacesTheDefault) {
    const char *var = "VD_TEST_BUDGET_MS";
    const int64_t longest = server::kLongestBudget.count();
    // Two kinds of too large are told apart. Twenty nines do not fit 64 bits, so the text counts
    // as unreadable and the default of 5000 stays. 18446744073709551615 is the largest unsigned
    // 64-bit value, so it is read and then cut to the longest budget. A leading plus is accepted,
    // while zero and negative numbers leave the default.
    const std::vector<std::pair<const char *, int64_t>> cases = {
        {nullptr, 5000},
        {"0", 5000},
        {"text", 5000},
        {"-5", 5000},
        {"", 5000},
        {"250", 250},
        {"+7", 7},
        {"99999999999999999999", 5000},
        // Fits 64 bits but not beside a clock reading: the longest budget.
        {"9223372036854", longest},
        {"18446744073709551615", longest}};
    for (const auto &[value, ms] : cases) {
        // A null value stands for a variable that is not set at all, which is a different case
        // from one set to the empty string. Each round overwrites or removes what the round before
        // left.
        if (value)
            ::setenv(var, value, 1);
        else
            ::unsetenv(var);
        EXPECT_EQ(server::duration_override(var, 5000ms), std::chrono::milliseconds(ms))
            << (value ? value : "(unset)");
    }
    ::unsetenv(var);
}

// A name is 1 to 128 long and holds no control characters. The last two cases show that bytes
// above 0x7f are judged as decoded UTF-8: c2 85 is the control character U+0085 and is refused,
// while c3 a9 is a letter and passes.
TEST(OrderedProducer, Validity) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"p", true},
        {std::string(128, 'x'), true},
        {std::string(129, 'x'), false},
        {"", false},
        {"a\tb", false},
        {"del\x7f", false},
        {"c1\xc2\x85", false},
        {"caf\xc3\xa9", true},
    };
    for (const auto &[text, ok] : cases)
        EXPECT_EQ(server::ordered_producer_is_valid(text), ok) << text;
}

TEST(InitialIdHwm, FromUnacknowledgedRecords) {
    struct Case {
        const char *name;
        std::vector<std::string> rx;
        int64_t expect;
    };
    // In the first case the string id "99" must not count, or the mark would be 99 rather than 7,
    // and the notification has no id to offer. Negative ids never pull the mark below its floor of
    // 0, and a line that is no JSON-RPC is passed over.
    const std::vector<Case> cases = {
        {"highest numeric id of requests and responses",
         {R"({"jsonrpc":"2.0","id":7,"method":"m"})", R"({"jsonrpc":"2.0","id":-3,"result":1})",
          R"({"jsonrpc":"2.0","method":"n"})", R"({"jsonrpc":"2.0","id":"99","method":"m"})"},
         7},
        {"only negative ids", {R"({"jsonrpc":"2.0","id":-3,"result":1})"}, 0},
        {"not JSON-RPC", {"plain"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir tmp;
        {
            // The inner scope ends this log before the same directory is opened again, so the
            // marks below can come only from what was stored on disk.
            auto log = framelog::FrameLog::open(tmp.path(), 1 << 20, 100ms, 1s);
            ASSERT_TRUE(log);
            for (const auto &line : c.rx)
                ASSERT_TRUE(log->append(framelog::Dir::Rx, line));
        }
        // A daemon restarted over the log.
        auto log = framelog::FrameLog::open(tmp.path(), 1 << 20, 100ms, 1s);
        ASSERT_TRUE(log);
        EXPECT_EQ(server::initial_id_hwm(*log, framelog::Dir::Rx), c.expect);
        // The records were all appended as Rx, so a mark of 7 there must not leak into the other
        // direction.
        EXPECT_EQ(server::initial_id_hwm(*log, framelog::Dir::Tx), 0);
    }
}

TEST(WelcomeFrame, AgentExitAndPtyStatus) {
    test_support::TempDir tmp;
    auto log = framelog::FrameLog::open(tmp.path(), 1 << 20, 100ms, 1s);
    ASSERT_TRUE(log);
    server::State s(std::move(*log));
    // The state is captured by reference, so each call renders it as it stands at that moment, and
    // the edits between the checks show up in the next line.
    auto line = [&](const std::optional<pty::PtyStatus> &pty) {
        std::string out;
        server::welcome_frame(s, std::nullopt, pty).serialize(out);
        return out;
    };
    s.pipe_agent.emplace();
    s.pipe_agent->identity = {42, "darwin:x"};
    // Collected, not yet announced: the relay may still deliver records.
    s.pipe_agent->exit = proto::AgentExit{3, std::nullopt};
    EXPECT_NE(line(std::nullopt).find(R"("agentPid":42,"alive":true)"), std::string::npos);
    EXPECT_NE(line(std::nullopt).find(R"("exit":null)"), std::string::npos);
    s.pipe_agent->exit_announced = true;
    s.pipe_agent->announced_exit = s.pipe_agent->exit;
    EXPECT_NE(line(std::nullopt).find(R"("agentPid":42,"alive":false)"), std::string::npos);
    EXPECT_NE(line(std::nullopt).find(R"("exit":{"code":3,"signal":null})"), std::string::npos);
    // Only the announced copy changes here, while the collected exit still says code 3. Seeing
    // signal 9 in the frame proves that the welcome reads the announced one.
    s.pipe_agent->announced_exit = proto::AgentExit{std::nullopt, 9};
    EXPECT_NE(line(std::nullopt).find(R"("exit":{"code":null,"signal":9})"), std::string::npos);
    // Ended by the daemon after its output ended: announced without either.
    s.pipe_agent->announced_exit = proto::AgentExit{};
    EXPECT_NE(line(std::nullopt).find(R"("exit":{"code":null,"signal":null})"), std::string::npos);

    // Without a pipe agent the welcome takes life and exit from the PTY status passed in. An exit
    // code of -1 is written as null.
    s.pipe_agent.reset();
    pty::PtyStatus exited;
    exited.exit_code = -1;
    exited.cols = 80;
    exited.rows = 24;
    const auto w = line(exited);
    EXPECT_NE(w.find(R"("exit":{"code":null,"signal":null})"), std::string::npos) << w;
    EXPECT_NE(w.find(R"("pty":{"cols":80,"rows":24,"actionHwm":0,"outputHwm":0})"),
              std::string::npos)
        << w;
    // The copy keeps its exit code of -1, yet a running PTY must show no exit at all.
    pty::PtyStatus running = exited;
    running.running = true;
    EXPECT_NE(line(running).find(R"("alive":true)"), std::string::npos);
    EXPECT_NE(line(running).find(R"("exit":null)"), std::string::npos);
}

// Each source holds its own pause, and the owner hears only of changes in the combined result: a
// different effective reason, different byte counts, or the last holder letting go.
TEST(Pause, AnnouncementRules) {
    test_support::TempDir tmp;
    auto log = framelog::FrameLog::open(tmp.path(), 1 << 20, 100ms, 1s);
    ASSERT_TRUE(log);
    server::State s(std::move(*log));
    auto queue = queue::bounded<server::Outbound>(64);
    s.owner_sender = queue.first;
    auto &rx = queue.second;
    // Polls without blocking, so an empty string means that the call just made queued nothing.
    // Each check takes one frame, which keeps the queue in step with the calls.
    auto next = [&rx]() -> std::string {
        auto got = rx.try_recv();
        if (!got.value) return "";
        std::string out;
        std::get<server::Outbound::Frame>(got.value->item).frame.serialize(out);
        return out;
    };
    using proto::PauseReason;
    server::pause(s, server::kPauseSourceRelay, PauseReason::RecordTooLarge, 10, 100);
    EXPECT_EQ(next(),
              R"({"t":"paused","reason":"record-too-large","retainedBytes":10,"quotaBytes":100})");
    server::pause(s, server::kPauseSourceClient, PauseReason::Quota, 10, 100);
    EXPECT_EQ(next(), "") << "same effective reason and bytes: nothing new to say";
    // The quota alone moves from 100 to 200, which is enough for a new frame. Its reason is still
    // the relay's, although the client made the call.
    server::pause(s, server::kPauseSourceClient, PauseReason::Quota, 10, 200);
    EXPECT_EQ(next(),
              R"({"t":"paused","reason":"record-too-large","retainedBytes":10,"quotaBytes":200})");
    server::resume(s, server::kPauseSourceClient);
    EXPECT_EQ(next(), "") << "the relay still holds the pause";
    server::resume(s, server::kPauseSourceRelay);
    EXPECT_EQ(next(), R"({"t":"resumed"})");
    server::resume(s, server::kPauseSourceRelay);
    EXPECT_EQ(next(), "") << "a resume without a pause announces nothing";
}

TEST(PauseGate, WaitReturnsOnChangeOrAfterItsBound) {
    server::PauseGate gate;
    const auto seen = gate.generation();
    gate.wait_for_change(seen); // unchanged: returns by itself
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        gate.notify();
    });
    // This wait may end through the notify or through its own bound, so nothing is asserted until
    // the join. If the notify came first, the generation already differs from the one seen and the
    // wait has nothing left to wait for.
    gate.wait_for_change(seen);
    t.join();
    EXPECT_EQ(gate.generation(), seen + 1);
}

namespace {

// Reports a running terminal whose four numbers all differ, so that a welcome with two fields
// swapped would not match the expected text.
class FakePty : public pty::PersistentPty {
  public:
    std::optional<pty::PtyStatus> status() override {
        pty::PtyStatus s;
        s.running = true;
        s.cols = 100;
        s.rows = 30;
        s.action_hwm = 4;
        s.output_hwm = 9;
        return s;
    }
    pty::OrderedOutcome submit_ordered_action(std::string_view, uint64_t, std::string_view,
                                              const pty::OrderedActionBody &,
                                              std::optional<uint64_t>) override {
        return {};
    }
    void continue_agent() override {}
    error::Status stop() override { return {}; }
    pty::ScreenSource screen_source() override {
        return {screen_model::ScreenModel(nullptr), nullptr};
    }
};

} // namespace

TEST(WelcomeFrame, ProbeNeverWaitsForABusyRuntime) {
    test_support::TempDir tmp;
    auto log = framelog::FrameLog::open(tmp.path(), 1 << 20, 100ms, 1s);
    ASSERT_TRUE(log);
    auto shared = std::make_shared<server::SharedState>(server::State(std::move(*log)));
    auto runtime = std::make_shared<pty::LockedPty>();
    runtime->runtime = std::make_unique<FakePty>();
    shared->state.pty_runtime = runtime;
    auto text = [](const proto::ServerFrame &f) {
        std::string out;
        f.serialize(out);
        return out;
    };
    const auto owner = text(server::current_welcome(shared, std::nullopt));
    EXPECT_NE(owner.find(R"("pty":{"cols":100,"rows":30,"actionHwm":4,"outputHwm":9})"),
              std::string::npos)
        << owner;
    EXPECT_EQ(text(server::probe_welcome(shared, std::nullopt)), owner)
        << "a free runtime: the probe's welcome equals the owner's";
    // From here the runtime stays locked to the end of the test, so its status cannot be read. The
    // probe must still say that the agent is alive, and it leaves the pty object out rather than
    // giving sizes it could not look up.
    std::scoped_lock busy(runtime->mutex);
    const auto probe = text(server::probe_welcome(shared, std::nullopt));
    EXPECT_NE(probe.find(R"("alive":true)"), std::string::npos) << probe;
    EXPECT_EQ(probe.find(R"("pty":)"), std::string::npos) << probe;
}

} // namespace state_test
