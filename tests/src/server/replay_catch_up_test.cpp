// Catch-up batches from the frame log and the stderr ring, the stderr
// hand-over after live, and the writer's catch-up of a terminal agent's
// client from retained output, with a real frame log, real queues and a
// socketpair standing in for the client.
#include "base/base64.h"
#include "screen_model/null_model.h"
#include "server/output.h"
#include "server/replay.h"

#include "support/output_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace replay_catch_up_test {

using namespace std::chrono_literals;
using proto::ServerFrame;
using server::Outbound;
using server::State;

namespace {

// The tests reach through this into one daemon state with a real log, ring, queue and credit.
// Tests that never start the writer call the server functions themselves and inspect the queue or
// the returned batch.
struct Fixture : test_support::OutputFixture {
    Fixture() : OutputFixture("vd-catch-up") {}

    // Chunks go straight into the ring and are not offered to the owner, so `stderr_delivered`
    // stays where it was, as if the client had missed them. Chunk i is `len` copies of one letter,
    // starting at 'a' on each call and wrapping after 'z': push_chunks(2, 3) gives "aaa" and
    // "bbb".
    void push_chunks(size_t n, size_t len) {
        for (size_t i = 0; i < n; ++i) {
            std::vector<uint8_t> raw(len, static_cast<uint8_t>('a' + i % 26));
            state().stderr_ring.push(raw);
        }
    }
};

// Frames of other kinds are skipped and order is kept, so comparing the result with a list also
// catches repeated or swapped chunks.
std::vector<uint64_t> stderr_seqs(const std::vector<ServerFrame> &frames) {
    std::vector<uint64_t> out;
    for (const auto &f : frames)
        if (const auto *s = std::get_if<ServerFrame::Stderr>(&f.value)) out.push_back(s->seq);
    return out;
}

// Looks no further than the first stderr frame, because that is the one expected to carry a gap.
// Nothing is returned both when that frame has no gap and when the batch holds no stderr at all.
std::optional<proto::StderrGap> first_gap(const std::vector<ServerFrame> &frames) {
    for (const auto &f : frames)
        if (const auto *s = std::get_if<ServerFrame::Stderr>(&f.value)) return s->gap;
    return std::nullopt;
}

// Reads lines from the client's end until `n` have arrived.
std::vector<std::string> read_lines(int fd, size_t n) {
    std::vector<std::string> out;
    std::string buf;
    char tmp[65536];
    while (out.size() < n) {
        const ssize_t r = ::read(fd, tmp, sizeof tmp);
        // End of stream or a read error ends the wait early, so the caller may get fewer than `n`
        // lines and has to check the size or compare the whole list.
        if (r <= 0) break;
        buf.append(tmp, static_cast<size_t>(r));
        // One read can bring several lines or part of one. Every complete line is taken, without
        // its newline, so the result can exceed `n`; an unfinished tail waits in `buf` for the
        // next read.
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
            out.push_back(buf.substr(0, nl));
            buf.erase(0, nl + 1);
        }
    }
    return out;
}

} // namespace

TEST(ReadCatchUp, RecordsAndStderrComeInBoundedBatches) {
    Fixture f;
    State &s = f.state();
    for (int i = 1; i <= 300; ++i)
        ASSERT_TRUE(s.log.append(framelog::Dir::Rx, "{\"n\":" + std::to_string(i) + "}"));
    f.push_chunks(300, 1);
    bool announce = true;
    // The second argument is the last stderr chunk to deliver. Records and chunks are each cut at
    // 256 per batch, so with 300 of both this call cannot complete. It also clears `announce`,
    // which is why the calls below add no further line to the log text.
    auto first = server::read_catch_up(s, 300, announce, server::kWhyFellBehind);
    EXPECT_FALSE(first.complete);
    EXPECT_FALSE(announce);
    ASSERT_EQ(first.frames.size(), 256u + 256u);
    // Records fill the first 256 places of the batch and stderr follows them, so index 255 is the
    // last record.
    EXPECT_EQ(std::get<ServerFrame::Frame>(first.frames[255].value).seq, 256u);
    EXPECT_EQ(stderr_seqs(first.frames).back(), 256u);
    // Both marks move as the batch is read, and the next call starts from them: 300 - 256 leaves
    // the 44 records and 44 chunks expected below.
    EXPECT_EQ(s.rx_delivered, 256u);
    EXPECT_EQ(s.stderr_delivered, 256u);

    auto second = server::read_catch_up(s, 300, announce, server::kWhyFellBehind);
    EXPECT_TRUE(second.complete);
    EXPECT_EQ(second.frames.size(), 44u + 44u);
    EXPECT_EQ(s.rx_delivered, 300u);
    EXPECT_EQ(s.stderr_delivered, 300u);
    EXPECT_EQ(f.err.text(), "dorvane: catching up a client that fell behind at record 0 from the "
                            "frame log, through record 300\n");

    // Chunks after the bound are left for a later catch-up.
    f.push_chunks(3, 1);
    // The ring now holds chunks through 303, but the bound of 301 lets only one through. The batch
    // still counts as complete, since completeness is judged against the bound and not against the
    // ring.
    auto third = server::read_catch_up(s, 301, announce, server::kWhyFellBehind);
    EXPECT_TRUE(third.complete);
    EXPECT_EQ(stderr_seqs(third.frames), (std::vector<uint64_t>{301}));
    EXPECT_EQ(s.stderr_delivered, 301u);
}

