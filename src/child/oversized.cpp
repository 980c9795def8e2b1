#include "child/oversized.h"

namespace child {

// Stand-in until the streaming scanner is available: counts the bytes and
// treats every oversized record as one that cannot be replaced.
struct OversizedScan::Impl {
    uint64_t total = 0;
};

OversizedScan::OversizedScan() : impl_(std::make_unique<Impl>()) {}
OversizedScan::~OversizedScan() = default;

void OversizedScan::feed(std::string_view bytes) { impl_->total += bytes.size(); }

ScanResult OversizedScan::finish(const uint64_t *reported_bytes) {
    ScanResult r;
    r.bytes = reported_bytes ? *reported_bytes : impl_->total;
    r.outcome = ScanOutcome::Unrelayable;
    return r;
}

} // namespace child
