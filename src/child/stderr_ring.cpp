/*
 * Reads stderr from a descriptor and hands each read to a sink, while the ring numbers, encodes,
 * evicts and drops acknowledged chunks, counting raw rather than base64 bytes.
 */
#include "child/stderr_ring.h"

#include "base/base64.h"

#include <cerrno>
#include <unistd.h>

namespace child {

const StderrChunk &StderrRing::push(std::span<const uint8_t> raw) {
    StderrChunk chunk;
    chunk.seq = next_seq++;
    chunk.raw_len = raw.size();
    base64::encode_into(chunk.text, raw);
    bytes += chunk.raw_len;
    chunks.push_back(std::move(chunk));
    // Sixteen full 4096-byte chunks fit exactly; a seventeenth evicts chunk 1, leaving a gap
    // through 1 of 4096 bytes.
    while (bytes > kStderrRingBytes && chunks.size() > 1) {
        const StderrChunk &old = chunks.front();
        bytes -= old.raw_len;
        uint64_t before = gap ? gap->bytes : 0;
        gap = StderrGap{old.seq, before + old.raw_len};
        chunks.pop_front();
    }
    return chunks.back();
}

void StderrRing::truncate_upto(uint64_t upto) {
    while (!chunks.empty() && chunks.front().seq <= upto) {
        bytes -= chunks.front().raw_len;
        chunks.pop_front();
    }
    // An acknowledgement short of `through` keeps the whole gap, as its sum cannot be split by
    // chunk.
    if (gap && upto >= gap->through) gap.reset();
}

void stderr_pump(int fd, StderrSink &sink) {
    uint8_t buf[kStderrChunkBytes];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sink.on_chunk(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
}

} // namespace child
