/*
 * Linux system calls behind the engine's file, futex and random-byte interface. Most file calls
 * follow one path: check the path and copy it into a terminated stack buffer, make the call,
 * repeat it on EINTR, and turn any other errno into an engine error through a table for that kind
 * of call. Streaming and positional reads share the buffer gathering and one error table. The
 * futex waits report nothing back, so callers judge by the word itself. Nothing here keeps state
 * between calls; descriptors belong to whoever opened them.
 */
#include "lib/tinyio.h"

#include "lib/panic.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace lib {

namespace {

// Counts the terminator, so the longest accepted path is 1023 bytes.
constexpr size_t kMaxPathBytes = 1024;
constexpr size_t kMaxIov = 8;

// The word is passed as a plain uint32_t because the kernel compares it itself. For a wait, ts is
// a relative duration and null means no limit.
long futexCall(const std::atomic<uint32_t> *word, int op, uint32_t val, const timespec *ts) {
    return ::syscall(SYS_futex, reinterpret_cast<const uint32_t *>(word), op, val, ts, nullptr, 0);
}

// Up to 8 non-empty buffers per call; empty ones are skipped.
size_t gatherIov(std::span<std::span<uint8_t>> buffers, iovec (&iov)[kMaxIov]) {
    size_t n = 0;
    for (auto &b : buffers) {
        if (b.empty()) continue;
        // Further buffers are left out, so a read may fill less than the caller offered; the
        // returned byte count tells how far it got.
        if (n == kMaxIov) break;
        iov[n].iov_base = b.data();
        iov[n].iov_len = b.size();
        ++n;
    }
    return n;
}

// Writes err only when returning false. The limit is exclusive, which leaves callers room for the
// terminator.
bool pathOk(std::string_view path, size_t limit, Error &err) {
    // An embedded zero would end the C string early and make the call act on a different, shorter
    // path.
    if (path.find('\0') != std::string_view::npos) {
        err = Error::BadPathName;
        return false;
    }
    if (path.size() >= limit) {
        err = Error::NameTooLong;
        return false;
    }
    return true;
}

// The tables differ on purpose by call: EBUSY means a busy device here but a busy file when
// deleting.
Error openErrno(int e) {
    switch (e) {
    case EPERM:
        return Error::PermissionDenied;
    case ENOENT:
    case ESRCH:
        return Error::FileNotFound;
    case ENXIO:
    case ENODEV:
        return Error::NoDevice;
    case ENOMEM:
        return Error::SystemResources;
    case EACCES:
        return Error::AccessDenied;
    case EBUSY:
        return Error::DeviceBusy;
    case EEXIST:
        return Error::PathAlreadyExists;
    case ENOTDIR:
        return Error::NotDir;
    case EISDIR:
        return Error::IsDir;
    case EINVAL:
    case EILSEQ:
        return Error::BadPathName;
    case ENFILE:
        return Error::SystemFdQuotaExceeded;
    case EMFILE:
        return Error::ProcessFdQuotaExceeded;
    case ETXTBSY:
        return Error::FileBusy;
    case EFBIG:
    case EOVERFLOW:
        return Error::FileTooBig;
    case ENOSPC:
        return Error::NoSpaceLeft;
    case EROFS:
        return Error::ReadOnlyFileSystem;
    case EMLINK:
    case ELOOP:
        return Error::SymLinkLoop;
    case EAGAIN:
        return Error::WouldBlock;
    case ENOTSUP:
        return Error::FileLocksUnsupported;
    case ENAMETOOLONG:
        return Error::NameTooLong;
    default:
        return Error::Unexpected;
    }
}

// EPERM is absent because dirDeleteFile settles it before coming here.
Error deleteErrno(int e) {
    switch (e) {
    case ENOENT:
        return Error::FileNotFound;
    case EIO:
        return Error::FileSystem;
    case ENOMEM:
        return Error::SystemResources;
    case EACCES:
        return Error::AccessDenied;
    case EBUSY:
        return Error::FileBusy;
    case ENOTDIR:
        return Error::NotDir;
    case EISDIR:
        return Error::IsDir;
    case EILSEQ:
        return Error::BadPathName;
    case EROFS:
        return Error::ReadOnlyFileSystem;
    case ELOOP:
        return Error::SymLinkLoop;
    case ENAMETOOLONG:
        return Error::NameTooLong;
    default:
        return Error::Unexpected;
    }
}

// Errors of the open step of a real-path query.
Error realPathOpenErrno(int e) {
    switch (e) {
    case ENOENT:
        return Error::FileNotFound;
    case ENOMEM:
        return Error::SystemResources;
    case EACCES:
        return Error::AccessDenied;
    case ENOTDIR:
        return Error::NotDir;
    case EINVAL:
    case EILSEQ:
        return Error::BadPathName;
    case ELOOP:
        return Error::SymLinkLoop;
    case ENAMETOOLONG:
        return Error::NameTooLong;
    default:
        return Error::Unexpected;
    }
}

// For realpath itself, used when the directory is the current one; other directories go through
// the open table above.
Error realPathErrno(int e) {
    switch (e) {
    case ENOENT:
        return Error::FileNotFound;
    case EIO:
        return Error::InputOutput;
    case EACCES:
        return Error::AccessDenied;
    case ENOTDIR:
        return Error::NotDir;
    case ELOOP:
        return Error::SymLinkLoop;
    case ENOTSUP:
        return Error::OperationUnsupported;
    case ENAMETOOLONG:
        return Error::NameTooLong;
    default:
        return Error::Unexpected;
    }
}

// The same errno can be expected in one mode and odd in the other. ESPIPE from a pipe is a normal
// answer to a positional read, while a connection reset makes sense only for a streaming read on a
// socket.
Error readErrno(int e, bool positional) {
    switch (e) {
    case EIO:
        return Error::InputOutput;
    case EBADF:
        return Error::NotOpenForReading;
    case ENOMEM:
    case ENOBUFS:
        return Error::SystemResources;
    case EISDIR:
        return Error::IsDir;
    case EAGAIN:
        return Error::WouldBlock;
    case ENXIO:
    case EOVERFLOW:
    case ESPIPE:
        return positional ? Error::Unseekable : Error::Unexpected;
    case ECONNRESET:
        return positional ? Error::Unexpected : Error::ConnectionResetByPeer;
    case ENOTCONN:
        return positional ? Error::Unexpected : Error::SocketUnconnected;
    default:
        return Error::Unexpected;
    }
}

Error seekErrno(int e) {
    switch (e) {
    case ENXIO:
    case EINVAL:
    case EOVERFLOW:
    case ESPIPE:
        return Error::Unseekable;
    default:
        return Error::Unexpected;
    }
}

// Drops the new position and reports success or failure only. Moving before the start of the file
// gives EINVAL, hence Unseekable.
Status seek(Fd fd, off_t off, int whence) {
    for (;;) {
        if (::lseek(fd, off, whence) >= 0) return {};
        if (errno == EINTR) continue;
        return seekErrno(errno);
    }
}

} // namespace

