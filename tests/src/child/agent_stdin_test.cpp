#include "child/agent_stdin.h"

#include "child/launch.h"
#include "child_test_util.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

TEST(AgentStdin, WritesWholeLinesAndReportsAGoneAgent) {
    ::signal(SIGPIPE, SIG_IGN);
    child::LaunchRequest req;
    req.argv = {"/bin/sh", "-c", "head -n 2"};
    req.env = {{"PATH", "/usr/bin:/bin"}};
    req.cwd = "/";
    auto p = child::start_process(req);
    ASSERT_TRUE(p);
    child::AgentStdin in(p->take_stdin());
    int out = p->take_stdout();
    std::string echoed;
    std::thread reader([&] { echoed = child_test::read_all(out); });
    std::string big(300'000, 'b'); // more than a pipe holds: written in pieces
    ASSERT_TRUE(in.write_line("{\"id\":1}"));
    ASSERT_TRUE(in.write_line(big));
    reader.join();
    EXPECT_EQ(echoed, "{\"id\":1}\n" + big + "\n");
    ::close(out);
    int status = 0;
    ::waitpid(p->pid(), &status, 0);
    auto gone = in.write_line("late");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "Broken pipe (os error 32)");
}
