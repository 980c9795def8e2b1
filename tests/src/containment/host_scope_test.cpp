// Host scopes against a fake host control program (a shell script that logs
// what it was asked and answers listings from files the test writes).
#include "containment/host_scope.h"
#include "platform/signals.h"
#include "support/process_group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace host_scope_test {

namespace {

using namespace std::chrono_literals;
using host_scope::HostScope;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string rather than an error. Tests lean on this: no
// log file reads as no calls made, and no count file reads as zero listings.
std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Opening truncates, so a second write replaces the first, and an empty text still creates the
// file, which is all the script's marker files need. The stream closes on return, so the content
// is there before a program is started.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path);
    f << text;
}

class FakeHost : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vd-host-scope-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        control = dir + "/control";
        // The script records arguments, directory, token, process group and ignored signals before
        // the case, so a call that then hangs has still left its traces. The fifth field of
        // /proc/PID/stat is the process group. The Nth listing call prints listing.N if that file
        // exists, otherwise listing. With exec the shell itself becomes sleep, so the hang is in
        // the started process and not in a child of it.
        write_file(control,
                   "#!/bin/sh\n"
                   "dir='" +
                       dir +
                       "'\n"
                       "echo \"$*\" >> \"$dir/log\"\n"
                       "pwd > \"$dir/cwd\"\n"
                       "[ -n \"$VELMAR_DORVANE_TOKEN\" ] && touch \"$dir/token-seen\"\n"
                       "read -r _ _ _ _ pgid _ < /proc/$$/stat; echo $pgid > \"$dir/pgid\"\n"
                       "grep '^SigIgn:' /proc/$$/status > \"$dir/sigign\"\n"
                       "case \" $* \" in\n"
                       "*' list-units '*)\n"
                       "  n=$(cat \"$dir/count\" 2>/dev/null || echo 0); n=$((n+1))\n"
                       "  echo $n > \"$dir/count\"\n"
                       "  [ -f \"$dir/list-hangs\" ] && exec sleep 100\n"
                       "  f=\"$dir/listing.$n\"; [ -f \"$f\" ] || f=\"$dir/listing\"\n"
                       "  cat \"$f\" 2>/dev/null\n"
                       "  [ -f \"$dir/list-fails\" ] && exit 1\n"
                       "  ;;\n"
                       "*)\n"
                       "  [ -f \"$dir/stop-hangs\" ] && exec sleep 100\n"
                       "  ;;\n"
                       "esac\n"
                       "exit 0\n");
        ::chmod(control.c_str(), 0755);
        // The script logs "$*", which leaves out the program path, so every logged line begins
        // with "myhost".
        scope = HostScope{"agent-1", {control, "myhost"}};
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // One entry per run of the script, in the order the runs began logging.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(dir + "/log"));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    std::string dir, control;
    HostScope scope;
};

// Two patterns are needed: "agent-1-*.scope" does not match the bare agent-1.scope, while a plain
// "agent-1*" would also take in agent-10.scope.
const std::string kStop = "myhost systemctl --user stop -- agent-1.scope agent-1-*.scope";
const std::string kList = "myhost systemctl --user list-units --all --plain --no-legend --full -- "
                          "agent-1.scope agent-1-*.scope";

TEST(HostScopeArgs, CommandLines) {
    HostScope s{"agent-1", {"ssh", "myhost"}};
    // Joining with spaces hides where one argument ends, so these checks pin the words and their
    // order but not the split between arguments.
    auto join = [](const std::vector<std::string> &v) {
        std::string out;
        for (const auto &a : v)
            out += (out.empty() ? "" : " ") + a;
        return out;
    };
    EXPECT_EQ(join(host_scope::stop_args(s, false)),
              "systemctl --user stop -- agent-1.scope agent-1-*.scope");
    EXPECT_EQ(join(host_scope::stop_args(s, true)),
              "systemctl --user --no-block stop -- agent-1.scope agent-1-*.scope");
    auto cmd = host_scope::control_command(s.control, host_scope::stop_args(s, false));
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->program, "ssh");
    EXPECT_EQ(join(cmd->argv), "ssh myhost systemctl --user stop -- agent-1.scope agent-1-*.scope");

    // With no control words there is no program to run; the call must fail rather than take "x"
    // from the arguments as the program.
    auto empty = host_scope::control_command({}, {"x"});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "empty host control");
}

