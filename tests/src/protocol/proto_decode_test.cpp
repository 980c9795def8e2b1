/*
 * Tests how one line of JSON becomes a ClientFrame, and which lines are refused. ok_cases supplies
 * accepted lines with the frame each must give; the acceptance, threading and member-order tests
 * all draw on it, so a case added there runs in all three. Refused lines must fail with
 * InvalidData. Smaller tests cover the tag table, a very long string, env_sorted and
 * HostScope::clone. The member-order test takes accepted objects apart with json_read, writes them
 * back through dump and json_write, and decodes the rearranged line again.
 */
#include "protocol/json_read.h"
#include "protocol/json_write.h"
#include "protocol/proto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace proto {
// Failure messages name the variant instead of dumping bytes.
void PrintTo(const ClientFrame &f, std::ostream *os) { *os << "ClientFrame{" << f.tag() << "}"; }
} // namespace proto

namespace proto_decode_test {

namespace {

using proto::ClientFrame;
using proto::LaunchSettings;
using proto::LineCursorFrame;
using proto::PtyAction;
using proto::SpawnMode;
using proto::SpawnSpec;
namespace cf = proto::client_frames;

struct OkCase {
    std::string line;
    ClientFrame want;
};

// nest(3) gives "[[[]]]". The frame object around it adds one level, so nest(126) reaches the
// accepted depth of 127 and nest(127) in the refused list goes one past it.
std::string nest(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

// Sets only argv and cwd, so the cases built on it also check that absent members keep the
// defaults of SpawnSpec.
SpawnSpec sh_spec() {
    SpawnSpec s;
    s.argv = {"/bin/sh"};
    s.cwd = "/";
    return s;
}

// Builds the accepted lines afresh on each call. Expected values use positional initialisers, so
// reordering the fields of a frame struct changes what these cases mean.
std::vector<OkCase> ok_cases() {
    std::vector<OkCase> v;
    auto add = [&](std::string line, ClientFrame::Value want) {
        v.push_back({std::move(line), ClientFrame{std::move(want)}});
    };

    // Tags, unit variants, tag position, escaped tag key.
    add(R"({"t":"fence"})", cf::Fence{});
    // Fence has no fields of its own, so a repeated x and a proto of the wrong type are both
    // ignored. Types are checked only for keys the chosen variant has.
    add(R"({"t":"fence","x":1,"proto":"bad","y":[{"a":null}],"x":2})", cf::Fence{});
    add(R"({"t":"pty_continue","cols":"x"})", cf::PtyContinue{});
    add(R"({"\u0074":"fence"})", cf::Fence{});
    add(R"({"t":"f\u0065nce"})", cf::Fence{});
    add(R"({"t":"hello","proto":1,"token":"tok"})", cf::Hello{1, "tok", false});
    // The tag may come last, so the decoder cannot count on knowing the variant when it meets the
    // first field.
    add(R"({"proto":1,"token":"tok","t":"hello"})", cf::Hello{1, "tok", false});
    add(R"({"proto":1,"t":"hello","token":"tok","probe":true})", cf::Hello{1, "tok", true});
    // 4294967295 is the largest 32-bit unsigned value; one more is in the refused list. An empty
    // token is still a valid string.
    add(R"({"t":"hello","proto":4294967295,"token":"","probe":false})",
        cf::Hello{4294967295u, "", false});
    add(R"({"t":"hello","proto":0,"token":"a\"b\\c\/d\u00e9\ud83d\ude00"})",
        cf::Hello{0, "a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80", false});
    // A key the variant does not have may repeat; case differs = unknown.
    add(R"({"t":"hello","Proto":1,"proto":2,"Proto":3,"token":"x","TOKEN":5})",
        cf::Hello{2, "x", false});

