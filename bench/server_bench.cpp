// Daemon spine benchmarks:
//   - hello-to-welcome latency against the real executable over its socket;
//   - the connection writer's throughput on a socket for 200-byte and
//     64 KiB frames, beside a raw send() baseline of the same bytes over
//     the same kind of socket (the ratio is what framing, queuing, credit
//     and chunked timed writes cost).
#include "server/output.h"

#include "workload_daemon.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

using namespace std::chrono_literals;
using proto::ServerFrame;

namespace {

using workload_daemon::connect_to;
using workload_daemon::make_temp_dir;
using workload_daemon::RunningDaemon;

// One iteration is a full client visit: connect, send one hello line, read until a newline
// arrives, close. The daemon starts before the loop, so its start-up stays out of the latency.
void BM_HelloToWelcome(benchmark::State &st) {
    // The daemon under test, started once for the latency benchmark.
    RunningDaemon daemon;
    const std::string hello = R"({"t":"hello","proto":1,"token":"bench","probe":true})"
                              "\n";
    // Replies gather here from the front, and the newline search covers everything received so
    // far. A reply of 4096 bytes without a newline would leave room for zero bytes, so read()
    // would return 0 and the benchmark would abort.
    char buf[4096];
    for (auto _ : st) {
        const int fd = connect_to(daemon.socket);
        // MSG_NOSIGNAL turns a closed peer into an error return, which reaches the abort, instead
        // of a SIGPIPE.
        if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) std::abort();
        size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
            if (n <= 0) std::abort();
            got += static_cast<size_t>(n);
            if (std::memchr(buf, '\n', got)) break;
        }
        ::close(fd);
    }
    st.SetItemsProcessed(st.iterations());
}
// The work is shared with another process, whose CPU time this thread's clock would miss, hence
// real time.
BENCHMARK(BM_HelloToWelcome)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Drains a socket until `bytes` have arrived.
void drain(int fd, size_t bytes) {
    // Thread-local and built on first use, so a new reader thread allocates and zeroes its own 1
    // MiB. The benchmarks below start one reader per batch, so both carry this cost alike.
    static thread_local std::vector<char> sink(1 << 20);
    while (bytes > 0) {
        // Capping the read at the bytes still owed keeps the subtraction below from wrapping.
        const ssize_t n = ::read(fd, sink.data(), std::min(sink.size(), bytes));
        if (n <= 0) std::abort();
        bytes -= static_cast<size_t>(n);
    }
}

// Frames per iteration; a batch spreads the cost of starting and joining the reader thread.
constexpr size_t kFramesPerBatch = 512;

void BM_WriterThroughput(benchmark::State &st) {
    const size_t line_len = static_cast<size_t>(st.range(0));
    const std::string dir = make_temp_dir();
    auto log = framelog::FrameLog::open(dir, 33'554'432, 100ms, 1s);
    auto shared = std::make_shared<server::SharedState>(server::State(std::move(*log)));
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    auto handle = std::make_shared<server::WritingHandle>(transport::platform::Stream(fds[0]));
    auto credit = output_credit::OutputCredit::make(5s, 60s);
    auto [sender, receiver] = queue::bounded<server::Outbound>(server::kOutboundCapacity);
    std::thread writer(server::writer_thread, handle, std::move(receiver), credit, shared);

    const ServerFrame frame{ServerFrame::Frame{proto::Dir::Rx, 123456, std::string(line_len, 'r')}};
    // The reader waits for exactly this size times 512, so it must match what the writer puts on
    // the socket. A shorter line there would leave the join waiting.
    const size_t frame_bytes = server::frame_line(frame).size();
    const uint64_t charge = server::record_charge(line_len);
    for (auto _ : st) {
        std::thread reader([&] { drain(fds[1], frame_bytes * kFramesPerBatch); });
        for (size_t i = 0; i < kFramesPerBatch; ++i) {
            // Counted as the live path counts an agent record.
            while (credit->admit(charge) != output_credit::Admission::Admitted) {
                // A refused charge is tried again after caught_up() and a yield. The frame cannot
                // be dropped, because the reader counts on all 512.
                credit->caught_up();
                std::this_thread::yield();
            }
            if (sender.send(server::Outbound{server::Outbound::Frame{frame}}) !=
                queue::SendStatus::Sent)
                std::abort();
        }
        // Joining inside the iteration makes the time run until the last byte is read, not just
        // until the last frame is queued.
        reader.join();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * frame_bytes * kFramesPerBatch));
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kFramesPerBatch));
    // The sender goes before the join, so the queue has no producer left while this thread waits
    // for the writer.
    sender.reset();
    writer.join();
    ::close(fds[1]);
    // The error_code overload keeps a failed clean-up from throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_WriterThroughput)->Arg(200)->Arg(65536)->UseRealTime();

// The same lines written with one send() each, no queue, no credit.
void BM_RawSendBaseline(benchmark::State &st) {
    const size_t line_len = static_cast<size_t>(st.range(0));
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // Serialised once outside the loop, so the baseline pays for sending alone.
    const std::string line = server::frame_line(
        ServerFrame{ServerFrame::Frame{proto::Dir::Rx, 123456, std::string(line_len, 'r')}});
    for (auto _ : st) {
        std::thread reader([&] { drain(fds[1], line.size() * kFramesPerBatch); });
        for (size_t i = 0; i < kFramesPerBatch; ++i) {
            std::string_view rest = line;
            // A stream socket may take part of a line; the loop goes on with the remainder until
            // the whole line is sent.
            while (!rest.empty()) {
                const ssize_t n = ::send(fds[0], rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) std::abort();
                rest.remove_prefix(static_cast<size_t>(n));
            }
        }
        reader.join();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * line.size() * kFramesPerBatch));
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kFramesPerBatch));
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_RawSendBaseline)->Arg(200)->Arg(65536)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