TEST(HostScopeArgs, TheTokenNeverReachesTheControlCommand) {
    ::setenv("VELMAR_DORVANE_TOKEN", "secret", 1);
    ::setenv("VELMAR_DORVANE_TOKEN_OTHER", "kept", 1);
    // The variables are set just before this call and unset right after it, ahead of the
    // assertions, so a failed assertion cannot leave them set for later tests.
    auto cmd = host_scope::control_command({"true"}, {});
    ::unsetenv("VELMAR_DORVANE_TOKEN");
    ::unsetenv("VELMAR_DORVANE_TOKEN_OTHER");
    ASSERT_TRUE(cmd);
    bool other = false;
    for (const auto &e : cmd->env) {
        // The "=" limits the check to the one name. The second variable shares the prefix and has
        // to survive, which rules out filtering by prefix alone.
        EXPECT_FALSE(e.starts_with("VELMAR_DORVANE_TOKEN=")) << e;
        other = other || e == "VELMAR_DORVANE_TOKEN_OTHER=kept";
    }
    EXPECT_TRUE(other);
}

TEST(HostScopeListing, VerdictPerListing) {
    using K = host_scope::ListingVerdict::Kind;
    struct Case {
        const char *name;
        std::string listing;
        K kind;
        // Depends on the kind: empty for AllStopped, the unit's name for StillRunning, the whole
        // reason for Unreadable.
        std::string detail;
    };
    // The first line that is not a stopped unit decides. In "one still active" the inactive first
    // line is passed over and agent-1-2.scope is named, although agent-1-3.scope is activating
    // too. In "no ACTIVE column" the short first line makes the listing unreadable before the
    // active unit below it counts. "agent-1-.scope" matches because the star may stand for
    // nothing.
    const Case cases[] = {
        {"no lines", "", K::AllStopped, ""},
        {"blank lines only", "\n  \n\t\r\n", K::AllStopped, ""},
        {"inactive and failed",
         "agent-1.scope loaded inactive dead x\r\nagent-1-2.scope loaded failed failed y\n",
         K::AllStopped, ""},
        {"one still active",
         "agent-1.scope loaded inactive dead x\nagent-1-2.scope loaded active running y\n"
         "agent-1-3.scope loaded activating start z\n",
         K::StillRunning, "agent-1-2.scope"},
        {"unit not in the first column", "  ● agent-1-7.scope loaded deactivating stop-sigterm y\n",
         K::StillRunning, "agent-1-7.scope"},
        {"other base does not match", "agent-10.scope loaded active running x\n", K::Unreadable,
         "unreadable listing line \"agent-10.scope loaded active running x\""},
        {"name too short for the pattern", "agent-1-scope loaded active running\n", K::Unreadable,
         "unreadable listing line \"agent-1-scope loaded active running\""},
        {"shortest pattern match", "agent-1-.scope loaded inactive dead\n", K::AllStopped, ""},
        {"no ACTIVE column", "agent-1.scope loaded\nagent-1-2.scope loaded active\n", K::Unreadable,
         "unreadable listing line \"agent-1.scope loaded\""},
        {"escapes in the reason", "what\t\"now\"\\\x01\n", K::Unreadable,
         "unreadable listing line \"what\\t\\\"now\\\"\\\\\\u{1}\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto v = host_scope::examine_listing("agent-1", c.listing);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.detail, c.detail);
    }
}

TEST(HostScopeRefusal, SpawnsWithAScopeAreRefused) {
    EXPECT_EQ(host_scope::spawn_refusal(HostScope{"a", {"ssh"}}),
              std::optional<std::string_view>(
                  "a host scope needs the host's systemd, which only Linux has"));
    // Without a scope there is nothing to refuse, so an ordinary spawn passes this check.
    EXPECT_EQ(host_scope::spawn_refusal(std::nullopt), std::nullopt);
    EXPECT_EQ(proto::word(host_scope::kRefusalCode), "invalid-spec");
    EXPECT_FALSE(host_scope::kOffered);
}

TEST(HostScopeRegistry, ABusyRegistryReadsAsNone) {
    host_scope::register_scope(HostScope{"b", {"c"}});
    EXPECT_EQ(host_scope::registered(), (HostScope{"b", {"c"}}));
    std::string err;
    {
        std::scoped_lock hold(host_scope::REGISTERED.mutex);
        // The lookup runs on a second thread because a thread may not try a standard mutex it
        // already holds. The join happens while the lock is still held, so a lookup that waited
        // for the mutex would hang the test.
        std::thread t([&] {
            // Standard error is swapped for a pipe for the whole process, and the saved descriptor
            // puts it back. Both write ends are gone before the read, so if nothing was printed
            // the read returns 0 instead of blocking.
            int saved = ::dup(2);
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            ::dup2(fds[1], 2);
            EXPECT_EQ(host_scope::registered(), std::nullopt);
            ::dup2(saved, 2);
            ::close(fds[1]);
            char buf[256];
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            // A failed read returns -1, which would turn into a huge length if cast unchecked.
            err.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            ::close(fds[0]);
            ::close(saved);
        });
        t.join();
    }
    EXPECT_EQ(err, "dorvane: host scope registry was busy; not stopping the host scope\n");
    // The registry is shared by the whole process, so the scope is cleared for the tests that
    // follow.
    host_scope::register_scope(std::nullopt);
    EXPECT_EQ(host_scope::registered(), std::nullopt);
}

TEST_F(FakeHost, RunCollectsOutputStatusAndRunsInRoot) {
    ::setenv("VELMAR_DORVANE_TOKEN", "secret", 1);
    // The bytes C3 A9 are valid UTF-8 and must come through unchanged; the lone FF is not, and is
    // expected back as EF BF BD, the replacement character.
    write_file(dir + "/listing", "caf\xc3\xa9 \xff\n");
    auto out = host_scope::run(scope.control, {"list-units"}, Clock::now() + 30s);
    ::unsetenv("VELMAR_DORVANE_TOKEN");
    ASSERT_TRUE(out) << out.error().text();
    // The result has two layers: the outer one is an error when the command could not be run, the
    // inner one is empty when the deadline passed first.
    ASSERT_TRUE(*out);
    EXPECT_TRUE((*out)->success);
    EXPECT_EQ((*out)->stdout_text, "caf\xc3\xa9 \xEF\xBF\xBD\n");
    EXPECT_EQ(read_file(dir + "/cwd"), "/\n");
    // A nonzero result means the marker file is absent, so the script saw no token although this
    // process had one set.
    EXPECT_NE(::access((dir + "/token-seen").c_str(), F_OK), 0);

    // A nonzero exit is still an answer: both layers hold a value and only success turns false.
    write_file(dir + "/list-fails", "");
    out = host_scope::run(scope.control, {"list-units"}, Clock::now() + 30s);
    ASSERT_TRUE(out && *out);
    EXPECT_FALSE((*out)->success);

    auto missing = host_scope::run({dir + "/no-such-program"}, {}, Clock::now() + 30s);
    EXPECT_FALSE(missing);
}

// The daemon ignores SIGTTOU for itself alone; a control command gets it,
// and every other signal, as the daemon was started with it, the C
// library's internal signals included; and it starts with no signal
// blocked, whatever the thread that starts it blocks.
TEST_F(FakeHost, TheControlCommandGetsTheSignalsAsTheDaemonFoundThem) {
    // Taken before SIGTTOU is ignored; read afterwards, the expected mask would already contain
    // it.
    const uint64_t found = test_support::ignored_signals(::getpid());
    platform::signals::ignore_terminal_output_stops();
    auto out = host_scope::run(scope.control, {"list-units"}, Clock::now() + 30s);
    ASSERT_TRUE(out && *out);
    const std::string sigign = read_file(dir + "/sigign");
    ASSERT_TRUE(sigign.starts_with("SigIgn:")) << sigign;
    // Skipping the seven characters of the label leaves a tab and hex digits, and stoull skips the
    // tab. Signal n is bit n-1, so a leaked SIGTTOU, 22 on x86, would add 0x200000.
    EXPECT_EQ(std::stoull(sigign.substr(7), nullptr, 16), found)
        << sigign << std::hex << "found " << found;

    // A command that shows its own mask as it began (a shell clears its
    // own at its start).
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    // Here /proc/self is the grep process itself. If the mask were inherited, SIGTERM (15) and
    // SIGUSR1 (10) would show as 0000000000004200 on x86.
    out = host_scope::run({"/bin/grep", "^SigBlk:"}, {"/proc/self/status"}, Clock::now() + 30s);
    // Restored before the output is checked, so a failure below does not leave this thread
    // blocking signals.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->stdout_text, "SigBlk:\t0000000000000000\n");
}

TEST_F(FakeHost, RunGivesNothingWhenTheCommandOutlivesTheDeadline) {
    write_file(dir + "/list-hangs", "");
    auto out = host_scope::run(scope.control, {"list-units"}, Clock::now() + 200ms);
    // Running out of time is not an error: the outer layer holds a value and the inner one is
    // empty.
    ASSERT_TRUE(out);
    EXPECT_FALSE(*out);
}

TEST_F(FakeHost, StopSucceedsOnceAListingShowsEverythingStopped) {
    // Each round is a stop followed by a listing. Round one sees an active unit, round two a
    // deactivating one, and round three falls back to the plain listing, where inactive and failed
    // both count as stopped. That makes three pairs in the log and no call after success.
    write_file(dir + "/listing.1", "agent-1.scope loaded active running x\n");
    write_file(dir + "/listing.2", "agent-1-4.scope loaded deactivating stop y\n");
    write_file(dir + "/listing", "agent-1.scope loaded inactive dead x\n"
                                 "agent-1-4.scope loaded failed failed y\n");
    auto r = host_scope::stop_blocking(scope, 30s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(log(), (std::vector<std::string>{kStop, kList, kStop, kList, kStop, kList}));
}

TEST_F(FakeHost, StopFailuresCarryTheirReason) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        std::chrono::milliseconds budget;
        std::string text;
        bool host_answers = true;
    };
    // A case that expects a listing's reason is judged only where the host
    // began a second listing: the stop reads one listing at a time, so the
    // answer to the first came within the budget. A machine that held the
    // fake program past the budget tells nothing; the case runs again with
    // twice the budget. Only the case about a host that never answers relies
    // on its budget running out.
    const Case cases[] = {
        {"a unit keeps running",
         {{"listing", "agent-1-2.scope loaded active running y\n"}},
         4000ms,
         "not proven stopped: agent-1-2.scope is still running"},
        {"the listing fails",
         {{"list-fails", ""}},
         4000ms,
         "not proven stopped: the unit listing failed"},
        {"the host never answers",
         {{"stop-hangs", ""}, {"list-hangs", ""}},
         300ms,
         "not proven stopped: the host did not answer in time",
         false},
        {"the listing cannot be read",
         {{"listing", "agent-10.scope loaded active running\n"}},
         4000ms,
         "not proven stopped: unreadable listing line \"agent-10.scope loaded active running\""},
    };
    std::string unjudged;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool judged = false;
        int begun = 0;
        // At most three rounds, for example 4000, 8000 and 16000 ms; the loop ends early once a
        // round is judged.
        for (auto budget = c.budget; !judged && budget <= 4 * c.budget; budget *= 2) {
            // The count has to go as well as the answer files, since it decides whether this round
            // can be judged; a leftover one would include earlier listings.
            for (const char *f :
                 {"listing", "list-fails", "stop-hangs", "list-hangs", "count", "log"})
                ::unlink((dir + "/" + f).c_str());
            for (const auto &[name, text] : c.files)
                write_file(dir + "/" + name, text);
            auto r = host_scope::stop_blocking(scope, budget);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, host_scope::StopError::Kind::NotProvenStopped);
            begun = std::atoi(read_file(dir + "/count").c_str());
            // The error kind above is checked in every round, but the text only in a judged one,
            // because a slow machine can change the reason.
            if (c.host_answers && begun < 2) continue;
            judged = true;
            EXPECT_EQ(r.error().text(), c.text) << "listings begun: " << begun;
        }
        if (!judged)
            unjudged += std::string(unjudged.empty() ? "" : "; ") + c.name +
                        " (listings begun in the last round: " + std::to_string(begun) + ")";
    }
    // A skip does not hide a mismatch already recorded for another case; the test still counts as
    // failed.
    if (!unjudged.empty())
        GTEST_SKIP() << "the machine held the fake host past every budget: " << unjudged;
}

