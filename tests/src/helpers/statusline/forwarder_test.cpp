// The status-line forwarder through the real executable: the forward to a
// loopback endpoint, the pass-through command and its streams, the settings
// search and the exit status.
#include "support/helper_process.h"
#include "support/loopback_http.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace forwarder_test {

using namespace std::chrono_literals;
using test_support::ExitStatus;
using test_support::Finished;
using test_support::LoopbackHttp;
using test_support::TempDir;

namespace {

namespace fs = std::filesystem;

// Creates the missing parent directories first, because opening an ofstream does not. An existing
// file is replaced, since the stream truncates it.
void write_file(const fs::path &path, const std::string &text, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the mode is set. The chmod that follows gives the exact mode whatever the umask is,
    // which the executable scripts written with 0755 need.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// The command is pasted in without JSON escaping, so it must hold no quote, backslash or control
// character. settings("") still gives a document whose command is a string, an empty one, which is
// not the same as naming no command.
std::string settings(const std::string &command) {
    return R"({"statusLine":{"type":"command","command":")" + command + R"("}})";
}

// Googletest builds a new fixture for each test, so the directories start empty in every test.
// They do live through all cases of a table inside one test, so a loop that writes files has to
// clear them itself.
class Forwarder : public ::testing::Test {
  protected:
    // The process's own directory, and a home and settings directory that
    // hold nothing unless a test puts it there.
    TempDir cwd_{"vd-sl-cwd"};
    // Serves as home and as settings directory at once, so under env() the user's settings file is
    // settings.json directly in here, without a .claude level.
    TempDir home_{"vd-sl-home"};

    // The extra entries are assigned last and so replace a default of the same name. A map cannot
    // express removal: a test that needs a variable unset erases it from the result.
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
        auto e = test_support::minimal_env(home_.path());
        e["CLAUDE_CONFIG_DIR"] = home_.path();
        for (auto &[k, v] : extra)
            e[k] = v;
        return e;
    }

    // Runs the forwarder to its end with the input as its whole stdin; an empty cwd means the
    // fixture's own directory. The timeout check does not stop the test, so callers still compare
    // the status and streams. Every run passes a further argument after --statusline, so the tests
    // also rely on that argument changing nothing.
    Finished run(const std::map<std::string, std::string> &environment, const std::string &input,
                 const std::string &cwd = {}) {
        test_support::ProcessSpec spec;
        spec.argv = {test_support::executable_path(), "--statusline", "--ignored"};
        spec.env = environment;
        spec.stdin_data = input;
        spec.cwd = cwd.empty() ? cwd_.path() : cwd;
        auto f = test_support::run_process(spec);
        EXPECT_FALSE(f.timed_out);
        return f;
    }
};

// An ordinary exit with code 0. The code is the second field: a command's "exit 7" is expected as
// {true, 7, 0}.
const ExitStatus kExit0{true, 0, 0};

// Returns what follows the first blank line. Without the npos check, npos + 4 would wrap to 3 and
// return the request from its fourth byte on, which would make a failure hard to read.
std::string body_of(const std::string &request) {
    const auto at = request.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : request.substr(at + 4);
}

} // namespace