    // Attach / ack optionals.
    add(R"({"t":"attach","fromRx":0,"fromTx":5})", cf::Attach{0, 5, std::nullopt});
    // For an optional field null means the same as leaving it out. That does not carry over to
    // plain fields with a default: probe or screen set to null is refused.
    add(R"({"t":"attach","fromRx":0,"fromTx":5,"fromStderr":null})",
        cf::Attach{0, 5, std::nullopt});
    add(R"({"t":"attach","fromRx":1,"fromTx":2,"fromStderr":3})", cf::Attach{1, 2, 3});
    add(R"({"t":"ack","rx":18446744073709551615,"tx":0,"stderr":7})", cf::Ack{UINT64_MAX, 0, 7});
    add(R"({"t":"ack","rx":1,"tx":2})", cf::Ack{1, 2, std::nullopt});
    // The decoded string is 19 bytes: 17 of inner JSON, then a NUL and a tab. The explicit length
    // keeps the NUL from ending the expected string early.
    add(R"({"t":"send","line":"{\"jsonrpc\":\"2.0\"}\u0000\t"})",
        cf::Send{std::string("{\"jsonrpc\":\"2.0\"}\0\t", 19)});
    add(R"({"t":"send","line":""})", cf::Send{""});

    add(R"({"t":"mcp_upstream"})", cf::McpUpstream{});
    add(R"({"t":"mcp_upstream","port":null})", cf::McpUpstream{});
    add(R"({"t":"mcp_upstream","port":65535})", cf::McpUpstream{65535});
    // Port is checked for its 16-bit width only, so 0 is accepted and 65536 is refused.
    add(R"({"t":"mcp_upstream","port":0})", cf::McpUpstream{0});

    add(R"({"t":"pty_attach"})", cf::PtyAttach{});
    add(R"({"t":"pty_attach","fromOutput":4,"screen":true,"heldThrough":3,"exitScreen":true,"resync":true,"lean":true})",
        cf::PtyAttach{4, true, 3, true, true, true});
    // Members are matched by name, so lean may come first although it is the last field of the
    // struct.
    add(R"({"t":"pty_attach","lean":true,"fromOutput":null,"heldThrough":null})",
        cf::PtyAttach{std::nullopt, false, std::nullopt, false, false, true});
    add(R"({"t":"pty_input","b64":"aGk="})", cf::PtyInput{"aGk="});
    add(R"({"t":"pty_resize","cols":65535,"rows":0})", cf::PtyResize{65535, 0});

    // Actions: object and array forms, numeric kinds, "t" inside ignored.
    add(R"({"t":"pty_action","producerId":"p","seq":18446744073709551615,"digest":"d","action":{"kind":"input","b64":"eA=="}})",
        cf::PtyAction{"p", UINT64_MAX, "d", PtyAction{PtyAction::Input{"eA=="}}, std::nullopt});
    // An action's kind may be a number instead of a word: 0 selects input and 1 selects resize.
    // The number 2, the string "1" and 1.0 are refused.
    add(R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":{"kind":1,"cols":80,"rows":24},"seenOutputSeq":9})",
        cf::PtyAction{"p", 1, "d", PtyAction{PtyAction::Resize{80, 24}}, 9});
    // Kind may follow the fields it governs, and a t inside the action is just an unknown member,
    // not a second frame tag.
    add(R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":{"cols":80,"t":"x","kind":"resize","rows":24,"z":0}})",
        cf::PtyAction{"p", 1, "d", PtyAction{PtyAction::Resize{80, 24}}, std::nullopt});
    // In array form the kind comes first and its fields follow in order, with the count exact:
    // [1,1,2,3] is refused for having one element too many.
    add(R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":[0,"eA=="]})",
        cf::PtyAction{"p", 1, "d", PtyAction{PtyAction::Input{"eA=="}}, std::nullopt});
    add(R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":["resize",1,2]})",
        cf::PtyAction{"p", 1, "d", PtyAction{PtyAction::Resize{1, 2}}, std::nullopt});
    add(R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":{"kind":0,"b64":""},"seenOutputSeq":null})",
        cf::PtyAction{"p", 1, "d", PtyAction{PtyAction::Input{""}}, std::nullopt});

