/*
 * Builds server frames by hand, serializes each one and compares the result with the exact JSON
 * text a client would receive. The list from cases() drives the main test, which also uses the
 * variant index of each frame to prove that no frame type lacks a case. The small record builders
 * are paired with JSON constants, so nested records can be checked both inside frames and on their
 * own. Further tests pin the order of the enum words and frame tags, and a seeded random test
 * parses serialized lines back to check escaping.
 */
#include "protocol/json_read.h"
#include "protocol/json_write.h"
#include "protocol/proto.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace proto_encode_test {

namespace {

using namespace proto;
namespace sf = proto::server_frames;

// serialize() appends to its argument, so starting from an empty string yields exactly the text of
// this one frame.
std::string line_of(const ServerFrame &f) {
    std::string out;
    f.serialize(out);
    return out;
}

// The fields are filled by position and must agree with kScreenJson. A change to a value here
// needs the same change there, because the frames that embed a screen compare against that
// constant too.
PtyScreenFrame screen() { return PtyScreenFrame{10, 2, 80, 24, true, "QUJD", "Gw=="}; }
PtyTextFrame text() { return PtyTextFrame{10, 2, 80, 24, false, true, "a\nb"}; }
PtyLinesFrame lines() {
    // The four line numbers 100, 110, 120 and 118 all differ, and so do the last two flags, so an
    // encoder that swapped neighbouring fields would produce different text from kLinesJson.
    return PtyLinesFrame{10, 2, 80, 24, false, 3, 100, 110, 120, 118, true, false, {"x", "y\"z"}};
}

constexpr const char *kScreenJson =
    R"({"throughSeq":10,"sinceSeq":2,"cols":80,"rows":24,"alternate":true,"b64":"QUJD","continuationB64":"Gw=="})";
// This is a raw string, so its \n is a backslash followed by the letter n. text() holds a real
// newline, and the pair therefore checks that the encoder escapes it.
constexpr const char *kTextJson =
    R"({"throughSeq":10,"sinceSeq":2,"cols":80,"rows":24,"alternate":false,"truncated":true,"text":"a\nb"})";
// The second line reads y\"z here and y"z in lines(), which shows that array elements are escaped
// like any other string. The key mutableFrom follows end although 118 is less than 120.
constexpr const char *kLinesJson =
    R"({"throughSeq":10,"sinceSeq":2,"cols":80,"rows":24,"alternate":false,"epoch":3,"first":100,"from":110,"end":120,"mutableFrom":118,"open":true,"truncated":false,"lines":["x","y\"z"]})";

// Pairs a frame with the complete text it must serialize to, key order and absent whitespace
// included.
struct Case {
    ServerFrame frame;
    std::string want;
};

