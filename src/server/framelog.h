#pragma once
// The session's frame log: every line that crossed the agent's standard
// streams, numbered per direction from 1, kept in memory until the owning
// client acknowledges it and journaled in "frames.jsonl" in the log
// directory, from which a daemon reopening the directory rebuilds the
// numbering and the unacknowledged lines.
//
// File format ("frames.jsonl", mode 0600, UTF-8, every line ends in "\n"):
//   {"hwm":{"rx":R,"tx":T}}            header: the marks when last written whole
//   {"s":S,"d":"rx","l":"..."}         one record per retained frame, in order
// Written compactly with the daemon's JSON escaper; read leniently (blanks,
// any key order, unknown keys), but a repeated or missing key, a direction
// other than "rx"/"tx", a sequence that is not an unsigned 64-bit integer or
// trailing garbage makes a line unreadable.
//
// Durability: appends are written at once but synced in the background by
// the Coalescer (at most one idle delay after the last append, at most one
// longest delay after the first unsynced one). Compaction, flush and
// destruction sync at once. Whole-file rewrites go through
// "frames.jsonl.tmp" in the same directory: written, synced, renamed over
// the log, directory synced.
//
// Locking: a FrameLog has no lock of its own; every operation except open
// runs under the daemon's state lock. Lock order: state lock, then the
// coalescer's mutex (a leaf). The sync thread takes only the coalescer's
// mutex and syncs a duplicate descriptor without holding it, so an append
// never waits for a sync in progress.

#include "base/error.h"
#include "platform/fs.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framelog {

inline constexpr std::string_view kFileName = "frames.jsonl";
inline constexpr std::string_view kTempFileName = "frames.jsonl.tmp";
inline constexpr std::string_view kSyncThreadName = "dorvane-framelog-sync";
// Bytes of the header of a log with both marks 0, "\n" included.
inline constexpr uint64_t kFreshHeaderBytes = 24;

// Direction of a line: rx = agent to client, tx = client to agent.
enum class Dir : uint8_t { Rx = 0, Tx = 1 };

// "rx" or "tx".
std::string_view dir_word(Dir dir);
inline Dir opposite(Dir dir) { return dir == Dir::Rx ? Dir::Tx : Dir::Rx; }

// A pair of per-direction values, indexed by Dir.
struct PerDir {
    uint64_t rx = 0;
    uint64_t tx = 0;
    uint64_t &operator[](Dir d) { return d == Dir::Rx ? rx : tx; }
    uint64_t operator[](Dir d) const { return d == Dir::Rx ? rx : tx; }
    bool operator==(const PerDir &) const = default;
};

// One retained line.
struct LoggedFrame {
    std::string line;          // as relayed, without its terminator
    uint64_t seq = 0;          // its number in its direction
    uint64_t encoded_len = 0;  // bytes of its record line, "\n" included
    uint64_t opposite_hwm = 0; // the other direction's mark when it was logged
    Dir dir = Dir::Rx;
};

// A frame handed out for catch-up.
struct ReplayedFrame {
    uint64_t seq = 0;
    std::string line;
    bool operator==(const ReplayedFrame &) const = default;
};

// What append_bounded did.
struct AppendOutcome {
    bool appended = false;
    uint64_t seq = 0;   // when appended
    uint64_t used = 0;  // when no room: bytes in the file
    uint64_t quota = 0; // when no room: the quota
};

// Bytes of the record line of (seq, dir, line), "\n" included. Depends on
// the digits of seq: callers pass the number the line would receive.
uint64_t encoded_len(uint64_t seq, Dir dir, std::string_view line);

// The error of every operation once the log is poisoned.
error::Error poisoned_error();

// What persist produced: the append handle of the file now at the log path
// and the bytes written.
struct Persisted {
    platform::fs::Fd file;
    uint64_t bytes = 0;
};

// Writes the header (marks rx, tx) and the record of every frame to the
// temporary file beside `log_path`, syncs it when `sync` is set, renames it
// over `log_path` and then syncs the directory when `sync` is set.
[[nodiscard]] error::Result<Persisted> persist(const std::filesystem::path &log_path,
                                               const std::vector<LoggedFrame> &frames, uint64_t rx,
                                               uint64_t tx, bool sync);

// Background syncing of a frame log's append handle. Shared by the frame
// log and its sync thread; released when both let go. Its mutex is a leaf,
// taken inside the daemon's state lock or alone.
class Coalescer {
  public:
    using Clock = std::chrono::steady_clock;

    // A coalescer without a thread; start() is the normal way to get one.
    Coalescer(platform::fs::Fd sync_file, Clock::duration idle_delay,
              Clock::duration longest_delay);
    Coalescer(const Coalescer &) = delete;
    Coalescer &operator=(const Coalescer &) = delete;

    // Builds a coalescer and starts "dorvane-framelog-sync" running run()
    // on it (the thread is detached; stop() ends it).
    [[nodiscard]] static error::Result<std::shared_ptr<Coalescer>>
    start(platform::fs::Fd sync_file, Clock::duration idle_delay, Clock::duration longest_delay);

