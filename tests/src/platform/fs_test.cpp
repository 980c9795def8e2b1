/*
 * Runs the platform::fs helpers on real files and directories: private temporary and append files,
 * full reads and writes, syncing, error reports, injected faults and directory locks. Each test
 * makes its own TempDir, removed at the end of its scope, so no test depends on files another one
 * left. Results are tested for success first, then dereferenced for the value or asked for
 * error(). What a helper did is mostly confirmed by separate means, such as lstat, a plain stream
 * or a second open.
 */
#include "platform/fs.h"

#include "platform/proc.h"
#include "support/helper_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace fs_test {

namespace {

namespace fs = platform::fs;
namespace stdfs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so it needs this writable buffer, which then
        // holds the real name.
        std::string tmpl = (stdfs::temp_directory_path() / "fs-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        // With an error code, a failed removal does not throw; an exception leaving a destructor
        // would end the program.
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    std::string operator/(const char *name) const { return (path_ / name).string(); }
    const stdfs::path &path() const { return path_; }

  private:
    stdfs::path path_;
};

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string slurp(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat reports on a symlink itself, not its target. A failure gives 0, which cannot pass for the
// expected 0600.
unsigned mode_of(const std::string &p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(PlatformFs, CreateTempReplacesWhateverStandsThereWithAPrivateFile) {
    TempDir dir;
    TempDir other;
    const std::string victim = other / "victim";
    { std::ofstream(victim) << "keep"; }

    struct Case {
        const char *name;
        // A plain function pointer accepts only lambdas without captures, so both paths come in as
        // arguments.
        void (*plant)(const std::string &tmp, const std::string &victim);
    };
    const Case cases[] = {
        {"nothing", [](const std::string &, const std::string &) {}},
        {"stale file",
         [](const std::string &tmp, const std::string &) {
             // Longer than "newer", so reusing this file without truncating it would leave a
             // visible tail.
             std::ofstream(tmp) << "stale content that is longer";
             ::chmod(tmp.c_str(), 0666);
         }},
        {"symlink to a file",
         [](const std::string &tmp, const std::string &v) { stdfs::create_symlink(v, tmp); }},
        {"dangling symlink",
         [](const std::string &tmp, const std::string &v) {
             // Creating a file through this link would make the absent target appear, which the
             // last check of the loop looks for.
             stdfs::create_symlink(v + ".absent", tmp);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tmp = dir / "x.tmp";
        std::error_code ec;
        // Clears the previous case's file. remove does not follow a symlink, so the victim could
        // not be deleted here.
        stdfs::remove(tmp, ec);
        c.plant(tmp, victim);
        // With umask 0 no permission bits are masked, so the 0600 checked below must come from
        // create_temp itself. The old mask is back before the first assertion that can leave the
        // test.
        const mode_t old = ::umask(0);
        auto fd = fs::create_temp(tmp);
        ::umask(old);
        ASSERT_TRUE(fd) << fd.error().text();
        ASSERT_TRUE(fs::write_all(fd->get(), "new"));
        ASSERT_TRUE(fs::write_all(fd->get(), "er"));
        EXPECT_FALSE(stdfs::is_symlink(tmp));
        EXPECT_EQ(slurp(tmp), "newer");
        EXPECT_EQ(mode_of(tmp), 0600u);
        EXPECT_EQ(slurp(victim), "keep");
        EXPECT_FALSE(stdfs::exists(victim + ".absent"));
    }
}

TEST(PlatformFs, OpenAppendCreatesPrivateFileAndAppends) {
    TempDir dir;
    const std::string p = dir / "log";
    { std::ofstream(p) << "abc"; }
    ::chmod(p.c_str(), 0644);
    auto fd = fs::open_append(p);
    ASSERT_TRUE(fd);
    // The file already existed with 0644, so opening it must also tighten its mode.
    EXPECT_EQ(mode_of(p), 0600u);
    ASSERT_TRUE(fs::write_all(fd->get(), "def"));
    EXPECT_EQ(*fs::file_size(fd->get()), 6u);
    auto rd = fs::open_read(p);
    ASSERT_TRUE(rd);
    std::string content;
    ASSERT_TRUE(fs::read_all(rd->get(), content));
    EXPECT_EQ(content, "abcdef");
}

TEST(PlatformFs, ReadAllHandlesLargeFiles) {
    TempDir dir;
    const std::string p = dir / "big";
    std::string big(3 << 20, '\0');
    // 7 is odd, so the pattern runs through all 256 byte values, NUL included, before it repeats:
    // 0, 7, 14, and at index 37, 259 wraps to 3.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    {
        auto fd = fs::open_append(p);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(fs::write_all(fd->get(), big));
        ASSERT_TRUE(fs::sync_fd(fd->get()));
    }
    auto rd = fs::open_read(p);
    ASSERT_TRUE(rd);
    std::string got;
    ASSERT_TRUE(fs::read_all(rd->get(), got));
    EXPECT_EQ(got, big);
}

TEST(PlatformFs, ErrorsCarryTheOsErrorAndThePath) {
    TempDir dir;
    auto rd = fs::open_read(dir / "absent");
    ASSERT_FALSE(rd);
    EXPECT_EQ(rd.error().kind(), error::Kind::NotFound);
    EXPECT_NE(rd.error().text().find(dir / "absent"), std::string::npos);
    // 2 is the value of ENOENT.
    EXPECT_NE(rd.error().text().find("(os error 2)"), std::string::npos);

    auto sd = fs::sync_dir(dir / "absent");
    ASSERT_FALSE(sd);
    EXPECT_EQ(sd.error().os_errno(), ENOENT);
    EXPECT_TRUE(fs::sync_dir(dir.path().string()));

    EXPECT_FALSE(fs::rename_over(dir / "absent", dir / "b"));
    // -1 is never an open descriptor, so the system refuses both calls.
    EXPECT_FALSE(fs::write_all(-1, "x"));
    EXPECT_FALSE(fs::sync_fd(-1));
}

TEST(PlatformFs, SyncParentDir) {
    TempDir dir;
    EXPECT_TRUE(fs::sync_parent_dir(dir.path() / "stamp.json"));
    // A bare file name has an empty parent path, and the call must still succeed. The named file
    // need not exist, as the line before shows.
    EXPECT_TRUE(fs::sync_parent_dir("stamp.json"));
    auto st = fs::sync_parent_dir(dir.path() / "missing" / "stamp.json");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), error::Kind::NotFound);
}

TEST(PlatformFs, FaultHookFailsTheChosenOperation) {
    TempDir dir;
    // The hook returns the errno to inject, or 0 to let the operation go ahead, so opening and
    // writing still work.
    fs::set_fault_hook([](fs::FaultPoint point, std::string_view) {
        return point == fs::FaultPoint::Sync ? ENOSPC : 0;
    });
    auto fd = fs::open_append(dir / "f");
    ASSERT_TRUE(fd);
    EXPECT_TRUE(fs::write_all(fd->get(), "x"));
    auto st = fs::sync_fd(fd->get());
    // Cleared before the result is asserted, so a failure there cannot leave the hook set. The
    // last sync then succeeds on the same descriptor.
    fs::set_fault_hook(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), error::Kind::StorageFull);
    EXPECT_TRUE(fs::sync_fd(fd->get()));
}

TEST(PlatformFs, DirectoryLockIsExclusiveNamesItsHolderAndIsNotInherited) {
    TempDir dir;
    const auto entries = [&] {
        std::vector<std::string> names;
        for (const auto &e : stdfs::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        return names;
    };
    auto first = fs::try_lock_dir(dir.path().string());
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->held);
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(first->id.dev, st.st_dev);
    EXPECT_EQ(first->id.ino, st.st_ino);
    auto holder = platform::proc::flock_holder(st.st_dev, st.st_ino);
    ASSERT_TRUE(holder) << holder.error().text();
    EXPECT_EQ(*holder, ::getpid());

    // Another open of the directory is refused, even in the same process.
    auto second = fs::try_lock_dir(dir.path().string());
    // A lock held elsewhere is not an error: the result is a success with held empty and the
    // directory's id filled in.
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(second->held);
    EXPECT_EQ(second->id.ino, st.st_ino);

    // A program started while the lock is held does not hold it on.
    pid_t child = -1;
    char sleep_path[] = "/bin/sleep", seconds[] = "60";
    char *argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    // Held at once: where this program's tests run in one process, the
    // reaper thread of its process tests collects every child of it.
    const auto held = test_support::HeldProcess::child(child);
    // An flock lasts until every descriptor sharing its open file is closed. Had the child
    // inherited one, this reset would not free the lock.
    first->held.reset();
    // Tried while the child still sleeps. The outcome is asserted only after the child is killed
    // and reaped, so a failure leaves no process behind.
    auto third = fs::try_lock_dir(dir.path().string());
    (void)held.signal(SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_TRUE(third->held);
    // Locking must leave no file of its own in the directory.
    EXPECT_TRUE(entries().empty());

    const std::string file = dir / "file";
    std::ofstream(file) << "x";
    struct Case {
        const char *name;
        std::string path;
        int err;
    };
    for (const auto &c :
         {Case{"missing", dir / "missing", ENOENT}, Case{"a file", file, ENOTDIR}}) {
        SCOPED_TRACE(c.name);
        auto r = fs::try_lock_dir(c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_errno(), c.err);
        EXPECT_NE(r.error().text().find(c.path), std::string::npos) << r.error().text();
    }
}

} // namespace

} // namespace fs_test
