#pragma once
// PTY containment: a PTY agent never runs unrecorded.
//
// PTY hosting starts this executable on the pseudo-terminal as a launcher
// ("--pty-launch"), with the agent's command line behind "--". The launcher
// proves that its parent is still the daemon that started it, then blocks
// on a release gate until the daemon has recorded the launcher's pid and
// start identity, written the stamp and armed the fatal-signal group; only
// then does it replace itself with the agent (an exec in place, so the
// agent keeps the launcher's pid, start time and process group). If the
// daemon dies before the release, the gate breaks or the parent check fails
// and the launcher exits without starting the agent.
//
// The gate is a FIFO in the log directory that the daemon holds open
// read-write (so the release byte stays buffered for a launcher that opens
// it late, and the launcher reads end of file once the daemon's descriptor
// is gone), or, on a file system that refuses FIFOs, a plain file whose
// appearance is the release.
//
// Locks: a proof's mutex is held only for an assignment or a copy; it is
// independent of every other lock.

#include "base/error.h"
#include "pty/pty.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace containment {

inline constexpr std::string_view kPtyLaunchRole = "--pty-launch";
inline constexpr std::string_view kParentPidOption = "--dorvane-parent-pid";
inline constexpr std::string_view kParentIdentityOption = "--dorvane-parent-identity";
inline constexpr std::string_view kFifoGateOption = "--dorvane-pty-gate";
inline constexpr std::string_view kFileGateOption = "--dorvane-pty-file-gate";
inline constexpr std::string_view kGatePrefix = ".pty-release-";
// What a file gate holds once released.
inline constexpr std::string_view kFileGateContent = "ready\n";
// How often a launcher on a file gate looks for it (and checks its parent).
inline constexpr std::chrono::milliseconds kFileGatePoll{10};

inline constexpr std::string_view kGatePathHasNul = "PTY gate path has a NUL";
inline constexpr std::string_view kGateExists = "PTY release gate already exists";
inline constexpr std::string_view kParentChanged = "PTY launcher parent changed";
inline constexpr std::string_view kGateNotFifo = "PTY release gate is not a FIFO";
inline constexpr std::string_view kGateNotDaemonsFile = "PTY release gate is not the daemon's file";
inline constexpr std::string_view kGateClosed = "PTY release gate closed without a release";
inline constexpr std::string_view kInvalidGate = "invalid PTY launcher gate";
inline constexpr std::string_view kInvalidParentPid = "invalid dorvane parent pid";

// The launcher takes no parent below pid 2: it could not tell such a parent
// from the init that inherits an orphan.
inline constexpr int32_t kLowestLauncherParentPid = 2;

// The gate of one launch: its absolute path and, for a FIFO gate, the
// descriptor the daemon holds (-1 for a file gate).
struct PtyGate {
    std::string path;
    int fifo = -1;
};

// The identity and pid of the launcher that was released; empty before.
class PtyLaunchProof {
  public:
    [[nodiscard]] std::optional<std::pair<std::string, int32_t>> identity() const;
    void record(std::string identity, int32_t pid);

  private:
    mutable std::mutex mutex_;
    std::optional<std::pair<std::string, int32_t>> adopted_;
};

class PtyLaunchContainment final : public pty::PtyContainment {
  public:
    PtyLaunchContainment(std::string launcher_path, std::string daemon_identity, PtyGate gate,
                         std::string stamp_dir, std::string socket_path,
                         std::shared_ptr<PtyLaunchProof> proof);
    // Unlinks the gate path and closes a held FIFO: a launcher still waiting
    // on the FIFO then reads end of file and fails.
    ~PtyLaunchContainment() override;
    PtyLaunchContainment(const PtyLaunchContainment &) = delete;
    PtyLaunchContainment &operator=(const PtyLaunchContainment &) = delete;

    const std::string &launcher_path() const override { return launcher_path_; }
    std::vector<std::string> launcher_args(uint32_t parent_pid) const override;
    [[nodiscard]] error::Result<int32_t> adopt_and_release(int32_t pid) override;

    const PtyGate &gate() const { return gate_; }

  private:
    [[nodiscard]] error::Status release();

    std::string launcher_path_;
    std::string daemon_identity_;
    PtyGate gate_;
    std::string stamp_dir_; // as given, not made absolute
    std::string socket_path_;
    std::shared_ptr<PtyLaunchProof> proof_;
};

struct PtyContainmentParts {
    std::unique_ptr<pty::PtyContainment> containment;
    std::shared_ptr<PtyLaunchProof> proof;
};

// Builds the containment of one launch: its gate in `log_dir` (made
// absolute), created but not released. Nothing is started. A daemon whose
// pid the launcher would refuse as its parent (the init of its pid
// namespace) is refused here with the launcher's own text, before any
// launcher runs.
[[nodiscard]] error::Result<PtyContainmentParts> pty_containment(const std::string &log_dir,
                                                                 const std::string &socket_path);

// Launcher side: success only while the launcher's parent is `parent_pid`
// and that process's start identity is `parent_identity`, byte for byte.
[[nodiscard]] error::Status verify_launcher_parent(int32_t parent_pid,
                                                   std::string_view parent_identity);

// Launcher side: blocks until the gate named by `option` at `path` is
// released.
[[nodiscard]] error::Status wait_for_gate(std::string_view option, const std::string &path,
                                          int32_t parent_pid, std::string_view parent_identity);

} // namespace containment
