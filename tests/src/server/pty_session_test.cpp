// The session server's PTY callbacks in process, on the real State with
// its queues and credit: the output sink's routing and charges, the final
// frames' limits, the exit callback's due rule and its stamp, the snapshot
// frame's size rule, the repaint checks, and the spawn's launch checks
// with a real launcher (this program, started as "--pty-launch").
#include "server/pty_services.h"

#include "base/base64.h"
#include "containment/containment.h"
#include "containment/pty_launch_role.h"
#include "screen_model/null_model.h"
#include "server/output.h"
#include "support/daemon.h"
#include "support/output_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pty_session_test {

using namespace std::chrono_literals;
using proto::ServerFrame;
using server::State;
using test_support::OutputFixture;

namespace {

// A file that is missing or can't be opened gives an empty string, not an error, so callers can
// search the result or poll for a stamp that isn't there yet.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything queued for the owner so far, as frame lines (catch-up
// requests as "catch-up").
std::vector<std::string> drain(OutputFixture &f) {
    std::vector<std::string> out;
    for (;;) {
        auto item = f.receiver.try_recv();
        if (!item.value) return out;
        if (auto *fr = std::get_if<server::Outbound::Frame>(&item.value->item))
            out.push_back(server::frame_line(fr->frame));
        else
            out.push_back("catch-up");
    }
}

// The expected line is spelled out by hand, not built with the server's encoder, so a change in
// field names or order on the wire makes the comparison fail.
std::string output_line(uint64_t seq, std::string_view bytes) {
    return R"({"t":"pty_output","seq":)" + std::to_string(seq) + R"(,"b64":")" +
           base64::encode(bytes) + "\"}\n";
}

} // namespace

