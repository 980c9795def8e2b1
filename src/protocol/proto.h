#pragma once
// The control protocol: the frames a client sends (`ClientFrame`, decoded
// strictly from one line), the frames the daemon sends (`ServerFrame`,
// encoded compactly in one pass), their nested records and word lists.
//
// Client frames are JSON objects tagged by "t" (or arrays whose first
// element is the tag). A line that breaks any rule decodes to one error and
// nothing of it is used. Server frames are written "t" first, then their
// keys in declared order; an absent optional field is left out, except the
// fields documented as written null.
//
// This folder is the control protocol as a whole: these frames and their
// codecs, the strict JSON reader (json_read.h) and the one writer
// (json_write.h), the JSON-RPC envelope of agent records (envelope.h) and
// the Unix-socket endpoint with its single-instance check (transport.h).
// It starts no thread and takes no lock: every call runs on its caller's
// thread over the caller's data, and a timed write blocks only that thread.

#include "base/error.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace proto {

// The protocol version this daemon speaks ("proto" of hello and welcome).
inline constexpr uint32_t kProtocolVersion = 1;

// ---------------------------------------------------------------------------
// Spawn request records (decoded only, never encoded).

enum class SpawnMode : uint8_t { Acp, Pty };
std::string_view spawn_mode_word(SpawnMode m);

struct HostScope {
    std::string base;
    std::vector<std::string> control;

    // An independent deep copy (the exit watcher keeps its own).
    HostScope clone() const { return *this; }
    bool operator==(const HostScope &) const = default;
};

struct SpawnSpec {
    std::vector<std::string> argv;
    // The agent's complete environment; a repeated key keeps its last value.
    std::map<std::string, std::string> env;
    std::string cwd;
    SpawnMode mode = SpawnMode::Acp;
    std::optional<uint16_t> cols;
    std::optional<uint16_t> rows;
    std::optional<std::string> windows_shell;
    std::optional<HostScope> host_scope;
    bool operator==(const SpawnSpec &) const = default;
};

// The spawn's environment as (key, value) references, sorted by key bytes
// (unsigned, shorter prefix first), stable. Valid while `spec` lives;
// the launchers apply it in this order.
std::vector<std::pair<std::string_view, std::string_view>> env_sorted(const SpawnSpec &spec);
// The same for an environment map on its own.
std::vector<std::pair<std::string_view, std::string_view>>
env_sorted(const std::map<std::string, std::string> &env);

struct LaunchSettings {
    std::optional<uint64_t> max_detached_ms;
    bool detached_clock = false;
    bool hangup_on_stop = false;
    bool operator==(const LaunchSettings &) const = default;
};

struct LineCursorFrame {
    uint64_t epoch = 0;
    uint64_t line = 0;
    bool operator==(const LineCursorFrame &) const = default;
};

// An ordered PTY action, tagged by "kind" ("input" = 0, "resize" = 1).
struct PtyAction {
    struct Input {
        std::string b64;
        bool operator==(const Input &) const = default;
    };
    struct Resize {
        uint16_t cols = 0;
        uint16_t rows = 0;
        bool operator==(const Resize &) const = default;
    };
    std::variant<Input, Resize> value;
    bool operator==(const PtyAction &) const = default;
};

// ---------------------------------------------------------------------------
// Client frames.

