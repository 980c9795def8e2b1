// The PTY stamp: its exact bytes, its exit records, and its file written
// through a temporary on real files.
#include "containment/pty_stamp.h"

#include "support/daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace pty_stamp_test {

namespace fs = std::filesystem;

namespace {

// Pins the stamp's literal bytes first, so that the file tests can take pty_stamp_text as their
// expected content. write_pty_stamp fills a temporary file and renames it over stamp.json, and the
// tests block, replace or race those two steps. The temporary name contains the agent's pid, here
// stamp.json.4242.pty.tmp, so changing the pid in kAgent means changing the names spelled out
// below.
const proto::ProcessIdentity kAgent{4242, "darwin:Tue Nov 14 22:13:20 2023"};

// A missing file reads as an empty string, which equals no stamp, so the concurrent reader would
// count it as a failure.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(PtyStamp, ReleaseTimeBytes) {
    const std::string text = containment::pty_stamp_text(kAgent, "/tmp/s.sock", std::nullopt);
    EXPECT_EQ(text, "{\n"
                    "  \"agentPid\": 4242,\n"
                    "  \"agentStartIdentity\": \"darwin:Tue Nov 14 22:13:20 2023\",\n"
                    "  \"socketPath\": \"/tmp/s.sock\",\n"
                    "  \"dorvaneVersion\": \"0.0.1\",\n"
                    "  \"paused\": false,\n"
                    "  \"mode\": \"pty\"\n"
                    "}");
    EXPECT_EQ(text.size(), 177u);
}

TEST(PtyStamp, ExitRecords) {
    struct Case {
        const char *name;
        pty::PtyExit exit;
        const char *members;
    };
    // 2147483647 is the largest code written. One more, 2147483648, leaves out exitCode altogether
    // instead of wrapping to a negative number, while the signal is still recorded.
    const Case cases[] = {
        {"code 0", {0, std::nullopt}, "  \"exitCode\": 0,\n"},
        {"signal with a code past the signed range",
         {2'147'483'648u, "SIGKILL"},
         "  \"ptyExitSignal\": \"SIGKILL\",\n"},
        {"code and signal",
         {1, "SIGTERM"},
         "  \"exitCode\": 1,\n  \"ptyExitSignal\": \"SIGTERM\",\n"},
        {"largest code", {2'147'483'647u, std::nullopt}, "  \"exitCode\": 2147483647,\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = containment::pty_stamp_text(kAgent, "/s", c.exit);
        const std::string before = "  \"dorvaneVersion\": \"0.0.1\",\n";
        const auto at = text.find(before);
        ASSERT_NE(at, std::string::npos);
        // Cuts out what stands between the version line and the paused line, the place where exit
        // members go, so an extra or misplaced member there fails the comparison.
        EXPECT_EQ(text.substr(at + before.size(), text.find("  \"paused\"") - at - before.size()),
                  c.members);
    }
}

TEST(PtyStamp, InvalidSocketBytesBecomeReplacementCharacters) {
    // The byte ff never occurs in valid UTF-8. It becomes U+FFFD, the three bytes ef bf bd, which
    // keeps the stamp valid text.
    const std::string text = containment::pty_stamp_text(kAgent, "/tmp/a\xff.sock", std::nullopt);
    EXPECT_NE(text.find("\"socketPath\": \"/tmp/a\xef\xbf\xbd.sock\""), std::string::npos);
}

TEST(PtyStamp, WritesThroughATemporaryAndKeepsItWhenTheRenameFails) {
    test_support::TempDir dir("vd-pty-stamp");
    const fs::path stamp = dir / "stamp.json";
    const fs::path temp = dir / "stamp.json.4242.pty.tmp";
    ASSERT_TRUE(containment::write_pty_stamp(dir.path(), "/s", kAgent, std::nullopt));
    EXPECT_EQ(slurp(stamp), containment::pty_stamp_text(kAgent, "/s", std::nullopt));
    // The rename uses up the temporary, so a successful write leaves only the stamp.
    EXPECT_FALSE(fs::exists(temp));
    struct stat st {};
    ASSERT_EQ(::stat(stamp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const pty::PtyExit exit{3, std::nullopt};
    ASSERT_TRUE(containment::write_pty_stamp(dir.path(), "/s", kAgent, exit));
    EXPECT_EQ(slurp(stamp), containment::pty_stamp_text(kAgent, "/s", exit));

    // A stamp that cannot be replaced (a directory stands there) leaves the
    // temporary file for the next write to reuse.
    test_support::TempDir other("vd-pty-stamp");
    // A rename cannot put a file over a directory and fails with EISDIR, after the temporary has
    // been written in full.
    fs::create_directories(other / "stamp.json" / "inside");
    const auto failed = containment::write_pty_stamp(other.path(), "/s", kAgent, exit);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_errno(), EISDIR);
    EXPECT_EQ(slurp(other / "stamp.json.4242.pty.tmp"),
              containment::pty_stamp_text(kAgent, "/s", exit));
    EXPECT_TRUE(fs::is_directory(other / "stamp.json" / "inside"));
}

TEST(PtyStamp, NeverWritesThroughALinkAtTheTemporaryName) {
    test_support::TempDir dir("vd-pty-stamp");
    const fs::path target = dir / "elsewhere";
    { std::ofstream(target) << "untouched"; }
    fs::create_symlink(target, dir / "stamp.json.4242.pty.tmp");
    const auto st = containment::write_pty_stamp(dir.path(), "/s", kAgent, std::nullopt);
    ASSERT_FALSE(st);
    // ELOOP is what an open that refuses to follow links reports for a link, so the write stops
    // before any byte reaches the target.
    EXPECT_EQ(st.error().os_errno(), ELOOP);
    EXPECT_EQ(slurp(target), "untouched");
    EXPECT_FALSE(fs::exists(dir / "stamp.json"));
}

// The two writers of one pid (the release and the exit) share a temporary
// name; serialised, every stamp a reader sees is whole.
TEST(PtyStamp, ConcurrentWritersForOnePidNeverTearTheStamp) {
    test_support::TempDir dir("vd-pty-stamp");
    const pty::PtyExit exit{0, std::nullopt};
    const std::string texts[] = {containment::pty_stamp_text(kAgent, "/s", std::nullopt),
                                 containment::pty_stamp_text(kAgent, "/s", exit)};
    // A first stamp is in place before the reader starts, so it never meets a missing file.
    ASSERT_TRUE(containment::write_pty_stamp(dir.path(), "/s", kAgent, std::nullopt));
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto writer = [&](std::optional<pty::PtyExit> e) {
        for (int i = 0; i < 100; ++i)
            if (!containment::write_pty_stamp(dir.path(), "/s", kAgent, e)) ++failures;
    };
    std::thread reader([&] {
        while (!done) {
            const std::string seen = slurp(dir / "stamp.json");
            // Only the two complete texts count as whole; a mixture, a cut stamp or an empty read
            // is a failure.
            if (seen != texts[0] && seen != texts[1]) ++failures;
        }
    });
    std::thread a(writer, std::nullopt);
    std::thread b(writer, exit);
    a.join();
    b.join();
    // Set only after both writers are joined, so the reader keeps looking through all 200 writes.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace pty_stamp_test