    add(R"({"t":"pty_screen","id":5})", cf::PtyScreen{5});
    // Rows is 32 bits wide here but 16 bits in pty_resize, so the same number can be valid in one
    // frame and refused in the other.
    add(R"({"t":"pty_text","id":1,"rows":4294967295})", cf::PtyText{1, 4294967295u, false, {}});
    add(R"({"t":"pty_text","id":1,"rows":2,"indexed":true,"after":{"line":17,"epoch":3,"x":1}})",
        cf::PtyText{1, 2, true, LineCursorFrame{3, 17}});
    add(R"({"t":"pty_text","id":1,"rows":2,"after":[3,17]})",
        cf::PtyText{1, 2, false, LineCursorFrame{3, 17}});
    add(R"({"t":"pty_text","id":1,"rows":2,"after":null})", cf::PtyText{1, 2, false, {}});
    add(R"({"t":"pty_wait","id":7,"needle":"$ "})", cf::PtyWait{7, "$ ", {}});
    add(R"({"t":"pty_wait","id":7,"needle":"x","from":{"epoch":0,"line":0}})",
        cf::PtyWait{7, "x", LineCursorFrame{0, 0}});
    add(R"({"t":"pty_wait_cancel","id":7})", cf::PtyWaitCancel{7});
    add(R"({"t":"process_list","id":0})", cf::ProcessList{0});

    // Array form of frames.
    add(R"(["pty_resize",80,24])", cf::PtyResize{80, 24});
    add(R"(["fence"])", cf::Fence{});
    add(R"(["pty_continue"])", cf::PtyContinue{});
    // The port slot must be present in array form even when null: ["mcp_upstream"] alone is
    // refused, though the object form may omit the key.
    add(R"(["mcp_upstream",null])", cf::McpUpstream{});
    add(R"(["mcp_upstream",8080])", cf::McpUpstream{8080});
    // Trailing elements may be left off where the field has a default, as with probe here and
    // fromStderr in attach. A null probe is refused in this form too.
    add(R"(["hello",1,"tok"])", cf::Hello{1, "tok", false});
    add(R"(["hello",1,"tok",true])", cf::Hello{1, "tok", true});
    add(R"(["attach",1,2])", cf::Attach{1, 2, std::nullopt});
    add(R"(["attach",1,2,null])", cf::Attach{1, 2, std::nullopt});
    add(R"(["pty_attach"])", cf::PtyAttach{});
    // Null fills the fromOutput slot so that true can reach screen, the second field; the
    // remaining fields keep their defaults.
    add(R"(["pty_attach",null,true])", cf::PtyAttach{std::nullopt, true, std::nullopt});
    add(R"(["pty_text",1,2,false,[3,4]])", cf::PtyText{1, 2, false, LineCursorFrame{3, 4}});
    // Array forms nest: the outer array holds the frame's fields in order, the inner one holds the
    // action, and the final 5 is seenOutputSeq.
    add(R"(["pty_action","p",2,"d",["input","eA=="],5])",
        cf::PtyAction{"p", 2, "d", PtyAction{PtyAction::Input{"eA=="}}, 5});
    add(R"(["process_list",3])", cf::ProcessList{3});

    // Whitespace around the value.
    add(" \t{\"t\" : \"fence\" } \t \r\n", cf::Fence{});

    // Nesting: 127 levels in all, inside an ignored member.
    add(R"({"t":"fence","deep":)" + nest(126) + "}", cf::Fence{});