    // Notes one append.
    void request_sync();
    // The recorded failure, cleared.
    std::optional<error::Error> take_failure();
    // The recorded failure, left recorded.
    std::optional<error::Error> current_failure() const;
    uint64_t requested_count() const;
    bool has_unsynced() const;
    // A sync covering the first n requests finished.
    void settle(uint64_t n);
    // Records a sync failure of generation g, unless the file was replaced
    // since or a failure is already recorded.
    void fail(uint64_t g, const error::Error &err);
    // Installs a new sync file (or none) after a compaction: everything
    // requested counts as synced and any recorded failure is forgotten.
    void replace_file(platform::fs::Fd sync_file);
    // Tells the thread to end; it never syncs on its way out.
    void stop();
    // The thread's body; returns once stop() was seen.
    void run();

    Clock::duration idle_delay() const { return idle_delay_; }
    Clock::duration longest_delay() const { return longest_delay_; }
    uint64_t generation() const;
    uint64_t synced_count() const;
    // Sync passes the thread finished (successful or not).
    uint64_t passes() const;

  private:
    void settle_locked(uint64_t n);

    struct State {
        std::optional<std::pair<error::Kind, std::string>> failure;
        Clock::time_point last_request;
        std::optional<Clock::time_point> first_unsynced;
        uint64_t generation = 0;
        uint64_t requested = 0;
        uint64_t synced = 0;
        uint64_t passes = 0;
        platform::fs::Fd sync_file;
        bool shutdown = false;
    };

    mutable std::mutex mu_;
    std::condition_variable wake_;
    State state_;
    const Clock::duration idle_delay_;
    const Clock::duration longest_delay_;
};

class FrameLog {
  public:
    // Opens (or creates) "frames.jsonl" in `dir`, recovering a torn tail,
    // and starts the sync thread.
    [[nodiscard]] static error::Result<FrameLog> open(const std::filesystem::path &dir,
                                                      uint64_t quota,
                                                      Coalescer::Clock::duration idle_delay,
                                                      Coalescer::Clock::duration longest_delay);

    FrameLog(FrameLog &&other) noexcept;
    FrameLog &operator=(FrameLog &&other) noexcept;
    FrameLog(const FrameLog &) = delete;
    FrameLog &operator=(const FrameLog &) = delete;
    // Syncs unsynced appends (unless poisoned) and stops the sync thread.
    ~FrameLog();

    // Appends a line with the next sequence number of `dir`, compacting
    // first when it would not fit; reports no room when it still does not.
    [[nodiscard]] error::Result<AppendOutcome> append_bounded(Dir dir, std::string_view line);
    // append_bounded with no room turned into a storage-full error.
    [[nodiscard]] error::Result<uint64_t> append(Dir dir, std::string_view line);
    // Whether the line's record fits with `reserved` bytes set aside,
    // compacting when that would make room.
    bool can_fit_with_reserved(Dir dir, std::string_view line, uint64_t reserved);
    // Records the client's acknowledgements (neither above its hwm) and
    // compacts once a quarter of the quota is reclaimable.
    [[nodiscard]] error::Status truncate_upto(uint64_t rx_ack, uint64_t tx_ack);
    // Rewrites the file without acknowledged frames.
    [[nodiscard]] error::Status reclaim();
    // Frames of `dir` after `after`, at most `max_frames` and `max_bytes` of
    // line bytes (the first frame is always taken).
    std::vector<ReplayedFrame> replay_batch(Dir dir, uint64_t after, size_t max_frames,
                                            uint64_t max_bytes) const;
    // Syncs the file now.
    [[nodiscard]] error::Status flush();
    // Re-derives the log from the disk after a storage failure.
    [[nodiscard]] error::Status recover_after_storage_error();

    const std::filesystem::path &path() const { return path_; }
    const std::vector<LoggedFrame> &frames() const { return frames_; }
    uint64_t hwm(Dir d) const { return hwm_[d]; }
    uint64_t acked(Dir d) const { return acked_[d]; }
    uint64_t used() const { return used_; }
    uint64_t quota() const { return quota_; }
    uint64_t reclaimable() const { return reclaimable_; }
    bool poisoned() const { return poisoned_; }
    const std::shared_ptr<Coalescer> &coalescer() const { return coalescer_; }

  private:
    FrameLog() = default;
    // Destruction's work; leaves the log holding nothing.
    void close();
    // Scans frames for newly acknowledged ones of `dir` up to `ack`.
    void advance_ack(Dir dir, uint64_t ack);

    std::filesystem::path path_;
    std::vector<LoggedFrame> frames_;
    std::shared_ptr<Coalescer> coalescer_;
    PerDir hwm_;
    uint64_t used_ = 0;
    uint64_t quota_ = 0;
    PerDir acked_;
    std::array<size_t, 2> cursor_{0, 0};
    uint64_t reclaimable_ = 0;
    platform::fs::Fd file_;
    bool poisoned_ = false;
    // Serialization buffer reused by every append.
    std::string scratch_;
};

} // namespace framelog
