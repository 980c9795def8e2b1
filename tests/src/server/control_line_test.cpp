// Reading control lines over a real socket: the size limit, line ends,
// torn lines and UTF-8.
#include "server/control_line.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace control_line_test {

using server::LineReader;
using server::read_control_line;

namespace {

// A connected pair of stream sockets. A descriptor of -1 means that end is already closed, so the
// destructor closes just what is still open. The thread from feed() uses this object, so it must
// be joined before the Pair goes out of scope.
struct Pair {
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        reader = fds[0];
        writer = fds[1];
    }
    ~Pair() {
        if (reader >= 0) ::close(reader);
        if (writer >= 0) ::close(writer);
    }
    // Writes `bytes` from a thread (they may exceed the socket buffer) and
    // closes the writing end afterwards.
    std::thread feed(std::string bytes) {
        return std::thread([this, b = std::move(bytes)] {
            std::string_view rest = b;
            while (!rest.empty()) {
                // One send may take only part of the bytes, so the loop drops what was taken and
                // goes on. MSG_NOSIGNAL turns a write to a closed peer into an error that ends the
                // loop, where SIGPIPE would kill the test process.
                const ssize_t n = ::send(writer, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                rest.remove_prefix(static_cast<size_t>(n));
            }
            ::close(writer);
            writer = -1;
        });
    }
    int reader, writer;
};

} // namespace

TEST(ReadControlLine, LineEnds) {
    struct Case {
        const char *name;
        std::string input;
        std::vector<std::string> lines;
    };
    // A single "\r" directly before "\n" belongs to the line end: "a\r\r\n" gives "a\r", and the
    // "\r" in "a\rb\n" stays.
    const std::vector<Case> cases = {
        {"plain", "a\nb\n", {"a", "b"}},
        {"crlf", "a\r\n", {"a"}},
        {"one cr kept of two", "a\r\r\n", {"a\r"}},
        {"only lf", "\n", {""}},
        {"only crlf", "\r\n", {""}},
        {"cr inside", "a\rb\n", {"a\rb"}},
        {"utf-8",
         "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n",
         {"h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        auto t = p.feed(c.input);
        LineReader r(p.reader);
        for (const auto &want : c.lines) {
            auto got = read_control_line(r);
            ASSERT_TRUE(got);
            ASSERT_TRUE(*got);
            EXPECT_EQ(**got, want);
        }
        // An end of stream between lines is a success that holds no line, so the outer result is
        // true and the inner one empty.
        auto end = read_control_line(r);
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
        t.join();
    }
}

TEST(ReadControlLine, Failures) {
    struct Case {
        const char *name;
        std::string input;
        error::Kind kind;
        std::string text;
    };
    // "torn" has bytes but no "\n" before the stream ends, which is an error, unlike an end
    // between lines. C0 AF is "/" in two bytes instead of one, ED A0 80 encodes U+D800, and E2 82
    // lacks its third byte.
    const std::vector<Case> cases = {
        {"torn", "{\"t\"", error::Kind::UnexpectedEof, "torn dorvane control frame"},
        {"invalid byte", "\xff\n", error::Kind::InvalidData, "dorvane control frame is not utf-8"},
        {"overlong", "\xc0\xaf\n", error::Kind::InvalidData, "dorvane control frame is not utf-8"},
        {"surrogate", "\xed\xa0\x80\n", error::Kind::InvalidData,
         "dorvane control frame is not utf-8"},
        {"truncated sequence", "\xe2\x82\n", error::Kind::InvalidData,
         "dorvane control frame is not utf-8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        auto t = p.feed(c.input);
        LineReader r(p.reader);
        auto got = read_control_line(r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind);
        EXPECT_EQ(got.error().text(), c.text);
        t.join();
    }
}

TEST(ReadControlLine, LimitCountsTheLineEnd) {
    const size_t limit = server::kMaxControlLineBytes;
    {
        Pair p;
        // limit - 2 letters and the two bytes of "\r\n" make exactly the limit. Reading "next"
        // afterwards shows that the reader neither loses nor merges bytes behind a full-length
        // line.
        auto t = p.feed(std::string(limit - 2, 'a') + "\r\n" + "next\n");
        LineReader r(p.reader);
        auto got = read_control_line(r);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->size(), limit - 2);
        auto next = read_control_line(r);
        ASSERT_TRUE(next && *next);
        EXPECT_EQ(**next, "next");
        t.join();
    }
    {
        // One byte over fails before the line is read to its end: the
        // writer is still blocked when the reader gives up.
        Pair p;
        auto t = p.feed(std::string(limit, 'a') + "\n" + std::string(limit, 'b'));
        LineReader r(p.reader);
        auto got = read_control_line(r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "dorvane control frame exceeds limit");
        ::close(p.reader);
        // Closing the reading end makes the blocked send fail, so the feeding thread ends and can
        // be joined. The -1 keeps the destructor from closing the descriptor again.
        p.reader = -1;
        t.join();
    }
}

} // namespace control_line_test
