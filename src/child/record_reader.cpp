#include "child/record_reader.h"

#include "child/utf8.h"
#include "json_write.h"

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

bool RecordReader::refill(ReadStep &step) {
    for (;;) {
        ssize_t n = ::read(fd_, buf_.get(), kReadBufferBytes);
        if (n > 0) {
            pos_ = 0;
            end_ = static_cast<size_t>(n);
            return true;
        }
        if (n == 0) {
            step.kind = ReadKind::EndOfOutput;
            return false;
        }
        if (errno == EINTR) continue;
        step.kind = ReadKind::ReadError;
        step.error = error::Error::last_os_error();
        return false;
    }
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

ReadStep RecordReader::scan_rest(std::string_view first) {
    OversizedScan scan;
    scan.feed(held_);
    held_.clear();
    held_.shrink_to_fit();
    // `first` is the candidate that broke the bound; it may end in the
    // newline, which is consumed but not fed.
    if (!first.empty() && first.back() == '\n') {
        scan.feed(first.substr(0, first.size() - 1));
        return from_scan(scan.finish());
    }
    scan.feed(first);
    for (;;) {
        ReadStep step;
        if (!refill(step)) {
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
    held_.clear();
    // Keep the held buffer's capacity for the next long line, but do not
    // pin megabytes after a one-off huge record.
    if (held_.capacity() > (1u << 20)) held_.shrink_to_fit();
    for (;;) {
        if (pos_ == end_) {
            ReadStep step;
            if (!refill(step)) {
                if (step.kind == ReadKind::ReadError) {
                    held_.clear();
                    return step;
                }
                if (held_.empty()) return step;
                return finish_held(held_);
            }
        }
        const char *base = buf_.get() + pos_;
        size_t avail = end_ - pos_;
        const void *nl = std::memchr(base, '\n', avail);
        size_t cand = nl ? static_cast<size_t>(static_cast<const char *>(nl) - base) + 1 : avail;
        if (held_.size() + cand > kHeldRecordBytes) {
            std::string_view first(base, cand);
            pos_ += cand;
            return scan_rest(first);
        }
        if (nl && held_.empty()) {
            // The whole line is in the buffer: hand it out in place.
            pos_ += cand;
            return finish_held(std::string_view(base, cand));
        }
        held_.append(base, cand);
        pos_ += cand;
        if (nl) return finish_held(held_);
    }
}

} // namespace child
