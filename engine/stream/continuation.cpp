#include "stream/continuation.h"

#include <algorithm>
#include <cstring>

#include "stream/diagnostics.h"
#include "stream/utf8_dfa.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace terminal::stream_continuation {

namespace {

constexpr uint8_t kEsc = 0x1B;
using S = Parser::State;

// The state an 8-bit introducer enters and the 7-bit character that stands
// for it; 0 for every other byte.
struct Introducer {
    S state;
    uint8_t character;
};
constexpr Introducer introducerOf(uint8_t b) {
    switch (b) {
    case 0x90:
        return {S::dcs_entry, 'P'};
    case 0x98:
        return {S::sos_pm_apc_string, 'X'};
    case 0x9B:
        return {S::csi_entry, '['};
    case 0x9D:
        return {S::osc_string, ']'};
    case 0x9E:
        return {S::sos_pm_apc_string, '^'};
    case 0x9F:
        return {S::sos_pm_apc_string, '_'};
    default:
        return {S::ground, 0};
    }
}

} // namespace

ByteClass BoundaryScanner::next(uint8_t b) {
    introducer_valid_ = false;
    introducer_ = 0;
    return parser_.state == S::ground ? ground(b) : outsideGround(b);
}

// In ground every byte goes through the decoder: raw 0x80-0x9F are broken
// UTF-8 there, not C1 controls, exactly as in the stream.
ByteClass BoundaryScanner::ground(uint8_t b) {
    using namespace stream::utf8dfa;
    const uint8_t cls = byteClass(b);
    const uint8_t before = utf8_state_;
    const bool fresh = before == kAccept;
    utf8_codepoint_ =
        fresh ? uint32_t(b & (0xFFu >> cls)) : (((utf8_codepoint_ << 6) & 0x1FFFC0u) | (b & 0x3Fu));
    utf8_state_ = kTransition[before + cls];
    if (utf8_state_ == kAccept) {
        const uint32_t c = utf8_codepoint_;
        utf8_codepoint_ = 0;
        if (c == kEsc) {
            enterEscape();
            return ByteClass::pending;
        }
        return ByteClass::commit;
    }
    if (utf8_state_ != kReject) return ByteClass::pending;
    utf8_state_ = kAccept;
    utf8_codepoint_ = 0;
    if (fresh) return ByteClass::commit;
    // The broken character was committed as a replacement; the byte that
    // broke it is read again from the start.
    utf8_codepoint_ = b & (0xFFu >> cls);
    utf8_state_ = kTransition[cls];
    if (utf8_state_ == kAccept) {
        const uint32_t c = utf8_codepoint_;
        utf8_codepoint_ = 0;
        if (c == kEsc) enterEscape();
        return ByteClass::commit;
    }
    if (utf8_state_ == kReject) {
        utf8_state_ = kAccept;
        utf8_codepoint_ = 0;
        return ByteClass::commit;
    }
    return utf8_state_ == before ? ByteClass::ignorable : ByteClass::commit;
}

ByteClass BoundaryScanner::outsideGround(uint8_t b) {
    const S old = parser_.state;
    const Parser::Entry e = Parser::table[size_t(b) * Parser::kStateCount + size_t(old)];
    const bool changed = e.next != old;
    // Whether the byte hands the handler anything beyond the string and DCS
    // bookkeeping (dcs_hook, dcs_put, apc_start, apc_put).
    bool commits = false;
    if (changed) {
        switch (old) {
        case S::dcs_passthrough:
        case S::sos_pm_apc_string:
            commits = true;
            break;
        case S::osc_string:
            if (osc_.end(b) != nullptr) commits = true;
            break;
        default:
            break;
        }
    }
    using T = Parser::Transition;
    switch (e.action) {
    case T::none:
    case T::ignore:
    case T::put:
    case T::apc_put:
        break;
    case T::print:
    case T::execute:
    case T::esc_dispatch:
        commits = true;
        break;
    case T::collect:
        if (!parser_.collect(b))
            stream::warnText("invalid intermediates count", log::Level::warn, stream::kScopeParser);
        break;
    case T::param:
        parser_.param(b);
        break;
    case T::csi_dispatch:
        // The stream drops a sequence with a 25th parameter without a word.
        if (parser_.commitParams()) {
            const Parser::Action::CSI csi = parser_.csiRecord(b);
            if (b != 'm' && csi.colon_mask != 0)
                stream::warnCsi("CSI colon or mixed separators only allowed for 'm' command, got: ",
                                csi, log::Level::warn, stream::kScopeParser);
            else
                commits = true;
        }
        break;
    case T::osc_put:
        osc_.next(b);
        break;
    }
    if (changed) {
        switch (e.next) {
        case S::escape:
        case S::csi_entry:
        case S::dcs_entry:
            parser_.clear();
            break;
        case S::dcs_passthrough:
            (void)parser_.commitParams();
            break;
        case S::osc_string:
            osc_.reset();
            break;
        default:
            break;
        }
    }
    parser_.state = e.next;
    if (const Introducer in = introducerOf(b); in.character != 0 && changed && e.next == in.state) {
        introducer_ = in.character;
        introducer_valid_ = true;
    }
    if (!commits) return ByteClass::pending;
    return changed ? ByteClass::commit : ByteClass::ignorable;
}

