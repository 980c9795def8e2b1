/*
 * Scans terminal output, chunk by chunk, for the latest status report sequence and keeps it with
 * the sequence number of the chunk that completed it. A prompt sequence adds one mark to a held
 * report, and a terminal reset (ESC "c") drops it. A sequence cut off by the end of a chunk waits
 * in `pending_` and is put in front of the next one, so chunks must arrive in output order. The
 * same scan runs over two interchangeable finders, one looking at every ESC and one vectorised.
 * Size limits are counted in UTF-16 units, without decoding the text.
 */
#include "pty/status_report.h"

#include <algorithm>
#include <cstring>

namespace status_report {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
constexpr char kCan = '\x18';
constexpr char kSub = '\x1a';

// The defaults span all UTF-8 continuation bytes. Callers narrow them for a second byte.
bool cont(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return b >= lo && b <= hi;
}

// The ESC finders of a scan: the reference's looks at every ESC, the vector
// one only at those the scan acts on (the last byte, ESC "c" and ESC "]");
// every other ESC only moves the scan on by one byte.
struct EveryEsc {
    size_t next_esc(std::string_view data, size_t from) const {
        if (from >= data.size()) return std::string_view::npos;
        const void *p = std::memchr(data.data() + from, kEsc, data.size() - from);
        return p == nullptr ? std::string_view::npos
                            : static_cast<size_t>(static_cast<const char *>(p) - data.data());
    }
    // The first BEL, ESC, CAN or SUB at or after `from`.
    size_t terminator(std::string_view data, size_t from) const {
        for (size_t k = from; k < data.size(); ++k)
            if (data[k] == kBel || data[k] == kEsc || data[k] == kCan || data[k] == kSub) return k;
        return std::string_view::npos;
    }
};

struct ActingEsc {
    const escape_scan::Variant &scan;
    size_t next_esc(std::string_view data, size_t from) const {
        if (from >= data.size()) return std::string_view::npos;
        // The variant answers relative to `from` and returns the searched length when it finds
        // nothing. With 10 bytes and `from` 4, an answer of 2 is index 6 and an answer of 6 means
        // none.
        const size_t at = scan.report_event(data.data() + from, data.size() - from);
        return at == data.size() - from ? std::string_view::npos : from + at;
    }
    size_t terminator(std::string_view data, size_t from) const {
        if (from >= data.size()) return std::string_view::npos;
        const size_t at = scan.find_any(data.data() + from, data.size() - from,
                                        escape_scan::byte_set(kBel, kEsc, kCan, kSub));
        return at == data.size() - from ? std::string_view::npos : from + at;
    }
};

} // namespace

// Counts what decoding would give, with each malformed part replaced by U+FFFD: the UTF-16 units,
// and the bytes of that text written back as UTF-8. Input that ends after E2 82 is one
// replacement, so 1 unit and 3 bytes.
TextMeasure measure(std::string_view bytes) {
    TextMeasure m;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++m.units;
            ++m.decoded_bytes;
            ++i;
            continue;
        }
        // The bytes a well-formed character starting with `b` needs, and the
        // range its second byte must lie in.
        size_t need = 0;
        // The narrowed ranges rule out overlong forms (after E0 and F0), surrogates (after ED) and
        // values above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) {
            need = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            need = 3;
            if (b == 0xe0) lo = 0xa0;
            if (b == 0xed) hi = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            need = 4;
            if (b == 0xf0) lo = 0x90;
            if (b == 0xf4) hi = 0x8f;
        }
        if (need == 0) { // never a lead byte: one replacement
            ++m.units;
            m.decoded_bytes += 3;
            ++i;
            continue;
        }
        // The maximal prefix of a well-formed character is replaced as one.
        size_t got = 1;
        // If the second byte does not fit, only the lead byte is consumed and the second is looked
        // at afresh. E2 41 thus gives a replacement and then "A".
        if (i + 1 < n && cont(p[i + 1], lo, hi)) {
            got = 2;
            while (got < need && i + got < n && cont(p[i + got]))
                ++got;
        }
        if (got == need) {
            // A four-byte character lies above U+FFFF and takes a surrogate pair.
            m.units += need == 4 ? 2 : 1;
            m.decoded_bytes += need;
        } else {
            ++m.units;
            m.decoded_bytes += 3;
        }
        i += got;
    }
    return m;
}

bool units_within(std::string_view bytes, uint64_t limit) {
    // No byte yields more than one unit, so a short input needs no count. With a limit of 10, up
    // to 10 bytes pass at once, more than 30 fail at once, and only 11 to 30 are measured.
    if (bytes.size() <= limit) return true;
    // Every unit takes at most three bytes.
    if (limit <= UINT64_MAX / 3 && bytes.size() > 3 * limit) return false;
    return measure(bytes).units <= limit;
}

void EvictedStatusReport::consume(uint64_t seq, std::string_view bytes) {
    consume_with(escape_scan::chosen(), seq, bytes);
}