namespace client_frames {
// The variants of ClientFrame (see there), defined outside it so that
// their default member initializers are complete when the variant is formed.

struct Hello {
    uint32_t proto = 0;
    std::string token;
    bool probe = false;
    bool operator==(const Hello &) const = default;
};
struct Spawn {
    SpawnSpec spec;
    std::optional<LaunchSettings> launch;
    bool operator==(const Spawn &) const = default;
};
struct Attach {
    uint64_t from_rx = 0;
    uint64_t from_tx = 0;
    std::optional<uint64_t> from_stderr;
    bool operator==(const Attach &) const = default;
};
struct Send {
    std::string line;
    bool operator==(const Send &) const = default;
};
struct Ack {
    uint64_t rx = 0;
    uint64_t tx = 0;
    std::optional<uint64_t> stderr_seq; // key "stderr"
    bool operator==(const Ack &) const = default;
};
struct Fence {
    bool operator==(const Fence &) const = default;
};
struct McpUpstream {
    std::optional<uint16_t> port;
    bool operator==(const McpUpstream &) const = default;
};
struct PtyAttach {
    std::optional<uint64_t> from_output;
    bool screen = false;
    std::optional<uint64_t> held_through;
    bool exit_screen = false;
    bool resync = false;
    bool lean = false;
    bool operator==(const PtyAttach &) const = default;
};
struct PtyInput {
    std::string b64;
    bool operator==(const PtyInput &) const = default;
};
struct PtyResize {
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool operator==(const PtyResize &) const = default;
};
struct PtyAction {
    std::string producer_id;
    uint64_t seq = 0;
    std::string digest;
    proto::PtyAction action;
    std::optional<uint64_t> seen_output_seq;
    bool operator==(const PtyAction &) const = default;
};
struct PtyContinue {
    bool operator==(const PtyContinue &) const = default;
};
struct PtyScreen {
    uint64_t id = 0;
    bool operator==(const PtyScreen &) const = default;
};
struct PtyText {
    uint64_t id = 0;
    uint32_t rows = 0;
    bool indexed = false;
    std::optional<LineCursorFrame> after;
    bool operator==(const PtyText &) const = default;
};
struct PtyWait {
    uint64_t id = 0;
    std::string needle;
    std::optional<LineCursorFrame> from;
    bool operator==(const PtyWait &) const = default;
};
struct PtyWaitCancel {
    uint64_t id = 0;
    bool operator==(const PtyWaitCancel &) const = default;
};
struct ProcessList {
    uint64_t id = 0;
    bool operator==(const ProcessList &) const = default;
};
} // namespace client_frames

struct ClientFrame {
    using Hello = client_frames::Hello;
    using Spawn = client_frames::Spawn;
    using Attach = client_frames::Attach;
    using Send = client_frames::Send;
    using Ack = client_frames::Ack;
    using Fence = client_frames::Fence;
    using McpUpstream = client_frames::McpUpstream;
    using PtyAttach = client_frames::PtyAttach;
    using PtyInput = client_frames::PtyInput;
    using PtyResize = client_frames::PtyResize;
    using PtyAction = client_frames::PtyAction;
    using PtyContinue = client_frames::PtyContinue;
    using PtyScreen = client_frames::PtyScreen;
    using PtyText = client_frames::PtyText;
    using PtyWait = client_frames::PtyWait;
    using PtyWaitCancel = client_frames::PtyWaitCancel;
    using ProcessList = client_frames::ProcessList;

    // Alternatives in declared order: index() is the variant's position.
    using Value = std::variant<Hello, Spawn, Attach, Send, Ack, Fence, McpUpstream, PtyAttach,
                               PtyInput, PtyResize, PtyAction, PtyContinue, PtyScreen, PtyText,
                               PtyWait, PtyWaitCancel, ProcessList>;
    Value value;

    bool operator==(const ClientFrame &) const = default;

    // The tag word of this frame ("hello", ...).
    std::string_view tag() const;

    // Decodes the text of one control line (without its line end). Any rule
    // broken gives an invalid-data error whose message is for diagnostics
    // only; no partial frame is ever produced.
    [[nodiscard]] static error::Result<ClientFrame> deserialize(std::string_view line);
};

// The seventeen client tag words in declared order.
std::string_view client_tag_word(size_t index);

// ---------------------------------------------------------------------------
// Word lists of server frames, each in declared order.