// Each case puts the owner's flags in one state, offers a single chunk and then looks at four
// things: the high-water mark, the queue, the replay or resync buffer and the credit.
TEST(PtyOutputSink, RoutesEachChunkByTheOwnersStateAndChargesItsBase64) {
    enum class Owner { NotAnnounced, Live, NotLive, Replaying, Resyncing, Gone };
    struct Case {
        const char *name;
        Owner owner;
        uint64_t seq;
        // Queued for the owner, in the replay or resync buffer, or nowhere.
        std::vector<std::string> queued;
        size_t buffered;
        // Counted in base64 characters, not raw bytes: the one-byte chunk "a" becomes four
        // characters with padding, so a chunk that is queued or buffered costs 4. A dropped chunk
        // costs nothing.
        uint64_t charged;
    };
    const std::string one = "a";
    const std::vector<Case> cases = {
        {"before spawned was queued", Owner::NotAnnounced, 1, {}, 0, 0},
        {"live", Owner::Live, 1, {output_line(1, one)}, 0, 4},
        {"not attached yet", Owner::NotLive, 1, {}, 0, 0},
        {"a replay whose copy holds it", Owner::Replaying, 5, {}, 0, 0},
        {"a replay whose copy it follows", Owner::Replaying, 6, {}, 1, 4},
        {"a resync in preparation", Owner::Resyncing, 1, {}, 1, 4},
        {"an owner gone", Owner::Gone, 1, {}, 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        OutputFixture f("vd-pty-sink");
        State &s = f.state();
        s.pty_spawn_announced = k.owner != Owner::NotAnnounced;
        // An owner being resynced is still live. The resync record set below is what diverts its
        // output into the buffer instead of the queue.
        s.pty_live = k.owner == Owner::Live || k.owner == Owner::Resyncing;
        if (k.owner == Owner::Replaying) {
            s.replay.emplace();
            s.replay->pty_replay = true;
            // The last sequence number the replay's own copy holds. Chunk 5 is therefore dropped
            // as a duplicate, while chunk 6 comes after the copy and has to be buffered.
            s.replay->pty_barrier = 5;
        }
        if (k.owner == Owner::Resyncing) s.resync.emplace();
        if (k.owner == Owner::Gone) s.owner_sender.reset();
        server::offer_pty_output(s, pty::PtyOutput{one, k.seq});
        // Checked for dropped chunks as well: the mark says how far the terminal's output has
        // come, not what this owner was given.
        EXPECT_EQ(s.pty_output_hwm, k.seq) << "the mark follows every chunk";
        EXPECT_EQ(drain(f), k.queued);
        // At most one of the two records exists in a case, so the second assignment never hides
        // the first.
        size_t buffered = 0;
        if (s.replay) buffered = s.replay->first.size();
        if (s.resync) buffered = s.resync->first.size();
        EXPECT_EQ(buffered, k.buffered);
        // Read after the drain on purpose: taking a frame off the queue doesn't give its credit
        // back, so the live case still shows 4 here.
        EXPECT_EQ(f.credit->snapshot().queued_bytes, k.charged);
    }
}

// Fills the credit through each of the three routes, then offers two chunks too many. The first
// must mark the client behind, and the second must change nothing more.
TEST(PtyOutputSink, AClientThatCannotTakeAChunkIsMarkedBehindOnce) {
    enum class Where { Live, Replay, Resync };
    for (const Where where : {Where::Live, Where::Replay, Where::Resync}) {
        SCOPED_TRACE(static_cast<int>(where));
        OutputFixture f("vd-pty-sink");
        State &s = f.state();
        s.pty_spawn_announced = true;
        s.pty_live = where != Where::Replay;
        if (where == Where::Replay) {
            s.replay.emplace();
            // The barrier keeps its default here, and the chunks from sequence 1 on are buffered.
            s.replay->pty_replay = true;
        }
        if (where == Where::Resync) s.resync.emplace();
        // A full read of 16,384 bytes costs 21,848; 48 of them fill the
        // credit's megabyte.
        const std::string chunk(16'384, 'x');
        uint64_t seq = 0;
        // Stops with seq at 47: 47 chunks cost 1,026,856 bytes, and one more would bring the total
        // to 1,048,704, over the 1,048,576 allowed. The size 21,848 is 16,384 bytes rounded up to
        // 5,462 groups of three, at four characters each.
        while (f.credit->snapshot().queued_bytes + 21'848 <= 1'048'576)
            server::offer_pty_output(s, pty::PtyOutput{chunk, ++seq});
        // A refused chunk would leave the charge below this product, so equality shows that every
        // chunk so far was accepted.
        EXPECT_EQ(f.credit->snapshot().queued_bytes, seq * 21'848);
        // Chunk 48 meets the full credit and is refused. Chunk 49 finds the client already behind.
        server::offer_pty_output(s, pty::PtyOutput{chunk, ++seq});
        server::offer_pty_output(s, pty::PtyOutput{chunk, ++seq});
        EXPECT_TRUE(f.credit->is_behind());
        auto queued = drain(f);
        switch (where) {
        case Where::Live:
            // The refused chunk queues one catch-up; the next is dropped.
            ASSERT_EQ(queued.size(), seq - 1);
            // The queue holds 47 output frames and this one request, 48 entries for 49 chunks. The
            // request stands last, so the client gets the output that was accepted before it is
            // told to catch up.
            EXPECT_EQ(queued.back(), "catch-up");
            break;
        case Where::Replay:
            // During a replay the loss is noted in the replay's own record, and the 47 chunks
            // buffered before it stay in place.
            EXPECT_TRUE(s.replay->missed);
            EXPECT_EQ(s.replay->first.size(), seq - 2);
            break;
        case Where::Resync:
            // A resync keeps its own mark for the same event, apart from the replay's, with its 47
            // buffered chunks also kept.
            EXPECT_TRUE(s.resync->behind_again);
            EXPECT_EQ(s.resync->first.size(), seq - 2);
            break;
        }
    }
}

TEST(PtyExitSink, FinalFramesStayWithinTheirLimits) {
    using screen_model::snapshot::Formatted;
    // Builds a screen whose repaint and continuation together have n bytes, so the limit is tested
    // on their sum. Needs n of at least 8, since the subtraction is unsigned and would wrap.
    auto screen_of = [](size_t n) {
        Formatted f;
        f.repaint.assign(n - 8, 'r');
        f.continuation.assign(8, 'c');
        f.through = 3;
        f.cols = 80;
        f.rows = 24;
        return f;
    };
    test_support::TempDir tmp("vd-pty-final");
    {
        // The messages under test go to stderr. The capture has to be restored before its text is
        // read, an order kept throughout these tests.
        test_support::StderrCapture err(tmp.path() + "/err");
        pty::FinalScreen at_limit;
        // Exactly 8 MiB of raw bytes is still allowed; one byte more, below, is not. The size is
        // taken before base64, as the 8388609 in the expected message shows.
        at_limit.screen = screen_of(8'388'608);
        auto frames = server::final_frames_of(std::move(at_limit));
        ASSERT_TRUE(frames.screen);
        EXPECT_EQ(base64::decode(frames.screen->continuation_b64).value(), "cccccccc");

        pty::FinalScreen over;
        over.screen = screen_of(8'388'609);
        // Small text and lines go along to show that an oversized screen is left out alone and
        // doesn't take the other final frames with it.
        over.text = screen_model::text::FormattedText{"t", 3, 1, 80, 24, false, false};
        over.lines = screen_model::ScreenLines{{"l"}};
        frames = server::final_frames_of(std::move(over));
        EXPECT_FALSE(frames.screen);
        EXPECT_TRUE(frames.text);
        EXPECT_TRUE(frames.lines);
        err.restore();
        EXPECT_EQ(err.text(),
                  "dorvane: final screen left out: 8388609 bytes is over the frame's limit\n");
    }

    // Lines are kept while the three encodings stay below 14,789,351 bytes.
    auto encoded = [](const auto &frame) {
        std::string out;
        proto::encode(out, frame);
        return out.size();
    };
    const proto::PtyTextFrame text{1, 0, 80, 24, false, false, std::string(1000, 't')};
    // The parts of the sum that don't change: a missing screen still counts four bytes, and the
    // text frame is measured with the same values the final text gets below.
    const size_t fixed = 4 /* no screen */ + encoded(text);
    proto::PtyLinesFrame probe_lines{};
    probe_lines.lines = {""};
    // Measured with one empty line, so it covers everything around the content. Each plain letter
    // put in that line then adds exactly one byte to the encoding.
    const size_t lines_overhead = encoded(probe_lines);
    // This limit is exclusive, unlike the screen's: a total of 14,789,350 is kept and 14,789,351
    // drops the lines.
    for (const uint64_t sum : {14'789'350u, 14'789'351u}) {
        SCOPED_TRACE(sum);
        pty::FinalScreen final_screen;
        final_screen.text =
            screen_model::text::FormattedText{text.text, 1, 0, 80, 24, false, false};
        screen_model::ScreenLines lines;
        // Pads the single line so that the three encodings add up to exactly the wanted sum: the
        // fixed part, the frame around the line, and the letters.
        lines.lines = {std::string(sum - fixed - lines_overhead, 'l')};
        final_screen.lines = lines;
        test_support::StderrCapture err(tmp.path() + "/err2");
        auto frames = server::final_frames_of(std::move(final_screen));
        err.restore();
        // The text stays on both sides of the limit; the lines are what gives way.
        EXPECT_TRUE(frames.text);
        EXPECT_EQ(frames.lines.has_value(), sum < 14'789'351);
        EXPECT_EQ(err.text(), sum < 14'789'351 ? ""
                                               : "dorvane: final lines left out: 14789351 bytes is "
                                                 "over the frame's limit\n");
    }
}

namespace {

// The exit sink of an agent with `pid`, its stamp in the fixture's directory.
struct ExitSinkFixture {
    // The agent's identity goes into the cell and not into the State. The sink can then write a
    // complete stamp without the State's lock, which the busy-state test depends on.
    explicit ExitSinkFixture(int32_t pid = 4242) {
        cell->log_dir = f.tmp.path();
        cell->socket_path = "/run/x.sock";
        cell->start_identity = "identity-of-4242";
        cell->pid.store(pid);
        sink = server::pty_exit_sink(cell, f.state().final_frames, f.shared);
    }
    // Declared first, so it is built before the sink that is given its shared state, and destroyed
    // after it.
    OutputFixture f{"vd-pty-exit"};
    std::shared_ptr<server::PtyAgentCell> cell = std::make_shared<server::PtyAgentCell>();
    pty::PtyExitSink sink;
};

} // namespace

// Runs the exit callback once per owner state. An owner is due when it is live and hasn't had the
// exit, or when it is being replayed and the replay doesn't cover the exit.
TEST(PtyExitSink, TheExitGoesToAnOwnerThatIsDueAndNowhereElse) {
    enum class Owner { NotAnnounced, Live, Delivered, NotLive, Replaying, ReplayCovered };
    struct Case {
        const char *name;
        Owner owner;
        // Whether the owner chose at attach to get the final screen with the exit. Without that
        // choice the exit frame stays bare, even though the final text exists in every case.
        bool exit_screen;
        std::string queued; // empty: nothing queued
        size_t buffered;
    };
    const std::string bare = "{\"t\":\"pty_exit\",\"code\":3,\"signal\":null}\n";
    const std::string with_text = "{\"t\":\"pty_exit\",\"code\":3,\"signal\":null,\"text\":{"
                                  "\"throughSeq\":9,\"sinceSeq\":1,\"cols\":80,\"rows\":24,"
                                  "\"alternate\":false,\"truncated\":false,\"text\":\"bye\"}}\n";
    const std::vector<Case> cases = {
        {"before spawned was queued", Owner::NotAnnounced, false, "", 0},
        {"live", Owner::Live, false, bare, 0},
        {"live, with the exit screen", Owner::Live, true, with_text, 0},
        {"live, already given the exit", Owner::Delivered, false, "", 0},
        {"not attached", Owner::NotLive, false, "", 0},
        {"being replayed", Owner::Replaying, false, "", 1},
        {"being replayed with the exit", Owner::ReplayCovered, false, "", 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ExitSinkFixture x;
        State &s = x.f.state();
        s.pty_spawn_announced = k.owner != Owner::NotAnnounced;
        s.pty_live = k.owner == Owner::Live || k.owner == Owner::Delivered;
        s.exit_delivered = k.owner == Owner::Delivered;
        s.pty_attach_choices = server::PtyAttachChoices{k.exit_screen, false, false};
        if (k.owner == Owner::Replaying || k.owner == Owner::ReplayCovered) {
            s.replay.emplace();
            s.replay->pty_replay = true;
            // A covered exit is already part of what the replay sends, so buffering it as well
            // would deliver it twice.
            s.replay->exit_covered = k.owner == Owner::ReplayCovered;
        }
        pty::FinalScreen final_screen;
        final_screen.text = screen_model::text::FormattedText{"bye", 9, 1, 80, 24, false, false};
        // The final screen has to be handed over before the exit, because the exit frame takes its
        // text from the frames stored by this call.
        x.sink.final_screen(std::move(final_screen));
        x.sink.exited(pty::PtyExit{3, std::nullopt});
        auto queued = drain(x.f);
        EXPECT_EQ(queued, k.queued.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{k.queued});
        EXPECT_EQ(s.replay ? s.replay->first.size() : 0u, k.buffered);
        const bool due = !k.queued.empty() || k.buffered > 0;
        // The owner's credit is remembered only when an exit frame was queued or buffered for it.
        // In the other cases it stays null.
        EXPECT_EQ(s.exit_frame_credit, due ? x.f.credit : nullptr);
        // The stamp records the exit in every case, whether or not an owner was due.
        EXPECT_NE(slurp(x.f.tmp.path() + "/stamp.json").find("\"exitCode\": 3"), std::string::npos);
    }
}

// An exit seen before "spawned" was queued is held, not lost: an owner that
// read "spawned" and attached before the exit was recorded gets it from the
// announcement, once.
TEST(PtyExitSink, AnExitBeforeTheAnnouncementGoesToTheOwnerAttachedByThen) {
    enum class Owner { None, Live, Replaying, ReplayCovered };
    struct Case {
        const char *name;
        Owner owner;
        bool queued;
        size_t buffered;
    };
    const std::vector<Case> cases = {
        {"nobody attached", Owner::None, false, 0},
        {"live", Owner::Live, true, 0},
        {"being replayed", Owner::Replaying, false, 1},
        {"being replayed with the exit", Owner::ReplayCovered, false, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ExitSinkFixture x;
        State &s = x.f.state();
        x.sink.final_screen(pty::FinalScreen{});
        x.sink.exited(pty::PtyExit{3, std::nullopt});
        // Nothing has been announced yet, so the exit can't be queued and no credit is tied to it.
        EXPECT_TRUE(drain(x.f).empty());
        EXPECT_EQ(s.exit_frame_credit, nullptr);

        // The owner's state is set only after the exit was seen, to copy a client that attaches
        // between the exit and the announcement. The announcement then decides from this state
        // where the held exit goes.
        s.pty_live = k.owner == Owner::Live;
        if (k.owner == Owner::Replaying || k.owner == Owner::ReplayCovered) {
            s.replay.emplace();
            s.replay->pty_replay = true;
            s.replay->exit_covered = k.owner == Owner::ReplayCovered;
        }
        (void)server::announce_pty_spawn(s);
        EXPECT_TRUE(s.pty_spawn_announced);
        const auto queued = drain(x.f);
        EXPECT_EQ(queued, k.queued ? std::vector<std::string>{"{\"t\":\"pty_exit\",\"code\":3,"
                                                              "\"signal\":null}\n"}
                                   : std::vector<std::string>{});
        EXPECT_EQ(s.replay ? s.replay->first.size() : 0u, k.buffered);
        EXPECT_EQ(s.exit_frame_credit, k.queued || k.buffered ? x.f.credit : nullptr);
        // Held once: a second announcement hands nothing more.
        (void)server::announce_pty_spawn(s);
        EXPECT_TRUE(drain(x.f).empty());
        EXPECT_EQ(s.replay ? s.replay->first.size() : 0u, k.buffered);
    }
}

// Takes about ten seconds, the time the exit callback waits for the State before it goes on
// without it.
TEST(PtyExitSink, TheStampGetsTheExitEvenWhenTheStateStaysBusy) {
    ExitSinkFixture x;
    x.f.state().pty_spawn_announced = true;
    x.f.state().pty_live = true;
    x.sink.final_screen(pty::FinalScreen{});
    {
        // Held past the exit callback's 10 s.
        std::scoped_lock lock(x.f.shared->mutex);
        // Runs on its own thread so that the lock held here really keeps it out. The join stays
        // inside the locked scope, so the callback must finish while the State is still
        // unavailable; one that waited without a limit would hang the test.
        std::thread exit([&] { x.sink.exited(pty::PtyExit{1, "SIGTERM"}); });
        exit.join();
    }
    // The live owner gets no exit frame, as its queue is reached through the State the callback
    // couldn't lock.
    EXPECT_TRUE(drain(x.f).empty());
    const std::string stamp = slurp(x.f.tmp.path() + "/stamp.json");
    // The pid and the start identity come from the cell, the only place the fixture put them.
    EXPECT_NE(stamp.find("\"agentPid\": 4242"), std::string::npos) << stamp;
    EXPECT_NE(stamp.find("\"agentStartIdentity\": \"identity-of-4242\""), std::string::npos);
    EXPECT_NE(stamp.find("\"ptyExitSignal\": \"SIGTERM\""), std::string::npos);
    x.f.err.restore();
    EXPECT_NE(
        x.f.err.text().find("dorvane: dorvane state was unavailable when the terminal exited\n"),
        std::string::npos);
}

// Overfills the announcement channel before anything reads it, then runs the reader to its end for
// a client that uses ordered results and for one that doesn't.
TEST(PtyOrderedResults, AClientThatMissedAnAnnouncementIsLetGoAfterTheOneItGets) {
    for (const bool uses_ordered : {true, false}) {
        SCOPED_TRACE(uses_ordered);
        OutputFixture f("vd-pty-results");
        State &s = f.state();
        s.pty_spawn_announced = true;
        s.pty_live = true;
        s.ordered_results = uses_ordered;
        auto channel = pty::ordered_pty_announcements();
        // One more than the channel holds: the last is lost and flagged.
        for (uint64_t seq = 1; seq <= pty::kAnnouncementCapacity + 1; ++seq)
            channel.announcer.offer(
                pty::OrderedPtyResult{seq, pty::ActionOutcome::applied(seq), "p", seq});
        // Replacing the announcer with an empty one drops the sending end. The reader below runs
        // on this same thread and would otherwise wait for more results and never return.
        channel.announcer = pty::OrderedPtyAnnouncer();
        // Ends once every result is taken and the announcer end is gone.
        server::announce_ordered_results(std::move(channel.announcements), f.shared);
        const auto queued = drain(f);
        f.err.restore();
        const std::string why = "dorvane: letting go of a client that missed an ordered result "
                                "its announcement queue had no room for\n";
        if (uses_ordered) {
            // Only result 1 arrives. The loss is noticed with it and the owner is let go, so the
            // other results left in the channel have nobody to go to.
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(queued.front(), "{\"t\":\"pty_action_result\",\"producerId\":\"p\","
                                      "\"seq\":1,\"status\":\"applied\",\"serverOrder\":1,"
                                      "\"inputBytes\":1}\n");
            EXPECT_FALSE(s.owner_sender);
            EXPECT_EQ(f.err.text(), why);
        } else {
            // Results nobody asked for are dropped, and so is their loss.
            EXPECT_TRUE(queued.empty());
            EXPECT_TRUE(s.owner_sender);
            EXPECT_EQ(f.err.text(), "");
        }
    }
}

namespace {

// Holds one chunk for each number from start to hwm, both included, with its number in its text:
// copy_of(2, 5) holds c2, c3, c4 and c5. A chunk's index is its sequence number minus start.
pty::RetainedCopy copy_of(uint64_t start, uint64_t hwm, std::optional<pty::PtyExit> exit = {}) {
    pty::RetainedCopy c;
    c.snapshot.cols = 80;
    c.snapshot.rows = 24;
    c.snapshot.output_start_seq = start;
    c.snapshot.output_hwm = hwm;
    c.snapshot.exit = std::move(exit);
    for (uint64_t seq = start; seq <= hwm; ++seq)
        c.snapshot.chunks.push_back(pty::PtyOutput{"c" + std::to_string(seq), seq});
    return c;
}

size_t encoded_len(const proto::PtyScreenFrame &f) {
    std::string out;
    proto::encode(out, f);
    return out.size();
}

} // namespace

// Covers which screen goes along when a snapshot also carries the exit: the repaint, the final
// screen, or both while they fit.
TEST(PtySnapshotFrame, TheExitCarriesTheFinalFramesAndTheRepaintGivesWayToThem) {
    auto final_frames = std::make_shared<server::FinalScreenFrames>();
    final_frames->screen = proto::PtyScreenFrame{5, 1, 80, 24, false, "ZmluYWw=", ""};
    final_frames->text = proto::PtyTextFrame{5, 1, 80, 24, false, false, "final"};
    const auto copy = copy_of(2, 5, pty::PtyExit{0, std::nullopt});

    // A repaint through the last output already shows the end.
    proto::PtyScreenFrame repaint{5, 1, 80, 24, false, "cmVwYWludA==", ""};
    // The 3 is the last output the client already has, so of the retained chunks 2 to 5 only 4 and
    // 5 are sent. The repaint reaches 5, the end of the output, which makes the final screen
    // redundant; the final text is still sent.
    auto frame = server::pty_snapshot_frame(copy, repaint, final_frames, 3, std::nullopt);
    auto &snap = std::get<ServerFrame::PtySnapshot>(frame.value);
    EXPECT_TRUE(snap.screen);
    ASSERT_TRUE(snap.exit);
    EXPECT_FALSE(snap.exit->screen);
    EXPECT_TRUE(snap.exit->text);
    ASSERT_EQ(snap.output.size(), 2u);
    EXPECT_EQ(snap.output.front().seq, 4u);

    // An older repaint goes with the final screen while both fit ...
    repaint.through_seq = 4;
    frame = server::pty_snapshot_frame(copy, repaint, final_frames, 0, std::nullopt);
    EXPECT_TRUE(std::get<ServerFrame::PtySnapshot>(frame.value).screen);
    EXPECT_TRUE(std::get<ServerFrame::PtySnapshot>(frame.value).exit->screen);
    // ... and is left out once the four encodings reach the limit.
    const size_t rest = encoded_len(*final_frames->screen) + [&] {
        std::string t;
        proto::encode(t, *final_frames->text);
        return t.size();
    }() + 4 /* no lines */;
    for (const uint64_t sum : {14'789'350u, 14'789'351u}) {
        SCOPED_TRACE(sum);
        repaint.b64.clear();
        // Measured with an empty repaint, so that each added letter makes the encoding one byte
        // longer. The assertion below confirms this before the limit is tested.
        const size_t bare = encoded_len(repaint);
        repaint.b64.assign(sum - rest - bare, 'A');
        ASSERT_EQ(encoded_len(repaint) + rest, sum);
        frame = server::pty_snapshot_frame(copy, repaint, final_frames, 0, std::nullopt);
        const auto &s = std::get<ServerFrame::PtySnapshot>(frame.value);
        EXPECT_EQ(s.screen.has_value(), sum < 14'789'351);
        // The final screen stays even at the limit; it is the older repaint that is left out.
        EXPECT_TRUE(s.exit->screen);
    }
    // Without an exit there is no exit record, final frames or not.
    frame = server::pty_snapshot_frame(copy_of(2, 5), std::nullopt, final_frames, 0, std::nullopt);
    EXPECT_FALSE(std::get<ServerFrame::PtySnapshot>(frame.value).exit);
}

// A screen is useful only if the output after it can follow without a gap. Each case varies the
// screen's last or first output, its size or its length against a copy of the retained output.
TEST(PtyRepaint, AScreenIsSentOnlyWhereItJoinsTheRetainedOutput) {
    using Kind = server::ScreenDecline::Kind;
    auto shared = std::make_shared<pty::SharedPty>(24, 80);
    // The live terminal has output 1 to 12 while most copies below end at 10, so a screen ahead of
    // its copy can still be joined by taking a fresh one.
    for (uint64_t seq = 1; seq <= 12; ++seq)
        shared->state.retain(pty::PtyOutput{"x", seq});
    const pty::RetainedOutput retained(screen_model::start_null(24, 80).model, shared);
    struct Case {
        const char *name;
        uint64_t through, since;
        uint16_t cols;
        size_t bytes;
        pty::RetainedCopy copy;
        std::optional<Kind> decline;
        std::string text;
        // The copy's last output after the call. It is 12 where a fresh copy was taken, even if
        // the screen was then declined, and 10 where the given copy was kept.
        uint64_t copy_hwm;
    };
    // With a copy of 4 to 10, a screen through 3 joins because output 4 comes next, but one
    // through 2 would need output 3, which is gone. A screen through 12 needs the fresh copy, and
    // one through 13 is ahead even of that. A screen built since output 4 is declined, while one
    // since output 1 is accepted.
    const std::vector<Case> cases = {
        {"joins", 6, 0, 80, 10, copy_of(4, 10), std::nullopt, "", 10},
        {"ahead of the copy, joins a fresh one", 12, 0, 80, 10, copy_of(4, 10), std::nullopt, "",
         12},
        {"ahead of everything", 13, 0, 80, 10, copy_of(4, 10), Kind::Evicted,
         "Evicted { through_seq: 13, output_start_seq: 1 }", 12},
        {"the output after it was evicted", 2, 0, 80, 10, copy_of(4, 10), Kind::Evicted,
         "Evicted { through_seq: 2, output_start_seq: 4 }", 10},
        {"right before the retained output", 3, 0, 80, 10, copy_of(4, 10), std::nullopt, "", 10},
        {"another size", 6, 0, 100, 10, copy_of(4, 10), Kind::Resized, "Resized", 10},
        {"rebuilt from retained output", 6, 4, 80, 10, copy_of(4, 10), Kind::Rebuilt,
         "Rebuilt { since_seq: 4, output_start_seq: 4 }", 10},
        {"built from the first output", 6, 1, 80, 10, copy_of(1, 10), std::nullopt, "", 10},
        {"too large", 6, 0, 80, 8'388'609, copy_of(4, 10), Kind::TooLarge, "TooLarge(8388609)", 10},
    };
    // Each case is copied because the call may replace its retained copy with a newer one, and the
    // table is const.
    for (auto k : cases) {
        SCOPED_TRACE(k.name);
        screen_model::snapshot::Formatted screen;
        // One byte is left for the continuation, so both together have the case's size: the limit
        // applies to their sum, as for the final screen.
        screen.repaint.assign(k.bytes - 1, 'r');
        screen.continuation = "c";
        screen.through = k.through;
        screen.since = k.since;
        screen.cols = k.cols;
        screen.rows = 24;
        auto out = server::judge_screen(std::move(screen), k.copy, retained);
        EXPECT_EQ(k.copy.snapshot.output_hwm, k.copy_hwm);
        if (!k.decline) {
            ASSERT_TRUE(std::holds_alternative<proto::PtyScreenFrame>(out));
            const auto &f = std::get<proto::PtyScreenFrame>(out);
            EXPECT_EQ(f.through_seq, k.through);
            EXPECT_EQ(base64::decode(f.continuation_b64).value(), "c");
        } else {
            ASSERT_TRUE(std::holds_alternative<server::ScreenDecline>(out));
            EXPECT_EQ(std::get<server::ScreenDecline>(out).kind, *k.decline);
            EXPECT_EQ(std::get<server::ScreenDecline>(out).text(), k.text);
        }
    }
}

// The screen reaches output 6 of a copy holding 5 to 8. The lean form sends 7 and 8 as output and
// reduces 5 and 6 to what a screen alone wouldn't restore.
TEST(PtyRepaint, ALeanResyncSendsTheCoverAndOnlyTheOutputAfterTheScreen) {
    auto copy = copy_of(5, 8);
    // A terminal mode switch followed by plain text. The switch has to survive in the cover, while
    // the text is already on the screen and is cut off.
    copy.snapshot.chunks[0].bytes = "\x1b[?2004htext";
    const proto::PtyScreenFrame screen{6, 0, 80, 24, false, "", ""};
    auto lean =
        std::get<ServerFrame::PtySnapshot>(server::resync_snapshot(copy, screen, true).value);
    ASSERT_TRUE(lean.covered);
    // Chunk 6 is plain text, so nothing of it remains and it gets no entry.
    ASSERT_EQ(lean.covered->size(), 1u);
    EXPECT_EQ(lean.covered->front().seq, 5u);
    EXPECT_EQ(base64::decode(lean.covered->front().b64).value(), "\x1b[?2004h");
    ASSERT_EQ(lean.output.size(), 2u);
    EXPECT_EQ(lean.output.front().seq, 7u);

    // A full resync sends all four retained chunks and no cover, whether or not a screen goes with
    // them.
    for (const bool with_screen : {true, false}) {
        auto full = std::get<ServerFrame::PtySnapshot>(
            server::resync_snapshot(copy, with_screen ? std::optional(screen) : std::nullopt, false)
                .value);
        EXPECT_FALSE(full.covered);
        EXPECT_EQ(full.output.size(), 4u);
        EXPECT_EQ(full.screen.has_value(), with_screen);
    }
}

// ---- the spawn, with a real launcher ---------------------------------------

namespace {

// A State whose log directory is a fresh temporary directory.
struct SpawnFixture {
    // The log directory is also where the spawn writes its stamp, so a fresh one for each fixture
    // keeps an earlier agent's stamp from being read as this one's.
    SpawnFixture() {
        auto log = framelog::FrameLog::open(tmp.path(), 1 << 20, 100ms, 1s);
        shared = std::make_shared<server::SharedState>(State(std::move(*log)));
        shared->state.log_dir = tmp.path();
        shared->state.socket_path = tmp.path() + "/sock";
    }
    // Declared before the State, so the State and its open log are destroyed before the directory.
    test_support::TempDir tmp{"vd-pty-spawn"};
    server::StateRef shared;
};

// Runs far longer than a launch check takes, so the agent is still alive when a check fails, and a
// SIGTERM in its stamp comes from being killed and not from an end of its own.
proto::SpawnSpec sleeper() {
    proto::SpawnSpec spec;
    spec.argv = {"/bin/sleep", "60"};
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    spec.cwd = "/";
    spec.mode = proto::SpawnMode::Pty;
    return spec;
}

} // namespace

TEST(PtySpawnChecks, AFailedLaunchCheckLeavesNoStampOfALiveAgent) {
    struct Case {
        int check;
        proto::SpawnFailureCode code;
        std::string message;
        // After check 1 fails there must be no stamp at all. After checks 2 and 3 a stamp remains,
        // but it has to show that the agent ended.
        bool stamp_kept;
    };
    const std::vector<Case> cases = {
        {1, proto::SpawnFailureCode::Identity, "PTY containment released without process identity",
         false},
        {2, proto::SpawnFailureCode::Spawn, "PTY runtime did not retain its initial geometry",
         true},
        {3, proto::SpawnFailureCode::Identity, "PTY process identity did not match spawned process",
         true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.message);
        SpawnFixture f;
        server::fail_launch_check_for_tests(k.check);
        auto out = server::spawn_pty(sleeper(), f.shared);
        // Reset before the first assertion, since a failing ASSERT returns at once and would leave
        // the check failing for later tests.
        server::fail_launch_check_for_tests(0);
        ASSERT_TRUE(std::holds_alternative<server::SpawnFailure>(out));
        EXPECT_EQ(std::get<server::SpawnFailure>(out).code, k.code);
        EXPECT_EQ(std::get<server::SpawnFailure>(out).message, k.message);
        const std::string stamp_path = f.tmp.path() + "/stamp.json";
        if (k.stamp_kept) {
            // The killed agent's exit, not a live agent.
            const std::string stamp = slurp(stamp_path);
            EXPECT_NE(stamp.find("\"ptyExitSignal\": \"SIGTERM\""), std::string::npos) << stamp;
        } else {
            EXPECT_FALSE(std::filesystem::exists(stamp_path));
        }
        // Other threads may still use the State after a failed spawn, so it is read under its
        // lock. Neither the runtime nor the identity may have been published.
        std::scoped_lock lock(f.shared->mutex);
        EXPECT_FALSE(f.shared->state.pty_runtime);
        EXPECT_FALSE(f.shared->state.pty_identity);
    }
}

// The shell exits at once, possibly before the spawn has published its runtime. The exit must
// still reach the stamp, and the spawn must still succeed.
TEST(PtySpawnChecks, ASpawnPublishesTheRuntimeAndStampsAnExitThatCameFirst) {
    SpawnFixture f;
    auto spec = sleeper();
    spec.argv = {"/bin/sh", "-c", "exit 9"};
    spec.cols = 100;
    auto out = server::spawn_pty(spec, f.shared);
    ASSERT_TRUE(std::holds_alternative<proto::ProcessIdentity>(out));
    const auto identity = std::get<proto::ProcessIdentity>(out);
    // Copied out under the State's lock and used after it is released. The lock mustn't be held
    // while waiting below, because the exit callback needs it too.
    std::shared_ptr<pty::LockedPty> runtime;
    {
        std::scoped_lock lock(f.shared->mutex);
        const State &s = f.shared->state;
        EXPECT_EQ(s.pty_identity, identity);
        EXPECT_TRUE(s.pty_retained);
        EXPECT_TRUE(s.pty_controller);
        runtime = s.pty_runtime;
    }
    ASSERT_TRUE(runtime);
    // The exit is stamped from another thread, so the test polls. The 30 s leave room for the
    // callback's own wait of up to 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Looks for the exit code and not just for the file, because a stamp can be there before the
    // exit is in it.
    while (slurp(f.tmp.path() + "/stamp.json").find("\"exitCode\": 9") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    const std::string stamp = slurp(f.tmp.path() + "/stamp.json");
    EXPECT_NE(stamp.find("\"exitCode\": 9"), std::string::npos) << stamp;
    EXPECT_NE(stamp.find("\"agentPid\": " + std::to_string(identity.pid)), std::string::npos);
    // The runtime has its own mutex, separate from the State's. Stopping must report success even
    // though the agent has already exited.
    std::scoped_lock lock(runtime->mutex);
    EXPECT_TRUE(runtime->runtime->stop());
}

} // namespace pty_session_test
