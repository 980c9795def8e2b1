// The spawn server through the real executable: a parent writes request
// frames on its standard input and reads events on its standard output.
#include "base/panic.h"
#include "spawn_server/spawn_server.h"
#include "support/process_group.h"
#include "support/spawn_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Drives a spawn server process with binary request frames and checks the events, exit status and
// standard error it gives back. Many tests start a server of their own with start_server, which
// consumes the hello event, send requests, gather one child's events with collect, and use a ping
// and its pong as a barrier showing that earlier requests were read. The same executable doubles
// as the child under test: environment variables select a probe that runs during static
// initialisation and exits before main. The back-pressure tests at the end watch the processes
// through /proc while nobody reads the server's output.
extern char **environ;

namespace spawn_server_test {

using test_support::ExitStatus;
using test_support::le32;
using test_support::request_frame;
using test_support::SpawnEvent;
using test_support::SpawnRequest;
using test_support::SpawnServer;
using namespace std::chrono_literals;

namespace {

// Request types sit below 0x80 and event types at 0x81 and up, so a type byte alone tells the
// direction of a frame.
constexpr uint8_t kSpawn = 0x01, kStdin = 0x02, kClose = 0x03, kSignal = 0x04, kPause = 0x05,
                  kResume = 0x06, kStop = 0x07, kPing = 0x08;
constexpr uint8_t kHello = 0x81, kSpawned = 0x82, kFailed = 0x83, kOut = 0x84, kErr = 0x85,
                  kExit = 0x86, kPong = 0x87;
// A selector is exactly one byte; the protocol error cases below show that an empty one, the value
// 3 and two bytes are refused.
const std::string kStdoutSel(1, '\x01');

// ---- The probe: this test program started as a child of the server ----
//
// With VD_SPAWN_PROBE in its environment the program does one job before
// any test runs and exits: "view" reports what a child sees, "emit" writes
// VD_PROBE_BYTES bytes of a known pattern and exits with VD_PROBE_CODE.

uint8_t pattern_byte(uint64_t i, uint32_t seed) {
    // The byte depends on its offset and the seed alone, so the emitting child and the checking
    // test compute the same data independently, in pieces of whatever size. The product with i is
    // 64 bits wide, the one with seed wraps at 32, and the cast keeps the low 8 bits after the
    // shift. For i = 0 and seed = 5: 5 * 40503 = 202515, shifted right by 7 gives 1582, whose low
    // byte is 46.
    return static_cast<uint8_t>((i * 2654435761u + seed * 40503u + (i >> 9)) >> 7);
}

// Builds in memory what a child started by emit_request(n, code, seed) writes, for comparison with
// the collected output.
std::string pattern(uint64_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(pattern_byte(i, seed));
    return s;
}

// Runs in the child. A pipe may take less than was offered, so the loop drops the accepted part
// and offers the rest until nothing is left.
void write_out(std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(1, s.data(), s.size());
        // A failed write ends the probe with its own status, 120, so lost output does not look
        // like a normal end with code 0.
        if (n <= 0) ::_exit(120);
        s.remove_prefix(static_cast<size_t>(n));
    }
}

std::string hex(uint64_t bits) {
    // 64 bits are at most 16 hexadecimal digits; the 17th byte holds the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(bits));
    return text;
}

// Builds a report with one fact per line in a fixed order. TheChildsView compares the whole text,
// so a change of a line or of the order here needs the same change there.
void probe_view() {
    std::string out;
    char cwd[4096];
    out += std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    // With a null new action, sigaction only reads the current disposition; the sigprocmask call
    // further down reads the mask in the same way.
    struct sigaction sa {};
    ::sigaction(SIGPIPE, nullptr, &sa);
    out += std::string("sigpipe=") + (sa.sa_handler == SIG_DFL ? "default" : "changed") + "\n";
    out += "ignored=" + hex(test_support::ignored_signals(::getpid())) + "\n";
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    int blocked = 0;
    // sigismember answers 1 for a member and -1 for a number it refuses; comparing with 1 keeps
    // refusals out of the count.
    for (int s = 1; s < NSIG; ++s)
        blocked += sigismember(&mask, s) == 1;
    out += "blocked=" + std::to_string(blocked) + "\n";
    // The parent is the server, so this tells whether the child was left in the server's process
    // group.
    out +=
        std::string("same-group=") + (::getpgrp() == ::getpgid(::getppid()) ? "yes" : "no") + "\n";
    DIR *d = ::opendir("/proc/self/fd");
    // The set sorts by number, which makes the line independent of the order in which the
    // directory is read.
    std::set<int> fds;
    // When opendir failed, d is null, the loop body does not run and the list stays empty.
    while (dirent *e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        // Reading the directory takes a descriptor that shows up in its own listing; it is the
        // probe's, not an inherited one, and is left out.
        if (fd != ::dirfd(d)) fds.insert(fd);
    }
    if (d) ::closedir(d);
    out += "fds=";
    for (int fd : fds)
        out += std::to_string(fd) + ",";
    out += "\n";
    // Walks the raw environment array, so the order and any duplicate names appear just as the
    // child received them.
    for (char **e = environ; *e; ++e)
        out += std::string("env=") + *e + "\n";
    write_out(out);
}

// Needs VD_PROBE_BYTES, VD_PROBE_CODE and VD_PROBE_SEED to be set, since the results of getenv go
// straight to the number parsers. emit_request supplies the three together. It does not return: it
// leaves with the requested code once the last byte is written.
void probe_emit() {
    const uint64_t n = std::strtoull(std::getenv("VD_PROBE_BYTES"), nullptr, 10);
    const int code = std::atoi(std::getenv("VD_PROBE_CODE"));
    const auto seed = static_cast<uint32_t>(std::atoi(std::getenv("VD_PROBE_SEED")));
    // Pieces of varying size, so reads end at varying places.
    std::string chunk;
    uint64_t i = 0;
    size_t piece = 1;
    while (i < n) {
        // The last piece is cut to what remains. For n = 10 the pieces are 1, 4 and 5 bytes, the
        // third cut down from 13.
        const uint64_t len = std::min<uint64_t>(n - i, piece);
        chunk.resize(len);
        // The offset into the whole output is i + k, not k, so the joined pieces equal pattern(n,
        // seed) wherever the cuts fall.
        for (uint64_t k = 0; k < len; ++k)
            chunk[k] = static_cast<char>(pattern_byte(i + k, seed));
        write_out(chunk);
        i += len;
        // Sizes run 1, 4, 13, 40, 121 and so on. The remainder keeps them between 1 and 200,003,
        // so a piece is not empty and the loop advances.
        piece = piece * 3 % 200'003 + 1;
    }
    ::_exit(code);
}

// The initialiser of this namespace-scope constant runs before main, which is how a probe child
// does its job without starting the test runner. Without the variable it returns false and the
// tests run as usual. With it, the process ends here whatever the mode says; probe_emit exits by
// itself with its own code, and an unknown mode just ends with status 0.
[[maybe_unused]] const bool g_probe = [] {
    const char *mode = std::getenv("VD_SPAWN_PROBE");
    if (!mode) return false;
    if (std::strcmp(mode, "view") == 0) probe_view();
    if (std::strcmp(mode, "emit") == 0) probe_emit();
    ::_exit(0);
}();

// The link is resolved here, in the test process. Passing "/proc/self/exe" on as the program would
// let it name the executable of whichever process opens it.
std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The child's arguments travel in its environment, because probe_emit runs before main and reads
// them with getenv. The given list replaces the inherited environment, so a probe sees these four
// entries and nothing of the test's own.
SpawnRequest emit_request(uint64_t bytes, int code, uint32_t seed) {
    return SpawnRequest{.file = self_exe(),
                        .env = {{{"VD_SPAWN_PROBE", "emit"},
                                 {"VD_PROBE_BYTES", std::to_string(bytes)},
                                 {"VD_PROBE_CODE", std::to_string(code)},
                                 {"VD_PROBE_SEED", std::to_string(seed)}}}};
}

// The script is one argument to "sh -c". Without stdin_piped the child's standard input is empty,
// and stdin frames sent to it are dropped.
SpawnRequest sh(std::string script, bool stdin_piped = false) {
    return SpawnRequest{
        .file = "/bin/sh", .args = {"-c", std::move(script)}, .stdin_piped = stdin_piped};
}

// ---- Collecting one child's events ----

struct ChildEvents {
    std::vector<SpawnEvent> events; // this child's, in order
    // Stays empty after a failed spawn, and also when the spawned event was read by the test
    // itself before collect was called.
    std::optional<int64_t> pid;
    std::string out, err;
    boost::json::object exit;   // set when an exit event came
    boost::json::object failed; // set when a spawn-failed event came
    // Set by an exit or a spawn failure. If it is still false after collect, the time ran out or
    // no further event came, and both objects above are empty.
    bool ended = false;
};

// Reads events until `id` has its final event; events of other ids are kept
// in `others` when given.
ChildEvents collect(SpawnServer &s, uint32_t id, std::vector<SpawnEvent> *others = nullptr,
                    std::chrono::milliseconds timeout = 60s) {
    ChildEvents c;
    // One deadline covers the whole collection. A fresh timeout per event would let a child that
    // keeps writing hold the loop open without limit.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!c.ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto e = s.next(left);
        if (!e) break;
        // A pong carries the id of its ping, and that number may equal a child's id, as in
        // SpawnFailures; the type is therefore tested along with the id.
        if (e->id != id || e->type == kPong || e->type == kHello) {
            // Without `others`, events of other ids are lost here, so a test that runs several
            // children must pass a list or read the events itself.
            if (others) others->push_back(std::move(*e));
            continue;
        }
        switch (e->type) {
        case kSpawned:
            c.pid = e->json().at("pid").as_int64();
            break;
        case kOut:
            c.out += e->payload;
            break;
        case kErr:
            c.err += e->payload;
            break;
        case kExit:
            c.exit = e->json();
            c.ended = true;
            break;
        case kFailed:
            c.failed = e->json();
            c.ended = true;
            break;
        }
        // Moved only after the switch, which still needs the payload for the text and the JSON
        // above.
        c.events.push_back(std::move(*e));
    }
    return c;
}

