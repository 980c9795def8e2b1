// Reattach and catch-up benchmarks:
//   - a reattach with zero watermarks over a full 32 MiB frame log, in
//     process (replay, writer thread, a client reading its socket), with a
//     probe thread standing in for the agent's relay that measures the
//     longest wait for the state lock while the replay runs;
//   - the same through the real executable restarted over that log: time
//     from "attach" to "live";
//   - one catch-up batch read under the state lock (256 records);
//   - the writer catching up a client 50,000 records behind (records/s).
#include "platform/proc.h"
#include "server/output.h"
#include "server/replay.h"

#include "workload_daemon.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using proto::ServerFrame;

namespace {

using workload_daemon::connect_to;
using workload_daemon::make_temp_dir;
using workload_daemon::RunningDaemon;
using workload_daemon::send_all;

constexpr uint64_t kQuota = 33'554'432;

std::string record(size_t n, size_t pad) {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"n":)" + std::to_string(n) +
           R"(,"text":")" + std::string(pad, 'a') + R"("}})";
}

// A frame log directory holding `max_records` agent records of about 200
// bytes, or as many as the 32 MiB quota takes.
struct LogDir {
    std::string dir;
    size_t records = 0;
    uint64_t line_bytes = 0;
};

LogDir make_log(size_t max_records) {
    LogDir out;
    out.dir = make_temp_dir();
    auto log = framelog::FrameLog::open(out.dir, kQuota, 100ms, 1s);
    if (!log) std::abort();
    for (size_t n = 1; n <= max_records; ++n) {
        const std::string line = record(n, 120);
        if (!log->can_fit_with_reserved(framelog::Dir::Rx, line, 0)) break;
        if (!log->append(framelog::Dir::Rx, line)) std::abort();
        ++out.records;
        out.line_bytes += line.size();
    }
    if (!log->flush()) std::abort();
    return out;
}

const LogDir &full_log() {
    static const LogDir log = make_log(SIZE_MAX);
    return log;
}

server::StateRef open_state(const std::string &dir) {
    auto log = framelog::FrameLog::open(dir, kQuota, 100ms, 1s);
    if (!log) std::abort();
    return std::make_shared<server::SharedState>(server::State(std::move(*log)));
}

// Reads a socket until a line equal to `last` has arrived, or until
// `bytes` bytes have (when `last` is empty).
void read_until(int fd, std::string_view last, uint64_t bytes) {
    std::vector<char> buf(1 << 20);
    std::string tail;
    uint64_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) std::abort();
        got += static_cast<uint64_t>(n);
        if (last.empty()) {
            if (got >= bytes) return;
            continue;
        }
        tail.append(buf.data(), static_cast<size_t>(n));
        if (tail.size() > last.size() + 1) tail.erase(0, tail.size() - last.size() - 1);
        if (tail.size() == last.size() + 1 && tail.compare(0, last.size(), last) == 0 &&
            tail.back() == '\n')
            return;
    }
}

// One connection of the in-process daemon: socketpair, writer thread,
// queue and credit, installed as the owner.
struct Connection {
    explicit Connection(const server::StateRef &shared) : state(shared) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        client_fd = fds[1];
        handle = std::make_shared<server::WritingHandle>(transport::platform::Stream(fds[0]));
        credit = output_credit::OutputCredit::make(5s, 60s);
        auto [tx, rx] = queue::bounded<server::Outbound>(server::kOutboundCapacity);
        sender = std::move(tx);
        writer = std::thread(server::writer_thread, handle, std::move(rx), credit, shared);
        std::scoped_lock lock(shared->mutex);
        shared->state.owner_attached = true;
        shared->state.owner_credit = credit;
    }
    ~Connection() {
        {
            std::scoped_lock lock(state->mutex);
            auto &s = state->state;
            s.owner_sender.reset();
            s.owner_socket.reset();
            s.owner_credit.reset();
            s.replay.reset();
            s.owner_attached = false;
        }
        sender.reset();
        credit->end();
        writer.join();
        ::close(client_fd);
    }
    server::StateRef state;
    int client_fd = -1;
    std::shared_ptr<server::WritingHandle> handle;
    std::shared_ptr<output_credit::OutputCredit> credit;
    server::OutboundSender sender;
    std::thread writer;
};

// Stands in for the agent's relay: takes the state lock over and over and
// keeps the longest wait. It spins on try_lock so that the wait it sees is
// the holder's hold rather than its own wake-up latency.
struct LockProbe {
    explicit LockProbe(const server::StateRef &shared)
        : thread([this, shared] {
              while (!stop.load(std::memory_order_relaxed)) {
                  const auto t0 = std::chrono::steady_clock::now();
                  while (!shared->mutex.try_lock())
                      if (stop.load(std::memory_order_relaxed)) return;
                  shared->mutex.unlock();
                  const auto waited = std::chrono::steady_clock::now() - t0;
                  longest = std::max(longest, waited);
                  std::this_thread::sleep_for(20us);
              }
          }) {}
    std::chrono::nanoseconds finish() {
        stop = true;
        thread.join();
        return longest;
    }
    std::atomic<bool> stop{false};
    std::chrono::nanoseconds longest{0};
    std::thread thread;
};

