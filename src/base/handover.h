#pragma once
// A hand-over channel: a queue of capacity 0 between one sender and one
// receiver.
//
// `queue::handover<T>()` gives a HandoverSender and a HandoverReceiver. A
// send passes its value only to a receiver that takes it: the sender waits
// until the receiver has taken the value, and fails (the value discarded)
// when the receiver is gone, before or while it waits. The receiver sees
// Disconnected once the sender is gone without a value for it.
//
// This is how an answer is handed to whoever asked for it: the answer is
// given only while the asker still wants it, and an asker that gave up
// (dropped or closed its end) never leaves the answering thread blocked.
//
// Locking: one mutex per channel, a leaf. A discarded value is destroyed
// after the mutex has been released.

#include "base/queue.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace queue {

namespace detail {

template <class T> class HandoverShared {
  public:
    SendStatus send(T &value) {
        std::unique_lock lock(mu_);
        if (receiver_gone_) return SendStatus::Disconnected;
        slot_.emplace(std::move(value));
        cv_.notify_all();
        cv_.wait(lock, [&] { return !slot_ || receiver_gone_; });
        if (!slot_) return SendStatus::Sent;
        // The receiver went without taking it: give the value back, so that
        // it is destroyed by the caller, outside the lock.
        value = std::move(*slot_);
        slot_.reset();
        return SendStatus::Disconnected;
    }

    template <class Clock, class Dur>
    Received<T> recv(const std::chrono::time_point<Clock, Dur> *deadline) {
        Received<T> out;
        std::unique_lock lock(mu_);
        auto ready = [&] { return slot_.has_value() || sender_gone_; };
        if (deadline) {
            cv_.wait_until(lock, *deadline, ready);
        } else {
            cv_.wait(lock, ready);
        }
        if (!slot_) {
            out.status = sender_gone_ ? RecvStatus::Disconnected : RecvStatus::Empty;
            return out;
        }
        out.value.emplace(std::move(*slot_));
        slot_.reset();
        out.status = RecvStatus::Received;
        lock.unlock();
        cv_.notify_all();
        return out;
    }

    void drop_sender() {
        {
            std::scoped_lock lock(mu_);
            sender_gone_ = true;
        }
        cv_.notify_all();
    }

    void drop_receiver() {
        {
            std::scoped_lock lock(mu_);
            receiver_gone_ = true;
        }
        // A sender waiting with its value takes it back itself.
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_; // both sides wait here
    std::optional<T> slot_;      // the value on offer
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

} // namespace detail

template <class T> class HandoverReceiver;

template <class T> class HandoverSender {
  public:
    HandoverSender() = default;
    HandoverSender(HandoverSender &&other) noexcept = default;
    HandoverSender &operator=(HandoverSender &&other) noexcept {
        if (this != &other) {
            reset();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    HandoverSender(const HandoverSender &) = delete;
    HandoverSender &operator=(const HandoverSender &) = delete;
    ~HandoverSender() { reset(); }

    // Waits until the receiver has taken the value (Sent), or until it is
    // gone (Disconnected; the value stays with the caller).
    [[nodiscard]] SendStatus send(T &&value) {
        if (!shared_) return SendStatus::Disconnected;
        return shared_->send(value);
    }

    void reset() {
        if (shared_) {
            shared_->drop_sender();
            shared_.reset();
        }
    }
    explicit operator bool() const { return shared_ != nullptr; }

  private:
    template <class U> friend std::pair<HandoverSender<U>, HandoverReceiver<U>> handover();
    explicit HandoverSender(std::shared_ptr<detail::HandoverShared<T>> s) : shared_(std::move(s)) {}
    std::shared_ptr<detail::HandoverShared<T>> shared_;
};

template <class T> class HandoverReceiver {
  public:
    HandoverReceiver() = default;
    HandoverReceiver(HandoverReceiver &&other) noexcept = default;
    HandoverReceiver &operator=(HandoverReceiver &&other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    HandoverReceiver(const HandoverReceiver &) = delete;
    HandoverReceiver &operator=(const HandoverReceiver &) = delete;
    ~HandoverReceiver() { close(); }

    // Waits for the value; none once the sender is gone without one.
    [[nodiscard]] std::optional<T> recv() {
        if (!shared_) return std::nullopt;
        using Clock = std::chrono::steady_clock;
        return shared_->template recv<Clock, Clock::duration>(nullptr).value;
    }

    // Waits until `deadline` at most (Empty when nothing came in time).
    template <class Clock, class Dur>
    [[nodiscard]] Received<T> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
        if (!shared_) return Received<T>{RecvStatus::Disconnected, std::nullopt};
        return shared_->recv(&deadline);
    }

    // Gives up: a sender waiting now or later fails at once.
    void close() {
        if (shared_) {
            shared_->drop_receiver();
            shared_.reset();
        }
    }
    explicit operator bool() const { return shared_ != nullptr; }

  private:
    template <class U> friend std::pair<HandoverSender<U>, HandoverReceiver<U>> handover();
    explicit HandoverReceiver(std::shared_ptr<detail::HandoverShared<T>> s)
        : shared_(std::move(s)) {}
    std::shared_ptr<detail::HandoverShared<T>> shared_;
};

template <class T> std::pair<HandoverSender<T>, HandoverReceiver<T>> handover() {
    auto shared = std::make_shared<detail::HandoverShared<T>>();
    return {HandoverSender<T>(shared), HandoverReceiver<T>(shared)};
}

} // namespace queue
