// The inbox long-poll through the real executable against a scripted
// loopback endpoint: requests, verdicts, back-off, diagnostics and the
// departure of its parent.
#include "support/helper_process.h"
#include "support/loopback_http.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace poll_test {

using namespace std::chrono_literals;
using test_support::ExitStatus;
using test_support::LoopbackHttp;
using test_support::TempDir;
using Piece = LoopbackHttp::Piece;
using Reply = LoopbackHttp::Reply;

namespace {

// Runs the real executable with --inbox-wait as a child process and judges it from outside: exit
// status, standard error, the bytes and timing of its connections, and its debug log. Each test
// scripts a loopback server with replies, passes its address through the environment, and then
// waits for the child to end. A wake ends the child with status 2 and the text on standard error,
// a stop ends it silently with status 0, and other outcomes lead to another request. Tests that
// must act while the child is still alive start it directly rather than through the fixture's
// blocking helper.
const ExitStatus kExit0{true, 0, 0};
const ExitStatus kExit2{true, 2, 0};

// Sends the whole response in one piece without delay and does not hold the connection open
// afterwards.
Reply answer(int status, const std::string &body) {
    return Reply{{{0ms, LoopbackHttp::response(status, body)}}, false, true};
}

// A file that does not exist yet gives an empty string, so callers can poll for a log before the
// child has created it.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

class InboxWait : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so a debug log is never shared between tests.
    // Runs within one test do share it.
    TempDir dir_{"vd-inbox"};
    std::string debug_path() const { return dir_.path() + "/debug.log"; }

    // Starts from a minimal environment so that settings of the machine running the tests do not
    // leak in, then adds the three variables the command requires and the path of its log.
    std::map<std::string, std::string> env(const std::string &url, bool debug = true) {
        auto e = test_support::minimal_env();
        e["VELMAR_INBOX_WAIT_URL"] = url;
        e["VELMAR_STATUSLINE_TOKEN"] = "tok";
        e["VELMAR_STATUSLINE_SESSION"] = "sess-1";
        if (debug) e["VELMAR_INBOX_WAIT_DEBUG"] = debug_path();
        return e;
    }

    // Blocks until the child ends. The extra argument shows that words after --inbox-wait do not
    // matter. A timeout is recorded as a failure but the result is still returned, so the caller's
    // own checks run too.
    test_support::Finished run(const std::map<std::string, std::string> &e) {
        test_support::ProcessSpec spec;
        spec.argv = {test_support::executable_path(), "--inbox-wait", "--ignored"};
        spec.env = e;
        auto f = test_support::run_process(spec);
        EXPECT_FALSE(f.timed_out);
        return f;
    }

    // Gaps between successive connections, in seconds.
    static std::vector<double> gaps(const LoopbackHttp &server) {
        const auto r = server.requests();
        std::vector<double> out;
        // Starting at 1 pairs each connection with the one before: five connections give four
        // gaps, and none or one gives an empty list. A gap runs from accept to accept, so it holds
        // the exchange as well as the wait after it.
        for (size_t i = 1; i < r.size(); ++i)
            out.push_back(seconds(r[i].accepted - r[i - 1].accepted));
        return out;
    }
};

} // namespace

