// Word lists, tag words and the environment order of the control protocol.

#include "protocol/proto.h"

#include <algorithm>
#include <array>

namespace proto {
namespace {

// Turns the protocol's enum values and server frames into their wire words, and lists an
// environment in byte order. Each word list is a constant array indexed by an enumerator's numeric
// value, and the word overloads all go through one lookup template. Server tags work the same way,
// with the variant's index as the position. The returned words view static literals, while the
// environment pairs view strings owned by the caller's map.
constexpr std::array<std::string_view, 3> kRejectReasons = {"auth", "proto", "busy"};
constexpr std::array<std::string_view, 6> kSpawnFailureCodes = {
    "invalid-spec", "spawn", "containment", "identity", "stamp", "busy"};
constexpr std::array<std::string_view, 3> kPauseReasons = {"quota", "storage", "record-too-large"};
constexpr std::array<std::string_view, 2> kDirs = {"rx", "tx"};
constexpr std::array<std::string_view, 4> kActionStatuses = {"pending", "applied", "rejected",
                                                             "unknown"};
constexpr std::array<std::string_view, 8> kActionCodes = {
    "sequence-gap", "sequence-conflict", "history-expired",  "queue-full",
    "write-failed", "invalid-action",    "session-mismatch", "partial-write"};
constexpr std::array<std::string_view, 8> kScreenReadDeclines = {
    "stale", "mid-sequence", "timed-out", "failed", "too-large", "busy", "not-live", "unavailable"};
// Shares words with the screen read list but at other positions: "busy" is 1 here and 5 there, so
// the two arrays can't be swapped.
constexpr std::array<std::string_view, 7> kWaitDeclines = {
    "stale", "busy", "not-live", "unavailable", "cancelled", "exited", "failed"};
constexpr std::array<std::string_view, 4> kProcessListDeclines = {"busy", "unavailable", "failed",
                                                                  "too-large"};
// Order must match Capability. Sizing by kCapabilityCount makes an extra word a compile error, but
// a missing one would leave an empty view at the end.
constexpr std::array<std::string_view, kCapabilityCount> kCapabilities = {
    "spawn-status",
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
    "process-list-v1",
};

// Order must match the alternatives of ServerFrame::Value; inserting a frame in the middle of one
// list alone shifts every later tag.
constexpr std::array<std::string_view, 22> kServerTags = {
    "welcome",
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
    "fenced",
};

// The index is unchecked, so v must be a declared enumerator. PauseReason::RecordTooLarge has
// value 2 and picks "record-too-large".
template <size_t N, class E>
std::string_view pick(const std::array<std::string_view, N> &words, E v) {
    return words[static_cast<size_t>(v)];
}

} // namespace

std::string_view spawn_mode_word(SpawnMode m) { return m == SpawnMode::Acp ? "acp" : "pty"; }

std::string_view word(RejectReason v) { return pick(kRejectReasons, v); }
std::string_view word(SpawnFailureCode v) { return pick(kSpawnFailureCodes, v); }
std::string_view word(PauseReason v) { return pick(kPauseReasons, v); }
std::string_view word(Dir v) { return pick(kDirs, v); }
std::string_view word(PtyActionStatus v) { return pick(kActionStatuses, v); }
std::string_view word(PtyActionCode v) { return pick(kActionCodes, v); }
std::string_view word(ScreenReadDecline v) { return pick(kScreenReadDeclines, v); }
std::string_view word(WaitDecline v) { return pick(kWaitDeclines, v); }
std::string_view word(ProcessListDecline v) { return pick(kProcessListDeclines, v); }
std::string_view word(Capability v) { return pick(kCapabilities, v); }

// An index of 22 or more gives an empty view, so a caller can loop until the result is empty.
std::string_view server_tag_word(size_t index) {
    return index < kServerTags.size() ? kServerTags[index] : std::string_view();
}

// A frame holding Reject has index 1 and yields "reject".
std::string_view ServerFrame::tag() const { return kServerTags[value.index()]; }

// Passes the map by reference, so the views point into spec itself.
std::vector<std::pair<std::string_view, std::string_view>> env_sorted(const SpawnSpec &spec) {
    return env_sorted(spec.env);
}

std::vector<std::pair<std::string_view, std::string_view>>
env_sorted(const std::map<std::string, std::string> &env) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    out.reserve(env.size());
    // Binding by reference matters: a copied pair would leave the views dangling after each
    // iteration.
    for (const auto &[k, v] : env)
        out.emplace_back(k, v);
    // string_view compares through char_traits<char>, which orders bytes as
    // unsigned values with a proper prefix first: exactly the byte order
    // wanted, independent of the map's own ordering.
    std::stable_sort(out.begin(), out.end());
    // Keys are unique in a map, so values never decide the order. "PATH" comes before "PATHEXT",
    // and "Z" (0x5A) before "a" (0x61).
    return out;
}

} // namespace proto
