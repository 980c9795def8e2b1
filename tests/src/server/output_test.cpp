// The live output path and the writer thread, with a real frame log, real
// queues and a socketpair standing in for the client.
#include "server/output.h"
#include "server/replay.h"

#include "support/output_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace output_test {

using namespace std::chrono_literals;
using proto::ServerFrame;
using server::Outbound;
using server::State;

namespace {

// Drives the live output path with real queues: push_live and hand_to_client put frames on the
// outbound queue, a credit object counts the Rx records waiting there, and the writer thread takes
// them off and writes their lines to a socketpair. Tests without a writer look straight at the
// queue, the credit and the captured stderr. Tests with one fill the queue under the shared mutex
// first and start the writer afterwards, so what is waiting when it starts is known. drop_covered
// is tried on plain deques, without the fixture.
struct Fixture : test_support::OutputFixture {
    Fixture() : OutputFixture("vd-output") {}
    static ServerFrame rx(uint64_t seq, std::string line) {
        return ServerFrame{ServerFrame::Frame{proto::Dir::Rx, seq, std::move(line)}};
    }
};

// Loops because one read of a stream socket may return less than was asked for. End of file or an
// error ends the loop early, and the result is cut to what arrived, so a caller's comparison sees
// a short string and not trailing zero bytes.
std::string read_exactly(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

} // namespace

TEST(PushLive, FiltersAndCounts) {
    Fixture f;
    State &s = f.state();
    server::push_live(s, Fixture::rx(1, "a"));
    server::push_live(s, Fixture::rx(1, "again")); // not above delivered
    server::push_live(s, ServerFrame{ServerFrame::Frame{proto::Dir::Tx, 1, "t"}}); // never counted
    server::push_live(s, ServerFrame{ServerFrame::Live{}});
    EXPECT_EQ(s.rx_delivered, 1u);
    // Three of the four pushes got through: the first Rx, the Tx and the Live. The Tx carries
    // sequence number 1 as well, but the check against rx_delivered applies to Rx frames.
    EXPECT_EQ(f.receiver.len(), 3u);
    const auto inner = f.credit->snapshot();
    EXPECT_EQ(inner.queued_frames, 1u);
    // The one-byte line "a" is charged as 1 + 62; the Tx and Live frames add nothing.
    EXPECT_EQ(inner.queued_bytes, 1u + 62u);
}

TEST(PushLive, RefusedFrameAsksForOneCatchUpAndBuffersDuringReplay) {
    Fixture f;
    State &s = f.state();
    // A record bigger than the whole credit is refused on an empty queue.
    server::push_live(s, Fixture::rx(1, std::string(1'048'515, 'x')));
    // With the same 62 on top, the charge would be 1'048'515 + 62 = 1'048'577, one more than
    // 1'048'576. A refused record leaves rx_delivered where it was, and a CatchUp item is queued
    // instead of the frame.
    EXPECT_EQ(s.rx_delivered, 0u);
    ASSERT_EQ(f.receiver.len(), 1u);
    auto item = f.receiver.try_recv();
    ASSERT_TRUE(item.value);
    ASSERT_TRUE(std::holds_alternative<Outbound::CatchUp>(item.value->item));
    EXPECT_EQ(std::get<Outbound::CatchUp>(item.value->item).generation, s.catch_up_generation);
    // Small enough for the credit, but sending it would put record 2 in front of record 1, which
    // the client has not had.
    server::push_live(s, Fixture::rx(2, "small"));
    EXPECT_EQ(f.receiver.len(), 0u) << "already behind: dropped without another request";

    // From here push_live finds a replay in progress: a record for a client that is behind is
    // noted in `missed`, and a frame that is no record is kept in `second`.
    s.replay.emplace();
    server::push_live(s, Fixture::rx(3, "during replay"));
    EXPECT_TRUE(s.replay->missed);
    server::push_live(s, ServerFrame{ServerFrame::Resumed{}});
    EXPECT_EQ(s.replay->second.size(), 1u) << "after a miss, other frames go to the second queue";
}

TEST(DropLiveClient, FullQueueLetsGoOncePerConnection) {
    Fixture f;
    State &s = f.state();
    // Filled through the sender itself, so neither the credit nor rx_delivered changes and the
    // queue's capacity is the one limit reached.
    for (size_t i = 0; i < server::kOutboundCapacity; ++i)
        ASSERT_EQ(f.sender.try_send(Outbound{Outbound::Frame{ServerFrame{ServerFrame::Live{}}}}),
                  queue::SendStatus::Sent);
    // True although the frame found no room: there was an owner to hand it to, and giving that
    // owner up is how the call dealt with the full queue. The second call below finds no owner and
    // returns false.
    EXPECT_TRUE(server::hand_to_client(s, ServerFrame{ServerFrame::Resumed{}}));
    EXPECT_FALSE(s.owner_sender);
    EXPECT_FALSE(s.owner_socket);
    EXPECT_TRUE(f.credit->ended());
    // The client's end sees the shutdown.
    char c;
    // A read of 0 is end of file, which the client gets once the server's end of the socketpair is
    // shut down.
    EXPECT_EQ(::read(f.client_fd, &c, 1), 0);
    // A second producer giving up prints nothing more.
    server::drop_live_client(s, "had already lost its writer");
    EXPECT_FALSE(server::hand_to_client(s, ServerFrame{ServerFrame::Resumed{}}))
        << "no owner left to deliver to";
    EXPECT_EQ(f.err.text(),
              "dorvane: letting go of a client that has no room left in its outbound queue\n");
}

// A catch-up request needs a slot in the same queue as the frames. With none free, queue_resync
// lets go of the client under a message of its own, different from the one for an ordinary frame.
TEST(DropLiveClient, CatchUpWithoutRoom) {
    Fixture f;
    State &s = f.state();
    for (size_t i = 0; i < server::kOutboundCapacity; ++i)
        ASSERT_EQ(f.sender.try_send(Outbound{Outbound::Frame{ServerFrame{ServerFrame::Live{}}}}),
                  queue::SendStatus::Sent);
    server::queue_resync(s);
    EXPECT_EQ(f.err.text(), "dorvane: letting go of a client that fell behind with no room left "
                            "in its queue for the catch-up\n");
}

TEST(WriterThread, LargeFrameArrivesWholeAndIsDischarged) {
    Fixture f;
    State &s = f.state();
    const std::string line(200'000, 'q');
    {
        std::scoped_lock lock(f.shared->mutex);
        server::push_live(s, Fixture::rx(1, line));
    }
    f.run_writer();
    const std::string expected = server::frame_line(Fixture::rx(1, line));
    EXPECT_EQ(read_exactly(f.client_fd, expected.size()), expected);
    // Having read the whole line does not prove that the writer has returned its charge yet, so it
    // is stopped before the credit is looked at.
    f.stop_writer();
    EXPECT_EQ(f.credit->snapshot().queued_frames, 0u);
    EXPECT_EQ(f.credit->snapshot().queued_bytes, 0u);
}

TEST(WriterThread, StalledClientThatFellBehindIsLetGo) {
    Fixture f;
    State &s = f.state();
    // A 50 ms budget keeps the test short. The fixture and the state must share the new credit:
    // push_live reaches it through the state, while the assertion below reads the fixture's.
    f.credit = output_credit::OutputCredit::make(50ms, 60s);
    s.owner_credit = f.credit;
    // With a small send buffer and nobody reading client_fd, the queued lines soon fill the socket
    // and a write stalls.
    int small = 4096;
    ::setsockopt(f.server_stream->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    {
        std::scoped_lock lock(f.shared->mutex);
        // These 64 records are charged 64 * (8192 + 62) = 528'256 bytes and are accepted, which
        // leaves the writer plenty to stall on.
        for (uint64_t i = 1; i <= 64; ++i)
            server::push_live(s, Fixture::rx(i, std::string(8192, 'z')));
        // The credit refuses one more: the client is behind now.
        server::push_live(s, Fixture::rx(65, std::string(1'048'576, 'z')));
        ASSERT_TRUE(f.credit->is_behind());
    }
    f.run_writer();
    f.writer.join(); // ends at its first stalled write past the budget
    EXPECT_EQ(f.err.text(),
              "dorvane: letting go of a client that took nothing for 50 ms after falling behind\n");
    // The writer thread itself cleared the owner, so its effect on the state is read under the
    // shared mutex.
    std::scoped_lock lock(f.shared->mutex);
    EXPECT_FALSE(s.owner_sender);
}

// Output frames up to the given sequence number, 2 here, are removed in place, and the lengths of
// their base64 texts come back in queue order: 4 for "AAAA", 8 for "AAAAAAAA". The last argument
// says whether exit frames go too; they add no length to the result. Resumed and output 3 stay in
// their order either way.
TEST(DropCovered, KeepsOrderAndReturnsCharges) {
    auto out = [](uint64_t seq, std::string b64) {
        return ServerFrame{ServerFrame::PtyOutput{proto::PtyOutputFrame{seq, std::move(b64)}}};
    };
    const ServerFrame exit{ServerFrame::PtyExit{}};
    std::deque<ServerFrame> q = {out(1, "AAAA"), ServerFrame{ServerFrame::Resumed{}},
                                 out(2, "AAAAAAAA"), exit, out(3, "BBBB")};
    auto keep_exits = q;
    EXPECT_EQ(server::drop_covered(keep_exits, 2, false), (std::vector<uint64_t>{4, 8}));
    EXPECT_EQ(keep_exits,
              (std::deque<ServerFrame>{ServerFrame{ServerFrame::Resumed{}}, exit, out(3, "BBBB")}));
    EXPECT_EQ(server::drop_covered(q, 2, true), (std::vector<uint64_t>{4, 8}));
    EXPECT_EQ(q, (std::deque<ServerFrame>{ServerFrame{ServerFrame::Resumed{}}, out(3, "BBBB")}));
}

TEST(WriterThread, QueuedFramesArriveInOrderAndAreAllDischarged) {
    Fixture f;
    State &s = f.state();
    std::string expected;
    {
        std::scoped_lock lock(f.shared->mutex);
        for (uint64_t i = 1; i <= 1000; ++i) {
            // The padding runs from 0 to 96 bytes, so line lengths vary and a lost or doubled byte
            // shifts what follows.
            auto frame = Fixture::rx(i, "record " + std::to_string(i) + std::string(i % 97, 'x'));
            // The expected line is built before the frame is moved into push_live.
            expected += server::frame_line(frame);
            server::push_live(s, std::move(frame));
            if (i % 100 == 0) {
                // Ten Tx frames are mixed in, at 100, 200 and so on, to show that uncharged frames
                // keep their place among the records; the count below stays at 1000.
                ServerFrame tx{ServerFrame::Frame{proto::Dir::Tx, i, "tx"}};
                expected += server::frame_line(tx);
                server::push_live(s, std::move(tx));
            }
        }
        ASSERT_EQ(f.credit->snapshot().queued_frames, 1000u);
    }
    f.run_writer();
    EXPECT_EQ(read_exactly(f.client_fd, expected.size()), expected);
    f.stop_writer();
    EXPECT_EQ(f.credit->snapshot().queued_frames, 0u);
    EXPECT_EQ(f.credit->snapshot().queued_bytes, 0u);
}

} // namespace output_test