// One run checks both outputs against the same input: the endpoint gets the sorted, de-duplicated
// form, while the command gets the bytes exactly as they came in.
TEST_F(Forwarder, ForwardsTheCanonicalEnvelopeAndRunsThePassThrough) {
    // From the outside in, the braces are the list of replies, one reply, its chunks, and one
    // chunk made of a delay and its text.
    LoopbackHttp server({{{{0ms, LoopbackHttp::response(200, "{}")}}}});
    const std::string input = R"({"session_id":"s-1","model":{"id":"m","n":1.50},"cwd":")" +
                              cwd_.path() + R"(","a":[3,"é\u0000"],"model":{"id":"last"}})";
    // The URL carries a query and a fragment, and the request line expected below has neither. The
    // command echoes its input, adds its working directory and ends with a code of its own, so one
    // run shows input, directory and exit status.
    auto f = run(env({{"VELMAR_STATUSLINE_URL", server.url("/hook?x=1#top")},
                      {"VELMAR_STATUSLINE_TOKEN", "tok-1"},
                      {"VELMAR_STATUSLINE_PASSTHROUGH", "cat; printf ' in %s' \"$PWD\"; exit 7"}}),
                 input);
    EXPECT_EQ(f.status, (ExitStatus{true, 7, 0}));
    EXPECT_EQ(f.out, input + " in " + cwd_.path());
    EXPECT_EQ(f.err, "");
    ASSERT_EQ(server.requests().size(), 1u);
    // Members are in byte order at both levels, so "payload" comes before "providerId". Only the
    // last "model" is left, and the 1.50 of the first one is gone with it. The sessionId is taken
    // from the payload's session_id.
    const std::string body =
        R"({"cwd":")" + cwd_.path() + R"(","payload":{"a":[3,"é\u0000"],"cwd":")" + cwd_.path() +
        R"(","model":{"id":"last"},"session_id":"s-1"},"providerId":"claude-code","sessionId":"s-1"})";
    // The request is compared byte for byte, so a change in header order, spelling or count fails
    // here. Content-Length counts bytes, not characters: the é in the body counts as two.
    EXPECT_EQ(server.requests()[0].bytes, "POST /hook HTTP/1.1\r\n"
                                          "Host: 127.0.0.1\r\n"
                                          "Content-Type: application/json\r\n"
                                          "Content-Length: " +
                                              std::to_string(body.size()) +
                                              "\r\n"
                                              "Authorization: Bearer tok-1\r\n"
                                              "Connection: close\r\n"
                                              "\r\n" +
                                              body);
}

// Shows where each envelope member comes from when environment and payload disagree, or when one
// of them has nothing usable.
TEST_F(Forwarder, EnvelopeMembersFromTheEnvironment) {
    struct Case {
        const char *name;
        std::map<std::string, std::string> env;
        std::string payload;
        std::string want_body;
    };
    const std::string here = cwd_.path();
    // Empty values are treated differently: an empty provider falls back to "claude-code", but an
    // empty session is a value and goes out as "". The payload itself is passed on unchanged even
    // where its cwd is unusable, so the 7 stays in it while the envelope names the process's
    // directory.
    const std::vector<Case> cases = {
        {"session and provider variables win",
         {{"VELMAR_STATUSLINE_SESSION", "env-s"}, {"VELMAR_STATUSLINE_PROVIDER", "p"}},
         R"({"session_id":"pay-s"})",
         R"({"cwd":")" + here +
             R"(","payload":{"session_id":"pay-s"},"providerId":"p","sessionId":"env-s"})"},
        {"empty provider is the default, empty session is sent",
         {{"VELMAR_STATUSLINE_SESSION", ""}, {"VELMAR_STATUSLINE_PROVIDER", ""}},
         R"({})",
         R"({"cwd":")" + here + R"(","payload":{},"providerId":"claude-code","sessionId":""})"},
        {"a cwd that is not a string falls back to the process's directory",
         {},
         R"({"session_id":"s","cwd":7})",
         R"({"cwd":")" + here +
             R"(","payload":{"cwd":7,"session_id":"s"},"providerId":"claude-code","sessionId":"s"})"},
        {"a missing cwd directory is still the envelope's cwd",
         {},
         R"({"session_id":"s","cwd":"/no/such/dir"})",
         R"({"cwd":"/no/such/dir","payload":{"cwd":"/no/such/dir","session_id":"s"},"providerId":"claude-code","sessionId":"s"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps the request count at one; a shared one would add up
        // over the loop.
        LoopbackHttp server({{{{0ms, LoopbackHttp::response(204, "")}}}});
        // The pass-through variable is set to empty so that no command runs and the settings files
        // have no say. The case's own variables are applied after these.
        auto e = env({{"VELMAR_STATUSLINE_URL", server.url("/")},
                      {"VELMAR_STATUSLINE_TOKEN", "t"},
                      {"VELMAR_STATUSLINE_PASSTHROUGH", ""}});
        for (auto &[k, v] : c.env)
            e[k] = v;
        auto f = run(e, c.payload);
        EXPECT_EQ(f.status, kExit0);
        // Must stop the test on failure, as the next line indexes the first request.
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(body_of(server.requests()[0].bytes), c.want_body);
    }
}

