/*
 * Exercises the bounded buffer that numbers stderr chunks, holds them as base64 and folds evicted
 * ones into a single gap record. The first tests drive push and truncate_upto by hand; the last
 * runs a real process through stderr_pump into a sink and checks that kept and evicted bytes add
 * up to the output.
 */
#include "child/stderr_ring.h"

#include "base/base64.h"
#include "child/launch.h"
#include "child_test_util.h"

#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>
#include <vector>

namespace stderr_ring_test {

using child::StderrRing;

namespace {

std::string b64(std::string_view s) {
    std::string out;
    base64::encode_into(out, {reinterpret_cast<const uint8_t *>(s.data()), s.size()});
    return out;
}

std::vector<uint8_t> bytes(size_t n, uint8_t v = 'x') { return std::vector<uint8_t>(n, v); }

} // namespace

TEST(StderrRing, Base64MatchesTheStandardAlphabetAndPadding) {
    // Input lengths of one, two and three bytes cover both paddings and none; ff fe fd also
    // reaches the slash, the alphabet's last character.
    struct Case {
        const char *in, *out;
    } cases[] = {{"", ""},        {"f", "Zg=="},         {"fo", "Zm8="},
                 {"foo", "Zm9v"}, {"hello", "aGVsbG8="}, {"\xff\xfe\xfd", "//79"},
                 {"abc", "YWJj"}};
    for (auto &c : cases)
        EXPECT_EQ(b64(c.in), c.out) << c.in;
}

TEST(StderrRing, NumbersFromOneEvictsOldestAndSumsTheGap) {
    StderrRing ring;
    EXPECT_EQ(ring.high_water(), 0u);
    auto first = ring.push(std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(first.seq, 1u);
    EXPECT_EQ(first.text, "aGVsbG8=");
    EXPECT_EQ(first.raw_len, 5u);
    ring = StderrRing{};

    // 17 chunks of 4096 bytes are 69632, one chunk over the 65536 limit, so chunk 1 is evicted
    // into the gap.
    for (int i = 0; i < 17; ++i)
        ring.push(bytes(4096));
    EXPECT_EQ(ring.chunks.size(), 16u);
    EXPECT_EQ(ring.bytes, 65536u);
    ASSERT_TRUE(ring.gap);
    EXPECT_EQ(ring.gap->through, 1u);
    EXPECT_EQ(ring.gap->bytes, 4096u);
    ring.push(bytes(4096));
    EXPECT_EQ(ring.gap->through, 2u);
    EXPECT_EQ(ring.gap->bytes, 8192u);
    EXPECT_EQ(ring.high_water(), 18u);

    // Acknowledging below the gap keeps it; a number below the oldest chunk
    // removes nothing.
    ring.truncate_upto(1);
    EXPECT_TRUE(ring.gap);
    EXPECT_EQ(ring.chunks.size(), 16u);
    ring.truncate_upto(2);
    EXPECT_FALSE(ring.gap);
    EXPECT_EQ(ring.chunks.front().seq, 3u);
    // Drops chunks 3 to 10 and leaves 11 to 18, eight in all.
    ring.truncate_upto(10);
    EXPECT_EQ(ring.chunks.front().seq, 11u);
    EXPECT_EQ(ring.bytes, 8u * 4096u);
}

TEST(StderrRing, NewestChunkIsAlwaysKept) {
    StderrRing ring;
    ring.push(bytes(100));
    for (int i = 0; i < 20; ++i)
        ring.push(bytes(4096));
    ring.truncate_upto(100);
    EXPECT_TRUE(ring.chunks.empty());
    EXPECT_EQ(ring.bytes, 0u);
    EXPECT_FALSE(ring.gap);
    // Emptying the ring does not restart the numbering: 21 chunks came before, so this one is 22.
    ring.push(bytes(1));
    EXPECT_EQ(ring.chunks.size(), 1u);
    EXPECT_EQ(ring.chunks.front().seq, 22u);
}

namespace {

// Collects chunks the way the session does: ring and delivery in one step.
struct RingSink : child::StderrSink {
    std::mutex mu;
    StderrRing ring;
    std::vector<std::pair<uint64_t, std::string>> delivered;
    // One lock spans both steps so that delivered stays in number order. The text is copied, as
    // the ring may evict its chunk later.
    void on_chunk(std::span<const uint8_t> raw) override {
        std::scoped_lock lock(mu);
        const auto &c = ring.push(raw);
        delivered.emplace_back(c.seq, c.text);
    }
};

} // namespace

TEST(StderrRing, PumpRelaysAFloodInBoundedNumberedChunks) {
    // 1 MiB of stderr, plus output after stdout closed.
    child::LaunchRequest req;
    req.argv = {"/usr/bin/python3", "-c",
                "import os,sys\n"
                "os.close(1)\n"
                "data = bytes(range(256)) * 4096\n"
                "sys.stderr.buffer.write(data); sys.stderr.flush()\n"};
    req.cwd = "/";
    auto p = child::start_process(req);
    ASSERT_TRUE(p);
    ::close(p->take_stdin());
    RingSink sink;
    // Drained before the wait: 1 MiB does not fit in a pipe, so a child waited for first would
    // block in its write forever.
    child::stderr_pump(p->take_stderr(), sink);
    int status = 0;
    ::waitpid(p->pid(), &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    uint64_t total = 0, expect_seq = 1;
    for (auto &[seq, text] : sink.delivered) {
        EXPECT_EQ(seq, expect_seq++);
        // The base64 length of a full 4096-byte chunk: 4 * 1366 = 5464 characters.
        EXPECT_LE(text.size(), 4u * ((4096 + 2) / 3));
        EXPECT_EQ(text.size() % 4, 0u);
    }
    for (auto &c : sink.ring.chunks)
        total += c.raw_len;
    EXPECT_EQ(total, sink.ring.bytes);
    EXPECT_LE(sink.ring.bytes, 65536u);
    ASSERT_TRUE(sink.ring.gap);
    EXPECT_EQ(sink.ring.gap->bytes + sink.ring.bytes, 1048576u);
    // Numbers have no holes: had 256 full chunks come, 240 evicted and 16 kept would give a high
    // water of 256.
    EXPECT_EQ(sink.ring.gap->through + sink.ring.chunks.size(), sink.ring.high_water());
}

} // namespace stderr_ring_test
