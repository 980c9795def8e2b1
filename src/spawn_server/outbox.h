#pragma once
// The spawn server's one queue of outgoing events and the writer that owns
// standard output.
//
// Control events (hello, spawned, spawn failed, exit, pong) are queued at
// once, whatever is queued; data events wait while 8 MiB or more of frames
// are queued or being written, which stops the output-stream threads
// reading their pipes and so holds a chatty child up on its full pipe.
// Both kinds share one first-in first-out order, so an event queued after
// another reaches the parent after it.
//
// Locking: the outbox lock is a leaf: nothing else is ever taken while it
// is held, and it is never held while writing.

#include "base/error.h"

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace spawn_server {

// One encoded event. Its bytes are not zero-filled first, so a data event
// can be read straight into the frame behind its header.
class OutFrame {
  public:
    OutFrame() = default;
    explicit OutFrame(std::string_view bytes) : OutFrame(with_capacity(bytes.size())) {
        if (!bytes.empty()) std::memcpy(bytes_.get(), bytes.data(), bytes.size());
    }
    static OutFrame with_capacity(size_t capacity) {
        OutFrame f;
        f.bytes_ = std::make_unique_for_overwrite<char[]>(capacity);
        f.size_ = capacity;
        return f;
    }

    char *data() { return bytes_.get(); }
    size_t size() const { return size_; }
    // Cuts the frame to its first `size` bytes (the storage stays).
    void truncate(size_t size) { size_ = size < size_ ? size : size_; }
    std::string_view view() const { return {bytes_.get(), size_}; }

  private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
};

class Outbox {
  public:
    // Data waits while this many bytes are queued. The bound is checked
    // before a frame is added, so one data frame (at most 65,545 bytes)
    // and any number of control frames may go beyond it.
    static constexpr size_t kDataBoundBytes = 8'388'608;

    // Appends a control frame. Never waits.
    void push_control(std::string_view frame);
    // Appends a data frame, first waiting for room.
    void push_data(OutFrame frame);

    // The writer's side: waits for frames and swaps the whole queue into
    // `batch` (which the caller leaves empty); returns the batch's bytes.
    size_t take(std::vector<OutFrame> &batch);
    // Settles a written batch of `bytes` bytes and wakes the producers
    // waiting for room; true when nothing is queued now.
    bool settle(size_t bytes);

    // The bytes queued or being written.
    size_t queued_bytes();

  private:
    std::mutex mu_;
    std::condition_variable ready_; // the writer waits here for frames
    std::condition_variable room_;  // data producers wait here for room
    std::vector<OutFrame> queue_;
    size_t queued_ = 0;
};

// The writer thread's loop: writes queued frames to `fd` through a 256 KiB
// buffer, batch by batch, flushing whenever the queue runs dry. Returns
// only with the error that stopped it.
[[nodiscard]] error::Error write_forever(Outbox &outbox, int fd);

} // namespace spawn_server
