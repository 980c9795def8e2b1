// Process-tree listing on real trees, and the reach step on made-up tables.
#include "containment/process_list.h"

#include "platform/pidfd.h"
#include "support/process_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>

namespace process_list_test {

namespace {

using process_list::ProcessRow;
using namespace std::chrono_literals;

using fixture::GroupGuard;

std::vector<uint32_t> pids_of(const std::vector<ProcessRow> &rows) {
    std::vector<uint32_t> out;
    for (const auto &r : rows)
        out.push_back(r.pid);
    return out;
}

const process_list::ListedProcess *find(const std::vector<process_list::ListedProcess> &rows,
                                        uint32_t pid) {
    for (const auto &r : rows)
        if (r.pid == pid) return &r;
    return nullptr;
}

// A process that was just started may not show its arguments yet: the
// parent can run again before the new program's argument area is set up.
bool shows_arguments(pid_t pid) {
    return fixture::wait_until([&] { return !process_list::command_line(pid).empty(); });
}

TEST(Reach, WalksBreadthFirstFromTheSeedsInOrder) {
    const std::vector<ProcessRow> table = {
        {10, 1, 10}, {11, 10, 10}, {12, 10, 10}, {13, 11, 13}, {14, 12, 10},
        {20, 1, 20}, {21, 20, 20}, {30, 99, 30}, {31, 30, 30}, {32, 13, 32},
    };
    struct Case {
        const char *name;
        std::vector<uint32_t> seeds;
        std::vector<uint32_t> expect;
    };
    const Case cases[] = {
        {"one tree", {10}, {10, 11, 12, 13, 14, 32}},
        {"two seeds, order kept", {20, 10}, {20, 10, 21, 11, 12, 13, 14, 32}},
        {"a seed inside an earlier tree is not repeated", {10, 13}, {10, 13, 11, 12, 32, 14}},
        {"seed without a row still finds its children", {99}, {30, 31}},
        {"duplicate seeds", {20, 20}, {20, 21}},
        {"unknown seed, no children", {12345}, {}},
        {"no seeds", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pids_of(process_list::reach(table, c.seeds)), c.expect);
    }
}

TEST(Reach, ALaterDuplicateRowWinsAndCyclesEnd) {
    // A pid seen twice (it exited and was reused during the scan) keeps the
    // later row; parent links that form a loop do not loop forever.
    const std::vector<ProcessRow> table = {{5, 1, 5}, {6, 5, 5}, {5, 2, 9}, {7, 8, 7}, {8, 7, 7}};
    auto rows = process_list::reach(table, std::vector<uint32_t>{5});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (ProcessRow{5, 2, 9}));
    EXPECT_EQ(rows[1], (ProcessRow{6, 5, 5}));
    EXPECT_EQ(pids_of(process_list::reach(table, std::vector<uint32_t>{7})),
              (std::vector<uint32_t>{7, 8}));
}

TEST(CommandLine, JoinsArgumentsAndRepairsText) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string("a\0b\0", 4), "a b"},
        {std::string("a b\0", 4), "a b"},
        {std::string("", 0), ""},
        {std::string("\0", 1), ""},
        {std::string("a\0\0b\0", 5), "a  b"},
        {std::string("rewritten title", 15), "rewritten title"},
        {std::string("x\xff\0", 3), "x\xEF\xBF\xBD"},
        {std::string("\xe2\x82\0", 3), "\xEF\xBF\xBD"}, // cut sequence: one mark
        {std::string("\xed\xa0\x80\0", 4), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {std::string("\xf0\x9f\x98\x80\0", 5), "\xf0\x9f\x98\x80"},
        {std::string("caf\xc3\xa9\0", 6), "caf\xc3\xa9"},
    };
    for (const auto &[raw, text] : cases)
        EXPECT_EQ(process_list::join_arguments(raw), text);
}

TEST(CommandLine, OfLiveAndVanishedProcesses) {
    const GroupGuard guard{fixture::spawn_held_tree("sleep 100; :")};
    const pid_t pid = guard.pid();
    ASSERT_TRUE(shows_arguments(pid));
    EXPECT_EQ(process_list::command_line(pid), "/bin/sh -c sleep 100; :");
    EXPECT_EQ(process_list::command_line(2), ""); // kernel thread
    guard.group().signal(SIGKILL);
    ASSERT_TRUE(fixture::Reaper::get().status(pid));
    EXPECT_EQ(process_list::command_line(pid), "");
}

TEST(List, ListsTheGroupAndDescendantsThatLeftIt) {
    const GroupGuard guard{fixture::spawn_held_tree("setsid sleep 101 & sleep 102; :")};
    const pid_t pid = guard.pid();
    pid_t moved = fixture::wait_for_moved_child(pid);
    ASSERT_GT(moved, 0);
    // Not this test's child: held only where the number is still of this
    // program's lineage once the descriptor is open.
    const GroupGuard moved_guard{test_support::HeldGroup::of_lineage(moved)};
    // setsid runs first, then execs sleep.
    ASSERT_TRUE(
        fixture::wait_until([&] { return process_list::command_line(moved) == "sleep 101"; }));

    auto rows = process_list::list(pid);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0],
              (process_list::ListedProcess{
                  static_cast<uint32_t>(pid), static_cast<uint32_t>(::getpid()),
                  static_cast<uint32_t>(pid), "/bin/sh -c setsid sleep 101 & sleep 102; :"}));
    const auto *m = find(*rows, moved);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->pgid, static_cast<uint32_t>(moved));
    EXPECT_EQ(m->ppid, static_cast<uint32_t>(pid));
    EXPECT_EQ(m->args, "sleep 101");
}