    // Spawn records.
    add(R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/"}})", cf::Spawn{sh_spec(), {}});
    {
        SpawnSpec s = sh_spec();
        // The line below gives A twice, "1" and then "2", and the later value wins. Repeats are
        // allowed here because env keys are data, while repeating a key of the record itself, such
        // as argv, is refused.
        s.env = {{"A", "2"}, {"B", ""}};
        s.mode = SpawnMode::Pty;
        s.cols = 0;
        s.windows_shell = "cmd /c";
        s.host_scope = proto::HostScope{"base", {}};
        add(R"({"t":"spawn","spec":{"extra":true,"argv":["/bin/sh"],"env":{"A":"1","B":"","A":"2"},"cwd":"/","mode":"pty","cols":0,"rows":null,"windowsShell":"cmd /c","hostScope":{"base":"base","control":[],"extra":true},"extra":false}})",
            cf::Spawn{s, {}});
    }
    {
        // Besides a plain word, mode may be an object with one key whose value is null or {}. Any
        // content under the key, a second key or an empty object is refused.
        SpawnSpec s = sh_spec();
        s.mode = SpawnMode::Pty;
        add(R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","mode":{"pty":null}}})",
            cf::Spawn{s, {}});
        add(R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","mode":{"pty":{}}}})",
            cf::Spawn{s, {}});
        // The unmodified spec is expected, so acp has to be the mode a SpawnSpec starts with.
        SpawnSpec a = sh_spec();
        add(R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","mode":{"acp":null}}})",
            cf::Spawn{a, {}});
    }
    // The array form of a spec needs argv, env and cwd, in that order. Env cannot be skipped with
    // null, so an empty object holds its place.
    add(R"({"t":"spawn","spec":[["/bin/sh"],{},"/"]})", cf::Spawn{sh_spec(), {}});
    {
        SpawnSpec s;
        s.argv = {"a", "b"};
        s.env = {{"K", "V"}};
        s.cwd = "/tmp";
        s.mode = SpawnMode::Pty;
        s.cols = 100;
        s.rows = 30;
        // After cwd the array continues with mode, cols, rows, windowsShell and hostScope, eight
        // slots in all; a ninth element is refused. The null in the line below leaves windowsShell
        // unset.
        s.host_scope = proto::HostScope{"b", {"systemctl", "--user"}};
        add(R"({"t":"spawn","spec":[["a","b"],{"K":"V"},"/tmp","pty",100,30,null,["b",["systemctl","--user"]]]})",
            cf::Spawn{s, {}});
    }
    // An empty launch object yields a LaunchSettings with its defaults, while a null launch is
    // expected to equal an absent one. Empty argv and cwd are accepted at this stage: decoding
    // checks shape, not whether the command could run.
    add(R"({"t":"spawn","spec":{"argv":[],"cwd":""},"launch":{}})",
        cf::Spawn{SpawnSpec{}, LaunchSettings{}});
    add(R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/"},"launch":{"maxDetachedMs":null}})",
        cf::Spawn{sh_spec(), LaunchSettings{}});
    add(R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/"},"launch":{"maxDetachedMs":0,"hangupOnStop":true,"x":null}})",
        cf::Spawn{sh_spec(), LaunchSettings{0, false, true}});
    // Launch slots run maxDetachedMs, detachedClock, hangupOnStop. Here null leaves the first
    // unset, true sets the second and the missing third stays false.
    add(R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/"},"launch":[null,true]})",
        cf::Spawn{sh_spec(), LaunchSettings{std::nullopt, true, false}});
    add(R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/"},"launch":null})",
        cf::Spawn{sh_spec(), {}});
    add(R"(["spawn",[["/bin/sh"],{},"/"],[]])", cf::Spawn{sh_spec(), LaunchSettings{}});
    return v;
}

TEST(ClientFrameDecode, AcceptsEveryForm) {
    for (const auto &c : ok_cases()) {
        auto r = ClientFrame::deserialize(c.line);
        // A fatal assertion is needed because the next line dereferences r, which is only allowed
        // when it holds a value.
        ASSERT_TRUE(r.has_value()) << c.line << "\n  " << r.error().text();
        EXPECT_EQ(*r, c.want) << c.line;
    }
}

