// The output pump and retained output, with a scripted reader, a recording
// sink and the null screen model (or a stale double).
#include "pty/output.h"
#include "screen_model/live_model.h"
#include "screen_model/null_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace output_test {

using namespace std::chrono_literals;
using pty::PtyOutput;
using pty::PtyState;

namespace {

// A reader that hands out scripted steps: bytes, the end, or an error;
// after the script it blocks until interrupted, then reports the end.
class ScriptedReader : public pty::PtyReader {
  public:
    struct Step {
        Step(std::string b, bool e = false, std::function<void()> f = {})
            : bytes(std::move(b)), error(e), before(std::move(f)) {}
        std::string bytes;
        bool error = false;
        std::function<void()> before; // runs before the step is returned
    };
    // `answers_ready`: the script is also handed out without waiting, as a
    // busy master's output would be; only past its end would a read wait.
    explicit ScriptedReader(std::vector<Step> steps, bool answers_ready = false)
        : steps_(std::move(steps)), answers_ready_(answers_ready) {}

    std::optional<error::Result<size_t>> read_ready(std::span<char> buf) override {
        {
            std::scoped_lock lock(mu_);
            if (!answers_ready_ || next_ >= steps_.size()) return std::nullopt;
        }
        return read(buf);
    }

    error::Result<size_t> read(std::span<char> buf) override {
        std::unique_lock lock(mu_);
        ++reads_;
        cv_.notify_all();
        if (next_ < steps_.size()) {
            Step step = steps_[next_++];
            lock.unlock();
            if (step.before) step.before();
            if (step.error) return error::Error::from_errno(EIO);
            std::copy(step.bytes.begin(), step.bytes.end(), buf.begin());
            return step.bytes.size();
        }
        cv_.wait(lock, [&] { return interrupted_; });
        return size_t{0};
    }
    void interrupt() override {
        std::scoped_lock lock(mu_);
        interrupted_ = true;
        cv_.notify_all();
    }
    int reads() {
        std::scoped_lock lock(mu_);
        return reads_;
    }
    // Waits until `n` reads have begun.
    void await_reads(int n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return reads_ >= n; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Step> steps_;
    size_t next_ = 0;
    int reads_ = 0;
    bool interrupted_ = false;
    bool answers_ready_ = false;
};

std::vector<ScriptedReader::Step> bytes_then_end(std::vector<std::string> chunks) {
    std::vector<ScriptedReader::Step> steps;
    for (auto &c : chunks)
        steps.push_back({std::move(c)});
    steps.push_back({""}); // a read of 0 bytes: the end
    return steps;
}

struct Recording {
    std::mutex mu;
    std::vector<PtyOutput> got;
    uint64_t fail_at = 0;
    std::vector<uint64_t> retained_hwm_seen; // the retained mark when each chunk arrived
};

pty::OutputSink recording_sink(std::shared_ptr<Recording> rec,
                               std::shared_ptr<pty::SharedPty> shared) {
    return [rec, shared](PtyOutput out) -> error::Status {
        uint64_t hwm;
        {
            std::scoped_lock lock(shared->mutex);
            hwm = shared->state.output_hwm;
        }
        std::scoped_lock lock(rec->mu);
        rec->retained_hwm_seen.push_back(hwm);
        if (out.seq == rec->fail_at) return error::make(error::Kind::BrokenPipe, "gone");
        rec->got.push_back(std::move(out));
        return {};
    };
}

// A model that is always stale: counts offers and the pump's stale-path
// calls, and what the locked state held at each of them.
class StaleModel final : public screen_model::Backend {
  public:
    std::optional<screen_model::StaleReason> stale() const override {
        return screen_model::StaleReason::Gap;
    }
    void offer(uint64_t, std::string) override { ++offers; }
    void resize(uint32_t) override {}
    void retained_uncopied(pty::PtyState &locked) override {
        uncopied_hwms.push_back(locked.output_hwm);
    }
    bool rebuild_for_read(pty::PtyState &) override { return false; }
    screen_model::Outcome<screen_model::Capture> ask(screen_model::AskKind, bool,
                                                     screen_model::Budget) override {
        return screen_model::SnapshotError::stale(screen_model::StaleReason::Gap);
    }
    screen_model::Outcome<screen_model::ScreenLines>
    lines(uint32_t, std::optional<proto::LineCursorFrame>, screen_model::Budget) override {
        return screen_model::SnapshotError::stale(screen_model::StaleReason::Gap);
    }
    screen_model::WaitAdmission wait(screen_model::lines::WaitRequest) override {
        return screen_model::WaitAdmission::stale(screen_model::StaleReason::Gap);
    }
    screen_model::Outcome<void> finish_waits(screen_model::Budget) override { return {}; }
    screen_model::Outcome<std::optional<screen_model::ScreenLines>>
    lines_at_exit(screen_model::Budget) override {
        return std::optional<screen_model::ScreenLines>{};
    }
    int offers = 0;
    std::vector<uint64_t> uncopied_hwms;
};

struct Pump {
    explicit Pump(std::vector<ScriptedReader::Step> steps)
        : reader(std::make_shared<ScriptedReader>(std::move(steps))) {}

