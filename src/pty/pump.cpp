// The output pump: one thread per PTY that numbers, delivers, retains and
// offers every read of the master, in that fixed order per chunk.
#include "pty/output.h"

#include "base/thread.h"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace pty {

namespace {

// Evicted chunks' memory kept for the next reads: a chunk may evict a few
// smaller ones, and what is kept beyond one read's worth is never used.
constexpr size_t kSpareChunks = 4;

template <bool kTimed>
void pump_loop(std::shared_ptr<PtyReader> reader, OutputSink sink,
               std::shared_ptr<SharedPty> shared, std::shared_ptr<PumpControl> control,
               screen_model::ScreenFeed feed, std::vector<uint32_t> *lock_holds_ns) {
    control->arm(reader);
    // The buffer the next read goes into. A read that fills at least half
    // of it becomes the chunk as it is, so a flat-out program's bytes are
    // not copied on their way into retention; a smaller one is copied out
    // and the buffer serves the next read.
    std::string into_bytes;
    uint64_t last = 0;
    std::vector<PtyOutput> evicted; // freed or kept outside the lock
    // Evicted chunks' memory, for the next reads: a flat-out program evicts
    // about one chunk per chunk read, so retention allocates nothing.
    std::vector<std::string> spares;
    PtyState::Retention plan;
    // Chunks are offered in batches; whatever way the pump ends, the model
    // is woken for the last one.
    struct FlushAtEnd {
        screen_model::ScreenFeed &feed;
        OutputSink &sink;
        ~FlushAtEnd() {
            sink.flush();
            feed.flush();
        }
    } flush_at_end{feed, sink};
    for (;;) {
        if (into_bytes.capacity() < kReadBufferBytes) {
            if (!spares.empty()) {
                into_bytes = std::move(spares.back());
                spares.pop_back();
            } else {
                into_bytes.reserve(kReadBufferBytes);
            }
        }
        // Only what grows past the last chunk's length is zero-filled.
        into_bytes.resize(kReadBufferBytes);
        const std::span<char> into(into_bytes.data(), kReadBufferBytes);
        // A batch ends where the pump would wait for the program: the model
        // then catches up while nothing else happens, and a flat-out writer
        // wakes it only once per batch.
        auto ready = reader->read_ready(into);
        if (!ready) {
            sink.flush();
            feed.flush();
            ready = reader->read(into);
        }
        const auto &got = *ready;
        if (!got || *got == 0) return;
        // What was read after a resize of the terminal goes to the model
        // only once the model has that resize queued.
        { std::scoped_lock gate(shared->resize_gate); }
        const size_t n = std::min(*got, kReadBufferBytes);
        // Bytes read after a stop, or past the last sequence number, are
        // dropped unnumbered.
        if (control->stop_requested() || last == std::numeric_limits<uint64_t>::max()) return;
        const uint64_t seq = last + 1;
        PtyOutput chunk{{}, seq};
        // Retention holds up to 8,192 chunks: small ones in read-sized
        // buffers would keep far more memory than the bytes they count.
        if (n >= into_bytes.capacity() / 2) {
            into_bytes.resize(n);
            chunk.bytes = std::move(into_bytes);
            into_bytes = std::string();
        } else {
            chunk.bytes.assign(into_bytes.data(), n);
        }
        shared->numbered.store(seq, std::memory_order_release);
        if (!sink(chunk)) {
            // Never numbered twice and never acknowledged as delivered: the
            // program's further output stays in the PTY until the stop.
            shared->numbered.store(last, std::memory_order_release);
            sink.flush();
            feed.flush();
            control->wait_for_stop();
            return;
        }
        last = seq;

        // The model's copy is made before the lock while the model looks
        // live; whether it is offered is decided under the lock, together
        // with the rebuild decision of a stale model.
        std::string for_model;
        const bool looked_live = !feed.stale();
        if (looked_live) {
            for_model = feed.spare_bytes();
            for_model.assign(chunk.bytes);
        }
        // Only this thread changes the retained output, so the eviction can
        // be worked out (the evicted bytes scanned) before the lock.
        shared->state.plan_retention(chunk, plan);
        bool stale;
        {
            std::scoped_lock lock(shared->mutex);
            std::chrono::steady_clock::time_point held;
            if constexpr (kTimed) held = std::chrono::steady_clock::now();
            stale = feed.stale();
            if (!stale && !looked_live) for_model.assign(chunk.bytes);
            shared->state.apply_retention(std::move(chunk), plan, evicted);
            if (stale) feed.retained_uncopied(shared->state);
            if constexpr (kTimed) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - held)
                                    .count();
                lock_holds_ns->push_back(static_cast<uint32_t>(
                    std::min<int64_t>(ns, std::numeric_limits<uint32_t>::max())));
            }
        }
        for (PtyOutput &gone : evicted)
            if (gone.bytes.capacity() >= kReadBufferBytes && spares.size() < kSpareChunks)
                spares.push_back(std::move(gone.bytes));
        evicted.clear();
        if (!stale)
            feed.offer_batched(seq, std::move(for_model));
        else
            feed.flush(); // a rebuild waits for every queued chunk to be taken
    }
}

} // namespace

void pump_output(std::shared_ptr<PtyReader> reader, OutputSink sink,
                 std::shared_ptr<SharedPty> shared, std::shared_ptr<PumpControl> control,
                 screen_model::ScreenFeed feed) {
    pump_loop<false>(std::move(reader), std::move(sink), std::move(shared), std::move(control),
                     std::move(feed), nullptr);
}

void pump_output_timed(std::shared_ptr<PtyReader> reader, OutputSink sink,
                       std::shared_ptr<SharedPty> shared, std::shared_ptr<PumpControl> control,
                       screen_model::ScreenFeed feed, std::vector<uint32_t> &lock_holds_ns) {
    pump_loop<true>(std::move(reader), std::move(sink), std::move(shared), std::move(control),
                    std::move(feed), &lock_holds_ns);
}

error::Result<PumpThread> start_pump(std::shared_ptr<PtyReader> reader, OutputSink sink,
                                     std::shared_ptr<SharedPty> shared,
                                     std::shared_ptr<PumpControl> control,
                                     screen_model::ScreenFeed feed) {
    auto [ended_tx, ended_rx] = queue::bounded<PumpEnded>(1);
    auto started =
        thread::spawn(std::string(kPumpThreadName),
                      [reader = std::move(reader), sink = std::move(sink),
                       shared = std::move(shared), control = std::move(control),
                       feed = std::move(feed), ended_tx = std::move(ended_tx)]() mutable {
                          pump_output(std::move(reader), std::move(sink), std::move(shared),
                                      std::move(control), std::move(feed));
                          // Everything the pump held (the reader, the feed) is released by
                          // now.
                          (void)ended_tx.try_send(PumpEnded{});
                      });
    if (!started) return started.error();
    return PumpThread{std::move(*started), std::move(ended_rx)};
}

} // namespace pty