// Either fills the whole span or panics, so a caller never sees partly random bytes. An empty span
// makes no system call.
void TinyIo::randomSecure(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // With flags 0 this blocks until the kernel's pool is initialised. It may return fewer
        // bytes than asked, so the loop goes on from done.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        // No getrandom (old kernel or a filter): the device serves the same pool.
        int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        // Continues after the bytes already obtained. End of file or a real error leaves the loop
        // short, which leads to the panic below.
        while (fd >= 0 && done < out.size()) {
            ssize_t r = ::read(fd, out.data() + done, out.size() - done);
            if (r > 0)
                done += static_cast<size_t>(r);
            else if (r < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        if (fd >= 0) ::close(fd);
        if (done < out.size()) lib::panic("no source of secure random bytes");
    }
}

// Zero is reserved for "no timeout"; each real timeout must therefore come out as at least 1.
uint64_t TinyIo::timeoutMicros(Timeout t) {
    switch (t.kind) {
    case Timeout::Kind::None:
        return 0;
    case Timeout::Kind::Duration: {
        // The limit is 2^32 - 1 microseconds written in nanoseconds, about 71 minutes; longer
        // durations are cut to it.
        if (t.ns >= int64_t{4'294'967'295'000}) return 4'294'967'295u;
        int64_t us = t.ns <= 0 ? 0 : t.ns / 1000;
        // 2500 ns gives 2, while 500 ns, zero and negative durations give 1. A plain 0 would make
        // the shortest wait endless.
        return us < 1 ? 1 : static_cast<uint64_t>(us);
    }
    case Timeout::Kind::Deadline:
        // The deadline's value is not read: the wait is a fixed 10 ms, after which the caller has
        // control again and can look at its clock.
        return 10'000;
    }
    return 0;
}

// A wake, a timeout, a signal and a word that no longer equals expected all return alike, so the
// caller has to reread the word and decide whether to wait again.
void TinyIo::futexWait(const std::atomic<uint32_t> *word, uint32_t expected, Timeout timeout) {
    const uint64_t us = timeoutMicros(timeout);
    if (us == 0) {
        futexCall(word, FUTEX_WAIT_PRIVATE, expected, nullptr);
        return;
    }
    // 1,500,000 microseconds becomes 1 s and 500,000,000 ns, keeping the nanosecond part below one
    // second as the kernel requires.
    timespec ts{static_cast<time_t>(us / 1'000'000), static_cast<long>((us % 1'000'000) * 1000)};
    futexCall(word, FUTEX_WAIT_PRIVATE, expected, &ts);
}

void TinyIo::futexWaitUncancelable(const std::atomic<uint32_t> *word, uint32_t expected) {
    futexCall(word, FUTEX_WAIT_PRIVATE, expected, nullptr);
}

void TinyIo::futexWake(const std::atomic<uint32_t> *word, uint32_t count) {
    tinyio::posix::futexWake(word, count);
}

Result<size_t> TinyIo::operate(const Operation &op) {
    // Device control is never issued by the engine; reaching it is a bug.
    if (op.kind == Operation::Kind::DeviceIoControl) lib::panic("tinyio: device control issued");
    if (op.kind != Operation::Kind::FileReadStreaming) return Error::Unsupported;
    iovec iov[kMaxIov];
    const size_t n = gatherIov(op.buffers, iov);
    // Returns before the read, since a zero from readv would be taken for the end of the stream.
    if (n == 0) return size_t{0};
    for (;;) {
        ssize_t r = ::readv(op.fd, iov, static_cast<int>(n));
        if (r < 0) {
            if (errno == EINTR || errno == ETIMEDOUT) continue;
            return readErrno(errno, false);
        }
        // End of input is an error here, unlike in fileReadPositional, which returns a count of 0.
        if (r == 0) return Error::EndOfStream;
        return static_cast<size_t>(r);
    }
}

namespace tinyio::posix {

Fd cwd() { return AT_FDCWD; }

void futexWake(const std::atomic<uint32_t> *word, uint32_t count) {
    // A count of 0 or 1 wakes at most one waiter; from 2 up, all waiters are woken rather than
    // that exact number.
    const int n = count >= 2 ? INT_MAX : 1;
    for (;;) {
        if (futexCall(word, FUTEX_WAKE_PRIVATE, static_cast<uint32_t>(n), nullptr) >= 0) return;
        if (errno == EINTR) continue;
        return;
    }
}

// On success the caller owns the descriptor; each failure after the open closes it first. A
// relative path starts at dir, an absolute one ignores it.
Result<Fd> dirOpenFile(Fd dir, std::string_view path, const OpenOptions &o) {
    Error err{};
    if (!pathOk(path, kMaxPathBytes, err)) return err;
    // Refused before the open, so a caller asking for a lock never gets an unlocked file.
    if (o.lock != OpenOptions::Lock::None) return Error::FileLocksUnsupported;
    char buf[kMaxPathBytes];
    std::memcpy(buf, path.data(), path.size());
    buf[path.size()] = '\0';
    // The mode's numeric value goes straight into the flags, so the enum has to match the system's
    // access constants. O_CLOEXEC keeps the descriptor out of programs started later.
    int flags = static_cast<int>(o.mode) | O_CLOEXEC;
    // Affects only the last path component: a symlink there fails with ELOOP, reported as
    // SymLinkLoop.
    if (!o.follow_symlinks) flags |= O_NOFOLLOW;
    // Without O_NOCTTY, opening a terminal could make it the controlling terminal of a session
    // leader that has none.
    if (!o.allow_ctty) flags |= O_NOCTTY;
    if (o.nonblocking) flags |= O_NONBLOCK;
    Fd fd;
    for (;;) {
        fd = ::openat(dir, buf, flags);
        if (fd >= 0) break;
        if (errno == EINTR) continue;
        return openErrno(errno);
    }
    if (!o.allow_directory) {
        // Asks about the open descriptor, not the path, so the answer concerns the very file
        // opened even if the name has since changed. A read-only open of a directory succeeds,
        // hence the check.
        auto st = fileStat(fd);
        if (!st.ok()) {
            ::close(fd);
            return st.error();
        }
        if (st->kind == Stat::Kind::Directory) {
            ::close(fd);
            return Error::IsDir;
        }
    }
    return fd;
}

void dirClose(std::span<const Fd> dirs) {
    // Not retried on EINTR: Linux has released the number by then, and a second close could hit a
    // descriptor another thread just opened.
    for (Fd d : dirs)
        ::close(d);
}

void fileClose(std::span<const Fd> files) {
    for (Fd f : files)
        ::close(f);
}

// Reads the kernel's link for the descriptor. The result is a length without a terminator, and
// nothing is written to out unless the whole text fits.
Result<size_t> realPathFd(Fd fd, std::span<char> out) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char buf[kMaxPathBytes] = {};
    ssize_t n;
    for (;;) {
        n = ::readlink(link, buf, sizeof(buf) - 1);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        switch (errno) {
        case ENOENT:
        // A descriptor that is not open has no entry in the directory, so this also covers a bad
        // fd.
        case EBADF:
            return Error::FileNotFound;
        case ENOMEM:
            return Error::SystemResources;
        case EACCES:
            return Error::AccessDenied;
        case ENOSPC:
        case ERANGE:
        case ENAMETOOLONG:
            return Error::NameTooLong;
        default:
            return Error::Unexpected;
        }
    }
    const size_t len = static_cast<size_t>(n);
    if (out.size() < len) return Error::NameTooLong;
    std::memcpy(out.data(), buf, len);
    return len;
}

Result<size_t> fileRealPath(Fd fd, std::span<char> out) { return realPathFd(fd, out); }

Result<size_t> dirRealPathFile(Fd dir, std::string_view path, std::span<char> out) {
    Error err{};
    if (!pathOk(path, kMaxPathBytes, err)) return err;
    char buf[kMaxPathBytes];
    std::memcpy(buf, path.data(), path.size());
    buf[path.size()] = '\0';
    if (dir == AT_FDCWD) {
        // Asks for 1024 bytes of room up front, even when the resolved path would be short. The
        // later check is still needed, as realpath can return up to PATH_MAX bytes.
        if (out.size() < kMaxPathBytes) return Error::NameTooLong;
        char resolved[PATH_MAX];
        if (!::realpath(buf, resolved)) return realPathErrno(errno);
        const size_t len = std::strlen(resolved);
        if (len > out.size()) return Error::NameTooLong;
        std::memcpy(out.data(), resolved, len);
        return len;
    }
    Fd fd;
    for (;;) {
        // Opened only to read its link, then closed. O_NONBLOCK keeps a FIFO without a writer from
        // hanging the call.
        fd = ::openat(dir, buf, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) break;
        if (errno == EINTR) continue;
        return realPathOpenErrno(errno);
    }
    auto r = realPathFd(fd, out);
    ::close(fd);
    return r;
}

Status dirDeleteFile(Fd dir, std::string_view path) {
    Error err{};
    if (!pathOk(path, kMaxPathBytes, err)) return err;
    char buf[kMaxPathBytes];
    std::memcpy(buf, path.data(), path.size());
    buf[path.size()] = '\0';
    for (;;) {
        // Flags of 0 remove names of non-directories only.
        if (::unlinkat(dir, buf, 0) == 0) return {};
        if (errno == EINTR) continue;
        if (errno == EPERM) {
            struct stat st;
            // EPERM may mean the name is a directory or that removal is forbidden, so the type is
            // looked up. Not following links keeps a symlink to a directory from being reported as
            // one; if the lookup fails, the answer stays PermissionDenied.
            if (::fstatat(dir, buf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                return Error::IsDir;
            return Error::PermissionDenied;
        }
        return deleteErrno(errno);
    }
}

namespace {

Stat fromStat(const struct stat &st) {
    Stat s;
    s.inode = st.st_ino;
    s.device = st.st_dev;
    s.size = static_cast<uint64_t>(st.st_size);
    // Drops the file type and keeps the setuid, setgid and sticky bits: 0100644 gives 0644, with
    // the type decoded separately below.
    s.permissions = st.st_mode & 07777;
    s.nlink = st.st_nlink;
    s.block_size = static_cast<uint64_t>(st.st_blksize);
    switch (st.st_mode & S_IFMT) {
    case S_IFIFO:
        s.kind = Stat::Kind::NamedPipe;
        break;
    case S_IFCHR:
        s.kind = Stat::Kind::CharacterDevice;
        break;
    case S_IFDIR:
        s.kind = Stat::Kind::Directory;
        break;
    case S_IFBLK:
        s.kind = Stat::Kind::BlockDevice;
        break;
    case S_IFREG:
        s.kind = Stat::Kind::File;
        break;
    case S_IFLNK:
        s.kind = Stat::Kind::SymLink;
        break;
    case S_IFSOCK:
        s.kind = Stat::Kind::UnixDomainSocket;
        break;
    default:
        s.kind = Stat::Kind::Unknown;
        break;
    }
    // Widened before multiplying, so a narrow time_t cannot overflow: 2 s and 5 ns give
    // 2,000,000,005.
    auto ns = [](const timespec &t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    s.atime_ns = ns(st.st_atim);
    s.mtime_ns = ns(st.st_mtim);
    s.ctime_ns = ns(st.st_ctim);
    return s;
}

// Holds what both stat calls share; errors about the path are handled in dirStatFileNoFollow
// before it falls back to this.
Error statErrno(int e) {
    switch (e) {
    case ENOMEM:
        return Error::SystemResources;
    case EACCES:
        return Error::AccessDenied;
    default:
        return Error::Unexpected;
    }
}

} // namespace

Result<Stat> fileStat(Fd fd) {
    struct stat st;
    for (;;) {
        if (::fstat(fd, &st) == 0) break;
        if (errno == EINTR) continue;
        return statErrno(errno);
    }
    return fromStat(st);
}

// Describes a symlink itself instead of its target, so the kind can be SymLink.
Result<Stat> dirStatFileNoFollow(Fd dir, std::string_view path) {
    Error err{};
    if (!pathOk(path, kMaxPathBytes, err)) return err;
    char buf[kMaxPathBytes];
    std::memcpy(buf, path.data(), path.size());
    buf[path.size()] = '\0';
    struct stat st;
    for (;;) {
        if (::fstatat(dir, buf, &st, AT_SYMLINK_NOFOLLOW) == 0) break;
        if (errno == EINTR) continue;
        switch (errno) {
        case ENOENT:
            return Error::FileNotFound;
        case ENOTDIR:
            return Error::NotDir;
        case ELOOP:
            return Error::SymLinkLoop;
        case ENAMETOOLONG:
            return Error::NameTooLong;
        default:
            return statErrno(errno);
        }
    }
    return fromStat(st);
}

Result<uint64_t> fileLength(Fd fd) {
    auto s = fileStat(fd);
    if (!s.ok()) return s.error();
    return s->size;
}

// Leaves the descriptor's own position alone, so it can be mixed with streaming reads. A result of
// 0 means either end of file or that all buffers were empty.
Result<size_t> fileReadPositional(Fd fd, std::span<std::span<uint8_t>> buffers, uint64_t offset) {
    iovec iov[kMaxIov];
    const size_t n = gatherIov(buffers, iov);
    if (n == 0) return size_t{0};
    for (;;) {
        ssize_t r = ::preadv(fd, iov, static_cast<int>(n), static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR || errno == ETIMEDOUT) continue;
            return readErrno(errno, true);
        }
        return static_cast<size_t>(r);
    }
}

Status fileSeekBy(Fd fd, int64_t delta) { return seek(fd, static_cast<off_t>(delta), SEEK_CUR); }

Status fileSeekTo(Fd fd, uint64_t offset) { return seek(fd, static_cast<off_t>(offset), SEEK_SET); }

} // namespace tinyio::posix

} // namespace lib
