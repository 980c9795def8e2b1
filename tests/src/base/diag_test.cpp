// Diagnostic lines against a standard error that is a real pipe, a real
// pseudo-terminal, a socket, a file: a standard error nobody drains costs
// one line's budget and no more, whatever it is, and lines flow again once
// it has room; a line that fits in the room there is gets written, however
// little of it there is; a line longer than the pipe arrives whole for a
// reader that drains it; the shared descriptor 2 keeps its flags. A line
// taken only in part by what is there at once is not waited for by
// line_now, and is finished where it stopped, never written again; a line
// cut short never runs on into the next one.
#include "base/diag.h"
#include "platform/signals.h"
#include "support/daemon.h"
#include "support/process_group.h"
#include "support/terminal_room.h"

#include <gtest/gtest.h>

#include <pty.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace diag_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

enum class Kind { Pipe, OnePagePipe, Terminal, NearlyFullTerminal, Socket, File, Null };

const char *name_of(Kind kind) {
    switch (kind) {
    case Kind::Pipe:
        return "pipe";
    case Kind::OnePagePipe:
        return "one-page pipe";
    case Kind::Terminal:
        return "terminal";
    case Kind::NearlyFullTerminal:
        return "terminal with 20 bytes of room";
    case Kind::Socket:
        return "socket";
    case Kind::File:
        return "file";
    case Kind::Null:
        return "/dev/null";
    }
    return "?";
}

int stderr_flags() { return ::fcntl(STDERR_FILENO, F_GETFL); }

// The room a terminal whose reader stalled is left with: a few bytes,
// fewer than a line, whatever the size of the writes. Less than one of the
// blocks the terminal keeps its writer's bytes in: a larger room is made of
// whole blocks that writes of a few bytes take where a longer one is
// refused.
constexpr unsigned kStalledRoom = 20;

// A line longer than any room a stalled reader leaves.
const std::string kLongLine = std::string(65536, 'x') + '\n';

