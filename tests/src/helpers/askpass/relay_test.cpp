// The askpass relay's pieces: the relay description, the request line, the
// connection with its retries and the reply, on real files and sockets.
#include "helpers/askpass/relay.h"
#include "support/daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace relay_test {

using namespace std::chrono_literals;
using askpass::Outcome;
using test_support::TempDir;

namespace {

namespace fs = std::filesystem;

// Parentheses are needed: with braces this would be a string of two characters instead of 64 times
// 'a'.
const std::string kToken(64, 'a');

// Both values are pasted in without escaping, so they must not contain quotes or backslashes.
std::string relay_json(const std::string &token = kToken, const std::string &endpoint = "/e") {
    return R"({"v":1,"token":")" + token + R"(","endpoint":")" + endpoint + R"("})";
}

// The mode is set after the file is written because the umask would otherwise take bits away from
// it, and rows such as 0640 would not be what they say.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Turns both results into text that a table can compare. The message is copied out of its view,
// and "accepted" is not among the messages expected for a refusal.
std::string refusal(std::string_view dir) {
    auto r = askpass::read_relay_file(dir);
    if (auto *m = std::get_if<std::string_view>(&r)) return std::string(*m);
    return "accepted";
}

// When this returns, a client can already connect, since the kernel queues connections before
// accept is called. The caller owns the descriptor and has to close it.
int listen_unix(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

} // namespace

TEST(RelayFile, ChecksInOrder) {
    TempDir dir("vd-relay");
    const std::string path = dir.path() + "/relay.json";
    // `make` puts something at the path, or nothing at all, and `want` is the result of refusal()
    // for it.
    struct Case {
        const char *name;
        std::function<void()> make;
        std::string want;
    };
    // Text and mode are copied into the returned function, because it runs long after this call.
    // The path is held by reference and outlives the table.
    auto plain = [&](std::string text, mode_t mode = 0600) {
        return [&path, text, mode] { write_file(path, text, mode); };
    };
    // Rows with two faults fix the order of the checks: 20,000 spaces with mode 0644 are too
    // large, readable by others and not JSON, yet the size is reported. Padding with spaces leaves
    // the JSON valid, so the rows of 16,384 and 16,385 bytes differ in size alone. The mixed-case
    // token has 22 + 42 = 64 digits.
    const std::vector<Case> cases = {
        {"missing", [] {}, "relay file unreadable"},
        {"valid", plain(relay_json()), "accepted"},
        {"symbolic link to a valid file",
         [&] {
             write_file(dir.path() + "/real.json", relay_json());
             fs::create_symlink(dir.path() + "/real.json", path);
         },
         "relay file is not a regular file"},
        {"directory", [&] { fs::create_directory(path); }, "relay file is not a regular file"},
        // Opened without blocking, so a FIFO nobody writes is refused at once.
        {"FIFO", [&] { ::mkfifo(path.c_str(), 0600); }, "relay file is not a regular file"},
        {"exactly 16384 bytes",
         plain(relay_json() + std::string(16'384 - relay_json().size(), ' ')), "accepted"},
        {"16385 bytes", plain(relay_json() + std::string(16'385 - relay_json().size(), ' ')),
         "relay file too large"},
        {"too large beats readable by others", plain(std::string(20'000, ' '), 0644),
         "relay file too large"},
        {"mode 0640", plain(relay_json(), 0640), "relay file readable by others"},
        {"mode 0601", plain(relay_json(), 0601), "relay file readable by others"},
        {"mode 0400", plain(relay_json(), 0400), "accepted"},
        {"not UTF-8", plain("{\"v\":1,\"x\":\"\xff\"}"), "relay file unreadable"},
        {"not JSON", plain("{\"v\":1"), "relay file malformed"},
        {"empty", plain(""), "relay file malformed"},
        {"v written 1.0", plain(R"({"v":1.0,"token":")" + kToken + R"(","endpoint":"/e"})"),
         "relay file version unsupported"},
        {"v a string", plain(R"({"v":"1","token":")" + kToken + R"(","endpoint":"/e"})"),
         "relay file version unsupported"},
        {"v missing", plain(R"({"token":")" + kToken + R"(","endpoint":"/e"})"),
         "relay file version unsupported"},
        {"v 2", plain(R"({"v":2,"token":")" + kToken + R"(","endpoint":"/e"})"),
         "relay file version unsupported"},
        {"an array", plain("[1]"), "relay file version unsupported"},
        {"last v wins", plain(R"({"v":1,"v":2,"token":")" + kToken + R"(","endpoint":"/e"})"),
         "relay file version unsupported"},
        {"token of 63 digits", plain(relay_json(std::string(63, 'a'))),
         "relay file token malformed"},
        {"token of 65 digits", plain(relay_json(std::string(65, 'a'))),
         "relay file token malformed"},
        {"token with g", plain(relay_json(std::string(63, 'a') + "g")),
         "relay file token malformed"},
        {"token of mixed case", plain(relay_json("0123456789abcdefABCDEF" + std::string(42, 'F'))),
         "accepted"},
        {"token a number", plain(R"({"v":1,"token":5,"endpoint":"/e"})"),
         "relay file token malformed"},
        {"endpoint empty", plain(relay_json(kToken, "")), "relay file endpoint malformed"},
        {"endpoint relative", plain(relay_json(kToken, "e/sock")), "relay file endpoint malformed"},
        {"endpoint missing", plain(R"({"v":1,"token":")" + kToken + R"("})"),
         "relay file endpoint malformed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row may have left a file, a link, a directory or a FIFO; this removes each
        // kind, and of a link just the link.
        fs::remove_all(path);
        c.make();
        EXPECT_EQ(refusal(dir.path()), c.want);
    }
    // The session directory may end in a slash.
    fs::remove_all(path);
    write_file(path, relay_json(kToken, "/run/relay.sock"));
    auto ok = askpass::read_relay_file(dir.path() + "/");
    // Asserted, because taking the wrong alternative with std::get would throw instead of
    // reporting the refusal.
    ASSERT_TRUE(std::holds_alternative<askpass::RelayFile>(ok));
    EXPECT_EQ(std::get<askpass::RelayFile>(ok).endpoint, "/run/relay.sock");
    EXPECT_EQ(std::get<askpass::RelayFile>(ok).token, kToken);
}

TEST(RelayFile, OwnerIsCheckedBeforeTheMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    TempDir dir("vd-relay");
    const std::string path = dir.path() + "/relay.json";
    // The file has two faults, a mode open to others and, after the next line, another owner. The
    // message therefore shows which check comes first.
    write_file(path, relay_json(), 0644);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusal(dir.path()), "relay file not owned by this user");
}

// Run as an ordinary user, who cannot open a file of another user with mode
// 0600 at all: the refusal still names what is wrong with the file.
TEST(RelayFile, JudgedOnTheFileEvenWhereThisUserCannotReadIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away and drop to another user";
    constexpr uid_t kUser = 65534;
    TempDir dir("vd-relay");
    // The other user has to be able to reach the file through this directory, or every row would
    // fail on the path instead of on the file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.path() + "/relay.json";
    // `link` puts the file itself beside the path and leaves a symbolic link to it at the path.
    struct Case {
        const char *name;
        uid_t owner;
        mode_t mode;
        bool link;
        std::string want;
    };
    const Case cases[] = {
        {"another user's, mode 0600", 0, 0600, false, "relay file not owned by this user"},
        {"another user's, mode 0644", 0, 0644, false, "relay file not owned by this user"},
        {"another user's, through a link", 0, 0600, true, "relay file is not a regular file"},
        {"its own", kUser, 0600, false, "accepted"},
        {"its own, mode 0640", kUser, 0640, false, "relay file readable by others"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        // For a link row the content, mode and owner belong to the target, so what is refused
        // there is the link and not the file behind it.
        const std::string file = c.link ? dir.path() + "/real.json" : path;
        fs::remove_all(file);
        write_file(file, relay_json(), c.mode);
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        if (c.link) fs::create_symlink(file, path);

        // The forked child has its own copy of memory, so its result comes back as text through
        // this pipe.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Privileges are dropped in a child because the change is final: this process needs root
        // again for the next row's chown.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            // Group before user, since without root the group could no longer be changed. The
            // real, effective and saved ids are all replaced, so none of them leads back to root.
            if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
                ::_exit(90);
            const std::string got = refusal(dir.path());
            ::_exit(::write(fds[1], got.data(), got.size()) == ssize_t(got.size()) ? 0 : 91);
        }
        ::close(fds[1]);
        std::string got;
        char buf[256];
        // Ends when the child has exited, which works because this process has already closed its
        // own copy of the write end. With that copy open, the read would wait forever.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Status 90 stands for a failed change of user and 91 for a failed write, so a broken
        // set-up is not reported as a wrong refusal.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(got, c.want);
    }
}

TEST(CutAtBoundary, NeverSplitsACharacter) {
    struct Case {
        std::string text;
        size_t limit;
        std::string want;
    };
    const std::string euro = "\xe2\x82\xac"; // three bytes
    // Limits count bytes. In "ab" plus the euro sign a limit of 4 falls inside the character, so
    // the cut goes back to 2; a limit of 5 keeps all of it. If the first character does not fit,
    // nothing is left.
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"ab" + euro, 4, "ab"},
        {"ab" + euro, 5, "ab" + euro},
        {"a" + euro + euro, 6, "a" + euro},
        {euro, 2, ""},
        {"", 0, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(askpass::cut_at_boundary(c.text, c.limit), c.want) << c.text << " " << c.limit;
}

TEST(RequestLine, KeysInOrderWithCutsAndReplacement) {
    EXPECT_EQ(askpass::request_line(std::nullopt, "Password: ", 4242, kToken),
              R"({"hint":null,"prompt":"Password: ","spawn":4242,"token":")" + kToken +
                  R"(","v":1})"
                  "\n");
    // Invalid UTF-8 becomes U+FFFD; quotes and line breaks are escaped.
    EXPECT_EQ(askpass::request_line(std::string("confirm\xff"), "a\"b\nc\xc3", 7, "t"),
              "{\"hint\":\"confirm\xef\xbf\xbd\",\"prompt\":\"a\\\"b\\nc\xef\xbf\xbd\","
              "\"spawn\":7,\"token\":\"t\",\"v\":1}\n");
    // The prompt is cut to 4096 bytes and the hint to 64, at character
    // boundaries.
    const std::string euro = "\xe2\x82\xac";
    // The limit of 4,096 falls after the first byte of the euro sign, so 4,095 bytes remain. The
    // hint below works the same way: 63 bytes plus three, cut at 64, leaves 63.
    std::string prompt = std::string(4'095, 'p') + euro + std::string(900, 'q');
    std::string hint = std::string(63, 'h') + euro;
    const std::string line = askpass::request_line(hint, prompt, 1, "t");
    // The closing quote and comma are part of the search, so a stray byte or a replacement
    // character after the cut would make it fail.
    EXPECT_NE(line.find("\"hint\":\"" + std::string(63, 'h') + "\","), std::string::npos);
    EXPECT_NE(line.find("\"prompt\":\"" + std::string(4'095, 'p') + "\","), std::string::npos);
    // The line with an empty prompt has 53 bytes; 4,096 for the cut prompt and one for the line
    // feed make 4,150.
    EXPECT_EQ(askpass::request_line(std::nullopt, std::string(5'000, 'x'), 1, "t").size(),
              std::string(R"({"hint":null,"prompt":"","spawn":1,"token":"t","v":1})").size() +
                  4'096 + 1);
}

TEST(Converse, ReplyLines) {
    struct Case {
        const char *name;
        std::string reply; // written before the relay closes
        Outcome want;
    };
    using K = Outcome::Kind;
    // The line that fits has 65,508 spaces, 26 bytes of JSON and a line feed, 65,535 bytes in all;
    // the one that is too long has 65,536 spaces before its line feed. "failed" matters only
    // together with a true "abort", and an "abort" that is not a boolean counts as a plain
    // decline.
    const std::vector<Case> cases = {
        {"answer", "{\"ok\":true,\"answer\":\"s3cret\"}\n", {K::Answer, "s3cret"}},
        {"empty answer", "{\"ok\":true,\"answer\":\"\"}\n", {K::Answer, ""}},
        {"white space around", "  {\"answer\":\"x\",\"ok\":true}  \r\n", {K::Answer, "x"}},
        {"bytes after the line are not read",
         "{\"ok\":true,\"answer\":\"a\"}\nnot json",
         {K::Answer, "a"}},
        {"declined", "{\"ok\":false}\n", {K::Declined, ""}},
        {"abort false", "{\"ok\":false,\"abort\":false,\"failed\":true}\n", {K::Declined, ""}},
        {"abort not a boolean", "{\"ok\":false,\"abort\":1}\n", {K::Declined, ""}},
        {"aborted", "{\"ok\":false,\"abort\":true}\n", {K::Aborted, ""}},
        {"aborted, failed not a boolean",
         "{\"ok\":false,\"abort\":true,\"failed\":\"yes\"}\n",
         {K::Aborted, ""}},
        {"relay failed", "{\"ok\":false,\"abort\":true,\"failed\":true}\n",
         Outcome::failed("the relay could not answer")},
        {"no line feed", "{\"ok\":true,\"answer\":\"x\"}",
         Outcome::failed("relay reply incomplete")},
        {"nothing", "", Outcome::failed("relay reply incomplete")},
        {"line longer than the limit", std::string(65'536, ' ') + "\n",
         Outcome::failed("relay reply incomplete")},
        {"line that just fits",
         std::string(65'536 - 28, ' ') + "{\"ok\":true,\"answer\":\"fit\"}\n",
         {K::Answer, "fit"}},
        {"not JSON", "ok\n", Outcome::failed("relay reply malformed")},
        {"not UTF-8", "{\"ok\":true,\"answer\":\"\xff\"}\n",
         Outcome::failed("relay reply malformed")},
        {"ok missing", "{\"answer\":\"x\"}\n", Outcome::failed("relay reply malformed")},
        {"ok a string", "{\"ok\":\"true\",\"answer\":\"x\"}\n",
         Outcome::failed("relay reply malformed")},
        {"answer missing", "{\"ok\":true}\n", Outcome::failed("relay reply malformed")},
        {"answer a number", "{\"ok\":true,\"answer\":1}\n",
         Outcome::failed("relay reply malformed")},
        {"an array", "[]\n", Outcome::failed("relay reply malformed")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        // A connected pair stands in for the socket on disk: converse() gets sv[0] and the thread
        // plays the relay on sv[1].
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::string got;
        // Has to run beside converse(), which blocks until its reply is complete or the other end
        // closes.
        std::thread relay([&] {
            char ch;
            while (::read(sv[1], &ch, 1) == 1 && ch != '\n')
                got.push_back(ch);
            // The reply goes out in pieces, as a slow relay would send it.
            for (size_t off = 0; off < c.reply.size(); off += 5000)
                (void)!::write(sv[1], c.reply.data() + off,
                               std::min<size_t>(5000, c.reply.size() - off));
            ::close(sv[1]);
        });
        // An expectation and not an assertion: leaving the function here would destroy a thread
        // that has not been joined, which ends the whole program.
        EXPECT_EQ(askpass::converse(sv[0], "{\"req\":1}\n", false), c.want);
        relay.join();
        ::close(sv[0]);
        // `got` is written by the other thread, so it is read only after the join. The line feed
        // ended the loop and was not stored.
        EXPECT_EQ(got, "{\"req\":1}");
    }
}

TEST(Converse, NotifyDrainsUntilTheRelayCloses) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread relay([&] {
        char buf[64];
        (void)!::read(sv[1], buf, sizeof buf);
        // Anything sent back is read and dropped.
        const std::string noise(3000, 'n');
        (void)!::write(sv[1], noise.data(), noise.size());
        ::close(sv[1]);
    });
    // The 3,000 bytes sent back contain no line feed and are not JSON, yet the result is Notified
    // with an empty text. The end of the stream is what completes the call.
    EXPECT_EQ(askpass::converse(sv[0], "{}\n", true), (Outcome{Outcome::Kind::Notified, ""}));
    relay.join();
    ::close(sv[0]);

    // A relay that is gone before the request is written.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    // Writing to a socket whose other end is closed raises SIGPIPE by default, which would end
    // this program. Getting a result at all shows that the signal was held off.
    EXPECT_EQ(askpass::converse(sv[0], "{}\n", false), Outcome::failed("relay write failed"));
    ::close(sv[0]);
}

TEST(ConnectRetrying, WaitsForALateSocketWithinItsLimit) {
    TempDir dir("vd-relay");
    const std::string path = dir.path() + "/relay.sock";
    // Not there at all, then refused: both are retried until the limit.
    auto start = std::chrono::steady_clock::now();
    // Nothing exists at the path, so each attempt fails with ENOENT, and that last error is what
    // comes back. Only a lower bound is put on the time, as a loaded machine may take longer.
    auto r = askpass::connect_retrying(path, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_errno(), ENOENT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    // Bound but never listening: the file exists, yet a connection is refused. That is the state
    // between a relay's bind and its listen.
    const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    r = askpass::connect_retrying(path, 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_errno(), ECONNREFUSED);
    ::close(bound);
    ::unlink(path.c_str());

    // Other errors are not retried: either call, retried, would take its
    // whole limit.
    write_file(dir.path() + "/plain", "");
    start = std::chrono::steady_clock::now();
    // A regular file used as a directory in the path gives ENOTDIR, which waiting would not
    // change.
    r = askpass::connect_retrying(dir.path() + "/plain/x", 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_errno(), ENOTDIR);
    // At 201 bytes the path does not fit in a Unix socket address, so it must be reported as too
    // long and not cut to some other path.
    r = askpass::connect_retrying("/" + std::string(200, 'x'), 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_errno(), ENAMETOOLONG);
    // One clock covers both calls, so a single one that retried would already use up the 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Created later, within the limit. Timed from before the thread that
    // makes it starts, so that the socket cannot exist before `start` plus
    // its 500 ms, however late this thread runs again.
    start = std::chrono::steady_clock::now();
    std::thread late([&] {
        std::this_thread::sleep_for(500ms);
        const int fd = listen_unix(path);
        // Bounded, so that a connect that gave up leaves no thread waiting.
        pollfd p{fd, POLLIN, 0};
        // The connection is closed at once without a conversation, since the test needs nothing
        // beyond the connect itself.
        if (::poll(&p, 1, 10'000) == 1) ::close(::accept(fd, nullptr, nullptr));
        ::close(fd);
    });
    auto ok = askpass::connect_retrying(path, askpass::kConnectLimit);
    // Does not leave the function on failure, so that the join below is still reached.
    EXPECT_TRUE(ok);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    late.join();
}

} // namespace relay_test
