// Live reads, line waits and process lists of a PTY agent, in process, each
// beside the floor it is judged against, measured in the same run:
//   - "pty_text" from the request to the reply's last byte on the client's
//     socket, beside the same reply frame queued directly on the connection;
//   - an 8,388,608-byte screen from the request to its last byte, beside one
//     line of that size sent on a Unix socket;
//   - a wait's answer, from the model's call to the reply's last byte;
//   - "process_list" of a 200-process agent tree, in process and through
//     the real executable with a PTY agent, beside
//     `ps -e -o pid,ppid,pgid,args`.
// The screen model is a double that answers at once, so what is measured is
// the session server's part: threads, reply route, encoding, the writer.
#include "base/base64.h"
#include "pty/runtime.h"
#include "server/live_reads.h"
#include "server/output.h"
#include "server/process_lists.h"

#include "workload_daemon.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

using namespace std::chrono_literals;
using proto::ServerFrame;

namespace {

// Answers every ask at once with what it was given.
class InstantModel final : public screen_model::Backend {
  public:
    screen_model::snapshot::Formatted screen;
    screen_model::text::ScreenText text;
    std::optional<screen_model::lines::WaitRequest> wait_request;

    std::optional<screen_model::StaleReason> stale() const override { return std::nullopt; }
    void offer(uint64_t, std::string) override {}
    void resize(uint32_t) override {}
    void retained_uncopied(pty::PtyState &) override {}
    bool rebuild_for_read(pty::PtyState &) override { return false; }
    screen_model::Outcome<screen_model::Capture> ask(screen_model::AskKind kind, bool,
                                                     screen_model::Budget) override {
        if (kind == screen_model::AskKind::Text) return screen_model::Capture{text};
        return screen_model::Capture{screen_model::snapshot::ScreenSnapshot{}};
    }
    screen_model::Outcome<screen_model::ScreenLines>
    lines(uint32_t, std::optional<proto::LineCursorFrame>, screen_model::Budget) override {
        return screen_model::ScreenLines{};
    }
    screen_model::WaitAdmission wait(screen_model::lines::WaitRequest request) override {
        wait_request = std::move(request);
        return screen_model::WaitAdmission::queued();
    }
    screen_model::Outcome<void> finish_waits(screen_model::Budget) override { return {}; }
    screen_model::Outcome<std::optional<screen_model::ScreenLines>>
    lines_at_exit(screen_model::Budget) override {
        return std::optional<screen_model::ScreenLines>{};
    }
    screen_model::Outcome<screen_model::snapshot::Formatted>
    finish(screen_model::snapshot::ScreenSnapshot) override {
        return screen;
    }
};

class InstantRuntime final : public pty::PersistentPty {
  public:
    explicit InstantRuntime(std::shared_ptr<InstantModel> model)
        : model_(std::move(model)), shared_(std::make_shared<pty::SharedPty>(24, 80)) {}
    std::optional<pty::PtyStatus> status() override { return pty::PtyStatus{}; }
    pty::OrderedOutcome submit_ordered_action(std::string_view, uint64_t, std::string_view,
                                              const pty::OrderedActionBody &,
                                              std::optional<uint64_t>) override {
        return {};
    }
    void continue_agent() override {}
    error::Status stop() override { return {}; }
    pty::ScreenSource screen_source() override {
        return pty::ScreenSource{screen_model::ScreenModel(model_), shared_};
    }

  private:
    std::shared_ptr<InstantModel> model_;
    std::shared_ptr<pty::SharedPty> shared_;
};

// Reads one line ("\n" included) from `fd` into `buf`, which keeps its
// size between calls so that reading costs no zero-filling; the line is
// the first `len` bytes. Every reply here is read whole before the next
// request is made, so nothing follows the line.
struct LineReader {
    std::vector<char> buf = std::vector<char>(16 << 20);
    size_t len = 0;

