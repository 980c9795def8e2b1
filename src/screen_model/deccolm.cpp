#include "screen_model/deccolm.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace screen_model::deccolm {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;
constexpr uint8_t kCsi = 0x9B;

// ESC at p[i] with the guard in ground: the end of the sequence it begins
// when the whole sequence lies in the chunk and leaves the guard in ground
// without anything to do, else 0 (the plain rules take it from the ESC).
// Escapes that enter a string or a DCS header, or take an intermediate, are
// left to the plain rules: a 0x9B is a control sequence there.
[[gnu::always_inline]] inline size_t skip_sequence(const uint8_t *p, size_t i, size_t n) {
    if (n - i < 2) return 0;
    const uint8_t b = p[i + 1];
    if (b != '[') {
        if (b >= 0x30 && b <= 0x7E && b != 'P' && b != 'X' && b != '^' && b != '_') return i + 2;
        return 0;
    }
    size_t j = i + 2;
    if (j == n) return 0;
    if (p[j] != '?') {
        // Not a private mode set, whatever follows: parameter and
        // intermediate bytes (0x20-0x3F) up to the final byte.
#if defined(__SSE2__)
        if (n - j >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j));
            const __m128i in_range =
                _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(char(0xE0))), _mm_set1_epi8(0x20));
            const unsigned other = ~unsigned(_mm_movemask_epi8(in_range)) & 0xFFFF;
            if (other != 0) {
                const size_t at = j + unsigned(__builtin_ctz(other));
                return p[at] >= 0x40 && p[at] <= 0x7E ? at + 1 : 0;
            }
            j += 16;
        }
#endif
        for (; j < n; ++j) {
            const uint8_t c = p[j];
            if (c >= 0x40 && c <= 0x7E) return j + 1;
            if (c < 0x20 || c > 0x3F) return 0;
        }
        return 0;
    }
    // Private: digits and ";" up to a final byte, and no parameter equal to
    // 40 (the plain rules decide what a 40 means).
    uint32_t value = 0;
    for (++j; j < n; ++j) {
        const uint8_t c = p[j];
        if (c >= '0' && c <= '9') {
            value = std::min<uint32_t>(value * 10 + (c - '0'), 1000);
            continue;
        }
        if (value == kAllowColumnSwitching) return 0;
        if (c == ';') {
            value = 0;
            continue;
        }
        if (c >= 0x40 && c <= 0x7E) return j + 1;
        return 0;
    }
    return 0;
}

// From p[i] with the guard in ground: past text and every sequence that
// skip_sequence accepts. Returns the first ESC the plain rules must take,
// or n. The ESCs of 64 bytes are found at once (16 bytes per compare; SSE2
// is part of every x86-64 processor) and visited by their bits: between the
// colour changes of ordinary output the next ESC is a word away, too near
// for a search per ESC to pay.
size_t skip_ground(const uint8_t *p, size_t i, size_t n) {
#if defined(__SSE2__)
    const __m128i esc = _mm_set1_epi8(char(kEsc));
    while (n - i >= 64) {
        uint64_t mask = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 16 * k));
            mask |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, esc)))) << (16 * k);
        }
        // A sequence skip_sequence accepts holds no ESC after its first
        // byte, so the next ESC is past its end, in this block or a later
        // one: the ESCs' checks do not wait on one another.
        for (; mask != 0; mask &= mask - 1) {
            const size_t at = i + unsigned(__builtin_ctzll(mask));
            if (skip_sequence(p, at, n) == 0) return at;
        }
        i += 64;
    }
#endif
    while (i < n) {
        const void *hit = std::memchr(p + i, kEsc, n - i);
        if (hit == nullptr) return n;
        const size_t at = size_t(static_cast<const uint8_t *>(hit) - p);
        const size_t end = skip_sequence(p, at, n);
        if (end == 0) return at;
        i = end;
    }
    return n;
}

