/*
 * Judges one JSON record that arrives in slices, without holding it whole, and builds the small
 * text that may stand in for it. feed switches between string content, scalar content and
 * structural bytes; the mode and its progress live in members, so a slice may end anywhere, even
 * inside an escape. A stack of entries tracks the open containers and the key a value belongs to,
 * while the id and the few strings a substitute needs are copied out as they pass. A breach of the
 * grammar sets invalid_, which stays set. After the last slice, outcome turns these fields into a
 * verdict and is called on an rvalue, as the scanner is then spent.
 */
#include "child/record_scan.h"

#include "base/utf8.h"
#include "protocol/json_write.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace child {

namespace {

// A character as a table index.
constexpr std::size_t ix(char c) { return static_cast<unsigned char>(c); }

bool is_white(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

bool is_hex(std::uint8_t b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}

// The byte must already have passed is_hex. In ASCII the digits come before 'A' and 'A' before
// 'a', so two comparisons pick the range: 'b' gives 98 - 97 + 10 = 11.
int hex_value(std::uint8_t b) {
    if (b <= '9') return b - '0';
    if (b >= 'a') return b - 'a' + 10;
    return b - 'A' + 10;
}

// Bytes that end a run of ordinary string content: the closing quote, a
// backslash, and the control bytes a string may not hold.
struct SpecialTable {
    bool v[256] = {};
    constexpr SpecialTable() {
        for (int i = 0; i < 0x20; ++i)
            v[i] = true;
        v[ix('"')] = true;
        v[ix('\\')] = true;
    }
};
constexpr SpecialTable kSpecial;

// Bytes that may follow a backslash to make a two-byte escape.
struct SimpleEscapeTable {
    // 'u' is left out because four hex digits must follow it; scan_string passes it to
    // string_byte, which counts them.
    bool v[256] = {};
    constexpr SimpleEscapeTable() {
        for (std::uint8_t b : {'"', '/', '\\', 'b', 'f', 'n', 'r', 't'})
            v[b] = true;
    }
};
constexpr SimpleEscapeTable kSimpleEscape;

// Bytes that end a scalar.
struct ScalarEndTable {
    // Other punctuation does not end a scalar: in 1:2 the colon is taken as a scalar byte and
    // drives the state to Invalid.
    bool v[256] = {};
    constexpr ScalarEndTable() {
        for (std::uint8_t b : {' ', '\t', '\n', '\r', ',', ']', '}'})
            v[b] = true;
    }
};
constexpr ScalarEndTable kScalarEnd;

// The first byte in [p, end) that is special inside a string, or end.
const std::uint8_t *find_special(const std::uint8_t *p, const std::uint8_t *end) {
    // Escape-heavy text has runs of a few bytes: look at those one by one
    // before paying for a vector step.
    for (int k = 0; k < 8 && p < end; ++k, ++p) {
        if (kSpecial.v[*p]) return p;
    }
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // The comparison must be unsigned: UTF-8 bytes from 0x80 up are negative as signed bytes and
    // would pass for control bytes.
    const __m128i c1f = _mm_set1_epi8(0x1F);
    auto special = [&](__m128i v) {
        // v <= 0x1F (unsigned) exactly when min(v, 0x1F) == v.
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                            _mm_cmpeq_epi8(_mm_min_epu8(v, c1f), v));
    };
    while (end - p >= 32) {
        __m128i a = special(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        __m128i b = special(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
        // Bit k of the mask stands for p[k]. A quote at offset 20 is bit 4 of the second half,
        // shifted to bit 20, and the count of trailing zeros gives 20 back. That count is
        // undefined for zero, hence the test first.
        unsigned mask = unsigned(_mm_movemask_epi8(a)) | (unsigned(_mm_movemask_epi8(b)) << 16);
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 32;
    }
    while (end - p >= 16) {
        unsigned mask = unsigned(
            _mm_movemask_epi8(special(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)))));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    // Takes the last bytes, fewer than 16 after the vector loops, or the whole rest where SSE2 is
    // absent. Loading a full vector here would read past end.
    while (p < end && !kSpecial.v[*p])
        ++p;
    return p;
}

// The code point must be no surrogate and at most 0x10FFFF, which decode_string_token ensures.
// U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, so E2 82 AC.
void append_utf8(std::string &out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// Decodes a complete string token (both quotes included) whose escapes are
// already known to be well formed. Fails on invalid UTF-8 and on a \u
// escape that leaves a surrogate unpaired.
std::optional<std::string> decode_string_token(const std::uint8_t *token, std::size_t n) {
    // Without this check n - 2 would wrap around for a token shorter than its two quotes.
    if (n < 2) return std::nullopt;
    const std::uint8_t *p = token + 1;
    const std::size_t len = n - 2;
    // Checking the raw bytes once lets the loop below copy them one at a time without looking at
    // sequence boundaries; escapes are plain ASCII and cannot split a character.
    if (!utf8::valid({reinterpret_cast<const char *>(p), len})) return std::nullopt;
    std::string out;
    out.reserve(len);
    auto read_u = [&](std::size_t at) -> std::uint32_t {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k)
            v = v * 16 + std::uint32_t(hex_value(p[at + k]));
        return v;
    };
    std::size_t i = 0;
    while (i < len) {
        std::uint8_t c = p[i];
        if (c != '\\') {
            out.push_back(char(c));
            ++i;
            continue;
        }
        if (i + 1 >= len) return std::nullopt;
        std::uint8_t e = p[i + 1];
        i += 2;
        switch (e) {
        case '"':
            out.push_back('"');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case '/':
            out.push_back('/');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u': {
            if (len - i < 4) return std::nullopt;
            std::uint32_t cp = read_u(i);
            i += 4;
            // A low surrogate is valid only right after a high one, and that case is consumed
            // below, so one met here stands alone.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // The second half of the pair needs six more bytes: the backslash, the 'u' and
                // four hex digits.
                if (len - i < 6 || p[i] != '\\' || p[i + 1] != 'u') return std::nullopt;
                std::uint32_t low = read_u(i + 2);
                if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                i += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

} // namespace

constexpr ScalarState::Table::Table() : next{}, kind{}, accepting{} {
    // State ids of the plain kinds; literal prefixes follow from
    // kFirstLiteral on.
    constexpr std::uint8_t sStart = 0, sMinus = 1, sZero = 2, sInt = 3, sDot = 4, sFrac = 5,
                           sExp = 6, sExpSign = 7, sExpDigits = 8, sInvalid = 9;
    const Kind plain[10] = {
        Kind::Start,    Kind::Minus,    Kind::Zero,         Kind::Integer,        Kind::Dot,
        Kind::Fraction, Kind::Exponent, Kind::ExponentSign, Kind::ExponentDigits, Kind::Invalid};
    // Each transition starts out as Invalid and the code below opens the legal ones. Invalid
    // itself gets no way out, so one bad byte condemns the whole scalar.
    for (std::uint8_t s = 0; s < kStates; ++s) {
        for (int b = 0; b < 256; ++b)
            next[s][b] = sInvalid;
        kind[s] = s < kFirstLiteral ? plain[s] : Kind::Literal;
        accepting[s] = false;
    }
    auto digits = [&](std::uint8_t from, std::uint8_t zero, std::uint8_t other) {
        next[from][ix('0')] = zero;
        for (int b = '1'; b <= '9'; ++b)
            next[from][b] = other;
    };
    digits(sStart, sZero, sInt);
    next[sStart][ix('-')] = sMinus;
    digits(sMinus, sZero, sInt);
    // Zero gets no digit transition, which is what refuses leading zeros: 01 goes Start, Zero,
    // Invalid, while -0.5e3 goes Minus, Zero, Dot, Fraction, Exponent, ExponentDigits and is
    // accepted.
    next[sZero][ix('.')] = sDot;
    next[sZero][ix('e')] = next[sZero][ix('E')] = sExp;
    digits(sInt, sInt, sInt);
    next[sInt][ix('.')] = sDot;
    next[sInt][ix('e')] = next[sInt][ix('E')] = sExp;
    digits(sDot, sFrac, sFrac);
    digits(sFrac, sFrac, sFrac);
    next[sFrac][ix('e')] = next[sFrac][ix('E')] = sExp;
    digits(sExp, sExpDigits, sExpDigits);
    next[sExp][ix('+')] = next[sExp][ix('-')] = sExpSign;
    digits(sExpSign, sExpDigits, sExpDigits);
    digits(sExpDigits, sExpDigits, sExpDigits);
    // The remaining number states are unfinished: "-", "1.", "1e" and "1e+" stop in states that do
    // not accept.
    accepting[sZero] = accepting[sInt] = accepting[sFrac] = accepting[sExpDigits] = true;

    // Literals: the first letter leaves Start, each further expected letter
    // moves one state on, the last state accepts and takes nothing more.
    std::uint8_t id = kFirstLiteral;
    // The words take 4 + 5 + 4 = 13 consecutive ids, for which kStates must leave room. Their
    // first letters differ; a word sharing a first letter with another would overwrite its
    // transition out of Start.
    for (const char *word : {"true", "false", "null"}) {
        std::uint8_t from = sStart;
        for (const char *c = word; *c; ++c) {
            next[from][std::uint8_t(*c)] = id;
            from = id++;
        }
        accepting[from] = true;
    }
}

constinit const ScalarState::Table ScalarState::kTable{};

void RecordScan::feed(std::span<const std::uint8_t> bytes) {
    // Counted before the loop, since an invalid record leaves it early and its size must still be
    // complete.
    total_ += bytes.size();
    const std::uint8_t *p = bytes.data();
    const std::uint8_t *end = p + bytes.size();
    while (p < end) {
        // Once the record is known not to be one well-formed object the
        // outcome is settled; the rest is only counted.
        if (invalid_) return;
        if (in_string_) {
            p = scan_string(p, end);
        } else if (scalar_reading()) {
            p = scan_scalar(p, end);
        } else {
            // Structural bytes go one at a time because each may open a string or a scalar, and
            // the next turn of the loop must then pick another mode.
            structural(*p++);
        }
    }
}

// Returns the first byte not consumed: behind the closing quote, behind the byte that made the
// record invalid, or end. It is a faster route to the state that string_byte alone would reach, so
// a change to the rules there must be made here too.
const std::uint8_t *RecordScan::scan_string(const std::uint8_t *p, const std::uint8_t *end) {
    while (p < end) {
        // An escape may have begun in an earlier slice, so this is tested before searching for
        // special bytes; otherwise the quote of a split \" would close the string.
        if (escape_ || hex_left_ > 0) {
            string_byte(*p++);
            if (invalid_) return p;
            continue;
        }
        const std::uint8_t *q = find_special(p, end);
        // Strings nested deeper than kDecodeDepth are checked for escapes and control bytes but
        // not stored.
        if (q != p && depth_ <= kDecodeDepth && !string_too_long_) {
            // The run is copied as byte-by-byte appending would: up to a
            // full buffer, and one byte more empties it for good.
            std::size_t run = std::size_t(q - p);
            std::size_t room = kTokenBytes - string_len_;
            if (run <= room) {
                std::memcpy(string_buf_.data() + string_len_, p, run);
                string_len_ += run;
            } else {
                string_len_ = 0;
                string_too_long_ = true;
            }
        }
        p = q;
        if (p == end) break;
        // A two-byte escape whose both bytes are here is taken in one step;
        // everything else (\u escapes, the closing quote, a control byte, an
        // escape cut by the end of the slice) goes byte by byte.
        if (*p == '\\' && end - p >= 2 && kSimpleEscape.v[p[1]]) {
            if (depth_ <= kDecodeDepth && !string_too_long_) {
                // With room for just one byte, string_byte would store the backslash and then give
                // up the buffer on the second byte, so both bytes fit or the string counts as too
                // long.
                if (kTokenBytes - string_len_ >= 2) {
                    string_buf_[string_len_++] = p[0];
                    string_buf_[string_len_++] = p[1];
                } else {
                    string_len_ = 0;
                    string_too_long_ = true;
                }
            }
            p += 2;
            continue;
        }
        string_byte(*p++);
        if (!in_string_ || invalid_) return p;
    }
    return p;
}

void RecordScan::string_byte(std::uint8_t b) {
    if (b < 0x20) invalid_ = true;
    if (depth_ <= kDecodeDepth && !string_too_long_) {
        // A token of exactly kTokenBytes, quotes included, still fits; the next byte discards it.
        // The flag is needed because the emptied buffer would otherwise start filling again from
        // the middle of the string.
        if (string_len_ == kTokenBytes) {
            string_len_ = 0;
            string_too_long_ = true;
        } else {
            string_buf_[string_len_++] = b;
        }
    }
    if (hex_left_ > 0) {
        if (!is_hex(b)) invalid_ = true;
        --hex_left_;
    } else if (escape_) {
        escape_ = false;
        switch (b) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            break;
        case 'u':
            hex_left_ = 4;
            break;
        default:
            invalid_ = true;
        }
    } else if (b == '\\') {
        escape_ = true;
    } else if (b == '"') {
        end_string();
    }
}

// The position tells a key from a value: a string right after '{' or after a comma in an object is
// a key. Either way the position moves on, so that structural expects a colon, or a comma or
// closing bracket, next.
void RecordScan::end_string() {
    in_string_ = false;
    Entry &e = top();
    const bool key = e.position == kObjectOpened || e.position == kAfterComma;
    if (depth_ > kDecodeDepth) {
        e.position = key ? kAfterKey : kAfterValue;
        return;
    }
    if (string_too_long_) {
        // An overlong key cannot be one of the known names. If the role of the key before it
        // stayed, in {"id":1,"<long key>":2} the 2 would be recorded as the id.
        if (key) e.key_role = kNoKey;
        e.position = key ? kAfterKey : kAfterValue;
        return;
    }
    auto text = decode_string_token(string_buf_.data(), string_len_);
    if (!text) {
        invalid_ = true;
        return;
    }
    if (key) {
        std::uint8_t role = kNoKey;
        const std::string &k = *text;
        // Names count only at their own level: "method" inside params gets no role. The has_ flags
        // record that the key was present, whatever its value turns out to be.
        switch (e.role) {
        case kTopLevel:
            if (k == "method") {
                role = kMethodKey;
                has_method_ = true;
            } else if (k == "id") {
                role = kIdKey;
                has_id_ = true;
            } else if (k == "params") {
                role = kParamsKey;
            }
            break;
        case kParams:
            if (k == "sessionId")
                role = kSessionIdKey;
            else if (k == "update")
                role = kUpdateKey;
            break;
        case kUpdate:
            if (k == "sessionUpdate")
                role = kSessionUpdateKey;
            else if (k == "toolCallId")
                role = kToolCallIdKey;
            else if (k == "status")
                role = kStatusKey;
            else if (k == "title")
                role = kTitleKey;
            else if (k == "kind")
                role = kKindKey;
            break;
        default:
            break;
        }
        e.key_role = role;
        e.position = kAfterKey;
        return;
    }
    // A repeated key overwrites the earlier string, so the last string value wins. Entries for
    // arrays carry kNoKey and fall through to the default.
    switch (e.key_role) {
    case kMethodKey:
        method_ = std::move(*text);
        break;
    case kIdKey:
        id_ = RecordedId{true, std::move(*text)};
        break;
    case kSessionIdKey:
        session_id_ = std::move(*text);
        break;
    case kSessionUpdateKey:
        session_update_ = std::move(*text);
        break;
    case kToolCallIdKey:
        tool_call_id_ = std::move(*text);
        break;
    case kStatusKey:
        status_ = std::move(*text);
        break;
    case kTitleKey:
        title_ = std::move(*text);
        break;
    case kKindKey:
        kind_ = std::move(*text);
        break;
    default:
        break;
    }
    e.position = kAfterValue;
}

const std::uint8_t *RecordScan::scan_scalar(const std::uint8_t *p, const std::uint8_t *end) {
    // The scalar runs up to white space, ',', ']' or '}'; every other byte
    // is part of it, valid or not.
    const std::uint8_t *start = p;
    ScalarState state = scalar_;
    while (p < end && !kScalarEnd.v[*p])
        state = ScalarState::advance(state, *p++);
    scalar_ = state;
    if (p != start && !scalar_too_long_) {
        // Same bound as appending byte by byte: a full buffer, then one byte
        // more empties it for good.
        std::size_t run = std::size_t(p - start);
        if (run <= kTokenBytes - scalar_len_) {
            std::memcpy(scalar_buf_.data() + scalar_len_, start, run);
            scalar_len_ += run;
        } else {
            scalar_len_ = 0;
            scalar_too_long_ = true;
        }
    }
    // The scalar may go on in the next slice, so it stays open with its state and bytes kept.
    if (p == end) return p;
    const std::uint8_t b = *p++;
    // The scalar must be finished before its ending byte is judged. In [1,2] the entry still
    // expects a value until finish_scalar moves it to kAfterValue; the comma would otherwise be
    // refused.
    finish_scalar();
    structural(b);
    return p;
}

void RecordScan::start_string() {
    in_string_ = true;
    escape_ = false;
    hex_left_ = 0;
    string_too_long_ = false;
    string_len_ = 0;
    // The opening quote is stored and string_byte adds the closing one, which gives
    // decode_string_token the complete token it requires.
    if (depth_ <= kDecodeDepth) string_buf_[string_len_++] = '"';
}

void RecordScan::structural(std::uint8_t b) {
    if (invalid_ || is_white(b)) return;
    // Outside any container just one '{' is accepted, so a top-level array or scalar, or a second
    // value after the object, is invalid. White space has already been let through above.
    if (depth_ == 0) {
        if (b == '{' && !closed_) {
            stack_[0] = Entry{kObject, kTopLevel, kObjectOpened, kNoKey};
            depth_ = 1;
        } else {
            invalid_ = true;
        }
        return;
    }
    Entry &e = top();
    const std::uint8_t pos = e.position;
    const bool value_expected = pos == kArrayOpened || pos == kExpectValue;
    switch (b) {
    case '"':
        if (pos == kObjectOpened || pos == kAfterComma || value_expected) {
            start_string();
        } else {
            invalid_ = true;
        }
        return;
    case ',':
        if (pos == kAfterValue) {
            // After a comma an array expects a value and an object expects a key. Neither position
            // admits a closing bracket, so [1,] and {"a":1,} are refused while [] and {} pass
            // through their opened positions.
            e.position = e.kind == kArray ? kExpectValue : kAfterComma;
        } else {
            invalid_ = true;
        }
        return;
    case ':':
        if (e.kind == kObject && pos == kAfterKey) {
            e.position = kExpectValue;
        } else {
            invalid_ = true;
        }
        return;
    case '[':
    case '{': {
        if (!value_expected) {
            invalid_ = true;
            return;
        }
        // The parent is marked as having its value now, while e still refers to it; once the child
        // is popped, the parent is ready for a comma or its own end.
        e.position = kAfterValue;
        // The limit is tested before the push, so no entry is written for a level beyond
        // kMaxDepth.
        if (depth_ + 1 > kMaxDepth) {
            ++depth_;
            invalid_ = true;
            return;
        }
        const std::uint8_t kind = b == '{' ? kObject : kArray;
        std::uint8_t role = kOtherRole;
        // Roles are handed down along one path, from the top-level object to its params object to
        // the update object in that. Containers elsewhere, and arrays under these keys, get
        // kOtherRole, so their keys are not recorded.
        if (kind == kObject && e.role == kTopLevel && e.key_role == kParamsKey) role = kParams;
        if (kind == kObject && e.role == kParams && e.key_role == kUpdateKey) role = kUpdate;
        stack_[depth_] = Entry{kind, role, kind == kObject ? kObjectOpened : kArrayOpened, kNoKey};
        ++depth_;
        return;
    }
    case ']':
        if (e.kind == kArray && (pos == kArrayOpened || pos == kAfterValue)) {
            --depth_;
        } else {
            invalid_ = true;
        }
        return;
    case '}':
        if (e.kind == kObject && (pos == kObjectOpened || pos == kAfterValue)) {
            --depth_;
            if (depth_ == 0) closed_ = true;
        } else {
            invalid_ = true;
        }
        return;
    default:
        if (!value_expected) {
            invalid_ = true;
            return;
        }
        scalar_too_long_ = false;
        // A first byte that can start no scalar, such as 'x', is not refused here; it puts the
        // state in Invalid, which finish_scalar detects.
        scalar_ = ScalarState::advance(ScalarState{}, b);
        scalar_buf_[0] = b;
        scalar_len_ = 1;
        return;
    }
}

void RecordScan::finish_scalar() {
    // Catches a bad scalar as well as one that stops short, such as "tru" or "1.".
    if (!scalar_.accepting()) invalid_ = true;
    if (depth_ > 0 && depth_ <= kMaxDepth) {
        Entry &e = top();
        if (e.key_role == kIdKey && !scalar_too_long_) {
            // A number replaces the id; a literal, or a number too large for
            // a double, clears it.
            std::string text(reinterpret_cast<const char *>(scalar_buf_.data()), scalar_len_);
            bool number = scalar_.is_number() && std::isfinite(std::strtod(text.c_str(), nullptr));
            if (number) {
                // The number is kept as it was written, so that the response repeats it in the
                // same spelling: 1.0 does not become 1.
                id_ = RecordedId{false, std::move(text)};
            } else {
                id_.reset();
            }
        }
        e.position = kAfterValue;
    }
    scalar_len_ = 0;
    scalar_too_long_ = false;
    scalar_ = ScalarState{};
}

RecordScan::Outcome RecordScan::outcome() && {
    if (scalar_reading()) finish_scalar();
    Outcome out;
    out.bytes = total_;
    // These records keep the default kind; the byte count is already filled in for them.
    if (invalid_ || !closed_ || in_string_) return out;
    // With no method the record can be a response, and a substitute needs an id to answer under.
    // {"id":7,"result":[]} qualifies; {"id":null,"result":[]} does not, since the literal cleared
    // id_.
    if (!has_method_) {
        if (has_id_ && id_) {
            out.kind = OutcomeKind::SubstituteResponse;
            out.text = error_response();
        }
        return out;
    }
    // In JSON-RPC a method together with an id is a request, whose sender waits for an answer, so
    // it is neither dropped nor replaced.
    if (has_id_) return out;
    // An empty optional compares unequal to any text, so a method that was not a string, or was
    // too long, leads to the drop below. Both ids are tested because substitute_notification
    // dereferences them.
    if (method_ == "session/update" &&
        (session_update_ == "tool_call_update" || session_update_ == "tool_call") && session_id_ &&
        tool_call_id_) {
        out.kind = OutcomeKind::SubstituteNotification;
        out.text = substitute_notification();
    } else {
        out.kind = OutcomeKind::DropNotification;
    }
    return out;
}

std::string RecordScan::error_response() const {
    std::string out;
    json_write::Writer w(out);
    w.begin_object();
    w.key("error");
    w.begin_object();
    w.key("code");
    // -32603 is the JSON-RPC code for an internal error.
    w.i64(-32603);
    w.key("message");
    std::string message = "Agent response too large to relay (";
    json_write::append_u64(message, total_);
    // OversizedScan::finish finds the count by its parentheses, the word bytes and the quote that
    // closes the message, so the message must end exactly like this.
    message += " bytes)";
    w.string(message);
    w.end_object();
    w.key("id");
    if (id_->is_string) {
        w.string(id_->text);
    } else {
        // The text has passed the number grammar and is written without quotes; as a string, 7
        // would become "7" and no longer match the id of the request.
        w.raw(id_->text);
    }
    w.key("jsonrpc");
    w.string("2.0");
    w.end_object();
    return out;
}

// Callers must have checked that session_id_, session_update_ and tool_call_id_ are set. The keys
// of each object are written in byte order.
std::string RecordScan::substitute_notification() const {
    std::string out;
    json_write::Writer w(out);
    w.begin_object();
    w.key("jsonrpc");
    w.string("2.0");
    w.key("method");
    w.string("session/update");
    w.key("params");
    w.begin_object();
    w.key("sessionId");
    w.string(*session_id_);
    w.key("update");
    w.begin_object();
    w.key("_meta");
    w.begin_object();
    w.key("dorvane/outputTooLarge");
    w.begin_object();
    // The count must stay the sole member of its object: OversizedScan::finish searches for
    // {"bytes":N} with both braces to put another size in its place.
    w.key("bytes");
    w.u64(total_);
    w.end_object();
    w.end_object();
    // kind, status and title are left out when no string was recorded for them, instead of being
    // written as null.
    if (kind_) {
        w.key("kind");
        w.string(*kind_);
    }
    w.key("sessionUpdate");
    w.string(*session_update_);
    if (status_) {
        w.key("status");
        w.string(*status_);
    }
    if (title_) {
        w.key("title");
        w.string(*title_);
    }
    w.key("toolCallId");
    w.string(*tool_call_id_);
    w.end_object();
    w.end_object();
    w.end_object();
    return out;
}

} // namespace child
