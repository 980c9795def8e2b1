// Streams arbitrary records through the oversized record scanner. The
// outcome may not depend on how the bytes are split into slices; a record
// that a full parser accepts as one object (nested at most 128 levels) is
// never judged invalid; every substitute text is one well-formed JSON
// object that reports the byte count; and a substitute response carries
// the id the record's envelope has, so it raises the id marks as the
// record would have. Well-formed means as the daemon reads JSON: a number
// whose exponent does not fit 32 bits is one, so an id the scanner echoes
// may hold one.

#include "child/record_scan.h"
#include "protocol/envelope.h"
#include "protocol/json_read.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

child::RecordScan::Outcome scan(std::string_view text, size_t step) {
    child::RecordScan s;
    if (step == 0) {
        s.feed(text);
    } else {
        for (size_t at = 0; at < text.size(); at += step)
            s.feed(text.substr(at, step));
    }
    return std::move(s).outcome();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the slice size; the rest is the record.
    const size_t step = data[0] % 17;
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);

    const auto whole = scan(text, 0);
    const auto split = scan(text, step);
    if (whole.kind != split.kind || whole.text != split.text || whole.bytes != split.bytes)
        __builtin_trap();
    if (whole.bytes != text.size()) __builtin_trap();

    auto doc = json_read::parse(text, json_read::Options{128});
    if (doc && doc->root().is_object() &&
        whole.kind == child::RecordScan::OutcomeKind::Unrelayable) {
        // Unrelayable is right for a valid object only when it is a request
        // or has nothing to substitute; never because the scanner thought it
        // malformed.
        child::RecordScan s;
        s.feed(text);
        if (s.invalid()) __builtin_trap();
    }
    if (!whole.text.empty()) {
        auto out = json_read::parse(whole.text);
        if (!out || !out->root().is_object()) __builtin_trap();
        if (whole.text.find(std::to_string(whole.bytes)) == std::string::npos) __builtin_trap();
    }
    if (whole.kind == child::RecordScan::OutcomeKind::SubstituteResponse) {
        const auto record = envelope::classify(text);
        const auto *answer = std::get_if<envelope::Response>(&record);
        if (answer) {
            const auto sub = envelope::classify(whole.text);
            const auto *stands_in = std::get_if<envelope::Response>(&sub);
            if (stands_in ? stands_in->id != answer->id : envelope::numeric_id(record).has_value())
                __builtin_trap();
        }
    }
    return 0;
}
