#pragma once
// Raw file operations the daemon's storage code builds on: an owned file
// descriptor, whole-buffer writes and reads, durable syncs of files and
// directories, and creation of replacement files that cannot be redirected
// through a planted symbolic link.
//
// "Sync" is fsync, repeated while it is interrupted. A directory is synced
// by opening it read-only, syncing that descriptor and closing it, which
// makes a rename inside it durable.
//
// Tests can make any of these operations fail with a chosen errno through
// set_fault_hook, to drive storage-failure paths on real files.

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform::fs {

// An owned file descriptor; closed on destruction. -1 holds nothing.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (errors of close are not reported: the
    // data that matters was synced before, or was never promised durable).
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Where a fault can be injected.
enum class FaultPoint {
    Open,   // any open() made here
    Read,   // read_all
    Write,  // write_all
    Sync,   // sync_fd and sync_dir
    Rename, // rename_over
    Dup,    // dup_cloexec
    Fifo,   // make_fifo
};

// Returns 0 to let the operation run, or the errno it fails with. `path` is
// the file concerned when known, else empty.
using FaultHook = int (*)(FaultPoint point, std::string_view path);

// Installs a process-wide hook (nullptr removes it). Meant for tests.
void set_fault_hook(FaultHook hook);

// `dir` and `name` joined by one '/' (none added when `dir` is empty or
// already ends in one).
[[nodiscard]] std::string join_path(std::string_view dir, std::string_view name);

// fsync, repeated on EINTR.
[[nodiscard]] error::Status sync_fd(int fd);

// Opens `dir` read-only, syncs it and closes it.
[[nodiscard]] error::Status sync_dir(const std::string &dir);

// Syncs the directory holding `path`, making a rename into it durable. A
// path without a parent directory succeeds doing nothing.
[[nodiscard]] error::Status sync_parent_dir(const std::filesystem::path &path);

// Writes all of `data` at the descriptor's position (the end, for a file
// opened for appending), retrying partial writes and EINTR. On error some
// prefix may have been written.
[[nodiscard]] error::Status write_all(int fd, std::string_view data);

// Reads a whole file from its start into `out` (replacing its content).
[[nodiscard]] error::Status read_all(int fd, std::string &out);

// Opens a file for reading.
[[nodiscard]] error::Result<Fd> open_read(const std::string &path);

// Opens a file for appending, creating it with mode 0600 when missing, and
// sets its mode to 0600 (a file created earlier may carry another mode).
[[nodiscard]] error::Result<Fd> open_append(const std::string &path);

// Creates a fresh file at `path` for appending, mode 0600. Whatever stands
// at `path` (a file left by an earlier attempt, or a symbolic link planted
// there) is unlinked first, and the file is created with O_CREAT|O_EXCL|
// O_NOFOLLOW, so the write can never land anywhere but in a new file in
// that directory.
[[nodiscard]] error::Result<Fd> create_temp(const std::string &path);

// rename(2).
[[nodiscard]] error::Status rename_over(const std::string &from, const std::string &to);

// A close-on-exec duplicate of `fd`.
[[nodiscard]] error::Result<Fd> dup_cloexec(int fd);

// mkfifo(2); the error is the plain OS error, so callers can tell a file
// system that refuses FIFOs by its errno.
[[nodiscard]] error::Status make_fifo(const std::string &path, unsigned mode);

// Size of the open file.
[[nodiscard]] error::Result<uint64_t> file_size(int fd);

// A file's identity as stat(2) reports it: its device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// One attempt at a directory's exclusive lock.
struct DirLock {
    // The open directory that holds the lock; empty when another open
    // directory holds it (or a shared lock on it).
    Fd held;
    // The directory's identity, so that the holder can be looked up.
    FileId id;
};

// Takes an exclusive flock(2) on the directory `dir` without waiting. The
// lock belongs to the returned descriptor's open file description: it lasts
// until that descriptor is closed, and the kernel drops it however the
// process ends, so a process that dies never leaves its directory locked.
// The descriptor is close-on-exec, so no program the process starts holds
// the lock on after it. Only the directory itself is opened: nothing in it
// is created, read or changed. A second attempt from the same process
// through another call is refused like any other.
[[nodiscard]] error::Result<DirLock> try_lock_dir(const std::string &dir);

} // namespace platform::fs