TEST(List, ARootThatExitedStillListsItsGroup) {
    const GroupGuard guard{fixture::spawn_held_tree("sleep 103 & exec sleep 104")};
    const pid_t pid = guard.pid();
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::group_members(pid).size() == 2; }));
    ASSERT_TRUE(platform::pidfd::send_signal(guard.group().fd(), SIGKILL));
    ASSERT_TRUE(fixture::Reaper::get().status(pid));
    process_list::ListResult rows = process_list::list(pid);
    // The member may still be between its fork and the exec of sleep.
    ASSERT_TRUE(fixture::wait_until([&] {
        rows = process_list::list(pid);
        return rows && rows->size() == 1 && (*rows)[0].args == "sleep 103";
    }));
    EXPECT_EQ(find(*rows, pid), nullptr);
}

TEST(List, LeavesOutZombiesAndItself) {
    // This process is the root's parent here; listing from this process's
    // own group must drop this process yet keep the children.
    const GroupGuard guard{fixture::spawn_held_tree("sleep 105; :")};
    const pid_t pid = guard.pid();
    auto rows = process_list::list(static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(rows);
    EXPECT_EQ(find(*rows, ::getpid()), nullptr);
    EXPECT_NE(find(*rows, pid), nullptr);
}

TEST(List, LeavesOutZombies) {
    // The exec'd sleep never collects the child the shell left behind, so
    // that child stays a zombie in the group.
    const GroupGuard guard{fixture::spawn_held_tree("sleep 0 & exec sleep 108")};
    const pid_t pid = guard.pid();
    pid_t zombie = 0;
    ASSERT_TRUE(fixture::wait_until([&] {
        auto pids = platform::proc::list_pids();
        for (int32_t p : *pids) {
            auto st = platform::proc::read_stat(p);
            if (st && st->ppid == pid && st->zombie()) zombie = p;
        }
        return zombie != 0;
    }));
    auto rows = process_list::list(pid);
    ASSERT_TRUE(rows);
    EXPECT_NE(find(*rows, pid), nullptr);
    EXPECT_EQ(find(*rows, zombie), nullptr);
}

// Starts /bin/sh with exactly `argv` (argv[0] included) in a group of its own.
fixture::HeldTree spawn_argv(std::vector<std::string> argv) {
    return fixture::start_held_tree([&] {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        (void)containment::bind_child(attr);
        std::vector<char *> v;
        for (auto &a : argv)
            v.push_back(a.data());
        v.push_back(nullptr);
        pid_t p = -1;
        if (posix_spawn(&p, "/bin/sh", nullptr, &attr, v.data(), environ) != 0) p = -1;
        posix_spawnattr_destroy(&attr);
        return p;
    });
}

TEST(List, CommandLinesOverTheLimitAreEmptied) {
    // A 40,000-byte argument empties that row's text but keeps the row;
    // one just under the limit is kept whole.
    const std::string script = "sleep 106; :";
    const std::string big(40'000, 'x');
    const std::string fits(
        process_list::kMaxArgBytes - std::string("sh -c ").size() - script.size() - 1, 'y');
    const GroupGuard g1{spawn_argv({"sh", "-c", script, big})};
    const GroupGuard g2{spawn_argv({"sh", "-c", script, fits})};
    const pid_t huge = g1.pid(), edge = g2.pid();
    ASSERT_TRUE(shows_arguments(edge));
    auto c = process_list::list(huge), e = process_list::list(edge);
    ASSERT_TRUE(c && e);
    const auto *row = find(*c, huge);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->args, "");
    row = find(*e, edge);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->args.size(), process_list::kMaxArgBytes);
}

TEST(List, SpacesInsideOneArgumentReadLikeSeparateArguments) {
    const std::string script = "sleep 107; :";
    const GroupGuard g1{spawn_argv({"sh", "-c", script, "a", "b"})};
    const GroupGuard g2{spawn_argv({"sh", "-c", script, "a b"})};
    const pid_t two = g1.pid(), one = g2.pid();
    ASSERT_TRUE(shows_arguments(two));
    ASSERT_TRUE(shows_arguments(one));
    auto a = process_list::list(two), b = process_list::list(one);
    ASSERT_TRUE(a && b);
    const auto *ra = find(*a, two), *rb = find(*b, one);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->args, "sh -c sleep 107; : a b");
    EXPECT_EQ(ra->args, rb->args);
}

TEST(List, TooManyProcessesFailWithTheCount) {
    // 4,096 sleepers under one shell: 4,097 rows, one over the limit.
    const fixture::TreeEndsWithTheTest ends{fixture::spawn_wide_tree(process_list::kMaxRows + 1)};
    const pid_t pid = ends.tree().pid;
    ASSERT_TRUE(fixture::wait_for_group_size(ends.tree(), 4097));
    auto rows = process_list::list(pid);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind, process_list::ListFailure::Kind::TooLarge);
    EXPECT_EQ(rows.error().count, 4097u);
}

} // namespace

} // namespace process_list_test