// Each case starts from a setup that would forward and spoils one thing in it, so a failure points
// at the one condition that was not honoured.
TEST_F(Forwarder, NothingIsForwarded) {
    struct Case {
        const char *name;
        std::map<std::string, std::string> env; // over URL, token and debug
        std::string input;
    };
    const std::string ok = R"({"session_id":"s"})";
    // A value of "-" means that the variable is removed, which the map could not say otherwise. In
    // "no session anywhere" the session_id is a number, which does not count as a session, and no
    // session variable is set to replace it.
    const std::vector<Case> cases = {
        {"URL unset", {{"VELMAR_STATUSLINE_URL", "-"}}, ok},
        {"token unset", {{"VELMAR_STATUSLINE_TOKEN", "-"}}, ok},
        {"https refused", {{"VELMAR_STATUSLINE_URL", "https://127.0.0.1:1/"}}, ok},
        {"upper-case scheme refused", {{"VELMAR_STATUSLINE_URL", "HTTP://127.0.0.1/"}}, ok},
        {"not JSON", {}, "{not json"},
        {"an array", {}, R"([{"session_id":"s"}])"},
        {"no session anywhere", {}, R"({"session_id":5})"},
        {"token not UTF-8", {{"VELMAR_STATUSLINE_TOKEN", "\xff"}}, ok},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttp server({{{{0ms, LoopbackHttp::response(200, "{}")}}}});
        // Debug is on, so the empty stderr expected below means that these conditions are not
        // reported at all, rather than reported and hidden.
        std::map<std::string, std::string> e = env({{"VELMAR_STATUSLINE_URL", server.url("/")},
                                                    {"VELMAR_STATUSLINE_TOKEN", "t"},
                                                    {"VELMAR_STATUSLINE_DEBUG", "1"},
                                                    {"VELMAR_STATUSLINE_PASSTHROUGH", "cat"}});
        for (auto &[k, v] : c.env) {
            if (v == "-")
                e.erase(k);
            else
                e[k] = v;
        }
        auto f = run(e, c.input);
        EXPECT_EQ(f.status, kExit0);
        EXPECT_EQ(f.out, c.input) << "the pass-through command still gets the input";
        EXPECT_EQ(f.err, "") << "no diagnostic";
        // Counts connections and not requests, so connecting and then sending nothing would fail
        // too. The https and upper-case URLs do not point at this server; for them the empty
        // stderr is the evidence, since a refused connection is reported when debug is on.
        EXPECT_EQ(server.connections(), 0u);
    }
}

TEST_F(Forwarder, InputOverTheLimitIsDrainedAndOnlyTheKeptPartPassedOn) {
    LoopbackHttp server({{{{0ms, LoopbackHttp::response(200, "{}")}}}});
    // A valid document just over 1 MiB: kept up to the limit, never parsed.
    std::string input = R"({"session_id":"s","pad":")" + std::string(1'048'576, 'x') + "\"}";
    // The text around the padding takes 27 bytes, so the input is 1,048,603 bytes long and the
    // command counts 1,048,576: the last 27 are cut off. URL and token are both usable, so the
    // size alone keeps the forward from happening.
    auto f = run(env({{"VELMAR_STATUSLINE_URL", server.url("/")},
                      {"VELMAR_STATUSLINE_TOKEN", "t"},
                      {"VELMAR_STATUSLINE_DEBUG", "1"},
                      {"VELMAR_STATUSLINE_PASSTHROUGH", "wc -c; exit 4"}}),
                 input);
    EXPECT_EQ(f.status, (ExitStatus{true, 4, 0}));
    EXPECT_EQ(f.out, "1048576\n");
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(server.connections(), 0u);
}

