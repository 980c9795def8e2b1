/*
 * Turns the raw bytes of an HTTP response into a verdict for the poll loop. parse_head picks out
 * the status and the two headers that frame the body. response_complete uses them while bytes are
 * still arriving, and classify_response once reading has ended. Both rely on walk_chunked for
 * chunked bodies, the first merely checking, the second collecting the data. The head's `body` is
 * a view, so the caller's buffer must stay alive and unchanged while a ResponseHead is in use.
 */
#include "helpers/inbox_wait/response.h"

#include "base/utf8.h"
#include "protocol/json_member.h"

#include <vector>

namespace inbox_wait {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr uint16_t kStatusOk = 200;
constexpr uint16_t kStatusNoContent = 204;

// Length of the Unicode white-space character starting at s[i] in valid
// UTF-8, 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
    // The bytes are compared as unsigned, since a plain char may be signed and would then never
    // equal 0xc2 or the like.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const size_t left = s.size() - i;
    const unsigned char c = b(0);
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
    if (c == 0xc2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    // All matches below read b(1) and b(2), so this check keeps them inside `s`.
    if (left < 3) return 0;
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3; // U+1680
    if (c == 0xe2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
        return 3; // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3; // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3; // U+3000
    return 0;
}

// Length of a white-space character ending `s`, 0 when there is none.
size_t space_before_end(std::string_view s) {
    // The character found must fill the tried length exactly. For U+00A0 (c2 a0) length 1 sees a0,
    // which starts nothing, and length 2 matches.
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (space_at(s, s.size() - len) == len) return len;
    return 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const size_t n = space_at(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        const size_t n = space_before_end(s);
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

// Words separated by runs of white space, empty pieces skipped.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        if (size_t n = space_at(s, i)) {
            i += n;
            continue;
        }
        const size_t start = i;
        // Stepping by single bytes cannot split a character: in valid UTF-8 a continuation byte
        // never looks like the start of white space.
        while (i < s.size() && space_at(s, i) == 0)
            ++i;
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

int digit_value(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    // A letter is a digit only if the base reaches it: 'a' is 10 in base 16 and refused in base
    // 10.
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// An unsigned number in `base` with one optional leading "+", failing on
// anything else and on overflow of `max`.
std::optional<uint64_t> parse_unsigned(std::string_view s, unsigned base, uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        const int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        // Tests for overflow before multiplying. With base 10 and max 65535, "65535" passes its
        // last digit because 6553 is not above (65535 - 5) / 10 = 6553; "65536" fails because 6553
        // is above (65535 - 6) / 10 = 6552.
        if (v > (max - static_cast<uint64_t>(d)) / base) return std::nullopt;
        v = v * base + static_cast<uint64_t>(d);
    }
    return v;
}

// Folds only A to Z, independent of the locale, as header names are matched without regard to
// case.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Both callers ask only whether the result is Complete; the other two outcomes are treated alike.
enum class Chunked { Complete, Incomplete, Malformed };

// Walks a chunked body; appends the data to `out` when given. Sizes are
// compared against what is left, never added to a position, so a size near
// 2^64 cannot wrap around.
Chunked walk_chunked(std::string_view body, std::string *out) {
    for (;;) {
        if (body.size() < 2) return Chunked::Incomplete;
        const size_t eol = body.find("\r\n");
        if (eol == std::string_view::npos) return Chunked::Incomplete;
        const std::string_view line = body.substr(0, eol);
        if (!utf8::valid(line)) return Chunked::Malformed;
        // Anything from ";" on is a chunk extension and is ignored, so "1A; x=y" gives a size of
        // 26.
        const auto size = parse_unsigned(trim(line.substr(0, line.find(';'))), 16, UINT64_MAX);
        if (!size) return Chunked::Malformed;
        if (*size == 0) return Chunked::Complete;
        body.remove_prefix(eol + 2);
        // The data must be followed by its own CR LF, so a chunk of 5 needs 7 bytes left. Testing
        // for 2 bytes first keeps the subtraction from wrapping, and passing this line makes the
        // cast below lossless.
        if (body.size() < 2 || *size > body.size() - 2) return Chunked::Incomplete;
        const size_t n = static_cast<size_t>(*size);
        // The data is appended before its CR LF is checked, so `out` may hold a partial body on
        // failure; decode_chunked then discards it.
        if (out) out->append(body.substr(0, n));
        if (body.substr(n, 2) != "\r\n") return Chunked::Malformed;
        body.remove_prefix(n + 2);
    }
}

} // namespace

std::optional<ResponseHead> parse_head(std::string_view bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const size_t end = bytes.find(kHeadEnd);
    if (end == std::string_view::npos) return std::nullopt;
    // The closing CR LF CR LF is left out, so the last header line has no line end of its own and
    // the loop below stops there.
    const std::string_view head = bytes.substr(0, end);
    if (!utf8::valid(head)) return std::nullopt;

    ResponseHead out;
    out.body = bytes.substr(end + kHeadEnd.size());
    size_t pos = 0;
    bool first = true;
    for (;;) {
        const size_t eol = head.find("\r\n", pos);
        const std::string_view line =
            head.substr(pos, eol == std::string_view::npos ? head.npos : eol - pos);
        if (first) {
            const auto w = words(line);
            // Only the first two words count: "HTTP/1.1 200 OK" gives status 200, and the reason
            // phrase may be missing.
            if (w.size() < 2 || w[0].substr(0, 5) != "HTTP/") return std::nullopt;
            const auto status = parse_unsigned(w[1], 10, 65535);
            if (!status) return std::nullopt;
            out.status = static_cast<uint16_t>(*status);
            first = false;
        } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
            const std::string_view name = line.substr(0, colon);
            const std::string_view value = trim(line.substr(colon + 1));
            if (iequals_ascii(name, "transfer-encoding")) {
                std::string lower(value);
                for (char &c : lower)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                // "gzip, chunked" sets the flag too, and no later header clears it.
                if (lower.find("chunked") != std::string::npos) out.chunked = true;
            } else if (iequals_ascii(name, "content-length")) {
                // The last such header decides; when its value is not a number, the response
                // counts as having no length.
                out.content_length = parse_unsigned(value, 10, UINT64_MAX);
            }
        }
        if (eol == std::string_view::npos) break;
        pos = eol + 2;
    }
    return out;
}

std::optional<std::string> decode_chunked(std::string_view body) {
    std::string out;
    if (walk_chunked(body, &out) != Chunked::Complete) return std::nullopt;
    return out;
}

bool chunked_complete(std::string_view body) {
    return walk_chunked(body, nullptr) == Chunked::Complete;
}

bool response_complete(const ResponseHead &head) {
    if (head.status == kStatusNoContent) return true;
    // Chunking takes precedence over a content length, in the same order as in classify_response.
    if (head.chunked) return chunked_complete(head.body);
    if (head.content_length) return head.body.size() >= *head.content_length;
    return false;
}

Verdict classify_response(std::string_view bytes) {
    using K = Verdict::Kind;
    const auto head = parse_head(bytes);
    if (!head) return {K::Retry, {}};
    switch (head->status) {
    // These three end the wait for good, while other unexpected statuses, such as 500, lead to a
    // back-off and another try.
    case 401:
    case 403:
    case 404:
        return {K::Stop, {}};
    case kStatusNoContent:
        return {K::PollAgain, {}};
    case kStatusOk:
        break;
    default:
        return {K::Retry, {}};
    }
    // Declared outside the branch because `body` may point into it until the document has been
    // parsed.
    std::string decoded;
    std::string_view body = head->body;
    if (head->chunked) {
        auto d = decode_chunked(body);
        if (!d) return {K::Retry, {}};
        decoded = std::move(*d);
        body = decoded;
    } else if (head->content_length) {
        if (body.size() < *head->content_length) return {K::Retry, {}};
        // Bytes beyond the announced length are cut off and do not reach the JSON parser.
        body = body.substr(0, static_cast<size_t>(*head->content_length));
    }
    auto doc = json_member::parse(body);
    if (!doc) return {K::Retry, {}};
    // {"wake":"text"} delivers the text and {"wake":null} ends the wait; a missing member or
    // another type is an unusable answer.
    const auto wake = json_member::last(doc->root(), "wake");
    if (!wake) return {K::Retry, {}};
    if (wake->is_string()) return {K::Wake, std::string(wake->text())};
    if (wake->is_null()) return {K::Stop, {}};
    return {K::Retry, {}};
}

} // namespace inbox_wait