enum class RejectReason : uint8_t { Auth, Proto, Busy };
enum class SpawnFailureCode : uint8_t { InvalidSpec, Spawn, Containment, Identity, Stamp, Busy };
enum class PauseReason : uint8_t { Quota, Storage, RecordTooLarge };
// Direction of a frame log line: "rx" from the agent, "tx" from the client.
enum class Dir : uint8_t { Rx, Tx };
enum class PtyActionStatus : uint8_t { Pending, Applied, Rejected, Unknown };
enum class PtyActionCode : uint8_t {
    SequenceGap,
    SequenceConflict,
    HistoryExpired,
    QueueFull,
    WriteFailed,
    InvalidAction,
    SessionMismatch,
    PartialWrite,
};
enum class ScreenReadDecline : uint8_t {
    Stale,
    MidSequence,
    TimedOut,
    Failed,
    TooLarge,
    Busy,
    NotLive,
    Unavailable,
};
enum class WaitDecline : uint8_t { Stale, Busy, NotLive, Unavailable, Cancelled, Exited, Failed };
enum class ProcessListDecline : uint8_t { Busy, Unavailable, Failed, TooLarge };

enum class Capability : uint8_t {
    SpawnStatus,
    ProcessIdentity,
    StderrAck,
    StderrGap,
    Quotas,
    McpForwarder,
    McpHandoverKeepsPairs,
    Pty,
    PtyActionIdsV1,
    PtyContinue,
    WindowsShell,
    PoolTake,
    HostScope,
    ProbeHello,
    PtyScreenSnapshotV1,
    PtyScreenReadV1,
    PtyExitScreenV1,
    PtyScreenTextV1,
    PtyScreenLinesV1,
    PtyScreenWaitV1,
    PtyResyncV1,
    PtyResyncLeanV1,
    PtyStatusReportV1,
    ProcessListV1,
};
inline constexpr size_t kCapabilityCount = 24;

std::string_view word(RejectReason v);
std::string_view word(SpawnFailureCode v);
std::string_view word(PauseReason v);
std::string_view word(Dir v);
std::string_view word(PtyActionStatus v);
std::string_view word(PtyActionCode v);
std::string_view word(ScreenReadDecline v);
std::string_view word(WaitDecline v);
std::string_view word(ProcessListDecline v);
std::string_view word(Capability v);

// ---------------------------------------------------------------------------
// Nested records of server frames. Each has an encoder writing exactly the
// object it forms inside a frame; encoding into memory cannot fail.

struct ProcessIdentity {
    uint32_t pid = 0;
    std::string start_identity;
    bool operator==(const ProcessIdentity &) const = default;
};

struct AgentExit {
    std::optional<int32_t> code;
    std::optional<int32_t> signal;
    bool operator==(const AgentExit &) const = default;
};

struct PtyOutputFrame {
    uint64_t seq = 0;
    std::string b64;
    bool operator==(const PtyOutputFrame &) const = default;
};

struct PtyScreenFrame {
    uint64_t through_seq = 0;
    uint64_t since_seq = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool alternate = false;
    std::string b64;
    std::string continuation_b64;
    bool operator==(const PtyScreenFrame &) const = default;
};

struct PtyTextFrame {
    uint64_t through_seq = 0;
    uint64_t since_seq = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool alternate = false;
    bool truncated = false;
    std::string text;
    bool operator==(const PtyTextFrame &) const = default;
};

struct PtyLinesFrame {
    uint64_t through_seq = 0;
    uint64_t since_seq = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool alternate = false;
    uint64_t epoch = 0;
    uint64_t first = 0;
    uint64_t from = 0;
    uint64_t end = 0;
    uint64_t mutable_from = 0;
    bool open = false;
    bool truncated = false;
    std::vector<std::string> lines;
    bool operator==(const PtyLinesFrame &) const = default;
};

struct PtyExitFrame {
    uint32_t code = 0;
    std::optional<std::string> signal; // written null when absent
    std::optional<PtyScreenFrame> screen;
    std::optional<PtyTextFrame> text;
    std::optional<PtyLinesFrame> lines;
    bool operator==(const PtyExitFrame &) const = default;
};

struct ListedProcess {
    uint32_t pid = 0;
    uint32_t ppid = 0;
    std::optional<uint32_t> pgid;
    std::string args;
    bool operator==(const ListedProcess &) const = default;
};

