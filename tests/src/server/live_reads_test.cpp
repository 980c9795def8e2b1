// Live screen, text and line reads and line waits of one owner connection:
// a real State with a frame log and the connection's real outbound queue, a
// PTY runtime whose screen source is the scripted model.
#include "server/live_reads.h"

#include "support/effort.h"
#include "support/output_fixture.h"
#include "support/scripted_model.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <set>

namespace live_reads_test {

using namespace std::chrono_literals;
using proto::ServerFrame;
using screen_model::lines::WaitOutcome;
using server::LinesRead;
using server::ReadRequest;
using server::ScreenRead;
using server::TextRead;
using test_support::ScriptedModel;

namespace {

// Expected replies are compared as whole serialized strings, so a renamed key, a changed key order
// or a field that should have been left out fails a test, not only a wrong value.
std::string json(const ServerFrame &frame) {
    std::string out;
    frame.serialize(out);
    return out;
}

// The next frame on `rx` as JSON, or "" when none arrives in time.
std::string next(server::OutboundReceiver &rx, std::chrono::milliseconds timeout = 10s) {
    // A queue whose senders are gone yields no value either, so an empty string stands for both a
    // timeout and a closed queue. The ten-second default is a ceiling for slow machines; a reply
    // that is already queued returns at once.
    auto got = rx.recv_timeout(timeout);
    if (!got.value) return "";
    if (auto *f = std::get_if<server::Outbound::Frame>(&got.value->item)) return json(f->frame);
    // Live frames and frames that came through a replay are unwrapped alike, so a caller cannot
    // tell from the string which way a reply travelled. Whatever else the queue carries becomes
    // the fixed word below.
    if (auto *r = std::get_if<server::Outbound::Replayed>(&got.value->item)) return json(r->frame);
    return "catch-up";
}

// The id a reply frame answers.
uint64_t reply_id(const ServerFrame &frame) {
    return std::visit(
        [](const auto &v) -> uint64_t {
            // The check is made at compile time for each frame type, so types without an id still
            // compile and yield 0. The tests number their accepted requests from 1, and a wait
            // with id 0 is refused, so 0 cannot be mistaken for the answer to one of them.
            if constexpr (requires { v.id; })
                return v.id;
            else
                return 0;
        },
        frame.value);
}

// The sequence numbers and the size are fixed, and the expected JSON relies on them: 7 returns as
// throughSeq, 3 as sinceSeq, 80 and 24 as cols and rows. Changing one here means changing the
// expected strings and log lines too.
screen_model::snapshot::Formatted screen_of(std::string repaint, std::string continuation) {
    screen_model::snapshot::Formatted f;
    f.repaint = std::move(repaint);
    f.continuation = std::move(continuation);
    f.through = 7;
    f.since = 3;
    f.cols = 80;
    f.rows = 24;
    return f;
}

// Joins a scripted model, a runtime that reads its screen from that model, and the reads under
// test, all sharing one state and one outbound queue. Each test, and each case of a table, builds
// its own, so liveness, open waits and the captured stderr do not carry over.
struct Fixture : test_support::OutputFixture {
    explicit Fixture(size_t queue_capacity = server::kOutboundCapacity)
        : OutputFixture("vd-live-reads") {
        // A test that needs a small queue gets a fresh pair in place of the base fixture's. The
        // new sender must also go into the state, or the state's owner and the reads would write
        // to different queues.
        if (queue_capacity != server::kOutboundCapacity) {
            auto [tx, rx] = queue::bounded<server::Outbound>(queue_capacity);
            sender = std::move(tx);
            receiver = std::move(rx);
            state().owner_sender = sender;
        }
        model = std::make_shared<ScriptedModel>();
        runtime = test_support::scripted_runtime(model);
        state().pty_runtime = runtime;
        // This has to come after the queue may have been swapped, because the reads are built with
        // the sender they will reply on. They start out not live: a test calls went_live before it
        // expects data.
        reads.emplace(shared, credit, sender);
    }
    ~Fixture() {
        // Reads end before the model they ask.
        if (reads) reads->settle();
    }

    std::string reply() { return next(receiver); }
    // Passes only when the time runs out with nothing received. An item fails it, and so does a
    // closed queue, which reports another status, so a lost writer is not taken for silence.
    bool quiet(std::chrono::milliseconds for_ = 50ms) {
        return receiver.recv_timeout(for_).status == queue::RecvStatus::Empty;
    }

