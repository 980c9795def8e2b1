// A child process appends to a frame log in a loop (acknowledging and
// compacting as it goes) and is killed with SIGKILL at random moments.
// Reopening the log must always succeed and yield, per direction, an
// unbroken run of exactly the lines that were appended, ending at the
// direction's mark, with marks that never go backwards.

#include "server/framelog.h"
#include "support/daemon.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace framelog_crash_test {

namespace {

using framelog::Dir;
using framelog::FrameLog;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr const char *kDirEnv = "FRAMELOG_CRASH_DIR";
// Small, so the child compacts (and gets killed while compacting) often.
constexpr uint64_t kQuota = 256 << 10;

// The line appended with number `seq` in direction `d`: escapes, multi-byte
// characters and the occasional long line, so a kill can tear a record in
// the middle of any of them.
std::string expected_line(Dir d, uint64_t seq) {
    std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(seq) + ",\"method\":\"" +
                       std::string(framelog::dir_word(d)) + "\",\"params\":\"";
    const size_t reps = seq % 50 == 0 ? 1500 : seq % 37;
    for (size_t i = 0; i < reps; ++i)
        line += "é\\\"\t";
    line += "\"}";
    return line;
}

[[noreturn]] void child_fail(const std::string &what) {
    std::string msg = "crash child: " + what + "\n";
    (void)!::write(2, msg.data(), msg.size());
    ::_exit(3);
}

// Runs in the child process only (selected by the environment).
TEST(FrameLogCrashChild, AppendsUntilKilled) {
    const char *dir = std::getenv(kDirEnv);
    if (dir == nullptr) GTEST_SKIP() << "run by FrameLogCrash only";
    auto opened = FrameLog::open(dir, kQuota, 100ms, 1s);
    if (!opened) child_fail("open: " + opened.error().text());
    FrameLog log = std::move(*opened);
    for (uint64_t i = 0;; ++i) {
        const Dir d = i % 5 == 4 ? Dir::Tx : Dir::Rx;
        auto out = log.append_bounded(d, expected_line(d, log.hwm(d) + 1));
        if (!out) child_fail("append: " + out.error().text());
        if (!out->appended || i % 40 == 39) {
            // Acknowledge all but a tail; when full, everything.
            const uint64_t keep = out->appended ? 25 : 0;
            const uint64_t rx = log.hwm(Dir::Rx) > keep ? log.hwm(Dir::Rx) - keep : 0;
            const uint64_t tx = log.hwm(Dir::Tx) > keep / 5 ? log.hwm(Dir::Tx) - keep / 5 : 0;
            if (auto st = log.truncate_upto(rx, tx); !st) child_fail("ack: " + st.error().text());
        }
    }
}

// What tells that the child wrote: the log file's identity and size.
struct Stamp {
    ino_t ino = 0;
    off_t size = -1;
    bool operator==(const Stamp &) const = default;
};

Stamp stamp_of(const stdfs::path &p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_size};
}

pid_t spawn_child(const std::string &dir) {
    std::string self = stdfs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=FrameLogCrashChild.AppendsUntilKilled";
    std::vector<char *> argv = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env_store;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, kDirEnv, std::strlen(kDirEnv)) != 0) env_store.emplace_back(*e);
    env_store.push_back(std::string(kDirEnv) + "=" + dir);
    std::vector<char *> envp;
    for (auto &s : env_store)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

TEST(FrameLogCrash, ReopenAfterSigkillYieldsAPrefixOfTheAppends) {
    test_support::TempDir dir("framelog-crash");
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_ms(0, 40);

    framelog::PerDir last;
    int rounds_with_appends = 0;
    // 25 rounds, and more while the kills have not yet cut into enough
    // appends: on a loaded machine a child appends little in its 40 ms.
    const auto enough = [&] { return rounds_with_appends > 5 && last.rx > 1000u; };
    for (int round = 0; round < 25 || (!enough() && round < 400); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Stamp before = stamp_of(dir / framelog::kFileName);
        const pid_t pid = spawn_child(dir.path());
        ASSERT_GT(pid, 0);
        // Kill only once the child has written something, however slowly
        // it starts on a loaded machine.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (stamp_of(dir / framelog::kFileName) == before &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        // This test's own child, which only the wait below collects: its
        // number is still its own, ended or not.
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended on its own (status " << status << ")";

        auto opened = FrameLog::open(dir.path(), kQuota, 100ms, 1s);
        ASSERT_TRUE(opened) << opened.error().text();
        const FrameLog &log = *opened;
        for (Dir d : {Dir::Rx, Dir::Tx}) {
            SCOPED_TRACE(std::string(framelog::dir_word(d)));
            uint64_t prev = 0;
            for (const auto &f : log.frames()) {
                if (f.dir != d) continue;
                if (prev != 0) {
                    ASSERT_EQ(f.seq, prev + 1) << "gap or disorder";
                }
                ASSERT_EQ(f.line, expected_line(d, f.seq)) << "seq " << f.seq;
                prev = f.seq;
            }
            if (prev != 0) {
                EXPECT_EQ(prev, log.hwm(d)) << "the last frame carries the mark";
            }
            EXPECT_GE(log.hwm(d), last[d]) << "numbering went backwards";
        }
        if (log.hwm(Dir::Rx) > last.rx) ++rounds_with_appends;
        last.rx = log.hwm(Dir::Rx);
        last.tx = log.hwm(Dir::Tx);
    }
    // The kills landed while the child was appending, not only before.
    EXPECT_GT(rounds_with_appends, 5);
    EXPECT_GT(last.rx, 1000u);
}

} // namespace

} // namespace framelog_crash_test