void BM_ReattachFullLog(benchmark::State &st) {
    const LogDir &log = full_log();
    auto shared = open_state(log.dir);
    std::vector<double> waits_ms;
    for (auto _ : st) {
        Connection conn(shared);
        std::thread reader([&] { read_until(conn.client_fd, R"({"t":"live"})", 0); });
        LockProbe probe(shared);
        const auto st_attach = server::replay_attach(shared, conn.sender, conn.credit, conn.handle,
                                                     proto::ClientFrame::Attach{});
        if (!st_attach) std::abort();
        reader.join();
        const auto waited = probe.finish();
        waits_ms.push_back(std::chrono::duration<double, std::milli>(waited).count());
    }
    st.counters["records"] = static_cast<double>(log.records);
    // The longest hold of each replay; the median over the runs, and the
    // worst run (which also catches a descheduled holder on a busy machine).
    std::sort(waits_ms.begin(), waits_ms.end());
    const double median = waits_ms.empty() ? 0 : waits_ms[waits_ms.size() / 2];
    st.counters["lock_hold_ms_median"] = median;
    st.counters["lock_hold_ms_worst"] = waits_ms.empty() ? 0 : waits_ms.back();
    st.counters["lock_ms_per_256"] =
        median * 256.0 / static_cast<double>(std::max<size_t>(log.records, 1));
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * log.records));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * log.line_bytes));
}
BENCHMARK(BM_ReattachFullLog)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The baseline of a reattach: the same frame lines, already serialised,
// written to the same kind of socket with one send() per 64 KiB and no
// queue, credit or frame log.
void BM_RawReplayBaseline(benchmark::State &st) {
    const LogDir &log = full_log();
    std::string bytes;
    {
        auto shared = open_state(log.dir);
        for (const auto &f : shared->state.log.frames())
            bytes +=
                server::frame_line(ServerFrame{ServerFrame::Frame{proto::Dir::Rx, f.seq, f.line}});
        bytes += server::frame_line(ServerFrame{ServerFrame::Live{}});
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    for (auto _ : st) {
        std::thread reader([&] { read_until(fds[1], R"({"t":"live"})", 0); });
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t n =
                ::send(fds[0], rest.data(), std::min<size_t>(rest.size(), 65'536), MSG_NOSIGNAL);
            if (n <= 0) std::abort();
            rest.remove_prefix(static_cast<size_t>(n));
        }
        reader.join();
    }
    ::close(fds[0]);
    ::close(fds[1]);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * log.records));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * log.line_bytes));
}
BENCHMARK(BM_RawReplayBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One catch-up batch, read under the state lock as the writer does.
void BM_ReadCatchUpBatch(benchmark::State &st) {
    const LogDir &log = full_log();
    auto shared = open_state(log.dir);
    auto &s = shared->state;
    uint64_t from = 0;
    size_t frames = 0;
    for (auto _ : st) {
        std::scoped_lock lock(shared->mutex);
        s.rx_delivered = from;
        bool announce = false;
        auto batch = server::read_catch_up(s, 0, announce, server::kWhyFellBehind);
        frames += batch.frames.size();
        benchmark::DoNotOptimize(batch);
        from = (from + 7919 * 256) % (log.records - 256);
    }
    st.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_ReadCatchUpBatch)->Unit(benchmark::kMicrosecond);

// The writer catching up a live client that is 50,000 records behind.
void BM_CatchUp50k(benchmark::State &st) {
    static const LogDir log = make_log(50'000);
    auto shared = open_state(log.dir);
    uint64_t total = 0;
    {
        auto &s = shared->state;
        for (const auto &f : s.log.frames())
            total +=
                server::frame_line(ServerFrame{ServerFrame::Frame{proto::Dir::Rx, f.seq, f.line}})
                    .size();
    }
    for (auto _ : st) {
        Connection conn(shared);
        {
            std::scoped_lock lock(shared->mutex);
            auto &s = shared->state;
            s.owner_sender = conn.sender.clone();
            s.rx_delivered = 0;
            // A refused frame marks the client behind and asks its writer
            // for a catch-up.
            if (conn.credit->admit(kQuota) != output_credit::Admission::FellBehind) std::abort();
            server::queue_resync(s);
        }
        read_until(conn.client_fd, {}, total);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * log.records));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * total));
}
BENCHMARK(BM_CatchUp50k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the first line; true when it is a welcome.
bool welcomed(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line.rfind(R"({"t":"welcome")", 0) == 0;
}

// The executable restarted over the full log; each iteration a new owner
// attaches with zero watermarks and reads to "live".
void BM_DaemonReattachFullLog(benchmark::State &st) {
    const LogDir &log = full_log();
    RunningDaemon daemon(log.dir);
    for (auto _ : st) {
        st.PauseTiming();
        int fd = -1;
        for (;;) {
            // The previous owner's detach is noticed by its connection
            // thread a moment later.
            fd = connect_to(daemon.socket);
            send_all(fd, R"({"t":"hello","proto":1,"token":"bench"})"
                         "\n");
            if (welcomed(fd)) break;
            ::close(fd);
            std::this_thread::sleep_for(1ms);
        }
        st.ResumeTiming();
        send_all(fd, R"({"t":"attach","fromRx":0,"fromTx":0})"
                     "\n");
        read_until(fd, R"({"t":"live"})", 0);
        ::close(fd);
    }
    st.counters["records"] = static_cast<double>(log.records);
    // The daemon's resident memory once the last reattach has gone live,
    // and the most it held during the run (the retained log is about 32 MiB
    // of it).
    if (auto mem = platform::proc::read_memory(daemon.pid)) {
        st.counters["daemon_rss_mib"] = static_cast<double>(mem->rss_bytes) / 1048576.0;
        st.counters["daemon_peak_rss_mib"] = static_cast<double>(mem->peak_rss_bytes) / 1048576.0;
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * log.records));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * log.line_bytes));
}
BENCHMARK(BM_DaemonReattachFullLog)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
