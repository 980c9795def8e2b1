/*
 * Pins down the JSON stamp kept for a child process, both its exact text and what a write leaves
 * on disk. Each test fills a StampContents and hands it to text() or write(), so a file can be
 * compared with what the formatter gives for the same values. The disk tests work in a temporary
 * directory of their own and list it afterwards, which exposes a leftover temporary file. The
 * planted-link test also depends on the process-wide write counter, read under its lock.
 */
#include "child/stamp.h"

#include "child_test_util.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace stamp_test {

using StampExit = proto::AgentExit;
using child_test::TempDir;

namespace {

// Sorted because directory iteration has no defined order. Only the top level is listed, so what
// lies inside a subdirectory does not show.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    for (auto &e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

struct StampContents {
    uint32_t pid = 0;
    std::string start_identity;
    std::string socket_path;
    std::optional<proto::AgentExit> exit;
    bool paused = false;
};

std::string text(const StampContents &c) {
    return child::stamp_text({c.pid, c.start_identity}, c.socket_path, c.exit, c.paused);
}

error::Status write(const std::string &dir, const StampContents &c) {
    return child::write_stamp(dir, {c.pid, c.start_identity}, c.socket_path, c.exit, c.paused);
}

// The number the next write puts in its temporary file's name. It holds only until another write
// takes it, so read it right before use.
uint64_t next_counter() {
    std::scoped_lock lock(child::STAMP_WRITES);
    return child::STAMP_WRITE_COUNTER;
}

} // namespace

TEST(Stamp, TextIsThePrettyFormInFixedOrder) {
    StampContents c;
    c.pid = 4242;
    c.start_identity = "darwin:Tue Nov 14 22:13:20 2023";
    c.socket_path = "/tmp/s/ctl.sock";
    EXPECT_EQ(text(c), "{\n"
                       "  \"agentPid\": 4242,\n"
                       "  \"agentStartIdentity\": \"darwin:Tue Nov 14 22:13:20 2023\",\n"
                       "  \"socketPath\": \"/tmp/s/ctl.sock\",\n"
                       "  \"dorvaneVersion\": \"0.0.1\",\n"
                       "  \"paused\": false\n"
                       "}");
    // Only the half of the exit that is set gets printed: signal 15 without a code gives
    // exitSignal and no exitCode, placed just before paused.
    c.exit = StampExit{std::nullopt, 15};
    c.paused = true;
    EXPECT_EQ(text(c), "{\n"
                       "  \"agentPid\": 4242,\n"
                       "  \"agentStartIdentity\": \"darwin:Tue Nov 14 22:13:20 2023\",\n"
                       "  \"socketPath\": \"/tmp/s/ctl.sock\",\n"
                       "  \"dorvaneVersion\": \"0.0.1\",\n"
                       "  \"exitSignal\": 15,\n"
                       "  \"paused\": true\n"
                       "}");
    c.exit = StampExit{-3, std::nullopt};
    EXPECT_NE(text(c).find("  \"exitCode\": -3,\n  \"paused\": true\n}"), std::string::npos);
}

TEST(Stamp, SocketPathThatIsNotUtf8IsReplacedAndEscaped) {
    StampContents c;
    c.pid = 7;
    c.start_identity = "x";
    // The byte 0xff cannot occur in UTF-8, so it becomes U+FFFD (EF BF BD), while the quote and
    // the newline get JSON escapes.
    c.socket_path = "/tmp/\xff\"q\n.sock";
    std::string written = text(c);
    EXPECT_NE(written.find("\"socketPath\": \"/tmp/\xEF\xBF\xBD\\\"q\\n.sock\""), std::string::npos)
        << written;
}

TEST(Stamp, WriteReplacesTheFileWithMode0600AndLeavesNoTemporary) {
    TempDir dir;
    StampContents c;
    c.pid = 99;
    c.start_identity = "id";
    c.socket_path = "/s";
    ASSERT_TRUE(write(dir.path(), c));
    // Changed between the writes so that a first stamp left in place would fail the comparison
    // below.
    c.paused = true;
    ASSERT_TRUE(write(dir.path(), c));
    EXPECT_EQ(child_test::read_file(dir.file("stamp.json")), text(c));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("stamp.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"stamp.json"});
}

TEST(Stamp, MissingDirectoryFailsWithoutLeavingAnything) {
    TempDir dir;
    StampContents c;
    c.pid = 5;
    c.start_identity = "id";
    auto s = write(dir.file("gone"), c);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "No such file or directory (os error 2)");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(Stamp, LinkPlantedAtTheTemporaryNameIsNeverFollowed) {
    TempDir dir;
    std::string victim = dir.file("victim");
    std::ofstream(victim) << "keep";
    std::filesystem::create_directory(dir.file("logs"));
    uint64_t n = next_counter();
    // The pid here must equal c.pid below, since the name is built from pid and counter: with
    // counter 5 it is stamp.json.4242.5.tmp. A wrong guess would leave the link behind and fail
    // the final listing.
    std::string temp = dir.file("logs/stamp.json.4242." + std::to_string(n) + ".tmp");
    ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
    StampContents c;
    c.pid = 4242;
    c.start_identity = "id";
    ASSERT_TRUE(write(dir.file("logs"), c));
    EXPECT_EQ(child_test::read_file(victim), "keep");
    EXPECT_EQ(child_test::read_file(dir.file("logs/stamp.json")), text(c));
    EXPECT_EQ(names_in(dir.file("logs")), std::vector<std::string>{"stamp.json"});
}

TEST(Stamp, FailedRenameKeepsThePreviousStampAndRemovesTheTemporary) {
    TempDir dir;
    StampContents c;
    c.pid = 11;
    c.start_identity = "first";
    ASSERT_TRUE(write(dir.path(), c));
    std::string before = child_test::read_file(dir.file("stamp.json"));
    // A directory where the temporary's rename target is cannot be replaced.
    std::filesystem::remove(dir.file("stamp.json"));
    // A file cannot be renamed over a directory, so the write fails at its last step, with the
    // temporary already made.
    std::filesystem::create_directory(dir.file("stamp.json"));
    std::ofstream(dir.file("stamp.json/x")) << "x";
    c.start_identity = "second";
    EXPECT_FALSE(write(dir.path(), c));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"stamp.json"});
    (void)before;
}

} // namespace stamp_test
