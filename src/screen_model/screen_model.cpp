#include "screen_model/screen_model.h"

#include "base/panic.h"
#include "screen_model/terminal.h"

#include <algorithm>

namespace screen_model {

namespace {

// Most bytes of text one reply carries.
constexpr size_t kMaxTextBytes = 524'288;

} // namespace

std::string_view stale_reason_text(StaleReason reason) {
    switch (reason) {
    case StaleReason::Unavailable:
        return "Unavailable";
    case StaleReason::Overflow:
        return "Overflow";
    case StaleReason::ResizeFailed:
        return "ResizeFailed";
    case StaleReason::Gap:
        return "Gap";
    }
    return "Unavailable";
}

std::optional<StaleReason> stale_reason_of(uint8_t state) {
    switch (state) {
    case 1:
        return StaleReason::Unavailable;
    case 2:
        return StaleReason::Overflow;
    case 3:
        return StaleReason::ResizeFailed;
    case 5:
        return StaleReason::Gap;
    default:
        return std::nullopt;
    }
}

std::string SnapshotError::text() const {
    switch (kind_) {
    case Kind::Stale:
        return "Stale(" + std::string(stale_reason_text(reason_)) + ")";
    case Kind::Failed:
        if (mid_sequence_) return "Failed(MidSequence)";
        return "Failed(Library(" + std::to_string(code_) + "))";
    case Kind::TimedOut:
        break;
    }
    return "TimedOut";
}

void throw_exception_from_error(const SnapshotError &e, const boost::source_location &) {
    panic::panic("unwrapped a screen model error: " + e.text());
}

namespace text {

FormattedText FormattedText::finish(ScreenText capture, uint64_t limit) {
    FormattedText out;
    out.through = capture.through;
    out.since = capture.since;
    out.cols = capture.cols;
    out.rows = capture.rows;
    out.alternate = capture.alternate;

    // Valid UTF-8, as the formatter's text normally is, is kept as it is
    // rather than copied through the decoder.
    std::string s = terminal::library_text(std::move(capture.text));
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    if (s.empty()) {
        out.truncated = capture.since > 1 || capture.scrollback_rows >= kExtraRows;
        return out;
    }

    const uint64_t max_lines = std::min<uint64_t>(limit, capture.rows + kExtraRows);
    const size_t n = s.size();
    size_t start = n;    // start of the kept tail
    size_t line_end = n; // end of the next line to take (exclusive)
    uint64_t taken = 0;
    while (taken < max_lines) {
        size_t line_start = 0;
        if (line_end > 0) {
            const size_t nl = s.rfind('\n', line_end - 1);
            line_start = nl == std::string::npos ? 0 : nl + 1;
        }
        if (n - line_start > kMaxTextBytes) break;
        start = line_start;
        ++taken;
        if (line_start == 0) break;
        line_end = line_start - 1;
    }
    if (taken == 0) {
        out.truncated = true;
        return out;
    }
    if (start > 0) {
        // Moved down within the text's own memory: a copy would be a second
        // block of this size, first touched here.
        s.erase(0, start);
        out.text = std::move(s);
        out.truncated = true;
        return out;
    }
    out.text = std::move(s);
    out.truncated = capture.since > 1 || capture.scrollback_rows >= kExtraRows;
    return out;
}

} // namespace text

} // namespace screen_model