void EvictedStatusReport::consume_with(const escape_scan::Variant &scan, uint64_t seq,
                                       std::string_view bytes) {
    const ActingEsc finder{scan};
    if (!pending_.empty()) {
        // The joined bytes get their own buffer, because the scan may assign a new tail to
        // `pending_` while still reading them.
        std::string data = std::move(pending_);
        pending_.clear();
        data.append(bytes);
        this->scan(seq, data, finder);
        return;
    }
    // Without pending bytes, output with nothing to act on costs one vector
    // pass and no allocation.
    this->scan(seq, bytes, finder);
}

void EvictedStatusReport::consume_bytewise(uint64_t seq, std::string_view bytes) {
    if (!pending_.empty()) {
        std::string data = std::move(pending_);
        pending_.clear();
        data.append(bytes);
        scan(seq, data, EveryEsc{});
        return;
    }
    if (std::memchr(bytes.data(), kEsc, bytes.size()) == nullptr) return;
    scan(seq, bytes, EveryEsc{});
}

// Each round starts at an ESC and either moves past what it handled or stores an unfinished tail
// and returns.
template <class Finder>
void EvictedStatusReport::scan(uint64_t seq, std::string_view data, const Finder &finder) {
    static constexpr std::string_view kIntros[] = {kReportIntro, kPromptIntro, kIconTitleIntro,
                                                   kTitleIntro};
    size_t i = 0;
    for (;;) {
        i = finder.next_esc(data, i);
        if (i == std::string_view::npos) return;
        // A lone ESC at the end could begin anything, so it waits for the next chunk.
        if (i + 1 == data.size()) {
            pending_.assign(data.substr(i));
            return;
        }
        const char next = data[i + 1];
        if (next == 'c') {
            report_.reset();
            prompt_marked_ = false;
            i += 2;
            continue;
        }
        if (next != ']') {
            // Moves by one byte only, as the byte after this ESC may itself be an ESC that starts
            // a sequence.
            i += 1;
            continue;
        }
        const std::string_view rest = data.substr(i);
        std::string_view intro;
        for (const auto candidate : kIntros) {
            // The chunk ends inside what may still become this intro, so the decision is put off.
            if (rest.size() < candidate.size() && candidate.starts_with(rest)) {
                pending_.assign(rest);
                return;
            }
            if (rest.starts_with(candidate)) {
                intro = candidate;
                break;
            }
        }
        if (intro.empty()) {
            i += 2;
            continue;
        }
        const size_t payload = i + intro.size();
        size_t end = 0;      // one past the terminator
        size_t term_len = 0; // 1 for BEL, 2 for ESC "\"
        size_t k = payload;
        bool aborted = false;
        for (;;) {
            k = finder.terminator(data, k);
            if (k == std::string_view::npos) {
                // An unfinished sequence over the limit is dropped, which bounds what is carried
                // over. Its remainder in the next chunk is then scanned as ordinary output.
                if (units_within(rest, kMaxPendingUnits)) pending_.assign(rest);
                return;
            }
            if (data[k] == kBel) {
                end = k + 1;
                term_len = 1;
                break;
            }
            if (data[k] != kEsc) {
                aborted = true; // CAN or SUB: the terminal drops the sequence
                break;
            }
            // This ESC may be the first half of ESC "\", so the sequence is kept whole until the
            // next byte is known.
            if (k + 1 == data.size()) {
                pending_.assign(rest);
                return;
            }
            if (data[k + 1] == '\\') {
                end = k + 2;
                term_len = 2;
                break;
            }
            aborted = true; // ESC and another byte: scanned afresh from there
            break;
        }
        if (aborted) {
            // Resumes at the aborting byte, not after it, so an ESC that starts a new sequence is
            // not lost.
            i = k;
            continue;
        }
        const std::string_view sequence = data.substr(i, end - i);
        if (units_within(sequence, kMaxSequenceUnits)) {
            // The body excludes intro and terminator. With a payload at 10, an ESC at 15 and an
            // `end` of 17, it is the 5 bytes from 10 to 14.
            const std::string_view body = data.substr(payload, end - term_len - payload);
            if (intro == kPromptIntro) {
                // Without a report there is nothing to mark, and the flag keeps repeated prompts
                // from adding more marks until a new report clears it.
                if ((body == "A" || body.starts_with("A;")) && report_ && !prompt_marked_) {
                    report_->append(kPromptMark);
                    prompt_marked_ = true;
                }
            } else if (intro == kReportIntro) {
                const bool query = !body.empty() && body.front() == '?';
                // The decoded size is checked as well, because a malformed byte counts as one unit
                // but grows to three bytes when replaced.
                if (!query && measure(sequence).decoded_bytes <= kMaxSequenceUnits) {
                    report_.emplace(sequence);
                    seq_ = seq;
                    prompt_marked_ = false;
                }
            }
        }
        i = end;
    }
}

} // namespace status_report
