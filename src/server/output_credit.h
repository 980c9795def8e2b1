#pragma once
// Per-connection accounting of queued output, shared by the producers of
// live output (agent relays, terminal output, replays) and the connection's
// one writer thread.
//
// Live output never waits on a slow client: `admit` only counts or refuses,
// and a refused frame marks the client behind so its writer catches it up
// later from what the daemon retains. The credit also decides how long a
// stalled socket write may keep waiting (`patience`) and carries the signal
// that the agent's exit frame (a terminal's or a pipe agent's) was written,
// on which a fence waits.
//
// Progress is the client taking bytes. A write that returns shows it, but a
// writer blocked on a full socket is woken only once the client has read
// most of what the socket holds, which a slow reader takes longer than
// half a second to do: so the socket's send queue is also looked at
// (`watch_send_queue`), and its shrinking counts as progress too, as does
// its being empty (the client is waiting on the daemon, not the reverse).
//
// A connection that has read its last frame (its client shut down its
// sending side, or broke the protocol) ends its credit while the writer may
// still have replies to write to a client that reads on: they are written
// as long as the client takes something within every client stall
// (`end_draining`), so a pause of its own shorter than that costs it none.
//
// Lock order: the credit's lock is a leaf. Producers call into it with the
// state lock held (state, then credit); the writer with its socket lock
// held (socket, then credit). Nothing else is locked while it is held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace output_credit {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using Now = std::function<Clock::time_point()>;
// The bytes the connection's socket holds that its client has not read
// yet; none when that cannot be told (the socket is gone).
using SendQueue = std::function<std::optional<uint64_t>()>;

// Live output admitted while queued: at most this many charged bytes ...
inline constexpr uint64_t kMaxQueuedBytes = 1'048'576;
// ... and fewer than this many frames (replays are bound by frames only).
inline constexpr uint64_t kMaxQueuedFrames = 1'024;
// Blocked replays are woken once the queue has drained to this many frames.
inline constexpr uint64_t kRoomFrames = 512;
// Per-frame overhead charged for an agent record or stderr chunk.
inline constexpr uint64_t kFrameOverheadBytes = 62;
// How often a wait bounded by the client's progress looks at its send
// queue: often enough that an idle budget of half a second is kept to
// within a tenth of it.
inline constexpr auto kSendQueueLook = std::chrono::milliseconds(50);

enum class Admission { Admitted, AlreadyBehind, FellBehind };

struct Inner {
    Clock::time_point last_write;
    std::optional<Clock::time_point> behind_since;
    std::optional<Clock::time_point> resync_since;
    std::optional<Clock::time_point> replay_since;
    uint64_t queued_bytes = 0;
    uint64_t queued_frames = 0;
    uint64_t room_waiters = 0;
    uint32_t replays = 0;
    bool ended = false;
    // Set when the connection ended with `end_draining`: from then on what
    // it had queued is still written while its client takes it.
    std::optional<Clock::time_point> draining_since;
    bool let_go = false;
    bool exit_written = false;
    // The send queue at the last look; a smaller one at the next is
    // progress.
    std::optional<uint64_t> send_queue_seen;
};

class OutputCredit {
  public:
    // `now` is the monotonic clock; tests pass a clock of their own.
    OutputCredit(Duration client_stall, Duration replay_stall, Now now = &Clock::now);

    static std::shared_ptr<OutputCredit> make(Duration client_stall, Duration replay_stall,
                                              Now now = &Clock::now) {
        return std::make_shared<OutputCredit>(client_stall, replay_stall, std::move(now));
    }

    // Set before the credit is shared: how its progress looks at the
    // socket's send queue. Without it only returned writes are progress.
    void watch_send_queue(SendQueue send_queue) { send_queue_ = std::move(send_queue); }

    Admission admit(uint64_t charge);
    // Blocks until fewer than kMaxQueuedFrames frames are queued, then
    // counts the frame. False (nothing counted) once the credit has ended.
    bool wait_to_queue(uint64_t charge);
    void caught_up();
    bool is_behind() const;
    void resyncing(bool on);
    void replay_started();
    void wrote_live();
    bool is_replaying() const;
    // How much longer a stalled write may wait; none: give up now.
    std::optional<Duration> patience();
    void discarded(uint64_t charge);
    void wrote();
    void wrote_output(uint64_t charge);
    void wrote_exit();
    // True once the exit frame was written; false after `total`, after
    // `idle` in which the client took nothing, or when the credit ends
    // first.
    bool wait_for_exit_written(Duration idle, Duration total);
    // Whether the client has taken nothing for `idle`, counted from `since`
    // at the earliest. Looks at the send queue first.
    bool took_nothing_for(Duration idle, Clock::time_point since);
    bool ended() const;
    void end();
    // Ends the credit as `end` does when the connection has read its last
    // frame, while its writer still has replies to write: a client that
    // only shut down its sending side reads them. A stalled write then has
    // the client stall, counted from the later of this end and the client's
    // last progress; one that lets go (`let_go`) or ends (`end`) after it
    // gives up at once.
    void end_draining();
    // Ended by `end_draining`, and neither let go nor ended since.
    bool draining() const;
    // Ends the credit; true only on the first call.
    bool let_go();

    Duration client_stall() const { return client_stall_; }
    Duration replay_stall() const { return replay_stall_; }

    // A copy of the counters, for tests and diagnostics.
    Inner snapshot() const;

  private:
    void discharge_locked(uint64_t charge);
    void end_locked();
    // A send queue that is empty, or smaller than at the last look, moves
    // the last write to now. Its system call is made under the lock: two looks made at once
    // must not record their answers in the other order.
    void look_at_send_queue_locked();

    mutable std::mutex mu_;
    Inner inner_;
    std::condition_variable exit_cv_;
    std::condition_variable room_cv_;
    Now now_;
    SendQueue send_queue_;
    Duration client_stall_;
    Duration replay_stall_;
};

} // namespace output_credit
