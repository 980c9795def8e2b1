#pragma once
// The status-line forwarder's pieces: the forward of the status JSON to the
// configured endpoint, and the user's own status-line command run beside it
// (the pass-through command) with its output relayed.

#include <optional>
#include <string>
#include <string_view>

namespace statusline {

inline constexpr const char *kUrlVar = "VELMAR_STATUSLINE_URL";
inline constexpr const char *kTokenVar = "VELMAR_STATUSLINE_TOKEN";
inline constexpr const char *kSessionVar = "VELMAR_STATUSLINE_SESSION";
inline constexpr const char *kProviderVar = "VELMAR_STATUSLINE_PROVIDER";
inline constexpr const char *kPassThroughVar = "VELMAR_STATUSLINE_PASSTHROUGH";
inline constexpr const char *kDebugVar = "VELMAR_STATUSLINE_DEBUG";
inline constexpr const char *kConfigDirVar = "CLAUDE_CONFIG_DIR";

inline constexpr std::string_view kDefaultProvider = "claude-code";
inline constexpr std::string_view kDebugPrefix = "[statusline-forwarder] ";

// Input kept in memory; larger input is drained and nothing is forwarded.
inline constexpr size_t kMaxInputBytes = 1'048'576;
inline constexpr size_t kReadChunkBytes = 8'192;
// The forward's whole budget after name resolution: connect, write and
// reading the answer. The status line is not held up longer than this.
inline constexpr int kForwardBudgetMs = 750;

// One diagnostic line, only while VELMAR_STATUSLINE_DEBUG is non-empty
// (looked up on every call).
void debug_log(std::string_view message);

// The forward body: exactly four members in byte order of their keys;
// `payload_json` is the canonical text of the payload.
std::string forward_body(std::string_view cwd, std::string_view payload_json,
                         std::string_view provider, std::string_view session);

// One forward, fire and forget: a refused URL ends it silently, other
// failures give one "forward error: " diagnostic.
void forward_payload(std::string_view url, std::string_view token, std::string_view provider,
                     std::string_view session, std::string_view cwd, std::string_view payload_json);

// The shell for the pass-through command: the first absolute entry of
// `path_var` holding something named "bash", else "/bin/sh". Relative
// entries are skipped: they would be checked from here but run from the
// work directory.
std::string find_shell(const std::optional<std::string> &path_var);

// The pass-through command named by the settings files (user level, then
// the work directory's project and local files; the last one naming a
// string command wins), or none.
std::optional<std::string> settings_command(std::string_view work_dir);

// Runs `command` with the shell in `work_dir`, relays its output, feeds it
// `input`, and gives its exit code (0 after a signal or a spawn error).
int run_pass_through(const std::string &command, const std::string &work_dir,
                     std::string_view input);

} // namespace statusline