TEST_F(FakeHost, ControlFailuresAreReportedAsSuch) {
    HostScope empty{"agent-1", {}};
    auto r = host_scope::stop_blocking(empty, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, host_scope::StopError::Kind::ControlFailed);
    // The text is a fixed prefix followed by the reason control_command gives for an empty
    // control.
    EXPECT_EQ(r.error().text(), "the host control command failed: empty host control");

    HostScope missing{"agent-1", {dir + "/no-such-program"}};
    r = host_scope::stop_blocking(missing, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, host_scope::StopError::Kind::ControlFailed);
    // Only the prefix is compared, since the rest describes why the program could not be started.
    EXPECT_TRUE(r.error().text().starts_with("the host control command failed: "))
        << r.error().text();
}

TEST_F(FakeHost, NoBlockStopRunsInAGroupOfItsOwn) {
    auto pid = host_scope::start_no_block(scope);
    ASSERT_TRUE(pid) << pid.error().text();
    int status = 0;
    // The started process is left to the caller to reap. Once it has exited its files are
    // complete, so the log can be read without polling.
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  "myhost systemctl --user --no-block stop -- agent-1.scope agent-1-*.scope"}));
    // A group id equal to the process id means the command leads its own group and is not in the
    // test's.
    EXPECT_EQ(read_file(dir + "/pgid"), std::to_string(*pid) + "\n");
}