// Points this process's standard error at a fresh `kind` of file for its
// lifetime, with the test as its only reader.
class Stderr {
  public:
    explicit Stderr(Kind kind) : kind_(kind) {
        int writer = -1;
        switch (kind) {
        case Kind::Pipe:
        case Kind::OnePagePipe: {
            int fds[2];
            EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            read_ = fds[0];
            writer = fds[1];
            // One page: room left in its last page is all the room there
            // is, and poll never reports a full page free once a line is in.
            if (kind == Kind::OnePagePipe) {
                EXPECT_GT(::fcntl(writer, F_SETPIPE_SZ, 4096), 0);
            }
            break;
        }
        case Kind::Terminal: {
            EXPECT_EQ(::openpty(&read_, &writer, nullptr, nullptr, nullptr), 0);
            // Bytes as written, no "\r\n" for "\n".
            termios tio{};
            EXPECT_EQ(::tcgetattr(writer, &tio), 0);
            ::cfmakeraw(&tio);
            EXPECT_EQ(::tcsetattr(writer, TCSANOW, &tio), 0);
            break;
        }
        case Kind::NearlyFullTerminal:
            // Output processing as a terminal has it by default: a "\n"
            // becomes "\r\n", and needs two bytes of room.
            EXPECT_EQ(::openpty(&read_, &writer, nullptr, nullptr, nullptr), 0);
            break;
        case Kind::Socket: {
            int fds[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            read_ = fds[0];
            writer = fds[1];
            break;
        }
        case Kind::File: {
            dir_ = std::make_unique<test_support::TempDir>("vd-diag");
            const std::string path = *dir_ / "stderr";
            writer = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            read_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            break;
        }
        case Kind::Null:
            writer = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            break;
        }
        EXPECT_GE(writer, 0);
        saved_ = ::dup(STDERR_FILENO);
        EXPECT_GE(::dup2(writer, STDERR_FILENO), 0);
        ::close(writer);
        // A line an earlier test of this process left dropped would make
        // the first line here take only the room there is at once, and one
        // it left cut short would put this one on a row of its own.
        EXPECT_TRUE(diag::line_within("start\n", 10s));
        if (kind_ != Kind::Null) {
            const std::string end = kind_ == Kind::NearlyFullTerminal ? "\r\n" : "\n";
            const std::string got = read_until("start" + end);
            EXPECT_TRUE(got == "start" + end || got == end + "start" + end) << got;
        }
        if (kind_ == Kind::NearlyFullTerminal) {
            EXPECT_EQ(test_support::leave_room(read_, STDERR_FILENO, 20), "");
        }
    }
    ~Stderr() {
        // A terminal's last close waits (up to 30 s) for the output its
        // reader never took.
        if (kind_ == Kind::Terminal || kind_ == Kind::NearlyFullTerminal)
            ::tcflush(STDERR_FILENO, TCOFLUSH);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        if (read_ >= 0) ::close(read_);
    }
    Stderr(const Stderr &) = delete;
    Stderr &operator=(const Stderr &) = delete;

    // Writes to standard error until it refuses even a byte, through a
    // description of the test's own that does not wait (a socket: sends
    // that do not). A terminal is left as a reader that stalled leaves it,
    // with room for a few bytes.
    void fill() {
        if (kind_ == Kind::Terminal) {
            // Counted in on the writer's side, not freed by the reader: a
            // byte read frees room only once the terminal has moved what
            // waited behind it, in the background, and only where that
            // empties one of its blocks.
            ASSERT_EQ(test_support::leave_room(read_, STDERR_FILENO, kStalledRoom), "");
            return;
        }
        const bool socket = kind_ == Kind::Socket;
        const int fd = socket ? STDERR_FILENO
                              : ::open(("/proc/self/fd/" + std::to_string(STDERR_FILENO)).c_str(),
                                       O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string filler(4096, 'f');
        auto put = [&](size_t n) {
            return socket ? ::send(fd, filler.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(fd, filler.data(), n);
        };
        for (size_t piece = filler.size(); piece > 0;)
            if (put(piece) < 0) piece /= 2;
        if (!socket) ::close(fd);
    }

    // Reads what arrives until it ends with `tail`; 30 s at most.
    std::string read_until(std::string_view tail) {
        std::string out;
        const auto give_up = Clock::now() + 30s;
        char buf[65536];
        while (!out.ends_with(tail) && Clock::now() < give_up) {
            if (kind_ != Kind::File) {
                pollfd p{read_, POLLIN, 0};
                if (::poll(&p, 1, 1000) <= 0) continue;
            }
            const ssize_t n = ::read(read_, buf, sizeof buf);
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
            else if (kind_ == Kind::File)
                std::this_thread::sleep_for(1ms);
            else
                break;
        }
        return out;
    }

    // Everything waiting in a pipe or socket now.
    std::string drain() { return test_support::read_waiting(read_); }

    // Waits until standard error says it has room (30 s at most).
    static void wait_for_room() {
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        EXPECT_EQ(::poll(&p, 1, 30'000), 1) << "standard error never had room again";
    }

    int reader() const { return read_; }

  private:
    Kind kind_;
    int read_ = -1;
    int saved_ = -1;
    std::unique_ptr<test_support::TempDir> dir_;
};

// Runs `write` on a thread of its own and returns how long it took. Should
// it still be running after 30 s (a write that waits for the reader), the
// test reads what is waiting until it returns: it fails, instead of
// hanging.
template <class F> std::chrono::milliseconds timed(Stderr &err, F write) {
    auto done = std::async(std::launch::async, [&] {
        const auto start = Clock::now();
        write();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    });
    if (done.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "a line waited for the reader of standard error";
        char buf[65536];
        while (done.wait_for(0s) != std::future_status::ready) {
            pollfd p{err.reader(), POLLIN, 0};
            if (::poll(&p, 1, 100) == 1 && ::read(err.reader(), buf, sizeof buf) <= 0) break;
        }
    }
    return done.get();
}

} // namespace

TEST(DiagLine, ALineArrivesInItsPlaceOnEveryKindOfStandardErrorWhichKeepsItsFlags) {
    for (Kind kind : {Kind::Pipe, Kind::Terminal, Kind::Socket, Kind::File, Kind::Null}) {
        SCOPED_TRACE(name_of(kind));
        Stderr err(kind);
        const int flags = stderr_flags();
        // Written around the line through descriptor 2 itself: a file
        // written through a description of its own would put the line at
        // the start, over "before".
        ASSERT_EQ(::write(STDERR_FILENO, "before\n", 7), 7);
        EXPECT_TRUE(diag::line_within("line\n", 10s));
        ASSERT_EQ(::write(STDERR_FILENO, "after\n", 6), 6);
        EXPECT_EQ(stderr_flags(), flags);
        EXPECT_FALSE(stderr_flags() & O_NONBLOCK);
        if (kind != Kind::Null) {
            EXPECT_EQ(err.read_until("after\n"), "before\nline\nafter\n");
        }
    }
}

TEST(DiagLine, AFullStandardErrorCostsOneBudgetThenLinesFlowAgainOnceItHasRoom) {
    for (Kind kind : {Kind::Pipe, Kind::Terminal, Kind::Socket}) {
        SCOPED_TRACE(name_of(kind));
        Stderr err(kind);
        const int flags = stderr_flags();
        ASSERT_NO_FATAL_FAILURE(err.fill());

        bool written = true;
        const auto first = timed(err, [&] { written = diag::line_within(kLongLine, 300ms); });
        EXPECT_FALSE(written);
        EXPECT_GE(first, 290ms);
        EXPECT_LT(first, 5s);
        // Still full: given up on at once, however long its own budget.
        const auto second = timed(err, [&] { written = diag::line_within("second\n", 10s); });
        EXPECT_FALSE(written);
        EXPECT_LT(second, 2s);
        const auto plain = timed(err, [] { diag::line("third\n"); });
        EXPECT_LT(plain, 2s);

        // The reader comes back: the next line is written, and after it a
        // full standard error is waited for once more.
        std::string got;
        std::thread reader([&] { got = err.read_until("fourth\n"); });
        Stderr::wait_for_room();
        EXPECT_TRUE(diag::line_within("fourth\n", 10s));
        reader.join();
        EXPECT_TRUE(got.ends_with("fourth\n"));
        EXPECT_EQ(got.find("second"), std::string::npos);
        EXPECT_EQ(got.find("third"), std::string::npos);

        ASSERT_NO_FATAL_FAILURE(err.fill());
        const auto again = timed(err, [&] { written = diag::line_within(kLongLine, 300ms); });
        EXPECT_FALSE(written);
        EXPECT_GE(again, 290ms);
        reader = std::thread([&] { got = err.read_until("sixth\n"); });
        Stderr::wait_for_room();
        EXPECT_TRUE(diag::line_within("sixth\n", 10s));
        reader.join();
        EXPECT_TRUE(got.ends_with("sixth\n"));
        EXPECT_EQ(stderr_flags(), flags);
    }
}

TEST(DiagLine, ASmallPipeNobodyReadsKeepsEveryLineThatFitsAndDropsTheRestWithinBudget) {
    Stderr err(Kind::OnePagePipe);
    const int room = ::fcntl(STDERR_FILENO, F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    auto numbered = [](int i) {
        std::string line = "dorvane: line " + std::to_string(i) + ' ';
        line.resize(87, '.');
        return line + '\n';
    };
    const int fit = room / 88;
    std::string expected;
    for (int i = 0; i < fit + 3; ++i) {
        SCOPED_TRACE(i);
        bool written = false;
        const auto took = timed(err, [&] { written = diag::line_within(numbered(i), 300ms); });
        if (i < fit) {
            EXPECT_TRUE(written);
            EXPECT_LT(took, 2s);
            expected += numbered(i);
        } else if (i == fit) {
            EXPECT_FALSE(written);
            EXPECT_GE(took, 290ms);
            EXPECT_LT(took, 5s);
        } else {
            EXPECT_FALSE(written);
            EXPECT_LT(took, 2s);
        }
    }
    EXPECT_EQ(err.drain(), expected);
    EXPECT_TRUE(diag::line_within("again\n", 10s));
    EXPECT_EQ(err.drain(), "again\n");
}

// A line of at least `bytes` numbered words: a reader that gets it out of
// order, or in part, reads another.
std::string numbered_line(size_t bytes) {
    std::string line;
    for (int i = 0; line.size() < bytes; ++i)
        line += std::to_string(i) + ' ';
    return line + '\n';
}

TEST(DiagLine, ALineLongerThanThePipeArrivesWholeForAReaderThatDrainsIt) {
    Stderr err(Kind::Pipe);
    const std::string line = numbered_line(300'000);
    std::string got;
    std::thread reader([&] { got = err.read_until("\n"); });
    EXPECT_TRUE(diag::line_within(line, 30s));
    reader.join();
    EXPECT_EQ(got, line);
}

TEST(DiagLineNow, IsRefusedAtOnceOnAFullPipeWithoutTakingTheNextLinesBudget) {
    Stderr err(Kind::Pipe);
    ASSERT_NO_FATAL_FAILURE(err.fill());

    bool written = true;
    const auto now = timed(err, [&] { written = diag::line_now("now\n").whole; });
    EXPECT_FALSE(written);
    EXPECT_LT(now, diag::kLineBudget);
    // The refusal was no drop: the next line still waits its whole budget.
    const auto next = timed(err, [&] { written = diag::line_within("next\n", 300ms); });
    EXPECT_FALSE(written);
    EXPECT_GE(next, 290ms);

    // Room again: written at once, and standard error counts as drained.
    const std::string filler = err.drain();
    EXPECT_EQ(filler.find_first_not_of('f'), std::string::npos);
    EXPECT_TRUE(diag::line_now("now\n").whole);
    EXPECT_EQ(err.drain(), "now\n");
    ASSERT_NO_FATAL_FAILURE(err.fill());
    const auto after = timed(err, [&] { written = diag::line_within("after\n", 300ms); });
    EXPECT_FALSE(written);
    EXPECT_GE(after, 290ms);
}

// Standard error as its reader finds it, with every "\r\n" a terminal's
// output processing made of a "\n" read as the "\n" written.
std::string as_written(std::string text) {
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

// What a reader that drained standard error found after `line` was cut
// short and `next` followed it: the cut line's first bytes, never its end,
// then `next` on a row of its own. `got` may begin before the line (with
// filler).
void expect_cut_then(const std::string &got, const std::string &line, const std::string &next) {
    ASSERT_TRUE(got.ends_with("\n" + next))
        << got.substr(got.size() - std::min<size_t>(80, got.size()));
    const std::string before = got.substr(0, got.size() - next.size() - 1);
    const size_t start = before.find(line.substr(0, 8));
    ASSERT_NE(start, std::string::npos);
    const std::string taken = before.substr(start);
    EXPECT_FALSE(taken.empty());
    EXPECT_LT(taken.size(), line.size());
    EXPECT_TRUE(line.starts_with(taken)) << taken;
}

// A line of which standard error takes only the first bytes at once is not
// waited for: a terminal with 20 bytes of room, whose output processing
// refuses the "\n" where the bytes before it fit, and a pipe shorter than
// the line. Once there is room its rest is written where it stopped, by
// finish_line or ahead of the next line, whichever comes first: the line
// appears once, whole, and is never written again.
TEST(DiagLineNow, ALineTakenInPartIsNotWaitedForAndIsFinishedWhereItStopped) {
    const std::string signal_line = "dorvane: signal 15 (SIGTERM) received, shutting down\n";
    const struct {
        Kind kind;
        std::string line;
        bool next_first; // the next line comes before finish_line
    } cases[] = {
        {Kind::NearlyFullTerminal, signal_line, false},
        {Kind::NearlyFullTerminal, signal_line, true},
        {Kind::Pipe, numbered_line(100'000), false},
        {Kind::Pipe, numbered_line(100'000), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(name_of(c.kind)) + (c.next_first ? ", next line first" : ""));
        Stderr err(c.kind);
        diag::NowLine now;
        const auto took = timed(err, [&] { now = diag::line_now(c.line); });
        EXPECT_FALSE(now.whole);
        EXPECT_NE(now.held, 0u) << "none of the line was taken";
        // Taking what is there is a few writes; the rest of a line was
        // waited for a whole kLineBudget before.
        EXPECT_LT(took, diag::kLineBudget / 2);

        std::string got;
        std::thread reader([&] {
            got = err.read_until(c.kind == Kind::NearlyFullTerminal ? "end\r\n" : "end\n");
        });
        if (!c.next_first) {
            EXPECT_TRUE(diag::finish_line(c.line, now, 10s));
        }
        EXPECT_TRUE(diag::line_within("next\n", 10s));
        if (c.next_first) {
            EXPECT_TRUE(diag::finish_line(c.line, now, 10s));
        }
        EXPECT_TRUE(diag::line_within("end\n", 10s));
        reader.join();
        got = as_written(got);
        ASSERT_TRUE(got.ends_with(c.line + "next\nend\n"))
            << got.substr(got.size() - std::min<size_t>(80, got.size()));
        EXPECT_EQ(got.find(c.line.substr(0, 8)), got.size() - c.line.size() - 9) << "begun twice";
    }
}

// A line cut short where it stands (its first bytes taken, its rest given
// up on within its budget) leaves its row open: the next line begins with
// "\n", on a row of its own; so does a fatal signal's line, written raw.
TEST(DiagLine, ALineAfterACutLineBeginsOnARowOfItsOwn) {
    // Longer than any of these takes without a reader.
    const std::string line = numbered_line(4 << 20);
    for (Kind kind : {Kind::Pipe, Kind::Terminal, Kind::Socket}) {
        SCOPED_TRACE(name_of(kind));
        Stderr err(kind);
        EXPECT_FALSE(diag::line_within(line, 300ms));
        // A line given up on makes the next take only the room there is at
        // once: the reader makes room first.
        std::string got;
        std::thread reader([&] { got = err.read_until("next\n"); });
        Stderr::wait_for_room();
        EXPECT_TRUE(diag::line_within("next\n", 10s));
        reader.join();
        expect_cut_then(got, line, "next\n");

        EXPECT_FALSE(diag::line_within(line, 300ms));
        const std::string fatal = "dorvane: fatal signal 011\n";
        reader = std::thread([&] { got = err.read_until(fatal); });
        Stderr::wait_for_room();
        EXPECT_TRUE(
            platform::signals::write_raw_within(STDERR_FILENO, fatal.data(), fatal.size(), 10'000));
        reader.join();
        expect_cut_then(got, line, fatal);
    }
}

} // namespace diag_test
