#pragma once
// A bounded multi-producer, single-consumer queue.
//
// `queue::bounded<T>(capacity)` gives one Sender (copy it for every
// producer) and one Receiver. The two sides tell three situations apart:
//   - the queue is full (only `try_send` reports it; `send` waits for room);
//   - every sender is gone (the receiver still gets what was queued, then
//     sees Disconnected);
//   - the receiver is gone (what was queued is discarded, every later send
//     fails with Disconnected, and senders waiting for room are woken).
//
// A send that fails leaves the item with the caller: the value is moved out
// of the argument only when it was queued.
//
// Locking: one mutex per queue, a leaf. Items removed from the queue (by the
// receiver or when the receiver goes) are destroyed after the mutex has been
// released, because an item may own a sender of another queue and dropping
// that sender takes the other queue's mutex.
//
// Storage is a ring that grows by doubling up to the capacity, so a queue
// that is mostly empty stays small and a busy one allocates nothing per item.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace queue {

enum class SendStatus {
    Sent,
    Full,         // only from try_send: no room right now
    Disconnected, // the receiver is gone; nothing will ever be received
};

enum class RecvStatus {
    Received,
    Empty,        // only from try_recv / recv_timeout: nothing arrived in time
    Disconnected, // every sender is gone and nothing is left
};

template <class T> struct Received {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value; // set exactly when status is Received
};