// Returns a server whose hello has been consumed, so the next event belongs to the test's own
// requests. Null means that the start failed or that the first event was not hello with id 0;
// callers assert on the pointer. Tests that look at hello or at a failing start call
// SpawnServer::start directly.
std::unique_ptr<SpawnServer> start_server(test_support::SpawnServerOptions o = {}) {
    auto s = SpawnServer::start(std::move(o));
    if (!s) return nullptr;
    auto hello = s->next();
    if (!hello || hello->type != kHello || hello->id != 0) return nullptr;
    return s;
}

// Sends a ping and reads up to its pong; the events before it are returned.
std::vector<SpawnEvent> until_pong(SpawnServer &s, uint32_t ping_id) {
    EXPECT_TRUE(s.send(kPing, ping_id));
    auto events = s.until([&](const SpawnEvent &e) { return e.type == kPong && e.id == ping_id; });
    // An empty list means the pong did not come. It must fail here, because many callers expect
    // the returned list to be empty and would otherwise take a silent server for a quiet one.
    EXPECT_FALSE(events.empty());
    if (!events.empty()) {
        EXPECT_EQ(events.back().type, kPong);
        // The pong ends the list and is taken off, leaving only what the server sent ahead of it.
        events.pop_back();
    }
    return events;
}

// The form in which the server words system errors: the C library's text and then the number. On
// Linux EPIPE gives "Broken pipe (os error 32)".
std::string os_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

void write_file(const std::filesystem::path &p, std::string_view content, mode_t mode) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The chmod that follows sets the exact mode whatever the umask, and no writer is left open,
    // which would make running the file fail with ETXTBSY.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
}

// In /proc/<pid>/stat the state letter follows the program name, as in "123 (sh) Z". The name may
// itself contain parentheses, hence the search for the last one; the letter is two characters
// further on. A process that is gone yields an empty text and false.
bool is_zombie(int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

} // namespace

// ---- Start-up and the ways the server ends ----

TEST(SpawnServer, HelloFirstThenPing) {
    auto s = SpawnServer::start();
    ASSERT_TRUE(s);
    // Requests written at once: hello still comes first.
    ASSERT_TRUE(s->send(kPing, 77));
    // A ping's payload is accepted and not echoed: the pong for 78 is expected to be empty like
    // the one for 77.
    ASSERT_TRUE(s->send(kPing, 78, "ignored payload"));
    auto hello = s->next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->type, kHello);
    EXPECT_EQ(hello->id, 0u);
    EXPECT_EQ(hello->payload, R"({"pid":)" + std::to_string(s->pid()) + R"(,"protocol":1})");
    for (uint32_t id : {77u, 78u}) {
        auto pong = s->next();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->type, kPong);
        EXPECT_EQ(pong->id, id);
        EXPECT_EQ(pong->payload, "");
    }
    s->close_stdin();
    // End of input is the ordinary way to stop the server: it exits with status 0 and leaves
    // standard error empty.
    EXPECT_EQ(s->wait_exit(), (ExitStatus{true, 0, 0}));
    EXPECT_EQ(s->stderr_text(), "");
}

