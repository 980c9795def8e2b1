// The engine's minimal I/O table: secure random bytes, wait/wake on a 32-bit
// word, read-only file access and file deletion. Nothing else is offered;
// every failure is a named error, never a raw errno.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/error.h"

namespace lib {

using Fd = int;

struct Timeout {
    enum class Kind : uint8_t { None, Duration, Deadline };
    Kind kind = Kind::None;
    int64_t ns = 0;
    static Timeout none() { return {}; }
    static Timeout duration(int64_t ns) { return {Kind::Duration, ns}; }
    static Timeout deadline(int64_t ns) { return {Kind::Deadline, ns}; }
};

struct TinyIo {
    static void randomSecure(std::span<uint8_t> out);
    static bool checkCancel() { return false; }
    static int swapCancelProtection(int) { return 1; }

    // Blocks while *word == expected, up to the timeout. The outcome is not
    // reported; callers recheck their condition.
    static void futexWait(const std::atomic<uint32_t> *word, uint32_t expected, Timeout timeout);
    static void futexWaitUncancelable(const std::atomic<uint32_t> *word, uint32_t expected);
    static void futexWake(const std::atomic<uint32_t> *word, uint32_t count);

    // Batched operations: only streaming reads are performed.
    struct Operation {
        enum class Kind : uint8_t { FileReadStreaming, FileWriteStreaming, DeviceIoControl };
        Kind kind = Kind::FileReadStreaming;
        Fd fd = -1;
        std::span<std::span<uint8_t>> buffers;
    };
    [[nodiscard]] static Result<size_t> operate(const Operation &op);

    // Microseconds the wait primitive is given for a timeout (exposed so the
    // rounding rules can be checked without sleeping); 0 means no limit.
    static uint64_t timeoutMicros(Timeout timeout);
};

namespace tinyio::posix {

// The handle meaning "the current working directory".
Fd cwd();

struct OpenOptions {
    enum class Mode : uint8_t { ReadOnly = 0, WriteOnly = 1, ReadWrite = 2 };
    enum class Lock : uint8_t { None, Shared, Exclusive };
    Mode mode = Mode::ReadOnly;
    bool allow_directory = false;
    Lock lock = Lock::None;
    bool allow_ctty = false;
    bool follow_symlinks = true;
    // Open flag 0x1000 of the option set. Linux has no counterpart for it
    // (the same bit means synchronous writes here), so it is accepted and
    // ignored.
    bool extra_flag = false;
    // Opening never waits (a FIFO without a writer, a device); reads of a
    // regular file are unaffected.
    bool nonblocking = false;
};

struct Stat {
    enum class Kind : uint8_t {
        NamedPipe,
        CharacterDevice,
        Directory,
        BlockDevice,
        File,
        SymLink,
        UnixDomainSocket,
        Unknown
    };
    uint64_t inode = 0;
    uint64_t device = 0;
    uint64_t size = 0;
    uint32_t permissions = 0;
    uint64_t nlink = 0;
    uint64_t block_size = 0;
    Kind kind = Kind::Unknown;
    int64_t atime_ns = 0, mtime_ns = 0, ctime_ns = 0;
};

[[nodiscard]] Result<Fd> dirOpenFile(Fd dir, std::string_view path, const OpenOptions &options);
void dirClose(std::span<const Fd> dirs);
[[nodiscard]] Result<size_t> dirRealPathFile(Fd dir, std::string_view path, std::span<char> out);
[[nodiscard]] Status dirDeleteFile(Fd dir, std::string_view path);
// The status of a path itself: a symbolic link is described, not followed.
[[nodiscard]] Result<Stat> dirStatFileNoFollow(Fd dir, std::string_view path);
[[nodiscard]] Result<Stat> fileStat(Fd fd);
[[nodiscard]] Result<uint64_t> fileLength(Fd fd);
void fileClose(std::span<const Fd> files);
[[nodiscard]] Result<size_t> fileReadPositional(Fd fd, std::span<std::span<uint8_t>> buffers,
                                                uint64_t offset);
[[nodiscard]] Status fileSeekBy(Fd fd, int64_t delta);
[[nodiscard]] Status fileSeekTo(Fd fd, uint64_t offset);
[[nodiscard]] Result<size_t> fileRealPath(Fd fd, std::span<char> out);
[[nodiscard]] Result<size_t> realPathFd(Fd fd, std::span<char> out);
void futexWake(const std::atomic<uint32_t> *word, uint32_t count);

} // namespace tinyio::posix

} // namespace lib