std::vector<Case> cases() {
    std::vector<Case> v;
    // Taking the variant type lets a caller pass any frame struct directly. A named struct such as
    // w is copied into the parameter, so the caller can go on changing it for the next case
    // without touching the one already stored.
    auto add = [&](ServerFrame::Value f, std::string want) {
        v.push_back({ServerFrame{std::move(f)}, std::move(want)});
    };

    // welcome: bare, then with every optional field.
    {
        // Only the version is set, so this case pins the defaults: proto is written as 1, and an
        // unset agentPid and exit appear as null. The other unset optionals, such as pauseReason,
        // mcpPort and pty, leave out their keys altogether.
        sf::Welcome w;
        w.dorvane_version = "0.0.1";
        add(w,
            R"({"t":"welcome","proto":1,"dorvaneVersion":"0.0.1","agentPid":null,"alive":false,"paused":false,"rx":{"hwm":0,"idHwm":0},"tx":{"hwm":0,"idHwm":0},"exit":null})");
        // From here the same object gains its optional parts, so the second case differs from the
        // first just by the assignments below.
        w.agent_pid = 4242;
        w.alive = true;
        w.paused = true;
        w.pause_reason = PauseReason::RecordTooLarge;
        // The words must come out in the order of this list. The chosen capabilities are not
        // neighbours in the enum, so an encoder that wrote a run of consecutive words would fail.
        w.capabilities = {Capability::SpawnStatus, Capability::ProbeHello,
                          Capability::ProcessListV1};
        w.process_identity = ProcessIdentity{4242, "1700000000:123456"};
        w.stderr_hwm = 3;
        w.mcp_port = 65535;
        w.pty = WelcomePty{80, 24, 2, 9};
        w.rx = DirectionMarks{10, -1};
        // The smallest signed 64-bit value has to appear digit for digit as -9223372036854775808.
        // Going through a double would keep only about 16 significant digits.
        w.tx = DirectionMarks{11, INT64_MIN};
        // The arguments are code, then signal. Both keys are written even when one side is empty,
        // giving "code":null,"signal":9 rather than a shorter object.
        w.exit = AgentExit{std::nullopt, 9};
        add(w,
            R"({"t":"welcome","proto":1,"dorvaneVersion":"0.0.1","agentPid":4242,"alive":true,"paused":true,"pauseReason":"record-too-large","capabilities":["spawn-status","probe-hello","process-list-v1"],"processIdentity":{"pid":4242,"startIdentity":"1700000000:123456"},"stderr":{"hwm":3},"mcpPort":65535,"pty":{"cols":80,"rows":24,"actionHwm":2,"outputHwm":9},"rx":{"hwm":10,"idHwm":-1},"tx":{"hwm":11,"idHwm":-9223372036854775808},"exit":{"code":null,"signal":9}})");
        sf::Welcome e;
        // A list that is present but empty is written as "capabilities":[], while the first case,
        // where the optional holds nothing, has no such key. The encoder must test for presence
        // and not for emptiness.
        e.capabilities = std::vector<Capability>{};
        e.exit = AgentExit{0, std::nullopt};
        add(e,
            R"({"t":"welcome","proto":1,"dorvaneVersion":"","agentPid":null,"alive":false,"paused":false,"capabilities":[],"rx":{"hwm":0,"idHwm":0},"tx":{"hwm":0,"idHwm":0},"exit":{"code":0,"signal":null}})");
    }
    add(sf::Reject{RejectReason::Auth}, R"({"t":"reject","reason":"auth"})");
    add(sf::Reject{RejectReason::Proto}, R"({"t":"reject","reason":"proto"})");
    add(sf::Reject{RejectReason::Busy}, R"({"t":"reject","reason":"busy"})");
    // The carried line is itself JSON but travels as a string. Its quotes are escaped, and it is
    // not embedded as a nested object.
    add(sf::Frame{Dir::Rx, 1, R"({"jsonrpc":"2.0","id":1})"},
        R"({"t":"frame","dir":"rx","seq":1,"line":"{\"jsonrpc\":\"2.0\",\"id\":1}"})");
    add(sf::Frame{Dir::Tx, UINT64_MAX, "q\"b\\s\tc\x1f\x01\n\r\b\f/\x7f\xc3\xa9"},
        "{\"t\":\"frame\",\"dir\":\"tx\",\"seq\":18446744073709551615,\"line\":"
        "\"q\\\"b\\\\s\\tc\\u001f\\u0001\\n\\r\\b\\f/\x7f\xc3\xa9\"}");
    add(sf::Live{}, R"({"t":"live"})");
    add(sf::Sent{7}, R"({"t":"sent","seq":7})");
    add(sf::Spawned{ProcessIdentity{12, "id"}},
        R"({"t":"spawned","processIdentity":{"pid":12,"startIdentity":"id"}})");
    add(sf::SpawnFailed{SpawnFailureCode::InvalidSpec,
                        "a cmd.exe command line can only run on Windows"},
        R"({"t":"spawnfailed","code":"invalid-spec","message":"a cmd.exe command line can only run on Windows"})");
    // Without a gap the key is absent. The next case has one, and also shows that an empty b64 is
    // still written as an empty string.
    add(sf::Stderr{1, "aGk=", std::nullopt}, R"({"t":"stderr","seq":1,"b64":"aGk="})");
    add(sf::Stderr{5, "", StderrGap{2, 4, 9000}},
        R"({"t":"stderr","seq":5,"b64":"","gap":{"from":2,"to":4,"bytes":9000}})");
    // Here code and signal sit directly beside "t", whereas welcome nests the same record under an
    // "exit" key.
    add(sf::Exit{AgentExit{std::nullopt, 9}}, R"({"t":"exit","code":null,"signal":9})");
    add(sf::Exit{AgentExit{-1, std::nullopt}}, R"({"t":"exit","code":-1,"signal":null})");
    add(sf::Exit{AgentExit{}}, R"({"t":"exit","code":null,"signal":null})");
    add(sf::Paused{PauseReason::Quota, 33554432, 33554432},
        R"({"t":"paused","reason":"quota","retainedBytes":33554432,"quotaBytes":33554432})");
    add(sf::Paused{PauseReason::Storage, 0, 1},
        R"({"t":"paused","reason":"storage","retainedBytes":0,"quotaBytes":1})");
    add(sf::Resumed{}, R"({"t":"resumed"})");
    add(sf::McpReady{}, R"({"t":"mcp_ready"})");
    {
        // The first snapshot leaves its optional parts unset. An empty output list and a missing
        // exit are still written, as [] and null, while screen, covered and statusReport leave no
        // key behind.
        sf::PtySnapshot s;
        s.cols = 80;
        s.rows = 24;
        s.action_hwm = 1;
        s.input_seen_output_seq = 2;
        s.input_bytes = 3;
        s.restore_at_buffer_start = "\x1b[?1049h";
        s.output_start_seq = 4;
        s.output_hwm = 5;
        add(s,
            R"({"t":"pty_snapshot","cols":80,"rows":24,"actionHwm":1,"inputSeenOutputSeq":2,"inputBytes":3,"altAtBufferStart":false,"restoreAtBufferStart":"\u001b[?1049h","themeNotifyAtBufferStart":false,"outputStartSeq":4,"outputHwm":5,"output":[],"exit":null})");
        s.alt_at_buffer_start = true;
        s.theme_notify_at_buffer_start = true;
        // An emptied string keeps its key and is written as "", unlike an optional that holds
        // nothing.
        s.restore_at_buffer_start.clear();
        // The entries carry sequences 4 and 5, matching output_start_seq and output_hwm. The
        // covered and status report entries below use 3 and 2, so each list can be told apart in
        // the result.
        s.output = {PtyOutputFrame{4, "YQ=="}, PtyOutputFrame{5, "Yg=="}};
        s.exit = PtyExitFrame{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        s.screen = screen();
        s.covered = std::vector<PtyOutputFrame>{PtyOutputFrame{3, "Yw=="}};
        s.status_report = PtyOutputFrame{2, "ZA=="};
        add(s,
            std::string(
                R"({"t":"pty_snapshot","cols":80,"rows":24,"actionHwm":1,"inputSeenOutputSeq":2,"inputBytes":3,"altAtBufferStart":true,"restoreAtBufferStart":"","themeNotifyAtBufferStart":true,"outputStartSeq":4,"outputHwm":5,"output":[{"seq":4,"b64":"YQ=="},{"seq":5,"b64":"Yg=="}],"exit":{"code":0,"signal":null},"screen":)") +
                kScreenJson +
                R"(,"covered":[{"seq":3,"b64":"Yw=="}],"statusReport":{"seq":2,"b64":"ZA=="}})");
    }
    // The output record is flattened into the frame, so seq and b64 follow "t" with no object
    // around them. Inside a snapshot the same record is an object of its own.
    add(sf::PtyOutput{PtyOutputFrame{9, "eHl6"}}, R"({"t":"pty_output","seq":9,"b64":"eHl6"})");
    add(sf::PtyApplied{3}, R"({"t":"pty_applied","seq":3})");
    // The four empty braces stand for code, expectedSeq, serverOrder and inputBytes. None of them
    // is written here, and the next case fills all four.
    add(sf::PtyActionResult{"p", 3, PtyActionStatus::Applied, {}, {}, {}, {}},
        R"({"t":"pty_action_result","producerId":"p","seq":3,"status":"applied"})");
    add(sf::PtyActionResult{"p", 3, PtyActionStatus::Rejected, PtyActionCode::SequenceGap, 2, 7,
                            11},
        R"({"t":"pty_action_result","producerId":"p","seq":3,"status":"rejected","code":"sequence-gap","expectedSeq":2,"serverOrder":7,"inputBytes":11})");
    add(sf::PtyExit{PtyExitFrame{0, std::nullopt, {}, {}, {}}},
        R"({"t":"pty_exit","code":0,"signal":null})");
    // The code is the largest unsigned 32-bit value and must not turn into -1. The signal is a
    // name in this record, where the agent's exit has a number. With screen, text and lines all
    // present, their order is fixed as well.
    add(sf::PtyExit{PtyExitFrame{4294967295u, "SIGKILL", screen(), text(), lines()}},
        std::string(R"({"t":"pty_exit","code":4294967295,"signal":"SIGKILL","screen":)") +
            kScreenJson + R"(,"text":)" + kTextJson + R"(,"lines":)" + kLinesJson + "}");
    // A result frame carries either its payload or the reason it was declined. The cases from here
    // to the process list cover both outcomes, and the side that is unset leaves no key.
    add(sf::PtyScreenResult{1, screen(), std::nullopt},
        std::string(R"({"t":"pty_screen_result","id":1,"screen":)") + kScreenJson + "}");
    add(sf::PtyScreenResult{2, std::nullopt, ScreenReadDecline::MidSequence},
        R"({"t":"pty_screen_result","id":2,"declined":"mid-sequence"})");
    add(sf::PtyTextResult{3, text(), std::nullopt, std::nullopt},
        std::string(R"({"t":"pty_text_result","id":3,"text":)") + kTextJson + "}");
    add(sf::PtyTextResult{3, std::nullopt, lines(), std::nullopt},
        std::string(R"({"t":"pty_text_result","id":3,"lines":)") + kLinesJson + "}");
    add(sf::PtyTextResult{4, std::nullopt, std::nullopt, ScreenReadDecline::TimedOut},
        R"({"t":"pty_text_result","id":4,"declined":"timed-out"})");
    add(sf::PtyWaitResult{5, 1, 42, std::nullopt},
        R"({"t":"pty_wait_result","id":5,"epoch":1,"line":42})");
    add(sf::PtyWaitResult{5, std::nullopt, std::nullopt, WaitDecline::Cancelled},
        R"({"t":"pty_wait_result","id":5,"declined":"cancelled"})");
    // The second process has no group id, so its object goes straight from ppid to args. The key
    // is dropped for that entry alone, not for the whole list.
    add(sf::ProcessListResult{6, 100,
                              std::vector<ListedProcess>{ListedProcess{100, 1, 100, "sh -c x"},
                                                         ListedProcess{101, 100, {}, "sleep 5"}},
                              std::nullopt},
        R"({"t":"process_list_result","id":6,"root":100,"processes":[{"pid":100,"ppid":1,"pgid":100,"args":"sh -c x"},{"pid":101,"ppid":100,"args":"sleep 5"}]})");
    add(sf::ProcessListResult{7, std::nullopt, std::nullopt, ProcessListDecline::TooLarge},
        R"({"t":"process_list_result","id":7,"declined":"too-large"})");
    add(sf::Fenced{}, R"({"t":"fenced"})");
    return v;
}

TEST(ServerFrameEncode, WritesEveryVariantExactly) {
    // One flag per alternative of the frame variant, marked by index as the cases run. A frame
    // type added to the variant without an entry in cases() fails the second loop, which names it
    // by its tag word.
    std::vector<bool> covered(std::variant_size_v<ServerFrame::Value>);
    for (const auto &c : cases()) {
        covered[c.frame.value.index()] = true;
        EXPECT_EQ(line_of(c.frame), c.want) << c.frame.tag();
    }
    for (size_t i = 0; i < covered.size(); ++i)
        EXPECT_TRUE(covered[i]) << server_tag_word(i);
}

TEST(ServerFrameEncode, AppendsToWhatTheBufferHolds) {
    // The existing text must survive, and two frames in a row must follow each other with no
    // separator. Whoever joins frames into a stream has to add any line ending separately.
    std::string out = "prefix";
    ServerFrame{sf::Live{}}.serialize(out);
    ServerFrame{sf::Sent{1}}.serialize(out);
    EXPECT_EQ(out, R"(prefix{"t":"live"}{"t":"sent","seq":1})");
}

TEST(ServerFrameEncode, RecordsEncodeOnTheirOwn) {
    struct RecordCase {
        std::string got;
        std::string want;
    };
    // The generic parameter lets overload resolution pick the encode() for each record type. Like
    // serialize(), it appends, hence the fresh string on each call.
    auto enc = [](const auto &r) {
        std::string s;
        encode(s, r);
        return s;
    };
    // These records have no "t" key, since that belongs to the frame around them. The last entry
    // encodes a default PtyLinesFrame and so pins that zeros, false flags and an empty list are
    // written rather than skipped.
    const RecordCase rc[] = {
        {enc(screen()), kScreenJson},
        {enc(text()), kTextJson},
        {enc(lines()), kLinesJson},
        {enc(PtyOutputFrame{1, "YQ=="}), R"({"seq":1,"b64":"YQ=="})"},
        {enc(ProcessIdentity{1, "s"}), R"({"pid":1,"startIdentity":"s"})"},
        {enc(AgentExit{2, -3}), R"({"code":2,"signal":-3})"},
        {enc(ListedProcess{2, 1, {}, ""}), R"({"pid":2,"ppid":1,"args":""})"},
        {enc(PtyExitFrame{1, "TERM", {}, text(), {}}),
         std::string(R"({"code":1,"signal":"TERM","text":)") + kTextJson + "}"},
        {enc(PtyLinesFrame{}),
         R"({"throughSeq":0,"sinceSeq":0,"cols":0,"rows":0,"alternate":false,"epoch":0,"first":0,"from":0,"end":0,"mutableFrom":0,"open":false,"truncated":false,"lines":[]})"},
    };
    for (const auto &c : rc)
        EXPECT_EQ(c.got, c.want);
}

TEST(ServerFrameEncode, WordListsInDeclaredOrder) {
    // Collects the words for values 0 up to and including last, so it needs enums that count up
    // from zero without holes. RejectReason::Busy, for example, has to be 2 to yield the three
    // words expected below. An enumerator added after the one passed in goes unseen by this loop.
    auto all = [](auto last) {
        std::vector<std::string_view> w;
        for (int i = 0; i <= static_cast<int>(last); ++i)
            w.push_back(word(static_cast<decltype(last)>(i)));
        return w;
    };
    using W = std::vector<std::string_view>;
    EXPECT_EQ(all(RejectReason::Busy), (W{"auth", "proto", "busy"}));
    EXPECT_EQ(all(SpawnFailureCode::Busy),
              (W{"invalid-spec", "spawn", "containment", "identity", "stamp", "busy"}));
    EXPECT_EQ(all(PauseReason::RecordTooLarge), (W{"quota", "storage", "record-too-large"}));
    EXPECT_EQ(all(Dir::Tx), (W{"rx", "tx"}));
    EXPECT_EQ(all(PtyActionStatus::Unknown), (W{"pending", "applied", "rejected", "unknown"}));
    EXPECT_EQ(all(PtyActionCode::PartialWrite),
              (W{"sequence-gap", "sequence-conflict", "history-expired", "queue-full",
                 "write-failed", "invalid-action", "session-mismatch", "partial-write"}));
    EXPECT_EQ(all(ScreenReadDecline::Unavailable),
              (W{"stale", "mid-sequence", "timed-out", "failed", "too-large", "busy", "not-live",
                 "unavailable"}));
    EXPECT_EQ(all(WaitDecline::Failed),
              (W{"stale", "busy", "not-live", "unavailable", "cancelled", "exited", "failed"}));
    EXPECT_EQ(all(ProcessListDecline::TooLarge), (W{"busy", "unavailable", "failed", "too-large"}));
    EXPECT_EQ(all(Capability::ProcessListV1), (W{"spawn-status",
                                                 "process-identity",
                                                 "stderr-ack",
                                                 "stderr-gap",
                                                 "quotas",
                                                 "mcp-forwarder",
                                                 "mcp-handover-keeps-pairs",
                                                 "pty",
                                                 "pty-action-ids-v1",
                                                 "pty-continue",
                                                 "windows-shell",
                                                 "pool-take",
                                                 "host-scope",
                                                 "probe-hello",
                                                 "pty-screen-snapshot-v1",
                                                 "pty-screen-read-v1",
                                                 "pty-exit-screen-v1",
                                                 "pty-screen-text-v1",
                                                 "pty-screen-lines-v1",
                                                 "pty-screen-wait-v1",
                                                 "pty-resync-v1",
                                                 "pty-resync-lean-v1",
                                                 "pty-status-report-v1",
                                                 "process-list-v1"}));
    // Ties the separate count constant to the last enumerator: the list above has 24 words, so
    // ProcessListV1 must be 23. A capability appended to the enum with a raised count breaks this
    // line until the test is extended.
    EXPECT_EQ(static_cast<size_t>(Capability::ProcessListV1) + 1, kCapabilityCount);
}

TEST(ServerFrameEncode, TagsInDeclaredOrder) {
    // The position in this array is the variant index, so reordering the alternatives of
    // ServerFrame::Value shows up as mismatched tags.
    const char *tags[] = {"welcome",
                          "reject",
                          "frame",
                          "live",
                          "sent",
                          "spawned",
                          "spawnfailed",
                          "stderr",
                          "exit",
                          "paused",
                          "resumed",
                          "mcp_ready",
                          "pty_snapshot",
                          "pty_output",
                          "pty_applied",
                          "pty_action_result",
                          "pty_exit",
                          "pty_screen_result",
                          "pty_text_result",
                          "pty_wait_result",
                          "process_list_result",
                          "fenced"};
    // Stops the build when the number of frame types changes, so the array above and the literal
    // bound of the loop get updated together and the loop stays inside the array.
    static_assert(std::variant_size_v<ServerFrame::Value> == 22);
    for (size_t i = 0; i < 22; ++i)
        EXPECT_EQ(server_tag_word(i), tags[i]);
}

// Property: whatever a frame's strings hold, its line is one compact JSON
// object on one line, "t" first, and the strings read back unchanged.
TEST(ServerFrameEncode, AnyTextStaysOnOneLineAndReadsBack) {
    // The fixed seed makes each run produce the same texts, so a failing round can be repeated.
    std::mt19937_64 rng(99);
    auto random_text = [&](size_t max) {
        std::string s;
        // The count runs from 0 to max - 1, so empty strings occur too. It counts pieces and not
        // bytes, since one kind of piece is two bytes long.
        size_t n = rng() % max;
        for (size_t i = 0; i < n; ++i) {
            switch (rng() % 4) {
            case 0:
                // Covers 0x00 to 0x1f. Appending a single char keeps a zero byte, which must then
                // survive encoding and parsing as part of the text.
                s += static_cast<char>(rng() % 0x20);
                break;
            case 1:
                s += "\"\\/"[rng() % 3];
                break;
            case 2:
                // Both bytes are added together, so the text stays valid UTF-8 whatever pieces
                // surround it.
                s += "\xc3\xa9";
                break;
            default:
                // The remainder is at most 0x5e, so the result lies between 0x20 and 0x7e, the
                // printable ASCII range.
                s += static_cast<char>(0x20 + rng() % 0x5f);
                break;
            }
        }
        return s;
    };
    for (int round = 0; round < 500; ++round) {
        // The first 450 rounds use at most 39 pieces, and the last 50 use up to 4999 so that long
        // strings are covered as well.
        std::string a = random_text(round < 450 ? 40 : 5000);
        std::string b = random_text(40);
        // The text a is placed in a top-level string of three frames and inside the nested text
        // object of the fourth, whose signal carries b.
        ServerFrame frames[] = {
            ServerFrame{sf::Frame{Dir::Rx, static_cast<uint64_t>(round), a}},
            ServerFrame{sf::SpawnFailed{SpawnFailureCode::Spawn, a}},
            ServerFrame{sf::PtyActionResult{a, 1, PtyActionStatus::Pending, {}, {}, {}, {}}},
            ServerFrame{
                sf::PtyExit{PtyExitFrame{0, b, {}, PtyTextFrame{0, 0, 0, 0, false, false, a}, {}}}},
        };
        for (const auto &f : frames) {
            std::string line = line_of(f);
            // A raw line break inside a frame would split it for a reader that works line by line,
            // so both characters may appear in escaped form only.
            ASSERT_EQ(line.find('\n'), std::string::npos);
            ASSERT_EQ(line.find('\r'), std::string::npos);
            auto doc = json_read::parse(line);
            ASSERT_TRUE(doc.has_value()) << line;
            auto root = doc->root();
            ASSERT_TRUE(root.is_object());
            ASSERT_EQ(root.child(0).key(), "t");
            ASSERT_EQ(root.child(0).text(), f.tag());
            // Find the string that carried `a` and compare.
            bool found = false;
            // Looks at the members of the root and one level below, which is as deep as any of the
            // four frames puts the text.
            for (auto m : root) {
                if (m.is_string() && m.text() == a) found = true;
                if (m.is_object())
                    for (auto n : m)
                        if (n.is_string() && n.text() == a) found = true;
                // Of the four frames only the pty exit has this key, so b is compared once per
                // round.
                if (m.key() == "signal") {
                    EXPECT_EQ(m.text(), b);
                }
            }
            EXPECT_TRUE(found) << line;
        }
    }
}

} // namespace

} // namespace proto_encode_test