// Stderr chunks lost before the one carrying this record.
struct StderrGap {
    uint64_t from = 0;
    uint64_t to = 0;
    uint64_t bytes = 0;
    bool operator==(const StderrGap &) const = default;
};

// Marks of one direction in "welcome": highest frame log sequence number
// and highest numeric JSON-RPC id.
struct DirectionMarks {
    uint64_t hwm = 0;
    int64_t id_hwm = 0;
    bool operator==(const DirectionMarks &) const = default;
};

// "pty" of "welcome": status of a pty-mode agent.
struct WelcomePty {
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint64_t action_hwm = 0;
    uint64_t output_hwm = 0;
    bool operator==(const WelcomePty &) const = default;
};

void encode(std::string &out, const ProcessIdentity &v);
void encode(std::string &out, const AgentExit &v);
void encode(std::string &out, const PtyOutputFrame &v);
void encode(std::string &out, const PtyScreenFrame &v);
void encode(std::string &out, const PtyTextFrame &v);
void encode(std::string &out, const PtyLinesFrame &v);
void encode(std::string &out, const PtyExitFrame &v);
void encode(std::string &out, const ListedProcess &v);

// ---------------------------------------------------------------------------
// Server frames.

namespace server_frames {
// The variants of ServerFrame (see there), defined outside it for the same
// reason as client_frames.

struct Welcome {
    uint32_t proto = kProtocolVersion;
    std::string dorvane_version;
    std::optional<uint32_t> agent_pid; // written null when absent
    bool alive = false;
    bool paused = false;
    std::optional<PauseReason> pause_reason;
    std::optional<std::vector<Capability>> capabilities;
    std::optional<ProcessIdentity> process_identity;
    std::optional<uint64_t> stderr_hwm; // "stderr": {"hwm": ...}
    std::optional<uint16_t> mcp_port;
    std::optional<WelcomePty> pty;
    DirectionMarks rx;
    DirectionMarks tx;
    std::optional<AgentExit> exit; // written null when absent
    bool operator==(const Welcome &) const = default;
};
struct Reject {
    RejectReason reason = RejectReason::Auth;
    bool operator==(const Reject &) const = default;
};
struct Frame {
    Dir dir = Dir::Rx;
    uint64_t seq = 0;
    std::string line;
    bool operator==(const Frame &) const = default;
};
struct Live {
    bool operator==(const Live &) const = default;
};
struct Sent {
    uint64_t seq = 0;
    bool operator==(const Sent &) const = default;
};
struct Spawned {
    ProcessIdentity process_identity;
    bool operator==(const Spawned &) const = default;
};
struct SpawnFailed {
    SpawnFailureCode code = SpawnFailureCode::InvalidSpec;
    std::string message;
    bool operator==(const SpawnFailed &) const = default;
};
struct Stderr {
    uint64_t seq = 0;
    std::string b64;
    std::optional<StderrGap> gap;
    bool operator==(const Stderr &) const = default;
};
struct Exit {
    AgentExit exit;
    bool operator==(const Exit &) const = default;
};
struct Paused {
    PauseReason reason = PauseReason::Quota;
    uint64_t retained_bytes = 0;
    uint64_t quota_bytes = 0;
    bool operator==(const Paused &) const = default;
};
struct Resumed {
    bool operator==(const Resumed &) const = default;
};
struct McpReady {
    bool operator==(const McpReady &) const = default;
};
struct PtySnapshot {
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint64_t action_hwm = 0;
    uint64_t input_seen_output_seq = 0;
    uint64_t input_bytes = 0;
    bool alt_at_buffer_start = false;
    std::string restore_at_buffer_start;
    bool theme_notify_at_buffer_start = false;
    uint64_t output_start_seq = 0;
    uint64_t output_hwm = 0;
    std::vector<PtyOutputFrame> output;
    std::optional<PtyExitFrame> exit; // written null when absent
    std::optional<PtyScreenFrame> screen;
    std::optional<std::vector<PtyOutputFrame>> covered;
    std::optional<PtyOutputFrame> status_report;
    bool operator==(const PtySnapshot &) const = default;
};
struct PtyOutput {
    PtyOutputFrame output;
    bool operator==(const PtyOutput &) const = default;
};
struct PtyApplied {
    uint64_t seq = 0;
    bool operator==(const PtyApplied &) const = default;
};
struct PtyActionResult {
    std::string producer_id;
    uint64_t seq = 0;
    PtyActionStatus status = PtyActionStatus::Pending;
    std::optional<PtyActionCode> code;
    std::optional<uint64_t> expected_seq;
    std::optional<uint64_t> server_order;
    std::optional<uint64_t> input_bytes;
    bool operator==(const PtyActionResult &) const = default;
};
struct PtyExit {
    PtyExitFrame exit;
    bool operator==(const PtyExit &) const = default;
};
struct PtyScreenResult {
    uint64_t id = 0;
    std::optional<PtyScreenFrame> screen;
    std::optional<ScreenReadDecline> declined;
    bool operator==(const PtyScreenResult &) const = default;
};
struct PtyTextResult {
    uint64_t id = 0;
    std::optional<PtyTextFrame> text;
    std::optional<PtyLinesFrame> lines;
    std::optional<ScreenReadDecline> declined;
    bool operator==(const PtyTextResult &) const = default;
};
struct PtyWaitResult {
    uint64_t id = 0;
    std::optional<uint64_t> epoch;
    std::optional<uint64_t> line;
    std::optional<WaitDecline> declined;
    bool operator==(const PtyWaitResult &) const = default;
};
struct ProcessListResult {
    uint64_t id = 0;
    std::optional<uint32_t> root;
    std::optional<std::vector<ListedProcess>> processes;
    std::optional<ProcessListDecline> declined;
    bool operator==(const ProcessListResult &) const = default;
};
struct Fenced {
    bool operator==(const Fenced &) const = default;
};
} // namespace server_frames