// Bytes a SOS/PM/APC string keeps without any change of state: printable
// ASCII, DEL and 0xA0-0xFF (the bulk of a base64 payload).
size_t skip_string_payload(const uint8_t *p, size_t i, size_t n) {
    while (i < n) {
        const uint8_t b = p[i];
        if ((b >= 0x20 && b < 0x80) || b >= 0xA0)
            ++i;
        else
            break;
    }
    return i;
}

// Bytes the engine's parser passes over inside a control sequence without
// leaving it: C0 controls other than CAN, SUB and ESC (it executes them),
// DEL and 0xA0-0xFF (it ignores them). Between two digits they hide nothing:
// "4", NUL, "0" is a parameter of 40.
constexpr bool skipped_in_sequence(uint8_t b) {
    return (b < 0x20 && b != kCan && b != kSub && b != kEsc) || b == 0x7F || b >= 0xA0;
}

// Whether a "4" at p[i] is followed by a "0", with only bytes the parser
// skips between them.
bool four_then_zero(const uint8_t *p, size_t i, size_t n) {
    for (++i; i < n; ++i) {
        if (p[i] == '0') return true;
        if (!skipped_in_sequence(p[i])) return false;
    }
    return false;
}

// Whether the chunk holds "40" as the parser reads digits: every decimal
// parameter worth 40 ends in those two digits (after leading zeros at most),
// with nothing but skipped bytes between them, so a chunk without them
// completes no parameter of 40 that began in it.
bool holds_40(const uint8_t *p, size_t n) {
    if (n < 2) return false;
    size_t i = 0;
#if defined(__SSE2__)
    // Candidates: a "4" before a "0" or before a byte the parser skips; the
    // latter are rare in text and checked one by one.
    const __m128i four = _mm_set1_epi8('4'), zero = _mm_set1_epi8('0');
    const __m128i flip = _mm_set1_epi8(char(0x80)), del = _mm_set1_epi8(0x7F);
    // Unsigned order through signed compares of the bytes with their top
    // bit flipped: b < 0x20 is 0xA0 > (b ^ 0x80), b >= 0xA0 is (b ^ 0x80) > 0x1F.
    const __m128i below_space = _mm_set1_epi8(char(0x20 ^ 0x80)), from_a0 = _mm_set1_epi8(0x1F);
    for (; n - i >= 17; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 1));
        const __m128i bf = _mm_xor_si128(b, flip);
        const __m128i next = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(b, zero), _mm_cmpeq_epi8(b, del)),
            _mm_or_si128(_mm_cmpgt_epi8(below_space, bf), _mm_cmpgt_epi8(bf, from_a0)));
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, four), next)));
        for (; mask != 0; mask &= mask - 1)
            if (four_then_zero(p, i + unsigned(__builtin_ctz(mask)), n)) return true;
    }
#endif
    for (; i + 1 < n; ++i)
        if (p[i] == '4' && four_then_zero(p, i, n)) return true;
    return false;
}

} // namespace

void DeccolmGuard::write(std::span<const uint8_t> chunk, Sink &sink) {
    const uint8_t *p = chunk.data();
    const size_t n = chunk.size();
    // A chunk that cannot complete a DEC private mode set naming 40 reaches
    // the terminal whole, as the full walk would pass it; only the guard's
    // state at its end is needed. Such a set needs its "?" in this chunk
    // (unless one is already being read) and its 40 written here (unless
    // its digits began in an earlier chunk, which also means one is being
    // read). Every ESC resets the guard to the same state whatever came
    // before it, and CAN and SUB behave alike after it, so the walk starts
    // at the chunk's last ESC.
    const bool reading_private_set = state_ == State::control_sequence && sub_ == Sub::private_set;
    if (n == 0 || reading_private_set || (std::memchr(p, '?', n) != nullptr && holds_40(p, n))) {
        run<true>(chunk, sink);
        return;
    }
    const void *last_esc = memrchr(p, kEsc, n);
    const size_t from = last_esc ? size_t(static_cast<const uint8_t *>(last_esc) - p) : 0;
    controls_.clear();
    start_ = kNoStart;
    // The chunk is written after the walk, not before: should the walk meet
    // a sequence to act on after all, it writes from the chunk's start and
    // the two offsets never pass each other.
    size_t flush = 0;
    track(p, from, n, flush, sink);
    if (flush < n) sink.vt_write(chunk.subspan(flush));
    if (sink.allow_column_switching_on()) sink.allow_column_switching_off();
}