// Many entries sit one step beyond an accepted line, such as cols 65536 against 65535, so a
// loosened check shows up here. When a form is newly accepted, move its line to ok_cases.
TEST(ClientFrameDecode, RefusesMalformedLines) {
    // Some entries fail indirectly. A key in the wrong case, as in fromrx, counts as unknown, so
    // the line fails because the required fromRx is missing. Integer fields take plain digits
    // only, so 1.0, 1e2 and -0 are refused although they are valid JSON numbers. Lone or reversed
    // surrogates and raw control bytes make a string invalid.
    const std::vector<std::string> bad = {
        // Not one object or array.
        "",
        " ",
        "null",
        "1",
        "true",
        R"("fence")",
        "{",
        R"({"t":"fence"}{"t":"fence"})",
        R"({"t":"fence"} 1)",
        R"({"t":"fence"}x)",
        R"({"t":"fence"},)",
        R"(["fence"] ["fence"])",
        // Tag.
        "{}",
        R"({"x":1})",
        R"({"t":"fence","t":"fence"})",
        R"({"t":"fence","\u0074":"fence"})",
        R"({"t":"Hello","proto":1,"token":"x"})",
        R"({"t":"pty-resize","cols":1,"rows":1})",
        R"({"t":0})",
        R"({"t":null})",
        R"({"t":["fence"]})",
        R"({"t":"fence "})",
        R"({"T":"fence"})",
        R"({"t":"welcome"})",
        // Own key twice, required keys, null for a default.
        R"({"t":"hello","proto":1,"proto":1,"token":"x"})",
        R"({"t":"hello","proto":1})",
        R"({"t":"hello","token":"x"})",
        R"({"t":"hello","proto":1,"token":"x","probe":null})",
        R"({"t":"hello","proto":null,"token":"x"})",
        R"({"t":"hello","proto":1,"token":null})",
        R"({"t":"attach","fromrx":1,"fromTx":2})",
        R"({"t":"attach","fromRx":1,"fromTx":2,"fromStderr":"1"})",
        R"({"t":"pty_attach","screen":null})",
        R"({"t":"pty_attach","screen":1})",
        R"({"t":"send"})",
        R"({"t":"send","line":5})",
        R"({"t":"pty_input","b64":["x"]})",
        // Integer widths and forms.
        R"({"t":"pty_resize","cols":65536,"rows":1})",
        R"({"t":"pty_resize","cols":1,"rows":-1})",
        R"({"t":"hello","proto":4294967296,"token":"x"})",
        R"({"t":"ack","rx":18446744073709551616,"tx":0})",
        R"({"t":"pty_screen","id":-1})",
        R"({"t":"pty_screen","id":1.0})",
        R"({"t":"pty_screen","id":1e2})",
        R"({"t":"pty_screen","id":"1"})",
        R"({"t":"pty_screen","id":-0})",
        R"({"t":"pty_screen","id":01})",
        R"({"t":"pty_screen","id":true})",
        R"({"t":"pty_text","id":1,"rows":4294967296})",
        R"({"t":"mcp_upstream","port":65536})",
        R"({"t":"mcp_upstream","port":"80"})",
        // Strings.
        "{\"t\":\"send\",\"line\":\"a\x01b\"}",
        "{\"t\":\"send\",\"line\":\"a\nb\"}",
        R"({"t":"send","line":"\ud800"})",
        R"({"t":"send","line":"\udc00\ud800"})",
        // Array form.
        "[]",
        "[5]",
        "[null]",
        R"(["fence",0])",
        R"(["pty_continue",null])",
        R"(["mcp_upstream"])",
        R"(["pty_resize",80])",
        R"(["pty_resize",80,24,1])",
        R"(["hello",1,"tok",null])",
        R"(["hello",1])",
        R"(["attach",1,2,3,4])",
        R"([["fence"]])",
        R"(["Fence"])",
        // Actions.
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":{"kind":2,"cols":1,"rows":1}})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":{"cols":1,"rows":1}})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":{"kind":"Input","b64":"x"}})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":{"kind":null,"b64":"x"}})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":{"kind":"1","cols":1,"rows":1}})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":{"kind":1.0,"cols":1,"rows":1}})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":{"kind":"input","kind":"input","b64":"x"}})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":{"kind":"input"}})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":{"kind":"resize","cols":1}})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":null})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":"input"})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":[]})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":["input"]})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d","action":[1,1,2,3]})",
        R"({"t":"pty_action","producerId":"p","seq":1,"digest":"d"})",
        // Line cursors.
        R"({"t":"pty_text","id":1,"rows":1,"after":{"epoch":1}})",
        R"({"t":"pty_text","id":1,"rows":1,"after":[3]})",
        R"({"t":"pty_text","id":1,"rows":1,"after":[3,17,0]})",
        R"({"t":"pty_wait","id":1,"needle":"x","from":{"epoch":1,"line":2,"line":3}})",
        R"({"t":"pty_wait","id":1,"needle":"x","from":5})",
        // Spawn records.
        R"({"t":"spawn"})",
        R"({"t":"spawn","spec":null})",
        R"({"t":"spawn","spec":"x"})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","mode":"PTY"}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","mode":null}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","mode":"tty"}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","mode":{"pty":1}}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","mode":{"pty":{"a":1}}}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","mode":{"pty":null,"acp":null}}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","mode":{}}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","mode":["pty"]}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","mode":{"PTY":null}}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","env":null}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","env":{"A":1}}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","env":{"A":null}}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","env":[["A","1"]]}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","cols":65536}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","cols":-1}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","cols":80.0}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"argv":["/bin/sh"],"cwd":"/"}})",
        R"({"t":"spawn","spec":{"argv":"/bin/sh","cwd":"/"}})",
        R"({"t":"spawn","spec":{"argv":[1],"cwd":"/"}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"]}})",
        R"({"t":"spawn","spec":{"cwd":"/"}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","windowsShell":1}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","hostScope":{"base":"b"}}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","hostScope":{"base":"b","control":[1]}}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","hostScope":["b"]}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/","hostScope":"b"}})",
        R"({"t":"spawn","spec":[["/bin/sh"]]})",
        R"({"t":"spawn","spec":[["/bin/sh"],{}]})",
        R"({"t":"spawn","spec":[["/bin/sh"],null,"/"]})",
        R"({"t":"spawn","spec":[["a"],{},"/","acp",1,2,null,null,null]})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/"},"launch":{"detachedClock":null}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/"},"launch":{"hangupOnStop":"yes"}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/"},"launch":{"maxDetachedMs":-5}})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/"},"launch":[1,false,false,false]})",
        R"({"t":"spawn","spec":{"argv":["/bin/sh"],"cwd":"/"},"launch":true})",
        // Nesting: 128 levels, inside an ignored member.
        R"({"t":"fence","deep":)" + nest(127) + "}",
        // Well-formedness applies to ignored values too.
        R"({"t":"fence","x":[1,]})",
        R"({"t":"fence","x":01})",
    };
    for (const auto &line : bad) {
        auto r = ClientFrame::deserialize(line);
        EXPECT_FALSE(r.has_value()) << "decoded: " << line;
        // error() may only be read when there is no value, so a line that decoded by mistake is
        // reported above and skipped here. Broken JSON and well-formed JSON of the wrong shape
        // must give the same kind.
        if (!r) {
            EXPECT_EQ(r.error().kind(), error::Kind::InvalidData) << line;
        }
    }
}

