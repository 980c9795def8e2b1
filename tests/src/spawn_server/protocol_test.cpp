// The spawn server's codec over memory: frames, decoders, events and the
// texts the parent and its logs match byte for byte.
#include "spawn_server/launch.h"
#include "spawn_server/protocol.h"
#include "support/spawn_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace protocol_test {

namespace wire = spawn_server::protocol;
using test_support::le32;
using test_support::request_frame;
using test_support::spawn_payload;
using test_support::SpawnRequest;

namespace {

// Reads every frame of `bytes`, cut into reads of `chunk` bytes.
struct ReadAll {
    // Whole frames only, in stream order: a frame the input breaks off inside is never added.
    std::vector<wire::Frame> frames;
    // The result that stopped the reading, so its status is never Frame: End when the bytes ran
    // out, ProtocolError with its message when a frame was refused.
    wire::ReadResult last;
};
// The default `chunk` leaves the input uncut. Callers pass temporaries for `bytes` and look at the
// frames after those are gone, so a Frame's payload has to own its bytes.
ReadAll read_all(std::string_view bytes, size_t chunk = SIZE_MAX) {
    wire::MemorySource source(bytes, chunk);
    wire::Input input(source);
    ReadAll out;
    for (;;) {
        wire::Frame f;
        out.last = wire::read_frame(input, f);
        // `out.last` is set before this test, so the caller also gets the result that ended the
        // loop, not just the frames before it.
        if (out.last.status != wire::ReadStatus::Frame) return out;
        out.frames.push_back(std::move(f));
    }
}

} // namespace

// Parents match these events as bytes, so each case compares a whole frame, header included,
// rather than parsed JSON. A change in key order, spacing or escaping fails here.
TEST(SpawnProtocol, EventsAreCompactJsonWithSortedKeys) {
    struct Case {
        const char *name;
        std::string frame;
        uint8_t type;
        uint32_t id;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"hello", wire::hello_event(812), 0x81, 0, R"({"pid":812,"protocol":1})"},
        {"spawned", wire::spawned_event(7, 4242), 0x82, 7, R"({"pid":4242})"},
        {"spawn failed with errno",
         wire::spawn_failed_event(9, "ENOENT", 2, "No such file or directory (os error 2)"), 0x83,
         9, R"j({"code":"ENOENT","errno":2,"message":"No such file or directory (os error 2)"})j"},
        {"spawn failed without errno",
         wire::spawn_failed_event(9, "UNKNOWN", std::nullopt, wire::kNulByteMessage), 0x83, 9,
         R"({"code":"UNKNOWN","errno":null,"message":"nul byte found in provided data"})"},
        {"message escapes, non-ASCII raw",
         wire::spawn_failed_event(1, "UNKNOWN", std::nullopt, "a\"b\\c\n\x01 \xc3\xa9"), 0x83, 1,
         "{\"code\":\"UNKNOWN\",\"errno\":null,\"message\":\"a\\\"b\\\\c\\n\\u0001 \xc3\xa9\"}"},
        {"exit code", wire::exit_event(3, 3, std::nullopt), 0x86, 3, R"({"code":3,"signal":null})"},
        {"exit signal", wire::exit_event(3, std::nullopt, "SIGKILL"), 0x86, 3,
         R"({"code":null,"signal":"SIGKILL"})"},
        {"exit unknown", wire::exit_event(3, std::nullopt, std::nullopt), 0x86, 3,
         R"({"code":null,"signal":null})"},
        {"pong", wire::pong_event(77), 0x87, 77, ""},
        {"largest id", wire::pong_event(0xffffffffu), 0x87, 0xffffffffu, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The length counts the type byte, the four id bytes and the payload, but not itself. The
        // hello payload above is 24 bytes, so its frame starts with 29 as a little-endian u32,
        // then 0x81, then an id of 0.
        EXPECT_EQ(c.frame, le32(static_cast<uint32_t>(5 + c.payload.size())) +
                               std::string(1, static_cast<char>(c.type)) + le32(c.id) + c.payload);
    }
}