TEST(ReadCatchUp, RecordBytesBoundTheBatch) {
    Fixture f;
    State &s = f.state();
    // With its two quotes each record is 100,002 bytes. Two make 200,004, within the 262,144
    // allowed; a third would make 300,006, so the batch stops at two although far fewer than 256
    // records were read.
    const std::string big = "\"" + std::string(100'000, 'b') + "\"";
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(s.log.append(framelog::Dir::Rx, big));
    bool announce = false;
    auto batch = server::read_catch_up(s, 0, announce, server::kWhyFellBehind);
    EXPECT_EQ(batch.frames.size(), 2u) << "262,144 bytes take two lines of 100,002";
    EXPECT_FALSE(batch.complete);
}

TEST(ReadCatchUp, RingGapGoesOnTheFirstChunkMergedWithThePendingOne) {
    struct Case {
        const char *name;
        std::optional<proto::StderrGap> pending;
        uint64_t through;
        std::vector<uint64_t> seqs;
        std::optional<proto::StderrGap> carried;
        std::optional<proto::StderrGap> pending_after;
    };
    // 18 chunks of 4,096 bytes: the ring holds 3 to 18 and its gap record
    // counts the 8,192 bytes of chunks 1 and 2.
    const proto::StderrGap ring_gap{1, 2, 8192};
    // A merge spans both ranges but does not add the byte counts: {1, 1, 9999} with {1, 2, 8192}
    // gives chunks 1 to 2 and 9999 bytes, as both gaps count chunk 1. In the last case the bound
    // of 0 admits no chunk, so the gap has no frame to travel on and must stay in the state for a
    // later batch.
    const std::vector<Case> cases = {
        {"ring gap only", std::nullopt, 5, {3, 4, 5}, ring_gap, std::nullopt},
        {"merged, larger bytes kept",
         proto::StderrGap{1, 1, 9999},
         4,
         {3, 4},
         proto::StderrGap{1, 2, 9999},
         std::nullopt},
        {"nothing to carry it: pending again", std::nullopt, 0, {}, std::nullopt, ring_gap},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        State &s = f.state();
        // 18 chunks of 4,096 bytes are 73,728 bytes; the 16 that stay are 65,536.
        f.push_chunks(18, 4096);
        s.stderr_ack_mode = server::StderrAckMode::WithAcks;
        s.pending_stderr_gap = tc.pending;
        bool announce = true;
        auto batch = server::read_catch_up(s, tc.through, announce, server::kWhyReattaching);
        EXPECT_TRUE(batch.complete);
        EXPECT_EQ(stderr_seqs(batch.frames), tc.seqs);
        EXPECT_EQ(first_gap(batch.frames), tc.carried);
        EXPECT_EQ(s.pending_stderr_gap, tc.pending_after);
        // The loss is logged in every case, even when the batch is empty and the gap itself stays
        // pending.
        EXPECT_NE(f.err.text().find("dorvane: a reattaching client missed stderr chunks 1 to 2, "
                                    "which the ring no longer holds\n"),
                  std::string::npos);
    }
}

TEST(HandOverStderr, OffersWhatCameDuringTheReplayAndStopsWhenTheOwnerFallsBehind) {
    Fixture f;
    State &s = f.state();
    f.push_chunks(6, 10);
    // Stands for a replay that delivered chunks 1 and 2 while 3 to 6 were still arriving; the
    // hand-over has to start right after this mark.
    s.stderr_delivered = 2;
    server::hand_over_stderr_after_live(s);
    EXPECT_EQ(s.stderr_delivered, 6u);
    std::vector<uint64_t> seqs;
    while (auto item = f.receiver.try_recv().value) {
        auto &frame = std::get<Outbound::Frame>(item->item).frame;
        seqs.push_back(std::get<ServerFrame::Stderr>(frame.value).seq);
    }
    EXPECT_EQ(seqs, (std::vector<uint64_t>{3, 4, 5, 6}));

    // An owner whose credit refuses the chunk keeps its mark: its catch-up
    // delivers the chunk.
    f.push_chunks(2, 10);
    // An amount this large is refused and leaves the credit in its fallen-behind state, so the
    // next chunk offered is refused too. The mark must then stay at 6 with the ring at 8: had it
    // moved on, chunks 7 and 8 would be skipped by the catch-up that starts from it.
    ASSERT_EQ(f.credit->admit(2'000'000), output_credit::Admission::FellBehind);
    server::hand_over_stderr_after_live(s);
    EXPECT_EQ(s.stderr_delivered, 6u);
}

namespace {

// Builds both the live frames handed to the client and the lines the tests expect, so the two are
// encoded alike.
ServerFrame pty_out(uint64_t seq, std::string_view bytes) {
    return ServerFrame{ServerFrame::PtyOutput{proto::PtyOutputFrame{seq, base64::encode(bytes)}}};
}

// The owner of a terminal agent, live, that fell behind at output 0.
struct PtyFixture : Fixture {
    // `retained` is declared further down but has its own initializer, which runs before this
    // body, so it can be used here. The model has the same 24 by 80 size as the shared terminal.
    PtyFixture() {
        State &s = state();
        s.pty_runtime = std::make_shared<pty::LockedPty>();
        s.pty_retained =
            std::make_shared<pty::RetainedOutput>(screen_model::start_null(24, 80).model, retained);
        s.pty_live = true;
        s.pty_attach_choices = server::PtyAttachChoices{};
    }
    // Puts the client behind as one step under the state lock: the newest output number, the
    // refused credit and the queued request. `hwm` is how far the catch-up must get, whether or
    // not that output has been retained yet.
    void fall_behind(uint64_t hwm) {
        std::scoped_lock lock(shared->mutex);
        state().pty_output_hwm = hwm;
        ASSERT_EQ(credit->admit(2'000'000), output_credit::Admission::FellBehind);
        server::queue_resync(state());
    }
    // Takes only the lock of the retained output, not the state lock, so a test can add a chunk
    // while the writer is waiting for it.
    void retain(uint64_t seq, std::string bytes) {
        std::scoped_lock lock(retained->mutex);
        retained->state.retain(pty::PtyOutput{std::move(bytes), seq});
    }
    // Waits until the writer has opened the resync splice.
    void await_splice() {
        for (;;) {
            {
                // The lock is released before the sleep; held across it, it would keep the writer
                // from opening the splice this loop waits for.
                std::scoped_lock lock(shared->mutex);
                if (state().resync) return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    std::shared_ptr<pty::SharedPty> retained = std::make_shared<pty::SharedPty>(24, 80);
};

} // namespace

TEST(PtyCatchUp, MissingChunksThenWhatArrivedMeanwhileWithoutTheCovered) {
    PtyFixture f;
    for (uint64_t seq = 1; seq <= 2; ++seq)
        f.retain(seq, "out" + std::to_string(seq));
    // Output 3 reaches the live path before it is retained, as the pump
    // hands it to the sink first: the writer waits for it at the barrier and
    // drops the live copy (covered); output 4 arrives meanwhile and is
    // spliced behind the catch-up.
    f.fall_behind(3);
    f.run_writer();
    f.await_splice();
    {
        std::scoped_lock lock(f.shared->mutex);
        State &s = f.state();
        for (auto frame : {pty_out(3, "out3"), pty_out(4, "out4")}) {
            // The charge is the length of the base64 text, not of the raw bytes: "out3" is 4 bytes
            // but 8 characters. Being admitted also shows that the credit left its fallen-behind
            // state once the splice was open.
            const uint64_t charge = std::get<ServerFrame::PtyOutput>(frame.value).output.b64.size();
            ASSERT_EQ(f.credit->admit(charge), output_credit::Admission::Admitted);
            ASSERT_TRUE(server::hand_to_client(s, std::move(frame)));
        }
    }
    // This ends the writer's wait at the barrier. It comes after both live frames were handed
    // over, so that output 3 is known to exist twice and output 4 to have arrived during the
    // catch-up.
    f.retain(3, "out3");
    const auto lines = read_lines(f.client_fd, 4);
    std::vector<std::string> want;
    for (int seq = 1; seq <= 4; ++seq)
        want.push_back(
            server::frame_line(pty_out(static_cast<uint64_t>(seq), "out" + std::to_string(seq))));
    // frame_line ends each line with a newline, which read_lines has stripped.
    for (auto &w : want)
        w.pop_back();
    EXPECT_EQ(lines, want);
    f.stop_writer();
    // Zero also proves that the dropped copy of output 3 gave its charge back, although it was
    // never written. A leak here would slowly use up the client's credit.
    EXPECT_EQ(f.credit->snapshot().queued_frames, 0u);
    EXPECT_EQ(f.credit->snapshot().queued_bytes, 0u);
    EXPECT_EQ(f.err.text(), "dorvane: catching up a client that fell behind at output 0 from its "
                            "retained output, through output 3\n");
}

// The client is at output 0 and only 8 and 9 are retained, so 1 to 7 cannot be supplied. Without
// the resync choice the client is let go; with it, a snapshot moves the client on to output 9.
TEST(PtyCatchUp, RetainedOutputThatNoLongerFollowsNeedsTheResyncChoice) {
    struct Case {
        bool resync;
        const char *expected_err;
    };
    const Case cases[] = {
        {false, "dorvane: letting go of a client that fell behind: its retained output no "
                "longer follows the client\n"},
        // The gap asks for a repaint first, which the null model declines.
        {true, "dorvane: replaying retained output without the screen: Model(TimedOut)\n"
               "dorvane: resyncing a client that fell behind at output 0 to output 9\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.resync);
        PtyFixture f;
        f.state().pty_attach_choices->resync = tc.resync;
        f.retain(8, "eight");
        f.retain(9, "nine");
        f.fall_behind(9);
        f.run_writer();
        if (tc.resync) {
            const auto lines = read_lines(f.client_fd, 1);
            ASSERT_EQ(lines.size(), 1u);
            // A match of rfind at position 0 means the line starts with this text.
            EXPECT_EQ(lines[0].rfind(R"({"t":"pty_snapshot")", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find(R"("outputHwm":9)"), std::string::npos) << lines[0];
        } else {
            char c;
            EXPECT_EQ(::read(f.client_fd, &c, 1), 0) << "the socket is shut down";
        }
        // The writer is stopped before the log text is compared, so no line can still be on its
        // way.
        f.stop_writer();
        EXPECT_EQ(f.err.text(), tc.expected_err);
    }
}

TEST(FinishReplay, EndsWhenItsReattachWasAbandonedReplacedOrLetGo) {
    struct Case {
        const char *name;
        std::function<void(State &)> arrange;
        const char *message;
    };
    // Each case breaks one condition that finish_replay checks before going live. It is called
    // below for a replay that is not a terminal one, so setting `pty_replay` alone makes the kinds
    // differ.
    const Case cases[] = {
        {"buffer gone", [](State &s) { s.replay.reset(); }, "dorvane replay was abandoned"},
        {"kind changed", [](State &s) { s.replay->pty_replay = true; },
         "dorvane replay kind changed"},
        {"let go", [](State &s) { s.replay->abandoned = true; },
         "dorvane replay live queue overflowed"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        State &s = f.state();
        // No owner sender together with a replay buffer is the state of a reattach in progress;
        // going live would set the first and clear the second.
        s.owner_sender.reset();
        s.replay.emplace();
        tc.arrange(s);
        auto handle = std::make_shared<server::WritingHandle>(f.server_stream->try_clone().value());
        auto st = server::finish_replay(f.shared, f.sender, handle, false, f.credit);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), error::Kind::ConnectionAborted);
        EXPECT_EQ(st.error().text(), tc.message);
        EXPECT_FALSE(s.owner_sender) << "never went live";
        EXPECT_EQ(f.receiver.len(), 0u) << "no live frame";
    }
}

TEST(FinishReplay, GoesLiveAfterWhatWasBufferedAndHandsOverStderr) {
    Fixture f;
    State &s = f.state();
    s.owner_sender.reset();
    s.replay.emplace();
    // A frame buffered during the replay has to leave before "live", and the stderr chunks only
    // after it, which the expected list below checks as one sequence.
    s.replay->first.push_back(ServerFrame{ServerFrame::Resumed{}});
    f.push_chunks(2, 3); // numbered while the replay was prepared
    auto handle = std::make_shared<server::WritingHandle>(f.server_stream->try_clone().value());
    ASSERT_TRUE(server::finish_replay(f.shared, f.sender, handle, false, f.credit));
    std::vector<std::string> got;
    while (auto item = f.receiver.try_recv().value)
        got.push_back(server::frame_line(std::get<Outbound::Frame>(item->item).frame));
    EXPECT_EQ(got, (std::vector<std::string>{"{\"t\":\"resumed\"}\n", "{\"t\":\"live\"}\n",
                                             "{\"t\":\"stderr\",\"seq\":1,\"b64\":\"YWFh\"}\n",
                                             "{\"t\":\"stderr\",\"seq\":2,\"b64\":\"YmJi\"}\n"}));
    EXPECT_TRUE(s.owner_sender);
    EXPECT_FALSE(s.replay);
    EXPECT_EQ(s.stderr_delivered, 2u);
}

TEST(WriterCatchUp, SupersededRequestIsSkippedWithoutWriting) {
    Fixture f;
    State &s = f.state();
    // Gives a catch-up something to write, so that silence on the socket means the request was
    // skipped and not that there was nothing to send.
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(s.log.append(framelog::Dir::Rx, "{}"));
    ASSERT_EQ(f.credit->admit(2'000'000), output_credit::Admission::FellBehind);
    server::queue_resync(s);
    ++s.catch_up_generation; // a reattach moved the generation on
    f.run_writer();
    f.stop_writer();
    char c;
    // Without waiting, -1 means no data on a connection that is still open; a closed one would
    // give 0. Skipping the request therefore must not let the client go either.
    EXPECT_EQ(::recv(f.client_fd, &c, 1, MSG_DONTWAIT), -1) << "nothing was written";
    EXPECT_EQ(s.rx_delivered, 0u);
}

TEST(FinishReplay, FullQueueDelaysLiveWithoutHoldingTheStateLock) {
    Fixture f;
    State &s = f.state();
    s.owner_sender.reset();
    s.replay.emplace();
    // Fills every place in the queue, so the "live" frame cannot be queued until the test takes
    // something out.
    for (size_t i = 0; i < server::kOutboundCapacity; ++i)
        ASSERT_EQ(f.sender.try_send(Outbound{Outbound::Frame{ServerFrame{ServerFrame::Resumed{}}}}),
                  queue::SendStatus::Sent);
    auto handle = std::make_shared<server::WritingHandle>(f.server_stream->try_clone().value());
    // `done` is atomic because it is read while the thread runs. `result` is a plain value and may
    // be read only after the join.
    std::atomic<bool> done{false};
    error::Status result;
    std::thread replay([&] {
        result = server::finish_replay(f.shared, f.sender, handle, false, f.credit);
        done = true;
    });
    // The 20 rounds keep the queue full for at least 40 ms. Each round tries for the lock up to
    // 200 times, 100 us apart, so a brief hold by the waiting thread does not fail it but a
    // lasting one does.
    for (int i = 0; i < 20; ++i) {
        // The state lock stays free for the producers while it waits: it is
        // taken only for a moment once a millisecond.
        bool taken = false;
        for (int tries = 0; tries < 200 && !taken; ++tries) {
            std::unique_lock lock(f.shared->mutex, std::try_to_lock);
            taken = lock.owns_lock();
            if (!taken) std::this_thread::sleep_for(100us);
        }
        EXPECT_TRUE(taken);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(done) << "live cannot be queued while the queue is full";
    // Taking one frame frees the single place that "live" needs, which lets the thread finish and
    // the join return.
    ASSERT_TRUE(f.receiver.try_recv().value);
    replay.join();
    EXPECT_TRUE(result);
    std::unique_lock lock(f.shared->mutex);
    EXPECT_TRUE(s.owner_sender);
    EXPECT_FALSE(s.replay);
}

} // namespace replay_catch_up_test