namespace detail {

template <class T> class Shared {
  public:
    explicit Shared(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    std::size_t capacity() const { return capacity_; }

    void add_sender() {
        std::scoped_lock lock(mu_);
        ++senders_;
    }

    void drop_sender() {
        bool last;
        {
            std::scoped_lock lock(mu_);
            last = --senders_ == 0;
        }
        if (last) not_empty_.notify_all();
    }

    void drop_receiver() {
        std::vector<std::optional<T>> doomed;
        {
            std::scoped_lock lock(mu_);
            if (receiver_gone_) return;
            receiver_gone_ = true;
            doomed.swap(ring_);
            head_ = 0;
            len_ = 0;
        }
        not_full_.notify_all();
        // `doomed` is destroyed here, outside the lock.
    }

    SendStatus push(T &value, bool wait, bool notify = true) {
        std::unique_lock lock(mu_);
        if (wait) {
            not_full_.wait(lock, [&] { return receiver_gone_ || len_ < capacity_; });
        }
        if (receiver_gone_) return SendStatus::Disconnected;
        if (len_ >= capacity_) return SendStatus::Full;
        if (len_ == ring_.size()) grow();
        ring_[(head_ + len_) % ring_.size()].emplace(std::move(value));
        ++len_;
        lock.unlock();
        if (notify) not_empty_.notify_one();
        return SendStatus::Sent;
    }

    // The receiver checks for items under the mutex before it waits, so an
    // item queued without a notification is seen by any wait that begins
    // after it; only a wait already under way needs this.
    void wake_receiver() { not_empty_.notify_one(); }

    // `deadline` absent: wait without bound; `wait` false: do not wait.
    template <class Clock, class Dur>
    Received<T> pop(bool wait, const std::chrono::time_point<Clock, Dur> *deadline) {
        Received<T> out;
        std::unique_lock lock(mu_);
        auto ready = [&] { return len_ > 0 || senders_ == 0; };
        if (wait) {
            if (deadline) {
                not_empty_.wait_until(lock, *deadline, ready);
            } else {
                not_empty_.wait(lock, ready);
            }
        }
        if (len_ == 0) {
            out.status = senders_ == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
            return out;
        }
        auto &slot = ring_[head_];
        out.value.emplace(std::move(*slot));
        slot.reset();
        head_ = (head_ + 1) % ring_.size();
        --len_;
        out.status = RecvStatus::Received;
        lock.unlock();
        not_full_.notify_one();
        return out;
    }

    std::size_t len() {
        std::scoped_lock lock(mu_);
        return len_;
    }

    bool receiver_gone() {
        std::scoped_lock lock(mu_);
        return receiver_gone_;
    }

  private:
    // Called with the lock held and the ring full.
    void grow() {
        std::size_t size = ring_.empty() ? std::min<std::size_t>(capacity_, 16)
                                         : std::min(capacity_, ring_.size() * 2);
        std::vector<std::optional<T>> bigger(size);
        for (std::size_t i = 0; i < len_; ++i) {
            bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        }
        ring_.swap(bigger);
        head_ = 0;
    }

    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable not_empty_; // the receiver waits here
    std::condition_variable not_full_;  // blocked senders wait here
    std::vector<std::optional<T>> ring_;
    std::size_t head_ = 0;
    std::size_t len_ = 0;
    std::size_t senders_ = 1;
    bool receiver_gone_ = false;
};

} // namespace detail

template <class T> class Receiver;

template <class T> class Sender {
  public:
    Sender() = default;
    Sender(const Sender &other) : shared_(other.shared_) {
        if (shared_) shared_->add_sender();
    }
    Sender(Sender &&other) noexcept : shared_(std::move(other.shared_)) {}
    Sender &operator=(const Sender &other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender &operator=(Sender &&other) noexcept {
        if (this != &other) {
            reset();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Sender() { reset(); }

    // A new handle on the same queue (the same as copying).
    Sender clone() const { return Sender(*this); }

    // Queues the item, waiting while the queue is full. Disconnected once the
    // receiver is gone, also while waiting. A handle without a queue (default
    // constructed or moved from) is Disconnected.
    [[nodiscard]] SendStatus send(T &&value) {
        if (!shared_) return SendStatus::Disconnected;
        return shared_->push(value, true);
    }
    [[nodiscard]] SendStatus send(const T &value) {
        T copy(value);
        return send(std::move(copy));
    }

    // Queues the item only if there is room right now.
    [[nodiscard]] SendStatus try_send(T &&value) {
        if (!shared_) return SendStatus::Disconnected;
        return shared_->push(value, false);
    }
    [[nodiscard]] SendStatus try_send(const T &value) {
        T copy(value);
        return try_send(std::move(copy));
    }

    // `try_send` that leaves a receiver already blocked in a wait asleep:
    // for a producer that batches, and calls `wake_receiver` once the batch
    // is queued. A receiver that is busy, or that looks before it waits,
    // still takes the item.
    [[nodiscard]] SendStatus try_send_quiet(T &&value) {
        if (!shared_) return SendStatus::Disconnected;
        return shared_->push(value, false, false);
    }
    void wake_receiver() const {
        if (shared_) shared_->wake_receiver();
    }

    // Drops this handle; the receiver sees Disconnected once every handle is
    // gone and the queue is empty.
    void reset() {
        if (shared_) {
            shared_->drop_sender();
            shared_.reset();
        }
    }

    explicit operator bool() const { return shared_ != nullptr; }
    // True once the receiver is gone (a later send would fail).
    bool receiver_gone() const { return !shared_ || shared_->receiver_gone(); }
    // True when both handles belong to the same queue.
    bool same_queue(const Sender &other) const { return shared_ == other.shared_; }
    std::size_t capacity() const { return shared_ ? shared_->capacity() : 0; }

  private:
    template <class U> friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T> class Receiver {
  public:
    Receiver() = default;
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;
    Receiver(Receiver &&other) noexcept : shared_(std::move(other.shared_)) {}
    Receiver &operator=(Receiver &&other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Waits for the next item. Empty optional once every sender is gone and
    // nothing is left.
    [[nodiscard]] std::optional<T> recv() {
        if (!shared_) return std::nullopt;
        using Clock = std::chrono::steady_clock;
        return shared_->template pop<Clock, Clock::duration>(true, nullptr).value;
    }

    // Waits at most `timeout` for the next item.
    template <class Rep, class Period>
    [[nodiscard]] Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
        return recv_until(deadline);
    }

    template <class Clock, class Dur>
    [[nodiscard]] Received<T> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
        if (!shared_) return Received<T>{RecvStatus::Disconnected, std::nullopt};
        return shared_->pop(true, &deadline);
    }

    // Takes the next item if one is queued.
    [[nodiscard]] Received<T> try_recv() {
        if (!shared_) return Received<T>{RecvStatus::Disconnected, std::nullopt};
        using Clock = std::chrono::steady_clock;
        return shared_->template pop<Clock, Clock::duration>(false, nullptr);
    }

    // Stops receiving: queued items are discarded, senders (also those
    // waiting for room) get Disconnected from now on.
    void close() {
        if (shared_) {
            shared_->drop_receiver();
            shared_.reset();
        }
    }

    explicit operator bool() const { return shared_ != nullptr; }
    // Items queued right now.
    std::size_t len() const { return shared_ ? shared_->len() : 0; }
    std::size_t capacity() const { return shared_ ? shared_->capacity() : 0; }

  private:
    template <class U> friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<detail::Shared<T>> shared_;
};

// A queue holding at most `capacity` items (at least 1).
template <class T> std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    auto shared = std::make_shared<detail::Shared<T>>(capacity);
    return {Sender<T>(shared), Receiver<T>(shared)};
}

} // namespace queue
