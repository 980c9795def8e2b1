// One-pass encoding of server frames and their nested records: keys come
// from constants, integers from a fixed-size formatter, strings through the
// shared escaper; no intermediate tree.

#include "protocol/json_write.h"
#include "protocol/proto.h"

namespace proto {
namespace {

using json_write::Writer;

// The small put functions each write one key and its value, so members appear in the output in the
// order of the calls.
void put_u64(Writer &w, std::string_view k, uint64_t v) {
    w.key(k);
    w.u64(v);
}
void put_i64(Writer &w, std::string_view k, int64_t v) {
    w.key(k);
    w.i64(v);
}
void put_bool(Writer &w, std::string_view k, bool v) {
    w.key(k);
    w.boolean(v);
}
void put_str(Writer &w, std::string_view k, std::string_view v) {
    w.key(k);
    w.string(v);
}
void put_null(Writer &w, std::string_view k) {
    w.key(k);
    w.null();
}
// An empty optional writes nothing, not even the key. Members that must be present as null use a
// separate path, so the two are not interchangeable for a reader of the frame.
template <class T> void put_opt_u64(Writer &w, std::string_view k, const std::optional<T> &v) {
    if (v) put_u64(w, k, *v);
}
template <class E> void put_opt_word(Writer &w, std::string_view k, const std::optional<E> &v) {
    if (v) put_str(w, k, word(*v));
}
// Keeps the key in the output and writes null for an empty value. An exit with code 0 and no
// signal becomes {"code":0,"signal":null}.
void put_opt_i32_or_null(Writer &w, std::string_view k, const std::optional<int32_t> &v) {
    if (v)
        put_i64(w, k, *v);
    else
        put_null(w, k);
}

// Leaves the object open so the body can add its members beside "t". The caller has to close it,
// as `serialize` does.
void begin_frame(Writer &w, std::string_view tag) {
    w.begin_object();
    put_str(w, "t", tag);
}

// Record bodies: the members, written into an object the caller opened.
void members(Writer &w, const ProcessIdentity &v) {
    put_u64(w, "pid", v.pid);
    put_str(w, "startIdentity", v.start_identity);
}
void members(Writer &w, const AgentExit &v) {
    put_opt_i32_or_null(w, "code", v.code);
    put_opt_i32_or_null(w, "signal", v.signal);
}
void members(Writer &w, const PtyOutputFrame &v) {
    put_u64(w, "seq", v.seq);
    put_str(w, "b64", v.b64);
}
void members(Writer &w, const PtyScreenFrame &v) {
    put_u64(w, "throughSeq", v.through_seq);
    put_u64(w, "sinceSeq", v.since_seq);
    put_u64(w, "cols", v.cols);
    put_u64(w, "rows", v.rows);
    put_bool(w, "alternate", v.alternate);
    put_str(w, "b64", v.b64);
    put_str(w, "continuationB64", v.continuation_b64);
}
void members(Writer &w, const PtyTextFrame &v) {
    put_u64(w, "throughSeq", v.through_seq);
    put_u64(w, "sinceSeq", v.since_seq);
    put_u64(w, "cols", v.cols);
    put_u64(w, "rows", v.rows);
    put_bool(w, "alternate", v.alternate);
    put_bool(w, "truncated", v.truncated);
    put_str(w, "text", v.text);
}
void members(Writer &w, const PtyLinesFrame &v) {
    put_u64(w, "throughSeq", v.through_seq);
    put_u64(w, "sinceSeq", v.since_seq);
    put_u64(w, "cols", v.cols);
    put_u64(w, "rows", v.rows);
    put_bool(w, "alternate", v.alternate);
    put_u64(w, "epoch", v.epoch);
    put_u64(w, "first", v.first);
    put_u64(w, "from", v.from);
    put_u64(w, "end", v.end);
    put_u64(w, "mutableFrom", v.mutable_from);
    put_bool(w, "open", v.open);
    put_bool(w, "truncated", v.truncated);
    // The array is written even when there are no lines, as [].
    w.key("lines");
    w.begin_array();
    for (const auto &l : v.lines)
        w.string(l);
    w.end_array();
}
void members(Writer &w, const ListedProcess &v) {
    put_u64(w, "pid", v.pid);
    put_u64(w, "ppid", v.ppid);
    put_opt_u64(w, "pgid", v.pgid);
    put_str(w, "args", v.args);
}
void members(Writer &w, const StderrGap &v) {
    put_u64(w, "from", v.from);
    put_u64(w, "to", v.to);
    put_u64(w, "bytes", v.bytes);
}
void members(Writer &w, const DirectionMarks &v) {
    put_u64(w, "hwm", v.hwm);
    // Signed, unlike the mark before it, so a negative value is written as such.
    put_i64(w, "idHwm", v.id_hwm);
}
void members(Writer &w, const WelcomePty &v) {
    put_u64(w, "cols", v.cols);
    put_u64(w, "rows", v.rows);
    put_u64(w, "actionHwm", v.action_hwm);
    put_u64(w, "outputHwm", v.output_hwm);
}

// Declared early because `object` below calls `members` from a template: an overload in this
// unnamed namespace is found only if it is declared before the template. The definition has to
// wait, since it uses `put_opt_obj` itself. A new record type needs its `members` declared above
// `object` too.
void members(Writer &w, const PtyExitFrame &v);

// Adds the braces around a record's members. Callers that want the members in an object already
// open call `members` directly.
template <class R> void object(Writer &w, const R &v) {
    w.begin_object();
    members(w, v);
    w.end_object();
}
template <class R> void put_obj(Writer &w, std::string_view k, const R &v) {
    w.key(k);
    object(w, v);
}
template <class R> void put_opt_obj(Writer &w, std::string_view k, const std::optional<R> &v) {
    if (v) put_obj(w, k, *v);
}

// Differs from `AgentExit`: the code is not optional and the signal is a string. A missing signal
// is written as null, while screen, text and lines are left out when empty.
void members(Writer &w, const PtyExitFrame &v) {
    put_u64(w, "code", v.code);
    if (v.signal)
        put_str(w, "signal", *v.signal);
    else
        put_null(w, "signal");
    put_opt_obj(w, "screen", v.screen);
    put_opt_obj(w, "text", v.text);
    put_opt_obj(w, "lines", v.lines);
}

// An empty vector still gives the key with [].
void put_outputs(Writer &w, std::string_view k, const std::vector<PtyOutputFrame> &v) {
    w.key(k);
    w.begin_array();
    for (const auto &o : v)
        object(w, o);
    w.end_array();
}

// Frame bodies, after "t".
void body(Writer &w, const ServerFrame::Welcome &f) {
    put_u64(w, "proto", f.proto);
    put_str(w, "dorvaneVersion", f.dorvane_version);
    // A missing pid is written as null, and so is a missing exit at the end; the other optional
    // members of this frame are omitted when empty.
    if (f.agent_pid)
        put_u64(w, "agentPid", *f.agent_pid);
    else
        put_null(w, "agentPid");
    put_bool(w, "alive", f.alive);
    put_bool(w, "paused", f.paused);
    put_opt_word(w, "pauseReason", f.pause_reason);
    // No list and an empty list are different on the wire: the first omits the key, the second
    // writes [].
    if (f.capabilities) {
        w.key("capabilities");
        w.begin_array();
        for (Capability cap : *f.capabilities)
            w.string(word(cap));
        w.end_array();
    }
    put_opt_obj(w, "processIdentity", f.process_identity);
    // The frame holds a bare number here, so the object around it is written by hand, giving for
    // example "stderr":{"hwm":12}.
    if (f.stderr_hwm) {
        w.key("stderr");
        w.begin_object();
        put_u64(w, "hwm", *f.stderr_hwm);
        w.end_object();
    }
    put_opt_u64(w, "mcpPort", f.mcp_port);
    put_opt_obj(w, "pty", f.pty);
    put_obj(w, "rx", f.rx);
    put_obj(w, "tx", f.tx);
    if (f.exit)
        put_obj(w, "exit", *f.exit);
    else
        put_null(w, "exit");
}
void body(Writer &w, const ServerFrame::Reject &f) { put_str(w, "reason", word(f.reason)); }
void body(Writer &w, const ServerFrame::Frame &f) {
    put_str(w, "dir", word(f.dir));
    put_u64(w, "seq", f.seq);
    put_str(w, "line", f.line);
}
// Nothing to add: the frame is complete with its "t" member. The other empty bodies work the same
// way, and must exist because `serialize` needs an overload for each alternative.
void body(Writer &, const ServerFrame::Live &) {}
void body(Writer &w, const ServerFrame::Sent &f) { put_u64(w, "seq", f.seq); }
void body(Writer &w, const ServerFrame::Spawned &f) {
    put_obj(w, "processIdentity", f.process_identity);
}
void body(Writer &w, const ServerFrame::SpawnFailed &f) {
    put_str(w, "code", word(f.code));
    put_str(w, "message", f.message);
}
void body(Writer &w, const ServerFrame::Stderr &f) {
    put_u64(w, "seq", f.seq);
    put_str(w, "b64", f.b64);
    put_opt_obj(w, "gap", f.gap);
}
// Calls `members`, not `put_obj`, so code and signal stand beside "t" instead of in a nested
// object.
void body(Writer &w, const ServerFrame::Exit &f) { members(w, f.exit); }
void body(Writer &w, const ServerFrame::Paused &f) {
    put_str(w, "reason", word(f.reason));
    put_u64(w, "retainedBytes", f.retained_bytes);
    put_u64(w, "quotaBytes", f.quota_bytes);
}
void body(Writer &, const ServerFrame::Resumed &) {}
void body(Writer &, const ServerFrame::McpReady &) {}
void body(Writer &w, const ServerFrame::PtySnapshot &f) {
    put_u64(w, "cols", f.cols);
    put_u64(w, "rows", f.rows);
    put_u64(w, "actionHwm", f.action_hwm);
    put_u64(w, "inputSeenOutputSeq", f.input_seen_output_seq);
    put_u64(w, "inputBytes", f.input_bytes);
    put_bool(w, "altAtBufferStart", f.alt_at_buffer_start);
    put_str(w, "restoreAtBufferStart", f.restore_at_buffer_start);
    put_bool(w, "themeNotifyAtBufferStart", f.theme_notify_at_buffer_start);
    put_u64(w, "outputStartSeq", f.output_start_seq);
    put_u64(w, "outputHwm", f.output_hwm);
    put_outputs(w, "output", f.output);
    if (f.exit)
        put_obj(w, "exit", *f.exit);
    else
        put_null(w, "exit");
    put_opt_obj(w, "screen", f.screen);
    // Omitted when not set, while "output" above is written in any case; a set but empty vector
    // gives [].
    if (f.covered) put_outputs(w, "covered", *f.covered);
    put_opt_obj(w, "statusReport", f.status_report);
}
// Flattened like the exit frame: seq and b64 follow "t" directly.
void body(Writer &w, const ServerFrame::PtyOutput &f) { members(w, f.output); }
void body(Writer &w, const ServerFrame::PtyApplied &f) { put_u64(w, "seq", f.seq); }
void body(Writer &w, const ServerFrame::PtyActionResult &f) {
    put_str(w, "producerId", f.producer_id);
    put_u64(w, "seq", f.seq);
    put_str(w, "status", word(f.status));
    put_opt_word(w, "code", f.code);
    put_opt_u64(w, "expectedSeq", f.expected_seq);
    put_opt_u64(w, "serverOrder", f.server_order);
    put_opt_u64(w, "inputBytes", f.input_bytes);
}
void body(Writer &w, const ServerFrame::PtyExit &f) { members(w, f.exit); }
// Screen and declined are written independently, each when set. Nothing here makes them exclude
// each other, so that is up to whoever fills the frame.
void body(Writer &w, const ServerFrame::PtyScreenResult &f) {
    put_u64(w, "id", f.id);
    put_opt_obj(w, "screen", f.screen);
    put_opt_word(w, "declined", f.declined);
}
void body(Writer &w, const ServerFrame::PtyTextResult &f) {
    put_u64(w, "id", f.id);
    put_opt_obj(w, "text", f.text);
    put_opt_obj(w, "lines", f.lines);
    put_opt_word(w, "declined", f.declined);
}
void body(Writer &w, const ServerFrame::PtyWaitResult &f) {
    put_u64(w, "id", f.id);
    put_opt_u64(w, "epoch", f.epoch);
    put_opt_u64(w, "line", f.line);
    put_opt_word(w, "declined", f.declined);
}
void body(Writer &w, const ServerFrame::ProcessListResult &f) {
    put_u64(w, "id", f.id);
    put_opt_u64(w, "root", f.root);
    // A set but empty list gives [], which a client can tell from a list that was not set.
    if (f.processes) {
        w.key("processes");
        w.begin_array();
        for (const auto &p : *f.processes)
            object(w, p);
        w.end_array();
    }
    put_opt_word(w, "declined", f.declined);
}
void body(Writer &, const ServerFrame::Fenced &) {}

// Writes a record on its own, as an object without "t". It uses the same `members` as the frames
// do, so a record has the same members alone and nested.
template <class R> void encode_record(std::string &out, const R &v) {
    Writer w(out);
    object(w, v);
}

} // namespace

void encode(std::string &out, const ProcessIdentity &v) { encode_record(out, v); }
void encode(std::string &out, const AgentExit &v) { encode_record(out, v); }
void encode(std::string &out, const PtyOutputFrame &v) { encode_record(out, v); }
void encode(std::string &out, const PtyScreenFrame &v) { encode_record(out, v); }
void encode(std::string &out, const PtyTextFrame &v) { encode_record(out, v); }
void encode(std::string &out, const PtyLinesFrame &v) { encode_record(out, v); }
void encode(std::string &out, const PtyExitFrame &v) { encode_record(out, v); }
void encode(std::string &out, const ListedProcess &v) { encode_record(out, v); }

// The visit picks the `body` overload by the type held, and `tag()` supplies the word for it. The
// order is fixed: open with the tag, write the body, close the object. The bodies never close the
// frame's object themselves.
void ServerFrame::serialize(std::string &out) const {
    Writer w(out);
    std::visit(
        [&](const auto &f) {
            begin_frame(w, tag());
            body(w, f);
            w.end_object();
        },
        value);
}

} // namespace proto
