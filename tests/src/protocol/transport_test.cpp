// The control endpoint over real sockets: bind's directory and leftover
// rules, and write_waiting's timeouts and patience over a socketpair.
#include "protocol/transport.h"

#include "support/daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace transport_test {

using namespace std::chrono_literals;
using transport::Timeout;
using transport::platform::Listener;
using transport::platform::Stream;

namespace {

// The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
// type. If stat fails, the zeroed struct gives mode 0 and the failure is recorded without ending
// the test, since a fatal assertion cannot be used in a function that returns a value.
mode_t mode_of(const std::filesystem::path &p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Reports whether a listener accepts a connection at the path. The socket is closed straight away,
// so a live listener is left with a queued connection that sends nothing.
bool connects(const std::filesystem::path &p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct was zeroed and the copy stops one byte short of the array, so the path stays
    // terminated even if it had to be cut.
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

TEST(ListenerBind, CreatesMissingDirectoriesAndPrivateModes) {
    test_support::TempDir tmp("vd-transport");
    // Neither a nor b exists yet, which lets the test tell the mode of the socket's own directory
    // from that of an ancestor.
    const auto sock = tmp / "a" / "b" / "d.sock";
    auto l = Listener::bind(sock.string());
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(mode_of(tmp / "a" / "b"), 0700u);
    // Ancestors created on the way are ordinary directories: only the
    // socket's own directory is made private.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // umask can be read only by setting it, hence the pair of calls above that puts the old value
    // back. With a mask of 022 the expected mode is 0755.
    EXPECT_EQ(mode_of(tmp / "a"), 0777u & ~mask);
    EXPECT_EQ(mode_of(sock), 0600u);
    EXPECT_TRUE(connects(sock));
}

TEST(ListenerBind, ExistingOwnDirectoryBecomesPrivate) {
    test_support::TempDir tmp("vd-transport");
    const auto dir = tmp / "d";
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    auto l = Listener::bind((dir / "s.sock").string());
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(ListenerBind, SharedDirectoryIsLeftAloneAndRefused) {
    // The first mode is writable by everyone without the sticky bit, the second is sticky but
    // writable by its owner alone, and the third has both. Either property is enough for bind to
    // refuse.
    struct Case {
        const char *name;
        mode_t mode;
    };
    for (const Case c :
         {Case{"world-writable", 0777}, Case{"sticky", 01755}, Case{"tmp-like", 01777}}) {
        SCOPED_TRACE(c.name);
        test_support::TempDir tmp("vd-transport");
        const auto dir = tmp / "shared";
        std::filesystem::create_directory(dir);
        // chmod is not subject to the umask, so the directory gets exactly the listed bits,
        // including write for others.
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        auto l = Listener::bind((dir / "s.sock").string());
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().kind(), error::Kind::PermissionDenied);
        // A refused bind must leave no trace: the mode is unchanged and no socket file has
        // appeared.
        EXPECT_EQ(mode_of(dir), c.mode);
        EXPECT_FALSE(std::filesystem::exists(dir / "s.sock"));
    }
}

TEST(ListenerBind, SecondBindOnLiveEndpointFails) {
    test_support::TempDir tmp("vd-transport");
    const auto sock = (tmp / "s.sock").string();
    // This listener has to stay open for the rest of the test, because closing it would turn the
    // file into a dead socket that bind replaces.
    auto first = Listener::bind(sock);
    ASSERT_TRUE(first);
    auto second = Listener::bind(sock);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), error::Kind::AddrInUse);
    EXPECT_EQ(second.error().text(), "dorvane already running on this endpoint");
    // The live daemon saw one connection that sends nothing and closes.
    auto peer = first->accept();
    // The first connection in the queue is the one made by the second bind, since connects() is
    // not called until later. A read of 0 means the other end closed without sending a byte.
    ASSERT_TRUE(peer);
    char c;
    EXPECT_EQ(::read(peer->fd(), &c, 1), 0);
    EXPECT_TRUE(connects(sock));
}

TEST(ListenerBind, DeadSocketIsReplaced) {
    test_support::TempDir tmp("vd-transport");
    const auto sock = tmp / "s.sock";
    {
        auto l = Listener::bind(sock.string());
        ASSERT_TRUE(l);
    } // closed, file stays: a daemon that died
    ASSERT_TRUE(std::filesystem::exists(sock));
    // Establishes the starting point: the file is there but connecting to it fails. That is what
    // separates this case from a live endpoint, where bind reports AddrInUse.
    ASSERT_FALSE(connects(sock));
    auto again = Listener::bind(sock.string());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(mode_of(sock), 0600u);
    EXPECT_TRUE(connects(sock));
}

TEST(EndpointAnswers, OnlyWhileSomethingListensAndChangesNothing) {
    test_support::TempDir tmp("vd-transport");
    const auto live = tmp / "live.sock", dead = tmp / "dead.sock", file = tmp / "file";
    auto listener = Listener::bind(live.string());
    ASSERT_TRUE(listener) << listener.error().text();
    {
        auto l = Listener::bind(dead.string());
        ASSERT_TRUE(l);
    } // closed, file stays: a daemon that died
    std::ofstream(file) << "precious";
    struct Case {
        const char *name;
        std::string path;
        bool answers;
    };
    // The last path has a name of 200 characters, more than a Unix socket address can hold (108
    // bytes on Linux). The answer must be a plain false, as for a missing file.
    const Case cases[] = {
        {"a live listener", live.string(), true},
        {"a dead daemon's socket", dead.string(), false},
        {"a file that is no socket", file.string(), false},
        {"nothing", (tmp / "none.sock").string(), false},
        {"a path too long for a socket", tmp.path() + "/" + std::string(200, 'x'), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transport::platform::endpoint_answers(c.path), c.answers);
    }
    // Only looked at: what a bind would replace is still there.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dead)));
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(ListenerBind, NonSocketAtPathIsNeverRemoved) {
    test_support::TempDir tmp("vd-transport");
    const auto file = tmp / "s.sock";
    std::ofstream(file) << "precious";
    auto l = Listener::bind(file.string());
    ASSERT_FALSE(l);
    // Reading the word back proves that the file was neither deleted and recreated nor emptied.
    std::ifstream in(file);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "precious");

    // The link points at the regular file from above. Bind must refuse it and keep the link, and
    // is_symlink examines the link itself rather than its target.
    const auto link = tmp / "link.sock";
    std::filesystem::create_symlink(file, link);
    EXPECT_FALSE(Listener::bind(link.string()));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(ListenerBind, DeadSocketOfAnotherUserIsNeverRemoved) {
    // Giving a file to another user takes root, so the test is skipped for an ordinary account.
    if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a socket file to another user";
    test_support::TempDir tmp("vd-transport");
    const auto sock = tmp / "s.sock";
    {
        auto l = Listener::bind(sock.string());
        ASSERT_TRUE(l);
    }
    // The new owner just has to differ from the effective user, which is 0 here. Root is normally
    // allowed to delete the file, so the refusal below has to come from bind looking at the owner.
    ASSERT_EQ(::chown(sock.c_str(), 65534, 65534), 0);
    auto again = Listener::bind(sock.string());
    ASSERT_FALSE(again);
    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
}

TEST(ListenerBind, PathWithoutParent) {
    // Neither an empty path nor the root has a parent directory that could be made private, so
    // both are rejected as invalid input.
    for (const char *p : {"", "/"}) {
        auto l = Listener::bind(p);
        ASSERT_FALSE(l) << p;
        EXPECT_EQ(l.error().kind(), error::Kind::InvalidInput);
        EXPECT_EQ(l.error().text(), "dorvane endpoint has no parent");
    }
}

namespace {

// A connected pair of sockets with the Stream under test on one end and a bare descriptor on the
// other. Nothing reads from that descriptor unless a test does so, which is how a stalled peer is
// produced.
struct Pair {
    Pair() {
        int fds[2];
        // A fatal test assertion cannot return from a constructor, so a failed setup ends the
        // process instead.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        writer.emplace(fds[0]);
        reader = fds[1];
        // Small buffers so a test fills the socket quickly.
        int sz = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    }
    // A test that closes the reading end itself sets reader to -1, which keeps the descriptor from
    // being closed twice.
    ~Pair() {
        if (reader >= 0) ::close(reader);
    }
    std::optional<Stream> writer;
    int reader = -1;
};

// Asks the kernel for the send timeout in force on the socket, independent of what the Stream has
// recorded. Zero means that a send may block without limit.
std::chrono::microseconds applied_send_timeout(int fd) {
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// Fills the socket until a write would block.
void fill(Stream &s) {
    // Successful writes may be partial, so the loop repeats until a write makes no progress. The
    // callback then returns no further timeout, the call fails and the socket is full.
    std::vector<char> chunk(65536, 'x');
    auto give_up = []() -> Timeout { return std::nullopt; };
    for (;;) {
        auto n = s.write_waiting(chunk, std::chrono::nanoseconds(1), give_up);
        if (!n) return;
    }
}

} // namespace

TEST(WriteWaiting, AppliedTimeouts) {
    struct Case {
        const char *name;
        Timeout timeout;
        Timeout applied;
    };
    // A zero timeval means no timeout to the kernel, and 1 ns would round down to zero
    // microseconds. Both are therefore raised to 1 ms, while longer values such as 2.5 s are
    // applied as given.
    const Case cases[] = {
        {"zero becomes 1 ms", std::chrono::nanoseconds(0), 1ms},
        {"1 ns becomes 1 ms", std::chrono::nanoseconds(1), 1ms},
        {"exactly 1 ms", std::chrono::milliseconds(1), 1ms},
        {"2.5 s", std::chrono::milliseconds(2500), 2500ms},
        {"none", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        auto never = []() -> Timeout { return std::nullopt; };
        auto n = p.writer->write_waiting(std::span<const char>("ab", 2), c.timeout, never);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 2u);
        EXPECT_EQ(p.writer->recorded_timeout(), c.applied);
        EXPECT_EQ(p.writer->timeout_applications(), 1u);
        // The kernel rounds to its tick, but never to "no timeout".
        const auto kernel = applied_send_timeout(p.writer->fd());
        if (c.applied)
            EXPECT_GE(kernel, std::chrono::duration_cast<std::chrono::microseconds>(*c.applied));
        else
            EXPECT_EQ(kernel, 0us);
    }
}

TEST(WriteWaiting, SameTimeoutIsAppliedOnceButNoneEveryTime) {
    Pair p;
    auto never = []() -> Timeout { return std::nullopt; };
    const std::span<const char> b("a", 1);
    // The count goes 1, 1, 2, 3: the first 5 s is applied, the repeat is skipped, and each of the
    // two writes without a timeout applies its setting again.
    ASSERT_TRUE(p.writer->write_waiting(b, 5s, never));
    ASSERT_TRUE(p.writer->write_waiting(b, 5s, never));
    EXPECT_EQ(p.writer->timeout_applications(), 1u);
    ASSERT_TRUE(p.writer->write_waiting(b, std::nullopt, never));
    EXPECT_EQ(p.writer->timeout_applications(), 2u);
    ASSERT_TRUE(p.writer->write_waiting(b, std::nullopt, never));
    EXPECT_EQ(p.writer->timeout_applications(), 3u);
    EXPECT_EQ(applied_send_timeout(p.writer->fd()), 0us);
}

TEST(WriteWaiting, StalledPeerAsksPatienceUntilItGivesUp) {
    Pair p;
    fill(*p.writer);
    int asked = 0;
    // The callback is asked once per stalled wait. The first two answers grant 2 ms more and the
    // third grants nothing, so the count ends at 3 and the write fails with TimedOut.
    auto patience = [&]() -> Timeout {
        ++asked;
        if (asked < 3) return std::chrono::milliseconds(2);
        return std::nullopt;
    };
    std::vector<char> more(1024, 'y');
    auto n = p.writer->write_waiting(more, std::chrono::milliseconds(2), patience);
    ASSERT_FALSE(n);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(n.error().kind(), error::Kind::TimedOut);
    EXPECT_EQ(n.error().text(), "dorvane peer took nothing for as long as the write would wait");
}

TEST(WriteWaiting, StalledPeerThatResumesIsWaitedFor) {
    Pair p;
    fill(*p.writer);
    std::atomic<int> asked = 0;
    auto patience = [&]() -> Timeout {
        // Nothing else reads from this socket, so draining it during the second call is what makes
        // room. The first call just extends the wait.
        if (++asked == 2) {
            // The peer starts reading again.
            std::vector<char> sink(1 << 20);
            (void)::read(p.reader, sink.data(), sink.size());
        }
        // More time is granted on every call, so the write cannot end by giving up. It has to
        // succeed once there is space.
        return std::chrono::milliseconds(2);
    };
    std::vector<char> more(512, 'z');
    auto n = p.writer->write_waiting(more, std::chrono::milliseconds(2), patience);
    ASSERT_TRUE(n) << n.error().text();
    // A partial write is acceptable here, so the test asks for progress and not for the full 512
    // bytes.
    EXPECT_GT(*n, 0u);
    EXPECT_GE(asked.load(), 2);
}

TEST(WriteWaiting, ClosedPeerFailsAtOnceWithoutPatience) {
    Pair p;
    ::close(p.reader);
    // Tells the destructor that the descriptor is already closed. Its number could have been
    // reused for another file by then.
    p.reader = -1;
    int asked = 0;
    auto patience = [&]() -> Timeout {
        ++asked;
        return 1s;
    };
    auto n = p.writer->write_waiting(std::span<const char>("abc", 3), 1s, patience);
    ASSERT_FALSE(n);
    // The failure arrives as an error value, so the write does not end the process through
    // SIGPIPE. The callback would have granted another second, and a count of 0 shows that it is
    // not consulted for a closed peer.
    EXPECT_EQ(n.error().kind(), error::Kind::BrokenPipe);
    EXPECT_EQ(asked, 0);
}

} // namespace transport_test