size_t lastEscEnd(std::span<const uint8_t> bytes) {
    const uint8_t *p = bytes.data();
    size_t end = bytes.size();
#if defined(__SSE2__)
    const __m128i esc = _mm_set1_epi8(char(kEsc));
    auto mask16 = [&](size_t at) {
        return unsigned(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at)), esc)));
    };
    // A write of text has no ESC in it at all, so the common case is one
    // pass of wide compares over the whole write.
    while (end >= 64) {
        const size_t at = end - 64;
        const uint64_t m = uint64_t(mask16(at)) | uint64_t(mask16(at + 16)) << 16 |
                           uint64_t(mask16(at + 32)) << 32 | uint64_t(mask16(at + 48)) << 48;
        if (m != 0) return at + size_t(63 - __builtin_clzll(m)) + 1;
        end = at;
    }
    while (end >= 16) {
        const size_t at = end - 16;
        if (const unsigned m = mask16(at); m != 0) return at + size_t(31 - __builtin_clz(m)) + 1;
        end = at;
    }
#endif
    while (end > 0) {
        if (p[end - 1] == kEsc) return end;
        --end;
    }
    return 0;
}

size_t Tracker::firstCapacity(uint64_t max_bytes) {
    const size_t first = size_t(std::min<uint64_t>(max_bytes, 4096));
    return first + first / 2 + 128;
}

void Tracker::setMaximum(const lib::allocator::Allocator &alloc, uint64_t max_bytes, bool in_ground,
                         bool mid_character) {
    if (max_bytes == 0) {
        disable();
        return;
    }
    if (enabled_) {
        max_bytes_ = max_bytes;
        if (len_ > max_bytes) lose();
        return;
    }
    alloc_ = alloc;
    max_bytes_ = max_bytes;
    const size_t cap = firstCapacity(max_bytes);
    ptr_ = static_cast<uint8_t *>(alloc_.alloc(cap, 0));
    cap_ = ptr_ ? cap : 0;
    len_ = 0;
    enabled_ = true;
    // The start of a sequence already under way was never seen.
    overflow_ = !in_ground || mid_character;
}

void Tracker::disable() {
    if (ptr_) alloc_.free(ptr_, cap_, 0);
    alloc_ = {};
    max_bytes_ = 0;
    ptr_ = nullptr;
    len_ = 0;
    cap_ = 0;
    overflow_ = false;
    enabled_ = false;
}

bool Tracker::reserve(size_t n) {
    if (n <= cap_) return true;
    const size_t half = n / 2;
    size_t new_cap = SIZE_MAX;
    if (n <= SIZE_MAX - half && n + half <= SIZE_MAX - 128) new_cap = n + half + 128;
    if (ptr_) {
        if (alloc_.resize(ptr_, cap_, 0, new_cap)) {
            cap_ = new_cap;
            return true;
        }
        if (void *moved = alloc_.remap(ptr_, cap_, 0, new_cap)) {
            ptr_ = static_cast<uint8_t *>(moved);
            cap_ = new_cap;
            return true;
        }
    }
    auto *fresh = static_cast<uint8_t *>(alloc_.alloc(new_cap, 0));
    if (!fresh) return false;
    if (len_ > 0) std::memcpy(fresh, ptr_, len_);
    if (ptr_) alloc_.free(ptr_, cap_, 0);
    ptr_ = fresh;
    cap_ = new_cap;
    return true;
}

void Tracker::replace(std::span<const uint8_t> bytes) {
    len_ = 0;
    if (bytes.size() > max_bytes_ || !reserve(bytes.size())) {
        lose();
        return;
    }
    std::memcpy(ptr_, bytes.data(), bytes.size());
    len_ = bytes.size();
    overflow_ = false;
}

void Tracker::append(std::span<const uint8_t> bytes) {
    // A lost continuation stays lost until an ESC or ground restarts it.
    if (overflow_) return;
    const uint64_t room = len_ >= max_bytes_ ? 0 : max_bytes_ - len_;
    if (bytes.size() > room || !reserve(len_ + bytes.size())) {
        lose();
        return;
    }
    if (!bytes.empty()) std::memcpy(ptr_ + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
}

void Tracker::trackOpen(std::span<const uint8_t> bytes, bool in_ground) {
    if (!in_ground) {
        // The last ESC of the write opened the sequence still under way.
        if (const size_t end = lastEscEnd(bytes); end != 0) {
            replace(bytes.subspan(end - 1));
            return;
        }
        append(bytes);
        return;
    }
    // A pending character is at most three bytes long: its lead byte is
    // among the last three, or it came in an earlier write.
    const size_t n = bytes.size();
    for (size_t k = 1; k <= 3 && k <= n; ++k) {
        if (bytes[n - k] >= 0xC0) {
            replace(bytes.subspan(n - k));
            return;
        }
    }
    append(bytes);
}

lib::Status Tracker::write(lib::Writer &out) const {
    if (!enabled_) return lib::Error::ContinuationDisabled;
    if (overflow_) return lib::Error::ContinuationUnavailable;
    const std::span<const uint8_t> held(ptr_, len_);

    // An 8-bit introducer restarts the sequence: what came before it was
    // committed when it arrived, and it is written in its 7-bit form.
    size_t start = 0;
    uint8_t introducer = 0;
    {
        BoundaryScanner first;
        for (size_t i = 0; i < held.size(); ++i) {
            (void)first.next(held[i]);
            if (first.introducerValid()) {
                introducer = first.introducer();
                start = i + 1;
            }
        }
    }
    BoundaryScanner second;
    if (introducer != 0) {
        (void)second.next(kEsc);
        (void)second.next(introducer);
        if (auto s = out.writeByte(char(kEsc)); !s) return s;
        if (auto s = out.writeByte(char(introducer)); !s) return s;
    }
    for (size_t i = start; i < held.size(); ++i) {
        // A control executed inside a sequence would run again on replay.
        if (second.next(held[i]) == ByteClass::ignorable) continue;
        if (auto s = out.writeByte(char(held[i])); !s) return s;
    }
    return {};
}

} // namespace terminal::stream_continuation