TEST(SpawnServer, ProtocolErrorsEndTheServerWithStatusTwo) {
    // A complete file field, 4 bytes of length and 9 of name, from which the cases below build
    // payloads that break off later.
    const std::string file = le32(9) + "/bin/true";
    // Built by count, because the literal "\0" would convert to an empty string and the flags byte
    // would be missing.
    const std::string flags0(1, '\0');
    struct Case {
        const char *name;
        std::string bytes;
        std::string message;
    };
    // Many spawn cases stop just short of the field named in the message, which pins down the
    // order: flags, file, cwd, argument count, arguments, environment count, then keys and values.
    // The flag 0x02 announces a cwd and 0x04 an environment; 0x08 is refused. A frame's length
    // counts a type byte and a 4-byte id, so 5 is the smallest and 4 is too short. The count of
    // 4,000,000,000 has no bytes behind it, and the message is about the first missing argument.
    const std::vector<Case> cases = {
        {"length 4", le32(4) + "\x08" + le32(1), "frame length 4 is shorter than its type and id"},
        {"length 16777217", le32(16'777'217),
         "frame length 16777217 exceeds the 16777216-byte limit"},
        {"type 0x00", request_frame(0x00, 1, ""), "unknown frame type 0x00"},
        {"type 0x09", request_frame(0x09, 1, "abc"), "unknown frame type 0x09"},
        {"type 0xff", request_frame(0xff, 1, ""), "unknown frame type 0xff"},
        {"flags", request_frame(kSpawn, 7, ""),
         "frame 0x01 for id 7: spawn payload ends inside the flags"},
        {"unknown flag bits", request_frame(kSpawn, 7, "\x08"),
         "frame 0x01 for id 7: spawn flags 0x08 set unknown bits"},
        {"file", request_frame(kSpawn, 7, flags0 + le32(2) + "a"),
         "frame 0x01 for id 7: spawn payload ends inside the file"},
        {"cwd", request_frame(kSpawn, 7, "\x02" + file),
         "frame 0x01 for id 7: spawn payload ends inside the cwd"},
        {"argument count", request_frame(kSpawn, 7, flags0 + file + "\x01"),
         "frame 0x01 for id 7: spawn payload ends inside the argument count"},
        {"argument", request_frame(kSpawn, 7, flags0 + file + le32(4'000'000'000u)),
         "frame 0x01 for id 7: spawn payload ends inside an argument"},
        {"environment count", request_frame(kSpawn, 7, "\x04" + file + le32(0)),
         "frame 0x01 for id 7: spawn payload ends inside the environment count"},
        {"environment key", request_frame(kSpawn, 7, "\x04" + file + le32(0) + le32(2)),
         "frame 0x01 for id 7: spawn payload ends inside an environment key"},
        {"environment value",
         request_frame(kSpawn, 7, "\x04" + file + le32(0) + le32(1) + le32(1) + "K"),
         "frame 0x01 for id 7: spawn payload ends inside an environment value"},
        {"trailing byte", request_frame(kSpawn, 7, flags0 + file + le32(0) + "x"),
         "frame 0x01 for id 7: spawn payload has 1 trailing bytes"},
        {"empty selector", request_frame(kPause, 3, ""),
         "frame 0x05 for id 3: bad stream selector []"},
        {"selector 3", request_frame(kResume, 3, "\x03"),
         "frame 0x06 for id 3: bad stream selector [3]"},
        {"two selectors", request_frame(kStop, 3, "\x01\x02"),
         "frame 0x07 for id 3: bad stream selector [1, 2]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto s = start_server();
        ASSERT_TRUE(s);
        // A ping after the bad frame: it must never be answered.
        (void)s->write(c.bytes + request_frame(kPing, 1, ""));
        // The first bad frame is fatal, so each case needs a server of its own, and the exit
        // status 2 sets these errors apart from the I/O failures, which give 1.
        EXPECT_EQ(s->wait_exit(), (ExitStatus{true, 2, 0}));
        EXPECT_EQ(s->stderr_text(), "spawn server protocol error: " + c.message + "\n");
        EXPECT_TRUE(s->output_ended());
        EXPECT_EQ(s->next(1ms), std::nullopt);
        // No events and no stray bytes either: the output ends on a frame boundary, without a
        // half-written pong.
        EXPECT_EQ(s->pending_bytes(), 0u);
    }
}

TEST(SpawnServer, LiveIdReuseIsAProtocolErrorUntilTheFinalEvent) {
    auto s = start_server();
    ASSERT_TRUE(s);
    // Spawn failed is a final event: the id is free again at once.
    ASSERT_TRUE(s->spawn(5, {.file = "/nonexistent/program"}));
    // Reading up to the final event before reusing the id is what makes the reuse legal; the next
    // spawn with id 5 relies on it.
    EXPECT_FALSE(collect(*s, 5).failed.empty());
    ASSERT_TRUE(s->spawn(5, sh("exit 0")));
    EXPECT_TRUE(collect(*s, 5).ended);
    // A live child's id is not.
    ASSERT_TRUE(s->spawn(5, {.file = "/bin/cat", .stdin_piped = true}));
    // The spawned event is read before the second request, so cat is certainly running when the id
    // is reused, and its pid is known for the check at the end.
    auto spawned = s->next();
    ASSERT_TRUE(spawned);
    EXPECT_EQ(spawned->type, kSpawned);
    ASSERT_TRUE(s->spawn(5, sh("exit 0")));
    EXPECT_EQ(s->wait_exit(), (ExitStatus{true, 2, 0}));
    EXPECT_EQ(s->stderr_text(),
              "spawn server protocol error: frame 0x01 for id 5: spawn reuses the live id 5\n");
    // The cat sees its standard input end with the server.
    const auto pid = static_cast<pid_t>(spawned->json().at("pid").as_int64());
    EXPECT_TRUE(test_support::wait_until([&] { return !test_support::process_alive(pid); }));
}

TEST(SpawnServer, LargestRequestIsAccepted) {
    auto s = start_server();
    ASSERT_TRUE(s);
    // Stdin bytes for an id that was never spawned: read whole, dropped.
    ASSERT_TRUE(s->send(kStdin, 9, std::string(16'777'211, 'x')));
    // The payload of 16,777,211 bytes plus 5 for type and id makes 16,777,216, exactly the limit.
    // The pong shows that the server read past the frame and is still in step with the input.
    EXPECT_TRUE(until_pong(*s, 1).empty());
    EXPECT_EQ(s->stderr_text(), "");
}

TEST(SpawnServer, InputEndingAnywhereEndsCleanly) {
    const std::string spawn = request_frame(kSpawn, 4, test_support::spawn_payload(sh("exit 0")));
    // A frame is 4 bytes of length, 1 of type, 4 of id and then the payload. The cuts fall before
    // the first byte, inside the length, after it, inside the id, after the header at 9, inside
    // the payload, and one byte short of the end.
    const std::vector<size_t> cuts = {0, 2, 4, 6, 9, 12, spawn.size() - 1};
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        auto s = start_server();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->write(std::string_view(spawn).substr(0, cut)));
        s->close_stdin();
        // A frame cut off by the end of input is not a protocol error: the status is 0, not 2, and
        // nothing is reported.
        EXPECT_EQ(s->wait_exit(), (ExitStatus{true, 0, 0}));
        EXPECT_EQ(s->stderr_text(), "");
    }
}

TEST(SpawnServer, ParentClosingStdoutEndsTheServerWithStatusOne) {
    auto s = start_server();
    ASSERT_TRUE(s);
    s->close_stdout();
    // The ping gives the server something to write. The reported EPIPE and the ordinary exit show
    // that the write failed with an error instead of SIGPIPE ending the process.
    ASSERT_TRUE(s->send(kPing, 1));
    EXPECT_EQ(s->wait_exit(), (ExitStatus{true, 1, 0}));
    EXPECT_EQ(s->stderr_text(), "spawn server stdout failed: " + os_text(EPIPE) + "\n");
}

TEST(SpawnServer, StartUpAndInputFailuresEndTheServerWithStatusOne) {
    {
        // Started without start_server, which returns null when no hello arrives and would hide
        // the exit status and message checked here.
        auto s = SpawnServer::start({.stdout_closed = true});
        ASSERT_TRUE(s);
        EXPECT_EQ(s->wait_exit(), (ExitStatus{true, 1, 0}));
        EXPECT_EQ(s->stderr_text(), "spawn server cannot take stdout: " + os_text(EBADF) + "\n");
    }
    {
        // A directory as standard input: every read fails.
        auto s = SpawnServer::start({.stdin_path = "/"});
        ASSERT_TRUE(s);
        EXPECT_EQ(s->wait_exit(), (ExitStatus{true, 1, 0}));
        EXPECT_EQ(s->stderr_text(), "spawn server stdin failed: " + os_text(EISDIR) + "\n");
    }
}

TEST(SpawnServerDeathTest, APanicOnAnyThreadAborts) {
    // The statement runs in a separate process, so neither the hook nor the abort touches the test
    // runner. The join keeps the thread object from being destroyed while joinable, which would
    // call std::terminate and abort without the expected text.
    EXPECT_EXIT(
        {
            spawn_server::install_panic_hook();
            std::thread([] { panic::panic("broken invariant"); }).join();
        },
        testing::KilledBySignal(SIGABRT), "^spawn server panic: broken invariant\n$");
}

TEST(SpawnServer, ClosingStdinLeavesRunningChildrenAlone) {
    auto s = start_server();
    ASSERT_TRUE(s);
    std::vector<pid_t> pids;
    // Held while the server runs: orphans once it has gone, which anyone may
    // collect once they end.
    std::vector<test_support::HeldProcess> held;
    for (uint32_t id : {1u, 2u}) {
        ASSERT_TRUE(s->spawn(id, {.file = "/bin/sleep", .args = {"300"}}));
        auto e = s->next();
        ASSERT_TRUE(e);
        ASSERT_EQ(e->type, kSpawned);
        pids.push_back(static_cast<pid_t>(e->json().at("pid").as_int64()));
        // Taken while the server is still the parent, so that the later signal goes through the
        // held process and not through a bare number that may have been reused.
        held.push_back(test_support::HeldProcess::of_lineage(pids.back()));
    }
    s->close_stdin();
    // The 10 s allowed are far below the children's 300 s of sleep, so a server that waited for
    // its children would fail here.
    EXPECT_EQ(s->wait_exit(10s), (ExitStatus{true, 0, 0}));
    for (size_t i = 0; i < pids.size(); ++i) {
        // Checked after the server has gone; the kill that follows only keeps the sleepers from
        // outliving the test.
        EXPECT_TRUE(test_support::process_alive(pids[i]));
        (void)held[i].signal(SIGKILL);
    }
}

TEST(SpawnServer, InheritedIgnoredSigchldStillReportsExits) {
    auto s = start_server({.ignore_sigchld = true});
    ASSERT_TRUE(s);
    // With SIGCHLD ignored, the kernel discards the status of ended children and waiting for them
    // yields no exit code. Getting the 3 back shows that the inherited setting does not reach that
    // far.
    ASSERT_TRUE(s->spawn(1, sh("exit 3")));
    const auto c = collect(*s, 1);
    EXPECT_EQ(boost::json::serialize(c.exit), R"({"code":3,"signal":null})");
    EXPECT_EQ(s->stderr_text(), "");
}

// ---- Spawning ----

TEST(SpawnServer, SpawnFailures) {
    test_support::TempDir dir;
    // Mode 0644 has no execute bit for anyone, so running the file is refused with EACCES even for
    // root.
    write_file(dir / "plain", "#!/bin/sh\nexit 0\n", 0644);
    write_file(dir / "garbage", "\x01\x02\x03 not a program\n", 0755);
    write_file(dir / "empty", "", 0755);
    struct Case {
        const char *name;
        SpawnRequest request;
        std::string code;
        int err; // 0: errno null
        std::string message;
    };
    // Strings with a zero byte are built with an explicit length, since a plain literal would end
    // at the zero: "/bin/t", the zero and "rue" make 10. These cases have no errno and the code
    // UNKNOWN, while the others carry the system's error. A bad cwd is reported just like a bad
    // program, with its own errno.
    const std::vector<Case> cases = {
        {"missing", {.file = dir.path() + "/missing"}, "ENOENT", ENOENT, os_text(ENOENT)},
        {"empty name", {.file = ""}, "ENOENT", ENOENT, os_text(ENOENT)},
        {"missing along PATH", {.file = "vd-no-such-program"}, "ENOENT", ENOENT, os_text(ENOENT)},
        {"zero byte in file",
         {.file = std::string("/bin/t\0rue", 10)},
         "UNKNOWN",
         0,
         "nul byte found in provided data"},
        {"zero byte in argument",
         {.file = "/bin/true", .args = {std::string("a\0", 2)}},
         "UNKNOWN",
         0,
         "nul byte found in provided data"},
        {"zero byte in environment",
         {.file = "/bin/true", .env = {{{"K", std::string("v\0", 2)}}}},
         "UNKNOWN",
         0,
         "nul byte found in provided data"},
        {"zero byte in cwd",
         {.file = "/bin/true", .cwd = std::string("/\0", 2)},
         "UNKNOWN",
         0,
         "nul byte found in provided data"},
        {"no x bit", {.file = dir.path() + "/plain"}, "EACCES", EACCES, os_text(EACCES)},
        {"directory", {.file = dir.path()}, "EACCES", EACCES, os_text(EACCES)},
        {"unknown format", {.file = dir.path() + "/garbage"}, "ENOEXEC", ENOEXEC, os_text(ENOEXEC)},
        {"empty program", {.file = dir.path() + "/empty"}, "ENOEXEC", ENOEXEC, os_text(ENOEXEC)},
        {"missing cwd",
         {.file = "/bin/true", .cwd = dir.path() + "/gone"},
         "ENOENT",
         ENOENT,
         os_text(ENOENT)},
        {"cwd is a file",
         {.file = "/bin/true", .cwd = dir.path() + "/plain"},
         "ENOTDIR",
         ENOTDIR,
         os_text(ENOTDIR)},
        {"empty cwd", {.file = "/bin/true", .cwd = ""}, "ENOENT", ENOENT, os_text(ENOENT)},
    };
    auto s = start_server();
    ASSERT_TRUE(s);
    uint32_t id = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh id per case, starting at 101, keeps a late event of one case from being taken
        // for the next one's.
        ++id;
        ASSERT_TRUE(s->spawn(id, c.request));
        // Queued for a child that never starts: dropped with it.
        ASSERT_TRUE(s->send(kSignal, id, "SIGKILL"));
        ASSERT_TRUE(s->send(kStdin, id, "x"));
        const auto r = collect(*s, id);
        // Exactly one event: a failed start must not announce a spawned child first.
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].type, kFailed);
        // Nothing follows a failed spawn.
        EXPECT_TRUE(until_pong(*s, id).empty());
        const auto &j = r.failed;
        EXPECT_EQ(j.at("code").as_string(), c.code);
        if (c.err == 0) {
            EXPECT_TRUE(j.at("errno").is_null());
        } else {
            EXPECT_EQ(j.at("errno").as_int64(), c.err);
        }
        EXPECT_EQ(j.at("message").as_string(), c.message);
    }
    EXPECT_EQ(s->stderr_text(), "");
}

