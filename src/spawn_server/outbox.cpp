/*
 * Producers append encoded frames under one lock; a single writer swaps the whole vector out and
 * does its copying and writing with the lock released. The byte count falls only when the writer
 * settles a batch, so bytes it has taken still hold data producers back. Each take must therefore
 * be followed by one settle with the count that take returned.
 */
#include "spawn_server/outbox.h"

#include "platform/fs.h"

#include <cstring>
#include <memory>

namespace spawn_server {

namespace {

constexpr size_t kWriteBufferBytes = 262'144;

} // namespace

void Outbox::push_control(std::string_view bytes) {
    OutFrame frame(bytes);
    {
        std::scoped_lock lock(mu_);
        queued_ += frame.size();
        queue_.push_back(std::move(frame));
    }
    ready_.notify_one();
}

void Outbox::push_data(OutFrame frame) {
    {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return queued_ < kDataBoundBytes; });
        queued_ += frame.size();
        queue_.push_back(std::move(frame));
    }
    ready_.notify_one();
}

size_t Outbox::take(std::vector<OutFrame> &batch) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !queue_.empty(); });
    // The batch must arrive empty, or its old frames would go back into the queue. The two vectors
    // trade storage, so their capacity is reused.
    batch.swap(queue_);
    size_t bytes = 0;
    for (const auto &f : batch)
        bytes += f.size();
    return bytes;
}

bool Outbox::settle(size_t bytes) {
    bool empty;
    {
        std::scoped_lock lock(mu_);
        queued_ -= bytes;
        empty = queue_.empty();
    }
    // One batch can make room for several producers, hence notify_all; each rechecks the bound
    // under the lock.
    room_.notify_all();
    return empty;
}

size_t Outbox::queued_bytes() {
    std::scoped_lock lock(mu_);
    return queued_;
}

error::Error write_forever(Outbox &outbox, int fd) {
    auto buffer = std::make_unique<char[]>(kWriteBufferBytes);
    size_t used = 0;
    auto flush = [&]() -> error::Status {
        if (used == 0) return {};
        auto s = platform::fs::write_all(fd, std::string_view(buffer.get(), used));
        used = 0;
        return s;
    };
    std::vector<OutFrame> batch;
    for (;;) {
        const size_t bytes = outbox.take(batch);
        for (const auto &frame : batch) {
            // With 262,000 bytes used, 144 are free, so a 200-byte frame forces a flush first.
            // This also leaves the buffer empty before a direct write below, which keeps frames in
            // order.
            if (frame.size() > kWriteBufferBytes - used) {
                if (auto s = flush(); !s) return s.error();
            }
            if (frame.size() >= kWriteBufferBytes) {
                if (auto s = platform::fs::write_all(fd, frame.view()); !s) return s.error();
                continue;
            }
            std::memcpy(buffer.get() + used, frame.view().data(), frame.size());
            used += frame.size();
        }
        batch.clear();
        // A busy stream is written in large pieces; the buffer goes out as
        // soon as nothing more is waiting, so a lone event is never held.
        if (outbox.settle(bytes)) {
            if (auto s = flush(); !s) return s.error();
        }
    }
}

} // namespace spawn_server
