#pragma once
// The askpass relay's conversation: the relay description "relay.json" in
// the session directory, the request line, the connection to the relay's
// Unix socket and the one reply line that answers it.

#include "base/error.h"
#include "platform/fs.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>

namespace askpass {

inline constexpr std::string_view kRelayFileName = "relay.json";
inline constexpr size_t kMaxRelayFileBytes = 16'384;
inline constexpr size_t kTokenBytes = 64;
inline constexpr size_t kMaxHintBytes = 64;
inline constexpr size_t kMaxPromptBytes = 4'096;
inline constexpr size_t kMaxReplyBytes = 65'536;
inline constexpr std::chrono::milliseconds kConnectLimit{10'000};
inline constexpr std::chrono::milliseconds kConnectPause{100};

// Refusals of the relay description, in the order they are checked.
inline constexpr std::string_view kRelayUnreadable = "relay file unreadable";
inline constexpr std::string_view kRelayNotRegular = "relay file is not a regular file";
inline constexpr std::string_view kRelayTooLarge = "relay file too large";
inline constexpr std::string_view kRelayNotOwned = "relay file not owned by this user";
inline constexpr std::string_view kRelayReadableByOthers = "relay file readable by others";
inline constexpr std::string_view kRelayMalformed = "relay file malformed";
inline constexpr std::string_view kRelayVersion = "relay file version unsupported";
inline constexpr std::string_view kRelayToken = "relay file token malformed";
inline constexpr std::string_view kRelayEndpoint = "relay file endpoint malformed";

// Messages of a failed conversation.
inline constexpr std::string_view kUnreachable = "relay unreachable";
inline constexpr std::string_view kWriteFailed = "relay write failed";
inline constexpr std::string_view kReplyIncomplete = "relay reply incomplete";
inline constexpr std::string_view kReplyMalformed = "relay reply malformed";
inline constexpr std::string_view kRelayCouldNotAnswer = "the relay could not answer";
inline constexpr std::string_view kSshWentAway = "ssh went away";
inline constexpr std::string_view kNoAnswerInTime = "no answer in time";

struct RelayFile {
    std::string token;    // 64 hexadecimal digits
    std::string endpoint; // absolute path of the relay's socket
};

// Reads and checks "relay.json" in `session_dir`: the refusal message, or
// the description. Type, size, owner and mode are checked on the file
// itself before it is opened for reading (a symbolic link is never
// followed), and the file read must be the very inode checked.
std::variant<RelayFile, std::string_view> read_relay_file(std::string_view session_dir);

// The longest prefix of the UTF-8 `text` of at most `limit` bytes that does
// not split a character.
std::string_view cut_at_boundary(std::string_view text, size_t limit);

// The request line with its line feed. `hint` and `prompt` are raw bytes
// (invalid UTF-8 becomes U+FFFD), cut to their limits; a missing hint is
// null.
std::string request_line(const std::optional<std::string> &hint, std::string_view prompt,
                         pid_t spawn, std::string_view token);

struct Outcome {
    enum class Kind { Answer, Declined, Aborted, Notified, Failed };
    Kind kind = Kind::Failed;
    std::string text; // the answer, or the failure message
    bool operator==(const Outcome &) const = default;
    static Outcome failed(std::string_view message) { return {Kind::Failed, std::string(message)}; }
};

// Connects to the Unix socket at `endpoint`, pausing 100 ms after each
// attempt that finds no socket or a refusal, until the pauses add up to
// `limit`. The last error otherwise.
[[nodiscard]] error::Result<::platform::fs::Fd> connect_retrying(const std::string &endpoint,
                                                                 std::chrono::milliseconds limit);

// True when the process on the other end runs as our effective user: the
// token and the prompt are only ever handed to our own relay.
bool peer_is_same_user(int fd);

// Sends the request line and reads the reply (notify mode: drains until
// the relay closes).
Outcome converse(int fd, std::string_view request, bool notify);

} // namespace askpass