TEST(SpawnServer, PathSearchFollowsTheChildsEnvironment) {
    test_support::TempDir dir;
    for (const char *sub : {"good", "denied", "garbage", "cwd", "cwd/rel"})
        std::filesystem::create_directories(dir / sub);
    // The copies of vd-tool exit with different codes, so the status tells which one ran: 7 for
    // good, 9 for cwd/rel. The 8 of the denied copy is not expected in any case.
    write_file(dir / "good/vd-tool", "#!/bin/sh\nexit 7\n", 0755);
    write_file(dir / "denied/vd-tool", "#!/bin/sh\nexit 8\n", 0644);
    write_file(dir / "garbage/vd-tool", "\x01\x02 not a program\n", 0755);
    write_file(dir / "cwd/rel/vd-tool", "#!/bin/sh\nexit 9\n", 0755);
    const std::string good = dir.path() + "/good", denied = dir.path() + "/denied",
                      garbage = dir.path() + "/garbage";
    using Env = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char *name;
        std::string server_path;
        SpawnRequest request;
        std::string expect; // "exit N" or a code word
    };
    // The search uses the PATH the child will have, not the server's, and the last entry counts
    // when PATH is given twice. A refused file does not stop the search, but its EACCES outlasts
    // the ENOENT of later directories. A file of unknown format does stop it, although a good copy
    // follows. Relative entries are resolved from the child's cwd.
    const std::vector<Case> cases = {
        {"only in the child's PATH",
         "/usr/bin:/bin",
         {.file = "vd-tool", .env = Env{{"PATH", good}}},
         "exit 7"},
        {"only in the server's PATH",
         good + ":/usr/bin:/bin",
         {.file = "vd-tool", .env = Env{{"PATH", "/usr/bin:/bin"}}},
         "ENOENT"},
        {"inherited environment", good + ":/usr/bin:/bin", {.file = "vd-tool"}, "exit 7"},
        {"no PATH: the default path", good, {.file = "true", .env = Env{}}, "exit 0"},
        {"later PATH wins",
         "/usr/bin:/bin",
         {.file = "vd-tool", .env = Env{{"PATH", "/nowhere"}, {"PATH", good}}},
         "exit 7"},
        {"denied is kept",
         "/usr/bin",
         {.file = "vd-tool", .env = Env{{"PATH", denied + ":/nowhere"}}},
         "EACCES"},
        {"denied then found",
         "/usr/bin",
         {.file = "vd-tool", .env = Env{{"PATH", denied + ":" + good}}},
         "exit 7"},
        {"no shell retry, no next entry",
         "/usr/bin",
         {.file = "vd-tool", .env = Env{{"PATH", garbage + ":" + good}}},
         "ENOEXEC"},
        {"relative entry from the cwd",
         "/usr/bin",
         {.file = "vd-tool", .cwd = dir.path() + "/cwd", .env = Env{{"PATH", "rel"}}},
         "exit 9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The server's own PATH differs between cases, so each case starts a new server.
        auto s = start_server({.env = {{"PATH", c.server_path}}});
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->spawn(1, c.request));
        const auto r = collect(*s, 1);
        ASSERT_TRUE(r.ended);
        if (c.expect.starts_with("exit ")) {
            ASSERT_FALSE(r.exit.empty()) << boost::json::serialize(r.failed);
            // The number begins after the 5 characters of "exit ", so "exit 7" gives 7.
            EXPECT_EQ(r.exit.at("code").as_int64(), std::stoi(c.expect.substr(5)));
        } else {
            ASSERT_FALSE(r.failed.empty()) << boost::json::serialize(r.exit);
            EXPECT_EQ(r.failed.at("code").as_string(), c.expect);
        }
    }
}