struct ServerFrame {
    using Welcome = server_frames::Welcome;
    using Reject = server_frames::Reject;
    using Frame = server_frames::Frame;
    using Live = server_frames::Live;
    using Sent = server_frames::Sent;
    using Spawned = server_frames::Spawned;
    using SpawnFailed = server_frames::SpawnFailed;
    using Stderr = server_frames::Stderr;
    using Exit = server_frames::Exit;
    using Paused = server_frames::Paused;
    using Resumed = server_frames::Resumed;
    using McpReady = server_frames::McpReady;
    using PtySnapshot = server_frames::PtySnapshot;
    using PtyOutput = server_frames::PtyOutput;
    using PtyApplied = server_frames::PtyApplied;
    using PtyActionResult = server_frames::PtyActionResult;
    using PtyExit = server_frames::PtyExit;
    using PtyScreenResult = server_frames::PtyScreenResult;
    using PtyTextResult = server_frames::PtyTextResult;
    using PtyWaitResult = server_frames::PtyWaitResult;
    using ProcessListResult = server_frames::ProcessListResult;
    using Fenced = server_frames::Fenced;

    // Alternatives in declared order: index() is the variant's number.
    using Value = std::variant<Welcome, Reject, Frame, Live, Sent, Spawned, SpawnFailed, Stderr,
                               Exit, Paused, Resumed, McpReady, PtySnapshot, PtyOutput, PtyApplied,
                               PtyActionResult, PtyExit, PtyScreenResult, PtyTextResult,
                               PtyWaitResult, ProcessListResult, Fenced>;
    Value value;

    bool operator==(const ServerFrame &) const = default;

    // The tag word of this frame ("welcome", ...).
    std::string_view tag() const;

    // Appends the frame's compact JSON (no line end) to `out`. Encoding into
    // memory cannot fail.
    void serialize(std::string &out) const;
};

// The 22 server tag words in declared order.
std::string_view server_tag_word(size_t index);

} // namespace proto