TEST_F(FakeHost, RegisteredStopsAskOnlyWhenAScopeIsRegistered) {
    host_scope::register_scope(std::nullopt);
    host_scope::stop_registered_no_block_and_collect();
    host_scope::stop_registered_no_block();
    // There is no event to wait for when nothing should happen, so the pause gives a wrongly
    // started command time to reach the log.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(log().empty());

    host_scope::register_scope(scope);
    host_scope::stop_registered_no_block_and_collect();
    // This call hands back no process id to wait on, so the log is polled until the command has
    // written to it.
    const auto deadline = Clock::now() + 30s;
    while (log().empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // The registry outlives this fixture while the control program is deleted at teardown, so the
    // scope must not stay registered.
    host_scope::register_scope(std::nullopt);
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  "myhost systemctl --user --no-block stop -- agent-1.scope agent-1-*.scope"}));
}

TEST_F(FakeHost, AbandonedStopReportsFailure) {
    write_file(dir + "/listing", "agent-1.scope loaded inactive dead x\n");
    host_scope::stop_abandoned(std::nullopt, "an abandoned spawn");
    EXPECT_TRUE(log().empty());
    host_scope::stop_abandoned(scope, "an abandoned spawn");
    // Read without waiting: the stop and the listing that proves it have to be done by the time
    // the call returns. Without a scope, as above, the host is not asked at all.
    EXPECT_EQ(log(), (std::vector<std::string>{kStop, kList}));
}

} // namespace

} // namespace host_scope_test