TEST(SpawnServer, ExitEvents) {
    struct Case {
        const char *name;
        std::string script;
        std::string exit;
    };
    // The number $$ is the shell's own pid, so the direct child dies of the signal and nothing
    // translates it into a status such as 137. Exactly one of code and signal is non-null, and
    // signals without a name are reported by number.
    const std::vector<Case> cases = {
        {"status 3", "exit 3", R"({"code":3,"signal":null})"},
        {"status 255", "exit 255", R"({"code":255,"signal":null})"},
        {"SIGKILL", "kill -KILL $$", R"({"code":null,"signal":"SIGKILL"})"},
        {"SIGTERM", "kill -TERM $$", R"({"code":null,"signal":"SIGTERM"})"},
        {"signal 16 has no name", "kill -16 $$", R"({"code":null,"signal":"SIG16"})"},
        {"SIGPWR has no name", "kill -30 $$", R"({"code":null,"signal":"SIG30"})"},
    };
    auto s = start_server();
    ASSERT_TRUE(s);
    uint32_t id = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s->spawn(++id, sh(c.script)));
        const auto r = collect(*s, id);
        ASSERT_TRUE(r.pid);
        EXPECT_EQ(boost::json::serialize(r.exit), c.exit);
    }
}

TEST(SpawnServer, SignalNamesOutsideTheTableAreIgnored) {
    auto s = start_server();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->spawn(1, {.file = "/bin/cat", .stdin_piped = true}));
    // Names match exactly: case, prefix and a trailing blank matter, numbers are not accepted, and
    // SIGSTOP is refused though it is a real signal. The second string is the name as the server
    // logs it, with control characters escaped and the invalid byte 0xff replaced by U+FFFD, whose
    // UTF-8 form is ef bf bd.
    const std::vector<std::pair<std::string, std::string>> ignored = {
        {"sigterm", R"("sigterm")"},   {"TERM", R"("TERM")"},
        {"SIGTERM ", R"("SIGTERM ")"}, {"15", R"("15")"},
        {"\x1b", R"("\u{1b}")"},       {"SIG\xffTERM", "\"SIG\xef\xbf\xbdTERM\""},
        {"SIGSTOP", R"("SIGSTOP")"},
    };
    std::string expected;
    for (const auto &[name, quoted] : ignored) {
        ASSERT_TRUE(s->send(kSignal, 1, name));
        expected += "spawn server ignored kill with unknown signal " + quoted + "\n";
    }
    auto spawned = s->next();
    ASSERT_TRUE(spawned && spawned->type == kSpawned);
    // The child is still there: nothing precedes the pong.
    EXPECT_TRUE(until_pong(*s, 50).empty());
    // Compared only after the pong, when the server has dealt with the names sent ahead of the
    // ping.
    EXPECT_EQ(s->stderr_text(), expected);
    ASSERT_TRUE(s->send(kSignal, 1, "SIGTERM"));
    EXPECT_EQ(boost::json::serialize(collect(*s, 1).exit), R"({"code":null,"signal":"SIGTERM"})");
    // Requests for an id that has ended, or never existed, do nothing.
    for (uint8_t type : {kStdin, kClose, kSignal, kPause, kResume, kStop})
        ASSERT_TRUE(s->send(type, 1, type == kSignal ? "SIGKILL" : kStdoutSel));
    ASSERT_TRUE(s->send(kSignal, 404, "SIGKILL"));
    EXPECT_TRUE(until_pong(*s, 51).empty());
    // Known signal names sent to an id that is gone add no line; the text is still that of the
    // unknown names.
    EXPECT_EQ(s->stderr_text(), expected);
}

