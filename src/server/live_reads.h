#pragma once
// Live screen, text and line reads of a PTY agent, and a connection's line
// waits.
//
// The connection thread only checks a request and starts a short-lived
// read thread; the read thread reaches the screen model, asks it within its
// budget and sends the one reply the request gets. At most one screen read
// and one text-or-lines read of a connection are in flight; a busy flag is
// released just before its reply is sent, so a client that asks again on
// seeing a reply is never told "busy".
//
// Locks: the state lock is held only to take the runtime (and inside a
// reply's splice), a runtime's lock only to take its screen source, the PTY
// state lock only while a stale model decides on a rebuild. None is held
// while a read waits for the model or for room in the connection's queue.

#include "pty/pty.h"
#include "screen_model/screen_model.h"
#include "server/waits.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace server {

inline constexpr std::string_view kScreenReadThreadName = "dorvane-pty-screen";
inline constexpr std::string_view kTextReadThreadName = "dorvane-pty-text";

// The budget of one ask of the model.
inline constexpr std::chrono::seconds kReadBudget{1};
// A screen caught inside a sequence is asked again after this pause, at
// most this many times in all.
inline constexpr std::chrono::milliseconds kMidSequencePause{2};
inline constexpr int kMaxScreenAsks = 5;
// The most repaint and continuation bytes one screen reply carries.
inline constexpr uint64_t kMaxScreenReplyBytes = 8'388'608;

// What a read asks for.
struct ScreenRead {};
struct TextRead {
    uint32_t rows = 0;
};
struct LinesRead {
    uint32_t rows = 0;
    std::optional<proto::LineCursorFrame> after;
};
using ReadRequest = std::variant<ScreenRead, TextRead, LinesRead>;

// The read a "pty_text" asks for: lines when indexed or given a cursor.
[[nodiscard]] ReadRequest text_request(const proto::ClientFrame::PtyText &frame);

using BusyFlag = std::shared_ptr<std::atomic<bool>>;

// The read thread's work for each kind: ask the model, release `busy`,
// send the reply, write the outcome's line on stderr.
void serve_live_screen(uint64_t id, screen_model::ScreenModel model, ReplyRoute route,
                       const BusyFlag &busy);
void serve_live_text(uint64_t id, screen_model::ScreenModel model, uint32_t rows, ReplyRoute route,
                     const BusyFlag &busy);
void serve_live_lines(uint64_t id, screen_model::ScreenModel model, uint32_t rows,
                      std::optional<proto::LineCursorFrame> after, ReplyRoute route,
                      const BusyFlag &busy);

// One owner connection's live reads and waits.
class LiveScreenReads {
  public:
    // Not live, no reads, closed waits.
    LiveScreenReads(StateRef state, std::shared_ptr<output_credit::OutputCredit> credit,
                    OutboundSender sender);
    // Closes the waits and leaves running reads to finish on their own.
    ~LiveScreenReads();
    LiveScreenReads(const LiveScreenReads &) = delete;
    LiveScreenReads &operator=(const LiveScreenReads &) = delete;

    // At the start of every attach: not live, waits closed, reads joined.
    void settle();
    // After a successful "pty_attach": live, with fresh open waits.
    void went_live();

    // Starts a read; the error of an immediate reply ends the connection.
    [[nodiscard]] error::Status start(const ReadRequest &request, uint64_t id);
    // Registers a wait; invalid data kBadWait for a request out of bounds.
    [[nodiscard]] error::Status
    request_wait(uint64_t id, std::optional<proto::LineCursorFrame> from, std::string_view needle);
    // Withdraws a pending wait, answering it "cancelled".
    [[nodiscard]] error::Status cancel_wait(uint64_t id);

    bool live() const { return live_; }
    const std::shared_ptr<ConnectionWaits> &waits() const { return waits_; }

  private:
    struct ReadThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // The runtime, taken under the state lock; null without a PTY agent.
    std::shared_ptr<pty::LockedPty> runtime() const;
    void drop_finished();

    StateRef state_;
    ReplyRoute route_;
    std::vector<ReadThread> threads_;
    BusyFlag screen_busy_;
    BusyFlag text_busy_;
    std::shared_ptr<ConnectionWaits> waits_;
    bool live_ = false;
};

} // namespace server
