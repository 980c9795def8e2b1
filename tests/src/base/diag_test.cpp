// Diagnostic lines against a standard error that is a real pipe: a full
// pipe nobody drains costs one line's budget and no more, lines flow again
// once it has room, and a line longer than the pipe takes at once arrives
// whole for a reader that drains it.
#include "base/diag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace diag_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Points this process's standard error at a fresh pipe for its lifetime.
class StderrPipe {
  public:
    StderrPipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_ = fds[0];
        saved_ = ::dup(STDERR_FILENO);
        EXPECT_GE(::dup2(fds[1], STDERR_FILENO), 0);
        ::close(fds[1]);
    }
    ~StderrPipe() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(read_);
    }
    StderrPipe(const StderrPipe &) = delete;
    StderrPipe &operator=(const StderrPipe &) = delete;

    // Fills the pipe to its last byte, through a description of its own
    // that does not wait.
    void fill() {
        const int fd = ::open(("/proc/self/fd/" + std::to_string(STDERR_FILENO)).c_str(),
                              O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string filler(4096, 'f');
        for (size_t piece = filler.size(); piece > 0;)
            if (::write(fd, filler.data(), piece) < 0) piece /= 2;
        ::close(fd);
    }
    // Everything waiting in the pipe.
    std::string drain() {
        std::string out;
        const int flags = ::fcntl(read_, F_GETFL);
        ::fcntl(read_, F_SETFL, flags | O_NONBLOCK);
        char buf[65536];
        for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        ::fcntl(read_, F_SETFL, flags);
        return out;
    }
    int read_end() const { return read_; }

  private:
    int read_ = -1;
    int saved_ = -1;
};

template <class F> std::chrono::milliseconds timed(F f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

} // namespace

TEST(DiagLine, AFullStandardErrorCostsOneBudgetThenLinesFlowAgainOnceItHasRoom) {
    StderrPipe pipe;
    ASSERT_NO_FATAL_FAILURE(pipe.fill());

    bool written = true;
    const auto first = timed([&] { written = diag::line_within("first\n", 300ms); });
    EXPECT_FALSE(written);
    EXPECT_GE(first, 290ms);
    // Still full: given up on at once, however long its own budget.
    const auto second = timed([&] { written = diag::line_within("second\n", 10s); });
    EXPECT_FALSE(written);
    EXPECT_LT(second, 2s);
    const auto plain = timed([] { diag::line("third\n"); });
    EXPECT_LT(plain, 2s);

    // Room again: the next line is written, and after it a full pipe is
    // waited for once more.
    const std::string filler = pipe.drain();
    EXPECT_EQ(filler.find_first_not_of('f'), std::string::npos);
    EXPECT_TRUE(diag::line_within("fourth\n", 10s));
    EXPECT_EQ(pipe.drain(), "fourth\n");
    ASSERT_NO_FATAL_FAILURE(pipe.fill());
    const auto again = timed([&] { written = diag::line_within("fifth\n", 300ms); });
    EXPECT_FALSE(written);
    EXPECT_GE(again, 290ms);
    (void)pipe.drain();
    EXPECT_TRUE(diag::line_within("sixth\n", 10s));
    EXPECT_EQ(pipe.drain(), "sixth\n");
}

TEST(DiagLine, ALineLongerThanThePipeArrivesWholeForAReaderThatDrainsIt) {
    StderrPipe pipe;
    std::string line;
    for (int i = 0; line.size() < 300'000; ++i)
        line += std::to_string(i) + ' ';
    line += '\n';
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        while (got.size() < line.size()) {
            const ssize_t n = ::read(pipe.read_end(), buf, sizeof buf);
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_TRUE(diag::line_within(line, 30s));
    reader.join();
    EXPECT_EQ(got, line);
}

} // namespace diag_test