TEST(SpawnServer, TheChildsView) {
    test_support::TempDir dir;
    // The server starts with what this process ignores and SIGPIPE; its
    // child gets SIGPIPE back at its default and every other signal as the
    // server found it, the C library's internal ones included.
    const uint64_t ignored =
        test_support::ignored_signals(::getpid()) & ~(uint64_t{1} << (SIGPIPE - 1));
    auto s = start_server();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->spawn(1, {.file = self_exe(),
                             .cwd = dir.path(),
                             .env = {{{"VD_SPAWN_PROBE", "view"},
                                      {"B", "first"},
                                      {"A", "x=y"},
                                      {"B", "second"},
                                      {"EMPTY", ""}}}}));
    const auto r = collect(*s, 1);
    EXPECT_EQ(boost::json::serialize(r.exit), R"({"code":0,"signal":null})");
    // The environment arrives sorted by name, with the last value of B, an empty value kept, and
    // "x=y" intact after the first equals sign. The path is made canonical because getcwd reports
    // it with symbolic links resolved. Descriptors 0, 1 and 2 alone show that none of the server's
    // pipes leaks into the child.
    EXPECT_EQ(r.out, "cwd=" + std::filesystem::canonical(dir.path()).string() +
                         "\n"
                         "sigpipe=default\n"
                         "ignored=" +
                         hex(ignored) +
                         "\n"
                         "blocked=0\n"
                         "same-group=yes\n"
                         "fds=0,1,2,\n"
                         "env=A=x=y\n"
                         "env=B=second\n"
                         "env=EMPTY=\n"
                         "env=VD_SPAWN_PROBE=view\n");
}

// ---- Streams ----