// A tag's position here is its alternative's index in ClientFrame::Value, so reordering the
// variant means reordering the words with it.
TEST(ClientFrameDecode, TagsFollowTheDeclaredOrder) {
    const char *tags[] = {"hello",       "spawn",      "attach",       "send",
                          "ack",         "fence",      "mcp_upstream", "pty_attach",
                          "pty_input",   "pty_resize", "pty_action",   "pty_continue",
                          "pty_screen",  "pty_text",   "pty_wait",     "pty_wait_cancel",
                          "process_list"};
    // Adding an alternative stops the build here until the table and both counts of 17 are
    // updated.
    static_assert(std::variant_size_v<ClientFrame::Value> == 17);
    for (size_t i = 0; i < 17; ++i)
        EXPECT_EQ(proto::client_tag_word(i), tags[i]);
    // One past the last index must give an empty word, not read beyond the table.
    EXPECT_EQ(proto::client_tag_word(17), "");
}

TEST(ClientFrameDecode, HugeSendLineKeepsEveryByte) {
    std::string payload;
    payload.reserve(8 << 20);
    // Stopping 64 bytes short of 8 MiB leaves room for the last piece of at most 8 bytes, so the
    // payload stays within the reserved size.
    for (size_t i = 0; payload.size() < (8u << 20) - 64; ++i) {
        // Each run of 97 pieces is 2 + 96 * 8 = 770 bytes long, so successive escapes fall at
        // different offsets within an 8-byte word.
        payload += (i % 97 == 0) ? "\\\"" : "abcdefgh";
    }
    std::string line = R"({"t":"send","line":")" + payload + "\"}";
    auto r = ClientFrame::deserialize(line);
    ASSERT_TRUE(r.has_value());
    const auto &send = std::get<cf::Send>(r->value);
    std::string want = payload;
    // Undo the escapes the payload carried.
    size_t w = 0;
    // Compacts in place: the backslash is skipped and the character after it kept. w never passes
    // i, so no unread byte is overwritten, and the resize drops the stale tail.
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == '\\') ++i;
        want[w++] = want[i];
    }
    want.resize(w);
    EXPECT_EQ(send.line, want);
}