    pty::PumpThread start(std::optional<screen_model::ScreenFeed> feed = std::nullopt) {
        auto started = pty::start_pump(reader, recording_sink(rec, shared), shared, control,
                                       feed ? *feed : null.feed);
        EXPECT_TRUE(started);
        return std::move(*started);
    }
    // Waits for the pump's completion signal and joins its thread.
    static bool ended(pty::PumpThread &t, std::chrono::milliseconds within = 30s) {
        const auto r = t.ended.recv_timeout(within);
        if (r.status != queue::RecvStatus::Received) return false;
        t.thread.join();
        return true;
    }
    pty::RetainedOutput retained() const { return pty::RetainedOutput(null.model, shared); }

    std::shared_ptr<ScriptedReader> reader;
    std::shared_ptr<pty::SharedPty> shared = std::make_shared<pty::SharedPty>(24, 80);
    std::shared_ptr<pty::PumpControl> control = std::make_shared<pty::PumpControl>();
    std::shared_ptr<Recording> rec = std::make_shared<Recording>();
    screen_model::NullStarted null = screen_model::start_null(24, 80);
};

std::vector<uint64_t> seqs(const std::vector<PtyOutput> &chunks) {
    std::vector<uint64_t> out;
    for (const auto &c : chunks)
        out.push_back(c.seq);
    return out;
}

} // namespace

TEST(OutputPump, NumbersHandsOnRetainsAndOffersEachRead) {
    Pump p(bytes_then_end({"a", "bc", "d"}));
    {
        const auto before = p.retained().copy();
        EXPECT_EQ(p.retained().output_hwm(), 0u);
        EXPECT_EQ(before.snapshot.output_start_seq, 1u);
        EXPECT_TRUE(before.snapshot.chunks.empty());
    }
    auto t = p.start();
    ASSERT_TRUE(Pump::ended(t));
    EXPECT_EQ(p.rec->got, (std::vector<PtyOutput>{{"a", 1}, {"bc", 2}, {"d", 3}}));
    // The sink gets each chunk before it is retained.
    EXPECT_EQ(p.rec->retained_hwm_seen, (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(p.shared->numbered.load(), 3u);
    const auto copy = p.retained().copy();
    EXPECT_EQ(copy.snapshot.chunks, p.rec->got);
    EXPECT_EQ(copy.snapshot.output_start_seq, 1u);
    EXPECT_EQ(copy.snapshot.output_hwm, 3u);
    EXPECT_EQ(p.null.null->last_offered(), 3u);
    EXPECT_EQ(p.null.null->offered_bytes(), 4u);
}

TEST(OutputPump, AReadErrorEndsThePumpLikeTheEnd) {
    Pump p({{"a"}, {"", true}, {"never"}});
    auto t = p.start();
    ASSERT_TRUE(Pump::ended(t));
    EXPECT_EQ(seqs(p.rec->got), (std::vector<uint64_t>{1}));
    EXPECT_EQ(p.reader->reads(), 2);
}

TEST(OutputPump, AFailedSinkRollsBackAndParksUntilTheStop) {
    Pump p(bytes_then_end({"a", "b", "c"}));
    p.rec->fail_at = 2;
    auto t = p.start();
    // Parked: no completion, no further read, chunk 2 neither retained nor
    // offered, and never claimed as numbered.
    p.reader->await_reads(2);
    EXPECT_FALSE(Pump::ended(t, 100ms));
    EXPECT_EQ(p.reader->reads(), 2);
    EXPECT_EQ(p.shared->numbered.load(), 1u);
    EXPECT_EQ(seqs(p.retained().copy().snapshot.chunks), (std::vector<uint64_t>{1}));
    EXPECT_EQ(p.null.null->last_offered(), 1u);
    p.control->request_stop();
    ASSERT_TRUE(Pump::ended(t));
    EXPECT_EQ(p.reader->reads(), 2);
}

TEST(OutputPump, BytesReadAfterTheStopAreDroppedUnnumbered) {
    auto control = std::make_shared<pty::PumpControl>();
    Pump p({{"a"}, {"late", false, [control] { control->request_stop(); }}, {"never"}});
    p.control = control;
    auto t = p.start();
    ASSERT_TRUE(Pump::ended(t));
    EXPECT_EQ(seqs(p.rec->got), (std::vector<uint64_t>{1}));
    EXPECT_EQ(p.shared->numbered.load(), 1u);
    EXPECT_EQ(p.retained().output_hwm(), 1u);
}

TEST(OutputPump, TheStopBreaksABlockedRead) {
    Pump p({{"a"}});
    auto t = p.start();
    p.reader->await_reads(2); // blocked in the read after the script
    p.control->request_stop();
    ASSERT_TRUE(Pump::ended(t));
    EXPECT_EQ(seqs(p.rec->got), (std::vector<uint64_t>{1}));
}

TEST(OutputPump, AStaleModelGetsNoOffersAndOneRebuildChancePerChunk) {
    Pump p(bytes_then_end({"a", "b", "c"}));
    auto stale = std::make_shared<StaleModel>();
    auto t = p.start(screen_model::ScreenFeed(stale));
    ASSERT_TRUE(Pump::ended(t));
    EXPECT_EQ(stale->offers, 0);
    // Called under the lock, after the chunk was retained.
    EXPECT_EQ(stale->uncopied_hwms, (std::vector<uint64_t>{1, 2, 3}));
}

// The pump offers in batches and leaves the model's thread asleep until a
// batch is full; whatever way it stops reading, it wakes the thread for
// what it holds, or a short burst would never reach the screen.
TEST(OutputPump, TheModelTakesABatchWhenThePumpWouldWaitOrStops) {
    struct Case {
        const char *name;
        std::vector<ScriptedReader::Step> steps;
        uint64_t fail_at = 0;
    };
    const std::vector<Case> cases = {
        {"waits for more output", {{"a\r\n"}, {"b\r\n"}, {"c"}}},
        {"reaches the end", {{"a\r\n"}, {"b\r\n"}, {"c"}, {""}}},
        {"parks after a failed sink", {{"a\r\n"}, {"b\r\n"}, {"c"}, {"d"}}, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto live = screen_model::start_live(screen_model::pack_geometry(24, 80));
        // A round trip first, so the thread is asleep when the pump starts.
        ASSERT_TRUE(live.model.ask(screen_model::AskKind::Text, false, 10s));
        Pump p({});
        p.reader = std::make_shared<ScriptedReader>(c.steps, true);
        p.rec->fail_at = c.fail_at;
        auto t = p.start(live.feed);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (live.shared->last_applied.load() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(live.shared->last_applied.load(), 3u);
        EXPECT_FALSE(live.feed.stale());
        p.control->request_stop();
        ASSERT_TRUE(Pump::ended(t));
    }
}

// A sink may queue chunks without waking its reader; the pump flushes it
// where it is about to wait for the program, when the output ends and when
// it parks after a failed sink, so a short burst is never left unseen.
TEST(OutputPump, TheSinkIsFlushedBeforeThePumpWaitsOrGoes) {
    struct Case {
        const char *name;
        std::vector<ScriptedReader::Step> steps;
        uint64_t fail_at = 0;
        // The events once the pump waits, ends or parks.
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"waits for more output", {{"a"}, {"b"}, {"c"}}, 0, {"1", "2", "3", "flush"}},
        {"reaches the end", {{"a"}, {"b"}, {""}}, 0, {"1", "2", "flush"}},
        {"parks after a failed sink", {{"a"}, {"b"}, {"c"}}, 2, {"1", "2", "flush"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = std::make_shared<ScriptedReader>(c.steps, true);
        auto shared = std::make_shared<pty::SharedPty>(24, 80);
        auto control = std::make_shared<pty::PumpControl>();
        auto null = screen_model::start_null(24, 80);
        struct Events {
            std::mutex mu;
            std::condition_variable cv;
            std::vector<std::string> seen;
        };
        auto events = std::make_shared<Events>();
        auto note = [events](std::string e) {
            std::scoped_lock lock(events->mu);
            events->seen.push_back(std::move(e));
            events->cv.notify_all();
        };
        pty::OutputSink sink(
            [note, fail_at = c.fail_at](const PtyOutput &out) -> error::Status {
                note(std::to_string(out.seq));
                if (out.seq == fail_at) return error::make(error::Kind::BrokenPipe, "gone");
                return {};
            },
            [note] { note("flush"); });
        auto started = pty::start_pump(reader, sink, shared, control, null.feed);
        ASSERT_TRUE(started);
        {
            std::unique_lock lock(events->mu);
            ASSERT_TRUE(events->cv.wait_for(lock, 30s, [&] { return events->seen == c.events; }))
                << testing::PrintToString(events->seen);
        }
        control->request_stop();
        ASSERT_TRUE(Pump::ended(*started));
    }
}

// A flat-out program whose reads change size: the pump copies chunks into
// the memory of evicted ones and the model's copies into memory the model
// thread handed back. Every chunk must still arrive exactly as read, at the
// sink, in retention and at the model, and no retained chunk may keep much
// more memory than its bytes.
TEST(OutputPump, ReusedMemoryKeepsEveryChunkExactAndRetentionLean) {
    std::mt19937 rng(20'261'213);
    // Numbered lines of random words, cut into reads of changing sizes.
    std::string stream;
    std::vector<std::string> lines;
    while (stream.size() < 3 * pty::kMaxRetainedBytes) {
        std::string line = "line " + std::to_string(lines.size());
        const size_t words = std::uniform_int_distribution<size_t>(0, 8)(rng);
        for (size_t w = 0; w < words; ++w) {
            line += ' ';
            line.append(std::uniform_int_distribution<size_t>(1, 6)(rng),
                        static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(rng)));
        }
        stream += line + "\r\n";
        lines.push_back(std::move(line));
    }
    std::vector<ScriptedReader::Step> steps;
    std::vector<PtyOutput> reads;
    for (size_t at = 0; at < stream.size();) {
        // Bursts of full reads, then small ones, then sizes between.
        static const size_t kBounds[][2] = {{16'384, 16'384}, {1, 700}, {5'000, 12'000}};
        const auto &b = kBounds[(reads.size() / 40) % 3];
        const size_t n = std::uniform_int_distribution<size_t>(b[0], b[1])(rng);
        reads.push_back({stream.substr(at, n), reads.size() + 1});
        steps.push_back({reads.back().bytes});
        at += reads.back().bytes.size();
    }
    steps.push_back({""});
    auto live = screen_model::start_live(screen_model::pack_geometry(24, 80));
    Pump p({});
    p.reader = std::make_shared<ScriptedReader>(std::move(steps), true);
    auto t = p.start(live.feed);
    ASSERT_TRUE(Pump::ended(t));
    EXPECT_TRUE(p.rec->got == reads);

    const auto copy = p.retained().copy();
    ASSERT_FALSE(copy.snapshot.chunks.empty());
    const size_t kept = copy.snapshot.chunks.size();
    EXPECT_TRUE(std::equal(copy.snapshot.chunks.begin(), copy.snapshot.chunks.end(),
                           reads.end() - static_cast<std::ptrdiff_t>(kept)));
    {
        std::scoped_lock lock(p.shared->mutex);
        EXPECT_LE(p.shared->state.retained_bytes, pty::kMaxRetainedBytes);
        for (const PtyOutput &c : p.shared->state.chunks)
            EXPECT_LE(c.bytes.capacity(), std::max<size_t>(2 * c.bytes.size(), 15))
                << "chunk " << c.seq << " of " << c.bytes.size() << " bytes";
    }
    // The model's text, history included, is the stream's last lines.
    auto asked = live.model.ask(screen_model::AskKind::Text, false, 20s);
    ASSERT_TRUE(asked);
    EXPECT_EQ(live.shared->last_applied.load(), reads.size());
    const std::string text = screen_model::text::FormattedText::finish(
                                 std::get<screen_model::text::ScreenText>(std::move(*asked)),
                                 screen_model::text::kNoLimit)
                                 .text;
    std::vector<std::string> shown;
    for (size_t at = 0; at <= text.size();) {
        const size_t nl = std::min(text.find('\n', at), text.size());
        shown.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    while (!shown.empty() && shown.back().empty())
        shown.pop_back();
    ASSERT_GT(shown.size(), 1'000u);
    ASSERT_LE(shown.size(), lines.size());
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(),
                           lines.end() - static_cast<std::ptrdiff_t>(shown.size())))
        << "last line shown: " << shown.back();
}

TEST(RetainedOutput, Eviction) {
    // Past 8,192 chunks exactly the oldest goes.
    {
        PtyState s(24, 80);
        for (uint64_t seq = 1; seq <= pty::kMaxRetainedChunks + 1; ++seq)
            s.retain({"x", seq});
        EXPECT_EQ(s.chunks.size(), pty::kMaxRetainedChunks);
        EXPECT_EQ(s.output_start_seq(), 2u);
        EXPECT_EQ(s.retained_bytes, pty::kMaxRetainedChunks);
    }
    // Past 1,048,576 bytes the front goes until the rest fits.
    {
        PtyState s(24, 80);
        for (uint64_t seq = 1; seq <= 64; ++seq)
            s.retain({std::string(16'384, 'a'), seq});
        EXPECT_EQ(s.retained_bytes, pty::kMaxRetainedBytes);
        s.retain({std::string(100, 'b'), 65});
        EXPECT_EQ(s.output_start_seq(), 2u);
        EXPECT_LE(s.retained_bytes, pty::kMaxRetainedBytes);
    }
    // An evicted chunk that ends inside a control sequence takes the next
    // ones with it until the sequence ends, below both limits.
    {
        PtyState s(24, 80);
        s.retain({std::string(pty::kMaxRetainedBytes, 'a') + "\x1b[", 1});
        EXPECT_TRUE(s.chunks.empty());
        EXPECT_EQ(s.output_start_seq(), 2u) << "output_hwm + 1 when nothing is retained";
        s.retain({"?1", 2});
        EXPECT_TRUE(s.chunks.empty());
        s.retain({"049hz", 3});
        EXPECT_TRUE(s.chunks.empty());
        EXPECT_TRUE(s.modes.alternate_screen());
        s.retain({"y", 4});
        EXPECT_EQ(s.output_start_seq(), 4u);
    }
    // Inside a string eviction never empties the queue, and never takes the
    // chunk with output past the string's end.
    {
        PtyState s(24, 80);
        s.retain({std::string(pty::kMaxRetainedBytes, 'a') + "\x1b_Gf=100;", 1});
        EXPECT_TRUE(s.chunks.empty()) << "the bounds alone take a chunk above them";
        s.retain({std::string(1000, 'A'), 2});
        EXPECT_EQ(seqs({s.chunks.begin(), s.chunks.end()}), (std::vector<uint64_t>{2}));
        s.retain({"AAA\x1b\\after", 3});
        EXPECT_EQ(seqs({s.chunks.begin(), s.chunks.end()}), (std::vector<uint64_t>{3}));
        s.retain({"text", 4});
        EXPECT_EQ(s.output_start_seq(), 3u);
    }
}

// Past the bounds eviction follows a string that retention would start
// inside, for 64 KiB at most, and never through the chunk that holds output
// after the string's end. Each layout is a string of whole 16 KiB chunks
// (ended by its last byte, ended before text in its last chunk, or never
// ended), then 16 KiB chunks of text, for every kind of string.
TEST(RetainedOutput, AnOpenStringIsFollowedOnlySoFar) {
    constexpr size_t kChunk = 16'384;
    struct Kind {
        const char *name;
        std::string intro;
        std::string end;
    };
    const Kind kinds[] = {
        {"OSC 52 ended by BEL", "\x1b]52;c;", "\x07"},
        {"OSC ended by ST", "\x1b]52;c;", "\x1b\\"},
        {"DCS", "\x1bPq", "\x1b\\"},
        {"DCS ended by CAN", "\x1bPq", "\x18"},
        {"APC", "\x1b_Gf=100,a=T;", "\x1b\\"},
        {"APC ended by 8-bit ST", "\x1b_Gf=100,a=T;", "\x9c"},
        {"OSC holding 8-bit ST, which is payload there", "\x1b]52;c;\x9c", "\x07"},
        {"SOS", "\x1bX", "\x1b\\"},
        {"PM", "\x1b^", "\x1b\\"},
    };
    enum class End { LastByte, BeforeText, Never };
    struct Layout {
        const char *name;
        size_t string_chunks;
        End end;
        size_t text_chunks;
        uint64_t start_seq;
        uint64_t retained_bytes;
        char first_byte;
    };
    const Layout layouts[] = {
        // Chunk 1 leaves at the bounds; 2 and 3 follow it (32 KiB), and
        // retention starts at the text.
        {"below the bound", 3, End::LastByte, 62, 4, 62 * kChunk, 'z'},
        // Chunk 3 holds text after the end and stays.
        {"below the bound, text after the end", 3, End::BeforeText, 62, 3, 63 * kChunk, 'A'},
        // Chunks 2 to 5 follow chunk 1 (64 KiB); after that only the bounds
        // evict, and the string's end and the text after it stay.
        {"above the bound", 10, End::LastByte, 62, 9, pty::kMaxRetainedBytes, 'A'},
        // 5 MiB never ended: a full retention inside it.
        {"unterminated", 320, End::Never, 0, 257, pty::kMaxRetainedBytes, 'A'},
    };
    for (const auto &kind : kinds) {
        for (const auto &layout : layouts) {
            SCOPED_TRACE(std::string(kind.name) + ", " + layout.name);
            std::string string = kind.intro;
            const size_t total = layout.string_chunks * kChunk;
            const std::string tail = layout.end == End::LastByte     ? kind.end
                                     : layout.end == End::BeforeText ? kind.end + "after"
                                                                     : "";
            string.append(total - string.size() - tail.size(), 'A');
            string += tail;
            PtyState s(24, 80);
            uint64_t seq = 0;
            for (size_t at = 0; at < total; at += kChunk)
                s.retain({string.substr(at, kChunk), ++seq});
            for (size_t i = 0; i < layout.text_chunks; ++i)
                s.retain({std::string(kChunk, 'z'), ++seq});
            EXPECT_EQ(s.output_start_seq(), layout.start_seq);
            EXPECT_EQ(s.retained_bytes, layout.retained_bytes);
            ASSERT_FALSE(s.chunks.empty());
            EXPECT_EQ(s.chunks.front().bytes.front(), layout.first_byte);
            EXPECT_FALSE(s.modes.in_escape_or_control_sequence());
        }
    }
}

TEST(RetainedOutput, EndedWithNewlineFollowsTheLastEvictedChunk) {
    PtyState s(24, 80);
    EXPECT_TRUE(s.ended_with_newline);
    s.retain({std::string(pty::kMaxRetainedBytes, 'a'), 1});
    EXPECT_TRUE(s.ended_with_newline) << "nothing evicted yet";
    s.retain({"b", 2});
    EXPECT_FALSE(s.ended_with_newline);
    s.retain({std::string(pty::kMaxRetainedBytes - 1, 'c') + "\n", 3});
    EXPECT_FALSE(s.ended_with_newline) << "\"b\" was evicted";
    s.retain({"d", 4});
    EXPECT_TRUE(s.ended_with_newline);
}

TEST(RetainedOutput, CopyFollowing) {
    auto shared = std::make_shared<pty::SharedPty>(24, 80);
    pty::RetainedOutput retained(screen_model::start_null(24, 80).model, shared);
    {
        std::scoped_lock lock(shared->mutex);
        for (uint64_t seq = 1; seq <= 5; ++seq)
            shared->state.retain({"c" + std::to_string(seq), seq});
    }
    struct Case {
        uint64_t after;
        std::vector<uint64_t> want;
    };
    const Case from_one[] = {
        {0, {1, 2, 3, 4, 5}}, {2, {3, 4, 5}}, {5, {}}, {9, {}}, {UINT64_MAX, {}}};
    for (const auto &c : from_one) {
        SCOPED_TRACE(c.after);
        const auto copy = retained.copy_following(c.after);
        EXPECT_EQ(seqs(copy.snapshot.chunks), c.want);
        EXPECT_EQ(copy.snapshot.output_start_seq, 1u);
        EXPECT_EQ(copy.snapshot.output_hwm, 5u);
    }
    // Once 1 to 3 are evicted, a client at 1 gets everything retained and a
    // start that tells it about the gap.
    {
        std::scoped_lock lock(shared->mutex);
        shared->state.retain({std::string(pty::kMaxRetainedBytes - 4, 'x'), 6});
    }
    const auto copy = retained.copy_following(1);
    EXPECT_EQ(seqs(copy.snapshot.chunks), (std::vector<uint64_t>{4, 5, 6}));
    EXPECT_EQ(copy.snapshot.output_start_seq, 4u);
}

TEST(RetainedOutput, ACopyCarriesTheStateAndAnOlderStatusReport) {
    auto shared = std::make_shared<pty::SharedPty>(30, 100);
    pty::RetainedOutput retained(screen_model::start_null(30, 100).model, shared);
    const std::string report = "\x1b]7501;busy\x07";
    {
        std::scoped_lock lock(shared->mutex);
        auto &s = shared->state;
        s.exit = pty::PtyExit{1, std::string("SIGTERM")};
        s.action_hwm = 7;
        s.input_seen_output_seq = 2;
        s.input_bytes = 11;
        s.retain({"\x1b[?2004h\x1b[?2031h" + report + std::string(pty::kMaxRetainedBytes, 'a'), 1});
        s.retain({"b", 2});
    }
    const auto copy = retained.copy();
    EXPECT_EQ(copy.snapshot.restore, "\x1b[?2004h");
    EXPECT_TRUE(copy.snapshot.theme_notify_at_buffer_start);
    EXPECT_FALSE(copy.snapshot.alt_at_buffer_start);
    EXPECT_EQ(copy.snapshot.exit, (pty::PtyExit{1, std::string("SIGTERM")}));
    EXPECT_EQ(copy.snapshot.rows, 30);
    EXPECT_EQ(copy.snapshot.cols, 100);
    EXPECT_EQ(copy.snapshot.action_hwm, 7u);
    EXPECT_EQ(copy.snapshot.input_seen_output_seq, 2u);
    EXPECT_EQ(copy.snapshot.input_bytes, 11u);
    EXPECT_FALSE(copy.snapshot.ended_with_newline);
    ASSERT_TRUE(copy.status_report);
    EXPECT_EQ(*copy.status_report, (pty::EvictedReport{report, 1}));
}

// Whatever the chunking, retention never starts inside an escape or
// control sequence, and only they empty it: the tracker kept in the state
// equals a fresh one fed the evicted bytes.
TEST(RetainedOutput, NeverStartsInsideASequence) {
    static const std::string kTokens[] = {"\x1b[?1049h",
                                          "\x1b[1;31m",
                                          "\x1b]0;title\x07",
                                          "\x1b_Gpayload",
                                          "\x1b\\",
                                          "\x1bPq",
                                          "\x18",
                                          "\x1b",
                                          "[",
                                          "?",
                                          "text",
                                          "\x07"};
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        PtyState s(24, 80);
        std::deque<std::string> mirror; // what was retained, as the test saw it
        std::string evicted;
        uint64_t seq = 0;
        for (int i = 0; i < 12'000; ++i) {
            std::string chunk;
            const int n = std::uniform_int_distribution<int>(1, 6)(rng);
            for (int k = 0; k < n; ++k)
                chunk +=
                    kTokens[std::uniform_int_distribution<size_t>(0, std::size(kTokens) - 1)(rng)];
            mirror.push_back(chunk);
            s.retain({chunk, ++seq});
            while (mirror.size() > s.chunks.size()) {
                evicted += mirror.front();
                mirror.pop_front();
            }
            ASSERT_EQ(s.chunks.empty(), s.modes.in_escape_or_control_sequence());
        }
        term_modes::TerminalModeTracker fresh;
        fresh.consume(evicted);
        EXPECT_EQ(fresh, s.modes);
        EXPECT_GT(evicted.size(), 0u);
    }
}

} // namespace output_test
