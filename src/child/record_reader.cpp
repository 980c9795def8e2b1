#include "child/record_reader.h"

#include "base/utf8.h"
#include "protocol/json_write.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace child {

bool within_relay_bound(std::string_view text) {
    uint64_t len = text.size();
    if (len == 0 || 6 * len + kFrameOverheadBytes < kRelayBoundBytes) return true;
    return kFrameOverheadBytes + json_write::escaped_len(text) < kRelayBoundBytes;
}

RecordReader::RecordReader(int fd) : fd_(fd), buf_(new char[kReadBufferBytes]) {}

namespace {

// One read, retried when interrupted: the bytes read, or 0 with the end of
// the output or the read error told in step.
size_t read_some(int fd, char *dst, size_t cap, ReadStep &step) {
    for (;;) {
        ssize_t n = ::read(fd, dst, cap);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
            step.kind = ReadKind::EndOfOutput;
            return 0;
        }
        if (errno == EINTR) continue;
        step.kind = ReadKind::ReadError;
        step.error = error::Error::last_os_error();
        return 0;
    }
}

} // namespace

bool RecordReader::refill(ReadStep &step) {
    const size_t n = read_some(fd_, buf_.get(), kReadBufferBytes, step);
    if (n == 0) return false;
    pos_ = 0;
    end_ = n;
    return true;
}

ReadStep RecordReader::from_scan(ScanResult result) {
    ReadStep step;
    step.bytes = result.bytes;
    switch (result.outcome) {
    case ScanOutcome::SubstituteNotification:
    case ScanOutcome::SubstituteResponse:
        substitute_ = std::move(result.text);
        step.kind = result.outcome == ScanOutcome::SubstituteNotification
                        ? ReadKind::SubstituteNotification
                        : ReadKind::SubstituteResponse;
        step.text = substitute_;
        break;
    case ScanOutcome::DropNotification:
        step.kind = ReadKind::OversizedNotification;
        break;
    case ScanOutcome::Unrelayable:
        step.kind = ReadKind::Unrelayable;
        break;
    }
    return step;
}

ReadStep RecordReader::finish_held(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ReadStep step;
    if (utf8::valid(line)) {
        step.kind = within_relay_bound(line) ? ReadKind::Record : ReadKind::CannotBeJson;
        step.text = line;
        return step;
    }
    decoded_.clear();
    utf8::decode_lossy_into(decoded_, line);
    if (decoded_.size() <= kHeldRecordBytes) {
        step.kind = within_relay_bound(decoded_) ? ReadKind::Record : ReadKind::CannotBeJson;
        step.text = decoded_;
        step.replaced = true;
        return step;
    }
    // Replacement characters grew the record past what may be held; the
    // scanner judges it, reporting the size the agent wrote.
    OversizedScan scan;
    scan.feed(decoded_);
    uint64_t original = line.size();
    decoded_.clear();
    decoded_.shrink_to_fit();
    return from_scan(scan.finish(&original));
}

void RecordReader::Held::reserve(size_t n) {
    if (n <= capacity) return;
    size_t cap = std::max(n, capacity * 2);
    std::unique_ptr<char[]> grown(new char[cap]);
    if (size) std::memcpy(grown.get(), data.get(), size);
    data = std::move(grown);
    capacity = cap;
}

void RecordReader::release_held(size_t last_line) {
    held_.size = 0;
    // A stream of long lines keeps its buffer; a one-off huge line does not
    // pin its megabytes afterwards.
    if (held_.capacity > (1u << 20) && last_line < held_.capacity / 4) {
        held_.data.reset();
        held_.capacity = 0;
    }
}

// Reads the next chunk directly behind the held bytes. The part after a
// newline goes back to the read buffer for the lines that follow.
bool RecordReader::read_into_held(ReadStep &step) {
    held_.reserve(held_.size + kReadBufferBytes);
    const size_t n = read_some(fd_, held_.data.get() + held_.size, kReadBufferBytes, step);
    if (n == 0) return false;
    pos_ = 0;
    const char *base = held_.data.get() + held_.size;
    const void *nl = std::memchr(base, '\n', n);
    const size_t cand = nl ? static_cast<size_t>(static_cast<const char *>(nl) - base) + 1 : n;
    std::memcpy(buf_.get(), base + cand, n - cand);
    end_ = n - cand;
    held_.size += cand;
    return true;
}

ReadStep RecordReader::scan_rest(std::string_view first) {
    // `first` (the held bytes and the candidate that broke the bound, in one
    // piece) may end in the newline, which is consumed but not fed.
    OversizedScan scan;
    bool ended = !first.empty() && first.back() == '\n';
    scan.feed(ended ? first.substr(0, first.size() - 1) : first);
    release_held(0);
    if (ended) return from_scan(scan.finish());
    for (;;) {
        ReadStep step;
        if (pos_ == end_ && !refill(step)) {
            if (step.kind == ReadKind::ReadError) return step;
            return from_scan(scan.finish());
        }
        const char *base = buf_.get() + pos_;
        size_t avail = end_ - pos_;
        const void *nl = std::memchr(base, '\n', avail);
        if (nl) {
            size_t len = static_cast<const char *>(nl) - base;
            scan.feed(std::string_view(base, len));
            pos_ += len + 1;
            return from_scan(scan.finish());
        }
        scan.feed(std::string_view(base, avail));
        pos_ = end_;
    }
}

ReadStep RecordReader::next() {
    release_held(held_.size);
    for (;;) {
        if (held_.size == 0) {
            if (pos_ == end_) {
                ReadStep step;
                if (!refill(step)) return step;
            }
            const char *base = buf_.get() + pos_;
            size_t avail = end_ - pos_;
            const void *nl = std::memchr(base, '\n', avail);
            if (nl) {
                // The whole line is in the buffer: hand it out in place. A
                // line within one buffer never exceeds the held bound.
                size_t cand = static_cast<size_t>(static_cast<const char *>(nl) - base) + 1;
                pos_ += cand;
                return finish_held(std::string_view(base, cand));
            }
            held_.reserve(avail + kReadBufferBytes);
            std::memcpy(held_.data.get(), base, avail);
            held_.size = avail;
            pos_ = end_;
            continue;
        }
        // A line spanning reads: the bytes left in the read buffer come first.
        if (pos_ != end_) {
            const char *base = buf_.get() + pos_;
            size_t avail = end_ - pos_;
            const void *nl = std::memchr(base, '\n', avail);
            size_t cand =
                nl ? static_cast<size_t>(static_cast<const char *>(nl) - base) + 1 : avail;
            if (held_.size + cand > kHeldRecordBytes) {
                held_.reserve(held_.size + cand);
                std::memcpy(held_.data.get() + held_.size, base, cand);
                pos_ += cand;
                return scan_rest(std::string_view(held_.data.get(), held_.size + cand));
            }
            held_.reserve(held_.size + cand);
            std::memcpy(held_.data.get() + held_.size, base, cand);
            held_.size += cand;
            pos_ += cand;
            if (nl) return finish_held(held_.view());
            continue;
        }
        size_t before = held_.size;
        ReadStep step;
        if (!read_into_held(step)) {
            if (step.kind == ReadKind::ReadError) {
                release_held(0);
                return step;
            }
            return finish_held(held_.view());
        }
        if (held_.size > kHeldRecordBytes) {
            // The candidate broke the bound: scan the held bytes and it.
            return scan_rest(held_.view());
        }
        if (held_.size > before && held_.data[held_.size - 1] == '\n')
            return finish_held(held_.view());
    }
}

} // namespace child
