#pragma once
// Pause of agent output and the small shared objects that let threads wait
// for session events: the pause gate, the detached lifetime and a pooled
// daemon's claim, with the timer threads that end the daemon on their own.
//
// Lock order: each object's mutex is taken inside the state lock or alone,
// never the other way round, and never while another of them is held.

#include "protocol/proto.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace server {

struct State;
struct SharedState;
using StateRef = std::shared_ptr<SharedState>;

// Pause sources: the agent's stdout relay, and the client's own sends and
// acknowledgements.
inline constexpr uint8_t kPauseSourceRelay = 1;
inline constexpr uint8_t kPauseSourceClient = 2;

inline constexpr const char *kDetachedTtlThreadName = "dorvane-detached-ttl";
inline constexpr std::string_view kMsgDetachedExpired =
    "dorvane: detached lifetime expired; fencing agent\n";
inline constexpr const char *kPoolUnclaimedThreadName = "dorvane-pool-unclaimed";
inline constexpr const char *kPoolUnclaimedVar = "VELMAR_DORVANE_POOL_UNCLAIMED_MS";
inline constexpr auto kPoolUnclaimedDefault = std::chrono::seconds(30);

// A generation counter waiters sleep on until something they wait for may
// have changed (room in the frame log, a resume, an exit announcement).
class PauseGate {
  public:
    uint64_t generation() const;
    void notify();
    // Returns after a change, a wake-up, or `at_most`.
    void wait_for_change(uint64_t seen,
                         std::chrono::milliseconds at_most = std::chrono::seconds(1)) const;

  private:
    mutable std::condition_variable changed_;
    mutable std::mutex mu_;
    uint64_t generation_ = 0;
};

// The detached lifetime: while no owner is attached a deadline runs; when
// it passes the daemon fences itself and exits 0.
class DetachedTtl {
  public:
    using Clock = std::chrono::steady_clock;
    DetachedTtl(std::chrono::milliseconds ttl, bool owner_attached, bool activity_extends);

    void owner_attached();
    void owner_detached();
    // Agent output: restarts the countdown unless counting wall time only.
    void touch();
    // Returns once no owner is attached and the deadline has passed.
    void wait_for_expiry();

    std::chrono::milliseconds ttl() const { return ttl_; }

  private:
    const std::chrono::milliseconds ttl_;
    std::mutex mu_;
    Clock::time_point deadline_;
    bool attached_;
    std::condition_variable changed_;
    const bool activity_extends_;
};

// A pooled daemon's first-attach flag.
class PoolClaim {
  public:
    void mark_attached();
    // Waits at most `budget` for an attach; true when one came.
    bool wait_attached(std::chrono::milliseconds budget);

  private:
    std::mutex mu_;
    bool attached_ = false;
    std::condition_variable changed_;
};

// Records a pause of `source` and announces it. State lock held.
void pause(State &state, uint8_t source, proto::PauseReason reason, uint64_t retained,
           uint64_t quota);
// Clears `source`; announces "resumed" when none is left. State lock held.
void resume(State &state, uint8_t source);

// Starts "dorvane-detached-ttl": waits for expiry, then fences and exits 0.
[[nodiscard]] bool start_detached_expiry(const std::shared_ptr<DetachedTtl> &ttl,
                                         const StateRef &state, std::string *why);

// Body of "dorvane-pool-unclaimed".
void exit_if_never_claimed(std::shared_ptr<PoolClaim> claim, StateRef state,
                           std::chrono::milliseconds budget);

// Removes a pooled daemon's socket and log directory and exits 0. Called
// with the state lock held.
[[noreturn]] void exit_unclaimed_pool(const State &state);

} // namespace server