    std::shared_ptr<ScriptedModel> model;
    std::shared_ptr<pty::LockedPty> runtime;
    // Declared last and therefore destroyed first, ahead of the runtime and the model that its
    // reads use.
    std::optional<server::LiveScreenReads> reads;
};

// Each row scripts the model, sends one request and checks three results together: the exact
// reply, the line written to stderr and how often the model was asked. A decline carries one short
// word to the client, while the log keeps the detail, as with "stale" against Stale(Gap).
TEST(LiveReads, EachReadIsAnsweredWithDataOrOneWord) {
    screen_model::text::ScreenText text;
    text.text = "one\ntwo\nthree\n";
    text.through = 9;
    text.since = 2;
    text.cols = 80;
    text.rows = 24;
    screen_model::ScreenLines lines;
    lines.lines = {"$ ls", "a b"};
    // The two lines are numbered 6 and 7, so end is one past the last. The log line shows the
    // count, then epoch and first returned line, hence "2 from 4:6".
    lines.epoch = 4;
    lines.first = 1;
    lines.from = 6;
    lines.end = 8;
    lines.mutable_from = 7;
    lines.open = true;
    lines.through = 11;
    lines.since = 1;
    lines.cols = 80;
    lines.rows = 24;

    // Only the row count and the cursor are set. The case that uses this frame expects
    // text_request to choose a lines read because of the cursor, and so the same reply as the
    // explicit LinesRead above it.
    proto::ClientFrame::PtyText after_only;
    after_only.rows = 10;
    after_only.after = proto::LineCursorFrame{4, 5};

    struct Case {
        std::string name;
        std::function<void(ScriptedModel::Script &)> script;
        ReadRequest request;
        std::string reply; // with the id 1
        std::string line;  // the stderr line, "N" standing for the microseconds
        // Lines reads show 0 here because this counter covers screens and text alone. For those it
        // separates a request asked once from one that was retried.
        int asks;          // asks of the model for a screen or text
    };
    // Some numbers follow from the input. Two rows of "one, two, three" leave "two\nthree", which
    // is 3 + 1 + 5 = 9 bytes, and truncated becomes true. For a screen the log counts the encoded
    // repaint without the continuation: "hi" becomes "aGk=", so 4 bytes, although the continuation
    // adds another 4 characters to the reply.
    const std::vector<Case> cases = {
        {"screen", [](auto &s) { s.screen = screen_of("hi", "\x1b["); }, ScreenRead{},
         R"({"t":"pty_screen_result","id":1,"screen":{"throughSeq":7,"sinceSeq":3,"cols":80,)"
         R"("rows":24,"alternate":false,"b64":"aGk=","continuationB64":"G1s="}})",
         "dorvane: live screen 1 through output 7 (4 base64 bytes) in N us\n", 1},
        {"text cut to its rows", [&](auto &s) { s.text = text; }, TextRead{2},
         R"({"t":"pty_text_result","id":1,"text":{"throughSeq":9,"sinceSeq":2,"cols":80,)"
         R"("rows":24,"alternate":false,"truncated":true,"text":"two\nthree"}})",
         "dorvane: live text 1 through output 9 (9 bytes) in N us\n", 1},
        {"indexed lines", [&](auto &s) { s.lines = lines; }, LinesRead{10, std::nullopt},
         R"({"t":"pty_text_result","id":1,"lines":{"throughSeq":11,"sinceSeq":1,"cols":80,)"
         R"("rows":24,"alternate":false,"epoch":4,"first":1,"from":6,"end":8,"mutableFrom":7,)"
         R"("open":true,"truncated":false,"lines":["$ ls","a b"]}})",
         "dorvane: live lines 1 through output 11: 2 from 4:6 in N us\n", 0},
        {"a cursor without indexed asks for lines", [&](auto &s) { s.lines = lines; },
         server::text_request(after_only),
         R"({"t":"pty_text_result","id":1,"lines":{"throughSeq":11,"sinceSeq":1,"cols":80,)"
         R"("rows":24,"alternate":false,"epoch":4,"first":1,"from":6,"end":8,"mutableFrom":7,)"
         R"("open":true,"truncated":false,"lines":["$ ls","a b"]}})",
         "dorvane: live lines 1 through output 11: 2 from 4:6 in N us\n", 0},
        {"stale screen", [](auto &s) { s.stale = screen_model::StaleReason::Gap; }, ScreenRead{},
         R"({"t":"pty_screen_result","id":1,"declined":"stale"})",
         "dorvane: live screen 1 declined: Stale(Gap) in N us\n", 1},
        {"stale lines", [](auto &s) { s.stale = screen_model::StaleReason::Overflow; },
         LinesRead{3, std::nullopt}, R"({"t":"pty_text_result","id":1,"declined":"stale"})",
         "dorvane: live lines 1 declined: Stale(Overflow) in N us\n", 0},
        {"engine failure of a text", [](auto &s) { s.library_code = -7; }, TextRead{3},
         R"({"t":"pty_text_result","id":1,"declined":"failed"})",
         "dorvane: live text 1 declined: Failed(Library(-7)) in N us\n", 1},
        {"engine failure finishing a screen", [](auto &s) { s.screen.reset(); }, ScreenRead{},
         R"({"t":"pty_screen_result","id":1,"declined":"failed"})",
         "dorvane: live screen 1 declined: Failed(Library(-2)) in N us\n", 1},
        {"always inside a sequence: five asks", [](auto &s) { s.mid_sequence_asks = 100; },
         ScreenRead{}, R"({"t":"pty_screen_result","id":1,"declined":"mid-sequence"})",
         "dorvane: live screen 1 declined: Failed(MidSequence) in N us\n", 5},
        {"inside a sequence at asks and finishes, then whole",
         [](auto &s) {
             // Two refused asks and two refused finishes use up four attempts, and the fifth
             // succeeds. Both kinds of refusal count towards the same five, so one more of either
             // would turn this reply into the mid-sequence decline of the case before it.
             s.screen = screen_of("ok", "");
             s.mid_sequence_asks = 2;
             s.mid_sequence_finishes = 2;
         },
         ScreenRead{},
         R"({"t":"pty_screen_result","id":1,"screen":{"throughSeq":7,"sinceSeq":3,"cols":80,)"
         R"("rows":24,"alternate":false,"b64":"b2s=","continuationB64":""}})",
         "dorvane: live screen 1 through output 7 (4 base64 bytes) in N us\n", 5},
        {"model silent past the budget", [](auto &s) { s.delay = 1'100ms; }, TextRead{3},
         R"({"t":"pty_text_result","id":1,"declined":"timed-out"})",
         "dorvane: live text 1 declined: TimedOut in N us\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.model->edit(c.script);
        f.reads->went_live();
        ASSERT_TRUE(f.reads->start(c.request, 1));
        EXPECT_EQ(f.reply(), c.reply);
        // Settling ends the read before the silence is checked, so a late second reply would
        // already be queued. This matters most for the timed-out case, where the model's own
        // answer comes after the decline has been sent.
        f.reads->settle();
        EXPECT_TRUE(f.quiet()) << "one reply per read";
        EXPECT_EQ(f.model->asks(), c.asks);
        // Five asks occur just in the two cases that meet an unfinished sequence. The gaps between
        // their times show that the retries are spaced out and do not spin on the model.
        if (c.asks == 5) {
            const auto times = f.model->ask_times();
            for (size_t i = 1; i < times.size(); ++i)
                EXPECT_GE(times[i] - times[i - 1], 2ms) << "asks inside a sequence pause 2 ms";
        }
        f.err.restore();
        const std::string err = f.err.text();
        // The inner replacement puts a backslash before brackets and parentheses, so Stale(Gap) is
        // matched literally. It must run first: the outer one turns N into "[0-9]+", whose own
        // brackets would otherwise be escaped. An expected line may therefore hold no other
        // capital N.
        const std::string pattern =
            std::regex_replace(std::regex_replace(c.line, std::regex(R"([()\[\]])"), R"(\$&)"),
                               std::regex("N"), "[0-9]+");
        // The multiline flag lets "^" match at the start of any line, so other output may come
        // before the expected one.
        EXPECT_TRUE(std::regex_search(err, std::regex("^" + pattern, std::regex::multiline)))
            << err;
    }
}

// Tests both sides of the limit, which applies to repaint and continuation together, before
// base64. 8,388,598 + 10 = 8,388,608 bytes, exactly 8 MiB, is sent; one byte more is declined, and
// the log names the 8,388,609.
TEST(LiveReads, ScreenOverTheFrameLimitIsTooLarge) {
    struct Case {
        size_t repaint;
        size_t continuation;
        bool sent;
    };
    for (const Case c : {Case{8'388'598, 10, true}, Case{8'388'599, 10, false}}) {
        SCOPED_TRACE(c.repaint + c.continuation);
        Fixture f;
        f.model->edit([&](auto &s) {
            s.screen = screen_of(std::string(c.repaint, 'r'), std::string(c.continuation, 'c'));
        });
        f.reads->went_live();
        ASSERT_TRUE(f.reads->start(ScreenRead{}, 2));
        // The frame is taken apart here instead of being compared as JSON, since an accepted reply
        // holds over eleven million base64 characters and would make a failure message unreadable.
        auto got = f.receiver.recv_timeout(10s);
        ASSERT_TRUE(got.value);
        const auto &frame = std::get<server::Outbound::Frame>(got.value->item).frame;
        const auto &r = std::get<ServerFrame::PtyScreenResult>(frame.value);
        if (c.sent) {
            ASSERT_TRUE(r.screen);
            EXPECT_FALSE(r.declined);
            // Base64 turns each started group of three bytes into four characters. Adding 2 before
            // the integer division rounds up: 8,388,600 / 3 * 4 = 11,184,800.
            EXPECT_EQ(r.screen->b64.size(), (c.repaint + 2) / 3 * 4);
            EXPECT_EQ(r.screen->continuation_b64, "Y2NjY2NjY2NjYw==");
        } else {
            EXPECT_FALSE(r.screen);
            EXPECT_EQ(r.declined, proto::ScreenReadDecline::TooLarge);
            f.reads->settle();
            f.err.restore();
            EXPECT_NE(f.err.text().find("dorvane: live screen 2 declined: 8388609 bytes is over "
                                        "the frame's limit in "),
                      std::string::npos)
                << f.err.text();
        }
    }
}

// Follows one connection through its states: not yet live, live, settled, live without a runtime,
// and finally without a writer. Each decline has to come without asking the model.
TEST(LiveReads, DeclinedAtOnceWithoutARead) {
    Fixture f;
    f.model->edit([](auto &s) { s.screen = screen_of("x", ""); });
    // Not yet attached.
    ASSERT_TRUE(f.reads->start(ScreenRead{}, 1));
    EXPECT_EQ(f.reply(), R"({"t":"pty_screen_result","id":1,"declined":"not-live"})");
    ASSERT_TRUE(f.reads->start(LinesRead{3, std::nullopt}, 2));
    EXPECT_EQ(f.reply(), R"({"t":"pty_text_result","id":2,"declined":"not-live"})");

    f.reads->went_live();
    ASSERT_TRUE(f.reads->start(ScreenRead{}, 3));
    EXPECT_NE(f.reply().find(R"("id":3,"screen")"), std::string::npos);

    // A reattach has begun.
    f.reads->settle();
    ASSERT_TRUE(f.reads->start(TextRead{3}, 4));
    EXPECT_EQ(f.reply(), R"({"t":"pty_text_result","id":4,"declined":"not-live"})");

    // Live, but the agent is gone.
    f.reads->went_live();
    {
        // The state is shared with the reads' side, so the runtime is taken out under the state's
        // mutex. The lock is released before start is called, which needs to look at the same
        // state.
        std::scoped_lock lock(f.shared->mutex);
        f.state().pty_runtime.reset();
    }
    ASSERT_TRUE(f.reads->start(TextRead{3}, 5));
    EXPECT_EQ(f.reply(), R"({"t":"pty_text_result","id":5,"declined":"unavailable"})");
    // Of the five requests so far only id 3 reached the model. The count would rise if a decline
    // were decided after asking it.
    EXPECT_EQ(f.model->asks(), 1);

    // An immediate reply that finds the writer gone ends the connection.
    f.receiver = server::OutboundReceiver{};
    auto gone = f.reads->start(TextRead{3}, 6);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "client writer gone");
}

// Screens have one slot, and text and lines share another. While ids 1 and 3 are running, 2 meets
// the screen slot and both 4 and 5 meet the shared one, whichever of the two kinds they ask for.
TEST(LiveReads, OneScreenAndOneTextOrLinesInFlight) {
    Fixture f;
    f.model->edit([](auto &s) {
        s.screen = screen_of("x", "");
        // The delay must be long enough for all five starts to happen while the first reads are
        // still running, yet short enough to stay within the time a read is allowed.
        s.delay = 800ms;
    });
    f.reads->went_live();
    ASSERT_TRUE(f.reads->start(ScreenRead{}, 1));
    ASSERT_TRUE(f.reads->start(ScreenRead{}, 2));
    ASSERT_TRUE(f.reads->start(TextRead{3}, 3));
    ASSERT_TRUE(f.reads->start(LinesRead{3, std::nullopt}, 4));
    ASSERT_TRUE(f.reads->start(TextRead{3}, 5));
    // The declines are immediate, the reads arrive after their delay.
    EXPECT_EQ(f.reply(), R"({"t":"pty_screen_result","id":2,"declined":"busy"})");
    EXPECT_EQ(f.reply(), R"({"t":"pty_text_result","id":4,"declined":"busy"})");
    EXPECT_EQ(f.reply(), R"({"t":"pty_text_result","id":5,"declined":"busy"})");
    // The two reads run side by side and may finish in either order, so their replies are
    // collected in a set.
    std::set<std::string> served;
    served.insert(f.reply());
    served.insert(f.reply());
    EXPECT_EQ(served.size(), 2u);
    EXPECT_TRUE(served.contains(
        R"({"t":"pty_text_result","id":3,"text":{"throughSeq":0,"sinceSeq":0,"cols":0,)"
        R"("rows":0,"alternate":false,"truncated":false,"text":""}})"))
        << *served.begin();
    // A flag is free by the time its reply can be seen.
    ASSERT_TRUE(f.reads->start(TextRead{3}, 6));
    ASSERT_TRUE(f.reads->start(ScreenRead{}, 7));
    f.reads->settle();
    // Ids 1, 3, 6 and 7 were asked. The three busy requests were turned away before reaching the
    // model.
    EXPECT_EQ(f.model->asks(), 4);
    std::set<std::string> again{f.reply(), f.reply()};
    EXPECT_EQ(again.size(), 2u);
    for (const auto &r : again)
        EXPECT_EQ(r.find("busy"), std::string::npos) << r;
}

// A stale model still declines the read that finds it so, but that read also sets off a rebuild,
// from which later reads profit. The script clears the staleness by hand, as the scripted rebuild
// is only counted here.
TEST(LiveReads, StaleModelRebuildsUnderThePtyStateLock) {
    Fixture f;
    f.model->edit([](auto &s) { s.stale = screen_model::StaleReason::Overflow; });
    f.reads->went_live();
    ASSERT_TRUE(f.reads->start(TextRead{1}, 1));
    EXPECT_EQ(f.reply(), R"({"t":"pty_text_result","id":1,"declined":"stale"})");
    EXPECT_EQ(f.model->rebuilds(), 1);
    // The model notes whether the lock was held during the rebuild. Without it, output could
    // arrive between the state the rebuild starts from and the moment the model takes over.
    EXPECT_TRUE(f.model->rebuilds_locked());
    f.model->edit([](auto &s) { s.stale.reset(); });
    ASSERT_TRUE(f.reads->start(TextRead{1}, 2));
    EXPECT_NE(f.reply().find(R"("id":2,"text")"), std::string::npos);
    EXPECT_EQ(f.model->rebuilds(), 1) << "a live model is asked as it is";
}

// A reply made while the owner's replay is being prepared joins the replay
// buffer behind what is already there; once the connection no longer owns
// the slot its replies go straight to its queue.
TEST(LiveReads, RepliesFollowTheOwnersReplay) {
    Fixture f;
    f.reads->went_live();
    {
        std::scoped_lock lock(f.shared->mutex);
        f.state().replay.emplace();
        // Gives the replay a first entry, so that the order can be checked: replies must be
        // appended behind it, not put in front or in its place.
        f.state().replay->first.push_back(ServerFrame{ServerFrame::Live{}});
    }
    ASSERT_TRUE(f.reads->start(TextRead{1}, 1));
    // Ends the read so that its reply is in the buffer before the wait adds its own; this fixes
    // the order to Live, 1, 9. It also makes the connection not live, which is why the wait is
    // declined.
    f.reads->settle();
    ASSERT_TRUE(f.reads->request_wait(9, std::nullopt, "x")) << "not live: declined, spliced";
    {
        std::scoped_lock lock(f.shared->mutex);
        auto &first = f.state().replay->first;
        ASSERT_EQ(first.size(), 3u);
        EXPECT_TRUE(std::holds_alternative<ServerFrame::Live>(first[0].value));
        EXPECT_EQ(reply_id(first[1]), 1u);
        EXPECT_EQ(json(first[2]), R"({"t":"pty_wait_result","id":9,"declined":"not-live"})");
        f.state().replay.reset();
        // The reads were built with the fixture's credit. Putting another one into the state is
        // what makes this connection no longer the owner of the slot.
        f.state().owner_credit = output_credit::OutputCredit::make(5s, 60s);
    }
    // The queue is still empty, so the replies found in the buffer were not sent a second time
    // directly.
    EXPECT_TRUE(f.quiet());
    ASSERT_TRUE(f.reads->start(TextRead{1}, 2));
    EXPECT_EQ(f.reply(), R"({"t":"pty_text_result","id":2,"declined":"not-live"})");
}

std::string found(uint64_t id, uint64_t epoch, uint64_t line) {
    return R"({"t":"pty_wait_result","id":)" + std::to_string(id) + R"(,"epoch":)" +
           std::to_string(epoch) + R"(,"line":)" + std::to_string(line) + "}";
}

std::string wait_declined(uint64_t id, std::string_view word) {
    return R"({"t":"pty_wait_result","id":)" + std::to_string(id) + R"(,"declined":")" +
           std::string(word) + "\"}";
}

// An id must be at least 1 and the needle 1 to 4,096 bytes long. Breaking this is an error
// returned to the caller, not a decline sent to the client, so the queue stays empty; it is empty
// for an accepted wait as well, because that one is still pending.
TEST(LineWaits, RequestsOutOfBoundsBreakTheProtocol) {
    struct Case {
        uint64_t id;
        size_t needle;
        bool accepted;
    };
    for (const Case c : {Case{0, 1, false}, Case{1, 0, false}, Case{1, 4'097, false},
                         Case{1, 4'096, true}, Case{1, 1, true}}) {
        SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.needle));
        Fixture f;
        f.reads->went_live();
        auto r = f.reads->request_wait(c.id, std::nullopt, std::string(c.needle, 'n'));
        if (c.accepted) {
            ASSERT_TRUE(r);
            EXPECT_EQ(f.model->waits_held(), 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), error::Kind::InvalidData);
            EXPECT_EQ(r.error().text(), "invalid terminal wait");
            EXPECT_EQ(f.model->waits_held(), 0u);
        }
        EXPECT_TRUE(f.quiet(10ms));
    }
}

TEST(LineWaits, EachWaitIsAnsweredOnce) {
    // One scripted action. The fields after kind have defaults, so that each of the small helpers
    // below sets just what its kind uses.
    struct Step {
        enum Kind { Wait, Cancel, Answer, Script } kind;
        uint64_t id = 0;
        WaitOutcome outcome{};
        std::function<void(ScriptedModel::Script &)> script{};
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::string> replies;
    };
    const auto wait = [](uint64_t id) { return Step{Step::Wait, id}; };
    const auto cancel = [](uint64_t id) { return Step{Step::Cancel, id}; };
    const auto answer = [](uint64_t id, WaitOutcome o) { return Step{Step::Answer, id, o}; };
    const auto script = [](std::function<void(ScriptedModel::Script &)> s) {
        return Step{Step::Script, 0, {}, std::move(s)};
    };
    std::vector<Step> nine;
    for (uint64_t id = 1; id <= 9; ++id)
        nine.push_back(wait(id));
    // Continues from nine waits of which the ninth was refused. The answer to 3 and the cancel of
    // 4 leave six open, 10 and 11 bring them back to eight, and 12 is busy.
    std::vector<Step> nine_then_room = nine;
    nine_then_room.push_back(answer(3, WaitOutcome::found(2, 40)));
    nine_then_room.push_back(cancel(4));
    nine_then_room.push_back(wait(10));
    nine_then_room.push_back(wait(11));
    nine_then_room.push_back(wait(12));

    // The replies are listed in the order in which the steps cause them, not by id. A step that
    // must stay silent, such as a second cancel or an answer after a cancel, simply has no entry.
    const std::vector<Case> cases = {
        {"found, stale, exited, failed",
         {wait(1), wait(2), wait(3), wait(4), answer(2, WaitOutcome::stale()),
          answer(1, WaitOutcome::found(3, 17)), answer(3, WaitOutcome::exited()),
          answer(4, WaitOutcome::failed())},
         {wait_declined(2, "stale"), found(1, 3, 17), wait_declined(3, "exited"),
          wait_declined(4, "failed")}},
        {"a ninth wait is busy", nine, {wait_declined(9, "busy")}},
        {"room again after an answer and a cancel",
         nine_then_room,
         {wait_declined(9, "busy"), found(3, 2, 40), wait_declined(4, "cancelled"),
          wait_declined(12, "busy")}},
        {"a reused pending id is busy, the first wait stays",
         {wait(5), wait(5), answer(5, WaitOutcome::found(1, 1))},
         {wait_declined(5, "busy"), found(5, 1, 1)}},
        {"cancel twice, then the answer",
         {wait(6), cancel(6), cancel(6), answer(6, WaitOutcome::found(1, 1))},
         {wait_declined(6, "cancelled")}},
        {"cancel after the answer",
         {wait(6), answer(6, WaitOutcome::found(1, 2)), cancel(6)},
         {found(6, 1, 2)}},
        {"the model's queue is full",
         {script([](auto &s) { s.queue_full = true; }), wait(7)},
         {wait_declined(7, "busy")}},
        {"the model is stale",
         {script([](auto &s) { s.stale = screen_model::StaleReason::Gap; }), wait(7)},
         {wait_declined(7, "stale")}},
        {"answered before the registration returns",
         {script([](auto &s) { s.answer_on_register = true; }), wait(8), cancel(8)},
         {found(8, 1, 8)}},
        {"an id answered may be used again",
         {wait(1), answer(1, WaitOutcome::found(1, 1)), wait(1),
          answer(1, WaitOutcome::found(1, 2))},
         {found(1, 1, 1), found(1, 1, 2)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.reads->went_live();
        for (const auto &s : c.steps) {
            switch (s.kind) {
            case Step::Wait:
                ASSERT_TRUE(f.reads->request_wait(s.id, proto::LineCursorFrame{1, 0}, "$ "));
                break;
            case Step::Cancel:
                ASSERT_TRUE(f.reads->cancel_wait(s.id));
                break;
            case Step::Answer:
                (void)f.model->answer(s.id, s.outcome);
                break;
            case Step::Script:
                f.model->edit(s.script);
                break;
            }
        }
        std::vector<std::string> got;
        // Reads exactly as many replies as expected and compares them in order; the silence check
        // afterwards catches a surplus one.
        for (size_t i = 0; i < c.replies.size(); ++i)
            got.push_back(f.reply());
        EXPECT_EQ(got, c.replies);
        EXPECT_TRUE(f.quiet());
    }
}

// The model learns that a wait is pending and answers it in one step, but
// a cancel or a reattach on the connection thread can come in between:
// the answer then finds nothing to reply to.
TEST(LineWaits, AnAnswerLosingTheRaceToACancelOrAReattach) {
    for (const bool reattach : {false, true}) {
        SCOPED_TRACE(reattach ? "reattach" : "cancel");
        Fixture f;
        f.reads->went_live();
        ASSERT_TRUE(f.reads->request_wait(3, std::nullopt, "x"));
        // Holding the register itself lets the test play the model's part and stop between the
        // question and the answer. The shared pointer also keeps the register alive after settle,
        // as the model's own reference would.
        const std::shared_ptr<server::ConnectionWaits> sink = f.reads->waits();
        ASSERT_TRUE(sink->pending(3));
        if (reattach) {
            f.reads->settle();
        } else {
            ASSERT_TRUE(f.reads->cancel_wait(3));
            EXPECT_EQ(f.reply(), wait_declined(3, "cancelled"));
        }
        sink->answer(3, WaitOutcome::found(1, 1));
        EXPECT_TRUE(f.quiet());
    }
}

TEST(LineWaits, DeclinedWithoutALiveAgent) {
    Fixture f;
    ASSERT_TRUE(f.reads->request_wait(1, std::nullopt, "x"));
    EXPECT_EQ(f.reply(), wait_declined(1, "not-live"));
    f.reads->went_live();
    {
        std::scoped_lock lock(f.shared->mutex);
        f.state().pty_runtime.reset();
    }
    ASSERT_TRUE(f.reads->request_wait(2, std::nullopt, "x"));
    EXPECT_EQ(f.reply(), wait_declined(2, "unavailable"));
    EXPECT_EQ(f.model->waits_held(), 0u);
}

// Waits registered before a reattach belong to the old attachment: neither
// the model's later answer nor a cancel is replied to, and the new
// attachment starts with room for eight.
TEST(LineWaits, AReattachClosesTheWaits) {
    Fixture f;
    f.reads->went_live();
    for (uint64_t id = 1; id <= 8; ++id)
        ASSERT_TRUE(f.reads->request_wait(id, std::nullopt, "x"));
    f.reads->settle();
    ASSERT_TRUE(f.reads->request_wait(20, std::nullopt, "x"));
    EXPECT_EQ(f.reply(), wait_declined(20, "not-live"));
    f.reads->went_live();
    EXPECT_FALSE(f.model->answer(1, WaitOutcome::found(1, 1))) << "no longer wanted";
    ASSERT_TRUE(f.reads->cancel_wait(2));
    for (uint64_t id = 11; id <= 18; ++id)
        ASSERT_TRUE(f.reads->request_wait(id, std::nullopt, "x"));
    f.model->answer_all(WaitOutcome::exited());
    // All eight answers come from one call, but their order is not part of what is promised here,
    // so they are compared as a set.
    std::set<std::string> got;
    for (uint64_t id = 11; id <= 18; ++id)
        got.insert(f.reply());
    for (uint64_t id = 11; id <= 18; ++id)
        EXPECT_TRUE(got.contains(wait_declined(id, "exited"))) << id;
    EXPECT_TRUE(f.quiet());
}

// The model's thread hands an answer to a full queue over to a thread of
// its own and goes on; the reply arrives once the writer makes room.
TEST(LineWaits, AnAnswerMeetingAFullQueueArrivesLater) {
    // Room for two items, which the two catch-ups below fill completely. Both waits are registered
    // beforehand, so nothing but their answers has to compete for space.
    Fixture f(2);
    f.reads->went_live();
    ASSERT_TRUE(f.reads->request_wait(1, std::nullopt, "x"));
    ASSERT_TRUE(f.reads->request_wait(2, std::nullopt, "x"));
    ASSERT_EQ(f.sender.try_send(server::Outbound{server::Outbound::CatchUp{1}}),
              queue::SendStatus::Sent);
    ASSERT_EQ(f.sender.try_send(server::Outbound{server::Outbound::CatchUp{2}}),
              queue::SendStatus::Sent);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.model->answer(1, WaitOutcome::found(5, 6)));
    ASSERT_TRUE(f.model->answer(2, WaitOutcome::exited()));
    // Nothing takes from the queue before this check, so an answer that waited for room here would
    // have held up the model's thread. The bound is generous to allow for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the model never waits";
    EXPECT_EQ(f.reply(), "catch-up");
    EXPECT_EQ(f.reply(), "catch-up");
    std::set<std::string> got{f.reply(), f.reply()};
    EXPECT_EQ(got, (std::set<std::string>{found(1, 5, 6), wait_declined(2, "exited")}));
    EXPECT_TRUE(f.quiet());
}

// Random schedules of reads, waits, cancels, answers and reattaches against
// a writer that stalls now and then: no id is answered twice, every read is
// answered, and every wait is answered unless a reattach closed it first.
TEST(LiveReadsSchedules, EveryRequestGetsAtMostOneReplyAndReadsAndOpenWaitsOne) {
    const int seeds = test_support::scaled(20, 5);
    const int steps = test_support::scaled(300, 5);
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(seed);
        // The seed fixes the sequence of random choices, so a failing seed can be run again with
        // the same choices, though the timing of the threads still differs.
        std::mt19937_64 rng(static_cast<uint64_t>(seed));
        Fixture f(8);
        std::mutex mu;
        std::condition_variable cv;
        std::map<uint64_t, int> replies;
        // The writer stops reading for a while now and then, long enough
        // for the queue of eight to fill; it resumes by itself, since the
        // test's own thread may be the one waiting for room.
        std::atomic<int> stall_ms{0};
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop.load()) {
                // Exchanging with 0 uses each stall up once; otherwise the writer would sleep
                // again on every round.
                if (const int ms = stall_ms.exchange(0); ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                // The short timeout lets the loop notice the stop flag even when no more replies
                // come.
                auto got = f.receiver.recv_timeout(5ms);
                if (!got.value) continue;
                auto *frame = std::get_if<server::Outbound::Frame>(&got.value->item);
                // No replay or catch-up is set up in this test, so each item has to be a plain
                // reply frame.
                EXPECT_TRUE(frame);
                if (!frame) continue;
                std::scoped_lock lock(mu);
                ++replies[reply_id(frame->frame)];
                cv.notify_all();
            }
        });

