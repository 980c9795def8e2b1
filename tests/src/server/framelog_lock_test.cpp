// One frame log, one daemon, through the real executable: a start on a log
// directory that a running daemon holds is refused and leaves the directory
// as it was, even when that daemon's socket file is gone and its socket
// path is free, or when the start's socket lies in that directory; a
// directory that another program holds is refused without naming that
// program a daemon; a start after a daemon that was killed outright takes
// its paths over and replays its frames.
#include "replay_test_util.h"

#include "support/process_group.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace framelog_lock_test {

using namespace replay_test;
using test_support::ExitStatus;
using test_support::group_members;
using test_support::run_executable;

namespace {

namespace stdfs = std::filesystem;

// Echoes each stdin line as a record, and outlives the end of its stdin, as
// an agent whose daemon died would.
const std::vector<std::string> kEchoAgent = {"/bin/sh", "-c", "cat; exec sleep 120"};

std::string request(uint64_t id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"m"})";
}

// Kills an agent's process group when the test ends, however it ends. The
// daemon collects the agent, so the group is held from the moment its
// number is learnt, not signalled by that number.
struct AgentGroup {
    pid_t pgid = 0;
    test_support::HeldGroup held;
    ~AgentGroup() { (void)held.signal(SIGKILL); }
};

// Spawns the echo agent as the owner `c` and attaches from zero.
pid_t spawn_echo_agent(ControlClient &c) {
    auto spawned = spawn(c, kEchoAgent);
    if (!spawned) return 0;
    EXPECT_TRUE(c.send_line(attach_line(0, 0)));
    EXPECT_EQ(c.recv_line(), R"({"t":"live"})");
    return static_cast<pid_t>(u64(spawned->at("processIdentity").at("pid")));
}

// Sends requests `first` to `last` as the attached owner `c`, and reads on
// until each is answered "sent" with its number, in order, and echoed.
void send_and_echo(ControlClient &c, uint64_t first, uint64_t last) {
    for (uint64_t id = first; id <= last; ++id)
        ASSERT_TRUE(c.send_line(R"({"t":"send","line":)" + json_quoted(request(id)) + "}"));
    uint64_t sent = first - 1, echoed = first - 1;
    while (sent < last || echoed < last) {
        auto f = c.recv_json();
        ASSERT_TRUE(f) << "sent through " << sent << ", echoed through " << echoed;
        if (tag_of(*f) == "sent") {
            ASSERT_EQ(u64(f->at("seq")), ++sent);
        } else if (tag_of(*f) == "frame") {
            ASSERT_EQ(f->at("dir").as_string(), "rx");
            ASSERT_EQ(u64(f->at("seq")), ++echoed);
            EXPECT_EQ(f->at("line").as_string(), request(echoed));
        }
    }
}