TEST_F(InboxWait, UnconfiguredOrRefusedEndsAtOnceWithoutAWord) {
    // The server would answer with a wake, so a child that wrongly sent a request would show it by
    // its status and text as well as by the connection count.
    LoopbackHttp server({answer(200, R"({"wake":"x"})")});
    for (const char *var :
         {"VELMAR_INBOX_WAIT_URL", "VELMAR_STATUSLINE_TOKEN", "VELMAR_STATUSLINE_SESSION"}) {
        SCOPED_TRACE(var);
        auto e = env(server.url("/"));
        e.erase(var);
        auto f = run(e);
        EXPECT_EQ(f.status, kExit0);
        EXPECT_EQ(f.err, "");
        // Builds a fresh environment, because the variable under test was already erased from the
        // first one.
        auto g = run([&] {
            auto bad = env(server.url("/"));
            bad[var] = "\xff"; // not UTF-8 counts as unset
            return bad;
        }());
        EXPECT_EQ(g.status, kExit0);
        EXPECT_EQ(g.err, "");
    }
    // These reach the URL parser and are refused there: wrong scheme, no host, a port above 65535.
    // The outcome must match that of a missing variable.
    for (const std::string url : {"https://127.0.0.1/", "http://", "http://h:65536/", ""}) {
        SCOPED_TRACE(url);
        auto f = run(env(url));
        EXPECT_EQ(f.status, kExit0);
        EXPECT_EQ(f.err, "");
    }
    // Both checks cover all the runs above. The log path was set each time, so a missing file
    // shows that the command gave up before writing any diagnostic.
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_FALSE(std::ifstream(debug_path()).good()) << "no diagnostic";
}

TEST_F(InboxWait, VerdictsOfOneExchange) {
    struct Case {
        const char *name;
        Reply reply;
        ExitStatus status;
        std::string err;
    };
    // The chunked case splits the JSON into chunks of 6 and 8 bytes, {"wake and ":"hey"}, and
    // breaks one piece between chunk data and its CR LF, so the reader has to join pieces before
    // it judges them. In the last case 7 bytes arrive first and 5 more reach the announced 12.
    // Both servers hold the connection open, so the child must see by itself that the response is
    // complete.
    const std::vector<Case> cases = {
        {"wake text", answer(200, R"({"wake":"two messages"})"), kExit2, "two messages\n"},
        {"empty wake text", answer(200, R"({"wake":""})"), kExit2, "\n"},
        {"wake null stops", answer(200, R"({"wake":null})"), kExit0, ""},
        {"401 stops", answer(401, "{}"), kExit0, ""},
        {"403 stops", answer(403, R"({"wake":"x"})"), kExit0, ""},
        {"404 stops", Reply{{{0ms, "HTTP/1.1 404 Not Found\r\n\r\n"}}, false, true}, kExit0, ""},
        // Complete at the zero-size chunk although the server keeps the
        // connection open.
        {"chunked in pieces",
         Reply{{{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
                {100ms, "6\r\n{\"wake"},
                {100ms, "\r\n8\r\n\":\"hey\"}\r\n"},
                {100ms, "0\r\n"}},
               true,
               true},
         kExit2, "hey\n"},
        {"content length reached while held open",
         Reply{
             {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"wake\""}, {100ms, ":\"a\"}"}},
             true,
             true},
         kExit2, "a\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttp server({c.reply});
        auto f = run(env(server.url("/inbox/wait?x=1")));
        EXPECT_EQ(f.status, c.status);
        // The wake text is followed by one newline, even when the text is empty. Standard output
        // stays empty in each case.
        EXPECT_EQ(f.err, c.err);
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(server.connections(), 1u);
        const std::string body = R"({"sessionId":"sess-1"})";
        // Stops here if no request was recorded, since the next check indexes the first one.
        ASSERT_EQ(server.requests().size(), 1u);
        // The query "?x=1" is dropped from the request line and the Host header carries no port.
        // The body is 22 bytes long.
        EXPECT_EQ(server.requests()[0].bytes, "POST /inbox/wait HTTP/1.1\r\n"
                                              "Host: 127.0.0.1\r\n"
                                              "Content-Type: application/json\r\n"
                                              "Content-Length: " +
                                                  std::to_string(body.size()) +
                                                  "\r\n"
                                                  "Authorization: Bearer tok\r\n"
                                                  "Connection: close\r\n"
                                                  "\r\n" +
                                                  body);
    }
}

TEST_F(InboxWait, BackOffDoublesAndANoContentAnswerResetsIt) {
    // 500, 500: waits of 1 and 2 s; 204: the next request at once; 500:
    // the back-off starts again at 1 s; then the wake. No wait may be
    // shorter than asked; a busy machine can make one longer, so the
    // bounds that tell a 1 s wait from a 2 s one are tried up to three
    // times, while a back-off that is wrong fails every time.
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        // Five scripted answers make four gaps: about 1 s, 2 s, none after the 204, and 1 s again.
        LoopbackHttp server({answer(500, "{}"), answer(500, "{}"), answer(204, ""),
                             answer(500, "oops"), answer(200, R"({"wake":"w"})")});
        auto f = run(env(server.url("/")));
        EXPECT_EQ(f.status, kExit2);
        EXPECT_EQ(f.err, "w\n");
        const auto g = gaps(server);
        ASSERT_EQ(g.size(), 4u);
        // Lower bounds hold on every attempt. They sit 50 ms under the nominal wait because the
        // server may note an accept slightly late, which shortens the measured gap.
        EXPECT_GE(g[0], 0.95);
        EXPECT_GE(g[1], 1.95);
        EXPECT_GE(g[3], 0.95);
        // Each upper bound lies below the next longer wait. A last gap under 1.9 s shows that the
        // 204 reset the back-off, which would otherwise have gone on past 2 s.
        const bool within = g[0] < 1.9 && g[1] < 2.9 && g[2] < 0.5 && g[3] < 1.9;
        if (within) return;
        // Earlier attempts that miss a bound just start over. The last one repeats the bounds as
        // expectations so that a failure prints the measured gap.
        if (attempt == kAttempts) {
            EXPECT_LT(g[0], 1.9);
            EXPECT_LT(g[1], 2.9);
            EXPECT_LT(g[2], 0.5);
            EXPECT_LT(g[3], 1.9);
        }
    }
}