        std::set<uint64_t> reads;
        // Holds waits that were declined, answered or cancelled while open. Waits closed by a
        // reattach stay out of it: they appear only in the set below, which permits a reply but
        // does not demand one.
        std::set<uint64_t> must;  // waits whose one reply must come
        std::set<uint64_t> waits; // every wait registered
        std::vector<uint64_t> open_waits;
        uint64_t next_id = 1;
        f.reads->went_live();
        bool live = true;
        for (int step = 0; step < steps; ++step) {
            // The ranges give each action its share, for instance 20 in 100 for reads. With no
            // open wait, the cancel and answer branches do not apply and their numbers fall
            // through to the reattach branch, so reattaches are then much more frequent than 7 in
            // 100.
            const int op = static_cast<int>(rng() % 100);
            if (op < 20) {
                const uint64_t id = next_id++;
                const int kind = static_cast<int>(rng() % 3);
                f.model->edit([&](auto &s) {
                    s.delay = std::chrono::milliseconds(rng() % 3);
                    // At most two refusals, which is below the five attempts a read makes, so
                    // retries happen often without using them up.
                    s.mid_sequence_asks = static_cast<int>(rng() % 3);
                    s.screen = screen_of("s", "");
                });
                const ReadRequest r = kind == 0   ? ReadRequest{ScreenRead{}}
                                      : kind == 1 ? ReadRequest{TextRead{2}}
                                                  : ReadRequest{LinesRead{2, std::nullopt}};
                ASSERT_TRUE(f.reads->start(r, id));
                reads.insert(id);
            } else if (op < 45) {
                const uint64_t id = next_id++;
                f.model->edit([&](auto &s) {
                    s.answer_on_register = rng() % 8 == 0;
                    s.queue_full = rng() % 16 == 0;
                });
                ASSERT_TRUE(f.reads->request_wait(id, std::nullopt, "x"));
                waits.insert(id);
                // Sorts the wait by its fate. Still pending means that a later step decides it; if
                // not, its reply has already been produced, be it a decline or an answer during
                // registration, and must arrive.
                if (live && f.reads->waits()->pending(id))
                    open_waits.push_back(id);
                else
                    must.insert(id); // declined or already answered
            } else if (op < 55 && !open_waits.empty()) {
                const size_t i = rng() % open_waits.size();
                ASSERT_TRUE(f.reads->cancel_wait(open_waits[i]));
                must.insert(open_waits[i]);
                open_waits.erase(open_waits.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (op < 75 && !open_waits.empty()) {
                const size_t i = rng() % open_waits.size();
                (void)f.model->answer(open_waits[i], WaitOutcome::found(1, open_waits[i]));
                must.insert(open_waits[i]);
                open_waits.erase(open_waits.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (op < 82) {
                // A reattach: the open waits are closed unanswered.
                f.reads->settle();
                open_waits.clear();
                live = false;
                // In one case out of four the connection stays not live, so the following requests
                // also exercise the immediate declines.
                if (rng() % 4 != 0) {
                    f.reads->went_live();
                    live = true;
                }
            } else if (op < 90) {
                stall_ms.store(static_cast<int>(rng() % 20));
            } else if (op < 95) {
                // The model ends waits of closed registers too; they are
                // not wanted any more.
                f.model->answer_all(WaitOutcome::stale());
                for (uint64_t id : open_waits)
                    must.insert(id);
                open_waits.clear();
            } else {
                f.reads->went_live();
                open_waits.clear(); // replaced: the old register is closed
                live = true;
            }
        }
        // Ends whatever is still open before the final settle. In the other order settle would
        // close those waits unanswered, and requiring their replies would be wrong.
        f.model->answer_all(WaitOutcome::exited());
        for (uint64_t id : open_waits)
            must.insert(id);
        f.reads->settle();
        {
            std::unique_lock lock(mu);
            // Replies may still be on their way through a stalled writer, so this waits until each
            // required id has been seen. The predicate runs with the mutex held, which the writer
            // also takes to count a reply.
            const bool all = cv.wait_for(lock, 30s, [&] {
                for (uint64_t id : reads)
                    if (!replies.contains(id)) return false;
                for (uint64_t id : must)
                    if (!replies.contains(id)) return false;
                return true;
            });
            EXPECT_TRUE(all);
        }
        std::this_thread::sleep_for(20ms); // a stray second reply would arrive by now
        stop.store(true);
        writer.join();
        std::scoped_lock lock(mu);
        for (const auto &[id, n] : replies) {
            // The map has entries only for ids that were answered, so this finds duplicates, and
            // the next check finds replies to ids that were never issued. Missing replies are
            // caught by the two loops that follow.
            EXPECT_EQ(n, 1) << "id " << id;
            EXPECT_TRUE(reads.contains(id) || waits.contains(id)) << "id " << id;
        }
        for (uint64_t id : reads)
            EXPECT_TRUE(replies.contains(id)) << "read " << id;
        for (uint64_t id : must)
            EXPECT_TRUE(replies.contains(id)) << "wait " << id;
    }
}

} // namespace

} // namespace live_reads_test