void DeccolmGuard::write_bytewise(std::span<const uint8_t> chunk, Sink &sink) {
    run<false>(chunk, sink);
}

template <bool kFast> void DeccolmGuard::run(std::span<const uint8_t> chunk, Sink &sink) {
    const uint8_t *p = chunk.data();
    const size_t n = chunk.size();
    // Positions and control bytes of an earlier chunk mean nothing now: its
    // bytes have reached the terminal.
    controls_.clear();
    start_ = kNoStart;
    size_t flush = 0;
    if constexpr (kFast) {
        track(p, 0, n, flush, sink);
    } else {
        for (size_t i = 0; i < n; ++i)
            step(p, i, flush, sink);
    }
    if (flush < n) sink.vt_write(chunk.subspan(flush));
    // Should anything have left column switching allowed, the next chunk
    // must not find it so.
    if (sink.allow_column_switching_on()) sink.allow_column_switching_off();
}

void DeccolmGuard::track(const uint8_t *p, size_t i, size_t n, size_t &flush, Sink &sink) {
    while (i < n) {
        if (state_ == State::ground) {
            // Nothing but ESC changes ground.
            i = skip_ground(p, i, n);
            if (i == n) break;
        } else if (state_ == State::string) {
            i = skip_string_payload(p, i, n);
            if (i == n) break;
        }
        step(p, i, flush, sink);
        ++i;
    }
}

void DeccolmGuard::begin_control_sequence(size_t start, bool cancel_first) {
    state_ = State::control_sequence;
    start_ = start;
    param_count_ = 0;
    current_ = 0;
    digit_seen_ = false;
    colon_seen_ = false;
    sub_ = Sub::entry;
    cancel_first_ = cancel_first;
}

void DeccolmGuard::step(const uint8_t *p, size_t i, size_t &flush, Sink &sink) {
    const uint8_t b = p[i];
    if (b == kEsc) {
        state_ = State::escape;
        start_ = i;
        controls_.clear();
        return;
    }
    if (b == kCan || b == kSub) {
        state_ = State::ground;
        return;
    }
    // In ground a C1 byte is UTF-8 text (or string payload): no effect.
    if (state_ == State::ground) return;
    if (b >= 0x80 && b <= 0x9F) {
        switch (b) {
        case kCsi: {
            const bool cancel = state_ == State::dcs_entry || state_ == State::dcs_param ||
                                state_ == State::dcs_intermediate || state_ == State::string;
            begin_control_sequence(i, cancel);
            controls_.clear();
            return;
        }
        case 0x90:
            state_ = State::dcs_entry;
            return;
        case 0x98:
        case 0x9E:
        case 0x9F:
            state_ = State::string;
            return;
        default:
            // 0x9D enters an OSC string, which is ground to the guard.
            state_ = State::ground;
            return;
        }
    }
    if (b < 0x20) {
        controls_.push_back(static_cast<char>(b));
        return;
    }
    if (b == 0x7F || b >= 0xA0) return;

    switch (state_) {
    case State::escape:
        if (b == '[') {
            // The escape's start and control bytes carry over.
            const size_t start = start_;
            begin_control_sequence(start, false);
        } else if (b <= 0x2F) {
            state_ = State::escape_intermediate;
        } else if (b == 'P') {
            state_ = State::dcs_entry;
        } else if (b == 'X' || b == '^' || b == '_') {
            state_ = State::string;
        } else {
            state_ = State::ground; // a dispatch, or "]" entering an OSC string
        }
        return;
    case State::escape_intermediate:
        if (b > 0x2F) state_ = State::ground;
        return;
    case State::dcs_entry:
    case State::dcs_param:
        if (b <= 0x2F) {
            state_ = State::dcs_intermediate;
        } else if (b >= 0x40) {
            state_ = State::ground; // pass-through
        } else if (b == ':') {
            state_ = State::ground; // ignore
        } else if (b <= '9' || b == ';') {
            state_ = State::dcs_param;
        } else {
            // "<", "=", ">", "?": a marker at the start, else ignore.
            state_ = state_ == State::dcs_entry ? State::dcs_param : State::ground;
        }
        return;
    case State::dcs_intermediate:
        if (b > 0x2F) state_ = State::ground; // pass-through or ignore
        return;
    case State::string:
        return;
    case State::control_sequence:
        control_byte(p, i, flush, sink);
        return;
    case State::ground:
        return;
    }
}

