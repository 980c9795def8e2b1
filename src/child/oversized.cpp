#include "child/oversized.h"

#include "child/record_scan.h"
#include "protocol/json_write.h"

namespace child {

struct OversizedScan::Impl {
    RecordScan scan;
};

OversizedScan::OversizedScan() : impl_(std::make_unique<Impl>()) {}
OversizedScan::~OversizedScan() = default;

void OversizedScan::feed(std::string_view bytes) { impl_->scan.feed(bytes); }

namespace {

// Replaces the first occurrence of `from` in `text` with `to`.
void replace_first(std::string &text, const std::string &from, const std::string &to) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

} // namespace

ScanResult OversizedScan::finish(const uint64_t *reported_bytes) {
    uint64_t fed = impl_->scan.total();
    RecordScan::Outcome o = std::move(impl_->scan).outcome();
    ScanResult r;
    r.bytes = reported_bytes ? *reported_bytes : fed;
    r.outcome = static_cast<ScanOutcome>(o.kind);
    r.text = std::move(o.text);
    if (reported_bytes && *reported_bytes != fed && !r.text.empty()) {
        // The scanner counts what it was fed; a record that grew through
        // replacement characters reports the size the agent wrote. The count
        // stands in exactly one place of each substitute, written with
        // unescaped quotes or parentheses no string value can contain.
        std::string was, now;
        json_write::append_u64(was, fed);
        json_write::append_u64(now, r.bytes);
        if (r.outcome == ScanOutcome::SubstituteResponse)
            replace_first(r.text, "(" + was + " bytes)\"", "(" + now + " bytes)\"");
        else
            replace_first(r.text, "{\"bytes\":" + was + "}", "{\"bytes\":" + now + "}");
    }
    return r;
}

} // namespace child