std::string times(const struct stat &st) {
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// Everything a start could change in directory `dir`: the directory's own
// times (an entry made and removed again changes them), and each entry's
// kind, mode, times and bytes.
std::string picture(const std::string &dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return "no directory";
    std::string out = "directory " + times(st) + "\n";
    std::map<std::string, std::string> entries;
    for (const auto &e : stdfs::directory_iterator(dir)) {
        const std::string path = e.path().string();
        if (::lstat(path.c_str(), &st) != 0) continue;
        std::string &line = entries[e.path().filename().string()];
        line = std::to_string(st.st_mode) + " " + times(st);
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            line += " " + std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    for (const auto &[name, line] : entries)
        out += name + " " + line + "\n";
    return out;
}

// The frame-log records of one direction, as "<seq> <line>" in file order;
// the header's marks under "hwm".
std::map<std::string, std::vector<std::string>> logged(const std::string &log_dir) {
    std::ifstream in(log_dir + "/frames.jsonl", std::ios::binary);
    std::map<std::string, std::vector<std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        const auto v = json::parse(line).as_object();
        if (v.contains("hwm")) {
            out["hwm"].push_back(json::serialize(v.at("hwm")));
            continue;
        }
        out[std::string(v.at("d").as_string())].push_back(std::to_string(u64(v.at("s"))) + " " +
                                                          std::string(v.at("l").as_string()));
    }
    return out;
}

// A daemon whose owner `client` has spawned the echo agent and had
// requests 1 to 3 answered and echoed.
struct EchoSession {
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<ControlClient> client;
    AgentGroup agent;
};

void start_echo_session(EchoSession &s) {
    s.daemon = start_agent_daemon();
    ASSERT_TRUE(s.daemon);
    s.client = become_owner(*s.daemon);
    ASSERT_TRUE(s.client);
    s.agent.pgid = spawn_echo_agent(*s.client);
    ASSERT_GT(s.agent.pgid, 1);
    s.agent.held = test_support::HeldGroup::of_lineage(s.agent.pgid);
    send_and_echo(*s.client, 1, 3);
}

std::vector<std::string> requests(uint64_t first, uint64_t last) {
    std::vector<std::string> out;
    for (uint64_t id = first; id <= last; ++id)
        out.push_back(std::to_string(id) + " " + request(id));
    return out;
}

std::string frame(std::string_view dir, uint64_t seq) {
    return json::serialize(
        json::object{{"t", "frame"}, {"dir", dir}, {"seq", seq}, {"line", request(seq)}});
}

// A process of the test program, not a daemon, that holds the lock of a
// directory until this object goes. With `taker_ends`, the lock is taken
// by a child of that process which then ends: the lock lives on in the
// inherited descriptor, and the pid that took it names nobody.
class ForeignLock {
  public:
    ForeignLock(const std::string &dir, bool taker_ends) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on: the test runs threads.
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            char ok = 0;
            if (fd >= 0 && !taker_ends) {
                ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            } else if (fd >= 0) {
                const pid_t taker = ::fork();
                if (taker == 0) ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
                int st = 0;
                ok = taker > 0 && ::waitpid(taker, &st, 0) == taker && WIFEXITED(st) &&
                     WEXITSTATUS(st) == 0;
            }
            (void)!::write(ready[1], &ok, 1);
            char c = 0;
            while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = 0;
        while (pid_ > 0 && ::read(ready[0], &ok, 1) < 0 && errno == EINTR) {
        }
        held_ = ok == 1;
        ::close(ready[0]);
    }
    ~ForeignLock() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
    }
    ForeignLock(const ForeignLock &) = delete;
    ForeignLock &operator=(const ForeignLock &) = delete;

    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

} // namespace

TEST(LogDirectoryLock, AnotherProgramsLockIsRefusedWithoutNamingADaemon) {
    struct Case {
        const char *name;
        bool taker_ends;
    };
    const Case cases[] = {{"held by a process of another program", false},
                          {"held under a pid that names nobody", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir log_dir, other;
        ForeignLock lock(log_dir.path(), c.taker_ends);
        ASSERT_TRUE(lock.held());
        std::ofstream(log_dir / "frames.jsonl") << R"({"hwm":{"rx":0,"tx":0}})"
                                                << "\n";
        const std::string before = picture(log_dir.path());
        const std::string refusal =
            ": log directory " + log_dir.path() + " is locked by another process" +
            (c.taker_ends ? "" : " (pid " + std::to_string(lock.pid()) + ")") + "\n";
        for (const std::string &socket :
             {(other / "dorvane.sock").string(), (log_dir / "dorvane.sock").string()}) {
            SCOPED_TRACE(socket);
            auto r = run_executable({"--socket", socket, "--log-dir", log_dir.path(), "--no-mcp"},
                                    {{"VELMAR_DORVANE_TOKEN", "x"}});
            ASSERT_FALSE(r.timed_out) << "the daemon started";
            EXPECT_EQ(r.status, (ExitStatus{true, 1, 0}));
            EXPECT_EQ(r.err, "failed to bind " + socket + refusal);
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(socket)));
            EXPECT_EQ(picture(log_dir.path()), before);
        }
    }
}

