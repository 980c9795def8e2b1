#pragma once
// The pseudo-terminal under a PTY runtime: opening the pair, the master's
// reader for the output pump, writing input, resizing, and starting the
// launcher on the slave side as the leader of a new session.
//
// Every descriptor made here is close-on-exec from the moment it exists, so
// no agent (nor any other child the daemon starts meanwhile) inherits the
// master, the slave or a wake-up descriptor. The master is non-blocking:
// its reader and its writer wait in poll beside an eventfd, so neither can
// be stranded in a read or write that nothing will ever complete.

#include "base/error.h"
#include "platform/fs.h"
#include "pty/output.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace pty {

// A terminal size; all four fields are stored and compared together. The
// pixel sizes are 0 in this system.
struct PtySize {
    uint16_t rows = 0;
    uint16_t cols = 0;
    uint16_t pixel_width = 0;
    uint16_t pixel_height = 0;
    bool operator==(const PtySize &) const = default;
};

// A flag that, once set, stays set and keeps a descriptor readable, so a
// thread blocked in poll beside it is released and every later poll returns
// at once.
class WakeLatch {
  public:
    [[nodiscard]] static error::Result<std::shared_ptr<WakeLatch>> create();
    explicit WakeLatch(platform::fs::Fd fd) : fd_(std::move(fd)) {}

    // One atomic store and one write of the eventfd; callable from any
    // thread, any number of times.
    void set();
    bool is_set() const { return set_.load(std::memory_order_acquire); }
    int fd() const { return fd_.get(); }

  private:
    platform::fs::Fd fd_;
    std::atomic<bool> set_{false};
};

// A freshly opened pair: the master (non-blocking) and the slave, with the
// slave's path for the child to open as its controlling terminal.
struct OpenedPty {
    platform::fs::Fd master;
    platform::fs::Fd slave;
    std::string slave_path;
};

// Opens a pair of the given size.
[[nodiscard]] error::Result<OpenedPty> open_pty(const PtySize &size);

// Sets the terminal size through the master (the kernel signals the
// foreground group with SIGWINCH when it changed).
[[nodiscard]] error::Status resize_pty(int master, const PtySize &size);

// The most one read of the master hands out: what its line discipline
// holds.
inline constexpr size_t kMasterReadBytes = 4'096;

// The pump's reader: a duplicate of the master polled beside an eventfd
// that `interrupt` sets. EIO, which the master reports once no process
// holds the slave any more and everything written has been read, is the end
// of the output.
class MasterReader final : public PtyReader {
  public:
    [[nodiscard]] static error::Result<std::shared_ptr<MasterReader>> clone_of(int master);
    MasterReader(platform::fs::Fd fd, platform::fs::Fd event, platform::fs::Fd waiter)
        : fd_(std::move(fd)), event_(std::move(event)), waiter_(std::move(waiter)) {}

    error::Result<size_t> read(std::span<char> buf) override;
    std::optional<error::Result<size_t>> read_ready(std::span<char> buf) override;
    void interrupt() override;

  private:
    // Reads until the buffer is full or the master has nothing more; with
    // nothing read at all, waits (`wait`) or answers none.
    std::optional<error::Result<size_t>> gather(std::span<char> buf, bool wait);

    platform::fs::Fd fd_;
    platform::fs::Fd event_;
    // An epoll set of both: the master and the event are registered once,
    // so a wait costs one check of the master after the wake-up instead of
    // a poll's two (before the sleep and after it) and its per-call set-up
    // of both wait queues. A flat-out program's reader waits every chunk or
    // two.
    platform::fs::Fd waiter_;
    // A read that found the master empty is not repeated at once: each
    // costs a system call in which the kernel also waits for its worker,
    // and a flat-out program's reader runs the master dry every chunk or
    // two. After a gather that ended on an empty master the next
    // `read_ready` answers none without reading (`skip_ready_`), and a
    // waiting read after a none starts in poll (`poll_first_`).
    bool skip_ready_ = false;
    bool poll_first_ = false;
};

// What a write of input achieved.
struct WriteOutcome {
    size_t written = 0;
    // The write stopped because the wake latch was set while it waited for
    // room (the agent is gone or the runtime is stopping).
    bool abandoned = false;
    std::optional<error::Error> error;
    bool complete(size_t size) const { return written == size && !abandoned && !error; }
};

// Writes all of `bytes` to the non-blocking master, waiting in poll for
// room beside `wake`; interrupted calls are retried, a write of 0 bytes is
// an error. With a tick, `on_tick` is called whenever the wait has lasted
// that long; it returns true to abandon the write.
template <class OnTick>
WriteOutcome write_master(int master, std::string_view bytes, const WakeLatch &wake, int tick_ms,
                          OnTick &&on_tick);

// The launcher command, built completely before the spawn.
struct LaunchCommand {
    std::string program;
    std::vector<std::string> args; // after the program name
    std::string cwd;
    std::vector<std::string> env; // "NAME=value", in the order to set them
};

// Starts `command` as the leader of a new session whose controlling
// terminal, standard input, output and error are the slave at `slave_path`,
// with a clean signal mask and default signal dispositions, only
// descriptors 0-2 open, in `command.cwd`, with exactly `command.env`.
// Returns the pid.
[[nodiscard]] error::Result<int32_t> spawn_on_slave(const LaunchCommand &command,
                                                    const std::string &slave_path);

// ---- implementation of the template ----

namespace detail {
// One step of a write: the poll result when the master had no room.
enum class RoomWait { Ready, Woken, Tick, Failed };
RoomWait wait_for_room(int master, const WakeLatch &wake, int tick_ms, int &err);
} // namespace detail

template <class OnTick>
WriteOutcome write_master(int master, std::string_view bytes, const WakeLatch &wake, int tick_ms,
                          OnTick &&on_tick) {
    WriteOutcome out;
    // A write the terminal took only in part means it is full: the next
    // step waits for room rather than trying a write bound to fail.
    bool wait_first = false;
    while (out.written < bytes.size()) {
        if (wait_first) {
            int err = 0;
            switch (detail::wait_for_room(master, wake, tick_ms, err)) {
            case detail::RoomWait::Ready:
                break;
            case detail::RoomWait::Woken:
                out.abandoned = true;
                return out;
            case detail::RoomWait::Tick:
                if (on_tick()) {
                    out.abandoned = true;
                    return out;
                }
                continue;
            case detail::RoomWait::Failed:
                out.error = error::Error::from_errno(err);
                return out;
            }
        }
        const size_t left = bytes.size() - out.written;
        const ssize_t n = ::write(master, bytes.data() + out.written, left);
        if (n > 0) {
            out.written += static_cast<size_t>(n);
            wait_first = static_cast<size_t>(n) < left;
            continue;
        }
        if (n == 0) {
            out.error = error::Error(error::Kind::WriteZero, "failed to write whole buffer");
            return out;
        }
        const int e = errno;
        wait_first = e == EAGAIN || e == EWOULDBLOCK;
        if (wait_first || e == EINTR) continue;
        out.error = error::Error::from_errno(e);
        return out;
    }
    return out;
}

} // namespace pty