// A length must lie between 5 (type and id, no payload) and 16777216. A bad length is refused on
// its own: "length 0" has nothing after it and is still a ProtocolError, not an End. Input that
// stops inside a frame with a good length is an End with no message.
TEST(SpawnProtocol, FrameReaderLimitsAndTypes) {
    struct Case {
        const char *name;
        std::string bytes;
        wire::ReadStatus status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"length 4", le32(4) + "\x08" + le32(1), wire::ReadStatus::ProtocolError,
         "frame length 4 is shorter than its type and id"},
        {"length 0", le32(0), wire::ReadStatus::ProtocolError,
         "frame length 0 is shorter than its type and id"},
        {"length 16777217", le32(16'777'217), wire::ReadStatus::ProtocolError,
         "frame length 16777217 exceeds the 16777216-byte limit"},
        {"length u32 max", le32(0xffffffffu), wire::ReadStatus::ProtocolError,
         "frame length 4294967295 exceeds the 16777216-byte limit"},
        {"type 0x00", request_frame(0x00, 1, "x"), wire::ReadStatus::ProtocolError,
         "unknown frame type 0x00"},
        {"type 0x09", request_frame(0x09, 1, "x"), wire::ReadStatus::ProtocolError,
         "unknown frame type 0x09"},
        {"type 0xff", request_frame(0xff, 1, "x"), wire::ReadStatus::ProtocolError,
         "unknown frame type 0xff"},
        {"empty input", "", wire::ReadStatus::End, ""},
        {"two bytes of a length", le32(5).substr(0, 2), wire::ReadStatus::End, ""},
        {"inside type and id", le32(5) + "\x08\x01", wire::ReadStatus::End, ""},
        {"inside the payload", le32(9) + "\x02" + le32(1) + "ab", wire::ReadStatus::End, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = read_all(c.bytes);
        EXPECT_TRUE(r.frames.empty());
        EXPECT_EQ(r.last.status, c.status);
        EXPECT_EQ(r.last.message, c.message);
    }
}

TEST(SpawnProtocol, LargestRequestIsAccepted) {
    // 16,777,211 bytes of payload and 5 of type and id make exactly the limit of 16,777,216; the
    // case of one more is refused in FrameReaderLimitsAndTypes.
    const std::string payload(16'777'211, 'z');
    const auto r = read_all(request_frame(0x02, 5, payload));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].payload, payload);
    EXPECT_EQ(r.last.status, wire::ReadStatus::End);
}

// Every frame starts with nine bytes: four of length, one of type, four of id. Chunks of 1, 2 and
// 3 cut inside the length, 5 cuts inside the id, and 9 ends exactly with the first frame, whose
// payload is empty.
TEST(SpawnProtocol, AnySplitReadsTheSameFramesAndAnyCutEndsCleanly) {
    const std::string stream =
        request_frame(0x08, 77, "") + request_frame(0x01, 3, spawn_payload({.file = "/bin/true"})) +
        request_frame(0x02, 3, std::string(300, 'q')) + request_frame(0x04, 3, "SIGTERM");
    const auto whole = read_all(stream);
    // The number is pinned here because the loop below only compares two readings, which would
    // also agree if both lost the same frame.
    ASSERT_EQ(whole.frames.size(), 4u);
    for (size_t chunk : {1u, 2u, 3u, 5u, 9u, 64u}) {
        SCOPED_TRACE(chunk);
        const auto r = read_all(stream, chunk);
        ASSERT_EQ(r.frames.size(), whole.frames.size());
        for (size_t i = 0; i < r.frames.size(); ++i) {
            EXPECT_EQ(r.frames[i].type, whole.frames[i].type);
            EXPECT_EQ(r.frames[i].id, whole.frames[i].id);
            EXPECT_EQ(r.frames[i].payload, whole.frames[i].payload);
        }
    }
    // Input ending anywhere, inside a frame or between two, is a plain end.
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        // A cut of 0 is empty input, and a cut of 9 leaves one whole frame and then nothing; both
        // must end like a cut inside a frame. The full length is left out, as the loop above
        // covers it.
        const auto r = read_all(std::string_view(stream).substr(0, cut), 7);
        ASSERT_EQ(r.last.status, wire::ReadStatus::End) << cut;
    }
}