TEST(SpawnServer, LargeOutputArrivesInOrderInBoundedEvents) {
    auto s = start_server();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->spawn(1, emit_request(100'000, 0, 5)));
    const auto r = collect(*s, 1);
    // 100,000 bytes exceed the 65,536 an event may carry, so at least two data events are needed,
    // plus spawned and exit: four. Asserting it first also keeps front and back valid.
    ASSERT_GE(r.events.size(), 4u);
    EXPECT_EQ(r.events.front().type, kSpawned);
    EXPECT_EQ(r.events.back().type, kExit);
    size_t data_events = 0;
    // Skips the first and last event. Writing i + 1 < size avoids subtracting from an unsigned
    // size.
    for (size_t i = 1; i + 1 < r.events.size(); ++i) {
        EXPECT_EQ(r.events[i].type, kOut);
        EXPECT_GE(r.events[i].payload.size(), 1u);
        EXPECT_LE(r.events[i].payload.size(), 65'536u);
        ++data_events;
    }
    EXPECT_GE(data_events, 2u);
    // Compared as a truth value, so a mismatch does not print 100,000 bytes twice.
    EXPECT_TRUE(r.out == pattern(100'000, 5));
    EXPECT_EQ(boost::json::serialize(r.exit), R"({"code":0,"signal":null})");
}

TEST(SpawnServer, StandardErrorHasItsOwnEvents) {
    auto s = start_server();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->spawn(1, sh("echo oops >&2; echo fine")));
    const auto r = collect(*s, 1);
    // The two streams are checked separately, because events from two different pipes have no
    // promised order between them.
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(r.out, "fine\n");
}

TEST(SpawnServer, StdinSentBeforeTheChildExistsIsDeliveredInOrder) {
    auto s = start_server();
    ASSERT_TRUE(s);
    // A million bytes are far more than a pipe holds by default, so the server has to go on
    // feeding cat while it forwards cat's output.
    const std::string big = pattern(1'000'000, 9);
    // One write: spawn, stdin, stdin, close, all before the process exists.
    ASSERT_TRUE(s->write(
        request_frame(kSpawn, 1,
                      test_support::spawn_payload({.file = "/bin/cat", .stdin_piped = true})) +
        request_frame(kStdin, 1, "head ") + request_frame(kStdin, 1, "") +
        request_frame(kStdin, 1, big) + request_frame(kClose, 1, "") +
        request_frame(kStdin, 1, "after close")));
    const auto r = collect(*s, 1);
    // The empty stdin frame adds nothing and does not end the input; only the close request does.
    // The text after the close is missing from the output, and cat ends normally because it saw
    // the end of its input.
    EXPECT_TRUE(r.out == "head " + big);
    EXPECT_EQ(boost::json::serialize(r.exit), R"({"code":0,"signal":null})");
}

TEST(SpawnServer, WithoutThePipedFlagStdinIsEmpty) {
    auto s = start_server();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->spawn(1, {.file = "/bin/cat"}));
    ASSERT_TRUE(s->send(kStdin, 1, "ignored"));
    ASSERT_TRUE(s->send(kClose, 1));
    const auto r = collect(*s, 1);
    // cat ends at once with nothing to copy: the stdin bytes were dropped, and neither request is
    // an error for a child without a pipe.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(boost::json::serialize(r.exit), R"({"code":0,"signal":null})");
}

TEST(SpawnServer, PausedStreamHoldsTheExitUntilResumed) {
    auto s = start_server();
    ASSERT_TRUE(s);
    // Paused while the child is still pending. The child writes only once
    // the pong has shown the pause taken: the server's worker may start it
    // before the pause that came in the same write is read.
    test_support::TempDir dir;
    const std::string go = (dir / "go").string();
    ASSERT_TRUE(s->write(
        request_frame(kSpawn, 1,
                      test_support::spawn_payload(
                          sh("while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo held"))) +
        request_frame(kPause, 1, kStdoutSel)));
    auto spawned = s->next();
    ASSERT_TRUE(spawned);
    ASSERT_EQ(spawned->type, kSpawned);
    const int64_t pid = spawned->json().at("pid").as_int64();
    // The pong proves that the pause has been read, and the empty list that nothing else came.
    // Only then is the file created that lets the script go on to its echo.
    EXPECT_TRUE(until_pong(*s, 8).empty());
    write_file(go, "", 0644);
    // The child has ended (a zombie nobody collected) and no event came.
    ASSERT_TRUE(test_support::wait_until([&] { return is_zombie(pid); }));
    // With the output stream paused and not yet read to its end, the exit must be held back;
    // otherwise it would overtake the text "held".
    EXPECT_TRUE(until_pong(*s, 9).empty());
    ASSERT_TRUE(s->send(kResume, 1, kStdoutSel));
    const auto r = collect(*s, 1);
    EXPECT_EQ(r.out, "held\n");
    EXPECT_EQ(boost::json::serialize(r.exit), R"({"code":0,"signal":null})");
}

TEST(SpawnServer, StoppedStreamDropsOutputAndTheWriterMeetsSigpipe) {
    auto s = start_server();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->spawn(1, {.file = "/usr/bin/yes"}));
    ASSERT_TRUE(s->send(kStop, 1, kStdoutSel));
    // yes writes without end, so the exit can only come from SIGPIPE after the server closed its
    // reading end. Output sent before the stop was taken may still arrive and is not checked.
    const auto r = collect(*s, 1);
    EXPECT_EQ(boost::json::serialize(r.exit), R"({"code":null,"signal":"SIGPIPE"})");
}

TEST(SpawnServer, ResumeAfterStopLeavesTheStreamEnded) {
    auto s = start_server();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(
        request_frame(kSpawn, 1,
                      test_support::spawn_payload(sh("read x; echo err >&2; echo out", true))) +
        request_frame(kPause, 1, kStdoutSel) + request_frame(kStop, 1, kStdoutSel) +
        request_frame(kResume, 1, kStdoutSel)));
    // The flags are set once the pong is back; only then may the child write.
    (void)until_pong(*s, 9);
    // The script waits in "read x" until this line arrives, which keeps both echoes behind the
    // pause, stop and resume.
    ASSERT_TRUE(s->send(kStdin, 1, "go\n"));
    const auto r = collect(*s, 1);
    // Resuming does not reopen a stopped stream: "out" is lost, while standard error, which was
    // not selected, still gets through.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "err\n");
    // Writing to the closed pipe may kill the shell or just make its echo fail, so both ends are
    // accepted. The null test must come first, as as_string throws on a null value.
    EXPECT_TRUE(r.exit.at("signal").is_null() || r.exit.at("signal").as_string() == "SIGPIPE");
}

TEST(SpawnServer, BackgroundProcessHoldingStdoutDelaysTheExit) {
    auto s = start_server();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->spawn(1, sh("sleep 300 & echo $!")));
    auto spawned = s->next();
    ASSERT_TRUE(spawned && spawned->type == kSpawned);
    const int64_t pid = spawned->json().at("pid").as_int64();
    std::string out;
    // The number may arrive in pieces, so events are joined until the newline shows that it is
    // complete.
    while (out.find('\n') == std::string::npos) {
        auto e = s->next();
        ASSERT_TRUE(e);
        ASSERT_EQ(e->type, kOut);
        out += e->payload;
    }
    const pid_t background = std::stoi(out);
    // An orphan once its shell ends, which anyone may collect: held, never
    // signalled by its number.
    const auto held = test_support::HeldProcess::of_lineage(background);
    ASSERT_TRUE(test_support::wait_until([&] { return is_zombie(pid); }));
    // The shell is dead, but sleep inherited its standard output and keeps the pipe open, so the
    // stream has not ended and the exit is withheld.
    EXPECT_TRUE(until_pong(*s, 9).empty());
    EXPECT_TRUE(held.signal(SIGKILL)) << "the background process " << background << " is gone";
    // Killing sleep closes the last writing end. The exit that follows carries the shell's status
    // 0, not the signal that ended sleep.
    EXPECT_EQ(boost::json::serialize(collect(*s, 1).exit), R"({"code":0,"signal":null})");
}