// The forwarder takes over the command's exit code if there is one, and ends with 0 in every other
// case, including a command that could not be started.
TEST_F(Forwarder, PassThroughExitStatusAndSpawnErrors) {
    struct Case {
        const char *name;
        std::optional<std::string> command; // none: the variable is unset
        std::string input;
        ExitStatus status;
        std::string out;
        std::string err_prefix;
    };
    // A path that exists but is no directory. It is not treated like a missing one, which falls
    // back to the process's directory: here the start of the command fails.
    const std::string file_cwd = cwd_.path() + "/plain-file";
    write_file(file_cwd, "");
    // The 300,000 bytes exceed what a pipe holds by default, and printf never reads them, so the
    // forwarder is still writing when the reader goes away. That must neither end it by SIGPIPE
    // nor show up as an error.
    const std::vector<Case> cases = {
        {"empty command runs nothing", "", "{}", kExit0, "", ""},
        {"no command anywhere", std::nullopt, "{}", kExit0, "", ""},
        {"own exit code", "exit 3", "{}", {true, 3, 0}, "", ""},
        {"killed by a signal gives 0", "kill -TERM $$", "{}", kExit0, "", ""},
        {"stderr relayed", "echo oops >&2; exit 1", "{}", {true, 1, 0}, "", "oops\n"},
        {"a command that ignores its input", "printf done", std::string(300'000, 'y'), kExit0,
         "done", ""},
        {"work directory that is a file: spawn error", "echo never",
         R"({"cwd":")" + file_cwd + R"("})", kExit0, "",
         "[statusline-forwarder] pass-through spawn error: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // "yes" turns the diagnostics on just as "1" does in the other tests.
        auto e = env({{"VELMAR_STATUSLINE_DEBUG", "yes"}});
        if (c.command) e["VELMAR_STATUSLINE_PASSTHROUGH"] = *c.command;
        auto f = run(e, c.input);
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.out, c.out);
        // Only the start is compared because the system's error text follows it. An empty prefix
        // matches any output, hence the separate check for silence below.
        EXPECT_EQ(f.err.substr(0, c.err_prefix.size()), c.err_prefix) << f.err;
        if (c.err_prefix.empty()) {
            EXPECT_EQ(f.err, "");
        }
    }
}

TEST_F(Forwarder, OutputIsRelayedWhileTheInputIsStillBeingWritten) {
    // The command fills both output pipes before it reads a byte of an input
    // larger than a pipe holds: only copiers already running keep it going.
    const std::string cmd = "head -c 300000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | "
                            "tr '\\0' e >&2; wc -c";
    // The input is not JSON, which does not matter to the command. The count of 500000 at the end
    // of stdout proves that the whole input still arrived after both outputs had been emptied.
    auto f = run(env({{"VELMAR_STATUSLINE_PASSTHROUGH", cmd}}), std::string(500'000, 'i'));
    EXPECT_EQ(f.status, kExit0);
    EXPECT_EQ(f.out, std::string(300'000, 'o') + "500000\n");
    EXPECT_EQ(f.err, std::string(200'000, 'e'));
}

// The files are taken in the order user, project, local, and a later one replaces the command only
// if it holds a string at statusLine.command. Anything else leaves the earlier choice standing.
TEST_F(Forwarder, SettingsSearchTheLastFileNamingACommandWins) {
    TempDir work("vd-sl-work");
    const fs::path user = fs::path(home_.path()) / "settings.json";
    const fs::path project = fs::path(work.path()) / ".claude" / "settings.json";
    const fs::path local = fs::path(work.path()) / ".claude" / "settings.local.json";
    struct Case {
        const char *name;
        std::optional<std::string> user, project, local;
        std::string out;
    };
    // An empty command still wins over the user's one and then runs nothing, so its expected
    // output is empty and not "user". nullopt means that the file does not exist.
    const std::vector<Case> cases = {
        {"all three: local", settings("echo user"), settings("echo project"),
         settings("echo local"), "local\n"},
        {"user and project: project", settings("echo user"), settings("echo project"), std::nullopt,
         "project\n"},
        {"user only", settings("echo user"), std::nullopt, std::nullopt, "user\n"},
        {"statusLine as a string changes nothing", settings("echo user"),
         R"({"statusLine":"echo no"})", std::nullopt, "user\n"},
        {"command as a number changes nothing", settings("echo user"), std::nullopt,
         R"({"statusLine":{"command":5}})", "user\n"},
        {"invalid JSON is skipped", settings("echo user"), "{", std::nullopt, "user\n"},
        {"invalid UTF-8 is skipped", settings("echo user"),
         R"({"statusLine":{"command":"echo )" + std::string("\xff") + R"("}})", std::nullopt,
         "user\n"},
        {"an empty command is a command", settings("echo user"), settings(""), std::nullopt, ""},
        {"the last of repeated keys", std::nullopt,
         R"({"statusLine":{"command":"echo first"},"statusLine":{"command":"echo second"}})",
         std::nullopt, "second\n"},
    };
    // The payload names a directory other than the process's own, so the project files are found
    // only if the search follows the payload.
    const std::string payload = R"({"cwd":")" + work.path() + R"("})";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[path, text] :
             {std::pair{user, c.user}, std::pair{project, c.project}, std::pair{local, c.local}}) {
            // Files of the previous case would otherwise still be there and decide this one.
            // Removing a file that does not exist is no error.
            fs::remove(path);
            if (text) write_file(path, *text);
        }
        // No pass-through variable is set here, as that would take the place of the settings
        // search.
        auto f = run(env(), payload);
        EXPECT_EQ(f.status, kExit0);
        EXPECT_EQ(f.out, c.out);
    }
}

TEST_F(Forwarder, SettingsDirectoryFromHomeAndTheProcessDirectory) {
    // Without CLAUDE_CONFIG_DIR the user file is HOME/.claude/settings.json.
    write_file(fs::path(home_.path()) / ".claude" / "settings.json", settings("echo home"));
    auto e = env();
    e.erase("CLAUDE_CONFIG_DIR");
    EXPECT_EQ(run(e, "{}").out, "home\n");

    // A payload directory that does not exist: the command runs in the
    // process's directory, whose project settings are the ones read.
    write_file(fs::path(cwd_.path()) / ".claude" / "settings.local.json",
               settings("echo here; pwd"));
    // The home file still names its own command, so "here" also shows that the local file of the
    // fallback directory overrides it.
    EXPECT_EQ(run(e, R"({"cwd":"/no/such/dir"})").out, "here\n" + cwd_.path() + "\n");
}

// The shell is the first bash found through an absolute PATH entry, else /bin/sh.
TEST_F(Forwarder, ShellChoice) {
    TempDir bin("vd-sl-bin");
    // A "bash" that is really sh, to see which one was chosen.
    fs::create_symlink("/bin/sh", fs::path(bin.path()) / "bash");
    // Relative PATH entries are never used: each directory below has its
    // own "bash" that would run the command somewhere else.
    TempDir work("vd-sl-work");
    // A relative entry could be resolved against the process's directory or against the payload's,
    // so both get the decoy; with only one of them, the other mistake would go unnoticed.
    for (const std::string &dir : {cwd_.path(), work.path()})
        write_file(fs::path(dir) / "rel" / "bash", "#!/bin/sh\necho hijacked\n", 0755);
    struct Case {
        const char *name;
        std::optional<std::string> path;
        std::string shell;
    };
    // The two leading colons make empty entries, which by convention mean the current directory,
    // and they have to be skipped like "rel". An unset PATH is a case of its own and differs from
    // an empty one.
    const std::vector<Case> cases = {
        {"PATH unset", std::nullopt, "/bin/sh"},
        {"no bash on PATH", "/nonexistent", "/bin/sh"},
        {"first absolute entry with bash", "::/nonexistent:" + bin.path() + ":/usr/bin:/bin",
         bin.path() + "/bash"},
        {"relative entries skipped", "rel:./rel:" + bin.path(), bin.path() + "/bash"},
        {"relative only", "rel", "/bin/sh"},
    };
    const std::string payload = R"({"cwd":")" + work.path() + R"("})";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Under sh -c with no further arguments, $0 is the name the shell was started by, so the
        // output is the chosen path itself. printf is built into the usual shells and needs no
        // PATH.
        auto e = env({{"VELMAR_STATUSLINE_PASSTHROUGH", "printf %s \"$0\""}});
        if (c.path)
            e["PATH"] = *c.path;
        else
            e.erase("PATH");
        EXPECT_EQ(run(e, payload).out, c.shell);
    }
}

// Ignored signals and the signal mask survive exec, so whatever the forwarder sets for itself has
// to be undone for the command. grep reads its own status file and therefore shows what it
// inherited.
TEST_F(Forwarder, PassThroughGetsDefaultSignalsBack) {
    auto f =
        run(env({{"VELMAR_STATUSLINE_PASSTHROUGH", "grep -E '^Sig(Ign|Blk):' /proc/self/status"}}),
            "{}");
    ASSERT_EQ(f.status, kExit0) << f.err;
    unsigned long long ign = ~0ull, blk = ~0ull;
    // The kernel lists SigBlk before SigIgn and grep keeps that order, so the format relies on it.
    ASSERT_EQ(std::sscanf(f.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blk, &ign), 2) << f.out;
    // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so the bit tested is 0x1000.
    EXPECT_EQ(ign & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
    EXPECT_EQ(blk, 0u);
}

// Whatever the endpoint does, the command's output and exit code come through. Running out of time
// is silent even with debug on, while a connection that fails gives one line.
TEST_F(Forwarder, ForwardIsBoundedAndReportsItsErrors) {
    struct Case {
        const char *name;
        std::optional<LoopbackHttp::Reply> reply; // none: nothing listens
        std::string err_prefix;
        bool budget_spent;
    };
    // The last flag is what separates an endpoint that never answers from one that never reads.
    // The trickling one sends a second header line after 300 ms but never completes the header, so
    // partial progress must not count as an answer.
    const std::vector<Case> cases = {
        {"endpoint never answers", LoopbackHttp::Reply{{}, true, true}, "", true},
        {"endpoint never reads", LoopbackHttp::Reply{{}, true, false}, "", true},
        {"endpoint trickles an answer",
         LoopbackHttp::Reply{{{0ms, "HTTP/1.1 200 OK\r\n"}, {300ms, "X: y\r\n"}}, true, true}, "",
         true},
        {"nothing listens", std::nullopt, "[statusline-forwarder] forward error: ", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when nothing is to listen; the URL then keeps its default of a loopback port
        // expected to be closed.
        std::optional<LoopbackHttp> server;
        std::string url = "http://127.0.0.1:1/";
        if (c.reply) {
            server.emplace(std::vector<LoopbackHttp::Reply>{*c.reply});
            url = server->url("/");
        }
        auto f = run(env({{"VELMAR_STATUSLINE_URL", url},
                          {"VELMAR_STATUSLINE_TOKEN", "t"},
                          {"VELMAR_STATUSLINE_DEBUG", "1"},
                          {"VELMAR_STATUSLINE_PASSTHROUGH", "printf x; exit 5"}}),
                     R"({"session_id":"s"})");
        EXPECT_EQ(f.status, (ExitStatus{true, 5, 0}));
        EXPECT_EQ(f.out, "x");
        EXPECT_EQ(f.err.substr(0, c.err_prefix.size()), c.err_prefix);
        if (c.err_prefix.empty())
            EXPECT_EQ(f.err, "");
        else
            EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
        // The budget is 750 ms. The upper bound only tells a bounded forward
        // from one that waits on the endpoint, with room for a loaded
        // machine: the endpoints here hold their connection until the run
        // is over.
        if (c.budget_spent) {
            // The command ends at once, so the lower bound shows that the forwarder waits for a
            // pending forward instead of leaving with the command.
            EXPECT_GE(f.elapsed, 750ms);
            EXPECT_LT(f.elapsed, 30s);
        }
    }
}

// The forward thread is the first one the forwarder starts. As a user of
// its own held to one task, the forwarder cannot start it: the debug log
// names it, and the run ends with status 0 as any internal failure does.
TEST_F(Forwarder, AThreadThatCannotStartIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the forwarder as another user needs privilege";
    if (auto why = test_support::closed_to_other_users()) GTEST_SKIP() << *why;
    // The process limit counts all tasks of a user, so test processes running side by side need
    // users of their own. Process id 1234567 gives 3,034,567; the result lies between 3,000,000
    // and 3,099,999.
    const uid_t user = 3'000'000 + static_cast<uid_t>(::getpid() % 100'000);
    test_support::ProcessSpec spec;
    // The returned arguments come first and start the program that follows them. With a limit of
    // 1, the forwarder's main thread already uses up the allowance.
    spec.argv = test_support::as_user_under_process_limit(user, 1);
    spec.argv.insert(spec.argv.end(), {test_support::executable_path(), "--statusline"});
    // The test sets neither URL nor token and still expects the failure, so the thread is started
    // even when there is nothing to forward.
    spec.env = env({{"VELMAR_STATUSLINE_DEBUG", "1"}, {"VELMAR_STATUSLINE_PASSTHROUGH", ""}});
    // A sanitizer build's leak check at the exit needs a task of its own,
    // which the limit refuses as well.
    std::string &asan = spec.env["ASAN_OPTIONS"];
    // Options are separated by colons, so any already set are kept: "a=1" becomes
    // "a=1:detect_leaks=0".
    asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    spec.stdin_data = R"({"session_id":"s"})";
    spec.cwd = cwd_.path();
    auto f = test_support::run_process(spec);
    ASSERT_FALSE(f.timed_out) << f.err;
    EXPECT_EQ(f.status, kExit0);
    EXPECT_EQ(f.out, "");
    // Compared in full, so the wording and the order of the two lines are fixed. Error 11 is
    // EAGAIN on Linux, which thread creation returns at the process limit.
    EXPECT_EQ(f.err, "[statusline-forwarder] panic: failed to start the forward thread: Resource "
                     "temporarily unavailable (os error 11)\n"
                     "[statusline-forwarder] internal error; exiting 0\n");
}

} // namespace forwarder_test