// The fields come in a fixed order: flags, file, cwd if bit 0x02 is set, argument count,
// arguments, then environment count and pairs if bit 0x04 is set. Strings carry a u32 length in
// front. Each truncated case stops at one of these, and the detail names the field the decoder was
// in.
TEST(SpawnProtocol, SpawnPayloadDecoding) {
    const std::string file = le32(3) + "abc";
    struct Case {
        const char *name;
        std::string payload;
        std::string detail;
    };
    // Zero flags are written std::string(1, '\0'), since a "\0" literal would convert to an empty
    // string. The huge counts have no data behind them and must be refused at the first missing
    // item, so a count can't be taken as a size to reserve. Without bit 0x04, a trailing le32(0)
    // is four surplus bytes, not an environment count of zero.
    const std::vector<Case> cases = {
        {"empty", "", "spawn payload ends inside the flags"},
        {"flags 0x08", "\x08", "spawn flags 0x08 set unknown bits"},
        {"flags 0xff", "\xff", "spawn flags 0xff set unknown bits"},
        {"no file", std::string(1, '\0'), "spawn payload ends inside the file"},
        {"short file", std::string(1, '\0') + le32(4) + "abc",
         "spawn payload ends inside the file"},
        {"cwd bit, ends after the file", "\x02" + file, "spawn payload ends inside the cwd"},
        {"no argument count", std::string(1, '\0') + file,
         "spawn payload ends inside the argument count"},
        {"4,000,000,000 arguments", std::string(1, '\0') + file + le32(4'000'000'000u),
         "spawn payload ends inside an argument"},
        {"no environment count", "\x04" + file + le32(0),
         "spawn payload ends inside the environment count"},
        {"huge environment count", "\x04" + file + le32(0) + le32(0xffffffffu),
         "spawn payload ends inside an environment key"},
        {"key without value", "\x04" + file + le32(0) + le32(1) + le32(1) + "K",
         "spawn payload ends inside an environment value"},
        {"one trailing byte", std::string(1, '\0') + file + le32(0) + "x",
         "spawn payload has 1 trailing bytes"},
        {"trailing bytes without env bit", std::string(1, '\0') + file + le32(0) + le32(0),
         "spawn payload has 4 trailing bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = wire::decode_spawn(c.payload);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.detail(), c.detail);
    }
}

// The requests hold what a careless codec would lose: an empty cwd as against none, an environment
// with one empty pair as against none, the key K twice in order, a NUL inside an argument, and a
// file name that isn't UTF-8.
TEST(SpawnProtocol, SpawnPayloadRoundTrip) {
    const std::vector<SpawnRequest> requests = {
        {.file = "/bin/true"},
        {.file = "", .args = {"", "a b"}, .cwd = "", .env = {{{"", ""}}}, .stdin_piped = true},
        {.file = "prog",
         .args = {"one", std::string("t\0o", 3)},
         .env = {{{"K", "1"}, {"K", "2"}, {"PATH", "/x"}}}},
        {.file = "\xff\xfe", .cwd = "/tmp"},
    };
    for (const auto &r : requests) {
        SCOPED_TRACE(r.file);
        // The encoded payload is a temporary that dies with this statement, so the decoded request
        // must keep copies of its strings, not views.
        const auto d = wire::decode_spawn(spawn_payload(r));
        ASSERT_TRUE(d) << d.detail();
        EXPECT_EQ(d->file, r.file);
        EXPECT_EQ(d->args, r.args);
        EXPECT_EQ(d->cwd, r.cwd);
        EXPECT_EQ(d->env, r.env);
        EXPECT_EQ(d->stdin_piped, r.stdin_piped);
    }
}

// A selector is exactly one byte, 1 for stream 0 or 2 for stream 1. The refusal lists the bytes it
// got in decimal, so an empty payload shows as [].
TEST(SpawnProtocol, StreamSelectors) {
    struct Case {
        std::string payload;
        int stream; // -1: refused
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"\x01", 0, ""},
        {"\x02", 1, ""},
        {"", -1, "bad stream selector []"},
        {"\x03", -1, "bad stream selector [3]"},
        {std::string(1, '\0'), -1, "bad stream selector [0]"},
        {"\x01\x02", -1, "bad stream selector [1, 2]"},
        {"\xff", -1, "bad stream selector [255]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(wire::byte_list(c.payload));
        const auto d = wire::decode_selector(c.payload);
        if (c.stream < 0) {
            ASSERT_FALSE(d);
            EXPECT_EQ(d.detail(), c.detail);
        } else {
            ASSERT_TRUE(d);
            EXPECT_EQ(*d, c.stream);
        }
    }
    EXPECT_EQ(wire::frame_error(0x05, 7, "bad stream selector [3]"),
              "frame 0x05 for id 7: bad stream selector [3]");
}

// The lookup by name is exact: lower case, a missing SIG, a stray space or a number finds nothing.
// Real signals such as SIGSTOP and SIGCHLD are left out of the table too.
TEST(SpawnProtocol, SignalNamesUseLinuxNumbers) {
    struct Case {
        std::string name;
        int number; // 0: not in the table
    };
    const std::vector<Case> cases = {
        {"SIGTERM", 15}, {"SIGKILL", 9}, {"SIGBUS", 7},   {"SIGUSR1", 10}, {"SIGUSR2", 12},
        {"SIGIO", 29},   {"SIGSYS", 31}, {"SIGPIPE", 13}, {"SIGPROF", 27}, {"SIGVTALRM", 26},
        {"sigterm", 0},  {"TERM", 0},    {"SIGTERM ", 0}, {" SIGTERM", 0}, {"15", 0},
        {"SIGSTOP", 0},  {"SIGCHLD", 0}, {"SIGWINCH", 0}, {"SIGPWR", 0},   {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 0 can stand for "not found" because no signal has that number.
        EXPECT_EQ(wire::signal_number(c.name).value_or(0), c.number);
    }
    // The other direction always yields a text: a number without a name becomes "SIG" and its
    // digits, as 16 becomes SIG16. SIGRTMIN is a run-time value in glibc, so the expected text is
    // computed from it.
    const std::vector<std::pair<int, std::string>> exits = {
        {SIGKILL, "SIGKILL"}, {SIGSEGV, "SIGSEGV"},
        {SIGIO, "SIGIO"},     {16, "SIG16"},
        {30, "SIG30"},        {SIGRTMIN + 1, "SIG" + std::to_string(SIGRTMIN + 1)},
    };
    for (const auto &[number, text] : exits)
        EXPECT_EQ(wire::exit_signal_text(number), text);
}

TEST(SpawnProtocol, UnknownSignalLineQuotesTheName) {
    struct Case {
        std::string payload;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"sigterm", R"("sigterm")"},
        {"SIGTERM ", R"("SIGTERM ")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\0\x1b\x7f", 3), R"("\u{0}\u{1b}\u{7f}")"},
        {"\xc2\x85\xc2\x9f\xc2\xa0", "\"\\u{85}\\u{9f}\xc2\xa0\""},
        {"SIG\xffTERM", "\"SIG\xef\xbf\xbdTERM\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(wire::unknown_signal_line(wire::decode_signal_name(c.payload)),
                  "spawn server ignored kill with unknown signal " + c.quoted + "\n");
    }
}

// An errno outside the known words, here EBADF, gives UNKNOWN. An error built from a kind and a
// text is judged by its kind: NotFound gives ENOENT, while InvalidInput, used for the NUL byte
// message, gives UNKNOWN.
TEST(SpawnProtocol, CodeWords) {
    struct Case {
        error::Error error;
        std::string word;
    };
    const std::vector<Case> cases = {
        {error::Error::from_errno(ENOENT), "ENOENT"},
        {error::Error::from_errno(EAGAIN), "EAGAIN"},
        {error::Error::from_errno(ELOOP), "ELOOP"},
        {error::Error::from_errno(ENAMETOOLONG), "ENAMETOOLONG"},
        {error::Error::from_errno(ETXTBSY), "ETXTBSY"},
        {error::Error::from_errno(EBADF), "UNKNOWN"},
        {error::Error(error::Kind::NotFound, "gone"), "ENOENT"},
        {error::Error(error::Kind::InvalidInput, std::string(wire::kNulByteMessage)), "UNKNOWN"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error.text());
        EXPECT_EQ(wire::code_word(c.error), c.word);
    }
}

TEST(SpawnProtocol, SearchCandidatesFollowThePathList) {
    using V = std::vector<std::string>;
    // The parentheses around V{...} are needed: braces don't shield commas from the preprocessor,
    // which would split the list into extra macro arguments.
    EXPECT_EQ(spawn_server::search_candidates("ls", "/a:/b"), (V{"/a/ls", "/b/ls"}));
    // ":/a::" splits into four entries: empty, /a, empty, empty. An empty entry yields the bare
    // name, and repeats are kept.
    EXPECT_EQ(spawn_server::search_candidates("ls", ":/a::"), (V{"ls", "/a/ls", "ls", "ls"}));
    EXPECT_EQ(spawn_server::search_candidates("ls", ""), (V{"ls"}));
    // A name with a slash is its own only candidate, and the path list isn't used.
    EXPECT_EQ(spawn_server::search_candidates("./ls", "/a"), (V{"./ls"}));
    EXPECT_EQ(spawn_server::search_candidates("d/ls", "/a"), (V{"d/ls"}));
    EXPECT_EQ(spawn_server::default_search_path(), "/bin:/usr/bin");
}

} // namespace protocol_test
