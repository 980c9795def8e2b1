#include "snapshot/continuation.h"

namespace terminal::snapshot::continuation {

namespace {

constexpr uint8_t kEsc = 0x1B;
// The lead byte of a multi-byte UTF-8 character; every byte after it in the
// same character is below this.
constexpr uint8_t kLeadMin = 0xC0;

// Index of the last byte for which pred holds, or bytes.size().
template <typename P> size_t lastIndexOf(std::span<const uint8_t> bytes, P pred) {
    for (size_t i = bytes.size(); i-- > 0;)
        if (pred(bytes[i])) return i;
    return bytes.size();
}

} // namespace

lib::Status checkCanonical(std::span<const uint8_t> bytes, Scanner &scanner) {
    if (bytes.size() > kMaxBytes) return lib::Error::Overflow;

    scanner.reset();
    bool commits = false, c1 = false;
    for (const uint8_t b : bytes) {
        const Scanner::Step step = scanner.next(b);
        commits |= step.commits;
        c1 |= step.c1_introducer;
    }

    if (scanner.inSequence()) {
        // A replay starts in ground state: only a sequence opened by its one
        // ESC at the very start rebuilds the same parser state.
        if (c1) return lib::Error::NonCanonicalContinuation;
        if (lastIndexOf(bytes, [](uint8_t b) { return b == kEsc; }) != 0)
            return lib::Error::NonCanonicalContinuation;
    } else if (scanner.inCharacter()) {
        if (c1) return lib::Error::NonCanonicalContinuation;
        const size_t lead = lastIndexOf(bytes, [](uint8_t b) { return b >= kLeadMin; });
        // A character never has more than three bytes before its end.
        if (lead != 0 || bytes.size() > 3) return lib::Error::NonCanonicalContinuation;
    } else {
        return lib::Error::NoPendingState;
    }
    if (commits) return lib::Error::ReplayWouldCommit;
    return {};
}

} // namespace terminal::snapshot::continuation
