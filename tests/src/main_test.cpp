// Role selection and the daemon's start-up errors, through the executable.
#include "support/daemon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace main_test {

using test_support::ExitStatus;
using test_support::run_executable;

namespace {
// Appended directly to an error message, so the leading newline ends that message's line. The
// trailing newline matters too: it makes the cases that use this text compare the whole of stderr.
const std::string kUsage =
    "\nusage: velmar-dorvane --socket <path> --log-dir <dir> [--max-detached-ms <milliseconds>] "
    "[--no-mcp] [--detached-clock] [--hangup-on-stop] [--ready-stdout] [--pool]\n";
}

TEST(ModeDispatch, Roles) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        // A text ending in a newline must be the whole of stderr. One without, such as "askpass:
        // ", must only begin it, and the rest is left open.
        std::string err_prefix;
        int code;
    };
    // Several cases fix an order of checks. The askpass variable wins over --pty-launch, and the
    // --pool conflict is reported although --socket is missing as well.
    const std::vector<Case> cases = {
        {"no arguments", {}, {}, "--socket is required" + kUsage, 1},
        {"role word with a letter more", {"--reapx"}, {}, "unknown argument: --reapx" + kUsage, 1},
        {"askpass before everything",
         {"--pty-launch", "x"},
         {{"VELMAR_ASKPASS_SESSION", "s"}},
         "askpass: ",
         1},
        {"empty askpass falls through",
         {},
         {{"VELMAR_ASKPASS_SESSION", ""}},
         "--socket is required" + kUsage,
         1},
        {"pty launcher",
         {"--pty-launch", "--", "true"},
         {},
         "PTY containment launcher failed: ",
         1},
        {"statusline", {"--statusline", "--whatever"}, {}, "", 0},
        {"token missing",
         {"--socket", "/nonexistent/s", "--log-dir", "/nonexistent"},
         {},
         "VELMAR_DORVANE_TOKEN must be set\n",
         1},
        {"combination error wins",
         {"--pool", "--hangup-on-stop"},
         {},
         "--pool cannot be combined with --max-detached-ms, --detached-clock or --hangup-on-stop" +
             kUsage,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_executable(c.args, c.env);
        // Ends the test on a run that hung, before its status and output are compared.
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, (ExitStatus{true, c.code, 0}));
        // substr cuts at the end of a short string, so too little output fails the comparison
        // instead of throwing.
        EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << r.err;
        if (c.err_prefix.ends_with("\n")) {
            EXPECT_EQ(r.err, c.err_prefix);
        }
        EXPECT_EQ(r.out, "");
    }
}

TEST(ModeDispatch, BindFailureIsReportedWithThePath) {
    test_support::TempDir tmp;
    const std::string sock = tmp.path() + "/s.sock";
    // The log directory does not exist: the frame log cannot be opened.
    auto r = run_executable({"--socket", sock, "--log-dir", tmp.path() + "/missing"},
                            {{"VELMAR_DORVANE_TOKEN", ""}});
    EXPECT_EQ(r.status, (ExitStatus{true, 1, 0}));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the reason after the colon is left open.
    EXPECT_EQ(r.err.rfind("failed to bind " + sock + ": ", 0), 0u) << r.err;
    // The start that failed took its socket away again.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock)));
}

TEST(ModeDispatch, IdentityRoleAnswersOnStandardOutput) {
    // This process outlives the call, so the pid passed belongs to a running process throughout.
    auto r = run_executable({"--identity", std::to_string(::getpid())});
    EXPECT_EQ(r.status, (ExitStatus{true, 0, 0}));
    EXPECT_EQ(r.out.rfind("darwin:", 0), 0u) << r.out;
    // Without a pid after the flag, the role must exit with 1.
    auto missing = run_executable({"--identity"});
    EXPECT_EQ(missing.status, (ExitStatus{true, 1, 0}));
}

} // namespace main_test