    void read_line(int fd) {
        len = 0;
        for (;;) {
            if (len == buf.size()) buf.resize(buf.size() * 2);
            const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
            if (n <= 0) std::abort();
            const size_t old = len;
            len += static_cast<size_t>(n);
            if (std::memchr(buf.data() + old, '\n', len - old)) return;
        }
    }
    bool contains(std::string_view what) const {
        return std::string_view(buf.data(), len).find(what) != std::string_view::npos;
    }
};

// A State whose owner is a connection on a socketpair with its writer
// running, and a PTY runtime answering from an instant model.
struct Session {
    Session() : dir(workload_daemon::make_temp_dir()) {
        auto log = framelog::FrameLog::open(dir, 33'554'432, 100ms, 1s);
        shared = std::make_shared<server::SharedState>(server::State(std::move(*log)));
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        client = fds[1];
        auto handle = std::make_shared<server::WritingHandle>(transport::platform::Stream(fds[0]));
        credit = output_credit::OutputCredit::make(5s, 60s);
        auto [tx, rx] = queue::bounded<server::Outbound>(server::kOutboundCapacity);
        sender = tx;
        server::State &s = shared->state;
        s.owner_attached = true;
        s.owner_credit = credit;
        s.owner_sender = sender;
        s.live = true;
        model = std::make_shared<InstantModel>();
        auto locked = std::make_shared<pty::LockedPty>();
        locked->runtime = std::make_unique<InstantRuntime>(model);
        s.pty_runtime = locked;
        writer = std::thread(server::writer_thread, handle, std::move(rx), credit, shared);
        // The per-read lines go where a daemon's stderr would, not to the
        // terminal of whoever runs the benchmark.
        saved_err = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
    }
    ~Session() {
        {
            std::scoped_lock lock(shared->mutex);
            shared->state.owner_sender.reset();
            shared->state.pty_runtime.reset();
        }
        sender.reset();
        writer.join();
        ::dup2(saved_err, 2);
        ::close(saved_err);
        ::close(client);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string dir;
    server::StateRef shared;
    int client = -1;
    std::shared_ptr<output_credit::OutputCredit> credit;
    server::OutboundSender sender;
    std::shared_ptr<InstantModel> model;
    std::thread writer;
    int saved_err = -1;
};

using Clock = std::chrono::steady_clock;

void report_percentiles(benchmark::State &st, std::vector<double> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    st.counters["p50_us"] = us[us.size() / 2];
    st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void set_text(InstantModel &m) {
    m.text.text.clear();
    for (int row = 0; row < 24; ++row)
        m.text.text +=
            "$ make -j3 && ctest --output-on-failure  # row " + std::to_string(row) + "\n";
    m.text.through = 1'000;
    m.text.since = 1;
    m.text.cols = 80;
    m.text.rows = 24;
}

void BM_TextRequestToReply(benchmark::State &st) {
    Session s;
    set_text(*s.model);
    server::LiveScreenReads reads(s.shared, s.credit, s.sender);
    reads.went_live();
    LineReader reader;
    std::vector<double> us;
    uint64_t id = 0;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        if (!reads.start(server::TextRead{24}, ++id)) std::abort();
        reader.read_line(s.client);
        us.push_back(micros(Clock::now() - t0));
    }
    reads.settle();
    report_percentiles(st, std::move(us));
}
BENCHMARK(BM_TextRequestToReply)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: the same reply frame queued directly on the connection.
void BM_TextFrameEnqueued(benchmark::State &st) {
    Session s;
    set_text(*s.model);
    auto text = screen_model::text::FormattedText::finish(s.model->text, 24);
    const ServerFrame reply{ServerFrame::PtyTextResult{
        1,
        proto::PtyTextFrame{text.through, text.since, text.cols, text.rows, text.alternate,
                            text.truncated, text.text},
        std::nullopt, std::nullopt}};
    LineReader reader;
    std::vector<double> us;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        if (!server::enqueue(s.sender, reply)) std::abort();
        reader.read_line(s.client);
        us.push_back(micros(Clock::now() - t0));
    }
    report_percentiles(st, std::move(us));
}
BENCHMARK(BM_TextFrameEnqueued)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr size_t kLargestScreen = 8'388'608;

void BM_LargestScreenToLastByte(benchmark::State &st) {
    Session s;
    s.model->screen.repaint = std::string(kLargestScreen - 16, 'x');
    s.model->screen.continuation = std::string(16, 'c');
    s.model->screen.cols = 80;
    s.model->screen.rows = 24;
    server::LiveScreenReads reads(s.shared, s.credit, s.sender);
    reads.went_live();
    LineReader reader;
    uint64_t id = 0;
    for (auto _ : st) {
        if (!reads.start(server::ScreenRead{}, ++id)) std::abort();
        reader.read_line(s.client);
    }
    reads.settle();
    if (!reader.contains("\"screen\"")) std::abort();
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * reader.len));
}
BENCHMARK(BM_LargestScreenToLastByte)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one line of the same size written on a Unix socket.
void BM_LargestLineOnASocket(benchmark::State &st) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    std::string line = std::string(base64::encoded_len(kLargestScreen) + 150, 'b');
    line.back() = '\n';
    LineReader reader;
    for (auto _ : st) {
        std::thread sender([&] {
            std::string_view rest = line;
            while (!rest.empty()) {
                const ssize_t n = ::send(fds[0], rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) std::abort();
                rest.remove_prefix(static_cast<size_t>(n));
            }
        });
        reader.read_line(fds[1]);
        sender.join();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * line.size()));
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_LargestLineOnASocket)->Unit(benchmark::kMillisecond)->UseRealTime();

