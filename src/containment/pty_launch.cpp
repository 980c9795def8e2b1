/*
 * Holds a launcher at a gate until the daemon has stamped it, with both halves of that handshake
 * here. On the daemon side, `pty_containment` prepares the gate, `launcher_args` passes its path
 * and the daemon's identity on the command line, and `adopt_and_release` identifies the child,
 * stamps it, arms the signal group and opens the gate, in that order. On the launcher side,
 * `wait_for_gate` blocks on that path and `verify_launcher_parent` compares the parent with the
 * pid and identity it was given. The proof is shared within the daemon and filled after a
 * successful release.
 */
#include "containment/pty_launch.h"

#include "base/diag.h"
#include "child/stamp.h"
#include "containment/containment.h"
#include "containment/pty_stamp.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "protocol/json_write.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace containment {

namespace {

// Keeps two gate names of one process apart even when the clock returns the same value twice.
// Relaxed order is enough because no other data is published through it.
std::atomic<uint64_t> NEXT_GATE{0};

// These errors select the file gate; any other failure to make the FIFO, an existing path
// included, ends the setup.
bool fifo_refused(int err) {
    return err == EPERM || err == EINVAL || err == ENOTSUP || err == ENOSYS || err == EOPNOTSUPP;
}

// The launcher opens the gate by path, so an absolute one names the same gate whatever its working
// directory. ERANGE means the buffer is too short: 4096 bytes become 8192, and so on.
error::Result<std::string> absolute_dir(const std::string &dir) {
    if (!dir.empty() && dir.front() == '/') return dir;
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) return error::Error::last_os_error();
        cwd.resize(cwd.size() * 2);
    }
    // Cuts the unused NULs behind the path; left in, they would end up inside the gate path and
    // fail the NUL check.
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return platform::fs::join_path(cwd, dir);
}

// Pid 812, clock value 5000 and counter 3 give the prefix followed by "812-5000-3". A clock set
// before the epoch contributes 0 instead of a negative count wrapped to a huge one.
std::string gate_name() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    std::string name(kGatePrefix);
    json_write::append_u64(name, static_cast<uint64_t>(::getpid()));
    name.push_back('-');
    json_write::append_u64(name, ns > 0 ? static_cast<uint64_t>(ns) : 0);
    name.push_back('-');
    json_write::append_u64(name, NEXT_GATE.fetch_add(1, std::memory_order_relaxed));
    return name;
}

error::Status release_file_gate(const std::string &path) {
    // The file's appearance is the release; `wait_for_gate` does not read its text. O_EXCL fails
    // if anything already has the name, even a dangling link.
    platform::fs::Fd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return error::Error::last_os_error();
    if (auto s = platform::fs::write_all(fd.get(), kFileGateContent); !s) return s;
    if (auto s = platform::fs::sync_fd(fd.get()); !s) return s;
    // `release` gives up ownership first, so the destructor cannot close the number again. The
    // result is checked because some file systems report a failed write only here.
    if (::close(fd.release()) != 0) return error::Error::last_os_error();
    return platform::fs::sync_parent_dir(path);
}

} // namespace

std::optional<std::pair<std::string, int32_t>> PtyLaunchProof::identity() const {
    std::scoped_lock lock(mutex_);
    return adopted_;
}

void PtyLaunchProof::record(std::string identity, int32_t pid) {
    std::scoped_lock lock(mutex_);
    adopted_.emplace(std::move(identity), pid);
}

PtyLaunchContainment::PtyLaunchContainment(std::string launcher_path, std::string daemon_identity,
                                           PtyGate gate, std::string stamp_dir,
                                           std::string socket_path,
                                           std::shared_ptr<PtyLaunchProof> proof)
    : launcher_path_(std::move(launcher_path)), daemon_identity_(std::move(daemon_identity)),
      gate_(std::move(gate)), stamp_dir_(std::move(stamp_dir)),
      socket_path_(std::move(socket_path)), proof_(std::move(proof)) {}

// Destroy this only once the launcher is past the gate: the path disappears, and an unread release
// byte is lost with the last FIFO descriptor.
PtyLaunchContainment::~PtyLaunchContainment() {
    ::unlink(gate_.path.c_str());
    if (gate_.fifo >= 0) ::close(gate_.fifo);
}

// The launcher reads these by position, counting the program name as 0: pid at 3, daemon identity
// at 5, gate option at 6, path at 7. The "--" it expects at 8 is not added here.
std::vector<std::string> PtyLaunchContainment::launcher_args(uint32_t parent_pid) const {
    return {std::string(kPtyLaunchRole),
            std::string(kParentPidOption),
            std::to_string(parent_pid),
            std::string(kParentIdentityOption),
            daemon_identity_,
            std::string(gate_.fifo >= 0 ? kFifoGateOption : kFileGateOption),
            gate_.path};
}

error::Status PtyLaunchContainment::release() {
    if (gate_.fifo < 0) return release_file_gate(gate_.path);
    // One byte of any value will do, as the launcher tests only that a read returned something.
    // The daemon's own read-write descriptor counts as a reader, so the write does not fail with
    // EPIPE before the launcher has opened its end.
    return platform::fs::write_all(gate_.fifo, "r");
}

