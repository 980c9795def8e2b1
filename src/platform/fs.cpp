/*
 * Wraps POSIX file calls so that a failure comes back as an error value and an opened descriptor
 * as an owning Fd. Operations with a fault point ask the process-wide hook before their system
 * call, so an injected failure returns without touching the file. A durable replacement chains
 * them in order: create_temp, write_all, sync_fd, rename_over, then sync_parent_dir. Syncing
 * before the rename keeps the new name from reaching disk ahead of its data.
 */
#include "platform/fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::fs {
namespace {

std::atomic<FaultHook> g_fault_hook{nullptr};

// The errno a test wants this operation to fail with, or 0.
int injected(FaultPoint point, std::string_view path) {
    // Loaded once, so a hook removed between the check and the call cannot turn into a null call.
    // The acquire pairs with the release in set_fault_hook, making what the installer wrote
    // beforehand visible here.
    FaultHook hook = g_fault_hook.load(std::memory_order_acquire);
    if (hook == nullptr) [[likely]]
        return 0;
    return hook(point, path);
}

// Takes the errno as a value because building the context string may change errno itself. With
// "failed to open" and "/a/b" the context reads "failed to open /a/b".
error::Error os_error(int err, std::string_view what, std::string_view path) {
    std::string context(what);
    if (!path.empty()) {
        context += ' ';
        context += path;
    }
    return error::Error::from_errno(err, context);
}

} // namespace

// The new descriptor must not be the one already held, which would be closed and then kept as a
// dead number.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void set_fault_hook(FaultHook hook) { g_fault_hook.store(hook, std::memory_order_release); }

error::Status sync_fd(int fd) {
    if (int err = injected(FaultPoint::Sync, {}); err != 0) return error::Error::from_errno(err);
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        return error::Error::last_os_error();
    }
    return {};
}

// Only the end of the directory is looked at: "/a" and "b" give "/a/b", while a name with its own
// leading slash, "/b", gives "/a//b".
std::string join_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

error::Status sync_dir(const std::string &dir) {
    if (int err = injected(FaultPoint::Open, dir); err != 0)
        return os_error(err, "failed to open directory", dir);
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return os_error(errno, "failed to open directory", dir);
    // A second fault point in the same call, so a test can let the open pass and fail only the
    // sync.
    if (int err = injected(FaultPoint::Sync, dir); err != 0)
        return os_error(err, "failed to sync directory", dir);
    while (::fsync(fd.get()) != 0) {
        if (errno == EINTR) continue;
        return os_error(errno, "failed to sync directory", dir);
    }
    return {};
}

error::Status sync_parent_dir(const std::filesystem::path &path) {
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) return {};
    return sync_dir(parent.string());
}

// Empty data succeeds without calling write, though the fault hook is still asked.
error::Status write_all(int fd, std::string_view data) {
    if (int err = injected(FaultPoint::Write, {}); err != 0) return error::Error::from_errno(err);
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error::Error::last_os_error();
        }
        if (n == 0) return error::make(error::Kind::WriteZero, "failed to write whole buffer");
        // A short write moves the window on: if 4 of 10 bytes are taken, the next call offers the
        // remaining 6.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

error::Status read_all(int fd, std::string &out) {
    out.clear();
    if (int err = injected(FaultPoint::Read, {}); err != 0) return error::Error::from_errno(err);
    struct stat st {};
    // Sized once from the file's size (plus one byte, so the read that
    // sees the end needs no growth); a file that grows meanwhile is still
    // read whole.
    size_t cap = 65536;
    // A 100-byte file gets 101 bytes: the first read can fill 100 and the next, asking for 1,
    // returns 0. Files reporting size 0, as those under /proc do, keep the 64 KiB default.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) cap = static_cast<size_t>(st.st_size) + 1;
    out.resize(cap);
    size_t len = 0;
    for (;;) {
        // A full buffer must grow before reading, since a read of zero bytes returns 0 and would
        // pass for the end of the file.
        if (len == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd, out.data() + len, out.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before the string is touched, so the caller gets the read's errno and an empty
            // buffer rather than a partial one.
            int err = errno;
            out.clear();
            return error::Error::from_errno(err);
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    out.resize(len);
    return {};
}

error::Result<Fd> open_read(const std::string &path) {
    if (int err = injected(FaultPoint::Open, path); err != 0)
        return os_error(err, "failed to open", path);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return os_error(errno, "failed to open", path);
    return fd;
}

error::Result<Fd> open_append(const std::string &path) {
    if (int err = injected(FaultPoint::Open, path); err != 0)
        return os_error(err, "failed to open", path);
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return os_error(errno, "failed to open", path);
    if (::fchmod(fd.get(), 0600) != 0) return os_error(errno, "failed to set the mode of", path);
    return fd;
}

error::Result<Fd> create_temp(const std::string &path) {
    if (int err = injected(FaultPoint::Open, path); err != 0)
        return os_error(err, "failed to create", path);
    // A missing file is the normal case. If something reappears at the path before the open below,
    // O_EXCL makes that open fail with EEXIST instead of using it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return os_error(errno, "failed to remove stale", path);
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0600));
    if (!fd) return os_error(errno, "failed to create", path);
    // The umask may have taken bits away; the mode is exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) return os_error(errno, "failed to set the mode of", path);
    return fd;
}

error::Status rename_over(const std::string &from, const std::string &to) {
    if (int err = injected(FaultPoint::Rename, from); err != 0)
        return os_error(err, "failed to rename", from);
    // Replaces an existing target atomically; both paths must be on one file system, else it fails
    // with EXDEV.
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno, "failed to rename", from);
    return {};
}

error::Result<Fd> dup_cloexec(int fd) {
    if (int err = injected(FaultPoint::Dup, {}); err != 0) return error::Error::from_errno(err);
    // Sets close-on-exec in the same step as the duplication, leaving no moment when another
    // thread's fork and exec could inherit it. The duplicate shares the file offset with the
    // original.
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return error::Error::last_os_error();
    return Fd(d);
}

error::Status make_fifo(const std::string &path, unsigned mode) {
    if (int err = injected(FaultPoint::Fifo, path); err != 0) return error::Error::from_errno(err);
    // The umask applies to the mode here, as no chmod follows: 0666 under umask 022 gives 0644.
    if (::mkfifo(path.c_str(), static_cast<mode_t>(mode)) != 0)
        return error::Error::last_os_error();
    return {};
}

error::Result<uint64_t> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return error::Error::last_os_error();
    return static_cast<uint64_t>(st.st_size);
}

error::Result<DirLock> try_lock_dir(const std::string &dir) {
    if (int err = injected(FaultPoint::Open, dir); err != 0)
        return os_error(err, "failed to open directory", dir);
    DirLock lock;
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return os_error(errno, "failed to open directory", dir);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno, "failed to stat directory", dir);
    // Filled in before the lock is tried, so a refused attempt still tells the caller which
    // directory it was.
    lock.id = FileId{st.st_dev, st.st_ino};
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // A lock held elsewhere is a successful result with an empty descriptor, so callers must
        // check held as well as the error. The descriptor opened here closes on return.
        if (errno == EWOULDBLOCK) return lock;
        return os_error(errno, "failed to lock directory", dir);
    }
    lock.held = std::move(fd);
    return lock;
}

} // namespace platform::fs