TEST(LogDirectoryLock, SecondStartIsRefusedWhileTheFirstDaemonRunsOnWithoutItsSocket) {
    EchoSession s;
    ASSERT_NO_FATAL_FAILURE(start_echo_session(s));
    auto &a = s.daemon;
    auto &c = s.client;

    const std::string held = ": dorvane already running on log directory " + a->log_dir() +
                             " (pid " + std::to_string(a->pid()) + ")\n";
    struct Case {
        std::string socket;
        std::string refusal;
    };
    const auto refuse = [&](const std::vector<Case> &cases) {
        const std::string before = picture(a->log_dir());
        for (const auto &c : cases) {
            SCOPED_TRACE(c.socket);
            const bool live = stdfs::exists(stdfs::symlink_status(c.socket));
            auto r = run_executable({"--socket", c.socket, "--log-dir", a->log_dir(), "--no-mcp"},
                                    {{"VELMAR_DORVANE_TOKEN", a->token()}});
            ASSERT_FALSE(r.timed_out) << "the second daemon started";
            EXPECT_EQ(r.status, (ExitStatus{true, 1, 0}));
            EXPECT_EQ(r.err, "failed to bind " + c.socket + c.refusal);
            EXPECT_EQ(r.out, "");
            // The running daemon's socket stays; the refused start left none.
            EXPECT_EQ(stdfs::exists(stdfs::symlink_status(c.socket)), live);
            EXPECT_EQ(picture(a->log_dir()), before);
        }
    };
    const std::string other = a->dir() + "/other.sock", inside = a->log_dir() + "/dorvane.sock";
    refuse({{a->socket_path(), ": dorvane already running on this endpoint\n"},
            {other, held},
            {inside, held}});
    // Removed by hand or by a cleaner of temporary files: the daemon runs
    // on, unreachable, and its socket path is free for another start.
    ASSERT_TRUE(stdfs::remove(a->socket_path()));
    refuse({{a->socket_path(), held}, {other, held}, {inside, held}});

    send_and_echo(*c, 4, 6);
    ASSERT_TRUE(c->send_line(R"({"t":"fence"})"));
    const auto rest = frames_until(*c, "fenced");
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(tag_of(rest.back()), "fenced");
    EXPECT_EQ(a->wait_exit(), (ExitStatus{true, 0, 0}));
    EXPECT_EQ(a->stderr_text(), "");

    // Every frame the daemon acknowledged is in its log, once.
    const auto log = logged(a->log_dir());
    EXPECT_EQ(log.at("hwm"), std::vector<std::string>{R"({"rx":6,"tx":6})"});
    EXPECT_EQ(log.at("tx"), requests(1, 6));
    EXPECT_EQ(log.at("rx"), requests(1, 6));
}

TEST(LogDirectoryLock, StartAfterADaemonKilledOutrightTakesItsPathsOver) {
    EchoSession s;
    ASSERT_NO_FATAL_FAILURE(start_echo_session(s));
    auto &a = s.daemon;
    auto &c = s.client;
    auto &agent = s.agent;
    ASSERT_EQ(::kill(a->pid(), SIGKILL), 0);
    EXPECT_EQ(a->wait_exit(), (ExitStatus{false, 0, SIGKILL}));
    c.reset();
    // The agent lives on, and holds nothing of its dead daemon's that would
    // stop the next start.
    EXPECT_FALSE(group_members(agent.pgid).empty());

    DaemonOptions o;
    o.extra_args = {"--no-mcp"};
    o.socket_path = a->socket_path();
    o.log_dir = a->log_dir();
    std::string why;
    auto b = Daemon::start(std::move(o), &why);
    ASSERT_TRUE(b) << why;
    json::object welcome;
    auto owner = become_owner(*b, &welcome);
    ASSERT_TRUE(owner);
    EXPECT_EQ(u64(welcome.at("rx").at("hwm")), 3u);
    EXPECT_EQ(u64(welcome.at("tx").at("hwm")), 3u);
    ASSERT_TRUE(owner->send_line(attach_line(0, 0)));
    EXPECT_EQ(
        serialized(frames_until(*owner, "live")),
        (std::vector<std::string>{frame("rx", 1), frame("rx", 2), frame("rx", 3), frame("tx", 1),
                                  frame("tx", 2), frame("tx", 3), R"({"t":"live"})"}));
}

} // namespace framelog_lock_test