TEST(EnvSorted, OrdersKeysByBytes) {
    SpawnSpec s;
    // The keys cover the awkward orders: the empty key comes first, a prefix before its extension,
    // capitals before small letters. The 0xc3 key lands last only if bytes compare as unsigned.
    s.env = {{"B", "1"}, {"a", "2"}, {"AB", "3"}, {"A", "4"}, {"\xc3\xa9", "5"}, {"", "6"}};
    auto sorted = proto::env_sorted(s);
    std::vector<std::string_view> keys;
    for (auto &[k, v] : sorted)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string_view>{"", "A", "AB", "B", "a", "\xc3\xa9"}));
    EXPECT_EQ(sorted[1].second, "4");
    // The pairs refer to the SpawnSpec's own strings.
    EXPECT_EQ(sorted[1].first.data(), s.env.find("A")->first.data());
    EXPECT_TRUE(proto::env_sorted(SpawnSpec{}).empty());
}

TEST(HostScope, CloneIsDeep) {
    proto::HostScope a{"base", {"systemctl", "--user"}};
    proto::HostScope b = a.clone();
    // Both the vector and the string of the original are changed after cloning, so storage shared
    // by either would show in b.
    a.control[0] = "changed";
    a.base += "x";
    EXPECT_EQ(b.base, "base");
    EXPECT_EQ(b.control[0], "systemctl");
}