// An error from the first two steps returns with the gate still shut, so the agent has not
// started.
error::Result<int32_t> PtyLaunchContainment::adopt_and_release(int32_t pid) {
    // The launcher execs the agent in place, so this is the agent's identity.
    auto identity = process_start_identity_pid(static_cast<uint32_t>(pid));
    if (!identity) return identity.error();
    diag::startup_trace("pty-identity");
    const proto::ProcessIdentity agent{static_cast<uint32_t>(pid), *identity};
    if (auto s = write_pty_stamp(stamp_dir_, socket_path_, agent, std::nullopt); !s)
        return s.error();
    diag::startup_trace("pty-stamp");
    // Armed before the gate opens, so the agent never runs without it. The pid serves as the group
    // number.
    set_fatal_signal_group(pid);
    if (auto s = release(); !s) {
        // No stamp may describe an agent that never ran.
        ::unlink(platform::fs::join_path(stamp_dir_, child::kStampFileName).c_str());
        (void)platform::fs::sync_dir(stamp_dir_);
        return s.error();
    }
    diag::startup_trace("pty-released");
    // Last, so the proof stays empty after any failure above.
    proof_->record(std::move(*identity), pid);
    return pid;
}

error::Result<PtyContainmentParts> pty_containment(const std::string &log_dir,
                                                   const std::string &socket_path) {
    // Refused by the launcher only once the agent had been announced as
    // started, which it never was.
    if (::getpid() < kLowestLauncherParentPid)
        return error::invalid_input(std::string(kInvalidParentPid));
    auto proof = std::make_shared<PtyLaunchProof>();
    auto dir = absolute_dir(log_dir);
    if (!dir) return dir.error();
    auto launcher = platform::proc::self_exe();
    if (!launcher) return launcher.error();
    auto identity = process_start_identity_pid(static_cast<uint32_t>(::getpid()));
    if (!identity) return identity.error();
    // The path is only text so far; earlier failures therefore leave nothing to clean up.
    PtyGate gate{platform::fs::join_path(*dir, gate_name()), -1};
    if (gate.path.find('\0') != std::string::npos)
        return error::invalid_input(std::string(kGatePathHasNul));

    if (auto made = platform::fs::make_fifo(gate.path, 0600); made) {
        // Close-on-exec: a copy inherited by a launcher would keep it from
        // ever seeing end of file.
        gate.fifo = ::open(gate.path.c_str(), O_RDWR | O_CLOEXEC);
        // Opening read-write does not wait for a peer, whereas a write-only open would block until
        // a launcher came.
        if (gate.fifo < 0) {
            const auto err = error::Error::last_os_error();
            ::unlink(gate.path.c_str());
            return err;
        }
    } else if (fifo_refused(made.error().os_errno())) {
        struct stat st {};
        // A leftover file would look like a release to the launcher, so the name must be free.
        // `lstat` also notices a dangling link.
        if (::lstat(gate.path.c_str(), &st) == 0)
            return error::make(error::Kind::AlreadyExists, std::string(kGateExists));
        // A file gate: nothing exists until the release.
    } else {
        return made.error();
    }

    auto containment = std::make_unique<PtyLaunchContainment>(
        std::move(*launcher), std::move(*identity), std::move(gate), log_dir, socket_path, proof);
    return PtyContainmentParts{std::move(containment), std::move(proof)};
}

// The pid alone could have been reused, so a parent with pid 812 but another start identity is
// refused as well.
error::Status verify_launcher_parent(int32_t parent_pid, std::string_view parent_identity) {
    if (::getppid() == parent_pid) {
        auto identity = process_start_identity_pid(static_cast<uint32_t>(parent_pid));
        if (!identity) return identity.error();
        if (*identity == parent_identity) return {};
    }
    // A daemon that died leaves the launcher with another parent.
    return error::make(error::Kind::PermissionDenied, std::string(kParentChanged));
}

error::Status wait_for_gate(std::string_view option, const std::string &path, int32_t parent_pid,
                            std::string_view parent_identity) {
    if (option == kFifoGateOption) {
        // Non-blocking, so the open itself cannot wait for a writer.
        platform::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return error::Error::last_os_error();
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return error::Error::last_os_error();
        if (!S_ISFIFO(st.st_mode))
            return error::make(error::Kind::PermissionDenied, std::string(kGateNotFifo));
        // The read must block: with O_NONBLOCK still set, an empty FIFO would give EAGAIN, which
        // the loop returns as an error.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return error::Error::last_os_error();
        char byte;
        for (;;) {
            const ssize_t n = ::read(fd.get(), &byte, 1);
            if (n == 1) return {};
            // End of file means that no writer is left, which is how the daemon's death shows here
            // without polling the parent.
            if (n == 0) return error::make(error::Kind::BrokenPipe, std::string(kGateClosed));
            if (errno != EINTR) return error::Error::last_os_error();
        }
    }
    if (option == kFileGateOption) {
        for (;;) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) {
                // Only the daemon's own release counts: a plain file of our
                // user, never a link or something another user planted.
                if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
                    return error::make(error::Kind::PermissionDenied,
                                       std::string(kGateNotDaemonsFile));
                ::unlink(path.c_str());
                return {};
            }
            // A missing file never signals end of file, so the parent is checked on each round;
            // otherwise an orphan would poll forever.
            if (auto s = verify_launcher_parent(parent_pid, parent_identity); !s) return s;
            std::this_thread::sleep_for(kFileGatePoll);
        }
    }
    return error::invalid_input(std::string(kInvalidGate));
}

} // namespace containment