void DeccolmGuard::control_byte(const uint8_t *p, size_t i, size_t &flush, Sink &sink) {
    const uint8_t b = p[i];
    if (b >= 0x40) {
        state_ = State::ground;
        if (sub_ != Sub::private_set || b != 'h' || param_count_ >= kMaxParams || colon_seen_)
            return;
        if (digit_seen_) params_[param_count_++] = current_;
        const uint16_t *first_40 =
            std::find(params_.data(), params_.data() + param_count_, kAllowColumnSwitching);
        if (first_40 == params_.data() + param_count_) return;
        act(p, i, static_cast<size_t>(first_40 - params_.data()), flush, sink);
        return;
    }
    switch (sub_) {
    case Sub::entry:
        sub_ = b == '?' ? Sub::private_set : Sub::other;
        return;
    case Sub::private_set:
        if (b >= '0' && b <= '9') {
            current_ = static_cast<uint16_t>(
                std::min<uint32_t>(uint32_t(current_) * 10 + (b - '0'), UINT16_MAX));
            digit_seen_ = true;
        } else if (b == ';' || b == ':') {
            if (param_count_ < kMaxParams) params_[param_count_++] = current_;
            if (b == ':') colon_seen_ = true;
            current_ = 0;
            digit_seen_ = false;
        } else {
            sub_ = Sub::other;
        }
        return;
    case Sub::other:
        return;
    }
}

void DeccolmGuard::act(const uint8_t *p, size_t final_at, size_t first_40, size_t &flush,
                       Sink &sink) {
    const uint16_t *params = params_.data();
    const bool switches_after =
        std::find(params + first_40, params + param_count_, kColumnMode) != params + param_count_;
    if (!switches_after) {
        sink.vt_write(std::span(p + flush, final_at + 1 - flush));
        sink.allow_column_switching_off();
        flush = final_at + 1;
        return;
    }

    // Whatever came before the sequence in this chunk goes first. The
    // control bytes it held must run where the engine would have run them:
    // an ESC that began it in this chunk goes first too when there are any
    // (it ends a string or a DCS exactly as it did, and leaves the engine in
    // the escape state, which runs them); a sequence whose first part
    // reached the terminal with an earlier chunk, or that a 0x9B began
    // where the engine would not run control bytes, is abandoned with CAN.
    if (start_ != kNoStart) {
        const size_t before = !controls_.empty() && p[start_] == kEsc ? start_ + 1 : start_;
        if (before > flush) sink.vt_write(std::span(p + flush, before - flush));
    }
    rewrite_.clear();
    if (start_ == kNoStart || cancel_first_) rewrite_.push_back(static_cast<char>(kCan));
    rewrite_ += controls_;
    rewrite_ += "\x1b[?";
    bool first = true;
    for (size_t k = 0; k < param_count_; ++k) {
        if (k >= first_40 && params[k] == kColumnMode) continue;
        if (!first) rewrite_.push_back(';');
        first = false;
        char digits[8];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, params[k]);
        (void)ec; // five digits always fit
        rewrite_.append(digits, end);
    }
    rewrite_.push_back('h');
    sink.vt_write(std::span(reinterpret_cast<const uint8_t *>(rewrite_.data()), rewrite_.size()));
    sink.allow_column_switching_off();
    flush = final_at + 1;
}

} // namespace screen_model::deccolm