// Each connection decodes on its own thread; decoding keeps per-thread
// buffers, so lines decoded side by side, large and small, must not bleed
// into each other.
TEST(ClientFrameDecode, ThreadsDecodeIndependently) {
    // The array gets 100000 small arrays plus a closing 0, which takes the place after the last
    // comma because a trailing comma is refused even in ignored values.
    std::string wide = R"({"t":"fence","ignored":[)";
    for (int i = 0; i < 100000; ++i)
        wide += "[\"x\",1],";
    wide += "0]}";
    const auto cases = ok_cases();
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the counters need no lock; they are read after the
    // joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads start. The other
        // captures are references to locals, which the joins below keep alive long enough.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                auto big = ClientFrame::deserialize(wide);
                if (!big || !(*big == ClientFrame{cf::Fence{}})) ++failures[t];
                // Each thread takes every third case from its own start: thread 0 decodes 0, 3, 6
                // and thread 1 decodes 1, 4, 7. Thread 3 starts at 3 and so overlaps thread 0.
                for (size_t i = static_cast<size_t>(t); i < cases.size(); i += 3) {
                    auto r = ClientFrame::deserialize(cases[i].line);
                    if (!r || !(*r == cases[i].want)) ++failures[t];
                }
                // A refused line ends each round, so the large decode of the next round also shows
                // that a failure leaves nothing behind in the thread's buffers.
                if (ClientFrame::deserialize(R"({"t":"fence","t":"fence"})")) ++failures[t];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---------------------------------------------------------------------------
// Property: an object-form line decodes the same whatever the member order
// and whatever unknown members surround its own.

void dump(std::string &out, json_read::View v) {
    using json_read::Type;
    // Writes a parsed value back as compact JSON, calling itself for elements and members. Order
    // and repeated keys are kept, since some cases depend on them.
    switch (v.type()) {
    case Type::Null:
        out += "null";
        break;
    case Type::Bool:
        out += v.boolean() ? "true" : "false";
        break;
    case Type::Number:
        // The number's own text is copied, so 18446744073709551615 comes back exactly and no
        // conversion can round it.
        out += v.text();
        break;
    case Type::String:
        out += '"';
        json_write::escape_into(out, v.text());
        out += '"';
        break;
    case Type::Array: {
        out += '[';
        bool first = true;
        for (auto e : v) {
            if (!first) out += ',';
            first = false;
            dump(out, e);
        }
        out += ']';
        break;
    }
    case Type::Object: {
        out += '{';
        bool first = true;
        for (auto m : v) {
            if (!first) out += ',';
            first = false;
            out += '"';
            json_write::escape_into(out, m.key());
            out += "\":";
            dump(out, m);
        }
        out += '}';
        break;
    }
    }
}

TEST(ClientFrameDecode, MemberOrderAndUnknownMembersDoNotMatter) {
    std::mt19937_64 rng(7);
    const std::vector<std::string> junk = {
        R"("x":1)",
        R"("T":"fence")",
        R"("extra":[{"t":"hello"}])",
        R"("":null)",
        R"("Line":"z")",
        R"("proto ":{"a":[1,2,{}]})",
        R"("\u0074t":"send")",
    };
    for (const auto &c : ok_cases()) {
        auto doc = json_read::parse(c.line);
        ASSERT_TRUE(doc.has_value());
        // Array forms are skipped because there position decides the meaning.
        if (!doc->root().is_object()) continue;
        std::vector<std::string> members;
        // Only top-level members are split up for shuffling. Nested objects are dumped whole,
        // which keeps the repeated A in env in its order; swapping the two would change the
        // expected value.
        for (auto m : doc->root()) {
            std::string s = "\"";
            json_write::escape_into(s, m.key());
            s += "\":";
            dump(s, m);
            members.push_back(std::move(s));
        }
        for (int round = 0; round < 20; ++round) {
            auto shuffled = members;
            std::shuffle(shuffled.begin(), shuffled.end(), rng);
            size_t extra = rng() % 4;
            for (size_t i = 0; i < extra; ++i) {
                // The range includes the end position, so an unknown member can land before,
                // between or after the real ones.
                size_t at = rng() % (shuffled.size() + 1);
                shuffled.insert(shuffled.begin() + static_cast<long>(at),
                                junk[rng() % junk.size()]);
            }
            std::string line = "{";
            for (size_t i = 0; i < shuffled.size(); ++i) {
                if (i) line += ',';
                line += shuffled[i];
            }
            line += '}';
            auto r = ClientFrame::deserialize(line);
            ASSERT_TRUE(r.has_value()) << line << "\n  " << r.error().text();
            EXPECT_EQ(*r, c.want) << line;
        }
    }
}

} // namespace

} // namespace proto_decode_test
