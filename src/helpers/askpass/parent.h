#pragma once
// The asking program, the askpass relay's parent. When a sign-in through
// ssh cannot be completed the relay ends ssh, so that ssh does not send an
// empty answer to its server; any other parent is left alone.

#include <optional>
#include <string_view>
#include <sys/types.h>

namespace askpass::platform {

inline constexpr std::string_view kFailedNotice =
    "velmar: the sign-in helper failed (VELMAR_ASKPASS_FAILED)";
inline constexpr std::string_view kEndedNotice =
    "velmar: ended this sign-in so the server is not sent an empty answer (VELMAR_SIGNIN_ENDED)";
inline constexpr std::string_view kNotSshLine =
    "askpass: the parent is not ssh, so it is left running\n";

// Whether the program `pid` runs is named exactly "ssh" (the last component
// of its path); none when the path cannot be read or is empty.
std::optional<bool> parent_name_is_ssh(pid_t pid);

class ParentWatch {
  public:
    // Records the current parent.
    ParentWatch();
    explicit ParentWatch(pid_t parent) : parent_(parent) {}

    pid_t parent() const { return parent_; }
    // True while the recorded parent is still this process's parent.
    bool still_parent() const;

    // Ends an ssh parent: the notice on standard error, SIGTERM, then up to
    // two seconds for it to go. The signal goes through a descriptor bound
    // to the process, taken while it is still our parent and still ssh, so
    // a reused pid is never hit; where no such descriptor can be had, it
    // goes to the pid right after checking that it is still our parent.
    void end(bool failed) const;

  private:
    pid_t parent_;
};

} // namespace askpass::platform