// The model's thread ending a wait: `pending`, then `answer`, to the
// reply's last byte.
void BM_WaitAnswer(benchmark::State &st) {
    Session s;
    server::LiveScreenReads reads(s.shared, s.credit, s.sender);
    reads.went_live();
    LineReader reader;
    std::vector<double> us;
    uint64_t id = 0;
    for (auto _ : st) {
        st.PauseTiming();
        if (!reads.request_wait(++id, std::nullopt, "$ ")) std::abort();
        auto request = std::move(*s.model->wait_request);
        st.ResumeTiming();
        const auto t0 = Clock::now();
        if (request.sink->pending(id))
            request.sink->answer(id, screen_model::lines::WaitOutcome::found(3, id));
        reader.read_line(s.client);
        us.push_back(micros(Clock::now() - t0));
    }
    reads.settle();
    report_percentiles(st, std::move(us));
}
BENCHMARK(BM_WaitAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kTreeProcesses = 200;

// A shell leading its own group with 199 sleeping children.
struct Tree {
    Tree() {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const std::string script = "i=1; while [ $i -lt " + std::to_string(kTreeProcesses) +
                                   " ]; do sleep 300 & i=$((i+1)); done; wait";
        const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
        if (posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char **>(argv), environ) != 0)
            std::abort();
        posix_spawnattr_destroy(&attr);
        for (;;) {
            auto rows = process_list::list(static_cast<uint32_t>(pid));
            if (rows && rows->size() >= kTreeProcesses) break;
            std::this_thread::sleep_for(10ms);
        }
    }
    ~Tree() {
        ::kill(-pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    pid_t pid = -1;
};

void BM_ProcessListOf200(benchmark::State &st) {
    Tree tree;
    Session s;
    {
        std::scoped_lock lock(s.shared->mutex);
        s.shared->state.pty_controller = std::make_shared<pty::AgentController>(tree.pid, false);
    }
    server::ProcessLists lists(s.sender);
    LineReader reader;
    std::vector<double> us;
    uint64_t id = 0;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        if (!lists.request(++id, s.shared)) std::abort();
        reader.read_line(s.client);
        us.push_back(micros(Clock::now() - t0));
    }
    if (!reader.contains("\"processes\"")) std::abort();
    report_percentiles(st, std::move(us));
}
BENCHMARK(BM_ProcessListOf200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through the real executable: a PTY agent leading 199 sleeping
// children, listed on request over the daemon's socket.
void BM_ProcessListOf200ViaTheDaemon(benchmark::State &st) {
    workload_daemon::RunningDaemon daemon;
    const int fd = workload_daemon::connect_to(daemon.socket);
    LineReader reader;
    workload_daemon::send_all(fd, "{\"t\":\"hello\",\"proto\":1,\"token\":\"bench\"}\n");
    reader.read_line(fd);
    const std::string script = "i=1; while [ $i -lt " + std::to_string(kTreeProcesses) +
                               " ]; do sleep 300 & i=$((i+1)); done; wait";
    workload_daemon::send_all(fd, "{\"t\":\"spawn\",\"spec\":{\"argv\":[\"/bin/sh\",\"-c\",\"" +
                                      script +
                                      "\"],\"env\":{\"PATH\":\"/usr/bin:/bin\"},\"cwd\":\"/\","
                                      "\"mode\":\"pty\"}}\n");
    reader.read_line(fd);
    const std::string spawned(reader.buf.data(), reader.len);
    const auto at = spawned.find("\"pid\":");
    if (at == std::string::npos) std::abort();
    const pid_t agent = static_cast<pid_t>(std::stol(spawned.substr(at + 6)));
    uint64_t id = 0;
    // One reply per request; the agent's tree is complete once it lists
    // them all.
    auto list = [&] {
        workload_daemon::send_all(fd,
                                  "{\"t\":\"process_list\",\"id\":" + std::to_string(++id) + "}\n");
        do
            reader.read_line(fd);
        while (!reader.contains("process_list_result"));
    };
    for (;;) {
        list();
        const std::string_view line(reader.buf.data(), reader.len);
        size_t rows = 0;
        for (size_t p = line.find("\"ppid\""); p != std::string_view::npos;
             p = line.find("\"ppid\"", p + 1))
            ++rows;
        if (rows >= kTreeProcesses) break;
        std::this_thread::sleep_for(10ms);
    }
    std::vector<double> us;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        list();
        us.push_back(micros(Clock::now() - t0));
    }
    if (!reader.contains("\"processes\"")) std::abort();
    report_percentiles(st, std::move(us));
    ::kill(-agent, SIGKILL);
    ::close(fd);
}
BENCHMARK(BM_ProcessListOf200ViaTheDaemon)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: `ps -e -o pid,ppid,pgid,args` over the same process table.
void BM_PsOf200(benchmark::State &st) {
    Tree tree;
    std::vector<double> us;
    char chunk[65'536];
    for (auto _ : st) {
        const auto t0 = Clock::now();
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const char *argv[] = {"ps", "-e", "-o", "pid,ppid,pgid,args", nullptr};
        pid_t ps = -1;
        if (posix_spawnp(&ps, "ps", &fa, nullptr, const_cast<char **>(argv), environ) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        while (::read(out[0], chunk, sizeof chunk) > 0) {
        }
        ::close(out[0]);
        int status = 0;
        ::waitpid(ps, &status, 0);
        us.push_back(micros(Clock::now() - t0));
    }
    report_percentiles(st, std::move(us));
}
BENCHMARK(BM_PsOf200)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