TEST(SpawnServer, ManyChildrenKeepTheirOrderAndIdsAreReusable) {
    // A fixed seed makes ids, sizes and codes the same in each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    std::set<uint32_t> ids;
    // The set drops duplicates, so the loop runs until there are 24 distinct ids rather than
    // drawing 24 times.
    while (ids.size() < 24)
        ids.insert(static_cast<uint32_t>(rng()));
    struct Want {
        uint64_t bytes;
        int code;
        uint32_t seed;
    };
    std::map<uint32_t, Want> want;
    auto s = start_server();
    ASSERT_TRUE(s);
    std::string requests;
    for (uint32_t id : ids) {
        // The braces evaluate their values from left to right, so the draws are assigned in a
        // fixed order. Sizes run from 0 to 299,999; a child without output is possible.
        const Want w{rng() % 300'000, static_cast<int>(rng() % 256),
                     static_cast<uint32_t>(rng() % 1000)};
        want[id] = w;
        requests += request_frame(
            kSpawn, id, test_support::spawn_payload(emit_request(w.bytes, w.code, w.seed)));
    }
    ASSERT_TRUE(s->write(requests));

    // Per id: 0 nothing yet, 1 spawned, then (exit, spawned again at once)
    // 2, spawned again 3, exited again 4.
    std::map<uint32_t, std::string> out;
    std::map<uint32_t, int> stage;
    size_t finished = 0;
    while (finished < ids.size()) {
        auto e = s->next(120s);
        ASSERT_TRUE(e) << "after " << finished << " children";
        ASSERT_TRUE(ids.count(e->id)) << e->id;
        // The first use of an id creates its stage as 0. An id then goes 0, 1 at spawned, 2 when
        // its exit is checked and the id reused, 3 at the second spawned and 4 at the second exit.
        auto &st = stage[e->id];
        switch (e->type) {
        case kSpawned:
            ASSERT_TRUE(st == 0 || st == 2) << st;
            ++st;
            break;
        case kOut:
            // Output is legal only between the first spawned event and the first exit; the second
            // child is "exit 0" and writes nothing.
            ASSERT_EQ(st, 1);
            out[e->id] += e->payload;
            break;
        case kExit: {
            ASSERT_TRUE(st == 1 || st == 3) << st;
            if (st == 3) {
                EXPECT_EQ(e->payload, R"({"code":0,"signal":null})");
                st = 4;
                ++finished;
                break;
            }
            const auto &w = want[e->id];
            // The exit must come after the last data event, so the output is already complete
            // here.
            EXPECT_TRUE(out[e->id] == pattern(w.bytes, w.seed)) << e->id;
            EXPECT_EQ(e->json().at("code").as_int64(), w.code);
            // The id is free again the moment its exit arrives.
            ASSERT_TRUE(s->spawn(e->id, sh("exit 0")));
            st = 2;
            break;
        }
        default:
            FAIL() << "event type " << int(e->type);
        }
    }
}

// ---- Back-pressure ----

namespace {

// The line reads like "VmRSS:   1234 kB": the number starts after 6 characters, stoull skips the
// blanks and stops at the unit, and the factor turns kB into bytes. Gives 0 when the process is
// gone.
uint64_t rss_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Names the kernel function the process is sleeping in. The result is empty when the file cannot
// be read.
std::string wchan(int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string s;
    std::getline(in, s);
    return s;
}

// True once `pid` has stayed blocked writing into a full pipe for a while:
// nothing is reading its output any more.
bool stays_blocked_on_pipe(int64_t pid) {
    // Counts matching polls in a row; a single look elsewhere resets it to 0. One match is not
    // enough, because a writer also blocks briefly whenever its reader is a little behind.
    int seen = 0;
    return test_support::wait_until(
        [&] {
            // "pipe_write" or "anon_pipe_write", by kernel version.
            seen = wchan(pid).ends_with("pipe_write") ? seen + 1 : 0;
            return seen >= 40;
        },
        60s);
}

} // namespace

TEST(SpawnServer, AParentThatStopsReadingHoldsTheChildUp) {
    auto s = start_server();
    ASSERT_TRUE(s);
    const uint64_t total = 96ull << 20;
    // Taken before the child starts, as the base from which the growth under load is measured.
    const uint64_t rss_before = rss_bytes(s->pid());
    ASSERT_TRUE(s->spawn(1, emit_request(total, 0, 77)));
    auto spawned = s->next();
    ASSERT_TRUE(spawned && spawned->type == kSpawned);
    const int64_t child = spawned->json().at("pid").as_int64();

    // Nobody reads: the child ends up blocked on its full pipe.
    ASSERT_TRUE(stays_blocked_on_pipe(child));
    const uint64_t rss_held = rss_bytes(s->pid());
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer keeps a shadow of every byte the buffers touched.
    (void)rss_before;
    (void)rss_held;
#else
    // The child has 96 MiB to send, so a server that went on reading would grow by about that
    // much. The bound of 40 MiB leaves room for its buffers but not for the whole output.
    EXPECT_LT(rss_held, rss_before + (40ull << 20)) << rss_before << " -> " << rss_held;
#endif

    // Control requests are still served meanwhile.
    ASSERT_TRUE(s->spawn(2, sh("exit 4")));
    ASSERT_TRUE(s->send(kPing, 3));

    std::string out;
    bool pong = false, exit2 = false;
    // Reads everything until child 1 exits. The events of child 2 and the pong arrive somewhere
    // among the data, so they are noted before the id filter drops them.
    for (;;) {
        auto e = s->next(120s);
        ASSERT_TRUE(e);
        if (e->type == kPong) pong = true;
        if (e->id == 2 && e->type == kExit) exit2 = true;
        if (e->id != 1) continue;
        if (e->type == kOut) out += e->payload;
        if (e->type == kExit) break;
    }
    // The loop stops at child 1's exit, so both flags being set means that the control requests
    // were served before the large output was done.
    EXPECT_TRUE(pong);
    EXPECT_TRUE(exit2);
    // Checked first, so that lost or repeated data is reported as a short size mismatch before the
    // contents are compared.
    ASSERT_EQ(out.size(), total);
    EXPECT_TRUE(out == pattern(total, 77));
}

TEST(SpawnServer, PongFollowsEveryEarlierEvent) {
    auto s = start_server();
    ASSERT_TRUE(s);
    // Less than the data bound: all of it gets queued while the parent
    // reads nothing.
    const uint64_t total = 6ull << 20;
    ASSERT_TRUE(s->spawn(1, emit_request(total, 0, 3)));
    auto spawned = s->next();
    ASSERT_TRUE(spawned && spawned->type == kSpawned);
    // The pid serves to watch /proc: its entry outlives the child's end as a zombie and vanishes
    // only when the server has collected it.
    const auto child = spawned->json().at("pid").as_int64();
    // Reaped: both output streams have ended, every data event is queued.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return !std::filesystem::exists("/proc/" + std::to_string(child)); }, 60s));
    ASSERT_TRUE(s->send(kPing, 5));
    std::string out;
    std::string exit; // the exit may be queued before or after the ping
    for (;;) {
        auto e = s->next(60s);
        ASSERT_TRUE(e);
        // Stops at the pong, so `out` holds only the data that came ahead of it; the comparison
        // below then fails if the pong overtook a single data event.
        if (e->type == kPong) break;
        if (e->type == kOut) out += e->payload;
        if (e->type == kExit) exit = e->payload;
    }
    EXPECT_TRUE(out == pattern(total, 3));
    // If the exit was queued after the pong, it is read now; in either order its content must be
    // the same.
    if (exit.empty()) exit = boost::json::serialize(collect(*s, 1).exit);
    EXPECT_EQ(exit, R"({"code":0,"signal":null})");
}

} // namespace spawn_server_test