TEST_F(InboxWait, UnusableAnswersAreRetriedWithDiagnostics) {
    // Each unusable exchange is followed by a one-second wait (the count is
    // reset by nothing here but starts at 1 again in a new process).
    struct Case {
        const char *name;
        Reply first;
        std::string diagnostic;
    };
    // Announces 50 bytes but carries 12, so the JSON would be a valid wake if the length were
    // ignored. The logged count covers head and body together, 51 bytes here.
    const std::string short_body = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"wake\":\"x\"}";
    // A diagnostic that ends after "response bytes: " is matched as a prefix, leaving the number
    // open. The oversized body is 96 bytes more than 4 MiB, and its server holds the connection
    // open, so the child has to break off by itself.
    const std::vector<Case> cases = {
        {"closed without data", Reply{{}, false, true}, "[inbox-wait] response bytes: 0\n"},
        {"length larger than what arrives", Reply{{{0ms, short_body}}, false, true},
         "[inbox-wait] response bytes: " + std::to_string(short_body.size()) + "\n"},
        {"wake of another type", answer(200, R"({"wake":5})"), "[inbox-wait] response bytes: "},
        {"not JSON", answer(200, "wake"), "[inbox-wait] response bytes: "},
        {"response too large",
         Reply{{{0ms, "HTTP/1.1 200 OK\r\n\r\n" + std::string(4'194'400, ' ')}}, true, true},
         "[inbox-wait] exchange error: response too large\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The log must begin with this case's diagnostic, so lines of the previous case have to
        // go. In the first case there is no file and the failed removal does not matter.
        std::remove(debug_path().c_str());
        LoopbackHttp server({c.first, answer(200, R"({"wake":"second"})")});
        auto f = run(env(server.url("/")));
        EXPECT_EQ(f.status, kExit2);
        EXPECT_EQ(f.err, "second\n");
        const auto g = gaps(server);
        ASSERT_EQ(g.size(), 1u);
        EXPECT_GE(g[0], 0.95);
        const std::string log = slurp(debug_path());
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The log must then end with the byte count of the second, successful
        // exchange.
        EXPECT_EQ(log.rfind(c.diagnostic, 0), 0u) << log;
        EXPECT_TRUE(log.ends_with(
            "[inbox-wait] response bytes: " +
            std::to_string(LoopbackHttp::response(200, R"({"wake":"second"})").size()) + "\n"))
            << log;
    }
    struct stat st {};
    ASSERT_EQ(::stat(debug_path().c_str(), &st), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. The child
    // inherits it: with a mask of 022 the log must have mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(InboxWait, ExchangeErrorsAreLoggedAndRetried) {
    // Nothing listens: every exchange fails and the command keeps trying.
    test_support::ProcessSpec spec;
    // Started directly, because this child never ends by itself and run() would wait until its
    // timeout.
    spec.argv = {test_support::executable_path(), "--inbox-wait"};
    spec.env = env("http://127.0.0.1:1/");
    auto p = test_support::Process::start(spec);
    ASSERT_TRUE(p);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls for the first logged error for at most 10 s, then lets the check below report what the
    // log holds.
    while (slurp(debug_path()).find("exchange error: ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slurp(debug_path()).rfind("[inbox-wait] exchange error: Connection refused", 0), 0u)
        << slurp(debug_path());
    EXPECT_FALSE(p->wait(0ms)) << "still polling";
    // Exchange errors go to the log alone; standard error is kept for the wake text.
    EXPECT_EQ(p->err(), "");
}

TEST_F(InboxWait, EndsSoonAfterItsParentGoes) {
    // The long-poll runs under a shell that waits for it; the shell is
    // killed and the long-poll comes back to this process to be collected.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Case {
        const char *name;
        Reply reply;
        double limit_s;
    };
    // The first server accepts the request and never answers, leaving the child in its read. The
    // second answers 503, which puts the child into its first wait of 1 s. The limits differ
    // because the two states notice a lost parent at different speeds.
    const std::vector<Case> cases = {
        {"request held open", Reply{{}, true, true}, 7.5},
        {"during back-off", answer(503, ""), 3.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttp server({c.reply});
        const std::string pid_file = dir_.path() + "/pid";
        std::remove(pid_file.c_str());
        test_support::ProcessSpec spec;
        // The word "sh" after the script becomes $0, so "$@" is the executable and its option. The
        // shell writes the pid of the background child to a file, then stays alive in wait as its
        // parent.
        spec.argv = {"/bin/sh",
                     "-c",
                     "\"$@\" & echo $! > " + pid_file + "; wait",
                     "sh",
                     test_support::executable_path(),
                     "--inbox-wait"};
        spec.env = env(server.url("/"));
        auto shell = test_support::Process::start(spec);
        ASSERT_TRUE(shell);
        ASSERT_TRUE(server.wait_requests(1, 10s));
        std::this_thread::sleep_for(200ms); // into the held read or the back-off
        // If the file cannot be read, pid stays 0 or is set to 0, and the check below stops the
        // test before anything waits on it.
        pid_t pid = 0;
        std::ifstream(pid_file) >> pid;
        ASSERT_GT(pid, 1);
        const auto killed = std::chrono::steady_clock::now();
        // Only the shell gets the signal. The long-poll has to notice by itself that its parent is
        // gone.
        ASSERT_TRUE(shell->signal(SIGKILL));
        ASSERT_TRUE(shell->wait(10s));
        // Works because this process was made a subreaper above: the orphan becomes its child and
        // can be waited for. Otherwise it would go to another reaper and its status would be lost.
        const auto st = test_support::wait_child(pid, 15s);
        ASSERT_TRUE(st);
        EXPECT_EQ(*st, kExit0);
        EXPECT_LT(seconds(std::chrono::steady_clock::now() - killed), c.limit_s);
        // In the back-off case this shows that the child ended without sending the request that
        // was due next.
        EXPECT_EQ(server.connections(), 1u);
    }
}

} // namespace poll_test
